# A user interrupt ends a running call as an interrupt, and R carries on.

# Starts an R child that runs `lines` with `native_call` and `dir` defined,
# then writes its pid to `dir`/pid; returns that pid, or NA after `seconds`.
start_child <- function(dir, lines, seconds = 60) {
  child <- file.path(dir, "child.R")
  writeLines(c(
    sprintf("dir <- %s", deparse(dir)),
    paste("native_call <-", paste(deparse(native_call), collapse = "\n")),
    "writeLines(as.character(Sys.getpid()), file.path(dir, 'pid'))",
    lines
  ), child)
  system2(file.path(R.home("bin"), "Rscript"), child,
    wait = FALSE, stdout = file.path(dir, "out"), stderr = file.path(dir, "err"),
    env = c(
      paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
      "OMP_NUM_THREADS=1"
    )
  )
  if (!wait_for_file(file.path(dir, "pid"), seconds)) {
    return(NA_integer_)
  }
  as.integer(readLines(file.path(dir, "pid")))
}

wait_for_file <- function(path, seconds) {
  deadline <- Sys.time() + seconds
  while (!file.exists(path) && Sys.time() < deadline) Sys.sleep(0.01)
  file.exists(path)
}

# The child's outcome file, once written; the child is killed if it never is.
child_outcome <- function(dir, pid, seconds = 60) {
  finished <- wait_for_file(file.path(dir, "outcome"), seconds)
  if (!finished) tools::pskill(pid, tools::SIGKILL)
  if (finished) readLines(file.path(dir, "outcome")) else NULL
}

# Resident memory of process `pid` in bytes, NA once it is gone.
resident_bytes <- function(pid) {
  status <- tryCatch(
    suppressWarnings(readLines(sprintf("/proc/%d/status", pid))),
    error = function(e) character()
  )
  line <- grep("^VmRSS:", status, value = TRUE)
  if (length(line) == 0) NA_real_ else as.double(gsub("[^0-9]", "", line)) * 1024
}

test_that("an interrupt during a call is an interrupt condition, and the next call works", {
  skip_on_os("windows")
  skip_on_cran()
  dir <- withr::local_tempdir()
  pid <- start_child(dir, c(
    "grid <- function(seed) { set.seed(seed); matrix(rnorm(400 * 400), 400) }",
    "y <- list(grid(1)); x <- list(grid(2), grid(3))",
    "file.create(file.path(dir, 'ready'))",
    "outcome <- tryCatch({",
    "  repeat native_call(y, x, 2L)",
    "}, interrupt = function(e) 'interrupt', error = function(e) conditionMessage(e))",
    "after <- native_call(y, x)",
    "writeLines(c(outcome, after$n_valid[200, 200]), file.path(dir, 'outcome'))"
  ))
  expect_false(is.na(pid))
  expect_true(wait_for_file(file.path(dir, "ready"), 60))
  Sys.sleep(1.5)
  tools::pskill(pid, tools::SIGINT)
  expect_identical(child_outcome(dir, pid), c("interrupt", "9"))
})

test_that("an interrupt while the moment images are built ends the call there", {
  skip_on_os(c("windows", "mac", "solaris"))
  skip_on_cran()
  dir <- withr::local_tempdir()
  # One response and two predictors of 1500 x 1500 cells on one thread: the
  # call first holds 4 copies of a grid's size (the inputs and the mask), then
  # builds 10 images of 2 tables each, one at a time, polling between them.
  # Its memory is between 7 and 12 grid sizes above what the child held
  # before it only while images 3 to 7 are being built: the image phase, and
  # no other.
  n <- 1500
  grid_bytes <- n * n * 8
  pid <- start_child(dir, c(
    sprintf("n <- %d", n),
    "grid <- function(seed) { set.seed(seed); matrix(rnorm(n * n), n) }",
    "y <- list(grid(1)); x <- list(grid(2), grid(3))",
    "small <- list(list(grid(4)[1:30, 1:30]), list(grid(5)[1:30, 1:30]))",
    "reference <- native_call(small[[1]], small[[2]])",
    "invisible(gc())",
    "writeLines(as.character(Sys.getpid()), file.path(dir, 'ready.tmp'))",
    "file.rename(file.path(dir, 'ready.tmp'), file.path(dir, 'ready'))",
    "outcome <- tryCatch({ native_call(y, x, 2L); 'finished' },",
    "  interrupt = function(e) 'interrupt', error = function(e) conditionMessage(e))",
    "status <- readLines('/proc/self/status')",
    "peak <- as.double(gsub('[^0-9]', '', grep('^VmHWM:', status, value = TRUE))) * 1024",
    "after <- native_call(small[[1]], small[[2]])",
    "writeLines(c(outcome, identical(after, reference), peak), file.path(dir, 'outcome'))"
  ))
  expect_false(is.na(pid))
  expect_true(wait_for_file(file.path(dir, "ready"), 60))
  before <- resident_bytes(pid)
  window <- before + c(7, 12) * grid_bytes
  signalled_at <- NA_real_
  deadline <- Sys.time() + 60
  while (Sys.time() < deadline) {
    now <- resident_bytes(pid)
    if (is.na(now) || now > window[[2]] || file.exists(file.path(dir, "outcome"))) break
    if (now > window[[1]]) {
      tools::pskill(pid, tools::SIGINT)
      signalled_at <- now
      break
    }
    Sys.sleep(0.001)
  }
  outcome <- child_outcome(dir, pid)
  if (is.na(signalled_at)) {
    skip("the image phase passed between two looks at the child's memory")
  }
  expect_identical(outcome[1:2], c("interrupt", "TRUE"))
  # Acted on within the phase: the call never held all 10 images (20 grid
  # sizes on top of its 4), which it would had the next poll come after them.
  expect_lt(as.double(outcome[[3]]) - before, 20 * grid_bytes)
})
