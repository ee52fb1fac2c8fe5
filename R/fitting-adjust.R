# p-values adjusted over the whole raster of a tiled fit: stats::p.adjust()
# needs every p-value of a layer at once, and a tile sees only its own, so a
# second pass over the tile files puts the adjusted values in.

# Bytes per cell the adjustment of one p-value layer holds at its peak: the
# layer read whole, the tested cells' p-values and what p.adjust() builds
# from them (orders, ranks and running extremes, for "hommel" more).
adjust_bytes_per_cell <- 10 * 8

# The adjustment holds one p-value layer of the whole raster at a time;
# where that does not fit the memory budget it is refused before any tile is
# regressed, rather than after the fit.
check_adjust_memory <- function(responses, predictors, budget, call) {
  n_cells <- terra::ncell(responses)
  needed <- adjust_bytes_per_cell * n_cells
  if (needed > budget) {
    abort_argument(
      sprintf(
        paste(
          "`p_adjust` adjusts each p-value layer over all its %s cells at",
          "once, which needs about %s MB, more than the memory budget of",
          "%s MB: raise the option `quillmar.tile_memory`, or fit with",
          "`p_adjust = \"none\"` and adjust in smaller regions."
        ),
        format(n_cells, big.mark = ","), ceiling(needed / 1024^2),
        floor(budget / 1024^2)
      ),
      call,
      class = "quillmar_error_memory"
    )
  }
  invisible(needed)
}

# The tile files of `whole` (see run_fit()) with their p-value layers
# adjusted by `method` over every cell of the raster that has a p-value, as
# a whole-raster call adjusts them. `"enp"` scales by the effective number
# of parameters summed over the tiles, tile by tile; any other method needs
# each p-value layer whole, which the main process reads one at a time
# from the joined tiles, adjusts and keeps in a file of its own in the
# tile folder. Returns the new tile files.
adjust_tile_files <- function(run, whole, method, n_predictors, call) {
  p_layers <- grep("_p_value_", run$layer_names, fixed = TRUE)
  job <- list(
    call = run$user_call, method = method, p_layers = p_layers,
    layer_names = run$layer_names, write_options = run$write_options,
    folder = run$folder, enp_factor = whole$enp / (n_predictors + 1),
    adjusted = NULL
  )
  if (method != "enp") {
    job$adjusted <- write_adjusted_layers(run, whole$files, p_layers, method)
  }
  tiles <- Map(function(tile, file) {
    tile$file <- file
    tile
  }, run$tiles, whole$files)
  files <- run_tiles(
    tiles, "adjust_tile_step", list(), job,
    combine_by_index,
    character(0), call, local = run$local, n_workers = run$n_workers
  )
  unlink(whole$files)
  files
}

# Each p-value layer of the tiles, adjusted over the whole raster, as a file
# of its own in the tile folder; returns their paths.
write_adjusted_layers <- function(run, files, p_layers, method) {
  joined <- file.path(run$folder, "unadjusted.vrt")
  with_writer_conditions(terra::vrt(files, joined))
  unadjusted <- terra::rast(joined)
  template <- unadjusted[[1]]
  geometry <- tile_geometry(template, 1, terra::nrow(template))
  vapply(p_layers, function(i) {
    path <- file.path(run$folder, sprintf("adjusted-%d.tif", i))
    write_adjusted_layer(unadjusted[[i]], method, path, geometry)
  }, character(1))
}

# One p-value layer read whole, adjusted over the cells that have a p-value
# (NaN elsewhere), and written to `path`, a raster of `geometry`.
write_adjusted_layer <- function(layer, method, path, geometry) {
  p_value <- read_raster_rows(layer, 1, terra::nrow(layer))
  p_value <- as.vector(t(p_value))
  tested <- !is.na(p_value)
  p_value[!tested] <- NaN
  p_value[tested] <- adjust_p_values(p_value[tested], method)
  write_tile_file(
    matrix(p_value), geometry, "p_value", path,
    list(datatype = "FLT8S", gdal = "COMPRESS=NONE")
  )
  path
}

# Step: one tile file with its p-values adjusted, written anew beside it.
adjust_tile_step <- function(work) {
  job <- work$job
  tile <- work$tile
  tile_file_raster <- terra::rast(tile$file)
  values <- terra::values(tile_file_raster, mat = TRUE)
  for (k in seq_along(job$p_layers)) {
    i <- job$p_layers[[k]]
    values[, i] <- if (is.null(job$adjusted)) {
      p_value <- values[, i]
      tested <- !is.na(p_value)
      p_value[!tested] <- NaN
      p_value[tested] <- adjust_p_values(p_value[tested], "enp",
        job$enp_factor
      )
      p_value
    } else {
      adjusted <- terra::rast(job$adjusted[[k]])
      as.vector(t(read_raster_rows(adjusted, tile$row, tile$n_rows)))
    }
  }
  file <- sub("\\.tif$", "-adjusted.tif", tile$file)
  write_tile_file(
    values, tile$geometry, job$layer_names, file, job$write_options
  )
  tile_end(work)
  file
}
