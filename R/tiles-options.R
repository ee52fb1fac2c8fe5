# The arguments of the tiled path beyond its window settings: the grids a
# formula names in `data`.

# The responses and predictors of a tiled call as two SpatRasters, from
# either form: `responses` and `predictors` (rasters or file paths), or a
# formula in `responses` naming layers of `data` (a raster or file paths).
tiles_inputs <- function(responses, predictors, data, predictors_missing,
                         call) {
  if (!inherits(responses, "formula")) {
    check_grid_arguments(predictors_missing, data, call)
    responses <- check_raster_source(responses, "responses", call)
    predictors <- check_raster_source(predictors, "predictors", call)
    check_no_categories(responses, "responses", call)
    check_no_categories(predictors, "predictors", call)
    check_same_geometry(responses, predictors, call)
    return(list(responses = responses, predictors = predictors))
  }
  if (!predictors_missing) {
    abort_argument(
      "With a formula in `responses`, pass the grids as `data` and leave out `predictors`.",
      call
    )
  }
  if (is.null(data)) {
    abort_argument(
      "With a formula in `responses`, `data` must hold the grids it names.",
      call
    )
  }
  data <- check_raster_source(data, "data", call)
  grid_names <- formula_grid_names(responses, names(data), call)
  check_no_categories(data, "data", call,
    c(grid_names$responses, grid_names$predictors)
  )
  list(
    responses = data[[grid_names$responses]],
    predictors = data[[grid_names$predictors]]
  )
}

# The planner's tile height for a plain fit, `rows`, cut down for the layers
# that inference adds: per cell of a tile, its `3 * m * p + p` grids (standard
# errors, t- and p-values per response and predictor, variance inflation
# factors), held about three times over (the grids, the result's cells and
# their copy on the way to the file). Its auxiliary fits run one at a time
# and are smaller than the main fit, so they add no peak of their own.
tiles_inference_rows <- function(rows, radius, n_responses, n_predictors) {
  tiles_extra_grid_rows(
    rows, radius, n_responses, n_predictors,
    3 * n_responses * n_predictors + n_predictors
  )
}

# `rows` cut down for `n_extra` grids per cell of a tile beyond a plain
# fit's, each held about three times over (see tiles_inference_rows()).
tiles_extra_grid_rows <- function(rows, radius, n_responses, n_predictors,
                                  n_extra) {
  plain <- tiles_bytes_per_cell(n_responses, n_predictors) +
    tiles_result_bytes_per_cell(n_responses, n_predictors)
  extra <- 3 * 8 * n_extra
  cells <- (rows + 2 * radius) * plain / (plain + extra)
  as.integer(max(1, floor(cells - 2 * radius)))
}
