# The R side of tools/slurm-check.sh: the tiled fit through batchtools_slurm
# with the package's template, then the prediction to a file and the radius
# curve from files, each checked against memory.
args <- as.integer(commandArgs(trailingOnly = TRUE))
n_rows <- args[[1]]
n_cols <- args[[2]]
tile_rows <- args[[3]]
jobs <- args[[4]]
dir <- Sys.getenv("QUILLMAR_SLURM_DIR")
suppressPackageStartupMessages(library(quillmar))
# batchtools keeps its registries (job files, logs) where every job sees them.
options(future.cache.path = file.path(dir, "futures"), quillmar.tile_jobs = jobs)

set.seed(1)
template <- terra::rast(
  nrows = n_rows, ncols = n_cols, xmin = 0, xmax = n_cols, ymin = 0,
  ymax = n_rows, crs = "EPSG:32633"
)
n_cells <- n_rows * n_cols
x1 <- rnorm(n_cells)
x2 <- rnorm(n_cells, mean = 5)
y <- 1 + 2 * x1 - x2 + rnorm(n_cells, sd = 0.5)
y[sample.int(n_cells, n_cells %/% 20)] <- NA
response_file <- file.path(dir, "response.tif")
predictor_file <- file.path(dir, "predictors.tif")
response <- terra::setValues(template, y)
names(response) <- "y"
predictors <- c(terra::setValues(template, x1), terra::setValues(template, x2))
names(predictors) <- c("x1", "x2")
terra::writeRaster(response, response_file, datatype = "FLT8S")
terra::writeRaster(predictors, predictor_file, datatype = "FLT8S")

radius <- 5
memory <- window_regression(
  terra::rast(response_file), terra::rast(predictor_file),
  radius = radius, n_threads = 1
)

future::plan(future.batchtools::batchtools_slurm,
  template = system.file("templates", "slurm.tmpl", package = "quillmar"),
  resources = list(ncpus = 1, memory = 1024, walltime = 600)
)
# Jobs Slurm has taken so far, from its controller's log.
jobs_submitted <- function() {
  log <- file.path(dir, "slurmctld.log")
  if (!file.exists(log)) {
    return(NA_integer_)
  }
  sum(grepl("_slurm_rpc_submit_batch_job", readLines(log, warn = FALSE)))
}
n_tiles <- ceiling(n_rows / tile_rows)
failed <- FALSE
# Runs `code` on Slurm and prints its wall time and jobs.
on_slurm <- function(label, code) {
  before <- jobs_submitted()
  started <- proc.time()[["elapsed"]]
  value <- force(code)
  cat(sprintf(
    "%s of %d x %d cells: %.1f s wall time, %d jobs submitted\n",
    label, n_rows, n_cols, proc.time()[["elapsed"]] - started,
    jobs_submitted() - before
  ))
  value
}
check_equal <- function(label, got, expected) {
  difference <- all.equal(got, expected, tolerance = 1e-9)
  if (isTRUE(difference)) {
    cat(label, "equals the in-memory one\n")
  } else {
    cat(label, "differs from the in-memory one:", difference, "\n")
    failed <<- TRUE
  }
}

tiled <- on_slurm(sprintf("tiled fit in %d tiles, at most %d jobs in flight",
  n_tiles, jobs), window_regression_tiles(
  response_file, predictor_file, file.path(dir, "fit.tif"),
  radius = radius, tile_rows = tile_rows
))
check_equal("the tiled fit", c(list(names(tiled)), terra::values(tiled)),
  c(list(names(memory)), terra::values(memory))
)
# The prediction runs block by block in this process: no job.
prediction <- on_slurm("prediction to a file", window_predict(
  tiled, terra::rast(predictor_file),
  filename = file.path(dir, "prediction.tif")
))
check_equal("the prediction written to a file", terra::values(prediction),
  terra::values(window_predict(memory, terra::rast(predictor_file)))
)
curve <- on_slurm(sprintf("radius curve in %d tiles", n_tiles), suppressWarnings(select_radius(
  response_file, predictor_file, radii = c(2, 5), method = "blocks",
  folds = 2, seed = 1, tile_rows = tile_rows
)))
curve_memory <- suppressWarnings(select_radius(
  terra::rast(response_file), terra::rast(predictor_file), radii = c(2, 5),
  method = "blocks", folds = 2, seed = 1, n_threads = 1
))
columns <- setdiff(names(curve_memory), "response")
check_equal("the radius curve from files", as.list(curve)[columns],
  as.list(curve_memory)[columns]
)
future::plan(future::sequential)
if (failed) {
  quit(status = 1)
}
