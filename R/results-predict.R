# Predictions in memory: each cell's local coefficients applied to new
# predictor grids, with downscaling and intervals for rasters.

# The prediction in memory, for window_predict() (which adds the way to a
# file) and the predict() method, with intervals when asked for; errors are
# raised at `call`. `check_memory` = FALSE skips the refusal of what this
# process cannot hold, for the tiles of a prediction to a file, which are
# sized to the memory already.
predict_in_memory <- function(fit, newdata, method = "bilinear",
                              residual_correction = FALSE, responses = NULL,
                              predictors = NULL,
                              interval = c("none", "confidence", "prediction"),
                              level = 0.95, warn_approximation = TRUE,
                              na_policy = "all", mask = NULL,
                              na_policy_of_fit = NULL,
                              check_memory = TRUE,
                              call = rlang::current_env(),
                              window_cells = NULL) {
  residual_correction <- check_flag(
    residual_correction, "residual_correction", call
  )
  interval <- check_interval(interval, call)
  level <- check_level(level, call)
  na_policy <- check_prediction_policy(na_policy, call)
  if (inherits(fit, "quillmar_fit")) {
    if (residual_correction) {
      abort_argument(
        "`residual_correction` is for raster fits: on the fit's own grid the corrected prediction is the response itself.",
        call
      )
    }
    mask <- check_prediction_mask(mask, fit, newdata, call)
    if (check_memory) {
      check_prediction_memory(dim(fit$n_valid), length(fit$intercept),
        length(fit$slope[[1]]), raster = FALSE, interval = interval != "none",
        multiscale = FALSE, call = call
      )
    }
    prediction <- predict_on_grids(fit, newdata, call)
    if (interval != "none") {
      prediction <- grid_intervals(
        fit, prediction, newdata, interval, level, call
      )
    }
    return(grid_prediction_policy(
      prediction, grid_fit_validity(fit), mask, na_policy, call
    ))
  }
  if (inherits(fit, "SpatRaster")) {
    check_terra(call)
    na_policy_of_fit <- na_policy_of_fit %||% raster_fit_na_policy(fit)
    window_cells <- window_cells %||% fit_window_cells(fit)
    # terra keeps a raster fit's class on every raster made from it.
    fit <- methods::as(fit, "SpatRaster")
    layout <- check_raster_prediction(
      fit, newdata, method, residual_correction, responses, predictors, call
    )
    mask <- check_prediction_mask(mask, fit, newdata, call)
    if (check_memory) {
      check_prediction_memory(dim(newdata)[1:2], length(layout$responses),
        length(layout$predictors), raster = TRUE, interval = interval != "none",
        multiscale = FALSE, call = call
      )
    }
    if (!same_grid(fit, newdata) && on_fit_cells(fit, newdata)) {
      # A part of the fit's grid takes the fit's cells there as they are.
      part <- function(x) {
        if (is.null(x)) NULL else terra::crop(x, newdata, snap = "near")
      }
      fit <- part(fit)
      responses <- part(responses)
      predictors <- part(predictors)
      if (!is.null(mask) && !same_grid(mask, newdata)) {
        mask <- part(mask)
      }
    }
    prediction <- predict_on_raster(
      fit, newdata, method, residual_correction, responses, predictors,
      layout, call
    )
    if (interval != "none") {
      prediction <- raster_intervals(
        fit, prediction, newdata, interval, level, method, warn_approximation,
        call, window_cells
      )
    }
    validity <- raster_fit_validity(
      fit, layout, responses, predictors, FALSE, na_policy_of_fit
    )
    return(raster_prediction_policy(
      prediction, validity, mask, na_policy, call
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

# Matrix `newdata` checked as grids holding every one of `predictor_names`
# with the fit's `shape`.
check_newdata_grids <- function(newdata, predictor_names, shape, call) {
  newdata <- check_predictor_grids(newdata, call, "newdata")
  check_has_grids(names(newdata), predictor_names, "newdata", call)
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
  newdata
}

predict_on_grids <- function(fit, newdata, call) {
  predictor_names <- names(fit$slope[[1]])
  if (inherits(newdata, "SpatRaster")) {
    abort_argument(
      "`newdata` must be a list of matrices for a fit made from matrices; use `as_spatraster()` to turn the fit into a raster first.",
      call
    )
  }
  newdata <- check_newdata_grids(newdata, predictor_names, dim(fit$n_valid),
    call)
  lapply(stats::setNames(nm = names(fit$intercept)), function(response) {
    linear_predictor(
      fit$intercept[[response]], fit$slope[[response]], newdata[predictor_names]
    )
  })
}

# The prediction of a checked raster fit with its `layout` (see
# check_raster_prediction()).
predict_on_raster <- function(fit, newdata, method, residual_correction,
                              responses, predictors, layout, call) {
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

# The arguments of a raster prediction, checked; returns the fit's layout
# (see raster_fit_layout()).
check_raster_prediction <- function(fit, newdata, method, residual_correction,
                                    responses, predictors, call) {
  layout <- raster_fit_layout(fit, call)
  check_prediction_raster(newdata, fit, layout$predictors, "newdata", call,
    same_geometry = FALSE
  )
  check_resample_method(method, call)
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
  layout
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
  check_no_categories(x, arg, call, needed)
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

# Whether the cells of `target` are cells of `fit`: the same resolution,
# on the same lattice (the extent is checked to lie inside the fit's by
# check_prediction_raster()).
on_fit_cells <- function(fit, target) {
  resolution <- terra::res(fit)
  offset <- (terra::origin(target) - terra::origin(fit)) %% resolution
  slack <- 1e-6 * resolution
  all(abs(terra::res(target) - resolution) <= slack) &&
    all(pmin(offset, resolution - offset) <= slack)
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

check_interval <- function(interval, call) {
  choices <- c("none", "confidence", "prediction")
  if (identical(interval, choices)) {
    return("none")
  }
  if (!is.character(interval) || length(interval) != 1 ||
    is.na(interval) || !interval %in% choices) {
    abort_argument(
      sprintf(
        "`interval` must be one of %s, not %s.",
        quote_names(choices), describe_value(interval)
      ),
      call
    )
  }
  interval
}

# t * residual_sd * sqrt(q) or sqrt(1 + q): the half-width of predict.lm()'s
# intervals, for grids or layers alike.
interval_half_width <- function(residual_sd, q, quantile, interval) {
  spread <- if (interval == "prediction") 1 + q else q
  quantile * residual_sd * sqrt(spread)
}

grid_intervals <- function(fit, prediction, newdata, interval, level, call) {
  design <- attr(fit, "window_design")
  if (is.null(design) && !is.null(attr(fit, "weights"))) {
    abort_argument(
      "`fit` is a weighted fit, which keeps no window designs: intervals are given for unweighted fits only.",
      call,
      class = "quillmar_error_no_leverage"
    )
  }
  if (is.null(design)) {
    abort_argument(
      "`fit` keeps no window designs; refit with `leverage = TRUE` to get intervals.",
      call,
      class = "quillmar_error_no_leverage"
    )
  }
  newdata <- check_predictor_grids(newdata, call, "newdata")
  q <- design_quadratic_form(
    design, newdata[names(fit$slope[[1]])], own_cells = FALSE
  )
  quantile <- t_quantile(level, fit$n_valid - length(fit$slope[[1]]) - 1)
  half_width <- lapply(fit$residual_sd, interval_half_width,
    q = q, quantile = quantile, interval = interval
  )
  list(
    fit = prediction,
    lower = Map(`-`, prediction, half_width),
    upper = Map(`+`, prediction, half_width)
  )
}

# A raster fit's intervals. On the fit's grid `q` comes from each window's
# design (see raster_design_steps()) at `newdata`'s predictor values, as
# predict.lm() has it; on another grid the half-width at the fit's own
# cells (own leverage) is resampled like the coefficients, an approximation
# said once per call (`warn`). A cell whose count, spreads or leverage no
# fit can hold (a count above `window_cells`, a negative residual standard
# deviation or sum of squares, a leverage outside 0 to 1) gets NaN bounds.
raster_intervals <- function(fit, prediction, newdata, interval, level,
                             method, warn, call, window_cells = Inf) {
  layout <- raster_fit_layout(fit, call)
  target <- prediction[[1]]
  on_fit_grid <- same_grid(fit, target)
  needed <- c(
    "n_valid", paste0(layout$responses, "_residual_sd"),
    if (on_fit_grid) design_layer_names(layout$predictors) else "leverage"
  )
  if (!all(needed %in% names(fit))) {
    abort_argument(
      "`fit` has no `leverage` layer and window designs; refit with `leverage = TRUE` to get intervals.",
      call,
      class = "quillmar_error_no_leverage"
    )
  }
  n_valid <- possible_counts(fit[["n_valid"]], window_cells)
  if (on_fit_grid) {
    steps <- lapply(raster_design_steps(fit, layout$predictors),
      function(step) {
        step$rss <- possible_spreads(step$rss)
        step
      }
    )
    q <- gram_schmidt_form(
      n_valid, steps,
      lapply(layout$predictors, function(name) newdata[[name]])
    )
  } else {
    leverage <- fit[["leverage"]]
    q <- terra::ifel(leverage < 0 | leverage > 1, NaN, leverage)
    if (warn) {
      warn_interval_approximation()
    }
  }
  df <- n_valid - length(layout$predictors) - 1
  quantile <- terra::app(df, function(d) t_quantile(level, d))
  layers <- list()
  for (response in layout$responses) {
    half_width <- interval_half_width(
      possible_spreads(fit[[paste0(response, "_residual_sd")]]), q, quantile,
      interval
    )
    if (!on_fit_grid) {
      half_width <- resample_or_abort(half_width, target, method, call)
    }
    lower <- prediction[[response]] - half_width
    upper <- prediction[[response]] + half_width
    names(lower) <- paste0(response, "_lower")
    names(upper) <- paste0(response, "_upper")
    layers <- c(layers, prediction[[response]], lower, upper)
  }
  terra::rast(layers)
}

# Intervals on another grid than the fit's are approximate: said once per
# call, also when the call predicts tile by tile.
warn_interval_approximation <- function() {
  rlang::warn(
    paste(
      "`newdata` is on another grid than `fit`: each interval is one for a",
      "cell of the fit (a coarse cell's observation, when downscaling), not",
      "for a cell of `newdata`, so it is narrower than a fine cell's",
      "variation calls for and covers fewer fine cells than its level says.",
      "Its half-width is that of the fit's cell at its own predictors,",
      "resampled like the coefficients: it does not follow the new",
      "predictor values within a cell of the fit, nor the uncertainty of a",
      "residual correction (see \"Intervals\" in `?window_predict`)."
    ),
    class = c("quillmar_warning_interval_approximation", "quillmar_warning")
  )
}
