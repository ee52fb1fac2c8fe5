# Output files on a full disk and under an interrupt: for both exported
# functions, a result larger than the free space of a small file system ends
# in an error of class quillmar_error_write with no file at the target (or
# the old file intact with overwrite = TRUE) and no temporary file left; an
# interrupt while the result is being written leaves the same. Prints a table.
# Arguments: a folder on a small file system (a few MB free), a work folder
# on a large one. Environment: R_LIBS with the normal build.
args <- commandArgs(trailingOnly = TRUE)
small <- args[[1]]
work <- args[[2]]
suppressPackageStartupMessages(library(quillmar))
future::plan(future::sequential)

# A result of about 15 MB: 300 x 400 cells, 2 predictors, 1 response, six
# layers of doubles.
set.seed(1)
grid <- function() matrix(rnorm(300 * 400), 300)
raster_of <- function(grids) {
  layers <- lapply(grids, function(g) terra::rast(g, crs = "EPSG:32633"))
  r <- do.call(c, unname(layers))
  names(r) <- names(grids)
  r
}
responses <- raster_of(list(y = grid()))
predictors <- raster_of(list(a = grid(), b = grid()))

writers <- list(
  window_regression = function(filename, overwrite) {
    window_regression(responses, predictors, radius = 2, n_threads = 1,
                      filename = filename, overwrite = overwrite)
  },
  window_regression_tiles = function(filename, overwrite) {
    window_regression_tiles(responses, predictors, filename, radius = 2,
                            tile_rows = 50, overwrite = overwrite)
  },
  window_predict = function(filename, overwrite) {
    window_predict(in_memory_fit, predictors, filename = filename,
                   overwrite = overwrite, interval = "prediction")
  }
)
in_memory_fit <- window_regression(responses, predictors, radius = 2,
                                   n_threads = 1, leverage = TRUE)

# Files of this process open on `dir` (deleted ones too).
open_on <- function(dir) {
  links <- vapply(list.files("/proc/self/fd", full.names = TRUE), function(fd) {
    tryCatch(Sys.readlink(fd), error = function(e) "")
  }, "")
  sum(startsWith(links, normalizePath(dir)), na.rm = TRUE)
}

files_in <- function(dir) sort(list.files(dir, all.files = TRUE, no.. = TRUE))
old_file <- function(path) {
  terra::writeRaster(terra::rast(matrix(1:6, 2)), path, overwrite = TRUE)
  unname(tools::md5sum(path))
}

rows <- list()
for (writer in names(writers)) {
  for (overwrite in c(FALSE, TRUE)) {
    unlink(file.path(small, files_in(small)))
    target <- file.path(small, "fit.tif")
    old <- if (overwrite) old_file(target)
    outcome <- tryCatch(
      {
        writers[[writer]](target, overwrite)
        "returned normally"
      },
      quillmar_error_write = function(e) "quillmar_error_write",
      error = function(e) paste("other error:", conditionMessage(e))
    )
    left <- files_in(small)
    target_ok <- if (overwrite) {
      identical(left, "fit.tif") && identical(unname(tools::md5sum(target)), old)
    } else {
      length(left) == 0
    }
    rows[[length(rows) + 1]] <- data.frame(
      case = sprintf("%s, full disk, overwrite = %s", writer, overwrite),
      ending = outcome,
      files_left = if (length(left)) paste(left, collapse = " ") else "(none)",
      ok = if (outcome == "quillmar_error_write" && target_ok) "yes" else "NO"
    )
  }
}

# Every writer closes what it opened on every path: after 26 failures of
# each, no file of the small volume is open and no R connection is left, so
# the volume unmounts (full-disk.sh unmounts it without forcing).
connections <- nrow(showConnections(all = TRUE))
for (writer in names(writers)) {
  unlink(file.path(small, files_in(small)))
  endings <- vapply(1:26, function(i) {
    tryCatch({
      writers[[writer]](file.path(small, "fit.tif"), TRUE)
      "returned normally"
    }, quillmar_error_write = function(e) "quillmar_error_write",
    error = function(e) paste("other error:", conditionMessage(e)))
  }, "")
  open <- open_on(small)
  left <- files_in(small)
  rows[[length(rows) + 1]] <- data.frame(
    case = sprintf("%s, 26 failures on a full disk: %d files open on it, %d R connections more",
                   writer, open, nrow(showConnections(all = TRUE)) - connections),
    ending = paste(unique(endings), collapse = "; "),
    files_left = if (length(left)) paste(left, collapse = " ") else "(none)",
    ok = if (all(endings == "quillmar_error_write") && open == 0 && length(left) == 0 &&
             nrow(showConnections(all = TRUE)) == connections) "yes" else "NO"
  )
}

# Interrupt while writing: a child process writes a large tiled result; the
# signal goes when its temporary file appears, that is during the writing.
for (overwrite in c(FALSE, TRUE)) {
  dir <- file.path(work, paste0("interrupt-", overwrite))
  dir.create(dir, showWarnings = FALSE)
  unlink(file.path(dir, files_in(dir)))
  target <- file.path(dir, "fit.tif")
  old <- if (overwrite) old_file(target)
  child <- file.path(work, "interrupt-child.R")
  writeLines(c(
    "suppressPackageStartupMessages(library(quillmar)); future::plan(future::sequential)",
    "set.seed(1); g <- function() terra::rast(matrix(rnorm(2000 * 500), 2000), crs = 'EPSG:32633')",
    "y <- g(); names(y) <- 'y'; x <- c(g(), g()); names(x) <- c('a', 'b')",
    sprintf("outcome <- tryCatch({window_regression_tiles(y, x, %s, radius = 3, tile_rows = 20, overwrite = %s); 'returned normally'},",
            deparse(target), overwrite),
    "  interrupt = function(e) 'interrupt', error = function(e) conditionMessage(e))",
    sprintf("writeLines(outcome, %s)", deparse(file.path(work, "interrupt-outcome")))
  ), child)
  unlink(file.path(work, "interrupt-outcome"))
  process <- callr::rscript_process$new(callr::rscript_process_options(script = child))
  deadline <- Sys.time() + 120
  writing <- FALSE
  while (Sys.time() < deadline && process$is_alive()) {
    if (length(grep("quillmar-", files_in(dir))) > 0) {
      writing <- TRUE
      break
    }
    Sys.sleep(0.02)
  }
  # The probe file of the path check is named alike; wait for the result's
  # own file, written after the first round of tiles.
  Sys.sleep(1)
  if (writing) process$interrupt()
  process$wait(120000)
  process$kill()
  outcome <- if (file.exists(file.path(work, "interrupt-outcome"))) {
    readLines(file.path(work, "interrupt-outcome"))
  } else {
    "no outcome"
  }
  left <- files_in(dir)
  target_ok <- if (overwrite) {
    identical(left, "fit.tif") && identical(unname(tools::md5sum(target)), old)
  } else {
    length(left) == 0
  }
  rows[[length(rows) + 1]] <- data.frame(
    case = sprintf("window_regression_tiles, interrupt while writing, overwrite = %s", overwrite),
    ending = outcome,
    files_left = if (length(left)) paste(left, collapse = " ") else "(none)",
    ok = if (identical(outcome, "interrupt") && target_ok) "yes" else "NO"
  )
}

table <- do.call(rbind, rows)
print(table, row.names = FALSE, right = FALSE)
if (any(table$ok != "yes")) quit(status = 1)
