# Fits that do not depend on units: the same windows fitted as lm(), with the
# same coefficients, whatever the scale of the grids.

# lm() on the valid cells of the window around (i, c): its coefficients and
# residual sd, or NULL where lm() does not have full rank. The response is
# divided by `response_scale` for lm() and the results multiplied back, as
# lm()'s own sums of squares overflow near 1e200 and vanish near 1e-200.
lm_window <- function(responses, predictors, i, c, radius, response_scale = 1) {
  rows <- window_index(i, nrow(responses[[1]]), radius)
  cols <- window_index(c, ncol(responses[[1]]), radius)
  cells <- function(grids) {
    sapply(grids, function(g) as.vector(g[rows, cols]))
  }
  y <- matrix(cells(responses), ncol = length(responses))
  x <- matrix(cells(predictors), ncol = length(predictors))
  valid <- rowSums(!is.finite(cbind(y, x))) == 0
  if (sum(valid) < ncol(x) + 2) {
    return(NULL)
  }
  fit <- stats::lm(y[valid, 1] / response_scale ~ x[valid, , drop = FALSE])
  if (fit$rank < ncol(x) + 1) {
    return(NULL)
  }
  list(
    coefficients = unname(stats::coef(fit)) * response_scale,
    residual_sd = summary(fit)$sigma * response_scale
  )
}

units_case <- function(predictor_scales, response_scale = 1,
                       response_offset = 0, seed = 1) {
  withr::local_seed(seed)
  n_rows <- 14
  n_cols <- 11
  noise <- function() matrix(stats::rnorm(n_rows * n_cols), n_rows, n_cols)
  predictors <- lapply(seq_along(predictor_scales), function(j) {
    3 * predictor_scales[[j]] + noise() * predictor_scales[[j]]
  })
  names(predictors) <- paste0("x", seq_along(predictors))
  signal <- Reduce(`+`, Map(function(x, s, j) j * x / s, predictors,
                            predictor_scales, seq_along(predictors)))
  y <- (response_offset + 2 + signal + 0.3 * noise()) * response_scale
  y[3, 4] <- NA
  list(responses = list(y = y), predictors = predictors)
}

units_cases <- list(
  list(label = "predictor scaled by 1e-12", scales = 1e-12),
  list(label = "predictor scaled by 1e-8 (a flux)", scales = 1e-8),
  list(label = "predictor in plain units", scales = 1),
  list(label = "predictor scaled by 1e8", scales = 1e8),
  list(label = "predictor scaled by 1e12", scales = 1e12),
  list(label = "elevation beside a flux", scales = c(50, 1e-6)),
  list(label = "mixed scales, three predictors", scales = c(1e-9, 1, 1e9)),
  list(label = "response near 1e200", scales = c(1, 2), response = 1e200),
  list(label = "response near 1e-200", scales = c(1, 2), response = 1e-200),
  list(label = "flux with an offset, response near 1e-200",
    scales = 1e-8, response = 1e-200)
)

test_that("windows are fitted where lm() fits them, with its coefficients, in any units", {
  radius <- 2
  for (cs in units_cases) {
    response_scale <- if (is.null(cs$response)) 1 else cs$response
    grids <- units_case(cs$scales, response_scale)
    fit <- window_regression(grids$responses, grids$predictors,
      radius = radius, n_threads = 1
    )
    withr::local_seed(2)
    cells <- cbind(
      sample(nrow(grids$responses$y), 30, replace = TRUE),
      sample(ncol(grids$responses$y), 30, replace = TRUE)
    )
    got <- expected <- got_sd <- expected_sd <- numeric()
    for (k in seq_len(nrow(cells))) {
      i <- cells[k, 1]
      c <- cells[k, 2]
      reference <- lm_window(
        grids$responses, grids$predictors, i, c, radius, response_scale
      )
      fitted_here <- !is.nan(fit$intercept$y[i, c])
      expect_identical(fitted_here, !is.null(reference),
        info = sprintf("%s: cell (%d, %d) fitted", cs$label, i, c)
      )
      if (!is.null(reference) && fitted_here) {
        got <- c(got, fit$intercept$y[i, c],
                 vapply(unname(fit$slope$y), function(s) s[i, c], numeric(1)))
        expected <- c(expected, reference$coefficients)
        got_sd <- c(got_sd, fit$residual_sd$y[i, c])
        expected_sd <- c(expected_sd, reference$residual_sd)
      }
    }
    expect_gt(length(got), 0)
    expect_equal(got / expected, rep(1, length(got)),
      tolerance = 1e-8, info = paste(cs$label, "coefficients")
    )
    expect_equal(got_sd / expected_sd, rep(1, length(got_sd)),
      tolerance = 1e-8, info = paste(cs$label, "residual sd")
    )
  }
})

test_that("grids whose spread is near 1 reach the engine as they are", {
  grids <- units_case(c(1, 300))
  fit <- window_regression(grids$responses, grids$predictors, radius = 2,
    n_threads = 1
  )
  expect_identical(
    strip_fit(fit),
    native_call(grids$responses, grids$predictors, radius = 2)
  )
})

test_that("a variance threshold keeps its meaning in the units of the data", {
  grids <- units_case(c(1e-8, 2e-8))
  threshold <- 1e-16
  fit <- window_regression(grids$responses, grids$predictors,
    radius = 1, min_variance = threshold, n_threads = 1
  )
  valid <- Reduce(`&`, lapply(c(grids$responses, grids$predictors), is.finite))
  window_variance <- function(grid, i, c) {
    rows <- window_index(i, nrow(grid), 1)
    cols <- window_index(c, ncol(grid), 1)
    v <- grid[rows, cols][valid[rows, cols]]
    mean(v^2) - mean(v)^2
  }
  below <- fitted <- logical()
  for (i in seq_len(nrow(valid))) {
    for (c in seq_len(ncol(valid))) {
      variances <- vapply(grids$predictors, window_variance, numeric(1), i, c)
      below <- c(below, any(variances < threshold))
      fitted <- c(fitted, !is.nan(fit$intercept$y[i, c]))
    }
  }
  expect_true(any(below) && any(!below))
  expect_false(any(fitted & below))
  expect_true(all(fitted[!below]))
})

test_that("an overflowed sum of squares gives a NaN residual sd, not 0", {
  withr::local_seed(3)
  x <- matrix(stats::rnorm(64), 8)
  y <- 1e300 * (1 + x + matrix(stats::rnorm(64), 8))
  fit <- native_call(list(y), list(x), radius = 1)
  overflowed <- !is.nan(fit$slope[[1]][[1]]) & is.nan(fit$r_squared[[1]])
  expect_true(any(overflowed))
  expect_true(all(is.nan(fit$residual_sd[[1]][overflowed])))
})
