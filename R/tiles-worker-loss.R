# A worker process lost during a tiled run (killed, out of memory, its node
# gone): one classed error that says how to recover, in place of the future
# framework's own.

# Evaluates `code`, the run of the tiles, turning the future framework's
# errors about its workers into an error of class `quillmar_error_worker`.
# A dead worker of a persistent plan (multisession, cluster) stays dead, and
# every later future on that plan fails until the plan is set again.
tiles_with_workers <- function(code, call) {
  tryCatch(code, FutureError = function(e) abort_worker(e, call))
}

abort_worker <- function(parent, call) {
  rlang::abort(
    paste(
      "A worker process of the future plan stopped or cannot be reached, so",
      "the tiles it held were lost and nothing was written to `filename`,",
      "which keeps what it held. Set the plan again with `future::plan()`",
      "(for instance `future::plan(future::multisession, workers = 2)`) to",
      "start new workers, then run the call again."
    ),
    parent = parent,
    class = c("quillmar_error_worker", "quillmar_error"),
    call = call
  )
}
