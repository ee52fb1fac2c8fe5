test_that("print names the grids, the window and the fitted share", {
  g <- named_grids(n_rows = 6, n_cols = 8, responses = c("ndvi", "lst"), predictors = c("temp", "rain"))
  fit <- window_regression(g$responses, g$predictors, radius = 2, n_threads = 1)
  shown <- capture.output(returned <- print(fit))
  expect_identical(returned, fit)
  expect_match(shown, "6 x 8 cells; window radius 2 \\(5 x 5 cells\\)", all = FALSE)
  expect_match(shown, "responses: +ndvi, lst", all = FALSE)
  expect_match(shown, "predictors: +temp, rain", all = FALSE)
  share <- sprintf("%.1f%%", 100 * mean(is.finite(fit$intercept$lst)))
  expect_match(shown, paste0("lst ", share), all = FALSE, fixed = TRUE)
})

test_that("summary gives the fitted share and the range of every statistic", {
  y <- matrix(c(1, 2, 4, 3, NA, 5, 9, 8, 7, 6, 6, 1), 3, 4)
  x <- matrix(c(1, 2, 3, 1, 3, 3, 2, 2, 3, 5, 1, 2), 3, 4)
  fit <- window_regression(list(depth = y), list(flow = x), min_residual_df = 2, n_threads = 1)
  s <- summary(fit)
  expect_s3_class(s, "summary.quillmar_fit")
  expect_identical(s$dim, c(3L, 4L))
  expect_identical(s$radius, 1L)
  expect_equal(s$fitted, c(depth = mean(is.finite(fit$intercept$depth))))
  expect_lt(s$fitted[["depth"]], 1)
  expect_identical(s$statistics$statistic, c("intercept", "slope", "r_squared", "residual_sd", "n_valid"))
  expect_identical(s$statistics$predictor, c(NA, "flow", NA, NA, NA))
  grids <- list(fit$intercept$depth, fit$slope$depth$flow, fit$r_squared$depth, fit$residual_sd$depth, fit$n_valid)
  for (i in seq_along(grids)) {
    finite <- grids[[i]][is.finite(grids[[i]])]
    expect_identical(s$statistics$min[[i]], min(finite), info = s$statistics$statistic[[i]])
    expect_identical(s$statistics$max[[i]], max(finite), info = s$statistics$statistic[[i]])
    expect_equal(s$statistics$mean[[i]], mean(finite), info = s$statistics$statistic[[i]])
  }
  expect_output(print(s), "Statistics over the fitted cells")
})

test_that("plot draws one map per statistic and refuses an unknown response", {
  g <- named_grids(responses = c("u", "v"), predictors = c("a", "b", "c"))
  fit <- window_regression(g$responses, g$predictors, n_threads = 1)
  withr::local_pdf(NULL)
  expect_identical(plot(fit), fit)
  expect_identical(graphics::par("mfrow"), c(1L, 1L))
  expect_identical(plot(fit, response = "v", statistics = c("slope", "n_valid")), fit)
  expect_error(plot(fit, response = "w"), class = "quillmar_error_argument", regexp = "`response` must be one of \"u\", \"v\"")
  expect_error(plot(fit, response = 3), class = "quillmar_error_argument")
  expect_error(plot(fit, statistics = "slopes"), regexp = "should be one of")
})

test_that("plot draws every map of a fit with inference, each with a legend titled by its unit", {
  g <- named_grids(responses = "u", predictors = c("a", "b"))
  fit <- window_regression(g$responses, g$predictors,
    n_threads = 1, inference = TRUE, p_adjust = "holm"
  )
  units <- c(u = "mm", a = "degC")
  maps <- unlist(lapply(quillmar:::fit_statistics(fit), function(statistic) {
    quillmar:::statistic_maps(fit, "u", statistic, units)
  }), recursive = FALSE)
  expect_identical(vapply(maps, `[[`, "", "label"), c(
    "intercept", "slope a", "slope b", "r squared", "residual sd",
    "std. error a", "std. error b", "t-value a", "t-value b",
    "p-value a", "p-value b", "VIF a", "VIF b", "valid cells in window"
  ))
  expect_identical(vapply(maps, function(m) as.character(m$unit), ""), c(
    "mm", "mm / degC", NA, "0 to 1", "mm", "mm / degC", NA, NA, NA,
    "holm adjusted", "holm adjusted", "ratio", "ratio", "cells"
  ))
  expect_identical(maps[[7]]$grid, fit$std_error$u$b)
  path <- withr::local_tempfile(fileext = ".png")
  grDevices::png(path, width = 900, height = 700)
  expect_identical(plot(fit, units = units), fit)
  expect_identical(plot(fit, statistics = c("vif", "p_value")), fit)
  # A constant map still gets a legend with a range around its value.
  expect_silent(quillmar:::image_grid(matrix(1, 3, 3), "constant", grDevices::gray.colors(4)))
  grDevices::dev.off()
  expect_gt(file.size(path), 0)
  expect_error(plot(fit, units = c("mm")), class = "quillmar_error_argument", regexp = "`units`")
  bare <- window_regression(g$responses, g$predictors, n_threads = 1)
  expect_error(plot(bare, statistics = "vif"), regexp = "should be one of")
})

test_that("as.data.frame gives one row per cell with every output", {
  g <- named_grids(n_rows = 5, n_cols = 4, responses = c("u", "v"), predictors = c("a", "b"))
  fit <- window_regression(g$responses, g$predictors, n_threads = 1, inference = TRUE)
  cells <- as.data.frame(fit)
  expect_identical(nrow(cells), 20L)
  expect_identical(names(cells)[1:2], c("row", "col"))
  expect_identical(names(cells)[-(1:2)], quillmar:::fit_layer_names(fit))
  for (k in c(1, 7, 20)) {
    i <- cells$row[[k]]
    j <- cells$col[[k]]
    expect_identical(cells$u_slope_b[[k]], fit$slope$u$b[i, j])
    expect_identical(cells$v_p_value_a[[k]], fit$p_value$v$a[i, j])
    expect_identical(cells$vif_b[[k]], fit$vif$b[i, j])
    expect_identical(cells$n_valid[[k]], fit$n_valid[i, j])
  }
})

test_that("as_spatraster puts a matrix fit on a template's grid like a raster call", {
  skip_if_not_installed("terra")
  g <- named_grids(responses = "u", predictors = c("a", "b"))
  fit <- window_regression(g$responses, g$predictors, n_threads = 1, inference = TRUE)
  template <- grids_to_raster(g$responses)
  raster_fit <- window_regression(template, grids_to_raster(g$predictors),
    n_threads = 1, inference = TRUE
  )
  out <- as_spatraster(fit, template)
  expect_identical(names(out), names(raster_fit))
  expect_true(terra::compareGeom(out, template))
  expect_identical(terra::values(out), terra::values(raster_fit))
  expect_error(as_spatraster(fit, terra::rast(matrix(0, 3, 3))),
    class = "quillmar_error_geometry", regexp = "`template`"
  )
  expect_error(as_spatraster(fit, g$responses$u),
    class = "quillmar_error_argument", regexp = "`template` must be a SpatRaster"
  )
  expect_error(as_spatraster(unclass(fit), template),
    class = "quillmar_error_argument", regexp = "`fit`"
  )
})

test_that("coef(), fitted() and residuals() give the local model's grids", {
  g <- named_grids(n_rows = 8, n_cols = 7, responses = c("y", "z"))
  fit <- window_regression(g$responses, g$predictors, radius = 2,
    n_threads = 1
  )
  coefficients <- coef(fit)
  expect_named(coefficients, c("y", "z"))
  expect_named(coefficients$z, c("(Intercept)", "a", "b"))
  expect_identical(coefficients$z$b, fit$slope$z$b)
  expect_identical(coefficients$y$`(Intercept)`, fit$intercept$y)

  # Straight from the definition, cell by cell.
  by_hand <- fit$intercept$y + fit$slope$y$a * g$predictors$a +
    fit$slope$y$b * g$predictors$b
  expect_identical(fitted(fit, g$predictors)$y, by_hand)
  expect_identical(
    residuals(fit, g$responses, g$predictors)$y, g$responses$y - by_hand
  )
  expect_true(any(is.finite(by_hand)))

  expect_error(fitted(fit), "fitted(fit, predictors)",
    fixed = TRUE, class = "quillmar_error_argument"
  )
  expect_error(residuals(fit), "residuals(fit, responses, predictors)",
    fixed = TRUE, class = "quillmar_error_argument"
  )
  expect_error(residuals(fit, g$responses["y"], g$predictors),
    "missing: \"z\"", fixed = TRUE, class = "quillmar_error_argument"
  )
})
