# Weighted window fits (distance kernels of nested boxes, observation-weight grids) composed from exact window sums and the per-cell solver.

# The weighted least-squares fit of every response on the predictors plus an
# intercept over each cell's window, with the weight of cell j in the window
# of cell i the kernel's weight at their Chebyshev distance times the
# observation weight of j (see check_weights(); a plain box of
# `settings$radius` without a kernel, 1 without a grid). Every output of a
# plain fit, as summary.lm() gives it for lm(weights = ) on the window:
# coefficients, r-squared with weights, residual sd, `n_valid` (the valid
# cells of positive weight, the observations lm.wfit() counts), the
# effective number of observations (sum w)^2 / sum w^2, and with
# `options$inference` standard errors, t, p and the variance inflation
# factors, with `options$leverage` the centre cell's hat value, and with
# `options$unscaled` the diagonal of (X'WX)^-1 (`unscaled_variance`: its
# `intercept` and `slope` grids), the variances of a fit whose dispersion
# is known to be 1, as a generalised linear model's working fit has it.
#
# The normal equations come from window sums of the weighted products
# (w, w x_j, w x_j x_k, w y, w x_j y, w y^2, w^2 and the count of positive
# weights) about the grids' means, one pass of window_moments() per box:
# a kernel sum_b c_b 1{d <= r_b} makes each weighted sum sum_b c_b times the
# box sums. In coordinates centred on each window's weighted means,
#
#   Cxx = Sxx - Sx Sx' / W,  Cxy = Sxy - Sx Sy / W,  Cyy = Syy - Sy^2 / W,
#
# the slopes solve Cxx b = Cxy (solve_cells()), the residual sum of squares
# is Cyy - b'Cxy, and (X'WX)^-1's slope block is Cxx^-1. A window is fitted
# as the routine fits one: enough cells (p + 1 + min_residual_df of positive
# weight), each predictor's weighted variance at least `min_variance` and
# more than rounding, and a solvable system.
weighted_window_fit <- function(responses, predictors, weights, settings,
                                options, call) {
  kernel <- weights$kernel %||% new_kernel(settings$radius, 1)
  p <- length(predictors)
  valid <- valid_cell_mask(c(responses, predictors, list(weights$grid)[
    !is.null(weights$grid)
  ]))
  if (!any(valid)) {
    abort_no_finite_cells(call)
  }
  w <- if (is.null(weights$grid)) valid * 1 else weights$grid
  w[!valid] <- 0
  centre <- function(grid) {
    centred <- grid - mean(grid[valid])
    centred[!valid] <- 0
    centred
  }
  x <- lapply(predictors, centre)
  y <- lapply(responses, centre)
  pairs <- which(upper.tri(diag(p), diag = TRUE), arr.ind = TRUE)
  products <- c(
    list(w = w, ww = w^2, positive = (w > 0) * 1),
    stats::setNames(lapply(x, `*`, w), paste0("x", seq_len(p))),
    stats::setNames(
      lapply(seq_len(nrow(pairs)), function(k) {
        w * x[[pairs[k, 1]]] * x[[pairs[k, 2]]]
      }),
      paste0("xx", pairs[, 1], "_", pairs[, 2])
    ),
    unlist(lapply(seq_along(y), function(r) {
      stats::setNames(
        c(list(w * y[[r]], w * y[[r]]^2), lapply(x, function(xj) w * xj * y[[r]])),
        paste0(c("y", "yy", paste0("xy", seq_len(p), "_")), r)
      )
    }), recursive = FALSE)
  )
  heights <- kernel_box_heights(kernel)
  square_heights <- kernel_box_heights(kernel, function(h) h^2)
  boxes <- lapply(kernel$radii, function(radius) {
    window_moments(products, radius, valid = valid,
                   n_threads = settings$n_threads, call = call)
  })
  # Weighted sums over the kernel: sum_b c_b (box sums).
  s <- lapply(stats::setNames(nm = names(products)), function(name) {
    f <- if (name == "ww") square_heights else heights
    Reduce(`+`, Map(function(box, c_b) c_b * box$sums[[name]], boxes, f))
  })
  # The rounding of a weighted sum: window_moments() adds each grid's mean
  # back to sums taken about it, so a sum errs by some eps times the cells
  # it covers times that mean, besides eps times its own size. The tests of
  # constant predictors and responses below measure against this scale, not
  # against the window's own sum alone, which can be far smaller.
  grid_means <- lapply(products, function(grid) mean(abs(grid[valid])))
  rounding_scale <- function(name) {
    Reduce(`+`, Map(function(box, c_b) {
      abs(c_b) * (box$count * grid_means[[name]] + abs(box$sums[[name]]))
    }, boxes, heights))
  }
  # Every ring's weight is positive, so the cells of positive weight are
  # those of the outermost box.
  n_positive <- round(boxes[[length(boxes)]]$sums$positive)
  total <- s$w
  cxx <- function(j, k) {
    s[[paste0("xx", min(j, k), "_", max(j, k))]] - s[[paste0("x", j)]] *
      s[[paste0("x", k)]] / total
  }
  a <- lapply(seq_len(p), function(j) lapply(seq_len(p), function(k) cxx(j, k)))
  enough <- n_positive >= p + 1 + settings$min_residual_df & total > 0
  fitted <- enough
  for (j in seq_len(p)) {
    variance <- a[[j]][[j]] / total
    rounding <- 64 * .Machine$double.eps * rounding_scale(paste0("xx", j, "_", j))
    fitted <- fitted & !is.na(variance) & variance >= settings$min_variance &
      a[[j]][[j]] > rounding
  }
  nan_unless <- function(grid, keep) {
    grid[!keep] <- NaN
    grid
  }
  cxy <- lapply(seq_along(y), function(r) {
    lapply(seq_len(p), function(j) {
      s[[paste0("xy", j, "_", r)]] - s[[paste0("x", j)]] * s[[paste0("y", r)]] /
        total
    })
  })
  unit <- lapply(seq_len(p), function(j) {
    lapply(seq_len(p), function(k) (total * 0) + (j == k))
  })
  unscaled <- isTRUE(options$unscaled)
  window_x_means <- lapply(seq_len(p), function(j) s[[paste0("x", j)]] / total)
  x_means <- lapply(predictors, function(grid) mean(grid[valid]))
  # The intercept's unscaled variance, 1 / W + xbar' Cxx^-1 xbar, takes the
  # window's weighted means in the grids' own coordinates.
  full_means <- Map(`+`, window_x_means, x_means)
  solves <- solve_cells(
    a, c(cxy, if (options$inference || unscaled) unit,
         if (unscaled) list(full_means)),
    tolerance = 64 * p * .Machine$double.eps
  )
  solved <- Reduce(`&`, lapply(solves[[1]], Negate(is.nan)))
  fitted <- fitted & solved
  df <- n_positive - p - 1
  per_response <- lapply(seq_along(y), function(r) {
    slopes <- lapply(solves[[r]], nan_unless, fitted)
    y_mean <- s[[paste0("y", r)]] / total
    intercept <- mean(responses[[r]][valid]) + y_mean -
      Reduce(`+`, Map(function(b, m, g) b * (m + g), slopes, window_x_means,
                      x_means))
    cyy <- s[[paste0("yy", r)]] - s[[paste0("y", r)]]^2 / total
    rss <- cyy - Reduce(`+`, Map(`*`, slopes, cxy[[r]]))
    y_scale <- rounding_scale(paste0("yy", r))
    flat <- cyy <= 64 * .Machine$double.eps * y_scale
    residual_sd <- ifelse(df > 0, sqrt(pmax(rss, 0) / pmax(df, 1)), NaN)
    residual_sd[flat & df > 0] <- 0
    r_squared <- 1 - rss / cyy
    r_squared[flat] <- NaN
    list(
      intercept = nan_unless(intercept, fitted),
      slope = slopes,
      r_squared = nan_unless(r_squared, fitted),
      residual_sd = nan_unless(residual_sd, fitted),
      rss = rss, flat = flat, y_scale = y_scale
    )
  })
  names(per_response) <- names(responses)
  pick <- function(field) lapply(per_response, `[[`, field)
  fit <- list(
    intercept = pick("intercept"),
    slope = lapply(pick("slope"), stats::setNames, names(predictors)),
    r_squared = pick("r_squared"),
    residual_sd = pick("residual_sd"),
    n_valid = nan_unless(n_positive, enough),
    effective_n = nan_unless(total^2 / s$ww, enough)
  )
  inverse_diagonal <- lapply(seq_len(p)[options$inference || unscaled],
    function(j) solves[[length(y) + j]][[j]]
  )
  if (unscaled) {
    intercept_variance <- 1 / total + Reduce(`+`, Map(
      `*`, full_means, solves[[length(y) + p + 1]]
    ))
    fit$unscaled_variance <- list(
      intercept = nan_unless(intercept_variance, fitted),
      slope = stats::setNames(lapply(inverse_diagonal, nan_unless, fitted),
                              names(predictors))
    )
  }
  if (options$inference) {
    tested <- function(r) {
      out <- per_response[[r]]
      # Fits exact to rounding have nothing to test against, as in a plain
      # fit (see exact_fit_cells()).
      exact <- out$flat | out$rss <= 16 * (p + 1) * .Machine$double.eps *
        out$y_scale
      fitted & df > 0 & !exact
    }
    std_error <- lapply(seq_along(y), function(r) {
      keep <- tested(r)
      stats::setNames(lapply(inverse_diagonal, function(v) {
        nan_unless(per_response[[r]]$residual_sd * sqrt(v), keep)
      }), names(predictors))
    })
    t_value <- Map(function(slopes, errors) Map(`/`, slopes, errors),
                   fit$slope, std_error)
    fit$std_error <- stats::setNames(std_error, names(responses))
    fit$t_value <- stats::setNames(t_value, names(responses))
    fit$p_value <- lapply(fit$t_value, function(ts) {
      lapply(ts, two_sided_p_value, df = df)
    })
    fit$vif <- stats::setNames(lapply(seq_len(p), function(j) {
      nan_unless(a[[j]][[j]] * inverse_diagonal[[j]], fitted)
    }), names(predictors))
  }
  if (options$leverage) {
    deviation <- lapply(seq_len(p), function(j) x[[j]] - window_x_means[[j]])
    z <- solve_cells(a, list(deviation))[[1]]
    quadratic <- Reduce(`+`, Map(`*`, deviation, z))
    centre_weight <- kernel$heights[[1]] * w
    fit$leverage <- nan_unless(
      centre_weight * (1 / total + quadratic), fitted & valid
    )
  }
  if (identical(options$na_policy, "omit")) {
    fit <- omit_invalid_cells(fit, valid)
  }
  structure(fit, valid_cells = sum(valid), any_fitted = any(fitted))
}

# Weighted fits take matrices only for now: a raster is refused before any
# file or tile is planned for it.
refuse_weighted_rasters <- function(weights, raster_arguments, call) {
  if (!is.null(weights) && length(raster_arguments) > 0) {
    abort_argument(
      "`weights` takes grids as matrices for now: pass `terra::as.matrix(x, wide = TRUE)` of each layer, and of the weights.",
      call, class = "quillmar_error_weights"
    )
  }
  invisible(weights)
}

# window_regression() with `weights`: checked inputs (see
# regression_inputs()) fitted by weighted_window_fit(), in memory. With a
# kernel the window is the kernel's: `radius`, when the user gave it
# (`radius_given`), must be the kernel's largest radius.
weighted_window_regression <- function(inputs, weights, settings, options,
                                       radius_given, call) {
  shape <- dim(inputs$responses[[1]])
  weights <- check_weights(weights, shape, call)
  if (!is.null(weights$kernel)) {
    outer <- max(weights$kernel$radii)
    if (radius_given && settings$radius != outer) {
      abort_argument(
        sprintf(
          "`radius` (%d) must be the kernel's largest radius (%d), or be left out with a kernel in `weights`.",
          settings$radius, outer
        ),
        call, class = "quillmar_error_weights"
      )
    }
    settings$radius <- outer
  }
  warn_global_window(settings$radius, shape)
  needs_leverage <- options$leverage ||
    (options$inference && options$p_adjust == "enp")
  fit_options <- options
  fit_options$leverage <- needs_leverage
  fit <- weighted_window_fit(
    inputs$responses, inputs$predictors, weights, settings, fit_options, call
  )
  valid_cells <- attr(fit, "valid_cells")
  if (!isTRUE(attr(fit, "any_fitted"))) {
    warn_nothing_fitted(
      shape, names(inputs$predictors), character(0), TRUE, settings
    )
  }
  attr(fit, "valid_cells") <- attr(fit, "any_fitted") <- NULL
  enp <- NULL
  if (needs_leverage) {
    leverage <- fit$leverage
    enp <- sum(leverage[!is.na(leverage) & leverage < 1 - 1e-9])
    if (!options$leverage) {
      fit$leverage <- NULL
    }
  }
  if (options$inference) {
    fit <- adjust_fit_p_values(
      fit, options$p_adjust, enp, length(inputs$predictors)
    )
  }
  record <- fit_record(
    settings, names(inputs$responses), names(inputs$predictors),
    inference = options$inference, p_adjust = options$p_adjust,
    na_policy = options$na_policy, valid_cells = valid_cells,
    leverage = options$leverage
  )
  structure(
    new_quillmar_fit(fit, record, enp = enp),
    weights = list(
      kernel = weights$kernel, observation_weights = !is.null(weights$grid)
    )
  )
}
