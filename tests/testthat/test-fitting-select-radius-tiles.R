# select_radius() on rasters in files, tile by tile, against the same call in
# memory.
skip_if_not_installed("terra")
skip_if_not_installed("future")
skip_if_not_installed("progressr")

# The fixture's grids in double-precision GeoTIFF files in `dir`, as
# file-backed SpatRasters and as paths.
radius_files <- function(fixture, dir) {
  paths <- file.path(dir, c("responses.tif", "predictors.tif"))
  responses <- terra::writeRaster(
    raster_of(fixture$responses), paths[[1]], datatype = "FLT8S"
  )
  predictors <- terra::writeRaster(
    raster_of(fixture$predictors), paths[[2]], datatype = "FLT8S"
  )
  list(
    responses = responses, predictors = predictors,
    response_path = paths[[1]], predictor_path = paths[[2]]
  )
}

expect_same_radius_table <- function(got, expected, info) {
  expect_s3_class(got, "quillmar_radius_cv")
  expect_identical(names(got), names(expected), info = info)
  expect_identical(got$radius, expected$radius, info = info)
  expect_identical(got$response, expected$response, info = info)
  for (column in setdiff(names(expected), c("radius", "response"))) {
    expect_equal(got[[column]], expected[[column]], tolerance = 1e-9,
      info = paste(info, column)
    )
  }
  for (name in c("best", "method", "criterion", "n_folds", "block_size")) {
    expect_identical(attr(got, name), attr(expected, name),
      info = paste(info, name)
    )
  }
}

test_that("radius curves from files equal those in memory, for every method", {
  future::plan(future::sequential)
  fixture <- tile_fixture(13, 9, n_responses = 2, holes = list(5:6), seed = 4)
  files <- radius_files(fixture, withr::local_tempdir())
  cases <- expand.grid(
    method = c("aicc", "loo", "blocks", "cells"),
    tile_rows = c(1, 4, 5, 13),
    stringsAsFactors = FALSE
  )
  for (i in seq_len(nrow(cases))) {
    method <- cases$method[[i]]
    tile_rows <- cases$tile_rows[[i]]
    info <- sprintf("method %s, tiles of %d rows", method, tile_rows)
    expected <- suppressWarnings(select_radius(
      fixture$responses, fixture$predictors, radii = c(0, 1, 3),
      method = method, folds = 3, block_size = 2, seed = 7, n_threads = 1
    ))
    got <- suppressWarnings(select_radius(
      files$response_path, files$predictor_path, radii = c(0, 1, 3),
      method = method, folds = 3, block_size = 2, seed = 7,
      tile_rows = tile_rows
    ))
    expect_same_radius_table(got, expected, info)
    expect_null(attr(got, "folds"))
  }
})

test_that("common cells of rasters with large gaps are the same tile by tile", {
  future::plan(future::sequential)
  # Most cells missing, as under clouds: small radii score few cells and
  # narrow the common cells of every radius, decided cell by cell in the
  # tile that owns it.
  fixture <- tile_fixture(16, 12, n_responses = 2, na_share = 0.3, seed = 12)
  files <- radius_files(fixture, withr::local_tempdir())
  for (method in c("aicc", "loo", "blocks", "cells")) {
    expected <- suppressWarnings(select_radius(
      fixture$responses, fixture$predictors, radii = c(1, 2, 4),
      method = method, folds = 3, seed = 3, n_threads = 1
    ))
    expect_lt(expected$common[[1]], max(expected$coverage) * attr(expected, "n_valid"))
    expect_gt(expected$common[[1]], 0)
    for (tile_rows in c(8, 5)) {
      got <- suppressWarnings(select_radius(
        files$response_path, files$predictor_path, radii = c(1, 2, 4),
        method = method, folds = 3, seed = 3, tile_rows = tile_rows
      ))
      info <- sprintf("method %s, tiles of %d rows", method, tile_rows)
      expect_same_radius_table(got, expected, info)
      expect_identical(attr(got, "n_valid"), attr(expected, "n_valid"))
    }
  }
})

test_that("file-backed rasters, formulas and the default plan go by tiles", {
  future::plan(future::sequential)
  fixture <- tile_fixture(12, 8, holes = list(3), seed = 5)
  files <- radius_files(fixture, withr::local_tempdir())
  both <- c(files$responses, files$predictors)
  cases <- list(
    list(
      label = "file-backed rasters with tile_rows",
      call = function(...) select_radius(files$responses, files$predictors,
        tile_rows = 5, ...)
    ),
    list(
      label = "paths with the tiles of the default plan",
      call = function(...) select_radius(files$response_path,
        files$predictor_path, ...)
    ),
    list(
      label = "file-backed rasters larger than the budget",
      call = function(...) {
        withr::local_options(quillmar.tile_memory = 1000)
        suppressWarnings(
          select_radius(files$responses, files$predictors, ...),
          classes = "quillmar_warning_memory_budget"
        )
      }
    ),
    list(
      label = "a formula with its grids in files",
      call = function(...) select_radius(y1 ~ x1 + x2, data = both,
        tile_rows = 4, ...)
    )
  )
  expected <- suppressWarnings(select_radius(
    fixture$responses, fixture$predictors, radii = c(1, 2),
    method = "blocks", folds = 2, seed = 3, n_threads = 1
  ))
  # The whole grids are read into memory by regression_inputs() only.
  local_package_function("regression_inputs", function(...) {
    stop("read into memory")
  })
  for (case in cases) {
    got <- suppressWarnings(
      case$call(radii = c(1, 2), method = "blocks", folds = 2, seed = 3),
      classes = "quillmar_warning_radius_at_edge"
    )
    expect_same_radius_table(got, expected, case$label)
    expect_null(attr(got, "folds"))
  }
})

test_that("tiles whose results come in any order give the same curve", {
  future::plan(future::sequential)
  fixture <- tile_fixture(13, 7, holes = list(6), seed = 11)
  files <- radius_files(fixture, withr::local_tempdir())
  # Worker processes return tiles as they finish: here the last first.
  run_in_order <- quillmar:::run_tiles
  local_package_function("run_tiles", function(tiles, ...) {
    run_in_order(rev(tiles), ...)
  })
  for (method in c("blocks", "cells")) {
    expected <- suppress_edge_warning(select_radius(
      fixture$responses, fixture$predictors, radii = c(1, 2),
      method = method, folds = 3, block_size = 2, seed = 5, n_threads = 1
    ))
    got <- suppress_edge_warning(select_radius(
      files$response_path, files$predictor_path, radii = c(1, 2),
      method = method, folds = 3, block_size = 2, seed = 5, tile_rows = 3
    ))
    expect_same_radius_table(got, expected, method)
  }
})

test_that("worker processes read the rows, the census's as well", {
  # One worker process: starting it and loading terra there is most of the
  # cost of this test.
  old <- future::plan(future::cluster, workers = 1)
  withr::defer(future::plan(old))
  fixture <- tile_fixture(11, 6, holes = list(4), seed = 10)
  files <- radius_files(fixture, withr::local_tempdir())
  expected <- suppress_edge_warning(select_radius(
    fixture$responses, fixture$predictors, radii = c(1, 2), method = "cells",
    folds = 3, seed = 2, n_threads = 1
  ))
  # Workers load the package anew, so this stands in the main process only:
  # folds dealt there from rows it read would stop the call.
  local_package_function("read_raster_rows", function(...) {
    stop("the main process read raster rows")
  })
  got <- suppress_edge_warning(select_radius(
    files$response_path, files$predictor_path, radii = c(1, 2),
    method = "cells", folds = 3, seed = 2, tile_rows = 4
  ))
  expect_same_radius_table(got, expected, "a worker process")
})

test_that("rasters in memory keep the in-memory curve and its folds", {
  fixture <- tile_fixture(9, 7, seed = 6)
  got <- suppressWarnings(select_radius(
    raster_of(fixture$responses), raster_of(fixture$predictors),
    radii = c(1, 2), method = "cells", folds = 2, seed = 1
  ))
  expect_true(is.matrix(attr(got, "folds")))
})

test_that("tiled radius curves refuse what they cannot do, with classes", {
  future::plan(future::sequential)
  fixture <- tile_fixture(10, 6, seed = 8)
  files <- radius_files(fixture, withr::local_tempdir())
  empty <- fixture
  empty$responses$y1[] <- NA
  empty_files <- radius_files(empty, withr::local_tempdir())
  cases <- list(
    list(
      label = "tile_rows with rasters in memory",
      class = "quillmar_error_argument",
      call = function() select_radius(raster_of(fixture$responses),
        raster_of(fixture$predictors), tile_rows = 3)
    ),
    list(
      label = "tile_rows not a whole number", class = "quillmar_error_argument",
      call = function() select_radius(files$response_path,
        files$predictor_path, tile_rows = 1.5)
    ),
    list(
      label = "more folds than valid cells", class = "quillmar_error_argument",
      call = function() select_radius(files$response_path,
        files$predictor_path, method = "cells", folds = 61, tile_rows = 3)
    ),
    list(
      label = "more folds than blocks", class = "quillmar_error_argument",
      call = function() select_radius(files$response_path,
        files$predictor_path, radii = c(3, 4), method = "blocks",
        block_size = 5, folds = 7, tile_rows = 3)
    ),
    list(
      label = "no valid cell", class = "quillmar_error_no_finite_cells",
      call = function() select_radius(empty_files$response_path,
        empty_files$predictor_path, tile_rows = 3)
    )
  )
  for (case in cases) {
    expect_error(case$call(), class = case$class, info = case$label)
  }
})

test_that("a response file replaced during a tiled radius curve is an error", {
  future::plan(future::sequential)
  fixture <- tile_fixture(10, 6, seed = 9)
  files <- radius_files(fixture, withr::local_tempdir())
  replacement <- withr::local_tempfile(fileext = ".tif")
  terra::writeRaster(
    raster_of(lapply(fixture$responses, function(grid) grid + 1)),
    replacement, datatype = "FLT8S"
  )
  replaced <- FALSE
  withr::local_options(quillmar.tiles_after_tile = function(tile) {
    if (!replaced) {
      replaced <<- TRUE
      file.copy(replacement, files$response_path, overwrite = TRUE)
    }
  })
  expect_error(
    select_radius(files$response_path, files$predictor_path, radii = 1:2,
      tile_rows = 3),
    class = "quillmar_error_input_file"
  )
})
