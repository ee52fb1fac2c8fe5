test_that("the automatic tile height follows the memory budget", {
  skip_if_not_installed("terra")
  skip_if_not_installed("future")
  skip_if_not_installed("progressr")
  fixture <- tile_fixture(40, 10)
  reference <- whole_raster_layers(fixture, 2)
  per_row <- 10 * (quillmar:::tiles_bytes_per_cell(1, 2) +
    quillmar:::tiles_result_bytes_per_cell(1, 2))
  # A budget of 9 rows per tile: 5 own rows plus a halo of 2 on each side.
  # So small a budget cannot hold the R sessions; a quarter of it still goes
  # to tiles.
  withr::local_options(
    quillmar.tile_memory = 4 * 9 * per_row, progressr.enable = TRUE
  )
  updates <- 0
  result <- withCallingHandlers(
    run_tiles(fixture, "memory", radius = 2),
    progression = function(condition) {
      if (identical(condition$type, "update")) updates <<- updates + 1
    }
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
