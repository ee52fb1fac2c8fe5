// The grids the window regression writes, all starting as the quiet NaN.
#ifndef QUILLMAR_OUTPUT_GRIDS_H
#define QUILLMAR_OUTPUT_GRIDS_H

#include "numeric_config.h"
#include "grid.h"

#include <functional>
#include <vector>

namespace quillmar {

// A cell that is never fitted keeps the NaN it starts with. slope_grids is
// indexed response first, predictor second.
struct OutputGrids {
  std::vector<Grid> intercept_grids;
  std::vector<std::vector<Grid>> slope_grids;
  std::vector<Grid> r_squared_grids;
  std::vector<Grid> residual_sd_grids;
  Grid n_valid_grid;
};

// The grids are allocated on the calling thread and filled by a team of
// `team_size` threads, each the same share of every grid, so their pages are
// first touched in parallel. The fill runs a chunk of cells at a time, with
// `between_chunks` (when set) on the calling thread between two chunks.
OutputGrids allocate_output_grids(GridIndex n_rows, GridIndex n_cols,
                                  int n_responses, int n_predictors, int team_size = 1,
                                  const std::function<void()>& between_chunks = nullptr);

}  // namespace quillmar

#endif
