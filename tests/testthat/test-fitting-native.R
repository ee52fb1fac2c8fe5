settings <- function(radius = 1L, min_residual_df = 1L, min_variance = 0,
                     n_threads = 1L) {
  list(
    radius = radius, min_residual_df = min_residual_df,
    min_variance = min_variance, n_threads = n_threads
  )
}

test_that("the fit is the native one, named by response and predictor", {
  g <- named_grids(responses = c("u", "v"), predictors = c("a", "b", "c"))
  for (if_empty in c("error", "nan")) {
    fit <- quillmar:::fit_grids(
      g$responses, g$predictors, settings(radius = 2L), NULL, if_empty
    )
    expect_identical(
      strip_fit(fit), native_call(g$responses, g$predictors, radius = 2L),
      info = if_empty
    )
    expect_named(fit$intercept, c("u", "v"))
    expect_named(fit$r_squared, c("u", "v"))
    expect_named(fit$residual_sd, c("u", "v"))
    expect_named(fit$slope, c("u", "v"))
    expect_named(fit$slope$v, c("a", "b", "c"))
  }
})

test_that("a native error is raised at the caller's call with its own class", {
  g <- named_grids()
  # A negative radius, which the argument checks refuse, reaches the routine
  # only here: it stands for any failure inside it.
  for (if_empty in c("error", "nan")) {
    caller <- function() {
      quillmar:::fit_grids(
        g$responses, g$predictors, settings(radius = -1L),
        rlang::current_env(), if_empty
      )
    }
    error <- expect_error(
      caller(), "radius must not be negative",
      fixed = TRUE, class = "quillmar_error_native", info = if_empty
    )
    expect_s3_class(error, "quillmar_error")
    expect_false(inherits(error, "quillmar_error_argument"))
    expect_identical(error$call, quote(caller()), info = if_empty)
  }
})

test_that("grids without any valid cell are an error or an unfitted result", {
  g <- named_grids(n_rows = 4, n_cols = 6, predictors = c("a", "b"))
  # Each grid has finite cells, but no cell is finite in all of them.
  g$responses$y[, 1:3] <- NA
  g$predictors$b[, 4:6] <- Inf
  caller <- function() {
    quillmar:::fit_grids(
      g$responses, g$predictors, settings(), rlang::current_env()
    )
  }
  error <- expect_error(
    caller(), "No cell is finite in every response and predictor grid",
    class = "quillmar_error_no_finite_cells"
  )
  expect_s3_class(error, "quillmar_error_argument")
  expect_identical(error$call, quote(caller()))

  fit <- quillmar:::fit_grids(
    g$responses, g$predictors, settings(min_residual_df = 0L), NULL,
    if_empty = "nan"
  )
  unfitted <- matrix(NaN, 4, 6)
  expect_identical(fit, structure(list(
    intercept = list(y = unfitted),
    slope = list(y = list(a = unfitted, b = unfitted)),
    r_squared = list(y = unfitted),
    residual_sd = list(y = unfitted),
    n_valid = unfitted
  ), no_valid_cell = TRUE))
})

test_that("the unfitted result has the shape of the native one", {
  g <- named_grids(n_rows = 3, n_cols = 5, responses = c("u", "v"))
  native <- native_call(g$responses, g$predictors, min_residual_df = 100L)
  expect_true(all(is.nan(unlist(native))))
  empty <- lapply(g, lapply, function(grid) grid * NA)
  fit <- quillmar:::fit_grids(
    empty$responses, empty$predictors, settings(), NULL, "nan"
  )
  expect_identical(strip_fit(fit), native)
})

test_that("grids without a valid cell never reach the routine", {
  g <- named_grids(n_rows = 3, n_cols = 4, predictors = "a")
  g$responses$y[] <- NA
  local_package_function(
    "window_regression_cpp", function(...) stop("the routine was called")
  )
  expect_error(
    quillmar:::fit_grids(g$responses, g$predictors, settings(), NULL),
    class = "quillmar_error_no_finite_cells"
  )
  fit <- quillmar:::fit_grids(
    g$responses, g$predictors, settings(), NULL, if_empty = "nan"
  )
  expect_true(isTRUE(attr(fit, "no_valid_cell")))
  expect_true(all(is.nan(unlist(fit))))
})

test_that("a routine error is a native error whatever its words", {
  g <- named_grids(n_rows = 3, n_cols = 4, predictors = "a")
  # The routine's own words for grids without a valid cell: where the grids
  # have one, they can only be a failure of the routine.
  local_package_function(
    "window_regression_cpp", function(...) stop("no finite cells to regress")
  )
  for (if_empty in c("error", "nan")) {
    error <- expect_error(
      quillmar:::fit_grids(
        g$responses, g$predictors, settings(), NULL, if_empty
      ),
      "no finite cells to regress",
      fixed = TRUE, class = "quillmar_error_native", info = if_empty
    )
    expect_false(inherits(error, "quillmar_error_no_finite_cells"))
  }
})
