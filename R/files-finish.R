# A result file from its tile files: a GDAL virtual raster joins them, and
# the result is either that virtual raster with its tiles or one GDAL pass
# into the target's format; whole or absent, renamed over the target last.

# Finishes the result from `files`, the tile files in `folder` (in row
# order), as `target` (see result_target()): layers named `layer_names`,
# `metadata` (a named character vector, or NULL) in the dataset metadata
# where the format holds it. The target keeps what it held until the result
# is read back whole; whatever the outcome, the folder and every temporary
# file are gone afterwards. Returns the raster of the target.
finish_result_file <- function(folder, files, target, layer_names, metadata,
                               call) {
  on.exit(unlink(folder, recursive = TRUE), add = TRUE)
  on.exit(remove_file_set(target$temporary), add = TRUE)
  joined <- file.path(folder, "joined.vrt")
  committed <- tryCatch(
    {
      join_tile_files(
        files, joined, layer_names, metadata,
        variable_names = target$driver == "netCDF"
      )
      if (target$driver == "VRT") {
        commit_tile_raster(joined, folder, target, layer_names)
      } else {
        write_target_format(joined, folder, target, layer_names)
      }
    },
    quillmar_write_failure = function(e) abort_write(target, e, call)
  )
  out <- open_result_file(target$path)
  names(out) <- layer_names
  out
}

# The raster of the result at `path`. Another writer may be committing to
# the same target, whose main file is absent for the moment of its renames:
# the result is then opened once that writer's lock is gone.
open_result_file <- function(path) {
  waited <- 0
  repeat {
    out <- tryCatch(suppressWarnings(terra::rast(path)), error = function(e) NULL)
    if (!is.null(out)) {
      return(out)
    }
    if (!dir.exists(commit_lock(path)) || waited > 60) {
      return(terra::rast(path))
    }
    Sys.sleep(0.02)
    waited <- waited + 0.02
  }
}

# A whole result held in memory, `values` (cells in terra's order by layers)
# on `template`'s grid, written to `target` as a single tile.
write_result_values <- function(values, template, target, layer_names,
                                metadata, call) {
  folder <- tryCatch(
    open_tile_folder(target),
    quillmar_write_failure = function(e) abort_write(target, e, call)
  )
  on.exit(unlink(folder, recursive = TRUE), add = TRUE)
  file <- tile_file(folder, 1)
  tryCatch(
    write_tile_file(
      values, tile_geometry(template, 1, terra::nrow(template)),
      layer_names, file, tile_write_options(target)
    ),
    quillmar_write_failure = function(e) abort_write(target, e, call)
  )
  finish_result_file(folder, file, target, layer_names, metadata, call)
}

# The tiles joined as one virtual raster at `path`, with the layer names as
# band descriptions (and, with `variable_names`, as the long names of
# netCDF variables, whose names GDAL takes from netcdf_interim_name()) and
# `metadata` as dataset metadata, which a GDAL pass copies into formats
# that hold it.
join_tile_files <- function(files, path, layer_names, metadata,
                            variable_names = FALSE) {
  with_writer_conditions(terra::vrt(files, path))
  document <- xml2::read_xml(path)
  copy_tiles_as_they_are(document)
  if (length(metadata) > 0) {
    items <- xml2::xml_add_child(document, "Metadata", .where = 0)
    for (key in names(metadata)) {
      xml2::xml_add_child(items, "MDI", metadata[[key]], key = key)
    }
  }
  bands <- xml2::xml_find_all(document, "VRTRasterBand")
  for (i in seq_along(bands)) {
    xml2::xml_add_child(bands[[i]], "Description", layer_names[[i]],
      .where = 0
    )
    if (variable_names) {
      band_items <- xml2::xml_add_child(bands[[i]], "Metadata")
      xml2::xml_add_child(band_items, "MDI",
        netcdf_interim_name(layer_names[[i]], i),
        key = "NETCDF_VARNAME"
      )
      xml2::xml_add_child(band_items, "MDI", layer_names[[i]],
        key = "long_name"
      )
    }
  }
  with_writer_conditions(xml2::write_xml(document, path))
  invisible(path)
}

# The tiles' cells copied as they are, as plain sources: terra joins them
# as sources that test every cell against the no-data value, which halves
# the speed of reading them, while tiles that do not overlap and share the
# joined layers' no-data value need no such test. A source with more to it
# than its file, band and place is left as it is.
copy_tiles_as_they_are <- function(document) {
  plain <- c(
    "SourceFilename", "SourceBand", "SourceProperties", "SrcRect", "DstRect",
    "NODATA"
  )
  for (source in xml2::xml_find_all(document, "//ComplexSource")) {
    parts <- xml2::xml_children(source)
    if (all(xml2::xml_name(parts) %in% plain)) {
      xml2::xml_remove(parts[xml2::xml_name(parts) == "NODATA"])
      xml2::xml_set_name(source, "SimpleSource")
    }
  }
  invisible(document)
}

# The joined tiles written in the target's format under its temporary
# name, read back and renamed over the target: a COG gets overviews made
# layer by layer first, a netCDF file's variables the layer names after.
write_target_format <- function(joined, folder, target, layer_names) {
  if (layer_overviews_wanted(target)) {
    target <- add_layer_overviews(joined, folder, target, layer_names)
  }
  if (target$driver == "netCDF") {
    write <- function() {
      translate_to_target(joined, target, layer_names)
      with_writer_conditions(name_netcdf_variables(
        target$temporary, layer_names, basename(target$path)
      ))
    }
    if (volume_has_room(target$temporary, netcdf_file_bytes(joined, target))) {
      write()
    } else {
      # Loaded here once rather than in every child, which would load them
      # again each time (a third of a second).
      loadNamespace("sf")
      loadNamespace("ncdf4")
      in_writer_process(write)
    }
  } else {
    translate_to_target(joined, target, layer_names)
  }
  check_written_file(target$temporary, length(layer_names))
  commit_file_set(target)
}

# Runs `write`, a function that writes a file, in a forked copy of this
# process where the platform forks (a netCDF pass whose file system may
# lack the room for it: see write_target_format()), with its write failure and warnings
# raised here as they were raised there. The netCDF library keeps a file
# open whose header it failed to write (a full disk: GDAL's pass or the
# renaming fails to end define mode), and nothing can close it then but
# the end of the process: the deleted temporary would hold its space
# until R exits, and the next write would find the disk full. A forked
# child takes such a handle with it.
#
# The child is detached (forked twice, so that init reaps it) and sends
# its outcome through a file: a child this process must reap can be left a
# zombie, as once processx (callr) has set its own handler of SIGCHLD.
# This process waits for the outcome, or for the child to end without
# one; an interrupt or a time limit here ends the child too.
in_writer_process <- function(write) {
  if (!writer_process_forks()) {
    return(invisible(write()))
  }
  outcome_file <- tempfile("quillmar-writer-", fileext = ".rds")
  pid_file <- paste0(outcome_file, ".pid")
  child <- NA_integer_
  done <- FALSE
  on.exit({
    if (!done && !is.na(child)) tools::pskill(child, tools::SIGKILL)
    unlink(c(outcome_file, pid_file, paste0(outcome_file, ".part")))
  })
  parallel::mcparallel(
    {
      writeLines(as.character(Sys.getpid()), pid_file)
      outcome <- writer_process_outcome(write)
      saveRDS(outcome, paste0(outcome_file, ".part"))
      file.rename(paste0(outcome_file, ".part"), outcome_file)
    },
    detached = TRUE, silent = TRUE
  )
  repeat {
    if (is.na(child) && file.exists(pid_file)) {
      child <- suppressWarnings(as.integer(readLines(pid_file, warn = FALSE)[1]))
    }
    if (file.exists(outcome_file)) {
      break
    }
    # Signal 0 tells whether the child is still there.
    if (!is.na(child) && !tools::pskill(child, 0) &&
      !file.exists(outcome_file)) {
      done <- TRUE
      write_failure("the process that wrote the file ended without a word")
    }
    Sys.sleep(0.005)
  }
  done <- TRUE
  outcome <- readRDS(outcome_file)
  for (w in outcome$warnings) {
    warning(w)
  }
  if (!is.null(outcome$time_limit)) {
    stop(outcome$time_limit)
  }
  if (!is.null(outcome$failure)) {
    write_failure(outcome$failure)
  }
  invisible(NULL)
}

# Whether the file system of `path` has room for twice `bytes` and 16 MB
# more, where the ps package can tell; FALSE where it cannot.
volume_has_room <- function(path, bytes) {
  if (!requireNamespace("ps", quietly = TRUE)) {
    return(FALSE)
  }
  free <- tryCatch(
    ps::ps_disk_usage(dirname(path))$available,
    error = function(e) NA_real_
  )
  isTRUE(free[1] > 2 * bytes + 16 * 1024^2)
}

# The bytes of the values of a netCDF file of the joined tiles' layers in
# the target's data type (FLT8S: 8 bytes a value), the most it holds
# uncompressed but for its coordinates and header.
netcdf_file_bytes <- function(joined, target) {
  raster <- terra::rast(joined)
  size <- as.integer(sub("^[A-Z]+([0-9]).*$", "\\1", target$options$datatype))
  as.double(terra::ncell(raster)) * terra::nlyr(raster) * size
}

# Forking needs a Unix; tests turn it off through this seam.
writer_process_forks <- function() {
  .Platform$OS.type == "unix"
}

# What the child sends back: the warnings it raised (a list, empty where
# there were none), the message of its write failure or NULL, and R's
# time-limit error where that is what stopped it.
writer_process_outcome <- function(write) {
  warnings <- list()
  time_limit <- NULL
  failure <- tryCatch(
    withCallingHandlers(
      {
        write()
        NULL
      },
      warning = function(w) {
        warnings[[length(warnings) + 1]] <<- w
        invokeRestart("muffleWarning")
      }
    ),
    error = function(e) {
      if (is_time_limit(e)) time_limit <<- e
      conditionMessage(e)
    }
  )
  list(warnings = warnings, failure = failure, time_limit = time_limit)
}

# One GDAL pass from the joined tiles into the target's format, under its
# temporary name. The tiles hold the target's data type already; asking
# for it again (`-ot`) would have GDAL read them through a conversion
# that hides their overviews.
translate_to_target <- function(joined, target, layer_names) {
  gdal <- target$options$gdal
  options <- c(
    "-of", target$driver,
    as.vector(rbind(rep("-co", length(gdal)), gdal)),
    format_translate_options(target)
  )
  with_writer_conditions(
    sf::gdal_utils("translate", joined, target$temporary,
      options = options, quiet = TRUE
    )
  )
  invisible(target$temporary)
}

# The result is kept as the virtual raster and its tiles: the tiles move
# into the folder `<stem>-tiles` beside the target under names that carry
# the write's token (`quillmar-<token>-tile-000001.tif`), so that no two
# results, nor two writers of one target, ever share a tile; the virtual
# raster pointing at them goes in under the target's temporary name, is
# read back, and only then renamed over the target. The target therefore
# always names whole tiles. Once it names the new ones, the tiles the old
# target named go, and nothing else in the folder: the old target was
# read before the rename, and a target never names a replaced result's
# tiles again, so a second writer's rename cannot make them needed. A
# writer whose rename another's followed removes its own tiles, which no
# target will name again. If anything fails first, the new tiles go and
# the old ones stay.
commit_tile_raster <- function(joined, folder, target, layer_names) {
  tiles_name <- vrt_tiles_folder(target$path)
  document <- xml2::read_xml(joined)
  sources <- xml2::xml_find_all(document, "//SourceFilename")
  # Each tile is a source of every band.
  source_files <- basename(xml2::xml_text(sources))
  tiles <- unique(source_files)
  kept <- paste0(target$token, "-", tiles)
  created <- !dir.exists(tiles_name)
  if (created && !dir.create(tiles_name, showWarnings = FALSE) &&
    !dir.exists(tiles_name)) {
    write_failure(sprintf("could not create the folder \"%s\"", tiles_name))
  }
  moved <- character(0)
  committed <- FALSE
  on.exit(if (!committed) {
    unlink(moved)
    # Only while empty: another writer may have moved tiles in meanwhile.
    if (created) suppressWarnings(file.remove(tiles_name))
  })
  for (i in seq_along(tiles)) {
    to <- file.path(tiles_name, kept[[i]])
    if (!file.rename(file.path(folder, tiles[[i]]), to)) {
      write_failure(
        sprintf("could not move a tile file into \"%s\"", tiles_name)
      )
    }
    moved <- c(moved, to)
  }
  xml2::xml_set_text(sources, file.path(
    basename(tiles_name), kept[match(source_files, tiles)]
  ))
  xml2::xml_set_attr(sources, "relativeToVRT", "1")
  with_writer_conditions(xml2::write_xml(document, target$temporary))
  check_written_file(target$temporary, length(layer_names))
  old <- vrt_tile_files(target$path, tiles_name)
  commit_file_set(target)
  committed <- TRUE
  unlink(setdiff(old, moved))
  if (!any(same_files(moved, vrt_tile_files(target$path, tiles_name))) &&
    file.exists(target$path)) {
    unlink(moved)
  }
  invisible(target$path)
}

# Where a kept virtual raster's tiles go: beside it, `<stem>-tiles`.
vrt_tiles_folder <- function(path) {
  file.path(
    dirname(path), paste0(basename(tools::file_path_sans_ext(path)), "-tiles")
  )
}

# The write failure is kept as `failure` too, for the probe to report it
# without the probe's own file name.
abort_write <- function(target, parent, call) {
  rlang::abort(
    sprintf(
      "Writing the result to `filename` (\"%s\") failed, so nothing was written there: %s",
      target$path, conditionMessage(parent)
    ),
    class = c("quillmar_error_write", "quillmar_error"),
    call = call,
    failure = conditionMessage(parent)
  )
}

# A file cut short anywhere cannot give back the last row of its last
# layer; the layer count shows that the header is whole.
check_written_file <- function(path, n_layers) {
  problem <- tryCatch(
    withCallingHandlers(
      {
        written <- terra::rast(path)
        if (terra::nlyr(written) != n_layers) {
          stop(sprintf(
            "the file holds %d layers instead of %d", terra::nlyr(written),
            n_layers
          ))
        }
        last <- written[[n_layers]]
        terra::readStart(last)
        on.exit(terra::readStop(last))
        last_row <- terra::readValues(last, row = terra::nrow(last), nrows = 1)
        if (length(last_row) != terra::ncol(last)) {
          stop("its last row could not be read back")
        }
        NULL
      },
      warning = function(w) stop(conditionMessage(w))
    ),
    error = function(e) e
  )
  if (!is.null(problem)) {
    write_failure(conditionMessage(problem))
  }
  invisible(path)
}

# Every file of a raster written under a temporary name: the file itself and
# the side-car files GDAL adds (`.aux.xml`, an ENVI `.hdr`), which share its
# stem, unique to the call.
file_set <- function(path) {
  stem <- paste0(basename(tools::file_path_sans_ext(path)), ".")
  names <- list.files(dirname(path), all.files = TRUE, no.. = TRUE)
  names <- names[startsWith(names, stem) | names == basename(path)]
  file.path(dirname(path), names)
}

remove_file_set <- function(path) {
  files <- file_set(path)
  unlink(files[!dir.exists(files)])
}

# The files of the temporary result renamed to the target's names, so that
# a reader (or a process killed between two renames) never finds a mix of
# the old result's files and the new one's. One file is one atomic rename.
# Where the main file holds the values, layer names and record itself
# (`self_contained_drivers`), its side-cars hold only what GDAL can do
# without: the old side-cars go first, the main file is renamed, then the
# new side-cars; the target is the old result or the new one throughout.
# Where the main file needs a side-car to mean anything (an ENVI header, a
# record in an `.aux.xml`), the old main file goes first and the new one
# comes last: the target is the old result, then absent, then the new one.
# Statistics of the old file in an `.aux.xml` that the new one lacks would
# describe the wrong values, so they go either way.
commit_file_set <- function(target) {
  files <- file_set(target$temporary)
  files <- files[!dir.exists(files)]
  temporary_stem <- basename(tools::file_path_sans_ext(target$temporary))
  target_stem <- basename(tools::file_path_sans_ext(target$path))
  renamed <- file.path(
    dirname(target$path),
    paste0(target_stem, substring(basename(files), nchar(temporary_stem) + 1))
  )
  main <- basename(files) == basename(target$temporary)
  side <- which(!main)
  old_side_cars <- unique(c(renamed[side], paste0(target$path, ".aux.xml")))
  rename <- function(i) {
    if (!rename_file(files[[i]], renamed[[i]])) {
      write_failure(sprintf(
        "could not rename \"%s\" to \"%s\"", files[[i]], renamed[[i]]
      ))
    }
  }
  # A file the write added that the probe did not (and so was not checked
  # against the inputs) is not put over one that exists.
  unplanned <- setdiff(renamed[side], target$side_cars)
  if (!is.null(target$side_cars) && any(file.exists(unplanned))) {
    write_failure(sprintf(
      "GDAL wrote \"%s\" beside the result, which would replace a file that exists",
      unplanned[file.exists(unplanned)][[1]]
    ))
  }
  if (length(side) == 0) {
    unlink(old_side_cars)
    rename(which(main))
    return(invisible(target$path))
  }
  # Two writers' renames interleaved would mix their files as a kill
  # would: one commit of several files at a time per target.
  lock <- take_commit_lock(target)
  on.exit(unlink(lock, recursive = TRUE))
  if (target$driver %in% self_contained_drivers) {
    unlink(old_side_cars)
    rename(which(main))
    for (i in side) rename(i)
  } else {
    unlink(target$path)
    unlink(old_side_cars)
    for (i in side) rename(i)
    rename(which(main))
  }
  invisible(target$path)
}

# The lock of the target's commit: a folder beside it, made atomically,
# holding a file named by the owner's token. A lock whose owner is gone
# (see commit_lock_gone()) is taken over; a live owner's is waited for, a
# commit being a few renames, for up to a minute.
take_commit_lock <- function(target) {
  lock <- commit_lock(target$path)
  waited <- 0
  while (!dir.create(lock, showWarnings = FALSE)) {
    if (commit_lock_gone(lock)) {
      unlink(lock, recursive = TRUE)
      next
    }
    if (waited > 60) {
      write_failure(sprintf(
        "another process has held the lock \"%s\" for a minute", lock
      ))
    }
    Sys.sleep(0.02)
    waited <- waited + 0.02
  }
  file.create(file.path(lock, target$token))
  lock
}


# The bare rename; tests put one in its place that stops the process.
rename_file <- function(from, to) {
  file.rename(from, to)
}

# Formats whose main file holds the values, the layer names and the record.
self_contained_drivers <- c("GTiff", "COG", "VRT", "netCDF", "HFA")
