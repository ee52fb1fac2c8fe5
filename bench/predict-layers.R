# window_predict(filename =) with a newdata file of many layers, two of
# them used: the time per call for 2, 150 and 300 layers in the file.
# Each layer was opened alone by every tile before; now a tile gets the
# used layers only and opens each file once.
#
#   Rscript bench/predict-layers.R [layer counts]   (default 2,150,300)

suppressPackageStartupMessages(library(quillmar))
args <- commandArgs(trailingOnly = TRUE)
counts <- if (length(args) > 0) as.integer(strsplit(args[[1]], ",")[[1]]) else c(2L, 150L, 300L)
future::plan(future::sequential)
options(quillmar.tile_memory = 64 * 1024^2)
set.seed(1)
n <- 300
layer <- function() terra::rast(matrix(rnorm(n * n), n), crs = "EPSG:32633")
a <- layer()
b <- layer()
y <- 1 + a - b + layer()
predictors <- c(a, b)
names(predictors) <- c("a", "b")
names(y) <- "y"
fit <- window_regression(y, predictors, radius = 2, n_threads = 1,
  filename = tempfile(fileext = ".tif"))
for (count in counts) {
  extra <- if (count > 2) {
    r <- terra::rast(lapply(seq_len(count - 2), function(i) a * 0 + i))
    names(r) <- paste0("unused", seq_len(count - 2))
    r
  }
  newdata <- if (is.null(extra)) predictors else c(predictors, extra)
  file <- tempfile(fileext = ".tif")
  terra::writeRaster(newdata, file)
  newdata <- terra::rast(file)
  out <- tempfile(fileext = ".tif")
  seconds <- system.time(window_predict(fit, newdata, filename = out))[["elapsed"]]
  cat(sprintf("layers in newdata: %4d  seconds: %6.2f\n", count, seconds))
}
