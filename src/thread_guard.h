// Test-build assertion that R is reached only from the thread that called into the package.
#ifndef QUILLMAR_THREAD_GUARD_H
#define QUILLMAR_THREAD_GUARD_H

#ifdef QUILLMAR_ASSERT_MAIN_THREAD
#include <cstdio>
#include <cstdlib>
#ifdef _OPENMP
#include <omp.h>
#endif
#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>
#endif
#endif

namespace quillmar {

// With QUILLMAR_ASSERT_MAIN_THREAD defined (off in normal builds), aborts the
// process loudly when called inside an active OpenMP region or, on Linux, from
// any thread but the process's main one. R is single-threaded: a worker that
// reached it would corrupt its state silently, so a test build stops at once
// and names the place. Otherwise compiles to nothing.
inline void assert_main_thread(const char* where) {
#ifdef QUILLMAR_ASSERT_MAIN_THREAD
  bool off_main = false;
#ifdef _OPENMP
  off_main = omp_in_parallel() != 0;
#endif
#ifdef __linux__
  off_main = off_main || syscall(SYS_gettid) != getpid();
#endif
  if (off_main) {
    std::fprintf(stderr, "quillmar: R API reached off the main thread in %s\n", where);
    std::abort();
  }
#else
  (void)where;
#endif
}

}  // namespace quillmar

#endif
