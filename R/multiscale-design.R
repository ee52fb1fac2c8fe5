# The predictors multiscale backfitting can fit, and the units and centring it fits them in.

# Refuses, before any work, a predictor that no term smoother can separate
# from the intercept: one constant over the valid cells (its slope and the
# intercept are one term), one constant within every window of the largest
# radius it may take (every window's through-origin fit of it is the
# intercept's), and predictors collinear over the valid cells, whose
# backfitting has no single fixed point. `radius_sets` holds, per predictor,
# the radii it may take.
check_multiscale_design <- function(predictors, valid, radius_sets, call) {
  constant <- names(predictors)[vapply(names(predictors), function(name) {
    constant_in_windows(predictors[[name]], valid,
      max(radius_sets[[name]]))
  }, logical(1))]
  if (length(constant) > 0) {
    everywhere <- vapply(predictors[constant], function(x) {
      values <- x[valid]
      all(values == values[[1]])
    }, logical(1))
    abort_argument(
      sprintf(
        "No slope can be estimated for %s of `predictors`: %s, so %s indistinguishable from the intercept. Leave %s out%s.",
        quote_names(constant),
        if (all(everywhere)) {
          "constant over the valid cells"
        } else {
          "constant within every window of the largest radius tried"
        },
        if (length(constant) > 1) "they are" else "it is",
        if (length(constant) > 1) "them" else "it",
        if (all(everywhere)) "" else " or try larger radii"
      ),
      call,
      class = "quillmar_error_predictor_constant"
    )
  }
  if (length(predictors) > 1) {
    design <- vapply(predictors, function(x) {
      values <- x[valid]
      spread <- max(abs(values - mean(values)))
      (values - mean(values)) / spread
    }, numeric(sum(valid)))
    decomposition <- qr(matrix(design, ncol = length(predictors)),
      tol = 1e-10)
    if (decomposition$rank < length(predictors)) {
      involved <- names(predictors)[decomposition$pivot[
        seq(decomposition$rank + 1L, length(predictors))]]
      abort_argument(
        sprintf(
          "The predictors in `predictors` are collinear over the valid cells: %s %s a combination of the others, so the slopes have no single value. Leave %s out.",
          quote_names(involved),
          if (length(involved) > 1) "are each" else "is",
          if (length(involved) > 1) "them" else "it"
        ),
        call,
        class = "quillmar_error_predictors_collinear"
      )
    }
  }
  invisible()
}

# Whether `x` takes one value over the valid cells of every window of
# radius `radius`. Two cells share a window exactly when they are at most
# 2 * radius apart along rows and along columns, so this asks whether the
# largest and smallest valid value within that distance of every valid cell
# agree.
constant_in_windows <- function(x, valid, radius) {
  if (radius == 0) {
    return(TRUE)
  }
  # Neighbours share every window of radius 1 or more: two that differ
  # settle it without the full search.
  n_rows <- nrow(x)
  n_cols <- ncol(x)
  differs <- function(a, b, valid_a, valid_b) any(valid_a & valid_b & a != b)
  if (n_rows > 1 && differs(x[-1, , drop = FALSE], x[-n_rows, , drop = FALSE],
    valid[-1, , drop = FALSE], valid[-n_rows, , drop = FALSE])) {
    return(FALSE)
  }
  if (n_cols > 1 && differs(x[, -1, drop = FALSE], x[, -n_cols, drop = FALSE],
    valid[, -1, drop = FALSE], valid[, -n_cols, drop = FALSE])) {
    return(FALSE)
  }
  reach <- 2 * radius
  high <- x
  high[!valid] <- -Inf
  low <- x
  low[!valid] <- Inf
  spread_high <- window_extreme(window_extreme(high, reach, max), reach, max,
    by_columns = TRUE)
  spread_low <- window_extreme(window_extreme(low, reach, min), reach, min,
    by_columns = TRUE)
  all(spread_high[valid] == spread_low[valid])
}

# The largest (`extreme = max`) or smallest value within `reach` cells of
# every cell along the columns of a matrix (along its rows with
# `by_columns = TRUE`), by doubling: after k steps each cell holds the
# extreme of the 2^k cells from it on.
window_extreme <- function(x, reach, extreme, by_columns = FALSE) {
  if (by_columns) {
    return(t(window_extreme(t(x), reach, extreme)))
  }
  n <- nrow(x)
  # Beyond n - 1 cells a reach covers the whole column.
  reach <- min(reach, n - 1)
  fill <- if (identical(extreme, max)) -Inf else Inf
  combine <- if (identical(extreme, max)) pmax else pmin
  width <- 2 * reach + 1
  padded <- rbind(matrix(fill, reach, ncol(x)), x,
    matrix(fill, reach, ncol(x)))
  span <- 1
  runs <- padded
  while (span * 2 <= width) {
    shifted <- rbind(runs[-seq_len(span), , drop = FALSE],
      matrix(fill, span, ncol(x)))
    runs <- combine(runs, shifted)
    span <- span * 2
  }
  # The window of cell i covers padded rows i to i + 2 reach: two runs of
  # length `span` from its ends cover it.
  first <- runs[seq_len(n), , drop = FALSE]
  last_start <- seq_len(n) + 2 * reach - span + 1
  last_start <- pmin(last_start, nrow(runs))
  combine(first, runs[last_start, , drop = FALSE])
}

# Responses and predictors scaled by powers of two toward unit spread, the
# exponents, the predictors' means over the valid cells and the centred
# predictors (0 off the valid cells) that backfitting works with.
multiscale_units <- function(responses, predictors, valid) {
  response_exponents <- vapply(responses, function(y) unit_exponent(y[valid]),
    integer(1))
  predictor_exponents <- vapply(predictors, function(x) {
    unit_exponent(x[valid])
  }, integer(1))
  responses <- scale_grids(responses, response_exponents)
  predictors <- scale_grids(predictors, predictor_exponents)
  means <- lapply(predictors, function(x) mean(x[valid]))
  centred <- Map(function(x, m) {
    x <- x - m
    x[!valid] <- 0
    x
  }, predictors, means)
  list(
    responses = responses,
    predictors = predictors,
    centred = centred,
    means = means,
    response_exponents = response_exponents,
    predictor_exponents = predictor_exponents
  )
}

# The coefficients of the centred, scaled fit of one response in the
# grids' own units: b_j = c_j 2^(k_j - k_y) and b_0 = (c_0 - sum_j m_j c_j)
# 2^-k_y, NaN where a slope it needs is.
user_coefficients <- function(coefficients, units, response) {
  k_y <- units$response_exponents[[response]]
  slopes <- coefficients[-1]
  intercept <- coefficients[[1]]
  for (name in names(slopes)) {
    intercept <- intercept - units$means[[name]] * slopes[[name]]
  }
  slopes <- Map(function(b, k) times_power_of_two(b, k - k_y), slopes,
    units$predictor_exponents[names(slopes)])
  c(list(`(Intercept)` = times_power_of_two(intercept, -k_y)), slopes)
}
