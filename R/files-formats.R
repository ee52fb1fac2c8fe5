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

# GDAL names the variables of a netCDF file `<NETCDF_VARNAME><band>`; each
# layer's variable takes the layer's name after the pass, through the
# netCDF library, in the file written under `path` (see
# netcdf_interim_name() for the names GDAL gives). The file's `history`
# names the file GDAL wrote, which is the temporary name: it names
# `final_name` instead. Whatever fails, the file is closed before the
# error leaves, so that no handle stays open on a temporary that is then
# deleted (on a full disk, the space would stay taken until R exits).
name_netcdf_variables <- function(path, layer_names, final_name) {
  nc <- ncdf4::nc_open(path, write = TRUE)
  open <- TRUE
  on.exit(if (open) close_netcdf_quietly(nc))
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

# ncdf4 prints a failure to close instead of raising it, and a failed
# close (a full disk) must not hide the error that led here.
close_netcdf_quietly <- function(nc) {
  utils::capture.output(try(ncdf4::nc_close(nc), silent = TRUE))
  invisible(NULL)
}

# The name GDAL is given for the variable of layer `band`, to which it
# appends the band number: `q` and underscores, together as long in bytes
# as the layer's name where that is below ncdf4_name_bytes, so that
# renaming a variable to its layer's name never lengthens a netCDF-3 header
# (which would move every byte of data after it), and never reaching
# ncdf4_name_bytes, since ncdf4 reads every name back into a buffer of that
# size and overruns the heap on a longer one. A longer layer name then
# needs the header to grow, which ncdf4 allows only for a name of more
# characters than the old one (it counts characters, netCDF bytes): the
# interim name is one character shorter than the layer's name at most.
# The band number ends every such name, so no two of them are equal.
netcdf_interim_name <- function(layer_name, band) {
  digits <- nchar(as.character(band))
  bytes <- nchar(layer_name, type = "bytes")
  length <- if (bytes < ncdf4_name_bytes) {
    bytes
  } else {
    min(ncdf4_name_bytes - 1, nchar(layer_name, type = "chars") - 1)
  }
  paste0("q", strrep("_", max(0, length - 1 - digits)))
}

# ncdf4 (1.21) reads a variable's name into a buffer of 128 bytes, the
# terminating zero included, whether opening a file or renaming a
# variable; the netCDF library takes names of up to 256 bytes
# (NC_MAX_NAME). Names from 128 bytes on are written all the same, as the
# last step, and read back through GDAL; only ncdf4 cannot open such a file.
ncdf4_name_bytes <- 128
netcdf_max_name_bytes <- 256

quote_extensions <- function(extensions) {
  paste0("\".", extensions, "\"", collapse = ", ")
}
