# Result files that are whole or absent: written beside the target under a
# temporary name, checked, and only then renamed over it.

# Checks an output path before any grid is read, so that a bad path costs no
# computation: the directory exists and takes a new file, the name (or
# `filetype`) picks a format GDAL can write with the given options, and the
# file is not one of the inputs. A tiny raster written with the very
# options of the real write proves the last three at once; it is removed
# again. `""` means no file, which `required` refuses.
check_output_path <- function(filename, overwrite, write_options, inputs,
                              call, required = FALSE) {
  if (!is.character(filename) || length(filename) != 1 || is.na(filename)) {
    abort_argument(
      sprintf(
        "`filename` must be a single string, not %s.", describe_value(filename)
      ),
      call
    )
  }
  if (!nzchar(filename)) {
    if (required) {
      abort_argument("`filename` must name the file to write, not \"\".", call)
    }
    return(invisible(filename))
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
  probe_output_format(filename, write_options, call)
  invisible(filename)
}

# Replacing an input while it is still to be read would destroy it.
check_not_input <- function(filename, inputs, call) {
  if (!file.exists(filename)) {
    return(invisible(filename))
  }
  sources <- unlist(lapply(inputs, function(x) {
    if (inherits(x, "SpatRaster")) terra::sources(x) else character()
  }))
  sources <- sources[nzchar(sources) & file.exists(sources)]
  if (normalizePath(filename) %in% normalizePath(sources)) {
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

# Writes a tiny two-layer raster through the same block writer and
# options as the result, beside the target, and removes it. Root ignores
# permission bits, so only creating a file shows that a directory takes one.
probe_output_format <- function(filename, write_options, call) {
  probe <- temporary_sibling(filename)
  on.exit(remove_file_set(probe), add = TRUE)
  # Some drivers refuse a raster of one cell in any direction.
  raster <- terra::rast(
    nrows = 2, ncols = 2, nlyrs = 2, vals = seq_len(8),
    crs = "EPSG:4326"
  )
  tryCatch(
    write_blocks(raster, probe, write_options, function(output) {
      with_write_warnings_as_errors(
        terra::writeValues(output, matrix(seq_len(8), nrow = 4), 1, 2)
      )
    }),
    error = function(e) {
      abort_argument(
        sprintf(
          "`filename` (\"%s\") cannot be written with %s: %s",
          filename, describe_write_options(write_options),
          conditionMessage(e)
        ),
        call,
        class = "quillmar_error_output_file"
      )
    }
  )
  invisible(filename)
}

describe_write_options <- function(write_options) {
  shown <- write_options[c("filetype", "datatype", "gdal")]
  shown <- shown[!vapply(shown, is.null, logical(1))]
  if (length(shown) == 0) {
    return("the default options")
  }
  paste(
    sprintf("%s = %s", names(shown), vapply(shown, function(value) {
      paste0("\"", value, "\"", collapse = ", ")
    }, character(1))),
    collapse = ", "
  )
}

# The options of terra's block writer for a result written to `filename`:
# 64-bit floats unless asked otherwise, the format from the file name unless
# `filetype` is given, and for GeoTIFF no compression by default (terra's LZW
# makes noisy doubles larger and costs the writing process time; other
# formats may not know the option at all).
result_write_options <- function(filename, ...) {
  options <- utils::modifyList(list(datatype = "FLT8S"), list(...))
  geotiff <- if (is.null(options$filetype)) {
    is.character(filename) && length(filename) == 1 && !is.na(filename) &&
      tolower(tools::file_ext(filename)) %in% c("tif", "tiff")
  } else {
    identical(options$filetype, "GTiff")
  }
  if (geotiff && !any(grepl("^COMPRESS=", toupper(options$gdal)))) {
    options$gdal <- c(options$gdal, "COMPRESS=NONE")
  }
  options
}

# Opens `path` for block writing with `write_options`, lets `write_rows`
# fill it through write_block(), and closes it.
write_blocks <- function(template, path, write_options, write_rows) {
  # GDAL's warnings (an unknown creation option, a value it ignores) reach R
  # only at terra's level 1; afterwards terra's default level applies again.
  terra::gdal(warn = 1)
  on.exit(terra::gdal(warn = 2), add = TRUE)
  with_write_warnings_as_errors(
    do.call(terra::writeStart, c(list(template, path), write_options))
  )
  closed <- FALSE
  on.exit(if (!closed) try(terra::writeStop(template), silent = TRUE),
    add = TRUE, after = FALSE
  )
  write_rows(template)
  closed <- TRUE
  with_write_warnings_as_errors(terra::writeStop(template))
  invisible(path)
}

# One block of rows, `values` a matrix of cells (terra's order) by layers.
write_block <- function(output, values, row, n_rows) {
  with_write_warnings_as_errors(write_values(output, values, row, n_rows))
}

# The sink of a file written through GDAL's block writer: only this process
# writes, and rows come in order.
block_sink <- function(output) {
  list(
    target = NULL,
    in_order = TRUE,
    write = function(values, row, n_rows) {
      write_block(output, values, row, n_rows)
    },
    record = function(row, n_rows, ranges) {
      stop("rows of a block-written file cannot be written elsewhere")
    },
    finish = function() invisible(NULL)
  )
}

# The bare write; tests put a failing one in its place.
write_values <- function(output, values, row, n_rows) {
  terra::writeValues(output, values, row, n_rows)
}

# GDAL reports a full disk or a failed block as a warning and carries on,
# leaving a file that looks whole and is not: while writing, a warning is an
# error. Failures of the writer's own calls, and only those, are marked as
# write failures, so that errors of the work between them (a tile's fit) and
# warnings from reading the inputs keep their meaning.
with_write_warnings_as_errors <- function(code) {
  withCallingHandlers(
    code,
    warning = function(w) {
      if (!is_advisory_warning(w)) {
        write_failure(conditionMessage(w))
      }
    },
    error = function(e) {
      if (!inherits(e, "quillmar_write_failure")) {
        write_failure(conditionMessage(e))
      }
    }
  )
}

write_failure <- function(message) {
  rlang::abort(message, class = "quillmar_write_failure")
}

# Advice from terra that says nothing about the file's contents.
is_advisory_warning <- function(w) {
  grepl("consider writeCDF", conditionMessage(w), fixed = TRUE)
}

# Writes a result raster file with `template`'s geometry under a temporary
# name beside `filename`: `write_rows(sink)` hands every row to the sink,
# once, as `sink$write(values, row, n_rows)`, with `values` a matrix of
# cells (terra's order) by layers. Where `sink$target` is not NULL, the file
# can also be filled in place by other processes (see write_strip_rows()),
# which then report their rows through `sink$record()`; where
# `sink$in_order`, rows must come from the top down. The file is read back
# and only a whole file is renamed over the target; on any error or
# interrupt the temporary files are removed and the target keeps what it
# held. Returns the raster of the target file.
write_result_file <- function(template, filename, write_options, write_rows,
                              call) {
  temporary <- temporary_sibling(filename)
  committed <- FALSE
  on.exit(if (!committed) remove_file_set(temporary), add = TRUE)
  tryCatch(
    write_result_rows(template, temporary, filename, write_options, write_rows),
    quillmar_write_failure = function(e) abort_write(filename, e, call)
  )
  check_written_file(temporary, template, filename, call)
  tryCatch(
    commit_file_set(temporary, filename),
    error = function(e) abort_write(filename, e, call)
  )
  committed <- TRUE
  out <- terra::rast(filename)
  names(out) <- names(template)
  out
}

# In place where the format allows it, through GDAL's block writer
# otherwise.
write_result_rows <- function(template, path, filename, write_options,
                              write_rows) {
  sink <- open_strip_file(template, path, filename, write_options)
  if (is.null(sink)) {
    return(write_blocks(template, path, write_options, function(output) {
      write_rows(block_sink(output))
    }))
  }
  write_rows(sink)
  sink$finish()
}

abort_write <- function(filename, parent, call) {
  rlang::abort(
    sprintf(
      "Writing the result to `filename` (\"%s\") failed, so nothing was written there: %s",
      filename, conditionMessage(parent)
    ),
    class = c("quillmar_error_write", "quillmar_error"),
    call = call
  )
}

# The last row of every layer is the last thing written, so a file cut short
# anywhere cannot give it back; the shape shows that the header is whole.
check_written_file <- function(path, template, filename, call) {
  problem <- tryCatch(
    withCallingHandlers(
      {
        written <- terra::rast(path)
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
    abort_write(filename, problem, call)
  }
  invisible(path)
}

# A hidden name beside `filename` with its extension, so that GDAL picks the
# same format and the final rename stays on one file system.
temporary_sibling <- function(filename) {
  extension <- tools::file_ext(filename)
  stem <- basename(tools::file_path_sans_ext(filename))
  file.path(
    dirname(filename),
    paste0(
      ".", stem, ".quillmar-", Sys.getpid(), "-",
      basename(tempfile("")),
      if (nzchar(extension)) paste0(".", extension)
    )
  )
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
commit_file_set <- function(temporary, filename) {
  files <- file_set(temporary)
  temporary_stem <- basename(tools::file_path_sans_ext(temporary))
  target_stem <- basename(tools::file_path_sans_ext(filename))
  targets <- file.path(
    dirname(filename),
    paste0(target_stem, substring(basename(files), nchar(temporary_stem) + 1))
  )
  old_statistics <- paste0(filename, ".aux.xml")
  if (!old_statistics %in% targets) {
    unlink(old_statistics)
  }
  main <- basename(files) == basename(temporary)
  for (i in c(which(!main), which(main))) {
    if (!file.rename(files[[i]], targets[[i]])) {
      stop(sprintf("could not rename \"%s\" to \"%s\"", files[[i]], targets[[i]]))
    }
  }
  invisible(filename)
}
