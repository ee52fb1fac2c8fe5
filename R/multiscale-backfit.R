# Backfitting of multiscale window regressions on plain matrices: term smoothers, radius choice and sweeps.
#
# The model is y = b_0 + sum_j b_j x_j, each coefficient a surface smoothed
# at its own window radius. Backfitting (Hastie and Tibshirani 1990, ch. 5)
# replaces one term at a time by the through-origin window regression of its
# partial residual on its grid, b_j(i) = sum_W x_j e_j / sum_W x_j^2 over
# the valid cells of the window around i (the intercept's grid is 1, so its
# step is a window mean). Each new term is used at once by the next, as in
# Gauss-Seidel iteration on the linear system whose solution is the fixed
# point; the fixed point at given radii does not depend on the start.
#
# Throughout, a term's grid holds 0 at cells that are not valid, so such
# cells add nothing to a window sum, and a term's contribution b_j x_j is
# carried as a grid that is 0 there too.

# The leverage at or above which a cell is its own fit and not scored.
leverage_limit <- 1 - 1e-9

# Term grids named "(Intercept)" and by predictor, 0 off the valid cells.
multiscale_terms <- function(predictors, valid) {
  terms <- c(list(`(Intercept)` = matrix(1, nrow(valid), ncol(valid))),
    predictors)
  lapply(terms, function(x) {
    x[!valid] <- 0
    x
  })
}

# Whatever the through-origin smoother of one term at one radius needs that
# does not change from sweep to sweep: the window sums of x^2, where the
# coefficient is defined, the factor x / sum_W x^2 that turns a window sum
# of x e into the term's contribution, and the cells scored by AICc with
# their count `m` and effective number of parameters `enp` (the sum of the
# leverages x_i^2 / sum_W x^2).
term_smoother <- function(x, valid, frame) {
  squares <- window_sum(centred_table(x * x, valid), frame)
  # A window whose valid cells all have x = 0 has no slope; counting them
  # exactly keeps the rounding residue of its sum from passing for one.
  nonzero <- box_sums(summed_area_table((x != 0) + 0), frame)
  defined <- nonzero > 0
  squares[!defined] <- 0
  fit_factor <- x / squares
  fit_factor[!(defined & valid)] <- 0
  leverage <- x * fit_factor
  scored <- valid & defined & leverage < leverage_limit
  score_factor <- fit_factor
  score_factor[!scored] <- 0
  list(
    radius = frame$radius,
    frame = frame,
    squares = squares,
    defined = defined,
    fit_factor = fit_factor,
    score_factor = score_factor,
    keep = scored + 0,
    m = sum(scored),
    enp = sum(leverage[scored])
  )
}

# The smoothers of every term at every radius it may take: a list by term
# of lists by radius.
term_smoothers <- function(terms, valid, frames, radius_sets) {
  Map(function(x, radius_set) {
    lapply(frames[as.character(radius_set)], function(frame) {
      term_smoother(x, valid, frame)
    })
  }, terms, radius_sets)
}

# The coefficient grid of a term from its last window sums of x e: defined
# at every cell whose window holds a valid cell with x != 0, NaN elsewhere.
term_coefficient <- function(sums, smoother) {
  coefficient <- sums / smoother$squares
  coefficient[!smoother$defined] <- NaN
  coefficient
}

# Backfits one response from the contributions of a start fit.
#
# `y` holds 0 at cells that are not valid; `start` is a list of
# contribution grids by term. With `select = TRUE` every term chooses, in
# every sweep, the smoother of least AICc among its list in `smoothers` (the
# first on ties), until it has chosen the same radius `settle` sweeps in a
# row; otherwise each term has exactly one smoother. Stops when the score of
# change sqrt(sum_i sum_j (change of b_j x_j)^2 / sum_i (sum_j b_j x_j)^2)
# over the valid cells is at most `tol`, or after `max_iter` sweeps.
backfit_response <- function(y, terms, smoothers, start, tol, max_iter,
                             select, settle = 5L) {
  term_names <- names(terms)
  contributions <- start
  sums <- vector("list", length(terms))
  names(sums) <- term_names
  chosen <- rep(1L, length(terms))
  names(chosen) <- term_names
  choices <- matrix(NA_integer_, max_iter, length(terms))
  settled <- !select | lengths(smoothers) == 1L
  score <- NA_real_
  converged <- FALSE
  valid <- terms[[1]] != 0
  for (sweep in seq_len(max_iter)) {
    # Summed afresh each sweep, so rounding from the updates cannot drift.
    total <- Reduce(`+`, contributions)
    change <- 0
    for (j in seq_along(terms)) {
      partial <- y - total + contributions[[j]]
      table <- centred_table(terms[[j]] * partial, valid)
      if (settled[[j]]) {
        sums[[j]] <- window_sum(table, smoothers[[j]][[chosen[[j]]]]$frame)
      } else {
        best <- Inf
        for (k in seq_along(smoothers[[j]])) {
          smoother <- smoothers[[j]][[k]]
          candidate_sums <- window_sum(table, smoother$frame)
          residual <- partial * smoother$keep -
            candidate_sums * smoother$score_factor
          score_k <- aicc_score(sum(residual * residual), smoother$m,
            smoother$enp)
          if (k == 1L || isTRUE(score_k < best)) {
            best <- score_k
            chosen[[j]] <- k
            sums[[j]] <- candidate_sums
          }
        }
      }
      updated <- sums[[j]] * smoothers[[j]][[chosen[[j]]]]$fit_factor
      step <- updated - contributions[[j]]
      change <- change + sum(step * step)
      total <- total + step
      contributions[[j]] <- updated
    }
    choices[sweep, ] <- chosen
    if (sweep >= settle) {
      recent <- choices[sweep - seq_len(settle) + 1L, , drop = FALSE]
      settled <- settled | apply(recent, 2, function(k) all(k == k[[1]]))
    }
    size <- sum(total * total)
    score <- if (change == 0) 0 else sqrt(change / size)
    if (score <= tol) {
      converged <- TRUE
      break
    }
  }
  radii <- vapply(seq_along(terms), function(j) {
    as.integer(smoothers[[j]][[chosen[[j]]]]$radius)
  }, integer(1))
  coefficients <- Map(function(s, j) {
    term_coefficient(s, smoothers[[j]][[chosen[[j]]]])
  }, sums, seq_along(terms))
  fitted <- total
  fitted[!valid] <- NaN
  list(
    coefficients = stats::setNames(coefficients, term_names),
    fitted = fitted,
    radii = stats::setNames(radii, term_names),
    iterations = sweep,
    converged = converged,
    score = score
  )
}

# The contribution grids b_j x_j of an ordinary window fit of one response;
# a cell without a fit contributes 0 (the start does not decide the end).
start_contributions <- function(intercept, slopes, terms) {
  coefficients <- c(list(intercept), slopes)
  Map(function(b, x) {
    contribution <- b * x
    contribution[!is.finite(contribution)] <- 0
    contribution
  }, coefficients, terms)
}

# Tables of the window moments of the centred predictors that the leverage
# of an ordinary window fit needs: first moments and products.
leverage_tables <- function(predictors, valid) {
  centred <- lapply(predictors, function(x) {
    x <- x - mean(x[valid])
    x[!valid] <- 0
    x
  })
  p <- length(centred)
  pairs <- which(upper.tri(diag(p), diag = TRUE), arr.ind = TRUE)
  list(
    centred = centred,
    first = lapply(centred, centred_table, valid = valid),
    pairs = pairs,
    products = lapply(seq_len(nrow(pairs)), function(k) {
      centred_table(centred[[pairs[k, 1]]] * centred[[pairs[k, 2]]], valid)
    })
  )
}

# The leverage of each valid cell in the ordinary window fit (intercept and
# all predictors) of its own window: h = 1/n + d' C^{-1} d, with d the cell's
# predictors minus their window means and C the window's centred
# cross-product matrix, solved by a Cholesky factorisation vectorised over
# the cells. NaN where C is not positive definite.
window_fit_leverage <- function(tables, valid, frame) {
  n <- frame$count[valid]
  p <- length(tables$first)
  means <- lapply(tables$first, function(t) window_sum(t, frame)[valid] / n)
  scatter <- matrix(list(), p, p)
  for (k in seq_len(nrow(tables$pairs))) {
    a <- tables$pairs[k, 1]
    b <- tables$pairs[k, 2]
    scatter[[a, b]] <- window_sum(tables$products[[k]], frame)[valid] -
      n * means[[a]] * means[[b]]
  }
  d <- Map(function(x, m) x[valid] - m, tables$centred, means)
  factor <- matrix(list(), p, p)
  z <- vector("list", p)
  quadratic <- 0
  for (a in seq_len(p)) {
    pivot <- scatter[[a, a]]
    for (k in seq_len(a - 1L)) {
      pivot <- pivot - factor[[a, k]]^2
    }
    pivot[!(pivot > 0)] <- NaN
    factor[[a, a]] <- sqrt(pivot)
    for (b in seq_len(p - a) + a) {
      entry <- scatter[[a, b]]
      for (k in seq_len(a - 1L)) {
        entry <- entry - factor[[b, k]] * factor[[a, k]]
      }
      factor[[b, a]] <- entry / factor[[a, a]]
    }
    z_a <- d[[a]]
    for (k in seq_len(a - 1L)) {
      z_a <- z_a - factor[[a, k]] * z[[k]]
    }
    z[[a]] <- z_a / factor[[a, a]]
    quadratic <- quadratic + z[[a]]^2
  }
  1 / n + quadratic
}

# AICc of the ordinary window fit of each response at one radius, from the
# fit's coefficients and the leverages of the valid cells.
window_fit_aicc <- function(fit, responses, predictors, valid, leverage) {
  vapply(names(responses), function(response) {
    fitted <- fit$intercept[[response]][valid]
    for (predictor in names(predictors)) {
      fitted <- fitted + fit$slope[[response]][[predictor]][valid] *
        predictors[[predictor]][valid]
    }
    scored <- is.finite(fitted) & !is.na(leverage) & leverage < leverage_limit
    residual <- responses[[response]][valid][scored] - fitted[scored]
    aicc_score(sum(residual^2), sum(scored), sum(leverage[scored]))
  }, numeric(1))
}

# The start of every response's backfitting: the contributions of the
# ordinary window fit at one common radius. Among several radii, each
# response starts from the one of least AICc (the first on ties).
multiscale_starts <- function(responses, predictors, terms, valid, frames,
                              radii, n_threads) {
  starts <- lapply(responses, function(y) list(radius = NA_integer_,
    aicc = Inf, contributions = NULL))
  tables <- if (length(radii) > 1) leverage_tables(predictors, valid)
  for (radius in radii) {
    fit <- window_regression(responses, predictors,
      radius = radius, n_threads = n_threads
    )
    scores <- if (is.null(tables)) {
      stats::setNames(rep(-Inf, length(responses)), names(responses))
    } else {
      leverage <- window_fit_leverage(
        tables, valid, frames[[as.character(radius)]]
      )
      window_fit_aicc(fit, responses, predictors, valid, leverage)
    }
    for (response in names(responses)) {
      if (is.null(starts[[response]]$contributions) ||
        isTRUE(scores[[response]] < starts[[response]]$aicc)) {
        starts[[response]] <- list(
          radius = as.integer(radius),
          aicc = scores[[response]],
          contributions = start_contributions(
            fit$intercept[[response]], fit$slope[[response]], terms
          )
        )
      }
    }
  }
  starts
}

# Multiscale backfitting of checked grids (named lists of matrices of one
# shape) with a named integer vector of radii by term, or, with
# `radii = NULL`, a radius per term chosen among `candidates`. Returns the
# per-response pieces of the result, named by response.
multiscale_fit <- function(responses, predictors, radii, candidates, tol,
                           max_iter, n_threads, call) {
  valid <- Reduce(`&`, lapply(c(responses, predictors), is.finite))
  if (!any(valid)) {
    abort_no_finite_cells(call)
  }
  terms <- multiscale_terms(predictors, valid)
  select <- is.null(radii)
  radius_sets <- if (select) {
    rep(list(candidates), length(terms))
  } else {
    as.list(radii[names(terms)])
  }
  all_radii <- sort(unique(unlist(radius_sets)))
  frames <- lapply(stats::setNames(all_radii, all_radii), function(radius) {
    radius_frame(valid, radius)
  })
  smoothers <- term_smoothers(terms, valid, frames, radius_sets)
  # At fixed radii the start only sets how many sweeps it takes; the widest
  # radius fits the most cells.
  start_radii <- if (select) candidates else max(radii)
  starts <- multiscale_starts(
    responses, predictors, terms, valid, frames, start_radii, n_threads
  )
  fits <- lapply(names(responses), function(response) {
    y <- responses[[response]]
    y[!valid] <- 0
    backfit_response(
      y, terms, smoothers, starts[[response]]$contributions, tol, max_iter,
      select
    )
  })
  names(fits) <- names(responses)
  per_response <- function(element) lapply(fits, `[[`, element)
  list(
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
    start_radius = vapply(starts, `[[`, integer(1), "radius")
  )
}
