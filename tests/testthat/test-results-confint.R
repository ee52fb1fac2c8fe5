# confint() and window_predict() intervals against confint(lm()) and predict.lm() on windows.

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
    bounds <- window_predict(fit, newdata, interval = cs$interval, level = 0.9)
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
  bounds <- window_predict(raster_fit, predictors, interval = "prediction")
  expect_identical(names(bounds),
    c("y1", "y1_lower", "y1_upper", "y2", "y2_lower", "y2_upper")
  )
  reference <- window_predict(matrix_fit, grids$predictors,
    interval = "prediction"
  )
  # A raster fit's intervals rest on the cell's own leverage, which a cell
  # that is not valid lacks.
  own <- !is.nan(matrix_fit$leverage)
  expect_identical(is.nan(as_grid(bounds[["y2_lower"]])), !own,
    ignore_attr = TRUE
  )
  expect_equal(as_grid(bounds[["y2_lower"]])[own], reference$lower$y2[own],
    tolerance = 1e-10
  )
  expect_equal(as_grid(bounds[["y1_upper"]])[own], reference$upper$y1[own],
    tolerance = 1e-10
  )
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
