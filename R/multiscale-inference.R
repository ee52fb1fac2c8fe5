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

# The distance from their fixed point within which probes are backfitted
# (unless the fit's own `tol` is looser): their Monte Carlo error, some
# 1 / sqrt(probes), is far larger than this.
probe_tol <- 1e-4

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
#
# What cannot be true is not reported: a term's enp is the trace of its
# share of the hat matrix, which lies in [0, n] for any smoother that
# shrinks; outside it the terms' operator is no smoother (terms that cannot
# be told apart give such traces), and that term's enp and everything
# resting on the sum (df, sigma, AICC, the per-cell maps) are NaN. So are
# they when the sum leaves no residual degrees of freedom, and everything
# the probes give when a probe did not converge. `unavailable` says which
# of these happened (NULL when none did).
multiscale_inference <- function(coefficients, residuals, shares) {
  r <- residuals[is.finite(residuals)]
  n <- length(r)
  rss <- sum(r * r)
  enp <- shares$enp
  enp_se <- shares$enp_se
  outside <- names(enp)[!(enp >= 0 & enp <= n)]
  enp_total <- sum(enp)
  df <- n - enp_total
  unavailable <- if (!shares$converged) {
    list(reason = "probes")
  } else if (length(outside) > 0) {
    list(reason = "enp", terms = outside, enp = enp[outside], n = n)
  } else if (!(df > 0)) {
    list(reason = "df", enp = enp_total, n = n)
  }
  if (!is.null(unavailable)) {
    if (unavailable$reason == "probes") {
      enp[] <- NaN
      enp_se[] <- NaN
    } else if (unavailable$reason == "enp") {
      enp[outside] <- NaN
    }
    df <- NaN
  }
  sigma <- if (isTRUE(df > 0)) sqrt(rss / df) else NaN
  std_error <- lapply(shares$coefficient_rms, function(rms) sigma * rms)
  t_value <- Map(`/`, coefficients, std_error)
  p_value <- lapply(t_value, function(t) 2 * stats::pt(-abs(t), df))
  list(
    enp = enp,
    enp_se = enp_se,
    df = df,
    sigma = sigma,
    aicc = if (is.null(unavailable)) aicc_score(rss, n, enp_total) else NaN,
    std_error = std_error,
    t_value = t_value,
    p_value = p_value,
    unavailable = unavailable
  )
}

# Warns, with class `quillmar_warning_inference_unavailable`, for each
# response whose inference is NaN, saying why.
warn_inference_unavailable <- function(inference, tol, max_iter) {
  for (response in names(inference)) {
    why <- inference[[response]]$unavailable
    if (is.null(why)) {
      next
    }
    reason <- switch(why$reason,
      probes = sprintf(
        "some probes did not reach `tol` = %s within `max_iter` = %d sweeps, so their estimates are not those of the fit's operator; raise `max_iter`",
        format(tol), max_iter
      ),
      enp = sprintf(
        "the estimated enp of %s (%s) lies outside [0, n = %d], which no smoother's trace can: the terms cannot be told apart at these radii (see the concurvity in `summary()`); try larger radii or one radius for every term",
        term_list(why$terms),
        paste(format(why$enp, digits = 3), collapse = ", "), why$n
      ),
      df = sprintf(
        "the terms' enp sum to %s of n = %d valid cells, which leaves no residual degrees of freedom; try larger radii",
        format(why$enp, digits = 4), why$n
      )
    )
    rlang::warn(
      sprintf(
        "Inference for `%s` is not available (NaN): %s.",
        response, reason
      ),
      class = c("quillmar_warning_inference_unavailable", "quillmar_warning")
    )
  }
  invisible()
}

# "the term `a`" or "the terms `a`, `b`".
term_list <- function(terms) {
  paste0(if (length(terms) > 1) "the terms " else "the term ",
    paste0("`", terms, "`", collapse = ", "))
}
