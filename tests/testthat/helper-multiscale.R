# A brute-force multiscale window regression in plain R: window loops over cells, no cumulative sums.

# Linear indices of the cells of the window of radius `radius` around cell
# `cell`, clipped at the edges.
ref_window <- function(cell, n_rows, n_cols, radius) {
  i <- (cell - 1) %% n_rows + 1
  c <- (cell - 1) %/% n_rows + 1
  rows <- max(1, i - radius):min(n_rows, i + radius)
  cols <- max(1, c - radius):min(n_cols, c + radius)
  as.vector(outer(rows, (cols - 1) * n_rows, `+`))
}

# For every cell, the valid cells of its window.
ref_windows <- function(valid, radius) {
  lapply(seq_along(valid), function(cell) {
    window <- ref_window(cell, nrow(valid), ncol(valid), radius)
    window[valid[window]]
  })
}

# The valid mask, the predictors' origins (their means over it, or those
# named in `origin`) and the term grids ("(Intercept)" first, then the
# predictors from those origins) of a problem: backfitting works with
# predictors taken from their origins.
ref_terms <- function(responses, predictors, origin = NULL) {
  valid <- Reduce(`&`, lapply(c(responses, predictors), is.finite))
  means <- lapply(stats::setNames(nm = names(predictors)), function(name) {
    if (name %in% names(origin)) {
      origin[[name]]
    } else {
      mean(predictors[[name]][valid])
    }
  })
  centred <- Map(`-`, predictors, means)
  terms <- c(list(`(Intercept)` = array(1, dim(valid))), centred)
  list(valid = valid, terms = terms, means = means)
}

# The intercept in the predictors' own units from that of centred ones:
# b_0 = c_0 - sum_j m_j b_j.
ref_user_intercept <- function(coefficients, means) {
  intercept <- coefficients[[1]]
  for (name in names(means)) {
    intercept <- intercept - means[[name]] * coefficients[[name]]
  }
  intercept
}

# The through-origin window regression of `e` on `x` as a matrix: row `cell`
# holds the weights x_k / sum_W x^2 of the valid cells k of the cell's
# window, so that the matrix times e gives the coefficient of every cell
# (NaN rows where the window has no valid cell with x != 0).
ref_smoother_matrix <- function(x, windows) {
  n <- length(windows)
  weights <- matrix(0, n, n)
  for (cell in seq_len(n)) {
    window <- windows[[cell]]
    squares <- sum(x[window]^2)
    if (squares > 0) {
      weights[cell, window] <- x[window] / squares
    } else {
      weights[cell, ] <- NaN
    }
  }
  weights
}

# The fixed point of backfitting at fixed radii, by one direct solve. With
# contributions f_j = x_j * (S_j (y - sum_{k != j} f_k)) at the valid cells,
# where S_j is the smoother matrix of term j, the f_j solve the block system
# f_j + A_j sum_{k != j} f_k = A_j y with A_j = diag(x_j) S_j.
ref_fixed_point <- function(responses, predictors, radii, origin = NULL) {
  setup <- ref_terms(responses, predictors, origin)
  valid <- setup$valid
  terms <- setup$terms
  v <- which(valid)
  n_v <- length(v)
  q <- length(terms)
  smoothers <- Map(function(x, radius) {
    ref_smoother_matrix(x, ref_windows(valid, radius))
  }, terms, radii[names(terms)])
  blocks <- lapply(seq_len(q), function(j) {
    x <- terms[[j]][v]
    weights <- smoothers[[j]][v, v, drop = FALSE]
    weights[is.nan(weights)] <- 0
    x * weights
  })
  system <- diag(n_v * q)
  for (j in seq_len(q)) {
    for (k in seq_len(q)[-j]) {
      system[(j - 1) * n_v + seq_len(n_v), (k - 1) * n_v + seq_len(n_v)] <-
        blocks[[j]]
    }
  }
  lapply(responses, function(y) {
    right <- unlist(lapply(blocks, function(a) a %*% y[v]))
    f <- matrix(solve(system, right), n_v, q)
    total <- rowSums(f)
    coefficients <- lapply(seq_len(q), function(j) {
      partial <- numeric(length(valid))
      partial[v] <- y[v] - total + f[, j]
      weights <- smoothers[[j]]
      rows_undefined <- is.nan(weights[, 1])
      weights[rows_undefined, ] <- 0
      b <- as.vector(weights %*% partial)
      b[rows_undefined] <- NaN
      matrix(b, nrow(valid))
    })
    names(coefficients) <- names(terms)
    coefficients[[1]] <- ref_user_intercept(coefficients, setup$means)
    fitted <- array(NaN, dim(valid))
    fitted[v] <- total
    residuals <- array(NaN, dim(valid))
    residuals[v] <- y[v] - total
    list(coefficients = coefficients, fitted = fitted, residuals = residuals)
  })
}

# The ordinary window fit of `y` at one radius by lm.fit() per window, with
# the leverage of each valid cell in its own window's fit, as the native
# routine's rules fit windows (at least p + 2 valid cells, full rank).
ref_window_fit <- function(y, predictors, valid, radius) {
  windows <- ref_windows(valid, radius)
  p <- length(predictors)
  x <- sapply(predictors, as.vector)
  coefficients <- matrix(NaN, length(valid), p + 1)
  leverage <- rep(NaN, length(valid))
  for (cell in seq_along(valid)) {
    window <- windows[[cell]]
    if (length(window) < p + 2) next
    design <- cbind(1, x[window, , drop = FALSE])
    decomposition <- qr(design)
    if (decomposition$rank < p + 1) next
    coefficients[cell, ] <- qr.coef(decomposition, y[window])
    if (valid[cell]) {
      q <- qr.Q(decomposition)
      leverage[cell] <- sum(q[window == cell, ]^2)
    }
  }
  list(coefficients = coefficients, leverage = leverage)
}

ref_aicc <- function(rss, m, enp) {
  if (m - 2 - enp <= 0) {
    return(Inf)
  }
  m * log(rss / m) + m * log(2 * pi) + m * (m + enp) / (m - 2 - enp)
}

# Backfitting with the radius of every term chosen by AICc among
# `candidates` in every sweep, written cell by cell; returns the radii it
# ends with per term, the sweeps it took and its coefficients.
ref_backfit_select <- function(y, predictors, candidates, tol = 1e-5,
                               max_iter = 200, settle = 5) {
  setup <- ref_terms(list(y), predictors)
  valid <- setup$valid
  terms <- setup$terms
  v <- which(valid)
  q <- length(terms)
  x_valid <- sapply(terms, function(x) x[v])
  # Start: the ordinary window fit of least AICc among the candidates.
  best <- Inf
  for (radius in candidates) {
    fit <- ref_window_fit(y, predictors, valid, radius)
    fitted <- rowSums(fit$coefficients[v, , drop = FALSE] * x_valid)
    h <- fit$leverage[v]
    scored <- is.finite(fitted) & !is.nan(h) & h < 1 - 1e-9
    score <- ref_aicc(sum((y[v][scored] - fitted[scored])^2), sum(scored),
      sum(h[scored]))
    if (radius == candidates[[1]] || score < best) {
      best <- score
      b <- fit$coefficients[v, , drop = FALSE]
      b[!is.finite(b)] <- 0
      f <- b * x_valid
      f[, 1] <- f[, 1] + b[, -1, drop = FALSE] %*% unlist(setup$means)
    }
  }
  windows <- lapply(candidates, function(radius) ref_windows(valid, radius))
  chosen <- rep(NA, q)
  history <- matrix(NA, 0, q)
  settled <- rep(FALSE, q)
  for (sweep in seq_len(max_iter)) {
    change <- 0
    for (j in seq_len(q)) {
      partial <- numeric(length(valid))
      partial[v] <- y[v] - rowSums(f[, -j, drop = FALSE])
      x <- terms[[j]]
      options <- if (settled[[j]]) chosen[[j]] else seq_along(candidates)
      fits <- lapply(options, function(k) {
        b <- vapply(v, function(cell) {
          window <- windows[[k]][[cell]]
          squares <- sum(x[window]^2)
          if (squares > 0) sum(x[window] * partial[window]) / squares else NaN
        }, numeric(1))
        h <- vapply(v, function(cell) {
          x[cell]^2 / sum(x[windows[[k]][[cell]]]^2)
        }, numeric(1))
        list(b = b, h = h, scored = is.finite(b) & is.finite(h) &
          h < 1 - 1e-9)
      })
      # Candidates compete on the cells every one of them scores.
      common <- Reduce(`&`, lapply(fits, `[[`, "scored"))
      best <- Inf
      for (i in seq_along(options)) {
        residual <- partial[v] - fits[[i]]$b * x[v]
        score <- ref_aicc(sum(residual[common]^2), sum(common),
          sum(fits[[i]]$h[common]))
        if (i == 1 || score < best) {
          best <- score
          chosen[[j]] <- options[[i]]
          contribution <- fits[[i]]$b * x[v]
        }
      }
      contribution[!is.finite(contribution)] <- 0
      change <- change + sum((contribution - f[, j])^2)
      f[, j] <- contribution
    }
    history <- rbind(history, chosen)
    if (sweep >= settle) {
      recent <- history[sweep - seq_len(settle) + 1, , drop = FALSE]
      settled <- settled | apply(recent, 2, function(k) all(k == k[[1]]))
    }
    if (sqrt(change / sum(rowSums(f)^2)) <= tol) break
  }
  list(
    radii = stats::setNames(as.integer(candidates[chosen]), names(terms)),
    iterations = sweep
  )
}

# Grids whose terms live at clearly different scales: a smooth intercept, a
# slope of `x1` that changes over a few cells, and a constant slope of `x2`;
# predictors with non-zero means and a few holes.
multiscale_field <- function(n_rows = 16, n_cols = 14, seed = 3,
                             holes = 4, noise = 0.05) {
  withr::with_seed(seed, {
    i <- row(matrix(0, n_rows, n_cols))
    c <- col(matrix(0, n_rows, n_cols))
    x1 <- matrix(stats::rnorm(n_rows * n_cols, mean = 1), n_rows)
    x2 <- matrix(stats::rnorm(n_rows * n_cols, mean = -0.5), n_rows)
    intercept <- 2 + 0.1 * i - 0.05 * c
    slope1 <- 1.5 * sin(i * 1.3) * cos(c * 1.1)
    y <- intercept + slope1 * x1 + 0.7 * x2 +
      matrix(stats::rnorm(n_rows * n_cols, sd = noise), n_rows)
    y[sample(n_rows * n_cols, holes)] <- NA
    list(responses = list(y = y), predictors = list(x1 = x1, x2 = x2))
  })
}

# The value of `expr` and the messages of the edge warnings it gave, which
# are muffled; other warnings pass.
with_edge_warnings <- function(expr) {
  messages <- character(0)
  value <- withCallingHandlers(expr,
    quillmar_warning_radius_at_edge = function(w) {
      messages <<- c(messages, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  )
  list(value = value, warnings = messages)
}

# The exact hat-matrix shares of a multiscale fit at fixed radii, from the
# block system of its fixed point solved densely: per term R_j, the map
# from the response at the valid cells to the term's contributions there,
# and C_j, the map to its coefficient at every cell (the intercept's in the
# predictors' own units), NaN rows where the coefficient is undefined.
ref_hat_shares <- function(responses, predictors, radii, origin = NULL) {
  setup <- ref_terms(responses, predictors, origin)
  valid <- setup$valid
  terms <- setup$terms
  v <- which(valid)
  n_v <- length(v)
  q <- length(terms)
  smoothers <- Map(function(x, radius) {
    ref_smoother_matrix(x, ref_windows(valid, radius))
  }, terms, radii[names(terms)])
  blocks <- lapply(seq_len(q), function(j) {
    weights <- smoothers[[j]][v, v, drop = FALSE]
    weights[is.nan(weights)] <- 0
    terms[[j]][v] * weights
  })
  system <- diag(n_v * q)
  for (j in seq_len(q)) {
    for (k in seq_len(q)[-j]) {
      system[(j - 1) * n_v + seq_len(n_v), (k - 1) * n_v + seq_len(n_v)] <-
        blocks[[j]]
    }
  }
  shares <- solve(system, do.call(rbind, blocks))
  r <- lapply(seq_len(q), function(j) shares[(j - 1) * n_v + seq_len(n_v), ])
  hat <- Reduce(`+`, r)
  c_maps <- lapply(seq_len(q), function(j) {
    smoothers[[j]][, v, drop = FALSE] %*% (diag(n_v) - hat + r[[j]])
  })
  names(r) <- names(c_maps) <- names(terms)
  for (name in names(setup$means)) {
    c_maps[[1]] <- c_maps[[1]] - setup$means[[name]] * c_maps[[name]]
  }
  list(r = r, c = c_maps, valid = valid, hat = hat)
}

# The share of the valid cells, among those whose window holds a valid cell
# with z != 0, at which the window's variance of z (the predictor from its
# origin) is under a tenth of its mean square, by window loops.
ref_inseparable_share <- function(x, valid, radius, origin) {
  z <- x - origin
  windows <- ref_windows(valid, radius)
  flagged <- vapply(which(valid), function(cell) {
    w <- z[windows[[cell]]]
    if (all(w == 0)) {
      return(NA)
    }
    mean((w - mean(w))^2) < 0.1 * mean(w^2)
  }, logical(1))
  mean(flagged, na.rm = TRUE)
}
