# The native routine's argument conversion, input checks and result structure.

grid <- function(n_rows = 3, n_cols = 4, seed = 1) {
  withr::with_seed(seed, matrix(rnorm(n_rows * n_cols), n_rows, n_cols))
}

test_that("bad arguments fail with their message and condition class, first one first", {
  ok <- list(grid())
  cases <- list(
    list("both lists empty", list(), list(), 1L, 1L, 0, 1L,
         "at least one predictor is required", "Rcpp::exception"),
    list("responses NULL", NULL, ok, 1L, 1L, 0, 1L,
         "at least one response is required", "Rcpp::exception"),
    list("response shapes differ", list(grid(3, 4), grid(4, 3)), ok, 1L, 1L, 0, 1L,
         "all response grids must share the same dimensions", "Rcpp::exception"),
    list("response error before predictor error", list(grid(3, 4), grid(4, 3)),
         list(1:12), 1L, 1L, 0, 1L,
         "all response grids must share the same dimensions", "Rcpp::exception"),
    list("transposed predictor", ok, list(grid(4, 3)), 1L, 1L, 0, 1L,
         "a predictor grid does not match the response dimensions", "Rcpp::exception"),
    list("predictor vector", ok, list(as.vector(grid())), 1L, 1L, 0, 1L,
         "Not a matrix.", "Rcpp::not_a_matrix"),
    list("bare matrix as predictors", ok, grid(), 1L, 1L, 0, 1L,
         "Not a matrix.", "Rcpp::not_a_matrix"),
    list("bare matrix after a response shape error", list(grid(3, 4), grid(2, 2)),
         grid(), 1L, 1L, 0, 1L,
         "all response grids must share the same dimensions", "Rcpp::exception"),
    list("data frame of responses", data.frame(a = 1:3), ok, 1L, 1L, 0, 1L,
         "Not a matrix.", "Rcpp::not_a_matrix"),
    list("three-dimensional array", ok, list(array(1, c(3, 4, 1))), 1L, 1L, 0, 1L,
         "Not a matrix.", "Rcpp::not_a_matrix"),
    list("character grid", ok, list(matrix("a", 3, 4)), 1L, 1L, 0, 1L,
         "Not compatible with requested type: [type=character; target=double].",
         "Rcpp::not_compatible"),
    list("list grid", ok, list(matrix(as.list(1:12), 3, 4)), 1L, 1L, 0, 1L,
         "Not compatible with requested type: [type=list; target=double].",
         "Rcpp::not_compatible"),
    list("no rows", list(matrix(0, 0, 4)), list(matrix(0, 0, 4)), 1L, 1L, 0, 1L,
         "no finite cells to regress", "Rcpp::exception"),
    list("no finite cell", list(matrix(c(NA, 1, Inf, 2), 2)),
         list(matrix(c(1, NaN, 1, -Inf), 2)), 1L, 1L, 0, 1L,
         "no finite cells to regress", "Rcpp::exception"),
    list("n_threads NULL", ok, ok, 1L, 1L, 0, NULL,
         "Expecting a single value: [extent=0].", "Rcpp::not_compatible"),
    list("n_threads of length 2, radius NULL", ok, ok, NULL, 1L, 0, c(1L, 2L),
         "Expecting a single value: [extent=2].", "Rcpp::not_compatible"),
    list("n_threads checked before the lists", list(), list(), 1L, 1L, 0, "a",
         "Not compatible with requested type: [type=character; target=integer].",
         "Rcpp::not_compatible"),
    list("min_variance a list", ok, ok, 1L, 1L, list(0), 1L,
         "Not compatible with requested type: [type=list; target=double].",
         "Rcpp::not_compatible"),
    list("min_variance before min_residual_df", ok, ok, 1L, NULL, list(0), 1L,
         "Not compatible with requested type: [type=list; target=double].",
         "Rcpp::not_compatible"),
    list("radius a string", ok, ok, "2", 1L, 0, 1L,
         "Not compatible with requested type: [type=character; target=integer].",
         "Rcpp::not_compatible"),
    list("negative radius", ok, ok, -1L, 1L, 0, 1L,
         "radius must not be negative", "Rcpp::exception")
  )
  for (cs in cases) {
    error <- expect_error(
      native_call(cs[[2]], cs[[3]], cs[[4]], cs[[5]], cs[[6]], cs[[7]]),
      cs[[8]], fixed = TRUE, class = cs[[9]], info = cs[[1]]
    )
    expect_s3_class(error, c(cs[[9]], "C++Error", "error", "condition"), exact = TRUE)
  }
})

test_that("a routine error is a C++Error condition without a native stack trace", {
  error <- tryCatch(
    native_call(list(), list(), 1L, 1L, 0, 1L),
    "C++Error" = function(e) e
  )
  expect_named(unclass(error), c("message", "call", "cppstack"))
  expect_identical(conditionMessage(error), "at least one predictor is required")
  expect_null(error$cppstack)
  # Rcpp fills the call from sys.calls(); some Rcpp releases find none there.
  call <- conditionCall(error)
  expect_true(is.null(call) || identical(call[[1]], as.name("window_regression_cpp")))
})

test_that("an error of as.list on the responses passes through unchanged", {
  as.list.quillmar_unlistable <- function(x, ...) stop("cannot be a list")
  registerS3method("as.list", "quillmar_unlistable", as.list.quillmar_unlistable)
  unlistable <- structure(1, class = "quillmar_unlistable")
  expect_error(native_call(unlistable, list(grid())), "cannot be a list", class = "simpleError")
})

test_that("scalars are coerced the way R coerces them", {
  g <- grid(5, 5)
  by_integer <- native_call(list(g), list(grid(5, 5, seed = 2)), 2L)
  expect_identical(native_call(list(g), list(grid(5, 5, seed = 2)), 2.9), by_integer)
  expect_identical(
    native_call(list(g), list(grid(5, 5, seed = 2)), TRUE, TRUE, FALSE, 1),
    native_call(list(g), list(grid(5, 5, seed = 2)), 1L, 1L, 0, 1L)
  )
  # NA reaches the computation as NaN, which no variance test fails, and as
  # R's integer NA, the most negative int, which no count test fails.
  expect_identical(
    native_call(list(g), list(grid(5, 5, seed = 2)), 1L, 1L, NA, 1L),
    native_call(list(g), list(grid(5, 5, seed = 2)), 1L, 1L, -Inf, 1L)
  )
  # A corner without valid cells gets a count of 0 only when no count fails.
  holed <- g
  holed[1:3, 1:3] <- NA
  by_na <- native_call(list(holed), list(grid(5, 5, seed = 2)), 1L, NA, 0, 1L)
  expect_identical(
    by_na,
    native_call(list(holed), list(grid(5, 5, seed = 2)), 1L, -10L, 0, 1L)
  )
  expect_identical(by_na$n_valid[1, 1], 0)
})

test_that("the result has the documented names, nesting and shapes", {
  one <- native_call(list(grid()), list(grid(seed = 2)))
  expect_named(one, c("intercept", "slope", "r_squared", "residual_sd", "n_valid"))
  expect_length(one$intercept, 1)
  expect_length(one$slope, 1)
  expect_length(one$slope[[1]], 1)
  expect_true(is.matrix(one$n_valid))

  x <- lapply(1:3, function(s) grid(6, 5, seed = s))
  y1 <- grid(6, 5, seed = 4)
  y2 <- 1 + 0.5 * x[[1]] - 2 * x[[2]] + 7 * x[[3]]
  named_input <- function(g) `dimnames<-`(g, list(letters[1:6], LETTERS[1:5]))
  two <- native_call(list(a = named_input(y1), b = y2), list(u = x[[1]], v = x[[2]], w = x[[3]]),
                 radius = 2L)
  expect_length(two$slope, 2)
  expect_length(two$slope[[1]], 3)
  expect_equal(two$slope[[2]][[3]], matrix(7, 6, 5), tolerance = 1e-10)
  expect_null(names(two$intercept))
  expect_null(names(two$slope[[1]]))
  matrices <- c(two$intercept, unlist(two$slope, recursive = FALSE), two$r_squared,
                two$residual_sd, list(two$n_valid))
  for (m in matrices) {
    expect_identical(attributes(m), list(dim = c(6L, 5L)))
    expect_type(m, "double")
  }
})

test_that("unfitted cells hold the plain quiet NaN, not NA", {
  result <- native_call(list(grid()), list(grid(seed = 2)), radius = 0L)
  expect_true(all(is.nan(result$intercept[[1]])))
  expect_identical(writeBin(result$intercept[[1]][1, 1], raw()), writeBin(NaN, raw()))
  expect_identical(writeBin(result$n_valid[2, 3], raw()), writeBin(NaN, raw()))
})

test_that("integer, logical, complex and raw grids are used as doubles", {
  y <- matrix(c(3L, 1L, 4L, 1L, 5L, 9L, 2L, 6L, 5L, 3L, 5L, 8L), 3)
  x <- matrix(c(2L, 7L, 1L, 8L, 2L, 8L, 1L, 8L, 2L, 8L, 4L, 5L), 3)
  flag <- matrix(c(TRUE, FALSE), 3, 4)
  expected <- native_call(list(y * 1.0), list(x * 1.0, flag * 1.0), radius = 2L, min_residual_df = 0L)
  cases <- list(
    integer = list(y, x, flag * 1.0),
    logical = list(y * 1.0, x * 1.0, flag),
    complex = list(y * 1.0 + 0i, x + 0i, flag * 1.0),
    raw = list(`dim<-`(as.raw(y), dim(y)), x * 1.0, flag * 1.0)
  )
  for (name in names(cases)) {
    g <- cases[[name]]
    expect_identical(native_call(list(g[[1]]), list(g[[2]], g[[3]]), radius = 2L,
                             min_residual_df = 0L),
                     expected, info = name)
  }
})

test_that("an integer or logical NA invalidates its cell for every response", {
  y1 <- grid(4, 4)
  y2 <- grid(4, 4, seed = 2)
  x <- matrix(1:16, 4)
  x[2, 2] <- NA
  flag <- matrix(c(TRUE, FALSE, TRUE, TRUE), 4, 4)
  flag[3, 3] <- NA
  result <- native_call(list(y1, y2), list(x, flag), radius = 0L, min_residual_df = -3L)
  counts <- matrix(1, 4, 4)
  counts[2, 2] <- 0
  counts[3, 3] <- 0
  expect_identical(result$n_valid, counts)
})
