// Build order of the window moment images and their split over the thread team.
#include "moment_images.h"

#include "team_loops.h"

namespace quillmar {

namespace {

// One image to build: the table of `left`, or of left % right when `right`
// is set, written into `slot`.
struct ImageTask {
  IntegralImage* slot;
  const arma::mat* left;
  const arma::mat* right;
};

}  // namespace

MomentImages build_moment_images(const arma::mat& finite_mask,
                                 const std::vector<arma::mat>& centred_responses,
                                 const std::vector<arma::mat>& centred_predictors,
                                 int team_size, const std::function<void()>& between_rounds) {
  const std::size_t n_responses = centred_responses.size();
  const std::size_t n_predictors = centred_predictors.size();
  MomentImages images;
  images.y_images.resize(n_responses);
  images.yy_images.resize(n_responses);
  images.x_images.resize(n_predictors);
  images.xx_images.assign(n_predictors, std::vector<IntegralImage>(n_predictors));
  images.xy_images.assign(n_predictors, std::vector<IntegralImage>(n_responses));

  // The slots are all in place before any task runs: no vector grows while a
  // worker writes into one of its elements.
  std::vector<ImageTask> tasks;
  tasks.push_back({&images.count_image, &finite_mask, nullptr});
  for (std::size_t r = 0; r < n_responses; ++r) {
    tasks.push_back({&images.y_images[r], &centred_responses[r], nullptr});
    tasks.push_back({&images.yy_images[r], &centred_responses[r], &centred_responses[r]});
  }
  for (std::size_t j = 0; j < n_predictors; ++j) {
    tasks.push_back({&images.x_images[j], &centred_predictors[j], nullptr});
    for (std::size_t r = 0; r < n_responses; ++r) {
      tasks.push_back({&images.xy_images[j][r], &centred_predictors[j], &centred_responses[r]});
    }
    for (std::size_t k = j; k < n_predictors; ++k) {
      tasks.push_back({&images.xx_images[j][k], &centred_predictors[j], &centred_predictors[k]});
    }
  }

  for_tasks_in_rounds(
      tasks.size(), team_size,
      [&tasks](std::size_t t) {
        const ImageTask& task = tasks[t];
        *task.slot = task.right != nullptr ? IntegralImage(*task.left, *task.right)
                                           : IntegralImage(*task.left);
      },
      between_rounds);
  return images;
}

}  // namespace quillmar
