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
# exponents, the predictors' origins in those units and the predictors
# taken from their origins (0 off the valid cells) that backfitting works
# with. `origin` holds, per predictor, the origin in the grids' units, NA
# for the mean over the valid cells. The power of two of a predictor
# scales its origin exactly too, so a given origin means the same in any
# extent.
multiscale_units <- function(responses, predictors, valid, origin = NULL) {
  response_exponents <- vapply(responses, function(y) unit_exponent(y[valid]),
    integer(1))
  predictor_exponents <- vapply(predictors, function(x) {
    unit_exponent(x[valid])
  }, integer(1))
  responses <- scale_grids(responses, response_exponents)
  predictors <- scale_grids(predictors, predictor_exponents)
  means <- lapply(stats::setNames(nm = names(predictors)), function(name) {
    given <- origin[name]
    if (length(given) == 1 && !is.na(given)) {
      times_power_of_two(unname(given), predictor_exponents[[name]])
    } else {
      mean(predictors[[name]][valid])
    }
  })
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

# The origins in the grids' own units, by predictor.
user_origins <- function(units) {
  vapply(names(units$means), function(name) {
    times_power_of_two(units$means[[name]],
      -units$predictor_exponents[[name]])
  }, numeric(1))
}

# The share of the cells at which the window of one radius cannot tell a
# term from the intercept. In the window of cell i, the through-origin fit
# of the term's grid z (the predictor from its origin) and the window mean
# are two fits of one partial residual on z and on 1; they are told apart
# by how far z is from proportional to 1 there, the share of its mean
# square that is variance, var_W z / mean_W z^2 = 1 - (sum_W z)^2 /
# (n_W sum_W z^2). Its inverse is the variance inflation of z against the
# intercept in the window: at 10 or more (z's spread within the window
# below a third of its distance from the origin) the slope copies the
# intercept's job, and the split between them rests on where the origin
# is. Counted over the valid cells whose window defines the slope.
inseparable_share <- function(first, squares, defined, valid, frame) {
  sums <- window_sum(first, frame)
  cells <- valid & defined
  if (!any(cells)) {
    return(NA_real_)
  }
  spread <- 1 - sums[cells]^2 / (frame$count[cells] * squares[cells])
  mean(spread < 1 / concurvity_vif)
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
