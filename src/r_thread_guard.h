// Guard that R's API is reached only where R called the package: its thread, outside the package's parallel regions.
#ifndef QUILLMAR_R_THREAD_GUARD_H
#define QUILLMAR_R_THREAD_GUARD_H

#include <thread>

namespace quillmar {

// R is single-threaded: a worker that reached it would corrupt its state
// silently. The guard compares with the thread and the OpenMP nesting level
// that R called the package with, not with the process's main thread, so it
// holds wherever an embedding application runs R.
class RThreadGuard {
 public:
  // Construct on entry, on the thread R called the package on.
  RThreadGuard();

  // Call just before reaching R's API; `where` names the place. Runs the test
  // build's hook (binding_hooks.h) first, then throws std::logic_error on
  // another thread or inside a parallel region opened since the entry: in a
  // worker the driver carries that back to the calling thread, which ends
  // the call with an R error instead of touching R.
  void check(const char* where) const;

 private:
  std::thread::id thread_;
  int openmp_level_;
};

}  // namespace quillmar

#endif
