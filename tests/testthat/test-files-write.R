# Result files are whole or absent: a write that fails, is interrupted,
# runs out of room or finds its folder read-only leaves the old result,
# no stray file, and the next call works.

skip_if_not_installed("terra")
skip_if_not_installed("future")
skip_if_not_installed("progressr")

# Both exported functions writing `fixture` to `filename`.
writers <- list(
  "in memory" = function(fixture, filename, ...) {
    window_regression(raster_of(fixture$responses),
      raster_of(fixture$predictors),
      filename = filename, n_threads = 1, ...
    )
  },
  "in tiles" = function(fixture, filename, ...) {
    window_regression_tiles(raster_of(fixture$responses),
      raster_of(fixture$predictors), filename,
      tile_rows = 4, ...
    )
  }
)

# Every file under `dir` with its checksum, folders by name.
folder_state <- function(dir) {
  files <- files_in(dir)
  paths <- file.path(dir, files)
  state <- rep("folder", length(files))
  state[!dir.exists(paths)] <- unname(tools::md5sum(paths[!dir.exists(paths)]))
  stats::setNames(state, files)
}

# `fault` in place of the package's function `name` for the result's own
# write only: the probe of the target before any work (its files are named
# `.probe-...`) still goes through.
on_result_only <- function(name, fault) {
  original <- get(name, envir = asNamespace("quillmar"))
  function(...) {
    paths <- unlist(Filter(is.character, list(...)))
    probe <- any(grepl(".probe-", paths, fixed = TRUE))
    if (probe) original(...) else fault(...)
  }
}

# `out`, a result written to `path`, is read from there and holds the
# in-memory fit of `fixture` (or `reference`, that fit).
expect_written_fit <- function(out, path, fixture, info,
                               reference = memory_fit(fixture)) {
  # A netCDF file's layers come as its variables, `NETCDF:"path":name`.
  sources <- unique(sub('^NETCDF:"(.*)":.*$', "\\1", terra::sources(out)))
  expect_identical(normalizePath(sources), normalizePath(path), info = info)
  expect_matches_memory(terra::rast(path), reference, info = info)
}

memory_fit <- function(fixture) {
  window_regression(raster_of(fixture$responses),
    raster_of(fixture$predictors),
    n_threads = 1
  )
}

test_that("a failed or interrupted write leaves the old result and no stray file, and the next call works", {
  local_sequential_plan()
  fixture <- tile_fixture(12, 7)
  reference <- memory_fit(fixture)
  # As a failing GDAL call reaches the package.
  fail <- function(...) {
    quillmar:::with_writer_conditions(
      stop("GDAL Error 1: no space left on device")
    )
  }
  interrupt <- function(...) rlang::interrupt()
  faults <- list(
    list(label = "a tile write fails", seam = "write_tile_raster",
      fault = fail),
    list(label = "a tile write is interrupted", seam = "write_tile_raster",
      fault = interrupt),
    list(label = "GDAL's pass fails", seam = "translate_to_target",
      fault = fail),
    list(label = "GDAL's pass is interrupted", seam = "translate_to_target",
      fault = interrupt),
    list(label = "a COG's overviews fail", seam = "add_layer_overviews",
      fault = fail, filetype = "COG"),
    list(label = "naming netCDF variables fails",
      seam = "name_netcdf_variables", fault = fail, file = "fit.nc"),
    list(label = "reading back a kept virtual raster fails",
      seam = "check_written_file", fault = fail, file = "fit.vrt"),
    list(label = "a kept virtual raster is interrupted",
      seam = "check_written_file", fault = interrupt, file = "fit.vrt")
  )
  for (f in faults) {
    file <- f$file %||% "fit.tif"
    if (file == "fit.nc" && !requireNamespace("ncdf4", quietly = TRUE)) {
      next
    }
    for (writer in names(writers)) {
      for (overwrite in c(FALSE, TRUE)) {
        info <- sprintf("%s, %s, overwrite = %s", f$label, writer, overwrite)
        dir <- withr::local_tempdir()
        target <- file.path(dir, file)
        # A kept virtual raster is old with its tiles.
        if (overwrite && file == "fit.vrt") {
          writers[[writer]](tile_fixture(12, 7, seed = 2), target)
        } else if (overwrite) {
          old_result(target, f$filetype)
        }
        before <- folder_state(dir)
        local({
          local_package_function(f$seam, on_result_only(f$seam, f$fault))
          outcome <- tryCatch(
            writers[[writer]](fixture, target,
              overwrite = overwrite, filetype = f$filetype
            ),
            quillmar_error_write = function(e) e,
            interrupt = function(e) "interrupted"
          )
          if (identical(f$fault, interrupt)) {
            expect_identical(outcome, "interrupted", info = info)
          } else {
            expect_s3_class(outcome, "quillmar_error_write")
            expect_match(conditionMessage(outcome), target,
              fixed = TRUE, info = info
            )
          }
        })
        expect_identical(folder_state(dir), before, info = info)
        out <- writers[[writer]](fixture, target,
          overwrite = TRUE, filetype = f$filetype
        )
        expect_written_fit(out, target, fixture, info, reference)
      }
    }
  }
})

test_that("a written result replaces the old file and its stale side-car", {
  local_sequential_plan()
  fixture <- tile_fixture(12, 7)
  for (writer in names(writers)) {
    dir <- withr::local_tempdir()
    target <- file.path(dir, "fit.tif")
    old_result(target)
    writeLines("stale statistics", paste0(target, ".aux.xml"))
    out <- writers[[writer]](fixture, target, overwrite = TRUE)
    expect_written_fit(out, target, fixture, writer)
    expect_identical(files_in(dir), "fit.tif", info = writer)
  }
})

test_that("a kept virtual raster replaces its old tiles and keeps only the tiles it reads", {
  local_sequential_plan()
  fixture <- tile_fixture(12, 7)
  dir <- withr::local_tempdir()
  target <- file.path(dir, "fit.vrt")
  tiles <- file.path(dir, "fit-tiles")
  tiles_of <- function() list.files(tiles, all.files = TRUE, no.. = TRUE)
  # The adjustment of p-values leaves files of its own in the tile folder.
  writers[["in tiles"]](fixture, target, inference = TRUE, p_adjust = "BH")
  first <- tiles_of()
  expect_length(first, 3)
  runs <- list(
    list(writer = "in tiles", tile_rows = 6, n_tiles = 2),
    list(writer = "in memory", n_tiles = 1)
  )
  for (run in runs) {
    previous <- tiles_of()
    out <- if (run$writer == "in tiles") {
      window_regression_tiles(raster_of(fixture$responses),
        raster_of(fixture$predictors), target,
        tile_rows = run$tile_rows, overwrite = TRUE
      )
    } else {
      writers[["in memory"]](fixture, target, overwrite = TRUE)
    }
    expect_written_fit(out, target, fixture, run$writer)
    now <- tiles_of()
    expect_length(now, run$n_tiles)
    expect_length(intersect(now, previous), 0)
    expect_identical(files_in(dir),
      sort(c("fit-tiles", "fit.vrt", file.path("fit-tiles", now))),
      info = run$writer
    )
  }
})

test_that("a full disk fails the write, leaves the old result and frees its room", {
  local_sequential_plan()
  dir <- local_tmpfs("256k")
  # 3000 cells in 6 layers of doubles: 144 kB, which fits once, not twice
  # (as the tiles and the file written from them).
  fixture <- tile_fixture(60, 50)
  small <- tile_fixture(12, 7)
  files <- c("fit.tif", if (requireNamespace("ncdf4", quietly = TRUE)) {
    "fit.nc"
  })
  for (file in files) {
    for (writer in names(writers)) {
      info <- paste(file, writer)
      target <- file.path(dir, file)
      writers[[writer]](small, target, overwrite = TRUE)
      before <- folder_state(dir)
      expect_error(
        writers[[writer]](fixture, target, overwrite = TRUE),
        class = "quillmar_error_write", info = info
      )
      expect_identical(folder_state(dir), before, info = info)
      # The room the failed write took is free again.
      out <- writers[[writer]](small, file.path(dir, paste0("next-", file)))
      expect_written_fit(out, file.path(dir, paste0("next-", file)), small,
        info
      )
      unlink(file.path(dir, paste0("next-", file)))
    }
  }
})

test_that("a read-only folder is refused before any work, and the old result stays", {
  local_sequential_plan()
  dir <- local_tmpfs("1m")
  fixture <- tile_fixture(12, 7)
  target <- file.path(dir, "fit.tif")
  old_result(target)
  before <- folder_state(dir)
  remount(dir, "ro")
  local({
    local_package_function("fit_grids", function(...) stop("work was started"))
    for (writer in names(writers)) {
      error <- expect_error(
        writers[[writer]](fixture, target, overwrite = TRUE),
        class = "quillmar_error_output_file", info = writer
      )
      expect_match(conditionMessage(error), "`filename`", fixed = TRUE,
        info = writer
      )
    }
  })
  remount(dir, "rw")
  expect_identical(folder_state(dir), before)
  for (writer in names(writers)) {
    out <- writers[[writer]](fixture, target, overwrite = TRUE)
    expect_written_fit(out, target, fixture, writer)
  }
})

test_that("GDAL's reports of a failure fail a writer even where it returns; other warnings pass once", {
  report <- function(...) {
    for (message in c(...)) warning(message, call. = FALSE)
    "written"
  }
  cases <- list(
    list(
      label = "a failure GDAL goes on after",
      code = function() {
        report("GDAL Error 1: netcdf error #28 : No space left on device .")
      },
      failure = "No space left on device"
    ),
    list(
      label = "a failure and the error that follows it",
      code = function() {
        report("GDAL Error 6: Only Byte, Int16, UInt16 or Float32 supported")
        stop("gdal_utils translate: an error occured")
      },
      failure = "Only Byte.*; gdal_utils translate"
    ),
    list(
      label = "an ignored option, reported twice",
      code = function() {
        report(
          "GDAL Message 6: driver GTiff does not support creation option X",
          "GDAL Message 6: driver GTiff does not support creation option X"
        )
      },
      warning = "creation option X"
    )
  )
  for (cs in cases) {
    warnings <- list()
    outcome <- withCallingHandlers(
      tryCatch(
        quillmar:::with_writer_conditions(cs$code()),
        quillmar_write_failure = function(e) e
      ),
      warning = function(w) {
        warnings[[length(warnings) + 1]] <<- w
        invokeRestart("muffleWarning")
      }
    )
    if (is.null(cs$failure)) {
      expect_identical(outcome, "written", info = cs$label)
      expect_length(warnings, 1)
      expect_s3_class(warnings[[1]], "quillmar_warning_writer")
      expect_match(conditionMessage(warnings[[1]]), cs$warning,
        info = cs$label
      )
    } else {
      expect_s3_class(outcome, "quillmar_write_failure")
      expect_match(conditionMessage(outcome), cs$failure, info = cs$label)
      expect_length(warnings, 0)
    }
  }
})
