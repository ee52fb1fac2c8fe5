# window_glm() against the same loop written out cell by cell with lm.wfit(), and its argument errors.

# The estimator spelt out in plain R: the IRLS loop over the grid, each
# pass refitting every window by lm.wfit() on the working responses with
# the working weights (times the kernel's), until the total deviance
# settles by glm's rule.
brute_window_glm <- function(y, x, family, trials, kernel_weight, radius,
                             max_iterations = 25, tolerance = 1e-8) {
  fam <- if (family == "poisson") stats::poisson() else stats::binomial()
  n_rows <- nrow(y)
  n_cols <- ncol(y)
  p <- length(x)
  n <- if (family == "poisson") matrix(1, n_rows, n_cols) else trials
  valid <- is.finite(y) & Reduce(`&`, lapply(x, is.finite)) & is.finite(n)
  response <- if (family == "binomial") y / n else y
  mu <- if (family == "poisson") response + 0.1 else (n * response + 0.5) / (n + 1)
  eta <- fam$linkfun(mu)
  deviance <- function(mu) {
    sum(fam$dev.resids(response[valid], mu[valid], n[valid]))
  }
  total <- deviance(mu)
  for (iteration in seq_len(max_iterations)) {
    w <- n * fam$mu.eta(eta)^2 / fam$variance(mu)
    z <- eta + (response - mu) / fam$mu.eta(eta)
    coefficients <- array(NaN, c(n_rows, n_cols, p + 1))
    unscaled <- array(NaN, c(n_rows, n_cols, p + 1))
    for (i in seq_len(n_rows)) {
      for (j in seq_len(n_cols)) {
        rows <- max(1, i - radius):min(n_rows, i + radius)
        cols <- max(1, j - radius):min(n_cols, j + radius)
        cells <- as.matrix(expand.grid(r = rows, c = cols))
        cells <- cells[valid[cells], , drop = FALSE]
        distance <- pmax(abs(cells[, 1] - i), abs(cells[, 2] - j))
        weight <- kernel_weight(distance) * w[cells]
        if (sum(weight > 0) < p + 1) next
        design <- cbind(1, vapply(x, function(g) g[cells], numeric(nrow(cells))))
        fit <- stats::lm.wfit(design, z[cells], weight)
        if (fit$rank < p + 1) next
        coefficients[i, j, ] <- fit$coefficients
        unscaled[i, j, ] <- diag(chol2inv(qr.R(fit$qr)))
      }
    }
    new_eta <- coefficients[, , 1] + Reduce(`+`, Map(function(k) {
      coefficients[, , k + 1] * x[[k]]
    }, seq_len(p)))
    refitted <- valid & is.finite(new_eta)
    eta[refitted] <- new_eta[refitted]
    mu <- fam$linkinv(eta)
    previous <- total
    total <- deviance(mu)
    if (abs(total - previous) / (abs(total) + 0.1) < tolerance) break
  }
  list(coefficients = coefficients, std_error = sqrt(unscaled),
       iterations = iteration, total = total)
}

glm_fixture <- function(family, p, seed, n_rows = 9, n_cols = 8) {
  withr::local_seed(seed)
  n <- n_rows * n_cols
  x <- lapply(seq_len(p), function(k) matrix(stats::rnorm(n), n_rows, n_cols))
  names(x) <- paste0("x", seq_len(p))
  eta <- 0.5 + 0.4 * x[[1]] * (1 + col(x[[1]]) / n_cols)
  trials <- matrix(sample(3:8, n, replace = TRUE), n_rows, n_cols)
  y <- if (family == "poisson") {
    matrix(stats::rpois(n, exp(1 + eta / 2)), n_rows, n_cols)
  } else {
    matrix(stats::rbinom(n, trials, stats::plogis(eta - 0.5)), n_rows, n_cols)
  }
  y[sample.int(n, round(0.1 * n))] <- NA
  list(y = y, x = x, trials = trials)
}

test_that("window_glm() equals the loop written out with lm.wfit()", {
  kernels <- list(box = NULL, rings = window_kernel(c(1, 2), c(1, 0.4)))
  cases <- expand.grid(family = c("poisson", "binomial"), p = 1:2,
                       kernel = names(kernels), stringsAsFactors = FALSE)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- paste(names(cs), cs, sep = "=", collapse = " ")
    g <- glm_fixture(cs$family, cs$p, seed = k)
    kernel <- kernels[[cs$kernel]]
    kernel_weight <- if (is.null(kernel)) {
      function(d) rep(1, length(d))
    } else {
      function(d) kernel$heights[findInterval(d, kernel$radii, left.open = TRUE) + 1]
    }
    args <- list(list(y = g$y), g$x, family = cs$family, radius = 2,
                 n_threads = 2)
    if (cs$family == "binomial") args$trials <- g$trials
    if (!is.null(kernel)) args$weights <- kernel
    fit <- do.call(window_glm, args)
    expected <- brute_window_glm(g$y, g$x, cs$family, g$trials,
                                 kernel_weight, 2)
    expect_true(fit$converged, info = label)
    expect_identical(fit$iterations, expected$iterations, info = label)
    expect_equal(fit$total_deviance, expected$total, tolerance = 1e-10,
                 info = label)
    for (term in seq_len(cs$p + 1)) {
      expect_equal(fit$coefficients[[term]], expected$coefficients[, , term],
                   tolerance = 1e-10, info = paste(label, "term", term))
      expect_equal(fit$std_error[[term]], expected$std_error[, , term],
                   tolerance = 1e-10, info = paste(label, "term", term))
    }
    expect_equal(predict(fit, type = "link"), fit$linear_predictor)
    expect_equal(predict(fit, g$x), fit$fitted, tolerance = 1e-12,
                 info = label)
  }
})

test_that("a single-iteration Poisson window fit equals glm.fit() started alike", {
  # With every count equal inside a window of the whole grid, the loop is
  # glm.fit()'s own on the grid: compare the global window with glm().
  g <- glm_fixture("poisson", 1, seed = 40, n_rows = 5, n_cols = 6)
  fit <- window_glm(list(y = g$y), g$x, radius = 10, n_threads = 1)
  cells <- is.finite(g$y)
  reference <- stats::glm(g$y[cells] ~ g$x$x1[cells], family = stats::poisson())
  expect_equal(
    unname(c(fit$coefficients$intercept[1, 1], fit$coefficients$x1[1, 1])),
    unname(stats::coef(reference)), tolerance = 1e-8
  )
  expect_equal(
    unname(c(fit$std_error$intercept[1, 1], fit$std_error$x1[1, 1])),
    unname(sqrt(diag(stats::vcov(reference)))), tolerance = 1e-6
  )
})

test_that("windows of all zeros or all successes are NaN and counted", {
  g <- glm_fixture("binomial", 1, seed = 3)
  y <- g$y
  y[1:3, 1:3] <- 0
  y[7:9, 6:8] <- g$trials[7:9, 6:8]
  fit <- window_glm(list(y = y), g$x, family = "binomial", trials = g$trials,
                    radius = 1, n_threads = 1)
  expect_true(is.nan(fit$coefficients$intercept[2, 2]))
  expect_true(is.nan(fit$coefficients$x1[8, 7]))
  expect_gte(fit$separated, 2)
  expect_false(is.nan(fit$coefficients$intercept[5, 4]))
  expect_output(print(fit), "no finite fit")
})

test_that("bad responses and trials are classed errors naming the argument", {
  g <- glm_fixture("binomial", 1, seed = 5)
  negative <- g$y
  negative[4] <- -1
  fractional <- g$y
  fractional[6] <- 0.5
  too_many <- g$y
  too_many[2] <- 100
  zero_trials <- g$trials
  zero_trials[3] <- 0
  cases <- list(
    list(y = negative, family = "poisson", what = "negative count"),
    list(y = fractional, family = "poisson", what = "fractional count"),
    list(y = too_many, family = "binomial", trials = g$trials,
         what = "successes above trials"),
    list(y = g$y, family = "binomial", trials = zero_trials,
         what = "zero trials"),
    list(y = g$y, family = "binomial", trials = g$trials[-1, ],
         what = "trials of another shape")
  )
  for (cs in cases) {
    args <- list(list(y = cs$y), g$x, family = cs$family, n_threads = 1)
    if (!is.null(cs$trials)) args$trials <- cs$trials
    expect_error(do.call(window_glm, args),
      class = "quillmar_error_glm_response", info = cs$what
    )
    expect_error(do.call(window_glm, args), "`responses`|`trials`",
      info = cs$what
    )
  }
  expect_error(window_glm(list(y = g$y), g$x, family = "gamma"),
    class = "rlang_error"
  )
})
