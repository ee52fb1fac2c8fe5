# window_predict(), the exported prediction: in memory through the results
# family, or to a file tile by tile, applying the in-memory prediction to
# each block of rows of `newdata`.

#' @rdname window_predict
#' @order 1
#' @param ... Options of the file writer with `filename`: `filetype`,
#'   `datatype` and `gdal`, as in [window_regression_tiles()]. Any other
#'   argument is an error of class `quillmar_error_argument`. For
#'   `predict()`: further arguments to `window_predict()`.
#' @param filename With a raster fit: a file to write the prediction to,
#'   or `""` (the default) to keep it in memory. With a file name the
#'   prediction is made in blocks of rows of `newdata`, so that neither the
#'   fit nor `newdata` (in files, as file-backed `SpatRaster`s) need fit in
#'   memory: each block reads the fit's cells that cover it, with a margin
#'   of three of the fit's cells for the resampling, and gives the values of
#'   the prediction in memory. The block height follows the memory budget of
#'   [window_regression_tiles()] (the option `quillmar.tile_memory`). The file
#'   is checked and written as by [window_regression_tiles()]: under a
#'   temporary name beside it, read back, and only then renamed to
#'   `filename`; on failure (class `quillmar_error_write`) `filename` keeps
#'   what it held.
#' @param overwrite With `filename`: may an existing file be replaced?
#' @export
window_predict <- function(fit, newdata, method = "bilinear",
                           residual_correction = FALSE, responses = NULL,
                           predictors = NULL,
                           interval = c("none", "confidence", "prediction"),
                           level = 0.95, ..., filename = "",
                           overwrite = FALSE) {
  call <- rlang::current_env()
  if (missing(newdata)) {
    abort_argument("`newdata` is missing, with no default.", call)
  }
  write_options <- check_write_options(list(...), call)
  check_filename_string(filename, call)
  if (!nzchar(filename)) {
    if (length(write_options) > 0) {
      abort_argument(
        sprintf(
          "%s only apply with `filename`.",
          paste0("`", names(write_options), "`", collapse = ", ")
        ),
        call
      )
    }
    return(predict_in_memory(
      fit, newdata, method, residual_correction, responses, predictors,
      interval, level,
      call = call
    ))
  }
  if (!inherits(fit, "SpatRaster")) {
    abort_argument(
      "`filename` can only be used with a raster fit; save a matrix prediction with `saveRDS()`.",
      call
    )
  }
  # terra keeps a raster fit's class on every raster made from it.
  fit <- methods::as(fit, "SpatRaster")
  check_tiles_packages(call)
  overwrite <- check_flag(overwrite, "overwrite", call)
  residual_correction <- check_flag(
    residual_correction, "residual_correction", call
  )
  interval <- check_interval(interval, call)
  level <- check_level(level, call)
  layout <- check_raster_prediction(
    fit, newdata, method, residual_correction, responses, predictors, call
  )
  target <- do.call(result_target, c(
    list(
      filename, overwrite,
      Filter(Negate(is.null), list(fit, newdata, responses, predictors)),
      call
    ),
    write_options,
    required = TRUE
  ))
  n_layers <- length(layout$responses) * (length(layout$predictors) + 5) +
    length(layout$predictors) + 1
  block_rows <- predict_block_rows(
    terra::ncol(newdata), n_layers, tiles_memory_budget()
  )
  tiles_with_gdal_cache(predict_to_file(
    fit, newdata, method, residual_correction, responses, predictors,
    interval, level, layout, target, block_rows, call
  ))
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

# Writes the prediction block by block to `target` (see write_result_file()).
predict_to_file <- function(fit, newdata, method, residual_correction,
                            responses, predictors, interval, level, layout,
                            target, block_rows, call) {
  layer_names <- if (interval == "none") {
    layout$responses
  } else {
    as.vector(rbind(
      layout$responses, paste0(layout$responses, "_lower"),
      paste0(layout$responses, "_upper")
    ))
  }
  template <- terra::rast(newdata[[1]], nlyrs = length(layer_names))
  names(template) <- layer_names
  n_rows <- terra::nrow(newdata)
  on_fit_grid <- same_grid(fit, newdata)
  write_result_file(template, target, function(sink) {
    for (row in seq(1, n_rows, by = block_rows)) {
      block <- min(block_rows, n_rows - row + 1)
      rows <- row:(row + block - 1)
      new_block <- newdata[rows, , drop = FALSE]
      cover <- function(x) {
        if (is.null(x)) {
          return(NULL)
        }
        if (on_fit_grid) {
          return(x[rows, , drop = FALSE])
        }
        fit_cover(x, new_block)
      }
      block_fit <- cover(fit)
      prediction <- predict_on_raster(
        block_fit, new_block, method, residual_correction,
        cover(responses), cover(predictors), call
      )
      if (interval != "none") {
        prediction <- raster_intervals(
          block_fit, prediction, interval, level, method, call
        )
      }
      sink$write(terra::values(prediction, mat = TRUE), row, block)
    }
  }, call)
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
