// Build order of the window moment images and their split over the thread team.
#include "moment_images.h"

#include "thread_team.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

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

// Columns of every image a team's region takes: about 2^21 cells of them a
// worker, as many as one thread takes between two polls.
GridIndex team_chunk_columns(GridIndex n_rows, std::size_t n_images, int team_size) {
  constexpr GridIndex cells_per_worker = GridIndex{1} << 21;
  const GridIndex per_column =
      std::max<GridIndex>(n_rows, 1) * static_cast<GridIndex>(std::max<std::size_t>(n_images, 1));
  return std::max<GridIndex>(
      1, cells_per_worker * static_cast<GridIndex>(std::max(team_size, 1)) / per_column);
}

// Columns a strip keeps behind the strip above it, more than the one group
// its column pass needs: two workers at the same speed would otherwise meet
// at every group, and each meeting can cost the waiting one its turn on a
// busy machine.
constexpr GridIndex strip_lag_columns = 16;

// Returns once the strip above (none for the first strip) has finished its
// column passes up to `columns`. The wait is short, one group of columns
// while the pipeline fills, unless the system holds the worker above back;
// then this one gives its core away rather than spin.
void wait_for_columns(const std::atomic<GridIndex>* above, GridIndex columns) {
  if (above == nullptr) {
    return;
  }
  for (int spins = 0; above->load(std::memory_order_acquire) < columns; ++spins) {
    if (spins >= 1024) {
      std::this_thread::yield();
    }
  }
}

// Images whole, a round of `team_size` of them at a time, one per worker,
// each round a chunk of columns at a time with a poll between chunks and
// between rounds. Each image stays in its worker's cache from its row pass
// to its column pass, so this is the fastest way while a round fills the
// team.
void build_in_rounds(const std::vector<ImageTask>& tasks, const Grid& finite_mask,
                     int team_size, const std::function<void()>& between_rounds,
                     GridIndex columns_per_chunk) {
  const std::size_t round_size = static_cast<std::size_t>(std::max(team_size, 1));
  const GridIndex n_cols = finite_mask.n_cols();
  const GridIndex chunk =
      columns_per_chunk > 0 ? columns_per_chunk : chunk_columns(finite_mask.n_rows());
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
        // A runtime may grant fewer threads than asked; the images left
        // over then fall to the workers it granted.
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
}

// Fewer images than the team: each image gets a group of neighbouring
// workers (as many as the team holds for it), each worker a strip of its
// rows. The row pass of a strip needs its own rows only; the column pass of
// a strip carries on from the strip above, so a worker starts a group of
// columns once the worker above has finished it there: a group's workers
// run as a short pipeline, and each strip's entries are still in its cache
// when its column pass reads them. So one large image keeps the whole team
// busy. A chunk of columns of every image is one parallel region, with a
// poll between regions.
void build_in_strips(const std::vector<ImageTask>& tasks, const Grid& finite_mask, int team_size,
                     const std::function<void()>& between_rounds, GridIndex columns_per_chunk) {
  const std::size_t n_images = tasks.size();
  std::vector<std::unique_ptr<ImageBuild>> builds(n_images);
  for (std::size_t i = 0; i < n_images; ++i) {
    builds[i] = start_build(tasks[i]);
  }
  const GridIndex n_rows = finite_mask.n_rows();
  const GridIndex n_cols = finite_mask.n_cols();
  const std::size_t max_strips = static_cast<std::size_t>(team_size);
  // Per image and strip, the source columns its column pass has finished.
  std::vector<std::atomic<GridIndex>> finished(n_images * max_strips);
  const GridIndex chunk = columns_per_chunk > 0
                              ? columns_per_chunk
                              : team_chunk_columns(n_rows, n_images, team_size);
  for (GridIndex column_begin = 0; column_begin < n_cols; column_begin += chunk) {
    if (column_begin > 0 && between_rounds) {
      between_rounds();
    }
    const GridIndex column_end = std::min(n_cols, column_begin + chunk);
    for (std::atomic<GridIndex>& columns : finished) {
      columns.store(column_begin, std::memory_order_relaxed);
    }
    run_on_team(team_size, [&](int worker, int workers) {
      const std::int64_t images = static_cast<std::int64_t>(n_images);
      if (workers < images) {
        // A runtime that granted fewer workers than images: each worker
        // builds whole images, in one strip each.
        for (std::int64_t i = worker; i < images; i += workers) {
          builds[static_cast<std::size_t>(i)]->advance_strip(
              column_end, 0, n_rows, [](GridIndex) {}, [](GridIndex) {});
        }
        return;
      }
      // Each image gets its own group of neighbouring workers, one strip of
      // rows each (fewer strips on a grid of fewer rows).
      std::int64_t image = 0;
      WorkerShare group = static_share(0, workers, 0, static_cast<int>(images));
      while (worker >= group.end) {
        ++image;
        group = static_share(0, workers, static_cast<int>(image), static_cast<int>(images));
      }
      const int strips = static_cast<int>(
          std::min<std::int64_t>(group.end - group.begin, std::max<GridIndex>(n_rows, 1)));
      const int strip = worker - static_cast<int>(group.begin);
      if (strip >= strips) {
        return;
      }
      const WorkerShare rows = static_share(0, static_cast<std::int64_t>(n_rows), strip, strips);
      std::atomic<GridIndex>* const mine =
          &finished[static_cast<std::size_t>(image) * max_strips + static_cast<std::size_t>(strip)];
      const std::atomic<GridIndex>* const above = strip > 0 ? mine - 1 : nullptr;
      builds[static_cast<std::size_t>(image)]->advance_strip(
          column_end, static_cast<GridIndex>(rows.begin), static_cast<GridIndex>(rows.end),
          [above, column_end](GridIndex columns) {
            wait_for_columns(above, std::min(column_end, columns + strip_lag_columns));
          },
          [mine](GridIndex columns) { mine->store(columns, std::memory_order_release); });
    });
    for (const std::unique_ptr<ImageBuild>& build : builds) {
      build->close_strips(column_end);
    }
  }
  for (std::size_t i = 0; i < n_images; ++i) {
    *tasks[i].slot = builds[i]->take();
  }
}

}  // namespace

MomentImages build_moment_images(const Grid& finite_mask,
                                 const std::vector<Grid>& centred_responses,
                                 const std::vector<Grid>& centred_predictors,
                                 int team_size, const std::function<void()>& between_rounds,
                                 GridIndex columns_per_chunk) {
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

  // Full rounds of whole images while they fill the team; the images left
  // over, fewer than the team, are shared by the whole team in strips, where
  // a round of them would leave workers idle.
  const std::size_t team = static_cast<std::size_t>(std::max(team_size, 1));
  const std::size_t whole = team == 1 ? tasks.size() : tasks.size() / team * team;
  const std::vector<ImageTask> in_rounds(tasks.begin(), tasks.begin() + whole);
  const std::vector<ImageTask> in_strips(tasks.begin() + whole, tasks.end());
  build_in_rounds(in_rounds, finite_mask, team_size, between_rounds, columns_per_chunk);
  if (!in_strips.empty()) {
    if (!in_rounds.empty() && between_rounds) {
      between_rounds();
    }
    build_in_strips(in_strips, finite_mask, team_size, between_rounds, columns_per_chunk);
  }
  return images;
}

}  // namespace quillmar
