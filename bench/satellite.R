# One satellite tile end to end: writes a 12,000 x 10,000 stack (one response
# and two predictors as 32-bit floats, with missing areas) to disk, fits it at
# radius 5 through window_regression_tiles() under a memory budget, and
# prints wall time, peak memory of all processes together, output size and
# cells per second, beside the cells per second of a whole-raster call on a
# 2,000 x 2,000 piece of the same stack.
#
#   sh bench/run.sh satellite.R [rows cols] [budget_gib = 4] [workers = 2]
#
# Needs about 8 GB of free disk in the temporary folder (inputs 1.4 GB,
# output 5.8 GB in double precision) and takes several minutes. Each run
# happens in a fresh child R process; the driver samples the resident memory
# of that process, of its descendants and of its worker processes (which are
# not descendants once started, and which it names) every few milliseconds,
# and reports the largest sampled sum: a peak between two samples is missed.

args <- commandArgs(trailingOnly = TRUE)
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
source(file.path(dirname(script), "processes.R"))
gib <- function(bytes) sprintf("%.2f GiB", bytes / 1024^3)

# ---- child processes: one measured run each ------------------------------

# The tiled call, with `workers` local worker processes started and their
# packages loaded before the clock starts, one thread each.
run_tiles <- function(dir, budget, workers) {
  options(quillmar.tile_memory = budget)
  load_packages()
  cluster <- start_workers(workers)
  output <- file.path(dir, "fit.tif")
  elapsed <- timed(quillmar::window_regression_tiles(
    file.path(dir, "response.tif"), file.path(dir, "predictors.tif"), output,
    radius = 5, n_threads = 1, overwrite = TRUE
  ))
  future::plan(future::sequential)
  parallel::stopCluster(cluster)
  cat(sprintf("result elapsed=%.3f output_bytes=%.0f\n", elapsed, file.size(output)))
}

# A whole-raster call on rows and columns 1..side of the stack, read into
# memory first (not timed), on `threads` threads.
run_piece <- function(dir, side, threads) {
  piece <- function(file) {
    raster <- terra::rast(file)
    # The top-left side x side cells.
    corner <- terra::ext(
      terra::xmin(raster), terra::xmin(raster) + side * terra::xres(raster),
      terra::ymax(raster) - side * terra::yres(raster), terra::ymax(raster)
    )
    window <- terra::crop(raster, corner)
    stopifnot(terra::nrow(window) == side, terra::ncol(window) == side)
    grids <- lapply(seq_len(terra::nlyr(window)), function(i) {
      terra::as.matrix(window[[i]], wide = TRUE)
    })
    stats::setNames(grids, names(raster))
  }
  responses <- piece(file.path(dir, "response.tif"))
  predictors <- piece(file.path(dir, "predictors.tif"))
  elapsed <- timed(quillmar::window_regression(
    responses, predictors, radius = 5, n_threads = threads
  ))
  cat(sprintf("result elapsed=%.3f output_bytes=0\n", elapsed))
}

if (length(args) > 0 && args[[1]] == "--child") {
  suppressPackageStartupMessages(library(quillmar))
  dir <- args[[3]]
  if (args[[2]] == "tiles") {
    run_tiles(dir, as.double(args[[4]]), as.integer(args[[5]]))
  } else {
    run_piece(dir, as.integer(args[[4]]), as.integer(args[[5]]))
  }
  quit(save = "no")
}

# ---- driver ----------------------------------------------------------------

n_rows <- if (length(args) >= 2) as.integer(args[[1]]) else 12000L
n_cols <- if (length(args) >= 2) as.integer(args[[2]]) else 10000L
budget_gib <- if (length(args) >= 3) as.double(args[[3]]) else 4
workers <- if (length(args) >= 4) as.integer(args[[4]]) else 2L
budget <- budget_gib * 1024^3
piece_side <- min(2000L, n_rows, n_cols)

# Runs a child to its end while sampling the memory of its processes.
run_child <- function(...) {
  run <- run_sampled(script, c("--child", ...))
  c(result_values(run$lines), peak = run$peak[["total"]])
}

dir <- tempfile("quillmar-satellite-")
dir.create(dir)

# Smooth fields with noise, a band of missing rows (a scan gap) and a few
# round clouds, written block by block as single-precision GeoTIFFs so that
# the driver never holds the whole stack.
write_stack <- function() {
  template <- terra::rast(
    nrows = n_rows, ncols = n_cols, xmin = 0, xmax = n_cols, ymin = 0, ymax = n_rows,
    crs = "local"
  )
  response <- terra::rast(template)
  predictors <- terra::rast(template, nlyrs = 2)
  set.seed(42)
  clouds <- data.frame(
    row = runif(12, 1, n_rows), col = runif(12, 1, n_cols),
    radius = runif(12, 0.005, 0.04) * min(n_rows, n_cols)
  )
  terra::writeStart(response, file.path(dir, "response.tif"), datatype = "FLT4S",
                    names = "y")
  terra::writeStart(predictors, file.path(dir, "predictors.tif"), datatype = "FLT4S",
                    names = c("x1", "x2"))
  block_rows <- 500L
  for (first in seq(1L, n_rows, by = block_rows)) {
    n <- min(block_rows, n_rows - first + 1L)
    rows <- rep(first + seq_len(n) - 1L, each = n_cols)
    cols <- rep(seq_len(n_cols), times = n)
    x1 <- sin(rows / 50) + cos(cols / 70) + rnorm(n * n_cols, sd = 0.3)
    x2 <- rows / n_rows - cols / n_cols + rnorm(n * n_cols, sd = 0.3)
    y <- 2 + 1.5 * x1 - 0.5 * x2 + (rows / n_rows) * x1 + rnorm(n * n_cols, sd = 0.5)
    missing <- rows > 0.60 * n_rows & rows < 0.61 * n_rows
    for (k in seq_len(nrow(clouds))) {
      missing <- missing |
        (rows - clouds$row[k])^2 + (cols - clouds$col[k])^2 < clouds$radius[k]^2
    }
    y[missing] <- NA
    terra::writeValues(response, y, first, n)
    terra::writeValues(predictors, c(x1, x2), first, n)
  }
  terra::writeStop(response)
  terra::writeStop(predictors)
}

written_in <- timed(write_stack())
cells <- as.double(n_rows) * n_cols
cat(sprintf(
  "stack: %d x %d = %.1f million cells, 1 response, 2 predictors (32-bit floats, %s on disk), written in %.0f s\n",
  n_rows, n_cols, cells / 1e6,
  gib(sum(file.size(file.path(dir, c("response.tif", "predictors.tif"))))), written_in
))
cat(sprintf("budget: %s (option quillmar.tile_memory); %d worker processes, 1 thread each\n\n",
            gib(budget), workers))

# The whole-raster call's speed swings by a third between runs on a shared
# machine: the fastest of three, before and after the tiled call, makes the
# comparison the harder one for the tiles.
pieces <- list(run_child("piece", dir, piece_side, workers))
tiles <- run_child("tiles", dir, format(budget, scientific = FALSE), workers)
pieces <- c(pieces, replicate(2, run_child("piece", dir, piece_side, workers),
  simplify = FALSE
))
piece <- pieces[[which.min(vapply(pieces, `[[`, 0, "elapsed"))]]

piece_rate <- piece_side^2 / piece[["elapsed"]]
tiles_rate <- cells / tiles[["elapsed"]]
cat(sprintf("whole-raster call on %d x %d cells, %d threads, fastest of %s s: %.1f s, %.2f million cells/s, peak %s\n",
            piece_side, piece_side, workers,
            paste(sprintf("%.1f", vapply(pieces, `[[`, 0, "elapsed")), collapse = ", "),
            piece[["elapsed"]], piece_rate / 1e6, gib(piece[["peak"]])))
cat(sprintf("tiled call on the whole stack: %.1f s, %.2f million cells/s\n",
            tiles[["elapsed"]], tiles_rate / 1e6))
combined <- tiles[["peak"]]
cat(sprintf("peak memory of all processes together, sampled: %s (budget %s: %s)\n",
            gib(combined), gib(budget), if (combined <= budget) "under" else "OVER"))
cat(sprintf("output: %s\n", gib(tiles[["output_bytes"]])))
cat(sprintf("tiled cells per second over the whole-raster call's: %.2f\n",
            tiles_rate / piece_rate))
unlink(dir, recursive = TRUE)
