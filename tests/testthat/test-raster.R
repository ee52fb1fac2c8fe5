test_that("SpatRaster input gives the native numbers as named layers on the input's geometry", {
  skip_if_not_installed("terra")
  g <- named_grids(n_rows = 8, n_cols = 11, responses = c("ndvi", "lst"), predictors = c("temp", "rain"))
  responses <- grids_to_raster(g$responses)
  predictors <- grids_to_raster(g$predictors)
  out <- window_regression(responses, predictors, radius = 2, n_threads = 1)
  native <- native_call(g$responses, g$predictors, radius = 2)

  expect_s4_class(out, "SpatRaster")
  expect_identical(names(out), c(
    "ndvi_intercept", "ndvi_slope_temp", "ndvi_slope_rain", "ndvi_r_squared", "ndvi_residual_sd",
    "lst_intercept", "lst_slope_temp", "lst_slope_rain", "lst_r_squared", "lst_residual_sd",
    "n_valid"
  ))
  expect_true(terra::compareGeom(out, responses, crs = TRUE, ext = TRUE, rowcol = TRUE, res = TRUE))
  expect_identical(terra::crs(out), terra::crs(responses))
  expect_identical(as.vector(terra::ext(out)), as.vector(terra::ext(responses)))

  expected <- list(
    ndvi_intercept = native$intercept[[1]], ndvi_slope_rain = native$slope[[1]][[2]],
    ndvi_residual_sd = native$residual_sd[[1]], lst_intercept = native$intercept[[2]],
    lst_slope_temp = native$slope[[2]][[1]], lst_r_squared = native$r_squared[[2]],
    n_valid = native$n_valid
  )
  for (layer in names(expected)) {
    expect_identical(unname(terra::as.matrix(out[[layer]], wide = TRUE)), expected[[layer]], info = layer)
  }
})

test_that("raster and matrix forms give the same numbers, north row first", {
  skip_if_not_installed("terra")
  g <- named_grids(n_rows = 9, n_cols = 6, predictors = c("a", "b", "c"))
  out <- window_regression(grids_to_raster(g$responses), grids_to_raster(g$predictors), n_threads = 1)
  fit <- window_regression(g$responses, g$predictors, n_threads = 1)
  expect_identical(unname(terra::as.matrix(out[["y_slope_b"]], wide = TRUE)), fit$slope$y$b)
  expect_identical(unname(terra::as.matrix(out[["y_r_squared"]], wide = TRUE)), fit$r_squared$y)
  # The north-west cell is cell 1 of the raster and [1, 1] of the matrix.
  expect_identical(unname(terra::values(out[["y_intercept"]])[1, 1]), fit$intercept$y[1, 1])
})

test_that("a formula with SpatRaster data gives the raster result of the layers it names", {
  skip_if_not_installed("terra")
  g <- named_grids(responses = c("u", "v"), predictors = c("a", "b", "c"))
  data <- grids_to_raster(c(g$responses, g$predictors))
  cases <- list(
    list(formula = v ~ c + a, responses = "v", predictors = c("c", "a")),
    list(formula = cbind(u, v) ~ ., responses = c("u", "v"), predictors = c("a", "b", "c"))
  )
  for (cs in cases) {
    label <- deparse(cs$formula)
    out <- window_regression(cs$formula, data = data, n_threads = 1)
    expected <- window_regression(data[[cs$responses]], data[[cs$predictors]], n_threads = 1)
    expect_identical(names(out), names(expected), info = label)
    expect_identical(terra::values(out), terra::values(expected), info = label)
    expect_true(terra::compareGeom(out, data), info = label)
  }
})

test_that("file-backed rasters give the numbers of in-memory ones", {
  skip_if_not_installed("terra")
  g <- named_grids(n_rows = 10, n_cols = 7)
  path <- withr::local_tempfile(fileext = ".tif")
  terra::writeRaster(grids_to_raster(c(g$responses, g$predictors)), path, datatype = "FLT8S")
  on_disk <- terra::rast(path)
  expect_false(terra::inMemory(on_disk))
  out <- window_regression(y ~ a + b, data = on_disk, radius = 2, n_threads = 1)
  fit <- window_regression(g$responses, g$predictors, radius = 2, n_threads = 1)
  expect_identical(unname(terra::as.matrix(out[["y_slope_a"]], wide = TRUE)), fit$slope$y$a)
})

test_that("a result written to a GeoTIFF reads back unchanged", {
  skip_if_not_installed("terra")
  g <- named_grids(n_rows = 12, n_cols = 9, holes = 0.3)
  responses <- grids_to_raster(g$responses)
  predictors <- grids_to_raster(g$predictors)
  path <- withr::local_tempfile(fileext = ".tif")
  written <- window_regression(responses, predictors, radius = 1, n_threads = 1, filename = path)
  in_memory <- window_regression(responses, predictors, radius = 1, n_threads = 1)
  expect_true(file.exists(path))
  expect_false(terra::inMemory(written))

  read_back <- terra::rast(path)
  expect_identical(names(read_back), names(in_memory))
  expect_true(terra::compareGeom(read_back, responses, crs = TRUE))
  expect_identical(terra::values(read_back), terra::values(in_memory))
  expect_true(any(is.nan(terra::values(read_back))))

  expect_error(
    window_regression(responses, predictors, filename = path),
    class = "quillmar_error_argument", regexp = "`filename` names a file that exists"
  )
  again <- window_regression(responses, predictors, radius = 2, n_threads = 1,
                             filename = path, overwrite = TRUE)
  expect_identical(terra::values(terra::rast(path)), terra::values(
    window_regression(responses, predictors, radius = 2, n_threads = 1)
  ))
})

test_that("rasters that do not fit together are refused", {
  skip_if_not_installed("terra")
  g <- named_grids(n_rows = 6, n_cols = 5)
  responses <- grids_to_raster(g$responses)
  predictors <- grids_to_raster(g$predictors)
  shifted <- terra::shift(predictors, dx = 30)
  other_crs <- predictors
  terra::crs(other_crs) <- "EPSG:4326"
  fewer_rows <- grids_to_raster(lapply(g$predictors, function(x) x[-1, ]))
  cases <- list(
    list(args = list(responses, shifted), message = "^`responses` and `predictors` must share their geometry \\(extent, rows and columns, resolution and CRS\\): "),
    list(args = list(responses, other_crs), message = "^`responses` and `predictors` must share their geometry \\(extent, rows and columns, resolution and CRS\\): "),
    list(args = list(responses, fewer_rows), message = "must share their geometry"),
    list(args = list(responses, g$predictors), message = "must both be SpatRasters or both be matrices .* not a SpatRaster and an object of class <list>"),
    list(args = list(g$responses$y, predictors), message = "must both be SpatRasters or both be matrices"),
    list(args = list(responses, predictors[[c(1, 1)]]), message = "`predictors` must have unique names; repeated: \"a\""),
    list(args = list(y ~ a + d, data = c(responses, predictors)), message = "`data` has no grid named \"d\"; it has \"y\", \"a\", \"b\"")
  )
  for (cs in cases) {
    expect_error(
      do.call("window_regression", cs$args),
      regexp = cs$message, class = "quillmar_error_argument",
      info = cs$message
    )
  }
})

test_that("results land on the cells they belong to", {
  skip_if_not_installed("terra")
  # On z = x * y, the least-squares plane over a full symmetric window has
  # slope y0 along x and x0 along y (the x * y term is orthogonal to 1, x and
  # y there), so any flip or shift of the output shows against the
  # coordinates.
  template <- terra::rast(nrows = 7, ncols = 5, xmin = 10, xmax = 15, ymin = 20, ymax = 27)
  x <- terra::init(template, "x")
  y <- terra::init(template, "y")
  z <- x * y
  names(z) <- "z"
  coordinates <- c(x, y)
  names(coordinates) <- c("x", "y")
  out <- window_regression(z, coordinates, radius = 1, n_threads = 1)
  interior <- function(r) terra::as.matrix(r, wide = TRUE)[2:6, 2:4]
  expect_equal(interior(out[["z_slope_x"]]), interior(y), tolerance = 1e-9)
  expect_equal(interior(out[["z_slope_y"]]), interior(x), tolerance = 1e-9)
  expect_equal(interior(out[["n_valid"]]), matrix(9, 5, 3))
  expect_identical(terra::as.matrix(out[["n_valid"]], wide = TRUE)[c(1, 7), c(1, 5)], matrix(4, 2, 2))
})

test_that("a block of raster rows reads as those rows of the grid, in memory and from a file", {
  skip_if_not_installed("terra")
  g <- named_grids(n_rows = 7, n_cols = 5, predictors = "x")
  layer <- grids_to_raster(g$responses)
  file <- withr::local_tempfile(fileext = ".tif")
  on_disk <- terra::writeRaster(layer, file, datatype = "FLT8S")
  for (source in list(layer, on_disk)) {
    info <- if (terra::inMemory(source)) "memory" else "file"
    expect_identical(quillmar:::read_raster_rows(source, 3, 4),
      g$responses$y[3:6, ], info = info)
    expect_identical(quillmar:::read_raster_rows(source, 7, 1),
      g$responses$y[7, , drop = FALSE], info = info)
    expect_identical(quillmar:::raster_to_grids(source),
      list(y = g$responses$y), info = info)
  }
})

test_that("a categorical layer is refused by name in every verb, before any work", {
  skip_if_not_installed("terra")
  skip_if_not_installed("future")
  old_plan <- future::plan(future::sequential)
  withr::defer(future::plan(old_plan))
  fixture <- tile_fixture(8, 9)
  y <- raster_of(fixture$responses)
  x <- raster_of(fixture$predictors)
  cover <- terra::rast(x[[1]])
  terra::values(cover) <- rep(1:3, length.out = terra::ncell(cover))
  levels(cover) <- data.frame(id = 1:3, cover = c("water", "open", "forest"))
  names(cover) <- "cover"
  with_cover <- c(x, cover)
  data <- c(y, with_cover)
  dir <- withr::local_tempdir()
  # A factor layer keeps its classes in a GeoTIFF: from a file too.
  data_file <- file.path(dir, "data.tif")
  terra::writeRaster(data, data_file)
  expect_true(terra::is.factor(terra::rast(data_file))[[4]])
  output <- file.path(dir, "fit.tif")
  y_cover <- cover
  names(y_cover) <- "y1"
  fit <- window_regression(y, x, radius = 1, n_threads = 1)
  multiscale <- window_regression_multiscale(y, x,
    radii = c("(Intercept)" = 2, x1 = 2, x2 = 2), n_threads = 1
  )
  newdata <- x
  newdata[[1]] <- cover
  names(newdata) <- names(x)

  cases <- list(
    list(label = "window_regression() predictor", arg = "predictors",
      run = function() window_regression(y, with_cover, n_threads = 1)),
    list(label = "window_regression() response", arg = "responses",
      run = function() window_regression(y_cover, x, n_threads = 1)),
    list(label = "window_regression() formula", arg = "data",
      run = function() window_regression(y1 ~ x1 + cover, data = data,
        n_threads = 1)),
    list(label = "window_regression() formula with a dot", arg = "data",
      run = function() window_regression(y1 ~ ., data = data, n_threads = 1)),
    list(label = "window_regression_tiles() predictor", arg = "predictors",
      run = function() window_regression_tiles(y, with_cover, output)),
    list(label = "window_regression_tiles() formula on a file", arg = "data",
      run = function() window_regression_tiles(y1 ~ x2 + cover,
        data = data_file, filename = output)),
    list(label = "select_radius() predictor", arg = "predictors",
      run = function() select_radius(y, with_cover, radii = 1:2,
        n_threads = 1)),
    list(label = "select_radius() formula on a file", arg = "data",
      run = function() select_radius(y1 ~ cover, data = data_file,
        radii = 1:2, n_threads = 1)),
    list(label = "select_radius() response in tiles", arg = "responses",
      run = function() select_radius(y_cover, x, radii = 1:2, tile_rows = 4,
        n_threads = 1)),
    list(label = "window_regression_multiscale() predictor",
      arg = "predictors",
      run = function() window_regression_multiscale(y, with_cover,
        radii = c("(Intercept)" = 2, x1 = 2, x2 = 2, cover = 2),
        n_threads = 1)),
    list(label = "window_regression_multiscale() formula", arg = "data",
      run = function() window_regression_multiscale(y1 ~ cover + x2,
        data = data, radii = c("(Intercept)" = 2, cover = 2, x2 = 2),
        n_threads = 1)),
    list(label = "window_predict() newdata", arg = "newdata",
      run = function() window_predict(fit, newdata)),
    list(label = "predict() newdata", arg = "newdata",
      run = function() predict(fit, newdata)),
    list(label = "predict() newdata of a multiscale fit", arg = "newdata",
      run = function() predict(multiscale, newdata))
  )
  for (cs in cases) {
    err <- expect_error(cs$run(), class = "quillmar_error_categorical",
      info = cs$label
    )
    message <- conditionMessage(err)
    expect_match(message, sprintf("`%s` has categorical layer", cs$arg),
      fixed = TRUE, info = cs$label
    )
    expect_match(message, "water, open, forest", fixed = TRUE,
      info = cs$label
    )
    expect_match(message, "terra::segregate()", fixed = TRUE,
      info = cs$label
    )
    expect_s3_class(err, "quillmar_error")
  }
  expect_false(file.exists(output))
  # A factor layer the call does not use is no obstacle, and its
  # indicators fit as any layers do.
  unused <- window_regression(y1 ~ x1 + x2, data = data, n_threads = 1)
  expect_equal(terra::values(unused), terra::values(fit))
  indicators <- terra::segregate(cover)
  names(indicators) <- c("water", "open", "forest")
  expect_s4_class(
    window_regression(y, c(x, indicators[[2:3]]), radius = 2, n_threads = 1),
    "SpatRaster"
  )
})
