# The files a raster reads, to any depth, known by device and inode, so
# that a result never replaces one of them under another name.

# Every local file GDAL reads for the layers of the SpatRasters in
# `inputs`: a data frame of `path` and `via`, the source of the input it is
# read through. A source's own file list (as GDAL gives it: the file, its
# header, its `.aux.xml`, ...) counts; a virtual raster's list names the
# files it reads, which are followed in turn, however deep (each once, so a
# virtual raster naming itself ends). Sources that are not local files
# (URLs, `/vsicurl/`) have nothing to protect here.
input_files <- function(inputs) {
  sources <- unique(unlist(lapply(inputs, function(x) {
    if (inherits(x, "SpatRaster")) terra::sources(x)
  })))
  paths <- local_source_paths(sources)
  found <- list()
  for (i in seq_along(paths)) {
    queue <- paths[[i]]
    seen <- character(0)
    while (length(queue) > 0) {
      path <- queue[[1]]
      queue <- queue[-1]
      key <- normalizePath(path, mustWork = FALSE)
      if (key %in% seen || !file.exists(path) || dir.exists(path)) {
        next
      }
      seen <- c(seen, key)
      listing <- gdal_file_list(path)
      found[[length(found) + 1L]] <- data.frame(
        path = unique(c(path, listing$files)), via = paths[[i]],
        stringsAsFactors = FALSE
      )
      if (listing$virtual) {
        queue <- c(queue, listing$files)
      }
    }
  }
  files <- do.call(rbind, c(
    list(data.frame(path = character(0), via = character(0))), found
  ))
  files[file.exists(files$path) & !dir.exists(files$path), , drop = FALSE]
}

# The local files of GDAL source strings, named by the source: a
# subdataset's (`NETCDF:"path":variable`) file, the archive behind
# `/vsizip/`, `/vsitar/` or `/vsigzip/`, and plain paths as they are.
local_source_paths <- function(sources) {
  sources <- sources[!is.na(sources) & nzchar(sources)]
  paths <- sub('^[A-Za-z0-9_]+:"(.*)":[^"]*$', "\\1", sources)
  archive <- grepl("^/vsi(zip|tar|gzip)/", paths)
  paths[archive] <- vapply(paths[archive], archive_file, "")
  paths[grepl("^/vsi", paths)] <- ""
  stats::setNames(paths, sources)[nzchar(paths)]
}

# The file of a `/vsizip/`-style path: its longest leading part that is a
# file.
archive_file <- function(path) {
  path <- sub("^/vsi(zip|tar|gzip)/", "", path)
  while (nzchar(path) && path != dirname(path)) {
    if (file.exists(path) && !dir.exists(path)) {
      return(path)
    }
    path <- dirname(path)
  }
  ""
}

# GDAL's list of the files of the dataset at `path` and whether it is a
# virtual raster, whose list after its own file are the files it reads.
# A name a virtual raster gives relative to nothing is opened relative to
# the working directory, or (as GDAL finds it) to the virtual raster's own
# folder: both count. A file GDAL cannot open reads nothing more.
gdal_file_list <- function(path) {
  report <- tryCatch(
    suppressWarnings(terra::describe(path,
      options = c("-nomd", "-norat", "-noct")
    )),
    error = function(e) character(0)
  )
  virtual <- any(grepl("^Driver: VRT/", report))
  start <- grep("^Files: ", report)
  if (length(start) == 0) {
    return(list(files = character(0), virtual = FALSE))
  }
  end <- start[[1]]
  while (end < length(report) && startsWith(report[[end + 1]], "       ")) {
    end <- end + 1
  }
  files <- sub("^(Files: | {7})", "", report[start[[1]]:end])
  files <- files[files != "none associated"]
  sources <- local_source_paths(files[-1])
  beside <- file.path(dirname(path), sources)
  relative <- !grepl("^(/|[A-Za-z]:)", sources)
  files <- unique(c(files[1], sources, beside[relative]))
  list(files = files, virtual = virtual)
}

# The files a virtual raster `vrt` names that lie in the folder `folder`
# (paths as the folder's own children), or none where it cannot be read.
vrt_tile_files <- function(vrt, folder) {
  if (is.null(vrt) || !file.exists(vrt)) {
    return(character(0))
  }
  document <- tryCatch(xml2::read_xml(vrt), error = function(e) NULL)
  if (is.null(document)) {
    return(character(0))
  }
  sources <- xml2::xml_find_all(document, "//SourceFilename")
  names <- xml2::xml_text(sources)
  relative <- xml2::xml_attr(sources, "relativeToVRT") %in% "1"
  names[relative] <- file.path(dirname(vrt), names[relative])
  names <- unique(names)
  inside <- normalizePath(dirname(names), mustWork = FALSE) ==
    normalizePath(folder, mustWork = FALSE)
  file.path(folder, basename(names[inside]))
}

# Device and inode of each of `paths` (through symbolic links), as one key;
# NA for a path that names no file.
file_keys <- function(paths) {
  if (length(paths) == 0) {
    return(character(0))
  }
  info <- fs::file_info(paths, fail = FALSE, follow = TRUE)
  ifelse(is.na(info$inode), NA_character_,
    sprintf("%.0f:%.0f", info$device_id, info$inode)
  )
}

# Which of `paths` are one of the files `others` (hard links and symbolic
# links included).
same_files <- function(paths, others) {
  keys <- file_keys(paths)
  !is.na(keys) & keys %in% stats::na.omit(file_keys(others))
}
