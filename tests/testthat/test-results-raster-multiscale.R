# Multiscale raster results: a fit with its methods, its record in its file, derived rasters.

multiscale_raster_case <- function() {
  skip_if_not_installed("terra")
  grids <- multiscale_field()
  raster <- grids_to_raster(c(grids$responses, grids$predictors))
  list(grids = grids, raster = raster,
    radii = c("(Intercept)" = 4, x1 = 1, x2 = 8))
}

test_that("a multiscale raster result is a fit with the methods of one", {
  case <- multiscale_raster_case()
  fit <- window_regression_multiscale(y ~ x1 + x2, data = case$raster,
    radii = case$radii, n_threads = 1)
  matrix_fit <- window_regression_multiscale(case$grids$responses,
    case$grids$predictors, radii = case$radii, n_threads = 1)
  expect_s4_class(fit, "quillmar_raster_multiscale")
  expect_true(methods::is(fit, "SpatRaster"))
  expect_output(print(fit), "(Intercept) = 4, x1 = 1, x2 = 8", fixed = TRUE)
  expect_output(print(fit), "converged")
  expect_identical(summary(fit)$radii, summary(matrix_fit)$radii)
  expect_equal(summary(fit)$statistics, summary(matrix_fit)$statistics)
  coefficients <- coef(fit)$y
  expect_identical(names(coefficients), c("(Intercept)", "x1", "x2"))
  expect_equal(terra::as.matrix(coefficients[["x1"]], wide = TRUE),
    matrix_fit$slope$y$x1, ignore_attr = TRUE)
  expect_equal(terra::as.matrix(fitted(fit), wide = TRUE),
    matrix_fit$fitted$y, ignore_attr = TRUE)
  expect_equal(terra::as.matrix(residuals(fit), wide = TRUE),
    matrix_fit$residuals$y, ignore_attr = TRUE)
  withr::local_pdf(NULL)
  expect_invisible(plot(fit))

  # A subset or arithmetic is a plain raster to the methods.
  part <- fit[[1:2]]
  expect_error(coef(part), class = "quillmar_error_argument")
  expect_false(inherits(summary(part), "summary.quillmar_multiscale"))
})

test_that("the record goes into the file and back with as_window_fit()", {
  case <- multiscale_raster_case()
  cases <- list(
    list(extension = ".tif", radii = NULL, candidates = c(1, 3, 6)),
    list(extension = ".tif", radii = case$radii, candidates = NULL),
    list(extension = ".tif", radii = case$radii, candidates = NULL,
      origin = c(x2 = 0.25)),
    list(extension = ".nc", radii = NULL, candidates = c(1, 3, 6))
  )
  for (cs in cases) {
    extension <- cs$extension
    if (extension == ".nc") skip_if_not_installed("ncdf4")
    file <- withr::local_tempfile(fileext = extension)
    fit <- suppressWarnings(window_regression_multiscale(y ~ x1 + x2,
      data = case$raster, radii = cs$radii, candidates = cs$candidates,
      origin = cs$origin, n_threads = 1, filename = file),
      classes = "quillmar_warning_radius_at_edge")
    again <- as_window_fit(terra::rast(file))
    expect_s4_class(again, "quillmar_raster_multiscale")
    expect_identical(again@settings, fit@settings, info = extension)
    expect_identical(again@settings$origin_given,
      c(x1 = FALSE, x2 = !is.null(cs$origin)), info = extension)
    expect_equal(terra::values(again), terra::values(fit), info = extension)
  }
  # Written where a file exists only with `overwrite`, and checked first.
  expect_error(window_regression_multiscale(y ~ x1 + x2, data = case$raster,
    radii = case$radii, filename = file), class = "quillmar_error_argument",
    regexp = "overwrite")
  expect_error(window_regression_multiscale(case$grids$responses,
    case$grids$predictors, radii = case$radii, filename = file),
    class = "quillmar_error_argument", regexp = "filename")
})

test_that("a record that disagrees with the file's layers is not believed", {
  case <- multiscale_raster_case()
  file <- withr::local_tempfile(fileext = ".tif")
  fit <- window_regression_multiscale(y ~ x1 + x2, data = case$raster,
    radii = case$radii, n_threads = 1, filename = file)
  items <- multiscale_metadata(fit@settings)
  layers <- names(fit)
  expect_false(is.null(metadata_multiscale_record(items, layers)))
  bad <- list(
    swapped = replace(items, "QUILLMAR_PREDICTORS", "x2,x1"),
    short_radii = replace(items, "QUILLMAR_RADII", "4,1"),
    negative = replace(items, "QUILLMAR_RADII", "4,-1,8"),
    not_a_number = replace(items, "QUILLMAR_SWEEPS", "many"),
    huge = replace(items, "QUILLMAR_PREDICTORS",
      paste(rep("x", 20000), collapse = ",")),
    missing = items[names(items) != "QUILLMAR_TOL"],
    # Values in range that contradict each other.
    converged_above_tol = replace(items, "QUILLMAR_SCORE",
      sprintf("%.17g", 10 * fit@settings$tol)),
    not_converged_early = replace(
      replace(items, "QUILLMAR_CONVERGED", "FALSE"), "QUILLMAR_SCORE",
      sprintf("%.17g", 10 * fit@settings$tol)
    ),
    radius_not_a_candidate = replace(items, "QUILLMAR_CANDIDATES", "1,4,6"),
    short_origin = replace(items, "QUILLMAR_ORIGIN", "1"),
    origin_not_a_number = replace(items, "QUILLMAR_ORIGIN", "1,east"),
    origin_given_garbled = replace(items, "QUILLMAR_ORIGIN_GIVEN", "TRUE,yes"),
    share_above_1 = replace(items, "QUILLMAR_CONCURVITY", "NA,0,2"),
    short_shares = replace(items, "QUILLMAR_CONCURVITY", "NA,0"),
    half_of_the_scales = items[names(items) != "QUILLMAR_ORIGIN_GIVEN"],
    excluded_not_a_candidate = c(items, QUILLMAR_EXCLUDED = "-;2")
  )
  for (name in names(bad)) {
    expect_null(metadata_multiscale_record(bad[[name]], layers), info = name)
  }
  # A file written before origins were recorded still has its record.
  older <- items[!names(items) %in% c("QUILLMAR_ORIGIN",
    "QUILLMAR_ORIGIN_GIVEN", "QUILLMAR_CONCURVITY")]
  record <- metadata_multiscale_record(older, layers)
  expect_identical(record$radii, fit@settings$radii)
  expect_null(record$origin)
  expect_output(print(as_raster_multiscale(fit, record)), "converged")

  # Not converged after `max_iter` sweeps at a score above `tol` is sound.
  stopped <- replace(replace(replace(items, "QUILLMAR_CONVERGED", "FALSE"),
    "QUILLMAR_SCORE", sprintf("%.17g", 10 * fit@settings$tol)),
    "QUILLMAR_MAX_ITER", items[["QUILLMAR_SWEEPS"]])
  expect_false(is.null(metadata_multiscale_record(stopped, layers)))
  expect_false(is.null(metadata_multiscale_record(
    replace(items, "QUILLMAR_CANDIDATES", "1,4,8"), layers
  )))

  # Inference items: spreads and counts are never negative.
  inference <- c(QUILLMAR_ENP = "1,2,3", QUILLMAR_ENP_SE = "0.1,0.1,0.1",
    QUILLMAR_DF = "50", QUILLMAR_SIGMA = "0.2", QUILLMAR_AICC = "10")
  terms <- c("(Intercept)", "x1", "x2")
  expect_false(is.null(metadata_multiscale_inference(inference, "y", terms)))
  negative <- list(
    sigma = replace(inference, "QUILLMAR_SIGMA", "-0.2"),
    enp_se = replace(inference, "QUILLMAR_ENP_SE", "0.1,-0.1,0.1"),
    df = replace(inference, "QUILLMAR_DF", "-50"),
    enp = replace(inference, "QUILLMAR_ENP", "1,-2,3")
  )
  for (name in names(negative)) {
    expect_null(metadata_multiscale_inference(negative[[name]], "y", terms),
      info = name)
  }
})

test_that("a dropped multiscale record warns and leaves a fit of unknown radii", {
  case <- multiscale_raster_case()
  file <- withr::local_tempfile(fileext = ".tif")
  fit <- window_regression_multiscale(y ~ x1 + x2, data = case$raster,
    radii = case$radii, n_threads = 1, filename = file)
  # A side-car's metadata comes before the file's own: a converged record
  # at a score of change above its `tol`.
  items <- multiscale_metadata(fit@settings)
  items[["QUILLMAR_SCORE"]] <- sprintf("%.17g", 10 * fit@settings$tol)
  aux <- paste0(file, ".aux.xml")
  writeLines(c(
    "<PAMDataset>", "  <Metadata>",
    sprintf("    <MDI key=\"%s\">%s</MDI>", names(items), items),
    "  </Metadata>", "</PAMDataset>"
  ), aux)
  expect_warning(again <- as_window_fit(terra::rast(file)),
    class = "quillmar_warning_record", regexp = "above `tol`")
  expect_s4_class(again, "quillmar_raster_multiscale")
  expect_identical(again@settings$radii$y,
    c("(Intercept)" = NA_integer_, x1 = NA_integer_, x2 = NA_integer_))
  expect_output(print(again), "radii:\\s+unknown")
  expect_equal(terra::values(coef(again)$y), terra::values(coef(fit)$y))
  expect_s3_class(summary(again), "summary.quillmar_multiscale")
})

test_that("multiscale prediction: fitted at the fit's predictors, resampled coefficients elsewhere", {
  case <- multiscale_raster_case()
  fit <- window_regression_multiscale(y ~ x1 + x2, data = case$raster,
    radii = case$radii, n_threads = 1)
  matrix_fit <- window_regression_multiscale(case$grids$responses,
    case$grids$predictors, radii = case$radii, n_threads = 1)
  valid <- is.finite(matrix_fit$fitted$y)

  # At the fit's own predictors, the fitted values; matrix and raster alike.
  own <- window_predict(matrix_fit, case$grids$predictors, na.policy = "all")$y
  expect_equal(own[valid], matrix_fit$fitted$y[valid], tolerance = 1e-12)
  expect_identical(
    predict(matrix_fit, case$grids$predictors, na.policy = "all")$y, own
  )
  on_grid <- predict(fit, case$raster[[c("x1", "x2")]], na.policy = "all")
  expect_equal(terra::as.matrix(on_grid, wide = TRUE)[valid],
    matrix_fit$fitted$y[valid], tolerance = 1e-12)
  # With the residuals added back, the response itself.
  corrected <- window_predict(fit, case$raster[[c("x1", "x2")]],
    residual_correction = TRUE, na.policy = "all")
  expect_equal(terra::as.matrix(corrected, wide = TRUE)[valid],
    case$grids$responses$y[valid], tolerance = 1e-12)

  # On a grid twice as fine: the resampled coefficients times the new
  # predictors, plus the resampled residuals with the correction.
  fine <- terra::disagg(case$raster[[c("x1", "x2")]], 2)
  fine <- fine + terra::init(fine, "x") / 100
  names(fine) <- c("x1", "x2")
  coefficients <- terra::resample(coef(fit)$y, fine[[1]], method = "bilinear")
  expected <- coefficients[[1]] + coefficients[[2]] * fine[["x1"]] +
    coefficients[[3]] * fine[["x2"]]
  expect_equal(terra::values(window_predict(fit, fine, na.policy = "all")),
    terra::values(expected), ignore_attr = TRUE, tolerance = 1e-12)
  residual <- terra::resample(residuals(fit), fine[[1]], method = "bilinear")
  expect_equal(
    terra::values(window_predict(fit, fine, residual_correction = TRUE,
      na.policy = "all")),
    terra::values(expected + residual), ignore_attr = TRUE, tolerance = 1e-12)

  bad <- list(
    list(fit = fit, args = list(newdata = case$raster[["x1"]]),
      class = "quillmar_error_argument", label = "a predictor missing"),
    list(fit = fit, args = list(newdata = case$grids$predictors),
      class = "quillmar_error_argument", label = "matrices for a raster"),
    list(fit = fit, args = list(newdata = terra::extend(fine, 4)),
      class = "quillmar_error_geometry", label = "beyond the extent"),
    list(fit = fit, args = list(newdata = fine, interval = "confidence"),
      class = "quillmar_error_argument", label = "an interval"),
    list(fit = fit, args = list(newdata = fine, filename = "x.png"),
      class = "quillmar_error_output_file",
      label = "a file named for no raster format"),
    list(fit = fit, args = list(newdata = fine, residual_correction = TRUE,
      responses = case$raster[["y"]], predictors = fine),
      class = "quillmar_error_argument", label = "grids not needed"),
    list(fit = fit, args = list(newdata = fine, method = "nonsense"),
      class = "quillmar_error_argument", label = "a bad method"),
    list(fit = matrix_fit, args = list(newdata = case$raster),
      class = "quillmar_error_argument", label = "a raster for matrices"),
    list(fit = matrix_fit,
      args = list(newdata = lapply(case$grids$predictors, function(x) x[-1, ])),
      class = "quillmar_error_geometry", label = "another shape"),
    list(fit = matrix_fit, args = list(newdata = case$grids$predictors,
      residual_correction = TRUE), class = "quillmar_error_argument",
      label = "correction of matrices")
  )
  for (cs in bad) {
    expect_error(do.call(window_predict, c(list(cs$fit), cs$args)),
      class = cs$class, info = cs$label)
  }
})
