// Which moment images are built, where they sit, and the window moments they hold.
#include "moment_images.h"

#include "engine_run.h"

#include "arma_grids.h"

#include <doctest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <vector>

using quillmar::IntegralImage;
using quillmar::MomentImages;

namespace {

using quillmar_test::to_grid;

// The engine's images of fixtures written as Armadillo matrices.
MomentImages build_images(const arma::mat& mask, const std::vector<arma::mat>& responses,
                          const std::vector<arma::mat>& predictors, int team_size = 1,
                          const std::function<void()>& between_rounds = nullptr,
                          quillmar::GridIndex columns_per_chunk = 0) {
  return quillmar::build_moment_images(to_grid(mask), quillmar_test::to_grids(responses),
                                       quillmar_test::to_grids(predictors), team_size,
                                       between_rounds, columns_per_chunk);
}

// The throw checks compare the whole text of the exception, so this string has to match the
// engine's message character for character.
const char* const bounds_message = "Mat::operator(): index out of bounds";

// A built table has one row and one column more than its grid, so it has cells even for a tiny
// grid; a slot that was left out has none.
bool is_built(const IntegralImage& image) { return image.leading().n_elem() > 0; }

// Lists built and empty slots alike in a fixed order, so that position s names the same moment in
// two results with equal p and m. The pointers refer into `images`, which must outlive the
// returned vector.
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

// The table is one larger than the grid each way and rect_sum takes inclusive cell indices, hence
// the minus 2: a 2 x 3 grid has a 3 x 4 table and its last cell is (1, 2). Only a built image may
// be passed, since an empty table has no last cell to name.
double whole_sum(const IntegralImage& image) {
  return image.rect_sum(0, 0, image.leading().n_rows() - 2, image.leading().n_cols() - 2);
}

}  // namespace

TEST_CASE("one image per needed moment: 1 + p + p(p+1)/2 + m(p+2), the lower triangle left empty") {
  struct Case {
    std::size_t p, m;
  };
  // Equal, larger and smaller p against m, so that a table list sized by the wrong one of the two
  // is noticed.
  const Case cases[] = {{1, 1}, {2, 2}, {3, 2}, {2, 3}, {4, 1}};
  for (const Case& c : cases) {
    CAPTURE(c.p);
    CAPTURE(c.m);
    const arma::uword n_rows = 3;
    const arma::uword n_cols = 4;
    const arma::mat mask(n_rows, n_cols, arma::fill::ones);
    const std::vector<arma::mat> responses(c.m, arma::mat(n_rows, n_cols, arma::fill::ones));
    const std::vector<arma::mat> predictors(c.p, arma::mat(n_rows, n_cols, arma::fill::ones));
    const MomentImages images = build_images(mask, responses, predictors);

    // These sizes are required rather than checked because the loops below index by p and m and
    // would run past a short vector.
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
      // Both parts of the table carry the extra row and column: the 3 x 4 grid gives 4 x 5 for the
      // leading sums and for their compensation.
      CHECK(image->leading().n_rows() == n_rows + 1);
      CHECK(image->leading().n_cols() == n_cols + 1);
      CHECK(image->compensation().n_rows() == n_rows + 1);
      CHECK(image->compensation().n_cols() == n_cols + 1);
    }
    // For p = 2 and m = 3 this is 1 count, 2 x, 3 xx and 3 * 4 = 12 images with a response in them
    // (3 y, 3 yy, 6 xy), 18 in total.
    CHECK(built == 1 + c.p + c.p * (c.p + 1) / 2 + c.m * (c.p + 2));

    for (std::size_t j = 0; j < c.p; ++j) {
      for (std::size_t k = 0; k < c.p; ++k) {
        CAPTURE(j);
        CAPTURE(k);
        const IntegralImage& image = images.xx_images[j][k];
        CHECK(is_built(image) == (k >= j));
        if (k < j) {
          // Even the single cell (0, 0) is refused on an empty slot, so code that swaps j and k
          // gets an exception instead of a wrong sum.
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
  const MomentImages images = build_images(mask, y, x);

  CHECK(whole_sum(images.count_image) == 5.0);
  // The first row alone has two valid cells, which ties the count to its place as well as to its
  // total of 5.
  CHECK(images.count_image.rect_sum(0, 0, 0, 2) == 2.0);

  // The first response sums to 1 - 2 + 3 - 1 = 1 and its squares to 1 + 4 + 9 + 1 = 15. Every
  // value is exact in binary, so the checks can use == without a tolerance.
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
  // Indexed by predictor first and response second, as xy_images is. Entry (0, 0) is -1*1 + 1*3 +
  // -2*-1 = 4.
  const double xy_sums[3][2] = {{4.0, 4.5}, {7.0, 8.5}, {-4.5, 0.75}};
  for (std::size_t j = 0; j < 3; ++j) {
    CAPTURE(j);
    CHECK(whole_sum(images.x_images[j]) == x_sums[j]);
    // Starting at j keeps to the built triangle; the zeros below the diagonal of xx_sums are
    // filler and are not compared.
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
  // The third predictor times the second response in the first cell: 0.5 * 1.5.
  CHECK(images.xy_images[2][1].rect_sum(0, 0, 0, 0) == 0.75);
  CHECK(images.yy_images[1].rect_sum(1, 2, 1, 2) == 2.25);
}

namespace {

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
// mallinfo2 arrived in glibc 2.33. Where it is missing, the throwing-poll test still checks the
// exception and the poll count but leaves out the memory check.
#define QUILLMAR_TEST_HEAP_BYTES 1
// Bytes the allocator has handed out and not had back, mapped blocks included.
std::size_t heap_bytes_in_use() {
  // Large blocks are mapped directly and counted in hblkhd, not in uordblks, so leaving either out
  // could hide a table that was not released.
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}
#endif

// A rectangle sum draws on both parts, so equal leading sums with different compensation would
// still be different tables.
bool same_table(const IntegralImage& a, const IntegralImage& b) {
  return quillmar_test::same_bits(a.leading(), b.leading()) &&
         quillmar_test::same_bits(a.compensation(), b.compensation());
}

// A type of its own, so that an error raised by the engine itself cannot pass for the poll's
// exception.
struct StopBuild : std::runtime_error {
  StopBuild() : std::runtime_error("stop the build") {}
};

}  // namespace

TEST_CASE("a team of two builds every table bit for bit as one thread does, in any chunks") {
  // 6, 9, 15 and 20 images: two threads build them in rounds of two whole
  // images, and an odd one left over in two strips of 19 and 18 of the 37
  // rows; chunks of 1, 5 or 29 columns (the whole grid) and the builder's
  // own; the offset makes the compensation terms matter.
  struct Case {
    std::size_t p, m;
  };
  const Case cases[] = {{1, 1}, {1, 2}, {3, 1}, {3, 2}};
  const quillmar::GridIndex chunks[] = {0, 1, 5, 29};
  for (const Case& c : cases) {
    CAPTURE(c.p);
    CAPTURE(c.m);
    arma::arma_rng::set_seed(static_cast<arma::uword>(7 + c.p + 10 * c.m));
    const arma::uword n_rows = 37;
    const arma::uword n_cols = 29;
    arma::mat mask(n_rows, n_cols, arma::fill::ones);
    mask(3, 4) = 0.0;
    std::vector<arma::mat> responses;
    std::vector<arma::mat> predictors;
    for (std::size_t r = 0; r < c.m; ++r) {
      responses.push_back(1e6 + arma::mat(n_rows, n_cols, arma::fill::randn));
    }
    for (std::size_t j = 0; j < c.p; ++j) {
      predictors.push_back(arma::mat(n_rows, n_cols, arma::fill::randn) / 3.0);
    }
    const MomentImages one = build_images(mask, responses, predictors, 1);
    const std::vector<const IntegralImage*> slots_one = every_slot(one);
    std::size_t built = 0;
    for (const IntegralImage* slot : slots_one) built += is_built(*slot) ? 1 : 0;
    for (const quillmar::GridIndex chunk : chunks) {
      CAPTURE(chunk);
      int polls_one = 0;
      int polls_two = 0;
      const MomentImages one_chunked =
          build_images(mask, responses, predictors, 1, [&polls_one] { ++polls_one; }, chunk);
      const MomentImages two =
          build_images(mask, responses, predictors, 2, [&polls_two] { ++polls_two; }, chunk);
      const std::vector<const IntegralImage*> slots_chunked = every_slot(one_chunked);
      const std::vector<const IntegralImage*> slots_two = every_slot(two);
      REQUIRE(slots_one.size() == slots_two.size());
      for (std::size_t s = 0; s < slots_one.size(); ++s) {
        CAPTURE(s);
        CHECK(is_built(*slots_one[s]) == is_built(*slots_two[s]));
        CHECK(same_table(*slots_one[s], *slots_two[s]));
        CHECK(same_table(*slots_one[s], *slots_chunked[s]));
      }
      // Between rounds (of one image on one thread, two on two, the odd one
      // left over in strips being a round of its own) and between the chunks
      // of each.
      const int chunks_per_image = chunk > 0 ? static_cast<int>((n_cols + chunk - 1) / chunk) : 1;
      CHECK(polls_one == static_cast<int>(built) * chunks_per_image - 1);
      CHECK(polls_two == static_cast<int>((built + 1) / 2) * chunks_per_image - 1);
    }
    // A product image is the table of the product grid, rounded once per cell.
    CHECK(same_table(one.xy_images[0][0], IntegralImage(to_grid(predictors[0] % responses[0]))));
  }
}

TEST_CASE("a team shares out a grid of fewer rows than workers, and one image alone") {
  // 9 images, the last in strips on two threads. One row: a single strip.
  // One column and 40 rows: the pipeline runs down the one column.
  struct Case {
    arma::uword n_rows, n_cols;
  };
  const Case cases[] = {{1, 30}, {40, 1}, {2, 2}};
  for (const Case& c : cases) {
    CAPTURE(c.n_rows);
    CAPTURE(c.n_cols);
    arma::arma_rng::set_seed(3);
    const arma::mat mask(c.n_rows, c.n_cols, arma::fill::ones);
    const std::vector<arma::mat> responses(2, arma::mat(c.n_rows, c.n_cols, arma::fill::randn));
    const std::vector<arma::mat> predictors(1, arma::mat(c.n_rows, c.n_cols, arma::fill::randn));
    const MomentImages one = build_images(mask, responses, predictors, 1);
    const MomentImages two = build_images(mask, responses, predictors, 2);
    const std::vector<const IntegralImage*> slots_one = every_slot(one);
    const std::vector<const IntegralImage*> slots_two = every_slot(two);
    for (std::size_t s = 0; s < slots_one.size(); ++s) {
      CAPTURE(s);
      CHECK(same_table(*slots_one[s], *slots_two[s]));
    }
  }
}

TEST_CASE("a throwing poll between images stops the build and releases every table") {
  const arma::uword n_rows = 300;
  const arma::uword n_cols = 200;
  const arma::mat mask(n_rows, n_cols, arma::fill::ones);
  const std::vector<arma::mat> responses(1, arma::mat(n_rows, n_cols, arma::fill::randn));
  const std::vector<arma::mat> predictors(2, arma::mat(n_rows, n_cols, arma::fill::randn));
  for (const int team : {1, 2}) {
    for (const int stop_at : {1, 3}) {
      CAPTURE(team);
      CAPTURE(stop_at);
#ifdef QUILLMAR_TEST_HEAP_BYTES
      const std::size_t before = heap_bytes_in_use();
#endif
      int polls = 0;
      // Chunks of 20 columns: 10 chunks, so a team polls 9 times too.
      CHECK_THROWS_AS(build_images(mask, responses, predictors, team,
                                                    [&polls, stop_at] {
                                                      if (++polls == stop_at) throw StopBuild();
                                                    },
                                   20),
                      StopBuild);
      CHECK(polls == stop_at);
#ifdef QUILLMAR_TEST_HEAP_BYTES
      // Each table alone is about 1 MB; the call held up to six of them.
      CHECK(heap_bytes_in_use() <= before + 4096);
#endif
    }
  }
}
