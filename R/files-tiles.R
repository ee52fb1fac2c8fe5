# Tile files: a hidden folder beside the target, and one GeoTIFF per tile
# written by GDAL in whichever process regressed the tile.

# A new folder beside `target$path`, hidden and unique to the call, that holds
# the tile files until the result is finished. Beside the target, so that
# the tiles, the joined result and the final rename share one file system.
open_tile_folder <- function(target) {
  folder <- paste0(target$temporary, ".tiles")
  if (!dir.create(folder, showWarnings = FALSE)) {
    write_failure(sprintf("could not create the folder \"%s\"", folder))
  }
  folder
}

# The file of tile `index` in `folder`; zero-padded so that names sort in
# tile order.
tile_file <- function(folder, index) {
  file.path(folder, sprintf("tile-%06d.tif", as.integer(index)))
}

# What a worker needs to write rows `row` to `row + n_rows - 1` of
# `template` as a raster of their own: plain numbers and the CRS as text, so
# that it travels to other processes (a SpatRaster does not).
tile_geometry <- function(template, row, n_rows) {
  extent <- as.vector(terra::ext(template))
  y_resolution <- terra::yres(template)
  top <- extent[["ymax"]] - (row - 1) * y_resolution
  list(
    n_rows = n_rows,
    n_cols = terra::ncol(template),
    extent = c(
      extent[["xmin"]], extent[["xmax"]], top - n_rows * y_resolution, top
    ),
    crs = terra::crs(template)
  )
}

# The options a tile file is written with: GeoTIFF, the target's data type,
# and the target's creation options where the target is itself a GeoTIFF
# or made of tiles (so that workers compress, in parallel); otherwise none,
# as the tiles only feed the one pass into the target's format.
tile_write_options <- function(target) {
  gdal <- if (target$driver %in% c("GTiff", "VRT")) {
    target$options$gdal
  } else if (target$driver == "COG") {
    geotiff_compression_options(target$options$gdal)
  }
  list(datatype = target$options$datatype, gdal = gdal %||% "COMPRESS=NONE")
}

# The creation options of a COG that mean the same for a plain GeoTIFF.
geotiff_compression_options <- function(gdal) {
  keys <- toupper(sub("=.*$", "", gdal))
  gdal[keys %in% c("COMPRESS", "PREDICTOR", "LEVEL", "ZLEVEL", "ZSTD_LEVEL",
    "NUM_THREADS", "BIGTIFF")]
}

# Writes `values` (cells in terra's order by layers) as the tile file
# `path`, a raster of `geometry` (see tile_geometry()) with `layer_names`,
# with `options` (see tile_write_options()). Returns `path`.
write_tile_file <- function(values, geometry, layer_names, path, options) {
  raster <- terra::rast(
    nrows = geometry$n_rows, ncols = geometry$n_cols,
    nlyrs = length(layer_names), extent = terra::ext(geometry$extent),
    crs = geometry$crs
  )
  raster <- terra::setValues(raster, values)
  names(raster) <- layer_names
  rm(values)
  with_writer_conditions(write_tile_raster(raster, path, options))
  invisible(path)
}

# The bare write; tests put a failing one in its place.
write_tile_raster <- function(raster, path, options) {
  terra::writeRaster(
    raster, path,
    filetype = "GTiff", datatype = options$datatype, gdal = options$gdal,
    overwrite = TRUE
  )
  invisible(path)
}

# Runs a writer's `code`. Errors of the writer are write failures; its
# warnings pass as warnings of class `quillmar_warning_writer` (a creation
# option a driver ignores says nothing about the values), since every file
# is read back before it counts and a file GDAL could not finish fails that
# check.
with_writer_conditions <- function(code) {
  withCallingHandlers(
    code,
    warning = function(w) {
      if (!inherits(w, "quillmar_warning_writer")) {
        warn_writer(conditionMessage(w))
        invokeRestart("muffleWarning")
      }
    },
    error = function(e) {
      if (!inherits(e, "quillmar_write_failure")) {
        write_failure(conditionMessage(e))
      }
    }
  )
}

warn_writer <- function(message) {
  rlang::warn(
    sprintf("GDAL, writing the result: %s", message),
    class = c("quillmar_warning_writer", "quillmar_warning")
  )
}

write_failure <- function(message) {
  rlang::abort(message, class = "quillmar_write_failure")
}
