test_that("print and plot show the table and the best radius", {
  grids <- random_grids(8, 8, p = 1, m = 2, seed = 4)
  cv <- select_radius(grids$responses, grids$predictors,
    radii = c(1, 2), folds = 2, n_threads = 1, seed = 1
  )
  expect_output(print(cv), "2-fold cross-validation")
  expect_output(print(cv), "Best radius \\(least RMSE\\): response1 = [12], response2 = [12]")
  path <- withr::local_tempfile(fileext = ".png")
  local({
    withr::local_png(path)
    expect_identical(plot(cv), cv)
  })
  expect_gt(file.size(path), 0)
})
