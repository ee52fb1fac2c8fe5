# print, summary and plot methods for the matrix results of window_regression().

#' Print, summarise and plot a moving-window regression
#'
#' `print()` shows the grid size, the names of the responses and predictors and
#' the share of cells that were fitted. `summary()` adds the range and mean of
#' every statistic over the fitted cells. `plot()` draws maps of the statistics
#' of one response with [graphics::image()], row 1 of the grids at the top.
#'
#' @param x,object A `quillmar_fit`, as returned by [window_regression()] for
#'   matrix input.
#' @param response The response to plot: a name or a position.
#' @param statistics Which maps to draw, among `"intercept"`, `"slope"` (one
#'   map per predictor), `"r_squared"`, `"residual_sd"` and `"n_valid"`.
#' @param col Colours for [graphics::image()].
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
plot.quillmar_fit <- function(x, response = 1,
                              statistics = c(
                                "intercept", "slope", "r_squared",
                                "residual_sd"
                              ),
                              col = grDevices::hcl.colors(64, "viridis"),
                              ...) {
  statistics <- match.arg(
    statistics,
    c("intercept", "slope", "r_squared", "residual_sd", "n_valid"),
    several.ok = TRUE
  )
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
  maps <- list()
  for (statistic in statistics) {
    maps <- c(maps, switch(statistic,
      intercept = list(intercept = x$intercept[[name]]),
      slope = stats::setNames(
        x$slope[[name]], paste("slope", names(x$slope[[name]]))
      ),
      r_squared = list("r squared" = x$r_squared[[name]]),
      residual_sd = list("residual sd" = x$residual_sd[[name]]),
      n_valid = list("valid cells in window" = x$n_valid)
    ))
  }
  # Maps side by side first: wider than tall suits screens and pages.
  old <- graphics::par(
    mfrow = rev(grDevices::n2mfrow(length(maps))),
    mar = c(2, 1, 2, 1)
  )
  on.exit(graphics::par(old))
  for (label in names(maps)) {
    image_grid(maps[[label]], main = paste(name, label, sep = ": "), col = col, ...)
  }
  invisible(x)
}

# Draws a grid the way it prints: row 1 at the top, column 1 on the left.
image_grid <- function(grid, main, col, ...) {
  n_rows <- nrow(grid)
  n_cols <- ncol(grid)
  values <- grid[n_rows:1, , drop = FALSE]
  values[!is.finite(values)] <- NA
  graphics::image(
    seq_len(n_cols), seq_len(n_rows), t(values),
    main = main, col = col, asp = 1, axes = FALSE, xlab = "", ylab = "", ...
  )
  finite <- values[is.finite(values)]
  if (length(finite) > 0) {
    graphics::mtext(
      sprintf("%.4g to %.4g", min(finite), max(finite)),
      side = 1, line = 0.5, cex = 0.8
    )
  }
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
