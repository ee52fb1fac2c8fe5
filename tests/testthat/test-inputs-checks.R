test_that("bad arguments are refused with a message naming them", {
  y <- matrix(1:20 + 0, 4, 5)
  x <- matrix(c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8, 9, 7, 9, 3, 2, 3, 8, 4), 4, 5)
  data <- list(y = y, x = x, z = x * 2)
  cases <- list(
    list(args = list(y, x, radius = -1), message = "`radius` must be a single non-negative whole number, not -1"),
    list(args = list(y, x, radius = 1.5), message = "`radius` must be a single non-negative whole number, not 1.5"),
    list(args = list(y, x, radius = NA), message = "`radius` must be a single non-negative whole number, not NA"),
    list(args = list(y, x, radius = c(1, 2)), message = "`radius` .* not a double vector of length 2"),
    list(args = list(y, x, radius = "2"), message = "`radius` .* not \"2\""),
    list(args = list(y, x, radius = Inf), message = "`radius` must be a single non-negative whole number"),
    list(args = list(y, x, radius = 2^31), message = "`radius` must be at most 2147483647"),
    list(args = list(y, x, min_residual_df = -1), message = "`min_residual_df` must be a single non-negative whole number"),
    list(args = list(y, x, min_residual_df = NA_integer_), message = "`min_residual_df` must be a single non-negative whole number, not NA"),
    list(args = list(y, x, min_variance = -0.1), message = "`min_variance` must be a single non-negative finite number, not -0.1"),
    list(args = list(y, x, min_variance = NaN), message = "`min_variance` must be a single non-negative finite number, not NaN"),
    list(args = list(y, x, min_variance = NULL), message = "`min_variance` must be a single non-negative finite number, not `NULL`"),
    list(args = list(y, x, n_threads = 1.5), message = "`n_threads` must be a single non-negative whole number"),
    list(args = list(y, x, n_threads = -2), message = "`n_threads` must be a single non-negative whole number"),
    list(args = list(y, x, overwrite = NA), message = "`overwrite` must be `TRUE` or `FALSE`, not NA"),
    list(args = list(y, x, filename = 1), message = "`filename` must be a single string"),
    list(args = list(y, x, filename = "out.tif"), message = "`filename` can only be used with SpatRaster input"),
    list(args = list(y, x, filename = file.path(tempdir(), "absent", "out.tif")), message = "`filename` must be in a directory that exists; \".*absent\" does not"),
    list(args = list(y), message = "`predictors` is missing"),
    list(args = list(predictors = x), message = "`responses` is missing"),
    list(args = list(as.vector(y), x), message = "`responses` must be a numeric matrix, a list of numeric matrices or a terra SpatRaster, not a double vector of length 20"),
    list(args = list(as.data.frame(y), x), message = "`responses` must be a numeric matrix, .* not an object of class <data.frame>"),
    list(args = list(y, list()), message = "`predictors` must hold at least one grid"),
    list(args = list(list(), x), message = "`responses` must hold at least one grid"),
    list(args = list(y, list(a = x, b = letters)), message = "`predictors\\$b` must be a numeric matrix, not a character vector of length 26"),
    list(args = list(y, list(a = x, b = x > 2)), message = "`predictors\\$b` must be a numeric matrix, not a logical matrix"),
    list(args = list(y, list(a = x, b = matrix(letters[1:20], 4, 5))), message = "`predictors\\$b` must be a numeric matrix, not a character matrix"),
    list(args = list(y, list(a = x, b = x * 1i)), message = "`predictors\\$b` must be a numeric matrix, not a complex matrix"),
    list(args = list(list(y = y, w = y[, 1:4]), x), message = "`responses\\$w` is 4 x 4 but `responses\\$y` is 4 x 5"),
    list(args = list(y, list(a = x, b = t(x))), message = "All grids must have the same dimensions: `predictors\\$b` is 5 x 4 but `responses\\$response1` is 4 x 5"),
    list(args = list(y, matrix(numeric(0), 0, 5)), message = "`predictors\\$x1` must have at least one row and one column"),
    list(args = list(y, list(a = x, a = x)), message = "`predictors` must have unique names; repeated: \"a\""),
    list(args = list(y, x, data = data), message = "`data` is only used with a formula"),
    list(args = list(y ~ x, x, data = data), message = "With a formula in `responses`, pass the grids as `data` and leave out `predictors`"),
    list(args = list(y ~ x), message = "With a formula in `responses`, `data` must hold the grids it names"),
    list(args = list(y ~ x, data = y), message = "`data` must be a named list of numeric matrices or a terra SpatRaster, not a double matrix"),
    list(args = list(y ~ x + w, data = data), message = "`data` has no grid named \"w\"; it has \"y\", \"x\", \"z\""),
    list(args = list(cbind(y, v) ~ x, data = data), message = "`data` has no grid named \"v\""),
    list(args = list(~x, data = data), message = "`responses` must be a two-sided formula"),
    list(args = list(log(y) ~ x, data = data), message = "The left side of the formula .* not `log\\(y\\)`"),
    list(args = list(y ~ x * z, data = data), message = "may only join grid names with `\\+`; `x \\* z` is not a grid name"),
    list(args = list(y ~ x - 1, data = data), message = "`x - 1` is not a grid name"),
    list(args = list(y ~ x + x, data = data), message = "must name each grid once, on one side only; repeated: \"x\""),
    list(args = list(y ~ y + x, data = data), message = "must name each grid once, on one side only; repeated: \"y\""),
    list(args = list(cbind(y, x, z) ~ ., data = data), message = "must name at least one predictor grid"),
    list(args = list(y ~ x, data = list(y = y, x = "x")), message = "`data\\$x` must be a numeric matrix"),
    list(args = list(y ~ x, data = list(y = y, x = x[1:3, ])), message = "`data\\$x` is 3 x 5 but `data\\$y` is 4 x 5"),
    list(args = list(y * NA, x), message = "No cell is finite in every response and predictor grid")
  )
  for (cs in cases) {
    label <- paste(deparse(cs$args, width.cutoff = 500L), collapse = " ")
    expect_error(
      do.call("window_regression", cs$args),
      regexp = cs$message,
      class = "quillmar_error",
      info = label
    )
  }
})

test_that("errors point at the user's call", {
  error <- tryCatch(
    window_regression(matrix(1, 3, 3), matrix(1, 3, 3), radius = -1),
    error = identity
  )
  expect_s3_class(error, "quillmar_error_argument")
  expect_identical(error$call[[1]], quote(window_regression))
  error <- tryCatch(
    window_regression(y ~ w, data = list(y = matrix(1, 3, 3))),
    error = identity
  )
  expect_s3_class(error, "quillmar_error_missing_grid")
  expect_identical(error$call[[1]], quote(window_regression))
})

test_that("a grid without a finite cell has its own error class", {
  expect_error(
    window_regression(matrix(NA_real_, 3, 3), matrix(1, 3, 3)),
    class = "quillmar_error_no_finite_cells"
  )
})

test_that("settings come back in the types the native routine takes", {
  settings <- quillmar:::check_settings(2, 0, 1L, 3, NULL)
  expect_identical(
    settings,
    list(radius = 2L, min_residual_df = 0L, min_variance = 1, n_threads = 3L)
  )
})

test_that("settings are checked in the order of the arguments", {
  cases <- list(
    list(args = list(-1, -1, -1, -1), message = "`radius`"),
    list(args = list(1, -1, -1, -1), message = "`min_residual_df`"),
    list(args = list(1, 1, -1, -1), message = "`min_variance`"),
    list(args = list(1, 1, 0, -1), message = "`n_threads`")
  )
  for (cs in cases) {
    expect_error(
      do.call(quillmar:::check_settings, c(cs$args, list(call = NULL))),
      paste0("^", cs$message), class = "quillmar_error_argument",
      info = cs$message
    )
  }
})

test_that("a missing suggested package is named with how to install it", {
  skip_if_not_installed("terra")
  expect_error(
    quillmar:::check_tiles_packages(NULL, c("terra", "quillmar.absent")),
    paste(
      "needs quillmar.absent; install it with",
      "install.packages(c(\"quillmar.absent\"))"
    ),
    fixed = TRUE, class = "quillmar_error_missing_package"
  )
})
