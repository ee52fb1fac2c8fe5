// Input phase on plain grids: argument checks, finite mask, means, centring.
#include "input_grids.h"

#include <cmath>
#include <utility>

namespace quillmar {

namespace {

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

// Centres in place: the taken grid is not needed afterwards, and reusing its
// storage saves one grid per input.
void centre_in_place(arma::mat& grid, double mean, const arma::mat& mask) {
  for (arma::uword cell = 0; cell < grid.n_elem; ++cell) {
    grid[cell] = mask[cell] > 0.0 ? grid[cell] - mean : 0.0;
  }
}

}  // namespace

void CentredInputs::release_grids() {
  finite_mask.reset();
  centred_responses.clear();
  centred_responses.shrink_to_fit();
  centred_predictors.clear();
  centred_predictors.shrink_to_fit();
}

void check_radius(int radius) {
  if (radius < 0) {
    throw InputError("radius must not be negative");
  }
}

CentredInputs centre_inputs(const GridList& responses, const GridList& predictors,
                            const std::function<void()>& poll) {
  if (predictors.count < 1) {
    throw InputError("at least one predictor is required");
  }
  if (responses.count < 1) {
    throw InputError("at least one response is required");
  }

  CentredInputs in;
  std::vector<arma::mat>& response_grids = in.centred_responses;
  response_grids.reserve(static_cast<std::size_t>(responses.count));
  for (int k = 0; k < responses.count; ++k) {
    arma::mat grid = responses.grid(k);
    if (k == 0) {
      in.n_rows = grid.n_rows;
      in.n_cols = grid.n_cols;
    } else if (grid.n_rows != in.n_rows || grid.n_cols != in.n_cols) {
      throw InputError("all response grids must share the same dimensions");
    }
    response_grids.push_back(std::move(grid));
  }

  std::vector<arma::mat>& predictor_grids = in.centred_predictors;
  predictor_grids.reserve(static_cast<std::size_t>(predictors.count));
  for (int j = 0; j < predictors.count; ++j) {
    arma::mat grid = predictors.grid(j);
    if (grid.n_rows != in.n_rows || grid.n_cols != in.n_cols) {
      throw InputError("a predictor grid does not match the response dimensions");
    }
    predictor_grids.push_back(std::move(grid));
  }

  in.finite_mask = finite_mask_of(response_grids, predictor_grids, in.n_rows, in.n_cols);
  in.finite_count = arma::accu(in.finite_mask);
  if (in.finite_count < 1.0) {
    throw InputError("no finite cells to regress");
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
