# A user interrupt ends a running call as an interrupt, and R carries on.

test_that("an interrupt during a call is an interrupt condition, and the next call works", {
  skip_on_os("windows")
  skip_on_cran()
  dir <- withr::local_tempdir()
  child <- file.path(dir, "child.R")
  writeLines(c(
    sprintf("dir <- %s", deparse(dir)),
    paste("native_call <-", paste(deparse(native_call), collapse = "\n")),
    "grid <- function(seed) { set.seed(seed); matrix(rnorm(400 * 400), 400) }",
    "y <- list(grid(1)); x <- list(grid(2), grid(3))",
    "writeLines(as.character(Sys.getpid()), file.path(dir, 'pid'))",
    "outcome <- tryCatch({",
    "  repeat native_call(y, x, 2L)",
    "}, interrupt = function(e) 'interrupt', error = function(e) conditionMessage(e))",
    "after <- native_call(y, x)",
    "writeLines(c(outcome, after$n_valid[200, 200]), file.path(dir, 'outcome'))"
  ), child)
  rscript <- file.path(R.home("bin"), "Rscript")
  system2(rscript, child, wait = FALSE, stdout = file.path(dir, "out"),
          stderr = file.path(dir, "err"),
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  wait_for <- function(path, seconds) {
    deadline <- Sys.time() + seconds
    while (!file.exists(path) && Sys.time() < deadline) Sys.sleep(0.05)
    file.exists(path)
  }
  expect_true(wait_for(file.path(dir, "pid"), 60))
  pid <- as.integer(readLines(file.path(dir, "pid")))
  Sys.sleep(1.5)
  tools::pskill(pid, tools::SIGINT)
  finished <- wait_for(file.path(dir, "outcome"), 60)
  if (!finished) tools::pskill(pid, tools::SIGKILL)
  expect_true(finished)
  expect_identical(readLines(file.path(dir, "outcome")), c("interrupt", "9"))
})
