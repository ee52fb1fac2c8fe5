test_that("the automatic tile height follows the memory budget", {
  skip_if_not_installed("terra")
  skip_if_not_installed("future")
  skip_if_not_installed("progressr")
  fixture <- tile_fixture(40, 10)
  reference <- whole_raster_layers(fixture, 2)
  per_row <- 10 * (quillmar:::tiles_bytes_per_cell(1, 2) +
    quillmar:::tiles_result_bytes_per_cell(1, 2))
  # A budget of 9 rows per tile: 5 own rows plus a halo of 2 on each side.
  # The budget counts what the run adds to its R session, which alone holds
  # far more than so small a budget, and a warning says so.
  withr::local_options(
    quillmar.tile_memory = 9 * per_row, progressr.enable = TRUE
  )
  updates <- 0
  expect_warning(
    result <- withCallingHandlers(
      run_tiles(fixture, "memory", radius = 2),
      progression = function(condition) {
        if (identical(condition$type, "update")) updates <<- updates + 1
      }
    ),
    class = "quillmar_warning_memory_budget"
  )
  expect_equal(updates, 8)
  expect_matches_whole_raster(result, reference, info = "automatic tiles")
})

test_that("the automatic tile height shrinks with the budget and the inputs", {
  rows <- function(budget, n_responses = 1, n_predictors = 2, radius = 1,
                   n_workers = 1) {
    quillmar:::tiles_default_rows(
      1000, n_responses, n_predictors, radius, budget, n_workers
    )
  }
  expect_gt(rows(2^30), rows(2^28))
  expect_gt(rows(2^30), rows(2^30, n_predictors = 5))
  expect_gt(rows(2^30), rows(2^30, n_responses = 3))
  expect_identical(rows(2^30, radius = 10), rows(2^30) - 18L)
  expect_identical(rows(1), 1L)
  expect_lt(rows(2^30, n_workers = 2), rows(2^30) / 2)
  # About 340 bytes per cell with one response and two predictors.
  expect_gt(quillmar:::tiles_bytes_per_cell(1, 2), 250)
  expect_lt(quillmar:::tiles_bytes_per_cell(1, 2), 450)
})

test_that("available memory is terra's free RAM in bytes, NA where it is unknown", {
  free_ram <- function(kib) function() kib
  expect_identical(
    quillmar:::tiles_available_memory(free_ram(8000000)), 8000000 * 1024
  )
  expect_identical(quillmar:::tiles_available_memory(free_ram(0)), NA_real_)
  expect_identical(
    quillmar:::tiles_available_memory(function() stop("no such call")),
    NA_real_
  )
  expect_gt(quillmar:::tiles_available_memory(), 0)
})

test_that("tiles cover every row once and read a halo clipped at the edges", {
  cases <- expand.grid(n_rows = c(1, 7, 12), tile_rows = c(1, 3, 5, 20),
    radius = c(0, 2, 30))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    info <- paste(names(cs), cs, sep = "=", collapse = " ")
    tiles <- quillmar:::tiles_plan(cs$n_rows, 4, cs$tile_rows, cs$radius)
    own <- unlist(lapply(tiles, function(t) t$row + seq_len(t$n_rows) - 1))
    expect_identical(as.numeric(own), as.numeric(seq_len(cs$n_rows)),
      info = info
    )
    for (t in tiles) {
      last_own <- t$row + t$n_rows - 1
      expect_identical(t$first, max(1, t$row - cs$radius), info = info)
      expect_identical(t$last, min(cs$n_rows, last_own + cs$radius),
        info = info
      )
      expect_lte(t$n_rows, cs$tile_rows)
      expect_identical(t$n_cols, 4)
    }
  }
  # Written out for one case: 7 rows in tiles of 3 with radius 2.
  tiles <- quillmar:::tiles_plan(7, 4, 3, 2)
  expect_identical(
    t(vapply(tiles, function(t) c(t$row, t$n_rows, t$first, t$last),
      numeric(4))),
    rbind(c(1, 3, 1, 5), c(4, 3, 2, 7), c(7, 1, 5, 7))
  )
})

test_that("GDAL's block cache is capped during the call and restored after", {
  skip_if_not_installed("terra")
  old <- terra::gdalCache()
  withr::defer(terra::gdalCache(old))
  terra::gdalCache(256)
  inside <- quillmar:::tiles_with_gdal_cache(terra::gdalCache())
  expect_identical(inside, quillmar:::tiles_gdal_cache_mb)
  expect_identical(terra::gdalCache(), 256)
  # A smaller cache is left as it is.
  terra::gdalCache(8)
  expect_identical(quillmar:::tiles_with_gdal_cache(terra::gdalCache()), 8)
})

test_that("even tiles cover every row once, their heights a row apart at most", {
  cases <- expand.grid(n_rows = c(1, 7, 12, 2000), n_tiles = c(1, 3, 4, 13),
    radius = c(0, 5))
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    info <- paste(names(cs), cs, sep = "=", collapse = " ")
    tiles <- quillmar:::tiles_of_heights(
      quillmar:::even_heights(cs$n_rows, cs$n_tiles), 4, cs$radius
    )
    heights <- vapply(tiles, `[[`, 0, "n_rows")
    expect_length(tiles, min(cs$n_tiles, cs$n_rows))
    expect_identical(sum(heights), as.numeric(cs$n_rows), info = info)
    expect_lte(max(heights) - min(heights), 1)
    own <- unlist(lapply(tiles, function(t) t$row + seq_len(t$n_rows) - 1))
    expect_identical(as.numeric(own), as.numeric(seq_len(cs$n_rows)),
      info = info
    )
    for (t in tiles) {
      expect_identical(t$first, max(1, t$row - cs$radius), info = info)
      expect_identical(t$last,
        min(cs$n_rows, t$row + t$n_rows - 1 + cs$radius), info = info
      )
    }
  }
})

test_that("the automatic plan gives every worker two tiles at least, shrinking last", {
  cases <- data.frame(
    n_rows = c(2000, 2000, 2000, 2000, 2000, 3, 18, 2000, 2000),
    tile_rows = c(2000, 2000, 2000, 300, 300, 3, 18, 2000, 2000),
    n_workers = c(1, 2, 4, 1, 2, 4, 2, 16, 2),
    halo = c(5, 5, 5, 5, 5, 0, 1, 5, 5),
    shrinking = c(TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, TRUE, FALSE)
  )
  expected <- list(
    2000, c(500, 500, 250, 250, 125, 125, 63, 63, 63, 61), NULL,
    c(286, 286, 286, 286, 286, 285, 285), NULL, c(1, 1, 1), c(5, 5, 4, 4),
    NULL, c(500, 500, 500, 500)
  )
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    info <- paste(names(cs), cs, sep = "=", collapse = " ")
    heights <- quillmar:::tiles_default_heights(
      cs$n_rows, cs$tile_rows, cs$n_workers, cs$halo, cs$shrinking
    )
    if (!is.null(expected[[i]])) {
      expect_identical(heights, as.integer(expected[[i]]), info = info)
    }
    expect_identical(sum(heights), as.integer(cs$n_rows), info = info)
    expect_lte(max(heights), cs$tile_rows)
    if (cs$n_workers > 1) {
      expect_gte(length(heights), min(cs$n_rows, 2 * cs$n_workers))
    }
    if (cs$shrinking && cs$n_workers > 1) {
      # Only a last tile that took in a sliver may be taller than the one
      # before it.
      body <- heights[-length(heights)]
      expect_true(all(diff(body) <= 0), info = info)
      expect_lte(heights[[length(heights)]], ceiling(cs$n_rows / 16) * 2)
    } else {
      expect_lte(max(heights) - min(heights), 1)
    }
  }
})

test_that("a run on two workers with room for one tile gets four even tiles", {
  skip_if_not_installed("terra")
  skip_if_not_installed("future")
  skip_if_not_installed("progressr")
  old <- future::plan(future::sequential)
  withr::defer(future::plan(old))
  # This process stands for a plan of two workers with a budget that holds
  # the whole raster in one tile.
  local_package_function("tiles_worker_count", function(call) 2L)
  local_package_function("tiles_local_worker_count", function() 2L)
  withr::local_options(quillmar.tile_memory = 2^32)
  heights <- integer()
  labels <- character()
  start_tile <- quillmar:::tile_future
  local_package_function("tile_future", function(step, work) {
    future <- start_tile(step, work)
    if (step == "fit_tile_step") {
      heights <<- c(heights, as.integer(work$tile$n_rows))
      labels <<- c(labels, future$label)
    }
    future
  })
  fixture <- tile_fixture(18, 5)
  result <- run_tiles(fixture, "memory", radius = 1)
  expect_identical(heights, c(5L, 5L, 4L, 4L))
  # Schedulers take labels as job names: no spaces.
  expect_identical(labels, paste0(
    "quillmar-fit-rows-", c("1-5", "6-10", "11-14", "15-18")
  ))
  expect_matches_whole_raster(result, whole_raster_layers(fixture, 1),
    info = "four even tiles"
  )
})

test_that("the budget warns where the R sessions alone exceed it", {
  session <- quillmar:::tiles_session_bytes
  cases <- data.frame(
    budget = c(4 * session, 2.5 * session, 2.5 * session, 0.25 * 2^30),
    n_workers = c(2, 1, 2, 0),
    warns = c(FALSE, FALSE, TRUE, FALSE)
  )
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    info <- paste(names(cs), cs, sep = "=", collapse = " ")
    if (cs$warns) {
      warning <- expect_warning(
        quillmar:::tiles_check_sessions(cs$budget, cs$n_workers, NULL),
        class = "quillmar_warning_memory_budget"
      )
      expect_match(conditionMessage(warning), "quillmar.tile_memory",
        fixed = TRUE, info = info
      )
      expect_match(conditionMessage(warning), "future::plan()",
        fixed = TRUE, info = info
      )
    } else {
      expect_no_warning(
        quillmar:::tiles_check_sessions(cs$budget, cs$n_workers, NULL)
      )
    }
  }
})

test_that("futures in flight follow the plan, at most 16 jobs and the option", {
  skip_if_not_installed("future")
  skip_if_not_installed("future.batchtools")
  old <- future::plan(future::sequential)
  withr::defer(future::plan(old))
  cases <- list(
    list(plan = function() future::plan(future::sequential), jobs = NULL,
      expected = 1L, local = 0L, label = "sequential"),
    list(plan = function() future::plan(future::multicore, workers = 3),
      jobs = NULL, expected = 3L, local = 3L, label = "multicore"),
    list(plan = function() future::plan(future::multicore, workers = 3),
      jobs = 2, expected = 2L, local = 3L, label = "multicore, option 2"),
    list(plan = function() {
      future::plan(future.batchtools::batchtools_slurm, template = "none")
    }, jobs = NULL, expected = 16L, local = 0L, label = "a scheduler"),
    list(plan = function() {
      future::plan(future.batchtools::batchtools_slurm, template = "none")
    }, jobs = 4, expected = 4L, local = 0L, label = "a scheduler, option 4")
  )
  for (cs in cases) {
    cs$plan()
    withr::with_options(list(quillmar.tile_jobs = cs$jobs), {
      expect_identical(quillmar:::tiles_worker_count(), cs$expected,
        info = cs$label
      )
    })
    expect_identical(quillmar:::tiles_local_worker_count(), cs$local,
      info = cs$label
    )
  }
  withr::local_options(quillmar.tile_jobs = 0)
  expect_error(quillmar:::tiles_worker_count(), "quillmar.tile_jobs",
    fixed = TRUE, class = "quillmar_error_argument"
  )
})

test_that("one rule sends a fit to a file tile by tile when the raster does not fit the budget", {
  skip_if_not_installed("terra")
  skip_if_not_installed("future")
  skip_if_not_installed("progressr")
  local_sequential_plan()
  fixture <- tile_fixture(30, 8, holes = list(11:12))
  y <- raster_of(fixture$responses)
  x <- raster_of(fixture$predictors)
  dir <- withr::local_tempdir()
  whole_bytes <- tiles_fit_bytes(30, 8, 1, 2, 2)
  tiled_calls <- 0
  original <- fit_in_tiles
  local_package_function("fit_in_tiles", function(...) {
    tiled_calls <<- tiled_calls + 1
    original(...)
  })
  reference <- window_regression(y, x, radius = 2, n_threads = 1,
    inference = TRUE, leverage = TRUE)
  cases <- list(
    list(label = "a file, the raster within the budget",
      budget = 2 * whole_bytes, file = TRUE, tiled = FALSE),
    list(label = "a file, the raster beyond the budget",
      budget = whole_bytes / 3, file = TRUE, tiled = TRUE),
    list(label = "in memory, the raster beyond the budget",
      budget = whole_bytes / 3, file = FALSE, tiled = FALSE),
    list(label = "the tiled verb, the raster within the budget",
      budget = 2 * whole_bytes, file = TRUE, tiled = TRUE, verb = "tiles")
  )
  for (cs in cases) {
    withr::local_options(quillmar.tile_memory = cs$budget)
    tiled_calls <- 0
    path <- file.path(dir, "fit.tif")
    args <- list(y, x, radius = 2, n_threads = 1, inference = TRUE,
      leverage = TRUE, filename = if (cs$file) path else "",
      overwrite = TRUE
    )
    verb <- if (identical(cs$verb, "tiles")) {
      window_regression_tiles
    } else {
      window_regression
    }
    result <- suppressWarnings(do.call(verb, args),
      classes = "quillmar_warning_memory_budget"
    )
    expect_identical(tiled_calls, as.numeric(cs$tiled), info = cs$label)
    expect_s4_class(result, "quillmar_raster_fit")
    expect_identical(result@settings$radius, 2L, info = cs$label)
    expect_matches_memory(result, reference, info = cs$label)
  }
})
