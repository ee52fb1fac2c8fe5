// Per-cell window regression: the least-squares fit of every cell in a range of rows.
#ifndef QUILLMAR_CELL_FIT_H
#define QUILLMAR_CELL_FIT_H

#include "numeric_config.h"
#include "grid.h"
#include "moment_images.h"
#include "output_grids.h"

#include <cstdint>
#include <vector>

namespace quillmar {

// The window and the thresholds of a call, as the caller gave them.
struct FitSettings {
  int radius;
  int min_residual_df;
  double min_variance;
};

// Least number of valid cells a window must hold: coefficients plus the
// requested residual degrees of freedom, not clamped.
double min_count_for(int n_predictors, int min_residual_df);

// Everything a fit reads, built once per call from the moment images, the
// means the centring took out of each response and predictor, and the
// settings, and read-only from then on, so any number of workers may share
// it. The images and the means must outlive the job.
struct RegressionJob {
  // Throws InputError for a negative radius, std::logic_error when the images
  // are not built or the means do not match them in number.
  RegressionJob(const MomentImages& images, const std::vector<double>& response_means,
                const std::vector<double>& predictor_means, const FitSettings& settings);

  const MomentImages& images;
  const std::vector<double>& response_means;
  const std::vector<double>& predictor_means;
  const int n_predictors;
  const int n_responses;
  const std::int64_t n_rows;
  const std::int64_t n_cols;
  const std::int64_t radius;
  const double min_count;
  const double min_variance;
};

// Fits every cell of `rows`, in every column, and writes its results into
// `outputs`, touching no cell of another row. A cell that cannot be fitted
// raises nothing and keeps its NaN. Throws std::logic_error before the first
// cell when an image or an output grid does not have the job's shape, and
// std::bad_alloc when its scratch cannot be had.
void fit_rows(const RegressionJob& job, OutputGrids& outputs, const RowRange& rows);

}  // namespace quillmar

#endif
