# window_predict(): each cell's local coefficients applied to new predictor grids, with downscaling for rasters.

#' Predict from a moving-window regression
#'
#' Applies each cell's local coefficients to predictor grids:
#' `intercept + slope_1 * x_1 + ... + slope_p * x_p`, cell by cell, for every
#' response of the fit.
#'
#' For a matrix fit (a `quillmar_fit`), `newdata` holds grids of the fit's
#' shape. For a raster fit (the `SpatRaster` of [window_regression()] or
#' [window_regression_tiles()]), `newdata` is a `SpatRaster` in the fit's CRS
#' whose extent lies inside the fit's; it may have another resolution. The
#' coefficient layers are resampled onto `newdata`'s grid with
#' [terra::resample()] and then applied to its cells: with a finer `newdata`
#' this downscales the response, the coefficients fitted at the coarse
#' resolution carrying the fine detail of the predictors.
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
#' @param object A `quillmar_fit`.
#' @param ... For `predict()`: further arguments to `window_predict()`.
#' @return For a matrix fit, a named list with one matrix of predictions per
#'   response. For a raster fit, a `SpatRaster` with the geometry of
#'   `newdata` and one layer per response, named by response. A cell is `NaN`
#'   (or `NA`) where its coefficients or a predictor are missing.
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
#' @export
window_predict <- function(fit, newdata, method = "bilinear",
                           residual_correction = FALSE, responses = NULL,
                           predictors = NULL) {
  call <- rlang::current_env()
  if (missing(newdata)) {
    abort_argument("`newdata` is missing, with no default.", call)
  }
  residual_correction <- check_flag(
    residual_correction, "residual_correction", call
  )
  if (inherits(fit, "quillmar_fit")) {
    if (residual_correction) {
      abort_argument(
        "`residual_correction` is for raster fits: on the fit's own grid the corrected prediction is the response itself.",
        call
      )
    }
    return(predict_on_grids(fit, newdata, call))
  }
  if (inherits(fit, "SpatRaster")) {
    check_terra(call)
    # terra keeps a raster fit's class on every raster made from it.
    fit <- methods::as(fit, "SpatRaster")
    return(predict_on_raster(
      fit, newdata, method, residual_correction, responses, predictors, call
    ))
  }
  abort_argument(
    sprintf(
      "`fit` must be a result of `window_regression()` or `window_regression_tiles()`, not %s.",
      describe_value(fit)
    ),
    call
  )
}

#' @rdname window_predict
#' @method predict quillmar_fit
#' @export
predict.quillmar_fit <- function(object, newdata, ...) {
  window_predict(object, newdata, ...)
}

predict_on_grids <- function(fit, newdata, call) {
  predictor_names <- names(fit$slope[[1]])
  if (inherits(newdata, "SpatRaster")) {
    abort_argument(
      "`newdata` must be a list of matrices for a fit made from matrices; use `as_spatraster()` to turn the fit into a raster first.",
      call
    )
  }
  newdata <- check_predictor_grids(newdata, call, "newdata")
  check_has_grids(names(newdata), predictor_names, "newdata", call)
  shape <- dim(fit$n_valid)
  for (name in predictor_names) {
    if (!identical(dim(newdata[[name]]), shape)) {
      abort_argument(
        sprintf(
          "`newdata$%s` must have the fit's dimensions, %s, not %s.",
          name, format_shape(shape), format_shape(dim(newdata[[name]]))
        ),
        call,
        class = "quillmar_error_geometry"
      )
    }
  }
  lapply(stats::setNames(nm = names(fit$intercept)), function(response) {
    linear_predictor(
      fit$intercept[[response]], fit$slope[[response]], newdata[predictor_names]
    )
  })
}

# intercept + sum of slope * x, for matrices and SpatRasters alike.
linear_predictor <- function(intercept, slopes, predictors) {
  prediction <- intercept
  for (j in seq_along(slopes)) {
    prediction <- prediction + slopes[[j]] * predictors[[j]]
  }
  prediction
}

predict_on_raster <- function(fit, newdata, method, residual_correction,
                              responses, predictors, call) {
  layout <- raster_fit_layout(fit, call)
  check_prediction_raster(newdata, fit, layout$predictors, "newdata", call,
    same_geometry = FALSE
  )
  method <- check_resample_method(method, call)
  if (residual_correction) {
    if (is.null(responses) || is.null(predictors)) {
      abort_argument(
        "With `residual_correction = TRUE`, pass the grids the fit was made from as `responses` and `predictors`.",
        call
      )
    }
    check_prediction_raster(responses, fit, layout$responses, "responses", call)
    check_prediction_raster(predictors, fit, layout$predictors, "predictors", call)
  }
  target <- newdata[[1]]
  on_fit_grid <- same_grid(fit, target)
  onto_target <- function(x) {
    if (on_fit_grid) {
      return(x)
    }
    resample_or_abort(x, target, method, call)
  }
  layers <- lapply(layout$responses, function(response) {
    coefficients <- coefficient_layers(fit, response, layout$predictors)
    resampled <- onto_target(c(coefficients$intercept, coefficients$slopes))
    prediction <- linear_predictor(
      resampled[[1]],
      lapply(seq_along(layout$predictors) + 1, function(i) resampled[[i]]),
      lapply(layout$predictors, function(name) newdata[[name]])
    )
    if (residual_correction) {
      fitted <- linear_predictor(
        coefficients$intercept,
        lapply(seq_along(layout$predictors), function(j) coefficients$slopes[[j]]),
        lapply(layout$predictors, function(name) predictors[[name]])
      )
      prediction <- prediction + onto_target(responses[[response]] - fitted)
    }
    prediction
  })
  out <- terra::rast(layers)
  names(out) <- layout$responses
  out
}

# The responses and predictors of a raster fit, read from its layer names.
raster_fit_layout <- function(fit, call) {
  layer_names <- names(fit)
  responses <- sub("_intercept$", "", grep("_intercept$", layer_names, value = TRUE))
  predictors <- if (length(responses) > 0) {
    prefix <- paste0(responses[[1]], "_slope_")
    slope_layers <- layer_names[startsWith(layer_names, prefix)]
    substring(slope_layers, nchar(prefix) + 1)
  }
  expected <- c(
    paste0(responses, "_intercept"),
    as.vector(outer(responses, predictors, paste, sep = "_slope_"))
  )
  if (length(responses) == 0 || length(predictors) == 0 ||
    !all(expected %in% layer_names)) {
    abort_argument(
      "`fit` must be a raster made by `window_regression()` or `window_regression_tiles()`, with layers `<response>_intercept` and `<response>_slope_<predictor>`.",
      call
    )
  }
  list(responses = responses, predictors = predictors)
}

coefficient_layers <- function(fit, response, predictor_names) {
  list(
    intercept = fit[[paste0(response, "_intercept")]],
    slopes = fit[[paste0(response, "_slope_", predictor_names)]]
  )
}

# A raster argument of window_predict() must be a SpatRaster in the fit's CRS
# with the layers named in `needed`; `newdata` must lie inside the fit's
# extent, the grids the fit was made from must have its geometry.
check_prediction_raster <- function(x, fit, needed, arg, call,
                                    same_geometry = TRUE) {
  if (!inherits(x, "SpatRaster")) {
    abort_argument(
      sprintf(
        "`%s` must be a SpatRaster for a raster fit, not %s.",
        arg, describe_value(x)
      ),
      call
    )
  }
  check_has_grids(names(x), needed, arg, call)
  same_crs <- isTRUE(terra::compareGeom(
    x, fit,
    lyrs = FALSE, crs = TRUE, ext = FALSE, rowcol = FALSE, res = FALSE,
    stopOnError = FALSE
  ))
  if (!same_crs) {
    abort_argument(
      sprintf("`%s` must have the CRS of `fit`.", arg),
      call,
      class = "quillmar_error_geometry"
    )
  }
  if (same_geometry) {
    if (!same_grid(fit, x)) {
      abort_argument(
        sprintf(
          "`%s` must have the geometry of `fit` (extent, rows and columns): these are the grids the fit was made from.",
          arg
        ),
        call,
        class = "quillmar_error_geometry"
      )
    }
    return(invisible(x))
  }
  inner <- as.vector(terra::ext(x))
  outer <- as.vector(terra::ext(fit))
  slack <- 1e-6 * min(terra::res(x))
  if (inner[["xmin"]] < outer[["xmin"]] - slack ||
    inner[["xmax"]] > outer[["xmax"]] + slack ||
    inner[["ymin"]] < outer[["ymin"]] - slack ||
    inner[["ymax"]] > outer[["ymax"]] + slack) {
    abort_argument(
      sprintf(
        "The extent of `%s` (%s) must lie inside that of `fit` (%s): coefficients exist only where the fit was made.",
        arg, format_extent(inner), format_extent(outer)
      ),
      call,
      class = "quillmar_error_geometry"
    )
  }
  invisible(x)
}

same_grid <- function(x, y) {
  isTRUE(terra::compareGeom(
    x, y,
    lyrs = FALSE, crs = FALSE, ext = TRUE, rowcol = TRUE, res = TRUE,
    stopOnError = FALSE
  ))
}

format_extent <- function(extent) {
  paste(
    c("xmin", "xmax", "ymin", "ymax"), format(extent, digits = 10),
    sep = " ", collapse = ", "
  )
}

check_resample_method <- function(method, call) {
  if (!is.character(method) || length(method) != 1 || is.na(method)) {
    abort_argument(
      sprintf(
        "`method` must be a single string naming a method of `terra::resample()`, not %s.",
        describe_value(method)
      ),
      call
    )
  }
  # terra knows its own methods, which vary between its versions: a
  # resampling of two tiny rasters asks it, even when no resampling follows.
  probe <- terra::rast(nrows = 2, ncols = 2, vals = 1:4)
  target <- terra::rast(nrows = 1, ncols = 1, extent = terra::ext(probe))
  resample_or_abort(probe, target, method, call)
  method
}

resample_or_abort <- function(x, target, method, call) {
  tryCatch(
    terra::resample(x, target, method = method),
    error = function(e) {
      abort_argument(
        sprintf(
          "`method` must name a method of `terra::resample()`; \"%s\" is not one (%s).",
          method, conditionMessage(e)
        ),
        call
      )
    }
  )
}
