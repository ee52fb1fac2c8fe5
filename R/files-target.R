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
# last three at once; it is removed again, and shows which files beside the
# target the format adds (an ENVI header, an `.aux.xml`): none of them may
# be a file an input reads either, nor, without `overwrite`, a file that
# exists. Leftovers of writes whose process died go first. `""` means no
# file (NULL), which `required` refuses.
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
  read <- input_files(inputs)
  check_not_input(filename, filename, read, call)
  target <- new_result_target(filename, ...)
  check_target_format(target, call)
  tiles <- if (target$driver == "VRT") vrt_tiles_folder(filename)
  remove_leftovers(dirname(filename), tiles, filename)
  target$side_cars <- probe_target(target, call)
  check_result_files(target, read, overwrite, call)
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
  token <- write_token()
  list(
    path = path, options = options, driver = driver, token = token,
    temporary = temporary_sibling(path, token)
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

# Replacing an input while it is still to be read would destroy it: none of
# `paths`, the files the result writes or removes, may be one of the files
# `read` (see input_files()), by name or by device and inode (a hard or
# symbolic link).
check_not_input <- function(filename, paths, read, call) {
  paths <- paths[file.exists(paths)]
  hit <- same_files(paths, read$path) |
    normalizePath(paths, mustWork = FALSE) %in%
      normalizePath(read$path, mustWork = FALSE)
  if (!any(hit)) {
    return(invisible(filename))
  }
  path <- paths[hit][[1]]
  via <- read$via[same_files(read$path, path)][1]
  through <- if (!is.na(via) && !same_files(via, path)) {
    sprintf(", read through \"%s\"", via)
  } else {
    ""
  }
  if (same_files(path, filename)) {
    message <- sprintf(
      "`filename` must not be one of the input files (\"%s\"%s); write the result to another file.",
      filename, through
    )
  } else {
    message <- sprintf(
      "`filename` (\"%s\") would replace \"%s\", one of the input files%s; write the result to another file.",
      filename, path, through
    )
  }
  abort_argument(message, call)
}

# The files the result adds beside its target (`side_cars`, as the probe
# found them) and, for a kept virtual raster, the old result's tiles that
# it removes: none may be an input's, and without `overwrite` no side-car
# may exist. The tile folder must be a folder where it exists.
check_result_files <- function(target, read, overwrite, call) {
  path <- target$path
  existing <- target$side_cars[file.exists(target$side_cars)]
  if (!overwrite && length(existing) > 0) {
    abort_argument(
      sprintf(
        "`filename` (\"%s\") would write \"%s\" beside it, and that file exists; set `overwrite = TRUE` to replace it, or write the result to another file.",
        path, existing[[1]]
      ),
      call
    )
  }
  old_tiles <- character(0)
  if (target$driver == "VRT") {
    tiles <- vrt_tiles_folder(path)
    if (file.exists(tiles) && !dir.exists(tiles)) {
      abort_argument(
        sprintf(
          "`filename` (\"%s\") keeps its tiles in the folder \"%s\", which is a file; write the result to another file.",
          path, tiles
        ),
        call,
        class = "quillmar_error_output_file"
      )
    }
    old_tiles <- vrt_tile_files(path, tiles)
  }
  check_not_input(path, c(existing, old_tiles), read, call)
  invisible(target)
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
  probe_stem <- basename(tools::file_path_sans_ext(probe$path))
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
  # The probe's files, under the target's name: its side-cars.
  added <- substring(basename(file_set(probe$path)), nchar(probe_stem) + 1)
  side_cars <- file.path(
    dirname(target$path),
    paste0(basename(tools::file_path_sans_ext(target$path)), added)
  )
  unique(c(setdiff(side_cars, target$path), paste0(target$path, ".aux.xml")))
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
# same format and the final rename stays on one file system; it carries the
# write's `token` (see write_token()), for a later write to remove it if
# this process dies before it can.
temporary_sibling <- function(path, token = write_token()) {
  extension <- tools::file_ext(path)
  stem <- basename(tools::file_path_sans_ext(path))
  file.path(
    dirname(path),
    paste0(
      ".", stem, ".", token,
      if (nzchar(extension)) paste0(".", extension)
    )
  )
}
