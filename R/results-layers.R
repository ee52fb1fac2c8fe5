# A fit's outputs as result layers: names and grids in layer order, cells in terra's order.

# Layer names of a raster result, in layer order: for each response its
# intercept, its slopes in predictor order, r-squared and residual sd (then,
# with inference, its standard errors, t-values and p-values, each in
# predictor order); with inference the variance inflation factors; with
# leverages the `leverage` layer and the window designs' layers (see
# design_layer_names()); the window valid-cell count last.
result_layer_names <- function(response_names, predictor_names,
                               inference = FALSE, leverage = FALSE) {
  per_response <- lapply(response_names, function(response) {
    c(
      paste0(response, "_intercept"),
      paste0(response, "_slope_", predictor_names),
      paste0(response, "_r_squared"),
      paste0(response, "_residual_sd"),
      if (inference) {
        c(
          paste0(response, "_std_error_", predictor_names),
          paste0(response, "_t_value_", predictor_names),
          paste0(response, "_p_value_", predictor_names)
        )
      }
    )
  })
  vif <- if (inference) paste0("vif_", predictor_names)
  c(
    unlist(per_response), vif,
    if (leverage) c("leverage", design_layer_names(predictor_names)),
    "n_valid"
  )
}

# The layers that keep each window's design X (with intercept) so that
# x0' (X'X)^-1 x0 is exact at any x0 (see design_quadratic_form()): per
# predictor x_j, in order, its regression on an intercept and the predictors
# before it over the window's valid cells, as `design_<x_j>_offset`, a
# slope `design_<x_j>_on_<x_k>` per earlier predictor and the residual sum
# of squares `design_<x_j>_rss`. For x_1 these are the window mean and the
# centred sum of squares. None ends in `_intercept`, which marks a response.
design_layer_names <- function(predictor_names) {
  unlist(lapply(seq_along(predictor_names), function(j) {
    prefix <- paste0("design_", predictor_names[[j]])
    earlier <- predictor_names[seq_len(j - 1)]
    c(
      paste0(prefix, "_offset"),
      if (j > 1) paste0(prefix, "_on_", earlier),
      paste0(prefix, "_rss")
    )
  }))
}

# The grids of design_layer_names() from a window design (see
# window_design()), NaN wherever `fitted` is FALSE; all NaN without a design
# (a tile without a valid cell).
design_layer_grids <- function(design, predictor_names, fitted) {
  nan_grid <- fitted * NaN
  grids <- lapply(seq_along(predictor_names), function(j) {
    if (is.null(design)) {
      return(rep(list(nan_grid), j + 1))
    }
    step <- design$steps[[j]]
    c(list(step$intercept), step$slopes, list(step$rss))
  })
  lapply(unlist(grids, recursive = FALSE), function(grid) {
    grid[!fitted] <- NaN
    grid
  })
}

fit_layer_names <- function(fit) {
  result_layer_names(
    names(fit$intercept), names(fit$slope[[1]]),
    inference = !is.null(fit$std_error), leverage = !is.null(fit$leverage)
  )
}

# The grids of a fit in the order of `result_layer_names()`.
result_grids_in_layer_order <- function(fit) {
  inference <- !is.null(fit$std_error)
  per_response <- lapply(seq_along(fit$intercept), function(k) {
    c(
      list(fit$intercept[[k]]),
      unname(fit$slope[[k]]),
      list(fit$r_squared[[k]], fit$residual_sd[[k]]),
      if (inference) {
        c(
          unname(fit$std_error[[k]]),
          unname(fit$t_value[[k]]),
          unname(fit$p_value[[k]])
        )
      }
    )
  })
  c(
    unlist(per_response, recursive = FALSE),
    if (inference) unname(fit$vif),
    if (!is.null(fit$leverage)) {
      c(
        list(fit$leverage),
        design_layer_grids(
          attr(fit, "window_design") %||% attr(fit, "design"),
          names(fit$slope[[1]]), !is.nan(fit$intercept[[1]])
        )
      )
    },
    list(fit$n_valid)
  )
}

# The fit's grids as a matrix of cells by result layers, cells in terra's
# order (row by row from the north-west corner), for the grid rows `rows`
# (all of them by default; a tile keeps its own rows and drops its halo).
fit_cell_values <- function(fit, rows = NULL) {
  grid_cell_values(result_grids_in_layer_order(fit), rows)
}

# `grids` (matrices of one shape) as a matrix of cells by grids, cells in
# terra's order, for the grid rows `rows` (all of them by default).
grid_cell_values <- function(grids, rows = NULL) {
  if (is.null(rows)) {
    rows <- seq_len(nrow(grids[[1]]))
  }
  values <- matrix(
    NA_real_,
    nrow = length(rows) * ncol(grids[[1]]), ncol = length(grids)
  )
  for (i in seq_along(grids)) {
    # R stores a matrix column by column, hence the transpose.
    values[, i] <- t(grids[[i]][rows, , drop = FALSE])
  }
  values
}

# The responses and predictors of a raster fit, read from its layer names;
# `arg` names the caller's argument that holds it.
raster_fit_layout <- function(fit, call, arg = "fit") {
  layer_names <- names(fit)
  responses <- sub("_intercept$", "", grep("_intercept$", layer_names, value = TRUE))
  predictors <- if (length(responses) > 0) {
    prefix <- paste0(responses[[1]], "_slope_")
    slope_layers <- layer_names[startsWith(layer_names, prefix)]
    substring(slope_layers, nchar(prefix) + 1)
  }
  expected <- c(
    paste0(responses, "_intercept"),
    as.vector(outer(responses, predictors, paste, sep = "_slope_"))
  )
  if (length(responses) == 0 || length(predictors) == 0 ||
    !all(expected %in% layer_names)) {
    abort_argument(
      sprintf(
        "`%s` must be a raster made by `window_regression()` or `window_regression_tiles()`, with layers `<response>_intercept` and `<response>_slope_<predictor>`.",
        arg
      ),
      call
    )
  }
  list(responses = responses, predictors = predictors)
}

# Whether two rasters have the same grid: extent, rows and columns.
same_grid <- function(x, y) {
  isTRUE(terra::compareGeom(
    x, y,
    lyrs = FALSE, crs = FALSE, ext = TRUE, rowcol = TRUE, res = TRUE,
    stopOnError = FALSE
  ))
}
