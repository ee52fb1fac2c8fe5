// Per-cell window regression (normal equations in centred coordinates) and the row-block driver.
#include "row_block.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace quillmar {

RegressionJob::RegressionJob(const MomentImages& images, OutputGrids& outputs,
                             const std::vector<double>& response_means_,
                             const std::vector<double>& predictor_means_)
    : response_means(response_means_),
      predictor_means(predictor_means_),
      count_image(images.count_image),
      y_images(images.y_images),
      yy_images(images.yy_images),
      x_images(images.x_images),
      xx_images(images.xx_images),
      xy_images(images.xy_images),
      intercept_grids(outputs.intercept_grids),
      slope_grids(outputs.slope_grids),
      r_squared_grids(outputs.r_squared_grids),
      residual_sd_grids(outputs.residual_sd_grids),
      n_valid_grid(outputs.n_valid_grid) {}

RowShare static_row_share(std::int64_t row_begin, std::int64_t row_end,
                          int thread, int team) {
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

namespace {

struct Window {
  arma::uword row0;
  arma::uword col0;
  arma::uword row1;
  arma::uword col1;

  double sum(const IntegralImage& image) const {
    return image.rect_sum(row0, col0, row1, col1);
  }
};

// Per-worker scratch, sized once and reused for every cell, so that a small
// model's cells touch no allocator (Armadillo keeps matrices of up to 16
// elements inside the object itself).
struct CellWorkspace {
  CellWorkspace(arma::uword n_coefficients, arma::uword n_responses)
      : normal(n_coefficients, n_coefficients),
        rhs(n_coefficients, n_responses),
        beta(n_coefficients, n_responses) {}

  arma::mat normal;
  arma::mat rhs;
  arma::mat beta;
};

// Fills the normal matrix predictor by predictor; returns false as soon as a
// predictor's window variance falls below the threshold, before its cross
// terms are read.
bool fill_normal_matrix(const RegressionJob& job, const Window& window, double n,
                        arma::mat& normal) {
  const arma::uword p = static_cast<arma::uword>(job.n_predictors);
  normal.at(0, 0) = n;
  for (arma::uword j = 0; j < p; ++j) {
    const double sx = window.sum(job.x_images[j]);
    const double sxx = window.sum(job.xx_images[j][j]);
    normal.at(0, j + 1) = sx;
    normal.at(j + 1, 0) = sx;
    normal.at(j + 1, j + 1) = sxx;
    const double mean = sx / n;
    const double mean_square = sxx / n;
    const double mean_squared = mean * mean;
    const double variance = mean_square - mean_squared;
    // A NaN variance compares false and lets the cell go on to the solve.
    if (job.min_variance > variance) {
      return false;
    }
    for (arma::uword k = j + 1; k < p; ++k) {
      const double sxk = window.sum(job.xx_images[j][k]);
      normal.at(j + 1, k + 1) = sxk;
      normal.at(k + 1, j + 1) = sxk;
    }
  }
  return true;
}

void fill_right_hand_side(const RegressionJob& job, const Window& window, arma::mat& rhs) {
  const arma::uword p = static_cast<arma::uword>(job.n_predictors);
  const arma::uword m = static_cast<arma::uword>(job.n_responses);
  for (arma::uword r = 0; r < m; ++r) {
    rhs.at(0, r) = window.sum(job.y_images[r]);
    for (arma::uword j = 0; j < p; ++j) {
      rhs.at(j + 1, r) = window.sum(job.xy_images[j][r]);
    }
  }
}

// Writes the fit of every response at (row, col). The slopes are the same in
// centred and raw coordinates; only the intercept moves back by the means.
void write_fit(const RegressionJob& job, const Window& window, double n,
               const CellWorkspace& work, arma::uword row, arma::uword col) {
  const arma::uword p = static_cast<arma::uword>(job.n_predictors);
  const arma::uword m = static_cast<arma::uword>(job.n_responses);
  const double df = n - static_cast<double>(job.n_predictors + 1);
  for (arma::uword r = 0; r < m; ++r) {
    double intercept = job.response_means[r] + work.beta.at(0, r);
    for (arma::uword j = 0; j < p; ++j) {
      const double slope = work.beta.at(j + 1, r);
      job.slope_grids[r][j](row, col) = slope;
      const double shift = slope * job.predictor_means[j];
      intercept = intercept - shift;
    }
    job.intercept_grids[r](row, col) = intercept;

    const double syy = window.sum(job.yy_images[r]);
    const double sy = work.rhs.at(0, r);
    const double sy_squared = sy * sy;
    const double total_ss = syy - sy_squared / n;
    const double residual_ss = syy - arma::dot(work.beta.col(r), work.rhs.col(r));

    if (total_ss > 0.0) {
      double r_squared = 1.0 - residual_ss / total_ss;
      if (r_squared < 0.0) {
        r_squared = 0.0;
      } else if (r_squared > 1.0) {
        r_squared = 1.0;
      }
      job.r_squared_grids[r](row, col) = r_squared;
    }
    if (df > 0.0) {
      // Rounding can leave a perfect fit with a tiny negative SSE; a NaN SSE
      // counts as zero as well.
      const double clamped_ss = residual_ss > 0.0 ? residual_ss : 0.0;
      job.residual_sd_grids[r](row, col) = std::sqrt(clamped_ss / df);
    }
  }
}

void fit_cell(const RegressionJob& job, const Window& window, CellWorkspace& work,
              arma::uword row, arma::uword col) {
  const double n = window.sum(job.count_image);
  if (job.min_count > n) {
    return;
  }
  job.n_valid_grid(row, col) = n;
  if (!fill_normal_matrix(job, window, n, work.normal)) {
    return;
  }
  fill_right_hand_side(job, window, work.rhs);
  if (!arma::solve(work.beta, work.normal, work.rhs, arma::solve_opts::no_approx)) {
    return;
  }
  write_fit(job, window, n, work, row, col);
}

#ifdef QUILLMAR_FAULT_INJECTION
// Test builds only: a worker that reaches the row named by the environment
// variable QUILLMAR_FAULT_ROW fails as if a cell's matrices could not be had.
std::int64_t injected_fault_row() {
  const char* text = std::getenv("QUILLMAR_FAULT_ROW");
  return text == nullptr ? -1 : std::atoll(text);
}
#endif

}  // namespace

void regress_row_block(const RegressionJob& job) {
  int team = 1;
  int thread = 0;
#ifdef _OPENMP
  team = omp_get_num_threads();
  thread = omp_get_thread_num();
#endif
  const RowShare share = static_row_share(job.row_begin, job.row_end, thread, team);
  if (share.begin >= share.end) {
    return;
  }
#ifdef QUILLMAR_FAULT_INJECTION
  const std::int64_t fault_row = injected_fault_row();
  if (fault_row >= share.begin && fault_row < share.end) {
    throw std::bad_alloc();
  }
#endif
  const arma::uword p = static_cast<arma::uword>(job.n_predictors);
  const arma::uword m = static_cast<arma::uword>(job.n_responses);
  CellWorkspace work(p + 1, m);

  // Columns outer, rows inner: consecutive cells then read neighbouring
  // entries of the column-major images and write neighbouring output cells.
  // Every cell depends on its own window only, so the order changes no bit.
  for (std::int64_t col = 0; col < job.n_cols; ++col) {
    const std::int64_t col0 = std::max<std::int64_t>(0, col - job.radius);
    const std::int64_t col1 = std::min<std::int64_t>(col + job.radius, job.n_cols - 1);
    for (std::int64_t row = share.begin; row < share.end; ++row) {
      const std::int64_t row0 = std::max<std::int64_t>(0, row - job.radius);
      const std::int64_t row1 = std::min<std::int64_t>(row + job.radius, job.n_rows - 1);
      const Window window{static_cast<arma::uword>(row0), static_cast<arma::uword>(col0),
                          static_cast<arma::uword>(row1), static_cast<arma::uword>(col1)};
      fit_cell(job, window, work, static_cast<arma::uword>(row), static_cast<arma::uword>(col));
    }
  }
}

int team_size_for(int n_threads, int runtime_default, const char* limit_cores) {
  int team = n_threads > 0 ? std::min(n_threads, runtime_default) : runtime_default;
  if (limit_cores != nullptr && limit_cores[0] != '\0') {
    team = std::min(team, 2);
  }
  return team < 1 ? 1 : team;
}

double min_count_for(int n_predictors, int min_residual_df) {
  const double coefficients = static_cast<double>(n_predictors) + 1.0;
  return coefficients + static_cast<double>(min_residual_df);
}

void run_row_blocks(RegressionJob& job, int team_size, const std::function<void()>& poll) {
#ifndef _OPENMP
  (void)team_size;
#endif
  for (std::int64_t row_begin = 0; row_begin < job.n_rows; row_begin += block_rows) {
    poll();
    job.row_begin = row_begin;
    job.row_end = std::min(row_begin + block_rows, job.n_rows);

    // An exception must not leave a worker: keep the first one, let the
    // region end at its barrier, and rethrow on the calling thread.
    std::exception_ptr failure;
#ifdef _OPENMP
#pragma omp parallel num_threads(team_size)
#endif
    {
      try {
        regress_row_block(job);
      } catch (...) {
#ifdef _OPENMP
#pragma omp critical(quillmar_worker_failure)
#endif
        {
          if (!failure) {
            failure = std::current_exception();
          }
        }
      }
    }
    if (failure) {
      std::rethrow_exception(failure);
    }
  }
}

}  // namespace quillmar
