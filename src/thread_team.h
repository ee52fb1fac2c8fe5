// The thread team: its size, each worker's share of a range, and a body run on every worker with failures carried back.
#ifndef QUILLMAR_THREAD_TEAM_H
#define QUILLMAR_THREAD_TEAM_H

#include <cstdint>
#include <exception>
#include <functional>

namespace quillmar {

// Cells of work that make one more thread of the default team worth its
// cost: a thread's share of a call of fewer cells is over before a team
// could form and disband as often as a call does (each phase is a parallel
// region or more), and on a busy machine every region waits for the slowest
// member to be scheduled. About a quarter of a second of one thread.
constexpr double cells_per_default_thread = 262144.0;

// Threads to use for a call over grids of `cells` cells.
// - A request above 0 is taken as it is, capped by the runtime's default.
// - A request of 0 or less is the default: the runtime's default, at most
//   -n_threads when negative (the cores a binding found the process may
//   use), and at most one thread per cells_per_default_thread cells, so that
//   a small grid runs on one thread or a few.
// - At most 2 whenever `limit_cores` (the value of the environment variable
//   R CMD check uses to limit cores, null when unset) is any non-empty text.
// - At least 1.
int team_size_for(int n_threads, int runtime_default, const char* limit_cores, double cells);

// The OpenMP runtime's default team size; 1 in a build without OpenMP.
int runtime_default_threads();

// Indices begin, ..., end - 1 that one worker takes; empty when begin >= end.
struct WorkerShare {
  std::int64_t begin;
  std::int64_t end;
};

// Contiguous share of [begin, end) for worker `worker` of `workers`, as
// OpenMP's static schedule without a chunk size gives it.
WorkerShare static_share(std::int64_t begin, std::int64_t end, int worker, int workers);

// The first exception that left a worker of a parallel region. A worker must
// never let an exception escape the region, so each one records what it
// caught here and finishes; the calling thread rethrows after the region.
class FirstFailure {
 public:
  // Call inside a catch handler, from any thread of the region: keeps the
  // exception being handled unless an earlier one is kept already.
  void keep_current();
  // Rethrows the kept exception, if any; calling thread, after the region.
  void rethrow_if_any() const;

 private:
  std::exception_ptr failure_;
};

// Runs body(worker, workers) once on each worker of a team of `team_size`
// threads (the calling thread is worker 0; a runtime may grant fewer
// workers than asked). A failure in a worker is kept (the first one), the
// region finishes, and it is rethrown on the calling thread.
void run_on_team(int team_size, const std::function<void(int worker, int workers)>& body);

}  // namespace quillmar

#endif
