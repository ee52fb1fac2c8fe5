# Result files that any process can fill in place: an uncompressed GeoTIFF
# whose strips GDAL lays out at creation, the rows written straight to their
# byte offsets, and the statistics set once every row is in.
#
# GDAL's block writer costs the process that calls it several times more
# than the bytes themselves, and only one process may call it; written in
# place, a tile's rows go to the file from the worker that regressed them,
# and the main process handles a few bytes per tile. GDAL fills every strip
# when it creates an uncompressed file, so the disk space is taken (and a
# full disk found) before any tile is regressed.

# The creation options for a file that can be filled in place, or NULL when
# the format or options ask for something else (compression, tiles, another
# driver or data type), which GDAL's block writer then handles. Files of
# 2 GiB and more are made BigTIFF: a classic TIFF near its 4 GiB limit would
# leave no room for the statistics written at its end.
strip_file_options <- function(template, filename, write_options) {
  if (!all(names(write_options) %in% c("datatype", "filetype", "gdal"))) {
    return(NULL)
  }
  geotiff <- if (is.null(write_options$filetype)) {
    tolower(tools::file_ext(filename)) %in% c("tif", "tiff")
  } else {
    identical(write_options$filetype, "GTiff")
  }
  value_size <- strip_value_sizes[write_options$datatype]
  if (!geotiff || length(value_size) != 1 || is.na(value_size)) {
    return(NULL)
  }
  # terra compresses unless told not to.
  gdal <- toupper(write_options$gdal)
  bigtiff <- grepl("^BIGTIFF=", gdal)
  if (!"COMPRESS=NONE" %in% gdal || !all(gdal == "COMPRESS=NONE" | bigtiff)) {
    return(NULL)
  }
  n_bytes <- prod(dim(template)) * value_size
  if (n_bytes >= 2^31) {
    if (any(bigtiff & gdal != "BIGTIFF=YES")) {
      return(NULL)
    }
    write_options$gdal <- unique(c(write_options$gdal, "BIGTIFF=YES"))
  }
  write_options
}

# Bytes per value of the data types written in place (IEEE floats, which
# need no nodata value of their own: NA is written as NaN).
strip_value_sizes <- c(FLT8S = 8, FLT4S = 4)

# Creates `path` through GDAL's block writer without writing a row, so that
# GDAL writes the header and fills every strip, and returns the sink that
# writes rows into it in place. Returns NULL, leaving no file, when the
# options do not allow it or GDAL laid the file out in a way the sink does
# not know.
open_strip_file <- function(template, path, filename, write_options) {
  options <- strip_file_options(template, filename, write_options)
  if (is.null(options)) {
    return(NULL)
  }
  write_blocks(template, path, options, function(output) NULL)
  layout <- tryCatch(
    strip_file_layout(path, template, strip_value_sizes[[options$datatype]]),
    error = function(e) NULL
  )
  if (is.null(layout)) {
    remove_file_set(path)
    return(NULL)
  }
  strip_sink(layout, terra::nrow(template))
}

# Where the rows of `path` lie, checked against what `template` and the data
# type ask for: one image (no overviews), uncompressed, pixel-interleaved
# floats in strips of whole rows that follow each other in row order. Also
# marks the file: the GDAL metadata, rewritten when the file is finished,
# holds a mark in the meantime that a worker reads to know that it sees this
# very file. Returns the `target` that workers get (see write_strip_rows())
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
    target = list(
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
# most 64 (the target travels with every future, and messages of a few
# kilobytes cost a socket round trip 40 ms more than short ones).
strip_file_mark <- function(path, n_bytes) {
  text <- sprintf(
    "quillmar %s %d %s", basename(path), Sys.getpid(),
    format(Sys.time(), "%Y-%m-%dT%H:%M:%OS6")
  )
  bytes <- charToRaw(text)
  bytes[seq_len(min(length(bytes), n_bytes, 64))]
}

# Whether this process sees the file `target` describes, with its mark: a
# worker on a machine without the main process's file system does not.
strip_file_reachable <- function(target) {
  tryCatch(
    {
      if (!identical(file.size(target$path), target$file_size)) {
        return(FALSE)
      }
      con <- file(target$path, "rb")
      on.exit(close(con))
      seek(con, target$mark_offset, rw = "read")
      identical(readBin(con, "raw", length(target$mark)), target$mark)
    },
    error = function(e) FALSE,
    warning = function(w) FALSE
  )
}

# Writes `values` (cells in terra's order by layers) as the rows from `row`
# on, and returns each layer's smallest and largest value (see
# write_strip_chunks()).
write_strip_rows <- function(target, values, row) {
  n_cols <- target$n_cols
  write_strip_chunks(target, nrow(values) / n_cols, row, function(first, last) {
    cells <- seq((first - 1) * n_cols + 1, last * n_cols)
    lapply(seq_len(ncol(values)), function(j) values[cells, j])
  })
}

# Writes the rows `rows` of the result grids `grids` (in layer order) as the
# file's rows from `row` on; the same as write_strip_rows() of their cell
# values, without a copy of them all.
write_strip_grids <- function(target, grids, rows, row) {
  write_strip_chunks(target, length(rows), row, function(first, last) {
    chunk <- rows[first:last]
    # Cells in terra's order are a grid's rows one after another.
    lapply(grids, function(grid) as.vector(t(grid[chunk, , drop = FALSE])))
  })
}

# Writes `n_rows` rows from `row` on, a few at a time so that no copy of the
# whole block is made: `layers_of(first, last)` gives those rows (counted
# from 1) as one vector of cells per layer. Returns each layer's smallest
# and largest value (NaN ignored) as the two rows of a matrix; a layer
# without a value has its smallest above its largest. Warnings of the
# connection (a full disk, a failed close) are write failures.
write_strip_chunks <- function(target, n_rows, row, layers_of) {
  rows_per_write <- max(1, floor(strip_write_bytes / target$row_bytes))
  ranges <- matrix(c(Inf, -Inf), 2, target$n_layers)
  with_write_warnings_as_errors({
    con <- file(target$path, "r+b")
    open <- TRUE
    on.exit(if (open) close(con))
    for (first in seq(1, n_rows, by = rows_per_write)) {
      last <- min(n_rows, first + rows_per_write - 1)
      layers <- layers_of(first, last)
      if (target$value_size == 4) {
        layers <- lapply(layers, clip_to_float)
      }
      ranges <- combine_ranges(ranges, vapply(layers, value_range, numeric(2)))
      seek(con, target$data_offset + (row + first - 2) * target$row_bytes,
        rw = "write"
      )
      # Layers interleaved cell by cell, as the file holds them.
      write_bytes(do.call(rbind, layers), con, target$value_size)
    }
    open <- FALSE
    close(con)
  })
  ranges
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
  target <- layout$target
  written <- logical(n_rows)
  ranges <- matrix(c(Inf, -Inf), 2, target$n_layers)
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
    target = target,
    in_order = FALSE,
    write = function(values, row, n_rows) {
      record(row, n_rows, write_strip_rows(target, values, row))
    },
    record = record,
    finish = function() {
      if (!all(written)) {
        write_failure(sprintf(
          "rows never written: %d of %d", sum(!written), length(written)
        ))
      }
      finish_strip_file(target, layout$metadata, ranges)
    }
  )
}

# Replaces the mark with the file's statistics as GDAL's block writer would
# have set them (each layer's smallest and largest value, in the file's data
# type): the new metadata goes to the end of the file and the directory
# entry is pointed at it, as the text is longer than the old one.
finish_strip_file <- function(target, metadata, ranges) {
  if (target$value_size == 4) {
    ranges[] <- readBin(writeBin(as.vector(ranges), raw(), size = 4),
      "double", length(ranges), size = 4
    )
  }
  xml <- c(charToRaw(statistics_xml(metadata$xml, ranges)), as.raw(0))
  # TIFF wants values to start on a word boundary.
  padding <- raw(target$file_size %% 2)
  offset <- target$file_size + length(padding)
  field_size <- if (metadata$big) 8 else 4
  with_write_warnings_as_errors({
    con <- file(target$path, "r+b")
    open <- TRUE
    on.exit(if (open) close(con))
    seek(con, target$file_size, rw = "write")
    writeBin(c(padding, xml), con)
    seek(con, metadata$entry + 4, rw = "write")
    writeBin(
      c(uint_bytes(length(xml), field_size), uint_bytes(offset, field_size)),
      con
    )
    seek(con, metadata$offset, rw = "write")
    writeBin(raw(metadata$count), con)
    open <- FALSE
    close(con)
  })
  invisible(target$path)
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

# The first image file directory of a little-endian TIFF or BigTIFF: its
# entries by tag (type, count, the raw value field and the entry's position
# in the file), and the offset of the next directory. NULL for anything
# else.
tiff_directory <- function(con) {
  seek(con, 0, rw = "read")
  header <- readBin(con, "raw", 16)
  if (length(header) < 16 || !identical(header[1:2], charToRaw("II"))) {
    return(NULL)
  }
  version <- tiff_field_number(header[3:4])
  big <- version == 43
  if (!big && version != 42) {
    return(NULL)
  }
  field_size <- if (big) 8 else 4
  directory_offset <- if (big) {
    tiff_field_number(header[9:16])
  } else {
    tiff_field_number(header[5:8])
  }
  count_size <- if (big) 8 else 2
  entry_size <- if (big) 20 else 12
  seek(con, directory_offset, rw = "read")
  n_entries <- tiff_field_number(readBin(con, "raw", count_size))
  bytes <- readBin(con, "raw", n_entries * entry_size + field_size)
  if (length(bytes) != n_entries * entry_size + field_size) {
    return(NULL)
  }
  entries <- lapply(seq_len(n_entries) - 1, function(i) {
    entry <- bytes[i * entry_size + seq_len(entry_size)]
    list(
      tag = tiff_field_number(entry[1:2]),
      type = tiff_field_number(entry[3:4]),
      count = tiff_field_number(entry[4 + seq_len(field_size)]),
      field = entry[4 + field_size + seq_len(field_size)],
      position = directory_offset + count_size + i * entry_size
    )
  })
  names(entries) <- vapply(entries, function(e) as.character(e$tag), "")
  list(
    big = big, value_field_size = field_size, entries = entries,
    next_directory = tiff_field_number(
      bytes[n_entries * entry_size + seq_len(field_size)]
    )
  )
}

# The values of an unsigned integer entry (SHORT, LONG or LONG8) as doubles,
# read from the entry itself or from where its field points.
tiff_entry_values <- function(con, entry, directory) {
  size <- c("3" = 2, "4" = 4, "16" = 8)[as.character(entry$type)]
  if (is.na(size)) {
    stop("not an unsigned integer entry")
  }
  n_bytes <- entry$count * size
  bytes <- if (n_bytes <= directory$value_field_size) {
    entry$field[seq_len(n_bytes)]
  } else {
    seek(con, tiff_field_number(entry$field), rw = "read")
    readBin(con, "raw", n_bytes)
  }
  if (length(bytes) != n_bytes) {
    stop("entry runs past the end of the file")
  }
  colSums(matrix(as.double(bytes), nrow = size) * 256^(seq_len(size) - 1))
}

# A little-endian unsigned integer field as a double (exact below 2^53).
tiff_field_number <- function(bytes) {
  sum(as.double(bytes) * 256^(seq_along(bytes) - 1))
}

same_numbers <- function(x, expected) {
  length(x) == length(expected) && all(x == expected)
}

uint_bytes <- function(x, size) {
  as.raw((x %/% 256^(seq_len(size) - 1)) %% 256)
}
