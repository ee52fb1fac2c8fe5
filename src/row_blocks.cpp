// Row blocks in ascending order, a poll before each, each block's rows dealt to the thread team in pieces.
#include "row_blocks.h"

#include "thread_team.h"

#include <algorithm>
#include <atomic>

namespace quillmar {

std::int64_t rows_per_worker(std::int64_t n_cols) {
  const std::int64_t fitting = block_cells / std::max<std::int64_t>(n_cols, 1);
  return std::max<std::int64_t>(1, std::min(block_rows, fitting));
}

std::int64_t rows_per_block(std::int64_t n_cols, int team_size) {
  return rows_per_worker(n_cols) * std::max(team_size, 1);
}

std::int64_t rows_per_piece(std::int64_t rows, int team_size) {
  const std::int64_t pieces = pieces_per_worker * std::max(team_size, 1);
  return std::max<std::int64_t>(1, (rows + pieces - 1) / pieces);
}

void run_row_blocks(const RegressionJob& job, OutputGrids& outputs, int team_size,
                    const std::function<void()>& poll, const WorkerHook& before_share,
                    std::int64_t worker_rows) {
  const std::int64_t block = worker_rows > 0 ? worker_rows * std::max(team_size, 1)
                                             : rows_per_block(job.n_cols, team_size);
  for (std::int64_t row_begin = 0; row_begin < job.n_rows; row_begin += block) {
    poll();
    const std::int64_t row_end = std::min(row_begin + block, job.n_rows);
    if (team_size <= 1) {
      // One worker takes the block whole: no region, no dealing.
      const RowRange rows{row_begin, row_end};
      if (before_share) {
        before_share(rows);
      }
      fit_rows(job, outputs, rows);
      continue;
    }
    const std::int64_t piece = rows_per_piece(row_end - row_begin, team_size);
    // The next piece's first row, and whether a worker has failed: each
    // worker takes pieces until the block is dealt or a worker has failed.
    // Each cell is still written by exactly one worker, the one that took its
    // piece, so no bit depends on who took what.
    std::atomic<std::int64_t> next{row_begin};
    std::atomic<bool> failed{false};
    run_on_team(team_size, [&](int, int) {
      try {
        while (!failed.load(std::memory_order_relaxed)) {
          const std::int64_t first = next.fetch_add(piece, std::memory_order_relaxed);
          if (first >= row_end) {
            return;
          }
          const RowRange rows{first, std::min(first + piece, row_end)};
          if (before_share) {
            before_share(rows);
          }
          fit_rows(job, outputs, rows);
        }
      } catch (...) {
        failed.store(true, std::memory_order_relaxed);
        throw;
      }
    });
  }
}

}  // namespace quillmar
