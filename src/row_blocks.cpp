// Row blocks, their static split over a team of threads, and failures carried out of the team.
#include "row_blocks.h"

#include "team_loops.h"

#include <algorithm>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace quillmar {

RowRange static_row_share(std::int64_t row_begin, std::int64_t row_end, int thread, int team) {
  const std::int64_t n = row_end - row_begin;
  const std::int64_t base = n / team;
  const std::int64_t extra = n % team;
  const std::int64_t t = thread;
  if (t < extra) {
    const std::int64_t first = row_begin + t * (base + 1);
    return {first, first + base + 1};
  }
  const std::int64_t first = row_begin + extra + t * base;
  return {first, first + base};
}

std::int64_t rows_per_block(std::int64_t n_cols) {
  const std::int64_t fitting = block_cells / std::max<std::int64_t>(n_cols, 1);
  return std::max<std::int64_t>(1, std::min(block_rows, fitting));
}

int team_size_for(int n_threads, int runtime_default, const char* limit_cores) {
  int team = n_threads > 0 ? std::min(n_threads, runtime_default) : runtime_default;
  if (limit_cores != nullptr && limit_cores[0] != '\0') {
    team = std::min(team, 2);
  }
  return team < 1 ? 1 : team;
}

int runtime_default_threads() {
#ifdef _OPENMP
  return omp_get_max_threads();
#else
  return 1;
#endif
}

void FirstFailure::keep_current() {
#ifdef _OPENMP
#pragma omp critical(quillmar_worker_failure)
#endif
  {
    if (!failure_) {
      failure_ = std::current_exception();
    }
  }
}

void FirstFailure::rethrow_if_any() const {
  if (failure_) {
    std::rethrow_exception(failure_);
  }
}

void run_row_blocks(const RegressionJob& job, OutputGrids& outputs, int team_size,
                    const std::function<void()>& poll, const WorkerHook& before_share) {
  const std::int64_t block = rows_per_block(job.n_cols);
  for (std::int64_t row_begin = 0; row_begin < job.n_rows; row_begin += block) {
    poll();
    const std::int64_t row_end = std::min(row_begin + block, job.n_rows);
    run_on_team(team_size, [&](int worker, int workers) {
      const RowRange share = static_row_share(row_begin, row_end, worker, workers);
      if (share.begin >= share.end) {
        return;
      }
      if (before_share) {
        before_share(share);
      }
      fit_rows(job, outputs, share);
    });
  }
}

}  // namespace quillmar
