// The thread team: thread-count rule, static split of a range, and the failure kept for the calling thread.
#include "thread_team.h"

#include <doctest.h>

#include <cmath>
#include <cstdint>
#include <new>
#include <stdexcept>

using quillmar::team_size_for;

// Pins down the rules for sharing work among threads, with plain calls that start no threads. Two
// tables drive team_size_for, first with so much work that only the request and the limits decide,
// then with the limits fixed and the cell count varied. The remaining cases check the row range
// each worker gets from static_share, and that FirstFailure holds on to one exception until it is
// rethrown.
TEST_CASE("team size follows the request, the runtime default and the check limit") {
  struct Case {
    int n_threads;
    int runtime_default;
    const char* limit_cores;
    int expected;
  };
  // Grids large enough that the work never bounds the default.
  const double cells = 1e9;
  // A negative request acts as an upper bound: with a default of 8, -5 gives 5 and -9 gives 8. The
  // last row is the smallest int, whose negation does not fit in an int.
  const Case cases[] = {
      {3, 8, nullptr, 3},  {8, 8, nullptr, 8},  {16, 8, nullptr, 8}, {0, 8, nullptr, 8},
      {-5, 8, nullptr, 5}, {-9, 8, nullptr, 8}, {0, 8, "TRUE", 2},   {16, 8, "FALSE", 2},
      {1, 8, "0", 1},      {-1, 8, "0", 1},     {0, 8, "", 8},       {16, 8, "", 8},
      {4, 1, nullptr, 1},  {0, 1, "x", 1},      {0, 0, nullptr, 1},  {0, -3, nullptr, 1},
      {-2147483647 - 1, 8, nullptr, 8},
  };
  for (const Case& c : cases) {
    CAPTURE(c.n_threads);
    CAPTURE(c.runtime_default);
    CHECK(team_size_for(c.n_threads, c.runtime_default, c.limit_cores, cells) == c.expected);
  }
}

TEST_CASE("the default team has one thread per share of work, a request is taken as it is") {
  struct Case {
    int n_threads;
    double cells;
    int expected;
  };
  const double share = quillmar::cells_per_default_thread;
  // Shares round down, so one cell short of two shares still gives 1. With 5.5 shares, -8 yields 5
  // but -4 yields 4, the smaller bound winning.
  const Case cases[] = {
      {0, 0.0, 1},           {0, 200.0 * 200.0, 1}, {0, 2 * share - 1, 1}, {0, 2 * share, 2},
      {-8, 5.5 * share, 5},  {-4, 5.5 * share, 4},  {0, 4000.0 * 4000.0, 8},
      {6, 200.0 * 200.0, 6}, {1, 1e9, 1},           {0, std::nan(""), 8},
  };
  for (const Case& c : cases) {
    CAPTURE(c.n_threads);
    CAPTURE(c.cells);
    CHECK(team_size_for(c.n_threads, 8, nullptr, c.cells) == c.expected);
  }
}

TEST_CASE("a range is split like OpenMP's static schedule") {
  // 10 rows over 4 workers: 3, 3, 2, 2.
  const std::int64_t begins[] = {256, 259, 262, 264};
  const std::int64_t ends[] = {259, 262, 264, 266};
  for (int t = 0; t < 4; ++t) {
    const quillmar::WorkerShare share = quillmar::static_share(256, 266, t, 4);
    CHECK(share.begin == begins[t]);
    CHECK(share.end == ends[t]);
  }
  // Fewer rows than workers: the last workers get none.
  CHECK(quillmar::static_share(0, 1, 0, 2).end == 1);
  // An idle worker gets an empty range, so a loop from begin to end runs zero times.
  const quillmar::WorkerShare idle = quillmar::static_share(0, 1, 1, 2);
  CHECK(idle.begin == idle.end);
}

TEST_CASE("the first failure kept is the one rethrown") {
  quillmar::FirstFailure none;
  CHECK_NOTHROW(none.rethrow_if_any());

  quillmar::FirstFailure failure;
  try {
    throw std::runtime_error("first");
  } catch (...) {
    // Must run inside the handler, since no exception is current once it ends.
    failure.keep_current();
  }
  try {
    throw std::bad_alloc();
  } catch (...) {
    failure.keep_current();
  }
  CHECK_THROWS_WITH_AS(failure.rethrow_if_any(), "first", std::runtime_error);
  // Rethrowing does not consume it.
  CHECK_THROWS_WITH_AS(failure.rethrow_if_any(), "first", std::runtime_error);
}
