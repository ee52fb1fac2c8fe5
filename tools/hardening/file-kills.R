# Result files under SIGKILL and a second writer. Part 1: writes of a
# radius-4 fit over a radius-2 one, killed from outside at random moments,
# for formats of one file (GeoTIFF), of several (ENVI: data, header,
# .aux.xml) and a kept virtual raster with its tiles; after each kill the
# target must be the old fit, the new one or absent (never values under
# another fit's record), and the next write of the target must remove what
# the killed one left. Part 2: two R sessions writing one .vrt target 75 times
# each; after every return the target must name only tiles that exist.
# Prints a table. Argument: a work folder. Environment: R_LIBS with the
# normal build.
args <- commandArgs(trailingOnly = TRUE)
work <- args[[1]]
dir.create(work, showWarnings = FALSE, recursive = TRUE)
kills <- as.integer(if (length(args) > 1) args[[2]] else 20)
suppressPackageStartupMessages(library(quillmar))

write_fit <- function(path, radius, overwrite, marker = NULL) {
  set.seed(1)
  layer <- function() terra::rast(matrix(rnorm(300 * 400), 300), crs = "EPSG:32633")
  responses <- layer()
  names(responses) <- "y"
  predictors <- c(layer(), layer())
  names(predictors) <- c("a", "b")
  # The package is loaded and the grids made: the write starts now.
  if (!is.null(marker)) file.create(marker)
  quillmar::window_regression(responses, predictors, radius = radius,
    n_threads = 1, filename = path, overwrite = overwrite)
  invisible(TRUE)
}

# A writer of the radius-4 fit in a child process, started and waited for
# until its write begins.
start_writer <- function(target) {
  marker <- tempfile()
  writer <- callr::r_bg(write_fit, list(target, 4, TRUE, marker))
  while (!file.exists(marker) && writer$is_alive()) Sys.sleep(0.005)
  unlink(marker)
  writer
}

# Bytes of the files in `dir` that carry a write's token, but for the tiles
# the target names.
leftover_bytes <- function(dir, target) {
  files <- list.files(dir, all.files = TRUE, no.. = TRUE, recursive = TRUE,
    full.names = TRUE)
  left <- files[grepl("quillmar-", files, fixed = TRUE)]
  if (tools::file_ext(target) == "vrt") {
    named <- quillmar:::vrt_tile_files(target, sub("\\.vrt$", "-tiles", target))
    left <- left[!quillmar:::same_files(left, named)]
  }
  sum(file.size(left))
}

reference <- lapply(c(`2` = 2, `4` = 4), function(radius) {
  path <- tempfile(fileext = ".tif")
  write_fit(path, radius, FALSE)
  terra::values(terra::rast(path)[[1]], mat = FALSE)
})

rows <- list()
for (file in c("fit.tif", "fit.envi", "fit.vrt")) {
  dir <- file.path(work, paste0("kills-", tools::file_ext(file)))
  unlink(dir, recursive = TRUE)
  dir.create(dir, recursive = TRUE)
  target <- file.path(dir, file)
  # The write's time, the median of three (a loaded machine varies).
  span <- stats::median(vapply(1:3, function(i) {
    writer <- start_writer(target)
    started <- Sys.time()
    writer$wait()
    as.double(Sys.time() - started, units = "secs")
  }, numeric(1)))
  outcomes <- c(old = 0, new = 0, absent = 0, unsound = 0)
  left <- 0
  removed <- TRUE
  for (i in seq_len(kills + 1)) {
    # The old fit, written beside what the last kill left: that must go.
    callr::r(write_fit, list(target, 2, TRUE))
    removed <- removed && leftover_bytes(dir, target) == 0
    if (i > kills) break
    writer <- start_writer(target)
    # Half the kills anywhere in the write, half about its end, where the
    # commit's renames are.
    Sys.sleep(span * if (i %% 2 == 0) stats::runif(1) else stats::runif(1, 0.8, 1.5))
    writer$kill()
    read <- tryCatch(
      suppressWarnings(as_window_fit(terra::rast(target))),
      error = function(e) NULL
    )
    if (is.null(read)) {
      outcomes[["absent"]] <- outcomes[["absent"]] + 1
    } else {
      radius <- as.character(read@settings$radius)
      values <- terra::values(read[[1]], mat = FALSE)
      believed <- radius %in% names(reference) &&
        isTRUE(all.equal(values, reference[[radius]]))
      kind <- if (!believed) "unsound" else if (radius == "2") "old" else "new"
      outcomes[[kind]] <- outcomes[[kind]] + 1
    }
    left <- max(left, leftover_bytes(dir, target))
  }
  rows[[length(rows) + 1]] <- data.frame(
    format = file, kills = kills, old = outcomes[["old"]],
    new = outcomes[["new"]], absent = outcomes[["absent"]],
    unsound = outcomes[["unsound"]], write_s = round(span, 2),
    most_left_MB = round(left / 1e6, 1), leftovers_removed = removed
  )
}
cat("Part 1: writes killed at random moments\n")
print(do.call(rbind, rows), row.names = FALSE)

dir <- file.path(work, "two-writers")
unlink(dir, recursive = TRUE)
dir.create(dir)
target <- file.path(dir, "fit.vrt")
writer <- function(target, n) {
  set.seed(2)
  layer <- function() terra::rast(matrix(rnorm(60 * 50), 60), crs = "EPSG:32633")
  responses <- layer()
  names(responses) <- "y"
  predictors <- c(layer(), layer())
  names(predictors) <- c("a", "b")
  tiles <- sub("\\.vrt$", "-tiles", target)
  broken <- 0
  for (i in seq_len(n)) {
    quillmar::window_regression(responses, predictors, radius = 1 + i %% 3,
      n_threads = 1, filename = target, overwrite = TRUE)
    named <- quillmar:::vrt_tile_files(target, tiles)
    missing <- !all(file.exists(named))
    broken <- broken +
      (missing && identical(named, quillmar:::vrt_tile_files(target, tiles)))
  }
  broken
}
sessions <- lapply(1:2, function(i) callr::r_bg(writer, list(target, 75)))
for (session in sessions) session$wait()
broken <- sum(vapply(sessions, function(s) s$get_result(), numeric(1)))
readable <- !is.null(tryCatch(terra::values(terra::rast(target)),
  error = function(e) NULL))
cat("\nPart 2: two sessions, 150 returns in all\n")
print(data.frame(returns = 150, target_naming_missing_tiles = broken,
  final_file_reads = readable), row.names = FALSE)

kills_table <- do.call(rbind, rows)
sound <- all(kills_table$unsound == 0) && all(kills_table$leftovers_removed) &&
  broken == 0 && readable
if (!sound) quit(status = 1)
