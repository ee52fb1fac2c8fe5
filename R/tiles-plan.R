# Tile planning: tile rows and halo, memory budget, GDAL's block cache.

# Tiles of `tile_rows` rows from the top (terra's row 1 is the northern
# edge); the last one takes what remains. Each reads `first` to `last`: its
# own rows and a halo of `radius` rows on each side, clipped at the raster's
# edges, so that every window of its own cells is whole.
tiles_plan <- function(n_rows, n_cols, tile_rows, radius) {
  starts <- seq(1, n_rows, by = tile_rows)
  lapply(starts, function(row) {
    n_own <- min(tile_rows, n_rows - row + 1)
    list(
      row = row,
      n_rows = n_own,
      first = max(1, row - radius),
      last = min(n_rows, row + n_own - 1 + radius),
      n_cols = n_cols
    )
  })
}

# Bytes per cell of a tile (halo included) in the process that regresses
# it: the native routine's summed-area tables (a hi/lo pair of doubles per
# moment, N moments) and output grids plus its copies of the inputs, and on
# the R side the values read, the input matrices, the returned output grids
# and the trimmed result.
tiles_bytes_per_cell <- function(n_responses, n_predictors) {
  p <- n_predictors
  m <- n_responses
  n_moments <- 1 + p + p * (p + 1) / 2 + m * (p + 2)
  n_inputs <- m + p
  n_outputs <- m * (p + 3) + 1
  native <- 16 * n_moments + 8 * (n_outputs + 1 + n_inputs)
  r_side <- 8 * (2 * n_inputs + 2 * n_outputs)
  native + r_side
}

# Bytes per cell of a tile's result in the main process, which holds about
# five copies of it while receiving and writing it (the serialised and the
# restored result, future's copy, terra's copy and GDAL's block cache).
tiles_result_bytes_per_cell <- function(n_responses, n_predictors) {
  5 * 8 * (n_responses * (n_predictors + 3) + 1)
}

# What an R session with this package and terra (GDAL, PROJ) loaded holds
# before it regresses anything, and the cap on GDAL's block cache, which
# otherwise grows to 5% of the machine's memory as the output is written.
tiles_session_bytes <- 200 * 1024^2
tiles_gdal_cache_mb <- 32

# Garbage from a tile of this size or more is collected at once.
tiles_collect_bytes <- 16 * 1024^2

# Rows per tile such that the tiles in flight (one per worker) and as many
# results in the main process fit in `budget` bytes, with the main process and
# each worker holding one R session each. At least a quarter of the budget
# goes to tiles.
tiles_default_rows <- function(n_cols, n_responses, n_predictors, radius,
                               budget, n_workers = 1) {
  bytes_per_cell <- tiles_bytes_per_cell(n_responses, n_predictors) +
    tiles_result_bytes_per_cell(n_responses, n_predictors)
  tile_budget <- max(
    budget - (n_workers + 1) * tiles_session_bytes, budget / 4
  ) / n_workers
  rows <- floor(tile_budget / (bytes_per_cell * n_cols)) - 2 * radius
  as.integer(max(1, min(rows, .Machine$integer.max)))
}

tiles_memory_budget <- function() {
  budget <- getOption("quillmar.tile_memory")
  if (!is.null(budget)) {
    return(as.double(budget))
  }
  available <- tiles_available_memory()
  if (is.na(available)) 2 * 1024^3 else available
}

# The machine's free memory in bytes, NA where it cannot be told.
# terra::free_RAM() gives kilobytes (1024 bytes) on every platform; on Linux
# it is the kernel's free memory (MemFree of /proc/meminfo), without the
# page cache that MemAvailable would add, so the budget errs on the safe
# side. Neither knows a container's memory limit.
tiles_available_memory <- function(free_ram = terra::free_RAM) {
  kib <- tryCatch(as.double(free_ram()), error = function(e) NA_real_)
  if (length(kib) != 1 || is.na(kib) || kib <= 0) NA_real_ else kib * 1024
}

# Workers of the current plan; a backend without a fixed number (a job
# scheduler) still gets a bounded number of tiles in flight.
tiles_worker_count <- function() {
  workers <- future::nbrOfWorkers()
  if (!is.finite(workers)) {
    workers <- 16
  }
  max(1L, as.integer(workers))
}

# Runs `code` with GDAL's block cache capped, restoring the size after.
tiles_with_gdal_cache <- function(code) {
  old <- terra::gdalCache()
  if (old > tiles_gdal_cache_mb) {
    terra::gdalCache(tiles_gdal_cache_mb)
    on.exit(terra::gdalCache(old))
  }
  code
}
