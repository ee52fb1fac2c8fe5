# Dataset metadata of a result file, read back as GDAL reports it.

# The dataset metadata of a raster file as GDAL reports it, a named
# character vector; empty for a file GDAL cannot describe. netCDF keeps
# dataset metadata as global attributes, which GDAL names
# `NC_GLOBAL#GDAL_<key>` once written through it: the prefix goes.
read_file_metadata <- function(path) {
  report <- tryCatch(terra::describe(path), error = function(e) character(0))
  # Metadata is anyone's text: a line that is not valid UTF-8 keeps its
  # bytes above ASCII as <xx> escapes, so that no string function below
  # fails on it.
  invalid <- !validUTF8(report)
  report[invalid] <- vapply(report[invalid], escape_high_bytes, "")
  start <- match("Metadata:", report)
  if (is.na(start)) {
    return(stats::setNames(character(0), character(0)))
  }
  lines <- report[-seq_len(start)]
  # Dataset items are indented by two spaces; the next section is not.
  end <- match(FALSE, grepl("^  [^ ]", lines))
  if (!is.na(end)) {
    lines <- lines[seq_len(end - 1)]
  }
  lines <- sub("^  ", "", lines)
  keys <- sub("=.*$", "", lines)
  values <- substring(lines, nchar(keys) + 2)
  stats::setNames(values, sub("^NC_GLOBAL#(GDAL_)?", "", keys))
}

escape_high_bytes <- function(text) {
  bytes <- charToRaw(text)
  high <- bytes > as.raw(0x7f)
  pieces <- rawToChar(bytes, multiple = TRUE)
  pieces[high] <- sprintf("<%02x>", as.integer(bytes[high]))
  paste(pieces, collapse = "")
}
