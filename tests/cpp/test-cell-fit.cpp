// The per-cell fit against a direct least-squares solve of each window's cells.
#include "cell_fit.h"

#include "engine_run.h"
#include "input_error.h"

#include <doctest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

using quillmar::FitSettings;
using quillmar_test::EngineRun;

namespace {

// Checks fit_rows in two ways: against an independent solve that gathers each window's valid cells
// into a design matrix, and against small cases worked out by hand. awkward_grids builds integer
// fixtures with known degenerate regions, direct_fit solves one window, and
// compare_with_direct_fits walks all cells, collecting differences and tallying which outcomes
// occurred. The remaining cases cover the variance threshold, the split into row ranges, and
// refused arguments. An EngineRun must be constructed before fit_rows, since it supplies both the
// job and the outputs.
const double quiet_nan = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();

// Response grids in y and predictor grids in x, all of one shape, so that one (row, col) addresses
// the same cell in each.
struct Grids {
  std::vector<arma::mat> y;
  std::vector<arma::mat> x;
};

// A cell must be finite in every response and every predictor. A hole in response 2 therefore also
// removes the cell from the fit of response 1.
bool valid_cell(const Grids& g, arma::uword row, arma::uword col) {
  for (const arma::mat& grid : g.y) {
    if (!std::isfinite(grid(row, col))) return false;
  }
  for (const arma::mat& grid : g.x) {
    if (!std::isfinite(grid(row, col))) return false;
  }
  return true;
}

// Makes the sum of a grid's valid cells a multiple of their number by moving
// the free cell (5, 5), so that every mean is an integer and the centred
// grids, their products and all window sums are exact. Then exact collinearity
// stays exact in the engine's normal equations, and its solve fails the way
// the rank of the window's design matrix says.
void integer_mean(arma::mat& grid, const Grids& g) {
  // The finite values are small integers stored as doubles, so the casts and the sum are exact.
  std::int64_t sum = 0;
  std::int64_t count = 0;
  for (arma::uword col = 0; col < grid.n_cols; ++col) {
    for (arma::uword row = 0; row < grid.n_rows; ++row) {
      if (valid_cell(g, row, col)) {
        sum += static_cast<std::int64_t>(grid(row, col));
        ++count;
      }
    }
  }
  // The % operator keeps the sign of the sum, so the count is added before the second %. A sum of
  // -7 over 5 cells gives -2, then 3, and lowering the free cell by 3 makes the sum -10.
  const std::int64_t remainder = ((sum % count) + count) % count;
  // The free cell has to be valid and lie outside the patterned regions, or the shift would miss
  // the sum or spoil a pattern.
  grid(5, 5) -= static_cast<double>(remainder);
}

// Small integer grids, 10 rows by 9 columns, with the awkward windows in
// known places: predictor 1 constant in rows 0-1; predictor 2 = 2 x1 + 1 in
// columns 0-3 (collinear); response 1 an exact linear function of predictor 1
// in rows 0-3, columns 5-8 (perfect fit); response 2 constant in rows 6-9,
// columns 6-8; NaN and infinite holes, a 3 by 3 one among them, so that
// some windows hold too few valid cells.
Grids awkward_grids(int p, int m, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_int_distribution<int> value(-4, 4);
  const arma::uword n_rows = 10;
  const arma::uword n_cols = 9;
  const auto random_grid = [&] {
    arma::mat grid(n_rows, n_cols);
    grid.imbue([&] { return static_cast<double>(value(generator)); });
    return grid;
  };
  Grids g;
  for (int j = 0; j < p; ++j) g.x.push_back(random_grid());
  for (int r = 0; r < m; ++r) g.y.push_back(random_grid());

  // With radius 1, a window centred in row 0 covers just rows 0 and 1, so predictor 1 has zero
  // variance there.
  g.x[0].rows(0, 1).fill(5.0);
  // All holes are in place before the first integer_mean, and the later steps keep the same set of
  // valid cells. A changed set would undo the integer means already arranged.
  g.y[0](2, 2) = quiet_nan;
  // At radius 1 the window centred on (8, 4) lies wholly in this hole and has no valid cell at
  // all.
  g.y[0].submat(7, 3, 9, 5).fill(quiet_nan);
  g.x[0](7, 1) = infinity;
  if (p >= 2) g.x[1](4, 6) = -infinity;
  if (p >= 3) g.x[2](0, 8) = quiet_nan;
  if (m >= 2) g.y[1](8, 8) = quiet_nan;

  integer_mean(g.x[0], g);
  if (p >= 2) {
    for (arma::uword col = 0; col <= 3; ++col) {
      for (arma::uword row = 0; row < n_rows; ++row) {
        if (std::isfinite(g.x[0](row, col))) g.x[1](row, col) = 2.0 * g.x[0](row, col) + 1.0;
      }
    }
    // Runs after the collinear columns are written, because they change the grid's sum. The cell
    // it moves is in column 5, outside them.
    integer_mean(g.x[1], g);
  }
  if (p >= 3) integer_mean(g.x[2], g);
  for (arma::uword col = 5; col <= 8; ++col) {
    for (arma::uword row = 0; row <= 3; ++row) {
      if (std::isfinite(g.y[0](row, col))) g.y[0](row, col) = 3.0 - 2.0 * g.x[0](row, col);
    }
  }
  integer_mean(g.y[0], g);
  if (m >= 2) {
    g.y[1].submat(6, 6, 9, 8).fill(7.0);
    // The fill above also overwrote the hole at (8, 8), so it is put back before the mean is
    // taken.
    g.y[1](8, 8) = quiet_nan;
    integer_mean(g.y[1], g);
  }
  return g;
}

// What a direct solve of one window gives.
struct WindowFit {
  double n = 0.0;
  bool counted = false;     // n reaches the count threshold
  bool low_variance = false;
  bool ambiguous = false;   // a variance within rounding of the threshold
  bool full_rank = false;
  std::vector<arma::vec> beta;  // per response: intercept, then slopes
  // Sums of squares about the fit and, in tss, about the response's mean, one per response in the
  // order of g.y. Like beta, they stay empty when the window is not solved.
  std::vector<double> rss;
  std::vector<double> tss;
};

// Solves one window from its raw cells, with no use of the engine's moment images. It returns
// early once the window is known to have no fit, so beta, rss and tss may be read only when the
// window was counted, has enough variance and is of full rank.
WindowFit direct_fit(const Grids& g, const FitSettings& settings, arma::uword row,
                     arma::uword col) {
  const int radius = settings.radius;
  const arma::uword p = g.x.size();
  const arma::uword n_rows = g.y[0].n_rows;
  const arma::uword n_cols = g.y[0].n_cols;
  // Indices are unsigned, so row - radius would wrap round near the top edge. The window is
  // clipped instead: in a grid of 10 rows with radius 2, row 1 uses rows 0 to 3 and row 8 uses
  // rows 6 to 9.
  const arma::uword row0 = row >= static_cast<arma::uword>(radius) ? row - radius : 0;
  const arma::uword col0 = col >= static_cast<arma::uword>(radius) ? col - radius : 0;
  const arma::uword row1 = std::min<arma::uword>(row + radius, n_rows - 1);
  const arma::uword col1 = std::min<arma::uword>(col + radius, n_cols - 1);

  std::vector<arma::uword> rows;
  std::vector<arma::uword> cols;
  for (arma::uword c = col0; c <= col1; ++c) {
    for (arma::uword r = row0; r <= row1; ++r) {
      if (valid_cell(g, r, c)) {
        rows.push_back(r);
        cols.push_back(c);
      }
    }
  }
  WindowFit fit;
  const arma::uword n = rows.size();
  fit.n = static_cast<double>(n);
  fit.counted = fit.n >= quillmar::min_count_for(static_cast<int>(p), settings.min_residual_df);
  // A window can meet a threshold of zero or less with no valid cells. It stays counted with n =
  // 0, but there is no design matrix to build.
  if (!fit.counted || n == 0) return fit;

  arma::mat design(n, p + 1);
  design.col(0).ones();
  for (arma::uword j = 0; j < p; ++j) {
    for (arma::uword i = 0; i < n; ++i) design(i, j + 1) = g.x[j](rows[i], cols[i]);
    const arma::vec x = design.col(j + 1);
    // Divides by n, not n - 1: the values 0, 0, 1, 1 have variance 1/4.
    const double variance = arma::mean(arma::square(x - arma::mean(x)));
    // Rounding could put such a window on either side of the threshold, so the comparison skips
    // it. With min_variance 0 this takes in constant predictors, whose variance is 0.
    if (std::abs(variance - settings.min_variance) < 1e-9) fit.ambiguous = true;
    if (variance < settings.min_variance) fit.low_variance = true;
  }
  // Fewer valid cells than p + 1 also end here, as the rank cannot exceed the number of rows.
  fit.full_rank = arma::rank(design) == p + 1;
  if (fit.low_variance || !fit.full_rank) return fit;

  for (const arma::mat& grid : g.y) {
    arma::vec y(n);
    for (arma::uword i = 0; i < n; ++i) y(i) = grid(rows[i], cols[i]);
    arma::vec beta;
    // With no_approx a singular system makes the solve fail instead of returning an approximate
    // solution, which would be a false reference.
    REQUIRE(arma::solve(beta, design, y, arma::solve_opts::no_approx));
    fit.beta.push_back(beta);
    fit.rss.push_back(arma::accu(arma::square(y - design * beta)));
    fit.tss.push_back(arma::accu(arma::square(y - arma::mean(y))));
  }
  return fit;
}

// The tolerance is absolute near zero and relative for large values: at 1e-8, an expected 0 allows
// 1e-8 and an expected 99 allows 1e-6. A NaN in got compares false and so counts as a difference.
bool near(double got, double expected, double tolerance) {
  return std::abs(got - expected) <= tolerance * (1.0 + std::abs(expected));
}

// Tallies of the windows met, so that the comparison cannot pass without
// reaching every path of the fit.
struct Tally {
  int fitted = 0;
  int below_count = 0;
  int low_variance = 0;
  int rank_deficient = 0;
  // This and constant_response count once per response; the other fields count once per window.
  int perfect = 0;
  int constant_response = 0;
  int no_residual_df = 0;
};

// Compares every cell of `outputs` with the direct solve; returns the
// differences found, one line each.
std::vector<std::string> compare_with_direct_fits(const Grids& g, const FitSettings& settings,
                                                  const quillmar::OutputGrids& outputs,
                                                  Tally& tally) {
  std::vector<std::string> differences;
  const auto differ = [&](arma::uword row, arma::uword col, const std::string& what,
                          double got, double expected) {
    std::ostringstream text;
    // 17 significant digits tell any two different doubles apart, so a printed difference never
    // looks like equality.
    text.precision(17);
    text << "cell (" << row << ", " << col << ") " << what << ": got " << got << ", expected "
         << expected;
    differences.push_back(text.str());
  };
  const arma::uword p = g.x.size();
  for (arma::uword col = 0; col < g.y[0].n_cols; ++col) {
    for (arma::uword row = 0; row < g.y[0].n_rows; ++row) {
      const WindowFit fit = direct_fit(g, settings, row, col);
      if (fit.ambiguous) continue;
      const double n_valid = outputs.n_valid_grid(row, col);
      // Below the count threshold even n_valid must be NaN. Otherwise it must equal the count
      // exactly, whether or not the window could be solved.
      if (!fit.counted) {
        ++tally.below_count;
        if (!std::isnan(n_valid)) differ(row, col, "n_valid", n_valid, quiet_nan);
      } else if (n_valid != fit.n) {
        differ(row, col, "n_valid", n_valid, fit.n);
      }
      const bool solved = fit.counted && !fit.low_variance && fit.full_rank && fit.n > 0;
      if (fit.counted && fit.low_variance) ++tally.low_variance;
      // Low variance takes precedence, so a constant predictor, which is also collinear with the
      // intercept, is not tallied as rank deficient.
      if (fit.counted && !fit.low_variance && !fit.full_rank) ++tally.rank_deficient;
      if (solved) ++tally.fitted;
      const double df = fit.n - static_cast<double>(p + 1);
      // With n = p + 1 the fit passes through every cell, so slopes exist but no residual variance
      // does.
      if (solved && df <= 0) ++tally.no_residual_df;

      for (arma::uword r = 0; r < g.y.size(); ++r) {
        const double intercept = outputs.intercept_grids[r](row, col);
        const double r_squared = outputs.r_squared_grids[r](row, col);
        const double residual_sd = outputs.residual_sd_grids[r](row, col);
        if (!solved) {
          if (!std::isnan(intercept)) differ(row, col, "intercept", intercept, quiet_nan);
          for (arma::uword j = 0; j < p; ++j) {
            const double slope = outputs.slope_grids[r][j](row, col);
            if (!std::isnan(slope)) differ(row, col, "slope", slope, quiet_nan);
          }
          if (!std::isnan(r_squared)) differ(row, col, "r_squared", r_squared, quiet_nan);
          if (!std::isnan(residual_sd)) differ(row, col, "residual_sd", residual_sd, quiet_nan);
          continue;
        }
        const arma::vec& beta = fit.beta[r];
        if (!near(intercept, beta(0), 1e-8)) differ(row, col, "intercept", intercept, beta(0));
        for (arma::uword j = 0; j < p; ++j) {
          const double slope = outputs.slope_grids[r][j](row, col);
          if (!near(slope, beta(j + 1), 1e-8)) differ(row, col, "slope", slope, beta(j + 1));
        }
        const double rss = fit.rss[r];
        const double tss = fit.tss[r];
        if (tss > 0.0 && rss < 1e-9 * tss) ++tally.perfect;
        if (tss > 0.0) {
          // Clamped because rounding can push 1 - rss / tss slightly outside [0, 1].
          const double expected = std::min(1.0, std::max(0.0, 1.0 - rss / tss));
          if (!near(r_squared, expected, 1e-8)) differ(row, col, "r_squared", r_squared, expected);
        } else {
          // A constant response leaves R squared as 0 / 0, so NaN is expected, while the
          // coefficients are still compared above.
          ++tally.constant_response;
          if (!std::isnan(r_squared)) differ(row, col, "r_squared", r_squared, quiet_nan);
        }
        if (df > 0.0) {
          // Compared as variances: near a perfect fit the square root would
          // magnify rounding in the residual sum of squares.
          const double expected = rss / df;
          const double got = residual_sd * residual_sd;
          // The allowance grows with tss / df, since the residual sum is small against the
          // response's spread near a perfect fit. Negating the <= makes a NaN count as a
          // difference.
          if (!(std::abs(got - expected) <= 1e-8 * (1.0 + tss / df))) {
            differ(row, col, "residual variance", got, expected);
          }
        } else if (!std::isnan(residual_sd)) {
          differ(row, col, "residual_sd", residual_sd, quiet_nan);
        }
      }
    }
  }
  return differences;
}

}  // namespace

TEST_CASE("every cell's fit matches a direct least-squares solve of its window's valid cells") {
  Tally tally;
  for (int p = 1; p <= 3; ++p) {
    for (int m = 1; m <= 2; ++m) {
      const Grids g = awkward_grids(p, m, static_cast<unsigned>(10 * p + m));
      // Radius 0 gives windows of a single cell, and 12 exceeds both grid dimensions, so each
      // window is the whole grid.
      for (int radius : {0, 1, 2, 12}) {
        for (int min_residual_df : {-3, 0, 1}) {
          // Variances of integers over at most 90 cells are fractions over n squared and never
          // come within 1e-9 of 0.3001. No window is ambiguous there, so that setting is the one
          // that compares constant predictors.
          for (double min_variance : {0.0, 0.3001}) {
            const FitSettings settings{radius, min_residual_df, min_variance};
            CAPTURE(p);
            CAPTURE(m);
            CAPTURE(radius);
            CAPTURE(min_residual_df);
            CAPTURE(min_variance);
            EngineRun run(g.y, g.x, settings);
            quillmar::fit_rows(run.job, run.outputs, {0, 10});
            const std::vector<std::string> differences =
                compare_with_direct_fits(g, settings, run.outputs, tally);
            INFO("differences: " << differences.size() << "; first: "
                                 << (differences.empty() ? "" : differences.front()));
            CHECK(differences.empty());
          }
        }
      }
    }
  }
  // Captured so that a failed check below shows all the tallies, not just its own.
  CAPTURE(tally.fitted);
  CAPTURE(tally.below_count);
  CAPTURE(tally.low_variance);
  CAPTURE(tally.rank_deficient);
  CAPTURE(tally.perfect);
  CAPTURE(tally.constant_response);
  CAPTURE(tally.no_residual_df);
  CHECK(tally.fitted > 0);
  CHECK(tally.below_count > 0);
  CHECK(tally.low_variance > 0);
  CHECK(tally.rank_deficient > 0);
  CHECK(tally.perfect > 0);
  CHECK(tally.constant_response > 0);
  CHECK(tally.no_residual_df > 0);
}

// The expected numbers come from arithmetic alone, so this case holds the fit to account without
// Armadillo's rank or solve.
TEST_CASE("a 3 by 3 grid fitted by hand") {
  // x is the column number; y = 1 + 2 x except at the centre, which holds 10
  // instead of 3. At the centre the window (radius 1) is the whole grid.
  const arma::mat x = {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}};
  arma::mat y = 1.0 + 2.0 * x;
  y(1, 1) = 10.0;
  EngineRun run({y}, {x}, {1, 0, 0.0});
  quillmar::fit_rows(run.job, run.outputs, {0, 3});
  // By hand: mean x 1, Sxx = 6, Sxy = 12 (the centre's x - 1 is 0), so slope
  // 2; mean y 34/9, so intercept 34/9 - 2 = 16/9.
  CHECK(run.outputs.n_valid_grid(1, 1) == 9.0);
  CHECK(run.outputs.slope_grids[0][0](1, 1) == doctest::Approx(2.0).epsilon(1e-12));
  CHECK(run.outputs.intercept_grids[0](1, 1) == doctest::Approx(16.0 / 9.0).epsilon(1e-12));
  // Residuals 56/9 at the centre and -7/9 at the eight others: RSS = 3528/81
  // on 7 degrees of freedom.
  CHECK(run.outputs.residual_sd_grids[0](1, 1) ==
        doctest::Approx(std::sqrt(3528.0 / 81.0 / 7.0)).epsilon(1e-12));
  // TSS = sum of y^2 - 9 mean^2 = (3 * 1 + 2 * 9 + 100 + 3 * 25) - 34^2 / 9.
  const double tss = 196.0 - 34.0 * 34.0 / 9.0;
  // In ninths, RSS is 392/9 and TSS 608/9, so R squared is 216/608, about 0.355.
  CHECK(run.outputs.r_squared_grids[0](1, 1) ==
        doctest::Approx(1.0 - (3528.0 / 81.0) / tss).epsilon(1e-12));
  // The corner's window is 2 by 2: x = 0, 0, 1, 1 and y = 1, 1, 3, 10, so
  // Sxx = 1, Sxy = 5.5, slope 5.5, intercept 15/4 - 5.5 / 2 = 1.
  CHECK(run.outputs.n_valid_grid(0, 0) == 4.0);
  CHECK(run.outputs.slope_grids[0][0](0, 0) == doctest::Approx(5.5).epsilon(1e-12));
  CHECK(run.outputs.intercept_grids[0](0, 0) == doctest::Approx(1.0).epsilon(1e-12));
}

TEST_CASE("a window whose predictor variance equals min_variance is fitted") {
  // The corner window of the grid above: x = 0, 0, 1, 1, variance exactly 1/4.
  const arma::mat x = {{0, 1, 2}, {0, 1, 2}, {0, 1, 2}};
  const arma::mat y = {{1, 3, 4}, {2, 7, 5}, {0, 3, 6}};
  struct Case {
    double min_variance;
    bool fitted;
  };
  // 1/4 and 1/1024 are exact in binary, so the second case is true equality and the third lies
  // above it by far more than rounding. Equality must pass, as a window is refused only when its
  // variance is below the threshold.
  const Case cases[] = {{0.0, true}, {0.25, true}, {0.25 + 1.0 / 1024.0, false}};
  for (const Case& c : cases) {
    CAPTURE(c.min_variance);
    EngineRun run({y}, {x}, {1, 0, c.min_variance});
    quillmar::fit_rows(run.job, run.outputs, {0, 3});
    CHECK(run.outputs.n_valid_grid(0, 0) == 4.0);
    CHECK(std::isfinite(run.outputs.slope_grids[0][0](0, 0)) == c.fitted);
    CHECK(std::isfinite(run.outputs.intercept_grids[0](0, 0)) == c.fitted);
  }
}

// The pieces run out of order and include a single row and an empty range, yet cover rows 0 to 9
// once each. A fit that carried state from one row range to the next would show up here.
TEST_CASE("fitting rows in pieces writes the same bits as fitting them at once") {
  const Grids g = awkward_grids(3, 2, 7);
  const FitSettings settings{2, 0, 0.0};
  EngineRun whole(g.y, g.x, settings);
  quillmar::fit_rows(whole.job, whole.outputs, {0, 10});
  EngineRun pieces(g.y, g.x, settings);
  quillmar::fit_rows(pieces.job, pieces.outputs, {7, 10});
  quillmar::fit_rows(pieces.job, pieces.outputs, {0, 1});
  quillmar::fit_rows(pieces.job, pieces.outputs, {4, 4});
  quillmar::fit_rows(pieces.job, pieces.outputs, {1, 7});
  const auto expected = quillmar_test::every_output(whole.outputs);
  const auto got = quillmar_test::every_output(pieces.outputs);
  REQUIRE(got.size() == expected.size());
  for (std::size_t k = 0; k < got.size(); ++k) {
    CAPTURE(k);
    // Compared as bits because NaN never equals itself, and these outputs hold NaN wherever a
    // window has no fit.
    CHECK(quillmar_test::same_bits(*got[k], *expected[k]));
  }
}

TEST_CASE("a fit touches only its own rows") {
  const Grids g = awkward_grids(2, 1, 3);
  EngineRun run(g.y, g.x, {1, 0, 0.0});
  quillmar::fit_rows(run.job, run.outputs, {3, 5});
  // n_valid is the output to look at: it is finite in rows 3 and 4 even where a window cannot be
  // solved, while a slope there could be NaN. NaN in the other rows shows they still hold what
  // they had before the fit.
  const arma::mat n_valid = quillmar_test::to_mat(run.outputs.n_valid_grid);
  for (arma::uword row = 0; row < n_valid.n_rows; ++row) {
    CAPTURE(row);
    const bool inside = row >= 3 && row < 5;
    CHECK(n_valid.row(row).is_finite() == inside);
    CHECK(n_valid.row(row).has_nan() == !inside);
  }
}

TEST_CASE("the job and the fit refuse what they cannot have been given") {
  const Grids g = awkward_grids(2, 1, 5);
  EngineRun run(g.y, g.x, {1, 0, 0.0});

  const std::vector<double>& response_means = run.inputs.response_means;
  const std::vector<double>& predictor_means = run.inputs.predictor_means;
  CHECK_THROWS_WITH_AS(
      quillmar::RegressionJob(run.images, response_means, predictor_means, {-1, 0, 0.0}),
      "radius must not be negative", quillmar::InputError);
  // One mean short of the two predictors in the images, so the sizes disagree.
  std::vector<double> fewer_means = predictor_means;
  fewer_means.pop_back();
  CHECK_THROWS_AS(quillmar::RegressionJob(run.images, response_means, fewer_means, {1, 0, 0.0}),
                  std::logic_error);
  const quillmar::MomentImages unbuilt;
  const std::vector<double> no_means;
  CHECK_THROWS_AS(quillmar::RegressionJob(unbuilt, no_means, no_means, {1, 0, 0.0}),
                  std::logic_error);

  // The grid has 10 rows, so an end of 11 is one past the largest allowed.
  CHECK_THROWS_AS(quillmar::fit_rows(run.job, run.outputs, {5, 11}), std::logic_error);
  CHECK_THROWS_AS(quillmar::fit_rows(run.job, run.outputs, {-1, 2}), std::logic_error);
  // One row short of the job's grid. The range {0, 2} fits both shapes, so the refusal comes from
  // the shape and not from the range.
  quillmar::OutputGrids small = quillmar::allocate_output_grids(9, 9, 1, 2);
  CHECK_THROWS_AS(quillmar::fit_rows(run.job, small, {0, 2}), std::logic_error);
  // The right shape, but slope grids for one predictor where the job has two.
  quillmar::OutputGrids too_few = quillmar::allocate_output_grids(10, 9, 1, 1);
  CHECK_THROWS_AS(quillmar::fit_rows(run.job, too_few, {0, 2}), std::out_of_range);
  // An empty range asks for nothing, wherever it lies.
  CHECK_NOTHROW(quillmar::fit_rows(run.job, small, {20, 20}));
}

namespace {

// A 9 by 9 grid of noise in which the response holds 0.3 (not a binary
// fraction, so centring rounds it) in rows 2-6, columns 3-7, and predictor 1
// holds -2.7 in rows 0-4, columns 0-4; the windows of radius 1 inside each
// patch are single-valued.
Grids patch_grids(int p, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  const auto random_grid = [&] {
    arma::mat grid(9, 9);
    grid.imbue([&] { return noise(generator); });
    return grid;
  };
  Grids g;
  for (int j = 0; j < p; ++j) g.x.push_back(random_grid());
  g.y.push_back(random_grid());
  g.y[0].submat(2, 3, 6, 7).fill(0.3);
  g.x[0].submat(0, 0, 4, 4).fill(-2.7);
  return g;
}

// The grid inside a frame of `margin` cells holding `value` plus noise: far
// cells that move the means and the tables' prefix sums.
arma::mat framed(const arma::mat& grid, arma::uword margin, double value, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> noise(0.0, 1.0);
  arma::mat out(grid.n_rows + 2 * margin, grid.n_cols + 2 * margin);
  out.imbue([&] { return value + noise(generator); });
  out.submat(margin, margin, margin + grid.n_rows - 1, margin + grid.n_cols - 1) = grid;
  return out;
}

struct PatchCase {
  const char* label;
  arma::uword margin;
  double response_frame;
  double predictor_frame;
};

}  // namespace

TEST_CASE("a single-valued window gets the same answer whatever the grid around it") {
  // Before the rounding test, one far cell decided whether such a window
  // showed an r-squared of 0, 1 or NaN, and its residual sd was about 1e-9.
  const PatchCase cases[] = {
      {"the grid alone", 0, 0.0, 0.0},
      {"a frame near its values", 6, 0.5, -0.5},
      {"a frame far above the response", 12, 9e5, 3.0},
      {"a frame far below both", 6, -4e7, -300.0},
  };
  for (int p = 1; p <= 2; ++p) {
    const Grids base = patch_grids(p, 40 + static_cast<unsigned>(p));
    for (const PatchCase& c : cases) {
      CAPTURE(p);
      CAPTURE(std::string(c.label));
      Grids g;
      g.y.push_back(framed(base.y[0], c.margin, c.response_frame, 7));
      for (int j = 0; j < p; ++j) {
        g.x.push_back(framed(base.x[j], c.margin, c.predictor_frame, 8 + static_cast<unsigned>(j)));
      }
      for (double min_variance : {0.0, -1.0, quiet_nan}) {
        CAPTURE(min_variance);
        EngineRun run(g.y, g.x, {1, 0, min_variance});
        quillmar::fit_rows(run.job, run.outputs, {0, static_cast<std::int64_t>(g.y[0].n_rows)});
        const arma::uword o = c.margin;
        // Response patch, away from the predictor patch: fitted, a flat
        // plane at 0.3, no r-squared and no residual spread.
        for (arma::uword col = 4; col <= 6; ++col) {
          for (arma::uword row = 3; row <= 5; ++row) {
            if (row <= 5 && col <= 5) continue;  // windows touching the predictor patch
            CAPTURE(row);
            CAPTURE(col);
            CHECK(std::isnan(run.outputs.r_squared_grids[0](o + row, o + col)));
            CHECK(run.outputs.residual_sd_grids[0](o + row, o + col) == 0.0);
            // The intercept comes back from the grid's means, with their rounding.
            CHECK(near(run.outputs.intercept_grids[0](o + row, o + col), 0.3,
                       1e-10 * (1.0 + std::abs(c.response_frame))));
          }
        }
        // Predictor patch: only the count, whatever min_variance says.
        for (arma::uword col = 1; col <= 3; ++col) {
          for (arma::uword row = 1; row <= 3; ++row) {
            CAPTURE(row);
            CAPTURE(col);
            CHECK(run.outputs.n_valid_grid(o + row, o + col) == 9.0);
            CHECK(std::isnan(run.outputs.intercept_grids[0](o + row, o + col)));
            CHECK(std::isnan(run.outputs.residual_sd_grids[0](o + row, o + col)));
          }
        }
      }
    }
  }
}

TEST_CASE("a window that varies by little, but by more than rounding, is fitted as before") {
  // The patches of patch_grids() with a spread of 1e-6 of their distance from
  // the frame's mean, far above rounding (about 1e-8 of it) yet far below the
  // frame's own spread.
  struct Case {
    const char* label;
    double frame;
  };
  const Case cases[] = {{"no frame", 0.0}, {"a far frame", 5e3}};
  for (const Case& c : cases) {
    CAPTURE(std::string(c.label));
    Grids g = patch_grids(1, 3);
    const arma::uword margin = c.frame == 0.0 ? 0 : 8;
    const double scale = std::abs(c.frame) + 1.0;
    const double x_scale = 1.0;
    for (arma::uword col = 3; col <= 7; ++col) {
      for (arma::uword row = 2; row <= 6; ++row) {
        g.y[0](row, col) += 1e-6 * scale * static_cast<double>((3 * row + col) % 5);
      }
    }
    for (arma::uword col = 0; col <= 4; ++col) {
      for (arma::uword row = 0; row <= 4; ++row) {
        g.x[0](row, col) += 1e-6 * x_scale * static_cast<double>((row + 2 * col) % 3);
      }
    }
    g.y[0] = framed(g.y[0], margin, c.frame, 11);
    // The predictor's frame stays near its values: far from them, the solve
    // in grid-centred coordinates refuses so slight a spread by itself.
    g.x[0] = framed(g.x[0], margin, 0.0, 12);
    EngineRun run(g.y, g.x, {1, 0, 0.0});
    quillmar::fit_rows(run.job, run.outputs, {0, static_cast<std::int64_t>(g.y[0].n_rows)});
    for (arma::uword row : {2u, 4u}) {
      const arma::uword col = 6;
      CAPTURE(row);
      const double r_squared = run.outputs.r_squared_grids[0](margin + row, margin + col);
      CHECK(r_squared >= 0.0);
      CHECK(run.outputs.residual_sd_grids[0](margin + row, margin + col) > 0.0);
    }
    CHECK(std::isfinite(run.outputs.slope_grids[0][0](margin + 2, margin + 2)));
  }
}
