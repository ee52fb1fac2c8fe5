// Per-cell window regression: normal equations in centred coordinates, solved strip by strip.
#include "cell_fit.h"

#include "input_error.h"

#include <armadillo>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace quillmar {

double min_count_for(int n_predictors, int min_residual_df) {
  const double coefficients = static_cast<double>(n_predictors) + 1.0;
  return coefficients + static_cast<double>(min_residual_df);
}

namespace {

// The grid's shape as the count image records it: one more row and column
// than the grid, for the empty prefixes.
const Grid& built_count_table(const MomentImages& images) {
  const Grid& table = images.count_image.leading();
  if (table.n_rows() == 0 || table.n_cols() == 0) {
    throw std::logic_error("the moment images are not built");
  }
  return table;
}

const MomentImages& checked_images(const MomentImages& images,
                                   const std::vector<double>& response_means,
                                   const std::vector<double>& predictor_means) {
  if (response_means.size() != images.y_images.size() ||
      predictor_means.size() != images.x_images.size()) {
    throw std::logic_error("the means do not match the moment images");
  }
  return images;
}

int checked_radius(int radius) {
  check_radius(radius);
  return radius;
}

}  // namespace

RegressionJob::RegressionJob(const MomentImages& images_,
                             const std::vector<double>& response_means_,
                             const std::vector<double>& predictor_means_,
                             const FitSettings& settings)
    : images(checked_images(images_, response_means_, predictor_means_)),
      response_means(response_means_),
      predictor_means(predictor_means_),
      n_predictors(static_cast<int>(images_.x_images.size())),
      n_responses(static_cast<int>(images_.y_images.size())),
      n_rows(static_cast<std::int64_t>(built_count_table(images_).n_rows()) - 1),
      n_cols(static_cast<std::int64_t>(built_count_table(images_).n_cols()) - 1),
      radius(checked_radius(settings.radius)),
      min_count(min_count_for(n_predictors, settings.min_residual_df)),
      min_variance(settings.min_variance) {}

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

  // The size of the prefix sums a window sum is taken from: the scale of the
  // rounding that the table's construction leaves in it.
  double corner_magnitude(const RectCorners& corners) const {
    return std::abs(hi[corners.a]) + std::abs(hi[corners.b]) + std::abs(hi[corners.c]) +
           std::abs(hi[corners.d]);
  }
};

// When a window's values are all one number, its centred sum of squares about
// its own mean is zero; what the fit computes instead is rounding, and that
// rounding scales with the window's sum of squares about the grid's mean (a
// number set by cells far away) and with the size of the table's prefix sums
// (set by the whole grid). A test against those two scales, rather than
// against zero, makes a constant window constant in any grid around it.
//
// Every cell of a constant window holds the same centred value d (the
// centring subtracts one mean from one value) and the same rounded square
// s = d^2 (1 + e0), |e0| <= u, with u = eps / 2 the unit roundoff. The window
// sums come back as n s (1 + e1) + t2 and n d (1 + e2) + t1: a relative error
// e1, e2 of at most u from the last rounding of the compensated query, and an
// absolute one t from the tables (below).
//
// * Response: in SST = Syy - Sy^2 / n, whose exact value is n (s - d^2), the
//   cells' square (u), Syy's last rounding (u), Sy's (2u, squared), and the
//   square and the division (u each) add up to |SST| <= 6u n d^2 = 3 eps Syy
//   to first order (the subtraction's own rounding is relative to the tiny
//   result), plus |t2|, and 2 |d| |t1|, which stays below |t2| wherever the
//   table term matters at all (where d is small against the grid's spread).
// * Predictor: in the variance q2 - q1^2, with q1 = Sx / n and q2 = Sxx / n,
//   the cells' square, Sxx's rounding and its division (u each), Sx's
//   rounding and its division (2u each, squared) and the square (u) give
//   |v| <= 8u q2 = 4 eps q2, plus |t2| / n.
//
// Table term: a compensated step of the construction loses at most u times its
// two compensation sums, each within a few u of the running prefix, and the
// rows pass (C steps) feeds the columns pass (R steps): an entry is off by at
// most about 5 (R + C) u^2 = 1.25 (R + C) eps^2 times its prefix sum, and the
// query's own compensation adds about 1.5 eps^2 times the corners' sum. For a
// table of squares every prefix sum is at most its corner's, so the window sum
// is off by at most (1.25 (R + C) + 1.5) eps^2 times the sum of the corners.
//
// The tests use twice these bounds, so that second-order terms cannot tip a
// constant window over them. A window that does vary but by less than them
// cannot be told apart from a constant one in double precision; it is treated
// as one.
struct RoundingScales {
  static constexpr double eps = std::numeric_limits<double>::epsilon();
  static constexpr double response_relative = 2.0 * 3.0 * eps;
  static constexpr double predictor_relative = 2.0 * 4.0 * eps;

  explicit RoundingScales(std::int64_t n_rows, std::int64_t n_cols)
      : table(2.0 * (1.25 * static_cast<double>(n_rows + n_cols) + 1.5) * eps * eps) {}

  // Multiplies the sum of a table's corners.
  double table;
};

TableView view_of(const IntegralImage& image, const IntegralImage& shape) {
  const Grid& table = image.leading();
  if (table.n_rows() != shape.leading().n_rows() || table.n_cols() != shape.leading().n_cols() ||
      image.compensation().n_rows() != table.n_rows() ||
      image.compensation().n_cols() != table.n_cols()) {
    throw std::logic_error("moment images differ in shape");
  }
  return {table.data(), image.compensation().data()};
}

// The output grids are written through raw offsets, so their shape is checked
// once here rather than at every cell.
double* cells_of(Grid& grid, const RegressionJob& job) {
  if (static_cast<std::int64_t>(grid.n_rows()) != job.n_rows ||
      static_cast<std::int64_t>(grid.n_cols()) != job.n_cols) {
    throw std::logic_error("an output grid does not match the job's dimensions");
  }
  return grid.data();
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
  CellWorkspace(const RegressionJob& job, OutputGrids& outputs, arma::uword strip_rows);

  arma::uword p;
  arma::uword m;
  RoundingScales rounding;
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

CellWorkspace::CellWorkspace(const RegressionJob& job, OutputGrids& outputs,
                             arma::uword strip_rows_)
    : p(static_cast<arma::uword>(job.n_predictors)),
      m(static_cast<arma::uword>(job.n_responses)),
      rounding(job.n_rows, job.n_cols),
      count(view_of(job.images.count_image, job.images.count_image)),
      n_valid(cells_of(outputs.n_valid_grid, job)),
      strip_rows(strip_rows_),
      corners(strip_rows_),
      counts(strip_rows_),
      normal(p + 1, p + 1),
      rhs(p + 1, m),
      beta(p + 1, m) {
  const MomentImages& images = job.images;
  const IntegralImage& shape = images.count_image;
  for (arma::uword j = 0; j < p; ++j) {
    x.push_back(view_of(images.x_images.at(j), shape));
    xx_diag.push_back(view_of(images.xx_images.at(j).at(j), shape));
    for (arma::uword k = j + 1; k < p; ++k) {
      xx_cross.push_back(view_of(images.xx_images[j].at(k), shape));
    }
  }
  for (arma::uword r = 0; r < m; ++r) {
    y.push_back(view_of(images.y_images.at(r), shape));
    yy.push_back(view_of(images.yy_images.at(r), shape));
    intercept.push_back(cells_of(outputs.intercept_grids.at(r), job));
    r_squared.push_back(cells_of(outputs.r_squared_grids.at(r), job));
    residual_sd.push_back(cells_of(outputs.residual_sd_grids.at(r), job));
    for (arma::uword j = 0; j < p; ++j) {
      xy.push_back(view_of(images.xy_images.at(j).at(r), shape));
      slope.push_back(cells_of(outputs.slope_grids.at(r).at(j), job));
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
// threshold and is more than rounding (see RoundingScales): a predictor
// constant over the window's valid cells is collinear with the intercept,
// whatever min_variance says. A row that fails reads no image of a later
// predictor, and no cross term.
void variance_tests(const RegressionJob& job, CellWorkspace& work) {
  for (arma::uword j = 0; j < work.p && !work.active.empty(); ++j) {
    double* sx = work.sx(j);
    double* sxx = work.sxx(j);
    sum_active_rows(work.x[j], work, sx);
    sum_active_rows(work.xx_diag[j], work, sxx);
    const TableView& squares = work.xx_diag[j];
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
      const double rounding =
          RoundingScales::predictor_relative * mean_square +
          work.rounding.table * squares.corner_magnitude(work.corners[i]) / n;
      // Sums that overflowed are not a constant predictor; they go on as before.
      if (std::isfinite(rounding) && variance <= rounding) {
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
// in one sweep down the strip. A response constant over the window (its SST
// within rounding, see RoundingScales) explains nothing and leaves nothing
// unexplained: r-squared stays NaN and the residual standard deviation is 0.
void write_goodness_of_fit(const RegressionJob& job, CellWorkspace& work,
                           arma::uword first_cell) {
  for (arma::uword r = 0; r < work.m; ++r) {
    double* syy_run = work.syy(r);
    sum_active_rows(work.yy[r], work, syy_run);
    const double* sy_run = work.sy(r);
    const double* explained = work.explained(r);
    const TableView& squares = work.yy[r];
    for (const arma::uword i : work.active) {
      const arma::uword cell = first_cell + i;
      const double n = work.counts[i];
      const double df = n - static_cast<double>(job.n_predictors + 1);
      const double syy = syy_run[i];
      const double sy = sy_run[i];
      const double sy_squared = sy * sy;
      const double total_ss = syy - sy_squared / n;
      const double residual_ss = syy - explained[i];
      const double rounding = RoundingScales::response_relative * syy +
                              work.rounding.table * squares.corner_magnitude(work.corners[i]);
      const bool constant = std::isfinite(rounding) && total_ss <= rounding;

      if (total_ss > 0.0 && !constant) {
        double r_squared = 1.0 - residual_ss / total_ss;
        if (r_squared < 0.0) {
          r_squared = 0.0;
        } else if (r_squared > 1.0) {
          r_squared = 1.0;
        }
        work.r_squared[r][cell] = r_squared;
      }
      // A sum of squares that overflowed leaves the SSE NaN or infinite: its
      // spread is unknown, not zero, so the cell keeps its NaN. Rounding can
      // leave a perfect fit with a tiny negative SSE, which is zero.
      if (df > 0.0 && std::isfinite(residual_ss)) {
        const double clamped_ss = residual_ss > 0.0 && !constant ? residual_ss : 0.0;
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

}  // namespace

void fit_rows(const RegressionJob& job, OutputGrids& outputs, const RowRange& rows) {
  if (rows.begin >= rows.end) {
    return;
  }
  if (rows.begin < 0 || rows.end > job.n_rows) {
    throw std::logic_error("the rows to fit lie outside the grid");
  }
  const arma::uword strip_rows = static_cast<arma::uword>(rows.end - rows.begin);
  CellWorkspace work(job, outputs, strip_rows);
  const arma::uword out_rows = static_cast<arma::uword>(job.n_rows);
  const IntegralImage& count_image = job.images.count_image;

  // Column by column, the rows as one strip: consecutive cells read
  // neighbouring entries of the column-major images and write neighbouring
  // output cells. Every cell depends on its own window only, so the order
  // changes no bit.
  for (std::int64_t col = 0; col < job.n_cols; ++col) {
    const std::int64_t col0 = std::max<std::int64_t>(0, col - job.radius);
    const std::int64_t col1 = std::min<std::int64_t>(col + job.radius, job.n_cols - 1);
    for (arma::uword i = 0; i < strip_rows; ++i) {
      const std::int64_t row = rows.begin + static_cast<std::int64_t>(i);
      const std::int64_t row0 = std::max<std::int64_t>(0, row - job.radius);
      const std::int64_t row1 = std::min<std::int64_t>(row + job.radius, job.n_rows - 1);
      // One bounds check per cell covers the reads of every image.
      work.corners[i] = count_image.corners(
          static_cast<arma::uword>(row0), static_cast<arma::uword>(col0),
          static_cast<arma::uword>(row1), static_cast<arma::uword>(col1));
    }
    const arma::uword first_cell =
        static_cast<arma::uword>(col) * out_rows + static_cast<arma::uword>(rows.begin);
    fit_strip(job, work, first_cell);
  }
}

}  // namespace quillmar
