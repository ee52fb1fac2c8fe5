# Degenerate and wrong calls: each gives a condition of its own class.

test_that("degenerate and wrong calls give the condition of their class", {
  g <- named_grids()
  constant <- g
  constant$predictors$b[] <- 3
  all_missing <- g
  all_missing$predictors$b[] <- NA
  fit <- window_regression(g$responses, g$predictors, n_threads = 1)
  # A predictor that steps once across the grid and hardly varies on either
  # side: windows off the step get slopes far steeper than the data.
  near_constant <- g
  step <- 10 * (col(g$predictors$b) > 4)
  near_constant$predictors$b <- step + withr::with_seed(
    2, 1e-3 * matrix(stats::rnorm(length(step)), nrow(step))
  )
  skip_if_not_installed("terra")
  raster_y <- grids_to_raster(g$responses)
  raster_x <- grids_to_raster(g$predictors)
  shifted_x <- terra::shift(raster_x, dx = 30)
  other_crs_x <- raster_x
  terra::crs(other_crs_x) <- "EPSG:32634"
  no_crs_x <- raster_x
  terra::crs(no_crs_x) <- ""
  lonlat <- function(grids) {
    raster <- terra::rast(lapply(grids, terra::rast, extent = c(10, 19, 40, 47),
      crs = "EPSG:4326"))
    names(raster) <- names(grids)
    raster
  }

  cases <- list(
    list(
      label = "radius 0 with predictors: nothing can be fitted",
      run = function() window_regression(g$responses, g$predictors, radius = 0),
      class = "quillmar_warning_no_fit", type = "warning",
      message = "holds at most 1 cells"
    ),
    list(
      label = "a constant predictor",
      run = function() window_regression(constant$responses, constant$predictors),
      class = "quillmar_warning_no_fit", type = "warning",
      message = "\"b\" is constant"
    ),
    list(
      label = "a window that covers the whole grid (radius in map units)",
      run = function() window_regression(g$responses, g$predictors, radius = 1000),
      class = "quillmar_warning_global_window", type = "warning",
      message = "counts cells, not map units"
    ),
    list(
      label = "p_adjust without inference",
      run = function() {
        window_regression(g$responses, g$predictors, p_adjust = "BH")
      },
      class = "quillmar_error_inference_needed", type = "error",
      message = "refit with `inference = TRUE"
    ),
    list(
      label = "plot() of p-values of a fit without inference",
      run = function() {
        withr::local_pdf(NULL)
        plot(fit, statistics = "p_value")
      },
      class = "quillmar_error_inference_needed", type = "error",
      message = "refit with `inference = TRUE`"
    ),
    list(
      label = "an unknown na.policy",
      run = function() window_regression(g$responses, g$predictors, na.policy = "drop"),
      class = "quillmar_error_argument", type = "error",
      message = "`na.policy` must be one of"
    ),
    list(
      label = "a grid without a finite cell is named",
      run = function() window_regression(all_missing$responses, all_missing$predictors),
      class = "quillmar_error_no_finite_cells", type = "error",
      message = "`predictors\\$b` has no finite cell"
    ),
    list(
      label = "rasters on shifted extents: the fix is resample()",
      run = function() window_regression(raster_y, shifted_x),
      class = "quillmar_error_geometry", type = "error",
      message = "They differ in extent; .*terra::resample\\(predictors, responses\\)"
    ),
    list(
      label = "rasters in other CRSs: the fix is project()",
      run = function() window_regression(raster_y, other_crs_x),
      class = "quillmar_error_geometry", type = "error",
      message = "coordinate reference system.*terra::project\\(predictors, responses\\)"
    ),
    list(
      label = "predictors without a CRS: the fix is to set it, not project()",
      run = function() window_regression(raster_y, no_crs_x),
      class = "quillmar_error_geometry", type = "error",
      message = "`predictors` has no CRS, so it cannot be projected.*`terra::crs\\(predictors\\) <- terra::crs\\(responses\\)`"
    ),
    list(
      label = "window_regression_tiles() without filename",
      run = function() window_regression_tiles(raster_y, raster_x),
      class = "quillmar_error_argument", type = "error",
      message = "^`filename` is missing, with no default.*`window_regression\\(\\)`"
    ),
    list(
      label = "longitude and latitude",
      run = function() {
        rlang::local_options(rlib_warning_verbosity = "verbose")
        window_regression(lonlat(g$responses), lonlat(g$predictors))
      },
      class = "quillmar_warning_lonlat", type = "warning",
      message = "cells of\\s+degrees"
    ),
    list(
      label = "a raster fit's generic on a subset of its layers",
      run = function() coef(window_regression(raster_y, raster_x)[[1:2]]),
      class = "quillmar_error_argument", type = "error",
      message = "no longer a whole fit"
    ),
    list(
      label = "as_window_fit() of a raster without a fit's layers",
      run = function() as_window_fit(raster_x),
      class = "quillmar_error_argument", type = "error",
      message = "`x` must be a raster made by"
    )
  )
  for (cs in cases) {
    if (cs$type == "warning") {
      expect_warning(cs$run(), class = cs$class, regexp = cs$message,
        info = cs$label
      )
    } else {
      expect_error(cs$run(), class = cs$class, regexp = cs$message,
        info = cs$label
      )
    }
  }

  # Near-constant windows: print() and summary() hint at min_variance; a
  # fit of well-spread predictors does not.
  steep <- window_regression(near_constant$responses, near_constant$predictors)
  expect_gte(attr(steep, "steep_share"), 0.01)
  expect_output(print(steep), "min_variance")
  expect_output(print(summary(steep)), "min_variance")
  expect_identical(attr(fit, "steep_share"), 0)
  expect_false(any(grepl("min_variance", capture.output(print(fit)))))
})

test_that("the lon/lat warning is said once a session", {
  skip_if_not_installed("terra")
  g <- named_grids()
  raster <- function(grids) {
    out <- terra::rast(lapply(grids, terra::rast, extent = c(10, 19, 40, 47),
      crs = "EPSG:4326"))
    names(out) <- names(grids)
    out
  }
  rlang::reset_warning_verbosity("quillmar_lonlat")
  expect_warning(window_regression(raster(g$responses), raster(g$predictors)),
    class = "quillmar_warning_lonlat"
  )
  expect_no_warning(window_regression(raster(g$responses), raster(g$predictors)))
})
