// The always-on check that R is reached from the thread and nesting level of the entry.
#include "r_thread_guard.h"

#include "binding_hooks.h"

#include <stdexcept>
#include <string>

#ifdef _OPENMP
#include <omp.h>
#endif

namespace quillmar {

namespace {

int openmp_level() {
#ifdef _OPENMP
  return omp_get_level();
#else
  return 0;
#endif
}

}  // namespace

RThreadGuard::RThreadGuard() : thread_(std::this_thread::get_id()), openmp_level_(openmp_level()) {}

void RThreadGuard::check(const char* where) const {
  const BindingHooks& hooks = binding_hooks();
  if (hooks.before_r_api) {
    hooks.before_r_api(where);
  }
  if (std::this_thread::get_id() != thread_ || openmp_level() != openmp_level_) {
    throw std::logic_error(std::string("quillmar: R API reached from a worker in ") + where);
  }
}

}  // namespace quillmar
