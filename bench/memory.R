# Peak memory of one window_regression() call per cell, above the inputs:
# one response and two predictors on 2000 x 2000 cells, radius 5, one thread.
# Linux only (reads the process's high-water mark from /proc).
#
#   Rscript bench/memory.R

library(quillmar)

status_bytes <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}

n <- 2000
set.seed(1)
x1 <- matrix(rnorm(n * n), n)
x2 <- matrix(rnorm(n * n), n)
y <- 1 + x1 - x2 + matrix(rnorm(n * n), n)
invisible(gc())
before <- status_bytes("VmRSS")
# Writing 5 to clear_refs resets the high-water mark to the present size.
writeLines("5", "/proc/self/clear_refs")
fit <- window_regression(list(y = y), list(x1 = x1, x2 = x2),
  radius = 5, n_threads = 1
)
peak <- status_bytes("VmHWM")
cat(sprintf(
  "peak of one call above its inputs: %.0f bytes per cell (%d cells)\n",
  (peak - before) / n^2, n^2
))
