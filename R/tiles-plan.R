# Tile planning: tile rows and halo, memory budget, GDAL's block cache.

# Tiles of `tile_rows` rows from the top (terra's row 1 is the northern
# edge); the last one takes what remains. Each reads `first` to `last`: its
# own rows and a halo of `radius` rows on each side, clipped at the raster's
# edges, so that every window of its own cells is whole.
tiles_plan <- function(n_rows, n_cols, tile_rows, radius) {
  starts <- seq(1, n_rows, by = tile_rows)
  heights <- pmin(tile_rows, n_rows - starts + 1)
  tiles_of_heights(heights, n_cols, radius)
}

# The heights of `n_tiles` tiles that differ by one row at most, the taller
# ones first, so that workers taking them one after another finish together.
even_heights <- function(n_rows, n_tiles) {
  n_tiles <- max(1, min(n_tiles, n_rows))
  short <- n_rows %/% n_tiles
  rep(short, n_tiles) + (seq_len(n_tiles) <= n_rows %% n_tiles)
}

tiles_of_heights <- function(heights, n_cols, radius) {
  n_rows <- sum(heights)
  starts <- cumsum(c(1, heights[-length(heights)]))
  Map(function(row, n_own) {
    list(
      row = row,
      n_rows = n_own,
      first = max(1, row - radius),
      last = min(n_rows, row + n_own - 1 + radius),
      n_cols = n_cols
    )
  }, starts, heights)
}

# The tiles of a run over a raster of `n_rows` by `n_cols` cells, each
# read with a halo of `halo` rows: of `tile_rows` rows when given;
# otherwise as the memory budget for the fit of `n_responses` on
# `n_predictors` (see tiles_default_rows()) and `n_workers` call for (see
# tiles_default_heights()), their largest height first passed through
# `shorten` for a run that holds more per cell than a plain fit.
tiles_for_run <- function(n_rows, n_cols, n_responses, n_predictors, halo,
                          tile_rows, n_workers, call, shorten = identity) {
  if (!is.null(tile_rows)) {
    return(tiles_plan(n_rows, n_cols, tile_rows, halo))
  }
  budget <- tiles_memory_budget()
  tiles_check_sessions(budget, tiles_local_worker_count(), call)
  tile_rows <- shorten(tiles_default_rows(
    n_cols, n_responses, n_predictors, halo, budget, n_workers
  ))
  heights <- tiles_default_heights(n_rows, tile_rows, n_workers, halo,
    shrinking = tiles_plan_is_local()
  )
  tiles_of_heights(heights, n_cols, halo)
}

# The tile heights of the automatic plan, none over `tile_rows` rows (what
# the budget allows). For one process, as few tiles as that allows, of
# even heights. For several workers, two tiles per worker at least, so
# that a worker that finishes early takes another tile rather than waiting
# for the last one; with `shrinking`, tiles that shrink as the rows left
# do: rounds of one tile per worker, each tile `1 / (2 * n_workers)` of the
# rows left, down to a smallest height. The large tiles first keep the
# tiles few, and the small ones last let workers that take tiles as they
# finish end together, however unevenly the rows cost (a raster's empty
# parts are fast). Where each future is a job that starts R (a scheduler),
# the tiles stay even and few instead. The smallest tile is four halos
# high at least where the rows allow two tiles per worker, so that its
# halo costs a quarter of its rows at most.
tiles_default_heights <- function(n_rows, tile_rows, n_workers, halo = 0,
                                  shrinking = TRUE) {
  if (n_workers <= 1) {
    return(as.integer(even_heights(n_rows, ceiling(n_rows / tile_rows))))
  }
  if (!shrinking) {
    return(as.integer(
      even_heights(n_rows, max(ceiling(n_rows / tile_rows), 2 * n_workers))
    ))
  }
  smallest <- max(1, min(
    tile_rows, n_rows %/% (2 * n_workers),
    max(ceiling(n_rows / (tiles_tail_share * n_workers)), 4 * (2 * halo + 1))
  ))
  heights <- integer(0)
  left <- n_rows
  while (left > 0) {
    height <- min(tile_rows, max(smallest, ceiling(left / (2 * n_workers))))
    for (k in seq_len(n_workers)) {
      own <- min(height, left)
      # No sliver of a last tile: its halo would cost more than its rows.
      if (left - own < smallest / 2 && left <= tile_rows) {
        own <- left
      }
      heights <- c(heights, as.integer(own))
      left <- left - own
      if (left == 0) {
        break
      }
    }
  }
  heights
}

# The smallest tile of a shrinking plan holds about `1 / (tiles_tail_share
# * n_workers)` of the rows: a worker that finishes first waits for a tile
# about that size at most.
tiles_tail_share <- 16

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
# once it has regressed a tile: measured with ps as the resident memory of
# a worker after a small tile (about 240 MB on Linux with R 4.2 and terra
# 1.7); the budget counts none of it. And the cap on GDAL's block cache,
# which otherwise grows to 5% of the machine's memory as the output is
# written.
tiles_session_bytes <- 240 * 1024^2
tiles_gdal_cache_mb <- 32

# The GDAL block cache of a process that regresses tiles, in MB: at most
# tiles_gdal_cache_mb, and at most a tenth of its share of the `budget`
# over `n_workers`, so that with GDAL's cache included the process stays
# within 1.1 times its share (the tile plan fills the share with the
# tile). At least 1 MB, GDAL's least.
tiles_worker_gdal_cache_mb <- function(budget, n_workers) {
  share_mb <- budget / max(1, n_workers) / 1024^2
  max(1, min(tiles_gdal_cache_mb, floor(share_mb / 10)))
}

# Garbage from a tile of this size or more is collected at once.
tiles_collect_bytes <- 16 * 1024^2

# Rows per tile such that the tiles in flight (one per worker) and as many
# results in the main process fit in `budget` bytes, which bounds what the
# run adds to its R sessions (see tiles_session_bytes), the main process and
# the workers together.
tiles_default_rows <- function(n_cols, n_responses, n_predictors, radius,
                               budget, n_workers = 1) {
  bytes_per_cell <- tiles_bytes_per_cell(n_responses, n_predictors) +
    tiles_result_bytes_per_cell(n_responses, n_predictors)
  rows <- floor(budget / n_workers / (bytes_per_cell * n_cols)) - 2 * radius
  as.integer(max(1, min(rows, .Machine$integer.max)))
}

# The one rule by which a call goes tile by tile or holds the whole raster
# in memory: tiles when `asked` (the tiled verb, `tile_rows`, inputs given
# as paths), or when tiles are `possible` (a result file for the tiles to
# go to, or inputs that workers read from their files) and the whole
# raster at once would take `bytes`, more than the memory budget
# `quillmar.tile_memory` (the machine's free memory when it is not set).
goes_tiled <- function(asked, possible, bytes,
                       budget = tiles_memory_budget()) {
  asked || (possible && bytes > budget)
}

# The bytes a fit of the whole raster in one tile takes, by the account
# tiles_default_rows() keeps of a tile.
tiles_fit_bytes <- function(n_rows, n_cols, n_responses, n_predictors,
                            radius) {
  bytes_per_cell <- tiles_bytes_per_cell(n_responses, n_predictors) +
    tiles_result_bytes_per_cell(n_responses, n_predictors)
  (n_rows + 2 * radius) * n_cols * bytes_per_cell
}

# Warns where the R sessions of the run alone (this one and its local
# workers) hold more than the budget, which bounds only what the run adds
# to them: a user who set the budget for the whole run would otherwise find
# it exceeded without a word.
tiles_check_sessions <- function(budget, n_local_workers, call) {
  n_sessions <- 1 + n_local_workers
  sessions <- n_sessions * tiles_session_bytes
  if (sessions <= budget) {
    return(invisible(FALSE))
  }
  mb <- function(bytes) sprintf("%.0f MB", bytes / 1024^2)
  rlang::warn(
    sprintf(
      paste(
        "The %d R session%s of this run (this one%s) hold about %s before",
        "any tile, more than the memory budget `quillmar.tile_memory` (%s),",
        "which bounds only what the run adds to them: expect about %s in",
        "all. To hold the whole run to a total, set",
        "`options(quillmar.tile_memory =)` to that total less %s, or start",
        "fewer workers with `future::plan()`."
      ),
      n_sessions, if (n_sessions > 1) "s" else "",
      if (n_local_workers > 0) {
        sprintf(" and %d local worker%s", n_local_workers,
          if (n_local_workers > 1) "s" else "")
      } else {
        ""
      },
      mb(sessions), mb(budget), mb(sessions + budget), mb(sessions)
    ),
    class = c("quillmar_warning_memory_budget", "quillmar_warning"),
    call = call
  )
  invisible(TRUE)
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

# Futures in flight at once: the workers of the current plan, at most the
# option `quillmar.tile_jobs` where it is set. A backend whose workers are
# not processes of this machine (a scheduler: future.batchtools reports 100
# workers, whatever the cluster holds) gets 16 unless the option says
# otherwise, since every future there is a job that pays an R start-up.
tiles_worker_count <- function(call = NULL) {
  workers <- future::nbrOfWorkers()
  if (!is.finite(workers) || !tiles_plan_is_local()) {
    workers <- min(workers, 16)
  }
  jobs <- getOption("quillmar.tile_jobs")
  if (!is.null(jobs)) {
    jobs <- check_whole_number(
      jobs, "options(quillmar.tile_jobs)", call, positive = TRUE
    )
    workers <- min(workers, jobs)
  }
  max(1L, as.integer(workers))
}

# Whether the futures of the current plan run in this process or in worker
# processes on this machine, whose memory the budget counts. A cluster plan
# counts as local: its hosts may be this one, and a budget that counts
# them errs on the safe side.
tiles_plan_is_local <- function() {
  strategy <- future::plan("next")
  !inherits(strategy, "batchtools") &&
    inherits(strategy, c("uniprocess", "multisession", "multicore", "cluster"))
}

# Worker processes of the current plan that run on this machine beside it.
tiles_local_worker_count <- function() {
  strategy <- future::plan("next")
  if (inherits(strategy, "uniprocess") || !tiles_plan_is_local()) {
    return(0L)
  }
  as.integer(future::nbrOfWorkers())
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
