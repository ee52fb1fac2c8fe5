# Formula interface: the grids of `data` that `cbind(y1, y2) ~ x1 + x2` names.

# The response and predictor grids a formula names in `data` (a named list
# of matrices or a SpatRaster), in the form the other input forms take.
formula_inputs <- function(formula, data, call, before_reading = NULL) {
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
    check_no_categories(data, "data", call,
      c(grid_names$responses, grid_names$predictors)
    )
    warn_lonlat(data)
    if (!is.null(before_reading) && isFALSE(before_reading(
      dim(data)[1:2], length(grid_names$responses),
      length(grid_names$predictors)
    ))) {
      return(unread_inputs(grid_names$responses, grid_names$predictors, data))
    }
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
  if (!is.null(before_reading)) {
    before_reading(dim(responses[[1]]), length(responses), length(predictors))
  }
  list(responses = responses, predictors = predictors, template = NULL)
}

# Splits a formula into the names of its response and predictor grids, both
# looked up in `available` (the names of `data`). A `.` on the right stands
# for every grid of `data` that is not a response.
formula_grid_names <- function(formula, available, call) {
  if (length(formula) != 3) {
    abort_argument(
      "`responses` must be a two-sided formula such as `y ~ x1 + x2`.",
      call
    )
  }
  response_names <- formula_response_names(formula[[2]], call)
  predictor_names <- formula_term_names(formula[[3]], call)
  if ("." %in% predictor_names) {
    others <- setdiff(available, response_names)
    predictor_names <- unique(unlist(lapply(predictor_names, function(name) {
      if (identical(name, ".")) others else name
    })))
  }
  repeated <- c(
    response_names[duplicated(response_names)],
    predictor_names[duplicated(predictor_names)],
    intersect(response_names, predictor_names)
  )
  if (length(repeated) > 0) {
    abort_argument(
      sprintf(
        "The formula in `responses` must name each grid once, on one side only; repeated: %s.",
        quote_names(unique(repeated))
      ),
      call
    )
  }
  absent <- setdiff(c(response_names, predictor_names), available)
  if (length(absent) > 0) {
    abort_argument(
      sprintf(
        "`data` has no grid named %s; it has %s.",
        quote_names(absent),
        if (length(available) > 0) quote_names(available) else "no named grids"
      ),
      call,
      class = "quillmar_error_missing_grid"
    )
  }
  if (length(predictor_names) == 0) {
    abort_argument(
      "The formula in `responses` must name at least one predictor grid.",
      call
    )
  }
  list(responses = response_names, predictors = predictor_names)
}

formula_response_names <- function(lhs, call) {
  if (is.name(lhs)) {
    return(as.character(lhs))
  }
  if (is.call(lhs) && identical(lhs[[1]], as.name("cbind")) &&
    length(lhs) > 1 && all(vapply(as.list(lhs)[-1], is.name, logical(1)))) {
    return(vapply(as.list(lhs)[-1], as.character, character(1)))
  }
  abort_argument(
    sprintf(
      "The left side of the formula in `responses` must be a grid name or `cbind()` of grid names, not `%s`.",
      deparse1(lhs)
    ),
    call
  )
}

# The right side may only join grid names (or `.`) with `+`: every window fit
# has an intercept and uses the grids as they are, so transformations,
# interactions and `- 1` have no meaning here.
formula_term_names <- function(rhs, call) {
  if (is.name(rhs)) {
    return(as.character(rhs))
  }
  if (is.call(rhs) && identical(rhs[[1]], as.name("+")) && length(rhs) == 3) {
    return(c(
      formula_term_names(rhs[[2]], call),
      formula_term_names(rhs[[3]], call)
    ))
  }
  if (is.call(rhs) && identical(rhs[[1]], as.name("(")) && length(rhs) == 2) {
    return(formula_term_names(rhs[[2]], call))
  }
  abort_argument(
    sprintf(
      "The right side of the formula in `responses` may only join grid names with `+`; `%s` is not a grid name. Compute transformed grids before the call.",
      deparse1(rhs)
    ),
    call
  )
}

data_grid_names <- function(data, call) {
  if (inherits(data, "SpatRaster")) {
    return(names(data))
  }
  if (is.list(data) && !is.data.frame(data) && !is.null(names(data))) {
    return(names(data)[!is.na(names(data)) & names(data) != ""])
  }
  abort_argument(
    sprintf(
      "`data` must be a named list of numeric matrices or a terra SpatRaster, not %s.",
      describe_value(data)
    ),
    call
  )
}
