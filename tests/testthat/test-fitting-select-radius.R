# select_radius(): exact criteria and cross-validations of the radius against brute-force loops with lm().

# Masks each fold's cells in the responses, fits lm() on the window of every
# held-out cell, predicts the cell and scores it; then averages, per radius,
# over the cells every radius that predicts any predicts: what
# select_radius() claims.
brute_force_cv <- function(responses, predictors, radii, fold_of,
                           min_residual_df = 1) {
  grids_valid <- !is.na(fold_of)
  n_rows <- nrow(fold_of)
  p <- length(predictors)
  scored <- lapply(radii, function(radius) {
    errors <- list()
    for (k in sort(unique(fold_of[grids_valid]))) {
      masked <- lapply(responses, function(g) {
        g[grids_valid & fold_of == k] <- NA
        g
      })
      for (cell in which(grids_valid & fold_of == k)) {
        i <- (cell - 1) %% n_rows + 1
        c <- (cell - 1) %/% n_rows + 1
        frame <- window_frame(
          list(responses = masked, predictors = predictors), i, c, radius,
          min_residual_df
        )
        if (is.null(frame)) next
        centre <- as.data.frame(lapply(
          stats::setNames(predictors, paste0("x", seq_len(p))), function(g) g[i, c]
        ))
        errors[[paste(i, c, sep = ",")]] <- vapply(seq_along(responses), function(r) {
          model <- lm(stats::reformulate(paste0("x", seq_len(p)), paste0("y", r)), frame)
          unname(predict(model, centre)) - responses[[r]][i, c]
        }, numeric(1))
      }
    }
    errors
  })
  common <- common_keys(scored)
  rows <- list()
  for (at in seq_along(radii)) {
    for (r in seq_along(responses)) {
      e <- vapply(scored[[at]][common], `[[`, numeric(1), r)
      compared <- length(scored[[at]]) > 0 && length(common) > 0
      rows[[length(rows) + 1]] <- data.frame(
        radius = radii[[at]], response = names(responses)[[r]],
        coverage = length(scored[[at]]) / sum(grids_valid),
        common = length(common),
        cv_rmse = if (compared) sqrt(mean(e^2)) else NA,
        cv_mae = if (compared) mean(abs(e)) else NA
      )
    }
  }
  do.call(rbind, rows)
}

test_that("cross-validation over cells equals a brute-force loop with lm()", {
  cases <- list(
    list(p = 1, m = 1, folds = 3, radii = c(1, 2, 3)),
    list(p = 2, m = 2, folds = 4, radii = c(1, 2)),
    list(p = 3, m = 1, folds = 5, radii = c(2, 4))
  )
  for (cs in cases) {
    label <- paste(names(cs), lapply(cs, paste, collapse = ","), sep = "=", collapse = " ")
    grids <- random_grids(9, 8, cs$p, cs$m, na_share = 0.1, seed = 20 + cs$p)
    responses <- stats::setNames(grids$responses, paste0("y", seq_len(cs$m)))
    predictors <- stats::setNames(grids$predictors, paste0("x", seq_len(cs$p)))
    cv <- suppress_radius_warnings(select_radius(responses, predictors,
      radii = cs$radii, method = "cells", folds = cs$folds, n_threads = 1,
      seed = 7
    ))
    expected <- brute_force_cv(responses, predictors, cs$radii, attr(cv, "folds"))
    expect_s3_class(cv, "quillmar_radius_cv")
    expect_identical(names(cv),
      c("radius", "response", "coverage", "common", "cv_rmse", "cv_mae"),
      info = label
    )
    expect_identical(cv$radius, as.integer(expected$radius), info = label)
    expect_identical(cv$response, expected$response, info = label)
    expect_equal(cv$coverage, expected$coverage, info = label)
    expect_equal(cv$common, expected$common, info = label)
    expect_gt(min(cv$common), 0)
    expect_equal(cv$cv_rmse, expected$cv_rmse, tolerance = 1e-8, info = label)
    expect_equal(cv$cv_mae, expected$cv_mae, tolerance = 1e-8, info = label)
    best <- vapply(split(expected, expected$response), function(rows) {
      rows$radius[which.min(rows$cv_rmse)]
    }, numeric(1))
    expect_equal(attr(cv, "best")[names(best)], best, ignore_attr = FALSE, info = label)
  }
})

test_that("folds cover the valid cells evenly and depend on the seed only", {
  grids <- random_grids(10, 9, p = 2, m = 1, na_share = 0.2, seed = 3)
  run <- function(n_threads, seed = 11) {
    suppress_radius_warnings(select_radius(grids$responses, grids$predictors,
      radii = c(1, 3), method = "cells", folds = 4, n_threads = n_threads,
      seed = seed
    ))
  }
  one <- run(1)
  expect_identical(run(2), one)
  expect_identical(run(1), one)
  expect_false(identical(attr(run(1, seed = 12), "folds"), attr(one, "folds")))
  folds <- attr(one, "folds")
  valid <- Reduce(`&`, lapply(c(grids$responses, grids$predictors), is.finite))
  expect_identical(!is.na(folds), valid)
  sizes <- table(folds)
  expect_identical(names(sizes), as.character(1:4))
  expect_lte(max(sizes) - min(sizes), 1)
})

test_that("a seed leaves the session's random numbers as they were", {
  grids <- random_grids(6, 6, p = 1, seed = 1)
  set.seed(99)
  stats::runif(1)
  select_radius(grids$responses, grids$predictors, radii = 1,
    method = "cells", folds = 2, n_threads = 1, seed = 5
  )
  after <- stats::runif(1)
  set.seed(99)
  expect_identical(stats::runif(2)[[2]], after)
})

test_that("formulas and rasters give the same scores as matrices", {
  fixture <- named_grids(n_rows = 9, n_cols = 8, holes = 0.1, seed = 2)
  select <- function(...) {
    suppress_radius_warnings(select_radius(...,
      radii = 1:2, method = "cells", folds = 3, n_threads = 1, seed = 3
    ))
  }
  reference <- select(fixture$responses, fixture$predictors)
  with_formula <- select(y ~ a + b,
    data = c(fixture$responses, fixture$predictors)
  )
  expect_identical(with_formula, reference)
  skip_if_not_installed("terra")
  with_rasters <- select(
    grids_to_raster(fixture$responses), grids_to_raster(fixture$predictors)
  )
  expect_equal(unclass(with_rasters), unclass(reference), ignore_attr = TRUE)
  expect_identical(attr(with_rasters, "best"), attr(reference, "best"))
})

test_that("bad arguments fail with classed errors naming them", {
  grids <- random_grids(6, 6, p = 1, seed = 1)
  cases <- list(
    list(args = list(radii = c(1, -1)), regexp = "`radii`"),
    list(args = list(radii = "1"), regexp = "`radii`"),
    list(args = list(radii = c(1, 1)), regexp = "`radii` must not repeat"),
    list(args = list(radii = 1, method = "cells", folds = 1),
      regexp = "`folds` must be at least 2"),
    list(args = list(radii = 1, method = "cells", folds = 1000),
      regexp = "`folds`"),
    list(args = list(radii = 1, method = "blocks", folds = 1000),
      regexp = "`folds` must be at least 2 and at most the number of blocks"),
    list(args = list(radii = 1, method = "blocks", block_size = 0),
      regexp = "`block_size`"),
    list(args = list(radii = 1, method = "gcv"), regexp = "`method`"),
    list(args = list(radii = 1, seed = "a"), regexp = "`seed`"),
    list(args = list(radii = 1, min_variance = -1), regexp = "`min_variance`"),
    list(args = list(radii = 1, radius = 2),
      regexp = "`radius` is not an argument of .* did you mean `radii`"),
    list(args = list(radii = 1, n_thread = 2),
      regexp = "did you mean `n_threads`")
  )
  for (cs in cases) {
    expect_error(
      do.call(select_radius, c(list(grids$responses, grids$predictors), cs$args)),
      class = "quillmar_error_argument", regexp = cs$regexp, info = cs$regexp
    )
  }
  empty <- list(matrix(NA_real_, 3, 3))
  expect_error(select_radius(empty, list(matrix(1, 3, 3)), radii = 1),
    "so there is nothing to cross-validate.", fixed = TRUE,
    class = "quillmar_error_no_finite_cells"
  )
})

test_that("settings left out of `...` take the defaults of window_regression()", {
  defaults <- formals(window_regression)
  expect_identical(
    quillmar:::cv_settings(list(), NULL),
    quillmar:::check_settings(
      0, defaults$min_residual_df, defaults$min_variance, defaults$n_threads,
      NULL
    )
  )
  expect_identical(
    quillmar:::cv_settings(list(n_threads = 2, min_variance = 0.5), NULL),
    quillmar:::check_settings(0, defaults$min_residual_df, 0.5, 2, NULL)
  )
})

test_that("AICc and leave-one-out over the common cells equal lm() per window", {
  cases <- list(
    list(p = 1, m = 1, radii = c(1, 2, 3), method = "aicc", df = 1),
    list(p = 2, m = 2, radii = c(1, 2, 4), method = "loo", df = 1),
    list(p = 3, m = 1, radii = c(2, 3), method = "aicc", df = 1),
    list(p = 2, m = 1, radii = c(1, 3), method = "loo", df = 1),
    # Windows of exactly p + 1 cells: leverage 1, counted by AICc only.
    list(p = 2, m = 1, radii = c(1, 2), method = "aicc", df = 0),
    list(p = 2, m = 1, radii = c(1, 2), method = "loo", df = 0)
  )
  for (cs in cases) {
    label <- paste(names(cs), lapply(cs, paste, collapse = ","), sep = "=",
      collapse = " "
    )
    grids <- random_grids(10, 9, cs$p, cs$m, na_share = 0.3, seed = 50 + cs$p)
    names(grids$responses) <- paste0("y", seq_len(cs$m))
    names(grids$predictors) <- paste0("x", seq_len(cs$p))
    choice <- suppress_radius_warnings(select_radius(
      grids$responses, grids$predictors, radii = cs$radii,
      method = cs$method, min_residual_df = cs$df, n_threads = 1
    ))
    expected <- brute_force_criteria(grids, cs$radii, cs$method, cs$df)
    expect_identical(names(choice), names(expected), info = label)
    for (column in setdiff(names(expected), c("radius", "response"))) {
      expect_equal(choice[[column]], expected[[column]],
        tolerance = 1e-8, info = paste(label, column)
      )
    }
    expect_length(unique(choice$common), 1)
    criterion <- c(aicc = "aicc", loo = "rmse")[[cs$method]]
    best <- vapply(split(expected, expected$response), function(rows) {
      rows$radius[which.min(rows[[criterion]])]
    }, numeric(1))
    expect_equal(attr(choice, "best")[names(best)], best, info = label)
    expect_identical(attr(choice, "method"), cs$method, info = label)
  }
})

test_that("blocked folds deal whole blocks, depend on the seed, not threads", {
  grids <- random_grids(14, 11, p = 2, m = 1, na_share = 0.1, seed = 9)
  run <- function(n_threads, seed = 4, block_size = 3) {
    suppress_radius_warnings(select_radius(grids$responses, grids$predictors,
      radii = c(2, 3), method = "blocks", folds = 3,
      block_size = block_size, n_threads = n_threads, seed = seed
    ))
  }
  one <- run(1)
  expect_identical(run(2), one)
  expect_identical(run(1), one)
  expect_false(identical(attr(run(1, seed = 5), "folds"), attr(one, "folds")))
  folds <- attr(one, "folds")
  # Blocks of 3 cells, halved along the edges, the rest of each side split
  # where more than half a block is left.
  block_row <- findInterval(row(folds), c(1, 3, 6, 9, 12, 14))
  block_col <- findInterval(col(folds), c(1, 3, 6, 9, 11))
  per_block <- tapply(folds, block_row * 100 + block_col,
    function(f) length(unique(f[!is.na(f)]))
  )
  expect_true(all(per_block <= 1))
  expect_identical(attr(one, "block_size"), 3L)
  expect_identical(names(one),
    c("radius", "response", "coverage", "common", "cv_rmse", "cv_mae")
  )
  default <- suppress_radius_warnings(select_radius(grids$responses,
    grids$predictors, radii = 1:2, method = "blocks", folds = 2,
    n_threads = 1, seed = 1
  ))
  expect_identical(attr(default, "block_size"), 2L)
})

test_that("blocks leave every held-out cell room for a fit at the smallest radius", {
  # The sides of blocks: none longer than a block, those at the edges no
  # longer than half of one (rounded up), so that no cell lies further
  # from the cells outside its block than the middle of a whole block.
  for (n in c(1, 2, 5, 14, 49, 50)) {
    for (size in 1:7) {
      starts <- quillmar:::block_starts(n, size)
      sides <- diff(c(starts, n + 1))
      info <- sprintf("n = %d, size = %d", n, size)
      expect_identical(starts[[1]], 1, info = info)
      expect_true(all(sides >= 1 & sides <= size), info = info)
      if (length(sides) > 1) {
        expect_lte(max(sides[c(1, length(sides))]), ceiling(size / 2))
      }
    }
  }
  # The largest block whose every interior cell keeps `needed` cells of its
  # window outside the block, by counting the window's cells directly.
  outside_room <- function(radius, size) {
    window <- -radius:radius
    min(vapply(seq_len(size), function(i) {
      min(vapply(seq_len(size), function(j) {
        in_block <- outer(i + window, j + window, function(r, c) {
          r >= 1 & r <= size & c >= 1 & c <= size
        })
        sum(!in_block)
      }, numeric(1)))
    }, numeric(1)))
  }
  for (radius in 1:4) {
    for (needed in c(3, 4, 6, 9, 12)) {
      largest <- quillmar:::largest_block_size(radius, needed)
      info <- sprintf("radius %d, %d cells needed", radius, needed)
      if (largest > 0) {
        expect_gte(outside_room(radius, largest), needed)
      }
      expect_lt(outside_room(radius, largest + 1), needed)
      if (largest > 0) {
        expect_lte(
          quillmar:::smallest_radius_for_blocks(largest, needed), radius
        )
      }
    }
  }
  grids <- random_grids(20, 20, p = 2, m = 1, na_share = 0, seed = 3)
  cases <- list(
    list(radii = c(1, 5), block_size = 3, allows = 2),
    list(radii = c(1, 2, 3), block_size = 49, allows = 25),
    list(radii = c(2, 3), block_size = 5, allows = 3)
  )
  for (cs in cases) {
    expect_error(
      select_radius(grids$responses, grids$predictors, radii = cs$radii,
        method = "blocks", block_size = cs$block_size, folds = 2,
        n_threads = 1
      ),
      class = "quillmar_error_block_size",
      regexp = sprintf("`block_size` = %d .* the smallest radius it allows is %d",
        cs$block_size, cs$allows
      ),
      info = paste(cs$radii, collapse = ",")
    )
  }
  # Radius 0 fits nothing with a predictor: the blocks are sized for 1.
  zero <- suppress_radius_warnings(select_radius(grids$responses,
    grids$predictors, radii = 0:2, method = "blocks", folds = 2,
    n_threads = 1, seed = 2
  ))
  expect_identical(attr(zero, "block_size"), 2L)
  expect_true(is.na(zero$cv_rmse[[1]]))
  # Without gaps every held-out cell is predicted at every radius but the
  # grid's four corners: a corner's window of radius 1 holds 4 cells, one
  # of them its own block.
  expect_identical(zero$coverage, c(0, 396 / 400, 1))
  expect_identical(zero$common, rep(396, 3))
})

test_that("a best radius at the edge of the range warns which way to widen it", {
  x <- withr::with_seed(1, matrix(rnorm(256), 16))
  noise <- withr::with_seed(2, matrix(rnorm(256), 16))
  # One relation everywhere: the widest window is best. An intercept that
  # drifts fast from cell to cell: the narrowest is.
  drift <- 3 * outer(1:16, 1:16, function(i, j) sin(i) + cos(j))
  cases <- list(
    larger = list(y = 1 + 2 * x + noise, radii = c(1, 2, 10),
      regexp = "add larger radii"),
    smaller = list(y = drift + 2 * x + noise, radii = c(2, 3, 4),
      regexp = "add smaller radii to `radii` \\(radius 1 is the smallest"),
    # Radius 1 is the smallest that can fit: no smaller one is asked for.
    fastest = list(y = drift + 2 * x + noise, radii = c(1, 2, 3),
      regexp = "is 1, the smallest that can fit here: the relationship changes faster than the smallest window can follow")
  )
  for (direction in names(cases)) {
    cs <- cases[[direction]]
    for (method in c("aicc", "loo", "blocks", "cells")) {
      expect_warning(
        select_radius(list(y = cs$y), list(x = x), radii = cs$radii,
          method = method, n_threads = 1, seed = 1
        ),
        class = "quillmar_warning_radius_at_edge",
        regexp = cs$regexp,
        info = paste(direction, method)
      )
    }
  }
  # A window that covers the grid cannot grow.
  expect_no_warning(
    select_radius(list(y = cases$larger$y), list(x = x), radii = c(1, 15),
      n_threads = 1
    )
  )
  # Radius 0 fits nothing: radius 1 is then the smallest compared.
  expect_warning(
    select_radius(list(y = cases$fastest$y), list(x = x), radii = 0:2,
      n_threads = 1
    ),
    class = "quillmar_warning_radius_at_edge", regexp = "smallest that can fit"
  )
  edges <- list(
    list(args = list(1L, c(1L, 2L), 1, 15), direction = "fastest"),
    list(args = list(2L, c(2L, 3L), 1, 15), direction = "smaller"),
    list(args = list(2L, c(2L, 3L), 2, 15), direction = "fastest"),
    list(args = list(3L, c(2L, 3L), 1, 15), direction = "larger"),
    list(args = list(15L, c(2L, 15L), 1, 15), direction = NULL),
    list(args = list(NA_integer_, c(2L, 3L), 1, 15), direction = NULL),
    list(args = list(2L, 2L, 1, 15), direction = NULL)
  )
  for (edge in edges) {
    expect_identical(do.call(quillmar:::edge_direction, edge$args),
      edge$direction, info = paste(unlist(edge$args), collapse = " ")
    )
  }
})

test_that("radii default to 1, 2, 3, 5, 8, ... up to half the smaller side", {
  grids <- random_grids(24, 30, p = 1, m = 1, na_share = 0, seed = 2)
  choice <- suppress_radius_warnings(
    select_radius(grids$responses, grids$predictors, n_threads = 1)
  )
  expect_identical(unique(choice$radius), c(1L, 2L, 3L, 5L, 8L))
  expect_identical(quillmar:::default_radii(c(3, 3)), 1L)
  expect_identical(quillmar:::default_radii(c(60, 80)),
    c(1L, 2L, 3L, 5L, 8L, 13L, 21L)
  )
})

test_that("exact criteria are the same on 1 and 2 threads", {
  grids <- random_grids(12, 12, p = 2, m = 2, na_share = 0.1, seed = 6)
  run <- function(n_threads) {
    suppress_radius_warnings(select_radius(grids$responses, grids$predictors,
      radii = 1:3, n_threads = n_threads
    ))
  }
  expect_identical(run(2), run(1))
})

test_that("a predictor's units, however large or small, do not change the scores", {
  g <- named_grids(16, 14, predictors = c("a", "b"), holes = 0.05, seed = 12)
  score <- function(predictors, method) {
    suppressWarnings(
      select_radius(g$responses, predictors, radii = 1:3, method = method,
        n_threads = 1),
      classes = "quillmar_warning"
    )
  }
  reference <- lapply(c(aicc = "aicc", loo = "loo"), function(method) {
    score(g$predictors, method)
  })
  # Squares of 1e160 overflow; those of 1e-160 are subnormal.
  for (scale in c(1e160, 1e-160, 2^600)) {
    predictors <- g$predictors
    predictors$a <- predictors$a * scale
    for (method in names(reference)) {
      label <- paste("scale", format(scale), method)
      scored <- score(predictors, method)
      column <- attr(scored, "criterion")
      expect_true(all(is.finite(scored[[column]])), info = label)
      expect_identical(attr(scored, "best"), attr(reference[[method]], "best"),
        info = label)
      expect_equal(scored[[column]], reference[[method]][[column]],
        tolerance = 1e-9, info = label)
    }
  }
})

test_that("the smallest radius that can fit counts the predictors of the call", {
  # Ten predictors and the intercept need 11 cells: a 3 x 3 window cannot
  # hold them, so radius 2 is the smallest that can fit, whichever radii
  # are tried; the default blocks are sized for it.
  g <- named_grids(24, 22, predictors = paste0("x", 1:10), holes = 0, seed = 31)
  for (radii in list(2:4, 3:4)) {
    scored <- suppressWarnings(
      select_radius(g$responses, g$predictors, radii = radii,
        method = "blocks", n_threads = 1, seed = 1),
      classes = "quillmar_warning"
    )
    info <- paste("radii", paste(radii, collapse = ","))
    expect_identical(as.integer(attr(scored, "block_radius")), 2L, info = info)
    expect_identical(as.integer(attr(scored, "block_size")), 3L, info = info)
  }
})
