// Row-block driver: runs the cell fit over blocks of rows, each block on a team of threads.
#ifndef QUILLMAR_ROW_BLOCKS_H
#define QUILLMAR_ROW_BLOCKS_H

#include "numeric_config.h"
#include "cell_fit.h"
#include "output_grids.h"

#include <cstdint>
#include <exception>
#include <functional>

namespace quillmar {

constexpr std::int64_t block_rows = 256;

// Cells of one row block at most: about 0.4 s of one thread, so that the poll
// before each block keeps Ctrl-C prompt on wide grids.
constexpr std::int64_t block_cells = std::int64_t{1} << 18;

// Rows per block for a grid of `n_cols` columns: block_rows, fewer where that
// many rows would exceed block_cells, at least 1. Cells do not depend on one
// another, so the split changes no bit.
std::int64_t rows_per_block(std::int64_t n_cols);

// Contiguous share of [row_begin, row_end) for worker `thread` of `team`,
// as OpenMP's static schedule without a chunk size gives it.
RowRange static_row_share(std::int64_t row_begin, std::int64_t row_end, int thread, int team);

// Threads to use: the request capped by the runtime's default (a request of 0
// or less takes the default), at most 2 whenever `limit_cores` (the value of
// the environment variable R CMD check uses to limit cores, null when unset)
// is any non-empty text, and at least 1.
int team_size_for(int n_threads, int runtime_default, const char* limit_cores);

// The OpenMP runtime's default team size; 1 in a build without OpenMP.
int runtime_default_threads();

// The first exception that left a worker of a parallel region. A worker must
// never let an exception escape the region, so each one records what it
// caught here and finishes; the calling thread rethrows after the region.
class FirstFailure {
 public:
  // Call inside a catch handler, from any thread of the region: keeps the
  // exception being handled unless an earlier one is kept already.
  void keep_current();
  // Rethrows the kept exception, if any; calling thread, after the region.
  void rethrow_if_any() const;

 private:
  std::exception_ptr failure_;
};

// Runs in a worker before its first cell of a block, with its share of the
// block's rows (never empty); it may throw to fail the worker.
using WorkerHook = std::function<void(const RowRange&)>;

// Fits the grid in blocks of rows_per_block(n_cols) rows, in ascending order. Before each
// block, `poll` runs on the calling thread and may throw to stop the call
// there; then a team of `team_size` threads fits the block, each worker its
// static share. A failure inside a worker, `before_share` included, is kept
// (the first one), the region finishes, and it is rethrown here before the
// next block.
void run_row_blocks(const RegressionJob& job, OutputGrids& outputs, int team_size,
                    const std::function<void()>& poll, const WorkerHook& before_share = nullptr);

}  // namespace quillmar

#endif
