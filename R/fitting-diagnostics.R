# Calls that would return silence: a window that is the whole grid, nothing
# fitted, near-constant windows; each said with a class, from what the
# tiles of the fit found.

# A window reaches the whole grid from every cell once its half-width is at
# least the grid's larger side minus one: every cell then gets the same
# global fit, which is what a radius given in map units instead of cells
# does.
warn_global_window <- function(radius, shape) {
  if (radius >= max(shape) - 1 && max(shape) > 1) {
    rlang::warn(
      sprintf(
        "`radius` = %d cells makes every window the whole %s grid, so every cell gets the same global fit. `radius` counts cells, not map units.",
        radius, format_shape(shape)
      ),
      class = c("quillmar_warning_global_window", "quillmar_warning")
    )
  }
  invisible(radius)
}

# The warning of a fit without a fitted cell, on a grid of `shape`, with the
# names of its predictors, those that are `constant`, and whether any window
# held enough valid cells for a fit (`any_window`): the reason is found
# from what is cheap to know. `lead`, `outcome` and `remedy` (for windows
# too small) word it for a call that fits at several radii, `settings$radius`
# being the largest.
warn_nothing_fitted <- function(shape, predictors, constant, any_window,
                                settings, lead = "No cell was fitted",
                                outcome = "Every output is NaN.",
                                remedy = "raise `radius`") {
  needed <- length(predictors) + 1 + settings$min_residual_df
  largest <- prod(pmin(2 * settings$radius + 1, shape))
  reason <- if (largest < needed) {
    sprintf(
      "a window of radius %d holds at most %d cells, and a fit with %d predictor%s and `min_residual_df` = %d needs %d; %s",
      settings$radius, largest, length(predictors),
      if (length(predictors) > 1) "s" else "", settings$min_residual_df,
      needed, remedy
    )
  } else if (length(constant) > 0) {
    sprintf(
      "%s %s constant, so no slope can be estimated; leave %s out",
      quote_names(constant), if (length(constant) > 1) "are" else "is",
      if (length(constant) > 1) "them" else "it"
    )
  } else if (!any_window) {
    sprintf(
      "no window holds the %d valid cells a fit needs; %s or lower `min_residual_df`",
      needed, remedy
    )
  } else {
    "in every window a predictor varies less than `min_variance` or the predictors are collinear; lower `min_variance` or leave out a predictor"
  }
  rlang::warn(
    sprintf("%s: %s. %s", lead, reason, outcome),
    class = c("quillmar_warning_no_fit", "quillmar_warning")
  )
  invisible(TRUE)
}

# A cheap, honest signal of near-constant windows, read from the fit's own
# slopes: a slope so steep that one grid-wide standard deviation of its
# predictor would move the response by more than `steep_factor` grid-wide
# standard deviations of the response (`steep_factor`, results-fit.R). Real
# relations do not do that; a predictor that hardly varies in a window
# does, as the slope is then noise divided by a tiny spread.
#
# Per response and predictor (rows in the order of the fit's slopes, then
# of their predictors), the fitted and the steep slopes of the rows `rows`,
# as a two-column matrix, given the whole raster's `spreads` (see
# layer_spreads()): summed over the tiles, steep_slope_share() of the sums
# is the share of the whole raster.
steep_counts <- function(fit, rows, spreads) {
  counts <- lapply(names(fit$slope), function(response) {
    t(vapply(names(fit$slope[[response]]), function(predictor) {
      steep_count(
        row_part(fit$slope[[response]][[predictor]], rows),
        spreads[[predictor]], spreads[[response]]
      )
    }, numeric(2)))
  })
  do.call(rbind, counts)
}

# The fitted and the steep cells of `slope`, a slope's values (NaN where
# not fitted, or NA as terra reads such cells from a file), given the whole
# raster's spread of its predictor and of its response.
steep_count <- function(slope, x_spread, y_spread) {
  fitted <- length(slope) - sum(is.na(slope))
  if (fitted == 0 || !is.finite(y_spread) || y_spread == 0) {
    return(c(fitted = 0, steep = 0))
  }
  # |slope| * x_spread > steep_factor * y_spread, read as a bound on the
  # slope, so that no temporary of doubles is made; unfitted cells compare
  # as NA and drop out of the sums.
  bound <- steep_factor * y_spread / x_spread
  c(
    fitted = fitted,
    steep = sum(slope > bound, na.rm = TRUE) + sum(slope < -bound, na.rm = TRUE)
  )
}

# The largest share, over responses and predictors, of fitted cells with a
# steep slope (0 when nothing was fitted), from steep_counts() summed.
steep_slope_share <- function(counts) {
  if (is.null(counts) || nrow(counts) == 0) {
    return(0)
  }
  shares <- ifelse(
    counts[, "fitted"] > 0, counts[, "steep"] / pmax(counts[, "fitted"], 1), 0
  )
  max(shares)
}
