// Input phase: grid conversion with R's coercion rules, finite mask, means, centring.
#include "input_grids.h"

#include <cmath>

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

arma::mat finite_mask_of(const std::vector<arma::mat>& responses,
                         const std::vector<arma::mat>& predictors,
                         arma::uword n_rows, arma::uword n_cols) {
  arma::mat mask(n_rows, n_cols, arma::fill::ones);
  const arma::uword n_cells = mask.n_elem;
  for (arma::uword cell = 0; cell < n_cells; ++cell) {
    bool valid = true;
    for (const arma::mat& grid : responses) {
      if (!std::isfinite(grid[cell])) {
        valid = false;
        break;
      }
    }
    for (std::size_t j = 0; valid && j < predictors.size(); ++j) {
      if (!std::isfinite(predictors[j][cell])) {
        valid = false;
      }
    }
    if (!valid) {
      mask[cell] = 0.0;
    }
  }
  return mask;
}

// One plain accumulator per grid, fed in ascending cell order.
double masked_sum(const arma::mat& grid, const arma::mat& mask) {
  double sum = 0.0;
  for (arma::uword cell = 0; cell < grid.n_elem; ++cell) {
    if (mask[cell] > 0.0) {
      sum += grid[cell];
    }
  }
  return sum;
}

// Centres in place: the converted grid is not needed afterwards, and reusing
// its storage saves one grid per input.
void centre_in_place(arma::mat& grid, double mean, const arma::mat& mask) {
  for (arma::uword cell = 0; cell < grid.n_elem; ++cell) {
    grid[cell] = mask[cell] > 0.0 ? grid[cell] - mean : 0.0;
  }
}

}  // namespace

CentredInputs centre_inputs(const Rcpp::List& responses, const Rcpp::List& predictors,
                            void (*poll)()) {
  CentredInputs in;
  in.n_predictors = static_cast<int>(Rf_xlength(predictors));
  if (in.n_predictors < 1) {
    Rcpp::stop("at least one predictor is required");
  }
  in.n_responses = static_cast<int>(Rf_xlength(responses));
  if (in.n_responses < 1) {
    Rcpp::stop("at least one response is required");
  }

  std::vector<arma::mat>& response_grids = in.centred_responses;
  response_grids.reserve(static_cast<std::size_t>(in.n_responses));
  for (int k = 0; k < in.n_responses; ++k) {
    arma::mat grid = grid_from_r(responses[k]);
    if (k == 0) {
      in.n_rows = grid.n_rows;
      in.n_cols = grid.n_cols;
    } else if (grid.n_rows != in.n_rows || grid.n_cols != in.n_cols) {
      Rcpp::stop("all response grids must share the same dimensions");
    }
    response_grids.push_back(std::move(grid));
  }

  std::vector<arma::mat>& predictor_grids = in.centred_predictors;
  predictor_grids.reserve(static_cast<std::size_t>(in.n_predictors));
  for (int j = 0; j < in.n_predictors; ++j) {
    arma::mat grid = grid_from_r(predictors[j]);
    if (grid.n_rows != in.n_rows || grid.n_cols != in.n_cols) {
      Rcpp::stop("a predictor grid does not match the response dimensions");
    }
    predictor_grids.push_back(std::move(grid));
  }

  in.finite_mask = finite_mask_of(response_grids, predictor_grids, in.n_rows, in.n_cols);
  in.finite_count = arma::accu(in.finite_mask);
  if (in.finite_count < 1.0) {
    Rcpp::stop("no finite cells to regress");
  }
  poll();

  for (const arma::mat& grid : response_grids) {
    in.response_means.push_back(masked_sum(grid, in.finite_mask));
  }
  for (const arma::mat& grid : predictor_grids) {
    in.predictor_means.push_back(masked_sum(grid, in.finite_mask));
  }
  for (double& mean : in.response_means) {
    mean /= in.finite_count;
  }
  for (double& mean : in.predictor_means) {
    mean /= in.finite_count;
  }

  for (std::size_t k = 0; k < response_grids.size(); ++k) {
    centre_in_place(response_grids[k], in.response_means[k], in.finite_mask);
  }
  for (std::size_t j = 0; j < predictor_grids.size(); ++j) {
    centre_in_place(predictor_grids[j], in.predictor_means[j], in.finite_mask);
  }
  return in;
}

}  // namespace quillmar
