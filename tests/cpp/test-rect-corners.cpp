// Corner offsets of the integral image: sums at checked corners, and the check itself.
#include "integral_image.h"

#include "arma_grids.h"

#include <doctest.h>

#include <cstring>
#include <stdexcept>

namespace {

using quillmar_test::to_grid;

// Compares representations, so +0.0 and -0.0 differ here although == calls them equal.
bool same_bits(double a, double b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

TEST_CASE("a sum at checked corners is the sum of the rectangle's cells, for every rectangle") {
  // Small integers, so that every sum is exact and must be met bit for bit.
  arma::mat grid(7, 5);
  // A small recurrence gives repeatable values from -20 to 20: 3 leads to 122 % 41 = 40, stored as
  // 20, then to 15, stored as -5.
  int next = 3;
  grid.imbue([&]() {
    next = (next * 37 + 11) % 41;
    return static_cast<double>(next - 20);
  });
  const quillmar::IntegralImage image(to_grid(grid));
  const double* hi = image.leading().data();
  const double* lo = image.compensation().data();
  // The loops visit 28 row ranges times 15 column ranges, 420 rectangles, including single cells
  // and those touching the grid's edges.
  for (arma::uword row0 = 0; row0 < 7; ++row0) {
    for (arma::uword row1 = row0; row1 < 7; ++row1) {
      for (arma::uword col0 = 0; col0 < 5; ++col0) {
        for (arma::uword col1 = col0; col1 < 5; ++col1) {
          CAPTURE(row0);
          CAPTURE(row1);
          CAPTURE(col0);
          CAPTURE(col1);
          const quillmar::RectCorners corners = image.corners(row0, col0, row1, col1);
          const double expected = arma::accu(grid.submat(row0, col0, row1, col1));
          CHECK(quillmar::compensated_rect_sum(hi, lo, corners) == expected);
          CHECK(same_bits(quillmar::compensated_rect_sum(hi, lo, corners),
                          image.rect_sum(row0, col0, row1, col1)));
        }
      }
    }
  }
}

TEST_CASE("corners refuses what rect_sum refuses") {
  const quillmar::IntegralImage image(to_grid(arma::mat(3, 2, arma::fill::ones)));
  struct Case {
    arma::uword row0, col0, row1, col1;
  };
  // The 3 x 2 grid has a 4 x 3 table. Each case puts one index outside it: the last row, the last
  // column, the first row, then the first column.
  const Case bad[] = {{0, 0, 3, 1}, {0, 0, 2, 2}, {4, 0, 2, 1}, {0, 3, 2, 1}};
  for (const Case& c : bad) {
    CAPTURE(c.row1);
    CAPTURE(c.col1);
    CHECK_THROWS_WITH_AS(image.corners(c.row0, c.col0, c.row1, c.col1),
                         "Mat::operator(): index out of bounds", std::out_of_range);
    CHECK_THROWS_WITH_AS(image.rect_sum(c.row0, c.col0, c.row1, c.col1),
                         "Mat::operator(): index out of bounds", std::out_of_range);
  }
  // An empty range of rows is no error and sums to +0.0.
  const quillmar::RectCorners empty = image.corners(1, 0, 0, 1);
  // With row0 = 1 and row1 = 0 the upper and lower corners fall on the same table row and cancel.
  // The sign of the zero is part of the promise, hence the comparison of bits.
  CHECK(same_bits(quillmar::compensated_rect_sum(image.leading().data(),
                                                 image.compensation().data(), empty),
                  0.0));
}
