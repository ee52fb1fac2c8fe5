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
# of x e into the term's contribution, the cells scored by AICc with
# their count `m` and effective number of parameters `enp` (the sum of the
# leverages x_i^2 / sum_W x^2), and the share of cells whose window cannot
# tell the term from the intercept (NA for the intercept itself). `tables`
# holds the term's tables of x, of x^2 and of its non-zero cells, which
# serve every radius.
term_smoother <- function(x, valid, frame, tables, intercept = FALSE) {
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
    leverage = leverage,
    keep = scored + 0,
    m = sum(scored),
    enp = sum(leverage[scored]),
    inseparable = if (intercept) {
      NA_real_
    } else {
      inseparable_share(tables$first, squares, defined, valid, frame)
    }
  )
}

# Candidates are compared on one set of cells: those every candidate scores.
# A narrow window leaves out cells that a wide one scores (a cell alone with
# its x in a window is its own fit), and an AICc over fewer cells is not
# comparable with one over more.
common_scored_cells <- function(smoothers) {
  if (length(smoothers) < 2) {
    return(smoothers)
  }
  common <- Reduce(`&`, lapply(smoothers, function(s) s$keep > 0))
  lapply(smoothers, function(s) {
    s$keep <- common + 0
    s$score_factor[!common] <- 0
    s$m <- sum(common)
    s$enp <- sum(s$leverage[common])
    s
  })
}

# The smoothers of every term at every radius it may take: a list by term
# of lists by radius. With `select = TRUE` a predictor's radii at which
# most cells' windows cannot tell it from the intercept (see
# inseparable_share()) are not offered to it: there its slope would take
# over the intercept's job and the split between them would follow the
# origin. A predictor that no radius separates keeps the one that comes
# closest (the least share), and says so through its share. Returns the
# smoothers and, by predictor, the radii left out.
term_smoothers <- function(terms, valid, frames, radius_sets, select = FALSE) {
  smoothers <- Map(function(x, radius_set, intercept) {
    tables <- list(
      first = if (!intercept) centred_table(x, valid),
      squares = centred_table(x * x, valid),
      nonzero = summed_area_table((x != 0) + 0)
    )
    lapply(frames[as.character(radius_set)],
      function(frame) term_smoother(x, valid, frame, tables, intercept))
  }, terms, radius_sets, seq_along(terms) == 1L)
  excluded <- lapply(smoothers[-1], function(list_j) integer(0))
  if (select) {
    for (name in names(terms)[-1]) {
      shares <- vapply(smoothers[[name]], `[[`, numeric(1), "inseparable")
      keep <- !is.na(shares) & shares <= concurvity_share
      if (!any(keep)) {
        keep <- seq_along(shares) == which.min(replace(shares,
          is.na(shares), Inf))
      }
      excluded[[name]] <- as.integer(radius_sets[[name]][!keep])
      smoothers[[name]] <- smoothers[[name]][keep]
    }
  }
  list(smoothers = lapply(smoothers, common_scored_cells),
    excluded = excluded)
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
# row; otherwise each term has exactly one smoother.
#
# Once every term's radius is fixed, a sweep is an affine map G of the
# contributions, and its fixed point is reached by Anderson acceleration of
# the same sweeps: each next iterate is the combination of the last
# `memory` sweep results whose residuals (sweep result minus its input)
# combine to the least norm. It reaches the fixed point the plain sweeps
# would, in far fewer sweeps where terms are collinear within windows (a
# slowly varying intercept and a smooth predictor), where plain sweeps
# crawl.
#
# A small last step is not a small distance from the fixed point: where
# sweeps contract slowly (rate near 1), the distance is about the step
# over 1 - rate. So the sweeps stop only when that estimate, relative to
# the size of the smallest term (see term_scale()), is at most `tol`: the
# rate is the larger of the last two ratios of successive steps of plain
# sweeps under one set of radii, G(G(x)) - G(x) against G(x) - x, measured
# by a short run of plain sweeps once the step is small enough to stop on.
# A step at the level of rounding ends the sweeps as converged whatever
# `tol` asks. The result is that of the last sweep.
backfit_response <- function(y, terms, smoothers, start, tol, max_iter,
                             select, settle = 5L,
                             memory = 16L) {
  term_names <- names(terms)
  contributions <- start
  chosen <- stats::setNames(rep(1L, length(terms)), term_names)
  choices <- matrix(NA_integer_, max_iter, length(terms))
  settled <- !select | lengths(smoothers) == 1L
  valid <- terms[[1]] != 0
  history <- anderson_history(memory)
  # Step norms of successive sweeps joined by plain steps under one set of
  # radii; a rate needs three of them.
  chain <- numeric(0)
  linked <- FALSE
  checking <- FALSE
  known_rate <- 0
  rate <- NA_real_
  score <- NA_real_
  converged <- FALSE
  for (sweep in seq_len(max_iter)) {
    result <- backfit_sweep(y, terms, smoothers, contributions, chosen,
      settled)
    same_radii <- identical(result$chosen, chosen)
    chosen <- result$chosen
    choices[sweep, ] <- chosen
    if (sweep >= settle) {
      recent <- choices[sweep - seq_len(settle) + 1L, , drop = FALSE]
      settled <- settled | apply(recent, 2, function(k) all(k == k[[1]]))
    }
    step <- sqrt(result$change)
    chain <- if (linked && same_radii) c(chain, step) else step
    rate <- chain_rate(chain)
    if (!is.na(rate)) {
      # The step to check at next is tol (1 - rate); a rate of 1 or more
      # (a step that grew) asks for a much smaller one, not for none.
      known_rate <- min(rate, 1 - 1e-4)
    }
    scale <- term_scale(result$contributions)
    relative_step <- if (step == 0) 0 else step / scale[["smallest"]]
    score <- if (isTRUE(step <= rounding_step * scale[["all"]])) {
      # Steps this small are rounding, whose ratios say nothing of a rate:
      # no sweep can come nearer the fixed point.
      min(relative_step, tol)
    } else if (is.na(rate)) {
      NA_real_
    } else if (rate < 1) {
      relative_step / (1 - rate)
    } else {
      Inf
    }
    if (!is.finite(relative_step) || isTRUE(score <= tol) ||
      sweep == max_iter) {
      converged <- isTRUE(score <= tol)
      if (is.na(score)) {
        # The last sweep was not plain: the last rate measured stands.
        score <- relative_step / (1 - known_rate)
      }
      break
    }
    # A check is a run of plain sweeps long enough for a rate; one that
    # ends without convergence hands back to acceleration.
    if (checking && length(chain) >= 3L) {
      checking <- FALSE
    } else if (all(settled) && relative_step <= tol * (1 - known_rate)) {
      checking <- TRUE
    }
    plain <- !all(settled) || checking
    if (all(settled)) {
      next_iterate <- anderson_next(history,
        unlist(contributions, use.names = FALSE),
        unlist(result$contributions, use.names = FALSE), combine = !plain)
    }
    contributions <- if (plain) {
      result$contributions
    } else {
      relist_contributions(next_iterate, contributions)
    }
    linked <- plain
  }
  radii <- vapply(seq_along(terms), function(j) {
    as.integer(smoothers[[j]][[chosen[[j]]]]$radius)
  }, integer(1))
  coefficients <- Map(function(s, j) {
    term_coefficient(s, smoothers[[j]][[chosen[[j]]]])
  }, result$sums, seq_along(terms))
  fitted <- result$total
  fitted[!valid] <- NaN
  list(
    coefficients = stats::setNames(coefficients, term_names),
    contributions = result$contributions,
    fitted = fitted,
    radii = stats::setNames(radii, term_names),
    chosen = chosen,
    iterations = sweep,
    converged = converged,
    score = score,
    rate = rate
  )
}

# The contraction rate of plain sweeps from the step norms of a chain of
# them: the larger of the last two ratios of successive steps (one ratio
# can catch a step that happens to shrink fast), NA with fewer than three.
chain_rate <- function(chain) {
  k <- length(chain)
  if (k < 3L) {
    return(NA_real_)
  }
  ratios <- chain[c(k - 1L, k)] / chain[c(k - 2L, k - 1L)]
  ratios[is.nan(ratios)] <- 0
  max(ratios)
}

# The sizes a step is measured against: `smallest`, the norm of the
# smallest term's contribution, so that every term, not only the largest,
# is within `tol` of its own fixed point, but at least a thousandth of the
# norm of all contributions together, so that a term with next to no effect
# does not ask for more digits than rounding leaves; and `all`, that norm.
term_scale <- function(contributions) {
  norms <- vapply(contributions, function(f) sqrt(sum(f * f)), numeric(1))
  all <- sqrt(sum(norms^2))
  c(smallest = max(min(norms), 1e-3 * all), all = all)
}

# A step at most this share of the norm of all contributions is rounding.
rounding_step <- 1e-13

# One Gauss-Seidel sweep over the terms from `contributions`: each term in
# turn is replaced by its smoother (chosen by AICc where not `settled`) of
# its partial residual, and used at once by the next. Returns the new
# contributions, their window sums, the radii chosen, the summed squared
# change and the squared size of the new total.
backfit_sweep <- function(y, terms, smoothers, contributions, chosen,
                          settled) {
  valid <- terms[[1]] != 0
  sums <- vector("list", length(terms))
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
  list(
    contributions = contributions,
    sums = sums,
    chosen = chosen,
    change = change,
    size = sum(total * total),
    total = total
  )
}

# The state of Anderson acceleration, an environment so that its matrices
# are updated in place: the differences between successive sweeps'
# residuals (sweep result minus sweep input) and between their results, the
# last `memory` of each in slots filled in turn (a list of vectors: replacing
# one copies no other), and the Gram matrix of the residual differences, kept up to date one
# column at a time.
anderson_history <- function(memory) {
  history <- new.env(parent = emptyenv())
  history$memory <- memory
  history$residual <- NULL
  history$gram <- matrix(0, memory, memory)
  history$used <- integer(0)
  history$best <- Inf
  history
}

# The next iterate from the input `x` of the last sweep and its result `g`
# (with `combine = FALSE`, the pair is only recorded and `g` returned):
# g minus the combination of past differences of results whose residual
# differences best cancel the residual g - x (least squares through the
# Gram matrix, its near-null directions dropped). A squared residual 100
# times the best so far restarts the history, so that a poor combination
# costs one sweep.
anderson_next <- function(history, x, g, combine = TRUE) {
  residual <- g - x
  norm <- sum(residual * residual)
  dots <- function(vectors, v) {
    vapply(vectors, function(d) sum(d * v), numeric(1))
  }
  if (is.null(history$residual)) {
    history$d_residual <- vector("list", history$memory)
    history$d_result <- vector("list", history$memory)
  } else if (norm <= 100 * history$best) {
    # The oldest column gives way once all are in use.
    column <- if (length(history$used) < history$memory) {
      length(history$used) + 1L
    } else {
      history$used[[1]]
    }
    history$used <- c(setdiff(history$used, column), column)
    difference <- residual - history$residual
    history$d_residual[[column]] <- difference
    history$d_result[[column]] <- g - history$result
    products <- dots(history$d_residual[history$used], difference)
    history$gram[history$used, column] <- products
    history$gram[column, history$used] <- products
  } else {
    history$used <- integer(0)
  }
  history$best <- min(history$best, norm)
  history$residual <- residual
  history$result <- g
  used <- history$used
  if (!combine || length(used) == 0) {
    return(g)
  }
  right <- dots(history$d_residual[used], residual)
  decomposition <- eigen(history$gram[used, used, drop = FALSE],
    symmetric = TRUE)
  keep <- decomposition$values > max(decomposition$values) * 1e-12
  vectors <- decomposition$vectors[, keep, drop = FALSE]
  gamma <- vectors %*% (crossprod(vectors, right) /
    decomposition$values[keep])
  for (a in seq_along(used)) {
    g <- g - gamma[[a]] * history$d_result[[used[[a]]]]
  }
  g
}

# A vector of stacked contribution grids back into a list like `template`.
relist_contributions <- function(values, template) {
  size <- length(template[[1]])
  shape <- dim(template[[1]])
  out <- lapply(seq_along(template), function(j) {
    array(values[(j - 1) * size + seq_len(size)], shape)
  })
  names(out) <- names(template)
  out
}

# The contribution grids of an ordinary window fit of one response, in the
# centred terms of backfitting: b_j (x_j - m_j) for each slope, and the
# intercept plus sum_j b_j m_j for the intercept. A cell without a fit
# contributes 0 (the start does not decide the end).
start_contributions <- function(intercept, slopes, terms, means) {
  finite_or_0 <- function(v) {
    v[!is.finite(v)] <- 0
    v
  }
  shifted <- Reduce(`+`, Map(function(b, m) finite_or_0(b * m), slopes, means),
    finite_or_0(intercept))
  contributions <- c(list(shifted), Map(function(b, x) finite_or_0(b * x),
    slopes, terms[-1]))
  contributions[[1]] <- contributions[[1]] * terms[[1]]
  names(contributions) <- names(terms)
  contributions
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
multiscale_starts <- function(responses, predictors, terms, means, valid,
                              frames, radii, n_threads) {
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
    # not the slip the warning is for. A start that fits nothing starts
    # backfitting from 0, which reaches the same fixed point: its warning
    # would contradict the result.
    fit <- withCallingHandlers(
      window_regression(responses[these], predictors,
        radius = radius, n_threads = n_threads
      ),
      quillmar_warning_global_window = function(w) {
        invokeRestart("muffleWarning")
      },
      quillmar_warning_no_fit = function(w) {
        invokeRestart("muffleWarning")
      }
    )
    for (response in these) {
      starts[[response]] <- list(
        radius = as.integer(radius),
        contributions = start_contributions(
          fit$intercept[[response]], fit$slope[[response]], terms, means
        )
      )
    }
  }
  starts
}
