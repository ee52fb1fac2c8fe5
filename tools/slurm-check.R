# The R side of tools/slurm-check.sh: the tiled fit through batchtools_slurm
# with the package's template, checked against the in-memory fit.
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
started <- proc.time()[["elapsed"]]
tiled <- window_regression_tiles(
  response_file, predictor_file, file.path(dir, "fit.tif"),
  radius = radius, tile_rows = tile_rows
)
elapsed <- proc.time()[["elapsed"]] - started
future::plan(future::sequential)

n_tiles <- ceiling(n_rows / tile_rows)
cat(sprintf(
  "tiled fit of %d x %d cells in %d tiles, at most %d jobs: %.1f s wall time\n",
  n_rows, n_cols, n_tiles, jobs, elapsed
))
same_names <- identical(names(tiled), names(memory))
difference <- all.equal(
  terra::values(tiled), terra::values(memory), tolerance = 1e-9
)
if (!same_names || !isTRUE(difference)) {
  cat("the tiled fit differs from the in-memory fit:", difference, "\n")
  quit(status = 1)
}
cat("the tiled fit equals the in-memory fit (layers:",
  paste(names(tiled), collapse = ", "), ")\n")
