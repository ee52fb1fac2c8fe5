# p-values adjusted over the whole raster: a second pass over the written
# p-value layers, since stats::p.adjust() needs every p-value of a layer at
# once and a tile sees only its own.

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

# Where the fit goes before its p-values are adjusted: an uncompressed
# double-precision GeoTIFF beside the target (so the p-values stay exact
# and the final rename stays on one file system), under a name of its own.
unadjusted_target <- function(target) {
  stem <- basename(tools::file_path_sans_ext(target$path))
  path <- temporary_sibling(
    file.path(dirname(target$path), paste0(stem, "-unadjusted.tif"))
  )
  new_result_target(path)
}

# Writes `fit` (a raster with raw p-values) to `target` with its p-value
# layers adjusted by `method` over all cells that have a p-value, as a
# whole-raster call adjusts them. Each adjusted layer is first put in a file
# of doubles beside the target, one layer in memory at a time; the target
# is then written in blocks of `block_rows` rows through write_result_file()
# (whole or absent), with `metadata`. `"enp"` scales by `enp_factor`, from
# the leverages of every tile.
tiles_adjust_write <- function(fit, target, method, block_rows, call,
                               enp_factor = NULL, metadata = NULL) {
  p_layers <- grep("_p_value_", names(fit), fixed = TRUE)
  # Names of their own: a name that began as the target's temporary one
  # would be taken for a side-car file of it and renamed with it.
  stem <- basename(tools::file_path_sans_ext(target$path))
  adjusted <- vapply(p_layers, function(i) {
    temporary_sibling(
      file.path(dirname(target$path), paste0(stem, "-p-value-", i, ".bin"))
    )
  }, character(1))
  on.exit(unlink(adjusted), add = TRUE)
  for (k in seq_along(p_layers)) {
    write_adjusted_layer(
      fit[[p_layers[[k]]]], method, adjusted[[k]], enp_factor
    )
  }
  n_rows <- terra::nrow(fit)
  n_cols <- terra::ncol(fit)
  template <- terra::rast(fit)
  names(template) <- names(fit)
  write_result_file(template, target, function(sink) {
    terra::readStart(fit)
    on.exit(terra::readStop(fit))
    connections <- lapply(adjusted, file, open = "rb")
    on.exit(lapply(connections, close), add = TRUE)
    for (row in seq(1, n_rows, by = block_rows)) {
      block <- min(block_rows, n_rows - row + 1)
      values <- terra::readValues(
        fit, row = row, nrows = block, col = 1, ncols = n_cols, mat = TRUE
      )
      for (k in seq_along(p_layers)) {
        values[, p_layers[[k]]] <- readBin(
          connections[[k]], "double", n = block * n_cols, size = 8
        )
      }
      sink$write(values, row, block)
    }
  }, call, metadata = metadata)
}

# The cells of one p-value layer, in terra's order, adjusted over those that
# have a p-value (NaN, or NA as read back, elsewhere) and written to `path`
# as native doubles; see adjust_p_values() for `enp_factor`.
write_adjusted_layer <- function(layer, method, path, enp_factor = NULL) {
  terra::readStart(layer)
  p_value <- terra::readValues(layer)
  terra::readStop(layer)
  tested <- !is.na(p_value)
  p_value[!tested] <- NaN
  p_value[tested] <- adjust_p_values(p_value[tested], method, enp_factor)
  writeBin(p_value, path, size = 8)
}
