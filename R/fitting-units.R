# Power-of-two scaling of grids, so that whether and how a window is fitted
# does not depend on the units the data come in.
#
# The solve refuses normal equations whose condition estimate is below the
# machine epsilon, and the window sums of squares overflow beyond about
# 1e154. Both depend on the grids' units: a flux in kg m-2 s-1 (spread 1e-8)
# makes every window look singular, where lm() fits it. Multiplying a grid by
# a power of two is exact in binary floating point, and so is dividing the
# coefficients back, so scaling costs no accuracy; grids whose spread is
# already near 1 are left as they are and keep every bit.

# Half-ranges between 2^-unit_tolerance and 2^unit_tolerance count as near 1:
# together with the count in the normal matrix, they keep its condition far
# from the limit for any well-posed window, and they cover most data in
# everyday units (elevations in metres, temperatures, reflectances).
unit_tolerance <- 12

# Half the range of a grid's finite cells, halved before the difference so
# that it cannot overflow; NA for a grid without a finite cell.
half_range <- function(grid) {
  # min() and max() read the grid in place; range() copies it, so it is
  # left for grids with infinite cells.
  finite_range <- suppressWarnings(
    c(min(grid, na.rm = TRUE), max(grid, na.rm = TRUE))
  )
  if (!all(is.finite(finite_range))) {
    finite_range <- suppressWarnings(range(grid, finite = TRUE))
  }
  half <- finite_range[[2]] / 2 - finite_range[[1]] / 2
  if (is.finite(half)) half else NA_real_
}

# The power of two that brings a half-range into [1, 2), or 0 when it is near
# 1 already (or the grid is constant or has no finite cell).
exponent_for <- function(half_range) {
  if (is.na(half_range) || half_range <= 0) {
    return(0L)
  }
  magnitude <- floor(log2(half_range))
  if (abs(magnitude) <= unit_tolerance) 0L else as.integer(-magnitude)
}

unit_exponent <- function(grid) {
  exponent_for(half_range(grid))
}

# Predictors share one exponent, that of the widest, when a variance
# threshold applies, so that the threshold can be scaled with them exactly;
# otherwise each has its own. Each grid's range is read once.
predictor_exponents <- function(predictors, min_variance) {
  half_ranges <- vapply(predictors, half_range, numeric(1))
  exponents <- vapply(half_ranges, exponent_for, integer(1))
  if (min_variance > 0 && any(exponents != 0)) {
    exponents[] <- exponent_for(max(half_ranges, na.rm = TRUE))
  }
  exponents
}

# x * 2^k, exact unless the result leaves the range of doubles; split in two
# steps because 2^k alone overflows for |k| > 1023 where x * 2^k need not.
times_power_of_two <- function(x, k) {
  if (k == 0) {
    return(x)
  }
  first <- k %/% 2
  x * 2^first * 2^(k - first)
}

scale_grids <- function(grids, exponents) {
  grids[] <- Map(times_power_of_two, grids, exponents)
  grids
}

# With y' = y 2^ky and x_j' = x_j 2^kj, the fit y' = a' + sum(b_j' x_j')
# is y = a' 2^-ky + sum(b_j' 2^(kj - ky) x_j); r-squared and the counts do
# not change.
unscale_fit <- function(fit, response_exponents, predictor_exponents) {
  for (r in seq_along(fit$intercept)) {
    k_y <- response_exponents[[r]]
    fit$intercept[[r]] <- times_power_of_two(fit$intercept[[r]], -k_y)
    fit$residual_sd[[r]] <- times_power_of_two(fit$residual_sd[[r]], -k_y)
    for (j in seq_along(fit$slope[[r]])) {
      fit$slope[[r]][[j]] <- times_power_of_two(
        fit$slope[[r]][[j]], predictor_exponents[[j]] - k_y
      )
    }
  }
  fit
}
