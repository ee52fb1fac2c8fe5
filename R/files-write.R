# Writing a result file: the one choice between filling a GeoTIFF in place
# and GDAL's block writer, and a file that is whole or absent: written under
# a temporary name beside the target, checked, and only then renamed over it.

# Writes a result raster file with `template`'s geometry to `target` (see
# result_target()): `write_rows(sink)` hands every row to the sink, once, as
# `sink$write(values, row, n_rows)`, with `values` a matrix of cells (terra's
# order) by layers. Where `sink$strips` is not NULL, the file can also be
# filled in place by other processes (see write_strip_rows()), which then
# report their rows through `sink$record()`; where `sink$in_order`, rows must
# come from the top down. The file is read back and only a whole file is
# renamed over the target; on any error or interrupt the temporary files are
# removed and the target keeps what it held. `metadata`, a named character
# vector, goes into the file's dataset metadata (see write_file_metadata())
# before it is checked; a function that gives one is called once the rows
# are written (what the tiled path records is known only then). Returns the
# raster of the target file.
write_result_file <- function(template, target, write_rows, call,
                              metadata = NULL) {
  committed <- FALSE
  on.exit(if (!committed) remove_file_set(target$temporary), add = TRUE)
  tryCatch(
    {
      write_result_rows(template, target, write_rows)
      if (is.function(metadata)) {
        metadata <- metadata()
      }
      write_file_metadata(target$temporary, metadata, target$geotiff)
    },
    quillmar_write_failure = function(e) abort_write(target, e, call)
  )
  check_written_file(target, template, call)
  tryCatch(
    commit_file_set(target),
    error = function(e) abort_write(target, e, call)
  )
  committed <- TRUE
  out <- terra::rast(target$path)
  names(out) <- names(template)
  out
}

# In place where the target allows it and GDAL lays the file out as
# expected, through GDAL's block writer otherwise.
write_result_rows <- function(template, target, write_rows) {
  path <- target$temporary
  options <- in_place_options(target, template)
  sink <- if (!is.null(options)) open_strip_file(template, path, options)
  if (is.null(sink)) {
    remove_file_set(path)
    return(write_blocks(template, path, target$options, function(output) {
      write_rows(block_sink(output))
    }))
  }
  write_rows(sink)
  sink$finish()
}

# The creation options for filling the target in place, or NULL when it asks
# for something else (compression, tiles, another driver or data type,
# options only terra knows). Files of 2 GiB and more are made BigTIFF: a
# classic TIFF near its 4 GiB limit would leave no room for the statistics
# written at its end.
in_place_options <- function(target, template) {
  options <- target$options
  value_size <- strip_value_sizes[options$datatype]
  if (!target$geotiff || length(value_size) != 1 || is.na(value_size) ||
    !all(names(options) %in% c("datatype", "filetype", "gdal"))) {
    return(NULL)
  }
  # terra compresses unless told not to.
  gdal <- toupper(options$gdal)
  bigtiff <- grepl("^BIGTIFF=", gdal)
  if (!"COMPRESS=NONE" %in% gdal || !all(gdal == "COMPRESS=NONE" | bigtiff)) {
    return(NULL)
  }
  if (prod(dim(template)) * value_size >= 2^31) {
    if (any(bigtiff & gdal != "BIGTIFF=YES")) {
      return(NULL)
    }
    options$gdal <- unique(c(options$gdal, "BIGTIFF=YES"))
  }
  options
}

abort_write <- function(target, parent, call) {
  rlang::abort(
    sprintf(
      "Writing the result to `filename` (\"%s\") failed, so nothing was written there: %s",
      target$path, conditionMessage(parent)
    ),
    class = c("quillmar_error_write", "quillmar_error"),
    call = call
  )
}

# The last row of every layer is the last thing written, so a file cut short
# anywhere cannot give it back; the shape shows that the header is whole.
check_written_file <- function(target, template, call) {
  problem <- tryCatch(
    withCallingHandlers(
      {
        written <- terra::rast(target$temporary)
        if (!identical(dim(written), dim(template))) {
          stop(sprintf(
            "the file holds %s cells by layers instead of %s",
            format_shape(dim(written)), format_shape(dim(template))
          ))
        }
        terra::readStart(written)
        on.exit(terra::readStop(written))
        last_row <- terra::readValues(
          written, row = terra::nrow(written), nrows = 1
        )
        if (length(last_row) != terra::ncol(written) * terra::nlyr(written)) {
          stop("its last row could not be read back")
        }
        NULL
      },
      warning = function(w) stop(conditionMessage(w))
    ),
    error = function(e) e
  )
  if (!is.null(problem)) {
    abort_write(target, problem, call)
  }
  invisible(target)
}

# Every file of a raster written under a temporary name: the file itself and
# the side-car files GDAL adds (`.aux.xml`, an ENVI `.hdr`), which share its
# stem, unique to the call.
file_set <- function(path) {
  stem <- paste0(basename(tools::file_path_sans_ext(path)), ".")
  names <- list.files(dirname(path), all.files = TRUE, no.. = TRUE)
  file.path(dirname(path), names[startsWith(names, stem)])
}

remove_file_set <- function(path) {
  unlink(file_set(path))
}

# Side-car files first and the main file last, each by an atomic rename, so
# that the target is the old file or the new one and never a part of either.
# Statistics of the old file in an `.aux.xml` that the new one lacks would
# describe the wrong values, so they go.
commit_file_set <- function(target) {
  files <- file_set(target$temporary)
  temporary_stem <- basename(tools::file_path_sans_ext(target$temporary))
  target_stem <- basename(tools::file_path_sans_ext(target$path))
  renamed <- file.path(
    dirname(target$path),
    paste0(target_stem, substring(basename(files), nchar(temporary_stem) + 1))
  )
  old_statistics <- paste0(target$path, ".aux.xml")
  if (!old_statistics %in% renamed) {
    unlink(old_statistics)
  }
  main <- basename(files) == basename(target$temporary)
  for (i in c(which(!main), which(main))) {
    if (!file.rename(files[[i]], renamed[[i]])) {
      stop(sprintf("could not rename \"%s\" to \"%s\"", files[[i]], renamed[[i]]))
    }
  }
  invisible(target$path)
}
