# Dataset metadata of a written raster file: set inside a GeoTIFF's own GDAL
# metadata, in GDAL's side-car file for other formats, and read back as
# GDAL reports it.

# Adds the named character vector `items` to the dataset metadata of the
# raster file at `path` (a file that no GDAL handle holds open). A GeoTIFF
# keeps them in its GDAL metadata entry, so that they travel with the file
# alone; the entry's new text goes to the end of the file and the entry is
# pointed at it, as when the in-place writer sets statistics. Any other file
# (or a TIFF laid out otherwise) gets them in its `.aux.xml` side-car, which
# GDAL reads for every format and which the file's commit renames with it.
write_file_metadata <- function(path, items, geotiff) {
  if (length(items) == 0) {
    return(invisible(path))
  }
  if (geotiff && set_tiff_metadata(path, items)) {
    return(invisible(path))
  }
  set_side_car_metadata(path, items)
}

# TRUE when the items went into the TIFF's GDAL metadata entry; FALSE when
# the file has no such entry held outside its directory.
set_tiff_metadata <- function(path, items) {
  layout <- tryCatch(
    {
      con <- file(path, "rb")
      on.exit(close(con))
      directory <- tiff_directory(con)
      entry <- directory$entries[["42112"]]
      if (is.null(entry) || entry$type != 2 ||
        entry$count <= directory$value_field_size) {
        NULL
      } else {
        seek(con, tiff_field_number(entry$field), rw = "read")
        list(
          xml = rawToChar(readBin(con, "raw", entry$count - 1)),
          entry = entry, big = directory$big
        )
      }
    },
    error = function(e) NULL
  )
  if (is.null(layout) || !grepl("</GDALMetadata>", layout$xml, fixed = TRUE)) {
    return(FALSE)
  }
  lines <- sprintf(
    "  <Item name=\"%s\">%s</Item>\n", names(items), escape_xml(items)
  )
  xml <- sub(
    "<GDALMetadata>\n?", paste0("<GDALMetadata>\n", paste(lines, collapse = "")),
    layout$xml
  )
  bytes <- c(charToRaw(xml), as.raw(0))
  file_size <- file.size(path)
  # TIFF wants values to start on a word boundary.
  padding <- raw(file_size %% 2)
  field_size <- if (layout$big) 8 else 4
  update_file(path, function(con) {
    seek(con, file_size, rw = "write")
    writeBin(c(padding, bytes), con)
    seek(con, layout$entry$position + 4, rw = "write")
    writeBin(c(
      uint_bytes(length(bytes), field_size),
      uint_bytes(file_size + length(padding), field_size)
    ), con)
  })
  TRUE
}

# GDAL's side-car holds dataset metadata as <MDI> items of a <Metadata>
# element of its <PAMDataset>; statistics GDAL put there stay.
set_side_car_metadata <- function(path, items) {
  side_car <- paste0(path, ".aux.xml")
  block <- paste0(
    "  <Metadata>\n",
    paste(
      sprintf("    <MDI key=\"%s\">%s</MDI>\n", names(items), escape_xml(items)),
      collapse = ""
    ),
    "  </Metadata>\n"
  )
  old <- if (file.exists(side_car)) {
    paste(readLines(side_car, warn = FALSE), collapse = "\n")
  }
  xml <- if (!is.null(old) && grepl("<PAMDataset>", old, fixed = TRUE)) {
    sub("<PAMDataset>\n?", paste0("<PAMDataset>\n", block), old)
  } else {
    paste0("<PAMDataset>\n", block, "</PAMDataset>")
  }
  with_write_warnings_as_errors(writeLines(xml, side_car))
  invisible(path)
}

escape_xml <- function(x) {
  x <- gsub("&", "&amp;", x, fixed = TRUE)
  x <- gsub("<", "&lt;", x, fixed = TRUE)
  x <- gsub(">", "&gt;", x, fixed = TRUE)
  gsub("\"", "&quot;", x, fixed = TRUE)
}

# The dataset metadata of a raster file as GDAL reports it (from the file
# and its side-car), a named character vector; empty for a file GDAL cannot
# describe.
read_file_metadata <- function(path) {
  report <- tryCatch(terra::describe(path), error = function(e) character(0))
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
  stats::setNames(substring(lines, nchar(keys) + 2), keys)
}
