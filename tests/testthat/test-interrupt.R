# A user interrupt ends a running call as an interrupt, and R carries on.

# Starts an R child that runs `lines` with `native_call` and `dir` defined;
# it is killed, if still running, when the calling test ends.
start_child <- function(dir, lines, env = parent.frame()) {
  child <- file.path(dir, "child.R")
  writeLines(c(
    sprintf("dir <- %s", deparse(dir)),
    paste("native_call <-", paste(deparse(native_call), collapse = "\n")),
    lines
  ), child)
  process <- callr::rscript_process$new(callr::rscript_process_options(
    script = child,
    stdout = file.path(dir, "out"), stderr = file.path(dir, "err"),
    env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "1")
  ))
  withr::defer(process$kill(), envir = env)
  process
}

wait_for_file <- function(path, seconds) {
  deadline <- Sys.time() + seconds
  while (!file.exists(path) && Sys.time() < deadline) Sys.sleep(0.01)
  file.exists(path)
}

# The child's outcome file, once it has ended; it is killed if it has not
# within `seconds`.
child_outcome <- function(dir, process, seconds = 60) {
  process$wait(1000 * seconds)
  process$kill()
  outcome <- file.path(dir, "outcome")
  if (file.exists(outcome)) readLines(outcome) else NULL
}

# Resident memory of the process in bytes, NA once it is gone.
resident_bytes <- function(process) {
  tryCatch(
    ps::ps_memory_info(process$as_ps_handle())[["rss"]],
    error = function(e) NA_real_
  )
}

test_that("an interrupt during a call is an interrupt condition, and the next call works", {
  skip_on_os("windows")
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_if_not_installed("ps")
  dir <- withr::local_tempdir()
  child <- start_child(dir, c(
    "grid <- function(seed) { set.seed(seed); matrix(rnorm(400 * 400), 400) }",
    "y <- list(grid(1)); x <- list(grid(2), grid(3))",
    "file.create(file.path(dir, 'ready'))",
    "outcome <- tryCatch({",
    "  repeat native_call(y, x, 2L)",
    "}, interrupt = function(e) 'interrupt', error = function(e) conditionMessage(e))",
    "after <- native_call(y, x)",
    "writeLines(c(outcome, after$n_valid[200, 200]), file.path(dir, 'outcome'))"
  ))
  expect_true(wait_for_file(file.path(dir, "ready"), 60))
  Sys.sleep(1.5)
  child$interrupt()
  expect_identical(child_outcome(dir, child), c("interrupt", "9"))
})

test_that("an interrupt while the moment images are built ends the call there", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_on_cran()
  skip_if_not_installed("callr")
  skip_if_not_installed("ps")
  dir <- withr::local_tempdir()
  # One response and two predictors of 1500 x 1500 cells on one thread: the
  # call first holds 4 copies of a grid's size (the inputs and the mask), then
  # builds 10 images of 2 tables each, one at a time, polling between them.
  # Its memory is between 7 and 12 grid sizes above what the child held
  # before it only while images 3 to 7 are being built: the image phase, and
  # no other. Its memory is sampled every millisecond until it ends; the
  # images it holds stay allocated until the call unwinds, so a late poll
  # would show as a climb far longer than a sample's interval.
  n <- 1500
  grid_bytes <- n * n * 8
  child <- start_child(dir, c(
    sprintf("n <- %d", n),
    "grid <- function(seed) { set.seed(seed); matrix(rnorm(n * n), n) }",
    "y <- list(grid(1)); x <- list(grid(2), grid(3))",
    "small <- list(list(grid(4)[1:30, 1:30]), list(grid(5)[1:30, 1:30]))",
    "reference <- native_call(small[[1]], small[[2]])",
    "invisible(gc())",
    "file.create(file.path(dir, 'ready'))",
    "outcome <- tryCatch({ native_call(y, x, 2L); 'finished' },",
    "  interrupt = function(e) 'interrupt', error = function(e) conditionMessage(e))",
    "after <- native_call(small[[1]], small[[2]])",
    "writeLines(c(outcome, identical(after, reference)), file.path(dir, 'outcome'))"
  ))
  expect_true(wait_for_file(file.path(dir, "ready"), 60))
  before <- resident_bytes(child)
  window <- before + c(7, 12) * grid_bytes
  signalled_at <- NA_real_
  deadline <- Sys.time() + 60
  while (Sys.time() < deadline) {
    now <- resident_bytes(child)
    if (is.na(now) || now > window[[2]] || file.exists(file.path(dir, "outcome"))) break
    if (now > window[[1]]) {
      child$interrupt()
      signalled_at <- now
      break
    }
    Sys.sleep(0.001)
  }
  peak <- max(before, signalled_at, na.rm = TRUE)
  while (child$is_alive() && Sys.time() < deadline) {
    peak <- max(peak, resident_bytes(child), na.rm = TRUE)
    Sys.sleep(0.001)
  }
  outcome <- child_outcome(dir, child)
  if (is.na(signalled_at)) {
    skip("the image phase passed between two looks at the child's memory")
  }
  expect_identical(outcome[1:2], c("interrupt", "TRUE"))
  # Acted on within the phase: the call never held all 10 images (20 grid
  # sizes on top of its 4), which it would had the next poll come after them.
  expect_lt(peak - before, 20 * grid_bytes)
})
