skip_if_not_installed("terra")

`%||%` <- function(x, y) if (is.null(x)) y else x
skip_if_not_installed("future")
skip_if_not_installed("progressr")

# A fit of a fixture with holes, written to a file, with the grids it was
# made from and predictors twice as fine, all in files beside it.
prediction_files <- function(dir) {
  fixture <- tile_fixture(11, 7, holes = list(4:5))
  responses <- terra::writeRaster(raster_of(fixture$responses),
    file.path(dir, "responses.tif"), datatype = "FLT8S"
  )
  predictors <- terra::writeRaster(raster_of(fixture$predictors),
    file.path(dir, "predictors.tif"), datatype = "FLT8S"
  )
  fit <- window_regression(responses, predictors, radius = 1,
    filename = file.path(dir, "fit.tif")
  )
  fine <- terra::disagg(predictors, 2)
  withr::with_seed(2, {
    fine <- fine + terra::setValues(fine, rnorm(terra::ncell(fine) * 2))
  })
  names(fine) <- names(predictors)
  fine <- terra::writeRaster(fine, file.path(dir, "fine.tif"),
    datatype = "FLT8S"
  )
  list(fit = fit, responses = responses, predictors = predictors,
    fine = fine)
}

test_that("a prediction written block by block equals the one in memory", {
  dir <- withr::local_tempdir()
  files <- prediction_files(dir)
  inner <- terra::ext(files$fit)
  inner <- terra::ext(
    inner$xmin + 1, inner$xmax - 2, inner$ymin + 2, inner$ymax - 1
  )
  cases <- list(
    list(label = "on the fit's grid, blocks of 3 in 11 rows",
      newdata = files$predictors, block_rows = 3L),
    list(label = "on the fit's grid, a block for every row",
      newdata = files$predictors, block_rows = 1L),
    list(label = "twice as fine, bilinear, blocks of 11 dividing 22 rows",
      newdata = files$fine, block_rows = 11L),
    list(label = "twice as fine, residual correction, blocks of 5",
      newdata = files$fine, block_rows = 5L, residual_correction = TRUE),
    list(label = "a part of the fit's extent, twice as fine, near, blocks of 3",
      newdata = terra::crop(files$fine, inner), block_rows = 3L,
      method = "near"),
    list(label = "one block for everything", newdata = files$fine,
      block_rows = 1000L, method = "cubic")
  )
  for (cs in cases) {
    local_package_function("predict_block_rows", function(...) cs$block_rows)
    arguments <- list(files$fit, cs$newdata,
      method = cs$method %||% "bilinear",
      residual_correction = isTRUE(cs$residual_correction),
      responses = files$responses, predictors = files$predictors,
      na.policy = "all"
    )
    memory <- do.call(window_predict, arguments)
    output <- file.path(dir, "prediction.tif")
    written <- do.call(window_predict, c(arguments,
      filename = output, overwrite = TRUE
    ))
    expect_identical(terra::sources(written), normalizePath(output),
      info = cs$label
    )
    expect_identical(names(written), names(memory), info = cs$label)
    expect_true(terra::compareGeom(written, memory, stopOnError = FALSE),
      info = cs$label
    )
    expect_identical(terra::values(written), terra::values(memory),
      info = cs$label
    )
    expect_true(any(is.na(terra::values(written))), info = cs$label)
  }
  expect_identical(
    sort(list.files(dir, all.files = TRUE, no.. = TRUE)),
    c("fine.tif", "fit.tif", "prediction.tif", "predictors.tif",
      "responses.tif")
  )
})

test_that("the block height follows the memory budget", {
  cases <- data.frame(
    n_cols = c(1000, 1000, 10), n_layers = c(5, 5, 3),
    budget = c(4 * 48 * 5 * 1000 * 7, 1, 2^50), rows = c(7, 1, 2^31 - 1)
  )
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    expect_identical(
      quillmar:::predict_block_rows(cs$n_cols, cs$n_layers, cs$budget),
      as.integer(cs$rows),
      info = paste(names(cs), cs, sep = "=", collapse = " ")
    )
  }
})

test_that("the block height of a prediction to a file counts its layers", {
  # A count that came out empty once made every prediction a single block,
  # whatever the budget.
  dir <- withr::local_tempdir()
  files <- prediction_files(dir)
  real <- quillmar:::predict_block_rows
  seen <- list()
  local_package_function("predict_block_rows", function(n_cols, n_layers,
                                                        budget) {
    seen[[length(seen) + 1]] <<- n_layers
    real(n_cols, n_layers, budget)
  })
  window_predict(files$fit, files$predictors,
    filename = file.path(dir, "prediction.tif")
  )
  expect_length(seen, 1)
  expect_length(seen[[1]], 1)
  expect_gt(seen[[1]], terra::nlyr(files$fit))
})

test_that("a prediction to a file is whole or absent", {
  dir <- withr::local_tempdir()
  files <- prediction_files(dir)
  output <- file.path(dir, "prediction.tif")
  old <- window_predict(files$fit, files$predictors, filename = output)
  old_values <- terra::values(old)
  predict_raster <- quillmar:::predict_on_raster
  blocks <- 0
  local_package_function("predict_block_rows", function(...) 2L)
  local_package_function("predict_on_raster", function(...) {
    blocks <<- blocks + 1
    if (blocks == 3) stop("interrupted in the third block")
    predict_raster(...)
  })
  expect_error(
    window_predict(files$fit, files$fine, filename = output,
      overwrite = TRUE
    ),
    "interrupted in the third block"
  )
  expect_identical(terra::values(terra::rast(output)), old_values)
  expect_identical(
    sort(list.files(dir, all.files = TRUE, no.. = TRUE)),
    c("fine.tif", "fit.tif", "prediction.tif", "predictors.tif",
      "responses.tif")
  )
})

test_that("bad requests for a prediction file are refused with a message naming the argument", {
  dir <- withr::local_tempdir()
  files <- prediction_files(dir)
  matrix_fit <- window_regression(list(y = volcano), list(x = volcano * 2))
  existing <- file.path(dir, "fit.tif")
  output <- file.path(dir, "prediction.tif")
  cases <- list(
    list(quote(window_predict(matrix_fit, list(x = volcano),
      filename = output)),
      "`filename` can only be used with a raster fit"),
    list(quote(window_predict(files$fit, files$predictors, filename = NA)),
      "`filename` must be a single string, not NA."),
    list(quote(window_predict(files$fit, files$predictors,
      filename = existing)),
      "`filename` names a file that exists"),
    list(quote(window_predict(files$fit, files$predictors,
      filename = file.path(dir, "predictors.tif"), overwrite = TRUE)),
      "`filename` must not be one of the input files"),
    list(quote(window_predict(files$fit, files$predictors, filename = output,
      metod = "near")),
      "`metod` is not an argument of `window_predict()`; did you mean `method`?"),
    list(quote(window_predict(matrix_fit, list(x = volcano), intervall = 1)),
      "`intervall` is not an argument of `window_predict()`; did you mean `interval`?"),
    list(quote(window_predict(files$fit, files$predictors,
      datatype = "FLT4S")),
      "`datatype` only applies with `filename`"),
    list(quote(window_predict(files$fit, files$predictors, filename = output,
      method = "nearest-ish")),
      "`method` must name a method of `terra::resample()`"),
    list(quote(window_predict(files$fit, files$fine, filename = output,
      residual_correction = TRUE)),
      "With `residual_correction = TRUE`, pass the grids")
  )
  for (cs in cases) {
    expect_error(eval(cs[[1]]), cs[[2]], fixed = TRUE,
      class = "quillmar_error_argument", info = deparse1(cs[[1]])
    )
  }
  expect_false(file.exists(output))
  written <- window_predict(files$fit, files$predictors, filename = output,
    datatype = "FLT4S"
  )
  expect_identical(terra::datatype(written)[[1]], "FLT4S")
  expect_equal(terra::values(written),
    terra::values(window_predict(files$fit, files$predictors)),
    tolerance = 1e-6
  )
})
