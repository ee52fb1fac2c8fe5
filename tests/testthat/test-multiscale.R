# window_regression_multiscale(): backfitting against a brute-force plain-R reference.

test_that("window sums over valid cells equal sums by window loops", {
  withr::local_seed(11)
  field <- matrix(stats::rnorm(9 * 7, mean = 50), 9, 7)
  valid <- matrix(stats::runif(9 * 7) > 0.2, 9, 7)
  valid[1:3, 1:3] <- FALSE
  for (radius in c(0, 1, 2, 5, 20)) {
    frame <- radius_frame(valid, radius)
    sums <- window_sum(centred_table(field, valid), frame)
    windows <- ref_windows(valid, radius)
    expected <- vapply(windows, function(w) sum(field[w]), numeric(1))
    expect_equal(as.vector(sums), expected, tolerance = 1e-12,
      info = paste("radius", radius))
    expect_identical(as.vector(frame$count), as.numeric(lengths(windows)),
      info = paste("radius", radius))
    expect_true(all(sums[frame$count == 0] == 0), info = paste("radius", radius))
  }
})

test_that("aicc_score() is AIC plus the small-sample correction of lm()", {
  withr::local_seed(5)
  frame <- data.frame(x1 = stats::rnorm(20), x2 = stats::rnorm(20))
  frame$y <- 1 + frame$x1 + stats::rnorm(20)
  for (formula in list(y ~ 1, y ~ x1, y ~ x1 + x2)) {
    model <- stats::lm(formula, frame)
    k <- length(stats::coef(model))
    parameters <- attr(stats::logLik(model), "df")
    expected <- stats::AIC(model) +
      2 * parameters * (parameters + 1) / (20 - parameters - 1)
    expect_equal(aicc_score(stats::deviance(model), 20, k), expected,
      tolerance = 1e-12, info = deparse(formula))
  }
  expect_identical(aicc_score(c(1, 1), c(4, 10), c(2, 2))[[1]], Inf)
  expect_true(is.finite(aicc_score(c(1, 1), c(4, 10), c(2, 2))[[2]]))
})

test_that("fixed radii converge to the fixed point of the reference", {
  cases <- list(
    list(p = 1, radii = c(2, 1), seed = 1),
    list(p = 2, radii = c(3, 1, 2), seed = 2),
    list(p = 2, radii = c(1, 4, 2), seed = 3),
    list(p = 3, radii = c(2, 2, 3, 1), seed = 4)
  )
  for (cs in cases) {
    label <- sprintf("p=%d radii=%s", cs$p, paste(cs$radii, collapse = ","))
    grids <- withr::with_seed(cs$seed, {
      x <- lapply(seq_len(cs$p), function(j) {
        matrix(stats::rnorm(9 * 8, mean = j), 9, 8)
      })
      names(x) <- paste0("x", seq_len(cs$p))
      y <- lapply(1:2, function(r) {
        matrix(stats::rnorm(9 * 8, mean = r), 9, 8) + r * x[[1]]
      })
      names(y) <- c("y1", "y2")
      y$y1[c(3, 40)] <- NA
      x$x1[c(17, 18, 60)] <- NaN
      list(responses = y, predictors = x)
    })
    radii <- stats::setNames(cs$radii, c("(Intercept)", names(grids$predictors)))
    fit <- window_regression_multiscale(grids$responses, grids$predictors,
      radii = radii, tol = 1e-12, max_iter = 5000, n_threads = 1
    )
    reference <- ref_fixed_point(grids$responses, grids$predictors, radii)
    expect_true(all(fit$converged), info = label)
    for (response in names(grids$responses)) {
      info <- paste(label, response)
      expected <- reference[[response]]
      expect_equal(fit$intercept[[response]],
        expected$coefficients[["(Intercept)"]], tolerance = 1e-6, info = info)
      expect_equal(fit$slope[[response]], expected$coefficients[-1],
        tolerance = 1e-6, info = info)
      expect_equal(fit$fitted[[response]], expected$fitted, tolerance = 1e-6,
        info = info)
      expect_equal(fit$residuals[[response]], expected$residuals,
        tolerance = 1e-6, info = info)
      expect_identical(fit$radii[[response]],
        stats::setNames(as.integer(cs$radii), names(radii)), info = info)
    }
  }
})

test_that("windows covering the grid give the global lm() fit everywhere", {
  grids <- withr::with_seed(8, {
    x1 <- matrix(stats::rnorm(56, mean = 2), 8, 7)
    x2 <- matrix(stats::rnorm(56, mean = -1), 8, 7)
    y <- 3 + 0.5 * x1 - 2 * x2 + matrix(stats::rnorm(56), 8, 7)
    y[5] <- NA
    list(responses = list(y = y), predictors = list(x1 = x1, x2 = x2))
  })
  model <- stats::lm(as.vector(grids$responses$y) ~
    as.vector(grids$predictors$x1) + as.vector(grids$predictors$x2))
  for (radius in c(7, 30)) {
    fit <- window_regression_multiscale(grids$responses, grids$predictors,
      radii = c("(Intercept)" = radius, x1 = radius, x2 = radius),
      tol = 1e-13, max_iter = 5000, n_threads = 1
    )
    info <- paste("radius", radius)
    expect_equal(as.vector(fit$intercept$y), rep(unname(coef(model)[[1]]), 56),
      tolerance = 1e-8, info = info)
    expect_equal(as.vector(fit$slope$y$x1), rep(unname(coef(model)[[2]]), 56),
      tolerance = 1e-8, info = info)
    expect_equal(as.vector(fit$slope$y$x2), rep(unname(coef(model)[[3]]), 56),
      tolerance = 1e-8, info = info)
    expect_equal(fit$residuals$y[-5], unname(stats::residuals(model)),
      tolerance = 1e-8, info = info)
  }
})

test_that("radii chosen by AICc are those the reference chooses", {
  grids <- multiscale_field()
  candidates <- c(1, 2, 4, 8)
  # The reference's tol, which there bounds the last step and here the
  # distance from the fixed point.
  run <- with_edge_warnings(window_regression_multiscale(grids$responses,
    grids$predictors, candidates = candidates, tol = 1e-5, n_threads = 1
  ))
  fit <- run$value
  # Terms at the smallest and at the largest candidate, which does not
  # cover the grid, say so.
  expect_length(run$warnings, 3)
  expect_match(run$warnings[[1]],
    "term `\\(Intercept\\)` of `y` .* is 1, the smallest that can fit.*the term is over-fitted")
  expect_match(run$warnings[[2]],
    "term `x1` of `y` .* is 1, the smallest that can fit.*the term is over-fitted")
  # A term's warning speaks of the term, not of a window fit's predictors.
  expect_no_match(run$warnings, "predictors")
  expect_match(run$warnings[[3]], "term `x2` of `y` .* is the largest tried \\(8\\)")
  reference <- ref_backfit_select(grids$responses$y, grids$predictors,
    candidates)
  expect_identical(fit$radii$y, reference$radii)
  # Once the radii settle, acceleration reaches the plain sweeps' fixed
  # point in no more sweeps, though it stops nearer to it.
  expect_lte(fit$iterations[["y"]], reference$iterations)
  fixed_point <- ref_fixed_point(grids$responses, grids$predictors,
    reference$radii)$y
  expect_equal(fit$slope$y, fixed_point$coefficients[-1], tolerance = 1e-4)
  # The field's scales: a slope changing over a few cells, the others wide.
  expect_lte(fit$radii$y[["x1"]], 2)
  expect_gte(fit$radii$y[["x2"]], 4)
})

test_that("cells that are not valid get coefficients from their window", {
  grids <- multiscale_field(holes = 0)
  grids$responses$y[5:9, 5:9] <- NA
  fit <- window_regression_multiscale(grids$responses, grids$predictors,
    radii = c("(Intercept)" = 1, x1 = 1, x2 = 3), n_threads = 1
  )
  # The centre of the hole has no valid cell within radius 1 or 2.
  expect_true(is.nan(fit$intercept$y[7, 7]))
  expect_true(is.nan(fit$slope$y$x1[7, 7]))
  expect_true(is.finite(fit$slope$y$x2[7, 7]))
  expect_true(is.finite(fit$intercept$y[5, 5]))
  expect_true(all(is.nan(fit$fitted$y[5:9, 5:9])))
  expect_true(all(is.nan(fit$residuals$y[5:9, 5:9])))
  expect_false(anyNA(fit$fitted$y[-(5:9), ]))
})

test_that("a predictor at its mean over a whole window has no slope there", {
  grids <- multiscale_field(holes = 0)
  # Backfitting centres predictors on their mean over the valid cells; a
  # block at that mean is 0 once centred.
  block <- row(grids$predictors$x1) <= 6 & col(grids$predictors$x1) <= 6
  grids$predictors$x1[block] <- mean(grids$predictors$x1[!block])
  fit <- window_regression_multiscale(grids$responses, grids$predictors,
    radii = c("(Intercept)" = 2, x1 = 1, x2 = 2), n_threads = 1,
    tol = 1e-10, max_iter = 2000
  )
  expect_true(all(is.nan(fit$slope$y$x1[1:5, 1:5])))
  expect_true(all(is.finite(fit$slope$y$x1[7:16, ])))
  expect_false(anyNA(fit$fitted$y))
  reference <- ref_fixed_point(grids$responses, grids$predictors,
    c("(Intercept)" = 2, x1 = 1, x2 = 2))
  expect_equal(fit$slope$y, reference$y$coefficients[-1], tolerance = 1e-6)
})

test_that("two threads give the result of one", {
  grids <- multiscale_field()
  fits <- lapply(1:2, function(threads) {
    with_edge_warnings(window_regression_multiscale(grids$responses,
      grids$predictors, candidates = c(1, 3, 6), n_threads = threads
    ))$value
  })
  expect_identical(fits[[1]], fits[[2]])
})

test_that("too few sweeps warn and still return the result", {
  grids <- multiscale_field()
  expect_warning(
    fit <- window_regression_multiscale(grids$responses, grids$predictors,
      radii = c("(Intercept)" = 4, x1 = 1, x2 = 8), max_iter = 2,
      n_threads = 1
    ),
    class = "quillmar_warning_not_converged"
  )
  expect_false(fit$converged[["y"]])
  expect_identical(fit$iterations[["y"]], 2L)
  expect_true(all(is.finite(fit$fitted$y[is.finite(grids$responses$y)])))
})

test_that("bad arguments are refused before any work, naming the argument", {
  grids <- multiscale_field()
  ok <- c("(Intercept)" = 1, x1 = 1, x2 = 2)
  cases <- list(
    list(args = list(radii = c("(Intercept)" = 1, x1 = 1)), arg = "radii",
      label = "a term missing"),
    list(args = list(radii = c(ok, x3 = 1)), arg = "radii",
      label = "an unknown term"),
    list(args = list(radii = c(ok, x1 = 2)), arg = "radii",
      label = "a term twice"),
    list(args = list(radii = c(1, 1, 2)), arg = "radii", label = "no names"),
    list(args = list(radii = replace(ok, 2, -1)), arg = "radii",
      label = "negative radius"),
    list(args = list(radii = replace(ok, 2, 1.5)), arg = "radii",
      label = "fractional radius"),
    list(args = list(radii = replace(ok, 2, NA)), arg = "radii",
      label = "NA radius"),
    list(args = list(candidates = c(1, 2.5)), arg = "candidates",
      label = "fractional candidate"),
    list(args = list(candidates = c(-1, 2)), arg = "candidates",
      label = "negative candidate"),
    list(args = list(candidates = "4"), arg = "candidates",
      label = "character candidate"),
    list(args = list(candidates = numeric(0)), arg = "candidates",
      label = "no candidate"),
    list(args = list(candidates = c(2, 2)), arg = "candidates",
      label = "repeated candidate"),
    list(args = list(radii = ok, candidates = c(1, 2)), arg = "radii",
      label = "radii and candidates"),
    list(args = list(tol = 0), arg = "tol", label = "zero tol"),
    list(args = list(tol = -1), arg = "tol", label = "negative tol"),
    list(args = list(tol = c(1e-5, 1e-6)), arg = "tol", label = "two tols"),
    list(args = list(max_iter = 0), arg = "max_iter", label = "zero max_iter"),
    list(args = list(max_iter = 2.5), arg = "max_iter",
      label = "fractional max_iter"),
    list(args = list(n_threads = -1), arg = "n_threads",
      label = "negative n_threads"),
    list(args = list(NULL, NULL, 1e-6), arg = "...",
      label = "unnamed tol in dots"),
    list(args = list(radii = ok, origin = "0"), arg = "origin",
      label = "character origin"),
    list(args = list(radii = ok, origin = 0), arg = "origin",
      label = "unnamed origin"),
    list(args = list(radii = ok, origin = c(x3 = 0)), arg = "origin",
      label = "origin of no predictor"),
    list(args = list(radii = ok, origin = c(x1 = NA)), arg = "origin",
      label = "NA origin"),
    list(args = list(radii = ok, origin = c(x1 = Inf)), arg = "origin",
      label = "infinite origin"),
    list(args = list(radii = ok, origin = c(x1 = 0, x1 = 1)), arg = "origin",
      label = "an origin twice")
  )
  for (cs in cases) {
    expect_error(
      do.call(window_regression_multiscale,
        c(list(grids$responses, grids$predictors), cs$args)),
      class = "quillmar_error_argument", regexp = cs$arg, fixed = TRUE,
      info = cs$label
    )
  }
  expect_error(
    window_regression_multiscale(grids$responses,
      list(`(Intercept)` = grids$predictors$x1)),
    class = "quillmar_error_argument"
  )
  nothing <- lapply(grids$responses, function(y) y * NA)
  expect_error(
    window_regression_multiscale(nothing, grids$predictors, radii = ok),
    class = "quillmar_error_no_finite_cells"
  )
})

test_that("the default candidates double up to the larger side", {
  expect_identical(doubling_radii(16), c(1L, 2L, 4L, 8L, 16L))
  expect_identical(doubling_radii(14), c(1L, 2L, 4L, 8L))
  expect_identical(doubling_radii(1), 1L)
  grids <- multiscale_field(n_rows = 9, n_cols = 5)
  fit <- window_regression_multiscale(grids$responses, grids$predictors,
    n_threads = 1)
  expect_identical(attr(fit, "candidates"), c(1L, 2L, 4L, 8L))
  expect_true(all(fit$radii$y %in% c(1L, 2L, 4L, 8L)))
})

test_that("formulas and SpatRasters give the numbers of matrices", {
  skip_if_not_installed("terra")
  grids <- multiscale_field()
  radii <- c("(Intercept)" = 4, x1 = 1, x2 = 8)
  fit <- window_regression_multiscale(grids$responses, grids$predictors,
    radii = radii, n_threads = 1)
  all_grids <- c(grids$responses, grids$predictors)
  by_formula <- window_regression_multiscale(y ~ x1 + x2, data = all_grids,
    radii = radii, n_threads = 1)
  expect_identical(by_formula, fit)

  raster <- grids_to_raster(all_grids)
  out <- window_regression_multiscale(raster[["y"]], raster[[c("x1", "x2")]],
    radii = radii, n_threads = 1)
  expect_s4_class(out, "SpatRaster")
  expect_identical(names(out), c("y_intercept", "y_slope_x1", "y_slope_x2",
    "y_fitted", "y_residual"))
  expected <- list(fit$intercept$y, fit$slope$y$x1, fit$slope$y$x2,
    fit$fitted$y, fit$residuals$y)
  for (k in seq_along(expected)) {
    expect_equal(terra::as.matrix(out[[k]], wide = TRUE), expected[[k]],
      ignore_attr = TRUE, info = names(out)[[k]])
  }
  expect_s4_class(out, "quillmar_raster_multiscale")
  expect_identical(out@settings$radii, fit$radii)
  by_data <- window_regression_multiscale(y ~ ., data = raster, radii = radii,
    n_threads = 1)
  expect_equal(terra::values(by_data), terra::values(out))
})

test_that("print, summary and plot report radii, sweeps and convergence", {
  grids <- multiscale_field()
  fit <- window_regression_multiscale(
    c(grids$responses, list(z = grids$responses$y * 2)), grids$predictors,
    radii = c("(Intercept)" = 4, x1 = 1, x2 = 8), n_threads = 1
  )
  printed <- utils::capture.output(print(fit))
  expect_match(printed, "(Intercept) = 4, x1 = 1, x2 = 8", fixed = TRUE,
    all = FALSE)
  expect_match(printed, "converged", fixed = TRUE, all = FALSE)

  summary <- summary(fit)
  expect_s3_class(summary, "summary.quillmar_multiscale")
  expect_identical(summary$radii$radius, rep(c(4L, 1L, 8L), 2))
  expect_identical(summary$radii$term, rep(c("(Intercept)", "x1", "x2"), 2))
  expect_identical(summary$sweeps$sweeps, unname(fit$iterations))
  slope_row <- summary$statistics[summary$statistics$response == "z" &
    summary$statistics$predictor %in% "x1", ]
  expect_equal(slope_row$max, max(fit$slope$z$x1, na.rm = TRUE))
  expect_output(print(summary), "Radius per term")

  withr::local_pdf(NULL)
  expect_invisible(plot(fit, response = "z"))
  expect_invisible(plot(fit, maps = c("slope", "residuals")))
  expect_error(plot(fit, response = 3), class = "quillmar_error_argument")
})

test_that("predictors no term can tell from the intercept are refused by name", {
  grids <- multiscale_field(holes = 0)
  ok <- c("(Intercept)" = 2, x1 = 1, x2 = 2)
  stripes <- matrix(rep(c(1, 5), length.out = 16), 16, 14)
  stripes[, c(4, 5, 9, 10)] <- NA
  cases <- list(
    list(x2 = matrix(3, 16, 14), radii = ok,
      class = "quillmar_error_predictor_constant", label = "constant"),
    list(x2 = replace(grids$predictors$x2, 1, 3), radii = replace(ok, 3, 0),
      class = "quillmar_error_predictor_constant", label = "radius 0"),
    list(x2 = 2 * grids$predictors$x1 + 1, radii = ok,
      class = "quillmar_error_predictors_collinear", label = "collinear")
  )
  for (cs in cases) {
    expect_error(
      window_regression_multiscale(grids$responses,
        list(x1 = grids$predictors$x1, x2 = cs$x2), radii = cs$radii),
      class = cs$class, regexp = "\"x2\"", info = cs$label
    )
  }
  # Constant within every window of radius 1 (blocks of columns parted by
  # holes wider than two windows' reach), not of radius 2.
  blocks <- matrix(rep(c(1, 1, 1, 0, 0, 2, 2, 2, 0, 0, 3, 3, 3, 3), each = 16),
    16, 14)
  blocks[, c(4, 5, 9, 10)] <- NA
  expect_true(constant_in_windows(blocks, is.finite(blocks), 1))
  expect_false(constant_in_windows(blocks, is.finite(blocks), 2))
  expect_error(
    window_regression_multiscale(grids$responses,
      list(x1 = grids$predictors$x1, x2 = blocks), candidates = c(0, 1)),
    class = "quillmar_error_predictor_constant", regexp = "every window"
  )
  # One cell is constant everywhere.
  expect_error(
    window_regression_multiscale(list(y = matrix(1)), list(x = matrix(2)),
      radii = c("(Intercept)" = 1, x = 1)),
    class = "quillmar_error_predictor_constant"
  )
})

test_that("window_extreme() finds the extreme within reach by brute force", {
  withr::local_seed(4)
  x <- matrix(stats::rnorm(11 * 6), 11, 6)
  for (reach in c(1, 2, 3, 7, 30)) {
    expected <- vapply(seq_len(11), function(i) {
      rows <- max(1, i - reach):min(11, i + reach)
      apply(x[rows, , drop = FALSE], 2, max)
    }, numeric(6))
    expect_identical(window_extreme(x, reach, max), t(expected),
      info = paste("reach", reach))
  }
})

test_that("huge and tiny units fit as plain ones, with no warning", {
  grids <- multiscale_field()
  radii <- c("(Intercept)" = 4, x1 = 1, x2 = 8)
  fit <- window_regression_multiscale(grids$responses, grids$predictors,
    radii = radii, n_threads = 1)
  for (factor in c(1e200, 1e-200)) {
    scaled <- expect_no_warning(window_regression_multiscale(
      lapply(grids$responses, `*`, factor), grids$predictors,
      radii = radii, n_threads = 1))
    expect_equal(scaled$slope$y$x1 / factor, fit$slope$y$x1,
      tolerance = 1e-9, info = format(factor))
    expect_equal(scaled$fitted$y / factor, fit$fitted$y, tolerance = 1e-9,
      info = format(factor))
  }
  near_limit <- expect_no_warning(window_regression_multiscale(
    grids$responses, lapply(grids$predictors, `*`, 1e200), radii = radii,
    n_threads = 1))
  expect_equal(near_limit$slope$y$x1 * 1e200, fit$slope$y$x1,
    tolerance = 1e-9)
  # Shifting a predictor's origin changes the intercept only.
  shifted <- window_regression_multiscale(grids$responses,
    list(x1 = grids$predictors$x1 + 100, x2 = grids$predictors$x2),
    radii = radii, n_threads = 1)
  expect_equal(shifted$slope, fit$slope, tolerance = 1e-8)
  expect_equal(shifted$fitted, fit$fitted, tolerance = 1e-8)
})

test_that("a start fit that fits nothing gives no warning", {
  # Windows of radius 1 at the start hold too few cells for the start's
  # window fit with three predictors; backfitting does not need them.
  grids <- multiscale_field(n_rows = 2, n_cols = 2, holes = 0)
  grids$predictors$x3 <- matrix(c(0.3, -1, 2, 0.1), 2, 2)
  expect_warning(
    suppressWarnings(
      window_regression(grids$responses, grids$predictors, radius = 1),
      classes = "quillmar_warning_global_window"
    ),
    class = "quillmar_warning_no_fit"
  )
  fit <- expect_no_warning(window_regression_multiscale(grids$responses,
    grids$predictors, radii = c("(Intercept)" = 1, x1 = 1, x2 = 1, x3 = 1),
    n_threads = 1))
  expect_true(all(is.finite(fit$fitted$y)))
})

test_that("origins given are those of the reference's fixed point, and recorded", {
  grids <- multiscale_field()
  radii <- c("(Intercept)" = 3, x1 = 1, x2 = 4)
  valid <- Reduce(`&`, lapply(c(grids$responses, grids$predictors),
    is.finite))
  means <- vapply(grids$predictors, function(x) mean(x[valid]), numeric(1))
  # Origins far from a predictor's values cannot separate it.
  cases <- list(
    list(origin = NULL, concurvity = FALSE, label = "means"),
    list(origin = c(x1 = 0), concurvity = FALSE, label = "x1 from 0"),
    list(origin = c(x2 = 4, x1 = -2), concurvity = TRUE,
      label = "both, out of order")
  )
  for (cs in cases) {
    warned <- FALSE
    fit <- withCallingHandlers(
      window_regression_multiscale(grids$responses, grids$predictors,
        radii = radii, origin = cs$origin, n_threads = 1),
      quillmar_warning_concurvity = function(w) {
        warned <<- TRUE
        invokeRestart("muffleWarning")
      })
    expect_identical(warned, cs$concurvity, info = cs$label)
    reference <- ref_fixed_point(grids$responses, grids$predictors, radii,
      origin = cs$origin)$y
    expect_true(fit$converged[["y"]], info = cs$label)
    expect_equal(fit$slope$y, reference$coefficients[-1], tolerance = 1e-6,
      info = cs$label)
    expect_equal(fit$intercept$y, reference$coefficients[[1]],
      tolerance = 1e-6, info = cs$label)
    expect_equal(fit$fitted$y, reference$fitted, tolerance = 1e-6,
      info = cs$label)
    expected <- means
    expected[names(cs$origin)] <- cs$origin
    expect_equal(attr(fit, "origin"), expected, info = cs$label)
    expect_identical(attr(fit, "origin_given"),
      stats::setNames(names(means) %in% names(cs$origin), names(means)),
      info = cs$label)
  }
  # An origin moves the split between slope and intercept, so the slope
  # differs where windows are short of separating them.
  from_zero <- window_regression_multiscale(grids$responses,
    grids$predictors, radii = radii, origin = c(x1 = 0), n_threads = 1)
  default <- window_regression_multiscale(grids$responses, grids$predictors,
    radii = radii, n_threads = 1)
  expect_gt(max(abs(from_zero$slope$y$x1 - default$slope$y$x1)), 1e-3)
  expect_output(print(from_zero), "x1 0 \\(given\\)")
})

test_that("terms their windows cannot tell from the intercept are found, left out of the choice, and warned of", {
  grids <- withr::with_seed(21, {
    n_rows <- 12
    n_cols <- 10
    i <- row(matrix(0, n_rows, n_cols))
    # far: spread 1 around 20; trend: the row number, nearly constant
    # across a narrow window far from the middle row.
    far <- matrix(stats::rnorm(n_rows * n_cols, mean = 20), n_rows)
    trend <- i + matrix(stats::rnorm(n_rows * n_cols, sd = 0.01), n_rows)
    y <- 1 + 0.5 * far - 0.3 * trend +
      matrix(stats::rnorm(n_rows * n_cols, sd = 0.2), n_rows)
    y[c(5, 40)] <- NA
    list(responses = list(y = y), predictors = list(far = far, trend = trend))
  })
  valid <- Reduce(`&`, lapply(c(grids$responses, grids$predictors),
    is.finite))
  origin_of <- function(name, origin) {
    if (name %in% names(origin)) origin[[name]] else
      mean(grids$predictors[[name]][valid])
  }
  radii <- c("(Intercept)" = 2, far = 1, trend = 1)
  cases <- list(
    list(origin = NULL, warned = "trend", label = "means"),
    list(origin = c(far = 0), warned = c("far", "trend"),
      label = "far from 0"),
    list(origin = c(trend = 6.5, far = 20), warned = "trend",
      label = "near the middle")
  )
  for (cs in cases) {
    caught <- NULL
    fit <- withCallingHandlers(
      window_regression_multiscale(grids$responses, grids$predictors,
        radii = radii, origin = cs$origin, n_threads = 1),
      quillmar_warning_concurvity = function(w) {
        caught <<- conditionMessage(w)
        invokeRestart("muffleWarning")
      })
    shares <- vapply(c("far", "trend"), function(name) {
      ref_inseparable_share(grids$predictors[[name]], valid, radii[[name]],
        origin_of(name, cs$origin))
    }, numeric(1))
    table <- summary(fit)$radii
    expect_equal(table$concurvity, unname(c(NA, shares)), info = cs$label)
    expect_identical(table$separable, unname(c(NA, shares <= 0.5)),
      info = cs$label)
    expect_identical(names(shares)[shares > 0.5], cs$warned, info = cs$label)
    for (term in c("far", "trend")) {
      if (term %in% cs$warned) {
        expect_match(caught, paste0("`", term, "`"), info = cs$label)
      } else {
        expect_no_match(if (is.null(caught)) "" else caught,
          paste0("`", term, "`"),
          info = cs$label)
      }
    }
    if (length(cs$warned) > 0) {
      expect_match(caught, "window_regression()", fixed = TRUE)
      expect_match(caught, "origin =", fixed = TRUE)
      expect_match(caught, "coordinates", fixed = TRUE)
    }
  }

  # Choosing radii, those that cannot separate a term are not offered to
  # it; a term that none separates keeps the nearest and warns.
  candidates <- c(1, 2, 4, 8)
  shares <- vapply(candidates, function(radius) {
    ref_inseparable_share(grids$predictors$trend, valid, radius,
      origin_of("trend", NULL))
  }, numeric(1))
  expect_true(any(shares > 0.5) && any(shares <= 0.5))
  fit <- suppressWarnings(window_regression_multiscale(grids$responses,
    grids$predictors, candidates = candidates, n_threads = 1),
    classes = "quillmar_warning_radius_at_edge")
  expect_identical(attr(fit, "excluded")$trend,
    as.integer(candidates[shares > 0.5]))
  expect_false(fit$radii$y[["trend"]] %in% candidates[shares > 0.5])
  expect_identical(attr(fit, "excluded")$far, integer(0))
  expect_output(print(fit), "not offered .*trend: 1")
  expect_output(print(summary(fit)), "Radii not offered.*trend: 1")

  expect_warning(
    fit <- suppressWarnings(window_regression_multiscale(grids$responses,
      grids$predictors, candidates = c(1, 2), origin = c(far = 0),
      n_threads = 1), classes = "quillmar_warning_radius_at_edge"),
    class = "quillmar_warning_concurvity", regexp = "`far`"
  )
  far_shares <- vapply(c(1, 2), function(radius) {
    ref_inseparable_share(grids$predictors$far, valid, radius, 0)
  }, numeric(1))
  expect_identical(fit$radii$y[["far"]],
    c(1L, 2L)[which.min(far_shares)])
})
