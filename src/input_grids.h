// Conversion of the R grid lists, the valid-cell mask, the means and the centred grids.
#ifndef QUILLMAR_INPUT_GRIDS_H
#define QUILLMAR_INPUT_GRIDS_H

#include "numeric_config.h"

#include <vector>

namespace quillmar {

// The input phase's products. The centred grids hold value minus mean at
// valid cells and exactly +0.0 elsewhere, so cells outside the mask add
// nothing to any window sum.
struct CentredInputs {
  int n_predictors = 0;
  int n_responses = 0;
  arma::uword n_rows = 0;
  arma::uword n_cols = 0;
  arma::mat finite_mask;
  double finite_count = 0.0;
  std::vector<double> response_means;
  std::vector<double> predictor_means;
  std::vector<arma::mat> centred_responses;
  std::vector<arma::mat> centred_predictors;
};

// Checks and converts both lists (predictor list length first, then every
// response grid, then every predictor grid), builds the mask and refuses a
// call without any valid cell; `poll` runs once after that count, before the
// means. Throws with the user-facing message of the first failing test.
CentredInputs centre_inputs(const Rcpp::List& responses, const Rcpp::List& predictors,
                            void (*poll)());

}  // namespace quillmar

#endif
