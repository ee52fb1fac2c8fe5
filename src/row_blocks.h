// Row-block driver: runs the cell fit over blocks of rows, each block dealt to the thread team in pieces.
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

// Cells a worker fits between two polls at most: about a quarter of a second
// of one thread, so that the poll before each block keeps Ctrl-C prompt on
// wide grids.
constexpr std::int64_t block_cells = std::int64_t{1} << 18;

// Rows a worker takes between two polls on a grid of `n_cols` columns:
// block_rows, fewer where that many rows would exceed block_cells, at least 1.
std::int64_t rows_per_worker(std::int64_t n_cols);

// Rows per block: rows_per_worker(n_cols) for each of `team_size` workers, so
// that a block takes about as long whatever the team, and every worker of a
// large team still gets strips tall enough to fit at full speed (a strip of
// a few rows costs a third more per cell). Cells do not depend on one
// another, so the split changes no bit.
std::int64_t rows_per_block(std::int64_t n_cols, int team_size);

// Pieces a block is dealt in per worker: a worker that the system holds back
// (on a busy machine) takes fewer of them while the others take more, so it
// holds up the end of the block by one piece, not by its whole share.
constexpr std::int64_t pieces_per_worker = 2;

// Rows of the pieces of a block of `rows` rows on a team of `team_size`: the
// block in pieces_per_worker pieces per worker, at least 1 row each.
std::int64_t rows_per_piece(std::int64_t rows, int team_size);

// Runs in a worker before the first cell of each piece of rows it takes
// (never empty); it may throw to fail the worker.
using WorkerHook = std::function<void(const RowRange&)>;

// Fits the grid in blocks of rows_per_block() rows, in ascending order.
// Before each block, `poll` runs on the calling thread and may throw to stop
// the call there; then a team of `team_size` threads fits the block, each
// worker taking the next piece of rows_per_piece() rows until none is left.
// A failure inside a worker, `before_share` included, is kept (the first
// one); no worker takes a piece after it, the region finishes, and it is
// rethrown here before the next block. `worker_rows` above 0 stands in for
// rows_per_worker(n_cols), so that a test can give blocks any shape.
void run_row_blocks(const RegressionJob& job, OutputGrids& outputs, int team_size,
                    const std::function<void()>& poll, const WorkerHook& before_share = nullptr,
                    std::int64_t worker_rows = 0);

}  // namespace quillmar

#endif
