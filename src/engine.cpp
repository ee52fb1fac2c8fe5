// The phase order of a call, written once for the binding and the engine's tests.
#include "engine.h"

#include "input_error.h"

#include <utility>

namespace quillmar {

namespace {

CentredInputs checked_and_centred(const GridList& responses, const GridList& predictors,
                                  int radius, int team_size,
                                  const std::function<void()>& poll) {
  check_radius(radius);
  return centre_inputs(responses, predictors, poll, team_size);
}

// Once the images hold the window sums the centred grids are dead weight;
// freeing them here, before the outputs exist, keeps the two from adding up.
MomentImages images_releasing_inputs(CentredInputs& inputs, int team_size,
                                     const std::function<void()>& poll) {
  poll();
  MomentImages images = build_moment_images(inputs.finite_mask, inputs.centred_responses,
                                            inputs.centred_predictors, team_size, poll);
  inputs.release_grids();
  return images;
}

}  // namespace

PreparedFit::PreparedFit(const GridList& responses, const GridList& predictors,
                         const FitSettings& settings, int team_size,
                         const std::function<void()>& poll)
    : inputs(checked_and_centred(responses, predictors, settings.radius, team_size, poll)),
      images(images_releasing_inputs(inputs, team_size, poll)),
      outputs(allocate_output_grids(inputs.n_rows, inputs.n_cols,
                                    static_cast<int>(inputs.response_means.size()),
                                    static_cast<int>(inputs.predictor_means.size()), team_size,
                                    poll)),
      job(images, inputs.response_means, inputs.predictor_means, settings) {}

OutputGrids fit_windows(const GridList& responses, const GridList& predictors,
                        const FitSettings& settings, int team_size, const EngineSeams& seams) {
  PreparedFit fit(responses, predictors, settings, team_size, seams.poll);
  run_row_blocks(fit.job, fit.outputs, team_size, seams.poll, seams.before_share);
  return std::move(fit.outputs);
}

}  // namespace quillmar
