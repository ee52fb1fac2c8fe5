// Row blocks in ascending order, a poll before each, each block's rows split over the thread team.
#include "row_blocks.h"

#include "thread_team.h"

#include <algorithm>

namespace quillmar {

std::int64_t rows_per_block(std::int64_t n_cols) {
  // The divisor is at least 1, so a grid with no columns does not divide by zero.
  const std::int64_t fitting = block_cells / std::max<std::int64_t>(n_cols, 1);
  // With more columns than block_cells the quotient is 0; the floor of one row keeps the loop in
  // run_row_blocks advancing.
  return std::max<std::int64_t>(1, std::min(block_rows, fitting));
}

void run_row_blocks(const RegressionJob& job, OutputGrids& outputs, int team_size,
                    const std::function<void()>& poll, const WorkerHook& before_share) {
  const std::int64_t block = rows_per_block(job.n_cols);
  for (std::int64_t row_begin = 0; row_begin < job.n_rows; row_begin += block) {
    // Called without a test, so poll must be set, whereas before_share may be empty.
    poll();
    const std::int64_t row_end = std::min(row_begin + block, job.n_rows);
    run_on_team(team_size, [&](int worker, int workers) {
      const WorkerShare share = static_share(row_begin, row_end, worker, workers);
      // A block with fewer rows than workers leaves some shares empty; those workers skip both the
      // hook and the fit.
      if (share.begin >= share.end) {
        return;
      }
      const RowRange rows{share.begin, share.end};
      if (before_share) {
        before_share(rows);
      }
      fit_rows(job, outputs, rows);
    });
  }
}

}  // namespace quillmar
