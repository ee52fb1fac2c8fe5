# One resource-limit or interrupt scenario, run in a child R process by
# limits.R (often under `ulimit -v`). Prints "key=value" lines: how the call
# ended, its condition's class and message, and whether the next call in the
# same session still works.
scenario <- commandArgs(trailingOnly = TRUE)[[1]]
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "..", "native-call.R"))

say <- function(key, value) cat(key, "=", paste(value, collapse = " "), "\n", sep = "")

ending <- function(expr) {
  tryCatch(
    {
      force(expr)
      list(kind = "result", class = "", message = "")
    },
    interrupt = function(c) list(kind = "interrupt", class = class(c), message = ""),
    error = function(c) list(kind = "error", class = class(c), message = conditionMessage(c))
  )
}

memory_mb <- function() ps::ps_memory_info()[["rss"]] / 1024^2

report_ending <- function(end) {
  say("ending", end$kind)
  say("class", end$class)
  say("message", end$message)
}

# A small call after the failure must give the same result as before it.
# The reference is computed with the test build's fault variables unset, so
# that the faults reach only the scenario's call.
small <- list(list(matrix(c(1, 3, 2, 5, 4, 6, 8, 7, 9), 3)), list(matrix(c(1:8, 10), 3)), 1L, 0L, 0, 2L)
fault_variables <- Sys.getenv(c("QUILLMAR_FAULT_ROW", "QUILLMAR_INTERRUPT_POLL"), unset = NA)
Sys.unsetenv(names(fault_variables))
reference <- do.call(native_call, small)
if (any(!is.na(fault_variables))) do.call(Sys.setenv, as.list(fault_variables[!is.na(fault_variables)]))
check_usable <- function() {
  again <- tryCatch(do.call(native_call, small), error = function(e) NULL)
  say("next_call", if (identical(again, reference)) "identical result" else "FAILED")
}

grids <- function(n_rows, n_cols, p) {
  set.seed(1)
  list(
    responses = list(matrix(rnorm(n_rows * n_cols), n_rows, n_cols)),
    predictors = lapply(seq_len(p), function(j) matrix(rnorm(n_rows * n_cols), n_rows, n_cols))
  )
}

# Runs a 2-thread call with the fault that `variable` injects, reports how it
# ended, then clears the variable and checks that the next call in this
# session gives the one-thread result.
injected_fault_then_next_call <- function(variable) {
  g <- grids(600, 40, 2)
  report_ending(ending(native_call(g$responses, g$predictors, 2L, 0L, 0, 2L)))
  Sys.unsetenv(variable)
  expected <- native_call(g$responses, g$predictors, 2L, 0L, 0, 1L)
  again <- native_call(g$responses, g$predictors, 2L, 0L, 0, 2L)
  say("next_call", if (identical(again, expected)) "identical result" else "FAILED")
}

if (scenario == "images") {
  # Inputs R can hold (5 grids of 72 MB) whose images (2 tables for each of
  # 21 sums) cannot be had under the address-space limit.
  g <- grids(3000, 3000, 4)
  say("memory_before_mb", round(memory_mb()))
  report_ending(ending(native_call(g$responses, g$predictors, 2L, 0L, 0, 2L)))
  invisible(gc())
  say("memory_after_mb", round(memory_mb()))
  check_usable()
} else if (scenario == "pairs") {
  # Tiny inputs that ask for 20000 predictors: the pair images alone would take
  # far more than the machine has.
  x <- matrix(c(1, 2, 4, 3), 2)
  predictors <- rep(list(x), 20000)
  report_ending(ending(native_call(list(x), predictors, 1L, 0L, 0, 1L)))
  check_usable()
} else if (scenario == "conversion") {
  # A raw grid R holds in 25 MB whose double copy (200 MB) is more than the
  # vector heap may grow by: R's own allocation error, raised inside the
  # native call. The input must be freed once the caller drops it.
  big <- structure(raw(25e6), dim = c(5000L, 5000L))
  say("vector_heap_with_input_mb", round(gc()[2, 2]))
  report_ending(ending(native_call(list(big), list(big), 1L, 0L, 0, 1L)))
  rm(big)
  say("vector_heap_after_release_mb", round(gc()[2, 2]))
  check_usable()
} else if (scenario == "widest") {
  # The most rows R allows in a grid (2^31 - 1), as raw: R holds it in 2 GiB,
  # its double copy would take 16 GiB, beyond the address-space limit.
  big <- structure(raw(.Machine$integer.max), dim = c(.Machine$integer.max, 1L))
  report_ending(ending(native_call(list(big), list(big), 1L, 0L, 0, 1L)))
  rm(big)
  invisible(gc())
  check_usable()
} else if (scenario == "result") {
  # Images and outputs fit, but the R copies of the outputs do not; the
  # native grids must be freed all the same.
  g <- grids(2000, 2000, 3)
  say("memory_before_mb", round(memory_mb()))
  report_ending(ending(native_call(g$responses, g$predictors, 1L, 0L, 0, 2L)))
  rm(g)
  invisible(gc())
  say("memory_after_release_mb", round(memory_mb()))
  check_usable()
} else if (scenario == "worker_fault") {
  # Test build: the worker whose rows include QUILLMAR_FAULT_ROW throws
  # std::bad_alloc; without the variable the same call succeeds.
  injected_fault_then_next_call("QUILLMAR_FAULT_ROW")
} else if (scenario == "normal_build_ignores_fault") {
  g <- grids(600, 40, 2)
  with_variable <- native_call(g$responses, g$predictors, 2L, 0L, 0, 2L)
  Sys.unsetenv("QUILLMAR_FAULT_ROW")
  without <- native_call(g$responses, g$predictors, 2L, 0L, 0, 2L)
  say("ending", "result")
  say("next_call", if (identical(with_variable, without)) "identical result" else "FAILED")
} else if (scenario == "injected_interrupt") {
  # Test build: the poll numbered by QUILLMAR_INTERRUPT_POLL first raises
  # SIGINT in this process.
  injected_fault_then_next_call("QUILLMAR_INTERRUPT_POLL")
} else if (scenario == "signal") {
  # The parent sends SIGINT at some moment after "started" appears.
  g <- grids(3000, 3000, 3)
  writeLines("started", commandArgs(trailingOnly = TRUE)[[2]])
  started <- Sys.time()
  end <- ending(native_call(g$responses, g$predictors, 3L, 0L, 0, 1L))
  report_ending(end)
  say("seconds_to_return", round(as.numeric(difftime(Sys.time(), started, units = "secs")), 2))
  check_usable()
} else if (scenario == "time_limit") {
  # An elapsed-time limit (as R.utils::withTimeout() sets) is raised by R at
  # the routine's interrupt poll: it must end the call as that R error, with
  # the engine's grids released.
  g <- grids(3000, 3000, 3)
  say("memory_before_mb", round(memory_mb()))
  end <- ending({
    setTimeLimit(elapsed = 2, transient = TRUE)
    native_call(g$responses, g$predictors, 3L, 0L, 0, 1L)
  })
  setTimeLimit()
  report_ending(end)
  invisible(gc())
  say("memory_after_mb", round(memory_mb()))
  check_usable()
} else if (scenario == "handler_error") {
  # Test build: at the poll numbered by QUILLMAR_INTERRUPT_POLL an interrupt
  # arrives, and the caller's handler turns it into an R error, which must
  # leave the call as that error.
  g <- grids(600, 40, 2)
  end <- ending(withCallingHandlers(
    native_call(g$responses, g$predictors, 2L, 0L, 0, 2L),
    interrupt = function(c) stop("raised by the caller's handler")
  ))
  report_ending(end)
  Sys.unsetenv("QUILLMAR_INTERRUPT_POLL")
  check_usable()
}
