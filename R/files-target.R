# The file a result goes to, described once and checked before any grid is
# read: its path, the options of its writer and the temporary name it is
# written under.

# The arguments every verb that writes a raster takes, checked alike in
# each: `filename` ("" for a result in memory), `overwrite`, and the
# writer's `filetype`, `datatype` and `gdal` creation options, which apply
# only with a file. Returns the checked `filename` and `overwrite` and the
# writer's `options` that were given, for result_target().
write_arguments <- function(filename, overwrite, filetype, datatype, gdal,
                            call) {
  check_filename_string(filename, call)
  overwrite <- check_flag(overwrite, "overwrite", call)
  filetype <- check_filetype(filetype, call)
  if (!is.null(datatype)) {
    check_data_type(datatype, call)
  }
  if (!is.null(gdal) &&
    (!is.character(gdal) || anyNA(gdal) || !all(grepl("=", gdal, fixed = TRUE)))) {
    abort_argument(
      sprintf(
        "`gdal` must be `NULL` or GDAL creation options as \"KEY=value\" strings, such as `c(\"COMPRESS=DEFLATE\", \"PREDICTOR=3\")`, not %s.",
        describe_value(gdal)
      ),
      call
    )
  }
  options <- Filter(Negate(is.null), list(
    filetype = filetype, datatype = datatype, gdal = gdal
  ))
  if (!nzchar(filename) && length(options) > 0) {
    abort_argument(
      sprintf(
        "%s only appl%s with `filename`: a result in memory is not written.",
        quote_arguments(names(options)), if (length(options) == 1) "ies" else "y"
      ),
      call
    )
  }
  list(filename = filename, overwrite = overwrite, options = options)
}

# The target of checked write arguments `write` (see write_arguments()), or
# NULL for a result in memory (which `required` refuses).
write_target <- function(write, inputs, call, required = FALSE) {
  do.call(result_target, c(
    list(write$filename, write$overwrite, inputs, call),
    write$options,
    required = required
  ))
}

# The target of a result written to `filename`, checked so that a bad path
# costs no computation: the directory exists and takes a new file, the name
# (or `filetype`) picks a format GDAL can write with the options in `...`,
# and the file is not one of `inputs`. A tiny raster written with the very
# options of the real write, under the target's temporary name, proves the
# last three at once; it is removed again. `""` means no file (NULL), which
# `required` refuses.
result_target <- function(filename, overwrite, inputs, call, ...,
                          required = FALSE) {
  check_filename_string(filename, call)
  if (!nzchar(filename)) {
    if (required) {
      abort_argument("`filename` must name the file to write, not \"\".", call)
    }
    return(NULL)
  }
  if (!dir.exists(dirname(filename))) {
    abort_argument(
      sprintf(
        "`filename` must be in a directory that exists; \"%s\" does not.",
        dirname(filename)
      ),
      call
    )
  }
  if (dir.exists(filename)) {
    abort_argument(
      sprintf("`filename` names a directory (\"%s\"), not a file.", filename),
      call
    )
  }
  if (!overwrite && file.exists(filename)) {
    abort_argument(
      sprintf(
        "`filename` names a file that exists (\"%s\"); set `overwrite = TRUE` to replace it.",
        filename
      ),
      call
    )
  }
  check_not_input(filename, inputs, call)
  target <- new_result_target(filename, ...)
  check_target_format(target, call)
  probe_target(target, call)
  target
}

# The target of a result written to `path`, unchecked: `options` for the
# writer (64-bit floats unless asked otherwise, and for the GeoTIFF
# formats no compression by default: noisy doubles hardly compress, and it
# costs time), the GDAL `driver` of the format (from `filetype`, or from
# the file name), and the `temporary` name it is written under. A GeoTIFF
# stores its layers band after band unless asked otherwise: a result's
# layers are read one at a time (a map, a coefficient), and the pass from
# the band-by-band tiles then copies runs of a layer rather than weaving
# every layer into each row.
new_result_target <- function(path, ...) {
  options <- utils::modifyList(list(datatype = "FLT8S"), list(...))
  driver <- gdal_driver_name(options$filetype %||% driver_of_file_name(path))
  if (driver %in% c("GTiff", "COG", "VRT") &&
    !"COMPRESS" %in% creation_option_keys(options$gdal)) {
    options$gdal <- c(options$gdal, "COMPRESS=NONE")
  }
  if (identical(driver, "GTiff") &&
    !"INTERLEAVE" %in% creation_option_keys(options$gdal)) {
    options$gdal <- c(options$gdal, "INTERLEAVE=BAND")
  }
  list(
    path = path, options = options, driver = driver,
    temporary = temporary_sibling(path)
  )
}

# The GDAL drivers of the raster formats a file name's extension names.
extension_drivers <- c(
  tif = "GTiff", tiff = "GTiff", vrt = "VRT", nc = "netCDF",
  cdf = "netCDF", img = "HFA", grd = "RRASTER", asc = "AAIGrid",
  envi = "ENVI", bil = "EHdr", sdat = "SAGA", gpkg = "GPKG", kea = "KEA",
  zarr = "Zarr", rst = "RST", h5 = "HDF5", hdf = "HDF4"
)

# The GDAL driver a file name's extension names: GeoTIFF for a name without
# an extension, as terra writes it, and NA for an extension that names no
# format in `extension_drivers` (".png", ".xyz", ".csv"), which terra would
# write as a GeoTIFF under a name that says otherwise.
driver_of_file_name <- function(path) {
  extension <- tolower(tools::file_ext(path))
  if (!nzchar(extension)) {
    return("GTiff")
  }
  if (extension %in% names(extension_drivers)) {
    extension_drivers[[extension]]
  } else {
    NA_character_
  }
}

# Replacing an input while it is still to be read would destroy it.
check_not_input <- function(filename, inputs, call) {
  sources <- as.character(unlist(lapply(inputs, function(x) {
    if (inherits(x, "SpatRaster")) terra::sources(x)
  })))
  sources <- sources[nzchar(sources) & file.exists(sources)]
  if (file.exists(filename) &&
    normalizePath(filename) %in% normalizePath(sources)) {
    abort_argument(
      sprintf(
        "`filename` must not be one of the input files (\"%s\"); write the result to another file.",
        filename
      ),
      call
    )
  }
  invisible(filename)
}

# Root ignores permission bits, so only writing a file shows that a
# directory takes one: a tiny result goes the whole way a real one goes
# (a tile file, the join, the pass into the format), under a name of its
# own beside the target, and is removed again.
probe_target <- function(target, call) {
  probe <- new_result_target(probe_sibling(target$path))
  probe$options <- target$options
  probe$driver <- target$driver
  on.exit(remove_file_set(probe$path), add = TRUE)
  on.exit(unlink(vrt_tiles_folder(probe$path), recursive = TRUE), add = TRUE)
  # Some drivers refuse a raster of one cell in any direction.
  raster <- terra::rast(nrows = 2, ncols = 2, nlyrs = 2, crs = "EPSG:4326")
  tryCatch(
    suppressWarnings(write_result_values(
      matrix(seq_len(8), nrow = 4), raster, probe, c("a", "b"), NULL, call
    )),
    error = function(e) {
      if (is_time_limit(e)) {
        stop(e)
      }
      abort_argument(
        sprintf(
          "`filename` (\"%s\") cannot be written as %s with %s: %s",
          target$path, target$driver, describe_write_options(target$options),
          e$failure %||% conditionMessage(e)
        ),
        call,
        class = "quillmar_error_output_file"
      )
    }
  )
  invisible(target)
}

# A hidden name for the probe, beside `path` with its extension.
probe_sibling <- function(path) {
  temporary_sibling(file.path(
    dirname(path),
    paste0("probe-", basename(path))
  ))
}

# The writer's options as messages show them; `datatype` is always set.
describe_write_options <- function(options) {
  shown <- Filter(Negate(is.null), options[c("filetype", "datatype", "gdal")])
  values <- vapply(shown, function(value) {
    paste0("\"", value, "\"", collapse = ", ")
  }, character(1))
  paste(names(shown), values, sep = " = ", collapse = ", ")
}

# A hidden name beside `path` with its extension, so that GDAL picks the
# same format and the final rename stays on one file system.
temporary_sibling <- function(path) {
  extension <- tools::file_ext(path)
  stem <- basename(tools::file_path_sans_ext(path))
  file.path(
    dirname(path),
    paste0(
      ".", stem, ".quillmar-", Sys.getpid(), "-",
      basename(tempfile("")),
      if (nzchar(extension)) paste0(".", extension)
    )
  )
}
