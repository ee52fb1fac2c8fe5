// The one place where the library asks R whether the user has interrupted.
#ifndef QUILLMAR_INTERRUPT_H
#define QUILLMAR_INTERRUPT_H

namespace quillmar {

// Returns normally when no interrupt is pending and throws
// Rcpp::internal::InterruptedException when one is. Calling thread only.
void check_interrupt();

}  // namespace quillmar

#endif
