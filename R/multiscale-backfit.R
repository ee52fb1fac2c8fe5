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
# leverages x_i^2 / sum_W x^2). `tables` holds the term's tables of x^2 and
# of its non-zero cells, which serve every radius.
term_smoother <- function(x, valid, frame, tables) {
  squares <- window_sum(tables$squares, frame)
  # A window whose valid cells all have x = 0 has no slope; counting them
  # exactly keeps the rounding residue of its sum from passing for one.
  defined <- box_sums(tables$nonzero, frame) > 0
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
    tables <- list(
      squares = centred_table(x * x, valid),
      nonzero = summed_area_table((x != 0) + 0)
    )
    lapply(frames[as.character(radius_set)], function(frame) {
      term_smoother(x, valid, frame, tables)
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

# Tables of the window moments that the ordinary window fits need, of the
# predictors and responses centred on their means over the valid cells:
# first moments, products of predictors, and products of each predictor
# with each response.
window_fit_tables <- function(responses, predictors, valid) {
  centre <- function(x) {
    x <- x - mean(x[valid])
    x[!valid] <- 0
    x
  }
  x <- lapply(predictors, centre)
  y <- lapply(responses, centre)
  p <- length(x)
  pairs <- which(upper.tri(diag(p), diag = TRUE), arr.ind = TRUE)
  list(
    x = x,
    y = y,
    x_first = lapply(x, centred_table, valid = valid),
    y_first = lapply(y, centred_table, valid = valid),
    pairs = pairs,
    xx = lapply(seq_len(nrow(pairs)), function(k) {
      centred_table(x[[pairs[k, 1]]] * x[[pairs[k, 2]]], valid)
    }),
    xy = lapply(y, function(y_grid) {
      lapply(x, function(x_grid) centred_table(x_grid * y_grid, valid))
    })
  )
}

# The AICc per response of the ordinary window fits at one radius (intercept
# and all predictors, over the valid cells of each window), as the native
# routine fits them with its default settings: windows of at least p + 2
# valid cells whose normal equations solve. In centred coordinates, with d
# the cell's predictors minus their window means and C the window's centred
# cross-product matrix, the fitted value is the window mean of y plus
# beta' d with C beta = the centred cross-products of x and y, and the
# leverage is 1/n + d' C^{-1} d. One Cholesky factorisation of C, vectorised
# over the valid cells, serves both.
window_fit_aicc <- function(tables, valid, frame) {
  n <- frame$count[valid]
  p <- length(tables$x)
  sums <- function(table) window_sum(table, frame)[valid]
  x_means <- lapply(tables$x_first, function(t) sums(t) / n)
  scatter <- matrix(list(), p, p)
  for (k in seq_len(nrow(tables$pairs))) {
    a <- tables$pairs[k, 1]
    b <- tables$pairs[k, 2]
    scatter[[a, b]] <- sums(tables$xx[[k]]) - n * x_means[[a]] * x_means[[b]]
  }
  # Cholesky factor, lower triangle: scatter = factor factor'.
  factor <- matrix(list(), p, p)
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
  }
  forward <- function(v) {
    z <- vector("list", p)
    for (a in seq_len(p)) {
      z_a <- v[[a]]
      for (k in seq_len(a - 1L)) {
        z_a <- z_a - factor[[a, k]] * z[[k]]
      }
      z[[a]] <- z_a / factor[[a, a]]
    }
    z
  }
  d <- Map(function(x, m) x[valid] - m, tables$x, x_means)
  z_d <- forward(d)
  leverage <- 1 / n + Reduce(`+`, lapply(z_d, function(z) z * z))
  fitted_window <- n >= p + 2 & !is.na(leverage)
  scored <- fitted_window & leverage < leverage_limit
  vapply(seq_along(tables$y), function(r) {
    y_mean <- sums(tables$y_first[[r]]) / n
    cross <- Map(function(t, m) sums(t) - n * m * y_mean,
      tables$xy[[r]], x_means)
    # beta' d = (L^{-1} cross)' (L^{-1} d).
    z_cross <- forward(cross)
    explained <- Reduce(`+`, Map(`*`, z_cross, z_d))
    residual <- tables$y[[r]][valid] - y_mean - explained
    aicc_score(sum(residual[scored]^2), sum(scored), sum(leverage[scored]))
  }, numeric(1))
}

# The start of every response's backfitting: the contributions of the
# ordinary window fit of the native routine at one common radius. Among
# several radii, each response starts from the one whose window fits have
# the least AICc (the first on ties), scored from window sums; the routine
# then runs once per radius chosen.
multiscale_starts <- function(responses, predictors, terms, valid, frames,
                              radii, n_threads) {
  chosen <- stats::setNames(rep(radii[[1]], length(responses)),
    names(responses))
  if (length(radii) > 1) {
    tables <- window_fit_tables(responses, predictors, valid)
    scores <- vapply(radii, function(radius) {
      window_fit_aicc(tables, valid, frames[[as.character(radius)]])
    }, numeric(length(responses)))
    scores <- matrix(scores, nrow = length(responses))
    chosen[] <- radii[apply(scores, 1, function(s) {
      if (all(is.na(s))) 1L else which.min(s)
    })]
  }
  starts <- vector("list", length(responses))
  names(starts) <- names(responses)
  for (radius in unique(chosen)) {
    these <- names(chosen)[chosen == radius]
    # A candidate radius may well cover the grid; that is a choice here,
    # not the slip the warning is for.
    fit <- withCallingHandlers(
      window_regression(responses[these], predictors,
        radius = radius, n_threads = n_threads
      ),
      quillmar_warning_global_window = function(w) {
        invokeRestart("muffleWarning")
      }
    )
    for (response in these) {
      starts[[response]] <- list(
        radius = as.integer(radius),
        contributions = start_contributions(
          fit$intercept[[response]], fit$slope[[response]], terms
        )
      )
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
  valid_table <- summed_area_table(valid + 0)
  frames <- lapply(stats::setNames(all_radii, all_radii), function(radius) {
    radius_frame(valid, radius, valid_table)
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
