test_that("as.data.frame gives one row per cell with every output", {
  g <- named_grids(n_rows = 5, n_cols = 4, responses = c("u", "v"), predictors = c("a", "b"))
  fit <- window_regression(g$responses, g$predictors, n_threads = 1, inference = TRUE)
  cells <- as.data.frame(fit)
  expect_identical(nrow(cells), 20L)
  expect_identical(names(cells)[1:2], c("row", "col"))
  expect_identical(names(cells)[-(1:2)], quillmar:::fit_layer_names(fit))
  for (k in c(1, 7, 20)) {
    i <- cells$row[[k]]
    j <- cells$col[[k]]
    expect_identical(cells$u_slope_b[[k]], fit$slope$u$b[i, j])
    expect_identical(cells$v_p_value_a[[k]], fit$p_value$v$a[i, j])
    expect_identical(cells$vif_b[[k]], fit$vif$b[i, j])
    expect_identical(cells$n_valid[[k]], fit$n_valid[i, j])
  }
})

test_that("as_spatraster puts a matrix fit on a template's grid like a raster call", {
  skip_if_not_installed("terra")
  g <- named_grids(responses = "u", predictors = c("a", "b"))
  fit <- window_regression(g$responses, g$predictors, n_threads = 1, inference = TRUE)
  template <- grids_to_raster(g$responses)
  raster_fit <- window_regression(template, grids_to_raster(g$predictors),
    n_threads = 1, inference = TRUE
  )
  out <- as_spatraster(fit, template)
  expect_identical(names(out), names(raster_fit))
  expect_true(terra::compareGeom(out, template))
  expect_identical(terra::values(out), terra::values(raster_fit))
  expect_error(as_spatraster(fit, terra::rast(matrix(0, 3, 3))),
    class = "quillmar_error_geometry", regexp = "`template`"
  )
  expect_error(as_spatraster(fit, g$responses$u),
    class = "quillmar_error_argument", regexp = "`template` must be a SpatRaster"
  )
  expect_error(as_spatraster(unclass(fit), template),
    class = "quillmar_error_argument", regexp = "`fit`"
  )
})
