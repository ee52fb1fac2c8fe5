# select_radius(): the window radius by AICc, leave-one-out or cross-validation.

#' Choose the window radius
#'
#' Scores each radius in `radii` and picks the best per response. Every
#' method reports the same exact criteria, computed from the window fits at
#' that radius without refitting:
#'
#' * `rmse` and `mae`: root mean square and mean absolute leave-one-out
#'   residual `e / (1 - h)` over the scored cells, with `e` a cell's residual
#'   in its own window's fit and `h` its leverage (see the `leverage` argument
#'   of [window_regression()]). This equals refitting the window without the
#'   cell and predicting it, the leave-one-out cross-validation of the
#'   point-based geographically weighted regression tools.
#' * `scored`: scored cells over valid cells. Scored cells are the valid cells
#'   (finite in every response and predictor grid) with a fit and `h` below
#'   `1 - 1e-9`; a cell that is its own fit says nothing about the error.
#' * `enp`: the effective number of parameters, the sum of `h` over the
#'   scored cells.
#' * `aicc`: with `m` scored cells and `RSS` the sum of their squared
#'   residuals `e^2`, `m log(RSS / m) + m log(2 pi) + m (m + enp) /
#'   (m - 2 - enp)`, `Inf` when `m - 2 - enp <= 0` (the corrected Akaike
#'   criterion of geographically weighted regression, with weights 0 and 1).
#'
#' These cost at most `p + 2` plain window fits per radius (`p` predictors),
#' whatever the number of responses.
#'
#' The methods pick:
#' * `"aicc"` (the default): the least `aicc`;
#' * `"loo"`: the least leave-one-out `rmse`;
#' * `"blocks"`: the least `cv_rmse` of a spatially blocked cross-validation.
#'   The grid is cut into square blocks of `block_size` by `block_size`
#'   cells, counted from the first row and column; the blocks holding a valid
#'   cell are dealt at random into `folds` folds. For each fold and radius,
#'   the fold's cells are set to `NA` in the responses, the windows are
#'   fitted, and each held-out cell is predicted from the window centred on
#'   it (see [window_predict()]). A held-out cell whose window holds too few
#'   training cells for a fit (none at all, in the middle of a block wider
#'   than the window) is not scored: it counts against `cv_scored`, not in
#'   `cv_rmse`. The default block size is
#'   `max(1, floor(sqrt(cells / (10 * folds))))`, about ten blocks per fold,
#'   so that every fold still spans the grid; pick a size at least the range
#'   of the residuals' spatial correlation when you know it.
#' * `"cells"`: cross-validation with single cells dealt at random into
#'   folds. Neighbours of a held-out cell carry most of its information, so
#'   this favours small radii; it is kept for comparison.
#'
#' `"blocks"` and `"cells"` add `cv_rmse`, `cv_mae` (over the scored
#' held-out cells) and `cv_scored` (their share of the valid cells). A radius
#' that leaves many cells unscored is scored on the easier ones: read the
#' shares beside the errors.
#'
#' When the best radius is the smallest or the largest tried, a warning of
#' class `quillmar_warning_radius_at_edge` says which way to widen `radii`
#' (none for a smallest radius of 0, or a largest whose window covers the
#' grid).
#'
#' Results depend on `seed` only, not on the number of threads. With a `seed`,
#' the random number generator's state is restored afterwards; with
#' `seed = NULL` the folds are drawn from the session's random numbers (as
#' `sample()` would). `"aicc"` and `"loo"` draw none.
#'
#' @section Rasters in files:
#' The radii are scored tile by tile, without reading the whole raster,
#' when `responses`, `predictors` or `data` are paths of raster files, when
#' `tile_rows` is given (then every layer must be read from a file: paths
#' or file-backed `terra::SpatRaster`s), or when every layer is file-backed
#' and the option `quillmar.tile_memory` is set below the size of the
#' layers' values (8 bytes per cell and layer). Otherwise the grids are read
#' whole and scored in this process, as a single tile. The tiles are those
#' of [window_regression_tiles()] (with `tile_rows = NULL`, planned from the
#' same memory budget, for a halo of the largest radius) and run through
#' the future framework as it does, on whatever [future::plan()] is set,
#' with as many futures in flight as the plan has workers (never more than
#' tiles, and at most the option `quillmar.tile_jobs` where it is set).
#' Each tile is read with a halo of the largest radius, and for every
#' radius returns the sums of its own rows (squared and absolute
#' leave-one-out residuals, residual sum of squares, scored and valid cells,
#' leverages, and the held-out prediction errors of every fold), which are
#' added up at the end; the table equals the in-memory one to within the
#' rounding of these sums and of each tile's centring (a relative `1e-9`,
#' as the tests hold it).
#'
#' The folds are the very ones the in-memory call draws for the same
#' `seed`: a first pass of the tiles, on the workers, counts the valid cells
#' of every column of their own rows (and, with `"blocks"`, lists the blocks
#' holding one), and the main process deals the folds from those counts.
#' With `"cells"` this holds one integer per valid cell (4 bytes a cell) in
#' the main process and in every tile's future; with `"blocks"`, one per
#' block. The result's `folds` attribute is `NULL` from files (the matrix of
#' fold numbers would be the size of the raster); `n_folds` and
#' `block_size` are set. Input files are checked as by
#' [window_regression_tiles()]: one replaced or removed during the call is
#' an error of class `quillmar_error_input_file`, and a worker lost an error
#' of class `quillmar_error_worker`.
#' @inheritParams window_regression
#' @param radii The radii to compare: non-negative whole numbers. `NULL`, the
#'   default, tries 1, 2, 3, 5, 8, 13, ... (each the sum of the two before)
#'   up to half the smaller side of the grid (at least 1).
#' @param method How to pick the best radius: `"aicc"`, `"loo"`, `"blocks"`
#'   or `"cells"` (see Details).
#' @param folds With `"blocks"` or `"cells"`: the number of folds (a whole
#'   number of at least 2, at most the number of blocks or valid cells).
#' @param block_size With `"blocks"`: the side of a block in cells (a
#'   positive whole number), or `NULL` for the default.
#' @param ... Further settings of [window_regression()]: `min_residual_df`,
#'   `min_variance`, `n_threads`.
#' @param seed `NULL`, or a single whole number to draw the folds with.
#' @param tile_rows `NULL`, or the number of raster rows per tile (a positive
#'   whole number) to score the radii tile by tile. See "Rasters in files".
#' @param x A `quillmar_radius_cv`.
#' @return A data frame of class `quillmar_radius_cv` with one row per radius
#'   and response: `radius`, `response`, `rmse`, `mae`, `scored`, `enp` and
#'   `aicc`, then with `"blocks"` or `"cells"` `cv_rmse`, `cv_mae` and
#'   `cv_scored`. Its attribute `best` holds the best radius per response
#'   (named by response; a tie goes to the smaller radius), `method` the
#'   method and `criterion` the column it minimises; with `"blocks"` or
#'   `"cells"`, `folds` is the matrix of fold numbers of the cells (`NA` for
#'   cells not valid; `NULL` from files, see "Rasters in files"), and with
#'   `"blocks"`, `block_size` the block side.
#'   `print()` shows the table and the best radii; `plot()` draws, per
#'   response, the criterion against the radius with the best radius marked
#'   (with the MAE beside an RMSE) and the share scored on the right axis.
#' @examples
#' easting <- (col(volcano) - 0.5) * 10
#' northing <- (nrow(volcano) - row(volcano) + 0.5) * 10
#' grids <- list(easting = easting, northing = northing)
#' choice <- select_radius(list(elevation = volcano), grids,
#'   radii = c(1, 2, 4, 8), n_threads = 2
#' )
#' choice
#' attr(choice, "best")
#' plot(choice)
#' \donttest{
#' blocked <- select_radius(list(elevation = volcano), grids,
#'   radii = c(1, 2, 4, 8), method = "blocks", n_threads = 2, seed = 1
#' )
#' }
#' @export
select_radius <- function(responses, predictors, radii = NULL,
                          method = c("aicc", "loo", "blocks", "cells"), ...,
                          folds = 5, block_size = NULL, data = NULL,
                          seed = NULL, tile_rows = NULL) {
  call <- rlang::current_env()
  if (missing(responses)) {
    abort_argument("`responses` is missing, with no default.", call)
  }
  if (!is.null(tile_rows)) {
    tile_rows <- check_whole_number(
      tile_rows, "tile_rows", call, positive = TRUE
    )
  }
  checked <- check_radius_arguments(
    method, radii, folds, block_size, seed, list(...), call
  )
  predictors_missing <- missing(predictors)
  if (predictors_missing) {
    predictors <- NULL
  }
  if (!radius_from_files(list(responses, predictors, data), tile_rows)) {
    inputs <- regression_inputs(
      responses, predictors, data, predictors_missing, call
    )
    run <- radius_memory_run(inputs, checked, call)
    return(radius_curve(run, checked, call))
  }
  check_tiles_packages(call)
  inputs <- tiles_inputs(responses, predictors, data, predictors_missing, call)
  # Workers raise their errors at the user's call, sent as a call object:
  # the environment would travel to them with everything in it.
  run <- radius_file_run(inputs, checked, tile_rows, sys.call()[1], call)
  tiles_with_gdal_cache(radius_curve(run, checked, call))
}

# Whether select_radius() goes tile by tile (see "Rasters in files").
radius_from_files <- function(given, tile_rows) {
  given <- Filter(Negate(is.null), given)
  if (any(vapply(given, is.character, logical(1)))) {
    return(TRUE)
  }
  rasters <- Filter(function(x) inherits(x, "SpatRaster"), given)
  if (length(rasters) == 0) {
    return(FALSE)
  }
  file_backed <- all(vapply(rasters, function(raster) {
    all(nzchar(terra::sources(raster)))
  }, logical(1)))
  if (!is.null(tile_rows) || !file_backed) {
    return(!is.null(tile_rows))
  }
  budget <- getOption("quillmar.tile_memory")
  bytes <- sum(vapply(rasters, function(raster) {
    8 * terra::ncell(raster) * terra::nlyr(raster)
  }, numeric(1)))
  !is.null(budget) && bytes > budget
}

# The run of grids held in memory (see regression_inputs()): the whole grid
# as one tile, run in this process, whose fold numbers come back.
radius_memory_run <- function(inputs, checked, call) {
  shape <- dim(inputs$responses[[1]])
  radii <- checked$radii %||% default_radii(shape)
  list(
    layers = list(
      responses = grid_layer_sources(inputs$responses),
      predictors = grid_layer_sources(inputs$predictors)
    ),
    tiles = tiles_plan(shape[[1]], shape[[2]], shape[[1]], max(radii)),
    local = TRUE, n_workers = 1L, shape = shape, radii = radii,
    responses = names(inputs$responses), inputs = NULL, user_call = call
  )
}

# The run of rasters read from files, tile by tile on the future plan: the
# tiles of `tile_rows` rows, or as the memory budget allows, each with a
# halo of the largest radius.
radius_file_run <- function(inputs, checked, tile_rows, user_call, call) {
  responses <- inputs$responses
  predictors <- inputs$predictors
  n_rows <- terra::nrow(responses)
  n_cols <- terra::ncol(responses)
  radii <- checked$radii %||% default_radii(c(n_rows, n_cols))
  halo <- max(radii)
  n_workers <- tiles_worker_count(call)
  tiles <- tiles_for_run(
    n_rows, n_cols, terra::nlyr(responses), terra::nlyr(predictors), halo,
    tile_rows, n_workers, call
  )
  layers <- list(
    responses = tiles_layer_sources(responses),
    predictors = tiles_layer_sources(predictors)
  )
  if (!all(vapply(c(layers$responses, layers$predictors), function(layer) {
    !is.null(layer$file)
  }, logical(1)))) {
    abort_argument(
      "`tile_rows` needs every layer of `responses`, `predictors` and `data` read from a file; give file paths or file-backed rasters, or leave `tile_rows` NULL.",
      call
    )
  }
  list(
    layers = layers, tiles = tiles, local = FALSE, n_workers = n_workers,
    shape = c(n_rows, n_cols), radii = radii, responses = names(responses),
    inputs = tiles_input_files(responses, predictors, call),
    user_call = user_call
  )
}

# The radius curve of a run (see radius_memory_run() and radius_file_run()):
# the census of valid cells, the folds dealt from it here, every tile's
# sums, and their table.
radius_curve <- function(run, checked, call) {
  method <- checked$method
  block_size <- checked$block_size
  if (method == "blocks" && is.null(block_size)) {
    block_size <- default_block_size(run$shape, checked$folds)
  }
  census <- run_tiles(
    run$tiles, "radius_census_step", run$layers,
    list(
      call = run$user_call, inputs = run$inputs,
      cuts = radius_cuts(run$tiles),
      block_size = if (method == "blocks") block_size
    ),
    combine_radius_census, NULL, call,
    local = run$local, n_workers = run$n_workers, batched = TRUE,
    progress = FALSE
  )
  census <- finish_radius_census(census)
  if (census$n_valid == 0) {
    abort_no_finite_cells(call, "cross-validate")
  }
  job <- c(
    list(
      radii = run$radii, method = method, settings = checked$settings,
      folds = checked$folds, call = run$user_call, inputs = run$inputs,
      keep_folds = run$local,
      after_tile = getOption("quillmar.tiles_after_tile")
    ),
    radius_fold_job(
      census, method, checked$folds, block_size, checked$seed, call
    )
  )
  tiles <- if (method == "cells") {
    radius_rank_offsets(run$tiles, census)
  } else {
    run$tiles
  }
  sums <- run_tiles(
    tiles, "radius_sums_step", run$layers, job, combine_radius_sums, NULL,
    call, local = run$local, n_workers = run$n_workers
  )
  # The last look: an input that changed after the last tile was read
  # still makes the table a mix.
  check_input_files(run$inputs, call)
  cross_validated <- method %in% c("blocks", "cells")
  result <- new_radius_cv(
    radius_table(sums, run$responses, run$radii, census$n_valid, method),
    method, sums$folds, if (cross_validated) checked$folds,
    if (method == "blocks") block_size
  )
  warn_best_at_edge(result, run$shape)
  result
}
