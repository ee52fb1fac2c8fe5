# Costs of slope inference and radius cross-validation, printed as tables:
# window_regression(inference = TRUE) against a plain call for 1 to 4
# predictors (bound: p + 2 plain calls), and a 10-radius 5-fold
# select_radius() against one terra::focalReg fit of the same grid.
#
#   sh bench/run.sh inference.R            # 1000 x 800 cells
#   sh bench/run.sh inference.R --quick    # 250 x 200 cells, fewer repeats

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
script_file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
bench_dir <- dirname(normalizePath(script_file))
source(file.path(bench_dir, "grids.R"))
source(file.path(bench_dir, "processes.R"))
suppressPackageStartupMessages({
  library(quillmar)
  library(terra)
})

settings <- if (quick) {
  list(n_rows = 250, n_cols = 200, repeats = 2, cv_repeats = 1)
} else {
  list(n_rows = 1000, n_cols = 800, repeats = 5, cv_repeats = 2)
}
threads <- 1L
options(width = 200)
progress <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)

# Best (least) elapsed and processor (user + system) times of `repeats`
# evaluations of `expr`: the runs least disturbed by the rest of the machine.
# On one thread the processor time is also little affected by other processes
# sharing the cores, which stretch the elapsed time.
best_of <- function(expr, repeats) {
  expr <- substitute(expr)
  env <- parent.frame()
  times <- vapply(seq_len(repeats), function(i) {
    time <- system.time(eval(expr, env))
    c(elapsed = time[["elapsed"]], cpu = time[["user.self"]] + time[["sys.self"]])
  }, numeric(2))
  apply(times, 1, min)
}

named <- function(grids) {
  list(
    responses = stats::setNames(grids$y, paste0("y", seq_along(grids$y))),
    predictors = stats::setNames(grids$x, paste0("x", seq_along(grids$x)))
  )
}

cat(sprintf(
  "Grid %d x %d cells, %d thread(s), best of %d calls; %s; load average %s\n",
  settings$n_rows, settings$n_cols, threads, settings$repeats,
  R.version.string, load_average()
))

# ---- Inference against a plain call ----------------------------------------
rows <- list()
for (m in c(1, 2)) {
  for (p in 1:4) {
    progress("inference, p = ", p, ", m = ", m)
    grids <- named(make_grids(settings$n_rows, settings$n_cols, p, m))
    # Plain and inference calls alternate, so that both meet the same
    # disturbances from the rest of the machine.
    plain_call <- quote(window_regression(grids$responses, grids$predictors,
      radius = 5, n_threads = threads
    ))
    inference_call <- quote(window_regression(grids$responses, grids$predictors,
      radius = 5, n_threads = threads, inference = TRUE
    ))
    times <- lapply(seq_len(settings$repeats), function(i) {
      rbind(best_of(eval(plain_call), 1), best_of(eval(inference_call), 1))
    })
    plain <- apply(sapply(times, function(t) t[1, ]), 1, min)
    with_inference <- apply(sapply(times, function(t) t[2, ]), 1, min)
    rows[[length(rows) + 1]] <- data.frame(
      predictors = p, responses = m,
      plain_s = plain[["elapsed"]], inference_s = with_inference[["elapsed"]],
      ratio = with_inference[["elapsed"]] / plain[["elapsed"]],
      plain_cpu_s = plain[["cpu"]], inference_cpu_s = with_inference[["cpu"]],
      cpu_ratio = with_inference[["cpu"]] / plain[["cpu"]],
      bound = p + 2,
      within_bound = max(
        with_inference[["elapsed"]] / plain[["elapsed"]],
        with_inference[["cpu"]] / plain[["cpu"]]
      ) <= p + 2
    )
  }
}
inference_table <- do.call(rbind, rows)
cat("\n## window_regression(inference = TRUE) against a plain call, radius 5\n\n")
print(inference_table, row.names = FALSE, digits = 3)

# ---- select_radius() against one focalReg fit --------------------------------
grids <- make_grids(settings$n_rows, settings$n_cols, 2, 1)
inputs <- named(grids)
radii <- c(1, 2, 3, 4, 5, 6, 8, 10, 12, 15)
progress("select_radius, 10 radii x 5 folds")
cv_seconds <- best_of(
  cv <- select_radius(inputs$responses, inputs$predictors,
    radii = radii, method = "cells", folds = 5, n_threads = threads, seed = 1
  ),
  settings$cv_repeats
)
stack <- terra::rast(list(
  terra::rast(grids$y[[1]]), terra::rast(grids$x[[1]]), terra::rast(grids$x[[2]])
))
progress("focalReg, radius 5")
focal_seconds <- best_of(
  terra::focalReg(stack, w = 11, fun = "ols", na.rm = TRUE),
  1
)
cv_table <- data.frame(
  task = c(
    "select_radius(): 10 radii x 5 folds (50 window fits)",
    "terra::focalReg(fun = \"ols\"), one radius (5)"
  ),
  seconds = c(cv_seconds[["elapsed"]], focal_seconds[["elapsed"]]),
  cpu_seconds = c(cv_seconds[["cpu"]], focal_seconds[["cpu"]])
)
cv_table$vs_focalReg <- cv_table$seconds / focal_seconds[["elapsed"]]
cv_table$cpu_vs_focalReg <- cv_table$cpu_seconds / focal_seconds[["cpu"]]
cat("\n## select_radius() against one terra::focalReg fit, 2 predictors\n\n")
print(cv_table, row.names = FALSE, digits = 3)
cat("\nBest radius:", attr(cv, "best"), "\n")
