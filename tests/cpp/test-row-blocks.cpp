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

// 600 rows: blocks of 256, 256 and 88 rows on one thread.
struct TallGrids {
  explicit TallGrids(arma::uword n_rows = 600) {
    std::mt19937 generator(42);
    std::normal_distribution<double> normal;
    for (arma::mat* grid : {&y, &x1, &x2}) {
      grid->set_size(n_rows, 4);
      grid->imbue([&] { return normal(generator); });
    }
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

TEST_CASE("every team and block shape writes the same bits, each row in exactly one piece") {
  const TallGrids g(599);
  EngineRun one({g.y}, {g.x1, g.x2}, settings);
  quillmar::run_row_blocks(one.job, one.outputs, 1, [] {});
  const auto expected = quillmar_test::every_output(one.outputs);
  CHECK(rows_fitted(one.outputs, 0, 599));
  // 599 rows. Rows per worker 0 is the driver's own choice (256 rows at 4
  // columns). A worker's 1 row on two workers makes every block 2 rows and
  // the last one 1 row, fewer than the team, as do 299 rows; 7 rows on two
  // give blocks of 14 and a last one of 11.
  struct Case {
    int team_size;
    std::int64_t worker_rows;
    int blocks;
  };
  const Case cases[] = {{1, 0, 3}, {2, 0, 2},   {2, 1, 300}, {2, 7, 43}, {1, 7, 86},
                        {2, 599, 1}, {2, 300, 1}, {2, 299, 2}, {1, 599, 1}};
  for (const Case& c : cases) {
    CAPTURE(c.team_size);
    CAPTURE(c.worker_rows);
    EngineRun run({g.y}, {g.x1, g.x2}, settings);
    int polls = 0;
    std::mutex seen_mutex;
    std::vector<int> taken(599, 0);
    const auto hook = [&](const RowRange& piece) {
      const std::lock_guard<std::mutex> lock(seen_mutex);
      for (std::int64_t row = piece.begin; row < piece.end; ++row) ++taken[row];
    };
    quillmar::run_row_blocks(run.job, run.outputs, c.team_size, [&polls] { ++polls; }, hook,
                             c.worker_rows);
    CHECK(polls == c.blocks);
    CHECK(std::all_of(taken.begin(), taken.end(), [](int n) { return n == 1; }));
    const auto got = quillmar_test::every_output(run.outputs);
    for (std::size_t k = 0; k < got.size(); ++k) {
      CAPTURE(k);
      CHECK(quillmar_test::same_bits(*got[k], *expected[k]));
    }
  }
}

TEST_CASE("a throwing poll stops the driver before the block it precedes") {
  const TallGrids g;
  // The poll before block k throws: blocks before it are done, no row from it
  // on is touched. Blocks are 256 rows a worker: [0, 256), [256, 512),
  // [512, 600) on one thread, [0, 512), [512, 600) on two.
  struct Case {
    int team_size;
    int stop_at;
    arma::uword first_untouched;
  };
  const Case cases[] = {{1, 1, 0}, {1, 2, 256}, {1, 3, 512}, {2, 1, 0}, {2, 2, 512}};
  for (const Case& c : cases) {
    CAPTURE(c.team_size);
    CAPTURE(c.stop_at);
    EngineRun run({g.y}, {g.x1, g.x2}, settings);
    int polls = 0;
    const int stop_at = c.stop_at;
    const auto poll = [&polls, stop_at] {
      if (++polls == stop_at) throw StopPoll();
    };
    CHECK_THROWS_AS(quillmar::run_row_blocks(run.job, run.outputs, c.team_size, poll), StopPoll);
    CHECK(polls == c.stop_at);
    if (c.first_untouched > 0) CHECK(rows_fitted(run.outputs, 0, c.first_untouched));
    CHECK(rows_untouched(run.outputs, c.first_untouched, 600));
  }
}

TEST_CASE("a throwing worker's exception reaches the calling thread after its region") {
  const TallGrids g;
  // Row 300 lies in the piece [256, 512) of one thread's second block, and
  // in the piece [256, 384) of two threads' first block (four pieces of 128
  // rows, dealt in order). Pieces dealt before the failing one are finished;
  // after it no worker takes a new piece, and no later block starts.
  struct Case {
    int team_size;
    int polls;
    arma::uword failed_begin;
    arma::uword failed_end;
  };
  const Case cases[] = {{1, 2, 256, 512}, {2, 1, 256, 384}};
  for (const Case& c : cases) {
    CAPTURE(c.team_size);
    EngineRun run({g.y}, {g.x1, g.x2}, settings);
    int polls = 0;
    std::mutex seen_mutex;
    std::vector<RowRange> pieces_seen;
    const auto hook = [&](const RowRange& piece) {
      {
        const std::lock_guard<std::mutex> lock(seen_mutex);
        pieces_seen.push_back(piece);
      }
      if (piece.begin <= 300 && 300 < piece.end) throw std::bad_alloc();
    };
    const std::thread::id caller = std::this_thread::get_id();
    bool caught_here = false;
    try {
      quillmar::run_row_blocks(run.job, run.outputs, c.team_size, [&polls] { ++polls; }, hook);
    } catch (const std::bad_alloc&) {
      caught_here = std::this_thread::get_id() == caller;
    }
    CHECK(caught_here);
    CHECK(polls == c.polls);
    CHECK(rows_fitted(run.outputs, 0, c.failed_begin));
    CHECK(rows_untouched(run.outputs, c.failed_begin, c.failed_end));
    CHECK(rows_untouched(run.outputs, 512, 600));
    // At most one piece per worker after the failing one.
    std::size_t later = 0;
    for (const RowRange& piece : pieces_seen) later += piece.begin > 300 ? 1 : 0;
    CHECK(later <= static_cast<std::size_t>(c.team_size - 1));
  }
}

TEST_CASE("when every worker of a block throws, one exception comes back and the team finishes") {
  const TallGrids g;
  EngineRun run({g.y}, {g.x1, g.x2}, settings);
  std::atomic<int> workers{0};
  const auto hook = [&workers](const RowRange& piece) {
    ++workers;
    throw std::runtime_error(piece.begin == 0 ? "first piece" : "another piece");
  };
  std::string message;
  try {
    quillmar::run_row_blocks(run.job, run.outputs, 2, [] {}, hook);
  } catch (const std::runtime_error& error) {
    message = error.what();
  }
  CHECK((message == "first piece" || message == "another piece"));
  // Each worker fails on its first piece, if it took one before the other
  // failed.
  CHECK(workers.load() >= 1);
  CHECK(workers.load() <= 2);
  CHECK(rows_untouched(run.outputs, 0, 600));
}

TEST_CASE("wide grids get shorter strips, never empty ones; a block holds one per worker") {
  CHECK(quillmar::rows_per_worker(0) == quillmar::block_rows);
  CHECK(quillmar::rows_per_worker(800) == quillmar::block_rows);
  CHECK(quillmar::rows_per_worker(1024) == quillmar::block_rows);
  CHECK(quillmar::rows_per_worker(1025) == 255);
  CHECK(quillmar::rows_per_worker(5000) == 52);
  CHECK(quillmar::rows_per_worker(quillmar::block_cells) == 1);
  CHECK(quillmar::rows_per_worker(4 * quillmar::block_cells) == 1);
  CHECK(quillmar::rows_per_block(4000, 1) == 65);
  CHECK(quillmar::rows_per_block(4000, 14) == 14 * 65);
  CHECK(quillmar::rows_per_block(4 * quillmar::block_cells, 8) == 8);
  CHECK(quillmar::rows_per_block(800, 0) == quillmar::block_rows);
  // Two pieces a worker, rounded up, never empty.
  CHECK(quillmar::rows_per_piece(14 * 65, 14) == 33);
  CHECK(quillmar::rows_per_piece(512, 2) == 128);
  CHECK(quillmar::rows_per_piece(1, 8) == 1);
  CHECK(quillmar::rows_per_piece(0, 8) == 1);
}
