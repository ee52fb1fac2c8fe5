# The one place the bench and hardening scripts name the native routine.

# Every argument goes through as given, a missing one included, so that the
# hardening scripts can hand the routine what the package's R code never
# would and see its own answer.
native_call <- function(responses, predictors, radius, min_residual_df,
                        min_variance, n_threads) {
  quillmar:::window_regression_cpp(
    responses, predictors, radius, min_residual_df, min_variance, n_threads
  )
}
