# The identity of a file on this machine, read without a byte of the file:
# what tells a file rewritten or replaced from the one read before. The
# tiled runs check their input files by it (tiles-inputs-identity.R), and a
# raster fit the file behind it (results-record-checks.R).

# Size, modification and status-change times (to the nanosecond where the
# file system keeps them) of the file at `path`; NULL when there is no such
# file. Writing or replacing a file moves its status-change time, which
# unlike the modification time cannot be set back, so no byte of the file
# need be read.
file_identity <- function(path) {
  info <- file.info(path, extra_cols = FALSE)
  if (is.na(info$size) || isTRUE(info$isdir)) {
    return(NULL)
  }
  list(
    size = info$size, modified = as.double(info$mtime),
    changed = as.double(info$ctime)
  )
}

# The plain files the layers of `x` are read from, each once, named by
# path, with their identity (see file_identity()); empty for a raster held
# in memory. A layer of a multi-variable file (netCDF) comes as a GDAL
# subdataset, `DRIVER:"path":variable`, read from the file at `path`.
raster_files_identity <- function(x) {
  sources <- terra::sources(x)
  sources <- sub('^[A-Za-z0-9_]+:"(.*)":[^"]*$', "\\1", sources)
  sources <- unique(sources[nzchar(sources)])
  stats::setNames(lapply(sources, file_identity), sources)
}
