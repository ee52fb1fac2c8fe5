test_that("fit grids become terra's cells in layer order, whole or in rows", {
  cells <- function(value) matrix(value + c(1, 2, 3, 4, 5, 6), 2, 3)
  fit <- list(
    intercept = list(u = cells(0)),
    slope = list(u = list(a = cells(10), b = cells(20))),
    r_squared = list(u = cells(30)),
    residual_sd = list(u = cells(40)),
    n_valid = cells(50)
  )
  # terra counts cells row by row: [1, 1], [1, 2], [1, 3], [2, 1], ...
  by_row <- c(1, 3, 5, 2, 4, 6)
  expect_identical(
    quillmar:::fit_cell_values(fit),
    outer(by_row, c(0, 10, 20, 30, 40, 50), `+`)
  )
  expect_identical(
    quillmar:::fit_cell_values(fit, rows = 2),
    outer(c(2, 4, 6), c(0, 10, 20, 30, 40, 50), `+`)
  )
  expect_identical(
    quillmar:::result_layer_names(names(fit$intercept), names(fit$slope$u)),
    c("u_intercept", "u_slope_a", "u_slope_b", "u_r_squared", "u_residual_sd",
      "n_valid")
  )
})
