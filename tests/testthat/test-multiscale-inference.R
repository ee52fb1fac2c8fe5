# Inference of multiscale fits from probes, against the exact hat-matrix shares of a dense solve.

test_that("probe estimates meet the exact hat-matrix shares", {
  grids <- multiscale_field(n_rows = 12, n_cols = 10, holes = 5)
  radii <- c("(Intercept)" = 3, x1 = 1, x2 = 2)
  fit <- window_regression_multiscale(grids$responses, grids$predictors,
    radii = radii, tol = 1e-10, max_iter = 2000, inference = TRUE,
    probes = 400, seed = 7, n_threads = 1)
  exact <- ref_hat_shares(grids$responses, grids$predictors, radii)
  inference <- fit$inference$y
  traces <- vapply(exact$r, function(r) sum(diag(r)), numeric(1))
  for (term in names(traces)) {
    expect_lte(abs(inference$enp[[term]] - traces[[term]]),
      4 * inference$enp_se[[term]], label = term)
  }
  # Per-cell standard errors, with the exact residual degrees of freedom.
  residuals <- fit$residuals$y[exact$valid]
  sigma <- sqrt(sum(residuals^2) / (length(residuals) - sum(traces)))
  for (term in names(exact$c)) {
    expected <- sigma * sqrt(rowSums(exact$c[[term]]^2))
    ratio <- as.vector(inference$std_error[[term]]) / expected
    expect_lt(abs(stats::median(ratio, na.rm = TRUE) - 1), 0.1, label = term)
  }
  expect_equal(inference$aicc,
    aicc_score(sum(residuals^2), length(residuals), sum(inference$enp)))
  expect_equal(inference$t_value$x1, fit$slope$y$x1 / inference$std_error$x1)

  # Reproducible with a seed, and the caller's random numbers untouched.
  set.seed(1)
  before <- stats::runif(1)
  set.seed(1)
  again <- window_regression_multiscale(grids$responses, grids$predictors,
    radii = radii, tol = 1e-10, max_iter = 2000, inference = TRUE,
    probes = 5, seed = 7, n_threads = 1)
  expect_identical(stats::runif(1), before)
  twice <- window_regression_multiscale(grids$responses, grids$predictors,
    radii = radii, tol = 1e-10, max_iter = 2000, inference = TRUE,
    probes = 5, seed = 7, n_threads = 1)
  expect_identical(again$inference, twice$inference)
})

test_that("windows covering the grid give the global lm() standard errors", {
  grids <- multiscale_field(n_rows = 9, n_cols = 8, holes = 3)
  radii <- c("(Intercept)" = 10, x1 = 10, x2 = 10)
  fit <- window_regression_multiscale(grids$responses, grids$predictors,
    radii = radii, tol = 1e-12, max_iter = 5000, inference = TRUE,
    probes = 400, seed = 3, n_threads = 1)
  model <- stats::lm(as.vector(grids$responses$y) ~
    as.vector(grids$predictors$x1) + as.vector(grids$predictors$x2))
  expected <- summary(model)$coefficients[, "Std. Error"]
  inference <- fit$inference$y
  expect_lte(abs(sum(inference$enp) - 3), 4 * sqrt(sum(inference$enp_se^2)))
  got <- vapply(inference$std_error, function(se) se[1, 1], numeric(1))
  expect_equal(unname(got), unname(expected), tolerance = 0.15)
})

test_that("summary() gives each term's enp and adjusted level", {
  grids <- multiscale_field()
  fit <- window_regression_multiscale(grids$responses, grids$predictors,
    radii = c("(Intercept)" = 4, x1 = 1, x2 = 8), inference = TRUE,
    probes = 10, seed = 1, n_threads = 1)
  terms <- summary(fit)$inference
  expect_identical(terms$term, c("(Intercept)", "x1", "x2"))
  expect_equal(terms$enp, unname(fit$inference$y$enp))
  expect_equal(terms$adjusted_level, 0.05 / pmax(terms$enp, 1))
  share <- mean(fit$inference$y$p_value$x1 < terms$adjusted_level[[2]],
    na.rm = TRUE)
  expect_equal(terms$share_significant[[2]], share)
  expect_output(print(summary(fit)), "adjusted")
  bad <- list(
    list(args = list(probes = 0), arg = "probes"),
    list(args = list(probes = 2.5), arg = "probes"),
    list(args = list(seed = "a"), arg = "seed"),
    list(args = list(seed = c(1, 2)), arg = "seed"),
    list(args = list(seed = 1.5), arg = "seed"),
    list(args = list(inference = NA), arg = "inference")
  )
  for (cs in bad) {
    args <- utils::modifyList(list(inference = TRUE), cs$args)
    expect_error(do.call(window_regression_multiscale,
      c(list(grids$responses, grids$predictors), args)),
      class = "quillmar_error_argument", regexp = cs$arg, fixed = TRUE,
      info = cs$arg)
  }

  # Raster results carry the same inference in layers and record, into a
  # file and back.
  skip_if_not_installed("terra")
  raster <- grids_to_raster(c(grids$responses, grids$predictors))
  file <- withr::local_tempfile(fileext = ".tif")
  on_raster <- window_regression_multiscale(y ~ x1 + x2, data = raster,
    radii = c("(Intercept)" = 4, x1 = 1, x2 = 8), inference = TRUE,
    probes = 10, seed = 1, n_threads = 1, filename = file)
  expect_true("y_p_value_x1" %in% names(on_raster))
  expect_equal(terra::as.matrix(on_raster[["y_std_error_x1"]], wide = TRUE),
    fit$inference$y$std_error$x1, ignore_attr = TRUE)
  expect_equal(summary(on_raster)$inference, summary(fit)$inference)
  again <- as_window_fit(terra::rast(file))
  expect_identical(again@settings, on_raster@settings)
  expect_equal(summary(again)$inference, summary(fit)$inference)
})

test_that("inference that cannot be true is NaN, with a warning that says why", {
  withr::local_seed(9)
  residuals <- matrix(stats::rnorm(20), 4, 5)
  coefficients <- list(`(Intercept)` = matrix(1, 4, 5), x = matrix(2, 4, 5))
  shares_with <- function(enp, converged = TRUE) {
    list(
      enp = stats::setNames(enp, c("(Intercept)", "x")),
      enp_se = c(`(Intercept)` = 0.1, x = 0.1),
      coefficient_rms = lapply(coefficients, function(b) b * 0 + 0.5),
      converged = converged
    )
  }
  cases <- list(
    list(enp = c(3, 2), converged = TRUE, nan_enp = c(FALSE, FALSE),
      why = NULL, label = "possible"),
    list(enp = c(3, -0.5), converged = TRUE, nan_enp = c(FALSE, TRUE),
      why = "`x` \\(-0.5\\) lies outside \\[0, n = 20\\]",
      label = "negative"),
    list(enp = c(21, 2), converged = TRUE, nan_enp = c(TRUE, FALSE),
      why = "`\\(Intercept\\)` \\(21\\) lies outside", label = "above n"),
    list(enp = c(12, 8), converged = TRUE, nan_enp = c(FALSE, FALSE),
      why = "sum to 20 of n = 20 valid cells", label = "no residual df"),
    list(enp = c(3, 2), converged = FALSE, nan_enp = c(TRUE, TRUE),
      why = "some probes did not reach", label = "probes not converged")
  )
  for (cs in cases) {
    inference <- multiscale_inference(coefficients, residuals,
      shares_with(cs$enp, cs$converged))
    expect_identical(unname(is.nan(inference$enp)), cs$nan_enp,
      info = cs$label)
    expect_equal(unname(inference$enp[!cs$nan_enp]), cs$enp[!cs$nan_enp],
      info = cs$label)
    available <- is.null(cs$why)
    for (element in c("df", "sigma", "aicc")) {
      expect_identical(is.nan(inference[[element]]), !available,
        info = paste(cs$label, element))
    }
    for (element in c("std_error", "t_value", "p_value")) {
      values <- unlist(inference[[element]])
      expect_true(if (available) all(is.finite(values)) else
        all(is.nan(values)), info = paste(cs$label, element))
    }
    if (available) {
      expect_no_warning(warn_inference_unavailable(list(y = inference),
        1e-7, 200))
    } else {
      expect_warning(warn_inference_unavailable(list(y = inference),
        1e-7, 200), class = "quillmar_warning_inference_unavailable",
        regexp = cs$why, info = cs$label)
    }
  }

  # Probes that stop short: the fit says so, and its inference is NaN.
  grids <- multiscale_field(n_rows = 10, n_cols = 9)
  classes <- character(0)
  fit <- withCallingHandlers(
    window_regression_multiscale(grids$responses, grids$predictors,
      radii = c("(Intercept)" = 3, x1 = 1, x2 = 2), max_iter = 3,
      inference = TRUE, probes = 3, seed = 1, n_threads = 1),
    warning = function(w) {
      classes <<- c(classes, class(w)[[1]])
      invokeRestart("muffleWarning")
    })
  expect_true("quillmar_warning_inference_unavailable" %in% classes)
  expect_true(all(is.nan(fit$inference$y$enp)))
  expect_null(fit$inference$y$unavailable)
  expect_output(print(summary(fit)), "NaN")
})
