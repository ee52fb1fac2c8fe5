// Input phase: the argument checks, the valid-cell mask, the means and the centred grids.
#ifndef QUILLMAR_INPUT_GRIDS_H
#define QUILLMAR_INPUT_GRIDS_H

#include "numeric_config.h"
#include "grid.h"
#include "input_error.h"

#include <functional>
#include <vector>

namespace quillmar {

// One list of grids, handed over one grid at a time: grid(k) for k = 0, 1,
// ..., count - 1, each asked for only after the grids before it passed their
// checks, so that a grid which cannot be had (grid may throw) never hides an
// earlier grid's error.
struct GridList {
  int count;
  std::function<Grid(int)> grid;
};

// The input phase's products. The centred grids hold value minus mean at
// valid cells and exactly +0.0 elsewhere, so cells outside the mask add
// nothing to any window sum.
struct CentredInputs {
  GridIndex n_rows = 0;
  GridIndex n_cols = 0;
  Grid finite_mask;
  double finite_count = 0.0;
  std::vector<double> response_means;
  std::vector<double> predictor_means;
  std::vector<Grid> centred_responses;
  std::vector<Grid> centred_predictors;

  // Frees the mask and the centred grids once the moment images hold their
  // sums; the shape and the means stay.
  void release_grids();
};

// Checks the list lengths (predictors first), takes every response grid, then
// every predictor grid, each checked against the first response's shape,
// builds the mask and refuses a call without any valid cell (InputError for
// each of these). The mask, the means (each grid's sum whole on one thread,
// in ascending cell order) and the centring run on a team of `team_size`
// threads; the `grid` functions run on the calling thread. `poll` runs on the
// calling thread between two grids taken, after the valid-cell count, between
// the passes that follow it and within them, every `cells_between_polls`
// cells or `team_size` sums, so that none of it runs long without one.
CentredInputs centre_inputs(const GridList& responses, const GridList& predictors,
                            const std::function<void()>& poll, int team_size = 1);

}  // namespace quillmar

#endif
