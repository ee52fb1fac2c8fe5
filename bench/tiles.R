# Benchmark of window_regression_tiles(): a file-backed raster whose
# whole-raster call needs more memory than a chosen limit, regressed in tiles
# under that limit, sequentially and on one and two local worker processes.
#
# Run from the package root, with the package installed (in R_LIBS or the
# site library):
#   Rscript bench/tiles.R [million_cells = 8] [limit_gib = 1] [radius = 5] \
#     [repeats = 3]
# Each run happens in a fresh child R process, whose peak resident memory
# (VmHWM, so Linux only) is read from /proc, with that of its workers.
# Timings on a machine shared with other work are noisy: the script measures,
# before and after, how much two processes at once gain over one on plain
# arithmetic, which bounds the gain the workers can show at that moment, and
# keeps the fastest of several one- and two-worker runs.

args <- commandArgs(trailingOnly = TRUE)
source(file.path(
  dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
  "..", "tools", "native-call.R"
))

peak_bytes <- function() {
  status <- "/proc/self/status"
  if (!file.exists(status)) {
    return(NA_real_)
  }
  line <- grep("^VmHWM:", readLines(status), value = TRUE)
  as.double(gsub("[^0-9]", "", line)) * 1024
}

report <- function(elapsed, main, workers = 0, tile_rows = NA) {
  cat(sprintf(
    "result elapsed=%.2f main=%.0f workers=%.0f tile_rows=%s\n",
    elapsed, main, workers, tile_rows
  ))
}

timed <- function(code) {
  started <- proc.time()[["elapsed"]]
  force(code)
  proc.time()[["elapsed"]] - started
}

# ---- child processes: one measured run each -------------------------------

# Plain arithmetic for the capacity probe, about a second of one core.
busy <- function() {
  x <- 0
  for (i in seq_len(3e7)) x <- x + i %% 7
  x
}

run_probe <- function() {
  elapsed <- timed(busy())
  report(elapsed, peak_bytes())
}

# What a single call needs: the grids in memory and one native call.
run_whole <- function(dir, radius) {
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
  report(elapsed, peak_bytes())
}

# The tiled call with its automatic tile height under the limit; workers = 0
# is the sequential plan.
run_tiles <- function(dir, radius, limit, workers) {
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
  response_file <- file.path(dir, "response.tif")
  tile_rows <- quillmar:::tiles_default_rows(
    terra::ncol(terra::rast(response_file)), 1, 2, radius, limit,
    max(workers, 1)
  )
  elapsed <- timed(window_regression_tiles(
    response_file, file.path(dir, "predictors.tif"),
    file.path(dir, sprintf("out-%d.tif", workers)),
    radius = radius, overwrite = TRUE
  ))
  worker_peaks <- 0
  if (!is.null(cluster)) {
    worker_peaks <- sum(unlist(parallel::clusterCall(cluster, peak_bytes)))
    parallel::stopCluster(cluster)
  }
  report(elapsed, peak_bytes(), worker_peaks, tile_rows)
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
      run_tiles(dir, radius, as.double(args[[5]]), as.integer(mode))
    }
  }
  quit(save = "no")
}

# ---- driver ---------------------------------------------------------------
million_cells <- if (length(args) >= 1) as.double(args[[1]]) else 8
limit_gib <- if (length(args) >= 2) as.double(args[[2]]) else 1
radius <- if (length(args) >= 3) as.integer(args[[3]]) else 5L
repeats <- if (length(args) >= 4) as.integer(args[[4]]) else 3L
limit <- limit_gib * 1024^3
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
rscript <- file.path(R.home("bin"), "Rscript")

child_command <- function(mode) {
  paste(
    shQuote(rscript), shQuote(script), "--child", mode, shQuote(dir),
    radius, format(limit, scientific = FALSE)
  )
}

parse_result <- function(lines) {
  line <- lines[startsWith(lines, "result ")]
  if (length(line) != 1) {
    stop("a benchmark run failed:\n", paste(lines, collapse = "\n"))
  }
  fields <- strsplit(strsplit(sub("^result ", "", line), " ")[[1]], "=")
  values <- suppressWarnings(as.double(vapply(fields, `[[`, "", 2)))
  names(values) <- vapply(fields, `[[`, "", 1)
  values
}

run_child <- function(mode) {
  parse_result(system(paste(child_command(mode), "2>&1"), intern = TRUE))
}

# Two probes started at once: each one's time over a lone probe's.
capacity <- function() {
  alone <- run_child("probe")[["elapsed"]]
  outputs <- replicate(2, tempfile())
  for (output in outputs) {
    system(paste(child_command("probe"), ">", output, "2>&1"), wait = FALSE)
  }
  while (!all(vapply(outputs, function(f) {
    file.exists(f) && any(startsWith(readLines(f), "result "))
  }, logical(1)))) {
    Sys.sleep(0.2)
  }
  together <- max(vapply(outputs, function(f) {
    parse_result(readLines(f))[["elapsed"]]
  }, numeric(1)))
  2 * alone / together
}

side <- ceiling(sqrt(million_cells * 1e6))
dir <- tempfile("quillmar-bench-tiles-")
dir.create(dir)

# Smooth fields with noise and a hole of missing cells, written as
# single-precision GeoTIFFs (as satellite products usually are).
set.seed(42)
template <- terra::rast(
  nrows = side, ncols = side, xmin = 0, xmax = side, ymin = 0, ymax = side,
  crs = "local"
)
rows <- rep(seq_len(side), each = side)
cols <- rep(seq_len(side), times = side)
x1 <- sin(rows / 50) + cos(cols / 70) + rnorm(side^2, sd = 0.3)
x2 <- rows / side - cols / side + rnorm(side^2, sd = 0.3)
y <- 2 + 1.5 * x1 - 0.5 * x2 + (rows / side) * x1 + rnorm(side^2, sd = 0.5)
hole <- rows > side / 3 & rows < side / 2 & cols > side / 4 & cols < side / 2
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
  side, side, side^2 / 1e6, radius
))
cat(sprintf("memory limit: %s (option quillmar.tile_memory)\n", gib(limit)))
cat(sprintf(
  "cores: %d; two processes at once do %.2f times the work of one (before)\n\n",
  parallel::detectCores(), capacity()
))

# The one- and two-worker runs alternate, `repeats` times each, and the
# fastest of each counts: other work on the machine only ever slows a run.
fastest <- function(runs) runs[[which.min(vapply(runs, `[[`, 0, "elapsed"))]]
one_worker <- list()
two_workers <- list()
for (i in seq_len(repeats)) {
  one_worker[[i]] <- run_child("1")
  two_workers[[i]] <- run_child("2")
}
results <- list(
  "whole raster, one call" = run_child("whole"),
  "tiles, sequential plan" = run_child("0"),
  "tiles, 1 worker process" = fastest(one_worker),
  "tiles, 2 worker processes" = fastest(two_workers)
)
total <- function(r) r[["main"]] + r[["workers"]]
table <- data.frame(
  run = names(results),
  tile_rows = vapply(results, `[[`, 0, "tile_rows"),
  seconds = vapply(results, `[[`, 0, "elapsed"),
  peak_main = vapply(results, function(r) gib(r[["main"]]), ""),
  peak_workers = vapply(results, function(r) gib(r[["workers"]]), ""),
  peak_total = vapply(results, function(r) gib(total(r)), ""),
  under_limit = vapply(results, function(r) total(r) <= limit, TRUE),
  row.names = NULL
)
print(table, right = FALSE)
seconds <- function(runs) {
  paste(sprintf("%.1f", vapply(runs, `[[`, 0, "elapsed")), collapse = ", ")
}
cat(sprintf(
  "\nall runs (s): 1 worker %s; 2 workers %s\n",
  seconds(one_worker), seconds(two_workers)
))
cat(sprintf(
  "wall time of 1 worker over 2 workers (fastest runs): %.2f\n",
  results[[3]][["elapsed"]] / results[[4]][["elapsed"]]
))
cat(sprintf(
  "two processes at once do %.2f times the work of one (after)\n",
  capacity()
))
unlink(dir, recursive = TRUE)
