// The row-block driver: its blocks, the count threshold, and its failure paths.
#include "row_blocks.h"

#include "engine_run.h"

#include <doctest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

TEST_CASE("the count threshold is coefficients plus residual degrees of freedom, unclamped") {
  // Two predictors and the intercept make three coefficients. With -10 degrees of freedom the
  // result is 3 - 10 = -7 and stays negative.
  CHECK(quillmar::min_count_for(2, 0) == 3.0);
  CHECK(quillmar::min_count_for(2, -10) == -7.0);
  CHECK(quillmar::min_count_for(1, 2) == 4.0);
}

namespace {

using quillmar::RowRange;
using quillmar_test::EngineRun;

// 600 rows: blocks of 256, 256 and 88 rows.
struct TallGrids {
  // One generator with a fixed seed fills y, x1 and x2 in turn, so every TallGrids holds the same
  // values and separate runs can be compared bit for bit.
  TallGrids() {
    std::mt19937 generator(42);
    std::normal_distribution<double> normal;
    for (arma::mat* grid : {&y, &x1, &x2}) {
      grid->set_size(600, 4);
      grid->imbue([&] { return normal(generator); });
    }
    // An incomplete cell in the middle block. Its count must still be a number, since rows_fitted
    // is expected to hold over all 600 rows.
    x1(300, 2) = std::numeric_limits<double>::quiet_NaN();
  }
  arma::mat y;
  arma::mat x1;
  arma::mat x2;
};

const quillmar::FitSettings settings{2, 0, 0.0};

// Whether rows [begin, end) of the count grid hold a count in every cell
// (fitted), or NaN in every cell (untouched).
bool rows_fitted(const quillmar::OutputGrids& outputs, arma::uword begin, arma::uword end) {
  // Armadillo's rows() includes its last index, hence end - 1; the range must not be empty.
  return quillmar_test::to_mat(outputs.n_valid_grid).rows(begin, end - 1).is_finite();
}
// Not the opposite of rows_fitted: a block written in part fails both, so a half-finished share
// cannot pass as either.
bool rows_untouched(const quillmar::OutputGrids& outputs, arma::uword begin, arma::uword end) {
  const arma::mat rows = quillmar_test::to_mat(outputs.n_valid_grid).rows(begin, end - 1);
  return std::all_of(rows.begin(), rows.end(), [](double n) { return std::isnan(n); });
}

// Has no std::exception base, so the driver has to let through whatever type a poll throws.
struct StopPoll {};

}  // namespace

TEST_CASE("one and two threads write the same bits") {
  const TallGrids g;
  // Each run has its own outputs, so the second cannot pass on values left by the first.
  EngineRun one({g.y}, {g.x1, g.x2}, settings);
  quillmar::run_row_blocks(one.job, one.outputs, 1, [] {});
  EngineRun two({g.y}, {g.x1, g.x2}, settings);
  quillmar::run_row_blocks(two.job, two.outputs, 2, [] {});
  const auto expected = quillmar_test::every_output(one.outputs);
  const auto got = quillmar_test::every_output(two.outputs);
  for (std::size_t k = 0; k < got.size(); ++k) {
    CAPTURE(k);
    CHECK(quillmar_test::same_bits(*got[k], *expected[k]));
  }
  CHECK(rows_fitted(one.outputs, 0, 600));
}

TEST_CASE("a throwing poll stops the driver before the block it precedes") {
  const TallGrids g;
  // The poll before block k (1, 2 or 3) throws: blocks before it are done,
  // no row from it on is touched.
  const arma::uword block_begin[] = {0, 256, 512};
  for (int stop_at = 1; stop_at <= 3; ++stop_at) {
    CAPTURE(stop_at);
    for (int team_size : {1, 2}) {
      CAPTURE(team_size);
      EngineRun run({g.y}, {g.x1, g.x2}, settings);
      int polls = 0;
      const auto poll = [&polls, stop_at] {
        if (++polls == stop_at) throw StopPoll();
      };
      CHECK_THROWS_AS(quillmar::run_row_blocks(run.job, run.outputs, team_size, poll), StopPoll);
      CHECK(polls == stop_at);
      // Stopping at poll 2 gives 256: rows 0-255 are fitted and rows 256-599 still hold NaN.
      // Stopping at poll 1 gives 0, and the fitted check is skipped because its range would be
      // empty.
      const arma::uword first_untouched = block_begin[stop_at - 1];
      if (first_untouched > 0) CHECK(rows_fitted(run.outputs, 0, first_untouched));
      CHECK(rows_untouched(run.outputs, first_untouched, 600));
    }
  }
}

TEST_CASE("a throwing worker's exception reaches the calling thread after its region") {
  const TallGrids g;
  // Row 300 lies in block 2 (rows 256-511); with two threads its worker owns
  // rows 256-383 and the other worker rows 384-511.
  struct Case {
    int team_size;
    arma::uword failed_begin;
    arma::uword failed_end;
  };
  const Case cases[] = {{1, 256, 512}, {2, 256, 384}};
  for (const Case& c : cases) {
    CAPTURE(c.team_size);
    EngineRun run({g.y}, {g.x1, g.x2}, settings);
    int polls = 0;
    // With a team of two both workers call the hook at once, so the shared vector needs a lock.
    std::mutex seen_mutex;
    std::vector<RowRange> shares_seen;
    const auto hook = [&](const RowRange& share) {
      {
        const std::lock_guard<std::mutex> lock(seen_mutex);
        shares_seen.push_back(share);
      }
      // The hook runs before its share is fitted, which is why the failing share is expected to
      // stay NaN throughout.
      if (share.begin <= 300 && 300 < share.end) throw std::bad_alloc();
    };
    const std::thread::id caller = std::this_thread::get_id();
    bool caught_here = false;
    try {
      quillmar::run_row_blocks(run.job, run.outputs, c.team_size, [&polls] { ++polls; }, hook);
    } catch (const std::bad_alloc&) {
      // An exception leaving a worker thread on its own would end the program; the driver has to
      // hold it and throw it again on the caller's thread.
      caught_here = std::this_thread::get_id() == caller;
    }
    CHECK(caught_here);
    // No poll and no worker for block 3: the failure ended the driver.
    CHECK(polls == 2);
    // Blocks 1 and 2 each hand one share to every worker: two shares for one thread, four for two.
    CHECK(shares_seen.size() == static_cast<std::size_t>(2 * c.team_size));
    CHECK(rows_fitted(run.outputs, 0, c.failed_begin));
    CHECK(rows_untouched(run.outputs, c.failed_begin, c.failed_end));
    // The other worker of the failing block finished its share first.
    if (c.failed_end < 512) CHECK(rows_fitted(run.outputs, c.failed_end, 512));
    CHECK(rows_untouched(run.outputs, 512, 600));
  }
}

TEST_CASE("when every worker of a block throws, one exception comes back and the team finishes") {
  const TallGrids g;
  EngineRun run({g.y}, {g.x1, g.x2}, settings);
  std::atomic<int> workers{0};
  const auto hook = [&workers](const RowRange& share) {
    // Counted before the throw, so the total tells how many workers started. Two means one block's
    // team; going on to the second block would give four.
    ++workers;
    throw std::runtime_error(share.begin == 0 ? "worker 0" : "worker 1");
  };
  std::string message;
  try {
    quillmar::run_row_blocks(run.job, run.outputs, 2, [] {}, hook);
  } catch (const std::runtime_error& error) {
    message = error.what();
  }
  // Which worker's exception is kept depends on timing, so either message is accepted.
  CHECK((message == "worker 0" || message == "worker 1"));
  CHECK(workers.load() == 2);
  CHECK(rows_untouched(run.outputs, 0, 600));
}

TEST_CASE("wide grids get shorter row blocks, never empty ones") {
  // A grid without columns must get the full block height rather than a division by zero.
  CHECK(quillmar::rows_per_block(0) == quillmar::block_rows);
  CHECK(quillmar::rows_per_block(800) == quillmar::block_rows);
  CHECK(quillmar::rows_per_block(1024) == quillmar::block_rows);
  // 256 rows of 1024 columns are 262,144 cells. Keeping to that many gives 255 rows at 1025
  // columns and 52 at 5000, rounded down.
  CHECK(quillmar::rows_per_block(1025) == 255);
  CHECK(quillmar::rows_per_block(5000) == 52);
  CHECK(quillmar::rows_per_block(quillmar::block_cells) == 1);
  // Here a quotient would round down to 0, and a block of no rows would never advance, so one row
  // is the least.
  CHECK(quillmar::rows_per_block(4 * quillmar::block_cells) == 1);
}
