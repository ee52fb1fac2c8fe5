# window_regression(): the function users call, for matrices, SpatRasters and formulas.

#' Moving-window multiple linear regression over grids
#'
#' For every cell of a set of co-registered grids, fits an ordinary
#' least-squares regression of each response grid on all predictor grids plus
#' an intercept, using the valid cells of the square window of half-width
#' `radius` around the cell (clipped at the edges of the grid). A cell is valid
#' when it is finite in every response and every predictor grid.
#'
#' A window fit is made when the window holds at least
#' `p + 1 + min_residual_df` valid cells (`p` predictors), every predictor's
#' population variance over the window's valid cells is at least
#' `min_variance`, and the normal equations have a unique solution. Otherwise
#' the cell's statistics are `NaN`. `n_valid`, the number of valid cells in
#' the window, is given wherever it reaches `p + 1 + min_residual_df` and is
#' `NaN` elsewhere.
#'
#' Grids are plain numeric matrices, or layers of terra `SpatRaster`s. A
#' matrix taken from a raster with `terra::as.matrix(x, wide = TRUE)` has its
#' first row at the northern edge, and the raster results of this function
#' follow the same orientation, so the two forms give the same numbers.
#'
#' @param responses The response grids: a numeric matrix, a list of numeric
#'   matrices (names are used for the results), a terra `SpatRaster` with one
#'   layer per response, or a formula such as `y ~ x1 + x2` or
#'   `cbind(y1, y2) ~ .` naming grids in `data`. On the right of a formula,
#'   grid names are joined with `+` and `.` stands for every grid in `data`
#'   that is not a response; every fit has an intercept.
#' @param predictors The predictor grids, in the same form as `responses`
#'   (matrix or list of matrices, or a `SpatRaster` with the same geometry as
#'   `responses`). Leave out when `responses` is a formula.
#' @param radius Half-width of the square window in cells: a single
#'   non-negative whole number. The default, 1, is the 3 x 3 window; 0 is the
#'   cell alone.
#' @param min_residual_df Residual degrees of freedom a window must have at
#'   least (a single non-negative whole number). The default, 1, is the least
#'   for which the residual standard deviation is defined.
#' @param min_variance Least population variance of each predictor over a
#'   window's valid cells for the window to be fitted (a single non-negative
#'   number). The default, 0, fits every window whose normal equations can be
#'   solved; a small positive value skips windows where a predictor is almost
#'   constant.
#' @param n_threads Number of threads (a single non-negative whole number).
#'   The default, 0, uses OpenMP's default, normally one per core unless the
#'   environment variable `OMP_NUM_THREADS` or `OMP_THREAD_LIMIT` says
#'   otherwise; a request is never raised above that default. When the
#'   environment variable `_R_CHECK_LIMIT_CORES_` is set (as `R CMD check`
#'   does), at most 2 threads run. Results do not depend on the number of
#'   threads.
#' @param data With a formula: a named list of numeric matrices, or a terra
#'   `SpatRaster` whose layer names are those used in the formula.
#' @param filename With raster input: a file to write the result to through
#'   [terra::writeRaster()] (as 64-bit floats), or `""` (the default) to keep
#'   it in memory.
#' @param overwrite With `filename`: may an existing file be replaced?
#'
#' @return For matrix or list input, an object of class `quillmar_fit`: a list
#'   of
#'   * `intercept`: a list with one matrix per response;
#'   * `slope`: a list with, per response, a list of one matrix per predictor
#'     (`fit$slope$ndvi$temperature`);
#'   * `r_squared`, `residual_sd`: lists with one matrix per response;
#'   * `n_valid`: the matrix of valid-cell counts of the windows (`NaN` where
#'     the count is too small for a fit).
#'
#'   The lists are named by the names of `responses` and `predictors`; unnamed
#'   grids are called `response1`, `response2`, ... and `x1`, `x2`, ... by
#'   position. See [print.quillmar_fit()] for its methods.
#'
#'   For `SpatRaster` input (directly or as `data`), a `SpatRaster` with the
#'   geometry and CRS of the input and the layers, for each response `y` in
#'   turn, `y_intercept`, `y_slope_<predictor>` for each predictor,
#'   `y_r_squared` and `y_residual_sd`, followed by one `n_valid` layer. Cells
#'   without a fit are `NaN`.
#' @examples
#' # Local plane fit: elevation against the coordinates of volcano's 10 m cells
#' # (row 1 is the northern edge, so northing falls with the row number).
#' elevation <- volcano
#' easting <- (col(volcano) - 0.5) * 10
#' northing <- (nrow(volcano) - row(volcano) + 0.5) * 10
#' fit <- window_regression(
#'   list(elevation = elevation),
#'   list(easting = easting, northing = northing),
#'   radius = 2, n_threads = 2
#' )
#' fit
#' summary(fit)
#' gradient <- sqrt(fit$slope$elevation$easting^2 +
#'   fit$slope$elevation$northing^2)
#' range(atan(gradient) * 180 / pi, na.rm = TRUE) # slope angle in degrees
#'
#' # The same with a formula and a named list of grids
#' grids <- list(elevation = elevation, easting = easting, northing = northing)
#' fit <- window_regression(elevation ~ easting + northing, data = grids,
#'   radius = 2, n_threads = 2)
#'
#' # terra SpatRasters work the same way and give a SpatRaster: see
#' # vignette("quillmar").
#' @export
window_regression <- function(responses, predictors, radius = 1,
                              min_residual_df = 1, min_variance = 0,
                              n_threads = 0, data = NULL, filename = "",
                              overwrite = FALSE) {
  call <- rlang::current_env()
  if (missing(responses)) {
    abort_argument("`responses` is missing, with no default.", call)
  }
  settings <- check_settings(
    radius, min_residual_df, min_variance, n_threads, call
  )
  filename <- check_filename(filename, call)
  overwrite <- check_flag(overwrite, "overwrite", call)
  check_output_file(filename, overwrite, call)

  inputs <- if (inherits(responses, "formula")) {
    if (!missing(predictors)) {
      abort_argument(
        "With a formula in `responses`, pass the grids as `data` and leave out `predictors`.",
        call
      )
    }
    formula_inputs(responses, data, call)
  } else {
    if (missing(predictors)) {
      abort_argument("`predictors` is missing, with no default.", call)
    }
    if (!is.null(data)) {
      abort_argument(
        "`data` is only used with a formula in `responses`; pass the grids as `responses` and `predictors`.",
        call
      )
    }
    grid_inputs(responses, predictors, call)
  }
  if (is.null(inputs$template) && nzchar(filename)) {
    abort_argument(
      "`filename` can only be used with SpatRaster input; save a matrix result with `saveRDS()`.",
      call
    )
  }
  fit <- fit_grids(inputs$responses, inputs$predictors, settings, call)
  if (!is.null(inputs$template)) {
    return(fit_to_raster(fit, inputs$template, filename, overwrite))
  }
  structure(
    fit,
    class = "quillmar_fit",
    radius = settings$radius,
    min_residual_df = settings$min_residual_df,
    min_variance = settings$min_variance
  )
}

# Named lists of checked matrices from matrix, list or SpatRaster arguments,
# with the raster to copy the geometry of the result from (or NULL).
grid_inputs <- function(responses, predictors, call) {
  response_is_raster <- inherits(responses, "SpatRaster")
  predictor_is_raster <- inherits(predictors, "SpatRaster")
  if (response_is_raster != predictor_is_raster) {
    abort_argument(
      sprintf(
        "`responses` and `predictors` must both be SpatRasters or both be matrices (or lists of them), not %s and %s.",
        describe_value(responses), describe_value(predictors)
      ),
      call
    )
  }
  if (response_is_raster) {
    check_terra(call)
    check_raster(responses, "responses", call)
    check_raster(predictors, "predictors", call)
    check_same_geometry(responses, predictors, call)
    return(list(
      responses = raster_to_grids(responses),
      predictors = raster_to_grids(predictors),
      template = responses[[1]]
    ))
  }
  responses <- check_grid_list(responses, "responses", "response", call)
  predictors <- check_grid_list(predictors, "predictors", "x", call)
  check_same_shape(responses, predictors, call)
  list(responses = responses, predictors = predictors, template = NULL)
}

formula_inputs <- function(formula, data, call) {
  if (is.null(data)) {
    abort_argument(
      "With a formula in `responses`, `data` must hold the grids it names.",
      call
    )
  }
  available <- data_grid_names(data, call)
  if (inherits(data, "SpatRaster")) {
    check_terra(call)
  }
  check_unique_names(available, "data", call)
  grid_names <- formula_grid_names(formula, available, call)
  if (inherits(data, "SpatRaster")) {
    return(list(
      responses = raster_to_grids(data[[grid_names$responses]]),
      predictors = raster_to_grids(data[[grid_names$predictors]]),
      template = data[[1]]
    ))
  }
  # Checked under the name they have in `data`, so messages point at it.
  grids <- check_grid_list(
    data[c(grid_names$responses, grid_names$predictors)], "data", "", call
  )
  responses <- grids[grid_names$responses]
  predictors <- grids[grid_names$predictors]
  check_same_shape(responses, predictors, call, "data", "data")
  list(responses = responses, predictors = predictors, template = NULL)
}
