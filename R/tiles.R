# Regression of rasters larger than memory: row tiles with a halo, via future.

#' Moving-window regression of rasters larger than memory, tile by tile
#'
#' Fits the same moving-window regressions as the whole-grid routine, but
#' reads the rasters in tiles of whole rows, so peak memory follows the tile
#' size rather than the raster size. Each tile is read with a halo of `radius`
#' rows above and below it (clipped at the raster's edges), regressed, trimmed
#' of its halo and written to a GeoTIFF file through terra's block writer. The
#' tiles run through the future framework: sequentially, on local worker
#' processes or on a cluster, whichever [future::plan()] is set.
#'
#' @section Layers of the result:
#' For each response layer `<response>`, in order: `<response>_intercept`,
#' one `<response>_slope_<predictor>` per predictor layer (in predictor
#' order), `<response>_r_squared` and `<response>_residual_sd`; then one
#' `n_valid` layer, the number of valid cells in each window. A valid cell is
#' one where every response and every predictor layer is finite. Where a
#' window holds fewer valid cells than a fit needs, every layer, `n_valid`
#' included, holds `NaN`; where the window has enough cells but the fit fails
#' its other conditions, `n_valid` is set and the other layers hold `NaN`.
#'
#' @section Tiles and memory:
#' A tile of `t` rows and `c` columns holds `(t + 2 * radius) * c` cells while
#' it is regressed. With one response and two predictors that costs about 350
#' bytes per cell in the process that regresses it, and about 240 bytes per
#' cell of the tile's own rows in the main process, which receives and writes
#' the results of one round of tiles (one tile per worker) at a time. Each R
#' session (the main one and every worker) also holds about 200 MB of its own.
#'
#' When `tile_rows` is `NULL`, it is chosen so that all of this fits in a
#' memory budget: the option `quillmar.tile_memory` (in bytes) when set,
#' otherwise the machine's available memory as read from `/proc/meminfo`
#' (`MemAvailable`), otherwise 2 GiB. On a cluster whose workers have less
#' memory than the main machine, set `tile_rows` or the option. GDAL's block
#' cache is held to 32 MB during the call (it would otherwise grow to 5% of
#' the machine's memory while the output is written).
#'
#' Each tile centres its grids on its own means before the window sums are
#' formed, so results agree with a whole-raster call to within rounding (and
#' `n_valid` exactly). The halo is recomputed by both neighbouring tiles, so
#' tiles much shorter than `2 * radius` rows waste time; prefer tiles of many
#' rows.
#'
#' @section Workers:
#' Workers open the input files themselves: a file-backed layer travels as its
#' file name and band; of an in-memory layer, the main process sends each tile
#' the rows it needs. Workers on other machines therefore need the input files
#' under the same paths (for example on a shared file system) and this
#' package and terra installed. The main process writes the output, so only it
#' needs to reach `filename`. Each worker regresses its tile on `n_threads`
#' threads; with local worker processes keep `workers * n_threads` at or below
#' the number of cores.
#'
#' Progress is reported through [progressr::progressor()], one step per tile;
#' wrap the call in [progressr::with_progress()] or set
#' `progressr::handlers(global = TRUE)` to see it.
#'
#' @param responses Response grids: a `terra::SpatRaster` with one layer per
#'   response, or the paths of raster files that terra can read (all of their
#'   layers are used). Output layer names start with these layer names.
#' @param predictors Predictor grids, as for `responses`, with the same
#'   geometry (extent, rows and columns, resolution and CRS).
#' @param filename Path of the GeoTIFF file to write.
#' @inheritParams window_regression
#' @param n_threads Number of threads each process uses to regress a tile (a
#'   single non-negative whole number; 0 is OpenMP's default, as in
#'   [window_regression()]). The default, 1, differs from that of
#'   [window_regression()] on purpose: tiles usually run on several worker
#'   processes at once, and a thread team per worker sized to every core
#'   would put several threads on each core.
#' @param tile_rows Number of raster rows per tile (a single positive whole
#'   number), or `NULL` to choose it from the memory budget (see "Tiles and
#'   memory").
#' @param ... Further arguments for [terra::writeStart()], such as `datatype`
#'   (default `"FLT8S"`, double precision) or `gdal` creation options (the
#'   default is no compression; `gdal = c("COMPRESS=DEFLATE", "PREDICTOR=3")`
#'   compresses floating-point layers at some cost in time).
#'
#' @return A `terra::SpatRaster` backed by `filename`, with the geometry of
#'   the input rasters and the layers described above. If the call fails or
#'   is interrupted, the partly written file is removed.
#' @seealso [future::plan()] to choose where tiles run,
#'   [progressr::handlers()] to choose how progress is shown.
#' @export
#' @examplesIf all(quillmar:::tiles_packages_installed())
#' elevation <- terra::rast(datasets::volcano)
#' east <- terra::init(elevation, "x")
#' north <- terra::init(elevation, "y")
#' predictors <- c(east, north)
#' names(elevation) <- "elevation"
#' names(predictors) <- c("east", "north")
#' out <- window_regression_tiles(
#'   elevation, predictors, tempfile(fileext = ".tif"),
#'   radius = 2, tile_rows = 20
#' )
#' names(out)
#'
#' # The same on two local worker processes.
#' \donttest{
#' old_plan <- future::plan(future::multisession, workers = 2)
#' out <- window_regression_tiles(
#'   elevation, predictors, tempfile(fileext = ".tif"),
#'   radius = 2, tile_rows = 20
#' )
#' future::plan(old_plan)
#' }
window_regression_tiles <- function(responses, predictors, filename,
                                    radius = 1, min_residual_df = 1,
                                    min_variance = 0, n_threads = 1,
                                    tile_rows = NULL, overwrite = FALSE, ...) {
  call <- rlang::current_env()
  tiles_require_packages(call)
  fit_settings <- check_settings(
    radius, min_residual_df, min_variance, n_threads, call
  )
  radius <- fit_settings$radius
  if (!is.null(tile_rows)) {
    tile_rows <- check_whole_number(tile_rows, "tile_rows", call, positive = TRUE)
  }
  overwrite <- check_flag(overwrite, "overwrite", call)
  tiles_check_filename(filename, overwrite, call)
  responses <- tiles_as_raster(responses, "responses", call)
  predictors <- tiles_as_raster(predictors, "predictors", call)
  check_same_geometry(responses, predictors, call)
  tiles_check_not_input(filename, list(responses, predictors), call)
  layer_names <- result_layer_names(names(responses), names(predictors))

  n_rows <- terra::nrow(responses)
  n_cols <- terra::ncol(responses)
  n_workers <- tiles_worker_count()
  if (is.null(tile_rows)) {
    tile_rows <- tiles_default_rows(
      n_cols, terra::nlyr(responses), terra::nlyr(predictors), radius,
      tiles_memory_budget(), n_workers
    )
  }
  tiles <- tiles_rows_plan(n_rows, tile_rows)

  settings <- c(
    list(n_rows = n_rows, n_cols = n_cols, call = sys.call()[1]),
    fit_settings
  )
  response_spec <- tiles_layer_spec(responses)
  predictor_spec <- tiles_layer_spec(predictors)

  tiles_with_gdal_cache(tiles_write(
    responses, layer_names, filename, overwrite, tiles, response_spec,
    predictor_spec, settings, n_workers, ...
  ))
}

# Runs the tiles round by round and writes each round's results before the
# next starts.
tiles_write <- function(responses, layer_names, filename, overwrite, tiles,
                        response_spec, predictor_spec, settings, n_workers,
                        ...) {
  output <- terra::rast(responses, nlyrs = length(layer_names))
  names(output) <- layer_names
  write_args <- utils::modifyList(list(datatype = "FLT8S"), list(...))
  # terra compresses with LZW unless told otherwise, which makes noisy
  # doubles larger, not smaller, and costs the main process time while the
  # workers wait.
  if (!any(grepl("^COMPRESS=", toupper(write_args$gdal)))) {
    write_args$gdal <- c(write_args$gdal, "COMPRESS=NONE")
  }
  do.call(terra::writeStart, c(
    list(output, filename, overwrite = overwrite, filetype = "GTiff"),
    write_args
  ))
  finished <- FALSE
  on.exit(if (!finished) {
    try(terra::writeStop(output), silent = TRUE)
    unlink(filename)
  })

  # One round holds one tile per worker, so the main process keeps at most
  # that many trimmed results before writing them.
  progress <- progressr::progressor(steps = length(tiles))
  rounds <- split(tiles, ceiling(seq_along(tiles) / n_workers))
  for (round in rounds) {
    round <- lapply(round, tiles_attach_layers,
      responses = response_spec, predictors = predictor_spec,
      settings = settings
    )
    # No tile draws random numbers (terra's start-up on a worker does, hence
    # no RNG check).
    values <- future.apply::future_lapply(
      round, tile_task,
      settings = settings, progress = progress,
      future.seed = NULL, future.scheduling = Inf
    )
    for (i in seq_along(round)) {
      terra::writeValues(output, values[[i]], round[[i]]$row, round[[i]]$n_rows)
      values[i] <- list(NULL)
    }
    # A full collection between rounds keeps the garbage of one round from
    # adding to the peak of the next, where there is enough of it to matter.
    n_written <- sum(vapply(round, function(tile) tile$n_rows, numeric(1)))
    rm(values, round)
    written_bytes <- n_written * settings$n_cols * 8 * length(layer_names)
    if (written_bytes > tiles_collect_bytes) {
      gc(verbose = FALSE)
    }
  }
  output <- terra::writeStop(output)
  finished <- TRUE
  output
}

# What each future runs. Handed a function of this package, future would
# search its body and ship every function it calls with every round; this
# stub, outside the namespace, loads the namespace on the worker and finds
# them there (without attaching the package to anyone's search path).
tile_task <- function(tile, settings, progress) {
  asNamespace("quillmar")$regress_tile(tile, settings, progress)
}
environment(tile_task) <- baseenv()

# Regresses one tile, read with its halo, and returns the trimmed outputs as
# a matrix of cells (row by row, as terra orders them) by output layers. Runs
# on a worker: everything it needs arrives as arguments.
regress_tile <- function(tile, settings, progress = NULL) {
  # Whatever the previous tile left is garbage by now; collecting it first
  # keeps the peak at one tile. A full collection costs about 0.1 s, so only
  # tiles large enough for the garbage to matter pay for it.
  n_inputs <- length(tile$responses) + length(tile$predictors)
  input_bytes <- (tile$last - tile$first + 1) * settings$n_cols * 8 * n_inputs
  if (input_bytes > tiles_collect_bytes) {
    gc(verbose = FALSE)
  }
  values <- tiles_with_gdal_cache(tiles_regress(tile, settings))
  if (!is.null(progress)) {
    progress()
  }
  values
}

tiles_regress <- function(tile, settings) {
  n_read <- tile$last - tile$first + 1
  response_grids <- lapply(
    tile$responses, tiles_read_grid, tile$first, n_read, settings$n_cols
  )
  predictor_grids <- lapply(
    tile$predictors, tiles_read_grid, tile$first, n_read, settings$n_cols
  )
  keep <- tile$row - tile$first + seq_len(tile$n_rows)

  fit <- fit_grids(
    response_grids, predictor_grids, settings, settings$call,
    if_empty = "nan"
  )
  rm(response_grids, predictor_grids)
  tiles_trimmed_values(fit, keep)
}

# The rows a tile reads (its own and the halo, clipped at the raster's
# edges) and its layers as a worker can read them: file layers stay file
# names, in-memory layers travel as the matrix of those rows.
tiles_attach_layers <- function(tile, responses, predictors, settings) {
  tile$first <- max(1, tile$row - settings$radius)
  tile$last <- min(
    settings$n_rows, tile$row + tile$n_rows - 1 + settings$radius
  )
  n_read <- tile$last - tile$first + 1
  inline <- function(layer) {
    if (is.null(layer$raster)) {
      return(layer)
    }
    list(grid = tiles_read_grid(layer, tile$first, n_read, settings$n_cols))
  }
  tile$responses <- lapply(responses, inline)
  tile$predictors <- lapply(predictors, inline)
  tile
}

# Raster rows of one layer as a matrix, raster row i in matrix row i (terra
# returns the cells of a row block row by row).
tiles_read_grid <- function(layer, first_row, n_rows, n_cols) {
  if (!is.null(layer$grid)) {
    return(layer$grid)
  }
  raster <- if (is.null(layer$raster)) {
    terra::rast(layer$file, lyrs = layer$band)
  } else {
    layer$raster
  }
  terra::readStart(raster)
  on.exit(terra::readStop(raster))
  cells <- terra::readValues(
    raster, row = first_row, nrows = n_rows, col = 1, ncols = n_cols
  )
  matrix(cells, nrow = n_rows, ncol = n_cols, byrow = TRUE)
}

# Output grids in layer order, trimmed to the tile's own rows and laid out
# cell by cell in terra's row-by-row order.
tiles_trimmed_values <- function(fit, keep) {
  grids <- result_grids_in_layer_order(fit)
  n_cells <- length(keep) * ncol(fit$n_valid)
  values <- matrix(NA_real_, nrow = n_cells, ncol = length(grids))
  for (i in seq_along(grids)) {
    values[, i] <- t(grids[[i]][keep, , drop = FALSE])
  }
  values
}

# How each layer is read: the file and band of a file-backed layer, which a
# worker opens itself, or the layer itself when it is held in memory (a
# SpatRaster holds a pointer that does not survive serialisation, so the main
# process reads a tile's rows of it before sending the tile).
tiles_layer_spec <- function(raster) {
  sources <- terra::sources(raster, bands = TRUE)
  lapply(seq_len(terra::nlyr(raster)), function(i) {
    if (nzchar(sources$source[[i]])) {
      list(file = sources$source[[i]], band = sources$bands[[i]])
    } else {
      list(raster = raster[[i]])
    }
  })
}

# Tiles of `tile_rows` rows from the top (terra's row 1 is the northern
# edge); the last one takes what remains.
tiles_rows_plan <- function(n_rows, tile_rows) {
  starts <- seq(1, n_rows, by = tile_rows)
  lapply(starts, function(row) {
    list(row = row, n_rows = min(tile_rows, n_rows - row + 1))
  })
}

# Bytes per cell of a tile (halo included) in the process that regresses
# it: the native routine's summed-area tables (a hi/lo pair of doubles per
# moment, N moments) and output grids plus its copies of the inputs, and on
# the R side the values read, the input matrices, the returned output grids
# and the trimmed result.
tiles_bytes_per_cell <- function(n_responses, n_predictors) {
  p <- n_predictors
  m <- n_responses
  n_moments <- 1 + p + p * (p + 1) / 2 + m * (p + 2)
  n_inputs <- m + p
  n_outputs <- m * (p + 3) + 1
  native <- 16 * n_moments + 8 * (n_outputs + 1 + n_inputs)
  r_side <- 8 * (2 * n_inputs + 2 * n_outputs)
  native + r_side
}

# Bytes per cell of a tile's result in the main process, which holds about
# five copies of it while receiving and writing it (the serialised and the
# restored result, future's copy, terra's copy and GDAL's block cache).
tiles_result_bytes_per_cell <- function(n_responses, n_predictors) {
  5 * 8 * (n_responses * (n_predictors + 3) + 1)
}

# What an R session with this package and terra (GDAL, PROJ) loaded holds
# before it regresses anything, and the cap on GDAL's block cache, which
# otherwise grows to 5% of the machine's memory as the output is written.
tiles_session_bytes <- 200 * 1024^2
tiles_gdal_cache_mb <- 32

# Garbage from a tile or a round of this size or more is collected at once.
tiles_collect_bytes <- 16 * 1024^2

# Rows per tile such that the tiles of one round and their results in the
# main process fit in `budget` bytes, with the main process and each worker
# holding one R session each. At least a quarter of the budget goes to tiles.
tiles_default_rows <- function(n_cols, n_responses, n_predictors, radius,
                               budget, n_workers = 1) {
  bytes_per_cell <- tiles_bytes_per_cell(n_responses, n_predictors) +
    tiles_result_bytes_per_cell(n_responses, n_predictors)
  tile_budget <- max(
    budget - (n_workers + 1) * tiles_session_bytes, budget / 4
  ) / n_workers
  rows <- floor(tile_budget / (bytes_per_cell * n_cols)) - 2 * radius
  as.integer(max(1, min(rows, .Machine$integer.max)))
}

# Runs `code` with GDAL's block cache capped, restoring the size after.
tiles_with_gdal_cache <- function(code) {
  old <- terra::gdalCache()
  if (old > tiles_gdal_cache_mb) {
    terra::gdalCache(tiles_gdal_cache_mb)
    on.exit(terra::gdalCache(old))
  }
  code
}

tiles_memory_budget <- function() {
  budget <- getOption("quillmar.tile_memory")
  if (!is.null(budget)) {
    return(as.double(budget))
  }
  available <- tiles_available_memory()
  if (is.na(available)) 2 * 1024^3 else available
}

# MemAvailable from /proc/meminfo in bytes, NA where the file or the line is
# missing (not Linux, or a kernel older than 3.14).
tiles_available_memory <- function(meminfo = "/proc/meminfo") {
  if (!file.exists(meminfo)) {
    return(NA_real_)
  }
  lines <- readLines(meminfo, warn = FALSE)
  line <- grep("^MemAvailable:", lines, value = TRUE)
  if (length(line) != 1) {
    return(NA_real_)
  }
  kib <- suppressWarnings(as.double(gsub("[^0-9]", "", line)))
  if (is.na(kib) || kib <= 0) NA_real_ else kib * 1024
}

# Workers of the current plan; a backend without a fixed number (a job
# scheduler) still gets rounds of a bounded size.
tiles_worker_count <- function() {
  workers <- future::nbrOfWorkers()
  if (!is.finite(workers)) {
    workers <- 16
  }
  max(1L, as.integer(workers))
}

tiles_packages <- c("terra", "future", "future.apply", "progressr")

tiles_packages_installed <- function(packages = tiles_packages) {
  vapply(packages, requireNamespace, logical(1), quietly = TRUE)
}

tiles_require_packages <- function(call, packages = tiles_packages) {
  missing <- packages[!tiles_packages_installed(packages)]
  if (length(missing) > 0) {
    abort_argument(
      sprintf(
        "window_regression_tiles() needs %s; install %s with install.packages(c(%s)).",
        paste(missing, collapse = ", "),
        if (length(missing) > 1) "them" else "it",
        paste0("\"", missing, "\"", collapse = ", ")
      ),
      call,
      class = "quillmar_error_missing_package"
    )
  }
}

# Inputs are SpatRasters or paths of raster files, opened here as one raster.
tiles_as_raster <- function(x, arg, call) {
  if (is.character(x) && length(x) > 0 && !anyNA(x)) {
    absent <- x[!file.exists(x)]
    if (length(absent) > 0) {
      abort_argument(
        sprintf(
          "`%s` names files that do not exist: %s.", arg, quote_names(absent)
        ),
        call
      )
    }
    x <- tryCatch(terra::rast(x), error = function(e) {
      abort_argument(
        sprintf(
          "`%s` could not be opened as one raster: %s", arg, conditionMessage(e)
        ),
        call
      )
    })
  } else if (!inherits(x, "SpatRaster")) {
    abort_argument(
      sprintf(
        "`%s` must be a terra SpatRaster or the paths of raster files, not %s.",
        arg, describe_value(x)
      ),
      call
    )
  }
  check_raster(x, arg, call)
}

# Unlike window_regression(), which can keep its result in memory, the tiles
# are always written to a file.
tiles_check_filename <- function(filename, overwrite, call) {
  filename <- check_filename(filename, call)
  if (!nzchar(filename)) {
    abort_argument(
      "`filename` must name the file to write, not \"\".", call
    )
  }
  check_output_file(filename, overwrite, call)
}

# Replacing an input while its tiles are still to be read would destroy it.
tiles_check_not_input <- function(filename, inputs, call) {
  if (!file.exists(filename)) {
    return(invisible(filename))
  }
  sources <- unlist(lapply(inputs, terra::sources))
  sources <- sources[nzchar(sources) & file.exists(sources)]
  if (normalizePath(filename) %in% normalizePath(sources)) {
    abort_argument("`filename` must not be one of the input files.", call)
  }
  invisible(filename)
}
