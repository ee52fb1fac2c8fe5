# Cost of exact window sums through the native routine, in plain fits: one
# call of the internal window_moments() with 1, 5 and 15 grids against one
# plain window_regression() with 3 predictors on the same grid, on 1 and 2
# threads; and the error of its sums, and of sums from one plain
# cumulative-sum table in R, against brute force on sampled cells with
# values near 1e8.
#
#   sh bench/run.sh window-moments.R            # 1000 x 800 cells
#   sh bench/run.sh window-moments.R --quick    # 250 x 200 cells

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
script_file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
bench_dir <- dirname(normalizePath(script_file))
source(file.path(bench_dir, "processes.R"))
suppressPackageStartupMessages(library(quillmar))
window_moments <- quillmar:::window_moments

settings <- if (quick) {
  list(n_rows = 250, n_cols = 200, repeats = 2)
} else {
  list(n_rows = 1000, n_cols = 800, repeats = 5)
}
radius <- 5L
options(width = 200)

best_elapsed <- function(expr, repeats) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(repeats), function(i) {
    system.time(eval(expr, env))[["elapsed"]]
  }, numeric(1)))
}

set.seed(1)
n <- settings$n_rows * settings$n_cols
grid <- function(offset = 0) {
  matrix(offset + stats::rnorm(n), settings$n_rows, settings$n_cols)
}
x <- list(x1 = grid(), x2 = grid(), x3 = grid())
y <- list(y = x$x1 + x$x2 - x$x3 + grid())
y$y[sample.int(n, n %/% 200)] <- NA
grids <- c(lapply(1:14, function(k) grid(1e8)), y)
names(grids) <- paste0("g", seq_along(grids))

cat(sprintf(
  "Grid %d x %d cells, radius %d, best of %d calls; %s; load average %s\n\n",
  settings$n_rows, settings$n_cols, radius, settings$repeats,
  R.version.string, load_average()
))

rows <- list()
for (threads in c(1L, 2L)) {
  plain <- best_elapsed(
    window_regression(y, x, radius = radius, n_threads = threads),
    settings$repeats
  )
  for (k in c(1L, 5L, 15L)) {
    moments <- best_elapsed(
      window_moments(grids[seq_len(k)], radius, n_threads = threads),
      settings$repeats
    )
    rows[[length(rows) + 1]] <- data.frame(
      threads = threads, grids = k, plain_fit_s = round(plain, 3),
      moments_s = round(moments, 3), plain_fits = round(moments / plain, 2)
    )
  }
}
cat("One window_moments() call against one plain fit with 3 predictors\n")
print(do.call(rbind, rows), row.names = FALSE)

# Error on sampled cells against brute force, relative to the largest window
# sum of magnitudes; and the same for sums by differences of one plain
# cumulative-sum table in R.
plain_table_sums <- function(z, radius) {
  n_rows <- nrow(z)
  n_cols <- ncol(z)
  table <- matrix(0, n_rows + 1, n_cols + 1)
  table[-1, -1] <- t(apply(apply(z, 2, cumsum), 1, cumsum))
  low_r <- pmax(1, seq_len(n_rows) - radius)
  high_r <- pmin(n_rows, seq_len(n_rows) + radius) + 1
  low_c <- pmax(1, seq_len(n_cols) - radius)
  high_c <- pmin(n_cols, seq_len(n_cols) + radius) + 1
  part <- table[high_r, , drop = FALSE] - table[low_r, , drop = FALSE]
  part[, high_c, drop = FALSE] - part[, low_c, drop = FALSE]
}
z <- grids$g1
z[sample.int(n, n %/% 20)] <- NA
valid <- is.finite(z)
moments <- window_moments(list(z = z), radius)
zero_filled <- z
zero_filled[!valid] <- 0
table_sums <- plain_table_sums(zero_filled, radius)
table_time <- best_elapsed(plain_table_sums(zero_filled, radius), settings$repeats)
one_grid_time <- best_elapsed(
  window_moments(list(z = z), radius, n_threads = 1L), settings$repeats
)
cat(sprintf(
  "\nOne grid, 1 thread: window_moments() %.3f s, plain cumulative-sum table in R %.3f s\n",
  one_grid_time, table_time
))
cells <- sample.int(n, 2000)
brute <- vapply(cells, function(cell) {
  i <- (cell - 1) %% settings$n_rows + 1
  j <- (cell - 1) %/% settings$n_rows + 1
  rows <- max(1, i - radius):min(settings$n_rows, i + radius)
  cols <- max(1, j - radius):min(settings$n_cols, j + radius)
  values <- zero_filled[rows, cols]
  c(sum = sum(values), scale = sum(abs(values)))
}, numeric(2))
largest <- max(brute["scale", ])
cat(sprintf(
  "\nLargest error on %d sampled cells (values near 1e8, 5%% holes), relative to the largest window sum:\n  window_moments(): %.1e\n  plain cumulative-sum table in R: %.1e\n",
  length(cells),
  max(abs(moments$sums$z[cells] - brute["sum", ])) / largest,
  max(abs(table_sums[cells] - brute["sum", ])) / largest
))

# Weighted window fits, composed from these sums, against the plain fit.
observation <- matrix(stats::runif(n, 0.5, 2), settings$n_rows, settings$n_cols)
weighted_cases <- list(
  "1 box" = window_kernel(radius),
  "3 boxes (gaussian)" = window_kernel(radius, profile = "gaussian", boxes = 3),
  "observation weights" = observation,
  "3 boxes and observation weights" = list(
    window_kernel(radius, profile = "gaussian", boxes = 3), observation
  )
)
plain <- best_elapsed(
  window_regression(y, x, radius = radius, n_threads = 1L), settings$repeats
)
plain_full <- best_elapsed(
  window_regression(y, x, radius = radius, inference = TRUE, leverage = TRUE,
                    n_threads = 1L),
  settings$repeats
)
rows <- lapply(names(weighted_cases), function(name) {
  weights <- weighted_cases[[name]]
  alone <- best_elapsed(
    window_regression(y, x, weights = weights, n_threads = 1L),
    settings$repeats
  )
  full <- best_elapsed(
    window_regression(y, x, weights = weights, inference = TRUE,
                      leverage = TRUE, n_threads = 1L),
    settings$repeats
  )
  data.frame(
    weights = name, seconds = round(alone, 3),
    plain_fits = round(alone / plain, 2),
    with_inference_leverage_s = round(full, 3),
    plain_fits_full = round(full / plain, 2)
  )
})
cat(sprintf(
  "\nWeighted fits, 3 predictors, 1 thread (plain fit %.3f s; with inference and leverage %.3f s, %.2f plain fits)\n",
  plain, plain_full, plain_full / plain
))
print(do.call(rbind, rows), row.names = FALSE)
