# Maps of a matrix fit's statistics, each with a colour legend.

#' @rdname quillmar_fit-methods
#' @method plot quillmar_fit
#' @export
plot.quillmar_fit <- function(x, response = 1, statistics = NULL,
                              col = NULL, units = NULL, ...) {
  plot_fit_maps(x, response, statistics, col, units,
    geometry = NULL, call = rlang::current_env(), ...
  )
  invisible(x)
}

# The maps of plot() for a matrix fit, or for a raster fit read into one
# with its `geometry` (see raster_map_geometry()): NULL draws cell indices.
plot_fit_maps <- function(x, response, statistics, col, units, geometry,
                          call, ...) {
  available <- fit_statistics(x)
  statistics <- if (is.null(statistics)) {
    available
  } else {
    check_statistics(statistics, available, call)
  }
  units <- check_units(units, call)
  response_names <- names(x$intercept)
  check_response_choice(response, response_names, call)
  name <- if (is.numeric(response)) response_names[[response]] else response
  if (all(is.nan(x$intercept[[name]]))) {
    rlang::warn(
      sprintf(
        "No cell of `%s` was fitted, so its maps are empty: no window had enough valid cells, predictors that vary enough and normal equations that solve. See `n_valid` and the arguments `radius`, `min_residual_df` and `min_variance`.",
        name
      ),
      class = c("quillmar_warning_no_fit", "quillmar_warning")
    )
  }
  maps <- list()
  for (statistic in statistics) {
    maps <- c(maps, statistic_maps(x, name, statistic, units))
  }
  # The response names the page once, in the outer margin, so that panel
  # titles stay short enough for a 480 x 480 device; the right margin holds
  # each map's colour bar, its unit below it; maps in map units have their
  # axes below and left.
  margins <- if (is.null(geometry)) {
    c(1.6, 0.5, 1.6, 4.2)
  } else {
    c(2, 2.2, 1.6, 4.2)
  }
  outer <- c(0, 0, 1.6, 0)
  geometry <- geometry %||% grid_geometry(dim(x$n_valid))
  layout <- map_layout(length(maps), geometry, margins, outer)
  old <- graphics::par(
    mfrow = layout, mar = margins, oma = outer, mgp = c(1, 0.3, 0)
  )
  on.exit(graphics::par(old))
  for (map in maps) {
    image_grid(map$grid,
      main = map$label, col = col, unit = map$unit, scale = map$scale,
      geometry = geometry, ...
    )
  }
  graphics::mtext(name, side = 3, outer = TRUE, line = 0.3, font = 2)
  invisible(x)
}

# Rows and columns of the page's panels for `n` maps of `geometry`: of the
# two near-square layouts, the one that draws the maps larger on the
# current device, side by side first when both do alike (wider than tall
# suits screens and pages). Margins are in lines, as par() takes them.
map_layout <- function(n, geometry, margins, outer) {
  layouts <- list(rev(grDevices::n2mfrow(n)), grDevices::n2mfrow(n))
  extent <- geometry$extent
  shape <- c(
    extent[[2]] - extent[[1]], (extent[[4]] - extent[[3]]) * geometry$asp
  )
  line <- graphics::par("csi")
  page <- grDevices::dev.size("in") -
    line * c(sum(outer[c(2, 4)]), sum(outer[c(1, 3)]))
  scale <- vapply(layouts, function(layout) {
    panel <- page / rev(layout) -
      line * c(sum(margins[c(2, 4)]), sum(margins[c(1, 3)]))
    min(panel / shape)
  }, numeric(1))
  layouts[[if (scale[[2]] > 1.05 * scale[[1]]) 2 else 1]]
}

# The geometry of a grid's maps by cell indices: cells of one unit, row 1
# at the top, no axes.
grid_geometry <- function(shape) {
  list(
    extent = c(0.5, shape[[2]] + 0.5, 0.5, shape[[1]] + 0.5), asp = 1,
    axes = FALSE
  )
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
  # Coefficients and t-values are signed: a diverging scale centred at 0.
  # P-values span orders of magnitude: a log scale with 0.05 marked. The
  # others are sequential.
  scale_of <- function(statistic) {
    switch(statistic,
      intercept = , slope = , t_value = "diverging",
      p_value = "p_value",
      "sequential"
    )
  }
  map <- function(grid, label, unit) {
    list(grid = grid, label = label, unit = unit, scale = scale_of(statistic))
  }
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
  inference_only <- c("std_error", "t_value", "p_value", "vif")
  asked <- if (is.character(statistics)) {
    inference_only[pmatch(statistics, inference_only, nomatch = 0L,
      duplicates.ok = TRUE
    )]
  }
  lacking <- setdiff(asked, available)
  if (length(lacking) > 0) {
    abort_argument(
      sprintf(
        "`statistics` asks for %s, which a fit holds only with inference: refit with `inference = TRUE`. This fit holds %s.",
        quote_names(lacking), quote_names(available)
      ),
      call,
      class = "quillmar_error_inference_needed"
    )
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
# with a colour bar in the right margin and its unit below it. `scale` is
# "sequential", "diverging" (limits symmetric about 0, which is white) or
# "p_value" (log10 of the p-values, 0.05 marked); `col`, when given, replaces
# the scale's palette. `geometry` (see raster_map_geometry()) places the
# grid in map units with axes; NULL, by cell indices without axes. The
# panel's user coordinates are the grid's edges, and its plot region has
# the grid's true shape.
image_grid <- function(grid, main, col = NULL, unit = NA,
                       scale = "sequential", geometry = NULL, ...) {
  n_rows <- nrow(grid)
  n_cols <- ncol(grid)
  geometry <- geometry %||% grid_geometry(dim(grid))
  values <- grid[n_rows:1, , drop = FALSE]
  values[!is.finite(values)] <- NA
  if (scale == "p_value") {
    # Zero p-values (a t-value beyond double precision) sit at the floor.
    values <- log10(pmax(values, 1e-300))
  }
  finite <- values[is.finite(values)]
  limits <- map_limits(finite, scale)
  if (is.null(col)) {
    col <- switch(scale,
      diverging = grDevices::hcl.colors(65, "Blue-Red 3"),
      p_value = grDevices::hcl.colors(64, "Inferno"),
      grDevices::hcl.colors(64, "viridis")
    )
  }
  values <- pmin(pmax(values, limits[[1]]), limits[[2]])
  extent <- geometry$extent
  margins <- graphics::par("mar")
  graphics::plot.new()
  shape_plot_region(extent, geometry$asp)
  graphics::plot.window(extent[1:2], extent[3:4], xaxs = "i", yaxs = "i")
  # One raster image, not a rectangle per cell: rectangles leave hairlines
  # between them on anti-aliased devices.
  graphics::image(
    cell_centres(extent[1:2], n_cols), cell_centres(extent[3:4], n_rows),
    t(values),
    col = col, zlim = limits, add = TRUE, useRaster = TRUE, ...
  )
  if (isTRUE(geometry$axes)) {
    graphics::axis(1, cex.axis = 0.7, tcl = -0.2, mgp = c(1, 0.2, 0))
    graphics::axis(2, cex.axis = 0.7, tcl = -0.2, mgp = c(1, 0.3, 0))
    graphics::box(lwd = 0.5)
  }
  graphics::title(main = main, line = 0.4, cex.main = 1, font.main = 1)
  colour_bar(col, limits, if (is.na(unit)) "" else unit, scale,
    bounds = extent
  )
  # The next panel starts from the margins the layout was made with.
  graphics::par(mar = margins)
  invisible(NULL)
}

# Shrinks the plot region of the current panel, centred, to the shape of
# `extent` (xmin, xmax, ymin, ymax) drawn with a unit of y `asp` times as
# long as a unit of x on the page, as terra draws it; the user coordinates
# then span the extent exactly.
shape_plot_region <- function(extent, asp) {
  inches <- graphics::par("pin")
  region <- graphics::par("plt")
  shape <- c(extent[[2]] - extent[[1]], (extent[[4]] - extent[[3]]) * asp)
  size <- shape * min(inches / shape)
  # The figure region's size in inches, from the plot region's share of it.
  figure <- inches / c(region[[2]] - region[[1]], region[[4]] - region[[3]])
  centre <- c(mean(region[1:2]), mean(region[3:4]))
  half <- size / figure / 2
  graphics::par(plt = c(
    centre[[1]] - half[[1]], centre[[1]] + half[[1]],
    centre[[2]] - half[[2]], centre[[2]] + half[[2]]
  ))
}

# The centres of `n` equal cells spanning `range`.
cell_centres <- function(range, n) {
  range[[1]] + (seq_len(n) - 0.5) * (range[[2]] - range[[1]]) / n
}

# The colour scale's range. P-values: from the power of ten at or below the
# least p-value, but within 1e-10 to 1e-2 (0.05 must show, and the
# difference between 1e-12 and 1e-300 is no matter for a map), up to 1.
# Diverging: symmetric about 0, reaching the 99.5th percentile of the
# absolute values, so that a few near-singular windows (a t-value of 1e7
# where a window's residuals vanish) do not wash out the rest; cells beyond
# take the end colours. Sequential: from the 0.5th to the 99.5th
# percentile, for the same reason (a standard error or variance inflation
# factor in the thousands where a predictor hardly varies would leave
# every other cell in the lowest colours).
map_limits <- function(finite, scale) {
  if (scale == "p_value") {
    lowest <- if (length(finite) > 0) floor(min(finite)) else -2
    return(c(min(max(lowest, -10), -2), 0))
  }
  limits <- if (length(finite) > 0) {
    stats::quantile(finite, c(0.005, 0.995), names = FALSE)
  } else {
    c(0, 1)
  }
  if (scale == "diverging") {
    reach <- if (length(finite) > 0) {
      stats::quantile(abs(finite), 0.995, names = FALSE)
    } else {
      0
    }
    limits <- if (reach > 0) c(-reach, reach) else c(-1, 1)
  }
  # A map constant but for rounding (a variance inflation factor of 1 with
  # uncorrelated predictors) gets a legend around its value, not its noise.
  if (diff(limits) <= 1e-9 * max(abs(limits))) {
    limits <- mean(limits) + c(-0.5, 0.5) * max(abs(mean(limits)), 1)
  }
  limits
}

# A vertical colour bar just right of the map, as tall as the map, with tick
# labels, and the unit under it, clear of the panel's title. `bounds` are
# the map's edges in user coordinates (left, right, bottom, top).
colour_bar <- function(col, limits, title, scale = "sequential",
                       bounds = graphics::par("usr")) {
  usr <- bounds
  # A line of text in user units, so the bar keeps its size on any device.
  line_x <- graphics::grconvertX(1, "lines", "user") -
    graphics::grconvertX(0, "lines", "user")
  line_y <- graphics::grconvertY(1, "lines", "user") -
    graphics::grconvertY(0, "lines", "user")
  left <- usr[[2]] + 0.3 * line_x
  right <- left + 0.7 * line_x
  steps <- seq(usr[[3]], usr[[4]], length.out = length(col) + 1)
  graphics::rect(left, steps[-length(steps)], right, steps[-1],
    col = col, border = NA, xpd = TRUE
  )
  position <- function(value) {
    usr[[3]] + (value - limits[[1]]) / diff(limits) * (usr[[4]] - usr[[3]])
  }
  if (scale == "p_value") {
    powers <- seq(limits[[1]], limits[[2]])
    powers <- powers[unique(round(seq(1, length(powers), length.out = min(5, length(powers)))))]
    ticks <- c(powers, log10(0.05))
    labels <- c(format(10^powers, digits = 1, scientific = TRUE), "0.05")
    labels[powers == 0] <- "1"
    # 0.05 gets a line across the bar: the usual threshold, at a glance.
    graphics::segments(left - 0.2 * line_x, position(log10(0.05)),
      right + 0.2 * line_x, position(log10(0.05)),
      lwd = 2, xpd = TRUE
    )
  } else {
    ticks <- pretty(limits)
    ticks <- ticks[ticks >= limits[[1]] & ticks <= limits[[2]]]
    labels <- format(ticks, digits = 3)
    labels <- sub("^ +", "", labels)
  }
  graphics::text(right, position(ticks), labels,
    pos = 4, offset = 0.2, cex = 0.75, xpd = TRUE
  )
  graphics::text((left + right) / 2, usr[[3]] - 0.2 * line_y, title,
    adj = c(0.5, 1), cex = 0.75, xpd = TRUE
  )
}

# `response` of a plot: one of the fit's response names or their positions.
check_response_choice <- function(response, response_names, call) {
  if (length(response) != 1 || is.na(response) ||
    !(response %in% response_names ||
      (is.numeric(response) && response %in% seq_along(response_names)))) {
    abort_argument(
      sprintf(
        "`response` must be one of %s or a position from 1 to %d.",
        quote_names(response_names), length(response_names)
      ),
      call
    )
  }
  invisible(response)
}
