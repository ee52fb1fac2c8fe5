# Peak memory of one window_regression() call per cell, above the inputs:
# one response and two predictors on 2000 x 2000 cells, radius 5, one thread.
# The call runs in a child R process whose resident set this script samples
# every few milliseconds (see processes.R): the peak is a sampled one.
#
#   Rscript bench/memory.R

script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
source(file.path(dirname(script), "processes.R"))
n <- 2000

if (identical(commandArgs(trailingOnly = TRUE)[1], "--child")) {
  library(quillmar)
  set.seed(1)
  x1 <- matrix(rnorm(n * n), n)
  x2 <- matrix(rnorm(n * n), n)
  y <- 1 + x1 - x2 + matrix(rnorm(n * n), n)
  invisible(gc())
  cat(sprintf("rss_before=%.0f\n", ps::ps_memory_info()[["rss"]]))
  peak_window_opens()
  fit <- window_regression(list(y = y), list(x1 = x1, x2 = x2),
    radius = 5, n_threads = 1
  )
  peak_window_closes()
  quit(save = "no")
}

run <- run_sampled(script, "--child")
before <- child_value(run$lines, "rss_before")
cat(sprintf(
  "peak of one call above its inputs: %.0f bytes per cell (%d cells)\n",
  (run$peak[["main"]] - before) / n^2, n^2
))
