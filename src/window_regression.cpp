// The .Call entry: hands the R inputs to the engine and its outputs back to R.
#include "binding_hooks.h"
#include "engine.h"
#include "interrupt.h"
#include "r_grids.h"
#include "r_thread_guard.h"
#include "team_loops.h"
#include "thread_team.h"

#include <Rcpp.h>

#include <cstdlib>
#include <functional>
#include <utility>

namespace {

// The result's lists, with names, and no grid yet; R's allocators only.
SEXP result_skeleton(R_xlen_t n_responses, R_xlen_t n_predictors) {
  const char* names[] = {"intercept", "slope", "r_squared", "residual_sd", "n_valid"};
  SEXP result = PROTECT(Rf_allocVector(VECSXP, 5));
  SEXP result_names = PROTECT(Rf_allocVector(STRSXP, 5));
  for (int k = 0; k < 5; ++k) {
    SET_STRING_ELT(result_names, k, Rf_mkChar(names[k]));
  }
  Rf_setAttrib(result, R_NamesSymbol, result_names);
  SET_VECTOR_ELT(result, 0, Rf_allocVector(VECSXP, n_responses));
  SEXP slope_list = Rf_allocVector(VECSXP, n_responses);
  SET_VECTOR_ELT(result, 1, slope_list);
  for (R_xlen_t r = 0; r < n_responses; ++r) {
    SET_VECTOR_ELT(slope_list, r, Rf_allocVector(VECSXP, n_predictors));
  }
  SET_VECTOR_ELT(result, 2, Rf_allocVector(VECSXP, n_responses));
  SET_VECTOR_ELT(result, 3, Rf_allocVector(VECSXP, n_responses));
  UNPROTECT(2);
  return result;
}

// Hands the native grids to R one at a time, each released as soon as R
// holds its copy, so the outputs are not held twice for longer than one grid.
//
// Allocating the result is where memory most often runs out, and R's
// allocation error is a longjmp: every allocation runs under
// Rcpp::unwindProtect, which turns the jump into a C++ exception that releases
// every native grid on its way out, and the entry point resumes it as the R
// error. The copy into R's vector goes through plain pointers on the team;
// the poll before each grid has its own unwind protection (interrupt.cpp).
class ResultWriter {
 public:
  ResultWriter(const quillmar::OutputGrids& grids, int team_size,
               std::function<void()> poll)
      : result_(Rcpp::unwindProtect([&grids] {
          return result_skeleton(static_cast<R_xlen_t>(grids.intercept_grids.size()),
                                 static_cast<R_xlen_t>(grids.slope_grids.empty()
                                                           ? 0
                                                           : grids.slope_grids[0].size()));
        })),
        team_size_(team_size),
        poll_(std::move(poll)) {}

  // Moves `grid` into element `index` of `list`, which the result holds.
  void take(quillmar::Grid& grid, SEXP list, R_xlen_t index) {
    poll_();
    SEXP matrix = Rcpp::unwindProtect([&grid] {
      return Rf_allocMatrix(REALSXP, static_cast<int>(grid.n_rows()),
                            static_cast<int>(grid.n_cols()));
    });
    // Held by the protected result before anything can allocate again.
    SET_VECTOR_ELT(list, index, matrix);
    quillmar::copy_to_fresh(grid.data(), REAL(matrix), grid.n_elem(), team_size_, poll_);
    grid.release();
  }

  SEXP list(int k) const { return VECTOR_ELT(result_, k); }
  SEXP result() const { return result_; }

 private:
  Rcpp::Shield<SEXP> result_;
  int team_size_;
  std::function<void()> poll_;
};

SEXP result_from_grids(quillmar::OutputGrids& grids, int team_size,
                       const std::function<void()>& poll) {
  ResultWriter writer(grids, team_size, poll);
  for (std::size_t r = 0; r < grids.intercept_grids.size(); ++r) {
    writer.take(grids.intercept_grids[r], writer.list(0), static_cast<R_xlen_t>(r));
  }
  for (std::size_t r = 0; r < grids.slope_grids.size(); ++r) {
    SEXP response_slopes = VECTOR_ELT(writer.list(1), static_cast<R_xlen_t>(r));
    for (std::size_t j = 0; j < grids.slope_grids[r].size(); ++j) {
      writer.take(grids.slope_grids[r][j], response_slopes, static_cast<R_xlen_t>(j));
    }
  }
  for (std::size_t r = 0; r < grids.r_squared_grids.size(); ++r) {
    writer.take(grids.r_squared_grids[r], writer.list(2), static_cast<R_xlen_t>(r));
  }
  for (std::size_t r = 0; r < grids.residual_sd_grids.size(); ++r) {
    writer.take(grids.residual_sd_grids[r], writer.list(3), static_cast<R_xlen_t>(r));
  }
  writer.take(grids.n_valid_grid, writer.result(), 4);
  return writer.result();
}

// Cells of the first grid of `grids`, or 0 when it is not a matrix (the
// input phase then refuses it): the work the default team is sized by, read
// before any grid is converted.
double cells_of_first(const Rcpp::List& grids) {
  if (grids.size() < 1) {
    return 0.0;
  }
  const SEXP dim = Rf_getAttrib(grids[0], R_DimSymbol);
  if (TYPEOF(dim) != INTSXP || XLENGTH(dim) != 2) {
    return 0.0;
  }
  return static_cast<double>(INTEGER(dim)[0]) * static_cast<double>(INTEGER(dim)[1]);
}

}  // namespace

// Moving-window OLS of every response grid on all predictor grids plus an
// intercept.
// [[Rcpp::export]]
Rcpp::List window_regression_cpp(const Rcpp::List& responses, const Rcpp::List& predictors,
                                 int radius, int min_residual_df, double min_variance,
                                 int n_threads) {
  const quillmar::RThreadGuard guard;
  const std::function<void()> poll = [&guard] { quillmar::check_interrupt(guard); };
  const int team_size =
      quillmar::team_size_for(n_threads, quillmar::runtime_default_threads(),
                              std::getenv("_R_CHECK_LIMIT_CORES_"), cells_of_first(responses));
  quillmar::EngineSeams seams;
  seams.poll = poll;
  seams.before_share = quillmar::binding_hooks().before_share;
  quillmar::OutputGrids outputs;
  try {
    // The lists ask R for a grid only when the engine takes it, after the
    // checks that come before it.
    outputs = quillmar::fit_windows(
        quillmar::grid_list_from_r(responses, guard, team_size, poll),
        quillmar::grid_list_from_r(predictors, guard, team_size, poll),
        {radius, min_residual_df, min_variance}, team_size, seams);
  } catch (const quillmar::InputError& error) {
    // The engine's message, raised as the routine's own R error.
    throw Rcpp::exception(error.what());
  }
  guard.check("result_from_grids");
  return result_from_grids(outputs, team_size, poll);
}
