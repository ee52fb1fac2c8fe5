// The .Call entry: runs the phases of one moving-window regression and builds the R result.
#include "numeric_config.h"
#include "input_grids.h"
#include "interrupt.h"
#include "moment_images.h"
#include "output_grids.h"
#include "row_block.h"
#include "thread_guard.h"

#include <algorithm>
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
  SEXP matrix = Rf_allocMatrix(REALSXP, static_cast<int>(grid.n_rows),
                               static_cast<int>(grid.n_cols));
  std::copy(grid.begin(), grid.end(), REAL(matrix));
  grid.reset();
  return matrix;
}

SEXP list_of_grids(std::vector<arma::mat>& grids) {
  SEXP list = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(grids.size())));
  for (std::size_t k = 0; k < grids.size(); ++k) {
    SET_VECTOR_ELT(list, static_cast<R_xlen_t>(k), take_as_r_matrix(grids[k]));
  }
  UNPROTECT(1);
  return list;
}

// Allocating the result is where memory most often runs out, and R's
// allocation error is a longjmp. This function therefore uses R's allocators
// only and owns no C++ object, and runs under Rcpp::unwindProtect: the jump
// becomes a C++ exception that releases every native grid on its way out, and
// the entry point resumes it as the R error.
SEXP result_from_grids(quillmar::OutputGrids& grids) {
  const char* names[] = {"intercept", "slope", "r_squared", "residual_sd", "n_valid"};
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 5));
  SEXP result_names = PROTECT(Rf_allocVector(STRSXP, 5));
  for (int k = 0; k < 5; ++k) {
    SET_STRING_ELT(result_names, k, Rf_mkChar(names[k]));
  }
  Rf_setAttrib(result, R_NamesSymbol, result_names);

  SET_VECTOR_ELT(result, 0, list_of_grids(grids.intercept_grids));
  const R_xlen_t n_responses = static_cast<R_xlen_t>(grids.slope_grids.size());
  SEXP slope_list = Rf_allocVector(VECSXP, n_responses);
  SET_VECTOR_ELT(result, 1, slope_list);
  for (R_xlen_t r = 0; r < n_responses; ++r) {
    SET_VECTOR_ELT(slope_list, r, list_of_grids(grids.slope_grids[static_cast<std::size_t>(r)]));
  }
  SET_VECTOR_ELT(result, 2, list_of_grids(grids.r_squared_grids));
  SET_VECTOR_ELT(result, 3, list_of_grids(grids.residual_sd_grids));
  SET_VECTOR_ELT(result, 4, take_as_r_matrix(grids.n_valid_grid));
  UNPROTECT(2);
  return result;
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

  return Rcpp::unwindProtect([&outputs] { return result_from_grids(outputs); });
}
