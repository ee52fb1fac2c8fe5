// Fixtures as the engine's grid lists, a prepared fit on them through the engine's entry, and bitwise comparison of outputs.
#ifndef QUILLMAR_TESTS_ENGINE_RUN_H
#define QUILLMAR_TESTS_ENGINE_RUN_H

#include "arma_grids.h"
#include "engine.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace quillmar_test {

inline quillmar::GridList grid_list(const std::vector<arma::mat>& grids) {
  return {static_cast<int>(grids.size()),
          [&grids](int k) { return to_grid(grids[static_cast<std::size_t>(k)]); }};
}

// The phases before the row blocks, as a call runs them (one thread, no
// poll), so that a test can fit rows or run the driver itself.
struct EngineRun : quillmar::PreparedFit {
  EngineRun(const std::vector<arma::mat>& responses, const std::vector<arma::mat>& predictors,
            const quillmar::FitSettings& settings, int team_size = 1)
      : quillmar::PreparedFit(grid_list(responses), grid_list(predictors), settings, team_size,
                              [] {}) {}
};

// Every grid of the outputs, in one fixed order, for whole-result comparisons.
inline std::vector<const quillmar::Grid*> every_output(const quillmar::OutputGrids& outputs) {
  std::vector<const quillmar::Grid*> grids;
  for (const quillmar::Grid& grid : outputs.intercept_grids) grids.push_back(&grid);
  for (const auto& response : outputs.slope_grids) {
    for (const quillmar::Grid& grid : response) grids.push_back(&grid);
  }
  for (const quillmar::Grid& grid : outputs.r_squared_grids) grids.push_back(&grid);
  for (const quillmar::Grid& grid : outputs.residual_sd_grids) grids.push_back(&grid);
  grids.push_back(&outputs.n_valid_grid);
  return grids;
}

// Bit-for-bit equality of two grids, NaN payloads included.
inline bool same_bits(const quillmar::Grid& a, const quillmar::Grid& b) {
  return a.n_rows() == b.n_rows() && a.n_cols() == b.n_cols() &&
         std::equal(a.data(), a.data() + a.n_elem(), b.data(), [](double x, double y) {
           return std::memcmp(&x, &y, sizeof x) == 0;
         });
}

}  // namespace quillmar_test

#endif
