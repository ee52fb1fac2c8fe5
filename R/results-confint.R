# confint() of matrix fits, and the interval layers of raster fits.

#' Confidence intervals for window slopes
#'
#' For every fitted cell and every slope, the interval
#' `slope -/+ t * std_error`, with `t` the `(1 + level) / 2` quantile of the
#' t distribution with `n_valid - p - 1` degrees of freedom: what
#' [stats::confint()] gives for [stats::lm()] on the window's valid cells.
#' The intervals are per cell; they share the assumptions of the p-values
#' (see "Inference" in [window_regression()]), and do not hold jointly over
#' many cells.
#'
#' The fit must have been made with `inference = TRUE`, which holds the
#' standard errors; otherwise an error of class `quillmar_error_no_inference`
#' says to refit with it.
#'
#' @param object A `quillmar_fit` made with `inference = TRUE`.
#' @param parm The predictors whose slopes to give: names or positions;
#'   `NULL` (the default) for all.
#' @param level The confidence level, a single number strictly between 0 and
#'   1.
#' @param ... Ignored.
#' @return A list of `lower` and `upper`, each nested like the fit's `slope`:
#'   per response a list of one matrix per predictor in `parm`. Cells without
#'   a standard error are `NaN`.
#' @examples
#' easting <- (col(volcano) - 0.5) * 10
#' northing <- (nrow(volcano) - row(volcano) + 0.5) * 10
#' fit <- window_regression(list(elevation = volcano),
#'   list(easting = easting, northing = northing),
#'   radius = 2, inference = TRUE, n_threads = 2
#' )
#' intervals <- confint(fit, "easting", level = 0.9)
#' mean(intervals$lower$elevation$easting > 0, na.rm = TRUE)
#' @export
confint.quillmar_fit <- function(object, parm = NULL, level = 0.95, ...) {
  call <- rlang::current_env()
  if (is.null(object$std_error)) {
    abort_argument(
      "`object` holds no standard errors; refit with `inference = TRUE` to get confidence intervals.",
      call,
      class = "quillmar_error_no_inference"
    )
  }
  predictors <- check_parm(parm, names(object$slope[[1]]), call)
  level <- check_level(level, call)
  quantile <- t_quantile(level, object$n_valid - length(object$slope[[1]]) - 1)
  bound <- function(sign) {
    lapply(stats::setNames(nm = names(object$slope)), function(response) {
      lapply(stats::setNames(nm = predictors), function(predictor) {
        object$slope[[response]][[predictor]] +
          sign * quantile * object$std_error[[response]][[predictor]]
      })
    })
  }
  list(lower = bound(-1), upper = bound(1))
}

# The interval layers of a raster fit made with inference:
# `<response>_lower_<predictor>` and `<response>_upper_<predictor>`, per
# response, lower bounds then upper ones, predictors in the fit's order.
raster_confint <- function(fit, parm = NULL, level = 0.95,
                           call = rlang::caller_env(), window_cells = Inf) {
  layout <- raster_fit_layout(fit, call)
  needed <- c(
    as.vector(outer(layout$responses, layout$predictors,
      paste, sep = "_std_error_"
    )),
    "n_valid"
  )
  if (!all(needed %in% names(fit))) {
    abort_argument(
      "`fit` has no standard error layers; refit with `inference = TRUE` to get confidence intervals.",
      call,
      class = "quillmar_error_no_inference"
    )
  }
  predictors <- check_parm(parm, layout$predictors, call)
  level <- check_level(level, call)
  df <- possible_counts(fit[["n_valid"]], window_cells) -
    length(layout$predictors) - 1
  quantile <- terra::app(df, function(d) t_quantile(level, d))
  layers <- list()
  for (response in layout$responses) {
    slope <- fit[[paste0(response, "_slope_", predictors)]]
    margin <- possible_spreads(
      fit[[paste0(response, "_std_error_", predictors)]]
    ) * quantile
    lower <- slope - margin
    upper <- slope + margin
    names(lower) <- paste0(response, "_lower_", predictors)
    names(upper) <- paste0(response, "_upper_", predictors)
    layers <- c(layers, lower, upper)
  }
  terra::rast(layers)
}

# A fit file's values are anyone's numbers: where they enter a bound they
# are checked for what a fit can hold, and a cell holding anything else gets
# NaN bounds, not inverted or narrowed ones.

# `n_valid` where it is a whole number from 0 to `window_cells` (the cells
# of one window; Inf where the radius is unknown), NaN elsewhere.
possible_counts <- function(n_valid, window_cells) {
  terra::ifel(
    n_valid < 0 | n_valid != round(n_valid) | n_valid > window_cells,
    NaN, n_valid
  )
}

# `spread` (a standard error, a residual standard deviation, a residual sum
# of squares) where it is not negative, NaN elsewhere.
possible_spreads <- function(spread) {
  terra::ifel(spread < 0, NaN, spread)
}

# The (1 + level) / 2 quantile of t with `df` degrees of freedom, NaN where
# there is none (no residual degree of freedom or no fit).
t_quantile <- function(level, df) {
  quantile <- df
  quantile[] <- NaN
  usable <- !is.na(df) & df > 0
  quantile[usable] <- stats::qt((1 + level) / 2, df[usable])
  quantile
}

check_level <- function(level, call) {
  if (!is.numeric(level) || length(level) != 1 || is.na(level) ||
    level <= 0 || level >= 1) {
    abort_argument(
      sprintf(
        "`level` must be a single number strictly between 0 and 1, not %s.",
        describe_value(level)
      ),
      call
    )
  }
  level
}

check_parm <- function(parm, predictors, call) {
  if (is.null(parm)) {
    return(predictors)
  }
  if (is.numeric(parm) && length(parm) > 0 &&
    all(parm %in% seq_along(predictors))) {
    return(predictors[parm])
  }
  if (is.character(parm) && length(parm) > 0 && all(parm %in% predictors)) {
    return(unique(parm))
  }
  abort_argument(
    sprintf(
      "`parm` must name predictors of the fit (%s) or give their positions, not %s.",
      quote_names(predictors), describe_value(parm)
    ),
    call
  )
}
