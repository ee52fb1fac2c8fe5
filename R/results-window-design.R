# The linear predictor of a cell's coefficients, and the quadratic form
# x0' (X'X)^-1 x0 of a window's design that leverages and intervals share.

# intercept + sum of slope * x, for matrices and SpatRasters alike.
linear_predictor <- function(intercept, slopes, predictors) {
  prediction <- intercept
  for (j in seq_along(slopes)) {
    prediction <- prediction + slopes[[j]] * predictors[[j]]
  }
  prediction
}

# q(x0) at every cell, x0 given as grids in the fit's predictor order; NaN
# where the cell's window has no fit. With `own_cells`, x0 are the fit's own
# predictors and q the leverage, NaN also where the cell itself is not
# valid. A window of exactly p + 1 valid cells interpolates them (the hat
# matrix is the identity), though its auxiliary fits have no residual degree
# of freedom left to tell so: there, the leverage of any of its own points
# is 1.
design_quadratic_form <- function(design, x0, own_cells = TRUE) {
  q <- gram_schmidt_form(design$n_valid, design$steps, x0)
  p <- length(design$steps)
  if (own_cells) {
    q[design$fitted & design$n_valid == p + 1] <- 1
    q[!design$fitted] <- NaN
  } else {
    q[!design$windows] <- NaN
  }
  q
}

# q(x0) = 1 / n + sum_j r_j(x0)^2 / RSS_j from the window designs' steps
# (see window_design()), for matrices and SpatRasters alike: `steps[[j]]`
# holds x_j's regression on an intercept and x_1, ..., x_(j-1), as its
# `intercept`, `slopes` and `rss`.
gram_schmidt_form <- function(n_valid, steps, x0) {
  q <- 1 / n_valid
  for (j in seq_along(steps)) {
    step <- steps[[j]]
    residual <- x0[[j]] -
      linear_predictor(step$intercept, step$slopes, x0[seq_len(j - 1)])
    q <- q + residual^2 / step$rss
  }
  q
}

# The steps of gram_schmidt_form() read from a raster fit's design layers
# (see design_layer_names()).
raster_design_steps <- function(fit, predictor_names) {
  lapply(seq_along(predictor_names), function(j) {
    prefix <- paste0("design_", predictor_names[[j]])
    list(
      intercept = fit[[paste0(prefix, "_offset")]],
      slopes = lapply(predictor_names[seq_len(j - 1)], function(name) {
        fit[[paste0(prefix, "_on_", name)]]
      }),
      rss = fit[[paste0(prefix, "_rss")]]
    )
  })
}
