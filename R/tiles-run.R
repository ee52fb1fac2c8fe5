# window_regression_tiles(): rasters larger than memory, tile by tile, and the
# run that hands each tile to a worker and its result to the file.

#' Moving-window regression of rasters larger than memory, tile by tile
#'
#' Fits the same moving-window regressions as the whole-grid routine, but
#' reads the rasters in tiles of whole rows, so peak memory follows the tile
#' size rather than the raster size. Each tile is read with a halo of `radius`
#' rows above and below it (clipped at the raster's edges), regressed, trimmed
#' of its halo and written to `filename` through terra's block writer. The
#' tiles run through the future framework: sequentially, on local worker
#' processes or on a cluster, whichever [future::plan()] is set.
#'
#' @section Layers of the result:
#' For each response layer `<response>`, in order: `<response>_intercept`,
#' one `<response>_slope_<predictor>` per predictor layer (in predictor
#' order), `<response>_r_squared` and `<response>_residual_sd` (with
#' `inference = TRUE` then `<response>_std_error_<predictor>`,
#' `<response>_t_value_<predictor>` and `<response>_p_value_<predictor>` for
#' each predictor); with inference `vif_<predictor>` for each predictor;
#' with `leverage = TRUE` a `leverage` layer; then one `n_valid` layer, the number of valid cells in each window. A valid cell is
#' one where every response and every predictor layer is finite. Where a
#' window holds fewer valid cells than a fit needs, every layer, `n_valid`
#' included, holds `NaN`; where the window has enough cells but the fit fails
#' its other conditions, `n_valid` is set and the other layers hold `NaN`.
#' As in [window_regression()], rasters without a single valid cell are an
#' error of class `quillmar_error_no_finite_cells`, and no file is written;
#' the tiled path finds that out once it has read every tile.
#'
#' @section Tiles and memory:
#' A tile of `t` rows and `c` columns holds `(t + 2 * radius) * c` cells while
#' it is regressed. With one response and two predictors the regression
#' peaks at about 270 bytes per cell in the process that runs it, as a
#' whole-grid call of that size does (the tile planner budgets more, for the
#' values read and returned). Each worker regresses one tile at a time and,
#' where it can, writes the tile's rows into the output file itself (see
#' "Workers"). Otherwise the results travel to the main process, which
#' writes them in tile order, each as soon as it is back, and holds about
#' 240 bytes per cell of a tile's own rows for the result it writes; the
#' results of the other tiles in flight wait with their workers (or in the
#' backend's files) for their turn, but a backend may hand them over early,
#' so the budget counts one result per worker in the main process. On the
#' sequential plan the next tile is regressed only once the current result
#' is written.
#'
#' When `tile_rows` is `NULL`, it is chosen so that all of this fits in a
#' memory budget (with `inference = TRUE`, tiles are shorter by the share of
#' the layers it adds): the option `quillmar.tile_memory` (in bytes) when set,
#' otherwise the machine's free memory as [terra::free_RAM()] reports it (on
#' Linux, memory not even used as page cache), otherwise 2 GiB. The budget
#' bounds what the run adds, in the main process and its local workers
#' together, to the fixed size of their R sessions: each R session with
#' this package and terra loaded holds about 240 MB of its own (measured on
#' Linux with R 4.2 and terra 1.7, as the resident memory of a worker that
#' has regressed a tile), whatever the tiles. The whole run on this machine
#' therefore holds about `(1 + local workers) * 240 MB` plus the budget.
#' Where the sessions alone hold more than the budget, a warning of class
#' `quillmar_warning_memory_budget` says so and what to set. The tiles are
#' then made about equal in cells, as many as the budget needs and, with
#' several workers, at least two per worker, so that no worker waits idle
#' for another's last tile. In a container with a memory limit, or on a
#' cluster whose workers have less memory than the main machine, set
#' `tile_rows` or the option. GDAL's block cache is held to 32 MB during the
#' call (it would otherwise grow to 5% of the machine's memory while the
#' output is written).
#'
#' Workers open the input files by path for every tile, so the input files
#' must stay as they are until the call returns: each file's size, times
#' and first bytes are recorded when the call starts and checked before
#' every tile and before the result replaces `filename`; a file removed or
#' replaced meanwhile is an error of class `quillmar_error_input_file` that
#' names the argument and the file, and `filename` keeps what it held.
#'
#' A worker process that stops during the call (killed, out of memory, its
#' node gone) ends it with an error of class `quillmar_error_worker`, and
#' `filename` keeps what it held. A persistent plan (multisession, cluster)
#' keeps its dead worker, so later calls raise that error again until the
#' plan is set again with [future::plan()].
#'
#' Each tile centres its grids on its own means before the window sums are
#' formed, so results agree with a whole-raster call to within rounding (and
#' `n_valid` exactly). The halo is recomputed by both neighbouring tiles, so
#' tiles much shorter than `2 * radius` rows waste time; prefer tiles of many
#' rows.
#'
#' @section Options of the fit:
#' The fit takes the options of [window_regression()]: a formula in
#' `responses` with its grids in `data`, the thresholds `min_residual_df`
#' and `min_variance`, `inference` with `p_adjust`, and `leverage` and
#' `na.policy` (these two after `...`, so given by name), with the same
#' layers in the same order as a `SpatRaster` call of [window_regression()]
#' gives, and the same warnings (see "Calls that cannot give what was
#' meant" there). Each tile centres its grids on its own means, so the values agree
#' with the whole-raster call to within the rounding of the window sums:
#' `n_valid` and which cells are fitted are the same, and every other value
#' differs by at most `1e-9` of its size (absolutely, for values below 1
#' such as p-values), the tolerance the package's tests hold it to. Measured
#' on a 400 x 300 raster at radius 3 with inference and `p_adjust = "BH"`,
#' the largest difference was below `5e-13`; windows whose predictors are
#' nearly collinear amplify rounding, there as in any least-squares fit.
#'
#' An adjustment of `p_adjust` other than `"none"` runs over every cell of
#' the raster that has a p-value, as in the whole-raster call: the tiles
#' write the fit with its p-values unadjusted beside `filename`, then each
#' p-value layer is read whole, adjusted and kept in a file of its own, and
#' the result is written from these. That holds one p-value layer in memory
#' at a time, about 80 bytes per cell of the raster; where that exceeds the
#' memory budget (see "Tiles and memory") the call is refused, before any
#' tile is read, with an error of class `quillmar_error_memory`. The disk
#' needs room for the result twice, and once more for the p-values.
#'
#' `p_adjust = "enp"` is exact in the same way: each tile sums the
#' leverages of its own valid fitted cells (those below `1 - 1e-9`), the
#' sums are added over the tiles into the `enp` of the whole raster, and
#' the second pass multiplies every p-value by `enp / (p + 1)`, capped at 1
#' (see "Inference" in [window_regression()]). Summed tile by tile, `enp`
#' differs from the whole-raster sum only by rounding.
#'
#' The record of the fit (its settings, the number of valid cells, the
#' share of steep slopes that `print()` hints at) is gathered from the
#' tiles too; the share of steep slopes needs the standard deviation of
#' every input layer, found in one pass over the inputs before the tiles.
#'
#' @section Workers:
#' Workers open the input files themselves: a file-backed layer travels as its
#' file name and band; of an in-memory layer, the main process sends each tile
#' the rows it needs. Workers on other machines therefore need the input files
#' under the same paths (for example on a shared file system) and this
#' package and terra installed.
#'
#' The main process creates the output file, under a temporary name beside
#' `filename`. When it is an uncompressed GeoTIFF (the default for a `.tif`
#' or `.tiff` name; `datatype` `"FLT8S"` or `"FLT4S"`, no `gdal` options
#' but `BIGTIFF`), GDAL lays out and fills the whole file at once, so that a
#' full disk shows before any tile is regressed, and a worker that sees the
#' file (on the same machine, or on a file system shared with the main
#' process) writes its tiles' rows into it directly; the main process then
#' only sets each layer's statistics. Where every layer is read from a file
#' too, each worker gets a single future and takes tile after tile, claiming
#' each in a directory beside the output file, so that no worker waits for
#' the main process between tiles. A worker that does not see the file
#' sends its results to the main process, which writes them; with other
#' formats or options the main process writes every tile, through GDAL's
#' block writer, one tile while the workers regress the next ones. Each
#' worker regresses its tile on `n_threads` threads; with local worker
#' processes keep `workers * n_threads` at or below the number of cores. The
#' same call runs on any future backend, such as a `future::cluster` plan of
#' host names or `future.batchtools` on a job scheduler. The futures in
#' flight at a time are as many as the plan has workers, 16 at most on a
#' backend whose workers are not processes of this machine (a scheduler,
#' where each future is a job), never more than there are tiles, and at
#' most the option `quillmar.tile_jobs` where it is set (a positive whole
#' number). Futures are labelled `quillmar-tiles-rows-<first>-<last>`, a
#' name without spaces that schedulers take as a job name. The package
#' ships a Slurm template for `future.batchtools::batchtools_slurm()`,
#' `system.file("templates", "slurm.tmpl", package = "quillmar")`, whose
#' `resources` are `ncpus` (cores per job), `memory` (MB per job),
#' `walltime` (seconds) and, optionally, `partition`.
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
#' @param filename Path of the file to write, in the format its extension
#'   names (`.tif` for GeoTIFF) unless `filetype` is given in `...`. Checked
#'   before any tile is read, as in [window_regression()]: the directory must
#'   exist and take a new file, GDAL must be able to write the format with the
#'   options in `...`, and it must not be one of the input files.
#' @inheritParams window_regression
#' @param n_threads Number of threads each process uses to regress a tile (a
#'   single non-negative whole number; 0 is every core available, as in
#'   [window_regression()]). The default, 1, differs from that of
#'   [window_regression()] on purpose: tiles usually run on several worker
#'   processes at once, and a thread team per worker sized to every core
#'   would put several threads on each core.
#' @param tile_rows Number of raster rows per tile (a single positive whole
#'   number), or `NULL` to choose it from the memory budget (see "Tiles and
#'   memory").
#' @param data With a formula in `responses`: a `terra::SpatRaster`, or the
#'   paths of raster files that terra can read, whose layer names are those
#'   used in the formula.
#' @param ... Options of the file writer, [terra::writeStart()]: `filetype`
#'   (a GDAL driver name), `datatype` (default `"FLT8S"`, double precision)
#'   and `gdal` creation options (the default is no compression;
#'   `gdal = c("COMPRESS=DEFLATE", "PREDICTOR=3")` compresses floating-point
#'   layers at some cost in time). Any other argument is an error of class
#'   `quillmar_error_argument` that names it.
#'
#' @return A [quillmar_raster_fit] backed by `filename`: a
#'   `terra::SpatRaster` with the geometry of the input rasters and the
#'   layers described above, that records the call's settings (in the
#'   file's metadata too, so that `as_window_fit(terra::rast(filename))`
#'   has them back) and has the methods of a fit. The result is written
#'   beside `filename` under a temporary name, read back, and only then
#'   renamed to `filename`; if the call fails or is interrupted (a full disk
#'   is an error of class `quillmar_error_write`), the temporary file is
#'   removed and `filename` keeps what it held.
#' @seealso [future::plan()] to choose where tiles run,
#'   [progressr::handlers()] to choose how progress is shown.
#' @export
#' @examplesIf length(find.package(quillmar:::tiles_packages, quiet = TRUE)) == 3
#' # Not run by default: loading terra and GDAL alone takes seconds.
#' \donttest{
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
                                    tile_rows = NULL, overwrite = FALSE,
                                    data = NULL, inference = FALSE,
                                    p_adjust = "none", ...,
                                    leverage = FALSE,
                                    na.policy = c("all", "omit")) {
  call <- rlang::current_env()
  if (missing(responses)) {
    abort_argument("`responses` is missing, with no default.", call)
  }
  check_tiles_packages(call)
  settings <- check_settings(
    radius, min_residual_df, min_variance, n_threads, call
  )
  options <- check_fit_options(inference, p_adjust, leverage, call, na.policy)
  check_p_adjust_needs_inference(options$p_adjust, options$inference, call)
  if (!is.null(tile_rows)) {
    tile_rows <- check_whole_number(tile_rows, "tile_rows", call, positive = TRUE)
  }
  overwrite <- check_flag(overwrite, "overwrite", call)
  write_options <- check_write_options(list(...), call)
  inputs <- tiles_inputs(
    responses, if (!missing(predictors)) predictors, data,
    missing(predictors), call
  )
  responses <- inputs$responses
  predictors <- inputs$predictors
  warn_lonlat(responses)
  target <- do.call(result_target, c(
    list(filename, overwrite, list(responses, predictors), call),
    write_options,
    required = TRUE
  ))
  adjusting <- options$inference && options$p_adjust != "none"
  if (adjusting) {
    check_adjust_memory(responses, predictors, tiles_memory_budget(), call)
  }

  n_rows <- terra::nrow(responses)
  n_cols <- terra::ncol(responses)
  warn_global_window(settings$radius, c(n_rows, n_cols))
  n_workers <- tiles_worker_count(call)
  if (is.null(tile_rows)) {
    budget <- tiles_memory_budget()
    tiles_check_sessions(budget, tiles_local_worker_count(), call)
    tile_rows <- tiles_default_rows(
      n_cols, terra::nlyr(responses), terra::nlyr(predictors),
      settings$radius, budget, n_workers
    )
    if (options$inference) {
      tile_rows <- tiles_inference_rows(
        tile_rows, settings$radius, terra::nlyr(responses),
        terra::nlyr(predictors)
      )
    }
    tiles <- tiles_plan_even(
      n_rows, n_cols, tiles_default_count(n_rows, tile_rows, n_workers),
      settings$radius
    )
  } else {
    tiles <- tiles_plan(n_rows, n_cols, tile_rows, settings$radius)
  }
  enp_adjusting <- adjusting && options$p_adjust == "enp"
  # Workers raise their errors at the user's call, sent as a call object:
  # the environment would travel to them with everything in it. A tile's
  # p-values are adjusted over the whole raster afterwards, never per tile;
  # for "enp" each tile sums its share of the leverages. The input files'
  # identities go with them, checked before every tile.
  job <- list(
    settings = settings,
    options = utils::modifyList(
      options, list(p_adjust = "none", sum_leverage = enp_adjusting)
    ),
    call = sys.call()[1],
    inputs = tiles_input_files(responses, predictors, call),
    after_tile = getOption("quillmar.tiles_after_tile"),
    spreads = tiles_spreads(responses, predictors)
  )
  record_of <- function(summary) {
    fit_record(
      settings, names(responses), names(predictors),
      inference = options$inference, p_adjust = options$p_adjust,
      na_policy = options$na_policy, valid_cells = summary$valid_cells,
      steep_share = tiles_steep_share(summary$steep),
      leverage = options$leverage
    )
  }
  written <- if (!adjusting) {
    tiles_with_gdal_cache(tiles_write(
      responses, predictors, target, tiles, job, n_workers, call, record_of
    ))
  } else {
    unadjusted <- unadjusted_target(target)
    on.exit(remove_file_set(unadjusted$path), add = TRUE)
    tiles_with_gdal_cache({
      unadjusted_fit <- tiles_write(
        responses, predictors, unadjusted, tiles, job, n_workers, call
      )
      summary <- unadjusted_fit$summary
      list(
        raster = tiles_adjust_write(
          unadjusted_fit$raster, target, options$p_adjust, tile_rows, call,
          enp_factor = summary$enp / (terra::nlyr(predictors) + 1),
          metadata = fit_metadata(record_of(summary))
        ),
        summary = summary
      )
    })
  }
  tiles_warn_no_fit(written$summary, predictors, settings, c(n_rows, n_cols))
  as_raster_fit(written$raster, record_of(written$summary))
}

# The sample standard deviation of the finite cells of every input layer,
# for the share of steep slopes (see steep_slope_share()): one pass over
# the inputs, in terra's blocks, before any tile.
tiles_spreads <- function(responses, predictors) {
  spread <- function(raster) {
    stats::setNames(
      terra::global(raster, "sd", na.rm = TRUE)[[1]], names(raster)
    )
  }
  list(responses = spread(responses), predictors = spread(predictors))
}

# steep_slope_share() of the whole raster from the tiles' counts (see
# tile_steep_counts()), summed over the tiles.
tiles_steep_share <- function(steep) {
  if (is.null(steep) || nrow(steep) == 0) {
    return(0)
  }
  shares <- ifelse(
    steep[, "fitted"] > 0, steep[, "steep"] / pmax(steep[, "fitted"], 1), 0
  )
  max(shares)
}

# What warn_no_fit() says of an in-memory fit, from the tiles' summary:
# the constant predictors are looked for only when nothing was fitted.
tiles_warn_no_fit <- function(summary, predictors, settings, shape) {
  if (summary$any_fitted) {
    return(invisible(FALSE))
  }
  ranges <- terra::global(predictors, "range", na.rm = TRUE)
  constant <- names(predictors)[
    is.finite(ranges[[1]]) & ranges[[1]] == ranges[[2]]
  ]
  warn_nothing_fitted(
    shape, names(predictors), constant, summary$any_window, settings
  )
}

# Runs the tiles and writes each one's result as it comes, into a file that
# replaces the target only once it is whole. Returns a list: `raster`, that
# of the file, and `summary`, the tiles' summaries summed (see
# tiles_take()). With `record_of`, a function of the summary that gives the
# fit's record (see fit_record()), the record goes into the file's metadata.
tiles_write <- function(responses, predictors, target, tiles, job, n_workers,
                        call, record_of = NULL) {
  layer_names <- result_layer_names(
    names(responses), names(predictors), job$options$inference,
    job$options$leverage
  )
  output <- terra::rast(responses, nlyrs = length(layer_names))
  names(output) <- layer_names
  summary <- NULL
  raster <- write_result_file(output, target, function(sink) {
    summary <<- tiles_with_workers(tiles_run(
      sink, responses, predictors, tiles, job, n_workers
    ), call)
    # The last look before the result replaces the target: an input that
    # changed after the last tile was read still makes the result a mix.
    check_input_files(job$inputs, call)
    if (!summary$any_valid) {
      abort_no_finite_cells(call)
    }
  }, call, metadata = if (!is.null(record_of)) {
    function() fit_metadata(record_of(summary))
  })
  list(raster = raster, summary = summary)
}

# Runs every tile and hands each one's results to the sink. Returns the
# tiles' summaries summed (see tiles_take()).
#
# Where the tiles run on other processes, write their rows into the file in
# place and read their layers from files, each worker gets one future with
# every tile and takes tiles one after another by claiming them (see
# regress_tiles()), so that a worker that finishes early takes more tiles
# and no worker waits for the main process between tiles (a future costs
# about a tenth of a second to send and take back, long enough to matter
# against a tile's regression). Whatever tiles remain after that, because
# some worker did not see the output file, and all tiles otherwise, go out
# one per future (see tiles_run_each()).
tiles_run <- function(sink, responses, predictors, tiles, job, n_workers) {
  run <- list(
    sink = sink,
    response_spec = tiles_layer_spec(responses),
    predictor_spec = tiles_layer_spec(predictors),
    progress = progressr::progressor(steps = length(tiles)),
    in_process = inherits(future::plan("next"), "uniprocess"),
    job = utils::modifyList(job, list(output = sink$strips)),
    tiles = tiles,
    n_workers = n_workers,
    summary = list(
      any_valid = FALSE, valid_cells = 0, enp = 0, any_fitted = FALSE,
      any_window = FALSE, steep = NULL
    )
  )
  left <- seq_along(tiles)
  if (tiles_claiming(run)) {
    claims <- claims_directory(sink$strips$path)
    on.exit(unlink(claims, recursive = TRUE), add = TRUE)
    run$job$claims <- claims
    # A future that finds no tile left to claim would still cost a worker
    # (on a scheduler, a job and its R start-up).
    futures <- lapply(seq_len(min(n_workers, length(left))), function(i) {
      list(batch = left, future = tiles_future(run, left))
    })
    run <- tiles_take_all(run, futures)
    run$job$claims <- NULL
    left <- setdiff(left, run$taken)
  }
  tiles_run_each(run, left)$summary
}

# Whether workers can claim tiles: only where tiles run on other processes,
# write their rows in place and read their layers from files (in-memory
# layers travel with the tile, so a future would hold every tile's values).
tiles_claiming <- function(run) {
  layers <- c(run$response_spec, run$predictor_spec)
  !run$in_process && !is.null(run$sink$strips) &&
    all(vapply(layers, function(layer) !is.null(layer$file), logical(1)))
}

# A new directory beside the output file, where workers claim tiles.
claims_directory <- function(path) {
  claims <- paste0(path, ".claims")
  if (!dir.create(claims)) {
    write_failure(sprintf("could not create \"%s\"", claims))
  }
  claims
}

# The future for the tiles `batch` (indices into `run$tiles`), with their
# layers as the worker reads them: in-memory layers only ever travel for a
# batch of one tile.
tiles_future <- function(run, batch) {
  tiles <- run$tiles[batch]
  layers <- list(responses = run$response_spec, predictors = run$predictor_spec)
  if (length(batch) == 1) {
    layers <- tiles_attach_layers(tiles[[1]], layers$responses, layers$predictors)
  }
  batch_future(tiles_work(
    tiles, layers$responses, layers$predictors, run$job, run$progress
  ))
}

# Takes the results of the futures in `in_flight`, in order: the workers
# claim their tiles without the main process, which only waits.
tiles_take_all <- function(run, in_flight) {
  for (flight in in_flight) {
    run <- tiles_take(run, flight, future::value(flight$future))
  }
  run
}

# Hands the results of a batch's future to the sink, and notes the tiles
# taken and their summaries (see tile_summary()): whether any had a valid
# cell, a fitted cell or a window with enough valid cells, and the sums of
# their valid cells, leverages and steep-slope counts.
tiles_take <- function(run, flight, results) {
  for (result in results) {
    index <- flight$batch[[result$tile]]
    summary <- run$summary
    summary$any_valid <- summary$any_valid || !result$no_valid_cell
    summary$any_fitted <- summary$any_fitted || isTRUE(result$any_fitted)
    summary$any_window <- summary$any_window || isTRUE(result$any_window)
    summary$valid_cells <- summary$valid_cells + result$valid_cells
    summary$enp <- summary$enp + result$enp
    summary$steep <- if (is.null(summary$steep)) {
      result$steep
    } else {
      summary$steep + result$steep
    }
    run$summary <- summary
    take_tile_result(run$sink, run$tiles[[index]], result)
    run$taken <- c(run$taken, index)
  }
  run
}

# Runs the tiles `left` one per future, up to `n_workers` in flight, taking
# each result as soon as it is back while the workers regress the tiles
# after it; results that travel to the main process are written in tile
# order.
#
# The main process holds at most `n_workers` tile results at once: the one it
# writes and those of the tiles in flight that the backend may have received
# already. A plan that runs futures in this process (sequential) regresses
# the next tile only once the current one is written, so that a result and
# a regression never add up there.
tiles_run_each <- function(run, left) {
  in_flight <- list()
  start_tiles <- function(n_at_most) {
    while (length(in_flight) < n_at_most && length(left) > 0) {
      in_flight[[length(in_flight) + 1L]] <<- list(
        batch = left[[1]], future = tiles_future(run, left[[1]])
      )
      left <<- left[-1]
    }
  }
  start_tiles(run$n_workers)
  while (length(in_flight) > 0) {
    next_one <- if (run$sink$in_order) 1L else next_finished(in_flight)
    flight <- in_flight[[next_one]]
    in_flight[[next_one]] <- NULL
    results <- future::value(flight$future)
    if (!run$in_process) {
      start_tiles(run$n_workers)
    }
    run <- tiles_take(run, flight, results)
    result_bytes <- 8 * sum(lengths(lapply(results, `[[`, "values")))
    rm(results)
    # A full collection after a large result keeps its garbage from adding
    # to the peak of the next one.
    if (result_bytes > tiles_collect_bytes) {
      gc(verbose = FALSE)
    }
    if (run$in_process) {
      start_tiles(run$n_workers)
    }
  }
  run
}

# The first future in flight that is resolved, waiting until one is.
# Asking a worker whether it is done costs the main process about a
# millisecond, so it asks a few times a second; waiting on the oldest
# instead would leave a worker that finished first (a faster node, a
# shorter last tile) idle until the oldest is done.
next_finished <- function(in_flight) {
  repeat {
    for (i in seq_along(in_flight)) {
      if (future::resolved(in_flight[[i]]$future)) {
        return(i)
      }
    }
    Sys.sleep(tiles_poll_seconds)
  }
}

tiles_poll_seconds <- 0.1

# Writes a tile's rows, or notes that its worker wrote them.
take_tile_result <- function(sink, tile, result) {
  if (is.null(result$values)) {
    sink$record(tile$row, tile$n_rows, result$ranges)
  } else {
    sink$write(result$values, tile$row, tile$n_rows)
  }
}
