# Tiles on local worker processes: window_regression_tiles() on 1, 2, 4 and
# 8 workers against the sequential plan, each gain judged against what the
# machine gives that many processes at that moment. Prints figures; asserts
# nothing.
#
#   R_LIBS=<library> Rscript bench/tiles-workers.R [rows = 2000] [cols = 2000] \
#     [repeats = 2] [workers = 1,2,4,8]
#
# The inputs are single-precision GeoTIFFs (1 response, 2 predictors, radius
# 5); every run regresses on one thread per process (n_threads = 1), so
# that the gain is the workers' alone. One process runs everything: the
# workers of each count are started, with their packages loaded, before the
# clock starts, and each plan's call runs once unclocked first. Capacity
# (see machine_capacity() in processes.R) is measured before and after the
# runs; the share is gain(w) / capacity(w) with the mean of the two.

script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
here <- dirname(script)
source(file.path(here, "processes.R"))
load_packages()
suppressPackageStartupMessages(library(quillmar))

args <- commandArgs(trailingOnly = TRUE)
arg <- function(k, default) if (length(args) >= k) args[[k]] else default
n_rows <- as.integer(arg(1, "2000"))
n_cols <- as.integer(arg(2, "2000"))
repeats <- as.integer(arg(3, "2"))
worker_counts <- as.integer(strsplit(arg(4, "1,2,4,8"), ",", fixed = TRUE)[[1]])

dir <- tempfile("quillmar-bench-tile-workers-")
dir.create(dir)
set.seed(42)
template <- terra::rast(nrows = n_rows, ncols = n_cols, xmin = 0, xmax = n_cols,
                        ymin = 0, ymax = n_rows, crs = "local")
n_cells <- n_rows * n_cols
x1 <- stats::rnorm(n_cells)
x2 <- stats::rnorm(n_cells)
y <- 2 + 1.5 * x1 - 0.5 * x2 + stats::rnorm(n_cells)
layer <- function(values, name) {
  raster <- terra::setValues(template, values)
  names(raster) <- name
  raster
}
terra::writeRaster(layer(y, "y"), file.path(dir, "response.tif"), datatype = "FLT4S")
terra::writeRaster(c(layer(x1, "x1"), layer(x2, "x2")), file.path(dir, "predictors.tif"),
                   datatype = "FLT4S")
rm(x1, x2, y)

call_tiles <- function(name) {
  window_regression_tiles(
    file.path(dir, "response.tif"), file.path(dir, "predictors.tif"),
    file.path(dir, name), radius = 5, n_threads = 1, overwrite = TRUE
  )
}
best_time <- function(name) {
  invisible(call_tiles(name))
  min(vapply(seq_len(repeats), function(i) timed(call_tiles(name)), numeric(1)))
}

cat(sprintf("%d x %d cells, %d cores, load average %s\n", n_rows, n_cols,
            core_count(), load_average()))
capacity_before <- machine_capacity(worker_counts)
future::plan(future::sequential)
sequential <- best_time("sequential.tif")
times <- vapply(worker_counts, function(w) {
  cluster <- start_workers(w)
  on.exit({
    future::plan(future::sequential)
    parallel::stopCluster(cluster)
  })
  best_time(sprintf("workers-%d.tif", w))
}, numeric(1))
capacity_after <- machine_capacity(worker_counts)
capacity <- (capacity_before + capacity_after) / 2
gain <- sequential / times
table <- data.frame(
  workers = worker_counts, seconds = round(times, 2), gain = round(gain, 2),
  capacity_before = round(capacity_before, 2),
  capacity_after = round(capacity_after, 2),
  of_capacity = sprintf("%.0f%%", 100 * gain / capacity)
)
cat(sprintf("sequential plan: %.2f s (best of %d)\n", sequential, repeats))
print(table, row.names = FALSE)
cat(sprintf("load average at the end: %s\n", load_average()))
unlink(dir, recursive = TRUE)
