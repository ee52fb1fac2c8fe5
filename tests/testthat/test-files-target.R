# Bad output paths and formats that cannot hold a result are refused
# before any work, naming the argument; writer warnings pass as warnings.

skip_if_not_installed("terra")
skip_if_not_installed("future")
skip_if_not_installed("progressr")

test_that("bad paths and formats that cannot hold a result are refused before any work", {
  local_sequential_plan()
  fixture <- tile_fixture(12, 7)
  dir <- withr::local_tempdir()
  input_file <- file.path(dir, "input.tif")
  terra::writeRaster(raster_of(fixture$responses), input_file)
  existing <- file.path(dir, "existing.tif")
  old_result(existing)
  drivers <- terra::gdal(drivers = TRUE)
  read_only <- drivers$name[drivers$can == "read" &
    grepl("raster", drivers$type)][[1]]
  # `argument` is named in the message with the format; `tiled_only`
  # cases take writer options that window_regression() has no argument for.
  cases <- list(
    list(
      label = "missing directory",
      filename = file.path(dir, "absent", "fit.tif"),
      argument = "filename", message = "directory that exists"
    ),
    list(
      label = "a directory", filename = dir, argument = "filename",
      message = "names a directory"
    ),
    list(
      label = "an existing file", filename = existing,
      argument = "filename", message = "overwrite = TRUE"
    ),
    list(
      label = "an input file", filename = input_file, overwrite = TRUE,
      responses = terra::rast(input_file), argument = "filename",
      message = "input files"
    ),
    list(
      label = "Zarr by name", filename = file.path(dir, "fit.zarr"),
      class = "quillmar_error_output_file", argument = "filename",
      message = "Zarr"
    ),
    list(
      label = "Zarr by filetype", filename = file.path(dir, "fit.tif"),
      filetype = "Zarr", class = "quillmar_error_output_file",
      argument = "filetype", message = "Zarr"
    ),
    list(
      label = "an image extension", filename = file.path(dir, "fit.png"),
      class = "quillmar_error_output_file", argument = "filename",
      message = "\".png\", which names no raster format"
    ),
    list(
      label = "a text extension", filename = file.path(dir, "fit.xyz"),
      class = "quillmar_error_output_file", argument = "filename",
      message = "\".xyz\", which names no raster format"
    ),
    list(
      label = "R's raster format, which loses the record",
      filename = file.path(dir, "fit.grd"),
      class = "quillmar_error_output_file", argument = "filename",
      message = "keeps no GDAL metadata"
    ),
    list(
      label = "an unknown driver", filename = file.path(dir, "fit.tif"),
      filetype = "NoSuchDriver", class = "quillmar_error_output_file",
      argument = "filetype", message = "NoSuchDriver"
    ),
    list(
      label = "a driver that only reads", filename = file.path(dir, "fit"),
      filetype = read_only, class = "quillmar_error_output_file",
      argument = "filetype", message = read_only
    ),
    list(
      label = "a vector driver", filename = file.path(dir, "fit.shp"),
      filetype = "ESRI Shapefile", class = "quillmar_error_output_file",
      argument = "filetype", message = "ESRI Shapefile"
    ),
    list(
      label = "a format GDAL refuses doubles in",
      filename = file.path(dir, "fit.gpkg"),
      class = "quillmar_error_output_file", argument = "filename",
      message = "GPKG"
    ),
    list(
      label = "a creation option GDAL refuses",
      filename = file.path(dir, "fit.tif"), tiled_only = TRUE,
      gdal = "PREDICTOR=9", class = "quillmar_error_output_file",
      argument = "filename", message = "PREDICTOR=9"
    )
  )
  local_package_function("fit_grids", function(...) stop("work was started"))
  for (cs in cases) {
    responses <- cs$responses %||% raster_of(fixture$responses)
    predictors <- raster_of(fixture$predictors)
    overwrite <- isTRUE(cs$overwrite)
    calls <- list(
      window_regression_tiles = function() {
        do.call(window_regression_tiles, c(
          list(responses, predictors, cs$filename, overwrite = overwrite),
          cs[intersect(names(cs), c("filetype", "gdal"))]
        ))
      }
    )
    if (!isTRUE(cs$tiled_only)) {
      calls$window_regression <- function() {
        window_regression(responses, predictors,
          filename = cs$filename, overwrite = overwrite,
          filetype = cs$filetype
        )
      }
    }
    for (name in names(calls)) {
      info <- paste(name, cs$label)
      error <- expect_error(calls[[name]](),
        class = cs$class %||% "quillmar_error_argument", info = info
      )
      expect_match(conditionMessage(error), sprintf("`%s`", cs$argument),
        fixed = TRUE, info = info
      )
      expect_match(conditionMessage(error), cs$message, fixed = TRUE,
        info = info
      )
    }
  }
  expect_identical(files_in(dir), c("existing.tif", "input.tif"))
})

test_that("netCDF output is refused by name where the ncdf4 package is missing", {
  local_sequential_plan()
  fixture <- tile_fixture(6, 5)
  dir <- withr::local_tempdir()
  local_package_function("netcdf_package_installed", function() FALSE)
  local_package_function("fit_grids", function(...) stop("work was started"))
  calls <- list(
    window_regression = function(path) {
      window_regression(raster_of(fixture$responses),
        raster_of(fixture$predictors),
        filename = path
      )
    },
    window_regression_tiles = function(path) {
      window_regression_tiles(raster_of(fixture$responses),
        raster_of(fixture$predictors), path
      )
    }
  )
  for (name in names(calls)) {
    error <- expect_error(calls[[name]](file.path(dir, "fit.nc")),
      class = "quillmar_error_output_file", info = name
    )
    expect_match(conditionMessage(error), "`filename`.*netCDF.*ncdf4",
      info = name
    )
  }
  expect_identical(files_in(dir), character(0))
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

test_that("options a driver ignores warn, each message once, and the result is written", {
  local_sequential_plan()
  fixture <- tile_fixture(12, 7)
  reference <- window_regression(raster_of(fixture$responses),
    raster_of(fixture$predictors),
    n_threads = 1
  )
  dir <- withr::local_tempdir()
  cases <- list(
    list(filetype = "GTiff", gdal = "NO_SUCH_OPTION=1",
      message = "NO_SUCH_OPTION"),
    list(filetype = "COG", gdal = "NO_SUCH_OPTION=1",
      message = "NO_SUCH_OPTION"),
    list(filetype = "GTiff", gdal = "COMPRESS=BOGUS", message = "BOGUS")
  )
  for (i in seq_along(cases)) {
    cs <- cases[[i]]
    info <- paste(cs$filetype, cs$gdal)
    path <- file.path(dir, sprintf("fit-%d.tif", i))
    warnings <- list()
    withCallingHandlers(
      window_regression_tiles(raster_of(fixture$responses),
        raster_of(fixture$predictors), path,
        tile_rows = 4, filetype = cs$filetype, gdal = cs$gdal
      ),
      warning = function(w) {
        warnings[[length(warnings) + 1]] <<- w
        invokeRestart("muffleWarning")
      }
    )
    messages <- vapply(warnings, conditionMessage, "")
    expect_gt(length(warnings), 0)
    expect_true(
      all(vapply(warnings, inherits, NA, "quillmar_warning_writer")),
      info = info
    )
    expect_false(anyDuplicated(messages) > 0, info = info)
    expect_true(any(grepl(cs$message, messages, fixed = TRUE)), info = info)
    expect_matches_memory(terra::rast(path), reference, info = info)
  }
  expect_setequal(files_in(dir), sprintf("fit-%d.tif", seq_along(cases)))
})

test_that("every verb that writes a raster takes the same write options with the same outcome", {
  local_sequential_plan()
  fixture <- tile_fixture(8, 7)
  y <- raster_of(fixture$responses)
  x <- raster_of(fixture$predictors)
  grids <- list(y = fixture$responses$y1, x1 = fixture$predictors$x1)
  matrix_fit <- window_regression(grids["y"], grids["x1"], n_threads = 1)
  fit <- window_regression(y, x, n_threads = 1)
  multiscale <- window_regression_multiscale(y, x,
    radii = c("(Intercept)" = 2, x1 = 1, x2 = 2), n_threads = 1
  )
  dir <- withr::local_tempdir()
  # Each verb writing to `path` with the write arguments in `...`.
  verbs <- list(
    window_regression = function(...) {
      window_regression(y, x, n_threads = 1, ...)
    },
    window_regression_tiles = function(...) {
      window_regression_tiles(y, x, n_threads = 1, tile_rows = 3, ...)
    },
    window_regression_multiscale = function(...) {
      window_regression_multiscale(y, x, n_threads = 1,
        radii = c("(Intercept)" = 2, x1 = 1, x2 = 2), ...
      )
    },
    "window_predict, single radius" = function(...) {
      window_predict(fit, x, na.policy = "all", ...)
    },
    "window_predict, multiscale" = function(...) {
      window_predict(multiscale, x, na.policy = "all", ...)
    },
    as_spatraster = function(...) as_spatraster(matrix_fit, y, ...)
  )
  # What a written file is: its data type and what GDAL says of its layout
  # and compression.
  describe_file <- function(path) {
    info <- terra::describe(path)
    list(
      datatype = unique(terra::datatype(terra::rast(path))),
      cog = any(grepl("LAYOUT=COG", info, fixed = TRUE)),
      deflate = any(grepl("COMPRESSION=DEFLATE", info, fixed = TRUE))
    )
  }
  cases <- list(
    list(label = "the defaults", args = list(),
      outcome = list(datatype = "FLT8S", cog = FALSE, deflate = FALSE)),
    list(label = "single precision", args = list(datatype = "FLT4S"),
      outcome = list(datatype = "FLT4S", cog = FALSE, deflate = FALSE)),
    list(label = "compressed", args = list(gdal = c("COMPRESS=DEFLATE", "PREDICTOR=3")),
      outcome = list(datatype = "FLT8S", cog = FALSE, deflate = TRUE)),
    list(label = "a COG, compressed, in single precision",
      args = list(filetype = "COG", datatype = "FLT4S", gdal = "COMPRESS=DEFLATE"),
      outcome = list(datatype = "FLT4S", cog = TRUE, deflate = TRUE)),
    list(label = "a data type terra does not know",
      args = list(datatype = "FLT9"),
      error = "quillmar_error_output_file", argument = "datatype"),
    list(label = "a creation option that is not KEY=value",
      args = list(gdal = "DEFLATE"),
      error = "quillmar_error_argument", argument = "gdal"),
    list(label = "a creation option GDAL refuses",
      args = list(gdal = "PREDICTOR=9"),
      error = "quillmar_error_output_file", argument = "filename"),
    list(label = "an existing file without overwrite", existing = TRUE,
      args = list(), error = "quillmar_error_argument",
      argument = "overwrite = TRUE"),
    list(label = "an existing file with overwrite", existing = TRUE,
      args = list(overwrite = TRUE),
      outcome = list(datatype = "FLT8S", cog = FALSE, deflate = FALSE)),
    list(label = "writer options without a file", no_file = TRUE,
      args = list(filetype = "COG", gdal = "COMPRESS=DEFLATE"),
      error = "quillmar_error_argument", argument = "filetype")
  )
  for (cs in cases) {
    for (verb in names(verbs)) {
      info <- paste(verb, "|", cs$label)
      path <- file.path(dir, "out.tif")
      unlink(path)
      if (isTRUE(cs$existing)) {
        old_result(path)
      }
      args <- c(list(filename = if (isTRUE(cs$no_file)) "" else path), cs$args)
      if (is.null(cs$error)) {
        result <- do.call(verbs[[verb]], args)
        expect_identical(normalizePath(terra::sources(result)[[1]]),
          normalizePath(path), info = info
        )
        expect_identical(describe_file(path), cs$outcome, info = info)
      } else {
        error <- expect_error(do.call(verbs[[verb]], args), class = cs$error,
          info = info
        )
        expect_match(conditionMessage(error), sprintf("`%s`", cs$argument),
          fixed = TRUE, info = info
        )
      }
    }
  }
})
