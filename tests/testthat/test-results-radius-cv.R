test_that("print and plot show the table and the best radius for every method", {
  grids <- random_grids(8, 8, p = 1, m = 2, seed = 4)
  cases <- list(
    list(method = "cells", title = "2-fold cross-validation",
      best = "least cross-validated RMSE"),
    list(method = "blocks", title = "2-fold cross-validation .* blocks",
      best = "least cross-validated RMSE"),
    list(method = "aicc", title = "AICc", best = "least AICc"),
    list(method = "loo", title = "exact leave-one-out",
      best = "least leave-one-out RMSE")
  )
  for (cs in cases) {
    cv <- suppress_radius_warnings(select_radius(grids$responses, grids$predictors,
      radii = c(1, 2), method = cs$method, folds = 2, n_threads = 1, seed = 1
    ))
    expect_output(print(cv), cs$title, info = cs$method)
    expect_output(print(cv),
      sprintf("Best radius \\(%s\\): response1 = [12], response2 = [12]", cs$best),
      info = cs$method
    )
    path <- withr::local_tempfile(fileext = ".png")
    local({
      withr::local_png(path)
      expect_identical(plot(cv), cv)
    })
    expect_gt(file.size(path), 0)
  }
})

test_that("subsets of a radius table print what they hold", {
  grids <- random_grids(10, 10, p = 1, m = 2, na_share = 0.1, seed = 5)
  names(grids$responses) <- c("y1", "y2")
  cv <- suppress_radius_warnings(select_radius(grids$responses,
    grids$predictors, radii = c(1, 2, 4), n_threads = 1
  ))
  best <- attr(cv, "best")
  # The rows of one radius: that radius is the best of them.
  not_best <- setdiff(c(1L, 2L, 4L), best[["y1"]])[[1]]
  cases <- list(
    list(label = "columns without the criterion", subset = cv[, c("radius", "coverage")],
      class = "data.frame", best = NULL, output = "radius coverage"),
    list(label = "one column as a data frame", subset = cv[, "aicc", drop = FALSE],
      class = "data.frame", best = NULL, output = "aicc"),
    list(label = "columns with the criterion", subset = cv[, c("radius", "response", "aicc")],
      class = "quillmar_radius_cv", best = best, output = "Best radius \\(least AICc\\)"),
    list(label = "the rows of one radius", subset = cv[cv$radius == not_best, ],
      class = "quillmar_radius_cv",
      best = c(y1 = not_best, y2 = not_best),
      output = sprintf("y1 = %d, y2 = %d", not_best, not_best)),
    list(label = "the rows of one response", subset = cv[cv$response == "y2", ],
      class = "quillmar_radius_cv", best = best["y2"],
      output = sprintf("Best radius \\(least AICc\\): y2 = %d\n", best[["y2"]]))
  )
  for (case in cases) {
    expect_identical(class(case$subset)[[1]], case$class, info = case$label)
    expect_identical(attr(case$subset, "best"), case$best, info = case$label)
    expect_output(print(case$subset), case$output, info = case$label)
  }
  expect_identical(cv[["aicc"]], cv$aicc)
  expect_identical(cv[2, "aicc"], cv$aicc[[2]])
})

test_that("a radius table shows each radius's coverage and the common cells", {
  grids <- random_grids(12, 12, p = 2, m = 1, na_share = 0.5, seed = 8)
  cv <- suppressWarnings(select_radius(grids$responses, grids$predictors,
    radii = c(1, 3), method = "loo", n_threads = 1
  ))
  common <- cv$common[[1]]
  expect_output(print(cv), sprintf(
    "Scored on %d common cells \\(%.1f%% of %d valid\\)", common,
    100 * common / attr(cv, "n_valid"), attr(cv, "n_valid")
  ))
  expect_output(print(cv), "coverage common")
})
