# confint() and window_predict() intervals against confint(lm()) and predict.lm() on windows.

# window_predict() at every cell the fit has coefficients for, without the
# warning of cells outside the fit's valid cells: the fixtures have holes,
# and the intervals are what is checked here.
predict_all_cells <- function(...) window_predict(..., na.policy = "all")

interval_fixture <- function(p, seed) {
  grids <- random_grids(9, 8, p = p, m = 2, na_share = 0.1, seed = seed)
  names(grids$responses) <- c("y1", "y2")
  names(grids$predictors) <- paste0("x", seq_len(p))
  grids
}

test_that("confint() equals confint(lm()) on every window", {
  cases <- expand.grid(p = 1:3, level = c(0.9, 0.99))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- paste(names(cs), cs, sep = "=", collapse = " ")
    grids <- interval_fixture(cs$p, 60 + k)
    fit <- window_regression(grids$responses, grids$predictors, radius = 2,
      inference = TRUE, n_threads = 1
    )
    intervals <- confint(fit, level = cs$level)
    compared <- 0
    for (cell in lm_window_cells(grids, 2)) {
      for (r in 1:2) {
        expected <- stats::confint(cell$models[[r]], level = cs$level)[-1, ,
          drop = FALSE
        ]
        got <- vapply(paste0("x", seq_len(cs$p)), function(x) {
          c(intervals$lower[[r]][[x]][cell$i, cell$c],
            intervals$upper[[r]][[x]][cell$i, cell$c])
        }, numeric(2))
        expect_equal(t(got), expected, tolerance = 1e-8, ignore_attr = TRUE,
          info = label
        )
        compared <- compared + 1
      }
    }
    expect_gt(compared, 60)
  }
})

test_that("confint() picks predictors by name or position and checks its arguments", {
  grids <- interval_fixture(2, 3)
  fit <- window_regression(grids$responses, grids$predictors, radius = 2,
    inference = TRUE, n_threads = 1
  )
  by_name <- confint(fit, "x2")
  expect_identical(by_name, confint(fit, 2))
  expect_identical(names(by_name$lower$y1), "x2")
  expect_identical(by_name$upper$y2$x2, confint(fit)$upper$y2$x2)
  plain <- window_regression(grids$responses, grids$predictors, radius = 2,
    n_threads = 1
  )
  expect_error(confint(plain), class = "quillmar_error_no_inference")
  cases <- list(
    list(args = list(parm = "z"), regexp = "`parm`"),
    list(args = list(parm = 3), regexp = "`parm`"),
    list(args = list(level = 1), regexp = "`level`"),
    list(args = list(level = "a"), regexp = "`level`")
  )
  for (cs in cases) {
    expect_error(do.call(confint, c(list(fit), cs$args)),
      class = "quillmar_error_argument", regexp = cs$regexp,
      info = paste(names(cs$args), cs$args)
    )
  }
})

test_that("window_predict() intervals equal predict.lm() on every window", {
  cases <- expand.grid(
    p = 1:3, interval = c("confidence", "prediction"), own = c(TRUE, FALSE),
    stringsAsFactors = FALSE
  )
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- paste(names(cs), cs, sep = "=", collapse = " ")
    grids <- interval_fixture(cs$p, 70 + cs$p)
    fit <- window_regression(grids$responses, grids$predictors, radius = 2,
      leverage = TRUE, n_threads = 1
    )
    newdata <- if (cs$own) {
      grids$predictors
    } else {
      withr::with_seed(k, lapply(grids$predictors, function(g) {
        g[] <- rnorm(length(g), sd = 2)
        g
      }))
    }
    bounds <- predict_all_cells(fit, newdata, interval = cs$interval, level = 0.9)
    compared <- 0
    # At a cell that is not valid itself the window still has a fit, and
    # new predictor values an interval.
    cells <- lm_window_cells(grids, 2, invalid_centres = !cs$own)
    if (!cs$own) {
      expect_true(any(is.na(vapply(cells, `[[`, numeric(1), "hat"))))
    }
    for (cell in cells) {
      x0 <- as.data.frame(lapply(newdata, function(g) g[cell$i, cell$c]))
      for (r in 1:2) {
        expected <- stats::predict(cell$models[[r]], x0,
          interval = cs$interval, level = 0.9
        )
        got <- c(
          bounds$fit[[r]][cell$i, cell$c], bounds$lower[[r]][cell$i, cell$c],
          bounds$upper[[r]][cell$i, cell$c]
        )
        expect_equal(got, as.vector(expected), tolerance = 1e-8, info = label)
        compared <- compared + 1
      }
    }
    expect_gt(compared, 60)
  }
})

test_that("intervals need a fit made with leverages", {
  grids <- interval_fixture(1, 4)
  plain <- window_regression(grids$responses, grids$predictors, radius = 1,
    n_threads = 1
  )
  expect_error(
    window_predict(plain, grids$predictors, interval = "confidence"),
    class = "quillmar_error_no_leverage"
  )
  expect_error(
    window_predict(plain, grids$predictors, interval = "wide"),
    class = "quillmar_error_argument", regexp = "`interval`"
  )
  expect_identical(
    window_predict(plain, grids$predictors, interval = "none"),
    window_predict(plain, grids$predictors)
  )
})

test_that("raster fits give interval layers equal to the matrix fit's", {
  skip_if_not_installed("terra")
  grids <- interval_fixture(2, 5)
  matrix_fit <- window_regression(grids$responses, grids$predictors,
    radius = 2, inference = TRUE, leverage = TRUE, n_threads = 1
  )
  raster_fit <- window_regression(
    grids_to_raster(grids$responses), grids_to_raster(grids$predictors),
    radius = 2, inference = TRUE, leverage = TRUE, n_threads = 1
  )
  as_grid <- function(layer) terra::as.matrix(layer, wide = TRUE)
  layers <- quillmar:::raster_confint(raster_fit, level = 0.9)
  expect_identical(names(layers), c(
    "y1_lower_x1", "y1_lower_x2", "y1_upper_x1", "y1_upper_x2",
    "y2_lower_x1", "y2_lower_x2", "y2_upper_x1", "y2_upper_x2"
  ))
  expected <- confint(matrix_fit, level = 0.9)
  expect_equal(as_grid(layers[["y2_upper_x1"]]), expected$upper$y2$x1,
    tolerance = 1e-12, ignore_attr = TRUE
  )
  expect_equal(as_grid(layers[["y1_lower_x2"]]), expected$lower$y1$x2,
    tolerance = 1e-12, ignore_attr = TRUE
  )
  predictors <- grids_to_raster(grids$predictors)
  bounds <- predict_all_cells(raster_fit, predictors, interval = "prediction")
  expect_identical(names(bounds),
    c("y1", "y1_lower", "y1_upper", "y2", "y2_lower", "y2_upper")
  )
  reference <- predict_all_cells(matrix_fit, grids$predictors,
    interval = "prediction"
  )
  # On the fit's grid both rest on the window designs, also at cells that
  # are not valid themselves.
  for (bound in c("lower", "upper")) {
    for (y in c("y1", "y2")) {
      layer <- as_grid(bounds[[paste0(y, "_", bound)]])
      expected <- reference[[bound]][[y]]
      expect_identical(is.na(layer), is.na(expected), ignore_attr = TRUE,
        info = paste(y, bound)
      )
      expect_equal(layer[!is.na(layer)], expected[!is.na(expected)],
        tolerance = 1e-10, info = paste(y, bound)
      )
    }
  }
  expect_true(any(is.finite(as_grid(bounds[["y1_lower"]])) &
    is.nan(matrix_fit$leverage)))
  no_leverage <- window_regression(
    grids_to_raster(grids$responses), grids_to_raster(grids$predictors),
    radius = 2, n_threads = 1
  )
  expect_error(
    window_predict(no_leverage, predictors, interval = "confidence"),
    class = "quillmar_error_no_leverage"
  )
  expect_error(quillmar:::raster_confint(no_leverage),
    class = "quillmar_error_no_inference"
  )
})

# Raster intervals against predict.lm() of each window's lm() at `newdata`,
# at every cell whose window lm() fits (valid centre or not). `grids` are
# named y1, ..., x1, ...; `bounds` a prediction with intervals.
expect_raster_intervals_match_lm <- function(bounds, grids, newdata, radius,
                                             interval, level, label) {
  as_grid <- function(layer) terra::as.matrix(layer, wide = TRUE)
  new_grids <- lapply(names(grids$predictors), function(x) {
    as_grid(newdata[[x]])
  })
  names(new_grids) <- names(grids$predictors)
  compared <- 0
  for (cell in lm_window_cells(grids, radius, invalid_centres = TRUE)) {
    x0 <- as.data.frame(lapply(new_grids, function(g) g[cell$i, cell$c]))
    if (!all(is.finite(unlist(x0)))) next
    for (r in seq_along(cell$models)) {
      y <- paste0("y", r)
      expected <- stats::predict(cell$models[[r]], x0,
        interval = interval, level = level
      )
      got <- vapply(c(y, paste0(y, c("_lower", "_upper"))), function(name) {
        as_grid(bounds[[name]])[cell$i, cell$c]
      }, numeric(1))
      expect_equal(got, as.vector(expected), tolerance = 1e-8,
        ignore_attr = TRUE, info = label
      )
      compared <- compared + 1
    }
  }
  compared
}

test_that("raster intervals at new predictor values equal predict.lm() on the window, in memory and from a file", {
  skip_if_not_installed("terra")
  dir <- withr::local_tempdir()
  grids <- interval_fixture(2, 8)
  # A hole of cells where every layer is missing, besides scattered ones.
  for (k in seq_along(grids$predictors)) grids$predictors[[k]][3:4, 5:6] <- NA
  responses <- grids_to_raster(grids$responses)
  predictors <- grids_to_raster(grids$predictors)
  file <- file.path(dir, "fit.tif")
  fits <- list(
    memory = window_regression(responses, predictors, radius = 2,
      leverage = TRUE, n_threads = 1
    ),
    file = window_regression(responses, predictors, radius = 2,
      leverage = TRUE, n_threads = 1, filename = file
    )
  )
  fits$reread <- as_window_fit(terra::rast(file))
  fits$tiles <- window_regression_tiles(responses, predictors,
    file.path(dir, "tiles.tif"), radius = 2, tile_rows = 3, leverage = TRUE
  )
  expect_identical(
    grep("^design_", names(fits$reread), value = TRUE),
    c("design_x1_offset", "design_x1_rss", "design_x2_offset",
      "design_x2_on_x1", "design_x2_rss")
  )
  # A scenario: the same cells, other predictor values.
  shifted <- c(predictors[[1]] + 1.5, predictors[[2]] * 2 - 1)
  names(shifted) <- names(predictors)
  for (name in names(fits)) {
    for (interval in c("confidence", "prediction")) {
      label <- paste(name, interval)
      bounds <- predict_all_cells(fits[[name]], shifted,
        interval = interval, level = 0.9
      )
      compared <- expect_raster_intervals_match_lm(
        bounds, grids, shifted, 2, interval, 0.9, label
      )
      expect_gt(compared, 80)
    }
    written <- predict_all_cells(fits[[name]], shifted,
      interval = "prediction", filename = file.path(dir, "bounds.tif"),
      overwrite = TRUE
    )
    expect_raster_intervals_match_lm(
      written, grids, shifted, 2, "prediction", 0.95, paste(name, "to a file")
    )
  }
})

test_that("raster intervals at shifted predictors equal predict.lm() on a crop of terra's elevation", {
  skip_if_not_installed("terra")
  path <- system.file("ex/elev.tif", package = "terra")
  skip_if(!nzchar(path), "terra's ex/elev.tif is missing")
  elevation <- terra::crop(terra::rast(path), terra::ext(5.8, 5.95, 49.9, 50.05))
  names(elevation) <- "y1"
  # Coordinates in kilometres from the crop's corner: plain numbers for lm().
  corner <- as.vector(terra::ext(elevation))
  predictors <- c(
    (terra::init(elevation, "x") - corner[["xmin"]]) * 71.7,
    (terra::init(elevation, "y") - corner[["ymin"]]) * 111.2
  )
  names(predictors) <- c("x1", "x2")
  predictors <- terra::mask(predictors, elevation)
  fit <- suppressWarnings(window_regression(elevation, predictors,
    radius = 3, leverage = TRUE, n_threads = 1
  ))
  shifted <- predictors + 0.5
  names(shifted) <- names(predictors)
  bounds <- window_predict(fit, shifted, interval = "prediction")
  grids <- list(
    responses = list(y1 = terra::as.matrix(elevation, wide = TRUE)),
    predictors = lapply(c(x1 = 1, x2 = 2), function(k) {
      terra::as.matrix(predictors[[k]], wide = TRUE)
    })
  )
  expect_true(anyNA(grids$responses$y1))
  compared <- expect_raster_intervals_match_lm(
    bounds, grids, shifted, 3, "prediction", 0.95, "elev.tif"
  )
  expect_gt(compared, 150)
  # The old answer, the own leverage reused at the new values, is narrower.
  own <- window_predict(fit, predictors, interval = "prediction")
  widths <- c(
    shifted = terra::global(bounds$y1_upper - bounds$y1_lower, "mean",
      na.rm = TRUE
    )[[1]],
    own = terra::global(own$y1_upper - own$y1_lower, "mean", na.rm = TRUE)[[1]]
  )
  expect_gt(widths[["shifted"]], widths[["own"]])
})

test_that("intervals on another grid warn once that they are approximate", {
  skip_if_not_installed("terra")
  skip_if_not_installed("future")
  dir <- withr::local_tempdir()
  grids <- interval_fixture(2, 9)
  predictors <- grids_to_raster(grids$predictors)
  fit <- window_regression(grids_to_raster(grids$responses), predictors,
    radius = 2, leverage = TRUE, n_threads = 1
  )
  fine <- terra::disagg(predictors, 2)
  for (filename in c("", file.path(dir, "fine.tif"))) {
    warnings <- list()
    bounds <- withCallingHandlers(
      predict_all_cells(fit, fine, interval = "confidence",
        filename = filename
      ),
      quillmar_warning_interval_approximation = function(w) {
        warnings[[length(warnings) + 1]] <<- w
        invokeRestart("muffleWarning")
      }
    )
    expect_length(warnings, 1)
    expect_s3_class(warnings[[1]], "quillmar_warning")
    expect_true(any(is.finite(terra::values(bounds$y1_lower))))
  }
  expect_no_warning(predict_all_cells(fit, predictors, interval = "confidence"))
  expect_no_warning(predict_all_cells(fit, fine))
  # A part of the fit's grid is still the fit's grid: exact, no warning.
  whole <- predict_all_cells(fit, predictors * 2, interval = "prediction")
  inner <- terra::ext(predictors)
  inner <- terra::ext(inner$xmin + 60, inner$xmax - 30, inner$ymin + 90,
    inner$ymax - 30)
  for (filename in c("", file.path(dir, "part.tif"))) {
    part <- expect_no_warning(predict_all_cells(fit,
      terra::crop(predictors * 2, inner), interval = "prediction",
      filename = filename
    ))
    expect_equal(as.vector(terra::ext(part)), as.vector(inner), info = filename)
    expect_equal(terra::values(part),
      terra::values(terra::crop(whole, inner)), tolerance = 1e-12,
      info = filename
    )
  }
})
