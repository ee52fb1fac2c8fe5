// Allocation of the NaN-filled output grids.
#include "output_grids.h"

#include <limits>

namespace quillmar {

OutputGrids allocate_output_grids(arma::uword n_rows, arma::uword n_cols,
                                  int n_responses, int n_predictors) {
  // The plain quiet NaN (0x7FF8000000000000), not R's NA, which carries a payload.
  arma::mat nan_prototype(n_rows, n_cols);
  nan_prototype.fill(std::numeric_limits<double>::quiet_NaN());

  const std::size_t responses = static_cast<std::size_t>(n_responses);
  const std::size_t predictors = static_cast<std::size_t>(n_predictors);
  OutputGrids grids;
  grids.intercept_grids.assign(responses, nan_prototype);
  grids.slope_grids.resize(responses);
  for (std::vector<arma::mat>& response_slopes : grids.slope_grids) {
    response_slopes.assign(predictors, nan_prototype);
  }
  grids.r_squared_grids.assign(responses, nan_prototype);
  grids.residual_sd_grids.assign(responses, nan_prototype);
  grids.n_valid_grid = nan_prototype;
  return grids;
}

}  // namespace quillmar
