// Bit-exact checks of the compensated summed-area table against hand-known values and an R transcription.
#include "integral_image.h"

#include "reference/integral_image_fixture.h"

#include "arma_grids.h"

#include <doctest.h>

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using quillmar::IntegralImage;

namespace {

using quillmar_test::to_grid;

std::uint64_t bits_of(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

double from_bits(std::uint64_t bits) {
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// Bit pattern and hexadecimal value, so that a failing check shows both. Every
// NaN reads the same: which NaN an addition of two NaNs returns depends on the
// operand order the compiler picks for a commutative operation, so only NaN-ness
// is part of the contract.
std::string exact(double x) {
  if (std::isnan(x)) return "NaN";
  char text[64];
  std::snprintf(text, sizeof text, "0x%016" PRIx64 " (%a)", bits_of(x), x);
  return text;
}

std::string exact_bits(std::uint64_t bits) { return exact(from_bits(bits)); }

struct Rectangle {
  arma::uword row0, col0, row1, col1;
};

// Every row range, the empty ones (first == last + 1) included, crossed with
// every column range.
std::vector<Rectangle> all_rectangles(arma::uword n_rows, arma::uword n_cols) {
  std::vector<Rectangle> rectangles;
  for (arma::uword row0 = 0; row0 <= n_rows; ++row0) {
    for (arma::uword row_end = row0; row_end <= n_rows; ++row_end) {
      if (row_end == 0) continue;
      for (arma::uword col0 = 0; col0 <= n_cols; ++col0) {
        for (arma::uword col_end = col0; col_end <= n_cols; ++col_end) {
          if (col_end == 0) continue;
          rectangles.push_back({row0, col0, row_end - 1, col_end - 1});
        }
      }
    }
  }
  return rectangles;
}

// Exact rectangle sum of an integer grid, inclusive bounds, empty when first > last.
std::int64_t integer_sum(const std::vector<std::vector<std::int64_t>>& grid, const Rectangle& r) {
  std::int64_t total = 0;
  for (arma::uword i = r.row0; i <= r.row1 && i < grid.size(); ++i) {
    for (arma::uword j = r.col0; j <= r.col1 && j < grid[i].size(); ++j) total += grid[i][j];
  }
  return total;
}

arma::mat to_mat(const std::vector<std::vector<std::int64_t>>& grid) {
  arma::mat m(grid.size(), grid.front().size());
  for (arma::uword i = 0; i < m.n_rows; ++i) {
    for (arma::uword j = 0; j < m.n_cols; ++j) m(i, j) = static_cast<double>(grid[i][j]);
  }
  return m;
}

const char* const bounds_message = "Mat::operator(): index out of bounds";

}  // namespace

TEST_CASE("TwoSum recovers the rounding error of one addition exactly") {
  struct Case {
    double a, b, error;
  };
  const Case cases[] = {
      {0.1, 0.2, -0x1p-55},            // 0.1 + 0.2 rounds up
      {1e16, 1.0, 1.0},                // the 1 is lost entirely (tie to even)
      {1.0, 0x1p-60, 0x1p-60},         // small second operand
      {0x1p-60, 1.0, 0x1p-60},         // small first operand
      {3.0, -3.0, 0.0},                // exact cancellation
      {0x1.fffffffffffffp0, 0x1p-53, -0x1p-53},
  };
  for (const Case& c : cases) {
    CAPTURE(c.a);
    CAPTURE(c.b);
    const double s = c.a + c.b;
    CHECK(exact(quillmar::two_sum_error(c.a, c.b, s)) == exact(c.error));
  }
}

TEST_CASE("a compensated step carries what the leading part cannot hold") {
  // 1e16 + 1 rounds back to 1e16; the lost 1 moves to the compensation and is
  // folded in again by the next step.
  const quillmar::CompensatedPair first = quillmar::compensated_step(1e16, 0.0, 1.0, 0.0);
  CHECK(exact(first.hi) == exact(1e16));
  CHECK(exact(first.lo) == exact(1.0));
  const quillmar::CompensatedPair second = quillmar::compensated_step(first.hi, first.lo, 1.0, 0.0);
  CHECK(exact(second.hi) == exact(1e16 + 2.0));
  CHECK(exact(second.lo) == exact(0.0));
  // The incoming pair's compensation is added as well.
  const quillmar::CompensatedPair third = quillmar::compensated_step(1e16, 1.0, 4.0, 1.0);
  CHECK(exact(third.hi) == exact(1e16 + 6.0));
  CHECK(exact(third.lo) == exact(0.0));
}

TEST_CASE("zero grids give +0.0 in every table entry and every window, whatever the sign of the zeros") {
  // -0.0 + -0.0 is -0.0 in IEEE arithmetic, but every running pair starts from
  // +0.0 and -0.0 + +0.0 is +0.0, so no negative zero gets into the tables.
  const double zeros[] = {0.0, -0.0};
  for (const double zero : zeros) {
    CAPTURE(exact(zero));
    const arma::mat grid(4, 3, arma::fill::value(zero));
    const IntegralImage image(to_grid(grid));
    REQUIRE(image.leading().n_rows() == 5);
    REQUIRE(image.leading().n_cols() == 4);
    REQUIRE(image.compensation().n_rows() == 5);
    REQUIRE(image.compensation().n_cols() == 4);
    for (arma::uword k = 0; k < image.leading().n_elem(); ++k) {
      CAPTURE(k);
      CHECK(bits_of(image.leading()[k]) == 0u);
      CHECK(bits_of(image.compensation()[k]) == 0u);
    }
    for (const Rectangle& r : all_rectangles(4, 3)) {
      CAPTURE(r.row0);
      CAPTURE(r.col0);
      CAPTURE(r.row1);
      CAPTURE(r.col1);
      CHECK(bits_of(image.rect_sum(r.row0, r.col0, r.row1, r.col1)) == 0u);
    }
  }
}

TEST_CASE("integer grids give exact prefix counts with no compensation") {
  const std::vector<std::vector<std::int64_t>> mask = {
      {1, 0, 1, 1, 0, 1}, {0, 0, 1, 1, 1, 1}, {1, 1, 1, 0, 1, 0},
      {1, 1, 0, 0, 0, 1}, {0, 1, 1, 1, 1, 1},
  };
  const std::vector<std::vector<std::int64_t>> signed_values = {
      {-1000, 999, 7, -3}, {512, -512, 0, 1}, {12345, -6789, 42, -42},
  };
  const std::vector<std::vector<std::int64_t>>* grids[] = {&mask, &signed_values};
  for (const auto* grid : grids) {
    const arma::uword n_rows = grid->size();
    const arma::uword n_cols = grid->front().size();
    CAPTURE(n_rows);
    CAPTURE(n_cols);
    const IntegralImage image(to_grid(to_mat(*grid)));
    REQUIRE(image.leading().n_rows() == n_rows + 1);
    REQUIRE(image.leading().n_cols() == n_cols + 1);
    for (arma::uword i = 0; i <= n_rows; ++i) {
      for (arma::uword j = 0; j <= n_cols; ++j) {
        CAPTURE(i);
        CAPTURE(j);
        const double prefix =
            (i == 0 || j == 0) ? 0.0 : static_cast<double>(integer_sum(*grid, {0, 0, i - 1, j - 1}));
        CHECK(exact(image.leading()(i, j)) == exact(prefix));
        CHECK(exact(image.compensation()(i, j)) == exact(0.0));
      }
    }
    for (const Rectangle& r : all_rectangles(n_rows, n_cols)) {
      CAPTURE(r.row0);
      CAPTURE(r.col0);
      CAPTURE(r.row1);
      CAPTURE(r.col1);
      CHECK(exact(image.rect_sum(r.row0, r.col0, r.row1, r.col1)) ==
            exact(static_cast<double>(integer_sum(*grid, r))));
    }
    // The two rectangles the engine leans on most, named.
    CHECK(image.rect_sum(0, 0, n_rows - 1, n_cols - 1) ==
          static_cast<double>(integer_sum(*grid, {0, 0, n_rows - 1, n_cols - 1})));
    CHECK(image.rect_sum(1, 2, 1, 2) == static_cast<double>((*grid)[1][2]));
  }
}

TEST_CASE("empty row or column ranges sum to +0.0 on any grid") {
  // The mixed-magnitude grid of the R fixture: its corners cancel only exactly.
  const integral_image_fixture::Fixture& fixture = integral_image_fixture::fixtures[0];
  arma::mat grid(fixture.n_rows, fixture.n_cols);
  for (arma::uword k = 0; k < grid.n_elem; ++k) grid(k) = from_bits(fixture.grid[k]);
  const IntegralImage image(to_grid(grid));
  for (arma::uword first = 1; first <= grid.n_rows; ++first) {
    for (arma::uword col0 = 0; col0 < grid.n_cols; ++col0) {
      for (arma::uword col1 = col0; col1 < grid.n_cols; ++col1) {
        CAPTURE(first);
        CAPTURE(col0);
        CAPTURE(col1);
        CHECK(bits_of(image.rect_sum(first, col0, first - 1, col1)) == 0u);
      }
    }
  }
  for (arma::uword first = 1; first <= grid.n_cols; ++first) {
    CAPTURE(first);
    CHECK(bits_of(image.rect_sum(0, first, grid.n_rows - 1, first - 1)) == 0u);
  }
}

TEST_CASE("tables and window sums match the R transcription bit for bit") {
  for (const integral_image_fixture::Fixture& fixture : integral_image_fixture::fixtures) {
    CAPTURE(fixture.name);
    arma::mat grid(fixture.n_rows, fixture.n_cols);
    for (arma::uword k = 0; k < grid.n_elem; ++k) grid(k) = from_bits(fixture.grid[k]);
    const IntegralImage image(to_grid(grid));
    REQUIRE(image.leading().n_rows() == grid.n_rows + 1);
    REQUIRE(image.leading().n_cols() == grid.n_cols + 1);
    REQUIRE(image.compensation().n_rows() == grid.n_rows + 1);
    REQUIRE(image.compensation().n_cols() == grid.n_cols + 1);
    for (arma::uword k = 0; k < image.leading().n_elem(); ++k) {
      CAPTURE(k);
      CHECK(exact(image.leading()[k]) == exact_bits(fixture.hi[k]));
      CHECK(exact(image.compensation()[k]) == exact_bits(fixture.lo[k]));
    }
    REQUIRE(fixture.n_rectangles > 0);
    for (std::size_t k = 0; k < fixture.n_rectangles; ++k) {
      const integral_image_fixture::RectangleCase& r = fixture.rectangles[k];
      CAPTURE(r.row0);
      CAPTURE(r.col0);
      CAPTURE(r.row1);
      CAPTURE(r.col1);
      CHECK(exact(image.rect_sum(r.row0, r.col0, r.row1, r.col1)) == exact_bits(r.sum));
    }
  }
}

TEST_CASE("a non-finite cell turns exactly the prefixes that contain it into NaN") {
  // Every window whose lower-right corner prefix holds the cell is NaN, even a
  // window that excludes the cell itself or is empty, which is why invalid cells
  // must be zeroed before an image is built.
  const std::vector<std::vector<std::int64_t>> base = {
      {3, -1, 4, 1, -5}, {9, 2, -6, 5, 3}, {-5, 8, 9, -7, 9}, {3, 2, -3, 8, 4},
  };
  const double specials[] = {std::numeric_limits<double>::quiet_NaN(),
                             std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
  const arma::uword bad_row = 1;
  const arma::uword bad_col = 2;
  for (const double special : specials) {
    CAPTURE(special);
    arma::mat grid = to_mat(base);
    grid(bad_row, bad_col) = special;
    std::vector<std::vector<std::int64_t>> zeroed = base;
    zeroed[bad_row][bad_col] = 0;
    const IntegralImage image(to_grid(grid));
    for (arma::uword i = 0; i <= grid.n_rows; ++i) {
      for (arma::uword j = 0; j <= grid.n_cols; ++j) {
        CAPTURE(i);
        CAPTURE(j);
        const bool contains = i > bad_row && j > bad_col;
        CHECK(static_cast<bool>(std::isnan(image.leading()(i, j))) == contains);
        CHECK(static_cast<bool>(std::isnan(image.compensation()(i, j))) == contains);
        if (!contains && i > 0 && j > 0) {
          CHECK(exact(image.leading()(i, j)) ==
                exact(static_cast<double>(integer_sum(zeroed, {0, 0, i - 1, j - 1}))));
        }
      }
    }
    for (const Rectangle& r : all_rectangles(grid.n_rows, grid.n_cols)) {
      CAPTURE(r.row0);
      CAPTURE(r.col0);
      CAPTURE(r.row1);
      CAPTURE(r.col1);
      const double sum = image.rect_sum(r.row0, r.col0, r.row1, r.col1);
      if (r.row1 >= bad_row && r.col1 >= bad_col) {
        CHECK(std::isnan(sum));
      } else {
        CHECK(exact(sum) == exact(static_cast<double>(integer_sum(zeroed, r))));
      }
    }
  }
}

TEST_CASE("grids without rows or columns give one row or column of zeros") {
  struct Case {
    arma::uword n_rows, n_cols;
  };
  const Case cases[] = {{0, 3}, {4, 0}, {0, 0}};
  for (const Case& c : cases) {
    CAPTURE(c.n_rows);
    CAPTURE(c.n_cols);
    const IntegralImage image{to_grid(arma::mat(c.n_rows, c.n_cols, arma::fill::zeros))};
    CHECK(image.leading().n_rows() == c.n_rows + 1);
    CHECK(image.leading().n_cols() == c.n_cols + 1);
    CHECK(image.compensation().n_rows() == c.n_rows + 1);
    CHECK(image.compensation().n_cols() == c.n_cols + 1);
    for (arma::uword k = 0; k < image.leading().n_elem(); ++k) {
      CHECK(bits_of(image.leading()[k]) == 0u);
      CHECK(bits_of(image.compensation()[k]) == 0u);
    }
    CHECK_THROWS_WITH_AS(image.rect_sum(0, 0, 0, 0), bounds_message, std::out_of_range);
  }
}

TEST_CASE("corners outside the table throw std::out_of_range with Armadillo's message") {
  // A 3 x 4 grid: tables of 4 x 5.
  const IntegralImage image(to_grid(arma::mat(3, 4, arma::fill::ones)));
  struct Case {
    const char* label;
    arma::uword row0, col0, row1, col1;
  };
  const Case outside[] = {
      {"row1 == rows", 0, 0, 3, 0},
      {"col1 == cols", 0, 0, 0, 4},
      {"row0 beyond the table", 4, 0, 2, 1},
      {"col0 beyond the table", 0, 5, 1, 3},
      {"everything far out", 100, 100, 200, 200},
  };
  for (const Case& c : outside) {
    CAPTURE(c.label);
    CHECK_THROWS_WITH_AS(image.rect_sum(c.row0, c.col0, c.row1, c.col1), bounds_message,
                         std::out_of_range);
  }
  const Case inside[] = {
      {"whole grid", 0, 0, 2, 3},
      {"empty rows past the last row", 3, 0, 2, 3},
      {"empty columns past the last column", 0, 4, 2, 3},
  };
  const double sums[] = {12.0, 0.0, 0.0};
  for (std::size_t k = 0; k < 3; ++k) {
    const Case& c = inside[k];
    CAPTURE(c.label);
    CHECK(exact(image.rect_sum(c.row0, c.col0, c.row1, c.col1)) == exact(sums[k]));
  }
  const IntegralImage empty;
  CHECK_THROWS_WITH_AS(empty.rect_sum(0, 0, 0, 0), bounds_message, std::out_of_range);
}

TEST_CASE("window sums stay exact on a large offset where a plain summed-area table rounds") {
  // Cells of 2^30 (about 1e9, a typical offset of projected coordinates or
  // elevation in millimetres) plus k / 2^16. Every cell and every 3 x 3 window
  // sum is a double, so the true window sums are known exactly; the prefixes of
  // the whole grid reach 2^42, where a plain double keeps only multiples of
  // 2^-10 and drops the fractional variation the regression lives on.
  const arma::uword n = 64;
  std::mt19937 generator(20261216);
  std::vector<std::vector<std::int64_t>> scaled(n, std::vector<std::int64_t>(n));
  arma::mat grid(n, n);
  for (arma::uword i = 0; i < n; ++i) {
    for (arma::uword j = 0; j < n; ++j) {
      const std::int64_t k = static_cast<std::int64_t>(generator() & 0xffffu);
      scaled[i][j] = (std::int64_t{1} << 46) + k;
      grid(i, j) = std::ldexp(static_cast<double>(scaled[i][j]), -16);
    }
  }

  arma::mat plain(n + 1, n + 1, arma::fill::zeros);
  for (arma::uword i = 0; i < n; ++i) {
    for (arma::uword j = 0; j < n; ++j) {
      plain(i + 1, j + 1) = grid(i, j) + plain(i, j + 1) + plain(i + 1, j) - plain(i, j);
    }
  }

  const IntegralImage image(to_grid(grid));
  std::size_t compensated_wrong = 0;
  std::size_t plain_wrong = 0;
  double plain_worst = 0.0;
  std::size_t windows = 0;
  for (arma::uword i = 0; i + 2 < n; ++i) {
    for (arma::uword j = 0; j + 2 < n; ++j) {
      const double truth =
          std::ldexp(static_cast<double>(integer_sum(scaled, {i, j, i + 2, j + 2})), -16);
      const double compensated = image.rect_sum(i, j, i + 2, j + 2);
      const double naive = plain(i + 3, j + 3) - plain(i, j + 3) - plain(i + 3, j) + plain(i, j);
      compensated_wrong += bits_of(compensated) != bits_of(truth);
      plain_wrong += naive != truth;
      plain_worst = std::max(plain_worst, std::abs(naive - truth));
      ++windows;
    }
  }
  CAPTURE(windows);
  CAPTURE(plain_wrong);
  CAPTURE(plain_worst);
  CHECK(compensated_wrong == 0);
  // The plain table misses most windows, some by more than 64 steps of the data.
  CHECK(plain_wrong > windows / 2);
  CHECK(plain_worst > 0x1p-10);
}
