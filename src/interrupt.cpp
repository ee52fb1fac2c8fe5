// Interrupt poll that turns R's longjmp into a C++ exception.
#include "interrupt.h"

#include "binding_hooks.h"

#include <Rcpp.h>

namespace quillmar {

namespace {

void poll_user_interrupt(void* /*unused*/) {
  R_CheckUserInterrupt();
}

}  // namespace

// R_CheckUserInterrupt would longjmp over our frames and leak every grid; run
// it in a top-level context of its own, which stops the jump there and tells
// us, so the interrupt can unwind as an exception and the entry point can hand
// it back to R.
void check_interrupt(const RThreadGuard& guard) {
  guard.check("check_interrupt");
  const BindingHooks& hooks = binding_hooks();
  if (hooks.before_poll) {
    hooks.before_poll();
  }
  if (R_ToplevelExec(poll_user_interrupt, nullptr) == FALSE) {
    throw Rcpp::internal::InterruptedException();
  }
}

}  // namespace quillmar
