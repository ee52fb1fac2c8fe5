// Conversion of R grids to matrices of doubles, the way R coerces them.
#include "r_grids.h"

namespace quillmar {

namespace {

// A matrix of doubles from any R object with a two-element dim attribute and a
// type R can coerce to double; the dim test comes first, as for a vector of
// strings the useful message is that it is not a matrix.
arma::mat grid_from_r(SEXP x) {
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (Rf_isNull(dim) || Rf_length(dim) != 2) {
    throw Rcpp::not_a_matrix();
  }
  const Rcpp::IntegerVector shape(dim);
  const arma::uword n_rows = static_cast<arma::uword>(shape[0]);
  const arma::uword n_cols = static_cast<arma::uword>(shape[1]);
  switch (TYPEOF(x)) {
    case REALSXP:
      return arma::mat(REAL(x), n_rows, n_cols);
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
      return arma::mat(REAL(as_double), n_rows, n_cols);
    }
    default:
      throw Rcpp::not_compatible("Not compatible with requested type: [type=%s; target=%s].",
                                 Rf_type2char(TYPEOF(x)), Rf_type2char(REALSXP));
  }
}

}  // namespace

GridList grid_list_from_r(const Rcpp::List& list, const RThreadGuard& guard) {
  return {static_cast<int>(Rf_xlength(list)), [&list, &guard](int k) {
            guard.check("grid_from_r");
            return grid_from_r(list[k]);
          }};
}

}  // namespace quillmar
