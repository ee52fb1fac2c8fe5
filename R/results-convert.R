# A matrix fit as a data frame of cells or as a SpatRaster on a template's grid.

#' A moving-window fit as a data frame or a raster
#'
#' `as.data.frame()` gives one row per cell of a matrix fit: its `row` and
#' `col`, then every output, in the columns named and ordered as the layers of
#' a raster result (`<response>_intercept`, `<response>_slope_<predictor>`,
#' ..., `n_valid`). `as_spatraster()` puts a matrix fit on the grid of a
#' `SpatRaster` with the fit's rows and columns, with the layers a raster call
#' of [window_regression()] would give: the way to map a fit made from
#' matrices that were read from a raster.
#'
#' @param x A `quillmar_fit`, as returned by [window_regression()] for matrix
#'   input.
#' @param row.names,optional Ignored; there for the generic.
#' @param ... For `as.data.frame()`, ignored. For `as_spatraster()`, not
#'   used: any argument there is an error of class
#'   `quillmar_error_unknown_argument` naming the nearest argument.
#' @param fit A `quillmar_fit`.
#' @param template A `terra::SpatRaster` whose geometry and CRS the result
#'   takes; it must have as many rows and columns as the fit's grids (row 1
#'   of the grids is its northern edge, as in
#'   `terra::as.matrix(template, wide = TRUE)`).
#' @inheritParams window_regression
#' @return `as.data.frame()`: a data frame with one row per cell, in the
#'   order of R's matrices (column by column). `as_spatraster()`: a
#'   [quillmar_raster_fit], a `SpatRaster` with the fit's settings and
#'   methods.
#' @examples
#' fit <- window_regression(
#'   list(elevation = volcano),
#'   list(column = col(volcano), row = row(volcano)),
#'   radius = 2, n_threads = 2
#' )
#' cells <- as.data.frame(fit)
#' head(cells[is.finite(cells$elevation_intercept), ])
#' @examplesIf nzchar(system.file(package = "terra"))
#' \donttest{
#' template <- terra::rast(volcano, extent = c(0, 610, 0, 870))
#' as_spatraster(fit, template)
#' }
#' @export
as.data.frame.quillmar_fit <- function(x, row.names = NULL, optional = FALSE,
                                       ...) {
  shape <- dim(x$n_valid)
  grids <- result_grids_in_layer_order(x)
  columns <- lapply(grids, as.vector)
  names(columns) <- fit_layer_names(x)
  data.frame(
    row = rep(seq_len(shape[[1]]), times = shape[[2]]),
    col = rep(seq_len(shape[[2]]), each = shape[[1]]),
    columns,
    check.names = FALSE
  )
}

#' @rdname as.data.frame.quillmar_fit
#' @export
as_spatraster <- function(fit, template, filename = "", overwrite = FALSE,
                          filetype = NULL, datatype = NULL, gdal = NULL,
                          ...) {
  call <- rlang::current_env()
  check_unknown_arguments(list(...), names(formals()), "as_spatraster", call)
  write <- write_arguments(filename, overwrite, filetype, datatype, gdal, call)
  if (!inherits(fit, "quillmar_fit")) {
    abort_argument(
      sprintf(
        "`fit` must be a `quillmar_fit` from `window_regression()` with matrix input, not %s.",
        describe_value(fit)
      ),
      call
    )
  }
  check_terra(call)
  if (!inherits(template, "SpatRaster")) {
    abort_argument(
      sprintf("`template` must be a SpatRaster, not %s.", describe_value(template)),
      call
    )
  }
  shape <- c(terra::nrow(template), terra::ncol(template))
  if (!identical(as.integer(shape), as.integer(dim(fit$n_valid)))) {
    abort_argument(
      sprintf(
        "`template` must have the fit's rows and columns, %s, not %s.",
        format_shape(dim(fit$n_valid)), format_shape(shape)
      ),
      call,
      class = "quillmar_error_geometry"
    )
  }
  target <- write_target(write, list(template), call)
  check_netcdf_layer_names(target, fit_layer_names(fit), template, call)
  fit_to_raster(fit, template[[1]], target, call)
}

# A raster fit with the geometry and CRS of `template` holding the fit and
# its `record` (see fit_record(); by default that of a matrix fit): in
# memory, or written to `target` when one is given (see
# write_result_values()), the record then in the file's metadata as well.
fit_to_raster <- function(fit, template, target = NULL, call = NULL,
                          record = matrix_fit_record(fit)) {
  values <- fit_cell_values(fit)
  out <- terra::rast(template, nlyrs = ncol(values))
  names(out) <- fit_layer_names(fit)
  if (!is.null(target)) {
    out <- write_result_values(
      values, template, target, names(out), fit_metadata(record), call
    )
    return(as_raster_fit(out, record))
  }
  layer_names <- names(out)
  out <- terra::setValues(out, values)
  names(out) <- layer_names
  as_raster_fit(out, record)
}
