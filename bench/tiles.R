# Benchmark of window_regression_tiles(): a file-backed raster whose
# whole-raster call needs more memory than a chosen limit, regressed in tiles
# under that limit, sequentially and on one and two local worker processes.
#
# Run from the package root with the package installed (in R_LIBS or the
# site library):
#   Rscript bench/tiles.R [million_cells = 8] [limit_gib = 1] [radius = 5]
# Each run happens in a fresh child R process, whose peak resident memory
# (VmHWM, Linux only) is read from /proc, with that of its worker processes.

args <- commandArgs(trailingOnly = TRUE)

peak_bytes <- function() {
  status <- "/proc/self/status"
  if (!file.exists(status)) {
    return(NA_real_)
  }
  line <- grep("^VmHWM:", readLines(status), value = TRUE)
  as.double(gsub("[^0-9]", "", line)) * 1024
}

# ---- child: one measured run, printed as one line of key=value ----------
if (length(args) > 0 && args[[1]] == "--child") {
  mode <- args[[2]]
  dir <- args[[3]]
  radius <- as.integer(args[[4]])
  limit <- as.double(args[[5]])
  response_file <- file.path(dir, "response.tif")
  predictor_file <- file.path(dir, "predictors.tif")
  suppressPackageStartupMessages(library(quillmar))

  if (mode == "whole") {
    # What a single call needs: the grids in memory and one native call.
    grids <- function(file) {
      raster <- terra::rast(file)
      lapply(seq_len(terra::nlyr(raster)), function(i) {
        terra::as.matrix(raster[[i]], wide = TRUE)
      })
    }
    started <- proc.time()[["elapsed"]]
    fit <- quillmar:::window_regression_cpp(
      grids(response_file), grids(predictor_file), radius, 1L, 0, 1L
    )
    elapsed <- proc.time()[["elapsed"]] - started
    cat(sprintf("elapsed=%.1f main=%.0f workers=0 tile_rows=NA\n", elapsed, peak_bytes()))
    quit(save = "no")
  }

  workers <- as.integer(mode)
  options(quillmar.tile_memory = limit)
  cluster <- NULL
  if (workers > 0) {
    cluster <- parallelly::makeClusterPSOCK(workers)
    future::plan(future::cluster, workers = cluster)
  }
  # Workers start and load the packages before the clock starts.
  invisible(future.apply::future_lapply(seq_len(max(workers, 1)), function(i) {
    loadNamespace("quillmar")
    loadNamespace("terra")
    NULL
  }, future.seed = NULL))
  n_cols <- terra::ncol(terra::rast(response_file))
  tile_rows <- quillmar:::tiles_default_rows(
    n_cols, 1, 2, radius, limit, max(workers, 1)
  )
  output <- file.path(dir, sprintf("out-%d.tif", workers))
  started <- proc.time()[["elapsed"]]
  window_regression_tiles(
    response_file, predictor_file, output,
    radius = radius, overwrite = TRUE
  )
  elapsed <- proc.time()[["elapsed"]] - started
  worker_peaks <- 0
  if (!is.null(cluster)) {
    worker_peaks <- sum(unlist(parallel::clusterCall(cluster, peak_bytes)))
    parallel::stopCluster(cluster)
  }
  cat(sprintf(
    "elapsed=%.1f main=%.0f workers=%.0f tile_rows=%d\n",
    elapsed, peak_bytes(), worker_peaks, tile_rows
  ))
  quit(save = "no")
}

# ---- driver ---------------------------------------------------------------
million_cells <- if (length(args) >= 1) as.double(args[[1]]) else 8
limit_gib <- if (length(args) >= 2) as.double(args[[2]]) else 1
radius <- if (length(args) >= 3) as.integer(args[[3]]) else 5L
limit <- limit_gib * 1024^3
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))

side <- ceiling(sqrt(million_cells * 1e6))
dir <- tempfile("quillmar-bench-tiles-")
dir.create(dir)
if (!nzchar(Sys.getenv("KEEP_DIR"))) on.exit(unlink(dir, recursive = TRUE), add = TRUE) else cat(dir, "\n")

# Smooth fields with noise and a hole of missing cells, written as
# single-precision GeoTIFFs (as satellite products usually are).
set.seed(42)
template <- terra::rast(nrows = side, ncols = side, xmin = 0, xmax = side,
                        ymin = 0, ymax = side, crs = "local")
rows <- rep(seq_len(side), each = side)
cols <- rep(seq_len(side), times = side)
x1 <- sin(rows / 50) + cos(cols / 70) + rnorm(side^2, sd = 0.3)
x2 <- rows / side - cols / side + rnorm(side^2, sd = 0.3)
y <- 2 + 1.5 * x1 - 0.5 * x2 + (rows / side) * x1 + rnorm(side^2, sd = 0.5)
y[rows > side / 3 & rows < side / 2 & cols > side / 4 & cols < side / 2] <- NA
response <- terra::setValues(template, y)
names(response) <- "y"
predictors <- c(terra::setValues(template, x1), terra::setValues(template, x2))
names(predictors) <- c("x1", "x2")
terra::writeRaster(response, file.path(dir, "response.tif"), datatype = "FLT4S")
terra::writeRaster(predictors, file.path(dir, "predictors.tif"), datatype = "FLT4S")
rm(x1, x2, y, rows, cols, response, predictors)
invisible(gc())

run_child <- function(mode) {
  line <- system2(
    file.path(R.home("bin"), "Rscript"),
    c(shQuote(script), "--child", mode, shQuote(dir), radius, limit),
    stdout = TRUE
  )
  line <- line[grepl("^elapsed=", line)]
  line <- sub("tile_rows=NA", "tile_rows=-1", line)
  fields <- strsplit(strsplit(line, " ")[[1]], "=")
  values <- as.double(vapply(fields, `[[`, "", 2))
  names(values) <- vapply(fields, `[[`, "", 1)
  values
}

gib <- function(bytes) sprintf("%.2f GiB", bytes / 1024^3)
cat(sprintf(
  "raster: %d x %d = %.1f million cells, 1 response, 2 predictors, radius %d\n",
  side, side, side^2 / 1e6, radius
))
cat(sprintf("memory limit: %s (option quillmar.tile_memory)\n\n", gib(limit)))

results <- list(
  "whole raster, one call" = run_child("whole"),
  "tiles, sequential plan" = run_child("0"),
  "tiles, 1 worker process" = run_child("1"),
  "tiles, 2 worker processes" = run_child("2")
)
table <- data.frame(
  run = names(results),
  tile_rows = vapply(results, `[[`, 0, "tile_rows"),
  seconds = vapply(results, `[[`, 0, "elapsed"),
  peak_main = vapply(results, function(r) gib(r[["main"]]), ""),
  peak_workers = vapply(results, function(r) gib(r[["workers"]]), ""),
  peak_total = vapply(results, function(r) gib(r[["main"]] + r[["workers"]]), ""),
  under_limit = vapply(results, function(r) r[["main"]] + r[["workers"]] <= limit, TRUE),
  row.names = NULL
)
print(table, right = FALSE)
cat(sprintf(
  "\nwall time, 1 worker / 2 workers: %.2f\n",
  results[[3]][["elapsed"]] / results[[4]][["elapsed"]]
))
cat(sprintf("CPU cores: %d; load average at the end: %s\n",
  parallel::detectCores(),
  if (file.exists("/proc/loadavg")) paste(strsplit(readLines("/proc/loadavg"), " ")[[1]][1:3], collapse = " ") else "n/a"
))
