// Per-cell window regression over a block of rows, and the driver that runs the blocks on threads.
#ifndef QUILLMAR_ROW_BLOCK_H
#define QUILLMAR_ROW_BLOCK_H

#include "numeric_config.h"
#include "integral_image.h"
#include "moment_images.h"
#include "output_grids.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace quillmar {

// Everything the workers of one block read, and the grids they write. The
// driver fills it on the calling thread; during a parallel region only the
// output cells of each worker's own rows change.
struct RegressionJob {
  RegressionJob(const MomentImages& images, OutputGrids& outputs,
                const std::vector<double>& response_means,
                const std::vector<double>& predictor_means);

  double min_variance = 0.0;
  int n_predictors = 0;
  int n_responses = 0;
  const std::vector<double>& response_means;
  const std::vector<double>& predictor_means;
  const IntegralImage& count_image;
  const std::vector<IntegralImage>& y_images;
  const std::vector<IntegralImage>& yy_images;
  const std::vector<IntegralImage>& x_images;
  const std::vector<std::vector<IntegralImage>>& xx_images;
  const std::vector<std::vector<IntegralImage>>& xy_images;
  std::vector<arma::mat>& intercept_grids;
  std::vector<std::vector<arma::mat>>& slope_grids;
  std::vector<arma::mat>& r_squared_grids;
  std::vector<arma::mat>& residual_sd_grids;
  arma::mat& n_valid_grid;
  double min_count = 0.0;
  std::int64_t n_rows = 0;
  std::int64_t n_cols = 0;
  std::int64_t radius = 0;
  std::int64_t row_begin = 0;
  std::int64_t row_end = 0;
};

// Contiguous share of [row_begin, row_end) for worker `thread` of `team`,
// as OpenMP's static schedule without a chunk size gives it.
struct RowShare {
  std::int64_t begin;
  std::int64_t end;
};
RowShare static_row_share(std::int64_t row_begin, std::int64_t row_end,
                          int thread, int team);

// Fits every cell of the calling worker's share of the job's rows. Never
// throws past a cell that cannot be fitted: such a cell keeps its NaN. Outside
// a parallel region it behaves as a team of one.
void regress_row_block(const RegressionJob& job);

// Threads to use: the request capped by the runtime's default (a request of 0
// or less takes the default), at most 2 whenever the environment variable that
// R CMD check uses to limit cores is set to any non-empty text, and at least 1.
int team_size_for(int n_threads, int runtime_default, const char* limit_cores);

// Least number of valid cells a window must hold: coefficients plus the
// requested residual degrees of freedom, not clamped.
double min_count_for(int n_predictors, int min_residual_df);

constexpr std::int64_t block_rows = 256;

// Runs the blocks of 256 rows in ascending order, calling `poll` on the calling
// thread before each block (it may throw to stop the call). A failure inside a
// worker is kept, the region finishes, and it is rethrown here.
void run_row_blocks(RegressionJob& job, int team_size, const std::function<void()>& poll);

}  // namespace quillmar

#endif
