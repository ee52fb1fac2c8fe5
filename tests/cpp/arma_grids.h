// Armadillo matrices to engine grids and back, for fixtures and reference solves in the tests.
#ifndef QUILLMAR_TESTS_ARMA_GRIDS_H
#define QUILLMAR_TESTS_ARMA_GRIDS_H

#include "grid.h"

#include <armadillo>

#include <algorithm>
#include <vector>

namespace quillmar_test {

inline quillmar::Grid to_grid(const arma::mat& matrix) {
  quillmar::Grid grid(matrix.n_rows, matrix.n_cols);
  std::copy(matrix.begin(), matrix.end(), grid.data());
  return grid;
}

inline std::vector<quillmar::Grid> to_grids(const std::vector<arma::mat>& matrices) {
  std::vector<quillmar::Grid> grids;
  for (const arma::mat& matrix : matrices) grids.push_back(to_grid(matrix));
  return grids;
}

inline arma::mat to_mat(const quillmar::Grid& grid) {
  return arma::mat(grid.data(), grid.n_rows(), grid.n_cols());
}

}  // namespace quillmar_test

#endif
