test_that("a single matrix gives the native result with default names", {
  g <- named_grids(predictors = "a")
  fit <- window_regression(g$responses$y, g$predictors$a, n_threads = 1)
  expect_s3_class(fit, "quillmar_fit")
  expect_named(fit, c("intercept", "slope", "r_squared", "residual_sd", "n_valid"))
  expect_named(fit$intercept, "response1")
  expect_named(fit$slope$response1, "x1")
  expect_identical(strip_fit(fit), native_call(g$responses, g$predictors))
})

test_that("named lists give the native result with their names", {
  g <- named_grids(responses = c("ndvi", "lst"), predictors = c("temperature", "rain", "slope"))
  fit <- window_regression(g$responses, g$predictors, radius = 2, n_threads = 1)
  expect_identical(strip_fit(fit), native_call(g$responses, g$predictors, radius = 2))
  for (element in c("intercept", "slope", "r_squared", "residual_sd")) {
    expect_named(fit[[element]], c("ndvi", "lst"), info = element)
  }
  expect_named(fit$slope$ndvi, c("temperature", "rain", "slope"))
  expect_named(fit$slope$lst, c("temperature", "rain", "slope"))
  expect_identical(fit$slope$lst$rain, native_call(g$responses, g$predictors, radius = 2)$slope[[2]][[2]])
  expect_identical(attr(fit, "radius"), 2L)
})

test_that("unnamed and partly named lists are named by position", {
  g <- named_grids(responses = c("u", "v"), predictors = c("a", "b", "c"))
  fit <- window_regression(unname(g$responses), unname(g$predictors), n_threads = 1)
  expect_named(fit$intercept, c("response1", "response2"))
  expect_named(fit$slope$response2, c("x1", "x2", "x3"))
  predictors <- g$predictors
  names(predictors) <- c("a", "", "c")
  fit <- window_regression(g$responses, predictors, n_threads = 1)
  expect_named(fit$slope$u, c("a", "x2", "c"))
})

test_that("the settings reach the native routine unchanged", {
  g <- named_grids(n_rows = 12, n_cols = 10, predictors = c("a", "b"), holes = 0.3)
  g$predictors$a[, 1:4] <- 1 # constant in the west, so min_variance matters
  cases <- expand.grid(radius = c(0, 1, 3), min_residual_df = c(0, 1, 4), min_variance = c(0, 0.5))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    # A window of one cell fits nothing, and says so.
    warned <- FALSE
    fit <- withCallingHandlers(
      window_regression(
        g$responses, g$predictors,
        radius = cs$radius, min_residual_df = cs$min_residual_df,
        min_variance = cs$min_variance, n_threads = 1
      ),
      quillmar_warning_no_fit = function(w) {
        warned <<- TRUE
        invokeRestart("muffleWarning")
      }
    )
    expect_identical(warned, cs$radius == 0,
      info = paste(names(cs), cs, sep = "=", collapse = " ")
    )
    expect_identical(
      strip_fit(fit),
      native_call(g$responses, g$predictors, cs$radius, cs$min_residual_df, cs$min_variance),
      info = paste(names(cs), cs, sep = "=", collapse = " ")
    )
  }
})

test_that("two threads give the numbers of one", {
  g <- named_grids(n_rows = 300, n_cols = 20, responses = c("u", "v"))
  expect_identical(
    window_regression(g$responses, g$predictors, radius = 2, n_threads = 2),
    window_regression(g$responses, g$predictors, radius = 2, n_threads = 1)
  )
})

test_that("integer grids give the numbers of their double copies", {
  y <- volcano
  x <- list(col = col(volcano), row = row(volcano))
  expect_identical(
    window_regression(y, x, n_threads = 1),
    window_regression(y + 0, lapply(x, `+`, 0), n_threads = 1)
  )
})

test_that("a formula with a list of grids picks the grids it names", {
  g <- named_grids(responses = c("u", "v"), predictors = c("a", "b", "c"))
  data <- c(g$responses, g$predictors)
  cases <- list(
    list(formula = u ~ a + c, responses = "u", predictors = c("a", "c")),
    list(formula = cbind(v, u) ~ b + a, responses = c("v", "u"), predictors = c("b", "a")),
    list(formula = u ~ ., responses = "u", predictors = c("v", "a", "b", "c")),
    list(formula = cbind(u, v) ~ ., responses = c("u", "v"), predictors = c("a", "b", "c")),
    list(formula = u ~ (a) + `b`, responses = "u", predictors = c("a", "b"))
  )
  for (cs in cases) {
    label <- deparse(cs$formula)
    fit <- window_regression(cs$formula, data = data, radius = 2, n_threads = 1)
    expected <- window_regression(data[cs$responses], data[cs$predictors], radius = 2, n_threads = 1)
    expect_identical(fit, expected, info = label)
    expect_named(fit$intercept, cs$responses)
    expect_named(fit$slope[[1]], cs$predictors)
  }
})

test_that("windows short of cells are NaN, not NA", {
  # The centre is missing, so each corner window holds 3 valid cells: one
  # short of the 4 that two residual degrees of freedom need.
  y <- matrix(c(1, 2, 4, 3, NA, 5, 9, 8, 7), 3, 3)
  x <- matrix(c(1, 2, 3, 1, 3, 3, 2, 2, 3), 3, 3)
  fit <- window_regression(y, x, radius = 1, min_residual_df = 2, n_threads = 1)
  corners <- cbind(c(1, 3, 1, 3), c(1, 1, 3, 3))
  expect_true(all(is.nan(fit$intercept$response1[corners])))
  expect_true(all(is.nan(fit$n_valid[corners])))
  expect_identical(fit$n_valid[-c(1, 3, 7, 9)], c(5, 5, 8, 5, 5))
  expect_true(all(is.finite(fit$intercept$response1[-c(1, 3, 7, 9)])))
})
