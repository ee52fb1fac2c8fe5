# Predictions count the cells outside the fit's valid cells, warn of them at
# the default policy, and keep to the valid cells with na.policy or a mask.

# Grids with a block of missing responses (a lake) and scattered holes, so
# that windows reach into the gap from both sides and predict there.
gap_grids <- function() {
  g <- named_grids(n_rows = 12, n_cols = 10, holes = 0.05, seed = 7)
  g$responses$y[4:6, 3:5] <- NA
  g
}

test_that("every kind of fit counts the predicted cells outside its valid cells and keeps to them when asked", {
  skip_if_not_installed("terra")
  g <- gap_grids()
  valid <- is.finite(g$responses$y) & is.finite(g$predictors$a) &
    is.finite(g$predictors$b)
  y <- grids_to_raster(g$responses)
  x <- grids_to_raster(g$predictors)
  radii <- c("(Intercept)" = 2, a = 1, b = 2)
  as_grid <- function(p) {
    if (inherits(p, "SpatRaster")) terra::as.matrix(p[[1]], wide = TRUE) else p[[1]]
  }
  cases <- list(
    list(label = "matrix fit with leverages",
      fit = window_regression(g$responses, g$predictors, radius = 2,
        n_threads = 1, leverage = TRUE),
      newdata = g$predictors),
    list(label = "matrix multiscale fit",
      fit = window_regression_multiscale(g$responses, g$predictors,
        radii = radii, n_threads = 1),
      newdata = g$predictors),
    list(label = "raster fit, told by the grids it was made from",
      fit = window_regression(y, x, radius = 2, n_threads = 1),
      newdata = x, more = list(responses = y, predictors = x)),
    list(label = "raster fit with leverages",
      fit = window_regression(y, x, radius = 2, n_threads = 1,
        leverage = TRUE),
      newdata = x),
    list(label = "raster multiscale fit",
      fit = window_regression_multiscale(y, x, radii = radii, n_threads = 1),
      newdata = x)
  )
  for (cs in cases) {
    predict_with <- function(...) {
      do.call(window_predict, c(list(cs$fit, cs$newdata), cs$more, list(...)))
    }
    expect_warning(default <- predict_with(),
      class = "quillmar_warning_extrapolation", info = cs$label
    )
    kept <- expect_no_warning(predict_with(na.policy = "all"))
    expect_identical(as_grid(kept), as_grid(default), info = cs$label)
    predicted <- is.finite(as_grid(default))
    outside <- sum(predicted & !valid)
    expect_gt(outside, 0)
    expect_identical(attr(default, "cells_outside_valid"), as.double(outside),
      info = cs$label
    )
    omitted <- predict_with(na.policy = "omit")
    expected <- as_grid(default)
    expected[!valid] <- NaN
    expect_identical(is.finite(as_grid(omitted)), is.finite(expected),
      info = cs$label
    )
    expect_equal(as_grid(omitted)[valid], expected[valid], info = cs$label)
    expect_identical(attr(omitted, "cells_outside_valid"), 0,
      info = cs$label
    )
    # A mask of the valid cells does what the policy does.
    mask <- if (inherits(cs$fit, "SpatRaster")) {
      terra::ifel(y > -Inf & x[[1]] > -Inf & x[[2]] > -Inf, 1, NA)
    } else {
      valid
    }
    masked <- predict_with(mask = mask)
    expect_identical(is.finite(as_grid(masked)), is.finite(as_grid(omitted)),
      info = cs$label
    )
  }
})

test_that("a downscaled prediction counts the fine cells whose coarse cell was not valid, also in a file", {
  skip_if_not_installed("terra")
  skip_if_not_installed("future")
  local_sequential_plan()
  g <- gap_grids()
  y <- grids_to_raster(g$responses)
  x <- grids_to_raster(g$predictors)
  fit <- window_regression(y, x, radius = 2, n_threads = 1, leverage = TRUE)
  fine <- terra::disagg(x, 2)
  coarse_valid <- is.finite(terra::as.matrix(fit[["leverage"]], wide = TRUE))
  fine_valid <- coarse_valid[rep(seq_len(12), each = 2), rep(seq_len(10), each = 2)]
  memory <- window_predict(fit, fine, na.policy = "all")
  predicted <- is.finite(terra::as.matrix(memory, wide = TRUE))
  expect_identical(attr(memory, "cells_outside_valid"),
    as.double(sum(predicted & !fine_valid))
  )
  path <- withr::local_tempfile(fileext = ".tif")
  expect_warning(written <- window_predict(fit, fine, filename = path),
    class = "quillmar_warning_extrapolation"
  )
  expect_identical(attr(written, "cells_outside_valid"),
    attr(memory, "cells_outside_valid")
  )
  expect_identical(
    unname(read_file_metadata(path)["QUILLMAR_CELLS_OUTSIDE_VALID"]),
    format(attr(memory, "cells_outside_valid"))
  )
  omitted <- window_predict(fit, fine, filename = path, overwrite = TRUE,
    na.policy = "omit"
  )
  expect_identical(
    is.finite(terra::as.matrix(omitted, wide = TRUE)), predicted & fine_valid
  )
})

test_that("a fit that keeps no valid cells counts none and refuses na.policy = \"omit\"", {
  g <- gap_grids()
  fit <- window_regression(g$responses, g$predictors, radius = 2,
    n_threads = 1)
  prediction <- expect_no_warning(window_predict(fit, g$predictors))
  expect_identical(attr(prediction, "cells_outside_valid"), NA_real_)
  expect_error(window_predict(fit, g$predictors, na.policy = "omit"),
    class = "quillmar_error_valid_cells_unknown"
  )
  bad <- list(
    list(args = list(na.policy = "none"), class = "quillmar_error_argument"),
    list(args = list(mask = matrix(TRUE, 2, 2)),
      class = "quillmar_error_geometry"),
    list(args = list(mask = "valid"), class = "quillmar_error_geometry")
  )
  for (cs in bad) {
    expect_error(
      do.call(window_predict, c(list(fit, g$predictors), cs$args)),
      class = cs$class, info = names(cs$args)
    )
  }
  # A fit with na.policy = "omit" predicts nothing outside its valid cells.
  omit_fit <- window_regression(g$responses, g$predictors, radius = 2,
    n_threads = 1, na.policy = "omit")
  expect_identical(
    attr(window_predict(omit_fit, g$predictors), "cells_outside_valid"), 0
  )
})
