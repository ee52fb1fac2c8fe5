# netCDF targets with long layer names, for valgrind: two 60-character
# names (Sentinel-2 products) make a slope layer of 127 bytes, past the
# 128-byte buffer ncdf4 reads every variable name into once GDAL appends
# the band number; a 230-byte name is past it by far. Each result is
# written by window_regression() and read back; prints one line per case.
suppressPackageStartupMessages(library(quillmar))
set.seed(1)
grid <- function() terra::rast(matrix(rnorm(12 * 10), 12), crs = "EPSG:32633")
product <- function(tile) {
  paste0("S2B_MSIL2A_20230704T101559_N0509_R065_", tile, "_20230704T130448")
}
cases <- list(
  "two 60-character names" = c(product("T32TQM"), product("T32TQN")),
  "a 220-character response" = c(strrep("r", 220), "b")
)
for (label in names(cases)) {
  responses <- grid()
  predictors <- grid()
  names(responses) <- cases[[label]][[1]]
  names(predictors) <- cases[[label]][[2]]
  path <- tempfile(fileext = ".nc")
  fit <- window_regression(responses, predictors, radius = 1, n_threads = 1,
    filename = path)
  back <- suppressWarnings(terra::rast(path))
  cat(sprintf("netCDF names, %s: longest layer name %d bytes, names read back equal: %s\n",
    label, max(nchar(names(back), type = "bytes")),
    identical(names(back), names(fit))))
}
