# window_regression_tiles(): rasters larger than memory, tile by tile.

#' Moving-window regression of rasters larger than memory, tile by tile
#'
#' Fits the same moving-window regressions as the whole-grid routine, but
#' reads the rasters in tiles of whole rows, so peak memory follows the tile
#' size rather than the raster size. Each tile is read with a halo of `radius`
#' rows above and below it (clipped at the raster's edges), regressed, trimmed
#' of its halo and written to a tile file of its own by the process that
#' regressed it; GDAL then joins the tiles into `filename` (see "Workers"
#' and, for the formats, "Formats" in [window_regression()]). The tiles run through the future framework: sequentially, on local worker
#' processes or on a cluster, whichever [future::plan()] is set.
#'
#' @section Layers of the result:
#' For each response layer `<response>`, in order: `<response>_intercept`,
#' one `<response>_slope_<predictor>` per predictor layer (in predictor
#' order), `<response>_r_squared` and `<response>_residual_sd` (with
#' `inference = TRUE` then `<response>_std_error_<predictor>`,
#' `<response>_t_value_<predictor>` and `<response>_p_value_<predictor>` for
#' each predictor); with inference `vif_<predictor>` for each predictor;
#' with `leverage = TRUE` a `leverage` layer and the window designs' layers
#' `design_*` (see "Value" in [window_regression()]), which give
#' [window_predict()] its intervals; then one `n_valid` layer, the number
#' of valid cells in each window. A valid cell is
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
#' values read and written). Each worker regresses one tile at a time and
#' writes the tile's own rows to a tile file of its own (see "Workers"), so
#' no tile's values pass through the main process: it holds the plan, the
#' tiles' small partial results and GDAL's block cache while it joins the
#' tiles into the result. On the sequential plan the tiles run in the main
#' process, one after another.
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
#' `quillmar_warning_memory_budget` says so and what to set. On one
#' process the tiles are then made about equal in cells, as few as the
#' budget allows. With several workers there are at least two tiles per
#' worker, and with worker processes of this machine (multisession,
#' multicore and cluster plans) they shrink along the raster: rounds of one
#' tile per worker, each tile `1 / (2 * workers)` of the rows left when its
#' round starts, down to `1 / (16 * workers)` of the rows or four halos,
#' whichever is more. Workers take the
#' next tile as they finish, so the large tiles first keep the tiles few
#' and the small ones last let the workers end together, however unevenly
#' the rows cost (empty parts of a raster are fast). On a scheduler, where
#' each tile is a job that starts R, the tiles stay about equal and few.
#' In a container with a memory limit, or on a
#' cluster whose workers have less memory than the main machine, set
#' `tile_rows` or the option. GDAL's block cache is held to 32 MB during the
#' call (it would otherwise grow to 5% of the machine's memory while the
#' output is written).
#'
#' Workers open the input files by path for every tile, so the input files
#' must stay as they are until the call returns: each file's size and
#' times are recorded when the call starts and checked before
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
#' the raster that has a p-value in the result, as in the whole-raster call
#' (with `na.policy = "omit"` the valid fitted cells, so both count the same
#' number of tests): the tiles
#' write the fit with its p-values unadjusted, then each p-value layer is
#' read whole in the main process, adjusted and kept in a file of its own,
#' and a second pass over the tiles puts the adjusted p-values in. That
#' holds one p-value layer in memory at a time, about 80 bytes per cell of
#' the raster; where that exceeds the memory budget (see "Tiles and
#' memory") the call is refused, before any tile is read, with an error of
#' class `quillmar_error_memory`. The disk needs room for the tiles twice,
#' and once more for the p-values.
#'
#' `p_adjust = "enp"` is exact in the same way: each tile sums the
#' leverages of its own valid fitted cells (those below `1 - 1e-9`), the
#' sums are added over the tiles into the `enp` of the whole raster, and
#' the second pass over the tiles multiplies every p-value by
#' `enp / (p + 1)`, capped at 1
#' (see "Inference" in [window_regression()]). Summed tile by tile, `enp`
#' differs from the whole-raster sum only by rounding.
#'
#' The record of the fit (its settings, the number of valid cells, the
#' share of steep slopes that `print()` hints at) is gathered from the
#' tiles too; the share of steep slopes needs the standard deviation of
#' every input layer, which each tile gathers over its own rows as it is
#' fitted, so the steep slopes are counted by a light pass over the tile
#' files afterwards, on the workers.
#'
#' @section Workers:
#' Workers open the input files themselves: a file-backed layer travels as its
#' file name and band, with what the session has set on it that the file does
#' not hold (a no-data value set with `terra::NAflag()`, a scale and offset
#' set with `terra::scoff()`, a `terra::window()`), which the worker sets
#' again, so that the tiles read the values the in-memory call reads; of an
#' in-memory layer, the main process sends each tile the rows it needs.
#' Workers on other machines therefore need the input files
#' under the same paths (for example on a shared file system) and this
#' package and terra installed.
#'
#' Each worker writes its tiles' own rows as GeoTIFF files of their own, in
#' a hidden folder beside `filename` (so workers on other machines need that
#' folder on a file system they share with the main process), with the
#' target's data type. A GDAL virtual raster joins the tiles; for a `.vrt`
#' name it is the result, its tiles kept in the folder `<name>-tiles`
#' beside it and written with the creation options in `...`, so that
#' workers compress them in parallel. Otherwise one GDAL pass in the main
#' process writes the target's format from it, with those options (add
#' `"NUM_THREADS=ALL_CPUS"` to `gdal` to compress a GeoTIFF or COG on
#' every core); the tiles wait compressed losslessly if the target is
#' compressed, so the disk needs room for the tiles and the result at once.
#' See "Formats" in [window_regression()]. Each
#' worker regresses its tile on `n_threads` threads; by default one core's
#' worth in a worker of a future plan and, on the sequential plan, as many
#' as the tile's cells warrant (see `n_threads` in [window_regression()]);
#' with a number of your own on local worker processes keep
#' `workers * n_threads` at or below the number of cores. The
#' same call runs on any future backend, such as a `future::cluster` plan of
#' host names or `future.batchtools` on a job scheduler. The futures in
#' flight at a time are as many as the plan has workers, 16 at most on a
#' backend whose workers are not processes of this machine (a scheduler,
#' where each future is a job), never more than there are tiles, and at
#' most the option `quillmar.tile_jobs` where it is set (a positive whole
#' number). Futures are labelled `quillmar-<step>-rows-<first>-<last>`, a
#' name without spaces that schedulers take as a job name. The package
#' ships a Slurm template for `future.batchtools::batchtools_slurm()`,
#' `system.file("templates", "slurm.tmpl", package = "quillmar")`, whose
#' `resources` are `ncpus` (cores per job), `memory` (MB per job),
#' `walltime` (seconds) and, optionally, `partition`.
#'
#' Every tile is a future of some tens of kilobytes. On Linux, a cluster or
#' multisession plan whose connections were opened without
#' `options(socketOptions = "no-delay")` in the main process (R's default;
#' parallelly sets it on the workers' ends only) makes each such message wait
#' about 40 ms for an acknowledgement; set that option before creating the
#' workers to save it on every tile.
#'
#' Progress is reported through [progressr::progressor()], one step per tile
#' and pass;
#' wrap the call in [progressr::with_progress()] or set
#' `progressr::handlers(global = TRUE)` to see it.
#'
#' @param responses Response grids: a `terra::SpatRaster` with one layer per
#'   response, or the paths of raster files that terra can read (all of their
#'   layers are used). Output layer names start with these layer names.
#' @param predictors Predictor grids, as for `responses`, with the same
#'   geometry (extent, rows and columns, resolution and CRS).
#' @param filename Path of the file to write, in the format its extension
#'   names (`.tif` for GeoTIFF) unless `filetype` is given. Checked
#'   before any tile is read, as in [window_regression()]: the directory must
#'   exist and take a new file, GDAL must be able to write the format with the
#'   writer's options (`filetype`, `datatype`, `gdal`, as in
#'   [window_regression()]), and it must not be one of the input files.
#' @inheritParams window_regression
#' @param n_threads Number of threads each process uses to regress a tile (a
#'   single non-negative whole number). The default, 0, is the rule of
#'   [window_regression()]: one thread per \eqn{2^{18}}{2^18} cells of the
#'   tile, at most the cores the process may use, which is one in a worker of
#'   a future plan.
#' @param tile_rows Number of raster rows per tile (a single positive whole
#'   number), or `NULL` to choose it from the memory budget (see "Tiles and
#'   memory").
#' @param data With a formula in `responses`: a `terra::SpatRaster`, or the
#'   paths of raster files that terra can read, whose layer names are those
#'   used in the formula.
#' @param ... Not used: any argument there is an error of class
#'   `quillmar_error_unknown_argument` naming the nearest argument.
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
                                    min_variance = 0, n_threads = 0,
                                    tile_rows = NULL, overwrite = FALSE,
                                    data = NULL, inference = FALSE,
                                    p_adjust = "none", ...,
                                    leverage = FALSE,
                                    na.policy = c("all", "omit"),
                                    filetype = NULL, datatype = NULL,
                                    gdal = NULL) {
  call <- rlang::current_env()
  check_unknown_arguments(
    list(...), names(formals()), "window_regression_tiles", call
  )
  if (missing(responses)) {
    abort_argument("`responses` is missing, with no default.", call)
  }
  if (missing(filename)) {
    abort_argument(
      "`filename` is missing, with no default: `window_regression_tiles()` writes its result to a file. For a result in memory, use `window_regression()`.",
      call
    )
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
  write <- write_arguments(filename, overwrite, filetype, datatype, gdal, call)
  inputs <- tiles_inputs(
    responses, if (!missing(predictors)) predictors, data,
    missing(predictors), call
  )
  warn_lonlat(inputs$responses)
  target <- write_target(write, list(inputs$responses, inputs$predictors),
    call,
    required = TRUE
  )
  fit_in_tiles(inputs, target, settings, options, tile_rows, call,
    sys.call()[1]
  )
}

# The tiled road of a fit, which window_regression_tiles() always takes and
# window_regression() takes by the rule of goes_tiled(): the `inputs` (two
# SpatRasters, see tiles_inputs()) fitted tile by tile on the future plan
# into the checked `target`. Workers raise their errors at `user_call`, a
# call object: the environment would travel to them with everything in it.
fit_in_tiles <- function(inputs, target, settings, options, tile_rows, call,
                         user_call) {
  responses <- inputs$responses
  predictors <- inputs$predictors
  adjusting <- options$inference && options$p_adjust != "none"
  if (adjusting) {
    check_adjust_memory(responses, predictors, tiles_memory_budget(), call)
  }
  shape <- c(terra::nrow(responses), terra::ncol(responses))
  warn_global_window(settings$radius, shape)
  n_workers <- tiles_worker_count(call)
  n_responses <- terra::nlyr(responses)
  n_predictors <- terra::nlyr(predictors)
  tiles <- tiles_for_run(
    shape[[1]], shape[[2]], n_responses, n_predictors, settings$radius,
    tile_rows, n_workers, call,
    shorten = function(rows) {
      # Inference adds its grids; leverages theirs and the window designs'
      # (see design_layer_names()).
      n_extra <- options$inference * (3 * n_responses + 1) * n_predictors +
        options$leverage * (1 + n_predictors * (n_predictors + 3) / 2)
      if (n_extra == 0) {
        return(rows)
      }
      tiles_extra_grid_rows(
        rows, settings$radius, n_responses, n_predictors, n_extra
      )
    }
  )
  layer_names <- result_layer_names(
    names(responses), names(predictors), options$inference, options$leverage
  )
  check_netcdf_layer_names(target, layer_names, responses, call)
  folder <- tryCatch(
    open_tile_folder(target),
    quillmar_write_failure = function(e) abort_write(target, e, call)
  )
  on.exit(unlink(folder, recursive = TRUE), add = TRUE)
  # Where no window can hold the fit, no tile reads a cell: the layers of
  # the run are NaN, and the call warns and writes its all-NaN result.
  unread <- no_window_fits(n_predictors, settings, shape)
  run <- list(
    layers = if (unread) {
      list(
        responses = unread_layer_sources(names(responses), shape[[2]]),
        predictors = unread_layer_sources(names(predictors), shape[[2]])
      )
    } else {
      list(
        responses = tiles_layer_sources(responses),
        predictors = tiles_layer_sources(predictors)
      )
    },
    unread = unread,
    tiles = lapply(tiles, function(tile) {
      tile$geometry <- tile_geometry(responses, tile$row, tile$n_rows)
      tile
    }),
    local = FALSE, n_workers = n_workers,
    responses = names(responses), predictors = names(predictors),
    shape = shape,
    inputs = tiles_input_files(responses, predictors, call),
    user_call = user_call,
    folder = folder, write_options = tile_write_options(target),
    layer_names = layer_names
  )
  # A tile's p-values are adjusted over the whole raster afterwards, never
  # per tile; for "enp" each tile sums its share of the leverages.
  tile_options <- utils::modifyList(options, list(
    p_adjust = "none", sum_leverage = adjusting && options$p_adjust == "enp"
  ))
  whole <- tiles_with_gdal_cache(tryCatch(
    {
      whole <- run_fit(run, settings, tile_options, call)
      if (adjusting) {
        whole$files <- adjust_tile_files(
          run, whole, options$p_adjust, length(run$predictors), call
        )
      }
      whole
    },
    quillmar_write_failure = function(e) abort_write(target, e, call)
  ))
  whole$record$p_adjust <- options$p_adjust
  raster <- tiles_with_gdal_cache(finish_result_file(
    folder, whole$files, target, layer_names, fit_metadata(whole$record),
    call
  ))
  as_raster_fit(raster, whole$record)
}
