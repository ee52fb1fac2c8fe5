# GDAL's block writer, and the rule that a warning while writing is a failure.

# Opens `path` for block writing with `options` (arguments of
# terra::writeStart()), lets `write_rows` fill it through write_block(), and
# closes it.
write_blocks <- function(template, path, options, write_rows) {
  # GDAL's warnings (an unknown creation option, a value it ignores) reach R
  # only at terra's level 1; afterwards terra's default level applies again.
  terra::gdal(warn = 1)
  on.exit(terra::gdal(warn = 2), add = TRUE)
  with_write_warnings_as_errors(
    do.call(terra::writeStart, c(list(template, path), options))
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
    strips = NULL,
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
