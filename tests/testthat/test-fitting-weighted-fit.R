# Weighted window fits (kernels of nested boxes, observation weights) against lm.wfit() on every window, and their argument errors.

# What summary.lm() and hatvalues() say of lm(weights = ) on each window,
# from lm.wfit(): per cell, coefficients, r-squared, residual sd, n,
# effective n, standard errors, t, p and the centre's leverage; NULL where
# the window has too few positive weights or a singular design.
wfit_window <- function(y, x, w, valid, kernel_weight, i, j, radius,
                        min_residual_df) {
  n_rows <- nrow(y)
  n_cols <- ncol(y)
  rows <- max(1, i - radius):min(n_rows, i + radius)
  cols <- max(1, j - radius):min(n_cols, j + radius)
  cells <- as.matrix(expand.grid(r = rows, c = cols))
  cells <- cells[valid[cells], , drop = FALSE]
  distance <- pmax(abs(cells[, 1] - i), abs(cells[, 2] - j))
  weight <- kernel_weight(distance) * w[cells]
  p <- length(x)
  if (sum(weight > 0) < p + 1 + min_residual_df) {
    return(NULL)
  }
  design <- cbind(1, vapply(x, function(grid) grid[cells], numeric(nrow(cells))))
  response <- y[cells]
  fit <- stats::lm.wfit(design, response, weight)
  if (fit$rank < p + 1) {
    return(NULL)
  }
  positive <- weight > 0
  df <- sum(positive) - p - 1
  rss <- sum(weight * fit$residuals^2)
  fitted_values <- response - fit$residuals
  centre_fit <- sum(weight * fitted_values) / sum(weight)
  mss <- sum(weight * (fitted_values - centre_fit)^2)
  sigma <- if (df > 0) sqrt(rss / df) else NaN
  unscaled <- chol2inv(qr.R(fit$qr))
  se <- sigma * sqrt(diag(unscaled))[-1]
  t <- fit$coefficients[-1] / se
  at_centre <- which(cells[, 1] == i & cells[, 2] == j)
  leverage <- if (length(at_centre) == 1) {
    xc <- design[at_centre, ]
    weight[[at_centre]] * drop(t(xc) %*% unscaled %*% xc)
  } else {
    NaN
  }
  list(
    coefficients = unname(fit$coefficients), r_squared = mss / (mss + rss),
    residual_sd = sigma, n = sum(positive),
    effective_n = sum(weight)^2 / sum(weight^2),
    std_error = unname(se), t_value = unname(t),
    p_value = unname(2 * stats::pt(-abs(t), df)), leverage = leverage
  )
}

weighted_fixture <- function(n_rows, n_cols, p, seed) {
  withr::local_seed(seed)
  n <- n_rows * n_cols
  x <- lapply(seq_len(p), function(k) {
    matrix(stats::rnorm(n, mean = 50 * k), n_rows, n_cols)
  })
  names(x) <- paste0("x", seq_len(p))
  y <- 3 + Reduce(`+`, x) * 0.5 + matrix(stats::rnorm(n), n_rows, n_cols)
  y[sample.int(n, round(0.15 * n))] <- NA
  w <- matrix(stats::runif(n, 0.2, 3), n_rows, n_cols)
  w[sample.int(n, round(0.1 * n))] <- 0
  w[sample.int(n, round(0.05 * n))] <- NA
  list(y = list(y = y), x = x, w = w)
}

test_that("weighted window fits equal lm.wfit() on every window", {
  kernels <- list(
    none = NULL,
    two_boxes = window_kernel(c(0, 2), c(2, 0.5)),
    three_boxes = window_kernel(c(1, 2, 3), c(1, 0.6, 0.2))
  )
  cases <- expand.grid(
    kernel = names(kernels), observation = c(FALSE, TRUE), p = 1:2,
    stringsAsFactors = FALSE
  )
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- paste(names(cs), cs, sep = "=", collapse = " ")
    g <- weighted_fixture(8, 9, cs$p, seed = k)
    kernel <- kernels[[cs$kernel]]
    radius <- if (is.null(kernel)) 2 else max(kernel$radii)
    weights <- if (!cs$observation) {
      kernel %||% window_kernel(radius)
    } else if (is.null(kernel)) {
      g$w
    } else {
      list(g$w, kernel)
    }
    fit <- window_regression(g$y, g$x,
      radius = radius, weights = weights,
      inference = TRUE, leverage = TRUE, n_threads = 1
    )
    kernel_weight <- if (is.null(kernel)) {
      function(d) rep(1, length(d))
    } else {
      function(d) kernel$heights[findInterval(d, kernel$radii, left.open = TRUE) + 1]
    }
    w <- if (cs$observation) g$w else matrix(1, 8, 9)
    valid <- is.finite(g$y$y) & is.finite(w)
    n_fitted <- 0
    for (i in 1:8) {
      for (j in 1:9) {
        expected <- wfit_window(g$y$y, g$x, w, valid, kernel_weight, i, j,
                                radius, 1)
        cell <- paste(label, "cell", i, j)
        if (is.null(expected)) {
          expect_true(is.nan(fit$intercept$y[i, j]), info = cell)
          next
        }
        n_fitted <- n_fitted + 1
        got <- c(
          fit$intercept$y[i, j],
          vapply(unname(fit$slope$y), function(s) s[i, j], 0)
        )
        expect_equal(got, expected$coefficients, tolerance = 1e-10, info = cell)
        expect_equal(
          c(fit$r_squared$y[i, j], fit$residual_sd$y[i, j], fit$n_valid[i, j],
            fit$effective_n[i, j], fit$leverage[i, j]),
          c(expected$r_squared, expected$residual_sd, expected$n,
            expected$effective_n, expected$leverage),
          tolerance = 1e-10, info = cell
        )
        expect_equal(
          c(vapply(unname(fit$std_error$y), function(s) s[i, j], 0),
            vapply(unname(fit$t_value$y), function(s) s[i, j], 0),
            vapply(unname(fit$p_value$y), function(s) s[i, j], 0)),
          c(expected$std_error, expected$t_value, expected$p_value),
          tolerance = 1e-9, info = cell
        )
      }
    }
    expect_gt(n_fitted, 40, label = label)
  }
})

test_that("a kernel of one box equals the plain fit", {
  g <- weighted_fixture(9, 8, 2, seed = 7)
  cases <- expand.grid(radius = 1:3, na_policy = c("all", "omit"),
                       stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- paste(names(cs), cs, sep = "=", collapse = " ")
    plain <- window_regression(g$y, g$x,
      radius = cs$radius, inference = TRUE, leverage = TRUE,
      na.policy = cs$na_policy, n_threads = 1
    )
    boxed <- window_regression(g$y, g$x,
      weights = window_kernel(cs$radius, 2.5), inference = TRUE,
      leverage = TRUE, na.policy = cs$na_policy, n_threads = 2
    )
    for (field in c("intercept", "slope", "r_squared", "residual_sd",
                    "n_valid", "std_error", "t_value", "p_value", "vif",
                    "leverage")) {
      expected <- unclass(plain)[[field]]
      # A constant weight of 2.5 scales sum(w r^2) and so the residual sd,
      # as lm(weights = ) has it, and nothing else.
      if (field == "residual_sd") {
        expected <- lapply(expected, `*`, sqrt(2.5))
      }
      expect_equal(unclass(boxed)[[field]], expected,
        tolerance = 1e-9, info = paste(label, field)
      )
    }
    n <- plain$n_valid
    expect_equal(boxed$effective_n, n, info = label)
    expect_output(print(boxed), "weights: +kernel of 1 box")
  }
})

test_that("bad weights and kernels are classed errors naming the argument", {
  g <- weighted_fixture(6, 7, 1, seed = 2)
  negative <- g$w
  negative[3] <- -1
  infinite <- g$w
  infinite[5] <- Inf
  cases <- list(
    list(weights = negative, class = "quillmar_error_weights",
         what = "negative"),
    list(weights = infinite, class = "quillmar_error_weights",
         what = "infinite"),
    list(weights = g$w[-1, ], class = "quillmar_error_weights",
         what = "shape"),
    list(weights = "gaussian", class = "quillmar_error_weights",
         what = "not weights"),
    list(weights = list(g$w, g$w), class = "quillmar_error_weights",
         what = "two grids"),
    list(weights = window_kernel(c(1, 3)), radius = 2,
         class = "quillmar_error_weights", what = "radius not the kernel's")
  )
  for (cs in cases) {
    args <- list(g$y, g$x, weights = cs$weights, n_threads = 1)
    if (!is.null(cs$radius)) args$radius <- cs$radius
    expect_error(do.call(window_regression, args), class = cs$class,
      info = cs$what
    )
    expect_error(do.call(window_regression, args), "`weights`|`radius`",
      info = cs$what
    )
  }
  # Rasters are not taken with weights yet, and say so.
  expect_error(
    window_regression(grids_to_raster(g$y), grids_to_raster(g$x),
      weights = g$w, n_threads = 1
    ),
    class = "quillmar_error_weights"
  )
  # Also where a file result would have sent them tile by tile.
  expect_error(
    window_regression(grids_to_raster(g$y), grids_to_raster(g$x),
      weights = window_kernel(1), n_threads = 1,
      filename = withr::local_tempfile(fileext = ".tif")
    ),
    class = "quillmar_error_weights"
  )
  kernel_cases <- list(
    list(args = list(c(2, 1)), what = "decreasing radii"),
    list(args = list(c(0, 1.5)), what = "fractional radius"),
    list(args = list(c(0, 2), c(1, 0)), what = "zero height"),
    list(args = list(c(0, 2), c(1, 2, 3)), what = "heights of another length"),
    list(args = list(3, profile = "cosine"), what = "unknown profile"),
    list(args = list(3, profile = "gaussian", boxes = 5), what = "too many boxes")
  )
  for (cs in kernel_cases) {
    expect_error(do.call(window_kernel, cs$args),
      class = "quillmar_error_argument", info = cs$what
    )
  }
})

test_that("a profile's boxes are the staircase of its ring means", {
  kernel <- window_kernel(5, profile = "gaussian", boxes = 3)
  expect_identical(kernel$radii, c(1L, 3L, 5L))
  distance <- 0:5
  cells <- c(1, 8 * (1:5))
  value <- exp(-(distance / 5.5)^2 / 2)
  ring <- c(1, 1, 2, 2, 3, 3)
  means <- tapply(value * cells, ring, sum) / tapply(cells, ring, sum)
  expect_equal(kernel$heights, as.vector(means))
  expect_equal(kernel$gap, max(abs(means[ring] - value)))
  exact <- window_kernel(5, profile = "bisquare", boxes = 6)
  expect_equal(exact$gap, 0)
  expect_output(print(kernel), "gaussian profile")
})

test_that("windows whose predictor is constant are left unfitted, as plain fits leave them", {
  # A window holding cells of one row only, near the grid's mean of
  # `north`, which spreads far on the grid: the rounding of the window
  # sums, which scales with the grid's squares, must not pass for
  # variation, small as the window's own squares are.
  withr::local_seed(9)
  n_rows <- 81
  n_cols <- 20
  north <- -row(matrix(0, n_rows, n_cols)) * 1.0
  east <- col(matrix(0, n_rows, n_cols)) * 1.0
  y <- matrix(stats::rnorm(n_rows * n_cols, 100), n_rows, n_cols)
  y[36:46, ] <- NA
  y[40, 5:15] <- stats::rnorm(11, 100)
  x <- list(east = east, north = north)
  plain <- window_regression(list(y = y), x, radius = 3, n_threads = 1)
  for (kernel in list(window_kernel(3), window_kernel(c(1, 3), c(3, 1)))) {
    boxed <- window_regression(list(y = y), x, weights = kernel,
                               n_threads = 1)
    expect_true(all(is.nan(plain$intercept$y[40, 5:15])))
    expect_identical(is.nan(boxed$intercept$y), is.nan(plain$intercept$y),
                     info = paste(kernel$radii, collapse = " "))
  }
})
