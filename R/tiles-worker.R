# The worker side of the tiled path: what a tile carries, and its regression.

# How each layer is read: the file and band of a file-backed layer, which a
# worker opens itself, or the layer itself when it is held in memory (a
# SpatRaster holds a pointer that does not survive serialisation, so the main
# process reads a tile's rows of it before sending the tile).
tiles_layer_spec <- function(raster) {
  sources <- terra::sources(raster, bands = TRUE)
  # Named by layer: inference names its grids after them.
  spec <- lapply(seq_len(terra::nlyr(raster)), function(i) {
    if (nzchar(sources$source[[i]])) {
      list(file = sources$source[[i]], band = sources$bands[[i]])
    } else {
      list(raster = raster[[i]])
    }
  })
  stats::setNames(spec, names(raster))
}

# The tile with its layers as a worker can read them: file layers stay file
# names, in-memory layers travel as the matrix of the rows the tile reads.
tiles_attach_layers <- function(tile, responses, predictors) {
  inline <- function(layer) {
    if (is.null(layer$raster)) {
      return(layer)
    }
    list(grid = tile_layer_grid(layer, tile))
  }
  tile$responses <- lapply(responses, inline)
  tile$predictors <- lapply(predictors, inline)
  tile
}

# What a future needs to regress a batch of tiles, as one object: the
# tiles' rows as a matrix, their layers (the same for every tile: file
# layers, or the grids of a single tile's in-memory layers, see
# tiles_attach_layers()), the `job` and the progress signal. One global
# costs one round trip to a worker, each a socket message, and messages of
# a few kilobytes wait 40 ms there for the acknowledgement of the one
# before: so one short global rather than one per part and a row per tile.
tiles_work <- function(tiles, responses, predictors, job, progress) {
  rows <- vapply(tiles, function(tile) {
    c(row = tile$row, n_rows = tile$n_rows, first = tile$first,
      last = tile$last)
  }, numeric(4))
  list(
    rows = t(rows), n_cols = tiles[[1]]$n_cols,
    responses = responses, predictors = predictors,
    job = job, progress = progress
  )
}

# The tiles of `work`, each with its layers.
work_tiles <- function(work) {
  lapply(seq_len(nrow(work$rows)), function(i) {
    tile <- as.list(work$rows[i, ])
    tile$n_cols <- work$n_cols
    tile$responses <- work$responses
    tile$predictors <- work$predictors
    tile
  })
}

# The future that regresses a batch of tiles. Its one global is named, so
# future neither searches the expression for globals nor ships anything
# else, and the expression calls into this package's namespace, which the
# worker loads (without attaching the package to anyone's search path):
# handed a function of this package, future would search its body and ship
# every function it calls with every batch. No tile draws random numbers
# (terra's start-up on a worker does, hence no RNG check).
batch_future <- function(work) {
  rows <- work$rows
  future::future(
    asNamespace("quillmar")$regress_tiles(work),
    globals = list(work = work),
    packages = character(0),
    seed = NULL,
    # Schedulers take the label as a job name, unquoted in many templates.
    label = sprintf("quillmar-tiles-rows-%d-%d",
      as.integer(rows[1, "row"]),
      as.integer(rows[nrow(rows), "row"] + rows[nrow(rows), "n_rows"] - 1)
    )
  )
}

# Regresses the tiles of `work` (see tiles_work()) and returns their
# results (see regress_tile()), each with `tile`, its index in the batch.
# Where `work$job$claims` names a directory, the batch is every tile of the
# call, sent to every worker, and this worker regresses those it claims
# first (a directory for the tile made there: making a directory succeeds
# for one process only, on shared file systems too), writing their rows
# into the output file; a worker that does not see the output file or the
# claims regresses none. Otherwise it regresses the batch in order.
regress_tiles <- function(work) {
  job <- work$job
  claiming <- !is.null(job$claims)
  if (claiming && !(dir.exists(job$claims) &&
    strip_file_reachable(job$output))) {
    return(list())
  }
  tiles <- work_tiles(work)
  results <- list()
  for (index in seq_along(tiles)) {
    if (claiming && !claim_tile(job$claims, index)) {
      next
    }
    result <- regress_tile(tiles[[index]], job, work$progress)
    result$tile <- index
    results[[length(results) + 1L]] <- result
    # Should the output file vanish from under a claiming worker, its one
    # tile's values come back, and the tiles it did not claim are left.
    if (claiming && !is.null(result$values)) {
      break
    }
  }
  results
}

claim_tile <- function(claims, index) {
  dir.create(file.path(claims, index), showWarnings = FALSE)
}

# Regresses one tile, read with its halo, and writes its own rows' results
# into the output file when `job$output` describes one that this process
# sees (see write_strip_rows()). Returns a list: `values`, the results as a
# matrix of cells (in terra's order) by result layers, or NULL when they
# were written here; `ranges`, the smallest and largest value of each layer
# written here; `no_valid_cell`; and the tile's summary (see
# tile_summary()). Runs on a worker: everything it needs
# arrives as arguments. `job` holds the `settings` that `check_settings()`
# returns, the `options` that `check_fit_options()` returns, the user's
# `call` (a call object) errors are raised at and the `output`; they travel
# as one global.
regress_tile <- function(tile, job, progress = NULL) {
  # Whatever the previous tile left is garbage by now; collecting it first
  # keeps the peak at one tile. A full collection costs about 0.1 s, so only
  # tiles large enough for the garbage to matter pay for it.
  n_inputs <- length(tile$responses) + length(tile$predictors)
  input_bytes <- (tile$last - tile$first + 1) * tile$n_cols * 8 * n_inputs
  if (input_bytes > tiles_collect_bytes) {
    gc(verbose = FALSE)
  }
  check_input_files(job$inputs, job$call)
  fit <- tiles_with_gdal_cache(tile_fit(tile, job))
  own_rows <- tile$row - tile$first + seq_len(tile$n_rows)
  result <- c(
    list(
      values = NULL, ranges = NULL,
      # A raster without any valid cell leaves every tile without one.
      no_valid_cell = isTRUE(attr(fit, "no_valid_cell"))
    ),
    tile_summary(fit, attr(fit, "valid"), own_rows, job$spreads)
  )
  attr(fit, "valid") <- NULL
  if (!is.null(job$output) && strip_file_reachable(job$output)) {
    result$ranges <- write_strip_grids(
      job$output, result_grids_in_layer_order(fit), own_rows, tile$row
    )
  } else {
    result$values <- fit_cell_values(fit, rows = own_rows)
  }
  if (!is.null(progress)) {
    progress()
  }
  # A seam for tests of faults between tiles (a worker killed, an input
  # replaced), set through the option `quillmar.tiles_after_tile`.
  if (!is.null(job$after_tile)) {
    job$after_tile(tile)
  }
  result
}

# The fit of a tile's rows and halo, with the options of the job, and its
# valid cells as the attribute `valid`.
tile_fit <- function(tile, job) {
  responses <- lapply(tile$responses, tile_layer_grid, tile)
  predictors <- lapply(tile$predictors, tile_layer_grid, tile)
  fit <- fit_with_options(
    responses, predictors, job$settings, job$options, job$call,
    if_empty = "nan"
  )
  attr(fit, "valid") <- valid_cell_mask(c(responses, predictors))
  fit
}

# What the whole raster's record and warnings need of a tile's own rows,
# summed or joined over the tiles by the main process: its valid cells, its
# share of the effective number of parameters (the leverages of the valid
# fitted cells below 1 - 1e-9, as effective_parameters() sums them), and
# whether any cell was fitted or had a window with enough valid cells; and,
# given the whole raster's `spreads` (see tiles_spreads()), the counts of
# fitted and of steep slopes per response and predictor (see
# steep_slope_share()).
tile_summary <- function(fit, valid, own_rows, spreads = NULL) {
  design <- attr(fit, "design")
  enp <- 0
  if (!is.null(design)) {
    leverage <- design$leverage[own_rows, , drop = FALSE]
    counted <- design$fitted[own_rows, , drop = FALSE] & !is.na(leverage) &
      leverage < 1 - 1e-9
    enp <- sum(leverage[counted])
  }
  list(
    valid_cells = sum(valid[own_rows, , drop = FALSE]),
    enp = enp,
    any_fitted = any(vapply(fit$intercept, function(grid) {
      any(!is.nan(grid[own_rows, , drop = FALSE]))
    }, NA)),
    any_window = any(!is.nan(fit$n_valid[own_rows, , drop = FALSE])),
    steep = if (!is.null(spreads)) tile_steep_counts(fit, own_rows, spreads)
  )
}

# Per response and predictor (rows in the order of the fit's slopes, then
# of their predictors), the fitted and the steep slopes of the tile's own
# rows, as a two-column matrix: steep_slope_share() of the whole raster is
# the largest share of the sums, with its spreads those of the whole raster.
tile_steep_counts <- function(fit, own_rows, spreads) {
  counts <- lapply(names(fit$slope), function(response) {
    y_spread <- spreads$responses[[response]]
    t(vapply(names(fit$slope[[response]]), function(predictor) {
      slope <- fit$slope[[response]][[predictor]][own_rows, , drop = FALSE]
      fitted <- !is.nan(slope)
      if (!any(fitted) || !is.finite(y_spread) || y_spread == 0) {
        return(c(fitted = 0, steep = 0))
      }
      c(
        fitted = sum(fitted),
        steep = sum(abs(slope[fitted]) * spreads$predictors[[predictor]] >
          steep_factor * y_spread)
      )
    }, numeric(2)))
  })
  do.call(rbind, counts)
}

# The rows a tile reads of one layer, as a matrix.
tile_layer_grid <- function(layer, tile) {
  if (!is.null(layer$grid)) {
    return(layer$grid)
  }
  raster <- if (is.null(layer$raster)) {
    terra::rast(layer$file, lyrs = layer$band)
  } else {
    layer$raster
  }
  read_raster_rows(raster, tile$first, tile$last - tile$first + 1)
}
