# A result never replaces a file an input reads, whatever name reaches it:
# another argument's file, a file behind a virtual raster (to any depth), a
# hard link, a side-car the format adds beside the target, a tile folder.

skip_if_not_installed("terra")
skip_if_not_installed("future")
skip_if_not_installed("progressr")

# Two responses and two predictors written as GeoTIFFs into `dir`.
input_folder <- function(dir) {
  fixture <- tile_fixture(10, 8, n_responses = 2)
  grids <- c(fixture$responses, fixture$predictors)
  for (name in names(grids)) {
    terra::writeRaster(raster_of(grids[name]), file.path(dir, paste0(name, ".tif")))
  }
  invisible(dir)
}

# Every file under `dir` with its checksum.
checksums <- function(dir) {
  files <- files_in(dir)
  files <- files[!dir.exists(file.path(dir, files))]
  stats::setNames(unname(tools::md5sum(file.path(dir, files))), files)
}

# A virtual raster at `path` reading `source`, named relative to itself.
relative_vrt <- function(source, path) {
  grid <- terra::rast(file.path(dirname(path), source))
  writeLines(sprintf(paste0(
    '<VRTDataset rasterXSize="%d" rasterYSize="%d">',
    '<SRS>%s</SRS><GeoTransform>%s</GeoTransform>',
    '<VRTRasterBand dataType="Float64" band="1"><SimpleSource>',
    '<SourceFilename relativeToVRT="1">%s</SourceFilename>',
    "<SourceBand>1</SourceBand></SimpleSource></VRTRasterBand></VRTDataset>"
  ),
  terra::ncol(grid), terra::nrow(grid), terra::crs(grid),
  paste(c(terra::xmin(grid), terra::xres(grid), 0, terra::ymax(grid), 0,
    -terra::yres(grid)), collapse = ","),
  source
  ), path)
  path
}

test_that("no writer replaces a file an input reads, under any name, and the inputs stay byte for byte", {
  local_sequential_plan()
  at <- function(dir, ...) file.path(dir, ...)
  y <- function(dir, i = 1) terra::rast(at(dir, sprintf("y%d.tif", i)))
  x <- function(dir) c(terra::rast(at(dir, "x1.tif")), terra::rast(at(dir, "x2.tif")))
  both_y <- function(dir) c(y(dir, 1), y(dir, 2))
  cases <- list(
    list(
      label = "multiscale over a predictor's file",
      call = function(dir, ...) {
        window_regression_multiscale(y(dir), x(dir), candidates = c(1, 2),
          n_threads = 1, filename = at(dir, "x2.tif"), overwrite = TRUE)
      }
    ),
    list(
      label = "multiscale over the second response's file",
      call = function(dir, ...) {
        window_regression_multiscale(both_y(dir), x(dir), candidates = c(1, 2),
          n_threads = 1, filename = at(dir, "y2.tif"), overwrite = TRUE)
      }
    ),
    list(
      label = "a file a virtual raster reads",
      setup = function(dir) terra::vrt(at(dir, "x1.tif"), at(dir, "x1.vrt")),
      call = function(dir, ...) {
        window_regression(y(dir), c(terra::rast(at(dir, "x1.vrt")),
          terra::rast(at(dir, "x2.tif"))), radius = 1, n_threads = 1,
          filename = at(dir, "x1.tif"), overwrite = TRUE)
      }
    ),
    list(
      label = "a file two virtual rasters deep, named relative to the inner one",
      setup = function(dir) {
        dir.create(at(dir, "inner"))
        file.copy(at(dir, "x1.tif"), at(dir, "inner", "deep.tif"))
        relative_vrt("deep.tif", at(dir, "inner", "inner.vrt"))
        relative_vrt("inner/inner.vrt", at(dir, "outer.vrt"))
      },
      call = function(dir, ...) {
        window_regression_tiles(y(dir), c(terra::rast(at(dir, "outer.vrt")),
          terra::rast(at(dir, "x2.tif"))), at(dir, "inner", "deep.tif"),
          radius = 1, tile_rows = 4, overwrite = TRUE)
      }
    ),
    list(
      label = "a netCDF file its layers are read from as variables",
      setup = function(dir) {
        suppressWarnings(terra::writeRaster(c(y(dir), x(dir)),
          at(dir, "stack.nc"), filetype = "netCDF"))
      },
      call = function(dir, ...) {
        stack <- terra::rast(at(dir, "stack.nc"))
        window_regression(stack[[1]], stack[[2:3]], radius = 1,
          n_threads = 1, filename = at(dir, "stack.nc"), overwrite = TRUE)
      }
    ),
    list(
      label = "a hard link to a response",
      setup = function(dir) {
        skip_if_not(file.link(at(dir, "y1.tif"), at(dir, "link.tif")),
          "this file system takes no hard links")
      },
      call = function(dir, ...) {
        window_regression(y(dir), x(dir), radius = 1, n_threads = 1,
          filename = at(dir, "link.tif"), overwrite = TRUE)
      }
    ),
    list(
      label = "a prediction over a file its newdata reads through a virtual raster",
      setup = function(dir) {
        terra::vrt(at(dir, "x2.tif"), at(dir, "x2.vrt"))
        window_regression(y(dir), x(dir), radius = 1, n_threads = 1)
      },
      call = function(dir, fit) {
        newdata <- c(terra::rast(at(dir, "x1.tif")), terra::rast(at(dir, "x2.vrt")))
        names(newdata) <- c("x1", "x2")
        window_predict(fit, newdata, filename = at(dir, "x2.tif"),
          overwrite = TRUE)
      }
    ),
    list(
      label = "an ENVI header over an EHdr input's header, overwrite = FALSE",
      overwrite = FALSE,
      setup = function(dir) {
        terra::writeRaster(x(dir), at(dir, "x.bil"), filetype = "EHdr",
          datatype = "FLT4S")
      },
      call = function(dir, ...) {
        window_regression(y(dir), terra::rast(at(dir, "x.bil")), radius = 1,
          n_threads = 1, filename = at(dir, "x.envi"))
      },
      regexp = "x.hdr\" beside it, and that file exists"
    ),
    list(
      label = "an ENVI header over an EHdr input's header, overwrite = TRUE",
      setup = function(dir) {
        terra::writeRaster(x(dir), at(dir, "x.bil"), filetype = "EHdr",
          datatype = "FLT4S")
      },
      call = function(dir, ...) {
        window_regression(y(dir), terra::rast(at(dir, "x.bil")), radius = 1,
          n_threads = 1, filename = at(dir, "x.envi"), overwrite = TRUE)
      },
      regexp = "x.hdr\", one of the input files"
    ),
    list(
      label = "a kept virtual raster whose old tiles an input reads",
      setup = function(dir) {
        window_regression(y(dir), x(dir), radius = 1, n_threads = 1,
          filename = at(dir, "fit.vrt"))
      },
      call = function(dir, ...) {
        tile <- list.files(at(dir, "fit-tiles"), full.names = TRUE)
        window_regression(y(dir, 2), terra::rast(tile)[[c(1, 2)]],
          radius = 1, n_threads = 1, filename = at(dir, "fit.vrt"),
          overwrite = TRUE)
      }
    )
  )
  for (case in cases) {
    dir <- withr::local_tempdir()
    input_folder(dir)
    state <- if (!is.null(case$setup)) case$setup(dir)
    before <- checksums(dir)
    local({
      local_package_function("fit_grids", function(...) stop("work was started"))
      error <- expect_error(
        case$call(dir, state),
        class = "quillmar_error_argument", info = case$label,
        regexp = case$regexp %||% "input files"
      )
      expect_match(conditionMessage(error), "`filename`", fixed = TRUE,
        info = case$label
      )
    })
    # Every input byte for byte, and nothing left behind (set-ups' rasters
    # may hold a file open until they go).
    expect_identical(checksums(dir), before, info = case$label)
  }
})
