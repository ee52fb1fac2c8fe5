// Per-cell window regression (normal equations in centred coordinates) and the row-block driver.
#include "row_block.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <stdexcept>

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

// One image's two tables, read at corners that were checked once for the
// cell: every image of a job has the shape of the count image, which the
// workspace verifies before the first cell.
struct TableView {
  const double* hi;
  const double* lo;

  double sum(const RectCorners& corners) const {
    return compensated_rect_sum(hi, lo, corners);
  }
};

TableView view_of(const IntegralImage& image, const IntegralImage& shape) {
  const arma::mat& table = image.leading();
  if (table.n_rows != shape.leading().n_rows || table.n_cols != shape.leading().n_cols ||
      image.compensation().n_rows != table.n_rows ||
      image.compensation().n_cols != table.n_cols) {
    throw std::logic_error("moment images differ in shape");
  }
  return {table.memptr(), image.compensation().memptr()};
}

// The output grids are written through raw offsets, so their shape is checked
// once here rather than at every cell.
double* cells_of(arma::mat& grid, const RegressionJob& job) {
  if (static_cast<std::int64_t>(grid.n_rows) != job.n_rows ||
      static_cast<std::int64_t>(grid.n_cols) != job.n_cols) {
    throw std::logic_error("an output grid does not match the job's dimensions");
  }
  return grid.memptr();
}

// Per-worker scratch, built once per block and reused for every cell: flat
// views of the images and pointers to the output grids (so a cell follows no
// chain of vectors), and the solve's matrices, so that a small model's cells
// touch no allocator (Armadillo keeps matrices of up to 16 elements inside the
// object itself).
struct CellWorkspace {
  explicit CellWorkspace(const RegressionJob& job);

  arma::uword p;
  arma::uword m;
  TableView count;
  std::vector<TableView> x;         // [j]
  std::vector<TableView> xx_diag;   // [j], the image of x_j * x_j
  std::vector<TableView> xx_cross;  // x_j * x_k for j < k, j outer, k inner
  std::vector<TableView> y;         // [r]
  std::vector<TableView> yy;        // [r]
  std::vector<TableView> xy;        // [r * p + j]
  double* n_valid;
  std::vector<double*> intercept;    // [r]
  std::vector<double*> slope;        // [r * p + j]
  std::vector<double*> r_squared;    // [r]
  std::vector<double*> residual_sd;  // [r]
  arma::mat normal;
  arma::mat rhs;
  arma::mat beta;
};

CellWorkspace::CellWorkspace(const RegressionJob& job)
    : p(static_cast<arma::uword>(job.n_predictors)),
      m(static_cast<arma::uword>(job.n_responses)),
      count(view_of(job.count_image, job.count_image)),
      n_valid(cells_of(job.n_valid_grid, job)),
      normal(p + 1, p + 1),
      rhs(p + 1, m),
      beta(p + 1, m) {
  const IntegralImage& shape = job.count_image;
  for (arma::uword j = 0; j < p; ++j) {
    x.push_back(view_of(job.x_images[j], shape));
    xx_diag.push_back(view_of(job.xx_images[j][j], shape));
    for (arma::uword k = j + 1; k < p; ++k) {
      xx_cross.push_back(view_of(job.xx_images[j][k], shape));
    }
  }
  for (arma::uword r = 0; r < m; ++r) {
    y.push_back(view_of(job.y_images[r], shape));
    yy.push_back(view_of(job.yy_images[r], shape));
    intercept.push_back(cells_of(job.intercept_grids[r], job));
    r_squared.push_back(cells_of(job.r_squared_grids[r], job));
    residual_sd.push_back(cells_of(job.residual_sd_grids[r], job));
    for (arma::uword j = 0; j < p; ++j) {
      xy.push_back(view_of(job.xy_images[j][r], shape));
      slope.push_back(cells_of(job.slope_grids[r][j], job));
    }
  }
}

// Fills the normal matrix; returns false as soon as a predictor's window
// variance falls below the threshold. All variance tests come before any cross
// term is read, so a cell that stops there reads no cross-product image.
bool fill_normal_matrix(const RegressionJob& job, CellWorkspace& work,
                        const RectCorners& corners, double n) {
  arma::mat& normal = work.normal;
  normal.at(0, 0) = n;
  for (arma::uword j = 0; j < work.p; ++j) {
    const double sx = work.x[j].sum(corners);
    const double sxx = work.xx_diag[j].sum(corners);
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
  }
  const TableView* cross = work.xx_cross.data();
  for (arma::uword j = 0; j < work.p; ++j) {
    for (arma::uword k = j + 1; k < work.p; ++k) {
      const double sxk = (cross++)->sum(corners);
      normal.at(j + 1, k + 1) = sxk;
      normal.at(k + 1, j + 1) = sxk;
    }
  }
  return true;
}

void fill_right_hand_side(CellWorkspace& work, const RectCorners& corners) {
  for (arma::uword r = 0; r < work.m; ++r) {
    work.rhs.at(0, r) = work.y[r].sum(corners);
    const TableView* xy = work.xy.data() + r * work.p;
    for (arma::uword j = 0; j < work.p; ++j) {
      work.rhs.at(j + 1, r) = xy[j].sum(corners);
    }
  }
}

// Writes the fit of every response at the output offset `cell`. The slopes are
// the same in centred and raw coordinates; only the intercept moves back by
// the means.
void write_fit(const RegressionJob& job, const CellWorkspace& work, const RectCorners& corners,
               double n, arma::uword cell) {
  const double df = n - static_cast<double>(job.n_predictors + 1);
  for (arma::uword r = 0; r < work.m; ++r) {
    double* const* slope = work.slope.data() + r * work.p;
    double intercept = job.response_means[r] + work.beta.at(0, r);
    for (arma::uword j = 0; j < work.p; ++j) {
      const double slope_j = work.beta.at(j + 1, r);
      slope[j][cell] = slope_j;
      const double shift = slope_j * job.predictor_means[j];
      intercept = intercept - shift;
    }
    work.intercept[r][cell] = intercept;

    const double syy = work.yy[r].sum(corners);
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
      work.r_squared[r][cell] = r_squared;
    }
    if (df > 0.0) {
      // Rounding can leave a perfect fit with a tiny negative SSE; a NaN SSE
      // counts as zero as well.
      const double clamped_ss = residual_ss > 0.0 ? residual_ss : 0.0;
      work.residual_sd[r][cell] = std::sqrt(clamped_ss / df);
    }
  }
}

void fit_cell(const RegressionJob& job, CellWorkspace& work, const RectCorners& corners,
              arma::uword cell) {
  const double n = work.count.sum(corners);
  if (job.min_count > n) {
    return;
  }
  work.n_valid[cell] = n;
  if (!fill_normal_matrix(job, work, corners, n)) {
    return;
  }
  fill_right_hand_side(work, corners);
  if (!arma::solve(work.beta, work.normal, work.rhs, arma::solve_opts::no_approx)) {
    return;
  }
  write_fit(job, work, corners, n, cell);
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
  CellWorkspace work(job);
  const arma::uword out_rows = static_cast<arma::uword>(job.n_rows);

  // Columns outer, rows inner: consecutive cells then read neighbouring
  // entries of the column-major images and write neighbouring output cells.
  // Every cell depends on its own window only, so the order changes no bit.
  for (std::int64_t col = 0; col < job.n_cols; ++col) {
    const std::int64_t col0 = std::max<std::int64_t>(0, col - job.radius);
    const std::int64_t col1 = std::min<std::int64_t>(col + job.radius, job.n_cols - 1);
    const arma::uword column_start = static_cast<arma::uword>(col) * out_rows;
    for (std::int64_t row = share.begin; row < share.end; ++row) {
      const std::int64_t row0 = std::max<std::int64_t>(0, row - job.radius);
      const std::int64_t row1 = std::min<std::int64_t>(row + job.radius, job.n_rows - 1);
      // One bounds check per cell covers the reads of every image.
      const RectCorners corners = job.count_image.corners(
          static_cast<arma::uword>(row0), static_cast<arma::uword>(col0),
          static_cast<arma::uword>(row1), static_cast<arma::uword>(col1));
      fit_cell(job, work, corners, column_start + static_cast<arma::uword>(row));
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
