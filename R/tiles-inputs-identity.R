# The input files of a tiled run, as they were when it started: recorded
# once, checked by the workers before every tile and by the main process
# before the result replaces the target.
#
# Workers open the input files by path for every tile, so a file replaced or
# removed during the run would otherwise give a result read partly from the
# old file and partly from the new one, or a bare error of the reader.

# The plain files that the layers of `responses` and `predictors` are read
# from, each with the argument it came through and its identity. Sources
# that GDAL opens through a driver prefix or a virtual file system are not
# files of this machine and are left out. A file gone already is an error.
tiles_input_files <- function(responses, predictors, call) {
  inputs <- list(responses = responses, predictors = predictors)
  files <- list()
  for (argument in names(inputs)) {
    sources <- unique(terra::sources(inputs[[argument]]))
    sources <- sources[nzchar(sources) & !grepl("^(/vsi|[A-Za-z0-9_]+:)", sources)]
    for (path in sources) {
      files[[length(files) + 1L]] <- list(
        argument = argument, path = path, identity = file_identity(path)
      )
    }
  }
  check_input_files(files, call)
  files
}

# Raises an error naming the argument and the file when an input file is
# gone or is no longer the file the run started with.
check_input_files <- function(files, call) {
  for (file in files) {
    now <- file_identity(file$path)
    if (is.null(now) || is.null(file$identity)) {
      abort_input_file(file, "no longer exists", call)
    }
    if (!identical(now, file$identity)) {
      abort_input_file(file, "changed since the call started", call)
    }
  }
  invisible(files)
}

abort_input_file <- function(file, what, call) {
  rlang::abort(
    sprintf(
      paste(
        "The file \"%s\" of `%s` %s, so the tiles read from it would not",
        "fit together; nothing was written to `filename`, which keeps what",
        "it held. Leave the input files as they are until the call returns."
      ),
      file$path, file$argument, what
    ),
    class = c("quillmar_error_input_file", "quillmar_error"),
    call = call
  )
}
