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
  q <- 1 / design$n_valid
  for (step in design$steps) {
    j <- length(step$slopes) + 1
    residual <- x0[[j]] -
      linear_predictor(step$intercept, step$slopes, x0[seq_len(j - 1)])
    q <- q + residual^2 / step$rss
  }
  p <- length(design$steps)
  if (own_cells) {
    q[design$fitted & design$n_valid == p + 1] <- 1
    q[!design$fitted] <- NaN
  } else {
    q[!design$windows] <- NaN
  }
  q
}
