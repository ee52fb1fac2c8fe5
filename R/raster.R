# Raster rows and layers to grids, and fits back to terra's cells, for every path.

# One matrix per layer, named by layer, with row 1 the northernmost row of the
# raster and column 1 the westernmost column: the orientation of
# `terra::as.matrix(wide = TRUE)`, kept so that the way back is exact.
raster_to_grids <- function(x) {
  grids <- lapply(seq_len(terra::nlyr(x)), function(i) {
    read_raster_rows(x[[i]], 1, terra::nrow(x))
  })
  stats::setNames(grids, names(x))
}

# Rows `first_row` to `first_row + n_rows - 1` of a one-layer raster as a
# matrix, raster row i in matrix row i. terra gives the cells of a block of
# rows row by row; R fills a matrix column by column, hence `byrow`.
read_raster_rows <- function(layer, first_row, n_rows) {
  n_cols <- terra::ncol(layer)
  terra::readStart(layer)
  on.exit(terra::readStop(layer))
  cells <- terra::readValues(
    layer, row = first_row, nrows = n_rows, col = 1, ncols = n_cols
  )
  matrix(cells, nrow = n_rows, ncol = n_cols, byrow = TRUE)
}

# Layer names of a raster result, in layer order: for each response its
# intercept, its slopes in predictor order, r-squared and residual sd (then,
# with inference, its standard errors, t-values and p-values, each in
# predictor order); with inference the variance inflation factors; the window
# valid-cell count last.
result_layer_names <- function(response_names, predictor_names,
                               inference = FALSE) {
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
  c(unlist(per_response), vif, "n_valid")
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
    list(fit$n_valid)
  )
}

# The fit's grids as a matrix of cells by result layers, cells in terra's
# order (row by row from the north-west corner), for the grid rows `rows`
# (all of them by default; a tile keeps its own rows and drops its halo).
fit_cell_values <- function(fit, rows = NULL) {
  grids <- result_grids_in_layer_order(fit)
  if (is.null(rows)) {
    rows <- seq_len(nrow(fit$n_valid))
  }
  values <- matrix(
    NA_real_,
    nrow = length(rows) * ncol(fit$n_valid), ncol = length(grids)
  )
  for (i in seq_along(grids)) {
    # R stores a matrix column by column, hence the transpose.
    values[, i] <- t(grids[[i]][rows, , drop = FALSE])
  }
  values
}

# A raster with the geometry and CRS of `template` holding the fit: in
# memory, or written to `target` when one is given (see write_result_file()).
fit_to_raster <- function(fit, template, target = NULL, call = NULL) {
  values <- fit_cell_values(fit)
  out <- terra::rast(template, nlyrs = ncol(values))
  names(out) <- fit_layer_names(fit)
  if (!is.null(target)) {
    return(write_result_file(out, target, function(sink) {
      sink$write(values, 1, terra::nrow(out))
    }, call))
  }
  layer_names <- names(out)
  out <- terra::setValues(out, values)
  names(out) <- layer_names
  out
}
