# Rasters for the tiled path and the whole-raster reference they must match.

# A SpatRaster with one layer per matrix, raster row i = matrix row i (north
# first), named as the list. It has a CRS because one written to a file
# without any comes back as WGS 84, no longer the geometry of the original.
raster_of <- function(grids) {
  layers <- lapply(grids, function(grid) terra::rast(grid, crs = "EPSG:32633"))
  raster <- do.call(c, unname(layers))
  names(raster) <- names(grids)
  raster
}

# Random grids of a given shape: responses depend on the predictors plus
# noise; `holes` lists row ranges set to NA in every response, and a share of
# single cells is NA in each grid.
tile_fixture <- function(n_rows, n_cols, n_responses = 1, n_predictors = 2,
                         holes = list(), na_share = 0.05, seed = 1) {
  withr::local_seed(seed)
  cells <- n_rows * n_cols
  sprinkle <- function(grid) {
    grid[sample.int(cells, round(na_share * cells))] <- NA
    grid
  }
  predictors <- lapply(seq_len(n_predictors), function(j) {
    sprinkle(matrix(rnorm(cells, mean = 100 * j, sd = j), n_rows, n_cols))
  })
  names(predictors) <- paste0("x", seq_len(n_predictors))
  responses <- lapply(seq_len(n_responses), function(k) {
    slopes <- seq_len(n_predictors) * k
    signal <- Reduce(`+`, Map(function(x, b) b * x, predictors, slopes))
    grid <- 5 * k + signal + matrix(rnorm(cells, sd = 0.5), n_rows, n_cols)
    for (rows in holes) {
      grid[rows, ] <- NA
    }
    sprinkle(grid)
  })
  names(responses) <- paste0("y", seq_len(n_responses))
  list(responses = responses, predictors = predictors)
}

# The whole-raster result as named layers, in the order and with the names
# the tiled path writes.
whole_raster_layers <- function(fixture, radius, min_residual_df = 1,
                                min_variance = 0) {
  fit <- native_call(
    unname(fixture$responses), unname(fixture$predictors), radius,
    min_residual_df, min_variance, 1L
  )
  layers <- list()
  for (k in seq_along(fixture$responses)) {
    y <- names(fixture$responses)[[k]]
    layers[[paste0(y, "_intercept")]] <- fit$intercept[[k]]
    for (j in seq_along(fixture$predictors)) {
      x <- names(fixture$predictors)[[j]]
      layers[[paste0(y, "_slope_", x)]] <- fit$slope[[k]][[j]]
    }
    layers[[paste0(y, "_r_squared")]] <- fit$r_squared[[k]]
    layers[[paste0(y, "_residual_sd")]] <- fit$residual_sd[[k]]
  }
  layers$n_valid <- fit$n_valid
  layers
}

# The layers of a result raster as matrices, north row first.
raster_layers <- function(raster) {
  layers <- lapply(seq_len(terra::nlyr(raster)), function(i) {
    unname(terra::as.matrix(raster[[i]], wide = TRUE))
  })
  names(layers) <- names(raster)
  layers
}

expect_matches_whole_raster <- function(result, reference, info) {
  got <- raster_layers(result)
  expect_identical(names(got), names(reference), info = info)
  expect_identical(got$n_valid, reference$n_valid, info = info)
  for (name in setdiff(names(reference), "n_valid")) {
    expect_identical(is.nan(got[[name]]), is.nan(reference[[name]]),
      info = paste(info, name)
    )
    expect_equal(got[[name]], reference[[name]],
      tolerance = 1e-9, info = paste(info, name)
    )
  }
}

# Runs the tiled path on the fixture with rasters held in memory, in
# double-precision GeoTIFF files (as SpatRasters) or as file paths.
run_tiles <- function(fixture, input = c("memory", "raster_file", "path"),
                      ...) {
  input <- match.arg(input)
  responses <- raster_of(fixture$responses)
  predictors <- raster_of(fixture$predictors)
  caller <- parent.frame()
  if (input != "memory") {
    response_file <- withr::local_tempfile(
      fileext = ".tif", .local_envir = caller
    )
    predictor_file <- withr::local_tempfile(
      fileext = ".tif", .local_envir = caller
    )
    responses <- terra::writeRaster(
      responses, response_file, datatype = "FLT8S"
    )
    predictors <- terra::writeRaster(
      predictors, predictor_file, datatype = "FLT8S"
    )
    if (input == "path") {
      responses <- response_file
      predictors <- predictor_file
    }
  }
  output <- withr::local_tempfile(fileext = ".tif", .local_envir = caller)
  window_regression_tiles(responses, predictors, output, ...)
}

# Runs a tiled regression of a small fixture in tiles of 2 rows and checks
# the order in which the fit's tiles start and their results are folded in:
# when the k-th result is folded, `n_ahead` more tiles have started (the
# last tiles excepted), so that the workers stay busy and no more results
# wait than the plan has workers. Each tile's result is folded once, and
# each tile wrote its own tile file. `input` is the form of the layers (see
# run_tiles()); `...` goes to window_regression_tiles().
expect_tile_order <- function(n_ahead, info, input = "memory", ...) {
  events <- character()
  start_tile <- quillmar:::tile_future
  fold <- quillmar:::combine_fit_partials
  local_package_function("tile_future", function(step, work) {
    if (step == "fit_tile_step") {
      events <<- c(events, "start")
    }
    start_tile(step, work)
  })
  local_package_function("combine_fit_partials", function(whole, partial,
                                                          index) {
    events <<- c(events, paste("fold", index))
    expect_true(file.exists(partial$file), info = info)
    fold(whole, partial, index)
  })
  fixture <- tile_fixture(11, 4)
  result <- run_tiles(fixture, input, tile_rows = 2, ...)
  expect_matches_whole_raster(result, whole_raster_layers(fixture, 1),
    info = info
  )
  folds <- which(events != "start")
  n_tiles <- length(folds)
  expect_identical(n_tiles, 6L, info = info)
  expect_setequal(events[folds], paste("fold", 1:6))
  started <- vapply(folds, function(i) sum(events[seq_len(i)] == "start"),
    integer(1)
  )
  expect_identical(started, pmin(n_tiles, seq_len(n_tiles) + n_ahead),
    info = info
  )
  invisible(events[folds])
}

# The sequential plan for the calling test, whatever plan was set before.
local_sequential_plan <- function(env = parent.frame()) {
  old <- future::plan(future::sequential)
  withr::defer(future::plan(old), envir = env)
}

# A tiled result against the in-memory result of window_regression() on the
# same input: the same layers, fitted in the same cells with the same
# `n_valid`, and values equal to within the rounding of the tiled sums
# (1e-9 of their size, or absolutely for values below 1 such as p-values).
expect_matches_memory <- function(result, reference, info) {
  expect_identical(names(result), names(reference), info = info)
  got <- terra::values(result, mat = TRUE)
  expected <- terra::values(reference, mat = TRUE)
  colnames(got) <- colnames(expected) <- names(reference)
  expect_identical(is.na(got), is.na(expected), info = info)
  expect_identical(got[, "n_valid"], expected[, "n_valid"], info = info)
  scale <- pmax(1, abs(expected))
  error <- abs(got - expected) / scale
  worst <- apply(error, 2, max, na.rm = TRUE, -Inf)
  for (name in names(worst)) {
    expect_lte(worst[[name]], 1e-9, label = paste(info, name))
  }
  invisible(max(worst))
}
