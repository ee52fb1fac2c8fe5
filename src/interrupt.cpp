// Interrupt poll that turns R's longjmp into a C++ exception.
#include "numeric_config.h"
#include "interrupt.h"
#include "thread_guard.h"

#ifdef QUILLMAR_FAULT_INJECTION
#include <csignal>
#include <cstdlib>
#endif

namespace quillmar {

namespace {

void poll_user_interrupt(void* /*unused*/) {
  R_CheckUserInterrupt();
}

#ifdef QUILLMAR_FAULT_INJECTION
// Test builds only: the poll numbered by the environment variable
// QUILLMAR_INTERRUPT_POLL (counting from 1 the polls the process makes while
// the variable is set) first sends the process SIGINT, as a user pressing
// Ctrl-C at that moment would, so each poll point can be shown to end the call
// as an interrupt.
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
#endif

}  // namespace

// R_CheckUserInterrupt would longjmp over our frames and leak every grid; run
// it in a top-level context of its own, which stops the jump there and tells
// us, so the interrupt can unwind as an exception and the entry point can hand
// it back to R.
void check_interrupt() {
  assert_main_thread("check_interrupt");
#ifdef QUILLMAR_FAULT_INJECTION
  inject_interrupt();
#endif
  if (R_ToplevelExec(poll_user_interrupt, nullptr) == FALSE) {
    throw Rcpp::internal::InterruptedException();
  }
}

}  // namespace quillmar
