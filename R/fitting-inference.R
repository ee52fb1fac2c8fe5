# Standard errors, t-values, p-values and variance inflation factors of window slopes, from auxiliary window fits.

# Inference for the slopes of a fit made by `fit_grids()` on `responses` and
# `predictors` with `settings`. Everything comes from further window fits and
# exact least-squares identities, over the same windows and valid cells:
#
# * In a window, the standard error of slope j is
#   `residual_sd / sqrt(RSS_j)`, with `RSS_j` the residual sum of squares of
#   predictor j regressed on the other predictors (by the Frisch-Waugh-Lovell
#   theorem, the j-th diagonal element of the inverse of the centred
#   cross-product matrix is `1 / RSS_j`), and the
#   variance inflation factor is `TSS_j / RSS_j = 1 / (1 - R^2_j)`.
# * `RSS_j` is the auxiliary fit's `residual_sd^2 * (n - p)`: it has `p - 1`
#   predictors, so `n - p` residual degrees of freedom.
#
# The inputs are first set to NA wherever any grid is not finite, so that
# every auxiliary window sees exactly the valid cells of the main fit; its
# `min_residual_df` is one more than the main fit's, which asks for the same
# least count with one predictor fewer. Its `min_variance` gates only the
# other predictors, a subset of the main fit's gates, and its normal
# equations are a principal block of the main fit's, so it is fitted wherever
# the main fit is (up to the solve's test of near-singular systems, which a
# principal block passes whenever the whole does, in all but contrived
# cases); the results are then kept only where the main fit is.
# Standard errors, t- and p-values are NaN where the main fit has no residual
# standard deviation (no residual degree of freedom), as in `summary.lm()`,
# and where its fit is exact to rounding (see `exact_fit_cells()`): there
# the residual spread is 0 or rounding, and a slope over it is +-Inf, 0 / 0
# or an arbitrarily large t, none of them a test.
#
# With `design` (from `window_design()`, made for leverages) its auxiliary
# fits are shared: its first step is the single predictor's, and its last
# regresses predictor p on all the others, as inference does. The p-values
# are not adjusted: which cells are tests depends on `na.policy`, so
# fit_with_options() adjusts them once that has cleared its cells (see
# adjust_fit_p_values()).
slope_inference <- function(fit, responses, predictors, settings, call,
                            design = NULL) {
  predictors <- mask_to_valid_cells(predictors, c(responses, predictors))
  p <- length(predictors)
  n_valid <- fit$n_valid
  fitted <- !is.nan(fit$intercept[[1]])
  aux_settings <- settings
  aux_settings$min_residual_df <- min(
    settings$min_residual_df + 1, .Machine$integer.max
  )
  auxiliary <- if (p == 1 && !is.null(design)) {
    list(design$first$auxiliary)
  } else if (p == 1) {
    list(single_predictor_auxiliary(predictors[[1]], fitted, settings, call))
  } else {
    lapply(seq_len(p), function(j) {
      if (j == p && !is.null(design)) {
        last <- design$steps[[p]]
        return(list(
          rss = last$rss,
          vif = keep_fitted(1 / (1 - last$r_squared), fitted)
        ))
      }
      aux <- fit_grids(predictors[j], predictors[-j], aux_settings, call)
      list(
        rss = aux$residual_sd[[1]]^2 * (n_valid - p),
        vif = keep_fitted(1 / (1 - aux$r_squared[[1]]), fitted)
      )
    })
  }
  names(auxiliary) <- names(predictors)
  df <- n_valid - p - 1
  exact <- exact_fit_cells(fit, responses, predictors, settings$radius)
  per_response <- function(response) {
    residual_sd <- fit$residual_sd[[response]]
    residual_sd[exact[[response]]] <- NaN
    std_error <- lapply(auxiliary, function(aux) {
      keep_fitted(residual_sd / sqrt(aux$rss), fitted)
    })
    t_value <- Map(
      function(slope, se) slope / se,
      fit$slope[[response]], std_error
    )
    p_value <- lapply(t_value, two_sided_p_value, df = df)
    list(std_error = std_error, t_value = t_value, p_value = p_value)
  }
  by_response <- lapply(stats::setNames(nm = names(fit$intercept)), per_response)
  list(
    std_error = lapply(by_response, `[[`, "std_error"),
    t_value = lapply(by_response, `[[`, "t_value"),
    p_value = lapply(by_response, `[[`, "p_value"),
    vif = lapply(auxiliary, `[[`, "vif")
  )
}

# Per response, the cells whose window fit is exact to rounding: a residual
# standard deviation of 0 (the routine's answer for a window whose response
# holds one value, and for a residual sum of squares that rounds below 0),
# or a residual sum of squares SSE within the rounding of the routine's
# `SSE = Syy - beta'B`. That rounding is not relative to the window's own
# spread: in the routine's coordinates (centred on the grid's means), a
# backward-stable solve of the normal equations A beta = B leaves beta'B off
# by about (p + 1) eps |beta|'|A||beta|, and
# `|beta|'|A||beta| <= (p + 1) (n beta_0^2 + sum_j b_j^2 Sxx_j)`, with
# `beta_0` the intercept at the grid means and Sxx_j the window's sum of
# squares of predictor j about its grid mean; the dot product adds about
# (p + 1) eps (Syy + that). SSE at most 4 (p + 1) eps times
# `Syy + (p + 1) (n beta_0^2 + sum_j b_j^2 Sxx_j)` counts as exact: twice
# the bound, and some three times the largest found at exact planes over
# randomly offset and scaled predictors. A genuine fit so close is one whose
# residuals are below about 1e-7 of its values' distance from the grid means,
# which double precision cannot tell from 0 there.
exact_fit_cells <- function(fit, responses, predictors, radius) {
  valid <- valid_cell_mask(c(responses, predictors))
  deviation <- function(grid) {
    centred <- grid - mean(grid[valid])
    centred[!valid] <- 0
    centred
  }
  window_squares <- function(centred) window_sums(centred^2, radius)
  x_means <- lapply(predictors, function(grid) mean(grid[valid]))
  x_deviations <- lapply(predictors, deviation)
  x_largest <- lapply(x_deviations, function(d) max(d^2))
  x_squares <- NULL
  n <- fit$n_valid
  p <- length(predictors)
  tolerance <- 4 * (p + 1) * .Machine$double.eps
  exact <- lapply(seq_along(fit$intercept), function(r) {
    y_deviation <- deviation(responses[[r]])
    slopes <- fit$slope[[r]]
    intercept_at_means <- fit$intercept[[r]] - mean(responses[[r]][valid]) +
      Reduce(`+`, Map(`*`, slopes, x_means))
    sse <- fit$residual_sd[[r]]^2 * (n - p - 1)
    zero <- !is.na(sse) & sse == 0
    # Each window sum is at most n times the grid's largest square: cells
    # whose SSE exceeds the tolerance even of that bound are not exact, and
    # where no cell is left the window sums are not needed.
    bound <- n * (max(y_deviation^2) + (p + 1) * (intercept_at_means^2 +
      Reduce(`+`, Map(function(b, largest) b^2 * largest, slopes, x_largest))))
    candidate <- !is.na(sse) & !is.na(bound) & sse <= tolerance * bound
    if (!any(candidate & !zero)) {
      return(zero)
    }
    if (is.null(x_squares)) {
      x_squares <<- lapply(x_deviations, window_squares)
    }
    spread <- n * intercept_at_means^2 +
      Reduce(`+`, Map(function(b, s) b^2 * s, slopes, x_squares))
    scale <- window_squares(y_deviation) + (p + 1) * spread
    within <- sse <= tolerance * scale
    zero | (candidate & !is.na(within) & within)
  })
  stats::setNames(exact, names(fit$intercept))
}

# Only cells with a t-value are passed to pt(), the costly step.
two_sided_p_value <- function(t, df) {
  p_value <- t
  tested <- !is.nan(t)
  p_value[tested] <- 2 * stats::pt(-abs(t[tested]), df[tested])
  p_value
}

# `grids` with every cell set to NA that is not finite in all of `all_grids`.
mask_to_valid_cells <- function(grids, all_grids) {
  valid <- valid_cell_mask(all_grids)
  lapply(grids, function(grid) {
    grid[!valid] <- NA
    grid
  })
}

keep_fitted <- function(grid, fitted) {
  grid[!fitted] <- NaN
  grid
}

# The p-value grids of `fit` adjusted by `method`, each over its own cells
# that have a p-value. Called after `na.policy = "omit"` has cleared the
# cells that are not valid, so the family of tests (its size m) is the
# p-values the caller gets, in a whole-grid call and a tiled one alike.
adjust_fit_p_values <- function(fit, method, enp, n_predictors) {
  if (method == "none") {
    return(fit)
  }
  fit$p_value <- lapply(fit$p_value, function(grids) {
    lapply(grids, adjust_p_values, method, enp / (n_predictors + 1))
  })
  fit
}

# The adjustment runs over the cells that have a p-value: those are the
# tests made. `"enp"` multiplies every p-value by `enp_factor`,
# `enp / (p + 1)`, capped at 1: comparing the result with alpha is comparing
# the p-value with `alpha (p + 1) / enp`, the level geographically weighted
# regression adjusts for its effective number of parameters.
adjust_p_values <- function(p_value, method, enp_factor = NULL) {
  if (method == "none") {
    return(p_value)
  }
  if (method == "enp") {
    return(pmin(p_value * enp_factor, 1))
  }
  tested <- !is.nan(p_value)
  p_value[tested] <- stats::p.adjust(p_value[tested], method)
  p_value
}

# With one predictor there is nothing to regress it on: `RSS_1` is the
# predictor's own centred sum of squares over the window, `TSS_1`, and the
# variance inflation factor is 1. `TSS_1` comes from a window fit of the
# predictor on an auxiliary grid `u` through the identity
# `TSS = RSS / (1 - R^2)`, exact wherever the predictor is not an affine
# function of `u` over the window's valid cells.
#
# `u` is a scrambled code whose values are distinct inside every window, so
# `[1, u]` is never singular (its `min_variance` is 0: the threshold is
# meant for the data, and the main fit has applied it). With `u` in place of
# the predictor the count of coefficients is the main fit's, and so is
# `min_residual_df`. Where that first fit
# has R^2 above 1/2, or none at all (the predictor affine in `u`), a second
# fit on `u^2` is made and the better of the two kept: three or more points
# `(u, u^2)` with distinct `u` lie on a parabola, never on a line, so the
# predictor cannot be affine in both unless it is constant, and a constant
# predictor has no main fit. Windows of two valid cells have no residual
# degree of freedom in the main fit, hence no standard error to find.
single_predictor_auxiliary <- function(x, fitted, settings, call) {
  settings$min_variance <- 0
  code <- window_distinct_code(dim(x), settings$radius)
  fit_on <- function(u) {
    aux <- fit_grids(list(x = x), list(u = u), settings, call)
    list(
      tss = aux$residual_sd[[1]]^2 * (aux$n_valid - 2) /
        (1 - aux$r_squared[[1]]),
      r_squared = aux$r_squared[[1]],
      intercept = aux$intercept[[1]],
      slope = aux$slope[[1]][[1]],
      needed = fitted & !is.nan(aux$n_valid)
    )
  }
  first <- fit_on(code)
  kept <- first[c("tss", "intercept", "slope")]
  # Which code each cell's kept fit used (1: u, 2: u^2), for the callers
  # that recover the window mean of x from the fit's line.
  power <- matrix(1, nrow(x), ncol(x))
  weak <- first$needed & !(first$r_squared <= 0.5)
  if (any(weak)) {
    second <- fit_on(code^2)
    better <- weak & !is.nan(second$r_squared) &
      !(second$r_squared >= first$r_squared)
    for (name in names(kept)) {
      kept[[name]][better] <- second[[name]][better]
    }
    power[better] <- 2
  }
  list(
    rss = kept$tss, vif = keep_fitted(matrix(1, nrow(x), ncol(x)), fitted),
    intercept = kept$intercept, slope = kept$slope, power = power
  )
}

# Values in (0, 1], distinct inside every square window of half-width
# `radius`: a window of w = 2 * radius + 1 rows and columns holds each pair
# (row mod w, column mod w) once, and the pair's index k, multiplied by a
# number prime to w^2 modulo w^2, is scrambled so that neighbouring cells get
# distant values, far from anything real data follow. A window wider than the
# grid is the whole grid, so w need not exceed the grid's larger side.
window_distinct_code <- function(shape, radius) {
  code <- window_distinct_integers(shape, radius)
  code$k / code$k_max
}

# The whole numbers k in 1..k_max that `window_distinct_code()` divides by
# k_max, kept apart so that window sums of the code can be summed exactly.
window_distinct_integers <- function(shape, radius) {
  w <- min(2 * radius + 1, max(shape))
  k_max <- w^2
  multiplier <- round(0.6180339887 * k_max)
  while (greatest_common_divisor(multiplier, w) != 1) {
    multiplier <- multiplier + 1
  }
  k <- outer(
    (seq_len(shape[[1]]) - 1) %% w * w,
    (seq_len(shape[[2]]) - 1) %% w,
    `+`
  )
  list(k = multiply_modulo(k, multiplier, k_max) + 1, k_max = k_max)
}

# (a * b) mod m in doubles without losing digits: b is split at 2^16 so that
# no product exceeds 2^53 while m stays below 2^34.
multiply_modulo <- function(a, b, m) {
  base <- 2^16
  high <- b %/% base
  low <- b %% base
  ((a * high) %% m * base %% m + (a * low) %% m) %% m
}

greatest_common_divisor <- function(a, b) {
  while (b != 0) {
    remainder <- a %% b
    a <- b
    b <- remainder
  }
  a
}
