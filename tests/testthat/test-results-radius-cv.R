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
    cv <- suppress_edge_warning(select_radius(grids$responses, grids$predictors,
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
