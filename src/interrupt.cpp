// Interrupt poll that carries R's longjmp over the engine's frames as a C++ exception.
#include "interrupt.h"

#include "binding_hooks.h"

#include <Rcpp.h>

namespace quillmar {

// R_CheckUserInterrupt would longjmp over our frames and leak every grid. It
// runs under R's unwind protection, so whatever it raises is seen by the
// caller's handlers as it is: a user interrupt is an interrupt, and an R error
// raised there (a time limit set by setTimeLimit() is checked at this point)
// is that error, which tryCatch(error =) catches. The jump it starts is held
// as Rcpp::LongjumpException while every grid is released on the way out,
// and the entry point resumes it once the engine has unwound. A top-level
// context of its own would hide the caller's handlers and report every jump
// alike, a time limit as an interrupt.
void check_interrupt(const RThreadGuard& guard) {
  guard.check("check_interrupt");
  const BindingHooks& hooks = binding_hooks();
  if (hooks.before_poll) {
    hooks.before_poll();
  }
  Rcpp::unwindProtect([] {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}

}  // namespace quillmar
