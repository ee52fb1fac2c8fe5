// The engine's one entry: the phases of a window regression, in their order, on plain grids.
#ifndef QUILLMAR_ENGINE_H
#define QUILLMAR_ENGINE_H

#include "numeric_config.h"
#include "cell_fit.h"
#include "input_grids.h"
#include "moment_images.h"
#include "output_grids.h"
#include "row_blocks.h"

#include <functional>

namespace quillmar {

// What a caller plugs into a call; the engine itself never reaches R, so
// these are how the binding stops a call and how a test reaches a worker.
struct EngineSeams {
  // On the calling thread, between two phases and within them: between two
  // grids taken, every few million cells of a pass (chunks of cells or
  // columns, rounds of team-size sums or images) and before each row block,
  // so that no phase goes long without one however large the grid. It may
  // throw to stop the call there. Must be callable.
  std::function<void()> poll = [] {};
  // In each worker of a row block, before its first cell (row_blocks.h).
  WorkerHook before_share;
};

// The phases before the row blocks, which the constructor runs in the order
// of the members below, each built from the ones above it: the radius check
// (so that a bad radius is the error whatever the grids), the input phase, a
// poll, the moment images, after which the input grids are released (their
// shape and means stay), the NaN output grids, then the job. The order fixes
// which error a bad call sees first, and keeps the inputs and the outputs
// from being held at once. Whatever throws releases everything built so far.
// Not copyable: the job refers to the images and the means.
struct PreparedFit {
  PreparedFit(const GridList& responses, const GridList& predictors,
              const FitSettings& settings, int team_size, const std::function<void()>& poll);
  PreparedFit(const PreparedFit&) = delete;
  PreparedFit& operator=(const PreparedFit&) = delete;

  CentredInputs inputs;
  MomentImages images;
  OutputGrids outputs;
  const RegressionJob job;
};

// A whole call: the prepared fit, then the row blocks on a team of
// `team_size` threads, a poll before each block. Returns the outputs alone;
// the images and the means are released on the way out, as is everything
// when anything throws.
OutputGrids fit_windows(const GridList& responses, const GridList& predictors,
                        const FitSettings& settings, int team_size, const EngineSeams& seams);

}  // namespace quillmar

#endif
