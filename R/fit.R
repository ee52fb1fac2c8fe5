# fit_grids(): the one caller of the native routine, for every path.

# Fits the window regressions of checked grids and names the result.
#
# `responses` and `predictors` are named lists of numeric matrices of one
# shape, as the argument checks leave them; `settings` is the list that
# `check_settings()` returns. Errors of the native routine are raised again
# at `call` (the user's call: an environment or a call object) with class
# `quillmar_error_native`. When no cell is finite in every grid the routine
# has nothing to regress: `if_empty = "error"` says so with class
# `quillmar_error_no_finite_cells`; `if_empty = "nan"` returns the fit such
# grids have, every statistic and `n_valid` NaN. A tile of a larger raster
# takes the latter: a window there holds no valid cell, fewer than any fit
# needs, as `min_residual_df` is not negative.
#
# The result has the structure of the native one, with `intercept`,
# `r_squared` and `residual_sd` named by response and `slope` by response,
# then predictor.
fit_grids <- function(responses, predictors, settings, call,
                      if_empty = c("error", "nan")) {
  if_empty <- match.arg(if_empty)
  fit <- tryCatch(
    window_regression_cpp(
      unname(responses), unname(predictors),
      settings$radius, settings$min_residual_df, settings$min_variance,
      settings$n_threads
    ),
    error = function(e) {
      if (!identical(conditionMessage(e), no_finite_cells_message)) {
        rlang::abort(
          conditionMessage(e),
          class = c("quillmar_error_native", "quillmar_error"),
          call = call
        )
      }
      if (if_empty == "error") {
        abort_argument(
          "No cell is finite in every response and predictor grid, so there is nothing to regress.",
          call,
          class = "quillmar_error_no_finite_cells"
        )
      }
      unfitted_fit(
        length(responses), length(predictors), dim(responses[[1]])
      )
    }
  )
  name_fit(fit, names(responses), names(predictors))
}

# The native routine's words for grids without a cell finite in all of them.
no_finite_cells_message <- "no finite cells to regress"

# The native result's structure with every cell NaN.
unfitted_fit <- function(n_responses, n_predictors, shape) {
  unfitted <- matrix(NaN, shape[[1]], shape[[2]])
  per_response <- rep(list(unfitted), n_responses)
  list(
    intercept = per_response,
    slope = rep(list(rep(list(unfitted), n_predictors)), n_responses),
    r_squared = per_response,
    residual_sd = per_response,
    n_valid = unfitted
  )
}

name_fit <- function(fit, response_names, predictor_names) {
  names(fit$intercept) <- response_names
  fit$slope <- lapply(fit$slope, stats::setNames, predictor_names)
  names(fit$slope) <- response_names
  names(fit$r_squared) <- response_names
  names(fit$residual_sd) <- response_names
  fit
}
