# select_radius(): the window radius by AICc, leave-one-out or cross-validation.

#' Choose the window radius
#'
#' Scores each radius in `radii` and picks the best per response. The radii
#' of one call are compared on one set of cells: the *common cells*, the
#' valid cells (finite in every response and predictor grid) that every
#' radius tried can score. A radius that scores fewer cells is therefore
#' not favoured for scoring them alone: every radius is judged on the same
#' cells.
#'
#' The methods, each with what it scores and what a radius can score:
#' * `"aicc"` (the default): the least `aicc`, the corrected Akaike
#'   criterion of geographically weighted regression (with weights 0 and 1).
#'   With `n` common cells, `RSS` the sum of their squared residuals `e`
#'   (each in its own window's fit) and `enp` the sum of their leverages `h`
#'   (see the `leverage` argument of [window_regression()]),
#'   `n log(RSS / n) + n log(2 pi) + n (n + enp) / (n - 2 - enp)`, `Inf`
#'   when `n - 2 - enp <= 0`. A radius can score every valid cell whose
#'   window it fits, a cell of leverage 1 (its window holds no more cells
#'   than the fit needs, or the others are collinear) included, as the
#'   point-based tools count it.
#' * `"loo"`: the least `rmse`, the root mean square leave-one-out residual
#'   `e / (1 - h)` over the common cells (`mae`: its mean absolute value).
#'   This equals refitting each window without its cell and predicting it,
#'   the leave-one-out cross-validation of the point-based geographically
#'   weighted regression tools. A radius can score the cells whose window
#'   it fits with `h` below `1 - 1e-9`: a cell of leverage 1 cannot be
#'   predicted from the rest of its window.
#' * `"blocks"`: the least `cv_rmse` of a spatially blocked
#'   cross-validation. The grid is cut into square blocks of `block_size`
#'   by `block_size` cells (halved along the grid's edges, so that a cell
#'   there lies no further from the cells outside its block than one in
#'   the middle of a whole block); the blocks holding a valid cell are
#'   dealt at random into `folds` folds. For each fold and radius, the
#'   fold's cells are set to `NA` in the responses, the windows are fitted,
#'   and each held-out cell is predicted from the window centred on it (see
#'   [window_predict()]). A fold's blocks are held out in groups whose
#'   blocks lie far enough apart that the window of the smallest radius
#'   that can score blocks of this size, around a held-out cell, reaches no
#'   block of its group but its own (every other block in each direction,
#'   for the default size), one fit per group: a fold's neighbouring blocks
#'   do not add up to a hole wider than a block. A radius can score the
#'   held-out cells it predicts.
#'   The blocks, their folds and their groups depend on the grid, its valid
#'   cells, the model and `block_size`, never on the radii tried: a radius
#'   gets the same held-out cells and the same fits whichever other radii
#'   are compared with it, so that leaving a radius out of `radii` cannot
#'   move the others' scores (only the common cells they are compared on).
#'   The default `block_size` is the largest whose every cell the window of
#'   the smallest radius that can fit on the grid (from the number of
#'   predictors and `min_residual_df`, not from `radii`) can predict from
#'   enough cells outside its block for a fit (the window's cells less the
#'   block's): 2 for radius 1 and up to 3 predictors. A larger `block_size`
#'   must leave the smallest radius tried that room, and is otherwise
#'   refused with an error of class `quillmar_error_block_size` that names
#'   the smallest radius it allows. `print()` states the block size and
#'   whether it is the default or the one given.
#'   Each held-out cell is then predicted without the rest of its block:
#'   the blocks guard against errors correlated over distances within a
#'   block (its nearest neighbours) leaking into its prediction, which
#'   favours small windows as `"cells"` does; errors correlated over longer
#'   distances still leak. To guard against those, give a `block_size` as
#'   long as the distance over which the residuals stay correlated (a
#'   variogram of a fit's residuals shows it), with radii of at least the
#'   one it allows.
#' * `"cells"`: cross-validation with single cells dealt at random into
#'   folds, scored as `"blocks"`. Neighbours of a held-out cell carry most of
#'   its information, so this favours small radii; it is kept for
#'   comparison.
#'
#' `cv_rmse` and `cv_mae` are the root mean square and mean absolute
#' prediction errors of the held-out common cells. The exact criteria
#' (`"aicc"`, `"loo"`) cost at most `p + 2` plain window fits per radius
#' (`p` predictors), whatever the number of responses; `"cells"` one fit
#' per fold and radius, and one more; `"blocks"` one per group of each
#' fold (four per fold for the default size) and radius, and one more.
#'
#' A radius that scores few cells narrows the common cells of every radius
#' to those it scores: the radii are then compared where the data are dense
#' enough for it (clusters of valid cells among gaps, say), which need not
#' be where the others differ. Where the common cells are fewer than half
#' of those the best-covering radius scores, a warning of class
#' `quillmar_warning_few_common_cells` names the radius that narrows them;
#' `coverage` shows every radius's own share: leave the radii that score
#' few cells out of `radii` to compare the others on more.
#'
#' No best radius is named from fewer than 20 common cells or fewer than
#' 10% of the valid cells: the best is then `NA`, and a warning of class
#' `quillmar_warning_no_best_radius` (also of class
#' `quillmar_warning_few_common_cells`) names the radius that narrows the
#' common cells. A few cells where the data happen to be dense enough for
#' a small window (a clear patch under clouds) say little about the rest of
#' the grid, and which radius wins on them moves as soon as that radius is
#' left out: with 90% random gaps and radius 1 tried, a method can have
#' three common cells. The criteria of the table are still given, for the
#' record; leave the radius named out of `radii` to name a best radius
#' from more cells. A radius that
#' scores no cell at all (radius 0 with a predictor, a window too small for
#' the gaps in the data, a held-out block it cannot see past) is not
#' compared: its criteria are `NA`, and it narrows nothing. A call in which
#' no radius fits a cell warns with class `quillmar_warning_no_fit` and says
#' why (a constant predictor, windows too small). A radius whose window
#' cannot hold the fit at all (`(2r + 1)^2` cells, fewer on a narrower
#' grid, against `p + 1 + min_residual_df`) is not fitted; where no radius
#' tried can hold it, no cell of the rasters is read. One in which no cell is
#' common to the radii that score any, with class
#' `quillmar_warning_no_common_cells`.
#'
#' When the best radius is the largest compared and its window does not
#' cover the grid, a warning of class `quillmar_warning_radius_at_edge` asks
#' for larger radii. When it is the smallest compared, the same class asks
#' for smaller radii where a smaller radius could fit, and otherwise (the
#' smallest radius that can fit won) says that the relationship changes
#' faster than the smallest window can follow, or that the model is
#' over-fitted: no smaller radius can tell.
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
#' and the layers' values (8 bytes per cell and layer) exceed the memory
#' budget, the option `quillmar.tile_memory` (the machine's free memory
#' where it is not set): the rule by which every function of the package
#' goes tile by tile (see "Memory and tiles" in [window_regression()]).
#' Otherwise the grids are read
#' whole and scored in this process, as a single tile. The tiles are those
#' of [window_regression_tiles()] (with `tile_rows = NULL`, planned from the
#' same memory budget, for a halo of the largest radius) and run through
#' the future framework as it does, on whatever [future::plan()] is set,
#' with as many futures in flight as the plan has workers (never more than
#' tiles, and at most the option `quillmar.tile_jobs` where it is set).
#' A call held in memory estimates its peak before it reads a cell and
#' refuses what the process cannot take, as [window_regression()] does
#' (see "Memory" there), pointing at `tile_rows`.
#' Each tile is read with a halo of the largest radius, and fits every
#' radius there, so that it knows which of its own cells every radius can
#' score; it returns, per radius, the cells it scores and the sums of its
#' scores over those common cells (residual sums of squares and leverages,
#' squared and absolute leave-one-out residuals, or held-out prediction
#' errors), added up at the end; the table equals the in-memory one to
#' within the rounding of these sums and of each tile's centring (a
#' relative `1e-9`, as the tests hold it).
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
#'   positive whole number), or `NULL` for the largest that the smallest
#'   radius that can fit on the grid can score, whatever `radii` holds
#'   (see Details).
#' @param ... Further settings of [window_regression()]: `min_residual_df`,
#'   `min_variance`, `n_threads`. Any other argument is an error of class
#'   `quillmar_error_unknown_argument` naming the nearest argument.
#' @param seed `NULL`, or a single whole number to draw the folds with.
#' @param tile_rows `NULL`, or the number of raster rows per tile (a positive
#'   whole number) to score the radii tile by tile. See "Rasters in files".
#' @param x A `quillmar_radius_cv`.
#' @return A data frame of class `quillmar_radius_cv` with one row per radius
#'   and response: `radius`, `response`, `coverage` (the share of the valid
#'   cells the radius scores by itself), `common` (the number of common
#'   cells, the same on every row of a response), then the method's
#'   criteria over the common cells: `enp` and `aicc` with `"aicc"`, `rmse`
#'   and `mae` with `"loo"`, `cv_rmse` and `cv_mae` with `"blocks"` and
#'   `"cells"` (`NA` for a radius that scores no cell). Its attribute `best`
#'   holds the best radius per response (named by response; a tie goes to
#'   the smaller radius; `NA` from too few common cells, see Details),
#'   `method` the method, `criterion` the column it minimises and `n_valid`
#'   the number of valid cells; with `"blocks"` or `"cells"`, `folds` is
#'   the matrix of fold numbers of the cells (`NA` for cells not valid;
#'   `NULL` from files, see "Rasters in files"), and with `"blocks"`,
#'   `block_size` the block side, `block_size_given` whether it is the
#'   `block_size` given (`FALSE` for the default) and `block_radius` the
#'   smallest radius that can fit, which sizes the default.
#'   `print()` shows the table, the best radii, the common cells and,
#'   with `"blocks"`, the block size and where it comes from;
#'   `plot()` draws, per response, the criterion against the radius with
#'   the best radius marked (with the MAE beside an RMSE), each radius's
#'   coverage and the share of common cells on the right axis. A subset of
#'   the rows keeps the class, with the best radius of the rows kept (on
#'   the call's common cells); one without `radius`, `response` or the
#'   criterion's column is a plain data frame.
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
    method, radii, folds, block_size, seed, list(...),
    setdiff(names(formals(select_radius)), "..."), call
  )
  predictors_missing <- missing(predictors)
  if (predictors_missing) {
    predictors <- NULL
  }
  if (!radius_from_files(list(responses, predictors, data), tile_rows)) {
    # Where no radius tried has a window that can hold the fit, no cell is
    # read: the layers of the run are NaN, and the call warns and returns
    # its table of NA criteria.
    unread <- FALSE
    inputs <- regression_inputs(
      responses, predictors, data, predictors_missing, call,
      before_reading = function(shape, n_responses, n_predictors) {
        radii <- checked$radii %||% default_radii(shape)
        unread <<- all(vapply(radii, function(radius) {
          no_window_fits(n_predictors, checked$settings, shape, radius)
        }, logical(1)))
        if (unread) {
          check_call_memory(
            16 * prod(shape) * (n_responses + n_predictors),
            describe_call_size("select_radius()", shape, n_responses,
              n_predictors),
            fit_way_out(n_predictors, checked$settings, shape,
              radius = max(radii)
            ),
            call
          )
          return(FALSE)
        }
        check_call_memory(
          memory_call_bytes(prod(shape), n_responses, n_predictors,
            what = "select"
          ),
          describe_call_size("select_radius()", shape, n_responses,
            n_predictors),
          fit_way_out(n_predictors, checked$settings, shape,
            radius = max(checked$radii %||% default_radii(shape)),
            otherwise = paste(
              "with rasters read from files, give `tile_rows` to score the",
              "radii tile by tile, holding a few rows at a time."
            )
          ),
          call
        )
        TRUE
      }
    )
    run <- radius_memory_run(inputs, checked, unread, call)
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
  bytes <- sum(vapply(rasters, function(raster) {
    8 * terra::ncell(raster) * terra::nlyr(raster)
  }, numeric(1)))
  goes_tiled(!is.null(tile_rows), file_backed, bytes)
}

# The run of grids held in memory (see regression_inputs()): the whole grid
# as one tile, run in this process, whose fold numbers come back.
radius_memory_run <- function(inputs, checked, unread, call) {
  shape <- inputs$shape %||% dim(inputs$responses[[1]])
  radii <- checked$radii %||% default_radii(shape)
  sources <- if (unread) {
    function(grids) unread_layer_sources(names(grids), shape[[2]])
  } else {
    grid_layer_sources
  }
  list(
    layers = list(
      responses = sources(inputs$responses),
      predictors = sources(inputs$predictors)
    ),
    unread = unread, predictor_names = names(inputs$predictors),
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
  n_responses <- terra::nlyr(responses)
  n_predictors <- terra::nlyr(predictors)
  tiles <- tiles_for_run(
    n_rows, n_cols, n_responses, n_predictors, halo, tile_rows, n_workers,
    call,
    shorten = function(rows) {
      radius_tile_rows(rows, length(radii), n_responses, n_predictors)
    }
  )
  # Where no radius tried has a window that can hold the fit, no tile
  # reads a cell (see radius_memory_run()).
  unread <- all(vapply(radii, function(radius) {
    no_window_fits(n_predictors, checked$settings, c(n_rows, n_cols), radius)
  }, logical(1)))
  layers <- list(
    responses = tiles_layer_sources(responses),
    predictors = tiles_layer_sources(predictors)
  )
  if (unread) {
    layers <- list(
      responses = unread_layer_sources(names(responses), n_cols),
      predictors = unread_layer_sources(names(predictors), n_cols)
    )
  } else if (!all(vapply(c(layers$responses, layers$predictors), function(layer) {
    !is.null(layer$file)
  }, logical(1)))) {
    abort_argument(
      "`tile_rows` needs every layer of `responses`, `predictors` and `data` read from a file; give file paths or file-backed rasters, or leave `tile_rows` NULL.",
      call
    )
  }
  list(
    layers = layers, unread = unread, predictor_names = names(predictors),
    tiles = tiles, local = FALSE,
    n_workers = n_workers,
    shape = c(n_rows, n_cols), radii = radii, responses = names(responses),
    inputs = tiles_input_files(responses, predictors, call),
    user_call = user_call
  )
}

# Rows per tile of a radius curve: those of a plain fit, fewer by what a
# tile keeps of each of its own cells at every radius until its common
# cells are known (a score per response, a leverage, two flags).
radius_tile_rows <- function(rows, n_radii, n_responses, n_predictors) {
  fit_bytes <- tiles_bytes_per_cell(n_responses, n_predictors) +
    tiles_result_bytes_per_cell(n_responses, n_predictors)
  kept_bytes <- n_radii * (8 * (n_responses + 1) + 8)
  as.integer(max(1, floor(rows * fit_bytes / (fit_bytes + kept_bytes))))
}

# The radius curve of a run (see radius_memory_run() and radius_file_run()):
# the census of valid cells, the folds dealt from it here, every tile's
# scores over its common cells, their table, and what the table cannot
# say by itself.
radius_curve <- function(run, checked, call) {
  method <- checked$method
  needed <- cells_needed(length(run$predictor_names), checked$settings)
  fitting <- smallest_fitting_radius(needed, run$shape)
  blocks <- NULL
  if (method == "blocks") {
    blocks <- radius_blocks(checked$block_size, run$radii, fitting, needed,
      run$shape, call
    )
  }
  census <- run_tiles(
    run$tiles, "radius_census_step", run$layers,
    list(
      call = run$user_call, inputs = run$inputs,
      cuts = radius_cuts(run$tiles), blocks = blocks
    ),
    combine_radius_census, NULL, call,
    local = run$local, n_workers = run$n_workers, batched = TRUE,
    progress = FALSE
  )
  census <- finish_radius_census(census)
  if (census$n_valid == 0 && !isTRUE(run$unread)) {
    abort_no_finite_cells(call, "cross-validate")
  }
  job <- c(
    list(
      radii = run$radii, method = method, settings = checked$settings,
      shape = run$shape,
      folds = checked$folds, call = run$user_call, inputs = run$inputs,
      keep_folds = run$local,
      after_tile = getOption("quillmar.tiles_after_tile")
    ),
    if (isTRUE(run$unread)) {
      # Unread layers have no valid cell to deal into folds.
      list(fold_of_rank = integer(0), fold_of_block = integer(0),
        block_ids = census$blocks, blocks = blocks)
    } else {
      radius_fold_job(census, method, checked$folds, blocks, checked$seed, call)
    }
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
  sums <- finish_radius_sums(sums)
  cross_validated <- method %in% c("blocks", "cells")
  result <- new_radius_cv(
    radius_table(sums, run$responses, run$radii, census$n_valid, method),
    method, census$n_valid, sums$folds,
    if (cross_validated) checked$folds, blocks
  )
  warn_radius_curve(result, sums, census, run, checked, fitting)
  result
}

# The warnings of a radius curve: nothing fitted at any radius (class
# `quillmar_warning_no_fit`, saying why), no cell that every radius
# scoring any can score (`quillmar_warning_no_common_cells`), too few such
# cells to name a best radius (see warn_no_best_radius()), or fewer than
# half of what the best-covering radius scores (see
# warn_few_common_cells()), and a best radius at an edge of those compared
# (see warn_best_at_edge()). Where no best radius is named, no edge of the
# range is warned of either: there is no best to be at one.
warn_radius_curve <- function(result, sums, census, run, checked, fitting) {
  if (!any(sums$fitted > 0)) {
    settings <- checked$settings
    settings$radius <- max(run$radii)
    return(warn_nothing_fitted(
      run$shape, run$predictor_names, census$constant, sums$any_window,
      settings,
      lead = "No radius tried fits a cell",
      outcome = "Every criterion is NA.",
      remedy = "add larger radii to `radii`"
    ))
  }
  if (sums$common$n == 0) {
    coverage <- sprintf("%d: %s", run$radii,
      format_share(sums$coverage / census$n_valid))
    rlang::warn(
      sprintf(
        "No valid cell can be scored at every radius that scores any, so the radii cannot be compared (coverage by radius: %s). Leave out of `radii` those that score the fewest cells%s.",
        paste(coverage, collapse = ", "),
        if (checked$method %in% c("blocks", "cells")) {
          ", or try larger radii"
        } else {
          ""
        }
      ),
      class = c("quillmar_warning_no_common_cells", "quillmar_warning")
    )
    return(invisible())
  }
  if (!enough_common_cells(sums$common$n, census$n_valid)) {
    return(warn_no_best_radius(sums, run$radii, census$n_valid))
  }
  warn_few_common_cells(sums, run$radii, census$n_valid)
  criterion <- attr(result, "criterion")
  best <- attr(result, "best")
  compared <- lapply(stats::setNames(nm = names(best)), function(response) {
    rows <- result$response == response
    result$radius[rows & is.finite(result[[criterion]])]
  })
  # A radius tried below the smallest compared fitted nothing here: that
  # one is the smallest that can fit.
  can_fit <- vapply(compared, function(radii) {
    below <- run$radii[run$radii < min(c(radii, Inf))]
    max(c(fitting, below + 1))
  }, numeric(1))
  warn_best_at_edge(
    best, compared, can_fit, max(run$shape) - 1,
    radius_criterion_label(criterion)
  )
}

# Too few common cells to name a best radius (see enough_common_cells()):
# said with class `quillmar_warning_no_best_radius`, naming the radius
# that scores the fewest cells, which narrows them to its own.
warn_no_best_radius <- function(sums, radii, n_valid) {
  coverage <- sums$coverage
  compared <- which(sums$in_play)
  narrowest <- compared[[which.min(coverage[compared])]]
  widest <- which.max(coverage)
  needed <- sprintf("at least %d cells and %s of the valid cells",
    min_common_cells, format_share(min_common_share)
  )
  counted <- sprintf("%s cells (%s of the valid cells)",
    format(sums$common$n, big.mark = ","),
    format_share(sums$common$n / n_valid)
  )
  message <- if (narrowest == widest) {
    sprintf(
      "Radius %d, the only radius that scores any cell or the one that scores the most, scores %s, too few to name a best radius (%s are needed), so `best` is NA. Try larger radii, or a larger grid.",
      radii[[narrowest]], counted, needed
    )
  } else {
    sprintf(
      "The radii are compared on %s, those every radius can score, too few to name a best radius (%s are needed), so `best` is NA: radius %d scores %s by itself, radius %d %s. Leave radius %d out of `radii` to compare the others on more cells.",
      counted, needed, radii[[narrowest]],
      format_share(coverage[[narrowest]] / n_valid), radii[[widest]],
      format_share(coverage[[widest]] / n_valid), radii[[narrowest]]
    )
  }
  rlang::warn(message,
    class = c(
      "quillmar_warning_no_best_radius", "quillmar_warning_few_common_cells",
      "quillmar_warning"
    )
  )
  invisible()
}

# A radius that scores few cells narrows the common cells of every radius to
# its own: the comparison then holds only where the data are dense enough
# for it. Said, with class `quillmar_warning_few_common_cells`, where the
# common cells are fewer than half of those the best-covering radius scores.
warn_few_common_cells <- function(sums, radii, n_valid) {
  coverage <- sums$coverage
  if (sums$common$n >= 0.5 * max(coverage)) {
    return(invisible())
  }
  compared <- which(sums$in_play)
  narrowest <- compared[[which.min(coverage[compared])]]
  widest <- which.max(coverage)
  rlang::warn(
    sprintf(
      "The radii are compared on %s cells (%s of the valid cells), those every radius can score: radius %d scores %s by itself, radius %d %s. Leave out of `radii` the radii that score the fewest cells to compare the others on more.",
      format(sums$common$n, big.mark = ","),
      format_share(sums$common$n / n_valid), radii[[narrowest]],
      format_share(coverage[[narrowest]] / n_valid), radii[[widest]],
      format_share(coverage[[widest]] / n_valid)
    ),
    class = c("quillmar_warning_few_common_cells", "quillmar_warning")
  )
  invisible()
}
