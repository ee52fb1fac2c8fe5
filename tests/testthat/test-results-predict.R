# window_predict(): local coefficients applied to grids, on the fit's grid and resampled onto another.

test_that("predictions on the fit's own predictors are intercept + sum(slope * x) and lm's fitted value", {
  cases <- list(
    list(p = 1, m = 1, radius = 1),
    list(p = 2, m = 2, radius = 2),
    list(p = 3, m = 1, radius = 2)
  )
  for (cs in cases) {
    label <- paste(names(cs), cs, sep = "=", collapse = " ")
    grids <- random_grids(8, 7, cs$p, cs$m, na_share = 0.1, seed = cs$p)
    responses <- stats::setNames(grids$responses, paste0("y", seq_len(cs$m)))
    predictors <- stats::setNames(grids$predictors, paste0("x", seq_len(cs$p)))
    fit <- window_regression(responses, predictors, radius = cs$radius, n_threads = 1)
    predicted <- window_predict(fit, predictors)
    expect_named(predicted, names(responses))
    expect_identical(predict(fit, predictors), predicted, info = label)
    for (r in names(responses)) {
      expected <- fit$intercept[[r]]
      for (j in names(predictors)) {
        expected <- expected + fit$slope[[r]][[j]] * predictors[[j]]
      }
      expect_identical(predicted[[r]], expected, info = label)
    }
    # The same number from lm() on the window, evaluated at the centre cell.
    compared <- 0
    for (i in 1:8) {
      for (c in 1:7) {
        frame <- window_frame(grids, i, c, cs$radius)
        centre <- vapply(predictors, function(g) g[i, c], numeric(1))
        if (is.null(frame) || !all(is.finite(centre))) next
        compared <- compared + 1
        model <- lm(stats::reformulate(names(predictors), "y1"), data = frame)
        expect_equal(predicted$y1[i, c],
          unname(predict(model, as.data.frame(as.list(centre)))),
          tolerance = 1e-8, info = paste(label, i, c)
        )
      }
    }
    expect_gt(compared, 10)
  }
})

test_that("a raster fit predicts on its own grid as the matrix fit does", {
  skip_if_not_installed("terra")
  grids <- named_grids(responses = c("y", "z"), predictors = c("a", "b"))
  responses <- grids_to_raster(grids$responses)
  predictors <- grids_to_raster(grids$predictors)
  fit <- window_regression(responses, predictors, radius = 2, n_threads = 1)
  matrix_fit <- window_regression(grids$responses, grids$predictors,
    radius = 2, n_threads = 1
  )
  out <- window_predict(fit, predictors)
  expect_identical(names(out), c("y", "z"))
  expected <- window_predict(matrix_fit, grids$predictors)
  for (r in c("y", "z")) {
    expect_equal(unname(terra::as.matrix(out[[r]], wide = TRUE)), expected[[r]],
      tolerance = 1e-12, info = r
    )
  }
  # On the fit's own grid the residual correction restores the response.
  corrected <- window_predict(fit, predictors,
    residual_correction = TRUE, responses = responses, predictors = predictors
  )
  got <- terra::as.matrix(corrected[["y"]], wide = TRUE)
  fitted <- is.finite(expected$y)
  expect_equal(got[fitted], grids$responses$y[fitted], tolerance = 1e-12)
})

test_that("downscaling equals resampling the coefficients, then evaluating", {
  skip_if_not_installed("terra")
  fixture <- named_grids(n_rows = 12, n_cols = 10, holes = 0.05, seed = 3)
  responses <- grids_to_raster(fixture$responses)
  predictors <- grids_to_raster(fixture$predictors)
  fit <- window_regression(responses, predictors, radius = 2, n_threads = 1)
  # Three times finer, on a part of the fit's extent.
  fine_template <- terra::crop(
    terra::disagg(predictors[[1]], 3),
    terra::ext(500030, 500240, 4100060, 4100330)
  )
  fine <- withr::with_seed(4, {
    layers <- lapply(c("a", "b"), function(name) {
      terra::setValues(fine_template, rnorm(terra::ncell(fine_template)))
    })
    stats::setNames(terra::rast(layers), c("a", "b"))
  })
  for (method in c("bilinear", "near", "cubic")) {
    for (correct in c(FALSE, TRUE)) {
      label <- paste(method, correct)
      out <- window_predict(fit, fine,
        method = method, residual_correction = correct,
        responses = responses, predictors = predictors, na.policy = "all"
      )
      coefficients <- terra::resample(fit[[c("y_intercept", "y_slope_a", "y_slope_b")]],
        fine_template,
        method = method
      )
      expected <- coefficients[[1]] + coefficients[[2]] * fine[["a"]] +
        coefficients[[3]] * fine[["b"]]
      if (correct) {
        fitted <- fit[["y_intercept"]] + fit[["y_slope_a"]] * predictors[["a"]] +
          fit[["y_slope_b"]] * predictors[["b"]]
        expected <- expected +
          terra::resample(responses[["y"]] - fitted, fine_template, method = method)
      }
      expect_true(terra::compareGeom(out, fine_template), info = label)
      got <- terra::values(out, mat = FALSE)
      want <- terra::values(expected, mat = FALSE)
      expect_identical(is.na(got), is.na(want), info = label)
      expect_gt(sum(!is.na(got)), 100)
      expect_equal(got, want, tolerance = 1e-12, info = label)
    }
  }
})

test_that("bad fits and newdata fail with classed errors naming the argument", {
  grids <- named_grids()
  fit <- window_regression(grids$responses, grids$predictors, n_threads = 1)
  matrix_cases <- list(
    list(newdata = grids$predictors["a"], class = "quillmar_error_missing_grid", regexp = "`newdata`.*\"b\""),
    list(newdata = lapply(grids$predictors, function(g) g[-1, ]), class = "quillmar_error_geometry", regexp = "`newdata\\$a`"),
    list(newdata = "a", class = "quillmar_error_argument", regexp = "`newdata`")
  )
  for (cs in matrix_cases) {
    expect_error(window_predict(fit, cs$newdata), class = cs$class, regexp = cs$regexp)
  }
  expect_error(window_predict(fit), class = "quillmar_error_argument", regexp = "`newdata` is missing")
  expect_error(window_predict(list(), grids$predictors),
    class = "quillmar_error_argument", regexp = "`fit`"
  )
  expect_error(window_predict(fit, grids$predictors, residual_correction = TRUE),
    class = "quillmar_error_argument", regexp = "`residual_correction`"
  )

  skip_if_not_installed("terra")
  responses <- grids_to_raster(grids$responses)
  predictors <- grids_to_raster(grids$predictors)
  raster_fit <- window_regression(responses, predictors, n_threads = 1)
  outside <- terra::extend(predictors, 2)
  other_crs <- predictors
  terra::crs(other_crs) <- "EPSG:4326"
  raster_cases <- list(
    list(args = list(newdata = predictors[["a"]]), class = "quillmar_error_missing_grid", regexp = "`newdata`"),
    list(args = list(newdata = outside), class = "quillmar_error_geometry", regexp = "extent of `newdata`"),
    list(args = list(newdata = other_crs), class = "quillmar_error_geometry", regexp = "`newdata` must have the CRS"),
    list(args = list(newdata = grids$predictors), class = "quillmar_error_argument", regexp = "`newdata` must be a SpatRaster"),
    list(args = list(newdata = predictors, method = "nonsense"), class = "quillmar_error_argument", regexp = "`method`"),
    list(args = list(newdata = predictors, method = 1), class = "quillmar_error_argument", regexp = "`method`"),
    list(args = list(newdata = predictors, residual_correction = TRUE), class = "quillmar_error_argument", regexp = "`responses` and `predictors`"),
    list(
      args = list(newdata = predictors, residual_correction = TRUE, responses = responses, predictors = outside),
      class = "quillmar_error_geometry", regexp = "`predictors` must have the geometry"
    ),
    list(
      args = list(newdata = predictors, residual_correction = TRUE, responses = predictors, predictors = predictors),
      class = "quillmar_error_missing_grid", regexp = "`responses`"
    )
  )
  for (cs in raster_cases) {
    label <- cs$regexp
    expect_error(do.call(window_predict, c(list(raster_fit), cs$args)),
      class = cs$class, regexp = cs$regexp, info = label
    )
  }
  expect_error(window_predict(predictors, predictors),
    class = "quillmar_error_argument", regexp = "`fit` must be a raster made"
  )
  expect_error(window_predict(fit, predictors),
    class = "quillmar_error_argument", regexp = "as_spatraster"
  )
})

test_that("impossible values in a fit file give NaN bounds, not inverted or narrowed ones", {
  skip_if_not_installed("terra")
  skip_if_not_installed("future")
  skip_if_not_installed("progressr")
  dir <- withr::local_tempdir()
  g <- named_grids(n_rows = 7, n_cols = 8, responses = "y",
    predictors = c("a", "b"))
  responses <- grids_to_raster(g$responses)
  predictors <- grids_to_raster(g$predictors)
  fit <- window_regression(responses, predictors, radius = 1, n_threads = 1,
    inference = TRUE, leverage = TRUE)
  # One inner cell, fitted in every layer.
  cell <- terra::cellFromRowCol(fit, 4, 4)
  values <- terra::values(fit)
  expect_true(all(is.finite(values[cell, ])))
  # A tampered copy keeps the fit's record, as a side-car's metadata.
  tampered_fit <- function(name, layer, value) {
    copy <- terra::deepcopy(quillmar:::plain_raster(fit))
    changed <- values
    changed[cell, layer] <- value(changed[cell, layer])
    copy <- terra::setValues(copy, changed)
    file <- file.path(dir, paste0(name, ".tif"))
    terra::writeRaster(copy, file, datatype = "FLT8S")
    items <- quillmar:::fit_metadata(fit@settings)
    writeLines(c(
      "<PAMDataset>", "  <Metadata>",
      sprintf("    <MDI key=\"%s\">%s</MDI>", names(items), items),
      "  </Metadata>", "</PAMDataset>"
    ), paste0(file, ".aux.xml"))
    as_window_fit(terra::rast(file))
  }
  cases <- list(
    list(name = "negated residual_sd", layer = "y_residual_sd",
      value = function(x) -x, uses = c("confidence", "prediction")),
    list(name = "negated design rss", layer = "design_b_rss",
      value = function(x) -x, uses = c("confidence", "prediction")),
    list(name = "n_valid above a window's cells", layer = "n_valid",
      value = function(x) 10, uses = c("confidence", "prediction", "confint")),
    list(name = "n_valid not whole", layer = "n_valid",
      value = function(x) x - 0.5, uses = c("prediction", "confint")),
    list(name = "negated std_error", layer = "y_std_error_a",
      value = function(x) -x, uses = "confint", bounds = "_(lower|upper)_a$")
  )
  for (cs in cases) {
    bad <- tampered_fit(cs$name, cs$layer, cs$value)
    expect_identical(bad@settings$radius, 1L, info = cs$name)
    for (use in cs$uses) {
      info <- paste(cs$name, use)
      bounds <- if (use == "confint") {
        list(confint(bad))
      } else {
        list(
          window_predict(bad, predictors, interval = use, na.policy = "all"),
          window_predict(bad, predictors, interval = use, na.policy = "all",
            filename = file.path(dir, paste(cs$name, use, "prediction.tif")))
        )
      }
      expected <- terra::values(if (use == "confint") {
        confint(fit)
      } else {
        window_predict(fit, predictors, interval = use, na.policy = "all")
      })
      for (got in bounds) {
        got <- terra::values(got)
        bound_columns <- grep(cs$bounds %||% "_(lower|upper)", colnames(got))
        expect_true(all(is.nan(got[cell, bound_columns])), info = info)
        expect_equal(got[-cell, ], expected[-cell, ], info = info)
      }
    }
  }
})
