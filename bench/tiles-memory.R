# Peak memory of every process of a fresh run that fits, predicts to a file
# and scores radii, tile by tile, under a memory budget: on the sequential
# plan and on two local worker processes.
#
# Rscript bench/tiles-memory.R [rows cols budget_GiB]   (2000 2000 0.25)

args <- commandArgs(trailingOnly = TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
source(file.path(dirname(script), "processes.R"))

report <- function(...) {
  values <- list(...)
  cat("result", paste(names(values), values, sep = "=", collapse = " "), "\n")
}

# ---- child: one fresh process, three tiled calls ---------------------------
run_child <- function(dir, budget, workers) {
  options(quillmar.tile_memory = budget)
  load_packages()
  suppressPackageStartupMessages(library(quillmar))
  cluster <- NULL
  if (workers > 0) {
    cluster <- start_workers(workers)
  }
  response <- file.path(dir, "response.tif")
  predictors <- file.path(dir, "predictors.tif")
  quiet <- function(code) {
    withCallingHandlers(code, warning = function(w) {
      invokeRestart("muffleWarning")
    })
  }
  peak_window_opens()
  times <- c(
    fit = timed(fit <- quiet(window_regression_tiles(
      response, predictors, file.path(dir, sprintf("fit-%d.tif", workers)),
      radius = 5
    ))),
    predict = timed(quiet(window_predict(
      fit, terra::rast(predictors),
      filename = file.path(dir, sprintf("prediction-%d.tif", workers))
    ))),
    radii = timed(quiet(select_radius(
      response, predictors, radii = c(2, 5, 8)
    )))
  )
  peak_window_closes()
  if (!is.null(cluster)) {
    future::plan(future::sequential)
    parallel::stopCluster(cluster)
  }
  do.call(report, as.list(round(times, 1)))
}

if (length(args) > 0 && args[[1]] == "--child") {
  run_child(args[[2]], as.double(args[[3]]), as.integer(args[[4]]))
  quit(save = "no")
}

# ---- driver ---------------------------------------------------------------
number_arg <- function(i, default) {
  if (length(args) >= i) as.double(args[[i]]) else default
}
n_rows <- as.integer(number_arg(1, 2000))
n_cols <- as.integer(number_arg(2, 2000))
budget <- number_arg(3, 0.25) * 1024^3
mb <- function(bytes) sprintf("%.0f MB", bytes / 1024^2)

dir <- tempfile("quillmar-bench-tiles-memory-")
dir.create(dir)
set.seed(42)
template <- terra::rast(
  nrows = n_rows, ncols = n_cols, xmin = 0, xmax = n_cols, ymin = 0,
  ymax = n_rows, crs = "local"
)
n_cells <- n_rows * n_cols
rows <- rep(seq_len(n_rows), each = n_cols)
cols <- rep(seq_len(n_cols), times = n_rows)
x1 <- sin(rows / 50) + cos(cols / 70) + rnorm(n_cells, sd = 0.3)
x2 <- rows / n_rows - cols / n_cols + rnorm(n_cells, sd = 0.3)
y <- 2 + 1.5 * x1 - 0.5 * x2 + rnorm(n_cells, sd = 0.5)
y[rows > n_rows / 3 & rows < n_rows / 3 + 20] <- NA
terra::writeRaster(terra::setValues(template, y),
  file.path(dir, "response.tif"), datatype = "FLT4S"
)
predictors <- c(terra::setValues(template, x1), terra::setValues(template, x2))
names(predictors) <- c("x1", "x2")
terra::writeRaster(predictors, file.path(dir, "predictors.tif"),
  datatype = "FLT4S"
)
rm(x1, x2, y, rows, cols, predictors)

cat(sprintf(
  "%d x %d cells, 2 predictors, budget %s: fit (radius 5), prediction to a file, radius curve (AICc, radii 2, 5, 8)\n",
  n_rows, n_cols, mb(budget)
))
for (workers in c(0L, 2L)) {
  run <- run_sampled(script, c("--child", dir,
    format(budget, scientific = FALSE), workers))
  values <- result_values(run$lines)
  processes <- run$by_process
  cat(sprintf(
    "\n%s: fit %.1f s, prediction %.1f s, radius curve %.1f s; all processes together peaked at %s\n",
    if (workers == 0) "sequential plan" else "2 worker processes",
    values[["fit"]], values[["predict"]], values[["radii"]],
    mb(run$peak[["total"]])
  ))
  print(data.frame(
    process = processes$process, pid = processes$pid,
    session = vapply(processes$first, mb, ""),
    peak = vapply(processes$peak, mb, ""),
    under_0.6_GiB = processes$peak < 0.6 * 1024^3
  ), row.names = FALSE)
}
unlink(dir, recursive = TRUE)
