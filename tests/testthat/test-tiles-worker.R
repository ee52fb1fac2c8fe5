skip_if_not_installed("terra")

# The work of the fit's step for the tile of rows 4 to 6 of the fixture with
# a halo of `radius`, its layers travelling as grids, as in-memory layers
# do. With `folder`, the tile's rows go to a tile file there.
tile_work <- function(fixture, radius, job, row = 4, n_rows = 3) {
  shape <- dim(fixture$responses[[1]])
  tile <- quillmar:::tiles_plan(shape[[1]], shape[[2]], n_rows, radius)[[
    (row - 1) / n_rows + 1
  ]]
  template <- raster_of(fixture$responses)
  tile$geometry <- quillmar:::tile_geometry(template, tile$row, tile$n_rows)
  layers <- list(
    responses = quillmar:::grid_layer_sources(fixture$responses),
    predictors = quillmar:::grid_layer_sources(fixture$predictors)
  )
  list(
    tile = tile, index = 2L,
    layers = lapply(layers, function(group) {
      lapply(group, quillmar:::tile_layer_for, tile)
    }),
    job = job, progress = NULL
  )
}

fit_job <- function(fixture, radius, folder = NULL,
                    call = quote(window_regression_tiles())) {
  names <- quillmar:::result_layer_names(
    names(fixture$responses), names(fixture$predictors)
  )
  list(
    settings = quillmar:::check_settings(radius, 1, 0, 1, NULL),
    options = quillmar:::check_fit_options(FALSE, "none", FALSE, NULL),
    call = call, if_empty = "nan", folder = folder, layer_names = names,
    write_options = list(datatype = "FLT8S", gdal = "COMPRESS=NONE"),
    whole_raster = FALSE
  )
}

test_that("a tile writes its own rows of the whole fit, where they lie on the raster", {
  fixture <- tile_fixture(10, 4, n_responses = 2)
  template <- raster_of(fixture$responses)
  for (radius in 0:3) {
    folder <- withr::local_tempdir()
    work <- tile_work(fixture, radius, fit_job(fixture, radius, folder))
    partial <- quillmar:::fit_tile_step(work)
    written <- terra::rast(partial$file)
    expect_identical(names(written), work$job$layer_names)
    # Rows 4 to 6 of the raster, cell for cell.
    expect_equal(as.vector(terra::ext(written)),
      as.vector(terra::ext(template[4:6, , drop = FALSE])))
    values <- terra::values(written, mat = TRUE)
    whole <- whole_raster_layers(fixture, radius)
    expected <- vapply(whole, function(layer) as.vector(t(layer[4:6, ])),
      numeric(12))
    expect_false(partial$no_valid_cell, info = paste("radius", radius))
    expect_equal(unname(values), unname(expected), tolerance = 1e-9,
      info = paste("radius", radius)
    )
    expect_identical(values[, ncol(values)], unname(expected[, "n_valid"]),
      info = paste("radius", radius)
    )
    valid <- Reduce(`&`, lapply(c(fixture$responses, fixture$predictors),
      function(g) is.finite(g[4:6, ])
    ))
    expect_identical(partial$valid_cells, sum(valid))
  }
})

test_that("a tile without any valid cell gives NaN in every layer, and says so", {
  fixture <- tile_fixture(10, 4, holes = list(2:8))
  folder <- withr::local_tempdir()
  partial <- quillmar:::fit_tile_step(
    tile_work(fixture, 1, fit_job(fixture, 1, folder))
  )
  expect_true(all(is.na(terra::values(terra::rast(partial$file)))))
  expect_identical(
    partial[c("no_valid_cell", "any_fitted", "any_window", "valid_cells",
      "enp")],
    list(no_valid_cell = TRUE, any_fitted = FALSE, any_window = FALSE,
      valid_cells = 0L, enp = 0)
  )
})

test_that("a tile's own rows alone say whether anything was fitted", {
  # With a variance threshold no window of the whole raster is fitted, but
  # the halo rows' windows, cut short at the tile's edge, are: they belong to
  # the neighbouring tiles, which do not fit them either.
  fixture <- tile_fixture(20, 6)
  job <- fit_job(fixture, 2)
  job$settings$min_variance <- 1.5
  work <- tile_work(fixture, 2, job, row = 8, n_rows = 7)
  partial <- quillmar:::fit_tile_step(work)
  expect_false(partial$any_fitted)
  expect_true(any(!is.nan(partial$fit$intercept$y1)))
  whole <- whole_raster_layers(fixture, 2, min_variance = 1.5)
  expect_true(all(is.nan(whole$y1_intercept)))
})

test_that("a native error in a tile is raised at the call the worker was given", {
  fixture <- tile_fixture(10, 4)
  bad <- fit_job(fixture, 1)
  bad$settings$radius <- -1L
  error <- expect_error(
    quillmar:::fit_tile_step(tile_work(fixture, 1, bad)),
    "radius must not be negative", fixed = TRUE,
    class = "quillmar_error_native"
  )
  expect_identical(error$call, quote(window_regression_tiles()))
})

test_that("a file layer is read by band, an in-memory one from its rows", {
  fixture <- tile_fixture(10, 4, n_predictors = 3)
  file <- withr::local_tempfile(fileext = ".tif")
  stack <- terra::writeRaster(
    raster_of(fixture$predictors), file, datatype = "FLT8S"
  )
  sources <- quillmar:::tiles_layer_sources(c(stack[[3]], raster_of(fixture$responses)))
  expect_identical(sources[[1]], list(file = normalizePath(file), band = 3))
  expect_s4_class(sources[[2]]$raster, "SpatRaster")
  tile <- quillmar:::tiles_plan(10, 4, 3, 2)[[2]]
  travelled <- lapply(sources, quillmar:::tile_layer_for, tile)
  expect_identical(travelled[[1]], sources[[1]])
  expect_identical(travelled[[2]],
    list(grid = fixture$responses$y1[2:8, ], first = 2)
  )
  expect_identical(
    quillmar:::tile_layer_grid(travelled[[1]], tile),
    fixture$predictors$x3[2:8, ]
  )
  # A grid held whole is cut to the rows a tile reads, and not copied for a
  # tile that reads them all.
  whole <- quillmar:::grid_layer_sources(fixture$responses)[[1]]
  expect_identical(quillmar:::tile_layer_for(whole, tile)$grid,
    fixture$responses$y1[2:8, ])
  all_rows <- quillmar:::tiles_plan(10, 4, 10, 2)[[1]]
  expect_identical(quillmar:::tile_layer_for(whole, all_rows), whole)
})

test_that("tiles read a layer with the session's no-data flag, scale and offset, and window", {
  skip_if_not_installed("future")
  skip_if_not_installed("progressr")
  dir <- withr::local_tempdir()
  fixture <- tile_fixture(12, 7, n_predictors = 2, na_share = 0)
  # -9999 marks cells the files do not declare as missing; the session does.
  withr::with_seed(3, {
    flagged <- sample.int(length(fixture$responses$y1), 10)
  })
  fixture$responses$y1[flagged] <- -9999
  fixture$predictors$x1[flagged[1:3] + 1] <- -9999
  response_file <- file.path(dir, "y.tif")
  predictor_file <- file.path(dir, "x.tif")
  terra::writeRaster(raster_of(fixture$responses), response_file,
    datatype = "FLT8S")
  terra::writeRaster(raster_of(fixture$predictors), predictor_file,
    datatype = "FLT8S")
  # Rows 3 to 10 and columns 2 to 6 of the grids.
  part <- terra::ext(raster_of(fixture$responses))
  part <- terra::ext(part[1] + 1, part[2] - 1, part[3] + 2, part[4] - 2)
  cases <- list(
    list(name = "no-data flag", flag = TRUE),
    list(name = "scale and offset of one layer", scoff = TRUE),
    list(name = "window", window = TRUE, flag = TRUE),
    list(name = "all three", flag = TRUE, scoff = TRUE, window = TRUE)
  )
  for (cs in cases) {
    responses <- terra::rast(response_file)
    predictors <- terra::rast(predictor_file)
    if (isTRUE(cs$flag)) {
      terra::NAflag(responses) <- -9999
      terra::NAflag(predictors) <- -9999
    }
    if (isTRUE(cs$scoff)) {
      terra::scoff(predictors) <- rbind(c(1, 0), c(0.5, 30))
    }
    if (isTRUE(cs$window)) {
      terra::window(responses) <- part
      terra::window(predictors) <- part
    }
    expected <- window_regression(responses, predictors, radius = 1)
    got <- window_regression_tiles(responses, predictors,
      file.path(dir, paste0(cs$name, "-fit.tif")), radius = 1, tile_rows = 3
    )
    expect_identical(dim(got), dim(expected), info = cs$name)
    expect_equal(terra::values(got), terra::values(expected),
      tolerance = 1e-10, info = cs$name
    )
    curve <- function(...) {
      suppressWarnings(
        select_radius(responses, predictors, radii = 1:2, ...)$aicc,
        classes = "quillmar_warning_radius_at_edge"
      )
    }
    expect_equal(curve(tile_rows = 3), curve(), tolerance = 1e-9,
      info = cs$name
    )
    # The tiled fit's file, as the predictors' files, is opened by path.
    predicted <- window_predict(got, predictors, na.policy = "all",
      filename = file.path(dir, paste0(cs$name, "-prediction.tif"))
    )
    expect_equal(terra::values(predicted),
      terra::values(window_predict(got, predictors, na.policy = "all")),
      tolerance = 1e-10, info = cs$name
    )
  }
})
