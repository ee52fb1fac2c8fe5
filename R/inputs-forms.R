# The accepted forms of responses and predictors -> named lists of checked grids.

# The grids of a call in any of its forms (matrices, lists, SpatRasters, or a
# formula with `data`), as named lists of checked matrices, with the raster
# to copy the geometry of results from (or NULL).
#
# `before_reading`, where given, is called as `before_reading(shape,
# n_responses, n_predictors)` once the grids' shape and counts are known
# and before a raster's values are read, so that a call can refuse what
# it cannot hold or fit without reading a cell. Where it returns FALSE the
# rasters are not read: the grids are NULL, named by layer, beside the
# grid's `shape` (see unread_inputs()).
regression_inputs <- function(responses, predictors, data, predictors_missing,
                              call, before_reading = NULL) {
  if (inherits(responses, "formula")) {
    if (!predictors_missing) {
      abort_argument(
        "With a formula in `responses`, pass the grids as `data` and leave out `predictors`.",
        call
      )
    }
    formula_inputs(responses, data, call, before_reading)
  } else {
    check_grid_arguments(predictors_missing, data, call)
    grid_inputs(responses, predictors, call, before_reading)
  }
}

# Named lists of checked matrices from matrix, list or SpatRaster arguments,
# with the raster to copy the geometry of the result from (or NULL).
grid_inputs <- function(responses, predictors, call, before_reading = NULL) {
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
    check_no_categories(responses, "responses", call)
    check_no_categories(predictors, "predictors", call)
    check_same_geometry(responses, predictors, call)
    warn_lonlat(responses)
    if (!is.null(before_reading) && isFALSE(before_reading(
      dim(responses)[1:2], terra::nlyr(responses), terra::nlyr(predictors)
    ))) {
      return(unread_inputs(names(responses), names(predictors), responses))
    }
    return(list(
      responses = raster_to_grids(responses),
      predictors = raster_to_grids(predictors),
      template = responses[[1]]
    ))
  }
  responses <- check_response_grids(responses, call)
  predictors <- check_predictor_grids(predictors, call)
  check_same_shape(responses, predictors, call)
  if (!is.null(before_reading)) {
    before_reading(dim(responses[[1]]), length(responses), length(predictors))
  }
  list(responses = responses, predictors = predictors, template = NULL)
}

# Without a formula, the grids come as `responses` and `predictors`, and
# `data` has no use.
check_grid_arguments <- function(predictors_missing, data, call) {
  if (predictors_missing) {
    abort_argument("`predictors` is missing, with no default.", call)
  }
  if (!is.null(data)) {
    abort_argument(
      "`data` is only used with a formula in `responses`; pass the grids as `responses` and `predictors`.",
      call
    )
  }
}
