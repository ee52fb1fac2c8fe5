// Test build only: hooks that inject faults and check the thread of every R contact, installed at load.
//
// run.sh copies the package, adds this file to the copy's src/ and builds it
// as the "checked" library; the package itself never compiles it. Its static
// initialiser installs the hooks through the binding's seam (binding_hooks.h)
// when R loads the library:
//
// - QUILLMAR_INTERRUPT_POLL=k: the k-th interrupt poll the process makes
//   while the variable is set first sends the process SIGINT, as a user
//   pressing Ctrl-C at that moment would, so each poll point can be shown to
//   end the call as an interrupt.
// - QUILLMAR_FAULT_ROW=r: the worker whose share of a row block holds row r
//   throws std::bad_alloc before its first cell, as if its scratch could not
//   be had.
// - Every contact with R's API aborts the process loudly, naming the place,
//   when it happens inside an OpenMP region or on any thread but the
//   process's main one (Linux). That is stricter than the package's own
//   guard, which compares with the thread R called it on and so also holds
//   when an application embeds R on another thread; Rscript runs R on the
//   main thread, where the stricter test cannot misfire.
//
// The variables are read at each use, so a script may set and unset them
// between calls.
#include "binding_hooks.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <utility>

#ifdef _OPENMP
#include <omp.h>
#endif
#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

void inject_interrupt() {
  static long polls_seen = 0;
  const char* text = std::getenv("QUILLMAR_INTERRUPT_POLL");
  if (text == nullptr) {
    return;
  }
  ++polls_seen;
  if (std::atol(text) == polls_seen) {
    std::raise(SIGINT);
  }
}

void inject_worker_fault(const quillmar::RowRange& share) {
  const char* text = std::getenv("QUILLMAR_FAULT_ROW");
  if (text == nullptr) {
    return;
  }
  const long long fault_row = std::atoll(text);
  if (fault_row >= share.begin && fault_row < share.end) {
    throw std::bad_alloc();
  }
}

void assert_main_thread(const char* where) {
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
}

struct Installer {
  Installer() {
    quillmar::BindingHooks hooks;
    hooks.before_poll = inject_interrupt;
    hooks.before_share = inject_worker_fault;
    hooks.before_r_api = assert_main_thread;
    quillmar::install_binding_hooks(std::move(hooks));
  }
};

const Installer installer;

}  // namespace
