# The bare native routine: the one place the tests name it.

# Arguments go through unchanged, so that tests can hand the routine what the
# package's R code never would; the defaults are those of
# window_regression() but for a single thread.
native_call <- function(responses, predictors, radius = 1L,
                        min_residual_df = 1L, min_variance = 0,
                        n_threads = 1L) {
  quillmar:::window_regression_cpp(
    responses, predictors, radius, min_residual_df, min_variance, n_threads
  )
}

# For the calling test, the package's own calls of the routine fail inside
# it: they reach the real routine with a negative radius, which the argument
# checks refuse and only the routine itself can reject. Stands for a failure
# no input can cause once the checks have passed.
local_failing_native_routine <- function(env = parent.frame()) {
  original <- quillmar:::window_regression_cpp
  local_package_function("window_regression_cpp", function(responses,
                                                           predictors, radius,
                                                           min_residual_df,
                                                           min_variance,
                                                           n_threads) {
    original(
      responses, predictors, -1L, min_residual_df, min_variance, n_threads
    )
  }, env)
}

# Puts `value` in place of the package's internal function `name` for the
# calling test (testthat's local_mocked_bindings() needs a newer testthat
# than Debian's).
local_package_function <- function(name, value, env = parent.frame()) {
  namespace <- asNamespace("quillmar")
  original <- get(name, envir = namespace)
  bind <- function(f) {
    unlockBinding(name, namespace)
    assign(name, f, envir = namespace)
    lockBinding(name, namespace)
  }
  bind(value)
  withr::defer(bind(original), envir = env)
}
