# Benchmark of writing a result file: as_spatraster() of a fit in memory to
# a file in each of several formats (the time includes the check and probe
# of the path, the tile file, the GDAL pass into the format and the
# read-back), and terra's own writeRaster() to a GeoTIFF for reference.
#
# Run from the package root, with the package installed (in R_LIBS or the
# site library), or through `sh bench/run.sh result-file.R [arguments]`:
#   Rscript bench/result-file.R [rows = 3000] [cols = 3000] [repeats = 5]
# One response and two predictors give a result of six layers of doubles
# (rows * cols * 48 bytes). The script prints the fastest and the median
# wall time of `repeats` writes of each kind, the rate in MB/s and the
# size of the file; timings on a machine shared with other work are noisy.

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

files <- function(path) {
  c(path, list.files(dirname(path), full.names = TRUE,
    pattern = paste0("^", basename(tools::file_path_sans_ext(path)))))
}
time_write <- function(write, extension) {
  path <- file.path(directory, paste0("fit.", extension))
  unlink(files(path), recursive = TRUE)
  gc(verbose = FALSE)
  c(seconds = system.time(write(path))[["elapsed"]],
    bytes = sum(file.size(unique(files(path))), na.rm = TRUE))
}
values <- terra::values(in_memory)
# The package's writer alone on the same values, in each format.
writer <- function(...) {
  function(path) {
    target <- quillmar:::new_result_target(path, ...)
    quillmar:::write_result_values(values, template, target, names(in_memory),
      NULL, NULL
    )
  }
}
kinds <- list(
  "as_spatraster(), GeoTIFF" = list("tif", function(path) {
    as_spatraster(fit, template, filename = path)
  }),
  "writer, GeoTIFF" = list("tif", writer()),
  "writer, GeoTIFF DEFLATE" = list("tif",
    writer(gdal = c("COMPRESS=DEFLATE", "PREDICTOR=3"))),
  "writer, COG DEFLATE" = list("tif",
    writer(filetype = "COG", gdal = "COMPRESS=DEFLATE")),
  "writer, netCDF" = list("nc", writer()),
  "terra::writeRaster(), GeoTIFF" = list("tif", function(path) {
    terra::writeRaster(in_memory, path,
      datatype = "FLT8S", gdal = "COMPRESS=NONE"
    )
  })
)
runs <- lapply(kinds, function(kind) {
  vapply(seq_len(repeats), function(i) time_write(kind[[2]], kind[[1]]),
    numeric(2))
})
megabytes <- n_rows * n_cols * terra::nlyr(in_memory) * 8 / 1e6
cat(sprintf("%d x %d cells, %d layers (%.0f MB of doubles), %d repeats\n",
  n_rows, n_cols, terra::nlyr(in_memory), megabytes, repeats))
for (kind in names(kinds)) {
  seconds <- runs[[kind]]["seconds", ]
  cat(sprintf("%-30s fastest %6.2f s  median %6.2f s  %5.0f MB/s  file %5.0f MB\n",
    kind, min(seconds), stats::median(seconds), megabytes / min(seconds),
    runs[[kind]]["bytes", 1] / 1e6))
}
