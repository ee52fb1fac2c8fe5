# fit_grids(): the one caller of the native routine, for every path.

# Fits the window regressions of checked grids and names the result.
#
# `responses` and `predictors` are named lists of numeric matrices of one
# shape, as the argument checks leave them; `settings` is the list that
# `check_settings()` returns. Errors of the native routine are raised again
# at `call` (the user's call: an environment or a call object) with class
# `quillmar_error_native`. When no cell is finite in every grid there is
# nothing to regress, and the routine is not called: `if_empty = "error"`
# says so with class `quillmar_error_no_finite_cells`; `if_empty = "nan"`
# returns the fit such grids have, every statistic and `n_valid` NaN, marked
# with the attribute `no_valid_cell`. A tile of a larger raster takes the
# latter: a window there holds no valid cell, fewer than any fit
# needs, as `min_residual_df` is not negative.
#
# Grids whose spread is far from 1 reach the routine scaled by a power of
# two, and the coefficients come back in the grids' own units
# (fitting-units.R), so that units do not decide which windows are fitted.
#
# The result has the structure of the native one, with `intercept`,
# `r_squared` and `residual_sd` named by response and `slope` by response,
# then predictor.
fit_grids <- function(responses, predictors, settings, call,
                      if_empty = c("error", "nan")) {
  if_empty <- match.arg(if_empty)
  y_exponents <- vapply(responses, unit_exponent, integer(1))
  x_exponents <- predictor_exponents(predictors, settings$min_variance)
  # With a threshold the predictors share one exponent (a zero threshold
  # stays zero), so every window variance scales by the same power of four.
  min_variance <- times_power_of_two(
    settings$min_variance, 2L * x_exponents[[1]]
  )
  responses <- scale_grids(responses, y_exponents)
  predictors <- scale_grids(predictors, x_exponents)
  # Tested on the scaled grids, the very ones the routine would get.
  if (!any_valid_cell(c(responses, predictors))) {
    if (if_empty == "error") {
      abort_no_finite_cells(
        call,
        grids = list(responses = responses, predictors = predictors)
      )
    }
    fit <- structure(
      unfitted_fit(length(responses), length(predictors), dim(responses[[1]])),
      no_valid_cell = TRUE
    )
  } else {
    fit <- tryCatch(
      window_regression_cpp(
        unname(responses), unname(predictors),
        settings$radius, settings$min_residual_df, min_variance,
        fit_thread_count(settings$n_threads, length(responses[[1]]))
      ),
      error = function(e) {
        rlang::abort(
          conditionMessage(e),
          class = c("quillmar_error_native", "quillmar_error"),
          call = call
        )
      }
    )
  }
  fit <- unscale_fit(fit, y_exponents, x_exponents)
  fit_progress_tick()
  name_fit(fit, names(responses), names(predictors))
}

# Progress of an exported call, told between its native fits. The native
# routine is one call that returns only when every cell is done, and R's
# API is off limits on its threads, so a call ticks once per window fit (the
# main fit, each auxiliary fit of inference) and once for its raster result,
# all from the R thread. The ticker of the running call lives here so that
# every fit_grids() of it ticks without a parameter through every caller;
# a fit with no call's ticker set (a tile on a worker) ticks nothing.
fit_progress_state <- new.env(parent = emptyenv())

# A function(message) that advances a progressr progressor of `steps` steps
# made in `envir` (closed when that frame exits), or does nothing when
# progressr is not installed. progressr reports only when the user turned it
# on, with progressr::handlers(global = TRUE) or with_progress().
fit_progress <- function(steps, envir = parent.frame()) {
  if (!requireNamespace("progressr", quietly = TRUE)) {
    return(function(message = NULL) invisible(NULL))
  }
  progressor <- progressr::progressor(steps = steps, envir = envir)
  function(message = NULL) progressor(message = message)
}

# Sets the running call's ticker and returns the one it replaces.
set_fit_tick <- function(tick) {
  previous <- fit_progress_state$tick
  fit_progress_state$tick <- tick
  invisible(previous)
}

fit_progress_tick <- function() {
  tick <- fit_progress_state$tick
  if (!is.null(tick)) {
    tick("window fit done")
  }
  invisible(NULL)
}

# The threads a fit asks for: `n_threads`, or for 0 the default rule, which
# the native routine applies to a negative request: at most the cores this
# process may use (passed as -k) and at most one thread per 2^18 cells of
# the grid. OpenMP's own default is every core of the machine, blind to a
# container's CPU quota or a scheduler's allocation, which
# parallelly::availableCores() honours (and R CMD check's limit, and a
# future's workers, which it counts as one core each unless told otherwise).
# The native routine still caps the team at OpenMP's default, so
# `OMP_NUM_THREADS` holds. A grid of `cells` too few for a second thread
# asks for one without counting the cores, which takes some milliseconds.
fit_thread_count <- function(n_threads, cells = Inf) {
  if (n_threads > 0) {
    return(n_threads)
  }
  if (cells < 2 * default_thread_cells) {
    return(-1L)
  }
  -max(1L, as.integer(parallelly::availableCores()))
}

# Cells per thread of the default team, as the native routine counts them.
default_thread_cells <- 262144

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
