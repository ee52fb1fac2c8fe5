// The .Call entry: runs the phases of one moving-window regression and builds the R result.
#include "numeric_config.h"
#include "input_grids.h"
#include "interrupt.h"
#include "moment_images.h"
#include "output_grids.h"
#include "row_block.h"
#include "thread_guard.h"

#include <cstdlib>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace {

int openmp_default_threads() {
#ifdef _OPENMP
  return omp_get_max_threads();
#else
  return 1;
#endif
}

// Each native grid is released as soon as R holds its copy, so the outputs
// are not held twice for longer than one grid.
SEXP take_as_r_matrix(arma::mat& grid) {
  quillmar::assert_main_thread("take_as_r_matrix");
  SEXP matrix = Rcpp::wrap(grid);
  grid.reset();
  return matrix;
}

Rcpp::List build_result_list(quillmar::OutputGrids& grids, int n_responses, int n_predictors) {
  Rcpp::List intercept_list(n_responses);
  Rcpp::List slope_list(n_responses);
  Rcpp::List r_squared_list(n_responses);
  Rcpp::List residual_sd_list(n_responses);
  for (int r = 0; r < n_responses; ++r) {
    intercept_list[r] = take_as_r_matrix(grids.intercept_grids[r]);
    Rcpp::List response_slopes(n_predictors);
    for (int j = 0; j < n_predictors; ++j) {
      response_slopes[j] = take_as_r_matrix(grids.slope_grids[r][j]);
    }
    slope_list[r] = response_slopes;
    r_squared_list[r] = take_as_r_matrix(grids.r_squared_grids[r]);
    residual_sd_list[r] = take_as_r_matrix(grids.residual_sd_grids[r]);
  }
  return Rcpp::List::create(Rcpp::Named("intercept") = intercept_list,
                            Rcpp::Named("slope") = slope_list,
                            Rcpp::Named("r_squared") = r_squared_list,
                            Rcpp::Named("residual_sd") = residual_sd_list,
                            Rcpp::Named("n_valid") = take_as_r_matrix(grids.n_valid_grid));
}

}  // namespace

// Moving-window OLS of every response grid on all predictor grids plus an
// intercept. Every native object lives in this frame, so an error or an
// interrupt anywhere releases all of it on the way out.
// [[Rcpp::export]]
Rcpp::List window_regression_cpp(const Rcpp::List& responses, const Rcpp::List& predictors,
                                 int radius, int min_residual_df, double min_variance,
                                 int n_threads) {
  // A negative radius would invert every window (and below -1 index outside
  // the images); refuse it before any work is done.
  if (radius < 0) {
    Rcpp::stop("radius must not be negative");
  }
  quillmar::CentredInputs inputs =
      quillmar::centre_inputs(responses, predictors, quillmar::check_interrupt);

  quillmar::check_interrupt();
  const quillmar::MomentImages images = quillmar::build_moment_images(
      inputs.finite_mask, inputs.centred_responses, inputs.centred_predictors);
  // Only the images and the means are read from here on.
  inputs.finite_mask.reset();
  inputs.centred_responses.clear();
  inputs.centred_responses.shrink_to_fit();
  inputs.centred_predictors.clear();
  inputs.centred_predictors.shrink_to_fit();

  quillmar::OutputGrids outputs = quillmar::allocate_output_grids(
      inputs.n_rows, inputs.n_cols, inputs.n_responses, inputs.n_predictors);

  const int team_size = quillmar::team_size_for(n_threads, openmp_default_threads(),
                                                std::getenv("_R_CHECK_LIMIT_CORES_"));
  quillmar::RegressionJob job(images, outputs, inputs.response_means, inputs.predictor_means);
  job.min_variance = min_variance;
  job.n_predictors = inputs.n_predictors;
  job.n_responses = inputs.n_responses;
  job.min_count = quillmar::min_count_for(inputs.n_predictors, min_residual_df);
  job.n_rows = static_cast<std::int64_t>(inputs.n_rows);
  job.n_cols = static_cast<std::int64_t>(inputs.n_cols);
  job.radius = radius;
  quillmar::run_row_blocks(job, team_size, quillmar::check_interrupt);

  return build_result_list(outputs, inputs.n_responses, inputs.n_predictors);
}
