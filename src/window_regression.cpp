// The .Call entry: runs the engine's phases on the R inputs and builds the R result.
#include "binding_hooks.h"
#include "cell_fit.h"
#include "input_grids.h"
#include "interrupt.h"
#include "moment_images.h"
#include "output_grids.h"
#include "r_grids.h"
#include "r_thread_guard.h"
#include "row_blocks.h"

#include <Rcpp.h>

#include <algorithm>
#include <cstdlib>

namespace {

// Each native grid is released as soon as R holds its copy, so the outputs
// are not held twice for longer than one grid.
SEXP take_as_r_matrix(arma::mat& grid) {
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

// The engine's phases, in the order that fixes which error a bad call sees
// first and where the interrupt polls fall: input phase (one poll after the
// valid-cell count), a poll, the moment images, the output grids, then the
// row blocks (a poll before each). Every native object lives in this frame,
// so an error or an interrupt anywhere releases all of it on the way out.
quillmar::OutputGrids fit_windows(const Rcpp::List& responses, const Rcpp::List& predictors,
                                  const quillmar::FitSettings& settings, int n_threads,
                                  const quillmar::RThreadGuard& guard) {
  const auto poll = [&guard] { quillmar::check_interrupt(guard); };
  quillmar::check_radius(settings.radius);
  quillmar::CentredInputs inputs =
      quillmar::centre_inputs(quillmar::grid_list_from_r(responses, guard),
                              quillmar::grid_list_from_r(predictors, guard), poll);

  poll();
  const quillmar::MomentImages images = quillmar::build_moment_images(
      inputs.finite_mask, inputs.centred_responses, inputs.centred_predictors);
  inputs.release_grids();

  quillmar::OutputGrids outputs = quillmar::allocate_output_grids(
      inputs.n_rows, inputs.n_cols, static_cast<int>(inputs.response_means.size()),
      static_cast<int>(inputs.predictor_means.size()));

  const int team_size = quillmar::team_size_for(
      n_threads, quillmar::runtime_default_threads(), std::getenv("_R_CHECK_LIMIT_CORES_"));
  const quillmar::RegressionJob job(images, inputs, settings);
  quillmar::run_row_blocks(job, outputs, team_size, poll,
                           quillmar::binding_hooks().before_share);
  return outputs;
}

}  // namespace

// Moving-window OLS of every response grid on all predictor grids plus an
// intercept.
// [[Rcpp::export]]
Rcpp::List window_regression_cpp(const Rcpp::List& responses, const Rcpp::List& predictors,
                                 int radius, int min_residual_df, double min_variance,
                                 int n_threads) {
  const quillmar::RThreadGuard guard;
  quillmar::OutputGrids outputs;
  try {
    outputs = fit_windows(responses, predictors, {radius, min_residual_df, min_variance},
                          n_threads, guard);
  } catch (const quillmar::InputError& error) {
    // The engine's message, raised as the routine's own R error.
    throw Rcpp::exception(error.what());
  }
  guard.check("result_from_grids");
  return Rcpp::unwindProtect([&outputs] { return result_from_grids(outputs); });
}
