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
