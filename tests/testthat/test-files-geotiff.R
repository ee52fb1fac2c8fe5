# GeoTIFF result files filled in place hold what GDAL's own block writer
# would have written, and anything else goes to the block writer.

skip_if_not_installed("terra")

# Three layers of 5 x 4 cells, the first with the values a float file must
# round or clip the way GDAL does, the last without a single value.
awkward_values <- function() {
  first <- c(
    1 / 3, -2e10 / 7, NA, NaN, Inf, -Inf, 1e300, -1e300, 1e-300, -0,
    .Machine$double.xmax, 3.4028235e38, 1.5, 2^-149, 0.1 + 0.2,
    -5, 7, 8, 9, 10
  )
  cbind(first, seq(-9.5, 9.5, length.out = 20), NaN)
}

# The target of a result written straight to `path`, with no temporary name.
target_at <- function(path, options) {
  target <- do.call(quillmar:::new_result_target, c(list(path), options))
  target$temporary <- path
  target
}

# `values` written to `path` in place, in blocks of rows handed to the sink
# out of order, as workers finish.
write_in_place <- function(template, path, values, options) {
  quillmar:::write_result_rows(
    template, target_at(path, options), function(sink) {
      expect_false(is.null(sink$strips))
      n_cols <- terra::ncol(template)
      blocks <- list(c(3, 2), c(1, 2), c(5, 1))
      for (block in blocks) {
        cells <- seq((block[1] - 1) * n_cols + 1, length.out = block[2] * n_cols)
        sink$write(values[cells, , drop = FALSE], block[1], block[2])
      }
    }
  )
}

test_that("a file filled in place reads back as GDAL's block writer writes it", {
  template <- terra::rast(nrows = 5, ncols = 4, nlyrs = 3, crs = "EPSG:32633")
  names(template) <- c("first", "second", "an & <odd> \"name\"")
  values <- awkward_values()
  for (datatype in c("FLT8S", "FLT4S")) {
    for (gdal in list("COMPRESS=NONE", c("COMPRESS=NONE", "BIGTIFF=YES"))) {
      label <- paste(datatype, paste(gdal, collapse = " "))
      options <- list(datatype = datatype, gdal = gdal)
      dir <- withr::local_tempdir()
      in_place <- file.path(dir, "in-place.tif")
      write_in_place(template, in_place, values, options)
      by_gdal <- file.path(dir, "by-gdal.tif")
      quillmar:::write_blocks(template, by_gdal, options, function(output) {
        quillmar:::write_block(output, values, 1, 5)
      })
      a <- terra::rast(in_place)
      b <- terra::rast(by_gdal)
      expect_identical(terra::values(a), terra::values(b), info = label)
      expect_identical(names(a), names(template), info = label)
      expect_identical(terra::minmax(a), terra::minmax(b), info = label)
      expect_identical(terra::NAflag(a), terra::NAflag(b), info = label)
      expect_identical(terra::crs(a), terra::crs(b), info = label)
      # Nothing of the mark the workers looked for is left in the file.
      expect_length(grepRaw("quillmar", readBin(in_place, "raw", 1e5)), 0)
    }
  }
})

test_that("a large file is made BigTIFF, and other formats and options go to the block writer", {
  small <- terra::rast(nrows = 5, ncols = 4, nlyrs = 3)
  large <- terra::rast(nrows = 2^15, ncols = 2^13, nlyrs = 2)
  options_for <- function(template, filename = "fit.tif", ...) {
    quillmar:::in_place_options(
      quillmar:::new_result_target(filename, ...), template
    )
  }
  expect_identical(
    options_for(small),
    list(datatype = "FLT8S", gdal = "COMPRESS=NONE")
  )
  expect_identical(
    options_for(large, datatype = "FLT4S")$gdal,
    c("COMPRESS=NONE", "BIGTIFF=YES")
  )
  expect_identical(
    options_for(small, "fit.TIFF", filetype = "GTiff", gdal = "BIGTIFF=YES")$gdal,
    c("BIGTIFF=YES", "COMPRESS=NONE")
  )
  to_block_writer <- list(
    list(small, "fit.tif", gdal = "COMPRESS=DEFLATE"),
    list(small, "fit.tif", gdal = "INTERLEAVE=BAND"),
    list(small, "fit.tif", gdal = "TILED=YES"),
    list(small, "fit.tif", datatype = "INT4S"),
    list(small, "fit.tif", filetype = "ENVI"),
    list(small, "fit.tif", NAflag = -1),
    list(small, "fit.nc"),
    list(large, "fit.tif", gdal = "BIGTIFF=NO"),
    list(large, "fit.tif", gdal = "BIGTIFF=IF_SAFER")
  )
  for (case in to_block_writer) {
    expect_null(do.call(options_for, case), info = deparse(case[-1]))
  }
  # Without the option, terra compresses.
  uncompressed_unasked <- list(
    path = "fit.tif", options = list(datatype = "FLT8S"), geotiff = TRUE
  )
  expect_null(quillmar:::in_place_options(uncompressed_unasked, small))
})

test_that("every row must come exactly once", {
  template <- terra::rast(nrows = 5, ncols = 4, nlyrs = 3)
  values <- awkward_values()
  path <- withr::local_tempfile(fileext = ".tif")
  options <- list(datatype = "FLT8S", gdal = "COMPRESS=NONE")
  missing_row <- function(sink) sink$write(values[1:16, ], 1, 4)
  twice <- function(sink) {
    sink$write(values, 1, 5)
    sink$record(5, 1, matrix(c(0, 1), 2, 3))
  }
  expect_error(
    quillmar:::write_result_rows(
      template, target_at(path, options), missing_row
    ),
    "rows never written: 1 of 5", class = "quillmar_write_failure"
  )
  unlink(path)
  expect_error(
    quillmar:::write_result_rows(
      template, target_at(path, options), twice
    ),
    "rows 5 to 5 came twice", class = "quillmar_write_failure"
  )
})

test_that("a file is seen as the output only with its mark and size", {
  template <- terra::rast(nrows = 5, ncols = 4, nlyrs = 3)
  path <- withr::local_tempfile(fileext = ".tif")
  sink <- quillmar:::open_strip_file(
    template, path, list(datatype = "FLT8S", gdal = "COMPRESS=NONE")
  )
  strips <- sink$strips
  expect_true(quillmar:::strip_file_reachable(strips))
  other_mark <- strips
  other_mark$mark <- rev(strips$mark)
  other_size <- strips
  other_size$file_size <- strips$file_size + 1
  absent <- strips
  absent$path <- paste0(path, ".absent")
  for (other in list(other_mark, other_size, absent)) {
    expect_false(quillmar:::strip_file_reachable(other))
  }
})
