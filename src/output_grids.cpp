// Allocation of the NaN-filled output grids.
#include "output_grids.h"

#include "team_loops.h"

#include <algorithm>
#include <limits>

namespace quillmar {

OutputGrids allocate_output_grids(GridIndex n_rows, GridIndex n_cols,
                                  int n_responses, int n_predictors, int team_size,
                                  const std::function<void()>& between_chunks) {
  const std::size_t responses = static_cast<std::size_t>(n_responses);
  const std::size_t predictors = static_cast<std::size_t>(n_predictors);
  const auto fresh = [n_rows, n_cols] { return Grid(n_rows, n_cols); };
  OutputGrids grids;
  std::vector<Grid*> every_grid;
  grids.intercept_grids.resize(responses);
  grids.slope_grids.resize(responses);
  grids.r_squared_grids.resize(responses);
  grids.residual_sd_grids.resize(responses);
  for (std::size_t r = 0; r < responses; ++r) {
    grids.intercept_grids[r] = fresh();
    every_grid.push_back(&grids.intercept_grids[r]);
    grids.slope_grids[r].resize(predictors);
    for (Grid& slope : grids.slope_grids[r]) {
      slope = fresh();
      every_grid.push_back(&slope);
    }
    grids.r_squared_grids[r] = fresh();
    every_grid.push_back(&grids.r_squared_grids[r]);
    grids.residual_sd_grids[r] = fresh();
    every_grid.push_back(&grids.residual_sd_grids[r]);
  }
  grids.n_valid_grid = fresh();
  every_grid.push_back(&grids.n_valid_grid);

  // The plain quiet NaN (0x7FF8000000000000), not R's NA, which carries a payload.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Every grid of a chunk in turn, so that a chunk's work stays within its
  // share of a poll interval whatever the number of grids.
  const std::size_t chunk = std::max<std::size_t>(cells_between_polls / every_grid.size(), 1);
  for_cell_chunks(
      static_cast<std::size_t>(n_rows) * n_cols, chunk, team_size,
      [&every_grid, nan](std::size_t begin, std::size_t end) {
        for (Grid* grid : every_grid) {
          std::fill(grid->data() + begin, grid->data() + end, nan);
        }
      },
      between_chunks);
  return grids;
}

}  // namespace quillmar
