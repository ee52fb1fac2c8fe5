skip_if_not_installed("terra")
skip_if_not_installed("future")
skip_if_not_installed("progressr")

`%||%` <- function(x, y) if (is.null(x)) y else x

# Tile layouts that each stress one place where tiles meet: the halo clipped
# at an edge, the engine's 256-row blocks, tiles empty of valid cells, and a
# window taller than the tile.
tile_cases <- list(
  list(label = "one-row tiles, halo clipped at both edges",
    fixture = tile_fixture(12, 7), radius = 1, tile_rows = 1),
  list(label = "tiles of 4, radius 2",
    fixture = tile_fixture(23, 9), radius = 2, tile_rows = 4),
  list(label = "radius larger than a tile",
    fixture = tile_fixture(20, 6), radius = 5, tile_rows = 2),
  list(label = "radius larger than the raster",
    fixture = tile_fixture(9, 5), radius = 12, tile_rows = 3),
  list(label = "a single tile",
    fixture = tile_fixture(9, 5), radius = 1, tile_rows = 50),
  list(label = "tiles end on a 256-row block edge",
    fixture = tile_fixture(530, 3), radius = 2, tile_rows = 256),
  list(label = "tiles start on a 256-row block edge",
    fixture = tile_fixture(530, 3), radius = 3, tile_rows = 128),
  list(label = "tiles one row short of a block",
    fixture = tile_fixture(530, 3), radius = 1, tile_rows = 255),
  list(label = "tiles one row past a block",
    fixture = tile_fixture(530, 3), radius = 1, tile_rows = 257),
  list(label = "tiles without any valid cell",
    fixture = tile_fixture(24, 5, holes = list(7:17)), radius = 1,
    tile_rows = 2),
  list(label = "two responses, three predictors, stricter fit conditions",
    fixture = tile_fixture(19, 8, n_responses = 2, n_predictors = 3),
    radius = 2, tile_rows = 3, min_residual_df = 4, min_variance = 0.5)
)

run_tile_cases <- function(plan_label, inputs, cases = seq_along(tile_cases)) {
  for (i in cases) {
    cs <- tile_cases[[i]]
    min_residual_df <- cs$min_residual_df %||% 1
    min_variance <- cs$min_variance %||% 0
    reference <- whole_raster_layers(
      cs$fixture, cs$radius, min_residual_df, min_variance
    )
    input <- inputs[[(i - 1) %% length(inputs) + 1]]
    info <- paste0(plan_label, ", ", input, ": ", cs$label)
    # A window that covers the grid from every cell is said, as in memory.
    global <- FALSE
    result <- withCallingHandlers(
      run_tiles(cs$fixture, input,
        radius = cs$radius, tile_rows = cs$tile_rows,
        min_residual_df = min_residual_df, min_variance = min_variance
      ),
      quillmar_warning_global_window = function(w) {
        global <<- TRUE
        invokeRestart("muffleWarning")
      }
    )
    expect_identical(
      global, cs$radius >= max(dim(cs$fixture$responses[[1]])) - 1,
      info = info
    )
    expect_matches_whole_raster(result, reference, info = info)
  }
}

test_that("the NA-only case has a tile with no valid cell in rows or halo", {
  fixture <- tile_cases[[10]]$fixture
  # With tiles of 2 rows and radius 1, the tile of rows 9 and 10 reads rows
  # 8 to 11.
  expect_true(all(is.na(fixture$responses$y1[8:11, ])))
  reference <- whole_raster_layers(fixture, 1)
  expect_true(all(is.nan(reference$n_valid[9:10, ])))
})

test_that("tiles match the whole raster on a sequential plan", {
  old <- future::plan(future::sequential)
  withr::defer(future::plan(old))
  run_tile_cases("sequential", c("memory", "raster_file", "path"))
  # In this process a result and the next tile's regression never overlap,
  # and the tiles are folded in their order.
  order <- expect_tile_order(0L, info = "sequential")
  expect_identical(order, paste("fold", 1:6))
  expect_tile_order(0L, info = "sequential, ENVI", filetype = "ENVI")
})

test_that("tiles match the whole raster on two local worker processes", {
  old <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old))
  # Workers start and load terra once, which dominates; one case of each kind
  # keeps this short.
  run_tile_cases("multisession", c("raster_file", "memory", "path"),
    cases = c(1, 3, 6, 10, 11)
  )
  expect_tile_order(2L, info = "multisession")
  expect_tile_order(2L, input = "path", info = "multisession, files")
  # A single tile goes to a single future per pass: a future without a tile
  # would cost a worker (on a scheduler, a job) for nothing.
  steps <- character()
  start_tile <- quillmar:::tile_future
  local_package_function("tile_future", function(step, work) {
    steps <<- c(steps, step)
    start_tile(step, work)
  })
  fixture <- tile_fixture(11, 4)
  result <- run_tiles(fixture, "path", tile_rows = 20)
  expect_matches_whole_raster(result, whole_raster_layers(fixture, 1),
    info = "multisession, one tile"
  )
  expect_identical(steps, "fit_tile_step")
})

# The tiled results on the plan `set_plan()` sets equal the whole raster's
# and, bit for bit, those of the same tiles on the sequential plan. The
# response is a file and the predictors are held in memory, so that both ways
# a layer reaches a worker are taken; the last of the three tiles is shorter.
expect_tiles_on_plan <- function(set_plan, label) {
  old <- future::plan(future::sequential)
  withr::defer(future::plan(old))
  fixture <- tile_fixture(13, 6)
  dir <- withr::local_tempdir()
  response_file <- file.path(dir, "response.tif")
  terra::writeRaster(
    raster_of(fixture$responses), response_file, datatype = "FLT8S"
  )
  predictors <- raster_of(fixture$predictors)
  predictor_file <- file.path(dir, "predictors.tif")
  terra::writeRaster(predictors, predictor_file, datatype = "FLT8S")
  run <- function(name, predictors) {
    window_regression_tiles(response_file, predictors, file.path(dir, name),
      radius = 2, tile_rows = 5
    )
  }
  sequential <- terra::values(run("sequential.tif", predictors))
  set_plan()
  result <- run("plan.tif", predictors)
  expect_matches_whole_raster(result, whole_raster_layers(fixture, 2),
    info = label
  )
  expect_identical(terra::values(result), sequential, info = label)
  # With every layer in a file, workers open them by name.
  result <- run("plan-files.tif", predictor_file)
  expect_identical(terra::values(result), sequential,
    info = paste(label, "every layer in a file")
  )
}

test_that("tiles on a batchtools plan equal the sequential and whole-raster results", {
  skip_if_not_installed("future.batchtools")
  # batchtools keeps its job files under the working directory otherwise.
  withr::local_options(future.cache.path = withr::local_tempdir())
  expect_tiles_on_plan(function() {
    future::plan(future.batchtools::batchtools_local)
  }, "batchtools_local")
})

test_that("a scheduler gets one job per tile and nothing else", {
  skip_if_not_installed("future.batchtools")
  withr::local_options(future.cache.path = withr::local_tempdir())
  old <- future::plan(future.batchtools::batchtools_local)
  withr::defer(future::plan(old))
  fixture <- tile_fixture(13, 6)
  dir <- withr::local_tempdir()
  response_file <- file.path(dir, "response.tif")
  terra::writeRaster(raster_of(fixture$responses), response_file,
    datatype = "FLT8S"
  )
  predictors <- raster_of(fixture$predictors)
  jobs <- character(0)
  count <- function(name) {
    original <- get(name, envir = asNamespace("quillmar"))
    local_package_function(name, function(step, ...) {
      jobs <<- c(jobs, step)
      original(step, ...)
    }, env = parent.frame())
  }
  count("tile_future")
  count("batch_future")
  # 13 rows in tiles of 5: three tiles. A file of 32-bit floats keeps the
  # slopes at full precision beside the tiles for the steep-slope count,
  # which the main process makes from them.
  cases <- list(
    list(datatype = "FLT8S", label = "64-bit floats"),
    list(datatype = "FLT4S", label = "32-bit floats")
  )
  for (cs in cases) {
    jobs <- character(0)
    result <- window_regression_tiles(response_file, predictors,
      file.path(dir, paste0(cs$datatype, ".tif")),
      radius = 2, tile_rows = 5, datatype = cs$datatype
    )
    expect_identical(jobs, rep("fit_tile_step", 3), info = cs$label)
    expect_s4_class(result, "SpatRaster")
  }
})

test_that("tiles on a cluster of named hosts equal the sequential and whole-raster results", {
  # Workers on "localhost" start as local processes, not through a remote
  # shell: one that fails stands first on the path.
  bin <- withr::local_tempdir()
  writeLines(c("#!/bin/sh", "exit 1"), file.path(bin, "ssh"))
  Sys.chmod(file.path(bin, "ssh"), "755")
  withr::local_envvar(
    PATH = paste(bin, Sys.getenv("PATH"), sep = .Platform$path.sep)
  )
  expect_tiles_on_plan(function() {
    future::plan(future::cluster,
      workers = c("localhost", "localhost"), rscript_libs = .libPaths()
    )
  }, "cluster of localhost")
  # An error in a tile reaches the user with its class and call from a
  # worker process too.
  fixture <- tile_fixture(10, 4)
  tile <- quillmar:::tiles_plan(10, 4, 5, 1)[[1]]
  file <- withr::local_tempfile(fileext = ".tif")
  terra::writeRaster(raster_of(c(fixture$responses, fixture$predictors)),
    file, datatype = "FLT8S"
  )
  layers <- quillmar:::tiles_layer_sources(terra::rast(file))
  job <- list(
    settings = quillmar:::check_settings(1, 1, 0, 1, NULL),
    options = quillmar:::check_fit_options(FALSE, "none", FALSE, NULL),
    call = quote(window_regression_tiles()), if_empty = "nan"
  )
  job$settings$radius <- -1L
  old <- future::plan(future::cluster,
    workers = c("localhost", "localhost"), rscript_libs = .libPaths()
  )
  withr::defer(future::plan(old))
  work <- list(
    tile = tile, index = 1L,
    layers = list(responses = layers[1], predictors = layers[2:3]),
    job = job, progress = NULL
  )
  error <- expect_error(
    future::value(quillmar:::tile_future("fit_tile_step", work)),
    "radius must not be negative", fixed = TRUE,
    class = "quillmar_error_native"
  )
  expect_identical(error$call, quote(window_regression_tiles()))
})

test_that("layers of a multi-band file are read from their own bands", {
  fixture <- tile_fixture(11, 6, n_predictors = 3)
  file <- withr::local_tempfile(fileext = ".tif")
  stack <- terra::writeRaster(
    raster_of(fixture$predictors), file, datatype = "FLT8S"
  )
  # Predictors in another order than the file's bands.
  reordered <- list(fixture$predictors$x3, fixture$predictors$x1)
  names(reordered) <- c("x3", "x1")
  swapped <- list(responses = fixture$responses, predictors = reordered)
  output <- withr::local_tempfile(fileext = ".tif")
  result <- window_regression_tiles(
    raster_of(fixture$responses), stack[[c(3, 1)]], output,
    radius = 1, tile_rows = 3
  )
  expect_matches_whole_raster(result, whole_raster_layers(swapped, 1),
    info = "bands 3 and 1"
  )
})

test_that("the north row of the raster is the first row of the grids", {
  # y = 3 + 2 x near the north edge, y = 3 - x elsewhere: a transposed or
  # flipped read fits the wrong line at the north-west corner.
  x <- matrix(c(1, 4, 2, 8, 5, 7, 3, 6, 9, 2, 5, 1), nrow = 4, byrow = TRUE)
  y <- 3 - x
  y[1:2, ] <- 3 + 2 * x[1:2, ]
  y[2, 3] <- 0
  output <- withr::local_tempfile(fileext = ".tif")
  result <- window_regression_tiles(
    raster_of(list(y = y)), raster_of(list(x = x)), output,
    radius = 1, tile_rows = 1
  )
  corner <- c(x[1, 1], x[1, 2], x[2, 1], x[2, 2])
  fit <- lm.fit(cbind(1, corner), c(y[1, 1], y[1, 2], y[2, 1], y[2, 2]))
  values <- terra::values(result)
  expect_equal(
    unname(values[1, c("y_intercept", "y_slope_x")]),
    unname(fit$coefficients),
    tolerance = 1e-12
  )
  expect_equal(unname(values[1, "n_valid"]), 4)
})

test_that("an existing output file is replaced only on request", {
  fixture <- tile_fixture(6, 5)
  output <- withr::local_tempfile(fileext = ".tif")
  writeLines("not a raster", output)
  responses <- raster_of(fixture$responses)
  predictors <- raster_of(fixture$predictors)
  expect_error(
    window_regression_tiles(responses, predictors, output),
    "set `overwrite = TRUE`", class = "quillmar_error_argument"
  )
  expect_identical(readLines(output), "not a raster")
  result <- window_regression_tiles(
    responses, predictors, output, overwrite = TRUE
  )
  expect_matches_whole_raster(
    result, whole_raster_layers(fixture, 1), info = "overwrite"
  )
})

test_that("bad arguments are refused with a message naming them", {
  fixture <- tile_fixture(6, 5)
  y <- raster_of(fixture$responses)
  x <- raster_of(fixture$predictors)
  y_file <- withr::local_tempfile(fileext = ".tif")
  terra::writeRaster(y, y_file, datatype = "FLT8S")
  output <- withr::local_tempfile(fileext = ".tif")
  twin_names <- x
  names(twin_names) <- c("x", "x")
  cases <- list(
    list(quote(window_regression_tiles(fixture$responses, x, output)),
      "`responses` must be a terra SpatRaster or the paths of raster files, not an object of class <list>"),
    list(quote(window_regression_tiles(y, "no-such-file.tif", output)),
      "`predictors` names files that do not exist"),
    list(quote(window_regression_tiles(y, x[1:5, , drop = FALSE], output)),
      "`responses` and `predictors` must share their geometry"),
    list(quote(window_regression_tiles(y, twin_names, output)),
      "`predictors` must have unique names; repeated: \"x\""),
    list(quote(window_regression_tiles(y, x, output, radius = -1)),
      "`radius` must be a single non-negative whole number, not -1"),
    list(quote(window_regression_tiles(y, x, output, radius = 1.5)),
      "`radius` must be a single non-negative whole number, not 1.5"),
    list(quote(window_regression_tiles(y, x, output, min_residual_df = NA)),
      "`min_residual_df` must be a single non-negative whole number, not NA"),
    list(quote(window_regression_tiles(y, x, output, min_variance = -1)),
      "`min_variance` must be a single non-negative finite number, not -1"),
    list(quote(window_regression_tiles(y, x, output, n_threads = -1)),
      "`n_threads` must be a single non-negative whole number, not -1"),
    list(quote(window_regression_tiles(y, x, output, tile_rows = 0)),
      "`tile_rows` must be a single positive whole number, not 0"),
    list(quote(window_regression_tiles(y, x, output, overwrite = NA)),
      "`overwrite` must be `TRUE` or `FALSE`, not NA"),
    list(quote(window_regression_tiles(y, x, c(output, output))),
      "`filename` must be a single string"),
    list(quote(window_regression_tiles(y, x, "")),
      "`filename` must name the file to write"),
    list(quote(window_regression_tiles(y, x, file.path(output, "out.tif"))),
      "`filename` must be in a directory that exists"),
    list(quote(window_regression_tiles(y_file, x, y_file, overwrite = TRUE)),
      "`filename` must not be one of the input files")
  )
  for (cs in cases) {
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE,
      class = "quillmar_error_argument",
      info = deparse(cs[[1]])
    )
  }
  expect_false(file.exists(output))
})

test_that("n_threads = 0 takes every core available, as in window_regression()", {
  # Holds the cores available to at most 2 on a larger machine.
  withr::local_envvar(`_R_CHECK_LIMIT_CORES_` = "TRUE")
  fixture <- tile_fixture(7, 5)
  result <- run_tiles(fixture, "memory", n_threads = 0, tile_rows = 3)
  expect_matches_whole_raster(
    result, whole_raster_layers(fixture, 1), info = "n_threads = 0"
  )
})

test_that("the error names the user's call", {
  fixture <- tile_fixture(6, 5)
  error <- tryCatch(
    window_regression_tiles(
      raster_of(fixture$responses), raster_of(fixture$predictors),
      withr::local_tempfile(fileext = ".tif"), radius = -1
    ),
    error = identity
  )
  expect_identical(as.character(error$call[[1]]), "window_regression_tiles")
})

test_that("a native error inside a tile reaches the user as from window_regression()", {
  old <- future::plan(future::sequential)
  withr::defer(future::plan(old))
  fixture <- tile_fixture(9, 5)
  local_failing_native_routine()
  output <- withr::local_tempfile(fileext = ".tif")
  from_tiles <- expect_error(
    window_regression_tiles(
      raster_of(fixture$responses), raster_of(fixture$predictors), output,
      tile_rows = 3
    ),
    "radius must not be negative", fixed = TRUE,
    class = "quillmar_error_native"
  )
  from_whole <- expect_error(
    window_regression(fixture$responses, fixture$predictors),
    "radius must not be negative", fixed = TRUE,
    class = "quillmar_error_native"
  )
  expect_identical(class(from_tiles), class(from_whole))
  expect_identical(as.character(from_tiles$call[[1]]), "window_regression_tiles")
  expect_false(file.exists(output))
})
