skip_if_not_installed("terra")

# A tile of rows 4 to 6 of the fixture with a halo of `radius`, its layers
# travelling as grids, as in-memory layers do.
inline_tile <- function(fixture, radius, row = 4, n_rows = 3) {
  tile <- quillmar:::tiles_plan(
    nrow(fixture$responses[[1]]), ncol(fixture$responses[[1]]), n_rows, radius
  )[[(row - 1) / n_rows + 1]]
  rows <- tile$first:tile$last
  tile$responses <- lapply(fixture$responses, function(g) {
    list(grid = g[rows, , drop = FALSE])
  })
  tile$predictors <- lapply(fixture$predictors, function(g) {
    list(grid = g[rows, , drop = FALSE])
  })
  tile
}

job <- function(radius, call = quote(window_regression_tiles())) {
  list(
    settings = quillmar:::check_settings(radius, 1, 0, 1, NULL),
    options = quillmar:::check_fit_options(FALSE, "none", FALSE, NULL),
    call = call
  )
}

test_that("a tile gives its own rows of the whole fit, cell by cell in terra's order", {
  fixture <- tile_fixture(10, 4, n_responses = 2)
  for (radius in 0:3) {
    result <- quillmar:::regress_tile(inline_tile(fixture, radius), job(radius))
    values <- result$values
    whole <- whole_raster_layers(fixture, radius)
    expected <- vapply(whole, function(layer) as.vector(t(layer[4:6, ])),
      numeric(12))
    expect_false(result$no_valid_cell, info = paste("radius", radius))
    expect_null(result$ranges)
    expect_equal(unname(values), unname(expected), tolerance = 1e-9,
      info = paste("radius", radius)
    )
    expect_identical(values[, ncol(values)], unname(expected[, "n_valid"]),
      info = paste("radius", radius)
    )
  }
})

test_that("a tile without any valid cell gives NaN in every layer, and says so", {
  fixture <- tile_fixture(10, 4, holes = list(2:8))
  result <- quillmar:::regress_tile(inline_tile(fixture, 1), job(1))
  expect_identical(
    result, list(
      values = matrix(NaN, 12, 6), ranges = NULL, no_valid_cell = TRUE,
      # What the whole raster's record and warnings gather from it.
      valid_cells = 0L, enp = 0, any_fitted = FALSE, any_window = FALSE,
      steep = NULL
    )
  )
})

# A file of the fixture's geometry opened to be filled in place, and the rows
# of it read back as a matrix of cells (terra's order) by layers.
strip_file_of <- function(fixture, n_layers) {
  path <- withr::local_tempfile(fileext = ".tif", .local_envir = parent.frame())
  template <- terra::rast(raster_of(fixture$responses), nlyrs = n_layers)
  quillmar:::open_strip_file(
    template, path, list(datatype = "FLT8S", gdal = "COMPRESS=NONE")
  )
}

read_strip_rows <- function(strips, row, n_rows) {
  con <- file(strips$path, "rb")
  on.exit(close(con))
  seek(con, strips$data_offset + (row - 1) * strips$row_bytes)
  bytes <- readBin(con, "double", n_rows * strips$row_bytes / 8)
  matrix(bytes, ncol = strips$n_layers, byrow = TRUE)
}

test_that("a worker that sees the output file writes its rows there itself", {
  fixture <- tile_fixture(10, 4)
  sink <- strip_file_of(fixture, 6)
  with_output <- job(1)
  with_output$output <- sink$strips
  result <- quillmar:::regress_tile(inline_tile(fixture, 1), with_output)
  expected <- quillmar:::regress_tile(inline_tile(fixture, 1), job(1))$values
  expect_null(result$values)
  expect_identical(read_strip_rows(sink$strips, 4, 3), unname(expected))
  expect_identical(
    result$ranges,
    unname(apply(expected, 2, range, na.rm = TRUE))
  )
})

test_that("a worker that does not see the output file returns its rows", {
  fixture <- tile_fixture(10, 4)
  sink <- strip_file_of(fixture, 6)
  other_file <- sink$strips
  other_file$mark[1] <- as.raw(0)
  missing_file <- sink$strips
  missing_file$path <- file.path(tempdir(), "no-such-dir", "fit.tif")
  before <- read_strip_rows(sink$strips, 1, 10)
  for (target in list(other_file, missing_file)) {
    with_output <- job(1)
    with_output$output <- target
    result <- quillmar:::regress_tile(inline_tile(fixture, 1), with_output)
    expect_identical(
      result$values,
      quillmar:::regress_tile(inline_tile(fixture, 1), job(1))$values
    )
    expect_null(result$ranges)
  }
  expect_identical(read_strip_rows(sink$strips, 1, 10), before)
})

test_that("a native error in a tile is raised at the call the worker was given", {
  fixture <- tile_fixture(10, 4)
  bad <- job(1)
  bad$settings$radius <- -1L
  error <- expect_error(
    quillmar:::regress_tile(inline_tile(fixture, 1), bad),
    "radius must not be negative", fixed = TRUE,
    class = "quillmar_error_native"
  )
  expect_identical(error$call, quote(window_regression_tiles()))
})

test_that("a file layer is read by band, an in-memory one from its grid", {
  fixture <- tile_fixture(10, 4, n_predictors = 3)
  file <- withr::local_tempfile(fileext = ".tif")
  stack <- terra::writeRaster(
    raster_of(fixture$predictors), file, datatype = "FLT8S"
  )
  specs <- quillmar:::tiles_layer_spec(c(stack[[3]], raster_of(fixture$responses)))
  expect_identical(specs[[1]], list(file = normalizePath(file), band = 3))
  expect_s4_class(specs[[2]]$raster, "SpatRaster")
  tile <- quillmar:::tiles_attach_layers(
    inline_tile(fixture, 2), specs[1], specs[2]
  )
  expect_identical(tile$responses[[1]], specs[[1]])
  expect_identical(tile$predictors[[1]], list(grid = fixture$responses$y1[2:8, ]))
  expect_identical(
    quillmar:::tile_layer_grid(tile$responses[[1]], tile),
    fixture$predictors$x3[2:8, ]
  )
})
