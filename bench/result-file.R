# Benchmark of writing a result file: as_spatraster() of a fit in memory to
# an uncompressed GeoTIFF (filled in place; the time includes the check of
# the path, the cell values' copy and the read-back), the package's writer
# alone on the same values both ways (in place, and through GDAL's block
# writer to the same uncompressed pixel-interleaved layout), and terra's own
# writeRaster() for reference.
#
# Run from the package root, with the package installed (in R_LIBS or the
# site library), or through `sh bench/run.sh result-file.R [arguments]`:
#   Rscript bench/result-file.R [rows = 3000] [cols = 3000] [repeats = 5]
# One response and two predictors give a result of six layers of doubles
# (rows * cols * 48 bytes). The script prints the fastest and the median
# wall time of `repeats` writes of each kind, and the rate in MB/s; timings
# on a machine shared with other work are noisy.

args <- as.numeric(commandArgs(trailingOnly = TRUE))
setting <- function(i, default) if (length(args) >= i) args[[i]] else default
n_rows <- setting(1, 3000)
n_cols <- setting(2, 3000)
repeats <- setting(3, 5)

suppressPackageStartupMessages(library(quillmar))
set.seed(1)
grid <- function() matrix(stats::rnorm(n_rows * n_cols), n_rows, n_cols)
template <- terra::rast(nrows = n_rows, ncols = n_cols, crs = "EPSG:32633")
fit <- window_regression(list(y = grid()), list(a = grid(), b = grid()),
  radius = 2, n_threads = 2
)
in_memory <- as_spatraster(fit, template)
directory <- tempfile("result-file-")
dir.create(directory)
on.exit(unlink(directory, recursive = TRUE))

time_write <- function(write) {
  path <- file.path(directory, "fit.tif")
  unlink(c(path, paste0(path, ".aux.xml")))
  gc(verbose = FALSE)
  system.time(write(path))[["elapsed"]]
}
values <- terra::values(in_memory)
result_file <- function(path, ...) {
  target <- quillmar:::new_result_target(path, ...)
  # GDAL's block writer makes the template a view of the file it writes.
  output <- terra::rast(in_memory)
  names(output) <- names(in_memory)
  quillmar:::write_result_file(output, target, function(sink) {
    sink$write(values, 1, n_rows)
  }, NULL)
}
kinds <- list(
  "as_spatraster(), in place" = function(path) {
    as_spatraster(fit, template, filename = path)
  },
  "writer, in place" = function(path) result_file(path),
  "writer, GDAL block writer" = function(path) {
    result_file(path, gdal = c("COMPRESS=NONE", "INTERLEAVE=PIXEL"))
  },
  "terra::writeRaster(), GDAL" = function(path) {
    terra::writeRaster(in_memory, path,
      datatype = "FLT8S", gdal = "COMPRESS=NONE"
    )
  }
)
# Versions of the package before the writer took a target time the public
# call only.
if (!exists("new_result_target", asNamespace("quillmar"))) {
  kinds <- kinds[!startsWith(names(kinds), "writer")]
}
seconds <- vapply(kinds, function(write) {
  vapply(seq_len(repeats), function(i) time_write(write), numeric(1))
}, numeric(repeats))
seconds <- matrix(seconds, nrow = repeats, dimnames = list(NULL, names(kinds)))
megabytes <- n_rows * n_cols * terra::nlyr(in_memory) * 8 / 1e6
cat(sprintf("%d x %d cells, %d layers (%.0f MB), %d repeats\n",
  n_rows, n_cols, terra::nlyr(in_memory), megabytes, repeats))
for (kind in names(kinds)) {
  cat(sprintf("%-27s fastest %6.3f s  median %6.3f s  %6.0f MB/s\n",
    kind, min(seconds[, kind]), stats::median(seconds[, kind]),
    megabytes / min(seconds[, kind])))
}
