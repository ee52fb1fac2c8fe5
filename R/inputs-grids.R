# Matrices and lists of matrices -> named lists of checked numeric grids of one shape.

# A grid must be a numeric matrix with at least one cell. Logical matrices are
# refused although the native routine would coerce them: a mask passed by
# mistake is more likely than a wanted 0/1 predictor.
check_grid <- function(x, label, call) {
  if (!is.matrix(x)) {
    abort_argument(
      sprintf("%s must be a numeric matrix, not %s.", label, describe_value(x)),
      call
    )
  }
  if (!is.numeric(x)) {
    abort_argument(
      sprintf(
        "%s must be a numeric matrix, not a %s matrix.", label, typeof(x)
      ),
      call
    )
  }
  if (nrow(x) == 0 || ncol(x) == 0) {
    abort_argument(
      sprintf("%s must have at least one row and one column.", label),
      call
    )
  }
  invisible(x)
}

# Unnamed grids are called by position: `response1`, `response2`, ... and
# `x1`, `x2`, ... wherever responses or predictors are taken.
check_response_grids <- function(x, call, arg = "responses") {
  check_grid_list(x, arg, "response", call)
}

check_predictor_grids <- function(x, call, arg = "predictors") {
  check_grid_list(x, arg, "x", call)
}

# Turns a matrix or a list of matrices into a named list of checked matrices;
# unnamed entries are called `<prefix>1`, `<prefix>2`, ... by position.
check_grid_list <- function(x, arg, prefix, call) {
  if (is.matrix(x) || !is.list(x) || is.data.frame(x)) {
    if (!is.matrix(x)) {
      abort_argument(
        sprintf(
          "`%s` must be a numeric matrix, a list of numeric matrices or a terra SpatRaster, not %s.",
          arg, describe_value(x)
        ),
        call
      )
    }
    x <- list(x)
  }
  if (length(x) == 0) {
    abort_argument(sprintf("`%s` must hold at least one grid.", arg), call)
  }
  x <- fill_names(x, prefix)
  check_unique_names(names(x), arg, call)
  for (name in names(x)) {
    check_grid(x[[name]], sprintf("`%s$%s`", arg, name), call)
  }
  x
}

# All grids must have the shape of the first response grid.
check_same_shape <- function(responses, predictors, call,
                             response_arg = "responses",
                             predictor_arg = "predictors") {
  reference <- dim(responses[[1]])
  grids <- c(
    stats::setNames(responses, sprintf("`%s$%s`", response_arg, names(responses))),
    stats::setNames(predictors, sprintf("`%s$%s`", predictor_arg, names(predictors)))
  )
  for (label in names(grids)) {
    shape <- dim(grids[[label]])
    if (!identical(as.integer(shape), as.integer(reference))) {
      abort_argument(
        sprintf(
          "All grids must have the same dimensions: %s is %s but %s is %s.",
          label, format_shape(shape), names(grids)[[1]],
          format_shape(reference)
        ),
        call
      )
    }
  }
  invisible(TRUE)
}
