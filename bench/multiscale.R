# Benchmarks window_regression_multiscale(): a 1000 x 800 grid with 3
# predictors and every radius chosen among 8 candidates on one thread
# (sweeps, time per sweep, total; the fit against ordinary window fits of
# the same data timed in the same run, and inference with 20 probes against
# the fit), then the same model at fixed radii on
# 30 x 30 and 40 x 40 grids beside the point-based multiscale fit of the CRAN
# package GWmodel (box kernel of bandwidth r + 0.5 on a Chebyshev distance
# matrix, which gives the same square windows), when GWmodel can be had.
#
#   sh bench/run.sh multiscale.R                    # full run
#   sh bench/run.sh multiscale.R --quick            # 250 x 200 grid
#   sh bench/run.sh multiscale.R --gwmodel-lib=DIR  # GWmodel from, or
#       installed into, the library DIR (10 minutes at most)
#   sh bench/run.sh multiscale.R --no-gwmodel       # skip the comparison
#
# GWmodel is only ever installed into a private library for this comparison;
# quillmar does not depend on it.

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
gwmodel_lib <- sub("^--gwmodel-lib=", "", grep("^--gwmodel-lib=", args,
  value = TRUE))
skip_gwmodel <- "--no-gwmodel" %in% args
suppressPackageStartupMessages(library(quillmar))

shape <- if (quick) c(250, 200) else c(1000, 800)
candidates <- c(1, 2, 4, 8, 16, 32, 64, 128)

load_average <- function() {
  paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ")
}

# Terms at known, clearly different scales: a smooth intercept, a slope
# changing over about 10 cells, one over about 60 cells and a constant one;
# predictors with non-zero means and 0.5% of the response missing.
multiscale_grids <- function(n_rows, n_cols, seed = 4L, holes = 0.005) {
  set.seed(seed)
  i <- row(matrix(0, n_rows, n_cols))
  c <- col(matrix(0, n_rows, n_cols))
  n <- n_rows * n_cols
  truth <- list(
    `(Intercept)` = 3 + sin(i / 150) + cos(c / 120),
    x1 = 1 + sin(i / 5) * cos(c / 4),
    x2 = 2 * sin((i + c) / 40),
    x3 = matrix(-0.5, n_rows, n_cols)
  )
  x <- list(
    x1 = matrix(rnorm(n, mean = 1), n_rows),
    x2 = matrix(rnorm(n, mean = -1), n_rows),
    x3 = matrix(rnorm(n, mean = 2), n_rows)
  )
  y <- truth[[1]] + truth$x1 * x$x1 + truth$x2 * x$x2 + truth$x3 * x$x3 +
    matrix(rnorm(n, sd = 0.5), n_rows)
  y[sample.int(n, round(holes * n))] <- NA
  list(y = list(y = y), x = x, truth = truth)
}

cat(sprintf("window_regression_multiscale() on %d x %d cells, 3 predictors\n",
  shape[[1]], shape[[2]]))
cat(sprintf("load average before: %s\n", load_average()))
grids <- multiscale_grids(shape[[1]], shape[[2]])
# Wall-clock and processor seconds: on a shared machine the second is the
# steadier figure of the work done.
seconds <- function(timing) {
  c(elapsed = timing[["elapsed"]],
    cpu = sum(timing[c("user.self", "sys.self")], na.rm = TRUE))
}
total <- seconds(system.time(
  fit <- suppressWarnings(window_regression_multiscale(grids$y, grids$x,
    candidates = candidates, n_threads = 1
  ), classes = "quillmar_warning_radius_at_edge")
))
# The yardstick: ordinary window fits of the same data on one thread, one
# at each candidate, in the same run.
ordinary <- vapply(candidates, function(radius) {
  seconds(system.time(suppressWarnings(window_regression(grids$y, grids$x,
    radius = radius, n_threads = 1))))[["cpu"]]
}, numeric(1))
inference <- seconds(system.time(
  with_inference <- window_regression_multiscale(grids$y, grids$x,
    radii = fit$radii$y, n_threads = 1, inference = TRUE, probes = 20,
    seed = 1)
))
fixed <- seconds(system.time(
  window_regression_multiscale(grids$y, grids$x, radii = fit$radii$y,
    n_threads = 1)
))

# The same call in its phases, to split the total into the start fits and
# the sweeps: tables and smoothers at every candidate, the native start fits
# with their AICc, and the backfitting.
phase <- function(expr) {
  timing <- seconds(system.time(value <- expr))
  list(value = value, seconds = timing)
}
internal <- asNamespace("quillmar")
valid <- Reduce(`&`, lapply(c(grids$y, grids$x), is.finite))
units <- internal$multiscale_units(grids$y, grids$x, valid)
terms <- internal$multiscale_terms(units$centred, valid)
setup <- phase({
  frames <- lapply(stats::setNames(candidates, candidates), function(r) {
    internal$radius_frame(valid, r)
  })
  internal$term_smoothers(terms, valid, frames,
    rep(list(candidates), length(terms)), select = TRUE)$smoothers
})
starts <- phase(internal$multiscale_starts(units$responses, units$predictors,
  terms, units$means, valid, frames, candidates, n_threads = 1))
y0 <- units$responses$y
y0[!valid] <- 0
backfit <- phase(internal$backfit_response(y0, terms, setup$value,
  starts$value$y$contributions, 1e-7, 200, select = TRUE))
sweeps <- backfit$value$iterations

cat(sprintf("candidates: %s (one thread)\n", paste(candidates, collapse = ", ")))
cat(sprintf("radii chosen: %s\n", paste(names(fit$radii$y), fit$radii$y,
  sep = " = ", collapse = ", ")))
cat(sprintf("start radius (least AICc of the window fit): %d\n",
  attr(fit, "start_radius")[["y"]]))
cat(sprintf("sweeps: %d, converged: %s, estimated distance from the fixed point: %.3g\n",
  fit$iterations[["y"]], fit$converged[["y"]], attr(fit, "score")[["y"]]))
cat(sprintf("total (one call): %.1f s elapsed, %.1f s of processor  [target: under 60 s]\n",
  total[["elapsed"]], total[["cpu"]]))
cat(sprintf("ordinary window fits, one thread, processor seconds: %s (mean %.2f s)\n",
  paste(sprintf("%.2f", ordinary), collapse = ", "), mean(ordinary)))
cat(sprintf("fit / mean ordinary window fit: %.1f  [target: at most 12]\n",
  total[["cpu"]] / mean(ordinary)))
cat(sprintf("at the chosen radii: fit %.1f s, with inference (20 probes) %.1f s of processor\n",
  fixed[["cpu"]], inference[["cpu"]]))
cat(sprintf("inference / fit at the chosen radii: %.1f; / the fit choosing radii: %.1f  [target: at most 20]\n",
  inference[["cpu"]] / fixed[["cpu"]], inference[["cpu"]] / total[["cpu"]]))
cat(sprintf("enp per term: %s (Monte Carlo SE %s)\n",
  paste(sprintf("%.1f", with_inference$inference$y$enp), collapse = ", "),
  paste(sprintf("%.2f", with_inference$inference$y$enp_se), collapse = ", ")))
cat("phases, timed apart (elapsed / processor seconds):\n")
cat(sprintf("  tables and smoothers at 8 radii x 4 terms: %6.1f / %5.1f s\n",
  setup$seconds[["elapsed"]], setup$seconds[["cpu"]]))
cat(sprintf("  start fits at 8 radii with their AICc:      %6.1f / %5.1f s\n",
  starts$seconds[["elapsed"]], starts$seconds[["cpu"]]))
cat(sprintf("  backfitting, %3d sweeps:                    %6.1f / %5.1f s (%.2f / %.2f s per sweep)\n",
  sweeps, backfit$seconds[["elapsed"]], backfit$seconds[["cpu"]],
  backfit$seconds[["elapsed"]] / sweeps, backfit$seconds[["cpu"]] / sweeps))
cat("coefficients against the truth (RMSE over cells with a coefficient):\n")
rmse <- function(a, b) sqrt(mean((a - b)^2, na.rm = TRUE))
single <- window_regression(grids$y, grids$x,
  radius = attr(fit, "start_radius")[["y"]], n_threads = 1)
estimates <- list(
  multiscale = c(list(fit$intercept$y), fit$slope$y),
  single = c(list(single$intercept$y), single$slope$y)
)
for (term in seq_along(grids$truth)) {
  cat(sprintf("  %-12s multiscale %.4f   single radius %.4f\n",
    names(grids$truth)[[term]],
    rmse(estimates$multiscale[[term]], grids$truth[[term]]),
    rmse(estimates$single[[term]], grids$truth[[term]])))
}
cat(sprintf("load average after: %s\n\n", load_average()))

# --- Beside GWmodel -------------------------------------------------------

gwmodel_available <- function(lib) {
  if (skip_gwmodel) {
    return(FALSE)
  }
  if (length(lib) == 1 && nzchar(lib)) {
    .libPaths(c(lib, .libPaths()))
  }
  if (requireNamespace("GWmodel", quietly = TRUE)) {
    return(TRUE)
  }
  if (length(lib) != 1 || !nzchar(lib)) {
    lib <- tempfile("gwmodel-lib")
  }
  dir.create(lib, showWarnings = FALSE, recursive = TRUE)
  cat(sprintf("installing GWmodel from the configured repositories into %s (10 minutes at most)\n",
    lib))
  # The child installs from this session's repositories, as configured.
  status <- system2("timeout", c("600", file.path(R.home("bin"), "Rscript"),
    "-e", shQuote(sprintf(
      "install.packages('GWmodel', lib = '%s', repos = %s)",
      lib, paste(deparse(getOption("repos")), collapse = "")))),
    stdout = FALSE, stderr = FALSE)
  .libPaths(c(lib, .libPaths()))
  status == 0 && requireNamespace("GWmodel", quietly = TRUE)
}

if (!gwmodel_available(gwmodel_lib)) {
  cat("GWmodel could not be had here (not installed, or its installation from\n",
    "the configured repositories failed or took over 10 minutes): no comparison.\n", sep = "")
  quit(save = "no")
}
suppressPackageStartupMessages(library(sp))

radii <- c(`(Intercept)` = 6, x1 = 1, x2 = 3, x3 = 8)
cat(sprintf("beside GWmodel %s: fixed radii %s, box kernel of bandwidth r + 0.5\n",
  utils::packageVersion("GWmodel"),
  paste(names(radii), radii, sep = " = ", collapse = ", ")))
cat(sprintf("%-8s %10s %10s %14s %12s\n", "grid", "quillmar", "GWmodel",
  "max |diff|", "sweeps q/GW"))
for (side in c(30, 40)) {
  small <- multiscale_grids(side, side, holes = 0)
  quillmar_time <- system.time(
    ours <- window_regression_multiscale(small$y, small$x, radii = radii,
      tol = 1e-8, max_iter = 2000, n_threads = 1)
  )[["elapsed"]]
  cells <- expand.grid(row = seq_len(side), col = seq_len(side))
  points <- data.frame(
    y = as.vector(small$y$y),
    x1 = as.vector(small$x$x1), x2 = as.vector(small$x$x2),
    x3 = as.vector(small$x$x3)
  )
  coordinates <- cbind(cells$col, -cells$row)
  spdf <- sp::SpatialPointsDataFrame(coordinates, points)
  chebyshev <- pmax(
    abs(outer(coordinates[, 1], coordinates[, 1], `-`)),
    abs(outer(coordinates[, 2], coordinates[, 2], `-`))
  )
  gw_time <- system.time(
    gw_output <- utils::capture.output(theirs <- GWmodel::gwr.multiscale(
      y ~ x1 + x2 + x3, data = spdf, kernel = "boxcar", adaptive = FALSE,
      bws0 = unname(radii) + 0.5, bw.seled = rep(TRUE, 4),
      dMats = list(chebyshev), var.dMat.indx = rep(1, 4),
      # Centred predictors, as backfitting here centres them.
      predictor.centered = rep(TRUE, 3), hatmatrix = FALSE,
      threshold = 1e-8, max.iterations = 2000, verbose = FALSE,
      # Its compiled path selects every bandwidth again whatever bw.seled
      # says; the R path keeps the given ones fixed.
      force.armadillo = TRUE
    ))
  )[["elapsed"]]
  gw <- as.data.frame(theirs$SDF)
  # Slopes: the same in centred and plain predictors, whatever either
  # reports as the intercept.
  ours_long <- ours$slope$y
  theirs_long <- list(gw$x1, gw$x2, gw$x3)
  difference <- max(mapply(function(a, b) max(abs(as.vector(a) - b)),
    ours_long, theirs_long))
  gw_sweeps <- length(grep("End of +Iteration", gw_output))
  cat(sprintf("%-8s %9.2fs %9.2fs %14.2e %6d/%s\n",
    paste0(side, "x", side), quillmar_time, gw_time, difference,
    ours$iterations[["y"]], if (gw_sweeps > 0) gw_sweeps else "?"))
}
