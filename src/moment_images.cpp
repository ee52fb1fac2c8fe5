// Build order of the window moment images and their split over the thread team.
#include "moment_images.h"

#include "thread_team.h"

#include <algorithm>
#include <memory>

namespace quillmar {

namespace {

// One image to build: the table of `left`, or of left % right when `right`
// is set, written into `slot`.
struct ImageTask {
  IntegralImage* slot;
  const Grid* left;
  const Grid* right;
};

// Source columns an image build takes between two polls: about 2^21 cells,
// whose two fresh tables (32 MiB) a thread fills in some tens of
// milliseconds, or a few times that where first touching memory is slow, so
// that a poll comes within half a second even while a single large image is
// being built.
GridIndex chunk_columns(GridIndex n_rows) {
  constexpr GridIndex chunk_cells = GridIndex{1} << 21;
  return std::max<GridIndex>(1, chunk_cells / std::max<GridIndex>(n_rows, 1));
}

std::unique_ptr<ImageBuild> start_build(const ImageTask& task) {
  return task.right != nullptr ? std::make_unique<ImageBuild>(*task.left, *task.right)
                               : std::make_unique<ImageBuild>(*task.left);
}

}  // namespace

MomentImages build_moment_images(const Grid& finite_mask,
                                 const std::vector<Grid>& centred_responses,
                                 const std::vector<Grid>& centred_predictors,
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

  // A round's images advance together a chunk of columns at a time, with a
  // poll between chunks and between rounds; each image is built whole by one
  // worker.
  const std::size_t round_size = static_cast<std::size_t>(std::max(team_size, 1));
  const GridIndex n_cols = finite_mask.n_cols();
  const GridIndex chunk = chunk_columns(finite_mask.n_rows());
  for (std::size_t first = 0; first < tasks.size(); first += round_size) {
    if (first > 0 && between_rounds) {
      between_rounds();
    }
    const std::size_t in_round = std::min(round_size, tasks.size() - first);
    std::vector<std::unique_ptr<ImageBuild>> builds(in_round);
    GridIndex column_end = 0;
    do {
      if (column_end > 0 && between_rounds) {
        between_rounds();
      }
      column_end += chunk;
      run_on_team(static_cast<int>(in_round), [&](int worker, int workers) {
        for (std::size_t i = static_cast<std::size_t>(worker); i < in_round;
             i += static_cast<std::size_t>(workers)) {
          if (!builds[i]) {
            builds[i] = start_build(tasks[first + i]);
          }
          builds[i]->advance(column_end);
        }
      });
    } while (column_end < n_cols);
    for (std::size_t i = 0; i < in_round; ++i) {
      *tasks[first + i].slot = builds[i]->take();
    }
  }
  return images;
}

}  // namespace quillmar
