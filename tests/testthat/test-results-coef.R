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
