skip_if_not_installed("terra")
skip_if_not_installed("future")
skip_if_not_installed("progressr")

# Faults during a tiled run, each driven between two tiles through the
# worker's seam (the option `quillmar.tiles_after_tile`), not by timing: the
# call ends with a classed error, the target keeps what it held, and what
# follows works again. Tiles of 3 rows; the fault strikes once the tile of
# rows `after_row` onwards is done.
fault_cases <- list(
  list(label = "a worker killed, inputs in files", input = "path",
    workers = 2, fault = "kill", after_row = 4,
    class = "quillmar_error_worker", names = "future::plan()"),
  list(label = "a worker killed, inputs in memory", input = "memory",
    workers = 2, fault = "kill", after_row = 4,
    class = "quillmar_error_worker", names = "future::plan()"),
  list(label = "the response file replaced between tiles", input = "path",
    workers = 0, fault = "replace", after_row = 4,
    class = "quillmar_error_input_file", names = c("`responses`", "y")),
  list(label = "the response file replaced after the last tile",
    input = "path", workers = 0, fault = "replace", after_row = 10,
    class = "quillmar_error_input_file", names = c("`responses`", "y")),
  list(label = "a predictor file deleted between tiles", input = "path",
    workers = 0, fault = "delete", after_row = 4,
    class = "quillmar_error_input_file", names = c("`predictors`", "x")),
  list(label = "a response file replaced, predictors in memory",
    input = "response_file", workers = 2, fault = "replace", after_row = 4,
    class = "quillmar_error_input_file", names = c("`responses`", "y"))
)

# The inputs of a fault case: file paths, or rasters held in memory, or the
# response in a file and the predictors in memory.
fault_inputs <- function(fixture, input, dir) {
  responses <- raster_of(fixture$responses)
  predictors <- raster_of(fixture$predictors)
  files <- c(y = file.path(dir, "y.tif"), x = file.path(dir, "x.tif"))
  if (input == "memory") {
    return(list(responses = responses, predictors = predictors, files = files))
  }
  terra::writeRaster(responses, files[["y"]], datatype = "FLT8S")
  terra::writeRaster(predictors, files[["x"]], datatype = "FLT8S")
  list(
    responses = files[["y"]],
    predictors = if (input == "path") files[["x"]] else predictors,
    files = files
  )
}

# The function the worker calls after each tile. Workers are other
# processes, so a kill takes the worker itself; its environment is the
# global one, so that nothing of the test travels with it.
fault_hook <- function(cs, files, replacement) {
  hook <- switch(cs$fault,
    kill = function(tile) {
      if (tile$row >= after_row) tools::pskill(Sys.getpid(), tools::SIGKILL)
    },
    replace = function(tile) {
      if (tile$row >= after_row && !file.exists(done)) {
        file.create(done)
        # Sub-second modification times tell the new file from the old one
        # even where sizes and headers agree.
        Sys.sleep(0.01)
        file.copy(replacement, files[["y"]], overwrite = TRUE)
      }
    },
    delete = function(tile) {
      if (tile$row >= after_row) unlink(files[["x"]])
    }
  )
  environment(hook) <- list2env(list(
    after_row = cs$after_row, files = files, replacement = replacement,
    done = tempfile("replaced-")
  ), parent = globalenv())
  hook
}

set_fault_plan <- function(workers) {
  if (workers == 0) {
    future::plan(future::sequential)
  } else {
    future::plan(future::multisession, workers = workers)
  }
}

test_that("faults during a tiled run end in classed errors and leave the target", {
  old <- future::plan()
  withr::defer(future::plan(old))
  fixture <- tile_fixture(12, 5)
  reference <- whole_raster_layers(fixture, 1)
  for (cs in fault_cases) {
    dir <- withr::local_tempdir()
    inputs <- fault_inputs(fixture, cs$input, dir)
    output <- file.path(dir, "out.tif")
    writeLines("the result of an earlier run", output)
    set_fault_plan(cs$workers)
    run <- function() {
      window_regression_tiles(inputs$responses, inputs$predictors, output,
        radius = 1, tile_rows = 3, overwrite = TRUE
      )
    }
    # Another response of the same size and layout, in a file of its own.
    replacement <- withr::local_tempfile(fileext = ".tif")
    terra::writeRaster(raster_of(tile_fixture(12, 5, seed = 2)$responses),
      replacement, datatype = "FLT8S"
    )
    withr::with_options(
      list(quillmar.tiles_after_tile = fault_hook(
        cs, inputs$files, replacement
      )),
      error <- expect_error(suppressWarnings(run()), class = cs$class,
        info = cs$label
      )
    )
    for (name in cs$names) {
      expect_match(conditionMessage(error), name, fixed = TRUE,
        info = cs$label
      )
    }
    expect_identical(readLines(output), "the result of an earlier run",
      info = cs$label
    )
    expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE),
      sort(c(basename(inputs$files[file.exists(inputs$files)]), "out.tif")),
      info = paste(cs$label, ": no temporary files left")
    )
    if (cs$fault == "kill") {
      # A later call on the plan with a dead worker runs, or says how to
      # recover; once the plan is set again it equals memory.
      later <- tryCatch(run(), quillmar_error_worker = identity)
      if (inherits(later, "quillmar_error_worker")) {
        expect_match(conditionMessage(later), "future::plan()", fixed = TRUE,
          info = cs$label
        )
      } else {
        expect_matches_whole_raster(later, reference,
          info = paste(cs$label, ": the call after")
        )
      }
      set_fault_plan(cs$workers)
      expect_matches_whole_raster(run(), reference,
        info = paste(cs$label, ": after future::plan()")
      )
    }
  }
})

test_that("an input file gone before the call is refused before any tile", {
  fixture <- tile_fixture(8, 5)
  predictor_file <- withr::local_tempfile(fileext = ".tif")
  predictors <- terra::writeRaster(
    raster_of(fixture$predictors), predictor_file, datatype = "FLT8S"
  )
  unlink(predictor_file)
  output <- withr::local_tempfile(fileext = ".tif")
  error <- expect_error(
    window_regression_tiles(
      raster_of(fixture$responses), predictors, output, tile_rows = 2
    ),
    class = "quillmar_error_input_file"
  )
  expect_match(conditionMessage(error), "`predictors`", fixed = TRUE)
  expect_match(conditionMessage(error), basename(predictor_file), fixed = TRUE)
  expect_false(file.exists(output))
})

test_that("an input file's identity changes with its contents, not with reading", {
  file <- withr::local_tempfile(fileext = ".tif")
  raster <- raster_of(tile_fixture(6, 4)$responses)
  terra::writeRaster(raster, file, datatype = "FLT8S")
  before <- quillmar:::file_identity(file)
  invisible(terra::values(terra::rast(file)))
  expect_identical(quillmar:::file_identity(file), before)
  Sys.sleep(0.01)
  terra::writeRaster(raster, file, datatype = "FLT8S", overwrite = TRUE)
  expect_false(identical(quillmar:::file_identity(file), before))
  expect_null(quillmar:::file_identity(file.path(dirname(file), "none.tif")))
})
