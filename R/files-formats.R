# Output formats: which GDAL drivers can hold a result, and what a format
# needs beyond the one GDAL pass that writes it.

# Formats GDAL writes that still cannot hold a result, with the reason.
unfit_formats <- c(
  Zarr = "GDAL's raster writer makes each layer a Zarr array of its own, and the file does not read back as one raster of the result's layers",
  RRASTER = "the format keeps no GDAL metadata, so the result's record (a fit's settings, a prediction's count of cells outside the fit's valid cells) would be lost; write a GeoTIFF (\".tif\") or another format instead"
)

# The driver's name as GDAL lists it (GDAL takes names in any case), or
# `driver` as given when GDAL has no such driver.
gdal_driver_name <- function(driver) {
  names <- gdal_drivers()$name
  known <- names[toupper(names) == toupper(driver)]
  if (length(known) == 1) known else driver
}

gdal_drivers <- function() {
  terra::gdal(drivers = TRUE)
}

# Refuses, before any grid is read, a `target` whose format cannot hold the
# result: no GDAL driver of that name, a driver that does not write
# rasters, a format in `unfit_formats`, or netCDF without the ncdf4
# package (its variables take the layer names through it). The error names
# the argument that chose the format.
check_target_format <- function(target, call) {
  check_data_type(target$options$datatype, call)
  driver <- target$driver
  if (is.na(driver)) {
    abort_argument(
      sprintf(
        "`filename` (\"%s\") ends in \".%s\", which names no raster format a result is written in; end it in one of %s, or name the GDAL driver with `filetype`.",
        target$path, tools::file_ext(target$path),
        quote_extensions(
          names(extension_drivers)[!extension_drivers %in% names(unfit_formats)]
        )
      ),
      call,
      class = "quillmar_error_output_file"
    )
  }
  chosen_by <- if (is.null(target$options$filetype)) {
    sprintf("`filename` (\"%s\") names the format %s", target$path, driver)
  } else {
    sprintf("`filetype` = \"%s\"", target$options$filetype)
  }
  refuse <- function(reason) {
    abort_argument(
      sprintf("%s, which cannot hold the result: %s.", chosen_by, reason),
      call,
      class = "quillmar_error_output_file"
    )
  }
  drivers <- gdal_drivers()
  row <- drivers[drivers$name == driver, , drop = FALSE]
  if (nrow(row) == 0) {
    refuse(sprintf(
      "GDAL %s has no driver of that name (see `terra::gdal(drivers = TRUE)`)",
      terra::gdal()
    ))
  }
  if (!grepl("raster", row$type[[1]]) || !grepl("write", row$can[[1]])) {
    described <- if (identical(row$long.name[[1]], driver)) {
      driver
    } else {
      sprintf("%s (%s)", row$long.name[[1]], driver)
    }
    refuse(sprintf("GDAL cannot write %s rasters", described))
  }
  if (driver %in% names(unfit_formats)) {
    refuse(unfit_formats[[driver]])
  }
  if (driver == "netCDF" && !netcdf_package_installed()) {
    refuse(paste(
      "naming its variables after the layers needs the ncdf4 package;",
      "install it with `install.packages(\"ncdf4\")`"
    ))
  }
  invisible(target)
}

# terra's names of the data types GDAL writes: terra takes any other name
# for its default, with a warning, where a result asked to be written in
# a type it did not name.
data_types <- c(
  "INT1U", "INT1S", "INT2U", "INT2S", "INT4U", "INT4S", "INT8U", "INT8S",
  "FLT4S", "FLT8S"
)

check_data_type <- function(datatype, call) {
  if (!is.character(datatype) || length(datatype) != 1 ||
    !datatype %in% data_types) {
    abort_argument(
      sprintf(
        "`datatype` must be one of %s, not %s.",
        quote_names(data_types), describe_value(datatype)
      ),
      call,
      class = "quillmar_error_output_file"
    )
  }
  invisible(datatype)
}

# A seam of its own, so that tests can see the refusal without removing
# the package.
netcdf_package_installed <- function() {
  requireNamespace("ncdf4", quietly = TRUE)
}

# The options of the GDAL pass a format needs. An Erdas Imagine file with
# NaN as its no-data value makes GDAL warn on every read that it turned NaN
# into an integer (the format keeps no-data as one); a floating-point layer
# needs no no-data value, as its empty cells are NaN themselves.
format_translate_options <- function(target) {
  if (target$driver == "HFA" && startsWith(target$options$datatype, "FLT")) {
    return(c("-a_nodata", "none"))
  }
  character(0)
}

# GDAL names the variables of a netCDF file `<NETCDF_VARNAME><band>`
# (`y_intercept1`): each layer's variable takes the layer's name back,
# through the netCDF library, in the file written under `path`. The file's
# `history` names the file GDAL wrote, which is the temporary name: it
# names `final_name` instead. Names come out shorter than GDAL's, so a
# netCDF-3 header never grows and no data moves.
name_netcdf_variables <- function(path, layer_names, final_name) {
  nc <- ncdf4::nc_open(path, write = TRUE)
  open <- TRUE
  on.exit(if (open) utils::capture.output(ncdf4::nc_close(nc)))
  # The layers are the variables on the grid's two dimensions, in band
  # order; the coordinates and the grid mapping are not.
  gridded <- names(Filter(function(v) v$ndims == 2, nc$var))
  if (length(gridded) != length(layer_names)) {
    write_failure(sprintf(
      "the netCDF file holds %d gridded variables instead of %d",
      length(gridded), length(layer_names)
    ))
  }
  # A layer's name can be the name GDAL gave a later layer (layers `x` and
  # `x2`): every variable is moved aside first then.
  if (any(layer_names %in% gridded)) {
    aside <- sprintf("quillmar_layer_%d", seq_along(gridded))
    for (i in seq_along(gridded)) {
      nc <- ncdf4::ncvar_rename(nc, gridded[[i]], aside[[i]])
    }
    gridded <- aside
  }
  for (i in seq_along(gridded)) {
    nc <- ncdf4::ncvar_rename(nc, gridded[[i]], layer_names[[i]])
  }
  history <- ncdf4::ncatt_get(nc, 0, "history")
  if (isTRUE(history$hasatt)) {
    ncdf4::ncatt_put(nc, 0, "history",
      gsub(basename(path), final_name, history$value, fixed = TRUE)
    )
  }
  # The netCDF library writes what is left when the file is closed, and
  # ncdf4 prints a failure to close (a full disk) instead of raising it.
  open <- FALSE
  closing <- utils::capture.output(ncdf4::nc_close(nc))
  if (any(grepl("error", closing, ignore.case = TRUE))) {
    write_failure(paste(closing, collapse = " "))
  }
  invisible(path)
}

quote_extensions <- function(extensions) {
  paste0("\".", extensions, "\"", collapse = ", ")
}
