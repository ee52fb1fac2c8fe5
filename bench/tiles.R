# Benchmark of window_regression_tiles() on a file-backed raster: the
# sequential plan against two local worker processes on the same tiles
# (the ratio of their wall times), and the peak memory of the whole-raster
# call against tiled runs whose tile height comes from a memory limit.
#
# Run from the package root, with the package installed (in R_LIBS or the
# site library), or through `sh bench/run.sh tiles.R [arguments]`:
#   Rscript bench/tiles.R [rows = 2400] [cols = 1000] [tile_rows = 200] \
#     [repeats = 5] [radius = 5] [limit_gib = 0.6]
# Each run happens in a fresh child R process, whose workers start and load
# the packages before the clock starts; the resident memory of the child and
# of its workers is sampled every few milliseconds, so a peak between two
# samples is missed (see processes.R). Timings on a
# machine shared with other work are noisy: the sequential and two-worker
# runs alternate, `repeats` times each, and the script reports the fastest
# and the median of each, and measures, before and after, how much two
# processes at once gain over one on plain arithmetic, which bounds the gain
# the workers can show at that moment.

args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "..", "tools", "native-call.R"))
source(file.path(bench_dir, "processes.R"))

report <- function(elapsed, tile_rows = NA) {
  cat(sprintf("result elapsed=%.2f tile_rows=%s\n", elapsed, tile_rows))
}

# ---- child processes: one measured run each -------------------------------

# Plain arithmetic for the capacity probe, about a second of one core.
busy <- function() {
  x <- 0
  for (i in seq_len(3e7)) x <- x + i %% 7
  x
}

run_probe <- function() {
  report(timed(busy()))
}

# What a single call needs: the grids in memory and one native call.
run_whole <- function(dir, radius) {
  load_packages()
  grids <- function(file) {
    raster <- terra::rast(file)
    lapply(seq_len(terra::nlyr(raster)), function(i) {
      terra::as.matrix(raster[[i]], wide = TRUE)
    })
  }
  elapsed <- timed(native_call(
    grids(file.path(dir, "response.tif")),
    grids(file.path(dir, "predictors.tif")),
    radius, 1L, 0, 1L
  ))
  report(elapsed)
}

# The tiled call; workers = 0 is the sequential plan. A tile height of 0
# takes the automatic one under the memory limit.
run_tiles <- function(dir, radius, limit, workers, tile_rows) {
  options(quillmar.tile_memory = limit)
  load_packages()
  cluster <- NULL
  if (workers > 0) {
    cluster <- start_workers(workers)
  }
  response_file <- file.path(dir, "response.tif")
  if (tile_rows == 0) {
    tile_rows <- quillmar:::tiles_default_rows(
      terra::ncol(terra::rast(response_file)), 1, 2, radius, limit,
      max(workers, 1)
    )
  }
  elapsed <- timed(window_regression_tiles(
    response_file, file.path(dir, "predictors.tif"),
    file.path(dir, sprintf("out-%d.tif", workers)),
    radius = radius, tile_rows = tile_rows, overwrite = TRUE
  ))
  if (!is.null(cluster)) {
    future::plan(future::sequential)
    parallel::stopCluster(cluster)
  }
  report(elapsed, tile_rows)
}

if (length(args) > 0 && args[[1]] == "--child") {
  mode <- args[[2]]
  if (mode == "probe") {
    run_probe()
  } else {
    suppressPackageStartupMessages(library(quillmar))
    dir <- args[[3]]
    radius <- as.integer(args[[4]])
    if (mode == "whole") {
      run_whole(dir, radius)
    } else {
      run_tiles(
        dir, radius, as.double(args[[5]]), as.integer(mode),
        as.integer(args[[6]])
      )
    }
  }
  quit(save = "no")
}

# ---- driver ---------------------------------------------------------------
number_arg <- function(i, default) {
  if (length(args) >= i) as.double(args[[i]]) else default
}
n_rows <- as.integer(number_arg(1, 2400))
n_cols <- as.integer(number_arg(2, 1000))
tile_rows <- as.integer(number_arg(3, 200))
repeats <- as.integer(number_arg(4, 5))
radius <- as.integer(number_arg(5, 5))
limit <- number_arg(6, 0.6) * 1024^3
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))

child_args <- function(mode, rows = 0) {
  c("--child", mode, dir, radius, format(limit, scientific = FALSE), rows)
}

# The run's figures, with the sampled peaks of the child (`main`) and of its
# workers (`workers`) and of both together (`total`).
run_child <- function(mode, rows = 0) {
  run <- run_sampled(script, child_args(mode, rows))
  c(result_values(run$lines), main = run$peak[["main"]],
    workers = run$peak[["others"]], total = run$peak[["total"]])
}

# Two probes started at once: each one's time over a lone probe's. Nothing
# samples their memory, which would take processor time from them.
capacity <- function() {
  alone <- result_values(strsplit(
    callr::rscript(script, child_args("probe"), show = FALSE)$stdout, "\n"
  )[[1]])[["elapsed"]]
  probes <- lapply(1:2, function(i) {
    callr::rscript_process$new(callr::rscript_process_options(
      script = script, cmdargs = child_args("probe"), stdout = "|", stderr = "2>&1"
    ))
  })
  together <- max(vapply(probes, function(probe) {
    probe$wait()
    result_values(probe$read_all_output_lines())[["elapsed"]]
  }, numeric(1)))
  2 * alone / together
}

dir <- tempfile("quillmar-bench-tiles-")
dir.create(dir)

# Smooth fields with noise and a hole of missing cells, written as
# single-precision GeoTIFFs (as satellite products usually are).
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
y <- 2 + 1.5 * x1 - 0.5 * x2 + (rows / n_rows) * x1 +
  rnorm(n_cells, sd = 0.5)
hole <- rows > n_rows / 3 & rows < n_rows / 2 &
  cols > n_cols / 4 & cols < n_cols / 2
y[hole] <- NA
response <- terra::setValues(template, y)
names(response) <- "y"
predictors <- c(terra::setValues(template, x1), terra::setValues(template, x2))
names(predictors) <- c("x1", "x2")
terra::writeRaster(
  response, file.path(dir, "response.tif"),
  datatype = "FLT4S"
)
terra::writeRaster(
  predictors, file.path(dir, "predictors.tif"),
  datatype = "FLT4S"
)
rm(x1, x2, y, rows, cols, hole, response, predictors)
invisible(gc())

gib <- function(bytes) sprintf("%.2f GiB", bytes / 1024^3)
cat(sprintf(
  "raster: %d x %d = %.1f million cells, 1 response, 2 predictors, radius %d\n",
  n_rows, n_cols, n_cells / 1e6, radius
))
cat(sprintf(
  "cores: %d; load average %s; two processes at once do %.2f times the work of one (before)\n\n",
  core_count(), load_average(), capacity()
))

# Speed: the same tiles on the sequential plan and on two workers, runs
# alternating so that a change in the machine's load meets both.
sequential <- list()
two_workers <- list()
for (i in seq_len(repeats)) {
  sequential[[i]] <- run_child("0", tile_rows)
  two_workers[[i]] <- run_child("2", tile_rows)
}
elapsed <- function(runs) vapply(runs, `[[`, 0, "elapsed")
seconds <- function(runs) paste(sprintf("%.2f", elapsed(runs)), collapse = ", ")
cat(sprintf(
  "tiles of %d rows, %d alternating runs each\n", tile_rows, repeats
))
cat(sprintf("  sequential plan (s): %s\n", seconds(sequential)))
cat(sprintf("  2 worker processes (s): %s\n", seconds(two_workers)))
cat(sprintf(
  "sequential / 2 workers: %.2f fastest runs, %.2f medians, %.2f median of pairs\n\n",
  min(elapsed(sequential)) / min(elapsed(two_workers)),
  stats::median(elapsed(sequential)) / stats::median(elapsed(two_workers)),
  stats::median(elapsed(sequential) / elapsed(two_workers))
))

# Memory: the whole-raster call against tiles under the limit.
results <- list(
  "whole raster, one call" = run_child("whole"),
  "tiles, sequential plan" = run_child("0"),
  "tiles, 2 worker processes" = run_child("2")
)
table <- data.frame(
  run = names(results),
  tile_rows = vapply(results, `[[`, 0, "tile_rows"),
  seconds = vapply(results, `[[`, 0, "elapsed"),
  peak_main = vapply(results, function(r) gib(r[["main"]]), ""),
  peak_workers = vapply(results, function(r) gib(r[["workers"]]), ""),
  peak_total = vapply(results, function(r) gib(r[["total"]]), ""),
  under_limit = vapply(results, function(r) r[["total"]] <= limit, TRUE),
  row.names = NULL
)
cat(sprintf("memory limit: %s (option quillmar.tile_memory)\n", gib(limit)))
print(table, right = FALSE)
cat(sprintf(
  "\nload average %s; two processes at once do %.2f times the work of one (after)\n",
  load_average(), capacity()
))
unlink(dir, recursive = TRUE)
