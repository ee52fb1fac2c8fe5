# Raster fits are SpatRasters and fits: the generics of a fit on them, in
# memory and read back from a file.

skip_if_not_installed("terra")

raster_fit_fixture <- function() {
  g <- named_grids(n_rows = 8, n_cols = 10, responses = "y",
    predictors = c("a", "b"))
  list(
    grids = g,
    responses = grids_to_raster(g$responses),
    predictors = grids_to_raster(g$predictors)
  )
}

test_that("every generic of a fit works on a raster fit, also one read back from a GeoTIFF", {
  fx <- raster_fit_fixture()
  path <- withr::local_tempfile(fileext = ".tif")
  in_memory <- window_regression(fx$responses, fx$predictors, radius = 2,
    n_threads = 1, inference = TRUE, p_adjust = "holm"
  )
  written <- window_regression(fx$responses, fx$predictors, radius = 2,
    n_threads = 1, inference = TRUE, p_adjust = "holm", filename = path
  )
  read_back <- as_window_fit(terra::rast(path))
  matrix_fit <- window_regression(fx$grids$responses, fx$grids$predictors,
    radius = 2, n_threads = 1, inference = TRUE, p_adjust = "holm"
  )
  matrix_fitted <- window_predict(matrix_fit, fx$grids$predictors)$y
  as_grid <- function(layer) terra::as.matrix(layer, wide = TRUE)

  fits <- list(
    "in memory" = in_memory, "written" = written, "read back" = read_back
  )
  for (label in names(fits)) {
    fit <- fits[[label]]
    expect_s4_class(fit, "quillmar_raster_fit")
    expect_true(inherits(fit, "SpatRaster"), info = label)
    expect_identical(fit@settings$radius, 2L, info = label)
    expect_identical(fit@settings$p_adjust, "holm", info = label)
    expect_identical(fit@settings$predictors, c("a", "b"), info = label)
    cases <- list(
      list(generic = "print", run = function() {
        expect_output(print(fit), "window radius 2", info = label)
      }),
      list(generic = "summary", run = function() {
        s <- summary(fit)
        expect_s3_class(s, "summary.quillmar_fit")
        expect_identical(s$statistics, summary(matrix_fit)$statistics,
          info = label
        )
      }),
      list(generic = "coef", run = function() {
        coefficients <- coef(fit)$y
        expect_identical(names(coefficients), c("(Intercept)", "a", "b"))
        expect_identical(as_grid(coefficients[["b"]]), matrix_fit$slope$y$b,
          info = label
        )
      }),
      list(generic = "predict", run = function() {
        expect_identical(
          terra::values(predict(fit, fx$predictors)),
          terra::values(window_predict(fit, fx$predictors)),
          info = label
        )
      }),
      list(generic = "fitted", run = function() {
        expect_equal(as_grid(fitted(fit, fx$predictors)), matrix_fitted,
          info = label
        )
      }),
      list(generic = "residuals", run = function() {
        expect_equal(
          as_grid(residuals(fit, fx$responses, fx$predictors)),
          fx$grids$responses$y - matrix_fitted,
          info = label
        )
      }),
      list(generic = "plot", run = function() {
        withr::local_pdf(NULL)
        expect_identical(plot(fit, statistics = c("slope", "p_value")), fit,
          info = label
        )
      }),
      list(generic = "terra functions", run = function() {
        expect_identical(terra::nlyr(fit[[1:2]]), 2)
        expect_equal(dim(terra::values(fit)), c(80, terra::nlyr(fit)))
        copy <- withr::local_tempfile(fileext = ".tif")
        expect_true(inherits(terra::writeRaster(fit, copy), "SpatRaster"))
      })
    )
    for (cs in cases) {
      cs$run()
    }
  }
})

test_that("confint() of a raster fit gives the raster limits", {
  skip_if_not(exists("raster_confint", asNamespace("quillmar")))
  fx <- raster_fit_fixture()
  fit <- window_regression(fx$responses, fx$predictors, radius = 2,
    n_threads = 1, inference = TRUE
  )
  expect_identical(
    terra::values(confint(fit)),
    terra::values(quillmar:::raster_confint(fit, NULL, 0.95))
  )
})

test_that("a fit's record survives a file in another format, and a file without one gives unknown settings", {
  fx <- raster_fit_fixture()
  netcdf <- withr::local_tempfile(fileext = ".nc")
  suppressWarnings(window_regression(fx$responses, fx$predictors, radius = 3,
    min_variance = 0.25, n_threads = 1, filename = netcdf
  ))
  fit <- as_window_fit(suppressWarnings(terra::rast(netcdf)))
  expect_identical(fit@settings$radius, 3L)
  expect_identical(fit@settings$min_variance, 0.25)
  expect_identical(names(fit)[1:2], c("y_intercept", "y_slope_a"))

  plain <- withr::local_tempfile(fileext = ".tif")
  terra::writeRaster(fit, plain)
  unknown <- as_window_fit(terra::rast(plain))
  expect_identical(unknown@settings$radius, NA_integer_)
  expect_output(print(unknown), "window radius NA")
  # A subset of a fit's layers keeps the class but is no fit: it prints,
  # summarises and plots as terra does.
  expect_output(print(fit[[1]]), "^class")
  withr::local_pdf(NULL)
  expect_no_error(terra::plot(fit[[1:2]]))
  expect_no_error(plot(fit[[1]]))
  expect_no_error(summary(fit[[1]]))
})

test_that("na.policy = \"omit\" is the default fit with NaN at cells that are not valid", {
  g <- named_grids(n_rows = 9, n_cols = 11, holes = 0.2)
  g$predictors$b[2, 3] <- NA
  all <- window_regression(g$responses, g$predictors, radius = 2, n_threads = 1,
    inference = TRUE
  )
  omit <- window_regression(g$responses, g$predictors, radius = 2, n_threads = 1,
    inference = TRUE, na.policy = "omit"
  )
  valid <- is.finite(g$responses$y) & is.finite(g$predictors$a) &
    is.finite(g$predictors$b)
  expected <- rapply(unclass(all), function(grid) {
    grid[!valid] <- NaN
    grid
  }, classes = "matrix", how = "replace")
  attributes(expected) <- NULL
  got <- unclass(omit)
  attributes(got) <- NULL
  expect_identical(got, expected)
  # Cells outside the data had fits under "all": the policy changes them.
  expect_true(any(!is.nan(all$intercept$y[!valid])))
  share <- sum(!is.nan(omit$intercept$y)) / sum(valid)
  expect_output(print(omit), sprintf("%.1f%% of valid cells", 100 * share))
  expect_output(print(all), "of cells")

  skip_if_not_installed("terra")
  raster_omit <- window_regression(grids_to_raster(g$responses),
    grids_to_raster(g$predictors), radius = 2, n_threads = 1,
    na.policy = "omit"
  )
  expect_identical(raster_omit@settings$na_policy, "omit")
  expect_identical(
    terra::as.matrix(raster_omit[["y_intercept"]], wide = TRUE),
    omit$intercept$y
  )
})

test_that("a fit computed from, or whose file was replaced, is not taken for the fit", {
  fx <- raster_fit_fixture()
  field <- multiscale_field(n_rows = 10, n_cols = 9)
  field_raster <- grids_to_raster(c(field$responses, field$predictors))
  dir <- withr::local_tempdir()
  kinds <- list(
    list(kind = "single radius", fit = function(radius, file) {
      window_regression(fx$responses, fx$predictors, radius = radius,
        n_threads = 1, filename = file, overwrite = TRUE)
    }, radius = function(fit) fit@settings$radius, newdata = fx$predictors),
    list(kind = "multiscale", fit = function(radius, file) {
      window_regression_multiscale(y ~ x1 + x2, data = field_raster,
        radii = c("(Intercept)" = radius, x1 = radius, x2 = radius),
        n_threads = 1, filename = file, overwrite = TRUE)
    }, radius = function(fit) fit@settings$radii$y[["x1"]],
    newdata = field_raster[[c("x1", "x2")]])
  )
  for (k in kinds) {
    file <- file.path(dir, paste0(k$kind, ".tif"))
    fit <- k$fit(2, file)
    expect_identical(k$radius(fit), 2L, info = k$kind)
    # Arithmetic keeps the class and the layer names, not the fit.
    doubled <- fit * 2
    expect_error(coef(doubled), class = "quillmar_error_argument",
      info = k$kind)
    expect_false(grepl("summary.quillmar", class(summary(doubled))[[1]]),
      info = k$kind)
    expect_false(any(grepl("radius|radii", capture.output(print(doubled)))),
      info = k$kind)

    # The same file name, another fit: the first object's record no longer
    # describes its file.
    other <- file.path(dir, paste0(k$kind, "-other.tif"))
    k$fit(5, other)
    expect_true(file.rename(other, file), info = k$kind)
    changed <- list(
      coef = function() coef(fit),
      summary = function() summary(fit),
      plot = function() {
        withr::local_pdf(NULL)
        plot(fit)
      },
      predict = function() predict(fit, k$newdata)
    )
    for (generic in names(changed)) {
      expect_error(changed[[generic]](), class = "quillmar_error_fit_changed",
        info = paste(k$kind, generic))
    }
    expect_output(print(fit), "changed\\s+since\\s+this\\s+fit\\s+was\\s+read",
      info = k$kind)
    again <- as_window_fit(fit)
    expect_identical(k$radius(again), 5L, info = k$kind)
    expect_identical(k$radius(as_window_fit(terra::rast(file))), 5L,
      info = k$kind)
    expect_no_error(coef(again))
  }
})

test_that("a fit file replaced while its record is read is read again", {
  fx <- raster_fit_fixture()
  dir <- withr::local_tempdir()
  file <- file.path(dir, "fit.tif")
  other <- file.path(dir, "other.tif")
  window_regression(fx$responses, fx$predictors, radius = 2, n_threads = 1,
    filename = file)
  newer <- window_regression(fx$responses, fx$predictors, radius = 3,
    n_threads = 1, filename = other)
  expected <- terra::values(newer)
  # Another process's writer renames its file over this one just after the
  # single-radius record (the second metadata read) was read.
  reads <- 0
  read_metadata <- quillmar:::read_file_metadata
  local_package_function("read_file_metadata", function(path) {
    items <- read_metadata(path)
    reads <<- reads + 1
    if (reads == 2) {
      file.rename(other, file)
    }
    items
  })
  fit <- as_window_fit(terra::rast(file))
  expect_identical(fit@settings$radius, 3L)
  expect_equal(terra::values(fit), expected)
  expect_no_error(coef(fit))
})

test_that("summary() of a window of a fit's file counts the window's own cells", {
  # Half the cells are gaps, so the file's count of valid cells (about 100)
  # is below the cells of the large window and above those of the small one.
  g <- named_grids(n_rows = 16, n_cols = 12, holes = 0.5, seed = 4)
  path <- withr::local_tempfile(fileext = ".tif")
  window_regression(grids_to_raster(g$responses),
    grids_to_raster(g$predictors), radius = 1, n_threads = 1,
    na.policy = "omit", filename = path
  )
  whole <- terra::rast(path)
  e <- as.vector(terra::ext(whole))
  windows <- list(
    small = terra::ext(e[[1]], e[[1]] + 30 * 4, e[[3]], e[[3]] + 30 * 5),
    large = terra::ext(e[[1]], e[[1]] + 30 * 12, e[[3]], e[[3]] + 30 * 13)
  )
  for (label in names(windows)) {
    r <- terra::rast(path)
    terra::window(r) <- windows[[label]]
    expected <- terra::crop(whole[["y_intercept"]], windows[[label]])
    expected_share <- mean(!is.nan(terra::values(expected)))
    expect_no_warning(fit <- as_window_fit(r), class = "quillmar_warning_record")
    s <- summary(fit)
    expect_identical(fit@settings$radius, 1L, info = label)
    expect_identical(s$fitted_of, "cells", info = label)
    expect_equal(unname(s$fitted), expected_share, info = label)
  }
})
