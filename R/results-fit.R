# The class of matrix results of window_regression(): print and summary.

#' Print, summarise and plot a moving-window regression
#'
#' `print()` shows the grid size, the names of the responses and predictors and
#' the share of cells that were fitted (of the valid cells with
#' `na.policy = "omit"`), with a hint at `min_variance` when many windows
#' look near-constant (see below). `summary()` adds the range and mean of
#' every statistic over the fitted cells. `plot()` draws maps of the statistics
#' of one response with [graphics::image()], row 1 of the grids at the top,
#' by cell index, each with a colour legend (a raster fit's maps are in map
#' units, see [quillmar_raster_fit]). Coefficients and t-values take a
#' diverging scale symmetric about 0 up to the 99.5th percentile of their
#' absolute values, p-values a log scale, and the other statistics a scale
#' from their 0.5th to their 99.5th percentile: the few cells beyond (a
#' near-singular window's standard error or VIF) take the end colours
#' instead of leaving every other cell in the lowest ones. `as.data.frame()` gives one row per cell (see
#' [as.data.frame.quillmar_fit()]), and [as_spatraster()] a raster.
#'
#' @param x,object A `quillmar_fit`, as returned by [window_regression()] for
#'   matrix input.
#' @param response The response to plot: a name or a position.
#' @param statistics Which maps to draw, among `"intercept"`, `"slope"` (one
#'   map per predictor), `"r_squared"`, `"residual_sd"`, with inference
#'   `"std_error"`, `"t_value"`, `"p_value"` (one map per predictor each) and
#'   `"vif"` (one per predictor), and `"n_valid"`; `NULL`, the default, draws
#'   every map the fit holds.
#' @param col Colours for [graphics::image()], for every map; `NULL`, the
#'   default, picks per statistic: a diverging palette centred at 0 (white)
#'   for intercepts, slopes and t-values, a log scale with 0.05 marked for
#'   p-values, a sequential palette for the others.
#' @param units Units of the grids, for the colour legends: a character
#'   vector named by response and predictor, such as
#'   `c(elevation = "m", easting = "m")`. Units of intercepts, slopes, standard
#'   errors and residual standard deviations follow from them; those of
#'   r-squared, p-values, variance inflation factors and counts are known.
#' @param ... Further arguments to [graphics::image()] for `plot()`; ignored
#'   by the other methods.
#' @return `print()` and `plot()` return `x` invisibly. `summary()` returns an
#'   object of class `summary.quillmar_fit`: a list with `dim` (rows and
#'   columns), `radius`, `fitted` (share of fitted cells per response) and
#'   `statistics`, a data frame with one row per statistic and response (and
#'   predictor, for slopes) giving the minimum, mean and maximum over the
#'   fitted cells. For a fit with inference, also `p_adjust`, the adjustment
#'   of its p-values, and `significant`, a data frame with, per response and
#'   predictor, the `share` of fitted cells whose p-value (so adjusted) is
#'   below 0.05; its print states what a p-value assumes: independent normal
#'   errors of constant variance within the window, while windows overlap,
#'   so tests at neighbouring cells are not independent.
#' @name quillmar_fit-methods
#' @examples
#' fit <- window_regression(
#'   list(elevation = volcano),
#'   list(column = col(volcano), row = row(volcano)),
#'   radius = 2, n_threads = 2
#' )
#' print(fit)
#' summary(fit)
#' plot(fit, statistics = c("intercept", "slope"))
#' plot(fit, units = c(elevation = "m", column = "cell", row = "cell"))
NULL

# What a fit records of how it was made, in memory (the attributes of a
# matrix fit, the settings of a raster fit) and in a result file: the checked
# settings, the names of responses and predictors, inference and its
# adjustment, the `na.policy`, the number of valid cells and the share of
# steep slopes (see steep_slope_share()).
fit_record <- function(settings, responses, predictors, inference = FALSE,
                       p_adjust = "none", na_policy = "all",
                       valid_cells = NA_real_, steep_share = NA_real_,
                       leverage = FALSE) {
  list(
    radius = settings$radius,
    min_residual_df = settings$min_residual_df,
    min_variance = settings$min_variance,
    responses = responses,
    predictors = predictors,
    inference = inference,
    p_adjust = if (inference) p_adjust else "none",
    leverage = isTRUE(leverage),
    na_policy = na_policy,
    valid_cells = as.double(valid_cells),
    steep_share = as.double(steep_share)
  )
}

# A fit of matrices with the record it was made with (see fit_record(), or
# the checked settings alone); the attribute `p_adjust` is NULL for a fit
# without inference. With leverages, `window_design` keeps what intervals at
# new predictor values need (see window_design()), and `enp` the effective
# number of parameters.
new_quillmar_fit <- function(fit, settings, p_adjust = NULL, design = NULL,
                             enp = NULL) {
  if (!is.null(design)) {
    design <- design[c("n_valid", "fitted", "windows", "steps")]
  }
  if (isTRUE(settings$inference)) {
    p_adjust <- settings$p_adjust
  }
  structure(
    fit,
    class = "quillmar_fit",
    radius = settings$radius,
    min_residual_df = settings$min_residual_df,
    min_variance = settings$min_variance,
    p_adjust = p_adjust,
    window_design = design,
    enp = enp,
    na_policy = settings$na_policy,
    valid_cells = settings$valid_cells,
    steep_share = settings$steep_share
  )
}

# The record of a matrix fit, read from its attributes and its lists.
matrix_fit_record <- function(fit) {
  inference <- !is.null(fit$std_error)
  fit_record(
    list(
      radius = attr(fit, "radius"),
      min_residual_df = attr(fit, "min_residual_df"),
      min_variance = attr(fit, "min_variance")
    ),
    names(fit$intercept), names(fit$slope[[1]]),
    inference = inference,
    p_adjust = attr(fit, "p_adjust") %||% "none",
    na_policy = attr(fit, "na_policy") %||% "all",
    valid_cells = attr(fit, "valid_cells") %||% NA_real_,
    steep_share = attr(fit, "steep_share") %||% NA_real_,
    leverage = !is.null(fit$leverage)
  )
}

#' @rdname quillmar_fit-methods
#' @export
print.quillmar_fit <- function(x, ...) {
  shape <- dim(x$n_valid)
  radius <- attr(x, "radius")
  cat("<quillmar_fit> moving-window regression\n")
  cat(sprintf(
    "  grid:       %d x %d cells; window radius %s (%s x %s cells)\n",
    shape[[1]], shape[[2]], format(radius), format(2 * radius + 1),
    format(2 * radius + 1)
  ))
  cat("  responses:  ", paste(names(x$intercept), collapse = ", "), "\n",
    sep = ""
  )
  cat("  predictors: ", paste(names(x$slope[[1]]), collapse = ", "), "\n",
    sep = ""
  )
  fitted <- fitted_share(x)
  cat(
    "  fitted:     ",
    paste(names(fitted), format_share(fitted), collapse = ", "),
    " of ", fitted_share_base(x), "\n",
    sep = ""
  )
  cat("  elements:   ", paste0("$", names(x), collapse = " "), "\n", sep = "")
  hint <- min_variance_hint(attr(x, "steep_share"), attr(x, "min_variance"))
  if (!is.null(hint)) {
    cat(strwrap(hint, prefix = "  ", initial = ""), sep = "\n")
  }
  invisible(x)
}

#' @rdname quillmar_fit-methods
#' @method summary quillmar_fit
#' @export
summary.quillmar_fit <- function(object, ...) {
  predictor_names <- names(object$slope[[1]])
  rows <- list()
  for (response in names(object$intercept)) {
    rows <- c(
      rows,
      list(statistic_row(object$intercept[[response]], response, "intercept")),
      lapply(predictor_names, function(predictor) {
        statistic_row(
          object$slope[[response]][[predictor]], response, "slope", predictor
        )
      }),
      list(
        statistic_row(object$r_squared[[response]], response, "r_squared"),
        statistic_row(object$residual_sd[[response]], response, "residual_sd")
      )
    )
  }
  if (!is.null(object$leverage)) {
    rows <- c(rows, list(statistic_row(object$leverage, NA, "leverage")))
  }
  rows <- c(rows, list(statistic_row(object$n_valid, NA, "n_valid")))
  structure(
    list(
      dim = dim(object$n_valid),
      radius = attr(object, "radius"),
      fitted = fitted_share(object),
      fitted_of = fitted_share_base(object),
      statistics = do.call(rbind, rows),
      p_adjust = attr(object, "p_adjust"),
      significant = significant_share(object),
      hint = min_variance_hint(
        attr(object, "steep_share"), attr(object, "min_variance")
      )
    ),
    class = "summary.quillmar_fit"
  )
}

# Per response and predictor, the share of fitted cells whose p-value (as
# adjusted) is below 0.05; NULL for a fit without inference.
significant_share <- function(fit) {
  if (is.null(fit$p_value)) {
    return(NULL)
  }
  fitted <- is.finite(fit$intercept[[1]])
  do.call(rbind, lapply(names(fit$p_value), function(response) {
    do.call(rbind, lapply(names(fit$p_value[[response]]), function(predictor) {
      p_value <- fit$p_value[[response]][[predictor]][fitted]
      data.frame(
        response = response, predictor = predictor,
        share = if (length(p_value) > 0) {
          mean(!is.na(p_value) & p_value < 0.05)
        } else {
          NA_real_
        },
        stringsAsFactors = FALSE
      )
    }))
  }))
}

# What a window p-value assumes, said wherever p-values are summarised.
p_value_assumptions <- paste(
  "A p-value assumes independent normal errors of constant variance within",
  "its window; windows overlap, so tests at neighbouring cells are not",
  "independent."
)

#' @rdname quillmar_fit-methods
#' @export
print.summary.quillmar_fit <- function(x, ...) {
  cat(sprintf(
    "Moving-window regression on %d x %d cells, window radius %d\n",
    x$dim[[1]], x$dim[[2]], x$radius
  ))
  cat(sprintf("Share of %s fitted:\n", x$fitted_of %||% "cells"))
  print(vapply(x$fitted, format_share, character(1)), quote = FALSE)
  cat("\nStatistics over the fitted cells:\n")
  print(x$statistics, row.names = FALSE, digits = 4)
  if (!is.null(x$significant)) {
    cat(sprintf(
      "\nShare of fitted cells with p < 0.05 (p-values adjusted by \"%s\"):\n",
      x$p_adjust
    ))
    significant <- x$significant
    significant$share <- format_share(significant$share)
    print(significant, row.names = FALSE)
    cat(strwrap(p_value_assumptions), sep = "\n")
  }
  if (!is.null(x$hint)) {
    cat("\n", paste(strwrap(x$hint), collapse = "\n"), "\n", sep = "")
  }
  invisible(x)
}

# With `na.policy = "omit"` only valid cells can be fitted, and the share is
# of them; otherwise of every cell, as any cell may be.
# A count of valid cells that is not known (a window of a fit's file, whose
# record counts the whole file's) leaves the share of every cell.
fitted_share <- function(fit) {
  valid_cells <- attr(fit, "valid_cells")
  over_valid <- share_over_valid_cells(fit)
  vapply(fit$intercept, function(grid) {
    fitted <- sum(!is.nan(grid))
    if (over_valid) fitted / valid_cells else fitted / length(grid)
  }, numeric(1))
}

fitted_share_base <- function(fit) {
  if (share_over_valid_cells(fit)) "valid cells" else "cells"
}

share_over_valid_cells <- function(fit) {
  identical(attr(fit, "na_policy"), "omit") &&
    isTRUE(attr(fit, "valid_cells") > 0)
}

# A slope steeper than `steep_factor` grid-wide spreads of the response per
# grid-wide spread of its predictor marks a window where the predictor
# hardly varies; "many" such windows are one fitted cell in a hundred.
steep_factor <- 100
steep_share_limit <- 0.01

# The hint print() and summary() give when the share of steep slopes is at
# or above the limit; NULL otherwise (or when it is not known).
min_variance_hint <- function(share, min_variance) {
  if (is.null(share) || is.na(share) || share < steep_share_limit) {
    return(NULL)
  }
  sprintf(
    "Hint: %s of fitted cells have a slope over %d times the grid-wide ratio of the spreads of response and predictor, the mark of windows where a predictor hardly varies. A larger `min_variance` (now %s) leaves such windows unfitted.",
    format_share(share), steep_factor, format(min_variance)
  )
}

format_share <- function(share) {
  sprintf("%.1f%%", 100 * share)
}

statistic_row <- function(grid, response, statistic, predictor = NA) {
  finite <- grid[is.finite(grid)]
  has_values <- length(finite) > 0
  data.frame(
    response = response,
    statistic = statistic,
    predictor = predictor,
    min = if (has_values) min(finite) else NA_real_,
    mean = if (has_values) mean(finite) else NA_real_,
    max = if (has_values) max(finite) else NA_real_,
    stringsAsFactors = FALSE
  )
}
