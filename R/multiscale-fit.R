# multiscale_fit(): every response backfitted from its start, in the grids' units, with its inference.

# Multiscale backfitting of checked grids (named lists of matrices of one
# shape) with a named integer vector of radii by term, or, with
# `radii = NULL`, a radius per term chosen among `candidates`. Returns the
# per-response pieces of the result, named by response, in the grids' units.
#
# Backfitting runs on grids scaled by powers of two (exact, so only overflow
# and underflow change) and on predictors centred on their mean over the
# valid cells, or on the origins given in `origin` (by predictor, NA for
# the mean); slopes are the same in centred and plain predictors, and the
# intercept is turned back into the user's b_0 = c_0 - sum_j m_j b_j.
multiscale_fit <- function(responses, predictors, radii, candidates, tol,
                           max_iter, n_threads, call, probes = 0L,
                           seed = NULL, origin = NULL) {
  valid <- Reduce(`&`, lapply(c(responses, predictors), is.finite))
  if (!any(valid)) {
    abort_no_finite_cells(call)
  }
  select <- is.null(radii)
  term_names <- c("(Intercept)", names(predictors))
  radius_sets <- if (select) {
    stats::setNames(rep(list(candidates), length(term_names)), term_names)
  } else {
    as.list(radii[term_names])
  }
  check_multiscale_design(predictors, valid, radius_sets[-1], call)
  units <- multiscale_units(responses, predictors, valid, origin)
  terms <- multiscale_terms(units$centred, valid)
  all_radii <- sort(unique(unlist(radius_sets)))
  valid_table <- summed_area_table(valid + 0)
  frames <- lapply(stats::setNames(all_radii, all_radii), function(radius) {
    radius_frame(valid, radius, valid_table)
  })
  offered <- term_smoothers(terms, valid, frames, radius_sets, select)
  smoothers <- offered$smoothers
  # At fixed radii the start only sets how many sweeps it takes; the widest
  # radius fits the most cells.
  start_radii <- if (select) candidates else max(radii)
  starts <- multiscale_starts(
    units$responses, units$predictors, terms, units$means, valid, frames,
    start_radii, n_threads
  )
  fits <- lapply(names(responses), function(response) {
    y <- units$responses[[response]]
    y[!valid] <- 0
    fit <- backfit_response(
      y, terms, smoothers, starts[[response]]$contributions, tol, max_iter,
      select
    )
    if (probes > 0) {
      fit$shares <- probe_hat_shares(terms, smoothers, fit$chosen, units,
        max(tol, probe_tol), max_iter, probes)
    }
    fit$coefficients <- user_coefficients(fit$coefficients, units, response)
    fit$fitted <- times_power_of_two(fit$fitted,
      -units$response_exponents[[response]])
    fit
  })
  names(fits) <- names(responses)
  per_response <- function(element) lapply(fits, `[[`, element)
  out <- list(
    intercept = lapply(fits, function(fit) fit$coefficients[[1]]),
    slope = lapply(fits, function(fit) fit$coefficients[-1]),
    fitted = per_response("fitted"),
    residuals = Map(function(y, fit) {
      residual <- y - fit$fitted
      residual[!valid] <- NaN
      residual
    }, responses, fits),
    radii = per_response("radii"),
    iterations = vapply(fits, `[[`, integer(1), "iterations"),
    converged = vapply(fits, `[[`, logical(1), "converged"),
    score = vapply(fits, `[[`, numeric(1), "score"),
    start_radius = vapply(starts, `[[`, integer(1), "radius"),
    rate = vapply(fits, `[[`, numeric(1), "rate"),
    concurvity = lapply(fits, function(fit) {
      stats::setNames(vapply(seq_along(terms), function(j) {
        smoothers[[j]][[fit$chosen[[j]]]]$inseparable
      }, numeric(1)), term_names)
    }),
    origin = user_origins(units),
    excluded = if (select) offered$excluded
  )
  if (probes > 0) {
    out$inference <- Map(function(fit, residuals) {
      multiscale_inference(fit$coefficients, residuals, fit$shares)
    }, fits, out$residuals)
  }
  out
}
