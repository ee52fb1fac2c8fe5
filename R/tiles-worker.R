# What every tile's step shares, wherever it runs: its layers as the tile
# reads them, and what happens before and after its work.

# How each layer of a raster is read: the file and band of a file-backed
# layer, which a worker opens itself, or the layer itself when it is held
# in memory (a SpatRaster holds a pointer that does not survive
# serialisation, so the main process reads a tile's rows of it before
# sending the tile). Named by layer.
#
# A file layer also carries what the session has set on it and the file
# does not hold: a no-data flag (`terra::NAflag<-`, the usual way to declare
# a no-data value a file lacks), a scale and offset (`terra::scoff<-`) and
# a window (`terra::window<-`). Opened again by path, the file would have
# none of them, and the tiles would read other values, or other rows, than
# the in-memory call reads.
tiles_layer_sources <- function(raster) {
  sources <- terra::sources(raster, bands = TRUE)
  settings <- layer_session_settings(raster)
  layers <- lapply(seq_len(terra::nlyr(raster)), function(i) {
    if (nzchar(sources$source[[i]])) {
      layer <- list(file = sources$source[[i]], band = sources$bands[[i]])
      if (!all(vapply(settings[[i]], is.null, logical(1)))) {
        layer$session <- settings[[i]]
      }
      layer
    } else {
      list(raster = raster[[i]])
    }
  })
  stats::setNames(layers, names(raster))
}

# Layers of `n_cols` columns that no tile reads: each gives NaN rows. A
# call where no window can hold the fit (see no_window_fits()) runs on
# them, so that its all-NaN result and its warning come from the one road
# every fit takes, without reading a cell of the inputs.
unread_layer_sources <- function(names, n_cols) {
  layers <- lapply(names, function(name) list(unread = TRUE, n_cols = n_cols))
  stats::setNames(layers, names)
}

# Per layer of `raster`, its session settings that a reopened file lacks
# (a layer without any carries none):
# `na_flag` (NULL for none), `scoff` (NULL for the identity scale 1,
# offset 0) and `window` (the window's extent as xmin, xmax, ymin, ymax, or
# NULL). A window is that of the whole raster: every layer has its extent.
layer_session_settings <- function(raster) {
  n_layers <- terra::nlyr(raster)
  # Some versions of terra keep the no-data flag per source, not per layer.
  flags <- terra::NAflag(raster)
  if (length(flags) != n_layers) {
    flags <- flags[terra::sources(raster, bands = TRUE)$sid]
  }
  scoff <- terra::scoff(raster)
  window <- if (any(terra::window(raster))) {
    as.vector(terra::ext(raster))
  }
  lapply(seq_len(n_layers), function(i) {
    list(
      na_flag = if (!is.na(flags[[i]])) flags[[i]],
      scoff = if (!identical(unname(scoff[i, ]), c(1, 0))) {
        unname(scoff[i, ])
      },
      window = window
    )
  })
}

# The one-layer raster a worker reads a file layer from (see
# tiles_layer_sources()), with the session settings it had in the call.
open_layer_file <- function(layer) {
  set_layer_session(terra::rast(layer$file, lyrs = layer$band), layer$session)
}

# The one-layer `raster`, opened from its file, with the `session` settings
# of layer_session_settings() (NULL for none) set again.
set_layer_session <- function(raster, session) {
  if (!is.null(session$na_flag)) {
    terra::NAflag(raster) <- session$na_flag
  }
  if (!is.null(session$scoff)) {
    terra::scoff(raster) <- matrix(session$scoff, nrow = 1)
  }
  if (!is.null(session$window)) {
    terra::window(raster) <- terra::ext(session$window)
  }
  raster
}

# Grids held as matrices (the in-memory call) as layers of a run.
grid_layer_sources <- function(grids) {
  lapply(grids, function(grid) list(grid = grid, first = 1L))
}

# A layer as tile `tile` gets it: a file layer as it is, an in-memory
# raster as the matrix of the rows the tile reads, a matrix cut to those
# rows (left whole where the tile reads every row, so that nothing is
# copied).
tile_layer_for <- function(layer, tile) {
  if (!is.null(layer$raster)) {
    return(list(grid = tile_layer_grid(layer, tile), first = tile$first))
  }
  if (!is.null(layer$grid)) {
    rows <- tile$first:tile$last
    if (length(rows) != nrow(layer$grid)) {
      layer$grid <- layer$grid[rows - layer$first + 1L, , drop = FALSE]
      layer$first <- tile$first
    }
  }
  layer
}

# The rows `tile$first` to `tile$last` of one layer, as a matrix.
tile_layer_grid <- function(layer, tile) {
  if (isTRUE(layer$unread)) {
    return(matrix(NaN, tile$last - tile$first + 1L, layer$n_cols))
  }
  if (!is.null(layer$grid)) {
    rows <- tile$first:tile$last - layer$first + 1L
    if (length(rows) == nrow(layer$grid)) {
      return(layer$grid)
    }
    return(layer$grid[rows, , drop = FALSE])
  }
  raster <- if (is.null(layer$raster)) {
    open_layer_file(layer)
  } else {
    layer$raster
  }
  read_raster_rows(raster, tile$first, tile$last - tile$first + 1)
}

# The rows `rows` of a grid; the grid itself, uncopied, when they are all
# of its rows (the single tile of an in-memory call).
row_part <- function(grid, rows) {
  if (length(rows) == nrow(grid)) grid else grid[rows, , drop = FALSE]
}

# The grids of a tile's responses and predictors, named by layer.
tile_grids <- function(work, rows = work$tile) {
  list(
    responses = lapply(work$layers$responses, tile_layer_grid, rows),
    predictors = lapply(work$layers$predictors, tile_layer_grid, rows)
  )
}

# Before a tile's work: the input files checked to be those the call
# started with.
tile_begin <- function(work) {
  check_input_files(work$job$inputs, work$job$call)
  tiles_cap_gdal_cache(work$job$gdal_cache_mb)
  invisible(work)
}

# Caps GDAL's block cache in a process that regresses tiles at `mb` (see
# tiles_worker_gdal_cache_mb(); NULL leaves it): GDAL otherwise lets it grow
# to 5% of the machine's memory as a worker reads and writes, outside the
# tile plan's account. A cache already smaller stays as it is.
tiles_cap_gdal_cache <- function(mb) {
  if (!is.null(mb) && terra::gdalCache() > mb) {
    terra::gdalCache(mb)
  }
  invisible(NULL)
}

# After a tile's work: its garbage collected where it is large enough to
# matter (a full collection costs about 0.1 s), so that a worker waits for
# its next tile, or a light pass after the last, with its memory free (not
# in a call run here, `job$local`, whose result is still being made: R
# collects as it needs to there); its
# progress step; and the seam for tests of faults between tiles (a worker
# killed, an input replaced), set through the option
# `quillmar.tiles_after_tile`.
tile_end <- function(work) {
  tile <- work$tile
  n_inputs <- length(work$layers$responses) + length(work$layers$predictors)
  input_bytes <- (tile$last - tile$first + 1) * tile$n_cols * 8 * n_inputs
  if (input_bytes > tiles_collect_bytes && !isTRUE(work$job$local)) {
    gc(verbose = FALSE)
  }
  if (!is.null(work$progress)) {
    work$progress()
  }
  if (!is.null(work$job$after_tile)) {
    work$job$after_tile(work$tile)
  }
  invisible(work)
}
