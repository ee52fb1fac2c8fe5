// The one place where the library asks R whether the user has interrupted.
#ifndef QUILLMAR_INTERRUPT_H
#define QUILLMAR_INTERRUPT_H

#include "r_thread_guard.h"

namespace quillmar {

// Returns normally when no interrupt is pending and throws
// Rcpp::internal::InterruptedException when one is. Calling thread only, as
// `guard` checks.
void check_interrupt(const RThreadGuard& guard);

}  // namespace quillmar

#endif
