# Layer names a netCDF result can take, checked before any work.

# Refuses, before any work, layer names that a netCDF target cannot take
# as its variables' names: longer than netCDF allows, holding a `/`
# (netCDF's group separator) or a control character, starting or ending
# with a space, equal to a variable or dimension GDAL writes beside the
# layers for `template`'s coordinate reference system (`x` and `y`, `lat`
# and `lon`, the grid mapping), or lost on the way in any other manner:
# a raster of two by two cells with these very layers is written the whole
# way first (GDAL takes a variable whose name ends with `lat` or `lon`
# for a coordinate, and such a layer is gone from the file). Any other
# target, or none, passes.
check_netcdf_layer_names <- function(target, layer_names, template, call) {
  if (is.null(target) || !identical(target$driver, "netCDF")) {
    return(invisible(layer_names))
  }
  refuse <- function(names, reason, fix) {
    abort_argument(
      sprintf(
        "`filename` (\"%s\") is a netCDF file, whose variables take the layers' names, and %s %s: %s",
        target$path, quote_names(names), reason, fix
      ),
      call,
      class = "quillmar_error_output_file"
    )
  }
  rename_fix <- paste(
    "rename the grids whose names the layers take",
    "(`names(x) <-`), or write another format such as GeoTIFF (`.tif`)."
  )
  long <- layer_names[nchar(layer_names, type = "bytes") >
    netcdf_max_name_bytes]
  if (length(long) > 0) {
    refuse(long, sprintf(
      "%s longer than the %d bytes netCDF allows in a name",
      if (length(long) > 1) "are" else "is", netcdf_max_name_bytes
    ), rename_fix)
  }
  bad <- layer_names[grepl("/|[[:cntrl:]]", layer_names) |
    grepl("^[[:space:]]|[[:space:]]$", layer_names)]
  if (length(bad) > 0) {
    refuse(bad, paste(
      "cannot be netCDF names (no `/`, control character, or space at",
      "either end)"
    ), rename_fix)
  }
  clash <- intersect(layer_names, netcdf_reserved_names(template))
  if (length(clash) > 0) {
    refuse(clash, sprintf(
      "%s the name of %s GDAL writes beside the layers",
      if (length(clash) > 1) "are" else "is",
      if (length(clash) > 1) "variables" else "a variable"
    ), rename_fix)
  }
  failure <- netcdf_names_probe(target, layer_names, template)
  if (!is.null(failure)) {
    coordinate_like <- layer_names[grepl(
      "(lat|lon|latitude|longitude)$", layer_names
    )]
    if (length(coordinate_like) > 0) {
      refuse(coordinate_like, sprintf(
        "%s with `lat`, `lon`, `latitude` or `longitude`, which GDAL takes for a coordinate, so that a small raster of these layers came back without %s (%s)",
        if (length(coordinate_like) > 1) "end" else "ends",
        if (length(coordinate_like) > 1) "them" else "it", failure
      ), rename_fix)
    }
    refuse(layer_names, sprintf(
      "could not be written in a small raster of these layers (%s)", failure
    ), rename_fix)
  }
  invisible(layer_names)
}

# The failure of a raster of two by two cells on `template`'s coordinate
# reference system, with the layers `layer_names`, written beside the
# target the way the result will be (see write_result_values()), or NULL.
netcdf_names_probe <- function(target, layer_names, template) {
  probe <- new_result_target(probe_sibling(target$path))
  probe$options <- target$options
  probe$driver <- target$driver
  on.exit(remove_file_set(probe$path), add = TRUE)
  tiny <- netcdf_tiny_raster(template, length(layer_names))
  tryCatch(
    {
      suppressWarnings(write_result_values(
        matrix(as.double(seq_len(4 * length(layer_names))), nrow = 4), tiny,
        probe, layer_names, NULL, NULL
      ))
      NULL
    },
    error = function(e) e$failure %||% conditionMessage(e)
  )
}

netcdf_tiny_raster <- function(template, n_layers) {
  terra::rast(
    nrows = 2, ncols = 2, nlyrs = n_layers, crs = terra::crs(template),
    extent = terra::ext(template)
  )
}

# The variables and dimensions other than the layers in a netCDF file GDAL
# writes on `template`'s coordinate reference system, found by writing one
# of two by two cells: their names depend on the system (`x` and `y` or
# `lat` and `lon`, a grid mapping named after the projection).
netcdf_reserved_names <- function(template) {
  path <- tempfile(fileext = ".nc")
  on.exit(unlink(path), add = TRUE)
  tiny <- netcdf_tiny_raster(template, 1)
  terra::values(tiny) <- 1:4
  suppressWarnings(terra::writeRaster(tiny, path, filetype = "netCDF"))
  nc <- ncdf4::nc_open(path)
  on.exit(close_netcdf_quietly(nc), add = TRUE, after = FALSE)
  others <- names(Filter(function(v) v$ndims != 2, nc$var))
  unique(c(others, names(nc$dim)))
}
