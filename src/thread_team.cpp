// The team's size, its static split and its parallel region, with a serial fallback without OpenMP.
#include "thread_team.h"

#include <algorithm>
#include <cmath>
#include <limits>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace quillmar {

namespace {

int worker_count() {
#ifdef _OPENMP
  // Counts the current team, which is 1 outside a parallel region, so run_on_team calls it inside
  // the region.
  return omp_get_num_threads();
#else
  return 1;
#endif
}

int worker_index() {
#ifdef _OPENMP
  return omp_get_thread_num();
#else
  return 0;
#endif
}

}  // namespace

int team_size_for(int n_threads, int runtime_default, const char* limit_cores, double cells) {
  int team = runtime_default;
  if (n_threads > 0) {
    team = std::min(n_threads, runtime_default);
  } else {
    if (n_threads < 0) {
      // -n_threads without overflow: the most negative int asks for the most.
      const int allowed = n_threads == std::numeric_limits<int>::min()
                              ? std::numeric_limits<int>::max()
                              : -n_threads;
      team = std::min(team, allowed);
    }
    const double by_work = std::floor(cells / cells_per_default_thread);
    // Compared as doubles, so the cast only sees a value below team. 600000 cells / 262144 floors
    // to 2 threads; 100000 cells give 0, which the last line raises to 1.
    if (by_work < static_cast<double>(team)) {
      team = static_cast<int>(by_work);
    }
  }
  if (limit_cores != nullptr && limit_cores[0] != '\0') {
    team = std::min(team, 2);
  }
  return team < 1 ? 1 : team;
}

int runtime_default_threads() {
#ifdef _OPENMP
  return omp_get_max_threads();
#else
  return 1;
#endif
}

WorkerShare static_share(std::int64_t begin, std::int64_t end, int worker, int workers) {
  const std::int64_t n = end - begin;
  const std::int64_t base = n / workers;
  const std::int64_t extra = n % workers;
  const std::int64_t t = worker;
  // The first `extra` workers take one index more. Ten indices from 0 on 4 workers give base 2,
  // extra 2: [0,3), [3,6), [6,8), [8,10).
  if (t < extra) {
    const std::int64_t first = begin + t * (base + 1);
    return {first, first + base + 1};
  }
  const std::int64_t first = begin + extra + t * base;
  return {first, first + base};
}

void FirstFailure::keep_current() {
#ifdef _OPENMP
#pragma omp critical(quillmar_worker_failure)
#endif
  {
    // Test and store share one critical section, otherwise two workers failing together could both
    // find it empty and race on the pointer.
    if (!failure_) {
      failure_ = std::current_exception();
    }
  }
}

void FirstFailure::rethrow_if_any() const {
  // Read without the lock, which relies on the region's closing barrier having ended all writes.
  if (failure_) {
    std::rethrow_exception(failure_);
  }
}

void run_on_team(int team_size, const std::function<void(int worker, int workers)>& body) {
#ifndef _OPENMP
  (void)team_size;
#endif
  // Declared before the region so that all workers share one instance.
  FirstFailure failure;
#ifdef _OPENMP
#pragma omp parallel num_threads(team_size)
#endif
  {
    try {
      body(worker_index(), worker_count());
    } catch (...) {
      failure.keep_current();
    }
  }
  failure.rethrow_if_any();
}

}  // namespace quillmar
