// The R lists of grids as the engine's grid lists, converted with R's coercion rules.
#ifndef QUILLMAR_R_GRIDS_H
#define QUILLMAR_R_GRIDS_H

#include "input_grids.h"
#include "r_thread_guard.h"

#include <Rcpp.h>

#include <functional>

namespace quillmar {

// The grids of `list`, each copied to doubles only when the engine asks for
// it. Throws Rcpp's conversion errors ("Not a matrix.", "Not compatible with
// requested type: ...") and resumes R's own coercion errors as exceptions.
// `list` and `guard` must outlive the result. R is reached on the calling
// thread only; the copy of the doubles out of R's vector then runs on a team
// of `team_size` threads through plain pointers, a chunk of cells at a time
// with `poll` between two chunks. `poll` must outlive the result too.
GridList grid_list_from_r(const Rcpp::List& list, const RThreadGuard& guard, int team_size,
                          const std::function<void()>& poll);

}  // namespace quillmar

#endif
