# Slope inference of window_regression(): against summary(lm()) per window, NaN rules, layers.

test_that("standard errors, t- and p-values match summary(lm()) at edge and interior cells", {
  cases <- data.frame(
    n_rows = c(8, 7, 9, 6, 10, 7, 8, 12),
    n_cols = c(9, 8, 6, 7, 5, 9, 8, 11),
    p = c(1, 1, 2, 2, 3, 4, 3, 4),
    m = c(1, 2, 1, 2, 2, 1, 1, 2),
    radius = c(1, 2, 2, 1, 2, 2, 3, 3),
    min_residual_df = c(1, 0, 1, 2, 0, 1, 1, 0),
    na_share = c(0.1, 0.2, 0.15, 0, 0.1, 0.2, 0.3, 0.25)
  )
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- paste(names(cs), cs, sep = "=", collapse = " ")
    grids <- random_grids(cs$n_rows, cs$n_cols, cs$p, cs$m, cs$na_share, seed = 10 + k)
    fit <- inference_fit(grids, cs$radius, min_residual_df = cs$min_residual_df)
    compared <- 0
    for (cell in edge_and_random_cells(cs$n_rows, cs$n_cols, 12, seed = k)) {
      i <- cell[[1]]
      c <- cell[[2]]
      frame <- window_frame(grids, i, c, cs$radius, cs$min_residual_df)
      if (is.null(frame)) next
      compared <- compared + 1
      where <- paste(label, "cell", i, c)
      for (r in seq_len(cs$m)) {
        expected <- lm_slope_table(frame, r, cs$p)
        for (j in seq_len(cs$p)) {
          got <- c(
            fit$std_error[[r]][[j]][i, c], fit$t_value[[r]][[j]][i, c],
            fit$p_value[[r]][[j]][i, c]
          )
          expect_equal(got, unname(expected[j, ]),
            tolerance = 1e-8, info = paste(where, "response", r, "predictor", j)
          )
        }
      }
      for (j in seq_len(cs$p)) {
        expect_equal(fit$vif[[j]][i, c], lm_vif(frame, j, cs$p),
          tolerance = 1e-8, info = paste(where, "vif", j)
        )
      }
    }
    expect_gt(compared, 8)
  }
})

test_that("new outputs are NaN exactly where the main fit has no value", {
  cases <- list(
    list(p = 1, m = 1, radius = 1, min_residual_df = 0, min_variance = 0),
    list(p = 2, m = 2, radius = 1, min_residual_df = 0, min_variance = 0),
    list(p = 3, m = 1, radius = 2, min_residual_df = 1, min_variance = 0.5),
    list(p = 1, m = 2, radius = 2, min_residual_df = 2, min_variance = 0.8)
  )
  for (cs in cases) {
    label <- paste(names(cs), cs, sep = "=", collapse = " ")
    grids <- random_grids(9, 7, cs$p, cs$m, na_share = 0.3, seed = cs$p + cs$m)
    fit <- inference_fit(grids, cs$radius,
      min_residual_df = cs$min_residual_df, min_variance = cs$min_variance
    )
    unfitted <- is.nan(fit$intercept[[1]])
    expect_true(any(unfitted), info = label)
    for (j in seq_len(cs$p)) {
      expect_identical(is.nan(fit$vif[[j]]), unfitted, info = label)
      for (r in seq_len(cs$m)) {
        no_sd <- is.nan(fit$residual_sd[[r]])
        for (name in c("std_error", "t_value", "p_value")) {
          expect_identical(is.nan(fit[[name]][[r]][[j]]), no_sd,
            info = paste(label, name, r, j)
          )
        }
      }
    }
  }
})

# Noise with the windows that have nothing to test: `kind` "plane" makes
# the response an exact plane in rows 1-5, columns 1-5 (with holes, so that
# some windows hold 4 cells for 3 coefficients) among noise `offset` away;
# "flat" makes it hold one value there; "no_df" leaves windows of exactly
# p + 1 valid cells (a lattice of holes in rows and columns 1-7).
untestable_grids <- function(kind, p, offset, seed) {
  withr::with_seed(seed, {
    n <- 11
    x <- replicate(p, matrix(rnorm(n * n, sd = 2), n), simplify = FALSE)
    y <- offset + matrix(rnorm(n * n), n)
    block <- 1:5
    plane <- 0.7 + Reduce(`+`, Map(function(b, g) b * g, c(1.3, -2.9)[seq_len(p)], x))
    if (kind == "plane") y[block, block] <- plane[block, block]
    if (kind == "flat") y[block, block] <- 0.3
    if (kind != "no_df") {
      y[2, 2] <- y[1, 3] <- y[4, 1] <- NA
    } else {
      # Valid cells at odd rows and columns, and at (2, 2), (2, 6), (6, 2),
      # (6, 6): windows of 2 and of 3 valid cells.
      keep <- (row(y) %% 2 == 1 & col(y) %% 2 == 1) |
        (row(y) %% 4 == 2 & col(y) %% 4 == 2)
      y[1:7, 1:7][!keep[1:7, 1:7]] <- NA
    }
    list(responses = list(y), predictors = x)
  })
}

test_that("windows with an exact fit or no residual degree of freedom get no test", {
  cases <- expand.grid(
    kind = c("plane", "flat", "no_df"), p = 1:2, offset = c(0, 4e4),
    stringsAsFactors = FALSE
  )
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- paste(names(cs), cs, sep = "=", collapse = " ")
    grids <- untestable_grids(cs$kind, cs$p, cs$offset, seed = k)
    min_df <- if (cs$kind == "no_df") 0 else 1
    fit <- inference_fit(grids, 1, min_residual_df = min_df, p_adjust = "holm")
    intervals <- confint(fit)
    untested <- 0
    for (cell in asplit(which(!is.nan(fit$intercept[[1]]), arr.ind = TRUE), 1)) {
      i <- cell[[1]]
      c <- cell[[2]]
      rows <- window_index(i, 11, 1)
      cols <- window_index(c, 11, 1)
      take <- function(g) as.vector(g[rows, cols])
      frame <- stats::setNames(
        data.frame(lapply(c(grids$responses, grids$predictors), take)),
        c("y1", paste0("x", seq_len(cs$p)))
      )
      model <- stats::lm(
        stats::reformulate(paste0("x", seq_len(cs$p)), "y1"), data = frame
      )
      no_df <- fit$n_valid[i, c] == cs$p + 1
      # Windows inside the block of the plane or the single value.
      exact <- cs$kind != "no_df" && max(rows) <= 5 && max(cols) <= 5
      where <- paste(label, "cell", i, c)
      if (!(no_df || exact)) next
      untested <- untested + 1
      lm_table <- suppressWarnings(stats::coef(summary(model)))
      for (j in seq_len(cs$p)) {
        got <- c(
          fit$std_error[[1]][[j]][i, c], fit$t_value[[1]][[j]][i, c],
          fit$p_value[[1]][[j]][i, c], intervals$lower[[1]][[j]][i, c],
          intervals$upper[[1]][[j]][i, c]
        )
        expect_true(all(is.nan(got)), info = paste(where, "predictor", j))
      }
      # lm() has no test here either: NaN without residual degrees of
      # freedom; for an exact plane or a response that holds one value a
      # residual spread of rounding ("essentially perfect fit"), over which
      # its t-values are 0 / 0 or rounding.
      if (no_df) {
        expect_true(all(is.nan(lm_table[-1, 3])), info = where)
      } else {
        expect_lt(stats::sigma(model), 1e-9 * (1 + cs$offset), label = where)
      }
    }
    expect_gt(untested, 2)
    # Noise windows keep their tests, and only tested cells count.
    tested <- !is.nan(fit$p_value[[1]][[1]])
    noise <- !is.nan(fit$intercept[[1]]) & fit$n_valid > cs$p + 1 &
      (row(tested) > 6 | col(tested) > 6)
    expect_true(all(tested[noise]), info = label)
    share <- summary(fit)$significant$share[[1]]
    fitted <- !is.nan(fit$intercept[[1]])
    expect_equal(share, mean(tested[fitted] & fit$p_value[[1]][[1]][fitted] < 0.05),
                 info = label)
  }
})

test_that("one predictor that follows the auxiliary code still gets exact standard errors", {
  # A predictor that is an affine function of the scrambled code defeats the
  # first auxiliary fit everywhere; one that takes two values defeats the
  # second wherever it is affine in the squared code. Both must still match.
  shape <- c(7, 8)
  code <- quillmar:::window_distinct_code(shape, 1)
  y <- withr::with_seed(3, matrix(rnorm(56), 7))
  cases <- list(
    affine_in_code = 3 * code - 1,
    two_values = (row(code) + col(code)) %% 2 + 0.5,
    affine_in_square = 2 * code^2 + 4
  )
  for (name in names(cases)) {
    grids <- list(responses = list(y), predictors = list(cases[[name]]))
    fit <- inference_fit(grids, 1)
    compared <- 0
    for (i in seq_len(7)) {
      for (c in seq_len(8)) {
        frame <- window_frame(grids, i, c, 1)
        if (is.null(frame)) next
        compared <- compared + 1
        expect_equal(fit$std_error$y1$x1[i, c], lm_slope_table(frame, 1, 1)[1, 1],
          tolerance = 1e-8, info = paste(name, i, c)
        )
      }
    }
    expect_gt(compared, 40)
  }
})

test_that("the auxiliary code is distinct in every window", {
  for (radius in c(0, 1, 3, 7)) {
    code <- quillmar:::window_distinct_code(c(20, 23), radius)
    w <- 2 * radius + 1
    for (i in seq_len(20 - w + 1)) {
      for (c in seq_len(23 - w + 1)) {
        window <- code[i:(i + w - 1), c:(c + w - 1)]
        expect_false(anyDuplicated(window) > 0, info = paste(radius, i, c))
      }
    }
    expect_true(all(code > 0 & code <= 1))
  }
  # Wider than the grid: the whole grid is one window.
  expect_false(anyDuplicated(quillmar:::window_distinct_code(c(6, 5), 10)) > 0)
})

test_that("p_adjust adjusts each layer over its fitted cells", {
  grids <- random_grids(10, 9, p = 2, m = 2, na_share = 0.2, seed = 4)
  plain <- inference_fit(grids, 2)
  for (method in c("holm", "BH", "bonferroni")) {
    adjusted <- inference_fit(grids, 2, p_adjust = method)
    for (r in 1:2) {
      for (j in 1:2) {
        raw <- plain$p_value[[r]][[j]]
        tested <- !is.nan(raw)
        expected <- raw
        expected[tested] <- p.adjust(raw[tested], method)
        expect_identical(adjusted$p_value[[r]][[j]], expected, info = method)
        expect_identical(adjusted$t_value[[r]][[j]], plain$t_value[[r]][[j]])
      }
    }
  }
  expect_identical(attr(plain, "p_adjust"), "none")
})

test_that("without inference the fit is what it was, with it the main outputs do not change", {
  grids <- random_grids(8, 7, p = 2, m = 1, seed = 6)
  bare <- window_regression(grids$responses, grids$predictors, radius = 1, n_threads = 1)
  with_inference <- window_regression(grids$responses, grids$predictors,
    radius = 1, n_threads = 1, inference = TRUE
  )
  expect_named(bare, c("intercept", "slope", "r_squared", "residual_sd", "n_valid"))
  expect_null(attr(bare, "p_adjust"))
  expect_identical(
    unclass(with_inference)[names(bare)], unclass(bare)[names(bare)]
  )
  expect_named(with_inference, c(names(bare), "std_error", "t_value", "p_value", "vif"))
  expect_named(with_inference$std_error$response1, c("x1", "x2"))
  expect_named(with_inference$vif, c("x1", "x2"))
})

test_that("inference and p_adjust are checked", {
  grids <- random_grids(5, 5, p = 1, seed = 2)
  cases <- list(
    list(args = list(inference = NA), message = "`inference`"),
    list(args = list(inference = "yes"), message = "`inference`"),
    list(args = list(p_adjust = "tukey"), message = "`p_adjust` must be one of"),
    list(args = list(p_adjust = c("holm", "BH")), message = "`p_adjust`"),
    list(args = list(p_adjust = NA_character_), message = "`p_adjust`")
  )
  for (cs in cases) {
    expect_error(
      do.call(window_regression, c(
        list(grids$responses, grids$predictors, n_threads = 1), cs$args
      )),
      class = "quillmar_error_argument", regexp = cs$message,
      info = paste(names(cs$args), cs$args)
    )
  }
})

test_that("raster results carry the inference layers in their documented places", {
  skip_if_not_installed("terra")
  grids <- named_grids(responses = c("ndvi", "lst"), predictors = c("rain", "dem"))
  responses <- grids_to_raster(grids$responses)
  predictors <- grids_to_raster(grids$predictors)
  out <- window_regression(responses, predictors,
    radius = 2, inference = TRUE, p_adjust = "BH", n_threads = 1
  )
  per_response <- function(y) {
    c(
      paste0(y, c("_intercept", "_slope_rain", "_slope_dem", "_r_squared", "_residual_sd")),
      paste0(y, c("_std_error_", "_std_error_", "_t_value_", "_t_value_", "_p_value_", "_p_value_"), c("rain", "dem"))
    )
  }
  expect_identical(
    names(out),
    c(per_response("ndvi"), per_response("lst"), "vif_rain", "vif_dem", "n_valid")
  )
  fit <- window_regression(grids$responses, grids$predictors,
    radius = 2, inference = TRUE, p_adjust = "BH", n_threads = 1
  )
  layer <- function(name) unname(terra::as.matrix(out[[name]], wide = TRUE))
  expect_identical(layer("lst_std_error_dem"), fit$std_error$lst$dem)
  expect_identical(layer("ndvi_p_value_rain"), fit$p_value$ndvi$rain)
  expect_identical(layer("vif_dem"), fit$vif$dem)
  expect_identical(layer("n_valid"), fit$n_valid)
})
