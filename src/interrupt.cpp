// Interrupt poll that turns R's longjmp into a C++ exception.
#include "numeric_config.h"
#include "interrupt.h"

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
void check_interrupt() {
  if (R_ToplevelExec(poll_user_interrupt, nullptr) == FALSE) {
    throw Rcpp::internal::InterruptedException();
  }
}

}  // namespace quillmar
