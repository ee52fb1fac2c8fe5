// The engine's phases run on plain grids in the binding's order, for tests that need whole fits.
#ifndef QUILLMAR_TESTS_ENGINE_RUN_H
#define QUILLMAR_TESTS_ENGINE_RUN_H

#include "arma_grids.h"
#include "cell_fit.h"
#include "input_grids.h"
#include "moment_images.h"
#include "output_grids.h"
#include "row_blocks.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

namespace quillmar_test {

inline quillmar::GridList grid_list(const std::vector<arma::mat>& grids) {
  return {static_cast<int>(grids.size()),
          [&grids](int k) { return to_grid(grids[static_cast<std::size_t>(k)]); }};
}

// Everything one call builds, kept alive together, since the job refers to
// the images and the means.
struct EngineRun {
  EngineRun(const std::vector<arma::mat>& responses, const std::vector<arma::mat>& predictors,
            const quillmar::FitSettings& settings)
      : inputs(quillmar::centre_inputs(grid_list(responses), grid_list(predictors), [] {})),
        images(quillmar::build_moment_images(inputs.finite_mask, inputs.centred_responses,
                                             inputs.centred_predictors)),
        outputs(quillmar::allocate_output_grids(inputs.n_rows, inputs.n_cols,
                                                static_cast<int>(responses.size()),
                                                static_cast<int>(predictors.size()))),
        job(images, inputs, settings) {}

  quillmar::CentredInputs inputs;
  quillmar::MomentImages images;
  quillmar::OutputGrids outputs;
  quillmar::RegressionJob job;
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
