# The fit as per-tile steps and their combines: each tile's fit with its
# share of the whole-raster numbers (the statistics of every input layer,
# valid cells, effective parameters, whether anything was fitted), and the
# steep slopes counted against the whole raster's spreads once those are
# known.

# Per input layer of `grids` (see tile_grids()), the count, mean, centred
# sum of squares, smallest and largest value of the finite cells of the
# rows `rows`, as the columns of a matrix with a row per layer. `finite`
# holds is.finite() of each layer's rows, in the same order, as
# finite_parts() makes them.
#
# No layer is copied where it can be helped: a layer without infinite
# values (the usual case) is summarised by R's own passes, which skip NA
# and NaN (the centred sum of squares from var(), whose two passes about
# the mean are those a sum of squared deviations makes, over the layer's
# values without their dimensions); only a layer holding an Inf has its
# finite cells taken out first.
layer_stats <- function(grids, rows, finite) {
  layers <- c(grids$responses, grids$predictors)
  t(vapply(stats::setNames(seq_along(layers), names(layers)), function(k) {
    values <- row_part(layers[[k]], rows)
    n <- sum(finite[[k]])
    if (n == 0) {
      return(c(n = 0, mean = 0, m2 = 0, min = Inf, max = -Inf))
    }
    if (n < length(values) && n + sum(is.na(values)) < length(values)) {
      values <- values[finite[[k]]]
    }
    # mean(na.rm = TRUE) would copy the cells that are not NA.
    complete <- n == length(values)
    mean <- if (complete) mean(values) else sum(values, na.rm = TRUE) / n
    m2 <- if (n > 1) stats::var(as.vector(values), na.rm = !complete) * (n - 1) else 0
    c(n = n, mean = mean, m2 = m2, min = min(values, na.rm = !complete),
      max = max(values, na.rm = !complete))
  }, numeric(5)))
}

# is.finite() of the rows `rows` of each layer of `grids`, responses first.
finite_parts <- function(grids, rows) {
  lapply(c(grids$responses, grids$predictors), function(grid) {
    is.finite(row_part(grid, rows))
  })
}

# Two tiles' layer statistics as those of their rows together (Chan,
# Golub and LeVeque's pairwise update of the mean and centred sum of
# squares).
combine_layer_stats <- function(whole, partial) {
  if (is.null(whole)) {
    return(partial)
  }
  n <- whole[, "n"] + partial[, "n"]
  delta <- partial[, "mean"] - whole[, "mean"]
  share <- ifelse(n > 0, partial[, "n"] / pmax(n, 1), 0)
  whole[, "mean"] <- whole[, "mean"] + delta * share
  whole[, "m2"] <- whole[, "m2"] + partial[, "m2"] +
    delta^2 * whole[, "n"] * share
  whole[, "n"] <- n
  whole[, "min"] <- pmin(whole[, "min"], partial[, "min"])
  whole[, "max"] <- pmax(whole[, "max"], partial[, "max"])
  whole
}

# The sample standard deviation of each layer, by name (NA with fewer than
# two finite cells).
layer_spreads <- function(stats) {
  spreads <- ifelse(stats[, "n"] > 1,
    sqrt(stats[, "m2"] / pmax(stats[, "n"] - 1, 1)), NA_real_
  )
  stats::setNames(as.vector(spreads), rownames(stats))
}

# The layers among `names` whose finite cells all hold one value.
constant_layers <- function(stats, names) {
  names[stats[names, "n"] > 0 & stats[names, "min"] == stats[names, "max"]]
}

# Step: the fit of one tile (its rows and halo) with the job's `settings`
# and `options`, and the tile's share of the whole-raster numbers over its
# own rows: the input layers' statistics (see layer_stats()) among them,
# and the steep-slope counts where the tile is the whole raster
# (`job$whole_raster`), its spreads then being the raster's. With
# `job$folder` the tile's own rows go to a tile file there, written here
# (see write_tile_file()); otherwise the fit comes back whole, as the
# in-memory call of a single tile needs it, with its `design` and `enp`
# attributes.
fit_tile_step <- function(work) {
  tile_begin(work)
  job <- work$job
  tile <- work$tile
  grids <- tile_grids(work)
  own_rows <- tile$row - tile$first + seq_len(tile$n_rows)
  before <- NULL
  fit <- fit_with_options(
    grids$responses, grids$predictors, job$settings, job$options, job$call,
    if_empty = job$if_empty,
    before_omit = function(fit) before <<- fit_reach(fit, own_rows)
  )
  finite <- finite_parts(grids, own_rows)
  valid_cells <- sum(Reduce(`&`, finite))
  stats <- layer_stats(grids, own_rows, finite)
  rm(grids, finite)
  partial <- c(
    list(no_valid_cell = isTRUE(attr(fit, "no_valid_cell"))),
    before %||% list(any_fitted = FALSE, any_window = FALSE),
    list(
      valid_cells = valid_cells,
      enp = own_enp(attr(fit, "design"), own_rows),
      stats = stats,
      steep = if (job$whole_raster) {
        steep_counts(fit, own_rows, layer_spreads(stats))
      }
    )
  )
  if (is.null(job$folder)) {
    partial$fit <- fit
  } else {
    partial$file <- tile_file(job$folder, work$index)
    if (!job$whole_raster && job$write_options$datatype != "FLT8S") {
      partial$slope_file <- write_slope_file(
        fit, own_rows, tile$geometry, job$folder, work$index
      )
    }
    # The design goes into the leverage's layers with the rest (see
    # result_grids_in_layer_order()), and is dropped once they are made.
    values <- fit_cell_values(fit, rows = own_rows)
    rm(fit)
    write_tile_file(
      values, tile$geometry, job$layer_names, partial$file,
      job$write_options
    )
    rm(values)
  }
  tile_end(work)
  partial
}

# The slopes of the rows `rows` of a fit, at full precision, as a file of
# their own in `folder` beside the tile file of tile `index`, for the count
# of steep slopes (see steep_count_step()) where the tile file rounds them
# to its data type. Layers in the order of steep_counts(). Returns the path.
write_slope_file <- function(fit, rows, geometry, folder, index) {
  slopes <- unlist(fit$slope, recursive = FALSE)
  path <- sub("\\.tif$", "-slopes.tif", tile_file(folder, index))
  write_tile_file(
    grid_cell_values(slopes, rows), geometry, names(slopes), path,
    list(datatype = "FLT8S", gdal = "COMPRESS=NONE")
  )
}

# Whether any cell of the rows `rows` of a fit is fitted, and whether any
# window there held enough valid cells for a fit, before `na.policy` clears
# cells that are not valid. A tile's halo rows do not count: their windows
# are cut short at the tile's edge.
fit_reach <- function(fit, rows) {
  list(
    any_fitted = any(vapply(fit$intercept, function(grid) {
      any_number(row_part(grid, rows))
    }, NA)),
    any_window = any_number(row_part(fit$n_valid, rows))
  )
}

# Whether any cell of `x` is not NaN, looked for a block of cells at a time:
# a fit has a number among its first cells, so the test seldom reads more.
any_number <- function(x, block_cells = 65536) {
  n_cells <- length(x)
  if (n_cells == 0) {
    return(FALSE)
  }
  for (first in seq(1, n_cells, by = block_cells)) {
    if (!all(is.nan(x[first:min(n_cells, first + block_cells - 1)]))) {
      return(TRUE)
    }
  }
  FALSE
}

# A tile's share of the effective number of parameters: the leverages of
# the valid fitted cells of its own rows that count (see
# effective_parameters()).
own_enp <- function(design, own_rows) {
  if (is.null(design)) {
    return(0)
  }
  design$fitted <- row_part(design$fitted, own_rows)
  design$leverage <- row_part(design$leverage, own_rows)
  effective_parameters(design)
}

# The tiles' partial results of fit_tile_step() added up: flags joined,
# counts summed, layer statistics and tile files by index (the statistics
# are combined in tile order once every tile is in, so that the spreads do
# not depend on which worker finished first).
combine_fit_partials <- function(whole, partial, index) {
  if (is.null(whole)) {
    whole <- list(
      any_valid = FALSE, any_fitted = FALSE, any_window = FALSE,
      valid_cells = 0, enp = 0, stats = list(), steep = NULL,
      files = character(0), slope_files = character(0), fit = NULL
    )
  }
  whole$stats[[index]] <- partial$stats
  whole$any_valid <- whole$any_valid || !partial$no_valid_cell
  whole$any_fitted <- whole$any_fitted || partial$any_fitted
  whole$any_window <- whole$any_window || partial$any_window
  whole$valid_cells <- whole$valid_cells + partial$valid_cells
  whole$enp <- whole$enp + partial$enp
  whole$steep <- if (is.null(whole$steep)) {
    partial$steep
  } else {
    whole$steep + partial$steep
  }
  if (!is.null(partial$file)) {
    whole$files[[index]] <- partial$file
  }
  if (!is.null(partial$slope_file)) {
    whole$slope_files[[index]] <- partial$slope_file
  }
  whole$fit <- partial$fit
  whole
}

# Step: the fitted and the steep slopes of one tile file (`work$tile$file`),
# its layers `job$slope_layers` read against the whole raster's spreads of
# their predictors and responses (`job$x_spreads`, `job$y_spreads`), as the
# rows of steep_counts().
steep_count_step <- function(work) {
  job <- work$job
  slopes <- terra::values(
    terra::rast(work$tile$file, lyrs = job$slope_layers),
    mat = TRUE
  )
  counts <- t(vapply(seq_along(job$slope_layers), function(k) {
    steep_count(slopes[, k], job$x_spreads[[k]], job$y_spreads[[k]])
  }, numeric(2)))
  tile_end(work)
  counts
}

# The combine of steep_count_step(): counts summed.
combine_steep_counts <- function(whole, partial, index) {
  if (is.null(whole)) partial else whole + partial
}
