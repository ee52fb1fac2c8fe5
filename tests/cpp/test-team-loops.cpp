// Plain loops on the team: every cell or task exactly once, polls between rounds, failures carried back.
#include "team_loops.h"

#include <doctest.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>
#include <vector>

namespace {

// A separate type, so that only the exception thrown by these tests satisfies the checks.
struct Stop : std::runtime_error {
  Stop() : std::runtime_error("stop") {}
};

}  // namespace

TEST_CASE("cell ranges cover every cell exactly once, for any team") {
  // 0 and 1 are the edge cases for a team of two: there is no work at all, or work for one worker
  // only. The body must not be called with an empty range in either.
  const std::size_t sizes[] = {0, 1, 2, 7, 1000};
  for (const std::size_t n : sizes) {
    for (const int team : {1, 2}) {
      CAPTURE(n);
      CAPTURE(team);
      // Workers write without a lock because their ranges do not overlap. The elements are int,
      // since a vector<bool> packs neighbours into shared bytes and the writes would race.
      std::vector<int> visits(n, 0);
      quillmar::for_cell_ranges(n, team, [&visits](std::size_t begin, std::size_t end) {
        CHECK(begin < end);
        for (std::size_t cell = begin; cell < end; ++cell) ++visits[cell];
      });
      for (const int count : visits) CHECK(count == 1);
    }
  }
}

TEST_CASE("a failing cell range is rethrown on the calling thread after its region") {
  std::atomic<int> finished{0};
  CHECK_THROWS_AS(quillmar::for_cell_ranges(10, 2,
                                            [&finished](std::size_t begin, std::size_t) {
                                              // Only the share that starts at cell 0 fails; the
                                              // other half of the ten cells is left to count
                                              // itself as finished.
                                              if (begin == 0) throw Stop();
                                              ++finished;
                                            }),
                  Stop);
  // The other worker's share still ran to its end.
  CHECK(finished.load() == 1);
}

TEST_CASE("tasks run once each, in rounds of the team size, with a poll between rounds") {
  struct Case {
    std::size_t n;
    int team;
    int polls;
  };
  // Polls are the rounds less one: 10 tasks on a team of two take five rounds and four polls, 3
  // tasks on one thread take three rounds and two polls. No tasks means no poll.
  const Case cases[] = {{0, 2, 0}, {1, 2, 0}, {2, 2, 0}, {3, 2, 1}, {10, 2, 4}, {3, 1, 2}};
  for (const Case& c : cases) {
    CAPTURE(c.n);
    CAPTURE(c.team);
    std::vector<int> runs(c.n, 0);
    int polls = 0;
    quillmar::for_tasks_in_rounds(
        c.n, c.team, [&runs](std::size_t t) { ++runs[t]; }, [&polls] { ++polls; });
    CHECK(polls == c.polls);
    for (const int count : runs) CHECK(count == 1);
  }
}

TEST_CASE("a throwing poll stops before its round; a throwing task ends the rounds after its own") {
  std::vector<int> runs(7, 0);
  int polls = 0;
  CHECK_THROWS_AS(quillmar::for_tasks_in_rounds(
                      runs.size(), 2, [&runs](std::size_t t) { ++runs[t]; },
                      [&polls] {
                        if (++polls == 2) throw Stop();
                      }),
                  Stop);
  // The second poll comes after rounds {0, 1} and {2, 3}, so tasks 4 to 6 never start.
  CHECK(runs == std::vector<int>{1, 1, 1, 1, 0, 0, 0});

  std::vector<int> ran(7, 0);
  polls = 0;
  CHECK_THROWS_AS(quillmar::for_tasks_in_rounds(
                      ran.size(), 2,
                      [&ran](std::size_t t) {
                        // Recorded before the throw, so that the failing task also counts as run.
                        ran[t] = 1;
                        if (t == 2) throw Stop();
                      },
                      [&polls] { ++polls; }),
                  Stop);
  // Task 3 shares the round of task 2 and finishes; no later round starts.
  CHECK(ran == std::vector<int>{1, 1, 1, 1, 0, 0, 0});
  // The one poll lies between the first two rounds; the failure in the second is rethrown before
  // another poll is due.
  CHECK(polls == 1);
}

TEST_CASE("chunked cell ranges cover every cell once, with a poll between chunks") {
  struct Case {
    std::size_t n;
    std::size_t chunk;
    int polls;
  };
  // 17 cells in chunks of 4 make five chunks and four polls. A chunk size of 0 is treated as 1, so
  // 3 cells poll twice instead of looping forever.
  const Case cases[] = {{0, 4, 0}, {3, 4, 0}, {4, 4, 0}, {5, 4, 1}, {17, 4, 4}, {3, 0, 2}};
  for (const Case& c : cases) {
    for (const int team : {1, 2}) {
      CAPTURE(c.n);
      CAPTURE(c.chunk);
      CAPTURE(team);
      std::vector<int> visits(c.n, 0);
      int polls = 0;
      quillmar::for_cell_chunks(
          c.n, c.chunk, team,
          [&visits](std::size_t begin, std::size_t end) {
            for (std::size_t cell = begin; cell < end; ++cell) ++visits[cell];
          },
          [&polls] { ++polls; });
      CHECK(polls == c.polls);
      for (const int count : visits) CHECK(count == 1);
    }
  }
  // A poll that throws stops the loop before the next chunk.
  std::vector<int> visits(12, 0);
  CHECK_THROWS_AS(quillmar::for_cell_chunks(
                      12, 4, 2,
                      [&visits](std::size_t begin, std::size_t end) {
                        for (std::size_t cell = begin; cell < end; ++cell) ++visits[cell];
                      },
                      [] { throw Stop(); }),
                  Stop);
  // The first poll throws after the first chunk, so exactly 4 of the 12 cells were visited.
  CHECK(std::count(visits.begin(), visits.end(), 1) == 4);
}
