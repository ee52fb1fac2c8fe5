# Leverages, effective parameters and the "enp" adjustment against lm() on every window.

test_that("leverages equal hatvalues(lm()) at every fitted cell", {
  cases <- expand.grid(p = 1:3, radius = 1:2, min_residual_df = 0:1)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- paste(names(cs), cs, sep = "=", collapse = " ")
    grids <- random_grids(9, 8, p = cs$p, m = 1, na_share = 0.15, seed = 30 + k)
    fit <- window_regression(grids$responses, grids$predictors,
      radius = cs$radius, min_residual_df = cs$min_residual_df,
      leverage = TRUE, n_threads = 1
    )
    cells <- lm_window_cells(grids, cs$radius, cs$min_residual_df)
    expected <- matrix(NaN, 9, 8)
    for (cell in cells) expected[cell$i, cell$c] <- cell$hat
    expect_gt(length(cells), 30)
    expect_identical(is.nan(fit$leverage), is.nan(expected), info = label)
    fitted <- !is.nan(expected)
    expect_equal(fit$leverage[fitted], expected[fitted],
      tolerance = 1e-8, info = label
    )
  }
})

test_that("leverages do not depend on the number of threads or other outputs", {
  grids <- random_grids(12, 10, p = 2, m = 2, na_share = 0.1, seed = 5)
  run <- function(n_threads, inference = FALSE) {
    window_regression(grids$responses, grids$predictors, radius = 2,
      leverage = TRUE, inference = inference, n_threads = n_threads
    )
  }
  one <- run(1)
  expect_identical(run(2)$leverage, one$leverage)
  with_inference <- run(1, inference = TRUE)
  expect_identical(with_inference$leverage, one$leverage)
  plain <- window_regression(grids$responses, grids$predictors, radius = 2,
    n_threads = 1
  )
  expect_null(plain$leverage)
  expect_identical(one$slope, plain$slope)
  expect_identical(one$n_valid, plain$n_valid)
})

test_that("shared auxiliary fits leave the inference as it was", {
  for (p in 1:3) {
    grids <- random_grids(10, 9, p = p, m = 1, na_share = 0.1, seed = 40 + p)
    run <- function(leverage) {
      window_regression(grids$responses, grids$predictors, radius = 2,
        inference = TRUE, leverage = leverage, n_threads = 1
      )
    }
    shared <- run(TRUE)
    alone <- run(FALSE)
    for (name in c("std_error", "t_value", "p_value", "vif")) {
      expect_equal(shared[[name]], alone[[name]], tolerance = 1e-12,
        info = paste("p", p, name)
      )
    }
  }
})

test_that("p_adjust = \"enp\" scales p-values by enp / (p + 1), capped at 1", {
  grids <- random_grids(10, 9, p = 2, m = 1, na_share = 0.1, seed = 8)
  fit <- function(p_adjust) {
    window_regression(grids$responses, grids$predictors, radius = 2,
      inference = TRUE, p_adjust = p_adjust, n_threads = 1
    )
  }
  raw <- fit("none")
  adjusted <- fit("enp")
  cells <- lm_window_cells(grids, 2)
  hat <- vapply(cells, `[[`, numeric(1), "hat")
  enp <- sum(hat[hat < 1 - 1e-9])
  expect_equal(attr(adjusted, "enp"), enp, tolerance = 1e-8)
  for (predictor in names(raw$p_value[[1]])) {
    expect_equal(
      adjusted$p_value[[1]][[predictor]],
      pmin(raw$p_value[[1]][[predictor]] * enp / 3, 1),
      tolerance = 1e-8, info = predictor
    )
  }
  expect_identical(attr(adjusted, "p_adjust"), "enp")
  summary_text <- capture.output(print(summary(adjusted)))
  expect_true(any(grepl("adjusted by \"enp\"", summary_text, fixed = TRUE)))
  expect_true(any(grepl("windows overlap", summary_text, fixed = TRUE)))
  shares <- summary(adjusted)$significant
  fitted <- is.finite(adjusted$intercept[[1]])
  expect_equal(
    shares$share,
    vapply(adjusted$p_value[[1]], function(p) {
      mean(!is.na(p[fitted]) & p[fitted] < 0.05)
    }, numeric(1)),
    ignore_attr = TRUE
  )
})

test_that("raster fits carry a leverage layer and the window designs before n_valid", {
  skip_if_not_installed("terra")
  fixture <- named_grids(n_rows = 9, n_cols = 8, holes = 0.1, seed = 2)
  matrix_fit <- window_regression(fixture$responses, fixture$predictors,
    radius = 1, leverage = TRUE, n_threads = 1
  )
  raster_fit <- window_regression(
    grids_to_raster(fixture$responses), grids_to_raster(fixture$predictors),
    radius = 1, leverage = TRUE, n_threads = 1
  )
  layers <- names(raster_fit)
  expect_identical(utils::tail(layers, 7), c(
    "leverage", "design_a_offset", "design_a_rss", "design_b_offset",
    "design_b_on_a", "design_b_rss", "n_valid"
  ))
  expect_equal(
    terra::as.matrix(raster_fit[["leverage"]], wide = TRUE),
    matrix_fit$leverage,
    ignore_attr = TRUE
  )
  # The first predictor's step is its window mean and centred sum of
  # squares, by brute force at a cell with a full window.
  window <- fixture$predictors$a[4:6, 3:5]
  valid <- is.finite(fixture$responses$y[4:6, 3:5])
  at <- function(name) terra::as.matrix(raster_fit[[name]], wide = TRUE)[5, 4]
  expect_equal(at("design_a_offset"), mean(window[valid]))
  expect_equal(
    at("design_a_rss"), sum((window[valid] - mean(window[valid]))^2)
  )
})
