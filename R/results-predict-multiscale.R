# Prediction from multiscale fits, matrix and raster: each cell's coefficients applied to new predictor values.

# Whether `fit` is a multiscale result, in memory or as a raster.
is_multiscale_fit <- function(fit) {
  inherits(fit, "quillmar_multiscale") ||
    methods::is(fit, "quillmar_raster_multiscale")
}

# window_predict() for a multiscale fit. The coefficients of every term,
# whatever its radius, are surfaces on the fit's grid, so prediction is
# that of a single-radius fit: on the fit's grid the coefficients times the
# new predictors; on another grid inside the fit's extent (finer, shifted)
# the coefficients resampled onto it first. A raster fit keeps its
# residuals, so residual correction needs no other grids.
predict_multiscale <- function(fit, newdata, method, residual_correction,
                               responses, predictors, interval, level,
                               na_policy, mask, call) {
  residual_correction <- check_flag(residual_correction,
    "residual_correction", call)
  if (check_interval(interval, call) != "none") {
    abort_argument(
      "`interval` must be \"none\" for a multiscale fit: its intervals are not available.",
      call
    )
  }
  if (!is.null(responses) || !is.null(predictors)) {
    abort_argument(
      "`responses` and `predictors` are not needed for a multiscale fit: it keeps its own residuals for `residual_correction`.",
      call
    )
  }
  if (inherits(fit, "quillmar_multiscale")) {
    if (residual_correction) {
      abort_argument(
        "`residual_correction` is for raster fits: on the fit's own grid the corrected prediction is the response itself.",
        call
      )
    }
    mask <- check_prediction_mask(mask, fit, newdata, call)
    check_prediction_memory(dim(fit$fitted[[1]]), length(fit$intercept),
      length(fit$slope[[1]]), raster = FALSE, interval = FALSE,
      multiscale = TRUE, call = call
    )
    return(grid_prediction_policy(
      predict_multiscale_grids(fit, newdata, call), grid_fit_validity(fit),
      mask, na_policy, call
    ))
  }
  check_terra(call)
  check_raster_multiscale(fit, call)
  plain <- methods::as(fit, "SpatRaster")
  mask <- check_prediction_mask(mask, plain, newdata, call)
  if (inherits(newdata, "SpatRaster")) {
    check_prediction_memory(dim(newdata)[1:2], length(fit@settings$responses),
      length(fit@settings$predictors), raster = TRUE, interval = FALSE,
      multiscale = TRUE, call = call
    )
  }
  prediction <- predict_multiscale_raster(
    fit, newdata, method, residual_correction, call
  )
  validity <- raster_fit_validity(
    plain, list(responses = fit@settings$responses), NULL, NULL, TRUE, NA
  )
  raster_prediction_policy(prediction, validity, mask, na_policy, call)
}

predict_multiscale_grids <- function(fit, newdata, call) {
  predictor_names <- names(fit$slope[[1]])
  if (inherits(newdata, "SpatRaster")) {
    abort_argument(
      "`newdata` must be a list of matrices for a fit made from matrices.",
      call
    )
  }
  newdata <- check_newdata_grids(newdata, predictor_names,
    dim(fit$fitted[[1]]), call)
  lapply(stats::setNames(nm = names(fit$intercept)), function(response) {
    linear_predictor(fit$intercept[[response]], fit$slope[[response]],
      newdata[predictor_names])
  })
}

predict_multiscale_raster <- function(fit, newdata, method,
                                      residual_correction, call) {
  settings <- fit@settings
  fit <- methods::as(fit, "SpatRaster")
  check_prediction_raster(newdata, fit, settings$predictors, "newdata", call,
    same_geometry = FALSE)
  check_resample_method(method, call)
  target <- newdata[[1]]
  on_fit_grid <- same_grid(fit, target)
  onto_target <- function(x) {
    if (on_fit_grid) x else resample_or_abort(x, target, method, call)
  }
  layers <- lapply(settings$responses, function(response) {
    coefficients <- onto_target(fit[[c(paste0(response, "_intercept"),
      paste0(response, "_slope_", settings$predictors))]])
    prediction <- linear_predictor(coefficients[[1]],
      lapply(seq_along(settings$predictors) + 1, function(i) {
        coefficients[[i]]
      }),
      lapply(settings$predictors, function(name) newdata[[name]]))
    if (residual_correction) {
      # Resampled on its own, as single-radius fits resample theirs: it is
      # missing at cells that are not valid, where coefficients need not be.
      prediction <- prediction +
        onto_target(fit[[paste0(response, "_residual")]])
    }
    prediction
  })
  out <- terra::rast(layers)
  names(out) <- settings$responses
  out
}
