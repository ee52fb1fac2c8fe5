// The one place where the library asks R whether the user has interrupted.
#ifndef QUILLMAR_INTERRUPT_H
#define QUILLMAR_INTERRUPT_H

#include "r_thread_guard.h"

namespace quillmar {

// Returns normally when no interrupt is pending and R raised nothing; else
// throws Rcpp::LongjumpException, holding R's jump (an interrupt, or an R
// error such as a time limit) for the entry point to resume. Calling thread
// only, as `guard` checks.
void check_interrupt(const RThreadGuard& guard);

}  // namespace quillmar

#endif
