# Conversion between terra SpatRasters and the grids of the native routine.

# One matrix per layer, named by layer, with row 1 the northernmost row of the
# raster and column 1 the westernmost column: the orientation of
# `terra::as.matrix(wide = TRUE)`, kept so that the way back is exact.
raster_to_grids <- function(x) {
  grids <- lapply(seq_len(terra::nlyr(x)), function(i) {
    terra::as.matrix(x[[i]], wide = TRUE)
  })
  stats::setNames(grids, names(x))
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

# The grids of a fit, named or as the native routine returns it, in the
# order of `result_layer_names()`.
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

# A raster with the geometry and CRS of `template` holding the fit. Written
# to `filename` as 64-bit floats when one is given, so that the file holds
# the very numbers computed.
fit_to_raster <- function(fit, template, filename = "", overwrite = FALSE) {
  layer_names <- result_layer_names(
    names(fit$intercept), names(fit$slope[[1]]),
    inference = !is.null(fit$std_error)
  )
  grids <- result_grids_in_layer_order(fit)
  # terra orders cell values row by row from the north-west corner; R stores
  # a matrix column by column, hence the transpose.
  n_cells <- length(grids[[1]])
  values <- vapply(grids, function(grid) as.vector(t(grid)), numeric(n_cells))
  dim(values) <- c(n_cells, length(grids))
  out <- terra::rast(template, nlyrs = length(grids))
  out <- terra::setValues(out, values)
  names(out) <- layer_names
  if (nzchar(filename)) {
    out <- terra::writeRaster(
      out, filename,
      overwrite = overwrite, datatype = "FLT8S"
    )
  }
  out
}
