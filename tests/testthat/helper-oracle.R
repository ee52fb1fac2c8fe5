# Fixtures and an independent oracle: every window refitted with lm.fit.

# Random response and predictor grids with a spatially varying linear signal;
# a share of cells set to NA, NaN or +-Inf in randomly chosen grids.
random_grids <- function(n_rows = 12, n_cols = 9, p = 2, m = 1, na_share = 0.1,
                         seed = 1) {
  withr::with_seed(seed, {
    predictors <- replicate(p, matrix(rnorm(n_rows * n_cols), n_rows), simplify = FALSE)
    responses <- lapply(seq_len(m), function(r) {
      signal <- Reduce(`+`, lapply(seq_len(p), function(j) j * r * predictors[[j]]))
      signal + r + matrix(rnorm(n_rows * n_cols, sd = 0.5), n_rows)
    })
    grids <- c(responses, predictors)
    n_bad <- round(na_share * n_rows * n_cols)
    bad_values <- c(NA, NaN, Inf, -Inf)
    for (k in seq_len(n_bad)) {
      g <- sample(length(grids), 1)
      grids[[g]][sample(n_rows * n_cols, 1)] <- sample(bad_values, 1)
    }
    list(responses = grids[seq_len(m)], predictors = grids[m + seq_len(p)])
  })
}

window_index <- function(i, n, radius) max(1, i - radius):min(n, i + radius)

# What a careful analyst would compute for one window: lm.fit on the window's
# valid cells, NULL when the window is not fitted by the rules of the package
# (too few cells, a predictor with too little variance, or a singular design).
oracle_cell <- function(grids, i, c, radius, min_residual_df, min_variance) {
  rows <- window_index(i, nrow(grids$responses[[1]]), radius)
  cols <- window_index(c, ncol(grids$responses[[1]]), radius)
  take <- function(g) as.vector(g[rows, cols])
  y <- sapply(grids$responses, take)
  x <- sapply(grids$predictors, take)
  y <- matrix(y, ncol = length(grids$responses))
  x <- matrix(x, ncol = length(grids$predictors))
  valid <- rowSums(!is.finite(cbind(y, x))) == 0
  n <- sum(valid)
  p <- ncol(x)
  out <- list(n_valid = if (n >= p + 1 + min_residual_df) n else NaN)
  if (is.nan(out$n_valid)) return(out)
  y <- y[valid, , drop = FALSE]
  x <- x[valid, , drop = FALSE]
  variance <- apply(x, 2, function(v) mean(v^2) - mean(v)^2)
  if (any(variance < min_variance)) return(out)
  design <- cbind(1, x)
  if (qr(design)$rank < p + 1 || kappa(design, exact = TRUE) > 1e6) {
    out$ill_conditioned <- TRUE
    return(out)
  }
  fits <- lapply(seq_len(ncol(y)), function(r) {
    fit <- lm.fit(design, y[, r])
    sse <- sum(fit$residuals^2)
    sst <- sum((y[, r] - mean(y[, r]))^2)
    df <- n - p - 1
    list(
      coefficients = unname(fit$coefficients),
      r_squared = if (sst > 0) 1 - sse / sst else NaN,
      residual_sd = if (df > 0) sqrt(sse / df) else NaN
    )
  })
  c(out, list(fits = fits))
}

# The oracle over the whole grid, in the shape of the package's result, plus
# `checkable`: the cells whose design is well enough conditioned for a tight
# comparison (n_valid is compared everywhere).
oracle_result <- function(grids, radius, min_residual_df = 1L, min_variance = 0) {
  n_rows <- nrow(grids$responses[[1]])
  n_cols <- ncol(grids$responses[[1]])
  m <- length(grids$responses)
  p <- length(grids$predictors)
  nan_grid <- matrix(NaN, n_rows, n_cols)
  per_response <- rep(list(nan_grid), m)
  expected <- list(
    intercept = per_response,
    slope = rep(list(rep(list(nan_grid), p)), m),
    r_squared = per_response,
    residual_sd = per_response,
    n_valid = nan_grid,
    checkable = matrix(TRUE, n_rows, n_cols)
  )
  for (i in seq_len(n_rows)) {
    for (c in seq_len(n_cols)) {
      cell <- oracle_cell(grids, i, c, radius, min_residual_df, min_variance)
      expected$n_valid[i, c] <- cell$n_valid
      if (isTRUE(cell$ill_conditioned)) expected$checkable[i, c] <- FALSE
      for (r in seq_along(cell$fits)) {
        fit <- cell$fits[[r]]
        expected$intercept[[r]][i, c] <- fit$coefficients[1]
        for (j in seq_len(p)) expected$slope[[r]][[j]][i, c] <- fit$coefficients[j + 1]
        expected$r_squared[[r]][i, c] <- fit$r_squared
        expected$residual_sd[[r]][i, c] <- fit$residual_sd
      }
    }
  }
  expected
}

# Compares a result with the oracle: n_valid exactly everywhere, every other
# output on the checkable cells to a relative tolerance (NaN must match NaN).
# Returns the number of fitted cells compared, so that callers can make sure
# a case was not vacuous.
expect_matches_oracle <- function(result, grids, radius, min_residual_df = 1L,
                                  min_variance = 0, tolerance = 1e-8, label = "") {
  expected <- oracle_result(grids, radius, min_residual_df, min_variance)
  keep <- expected$checkable
  expect_identical(result$n_valid, expected$n_valid, info = label)
  for (r in seq_along(result$intercept)) {
    for (name in c("intercept", "r_squared", "residual_sd")) {
      expect_equal(result[[name]][[r]][keep], expected[[name]][[r]][keep],
                   tolerance = tolerance, info = paste(label, name, "response", r))
    }
    for (j in seq_along(result$slope[[r]])) {
      expect_equal(result$slope[[r]][[j]][keep], expected$slope[[r]][[j]][keep],
                   tolerance = tolerance, info = paste(label, "slope", j, "response", r))
    }
  }
  sum(keep & !is.nan(expected$intercept[[1]]))
}

# Whether the valid cells of each cell's window (valid: finite in every grid
# of `all_grids`) hold one single value of `grid`, by brute force over the
# window's cells. A window without valid cells holds none.
single_valued_windows <- function(grid, all_grids, radius) {
  valid <- Reduce(`&`, lapply(all_grids, is.finite))
  vapply(seq_len(ncol(grid)), function(c) {
    vapply(seq_len(nrow(grid)), function(i) {
      rows <- window_index(i, nrow(grid), radius)
      cols <- window_index(c, ncol(grid), radius)
      values <- grid[rows, cols][valid[rows, cols]]
      length(values) > 0 && all(values == values[[1]])
    }, logical(1))
  }, logical(nrow(grid)))
}
