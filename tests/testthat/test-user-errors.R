# What a new user meets in the first hour: each mistake stops the call with a
# class and a message that says what to do, before any work.

skip_if_not_installed("terra")
skip_if_not_installed("future")
skip_if_not_installed("progressr")

test_that("first-hour mistakes give a classed error that says what to do", {
  old_plan <- future::plan(future::sequential)
  withr::defer(future::plan(old_plan))
  fixture <- tile_fixture(9, 6)
  y <- raster_of(fixture$responses)
  unnamed_layer <- function(grid) terra::rast(grid, crs = "EPSG:32633")
  # Two unnamed single-layer rasters joined with c(): both layers "lyr.1".
  same_names <- c(
    unnamed_layer(fixture$predictors$x1), unnamed_layer(fixture$predictors$x2)
  )
  data <- c(y, same_names)
  no_valid <- fixture
  no_valid$responses$y1[] <- NA
  dir <- withr::local_tempdir()
  output <- file.path(dir, "fit.tif")
  # The tiled call on good grids with writer options `...`.
  tiles_with <- function(...) {
    function() {
      window_regression_tiles(y, raster_of(fixture$predictors), output, ...)
    }
  }

  cases <- list(
    list(
      label = "window_regression(): layers named alike by c()",
      run = function() window_regression(y, same_names),
      class = "quillmar_error_argument",
      message = "names(predictors) <- c(\"lyr.1\", \"lyr.1_1\")"
    ),
    list(
      label = "window_regression_tiles(): layers named alike by c()",
      run = function() window_regression_tiles(y, same_names, output),
      class = "quillmar_error_argument",
      message = "names(predictors) <- c("
    ),
    list(
      label = "formula with data whose layers are named alike",
      run = function() window_regression(y1 ~ ., data = data),
      class = "quillmar_error_argument",
      message = "names(data) <- c("
    ),
    list(
      label = "a compression GDAL cannot apply to doubles",
      run = tiles_with(gdal = "COMPRESS=JPEG"),
      class = "quillmar_error_output_file",
      message = "COMPRESS=JPEG"
    ),
    list(
      label = "a creation option value GDAL refuses",
      run = tiles_with(gdal = "PREDICTOR=9"),
      class = "quillmar_error_output_file",
      message = "PREDICTOR=9"
    ),
    list(
      label = "an unknown data type",
      run = tiles_with(datatype = "FLT99"),
      class = "quillmar_error_argument",
      message = "FLT99"
    ),
    list(
      label = "window_regression(): no cell finite in every grid",
      run = function() {
        window_regression(no_valid$responses, no_valid$predictors)
      },
      class = "quillmar_error_no_finite_cells",
      message = "No cell is finite in every response and predictor grid"
    ),
    list(
      label = "window_regression_tiles(): no cell finite in every grid",
      run = function() {
        window_regression_tiles(raster_of(no_valid$responses),
          raster_of(no_valid$predictors), output,
          tile_rows = 2
        )
      },
      class = "quillmar_error_no_finite_cells",
      message = "No cell is finite in every response and predictor grid"
    )
  )
  for (cs in cases) {
    expect_error(cs$run(), cs$message, fixed = TRUE, class = cs$class,
      info = cs$label
    )
    expect_false(file.exists(output), info = cs$label)
  }
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE), character())
})

test_that("default names never collide with names the user gave", {
  g <- named_grids(predictors = c("a", "b", "c"))
  cases <- list(
    list(predictors = list(x2 = g$predictors$a, g$predictors$b),
      expected = c("x2", "x3")),
    list(predictors = list(g$predictors$a, x1 = g$predictors$b),
      expected = c("x2", "x1")),
    list(predictors = list(g$predictors$a, g$predictors$b, x2 = g$predictors$c),
      expected = c("x1", "x3", "x2")),
    list(predictors = list(g$predictors$a, g$predictors$b),
      expected = c("x1", "x2"))
  )
  for (cs in cases) {
    fit <- window_regression(g$responses, cs$predictors, n_threads = 1)
    expect_identical(names(fit$slope$y), cs$expected,
      info = paste(cs$expected, collapse = " ")
    )
  }
})

test_that("plot() of a fit without a fitted cell says so once", {
  g <- named_grids(n_rows = 4, n_cols = 4)
  expect_warning(
    fit <- window_regression(g$responses, g$predictors,
      radius = 0, n_threads = 1
    ),
    class = "quillmar_warning_no_fit"
  )
  expect_true(all(is.nan(fit$intercept$y)))
  path <- withr::local_tempfile(fileext = ".png")
  grDevices::png(path)
  withr::defer(grDevices::dev.off())
  warnings <- list()
  withCallingHandlers(
    plot(fit),
    warning = function(w) {
      warnings[[length(warnings) + 1]] <<- w
      invokeRestart("muffleWarning")
    }
  )
  expect_length(warnings, 1)
  expect_s3_class(warnings[[1]], "quillmar_warning_no_fit")
  expect_match(conditionMessage(warnings[[1]]), "No cell of `y` was fitted")
})

test_that("a misspelt argument of any verb is refused by name with the nearest argument", {
  local_sequential_plan()
  fixture <- tile_fixture(8, 6)
  y <- raster_of(fixture$responses)
  x <- raster_of(fixture$predictors)
  grids <- list(y = fixture$responses$y1, x1 = fixture$predictors$x1)
  matrix_fit <- window_regression(grids["y"], grids["x1"], n_threads = 1)
  output <- file.path(withr::local_tempdir(), "out.tif")
  local_package_function("fit_grids", function(...) stop("work was started"))
  cases <- list(
    list(verb = "window_regression", given = "na_policy", nearest = "na.policy",
      run = function() window_regression(y, x, na_policy = "omit")),
    list(verb = "window_regression", given = "thread", nearest = "n_threads",
      run = function() window_regression(y, x, thread = 2)),
    list(verb = "window_regression_tiles", given = "na_policy",
      nearest = "na.policy",
      run = function() window_regression_tiles(y, x, output, na_policy = "omit")),
    list(verb = "window_regression_multiscale", given = "max_iters",
      nearest = "max_iter",
      run = function() window_regression_multiscale(y, x, max_iters = 3)),
    list(verb = "window_predict", given = "na_policy", nearest = "na.policy",
      run = function() window_predict(matrix_fit, grids["x1"], na_policy = "omit")),
    list(verb = "window_predict", given = "file_type", nearest = "filetype",
      run = function() predict(matrix_fit, grids["x1"], file_type = "COG")),
    list(verb = "select_radius", given = "n_thread", nearest = "n_threads",
      run = function() select_radius(y, x, radii = 1:2, n_thread = 1)),
    list(verb = "as_spatraster", given = "file_name", nearest = "filename",
      run = function() as_spatraster(matrix_fit, y, file_name = output)),
    list(verb = "window_regression", given = "zebra", nearest = NA,
      run = function() window_regression(y, x, zebra = 1))
  )
  for (cs in cases) {
    info <- paste(cs$verb, cs$given)
    error <- expect_error(cs$run(), class = "quillmar_error_unknown_argument",
      info = info
    )
    expect_match(conditionMessage(error),
      sprintf("`%s` is not an argument of `%s()`", cs$given, cs$verb),
      fixed = TRUE, info = info
    )
    expected <- if (is.na(cs$nearest)) {
      "; it takes `responses`, `predictors`"
    } else {
      sprintf("did you mean `%s`?", cs$nearest)
    }
    expect_match(conditionMessage(error), expected, fixed = TRUE, info = info)
  }
})
