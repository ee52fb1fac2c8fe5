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

test_that("raster fits are drawn in map units: the panel spans the raster's extent, cells in their true shape", {
  skip_if_not_installed("terra")
  g <- named_grids(n_rows = 6, n_cols = 10, responses = "y")
  raster_of_cells <- function(grids, extent, crs) {
    raster <- terra::rast(lapply(grids, terra::rast, extent = extent, crs = crs))
    names(raster) <- names(grids)
    raster
  }
  cases <- list(
    list(label = "projected, square cells", extent = c(500000, 500300, 4100000, 4100180),
      crs = "EPSG:32633", asp = 1),
    list(label = "cells of 1500 x 500 m", extent = c(0, 15000, 0, 3000),
      crs = "EPSG:32631", asp = 1),
    list(label = "longitude and latitude", extent = c(5.7, 6.5, 49.4, 50.2),
      crs = "EPSG:4326", asp = 1 / cos(49.8 * pi / 180))
  )
  for (cs in cases) {
    fit <- suppressWarnings(window_regression(
      raster_of_cells(g$responses, cs$extent, cs$crs),
      raster_of_cells(g$predictors, cs$extent, cs$crs),
      n_threads = 1
    ))
    path <- withr::local_tempfile(fileext = ".png")
    local({
      withr::local_png(path, width = 480, height = 480)
      expect_identical(plot(fit), fit)
      plot(fit, statistics = "intercept")
      expect_equal(graphics::par("usr"), cs$extent, info = cs$label)
      # The panel's plot region has the shape of the extent on the ground.
      geometry <- quillmar:::raster_map_geometry(fit)
      expect_equal(geometry$asp, cs$asp, info = cs$label)
      graphics::plot.new()
      quillmar:::shape_plot_region(geometry$extent, geometry$asp)
      inches <- graphics::par("pin")
      expect_equal(inches[[1]] / inches[[2]],
        (cs$extent[[2]] - cs$extent[[1]]) /
          ((cs$extent[[4]] - cs$extent[[3]]) * cs$asp),
        tolerance = 1e-6, info = cs$label
      )
    })
    expect_gt(file.size(path), 0)
  }
  # A matrix fit keeps its cell indices.
  matrix_fit <- window_regression(g$responses, g$predictors, n_threads = 1)
  withr::local_pdf(NULL)
  plot(matrix_fit, statistics = "intercept")
  expect_equal(graphics::par("usr"), c(0.5, 10.5, 0.5, 6.5))
})

test_that("sequential and diverging scales both leave a few extreme cells out of their range", {
  # 997 ordinary cells and 3 near-singular windows in the thousands, as a
  # standard error or variance inflation factor has where a predictor
  # hardly varies.
  withr::local_seed(2)
  ordinary <- stats::rexp(997) + 1
  signs <- sample(c(-1, 1), 997, replace = TRUE)
  extreme <- c(5e3, 3e4, 1e5)
  cases <- list(
    list(label = "sequential, high outliers", scale = "sequential",
      ordinary = ordinary, extreme = extreme),
    list(label = "sequential, low outliers", scale = "sequential",
      ordinary = ordinary, extreme = -extreme),
    list(label = "diverging, both signs", scale = "diverging",
      ordinary = ordinary * signs, extreme = extreme * c(1, -1, 1))
  )
  for (cs in cases) {
    limits <- map_limits(c(cs$ordinary, cs$extreme), cs$scale)
    # The ordinary cells spread over most colours instead of sharing a few.
    shown <- pmin(pmax(cs$ordinary, limits[[1]]), limits[[2]])
    expect_gt(diff(range(shown)) / diff(limits), 0.5, label = cs$label)
    expect_lt(max(abs(limits)), 1e3, label = cs$label)
  }
  expect_identical(map_limits(numeric(0), "sequential"), c(0, 1))
  expect_equal(map_limits(rep(1, 10), "sequential"), c(0.5, 1.5))
})
