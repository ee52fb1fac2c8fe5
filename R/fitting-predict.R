# window_predict(), the exported prediction: in memory, or to a file tile
# by tile, each tile's rows predicted as in memory.

#' Predict from a moving-window regression
#'
#' Applies each cell's local coefficients to predictor grids:
#' `intercept + slope_1 * x_1 + ... + slope_p * x_p`, cell by cell, for every
#' response of the fit.
#'
#' For a matrix fit (a `quillmar_fit`), `newdata` holds grids of the fit's
#' shape. A multiscale fit of [window_regression_multiscale()] (matrix or
#' raster) predicts in the same way from its coefficient surfaces; a raster
#' one keeps its residuals, so `residual_correction = TRUE` needs neither
#' `responses` nor `predictors` (which it refuses), and it has no
#' `interval`; a raster one's prediction is made in memory and written to
#' `filename` when one is given. For a raster fit (the `SpatRaster` of [window_regression()] or
#' [window_regression_tiles()]), `newdata` is a `SpatRaster` in the fit's CRS
#' whose extent lies inside the fit's; it may have another resolution. The
#' coefficient layers are resampled onto `newdata`'s grid with
#' [terra::resample()] and then applied to its cells: with a finer `newdata`
#' this downscales the response, the coefficients fitted at the coarse
#' resolution carrying the fine detail of the predictors. Where the cells of
#' `newdata` are cells of the fit (its grid, or a part of it), the fit's
#' own cells are taken as they are.
#'
#' The fit's residuals are `response - window_predict(fit, predictors)`, with
#' the very grids the fit was made from. With `residual_correction = TRUE`
#' (raster fits), these residuals, resampled the same way, are added to the
#' prediction, so that a downscaled grid aggregated back to the coarse cells
#' stays close to the response itself, as in the residual correction of
#' geographically weighted downscaling.
#'
#' @param fit A `quillmar_fit` from [window_regression()] with matrix input,
#'   or a `SpatRaster` returned by [window_regression()] or
#'   [window_regression_tiles()].
#' @param newdata The predictor grids, named as the fit's predictors (other
#'   grids are ignored): for a matrix fit a named list of numeric matrices of
#'   the fit's shape (or one matrix when the fit has a single predictor); for
#'   a raster fit a `SpatRaster` with one layer per predictor.
#' @param method Resampling method of [terra::resample()] for raster fits
#'   whose grid differs from `newdata`'s; the default is `"bilinear"`.
#' @param residual_correction Add the fit's own residuals, resampled onto
#'   `newdata`'s grid? (`TRUE` or `FALSE`, the default; raster fits only.)
#'   Needs `responses` and `predictors`.
#' @param responses,predictors With `residual_correction = TRUE`: the
#'   `SpatRaster`s the fit was made from, response layers named as the fit's
#'   responses and predictor layers as its predictors, with the fit's
#'   geometry.
#' @param interval `"none"` (the default), `"confidence"` for an interval
#'   around the window's fitted mean, or `"prediction"` for an interval for a
#'   new observation (see "Intervals").
#' @param level The level of the intervals, strictly between 0 and 1.
#' @param object A `quillmar_fit`.
#' @section Intervals:
#' With `interval`, each prediction `y0` gets the bounds
#' `y0 -/+ t * residual_sd * sqrt(q)` (confidence) or
#' `y0 -/+ t * residual_sd * sqrt(1 + q)` (prediction), `t` the
#' `(1 + level) / 2` quantile of the t distribution with `n_valid - p - 1`
#' degrees of freedom and `q = x0' (X'X)^-1 x0` for the cell's window design
#' `X` (with intercept) and the new predictor values `x0`: what
#' [stats::predict.lm()] gives with `interval =` for the window's `lm()`. At
#' the window's own centre cell, with the predictors the fit was made from,
#' `q` is the cell's leverage.
#'
#' The fit needs `leverage = TRUE` in [window_regression()] (or
#' [window_regression_tiles()]), which keeps what gives `q` exactly at any
#' `x0`: for a matrix fit in the fit itself, for a raster fit in its layers
#' `design_*` (in memory and in its file; see "Value" in
#' [window_regression()]). Without them, intervals are an error of class
#' `quillmar_error_no_leverage`. On the fit's own grid (a matrix fit, or a
#' raster `newdata` whose cells are cells of the fit: its grid or a part of
#' it, cropped with [terra::crop()]) the intervals are those of
#' [stats::predict.lm()] at any predictor values: the same cells under
#' another scenario, say. On another grid
#' (downscaling) an interval is one for a cell of the fit, a coarse cell's
#' observation, not for a fine cell: a fine cell varies more than the mean
#' of the coarse cell it lies in, so the intervals cover fewer fine cells
#' than their level says (on a Landsat 7 scene aggregated three times, 95%
#' prediction intervals of band 4 on bands 3 and 5 held 85% of the true fine
#' cells, 90% with the residual correction; `bench/downscale-intervals.R`
#' in the package's sources measures it). The
#' half-width is formed at the fit's cells with `q` the
#' cell's own leverage (so it is `NaN` where the cell itself is not valid)
#' and resampled like the coefficients, so it does not follow the new
#' predictor values within a coarse cell, nor the uncertainty of the
#' residual correction; the call says so with a warning of class
#' `quillmar_warning_interval_approximation`, once. Intervals are per cell,
#' under the assumptions of "Inference" in [window_regression()].
#'
#' @return For a matrix fit, a named list with one matrix of predictions per
#'   response; with `interval`, a list of `fit`, `lower` and `upper`, each
#'   such a list. For a raster fit, a `SpatRaster` with the geometry of
#'   `newdata` and one layer per response, named by response; with
#'   `interval`, followed per response by layers `<response>_lower` and
#'   `<response>_upper`. A cell is `NaN` (or `NA`) where its coefficients or
#'   a predictor are missing. Every prediction has the attribute
#'   `cells_outside_valid` (see "Cells outside the fit's valid cells"); a
#'   prediction file keeps it in its metadata as
#'   `QUILLMAR_CELLS_OUTSIDE_VALID`.
#' @section Memory:
#' A prediction held in memory (no `filename`) estimates the memory it
#' will take from the cells of `newdata` (or of a matrix fit) and the
#' numbers of responses and predictors before it computes a cell (about
#' 16 bytes per cell for one response and one predictor of a matrix fit,
#' 120 for a raster fit; about 100 and 350 with intervals), and refuses a prediction
#' that needs more than this process can take, as [window_regression()]
#' does, with an error of class `quillmar_error_memory` that names both
#' sizes and the way out: `window_predict(filename =)`, which goes block by
#' block (a matrix fit made a raster first with [as_spatraster()]); for a
#' multiscale fit, which has no such road, fewer cells at a time.
#'
#' @section Cells outside the fit's valid cells:
#' A fit made with `na.policy = "all"` (the default of [window_regression()]
#' and the only policy of a multiscale fit) has coefficients wherever a
#' window holds enough valid cells, also at cells where the response or a
#' predictor was missing (water, cloud, the edge of a survey): a prediction
#' there extrapolates from the window's other cells, and far from the data
#' (a multiscale term's wide window over a lake) it can leave the
#' response's range by orders of magnitude. Each prediction counts its
#' cells that lie outside the fit's valid cells (on another grid, the cells
#' whose nearest cell of the fit was not valid) and records the count in
#' the attribute `cells_outside_valid`; left at its default, `na.policy`
#' warns of them with class `quillmar_warning_extrapolation`.
#' `na.policy = "omit"` makes them `NaN`, and `na.policy = "all"` keeps
#' them without the warning. The fit tells its valid cells when it is a
#' multiscale fit (by its residuals), was made with `leverage = TRUE` or
#' `na.policy = "omit"`, or when `responses` and `predictors` give the
#' grids it was made from; otherwise the count is `NA` and
#' `na.policy = "omit"` is an error of class
#' `quillmar_error_valid_cells_unknown`. A `mask` leaves out any cells
#' besides.
#' @param na.policy `"all"` (the default) to predict wherever the fit has
#'   coefficients, or `"omit"` to predict only at the fit's valid cells; see
#'   "Cells outside the fit's valid cells".
#' @param mask `NULL` (the default), or the cells to predict: for a raster
#'   fit a `SpatRaster` of one layer on the grid of `newdata` or of `fit`,
#'   for a matrix fit a numeric or logical matrix of the fit's shape; a cell
#'   where `mask` is `NA` or 0 (`FALSE`) is `NaN` in the prediction.
#' @examples
#' elevation <- volcano
#' easting <- (col(volcano) - 0.5) * 10
#' northing <- (nrow(volcano) - row(volcano) + 0.5) * 10
#' predictors <- list(easting = easting, northing = northing)
#' fit <- window_regression(list(elevation = elevation), predictors,
#'   radius = 2, n_threads = 2)
#' fitted <- window_predict(fit, predictors)
#' residuals <- elevation - fitted$elevation
#' summary(as.vector(residuals))
#' @examplesIf nzchar(system.file(package = "terra"))
#' # Downscaling: coefficients fitted on a coarse grid, applied to a grid
#' # twice as fine (not run by default: loading terra takes seconds).
#' \donttest{
#' fine_elevation <- terra::rast(volcano, extent = c(0, 610, 0, 870))
#' fine <- c(terra::init(fine_elevation, "x"), terra::init(fine_elevation, "y"))
#' names(fine) <- c("easting", "northing")
#' coarse <- terra::aggregate(c(fine_elevation, fine), 2)
#' names(coarse) <- c("elevation", "easting", "northing")
#' coarse_fit <- window_regression(coarse[[1]], coarse[[2:3]],
#'   radius = 2, n_threads = 2)
#' downscaled <- window_predict(coarse_fit, fine,
#'   residual_correction = TRUE,
#'   responses = coarse[[1]], predictors = coarse[[2:3]])
#' downscaled
#' }
#' @param ... For `window_predict()`, not used: any argument there is an
#'   error of class `quillmar_error_unknown_argument` naming the nearest
#'   argument. For `predict()`: the arguments of `window_predict()`.
#' @param filetype,datatype,gdal With `filename`: the writer's format, data
#'   type and GDAL creation options, as in [window_regression()].
#' @param filename With a raster fit: a file to write the prediction to,
#'   or `""` (the default) to keep it in memory. With a file name a
#'   single-radius fit's prediction is made in tiles of rows of `newdata`, so that neither the
#'   fit nor `newdata` (in files, as file-backed `SpatRaster`s) need fit in
#'   memory: each tile reads the fit's cells that cover it, with a margin
#'   of three of the fit's cells for the resampling, makes the prediction of
#'   its rows as the in-memory call does and writes it to a tile file. The
#'   tile height follows the memory budget of [window_regression_tiles()]
#'   (the option `quillmar.tile_memory`). Where the fit, `newdata` and the
#'   grids of `residual_correction` are all read from files, the tiles run on
#'   the [future::plan()], as those of [window_regression_tiles()] do;
#'   otherwise in this process, one after another. The file is finished as
#'   by [window_regression_tiles()]: the tiles joined, read back, and only
#'   then renamed to `filename`; on failure (class `quillmar_error_write`)
#'   `filename` keeps what it held.
#' @param overwrite With `filename`: may an existing file be replaced?
#' @order 1
#' @export
window_predict <- function(fit, newdata, method = "bilinear",
                           residual_correction = FALSE, responses = NULL,
                           predictors = NULL,
                           interval = c("none", "confidence", "prediction"),
                           level = 0.95, ..., filename = "",
                           overwrite = FALSE, filetype = NULL,
                           datatype = NULL, gdal = NULL,
                           na.policy = c("all", "omit"), mask = NULL) {
  call <- rlang::current_env()
  check_unknown_arguments(list(...), names(formals()), "window_predict", call)
  if (missing(newdata)) {
    abort_argument("`newdata` is missing, with no default.", call)
  }
  # A fit read from a file that has since been replaced would predict from
  # layers its names no longer describe.
  if (methods::is(fit, "SpatRaster") && methods::.hasSlot(fit, "identity")) {
    check_fit_files(fit, call, "fit")
  }
  write <- write_arguments(filename, overwrite, filetype, datatype, gdal, call)
  # Left at its default, the policy warns of extrapolated cells; named, it
  # is the caller's choice.
  warn_outside <- missing(na.policy)
  na_policy <- check_prediction_policy(na.policy, call)
  if (nzchar(filename) && !inherits(fit, "SpatRaster")) {
    abort_argument(
      "`filename` can only be used with a raster fit; save a matrix prediction with `saveRDS()`.",
      call
    )
  }
  if (is_multiscale_fit(fit)) {
    inputs <- Filter(Negate(is.null), list(fit, newdata, mask))
    target <- write_target(write, inputs, call)
    prediction <- predict_multiscale(fit, newdata, method, residual_correction,
      responses, predictors, interval, level, na_policy, mask, call)
    report_cells_outside_valid(prediction, warn_outside)
    if (is.null(target)) {
      return(prediction)
    }
    return(write_prediction(prediction, target, call))
  }
  if (!nzchar(filename)) {
    prediction <- predict_in_memory(
      fit, newdata, method, residual_correction, responses, predictors,
      interval, level,
      na_policy = na_policy, mask = mask, call = call
    )
    report_cells_outside_valid(prediction, warn_outside)
    return(prediction)
  }
  na_policy_of_fit <- raster_fit_na_policy(fit)
  window_cells <- fit_window_cells(fit)
  # terra keeps a raster fit's class on every raster made from it.
  fit <- methods::as(fit, "SpatRaster")
  check_tiles_packages(call)
  residual_correction <- check_flag(
    residual_correction, "residual_correction", call
  )
  interval <- check_interval(interval, call)
  level <- check_level(level, call)
  layout <- check_raster_prediction(
    fit, newdata, method, residual_correction, responses, predictors, call
  )
  mask <- check_prediction_mask(mask, fit, newdata, call)
  target <- write_target(
    write,
    Filter(Negate(is.null), list(fit, newdata, responses, predictors, mask)),
    call,
    required = TRUE
  )
  check_netcdf_layer_names(
    target, prediction_layer_names(layout$responses, interval), newdata, call
  )
  on_fit_grid <- same_grid(fit, newdata)
  if (interval != "none" && !on_fit_grid && !on_fit_cells(fit, newdata)) {
    warn_interval_approximation()
  }
  design_layers <- if (interval != "none") {
    length(design_layer_names(layout$predictors))
  } else {
    0
  }
  n_layers <- length(layout$responses) * (length(layout$predictors) + 5) +
    length(layout$predictors) + 1 + design_layers
  # Only the layers the prediction reads travel to the tiles: each tile
  # opens what it gets, and a raster of many layers of which two are used
  # would cost every tile the opening of them all.
  used <- function(x, layers) if (is.null(x)) NULL else x[[layers]]
  rasters <- list(
    fit = fit, newdata = used(newdata, layout$predictors),
    responses = used(responses, layout$responses),
    predictors = used(predictors, layout$predictors), mask = mask
  )
  job <- list(
    call = sys.call()[1], method = method,
    residual_correction = residual_correction, interval = interval,
    level = level, on_fit_grid = on_fit_grid, window_cells = window_cells,
    mask_on_fit_grid = !is.null(mask) && !same_grid(mask, newdata),
    na_policy = na_policy, na_policy_of_fit = na_policy_of_fit,
    layer_names = prediction_layer_names(layout$responses, interval),
    write_options = tile_write_options(target)
  )
  prediction <- tiles_with_gdal_cache(
    predict_to_file(rasters, job, target, n_layers, call)
  )
  report_cells_outside_valid(prediction, warn_outside)
  prediction
}

# A prediction's count of cells outside the fit's valid cells, said when
# there are any and the caller did not choose the policy.
report_cells_outside_valid <- function(prediction, warn) {
  outside <- attr(prediction, "cells_outside_valid")
  if (warn && isTRUE(outside > 0)) {
    warn_cells_outside_valid(outside, predicted_cell_count(prediction))
  }
  invisible(prediction)
}

# A prediction held in memory, written to `target` with its count of cells
# outside the fit's valid cells in the file's metadata.
write_prediction <- function(prediction, target, call) {
  outside <- attr(prediction, "cells_outside_valid")
  out <- write_result_values(
    terra::values(prediction, mat = TRUE), prediction[[1]], target,
    names(prediction), prediction_metadata(outside), call
  )
  attr(out, "cells_outside_valid") <- outside
  out
}

# The metadata items of a prediction's file.
prediction_metadata <- function(outside) {
  c(QUILLMAR_CELLS_OUTSIDE_VALID = format_record_number(outside))
}

format_record_number <- function(x) {
  if (is.na(x)) "NA" else sprintf("%.17g", x)
}

# Bytes per cell of a block of `newdata` rows for `n_layers` grids (the
# fit's coefficients, `newdata`'s predictors, the prediction, the residuals):
# terra holds several copies of each while cropping, resampling and
# combining them.
predict_bytes_per_cell <- function(n_layers) {
  6 * 8 * n_layers
}

# Rows per block such that a block takes at most a quarter of `budget`.
predict_block_rows <- function(n_cols, n_layers, budget) {
  rows <- floor(budget / 4 / (predict_bytes_per_cell(n_layers) * n_cols))
  as.integer(max(1, min(rows, .Machine$integer.max)))
}

# Writes the prediction tile by tile to `target`: each tile predicts its
# rows of `newdata` and writes them to a tile file, then the tiles are
# joined into the target (see finish_result_file()).
predict_to_file <- function(rasters, job, target, n_layers, call) {
  newdata <- rasters$newdata
  n_rows <- terra::nrow(newdata)
  from_files <- all(vapply(Filter(Negate(is.null), rasters), raster_from_files,
    logical(1)
  ))
  # Tiles on workers share the budget among them.
  n_workers <- if (from_files) tiles_worker_count(call) else 1L
  block_rows <- predict_block_rows(
    terra::ncol(newdata), n_layers, tiles_memory_budget() / n_workers
  )
  tiles <- lapply(tiles_plan(n_rows, terra::ncol(newdata), block_rows, 0),
    function(tile) {
      tile$geometry <- tile_geometry(newdata, tile$row, tile$n_rows)
      tile
    }
  )
  folder <- tryCatch(
    open_tile_folder(target),
    quillmar_write_failure = function(e) abort_write(target, e, call)
  )
  on.exit(unlink(folder, recursive = TRUE), add = TRUE)
  job$folder <- folder
  job$rasters <- lapply(rasters, function(x) {
    if (is.null(x)) NULL else if (from_files) raster_source_list(x) else x
  })
  whole <- tryCatch(
    run_tiles(
      tiles, "predict_tile_step", list(), job,
      combine_prediction_tiles,
      list(files = character(0), outside = 0), call,
      local = !from_files, n_workers = n_workers
    ),
    quillmar_write_failure = function(e) abort_write(target, e, call)
  )
  out <- finish_result_file(folder, whole$files, target, job$layer_names,
    prediction_metadata(whole$outside), call
  )
  attr(out, "cells_outside_valid") <- whole$outside
  out
}

# The tiles' files in tile order, and the sum of their counts of cells
# outside the fit's valid cells (NA when the fit does not tell).
combine_prediction_tiles <- function(whole, partial, index) {
  whole$files[[index]] <- partial$file
  whole$outside <- whole$outside + partial$outside
  whole
}

# The names of a prediction's layers: each response, with its interval's
# bounds after it when asked for.
prediction_layer_names <- function(responses, interval) {
  if (interval == "none") {
    return(responses)
  }
  as.vector(rbind(
    responses, paste0(responses, "_lower"), paste0(responses, "_upper")
  ))
}

# Whether every layer of `x` is read from a file, so that a worker can open
# it by name.
raster_from_files <- function(x) {
  all(nzchar(terra::sources(x)))
}

# A file-backed raster as what a worker opens it from: each layer's file,
# band, session settings (see tiles_layer_sources()) and name.
raster_source_list <- function(x) {
  structure(
    list(layers = tiles_layer_sources(x), names = names(x)),
    class = "quillmar_raster_source"
  )
}

# The raster that raster_source_list() describes, or `x` as it is. Each
# file is opened once, with the bands it gives: opening a file per layer
# costs, for a file of many bands, the reading of every band's description
# per layer.
open_raster_source <- function(x) {
  if (!inherits(x, "quillmar_raster_source")) {
    return(x)
  }
  files <- vapply(x$layers, function(layer) layer$file, "")
  bands <- vapply(x$layers, function(layer) as.integer(layer$band), 1L)
  opened <- lapply(unique(files), function(file) {
    wanted <- sort(unique(bands[files == file]))
    list(raster = terra::rast(file, lyrs = wanted), bands = wanted)
  })
  which_file <- match(files, unique(files))
  out <- terra::rast(lapply(seq_along(files), function(i) {
    from <- opened[[which_file[[i]]]]
    set_layer_session(
      from$raster[[match(bands[[i]], from$bands)]], x$layers[[i]]$session
    )
  }))
  names(out) <- x$names
  out
}

# Step: the prediction of one tile's rows of `newdata`, made as the
# in-memory call makes it (see predict_in_memory()) from the cells of the
# fit and of the residual grids that cover them, written to a tile file.
predict_tile_step <- function(work) {
  job <- work$job
  tile <- work$tile
  rasters <- lapply(job$rasters, open_raster_source)
  rows <- tile$row:(tile$row + tile$n_rows - 1)
  block <- rasters$newdata[rows, , drop = FALSE]
  cover <- function(x) {
    if (is.null(x)) {
      return(NULL)
    }
    if (job$on_fit_grid) {
      return(x[rows, , drop = FALSE])
    }
    fit_cover(x, block)
  }
  mask <- rasters$mask
  if (!is.null(mask)) {
    mask <- if (job$mask_on_fit_grid) {
      fit_cover(mask, block)
    } else {
      mask[rows, , drop = FALSE]
    }
  }
  prediction <- predict_in_memory(
    cover(rasters$fit), block, job$method, job$residual_correction,
    cover(rasters$responses), cover(rasters$predictors), job$interval,
    job$level, warn_approximation = FALSE, na_policy = job$na_policy,
    mask = mask, na_policy_of_fit = job$na_policy_of_fit,
    check_memory = FALSE, call = job$call, window_cells = job$window_cells
  )
  file <- tile_file(job$folder, work$index)
  write_tile_file(
    terra::values(prediction, mat = TRUE), tile$geometry, job$layer_names,
    file, job$write_options
  )
  tile_end(work)
  list(file = file, outside = attr(prediction, "cells_outside_valid"))
}

# The cells of `x` (on the fit's grid) that cover `block` (on `newdata`'s),
# with a margin of three cells, the widest kernel of terra::resample()
# (lanczos), so that resampling them gives the values resampling all of `x`
# gives inside `block`.
fit_cover <- function(x, block) {
  margin <- 3 * terra::res(x)
  inner <- as.vector(terra::ext(block))
  outer <- terra::ext(
    inner[["xmin"]] - margin[[1]], inner[["xmax"]] + margin[[1]],
    inner[["ymin"]] - margin[[2]], inner[["ymax"]] + margin[[2]]
  )
  terra::crop(x, outer, snap = "out")
}

# predict() of a raster fit is window_predict(), with its way to a file.
#' @rdname quillmar_raster_fit
#' @method predict quillmar_raster_fit
#' @export
predict.quillmar_raster_fit <- function(object, newdata, ...) {
  window_predict(object, newdata, ...)
}

#' @rdname quillmar_raster_fit
#' @export
setMethod("predict", "quillmar_raster_fit", predict.quillmar_raster_fit)

# predict() of a multiscale raster fit is window_predict() too.
#' @rdname quillmar_raster_multiscale
#' @method predict quillmar_raster_multiscale
#' @export
predict.quillmar_raster_multiscale <- function(object, newdata, ...) {
  if (missing(newdata)) {
    abort_argument("`newdata` is missing, with no default.",
      rlang::current_env())
  }
  window_predict(object, newdata, ...)
}

#' @rdname quillmar_raster_multiscale
#' @export
setMethod("predict", "quillmar_raster_multiscale",
  predict.quillmar_raster_multiscale)

#' @rdname window_predict
#' @order 2
#' @method predict quillmar_fit
#' @export
predict.quillmar_fit <- function(object, newdata, ...) {
  call <- rlang::current_env()
  if (missing(newdata)) {
    abort_argument("`newdata` is missing, with no default.", call)
  }
  window_predict(object, newdata, ...)
}
