// Cell ranges, chunks and task rounds as static splits over the thread team.
#include "team_loops.h"

#include "thread_team.h"

#include <algorithm>

namespace quillmar {

// Builds three loop shapes on run_on_team. Chunks call for_cell_ranges once per chunk and the copy
// is a chunked loop, so both inherit its split and its failure handling, while task rounds open
// their own region. The hooks between chunks or rounds run outside the parallel region, on the
// calling thread, where a throw simply leaves the loop.
void for_cell_ranges(std::size_t n, int team_size,
                     const std::function<void(std::size_t begin, std::size_t end)>& body) {
  if (n == 0) {
    return;
  }
  run_on_team(team_size, [n, &body](int worker, int workers) {
    const WorkerShare share = static_share(0, static_cast<std::int64_t>(n), worker, workers);
    if (share.begin < share.end) {
      body(static_cast<std::size_t>(share.begin), static_cast<std::size_t>(share.end));
    }
  });
}

void for_cell_chunks(std::size_t n, std::size_t chunk_cells, int team_size,
                     const std::function<void(std::size_t begin, std::size_t end)>& body,
                     const std::function<void()>& between_chunks) {
  // A chunk of 0 cells would never advance the loop, so it is raised to 1.
  const std::size_t chunk = std::max<std::size_t>(chunk_cells, 1);
  for (std::size_t first = 0; first < n; first += chunk) {
    if (first > 0 && between_chunks) {
      between_chunks();
    }
    const std::size_t size = std::min(chunk, n - first);
    for_cell_ranges(size, team_size, [first, &body](std::size_t begin, std::size_t end) {
      // Shares are counted from 0 within the chunk; adding first turns them into positions in [0,
      // n).
      body(first + begin, first + end);
    });
  }
}

void copy_to_fresh(const double* from, double* to, std::size_t n, int team_size,
                   const std::function<void()>& between_chunks) {
  for_cell_chunks(
      n, cells_between_polls, team_size,
      [from, to](std::size_t begin, std::size_t end) {
        std::copy(from + begin, from + end, to + begin);
      },
      between_chunks);
}

void for_tasks_in_rounds(std::size_t n, int team_size, const std::function<void(std::size_t)>& task,
                         const std::function<void()>& between_rounds) {
  const std::size_t round_size = static_cast<std::size_t>(std::max(team_size, 1));
  for (std::size_t first = 0; first < n; first += round_size) {
    if (first > 0 && between_rounds) {
      between_rounds();
    }
    // The last round shrinks to what is left: 10 tasks on a team of 4 run as 4, 4 and 2.
    const std::size_t in_round = std::min(round_size, n - first);
    // Workers stride by the number actually granted. With 4 tasks and 2 workers, worker 0 runs
    // first and first + 2, worker 1 runs first + 1 and first + 3.
    run_on_team(static_cast<int>(in_round), [first, in_round, &task](int worker, int workers) {
      // A runtime may grant fewer threads than asked; the tasks left over
      // then fall to the workers it granted.
      for (std::size_t index = first + static_cast<std::size_t>(worker);
           index < first + in_round; index += static_cast<std::size_t>(workers)) {
        task(index);
      }
    });
  }
}

}  // namespace quillmar
