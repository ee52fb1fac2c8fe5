# Leverages of window fits, and x0' (X'X)^-1 x0 for any x0, from a sequence of auxiliary window fits.

# The pieces of a fit's window designs that give, for any point x0 of the
# predictors, `q(x0) = x0' (X'X)^-1 x0` (design with intercept). By the
# Gram-Schmidt form of the normal equations, with x_j regressed on an
# intercept and x_1, ..., x_(j-1) over the window's valid cells,
#
#   q(x0) = 1 / n + sum_j r_j(x0)^2 / RSS_j,
#
# where `r_j(x0) = x0_j - a_j - sum_(k < j) b_jk x0_k` is x0's residual in
# that regression and `RSS_j` its residual sum of squares. For j = 1 the
# regression is on the intercept alone: `a_1` is the window mean of x_1 and
# `RSS_1` its centred sum of squares, which the routine (needing a
# predictor) gives through a fit on the distinct code `u` (see
# `first_predictor_moments()`). At x0 = the cell's own predictors `q` is the
# cell's leverage, the diagonal element of the hat matrix.
#
# The predictors are masked to the main fit's valid cells first, so every
# auxiliary window sees exactly those cells. An auxiliary fit has fewer
# predictors and the main fit's settings, so it asks for fewer cells and
# gates on a subset of the predictors: it is fitted wherever the main fit is,
# and is kept only there. The cost is p fits (p + 1 when x_1 needs its second
# code), whatever the number of responses.
window_design <- function(fit, responses, predictors, settings, call) {
  valid <- valid_cell_mask(c(responses, predictors))
  predictors <- mask_to_valid_cells(predictors, c(responses, predictors))
  fitted <- !is.nan(fit$intercept[[1]])
  n_valid <- fit$n_valid
  first <- first_predictor_moments(predictors[[1]], fitted, settings, call)
  steps <- list(list(
    intercept = first$mean, slopes = list(), rss = first$tss,
    r_squared = matrix(0, nrow(valid), ncol(valid))
  ))
  for (j in seq_along(predictors)[-1]) {
    aux <- fit_grids(predictors[j], predictors[seq_len(j - 1)], settings, call)
    steps[[j]] <- list(
      intercept = aux$intercept[[1]],
      slopes = unname(aux$slope[[1]]),
      rss = aux$residual_sd[[1]]^2 * (n_valid - j),
      r_squared = aux$r_squared[[1]]
    )
  }
  design <- list(
    n_valid = n_valid, fitted = fitted & valid, windows = fitted,
    steps = steps, first = first
  )
  design$leverage <- design_quadratic_form(design, predictors)
  design
}

# The leverages of window_design() alone, from the predictors scaled by
# powers of two as fit_grids() scales them (and `min_variance` with them).
# A hat value does not depend on a predictor's units, and scaling by a
# power of two is exact: every sum, residual and residual sum of squares
# of the design scales by a power of two, so the leverages are those of
# window_design() bit for bit wherever its sums of squares stay finite, and
# finite where those overflow (predictors of magnitude 1e155 or more, whose
# squares pass the largest double).
window_leverage <- function(fit, responses, predictors, settings, call) {
  exponents <- predictor_exponents(predictors, settings$min_variance)
  settings$min_variance <- times_power_of_two(
    settings$min_variance, 2L * exponents[[1]]
  )
  window_design(
    fit, responses, scale_grids(predictors, exponents), settings, call
  )$leverage
}

# Window mean and centred sum of squares of the first predictor. The sum of
# squares is that of `single_predictor_auxiliary()`; the mean follows from
# the same fit on a code v (u or u^2), since a least-squares line passes
# through the means: `mean(x) = a + b mean(v)`. mean(v) is exact, from
# window sums of the integers that v scales (`window_code_mean()`).
first_predictor_moments <- function(x, fitted, settings, call) {
  auxiliary <- single_predictor_auxiliary(x, fitted, settings, call)
  valid <- is.finite(x)
  mean <- auxiliary$intercept + auxiliary$slope *
    window_code_mean(valid, settings$radius, auxiliary$power)
  list(mean = mean, tss = auxiliary$rss, auxiliary = auxiliary)
}

# The mean over each window's valid cells of the code u (power 1) or u^2
# (power 2) of `window_distinct_code()`. u is k / k_max with whole k, so the
# window sums of k or k^2 are whole numbers, exact in doubles below 2^53,
# and so are their differences of cumulative sums.
window_code_mean <- function(valid, radius, power) {
  code <- window_distinct_integers(dim(valid), radius)
  k <- code$k
  scale <- code$k_max
  if (any(power == 2)) {
    k_squared <- code$k^2
  }
  k[!valid] <- 0
  counts <- window_sums(valid * 1, radius)
  first <- window_sums(k, radius) / (counts * scale)
  if (!any(power == 2)) {
    return(first)
  }
  k_squared[!valid] <- 0
  second <- window_sums(k_squared, radius) / (counts * scale^2)
  ifelse(power == 2, second, first)
}

# The effective number of parameters of a fit: the sum of the leverages of
# its scored cells.
effective_parameters <- function(design) {
  leverage <- design$leverage
  sum(leverage[design$fitted & !is.na(leverage) & leverage < 1 - 1e-9])
}
