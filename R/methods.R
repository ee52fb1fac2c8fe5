# print, summary and plot methods for the matrix results of window_regression().

#' Print, summarise and plot a moving-window regression
#'
#' `print()` shows the grid size, the names of the responses and predictors and
#' the share of cells that were fitted. `summary()` adds the range and mean of
#' every statistic over the fitted cells. `plot()` draws maps of the statistics
#' of one response with [graphics::image()], row 1 of the grids at the top,
#' each with a colour legend. `as.data.frame()` gives one row per cell (see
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
#' @param col Colours for [graphics::image()].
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
#'   fitted cells.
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

#' @rdname quillmar_fit-methods
#' @export
print.quillmar_fit <- function(x, ...) {
  shape <- dim(x$n_valid)
  radius <- attr(x, "radius")
  cat("<quillmar_fit> moving-window regression\n")
  cat(sprintf(
    "  grid:       %d x %d cells; window radius %d (%d x %d cells)\n",
    shape[[1]], shape[[2]], radius, 2 * radius + 1, 2 * radius + 1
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
    " of cells\n",
    sep = ""
  )
  cat("  elements:   ", paste0("$", names(x), collapse = " "), "\n", sep = "")
  invisible(x)
}

#' @rdname quillmar_fit-methods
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
  rows <- c(rows, list(statistic_row(object$n_valid, NA, "n_valid")))
  structure(
    list(
      dim = dim(object$n_valid),
      radius = attr(object, "radius"),
      fitted = fitted_share(object),
      statistics = do.call(rbind, rows)
    ),
    class = "summary.quillmar_fit"
  )
}

#' @rdname quillmar_fit-methods
#' @export
print.summary.quillmar_fit <- function(x, ...) {
  cat(sprintf(
    "Moving-window regression on %d x %d cells, window radius %d\n",
    x$dim[[1]], x$dim[[2]], x$radius
  ))
  cat("Share of cells fitted:\n")
  print(vapply(x$fitted, format_share, character(1)), quote = FALSE)
  cat("\nStatistics over the fitted cells:\n")
  print(x$statistics, row.names = FALSE, digits = 4)
  invisible(x)
}

#' @rdname quillmar_fit-methods
#' @export
plot.quillmar_fit <- function(x, response = 1, statistics = NULL,
                              col = grDevices::hcl.colors(64, "viridis"),
                              units = NULL, ...) {
  available <- fit_statistics(x)
  statistics <- if (is.null(statistics)) {
    available
  } else {
    match.arg(statistics, available, several.ok = TRUE)
  }
  units <- check_units(units, rlang::current_env())
  response_names <- names(x$intercept)
  if (length(response) != 1 || is.na(response) ||
    !(response %in% response_names ||
      (is.numeric(response) && response %in% seq_along(response_names)))) {
    abort_argument(
      sprintf(
        "`response` must be one of %s or a position from 1 to %d.",
        quote_names(response_names), length(response_names)
      ),
      rlang::current_env()
    )
  }
  name <- if (is.numeric(response)) response_names[[response]] else response
  if (all(is.nan(x$intercept[[name]]))) {
    rlang::warn(
      sprintf(
        "No cell of `%s` was fitted, so its maps are empty: no window had enough valid cells, predictors that vary enough and normal equations that solve. See `n_valid` and the arguments `radius`, `min_residual_df` and `min_variance`.",
        name
      ),
      class = "quillmar_warning_no_fit"
    )
  }
  maps <- list()
  for (statistic in statistics) {
    maps <- c(maps, statistic_maps(x, name, statistic, units))
  }
  # Maps side by side first: wider than tall suits screens and pages. The
  # right margin holds each map's colour legend.
  old <- graphics::par(
    mfrow = rev(grDevices::n2mfrow(length(maps))),
    mar = c(1, 1, 2, 5)
  )
  on.exit(graphics::par(old))
  for (map in maps) {
    image_grid(map$grid,
      main = paste(name, map$label, sep = ": "), col = col,
      unit = map$unit, ...
    )
  }
  invisible(x)
}

# The statistics a fit holds, in the order plot() draws them.
fit_statistics <- function(fit) {
  c(
    "intercept", "slope", "r_squared", "residual_sd",
    intersect(c("std_error", "t_value", "p_value", "vif"), names(fit)),
    "n_valid"
  )
}

# The maps of one statistic for a response: each a grid, a title and the
# unit of its values as far as `units` (of responses and predictors) tells.
statistic_maps <- function(fit, response, statistic, units) {
  unit_of <- function(name) if (name %in% names(units)) units[[name]] else NA
  ratio <- function(numerator, denominator) {
    if (is.na(numerator) || is.na(denominator)) {
      return(NA)
    }
    paste0(numerator, " / ", denominator)
  }
  map <- function(grid, label, unit) list(grid = grid, label = label, unit = unit)
  per_predictor <- function(grids, label, unit) {
    lapply(names(grids), function(predictor) {
      map(grids[[predictor]], paste(label, predictor), unit(predictor))
    })
  }
  response_unit <- unit_of(response)
  switch(statistic,
    intercept = list(map(fit$intercept[[response]], "intercept", response_unit)),
    slope = per_predictor(fit$slope[[response]], "slope", function(predictor) {
      ratio(response_unit, unit_of(predictor))
    }),
    r_squared = list(map(fit$r_squared[[response]], "r squared", "0 to 1")),
    residual_sd = list(map(fit$residual_sd[[response]], "residual sd", response_unit)),
    std_error = per_predictor(fit$std_error[[response]], "std. error", function(predictor) {
      ratio(response_unit, unit_of(predictor))
    }),
    t_value = per_predictor(fit$t_value[[response]], "t-value", function(predictor) NA),
    p_value = per_predictor(fit$p_value[[response]], "p-value", function(predictor) {
      adjusted <- attr(fit, "p_adjust")
      if (is.null(adjusted) || identical(adjusted, "none")) {
        "probability"
      } else {
        paste(adjusted, "adjusted")
      }
    }),
    vif = per_predictor(fit$vif, "VIF", function(predictor) "ratio"),
    n_valid = list(map(fit$n_valid, "valid cells in window", "cells"))
  )
}

check_units <- function(units, call) {
  if (is.null(units)) {
    return(character(0))
  }
  if (!is.character(units) || is.null(names(units)) || anyNA(units) ||
    any(names(units) == "")) {
    abort_argument(
      sprintf(
        "`units` must be a named character vector such as `c(ndvi = \"1\", rain = \"mm\")`, not %s.",
        describe_value(units)
      ),
      call
    )
  }
  units
}

# Draws a grid the way it prints, row 1 at the top and column 1 on the left,
# with a colour bar in the right margin titled by the unit.
image_grid <- function(grid, main, col, unit = NA, ...) {
  n_rows <- nrow(grid)
  n_cols <- ncol(grid)
  values <- grid[n_rows:1, , drop = FALSE]
  values[!is.finite(values)] <- NA
  finite <- values[is.finite(values)]
  limits <- if (length(finite) > 0) range(finite) else c(0, 1)
  # A map constant but for rounding (a variance inflation factor of 1 with
  # uncorrelated predictors) gets a legend around its value, not its noise.
  if (diff(limits) <= 1e-9 * max(abs(limits))) {
    limits <- mean(limits) + c(-0.5, 0.5) * max(abs(mean(limits)), 1)
  }
  graphics::image(
    seq_len(n_cols), seq_len(n_rows), t(values),
    main = main, col = col, zlim = limits, asp = 1, axes = FALSE,
    xlab = "", ylab = "", ...
  )
  colour_bar(col, limits, if (is.na(unit)) "" else unit)
}

# A vertical colour bar just right of the plot region, with tick labels.
colour_bar <- function(col, limits, title) {
  usr <- graphics::par("usr")
  width <- usr[[2]] - usr[[1]]
  left <- usr[[2]] + 0.04 * width
  right <- left + 0.05 * width
  steps <- seq(usr[[3]], usr[[4]], length.out = length(col) + 1)
  graphics::rect(left, steps[-length(steps)], right, steps[-1],
    col = col, border = NA, xpd = TRUE
  )
  ticks <- pretty(limits)
  ticks <- ticks[ticks >= limits[[1]] & ticks <= limits[[2]]]
  at <- usr[[3]] + (ticks - limits[[1]]) / diff(limits) * (usr[[4]] - usr[[3]])
  graphics::text(right, at, format(ticks, digits = 3), pos = 4, cex = 0.7,
    xpd = TRUE
  )
  graphics::text((left + right) / 2, usr[[4]], title,
    pos = 3, cex = 0.7, xpd = TRUE
  )
}

fitted_share <- function(fit) {
  vapply(
    fit$intercept, function(grid) mean(is.finite(grid)), numeric(1)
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

#' Coefficients, fitted values and residuals of a moving-window regression
#'
#' `coef()` gives the local coefficient grids. A fit does not keep the grids
#' it was made from, so `fitted()` and `residuals()` need them back:
#' `fitted(fit, predictors)` is [window_predict()] on the fit's own
#' predictors, and `residuals(fit, responses, predictors)` is each response
#' minus its fitted values.
#'
#' @param object A `quillmar_fit`, as returned by [window_regression()] for
#'   matrix input.
#' @param responses,predictors The grids the fit was made from, as given to
#'   [window_regression()] (named lists of matrices, or single matrices).
#' @param ... Ignored.
#' @return `coef()`: a list with, per response, a list of matrices named
#'   `"(Intercept)"` and by predictor. `fitted()` and `residuals()`: a list
#'   with one matrix per response, `NaN` where the cell has no fit.
#' @name quillmar_fit-coefficients
#' @examples
#' predictors <- list(column = col(volcano), row = row(volcano))
#' fit <- window_regression(list(elevation = volcano), predictors,
#'   radius = 2, n_threads = 2
#' )
#' names(coef(fit)$elevation)
#' relief <- residuals(fit, list(elevation = volcano), predictors)
#' range(relief$elevation, na.rm = TRUE)
NULL

#' @rdname quillmar_fit-coefficients
#' @export
coef.quillmar_fit <- function(object, ...) {
  lapply(stats::setNames(nm = names(object$intercept)), function(response) {
    c(list(`(Intercept)` = object$intercept[[response]]), object$slope[[response]])
  })
}

#' @rdname quillmar_fit-coefficients
#' @export
fitted.quillmar_fit <- function(object, predictors, ...) {
  call <- rlang::current_env()
  if (missing(predictors)) {
    abort_argument(
      "A fit does not keep its grids: give the predictors it was made from, as in `fitted(fit, predictors)`.",
      call
    )
  }
  window_predict(object, predictors)
}

#' @rdname quillmar_fit-coefficients
#' @export
residuals.quillmar_fit <- function(object, responses, predictors, ...) {
  call <- rlang::current_env()
  if (missing(responses) || missing(predictors)) {
    abort_argument(
      "A fit does not keep its grids: give the responses and predictors it was made from, as in `residuals(fit, responses, predictors)`.",
      call
    )
  }
  responses <- check_grid_list(responses, "responses", "response", call)
  check_has_grids(names(responses), names(object$intercept), "responses", call)
  fitted <- window_predict(object, predictors)
  lapply(stats::setNames(nm = names(fitted)), function(response) {
    responses[[response]] - fitted[[response]]
  })
}
