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

// Per-worker scratch, built once per block and reused for every strip of
// cells: flat views of the images and pointers to the output grids (so a cell
// follows no chain of vectors), the window sums of one strip, and the solve's
// matrices, so that a small model's cells touch no allocator (Armadillo keeps
// matrices of up to 16 elements inside the object itself). arma::solve itself
// copies the normal matrix and takes pivot and condition-estimate work arrays
// of p + 3 and 4 (p + 1) elements; those too stay inside their objects up to 3
// predictors, and from 4 on each solve allocates.
struct CellWorkspace {
  CellWorkspace(const RegressionJob& job, arma::uword strip_rows);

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

  // One strip: the worker's rows of one column. sums holds one run of
  // strip_rows values per slot (see the slot functions below): the window
  // sums, and beta'rhs of each response.
  arma::uword strip_rows;
  std::vector<RectCorners> corners;  // [i]
  std::vector<double> counts;        // [i]
  std::vector<double> sums;          // [slot * strip_rows + i]
  std::vector<arma::uword> active;   // rows i still in play, ascending

  arma::mat normal;
  arma::mat rhs;
  arma::mat beta;

  double* sx(arma::uword j) { return run(j); }
  double* sxx(arma::uword j) { return run(p + j); }
  double* sxk(arma::uword cross) { return run(2 * p + cross); }
  double* sy(arma::uword r) { return run(2 * p + xx_cross.size() + r * (p + 1)); }
  double* sxy(arma::uword r, arma::uword j) { return sy(r) + (j + 1) * strip_rows; }
  double* syy(arma::uword r) { return run(2 * p + xx_cross.size() + m * (p + 1) + r); }
  double* explained(arma::uword r) { return syy(m + r); }

 private:
  double* run(arma::uword slot) { return sums.data() + slot * strip_rows; }
};

CellWorkspace::CellWorkspace(const RegressionJob& job, arma::uword strip_rows_)
    : p(static_cast<arma::uword>(job.n_predictors)),
      m(static_cast<arma::uword>(job.n_responses)),
      count(view_of(job.count_image, job.count_image)),
      n_valid(cells_of(job.n_valid_grid, job)),
      strip_rows(strip_rows_),
      corners(strip_rows_),
      counts(strip_rows_),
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
  const arma::uword n_slots = 2 * p + xx_cross.size() + m * (p + 1) + 2 * m;
  sums.resize(n_slots * strip_rows);
  active.reserve(strip_rows);
}

// The window sums of one image at every active row of the strip. Reading one
// image at a time walks its tables down a few neighbouring columns; reading
// all images cell by cell would jump between as many streams as there are
// tables, more than the processor can fetch ahead.
void sum_active_rows(const TableView& image, CellWorkspace& work, double* out) {
  for (const arma::uword i : work.active) {
    out[i] = image.sum(work.corners[i]);
  }
}

// Keeps the rows whose count reaches the threshold, and records their count.
void count_test(const RegressionJob& job, CellWorkspace& work, arma::uword first_cell) {
  work.active.clear();
  for (arma::uword i = 0; i < work.strip_rows; ++i) {
    const double n = work.count.sum(work.corners[i]);
    work.counts[i] = n;
    if (job.min_count > n) {
      continue;
    }
    work.n_valid[first_cell + i] = n;
    work.active.push_back(i);
  }
}

// Predictor by predictor, keeps the rows whose window variance reaches the
// threshold; a row that fails reads no image of a later predictor, and no
// cross term.
void variance_tests(const RegressionJob& job, CellWorkspace& work) {
  for (arma::uword j = 0; j < work.p && !work.active.empty(); ++j) {
    double* sx = work.sx(j);
    double* sxx = work.sxx(j);
    sum_active_rows(work.x[j], work, sx);
    sum_active_rows(work.xx_diag[j], work, sxx);
    std::size_t kept = 0;
    for (const arma::uword i : work.active) {
      const double n = work.counts[i];
      const double mean = sx[i] / n;
      const double mean_square = sxx[i] / n;
      const double mean_squared = mean * mean;
      const double variance = mean_square - mean_squared;
      // A NaN variance compares false and lets the cell go on to the solve.
      if (job.min_variance > variance) {
        continue;
      }
      work.active[kept++] = i;
    }
    work.active.resize(kept);
  }
}

// The sums the solve still needs: cross products of predictors, then per
// response its sum and its cross products with the predictors.
void remaining_sums(CellWorkspace& work) {
  for (arma::uword c = 0; c < work.xx_cross.size(); ++c) {
    sum_active_rows(work.xx_cross[c], work, work.sxk(c));
  }
  for (arma::uword r = 0; r < work.m; ++r) {
    sum_active_rows(work.y[r], work, work.sy(r));
    for (arma::uword j = 0; j < work.p; ++j) {
      sum_active_rows(work.xy[r * work.p + j], work, work.sxy(r, j));
    }
  }
}

void fill_normal_equations(CellWorkspace& work, arma::uword i) {
  arma::mat& normal = work.normal;
  normal.at(0, 0) = work.counts[i];
  for (arma::uword j = 0; j < work.p; ++j) {
    const double sx = work.sx(j)[i];
    normal.at(0, j + 1) = sx;
    normal.at(j + 1, 0) = sx;
    normal.at(j + 1, j + 1) = work.sxx(j)[i];
  }
  arma::uword cross = 0;
  for (arma::uword j = 0; j < work.p; ++j) {
    for (arma::uword k = j + 1; k < work.p; ++k) {
      const double sxk = work.sxk(cross++)[i];
      normal.at(j + 1, k + 1) = sxk;
      normal.at(k + 1, j + 1) = sxk;
    }
  }
  for (arma::uword r = 0; r < work.m; ++r) {
    work.rhs.at(0, r) = work.sy(r)[i];
    for (arma::uword j = 0; j < work.p; ++j) {
      work.rhs.at(j + 1, r) = work.sxy(r, j)[i];
    }
  }
}

// Writes the coefficients of every response at the output offset `cell`, and
// keeps beta'rhs for the residual sum of squares. The slopes are the same in
// centred and raw coordinates; only the intercept moves back by the means.
void write_coefficients(const RegressionJob& job, CellWorkspace& work, arma::uword i,
                        arma::uword cell) {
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
    work.explained(r)[i] = arma::dot(work.beta.col(r), work.rhs.col(r));
  }
}

// Writes r-squared and the residual standard deviation of every response at
// the rows whose solve succeeded, reading each response's sum of squares image
// in one sweep down the strip.
void write_goodness_of_fit(const RegressionJob& job, CellWorkspace& work,
                           arma::uword first_cell) {
  for (arma::uword r = 0; r < work.m; ++r) {
    double* syy_run = work.syy(r);
    sum_active_rows(work.yy[r], work, syy_run);
    const double* sy_run = work.sy(r);
    const double* explained = work.explained(r);
    for (const arma::uword i : work.active) {
      const arma::uword cell = first_cell + i;
      const double n = work.counts[i];
      const double df = n - static_cast<double>(job.n_predictors + 1);
      const double syy = syy_run[i];
      const double sy = sy_run[i];
      const double sy_squared = sy * sy;
      const double total_ss = syy - sy_squared / n;
      const double residual_ss = syy - explained[i];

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
}

// Fits the strip whose corners are in the workspace; its row i is the output
// cell first_cell + i. Every window sum is the one a cell-by-cell pass would
// compute, so the order of the passes changes no bit.
void fit_strip(const RegressionJob& job, CellWorkspace& work, arma::uword first_cell) {
  count_test(job, work, first_cell);
  variance_tests(job, work);
  remaining_sums(work);
  std::size_t solved = 0;
  for (const arma::uword i : work.active) {
    fill_normal_equations(work, i);
    if (!arma::solve(work.beta, work.normal, work.rhs, arma::solve_opts::no_approx)) {
      continue;
    }
    write_coefficients(job, work, i, first_cell + i);
    work.active[solved++] = i;
  }
  work.active.resize(solved);
  write_goodness_of_fit(job, work, first_cell);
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
  const arma::uword strip_rows = static_cast<arma::uword>(share.end - share.begin);
  CellWorkspace work(job, strip_rows);
  const arma::uword out_rows = static_cast<arma::uword>(job.n_rows);

  // Column by column, the worker's rows as one strip: consecutive cells read
  // neighbouring entries of the column-major images and write neighbouring
  // output cells. Every cell depends on its own window only, so the order
  // changes no bit.
  for (std::int64_t col = 0; col < job.n_cols; ++col) {
    const std::int64_t col0 = std::max<std::int64_t>(0, col - job.radius);
    const std::int64_t col1 = std::min<std::int64_t>(col + job.radius, job.n_cols - 1);
    for (arma::uword i = 0; i < strip_rows; ++i) {
      const std::int64_t row = share.begin + static_cast<std::int64_t>(i);
      const std::int64_t row0 = std::max<std::int64_t>(0, row - job.radius);
      const std::int64_t row1 = std::min<std::int64_t>(row + job.radius, job.n_rows - 1);
      // One bounds check per cell covers the reads of every image.
      work.corners[i] = job.count_image.corners(
          static_cast<arma::uword>(row0), static_cast<arma::uword>(col0),
          static_cast<arma::uword>(row1), static_cast<arma::uword>(col1));
    }
    const arma::uword first_cell =
        static_cast<arma::uword>(col) * out_rows + static_cast<arma::uword>(share.begin);
    fit_strip(job, work, first_cell);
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
