test_that("plot draws one map per statistic and refuses an unknown response", {
  g <- named_grids(responses = c("u", "v"), predictors = c("a", "b", "c"))
  fit <- window_regression(g$responses, g$predictors, n_threads = 1)
  withr::local_pdf(NULL)
  expect_identical(plot(fit), fit)
  expect_identical(graphics::par("mfrow"), c(1L, 1L))
  expect_identical(plot(fit, response = "v", statistics = c("slope", "n_valid")), fit)
  expect_error(plot(fit, response = "w"), class = "quillmar_error_argument", regexp = "`response` must be one of \"u\", \"v\"")
  expect_error(plot(fit, response = 3), class = "quillmar_error_argument")
  expect_error(plot(fit, statistics = "slopes"),
    class = "quillmar_error_argument",
    regexp = "`statistics` must name statistics the fit holds"
  )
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
  local({
    withr::local_png(path, width = 900, height = 700)
    expect_identical(plot(fit, units = units), fit)
    expect_identical(plot(fit, statistics = c("vif", "p_value")), fit)
    # A constant map still gets a legend with a range around its value.
    expect_silent(quillmar:::image_grid(matrix(1, 3, 3), "constant", grDevices::gray.colors(4)))
  })
  expect_gt(file.size(path), 0)
  expect_error(plot(fit, units = c("mm")), class = "quillmar_error_argument", regexp = "`units`")
  bare <- window_regression(g$responses, g$predictors, n_threads = 1)
  expect_error(plot(bare, statistics = "vif"),
    class = "quillmar_error_inference_needed", regexp = "\"vif\".*refit with `inference = TRUE`"
  )
})

test_that("statistics are named in full or by a prefix, as match.arg takes them", {
  available <- c("intercept", "slope", "r_squared", "residual_sd", "n_valid")
  cases <- list(
    list(given = "slope", expected = "slope"),
    list(given = c("inter", "n_"), expected = c("intercept", "n_valid")),
    list(given = c("r_", "slope"), expected = c("r_squared", "slope")),
    list(given = c("bogus", "slope"), expected = "slope"),
    list(given = c("slope", "slope"), expected = c("slope", "slope"))
  )
  for (cs in cases) {
    expect_identical(
      quillmar:::check_statistics(cs$given, available, NULL),
      match.arg(cs$given, available, several.ok = TRUE),
      info = paste(cs$given, collapse = " ")
    )
    expect_identical(
      quillmar:::check_statistics(cs$given, available, NULL), cs$expected,
      info = paste(cs$given, collapse = " ")
    )
  }
  for (given in list("r", "bogus", character(0), NA_character_, 1)) {
    expect_error(
      quillmar:::check_statistics(given, available, NULL),
      class = "quillmar_error_argument", regexp = "^`statistics` must name",
      info = paste(given, collapse = " ")
    )
  }
})
