// Which moment images are built, where they sit, and the window moments they hold.
#include "moment_images.h"

#include <doctest.h>

#include <cstddef>
#include <stdexcept>
#include <vector>

using quillmar::IntegralImage;
using quillmar::MomentImages;

namespace {

const char* const bounds_message = "Mat::operator(): index out of bounds";

bool is_built(const IntegralImage& image) { return image.leading().n_elem > 0; }

std::vector<const IntegralImage*> every_slot(const MomentImages& images) {
  std::vector<const IntegralImage*> slots = {&images.count_image};
  for (const auto& image : images.y_images) slots.push_back(&image);
  for (const auto& image : images.yy_images) slots.push_back(&image);
  for (const auto& image : images.x_images) slots.push_back(&image);
  for (const auto& row : images.xx_images) {
    for (const auto& image : row) slots.push_back(&image);
  }
  for (const auto& row : images.xy_images) {
    for (const auto& image : row) slots.push_back(&image);
  }
  return slots;
}

double whole_sum(const IntegralImage& image) {
  return image.rect_sum(0, 0, image.leading().n_rows - 2, image.leading().n_cols - 2);
}

}  // namespace

TEST_CASE("one image per needed moment: 1 + p + p(p+1)/2 + m(p+2), the lower triangle left empty") {
  struct Case {
    std::size_t p, m;
  };
  const Case cases[] = {{1, 1}, {2, 2}, {3, 2}, {2, 3}, {4, 1}};
  for (const Case& c : cases) {
    CAPTURE(c.p);
    CAPTURE(c.m);
    const arma::uword n_rows = 3;
    const arma::uword n_cols = 4;
    const arma::mat mask(n_rows, n_cols, arma::fill::ones);
    const std::vector<arma::mat> responses(c.m, arma::mat(n_rows, n_cols, arma::fill::ones));
    const std::vector<arma::mat> predictors(c.p, arma::mat(n_rows, n_cols, arma::fill::ones));
    const MomentImages images = quillmar::build_moment_images(mask, responses, predictors);

    REQUIRE(images.y_images.size() == c.m);
    REQUIRE(images.yy_images.size() == c.m);
    REQUIRE(images.x_images.size() == c.p);
    REQUIRE(images.xx_images.size() == c.p);
    REQUIRE(images.xy_images.size() == c.p);
    for (std::size_t j = 0; j < c.p; ++j) {
      REQUIRE(images.xx_images[j].size() == c.p);
      REQUIRE(images.xy_images[j].size() == c.m);
    }

    std::size_t built = 0;
    for (const IntegralImage* image : every_slot(images)) {
      if (!is_built(*image)) continue;
      ++built;
      CHECK(image->leading().n_rows == n_rows + 1);
      CHECK(image->leading().n_cols == n_cols + 1);
      CHECK(image->compensation().n_rows == n_rows + 1);
      CHECK(image->compensation().n_cols == n_cols + 1);
    }
    CHECK(built == 1 + c.p + c.p * (c.p + 1) / 2 + c.m * (c.p + 2));

    for (std::size_t j = 0; j < c.p; ++j) {
      for (std::size_t k = 0; k < c.p; ++k) {
        CAPTURE(j);
        CAPTURE(k);
        const IntegralImage& image = images.xx_images[j][k];
        CHECK(is_built(image) == (k >= j));
        if (k < j) {
          CHECK_THROWS_WITH_AS(image.rect_sum(0, 0, 0, 0), bounds_message, std::out_of_range);
        }
      }
    }
  }
}

TEST_CASE("each image sums to its moment on a hand-checkable grid") {
  // Two rows, three columns; cell (0, 2) is invalid and, as the input phase
  // leaves it, zero in every centred grid. Halves keep every product exact,
  // and the moments differ from one another so that a swapped image shows.
  const arma::mat mask = {{1, 1, 0}, {1, 1, 1}};
  const std::vector<arma::mat> y = {
      {{1, -2, 0}, {3, 0, -1}},
      {{1.5, 1, 0}, {-1, 2, -1.5}},
  };
  const std::vector<arma::mat> x = {
      {{-1, 0, 0}, {1, 2, -2}},
      {{2, -1, 0}, {0, 1, -3}},
      {{0.5, 0.5, 0}, {-1, 0, 1}},
  };
  const MomentImages images = quillmar::build_moment_images(mask, y, x);

  CHECK(whole_sum(images.count_image) == 5.0);
  CHECK(images.count_image.rect_sum(0, 0, 0, 2) == 2.0);

  const double y_sums[] = {1.0, 2.0};
  const double yy_sums[] = {15.0, 10.5};
  for (std::size_t r = 0; r < 2; ++r) {
    CAPTURE(r);
    CHECK(whole_sum(images.y_images[r]) == y_sums[r]);
    CHECK(whole_sum(images.yy_images[r]) == yy_sums[r]);
  }

  const double x_sums[] = {0.0, -1.0, 1.0};
  // Upper triangle, row by row: (0,0) (0,1) (0,2) (1,1) (1,2) (2,2).
  const double xx_sums[3][3] = {{10.0, 6.0, -3.5}, {0.0, 15.0, -2.5}, {0.0, 0.0, 2.5}};
  const double xy_sums[3][2] = {{4.0, 4.5}, {7.0, 8.5}, {-4.5, 0.75}};
  for (std::size_t j = 0; j < 3; ++j) {
    CAPTURE(j);
    CHECK(whole_sum(images.x_images[j]) == x_sums[j]);
    for (std::size_t k = j; k < 3; ++k) {
      CAPTURE(k);
      CHECK(whole_sum(images.xx_images[j][k]) == xx_sums[j][k]);
    }
    for (std::size_t r = 0; r < 2; ++r) {
      CAPTURE(r);
      CHECK(whole_sum(images.xy_images[j][r]) == xy_sums[j][r]);
    }
  }

  // One cell of a cross product and of a square, to place the product on its cell.
  CHECK(images.xx_images[1][2].rect_sum(1, 2, 1, 2) == -3.0);
  CHECK(images.xy_images[2][1].rect_sum(0, 0, 0, 0) == 0.75);
  CHECK(images.yy_images[1].rect_sum(1, 2, 1, 2) == 2.25);
}
