# Peak memory of every process of a fresh run that fits, predicts to a file
# or scores radii, tile by tile, under a memory budget: on the sequential
# plan and on two local worker processes, each call in a fresh process, and
# each process's peak against its bound.
#
# Rscript bench/tiles-memory.R [rows cols budget_GiB verbs]
#   (2000 2000 0.25 fit,predict,radii)

args <- commandArgs(trailingOnly = TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
source(file.path(dirname(script), "processes.R"))

report <- function(...) {
  values <- list(...)
  cat("result", paste(names(values), values, sep = "=", collapse = " "), "\n")
}

# ---- child: one fresh process, one measured tiled call --------------------
run_child <- function(dir, budget, workers, verb) {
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
  fit <- function() {
    quiet(window_regression_tiles(response, predictors,
      file.path(dir, sprintf("fit-%d.tif", workers)),
      radius = 5, overwrite = TRUE
    ))
  }
  # A small call first, so that every session has used terra and GDAL as a
  # working one has; the prediction's fit was made by the driver.
  small <- terra::rast(matrix(stats::rnorm(400), 20), crs = "local")
  quiet(window_regression_tiles(
    small, small * 2 + 1, tempfile(fileext = ".tif"), tile_rows = 5
  ))
  if (verb == "predict") {
    fitted <- as_window_fit(terra::rast(file.path(dir, "fit.tif")))
  }
  invisible(gc())
  peak_window_opens()
  seconds <- switch(verb,
    fit = timed(fit()),
    predict = timed(quiet(window_predict(
      fitted, terra::rast(predictors),
      filename = file.path(dir, sprintf("prediction-%d.tif", workers)),
      overwrite = TRUE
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
  report(seconds = round(seconds, 1))
}

if (length(args) > 0 && args[[1]] == "--child") {
  run_child(args[[2]], as.double(args[[3]]), as.integer(args[[4]]), args[[5]])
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

if (length(args) < 4 || grepl("predict", args[[4]])) {
  suppressPackageStartupMessages(library(quillmar))
  suppressWarnings(window_regression_tiles(
    file.path(dir, "response.tif"), file.path(dir, "predictors.tif"),
    file.path(dir, "fit.tif"), radius = 5
  ))
}
verbs <- if (length(args) >= 4) strsplit(args[[4]], ",")[[1]] else {
  c("fit", "predict", "radii")
}
labels <- c(fit = "fit (radius 5)", predict = "prediction to a file",
  radii = "radius curve (AICc, radii 2, 5, 8)")
# A loaded session, as the planner counts it, and GDAL's block cache as the
# run caps it.
session_mb <- 240
cache_mb <- 32
cat(sprintf(
  "%d x %d cells, 2 predictors, budget %s; a fresh process per call; a process's share is the budget over the processes that run tiles (GDAL's %d MB block cache for a main process that runs none), and its bound 1.1 x (%d MB session + share)\n",
  n_rows, n_cols, mb(budget), cache_mb, session_mb
))
for (verb in verbs) {
  for (workers in c(0L, 2L)) {
    run <- run_sampled(script, c("--child", dir,
      format(budget, scientific = FALSE), workers, verb))
    values <- result_values(run$lines)
    processes <- run$by_process
    share <- budget / max(1, workers)
    bound <- 1.1 * (session_mb * 1024^2 + share)
    # With workers, the main process runs no tile: its share is GDAL's
    # block cache, capped while it joins the tiles into the result.
    bounds <- ifelse(processes$process == "main" & workers > 0,
      1.1 * (session_mb + cache_mb) * 1024^2, bound)
    cat(sprintf(
      "\n%s, %s: %.1f s; all processes together peaked at %s\n",
      labels[[verb]],
      if (workers == 0) "sequential plan" else "2 worker processes",
      values[["seconds"]], mb(run$peak[["total"]])
    ))
    print(data.frame(
      process = processes$process, pid = processes$pid,
      session = vapply(processes$first, mb, ""),
      peak = vapply(processes$peak, mb, ""),
      bound = vapply(bounds, mb, ""),
      within = processes$peak <= bounds
    ), row.names = FALSE)
  }
}
unlink(dir, recursive = TRUE)
