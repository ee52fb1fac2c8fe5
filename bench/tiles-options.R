# How far the tiled path's values stray from the whole-raster call's with
# the options of the fit: for each kind of layer, the largest difference of
# a tiled result from window_regression() on the same raster, relative to
# the value's size (absolute below 1, as for p-values), over tile heights
# that do and do not divide the raster. Each tile centres its grids on its
# own means, so the window sums are rounded differently; the printed
# figures are what the help's tolerance stands for.
#
# Run from the package root, with the package installed (in R_LIBS or the
# site library), or through `sh bench/run.sh tiles-options.R [arguments]`:
#   Rscript bench/tiles-options.R [rows = 400] [cols = 300] [radius = 3]

args <- as.numeric(commandArgs(trailingOnly = TRUE))
setting <- function(i, default) if (length(args) >= i) args[[i]] else default
n_rows <- setting(1, 400)
n_cols <- setting(2, 300)
radius <- setting(3, 3)

suppressPackageStartupMessages(library(quillmar))

set.seed(23)
cells <- n_rows * n_cols
grid <- function(values) {
  values[sample.int(cells, cells %/% 20)] <- NA
  terra::rast(matrix(values, n_rows, n_cols), crs = "EPSG:32633")
}
# Predictors far from zero and a response with a weak local signal, so
# that p-values spread over (0, 1) and centring matters.
x1 <- grid(1000 + rnorm(cells, sd = 2))
x2 <- grid(50 + rnorm(cells, sd = 0.5) + seq_len(cells) / cells)
y <- grid(3 + 0.05 * terra::values(x1)[, 1] + rnorm(cells, sd = 1))
y[30:60, ] <- NA
inputs <- c(y, x1, x2)
names(inputs) <- c("y", "x1", "x2")
dir <- tempfile("tiles-options")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))
files <- file.path(dir, c("y.tif", "x.tif"))
terra::writeRaster(inputs[["y"]], files[[1]], datatype = "FLT8S")
terra::writeRaster(inputs[[c("x1", "x2")]], files[[2]], datatype = "FLT8S")

memory <- window_regression(y ~ x1 + x2, data = inputs, radius = radius,
  inference = TRUE, p_adjust = "BH", n_threads = 1)
expected <- terra::values(memory, mat = TRUE)
kind <- sub("^y_", "", sub("_x[12]$", "", names(memory)))

cat(sprintf("grid %d x %d, radius %d, inference with p_adjust = \"BH\"\n",
  n_rows, n_cols, radius))
for (tile_rows in c(25, 64, 97)) {
  out <- file.path(dir, "tiled.tif")
  tiled <- window_regression_tiles(y ~ ., data = files, filename = out,
    radius = radius, tile_rows = tile_rows, inference = TRUE,
    p_adjust = "BH", overwrite = TRUE)
  got <- terra::values(tiled, mat = TRUE)
  same_cells <- identical(is.na(got), is.na(expected))
  error <- abs(got - expected) / pmax(1, abs(expected))
  worst <- tapply(apply(error, 2, max, na.rm = TRUE), kind, max)
  cat(sprintf("tile_rows=%d same fitted cells=%s largest relative difference:\n",
    tile_rows, same_cells))
  cat(sprintf("  %-12s %.2e\n", names(worst), worst), sep = "")
}
