# Maps of a matrix fit's statistics, each with a colour legend.

#' @rdname quillmar_fit-methods
#' @method plot quillmar_fit
#' @export
plot.quillmar_fit <- function(x, response = 1, statistics = NULL,
                              col = grDevices::hcl.colors(64, "viridis"),
                              units = NULL, ...) {
  available <- fit_statistics(x)
  statistics <- if (is.null(statistics)) {
    available
  } else {
    check_statistics(statistics, available, rlang::current_env())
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

# Statistics named in full or by a unique prefix, as match.arg() takes them
# (names that match none are dropped as long as one matches), refused with
# an error naming the argument and the fit's statistics.
check_statistics <- function(statistics, available, call) {
  matched <- if (is.character(statistics)) {
    pmatch(statistics, available, nomatch = 0L, duplicates.ok = TRUE)
  } else {
    0L
  }
  if (all(matched == 0L)) {
    abort_argument(
      sprintf(
        "`statistics` must name statistics the fit holds, among %s; not %s.",
        quote_names(available), describe_value(statistics)
      ),
      call
    )
  }
  available[matched[matched > 0L]]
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
