// The output grids: their number, nesting and shape, and the plain quiet NaN they start with.
#include "output_grids.h"
#include "team_loops.h"

#include <doctest.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

namespace {

std::uint64_t bits_of(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

}  // namespace

TEST_CASE("one grid per response (slopes per response and predictor) plus the count, all quiet NaN") {
  for (const int team : {1, 2}) {
    CAPTURE(team);
    const quillmar::OutputGrids grids = quillmar::allocate_output_grids(3, 2, 2, 3, team);
    CHECK(grids.intercept_grids.size() == 2);
    CHECK(grids.r_squared_grids.size() == 2);
    CHECK(grids.residual_sd_grids.size() == 2);
    REQUIRE(grids.slope_grids.size() == 2);
    std::vector<const quillmar::Grid*> all = {&grids.n_valid_grid};
    for (const auto& response : grids.slope_grids) {
      CHECK(response.size() == 3);
      for (const quillmar::Grid& grid : response) all.push_back(&grid);
    }
    for (const auto* list : {&grids.intercept_grids, &grids.r_squared_grids, &grids.residual_sd_grids}) {
      for (const quillmar::Grid& grid : *list) all.push_back(&grid);
    }
    CHECK(all.size() == 13);
    for (const quillmar::Grid* grid : all) {
      CHECK(grid->n_rows() == 3);
      CHECK(grid->n_cols() == 2);
      // The plain quiet NaN, not R's NA (which carries the payload 1954).
      for (quillmar::GridIndex k = 0; k < grid->n_elem(); ++k) {
        CHECK(bits_of((*grid)[k]) == 0x7FF8000000000000ULL);
      }
    }
  }
}

TEST_CASE("the NaN fill of large grids polls between chunks, and a throwing poll stops it") {
  // One response and one predictor: five grids of a poll interval's cells
  // each, so the fill runs in several chunks.
  const quillmar::GridIndex n_rows = quillmar::cells_between_polls;
  int polls = 0;
  const quillmar::OutputGrids grids =
      quillmar::allocate_output_grids(n_rows, 1, 1, 1, 2, [&polls] { ++polls; });
  CHECK(polls >= 4);
  CHECK(bits_of(grids.n_valid_grid[n_rows - 1]) == 0x7FF8000000000000ULL);
  CHECK_THROWS_AS(quillmar::allocate_output_grids(n_rows, 1, 1, 1, 2,
                                                  [] { throw std::runtime_error("interrupted"); }),
                  std::runtime_error);
}
