# netCDF layer names: long ones written whole, impossible or clashing ones refused before any work.

# A fixture of one response and one predictor on 8 x 6 cells, its layers
# named `response` and `predictor`, projected or in longitude and latitude.
netcdf_fixture <- function(response, predictor, lonlat = FALSE) {
  grids <- named_grids(8, 6, predictors = "a", holes = 0, seed = 4)
  responses <- grids_to_raster(stats::setNames(grids$responses, response))
  predictors <- grids_to_raster(stats::setNames(grids$predictors, predictor))
  if (lonlat) {
    terra::crs(responses) <- terra::crs(predictors) <- "EPSG:4326"
    terra::ext(responses) <- terra::ext(predictors) <- c(10, 16, 40, 48)
  }
  list(responses = responses, predictors = predictors)
}

test_that("long layer names reach a netCDF file whole, up to netCDF's limit", {
  skip_if_not_installed("ncdf4")
  dir <- withr::local_tempdir()
  # Sentinel-2 product names are 60 characters: the slope's layer name
  # joins two of them (127 bytes), past ncdf4's buffer of 128 with the band
  # number GDAL appends.
  product <- function(tile) {
    paste0("S2B_MSIL2A_20230704T101559_N0509_R065_", tile, "_20230704T130448")
  }
  cases <- list(
    list(label = "two 60-character names", response = product("T32TQM"),
      predictor = product("T32TQN")),
    list(label = "a 240-byte name", response = strrep("r", 220),
      predictor = "b"),
    list(label = "multi-byte characters, 230 bytes in 120 characters",
      response = strrep("\u00e9", 110), predictor = "b"),
    list(label = "multi-byte characters, 250 bytes in 130 characters",
      response = strrep("\u00e9", 120), predictor = "b")
  )
  for (case in cases) {
    x <- netcdf_fixture(case$response, case$predictor)
    path <- file.path(dir, "fit.nc")
    fit <- window_regression(x$responses, x$predictors,
      radius = 1, n_threads = 1, filename = path, overwrite = TRUE
    )
    in_memory <- window_regression(x$responses, x$predictors,
      radius = 1, n_threads = 1
    )
    back <- suppressWarnings(terra::rast(path))
    expect_identical(names(back), names(in_memory), info = case$label)
    expect_equal(terra::values(back), terra::values(in_memory),
      info = case$label
    )
    expect_true(any(nchar(names(back), type = "bytes") >= 127),
      info = case$label
    )
  }
})

test_that("names a netCDF file cannot take are refused before any fit", {
  skip_if_not_installed("ncdf4")
  dir <- withr::local_tempdir()
  fits <- 0
  native <- get("window_regression_cpp", asNamespace("quillmar"))
  local_package_function("window_regression_cpp", function(...) {
    fits <<- fits + 1
    native(...)
  })
  y_fit <- local({
    x <- netcdf_fixture("y", "a")
    window_regression(x$responses, x$predictors, radius = 1, n_threads = 1)
  })
  lonlat <- netcdf_fixture("a", "lat", lonlat = TRUE)
  cases <- list(
    list(label = "a name past 256 bytes", names = strrep("r", 300), run = function(path) {
      x <- netcdf_fixture(strrep("r", 300), "b")
      window_regression(x$responses, x$predictors, n_threads = 1,
        filename = path)
    }),
    list(label = "a slash", names = "a/b", run = function(path) {
      x <- netcdf_fixture("a/b", "c")
      window_regression_tiles(x$responses, x$predictors, path,
        tile_rows = 4)
    }),
    list(label = "a space at the start", names = " y", run = function(path) {
      x <- netcdf_fixture(" y", "c")
      window_regression_multiscale(x$responses, x$predictors,
        radii = c("(Intercept)" = 1, c = 1), n_threads = 1, filename = path)
    }),
    list(label = "a prediction named y", names = "\"y\"", run = function(path) {
      fits <<- 0
      window_predict(y_fit, netcdf_fixture("y", "a")$predictors,
        filename = path)
    }),
    list(label = "an interval's bound beside x", names = "is the name", run = function(path) {
      x <- netcdf_fixture("x", "a")
      fit <- window_regression(x$responses, x$predictors, radius = 1,
        n_threads = 1, leverage = TRUE)
      fits <<- 0
      window_predict(fit, x$predictors,
        filename = path, interval = "confidence")
    }),
    list(label = "a layer ending with lat in longitude and latitude",
      names = "\"a_slope_lat\" ends with", run = function(path) {
        suppressWarnings(window_regression(lonlat$responses,
          lonlat$predictors, n_threads = 1, filename = path))
      })
  )
  for (case in cases) {
    path <- file.path(dir, "fit.nc")
    fits <- 0
    error <- expect_error(case$run(path),
      class = "quillmar_error_output_file", info = case$label
    )
    expect_match(conditionMessage(error), "`filename`.*netCDF",
      info = case$label
    )
    expect_match(conditionMessage(error), case$names, info = case$label)
    expect_identical(fits, 0, info = case$label)
    expect_identical(files_in(dir), character(0), info = case$label)
  }
  # The same layers go to a GeoTIFF.
  x <- netcdf_fixture("a/b", "c")
  expect_no_error(window_regression(x$responses, x$predictors,
    n_threads = 1, filename = file.path(dir, "fit.tif")))
})

test_that("netCDF writes leave no child process behind, whoever handles SIGCHLD", {
  skip_if_not_installed("ncdf4")
  skip_if_not_installed("ps")
  skip_if_not_installed("callr")
  skip_if_not(.Platform$OS.type == "unix", "the writer process is forked on Unix")
  # processx (under callr) sets a handler of SIGCHLD that leaves children
  # of parallel's unreaped: each write left three zombies.
  invisible(callr::r(function() 1))
  dir <- withr::local_tempdir()
  x <- netcdf_fixture("y", "a")
  for (i in 1:2) {
    window_regression(x$responses, x$predictors, n_threads = 1,
      filename = file.path(dir, sprintf("fit%d.nc", i)))
  }
  children <- function() {
    kids <- ps::ps_children(ps::ps_handle())
    vapply(kids, function(p) {
      tryCatch(ps::ps_status(p), error = function(e) "gone")
    }, "")
  }
  # A detached writer ends on its own; wait for it, up to 10 s.
  for (i in 1:200) {
    if (!any(children() != "gone")) break
    Sys.sleep(0.05)
  }
  expect_false(any(children() == "zombie"))
  expect_length(setdiff(children(), "gone"), 0)
})
