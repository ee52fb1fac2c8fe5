// The engine's entry: which error comes first, a poll that stops any phase, the worker seam, and what a call keeps.
#include "engine.h"

#include "engine_run.h"
#include "input_error.h"

#include <doctest.h>

#include <atomic>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using quillmar_test::EngineRun;
using quillmar_test::grid_list;

// 600 rows, so the row blocks are several (256, 256 and 88 rows).
struct TallGrids {
  // The fixed seed makes every TallGrids hold the same cells. One generator feeds y, x1 and x2 in
  // turn, so changing the order or size of the grids changes the values of those filled later.
  TallGrids() {
    std::mt19937 generator(7);
    std::normal_distribution<double> normal;
    for (arma::mat* grid : {&y, &x1, &x2}) {
      grid->set_size(600, 5);
      grid->imbue([&] { return normal(generator); });
    }
    // One hole in the second predictor. With radius 2 it lies in the windows centred on rows 15-19
    // and columns 1-4, so those fit on one valid cell fewer than their neighbours.
    x2(17, 3) = std::numeric_limits<double>::quiet_NaN();
  }
  std::vector<arma::mat> responses() const { return {y}; }
  std::vector<arma::mat> predictors() const { return {x1, x2}; }
  arma::mat y;
  arma::mat x1;
  arma::mat x2;
};

// Radius 2 gives windows of up to 5 by 5 cells, cut at the grid's edges; on these five columns
// only the windows centred on column 2 span the full width.
const quillmar::FitSettings settings{2, 0, 0.0};

// Derives from nothing, so a match on this type can only be the exception the test's own poll
// threw.
struct StopPoll {};

// Not an InputError, so a grid fetched too early would fail the check on the exception's type as
// well as the count of requests.
struct NotAGrid : std::runtime_error {
  NotAGrid() : std::runtime_error("not a grid") {}
};

}  // namespace

TEST_CASE("a whole call writes the bits of the cell fit run over every row at once") {
  const TallGrids g;
  const std::vector<arma::mat> responses = g.responses();
  const std::vector<arma::mat> predictors = g.predictors();
  EngineRun direct(responses, predictors, settings);
  quillmar::fit_rows(direct.job, direct.outputs, {0, 600});
  const auto expected = quillmar_test::every_output(direct.outputs);
  // The team size changes how the 600 rows are cut, 256 to a block on one thread and 512 on two,
  // so equal bits here also show that the cut leaves no trace in the results.
  for (const int team_size : {1, 2}) {
    CAPTURE(team_size);
    const quillmar::OutputGrids outputs = quillmar::fit_windows(
        grid_list(responses), grid_list(predictors), settings, team_size, {});
    const auto got = quillmar_test::every_output(outputs);
    REQUIRE(got.size() == expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
      CAPTURE(k);
      CHECK(quillmar_test::same_bits(*got[k], *expected[k]));
    }
  }
}

TEST_CASE("a negative radius is the error before any list is looked at") {
  const TallGrids g;
  const std::vector<arma::mat> responses = g.responses();
  int asked = 0;
  // Claims one grid but throws when asked for it, so its length can be read without harm while any
  // fetch is both counted and fatal.
  const quillmar::GridList unavailable{1, [&asked](int) -> quillmar::Grid {
                                         ++asked;
                                         throw NotAGrid();
                                       }};
  const quillmar::GridList no_predictors{0, nullptr};
  struct Case {
    const char* label;
    int radius;
    const quillmar::GridList* responses;
    const quillmar::GridList* predictors;
    const char* message;
  };
  const quillmar::GridList good_responses = grid_list(responses);
  const Case cases[] = {
      {"radius before a grid that cannot be had", -1, &unavailable, &unavailable,
       "radius must not be negative"},
      {"radius before the list lengths", -1, &good_responses, &no_predictors,
       "radius must not be negative"},
      {"lengths once the radius is good", 0, &good_responses, &no_predictors,
       "at least one predictor is required"},
  };
  for (const Case& c : cases) {
    CAPTURE(c.label);
    // The lambda in the shared list holds this counter by reference, so it must start again from
    // zero for each case.
    asked = 0;
    int polls = 0;
    quillmar::EngineSeams seams;
    seams.poll = [&polls] { ++polls; };
    CHECK_THROWS_WITH_AS(
        quillmar::fit_windows(*c.responses, *c.predictors, {c.radius, 0, 0.0}, 1, seams),
        c.message, quillmar::InputError);
    CHECK(asked == 0);
    CHECK(polls == 0);
  }
}

TEST_CASE("a poll that throws stops a call at any poll, in any phase") {
  const TallGrids g;
  const std::vector<arma::mat> responses = g.responses();
  const std::vector<arma::mat> predictors = g.predictors();
  for (const int team_size : {1, 2}) {
    CAPTURE(team_size);
    // A first run that never throws counts the polls. The loop below relies on the same input and
    // team size giving the same count again; with fewer polls, the last stop_at would not be
    // reached and nothing would be thrown.
    int total = 0;
    quillmar::EngineSeams counting;
    counting.poll = [&total] { ++total; };
    quillmar::fit_windows(grid_list(responses), grid_list(predictors), settings, team_size,
                          counting);
    // Between the predictor grids, after the count, between and within the
    // passes, between images (one thread), and before each row block.
    CHECK(total > 5);
    for (int stop_at = 1; stop_at <= total; ++stop_at) {
      CAPTURE(stop_at);
      int polls = 0;
      quillmar::EngineSeams stopping;
      stopping.poll = [&polls, stop_at] {
        if (++polls == stop_at) throw StopPoll();
      };
      CHECK_THROWS_AS(quillmar::fit_windows(grid_list(responses), grid_list(predictors),
                                            settings, team_size, stopping),
                      StopPoll);
      // A poll made after the throw, say while the call winds down, would push the count past
      // stop_at.
      CHECK(polls == stop_at);
    }
  }
}

TEST_CASE("a worker's failure from the seam reaches the caller of the entry") {
  const TallGrids g;
  const std::vector<arma::mat> responses = g.responses();
  const std::vector<arma::mat> predictors = g.predictors();
  // Row 300 is in the second block of 256 rows on one thread, in the first
  // of 512 on two: the polls after the first block started are then 1 and 0.
  for (const int team_size : {1, 2}) {
    CAPTURE(team_size);
    // Polls on the calling thread once the first block has started.
    int later_polls = 0;
    // Atomic because the hook may set it on a worker while the poll reads it on the calling
    // thread.
    std::atomic<bool> blocks_started{false};
    quillmar::EngineSeams seams;
    seams.poll = [&] {
      if (blocks_started) ++later_polls;
    };
    seams.before_share = [&](const quillmar::RowRange& share) {
      blocks_started = true;
      // The range is half-open and only the share holding row 300 throws, so a single failure has
      // to travel back.
      if (share.begin <= 300 && 300 < share.end) throw std::bad_alloc();
    };
    const std::thread::id caller = std::this_thread::get_id();
    bool caught_here = false;
    try {
      quillmar::fit_windows(grid_list(responses), grid_list(predictors), settings, team_size,
                            seams);
    } catch (const std::bad_alloc&) {
      // Stays false if the call returns normally. An exception that escaped a std::thread's
      // function would end the program instead of arriving here.
      caught_here = std::this_thread::get_id() == caller;
    }
    CHECK(caught_here);
    // The failing block's poll came, the next block's did not.
    CHECK(later_polls == 2 - team_size);
  }
}

TEST_CASE("once prepared, a call holds the images and the means but no input grid") {
  const TallGrids g;
  const EngineRun run(g.responses(), g.predictors(), settings);
  CHECK(run.inputs.n_rows == 600);
  CHECK(run.inputs.n_cols == 5);
  CHECK(run.inputs.response_means.size() == 1);
  CHECK(run.inputs.predictor_means.size() == 2);
  CHECK(run.inputs.finite_mask.empty());
  CHECK(run.inputs.centred_responses.empty());
  CHECK(run.inputs.centred_predictors.empty());
  CHECK(run.images.x_images.size() == 2);
  // Slopes are indexed by response, then predictor: one response with two slope grids. The at()
  // throws on an empty outer list, where [] would be undefined.
  CHECK(run.outputs.slope_grids.at(0).size() == 2);
  CHECK(run.job.n_rows == 600);
}
