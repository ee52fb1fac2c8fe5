// Plain loops split over the thread team: contiguous cell ranges, chunks of them between polls, or whole tasks in rounds.
#ifndef QUILLMAR_TEAM_LOOPS_H
#define QUILLMAR_TEAM_LOOPS_H

#include <cstddef>
#include <functional>

namespace quillmar {

// Runs body(begin, end) on a team of `team_size` threads, each worker on its
// static contiguous share of [0, n) (the calling thread is worker 0; an empty
// share is skipped). Only for work whose cells do not depend on one another,
// so the split cannot change a bit. A failure in a worker is kept (the first
// one), the region finishes, and it is rethrown on the calling thread.
void for_cell_ranges(std::size_t n, int team_size,
                     const std::function<void(std::size_t begin, std::size_t end)>& body);

// Cells a chunked loop covers between two polls: some tens of milliseconds
// of one thread for a pass over a few grids, so that on the largest grids a
// poll still comes well within half a second.
constexpr std::size_t cells_between_polls = std::size_t{1} << 22;

// As for_cell_ranges, over [0, n) in successive chunks of at most
// `chunk_cells` cells, each split over the team. Before every chunk but the
// first, `between_chunks` (when set) runs on the calling thread and may throw
// to stop there.
void for_cell_chunks(std::size_t n, std::size_t chunk_cells, int team_size,
                     const std::function<void(std::size_t begin, std::size_t end)>& body,
                     const std::function<void()>& between_chunks);

// Copies cells[0, n) into the fresh buffer `to` on the team, a poll interval
// of cells at a time with `between_chunks` between two chunks, so that the
// team, not the calling thread, touches the buffer's pages first.
void copy_to_fresh(const double* from, double* to, std::size_t n, int team_size,
                   const std::function<void()>& between_chunks);

// Runs task(0), ..., task(n - 1), each whole on one thread, in rounds of
// `team_size` tasks: round k runs tasks k * team_size onwards, one per
// worker. Before every round but the first, `between_rounds` runs on the
// calling thread and may throw to stop there; a failure in a worker is kept,
// its round finishes, and it is rethrown before the next round starts.
void for_tasks_in_rounds(std::size_t n, int team_size, const std::function<void(std::size_t)>& task,
                         const std::function<void()>& between_rounds);

}  // namespace quillmar

#endif
