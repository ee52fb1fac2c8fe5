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

# The options a tile file is written with: GeoTIFF, with the target's data
# type. Where the tiles are the result (a `.vrt` target), the target's
# creation options too, so that workers compress them in parallel. For any
# other format the tiles only feed the one GDAL pass into it, which takes
# the target's options (and warns once about any the driver ignores): they
# are compressed losslessly where the target is compressed, to take less
# room while they wait, and plain otherwise, in strips of many rows, which
# that pass reads in fewer, larger pieces than GDAL's default strips of a
# row or two. Layers are stored band after band, so that a pass that reads
# one layer at a time (overviews, netCDF variables) reads only that layer.
tile_write_options <- function(target) {
  gdal <- target$options$gdal
  if (target$driver != "VRT") {
    compression <- creation_option_value(gdal, "COMPRESS")
    gdal <- c(
      if (!is.null(compression) && toupper(compression) != "NONE") {
        c(
          "COMPRESS=DEFLATE",
          if (startsWith(target$options$datatype, "FLT")) {
            "PREDICTOR=3"
          } else {
            "PREDICTOR=2"
          }
        )
      },
      "BLOCKYSIZE=64"
    )
  }
  if (!"COMPRESS" %in% creation_option_keys(gdal)) {
    gdal <- c(gdal, "COMPRESS=NONE")
  }
  if (!"INTERLEAVE" %in% creation_option_keys(gdal)) {
    gdal <- c(gdal, "INTERLEAVE=BAND")
  }
  list(datatype = target$options$datatype, gdal = gdal)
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

# Runs a writer's `code`. Errors of the writer are write failures; so are
# GDAL's own reports of a failure (`GDAL Error`), which sf passes as
# warnings: a GDAL pass that could not write every block (a full disk) may
# still return as if it had, leaving a file that reads back with holes.
# Other warnings pass as warnings of class `quillmar_warning_writer` (a
# creation option a driver ignores says nothing about the values), each
# message once, when the writer is done. Where the writer fails, its
# warnings go into the failure's message instead: GDAL reports what went
# wrong as a warning before the error that only says that something did.
with_writer_conditions <- function(code) {
  messages <- character(0)
  value <- withCallingHandlers(
    code,
    warning = function(w) {
      if (!inherits(w, "quillmar_warning_writer")) {
        messages <<- c(messages, conditionMessage(w))
        invokeRestart("muffleWarning")
      }
    },
    error = function(e) {
      if (!inherits(e, "quillmar_write_failure") && !is_time_limit(e)) {
        write_failure(
          paste(unique(c(messages, conditionMessage(e))), collapse = "; ")
        )
      }
    }
  )
  messages <- unique(trimws(messages))
  if (any(startsWith(messages, "GDAL Error"))) {
    write_failure(paste(messages, collapse = "; "))
  }
  for (message in messages) {
    warn_writer(message)
  }
  value
}

warn_writer <- function(message) {
  rlang::warn(
    sprintf("GDAL, writing the result: %s", message),
    class = c("quillmar_warning_writer", "quillmar_warning")
  )
}

# R's error for a limit of setTimeLimit() has no class of its own, only
# its message, in the session's language: a write it stops has not failed
# and is reported as that limit.
is_time_limit <- function(e) {
  limits <- gettext(
    c("reached elapsed time limit", "reached CPU time limit"),
    domain = "R"
  )
  inherits(e, "simpleError") && conditionMessage(e) %in% limits
}

write_failure <- function(message) {
  rlang::abort(message, class = "quillmar_write_failure")
}
