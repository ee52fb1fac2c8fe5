# The structure and NaN rules every result of the window regression must keep;
# sourced by the hardening scripts. `result_problems()` returns the broken
# rules as text (none when the result is sound).

result_names <- c("intercept", "slope", "r_squared", "residual_sd", "n_valid")

# Valid cells a window around each cell can hold at most, edges clipped; the
# whole grid when the radius cannot be read as one whole number.
window_capacity <- function(dims, radius) {
  radius <- suppressWarnings(tryCatch(as.integer(radius), error = function(e) NA))
  if (length(radius) != 1 || is.na(radius)) {
    return(matrix(prod(dims), dims[[1]], dims[[2]]))
  }
  span <- function(n) {
    i <- seq_len(n)
    pmin(i + as.double(radius), n) - pmax(i - as.double(radius), 1) + 1
  }
  outer(span(dims[[1]]), span(dims[[2]]))
}

is_grid <- function(x, dims) {
  is.double(x) && is.matrix(x) && identical(as.integer(dim(x)), as.integer(dims))
}

# Any NA among the grids must be the plain NaN; R's NA marks a different fault.
has_plain_na <- function(x) any(is.na(x) & !is.nan(x))

result_problems <- function(result, dims, n_responses, n_predictors, radius) {
  problems <- character()
  add <- function(...) problems <<- c(problems, paste0(...))
  if (!is.list(result) || !identical(names(result), result_names)) {
    return("not a list of intercept, slope, r_squared, residual_sd, n_valid")
  }
  result <- lapply(result, function(x) if (is.list(x)) unname(x) else x)
  n_valid <- result$n_valid
  if (!is_grid(n_valid, dims)) {
    return("n_valid is not a double matrix of the input's dimensions")
  }
  if (has_plain_na(n_valid)) add("n_valid holds NA that is not NaN")
  counted <- n_valid[!is.nan(n_valid)]
  capacity <- window_capacity(dims, radius)[!is.nan(n_valid)]
  if (any(counted != round(counted) | counted < 0 | counted > capacity, na.rm = TRUE)) {
    add("n_valid outside the whole numbers 0 to the window size")
  }
  per_response <- c("intercept", "slope", "r_squared", "residual_sd")
  for (name in per_response) {
    if (!is.list(result[[name]]) || length(result[[name]]) != n_responses) {
      return(paste(name, "is not a list with one element per response"))
    }
  }
  for (r in seq_len(n_responses)) {
    intercept <- result$intercept[[r]]
    r_squared <- result$r_squared[[r]]
    residual_sd <- result$residual_sd[[r]]
    slopes <- result$slope[[r]]
    if (!is_grid(intercept, dims) || !is_grid(r_squared, dims) ||
      !is_grid(residual_sd, dims)) {
      return(paste("response", r, "has a grid that is not a double matrix of the input's dimensions"))
    }
    if (!is.list(slopes) || length(slopes) != n_predictors ||
      !all(vapply(slopes, is_grid, logical(1), dims = dims))) {
      return(paste("response", r, "does not have one slope grid per predictor"))
    }
    slopes <- unname(slopes)
    for (grid in c(list(intercept, r_squared, residual_sd), slopes)) {
      if (has_plain_na(grid)) add("response ", r, ": a grid holds NA that is not NaN")
    }
    # A fitted cell whose slopes reach the edge of the double range can
    # overflow while the intercept is moved back by the means (Inf - Inf);
    # its intercept is then NaN while its slopes stand. Anywhere else a NaN
    # intercept means no fit, and no slope may be present.
    overflowed <- Reduce(`|`, lapply(slopes, function(s) !is.nan(s) & abs(s) > 1e290),
                         matrix(FALSE, dims[[1]], dims[[2]]))
    unfitted <- is.nan(intercept) & !overflowed
    for (j in seq_along(slopes)) {
      if (!all(is.nan(slopes[[j]][unfitted]))) {
        add("response ", r, ", predictor ", j, ": slope present where the intercept is NaN")
      }
    }
    if (!all(unfitted[is.nan(n_valid)])) {
      add("response ", r, ": fitted cell without a valid-cell count")
    }
    if (any(!is.nan(r_squared) & (r_squared < 0 | r_squared > 1), na.rm = TRUE)) {
      add("response ", r, ": r_squared outside [0, 1]")
    }
    if (any(!is.nan(residual_sd) & residual_sd < 0, na.rm = TRUE)) {
      add("response ", r, ": negative residual_sd")
    }
  }
  unique(problems)
}
