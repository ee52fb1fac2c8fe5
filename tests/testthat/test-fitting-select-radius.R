# select_radius(): exact criteria and cross-validations of the radius against brute-force loops with lm().

# Masks each fold's cells in the responses, fits lm() on the window of every
# held-out cell, predicts the cell and scores: what select_radius() claims.
brute_force_cv <- function(responses, predictors, radii, fold_of,
                           min_residual_df = 1) {
  grids_valid <- !is.na(fold_of)
  n_rows <- nrow(fold_of)
  n_cols <- ncol(fold_of)
  p <- length(predictors)
  rows <- list()
  for (radius in radii) {
    errors <- lapply(responses, function(g) numeric(0))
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
        for (r in seq_along(responses)) {
          model <- lm(stats::reformulate(paste0("x", seq_len(p)), paste0("y", r)), frame)
          errors[[r]] <- c(errors[[r]], unname(predict(model, centre)) - responses[[r]][i, c])
        }
      }
    }
    for (r in seq_along(responses)) {
      rows[[length(rows) + 1]] <- data.frame(
        radius = radius, response = names(responses)[[r]],
        rmse = sqrt(mean(errors[[r]]^2)), mae = mean(abs(errors[[r]])),
        scored = length(errors[[r]]) / sum(grids_valid)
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
    cv <- suppress_edge_warning(select_radius(responses, predictors,
      radii = cs$radii, method = "cells", folds = cs$folds, n_threads = 1,
      seed = 7
    ))
    expected <- brute_force_cv(responses, predictors, cs$radii, attr(cv, "folds"))
    expect_s3_class(cv, "quillmar_radius_cv")
    expect_identical(cv$radius, as.integer(expected$radius), info = label)
    expect_identical(cv$response, expected$response, info = label)
    expect_equal(cv$cv_scored, expected$scored, info = label)
    expect_equal(cv$cv_rmse, expected$rmse, tolerance = 1e-8, info = label)
    expect_equal(cv$cv_mae, expected$mae, tolerance = 1e-8, info = label)
    best <- vapply(split(expected, expected$response), function(rows) {
      rows$radius[which.min(rows$rmse)]
    }, numeric(1))
    expect_equal(attr(cv, "best")[names(best)], best, ignore_attr = FALSE, info = label)
  }
})

test_that("folds cover the valid cells evenly and depend on the seed only", {
  grids <- random_grids(10, 9, p = 2, m = 1, na_share = 0.2, seed = 3)
  run <- function(n_threads, seed = 11) {
    suppress_edge_warning(select_radius(grids$responses, grids$predictors,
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
    suppress_edge_warning(select_radius(...,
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
    list(args = list(radii = 1, radius = 2), regexp = "`...` may only name")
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

test_that("every method's exact criteria equal a brute-force loop with lm()", {
  cases <- list(
    list(p = 1, m = 1, radii = c(1, 2, 3), method = "aicc"),
    list(p = 2, m = 2, radii = c(1, 2, 4), method = "loo"),
    list(p = 3, m = 1, radii = c(2, 3), method = "blocks"),
    list(p = 2, m = 1, radii = c(1, 3), method = "cells")
  )
  for (cs in cases) {
    label <- paste(names(cs), lapply(cs, paste, collapse = ","), sep = "=",
      collapse = " "
    )
    grids <- random_grids(10, 9, cs$p, cs$m, na_share = 0.1, seed = 50 + cs$p)
    names(grids$responses) <- paste0("y", seq_len(cs$m))
    names(grids$predictors) <- paste0("x", seq_len(cs$p))
    choice <- suppress_edge_warning(select_radius(
      grids$responses, grids$predictors,
      radii = cs$radii, method = cs$method, folds = 3, n_threads = 1, seed = 1
    ))
    expected <- brute_force_criteria(grids, cs$radii)
    for (column in c("rmse", "mae", "scored", "enp", "aicc")) {
      expect_equal(choice[[column]], expected[[column]],
        tolerance = 1e-8, info = paste(label, column)
      )
    }
    criterion <- c(aicc = "aicc", loo = "rmse")[[
      if (cs$method %in% c("aicc", "loo")) cs$method else "loo"
    ]]
    if (cs$method %in% c("aicc", "loo")) {
      best <- vapply(split(expected, expected$response), function(rows) {
        rows$radius[which.min(rows[[criterion]])]
      }, numeric(1))
      expect_equal(attr(choice, "best")[names(best)], best, info = label)
    }
    expect_identical(attr(choice, "method"), cs$method, info = label)
  }
})

test_that("blocked folds deal whole blocks, depend on the seed, not threads", {
  grids <- random_grids(14, 11, p = 2, m = 1, na_share = 0.1, seed = 9)
  run <- function(n_threads, seed = 4, block_size = 3) {
    suppress_edge_warning(select_radius(grids$responses, grids$predictors,
      radii = c(1, 2, 3), method = "blocks", folds = 3,
      block_size = block_size, n_threads = n_threads, seed = seed
    ))
  }
  one <- run(1)
  expect_identical(run(2), one)
  expect_identical(run(1), one)
  expect_false(identical(attr(run(1, seed = 5), "folds"), attr(one, "folds")))
  folds <- attr(one, "folds")
  block <- ((row(folds) - 1) %/% 3) * 100 + (col(folds) - 1) %/% 3
  per_block <- tapply(folds, block, function(f) length(unique(f[!is.na(f)])))
  expect_true(all(per_block <= 1))
  expect_identical(attr(one, "block_size"), 3L)
  expect_true(all(c("cv_rmse", "cv_mae", "cv_scored") %in% names(one)))
  default <- suppress_edge_warning(select_radius(grids$responses,
    grids$predictors, radii = 1:2, method = "blocks", folds = 2,
    n_threads = 1, seed = 1
  ))
  expect_identical(attr(default, "block_size"),
    as.integer(max(1, floor(sqrt(14 * 11 / (10 * 2)))))
  )
})

test_that("a best radius at the edge of the range warns which way to widen it", {
  x <- withr::with_seed(1, matrix(rnorm(256), 16))
  noise <- withr::with_seed(2, matrix(rnorm(256), 16))
  # One relation everywhere: the widest window is best. An intercept that
  # drifts fast from cell to cell: the narrowest is.
  drift <- 3 * outer(1:16, 1:16, function(i, j) sin(i) + cos(j))
  cases <- list(
    larger = list(y = 1 + 2 * x + noise, radii = c(1, 2, 10)),
    smaller = list(y = drift + 2 * x + noise, radii = c(1, 2, 3))
  )
  for (direction in names(cases)) {
    cs <- cases[[direction]]
    for (method in c("aicc", "loo", "blocks", "cells")) {
      expect_warning(
        select_radius(list(y = cs$y), list(x = x), radii = cs$radii,
          method = method, block_size = 1, n_threads = 1, seed = 1
        ),
        class = "quillmar_warning_radius_at_edge",
        regexp = paste(direction, "radii"),
        info = paste(direction, method)
      )
    }
  }
  # A window that covers the grid cannot grow, nor one of radius 0 shrink.
  expect_no_warning(
    select_radius(list(y = cases$larger$y), list(x = x), radii = c(1, 15),
      n_threads = 1
    )
  )
  expect_identical(
    quillmar:::edge_direction(0L, c(0L, 2L), covers_grid = FALSE),
    NULL
  )
})

test_that("radii default to 1, 2, 3, 5, 8, ... up to half the smaller side", {
  grids <- random_grids(24, 30, p = 1, m = 1, na_share = 0, seed = 2)
  choice <- suppress_edge_warning(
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
    suppress_edge_warning(select_radius(grids$responses, grids$predictors,
      radii = 1:3, n_threads = n_threads
    ))
  }
  expect_identical(run(2), run(1))
})
