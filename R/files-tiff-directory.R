# TIFF directories read from the bytes: GDAL tells R neither where a file's
# strips lie nor where its metadata entry sits, and in-place writing needs both.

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

# A little-endian unsigned integer field of `size` bytes.
uint_bytes <- function(x, size) {
  as.raw((x %/% 256^(seq_len(size) - 1)) %% 256)
}
