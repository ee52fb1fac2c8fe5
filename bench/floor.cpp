// The floor of the design, timed on this machine: one silent solve per fitted
// cell plus the image builds. Compiled by the benchmark with Rcpp::sourceCpp
// and the package's Armadillo flags.
// [[Rcpp::depends(RcppArmadillo)]]

// sourceCpp compiles one translation unit, so the package's image builder is
// taken in as source; it brings numeric_config.h and hence the same
// floating-point settings as the package.
#include "huge_pages.cpp"
#include "integral_image.cpp"

#include <RcppArmadillo.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  return elapsed.count();
}

}  // namespace

// Seconds per arma::solve(beta, A, B, no_approx) of the systems the engine
// solves: the normal equations (intercept first) of `n_systems` random windows
// of `window_cells` cells, p predictors and m responses, solved in turn into
// one reused beta until `n_solves` solves are done.
// [[Rcpp::export]]
double seconds_per_solve(int p, int m, int window_cells, int n_systems, int n_solves) {
  const int rounds = std::max(1, n_solves / n_systems);
  std::mt19937_64 generator(6);
  std::normal_distribution<double> normal;
  const arma::uword k = static_cast<arma::uword>(p) + 1;
  const arma::uword n = static_cast<arma::uword>(window_cells);
  std::vector<arma::mat> a_matrices;
  std::vector<arma::mat> b_matrices;
  for (int s = 0; s < n_systems; ++s) {
    arma::mat x(n, k);
    arma::mat y(n, static_cast<arma::uword>(m));
    x.imbue([&]() { return normal(generator); });
    y.imbue([&]() { return normal(generator); });
    x.col(0).ones();
    a_matrices.push_back(x.t() * x);
    b_matrices.push_back(x.t() * y);
  }

  arma::mat beta(k, static_cast<arma::uword>(m));
  double checksum = 0.0;
  const auto start = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    for (int s = 0; s < n_systems; ++s) {
      if (arma::solve(beta, a_matrices[s], b_matrices[s], arma::solve_opts::no_approx)) {
        checksum += beta.at(0, 0);
      }
    }
  }
  const double seconds = seconds_since(start);
  // Keeps the solves observable, so that none can be optimised away.
  if (checksum == 0.123456789) {
    Rcpp::Rcout << checksum << "\n";
  }
  return seconds / (static_cast<double>(rounds) * n_systems);
}

// Seconds to build the images of one call on an n_rows x n_cols grid, one
// after another on one thread: `n_direct` tables straight from a grid (mask,
// centred responses and predictors) and `n_products` from the products of two
// grids. All tables stay alive until the end, as in the engine.
// [[Rcpp::export]]
double seconds_for_image_builds(int n_rows, int n_cols, int n_direct, int n_products) {
  std::mt19937_64 generator(6);
  std::normal_distribution<double> normal;
  quillmar::Grid left(static_cast<quillmar::GridIndex>(n_rows),
                      static_cast<quillmar::GridIndex>(n_cols));
  quillmar::Grid right(left.n_rows(), left.n_cols());
  for (quillmar::GridIndex k = 0; k < left.n_elem(); ++k) {
    left[k] = normal(generator);
    right[k] = normal(generator);
  }

  std::vector<quillmar::IntegralImage> images;
  images.reserve(static_cast<std::size_t>(n_direct + n_products));
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < n_direct; ++i) {
    images.emplace_back(left);
  }
  for (int i = 0; i < n_products; ++i) {
    images.emplace_back(left, right);
  }
  return seconds_since(start);
}
