# Window fits against lm.fit on every window, and the per-cell outcome rules.

test_that("window fits agree with lm.fit on every cell", {
  cases <- data.frame(
    n_rows = c(12, 7, 15, 6, 9, 10, 5, 11),
    n_cols = c(9, 13, 4, 6, 9, 10, 8, 3),
    p = c(1, 2, 3, 4, 2, 1, 2, 3),
    m = c(1, 1, 2, 3, 2, 1, 1, 2),
    radius = c(1, 2, 3, 2, 0, 4, 20, 1),
    min_residual_df = c(1, 0, 2, 1, -3, 3, 1, 0),
    na_share = c(0, 0.2, 0.1, 0.15, 0, 0.3, 0.1, 0.05)
  )
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- paste(names(cs), cs, sep = "=", collapse = " ")
    grids <- random_grids(cs$n_rows, cs$n_cols, cs$p, cs$m, cs$na_share, seed = k)
    result <- native_call(grids$responses, grids$predictors, cs$radius, cs$min_residual_df)
    compared <- expect_matches_oracle(result, grids, cs$radius, cs$min_residual_df,
                                      label = label)
    if (cs$radius > 0) expect_gt(compared, 0)
  }
})

test_that("radius 0 fits nothing when at least one residual degree of freedom is asked for", {
  grids <- random_grids(5, 4, p = 1)
  result <- native_call(grids$responses, grids$predictors, radius = 0L, min_residual_df = 0L)
  expect_true(all(is.nan(result$n_valid)))
  expect_true(all(is.nan(result$intercept[[1]])))
})

test_that("a window of exactly min_count valid cells is fitted, one fewer is not", {
  # 1 x 5 strip, radius 1: interior windows hold 3 cells, edge windows 2.
  x <- matrix(c(1, 2, 4, 7, 11), 1)
  y <- matrix(c(2, 3, 7, 8, 15), 1)
  result <- native_call(list(y), list(x), radius = 1L, min_residual_df = 1L)
  expect_identical(result$n_valid, matrix(c(NaN, 3, 3, 3, NaN), 1))
  expect_equal(result$slope[[1]][[1]][1, 2], unname(coef(lm(c(2, 3, 7) ~ c(1, 2, 4)))[2]))
  expect_true(is.nan(result$intercept[[1]][1, 1]))
})

test_that("min_variance stops a cell after its count, in either sign and with NA", {
  # Predictor 1 is constant on the left half, so windows there have zero
  # variance; elsewhere both predictors alternate in sign between neighbouring
  # columns or rows, so every window on the right varies well above 0.5.
  noise <- function(seed) withr::with_seed(seed, matrix(rnorm(36, sd = 0.3), 6))
  alternating_cols <- (-1)^col(matrix(0, 6, 3)) * 4
  x1 <- cbind(matrix(5, 6, 3), alternating_cols + noise(3)[, 1:3])
  x2 <- (-1)^row(matrix(0, 6, 6)) * 3 + noise(4)
  y <- withr::with_seed(5, matrix(rnorm(36), 6))
  left <- cbind(matrix(TRUE, 6, 2), matrix(FALSE, 6, 4))
  cases <- list(
    list(min_variance = 0.5, left_fitted = FALSE),
    list(min_variance = 1e-12, left_fitted = FALSE),
    # Zero variance passes 0, a negative threshold and NA; the solve then
    # refuses the singular design, so these cells show a count but no fit.
    list(min_variance = 0, left_fitted = FALSE),
    list(min_variance = -1, left_fitted = FALSE),
    list(min_variance = NA_real_, left_fitted = FALSE)
  )
  for (cs in cases) {
    label <- paste("min_variance", cs$min_variance)
    result <- native_call(list(y), list(x1, x2), radius = 1L, min_variance = cs$min_variance)
    expect_false(anyNA(result$n_valid[left]), info = label)
    expect_true(all(is.nan(result$intercept[[1]][left])), info = label)
    expect_true(all(is.finite(result$intercept[[1]][, 6])), info = label)
  }
})

test_that("collinear predictors leave the count and nothing else", {
  x <- withr::with_seed(6, matrix(rnorm(30), 5))
  y <- withr::with_seed(7, matrix(rnorm(30), 5))
  result <- native_call(list(y), list(x, 2 * x), radius = 2L)
  expect_false(anyNA(result$n_valid))
  expect_true(all(is.nan(result$intercept[[1]])))
  expect_true(all(is.nan(result$slope[[1]][[2]])))
  expect_true(all(is.nan(result$r_squared[[1]])))
})

test_that("no residual degree of freedom: coefficients and r_squared, no residual_sd", {
  # Three cells, one predictor, min_residual_df 0: two coefficients from
  # two cells would be exact; here windows hold 2 or 3 cells.
  x <- matrix(c(1, 2, 4), 1)
  y <- matrix(c(3, 5, 6), 1)
  result <- native_call(list(y), list(x), radius = 1L, min_residual_df = 0L)
  expect_equal(result$slope[[1]][[1]][1, 1], 2)
  expect_equal(result$intercept[[1]][1, 1], 1)
  expect_equal(result$r_squared[[1]][1, 1], 1)
  expect_true(is.nan(result$residual_sd[[1]][1, 1]))
  expect_false(is.nan(result$residual_sd[[1]][1, 2]))
})

test_that("a constant response gives coefficients and residual_sd but no r_squared", {
  x <- withr::with_seed(8, matrix(rnorm(20), 4))
  y <- matrix(2.5, 4, 5)
  result <- native_call(list(y), list(x), radius = 1L)
  expect_true(all(is.nan(result$r_squared[[1]])))
  expect_equal(result$intercept[[1]], matrix(2.5, 4, 5), tolerance = 1e-12)
  expect_equal(result$slope[[1]][[1]], matrix(0, 4, 5), tolerance = 1e-12)
  expect_equal(result$residual_sd[[1]], matrix(0, 4, 5), tolerance = 1e-12)
})

test_that("an invalid centre cell is fitted from its window's valid cells", {
  grids <- random_grids(7, 7, p = 1, na_share = 0, seed = 9)
  grids$responses[[1]][4, 4] <- NA
  grids$predictors[[1]][2, 2] <- Inf
  result <- native_call(grids$responses, grids$predictors, radius = 1L)
  expect_identical(result$n_valid[4, 4], 8)
  expect_identical(result$n_valid[2, 2], 8)
  expect_matches_oracle(result, grids, radius = 1L)
})

test_that("corner windows are clipped, not wrapped or padded", {
  grids <- random_grids(10, 10, p = 1, na_share = 0, seed = 10)
  result <- native_call(grids$responses, grids$predictors, radius = 3L)
  expect_identical(result$n_valid[c(1, 10), c(1, 10)], matrix(16, 2, 2))
  expect_identical(result$n_valid[1, 5], 4 * 7)
  expect_identical(result$n_valid[5, 5], 49)
})

test_that("a min_residual_df below -p fits windows without valid cells to a count of 0", {
  x <- matrix(c(1, 2, NA, NA, NA, NA), 1)
  y <- matrix(c(1, 3, 1, 1, 1, 1), 1)
  result <- native_call(list(y), list(x), radius = 1L, min_residual_df = -5L)
  expect_identical(result$n_valid[1, 5:6], c(0, 0))
  expect_true(all(is.nan(result$intercept[[1]][1, 4:6])))
})

test_that("fits do not depend on what invalid cells hold", {
  grids <- random_grids(8, 8, p = 2, na_share = 0.2, seed = 11)
  invalid <- !is.finite(grids$responses[[1]]) | !is.finite(grids$predictors[[1]]) |
    !is.finite(grids$predictors[[2]])
  other <- grids
  other$responses[[1]][invalid] <- Inf
  other$predictors[[2]][invalid] <- 1e300
  expect_identical(
    native_call(other$responses, other$predictors, radius = 2L),
    native_call(grids$responses, grids$predictors, radius = 2L)
  )
})

# Noise with a patch where the response holds 0.3 (which centring rounds) and
# another where response 2 holds 17.3; `frame` cells of `far` plus noise
# around it (the predictors' frame near their values, so that the solve in
# grid-centred coordinates stays well conditioned) move every mean and prefix
# sum without touching the patches.
patched_grids <- function(p, m, frame = 0, far = 0, seed = 1) {
  withr::with_seed(seed, {
    noise <- function() matrix(rnorm(14 * 12), 14, 12)
    grids <- list(
      responses = replicate(m, noise(), simplify = FALSE),
      predictors = replicate(p, noise(), simplify = FALSE)
    )
    grids$responses[[1]][3:9, 2:8] <- 0.3
    if (m >= 2) grids$responses[[2]][5:12, 3:9] <- 17.3
    grids$predictors[[1]][4, 4] <- NA
    if (frame > 0) {
      framed <- function(g, value) {
        out <- matrix(value + rnorm((14 + 2 * frame) * (12 + 2 * frame)),
                      14 + 2 * frame, 12 + 2 * frame)
        out[frame + 1:14, frame + 1:12] <- g
        out
      }
      grids$responses <- lapply(grids$responses, framed, value = far)
      grids$predictors <- lapply(grids$predictors, framed, value = 1)
    }
    grids
  })
}

test_that("a window whose response holds one value answers alike in a grid, a chunk and a framed grid", {
  cases <- expand.grid(p = 1:2, m = 1:2, radius = 1:2)
  variants <- list(
    list(label = "whole", frame = 0, far = 0, rows = 1:14, cols = 1:12),
    list(label = "chunk", frame = 0, far = 0, rows = 2:12, cols = 1:10),
    list(label = "framed near", frame = 5, far = 3, rows = 1:14, cols = 1:12),
    list(label = "framed far", frame = 8, far = 2e6, rows = 1:14, cols = 1:12)
  )
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    base <- patched_grids(cs$p, cs$m, seed = k)
    answers <- lapply(variants, function(v) {
      grids <- patched_grids(cs$p, cs$m, v$frame, v$far, seed = k)
      inner <- function(g) g[v$frame + v$rows, v$frame + v$cols]
      chunk <- lapply(grids, function(gs) lapply(gs, inner))
      if (v$label == "chunk") grids <- chunk
      result <- native_call(grids$responses, grids$predictors, cs$radius)
      list(
        r_squared = lapply(result$r_squared, function(g) {
          if (v$label == "chunk") g else inner(g)
        }),
        residual_sd = lapply(result$residual_sd, function(g) {
          if (v$label == "chunk") g else inner(g)
        })
      )
    })
    for (r in seq_len(cs$m)) {
      flat <- single_valued_windows(base$responses[[r]], c(base$responses, base$predictors), cs$radius)
      # Windows wholly inside the chunk, away from its cut edges.
      flat[c(1:(1 + cs$radius), (12 - cs$radius):14), ] <- FALSE
      flat[, (10 - cs$radius):12] <- FALSE
      expect_gt(sum(flat), 5)
      for (v in seq_along(variants)) {
        label <- paste(paste(names(cs), cs, sep = "=", collapse = " "),
                       variants[[v]]$label, "response", r)
        got <- answers[[v]]
        at <- if (variants[[v]]$label == "chunk") flat[2:12, 1:10] else flat
        expect_true(all(is.nan(got$r_squared[[r]][at])), info = label)
        expect_true(all(got$residual_sd[[r]][at] == 0), info = label)
      }
    }
  }
})

test_that("on windows whose response holds one value, coefficients, residual sd and r-squared are lm()'s", {
  cases <- expand.grid(p = 1:2, radius = 1:2, frame = c(0, 6))
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- paste(names(cs), cs, sep = "=", collapse = " ")
    grids <- patched_grids(cs$p, 1, cs$frame, far = 5e4, seed = 20 + k)
    result <- native_call(grids$responses, grids$predictors, cs$radius)
    flat <- which(single_valued_windows(
      grids$responses[[1]], c(grids$responses, grids$predictors), cs$radius
    ) & !is.nan(result$intercept[[1]]), arr.ind = TRUE)
    expect_gt(nrow(flat), 5)
    for (w in seq_len(nrow(flat))) {
      i <- flat[w, 1]
      c <- flat[w, 2]
      frame <- window_frame(grids, i, c, cs$radius)
      if (is.null(frame)) next
      model <- stats::lm(stats::reformulate(paste0("x", seq_len(cs$p)), "y1"), data = frame)
      where <- paste(label, "cell", i, c)
      expect_equal(
        c(result$intercept[[1]][i, c], vapply(result$slope[[1]], `[`, 0, i, c)),
        unname(stats::coef(model)), tolerance = 1e-8, info = where
      )
      # lm() too finds no spread but rounding ("essentially perfect fit"),
      # where its r-squared is 0 / 0 or a ratio of rounding errors.
      expect_identical(result$residual_sd[[1]][i, c], 0, info = where)
      expect_lt(stats::sigma(model), 1e-12, label = where)
      expect_true(is.nan(result$r_squared[[1]][i, c]), info = where)
    }
  }
})

test_that("flat windows of a real Landsat band answer alike in the whole scene and a chunk", {
  skip_if_not_installed("stars")
  scene <- terra::rast(system.file("tif/L7_ETMs.tif", package = "stars"))
  bands <- terra::as.array(scene)
  # Band 4 has 611 flat 3 x 3 windows, most of them in the south-east
  # quarter; the chunk is cut from the scene on its north and west sides.
  y <- bands[, , 4]
  x <- bands[, , 1]
  rows <- 150:nrow(y)
  cols <- 200:ncol(y)
  whole <- native_call(list(y), list(x), 1L, n_threads = 2L)
  chunk <- native_call(list(y[rows, cols]), list(x[rows, cols]), 1L, n_threads = 2L)
  flat <- single_valued_windows(y[rows, cols], list(y[rows, cols], x[rows, cols]), 1)
  flat[1, ] <- FALSE
  flat[, 1] <- FALSE
  fitted <- !is.nan(chunk$intercept[[1]])
  expect_gt(sum(flat & fitted), 400)
  in_whole <- function(g) g[rows, cols][flat & fitted]
  expect_true(all(is.nan(in_whole(whole$r_squared[[1]]))))
  expect_true(all(is.nan(chunk$r_squared[[1]][flat & fitted])))
  expect_true(all(in_whole(whole$residual_sd[[1]]) == 0))
  expect_true(all(chunk$residual_sd[[1]][flat & fitted] == 0))
  # Elsewhere the two agree to rounding, as before.
  other <- !flat & fitted & !is.nan(whole$r_squared[[1]][rows, cols])
  other[1, ] <- FALSE
  other[, 1] <- FALSE
  expect_equal(chunk$r_squared[[1]][other], whole$r_squared[[1]][rows, cols][other],
               tolerance = 1e-6)
})
