# Cost of window_glm() per iteration of its loop, in plain fits of the same
# predictors: Poisson and binomial responses simulated on a 1000 x 800 grid
# with 2 predictors, radius 5, 1 thread.
#
#   sh bench/run.sh window-glm.R            # 1000 x 800 cells
#   sh bench/run.sh window-glm.R --quick    # 250 x 200 cells

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
script_file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
bench_dir <- dirname(normalizePath(script_file))
source(file.path(bench_dir, "processes.R"))
suppressPackageStartupMessages(library(quillmar))

settings <- if (quick) {
  list(n_rows = 250, n_cols = 200, repeats = 2)
} else {
  list(n_rows = 1000, n_cols = 800, repeats = 3)
}
radius <- 5L
set.seed(1)
n <- settings$n_rows * settings$n_cols
grid <- function() matrix(stats::rnorm(n), settings$n_rows, settings$n_cols)
x <- list(x1 = grid(), x2 = grid())
eta <- 0.3 + 0.5 * x$x1 - 0.3 * x$x2
trials <- matrix(5, settings$n_rows, settings$n_cols)
responses <- list(
  poisson = matrix(stats::rpois(n, exp(eta)), settings$n_rows),
  binomial = matrix(stats::rbinom(n, 5, stats::plogis(eta)), settings$n_rows)
)

best <- function(expr) {
  expr <- substitute(expr)
  env <- parent.frame()
  min(vapply(seq_len(settings$repeats), function(i) {
    system.time(eval(expr, env))[["elapsed"]]
  }, numeric(1)))
}

cat(sprintf(
  "Grid %d x %d cells, 2 predictors, radius %d, 1 thread, best of %d; %s; load average %s\n\n",
  settings$n_rows, settings$n_cols, radius, settings$repeats,
  R.version.string, load_average()
))
plain <- best(window_regression(list(y = grid()), x, radius = radius,
                                n_threads = 1L))
rows <- lapply(names(responses), function(family) {
  fit <- NULL
  seconds <- best(fit <- window_glm(
    list(y = responses[[family]]), x, family = family,
    trials = if (family == "binomial") trials else 1, radius = radius,
    n_threads = 1L
  ))
  data.frame(
    family = family, iterations = fit$iterations, seconds = round(seconds, 2),
    plain_fits = round(seconds / plain, 2),
    plain_fits_per_iteration = round(seconds / plain / fit$iterations, 2)
  )
})
cat(sprintf("Plain fit: %.3f s\n", plain))
print(do.call(rbind, rows), row.names = FALSE)
