# Inference for multiscale fits: each term's effective number of parameters and per-cell standard errors from random probes backfitted at the final radii.
#
# At fixed radii the fit is linear in the response: fitted = sum_j R_j y,
# with R_j term j's share of the hat matrix, and each coefficient surface
# b_j = C_j y. Forming R_j or C_j costs a backfit per cell, impossible on a
# raster. For a vector z of independent +-1 entries, E[z' R_j z] = tr(R_j)
# (Hutchinson) and E[(C_j z)_i^2] = sum_k C_j[i, k]^2, so each probe
# backfitted as if it were the response gives an unbiased estimate of
# every term's trace and of every cell's squared row norm at once. The
# estimates' spread falls as 1 / sqrt(probes).

# The probes' estimates for one response: per term the mean of z' f_j(z)
# and its standard error over the probes, and per term the root mean square
# of the coefficient each probe gives at each cell, in the grids' units per
# unit of the response.
probe_hat_shares <- function(terms, smoothers, chosen, units, tol, max_iter,
                             probes) {
  valid <- terms[[1]] != 0
  fixed <- Map(function(list_j, k) list_j[k], smoothers, chosen)
  no_units <- units
  no_units$response_exponents[] <- 0L
  zero <- lapply(terms, function(x) array(0, dim(x)))
  traces <- matrix(NA_real_, probes, length(terms),
    dimnames = list(NULL, names(terms)))
  squares <- lapply(terms, function(x) array(0, dim(x)))
  converged <- TRUE
  for (k in seq_len(probes)) {
    z <- array(0, dim(valid))
    z[valid] <- sample(c(-1, 1), sum(valid), replace = TRUE)
    fit <- backfit_response(z, terms, fixed, zero, tol, max_iter, FALSE)
    converged <- converged && fit$converged
    traces[k, ] <- vapply(fit$contributions, function(f) sum(z * f),
      numeric(1))
    coefficients <- user_coefficients(fit$coefficients, no_units,
      names(units$response_exponents)[[1]])
    squares <- Map(function(s, b) s + b * b, squares, coefficients)
  }
  list(
    enp = colMeans(traces),
    enp_se = if (probes > 1) {
      apply(traces, 2, stats::sd) / sqrt(probes)
    } else {
      stats::setNames(rep(NA_real_, length(terms)), names(terms))
    },
    coefficient_rms = lapply(squares, function(s) sqrt(s / probes)),
    converged = converged
  )
}

# Inference of one response from its fit and the probes' estimates:
# residual variance RSS / (n - sum enp) over the n valid cells, per cell
# and term the standard error, t value and two-sided p-value on
# n - sum enp degrees of freedom, and the model's AICc with the summed enp.
multiscale_inference <- function(coefficients, residuals, shares) {
  r <- residuals[is.finite(residuals)]
  n <- length(r)
  rss <- sum(r * r)
  enp_total <- sum(shares$enp)
  df <- n - enp_total
  sigma <- if (df > 0) sqrt(rss / df) else NaN
  std_error <- lapply(shares$coefficient_rms, function(rms) sigma * rms)
  t_value <- Map(`/`, coefficients, std_error)
  p_value <- lapply(t_value, function(t) 2 * stats::pt(-abs(t), df))
  list(
    enp = shares$enp,
    enp_se = shares$enp_se,
    df = df,
    sigma = sigma,
    aicc = aicc_score(rss, n, enp_total),
    std_error = std_error,
    t_value = t_value,
    p_value = p_value
  )
}

