// Row-block driver: runs the cell fit over blocks of rows, each block split over the thread team.
#ifndef QUILLMAR_ROW_BLOCKS_H
#define QUILLMAR_ROW_BLOCKS_H

#include "numeric_config.h"
#include "cell_fit.h"
#include "grid.h"
#include "output_grids.h"

#include <cstdint>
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
