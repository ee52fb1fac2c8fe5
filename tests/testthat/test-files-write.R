# Result files are whole or absent, on both ways of writing them.

skip_if_not_installed("terra")
skip_if_not_installed("future")
skip_if_not_installed("progressr")

output_fixture <- function() {
  tile_fixture(12, 7)
}

# Both exported functions writing `fixture` to `filename`.
writers <- list(
  window_regression = function(fixture, filename, ...) {
    window_regression(raster_of(fixture$responses),
      raster_of(fixture$predictors),
      filename = filename, n_threads = 1, ...
    )
  },
  window_regression_tiles = function(fixture, filename, ...) {
    window_regression_tiles(raster_of(fixture$responses),
      raster_of(fixture$predictors), filename,
      tile_rows = 4, ...
    )
  }
)

# An old result at `path` whose bytes can be compared afterwards.
old_result <- function(path, filetype = NULL) {
  terra::writeRaster(terra::rast(matrix(1:6, 2)), path, filetype = filetype)
  unname(tools::md5sum(path))
}

files_in <- function(dir) {
  sort(list.files(dir, all.files = TRUE, no.. = TRUE))
}

# The two ways a result reaches its file, each with the function that makes
# the bare write and failures put in its place: a GeoTIFF is filled in place,
# other formats go through GDAL's block writer.
write_paths <- list(
  "in place" = list(
    filename = "fit.tif", filetype = NULL, seam = "write_bytes",
    failures = list(
      "full disk" = function(values, con, value_size) {
        writeBin(as.vector(values), con, size = value_size)
        warning("problem writing to connection")
      },
      "connection error" = function(values, con, value_size) {
        stop("cannot write to this connection")
      },
      "interrupt" = function(values, con, value_size) rlang::interrupt()
    )
  ),
  "block writer" = list(
    filename = "fit.dat", filetype = "ENVI", seam = "write_values",
    failures = list(
      "full disk" = function(output, values, row, n_rows) {
        terra::writeValues(output, values, row, n_rows)
        warning("_tiffWriteProc:No space left on device (GDAL error 1)")
      },
      "terra error" = function(output, values, row, n_rows) {
        stop("[writeValues] cannot write (no open file)")
      },
      "interrupt" = function(output, values, row, n_rows) {
        rlang::interrupt()
      }
    )
  )
)

test_that("a failed or interrupted write leaves the target as it was and no temporary file", {
  local_sequential_plan()
  fixture <- output_fixture()
  for (path in names(write_paths)) {
    way <- write_paths[[path]]
    for (writer in names(writers)) {
      for (failure in names(way$failures)) {
        for (overwrite in c(FALSE, TRUE)) {
          label <- sprintf(
            "%s, %s, %s, overwrite = %s", path, writer, failure, overwrite
          )
          dir <- withr::local_tempdir()
          target <- file.path(dir, way$filename)
          old <- if (overwrite) old_result(target, way$filetype)
          before <- files_in(dir)
          local({
            local_package_function(way$seam, way$failures[[failure]])
            outcome <- tryCatch(
              writers[[writer]](fixture, target,
                overwrite = overwrite, filetype = way$filetype
              ),
              quillmar_error_write = function(e) e,
              interrupt = function(e) "interrupted"
            )
            if (failure == "interrupt") {
              expect_identical(outcome, "interrupted", info = label)
            } else {
              expect_s3_class(outcome, "quillmar_error_write")
              expect_match(conditionMessage(outcome), way$filename,
                fixed = TRUE, info = label
              )
            }
          })
          expect_identical(files_in(dir), before, info = label)
          if (overwrite) {
            expect_identical(unname(tools::md5sum(target)), old, info = label)
          }
        }
      }
    }
  }
})

test_that("a written result replaces the old file and holds the fit", {
  local_sequential_plan()
  fixture <- output_fixture()
  for (writer in names(writers)) {
    dir <- withr::local_tempdir()
    target <- file.path(dir, "fit.tif")
    old_result(target)
    writeLines("stale statistics", paste0(target, ".aux.xml"))
    out <- writers[[writer]](fixture, target, overwrite = TRUE)
    expect_identical(normalizePath(terra::sources(out)), normalizePath(target),
      info = writer
    )
    expect_identical(files_in(dir), "fit.tif", info = writer)
    reference <- window_regression(raster_of(fixture$responses),
      raster_of(fixture$predictors),
      n_threads = 1
    )
    expect_identical(names(out), names(reference), info = writer)
    expect_equal(terra::values(out), terra::values(reference),
      tolerance = 1e-10, info = writer
    )
  }
})

test_that("the file format follows the extension on both paths", {
  local_sequential_plan()
  drivers <- terra::gdal(drivers = TRUE)
  skip_if_not("netCDF" %in% drivers$name[grepl("write", drivers$can)])
  fixture <- output_fixture()
  for (writer in names(writers)) {
    target <- withr::local_tempfile(fileext = ".nc")
    writers[[writer]](fixture, target)
    magic <- readBin(target, "raw", 4)
    expect_true(
      identical(magic[1:3], charToRaw("CDF")) ||
        identical(magic, as.raw(c(0x89, 0x48, 0x44, 0x46))),
      info = writer
    )
  }
})
