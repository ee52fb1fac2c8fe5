# The in-place GeoTIFF writer: an uncompressed file whose strips GDAL lays
# out at creation, filled by any process that sees it, rows written straight
# to their byte offsets, and the statistics set once every row is in.
#
# GDAL's block writer costs the process that calls it several times more
# than the bytes themselves, and only one process may call it; written in
# place, a tile's rows go to the file from the worker that regressed them,
# and the main process handles a few bytes per tile. GDAL fills every strip
# when it creates an uncompressed file, so the disk space is taken (and a
# full disk found) before any tile is regressed.

# Bytes per value of the data types written in place (IEEE floats, which
# need no nodata value of their own: NA is written as NaN).
strip_value_sizes <- c(FLT8S = 8, FLT4S = 4)

# Creates `path` through GDAL's block writer with `options` without writing
# a row, so that GDAL writes the header and fills every strip, and returns
# the sink that writes rows into it in place; NULL when GDAL laid the file
# out in a way the sink does not know (the caller removes the file).
open_strip_file <- function(template, path, options) {
  write_blocks(template, path, options, function(output) NULL)
  layout <- tryCatch(
    strip_file_layout(path, template, strip_value_sizes[[options$datatype]]),
    error = function(e) NULL
  )
  if (is.null(layout)) NULL else strip_sink(layout, terra::nrow(template))
}

# Where the rows of `path` lie, checked against what `template` and the data
# type ask for: one image (no overviews), uncompressed, pixel-interleaved
# floats in strips of whole rows that follow each other in row order. Also
# marks the file: the GDAL metadata, rewritten when the file is finished,
# holds a mark in the meantime that a worker reads to know that it sees this
# very file. Returns the `strips` that workers get (see write_strip_rows())
# and the `metadata` entry that finish_strip_file() rewrites; NULL when the
# layout is anything else.
strip_file_layout <- function(path, template, value_size) {
  con <- file(path, "r+b")
  on.exit(close(con))
  directory <- tiff_directory(con)
  if (is.null(directory) || directory$next_directory != 0) {
    return(NULL)
  }
  value <- function(tag, default = NULL) {
    entry <- directory$entries[[as.character(tag)]]
    if (is.null(entry)) default else tiff_entry_values(con, entry, directory)
  }
  n_rows <- terra::nrow(template)
  n_cols <- terra::ncol(template)
  n_layers <- terra::nlyr(template)
  layout_ok <- same_numbers(value(256), n_cols) &&
    same_numbers(value(257), n_rows) &&
    same_numbers(value(277), n_layers) &&
    same_numbers(value(258), rep(8 * value_size, n_layers)) &&
    same_numbers(value(339), rep(3, n_layers)) &&
    same_numbers(value(259), 1) &&
    same_numbers(value(284, 1), 1) &&
    is.null(directory$entries[["322"]])
  metadata <- directory$entries[["42112"]]
  if (!layout_ok || is.null(metadata) || metadata$type != 2 ||
    metadata$count <= directory$value_field_size) {
    return(NULL)
  }
  row_bytes <- n_cols * n_layers * value_size
  rows_per_strip <- min(value(278, n_rows), n_rows)
  strip_first_rows <- seq(1, n_rows, by = rows_per_strip)
  offsets <- value(273)
  byte_counts <- value(279)
  strip_rows <- pmin(rows_per_strip, n_rows - strip_first_rows + 1)
  file_size <- file.size(path)
  contiguous <- length(offsets) == length(strip_first_rows) &&
    same_numbers(offsets, offsets[1] + (strip_first_rows - 1) * row_bytes) &&
    same_numbers(byte_counts, strip_rows * row_bytes) &&
    offsets[1] + n_rows * row_bytes <= file_size
  if (!contiguous) {
    return(NULL)
  }
  metadata_offset <- tiff_field_number(metadata$field)
  seek(con, metadata_offset, rw = "read")
  xml <- rawToChar(readBin(con, "raw", metadata$count - 1))
  mark <- strip_file_mark(path, metadata$count)
  seek(con, metadata_offset, rw = "write")
  writeBin(c(mark, raw(metadata$count - length(mark))), con)
  list(
    strips = list(
      path = path, data_offset = offsets[1], row_bytes = row_bytes,
      n_cols = n_cols, n_layers = n_layers, value_size = value_size,
      file_size = file_size, mark_offset = metadata_offset, mark = mark
    ),
    metadata = list(
      xml = xml, offset = metadata_offset, count = metadata$count,
      entry = metadata$position, big = directory$big
    )
  )
}

# Bytes that tell this file from any other at its path: its name (unique to
# the call), the process and the time, as many as the metadata holds, at
# most 64 (`strips` travels with every future, and messages of a few
# kilobytes cost a socket round trip 40 ms more than short ones).
strip_file_mark <- function(path, n_bytes) {
  text <- sprintf(
    "quillmar %s %d %s", basename(path), Sys.getpid(),
    format(Sys.time(), "%Y-%m-%dT%H:%M:%OS6")
  )
  bytes <- charToRaw(text)
  bytes[seq_len(min(length(bytes), n_bytes, 64))]
}

# Whether this process sees the file that `strips` describes, with its
# mark: a worker on a machine without the main process's file system does
# not.
strip_file_reachable <- function(strips) {
  tryCatch(
    {
      if (!identical(file.size(strips$path), strips$file_size)) {
        return(FALSE)
      }
      con <- file(strips$path, "rb")
      on.exit(close(con))
      seek(con, strips$mark_offset, rw = "read")
      identical(readBin(con, "raw", length(strips$mark)), strips$mark)
    },
    error = function(e) FALSE,
    warning = function(w) FALSE
  )
}

# Writes `values` (cells in terra's order by layers) as the rows from `row`
# on, and returns each layer's smallest and largest value (see
# write_strip_chunks()).
write_strip_rows <- function(strips, values, row) {
  n_cols <- strips$n_cols
  write_strip_chunks(strips, nrow(values) / n_cols, row, function(first, last) {
    cells <- seq((first - 1) * n_cols + 1, last * n_cols)
    lapply(seq_len(ncol(values)), function(j) values[cells, j])
  })
}

# Writes the rows `rows` of the result grids `grids` (in layer order) as the
# file's rows from `row` on; the same as write_strip_rows() of their cell
# values, without a copy of them all.
write_strip_grids <- function(strips, grids, rows, row) {
  write_strip_chunks(strips, length(rows), row, function(first, last) {
    chunk <- rows[first:last]
    # Cells in terra's order are a grid's rows one after another.
    lapply(grids, function(grid) as.vector(t(grid[chunk, , drop = FALSE])))
  })
}

# Writes `n_rows` rows from `row` on, a few at a time so that no copy of the
# whole block is made: `layers_of(first, last)` gives those rows (counted
# from 1) as one vector of cells per layer. Returns each layer's smallest
# and largest value (NaN ignored) as the two rows of a matrix; a layer
# without a value has its smallest above its largest.
write_strip_chunks <- function(strips, n_rows, row, layers_of) {
  rows_per_write <- max(1, floor(strip_write_bytes / strips$row_bytes))
  update_file(strips$path, function(con) {
    ranges <- matrix(c(Inf, -Inf), 2, strips$n_layers)
    for (first in seq(1, n_rows, by = rows_per_write)) {
      last <- min(n_rows, first + rows_per_write - 1)
      layers <- layers_of(first, last)
      if (strips$value_size == 4) {
        layers <- lapply(layers, clip_to_float)
      }
      ranges <- combine_ranges(ranges, vapply(layers, value_range, numeric(2)))
      seek(con, strips$data_offset + (row + first - 2) * strips$row_bytes,
        rw = "write"
      )
      # Layers interleaved cell by cell, as the file holds them.
      write_bytes(do.call(rbind, layers), con, strips$value_size)
    }
    ranges
  })
}

# Runs `use(con)` with `path` open for update and returns its value.
# Warnings of the connection (a full disk, a failed close) are write
# failures.
update_file <- function(path, use) {
  with_write_warnings_as_errors({
    con <- file(path, "r+b")
    open <- TRUE
    on.exit(if (open) close(con))
    value <- use(con)
    open <- FALSE
    close(con)
    value
  })
}

# Rows written by one call of writeBin: large enough that the call costs
# nothing, small enough that its copies reuse memory.
strip_write_bytes <- 2^20

# The bare write; tests put a failing one in its place.
write_bytes <- function(values, con, value_size) {
  writeBin(as.vector(values), con, size = value_size, endian = "little")
}

# GDAL turns a double beyond the largest float into an infinity, where
# rounding would give the largest float.
clip_to_float <- function(x) {
  x[x > float_max] <- Inf
  x[x < -float_max] <- -Inf
  x
}

float_max <- (2 - 2^-23) * 2^127

# Smallest and largest value; Inf and -Inf without a value, with a warning
# that says nothing about the file.
value_range <- function(x) {
  suppressWarnings(c(min(x, na.rm = TRUE), max(x, na.rm = TRUE)))
}

combine_ranges <- function(a, b) {
  rbind(pmin(a[1, ], b[1, ]), pmax(a[2, ], b[2, ]))
}

# The sink of a file filled in place: rows come either as values, which this
# process writes, or as the ranges of rows a worker wrote itself. Each row
# must come exactly once; finish() then writes the statistics.
strip_sink <- function(layout, n_rows) {
  strips <- layout$strips
  written <- logical(n_rows)
  ranges <- matrix(c(Inf, -Inf), 2, strips$n_layers)
  record <- function(row, n_rows, tile_ranges) {
    rows <- seq(row, length.out = n_rows)
    if (any(written[rows])) {
      write_failure(sprintf("rows %d to %d came twice", row, max(rows)))
    }
    written[rows] <<- TRUE
    ranges <<- combine_ranges(ranges, tile_ranges)
    invisible(NULL)
  }
  list(
    strips = strips,
    in_order = FALSE,
    write = function(values, row, n_rows) {
      record(row, n_rows, write_strip_rows(strips, values, row))
    },
    record = record,
    finish = function() {
      if (!all(written)) {
        write_failure(sprintf(
          "rows never written: %d of %d", sum(!written), length(written)
        ))
      }
      finish_strip_file(strips, layout$metadata, ranges)
    }
  )
}

# Replaces the mark with the file's statistics as GDAL's block writer would
# have set them (each layer's smallest and largest value, in the file's data
# type): the new metadata goes to the end of the file and the directory
# entry is pointed at it, as the text is longer than the old one.
finish_strip_file <- function(strips, metadata, ranges) {
  if (strips$value_size == 4) {
    ranges[] <- readBin(writeBin(as.vector(ranges), raw(), size = 4),
      "double", length(ranges), size = 4
    )
  }
  xml <- c(charToRaw(statistics_xml(metadata$xml, ranges)), as.raw(0))
  # TIFF wants values to start on a word boundary.
  padding <- raw(strips$file_size %% 2)
  offset <- strips$file_size + length(padding)
  field_size <- if (metadata$big) 8 else 4
  update_file(strips$path, function(con) {
    seek(con, strips$file_size, rw = "write")
    writeBin(c(padding, xml), con)
    seek(con, metadata$entry + 4, rw = "write")
    writeBin(
      c(uint_bytes(length(xml), field_size), uint_bytes(offset, field_size)),
      con
    )
    seek(con, metadata$offset, rw = "write")
    writeBin(raw(metadata$count), con)
  })
  invisible(strips$path)
}

# GDAL's metadata with each layer's statistics set: the smallest and largest
# value as GDAL formats them, the mean and standard deviation unknown.
statistics_xml <- function(xml, ranges) {
  format_statistic <- function(x) {
    if (is.nan(x)) "nan" else if (is.infinite(x)) {
      if (x > 0) "inf" else "-inf"
    } else {
      sprintf("%.14g", x)
    }
  }
  for (j in seq_len(ncol(ranges))) {
    empty <- ranges[1, j] > ranges[2, j]
    values <- list(
      MINIMUM = if (empty) NaN else ranges[1, j],
      MAXIMUM = if (empty) NaN else ranges[2, j],
      MEAN = -9999, STDDEV = -9999
    )
    for (statistic in names(values)) {
      xml <- sub(
        sprintf(
          "(<Item name=\"STATISTICS_%s\" sample=\"%d\">)[^<]*(</Item>)",
          statistic, j - 1
        ),
        paste0("\\1", format_statistic(values[[statistic]]), "\\2"),
        xml
      )
    }
  }
  xml
}

same_numbers <- function(x, expected) {
  length(x) == length(expected) && all(x == expected)
}
