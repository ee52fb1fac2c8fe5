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
  namespace <- asNamespace("quillmar")
  original <- get("window_regression_cpp", envir = namespace)
  failing <- function(responses, predictors, radius, min_residual_df,
                      min_variance, n_threads) {
    original(
      responses, predictors, -1L, min_residual_df, min_variance, n_threads
    )
  }
  bind <- function(value) {
    unlockBinding("window_regression_cpp", namespace)
    assign("window_regression_cpp", value, envir = namespace)
    lockBinding("window_regression_cpp", namespace)
  }
  bind(failing)
  withr::defer(bind(original), envir = env)
}
