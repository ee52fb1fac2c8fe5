# The file a result goes to, described once and checked before any grid is
# read: its path, the options of its writer and the temporary name it is
# written under.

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
  probe_target(target, call)
  target
}

# The target of a result written to `path`, unchecked: `options` for
# terra::writeStart() (64-bit floats unless asked otherwise, the format from
# the file name unless `filetype` is given, and for GeoTIFF no compression by
# default: terra's LZW makes noisy doubles larger and costs the writing
# process time, and other formats may not know the option at all); whether
# the file is a `geotiff`; and the `temporary` name it is written under.
new_result_target <- function(path, ...) {
  options <- utils::modifyList(list(datatype = "FLT8S"), list(...))
  geotiff <- if (is.null(options$filetype)) {
    tolower(tools::file_ext(path)) %in% c("tif", "tiff")
  } else {
    identical(options$filetype, "GTiff")
  }
  if (geotiff && !any(grepl("^COMPRESS=", toupper(options$gdal)))) {
    options$gdal <- c(options$gdal, "COMPRESS=NONE")
  }
  list(
    path = path, options = options, geotiff = geotiff,
    temporary = temporary_sibling(path)
  )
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

# Root ignores permission bits, so only creating a file shows that a
# directory takes one.
probe_target <- function(target, call) {
  on.exit(remove_file_set(target$temporary), add = TRUE)
  # Some drivers refuse a raster of one cell in any direction.
  raster <- terra::rast(
    nrows = 2, ncols = 2, nlyrs = 2, vals = seq_len(8),
    crs = "EPSG:4326"
  )
  tryCatch(
    write_blocks(raster, target$temporary, target$options, function(output) {
      # Not write_block(): tests make its bare write fail, and the probe
      # must still pass then.
      with_write_warnings_as_errors(
        terra::writeValues(output, matrix(seq_len(8), nrow = 4), 1, 2)
      )
    }),
    error = function(e) {
      abort_argument(
        sprintf(
          "`filename` (\"%s\") cannot be written with %s: %s",
          target$path, describe_write_options(target$options),
          conditionMessage(e)
        ),
        call,
        class = "quillmar_error_output_file"
      )
    }
  )
  invisible(target)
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
