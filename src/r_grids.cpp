// Conversion of R grids to matrices of doubles, the way R coerces them.
#include "r_grids.h"

#include "team_loops.h"

namespace quillmar {

namespace {

// The engine's own copy of R's doubles; `cells` stays valid throughout, as
// the caller holds the vector.
Grid copy_of(const double* cells, GridIndex n_rows, GridIndex n_cols, int team_size,
             const std::function<void()>& poll) {
  Grid grid(n_rows, n_cols);
  copy_to_fresh(cells, grid.data(), grid.n_elem(), team_size, poll);
  return grid;
}

// A matrix of doubles from any R object with a two-element dim attribute and a
// type R can coerce to double; the dim test comes first, as for a vector of
// strings the useful message is that it is not a matrix.
Grid grid_from_r(SEXP x, int team_size, const std::function<void()>& poll) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_isNull(dim) || Rf_length(dim) != 2) {
    throw Rcpp::not_a_matrix();
  }
  const Rcpp::IntegerVector shape(dim);
  const GridIndex n_rows = static_cast<GridIndex>(shape[0]);
  const GridIndex n_cols = static_cast<GridIndex>(shape[1]);
  switch (TYPEOF(x)) {
    case REALSXP:
      return copy_of(REAL(x), n_rows, n_cols, team_size, poll);
    case LGLSXP:
    case INTSXP:
    case CPLXSXP:
    case RAWSXP: {
      // R's coercion can raise an R error (no memory for the copy; a warning
      // turned into an error by options(warn = 2)). Its longjmp must not cross
      // our frames: it would skip their destructors and leave the argument
      // lists preserved for the rest of the session. unwindProtect turns it
      // into a C++ exception that the entry point resumes as the R error.
      Rcpp::Shield<SEXP> as_double(
          Rcpp::unwindProtect([x] { return Rf_coerceVector(x, REALSXP); }));
      return copy_of(REAL(as_double), n_rows, n_cols, team_size, poll);
    }
    default:
      throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                                 Rf_type2char(TYPEOF(x)), Rf_type2char(REALSXP));
  }
}

}  // namespace

GridList grid_list_from_r(const Rcpp::List& list, const RThreadGuard& guard, int team_size,
                          const std::function<void()>& poll) {
  return {static_cast<int>(Rf_xlength(list)), [&list, &guard, team_size, &poll](int k) {
            guard.check("grid_from_r");
            return grid_from_r(list[k], team_size, poll);
          }};
}

}  // namespace quillmar
