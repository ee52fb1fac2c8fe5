# Runs the testthat suite against the installed package and writes
# "passed failed" to the file named by the first argument.
args <- commandArgs(trailingOnly = TRUE)
Sys.setenv(NOT_CRAN = "true")
# The suite shares machines with other work: a default thread count of every
# core there makes each call wait on busy cores (and worker processes inherit
# the bound). The tests of the default itself set their own options.
if (!nzchar(Sys.getenv("MC_CORES"))) Sys.setenv(MC_CORES = "2")
results <- as.data.frame(testthat::test_dir(
  "tests/testthat",
  package = "quillmar",
  load_package = "installed",
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$passed)
writeLines(paste(passed, failed), args[[1]])
