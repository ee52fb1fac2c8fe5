# Bad output paths are refused before any work, naming `filename`.

skip_if_not_installed("terra")
skip_if_not_installed("future")
skip_if_not_installed("progressr")

old_result <- function(path) {
  terra::writeRaster(terra::rast(matrix(1:6, 2)), path)
}

files_in <- function(dir) {
  sort(list.files(dir, all.files = TRUE, no.. = TRUE))
}

test_that("bad output paths are refused before any work, naming `filename`", {
  local_sequential_plan()
  fixture <- tile_fixture(12, 7)
  dir <- withr::local_tempdir()
  input_file <- file.path(dir, "input.tif")
  terra::writeRaster(raster_of(fixture$responses), input_file)
  existing <- file.path(dir, "existing.tif")
  old_result(existing)
  cases <- list(
    list(label = "no extension", filename = file.path(dir, "fit"),
      message = "cannot be written with"),
    list(label = "unknown extension", filename = file.path(dir, "fit.xyz"),
      message = "cannot be written with"),
    list(label = "missing directory",
      filename = file.path(dir, "absent", "fit.tif"),
      message = "directory that exists"),
    list(label = "a directory", filename = dir, message = "names a directory"),
    list(label = "an existing file", filename = existing,
      message = "overwrite = TRUE"),
    list(label = "an input file", filename = input_file, overwrite = TRUE,
      responses = terra::rast(input_file), message = "input files"),
    list(label = "an unknown driver", filename = file.path(dir, "fit.tif"),
      filetype = "NoSuchDriver", message = "NoSuchDriver")
  )
  local_package_function("fit_grids", function(...) stop("work was started"))
  for (cs in cases) {
    responses <- if (is.null(cs$responses)) raster_of(fixture$responses) else cs$responses
    predictors <- raster_of(fixture$predictors)
    overwrite <- isTRUE(cs$overwrite)
    tiles_args <- c(
      list(responses, predictors, cs$filename, overwrite = overwrite),
      cs$tiles_only, if (!is.null(cs$filetype)) list(filetype = cs$filetype)
    )
    calls <- list(
      window_regression_tiles = function() {
        do.call(window_regression_tiles, tiles_args)
      }
    )
    if (is.null(cs$tiles_only)) {
      calls$window_regression <- function() {
        window_regression(responses, predictors,
          filename = cs$filename,
          overwrite = overwrite, filetype = cs$filetype
        )
      }
    }
    for (name in names(calls)) {
      error <- expect_error(calls[[name]](),
        class = "quillmar_error_argument",
        info = paste(name, cs$label)
      )
      expect_match(conditionMessage(error), "`filename`", fixed = TRUE,
        info = paste(name, cs$label)
      )
      expect_match(conditionMessage(error), cs$message, fixed = TRUE,
        info = paste(name, cs$label)
      )
    }
  }
  expect_identical(
    files_in(dir), c("existing.tif", "input.tif")
  )
})

test_that("a file named for a matrix result is refused as such, existing or not", {
  fixture <- tile_fixture(6, 5)
  dir <- withr::local_tempdir()
  existing <- file.path(dir, "existing.tif")
  old_result(existing)
  for (filename in c(existing, file.path(dir, "new.tif"))) {
    error <- expect_error(
      window_regression(fixture$responses, fixture$predictors,
        filename = filename, overwrite = TRUE
      ),
      class = "quillmar_error_argument", info = basename(filename)
    )
    expect_match(conditionMessage(error), "only be used with SpatRaster input",
      fixed = TRUE, info = basename(filename)
    )
  }
  expect_identical(files_in(dir), "existing.tif")
})
