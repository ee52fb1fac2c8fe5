# Raster fits: a SpatRaster that is also a fit, its record in memory and in
# its file, and the generics of a fit on it.
#
# A raster fit must stay a SpatRaster for every terra function, and terra's
# predict(), summary(), plot() and show() are S4 generics with methods for
# SpatRaster: only a subclass can have methods of its own there. The class
# adds two slots, the fit's record (see fit_record()) and what the raster
# was when the record was made (see raster_identity()). terra's functions
# that make a new raster from a fit ([[, arithmetic, crop) keep the class,
# and terra::window() changes a fit's grid in place, so every method first
# checks that the raster is still the one recorded, with the recorded
# layers; a raster that is no longer a whole fit is shown and summarised as
# the SpatRaster it is. A fit read from a file is also the file as it was:
# replaced or rewritten, the file holds layers the record may not describe,
# and the methods refuse until the fit is read again. A file's record is
# believed only once it agrees with the file's own layers
# (results-record-checks.R).

#' Moving-window fits of rasters
#'
#' [window_regression()] with `SpatRaster` input returns a
#' `quillmar_raster_fit`: a terra `SpatRaster` (every terra function works on
#' it as before) that also records how it was made (`radius`,
#' `min_residual_df`, `min_variance`, the names of responses and predictors,
#' `inference` and `p_adjust`, `na.policy`) and has the methods of a fit.
#' `print()` and `summary()` describe it as they do a matrix fit, `plot()`
#' draws its maps as [plot.quillmar_fit()] does, but in map coordinates: each
#' map spans the raster's extent, with axes, its cells in their shape on the
#' ground (on longitude and latitude, a degree of longitude drawn
#' `cos(latitude)` times as wide as one of latitude, at the middle of the
#' extent, as terra draws it), `coef()` gives the coefficient layers of each response,
#' `predict(fit, newdata)` is [window_predict()], `fitted(fit, predictors)`
#' and `residuals(fit, responses, predictors)` take the rasters the fit was
#' made from, and `confint()` gives confidence limits of the slopes.
#'
#' A fit written to a file by [window_regression()] (or
#' [window_regression_tiles()]) carries its record in the file's GDAL
#' metadata, as the items `QUILLMAR_RADIUS`, `QUILLMAR_RESPONSES`, ... (in
#' the file itself where the format holds it: GeoTIFF, COG, netCDF (as
#' global attributes), Erdas Imagine and `.vrt`; see "Formats" in
#' [window_regression()]).
#' `as_window_fit(terra::rast(file))` reads it back as a fit with its record
#' (a [quillmar_raster_multiscale] for a file written by
#' [window_regression_multiscale()]).
#' A raster whose layers are those of a fit but whose file has no record
#' (written with `terra::writeRaster()`, say) becomes a fit whose settings
#' are unknown (`NA`). The file's own layer names are the truth: a record
#' is used only where it agrees with them (or names the layers of a file
#' that has none of a fit), and only once its values have been checked; a
#' record that disagrees with the file or holds impossible values is dropped
#' with a warning of class `quillmar_warning_record`, and the settings are
#' then unknown. A subset of a fit's layers, a window or crop of it
#' (`terra::window()`, `terra::crop()`), or a raster computed from it
#' (`fit * 2`), is no longer a fit: terra functions still work on it,
#' `print()`, `summary()` and `plot()` treat it as the `SpatRaster` it is,
#' and `coef()`, `fitted()`, `residuals()` and `confint()` say so with an
#' error ([window_predict()], like `predict()`, reads any raster by its
#' layer names).
#' `as_window_fit()` makes a fit of it again from its layer names, with
#' settings unknown.
#' A fit read from a file remembers the file's size and times: once the file
#' is replaced or rewritten (another fit written under its name), the fit's
#' record may no longer describe the layers the file holds, so `print()`
#' says so and the other methods (and [window_predict()]) refuse with an
#' error of class `quillmar_error_fit_changed`; `as_window_fit(fit)` reads
#' the file again.
#' Where intervals (`confint()`, [window_predict()] with `interval`) use a
#' file's `n_valid`, residual standard deviations, standard errors, window
#' designs or leverages, a cell whose values no fit can hold (a count that is
#' not whole or exceeds the `(2 radius + 1)^2` cells of a window, a negative
#' spread, a leverage outside 0 to 1) gets `NaN` bounds.
#'
#' `summary()` and `plot()` read every layer into memory.
#'
#' @param x,object A `quillmar_raster_fit`; for `as_window_fit()`, a
#'   `SpatRaster` with the layers of a raster fit (a `quillmar_fit` is
#'   returned as it is).
#' @param newdata For `predict()`: a `SpatRaster` of the fit's predictors
#'   (see [window_predict()]).
#' @param predictors,responses `SpatRaster`s with the fit's predictors and
#'   responses as layers, on the fit's grid.
#' @param parm,level For `confint()`: the predictors whose slopes to give
#'   limits for (all by default) and the confidence level.
#' @param y Not used: `plot(fit, 2)` is terra's plot of layer 2.
#' @param ... For `predict()`, further arguments to [window_predict()]; for
#'   `plot()`, arguments of [plot.quillmar_fit()]; ignored otherwise.
#' @return `as_window_fit()`: a `quillmar_raster_fit`. `coef()`: a list with
#'   one `SpatRaster` per response, layers `(Intercept)` and the predictors.
#'   `predict()`, `fitted()`, `residuals()`: a `SpatRaster` with one layer
#'   per response. `summary()`: a `summary.quillmar_fit`.
#' @examplesIf nzchar(system.file(package = "terra"))
#' \donttest{
#' elevation <- terra::rast(volcano, extent = c(0, 610, 0, 870))
#' names(elevation) <- "elevation"
#' coordinates <- c(terra::init(elevation, "x"), terra::init(elevation, "y"))
#' names(coordinates) <- c("easting", "northing")
#' file <- tempfile(fileext = ".tif")
#' fit <- window_regression(elevation, coordinates, radius = 2,
#'   n_threads = 2, filename = file)
#' fit
#' names(coef(fit)$elevation)
#' relief <- residuals(fit, elevation, coordinates)
#' again <- as_window_fit(terra::rast(file))
#' summary(again)
#' }
#' @name quillmar_raster_fit
#' @aliases quillmar_raster_fit-class
#' @exportClass quillmar_raster_fit
methods::setClass(
  "quillmar_raster_fit",
  contains = "SpatRaster",
  slots = c(settings = "list", identity = "list")
)

# A raster with the layers of a fit as a raster fit recording `settings`
# (see fit_record()). The tiled path calls this on the raster of its file.
as_raster_fit <- function(raster, settings) {
  methods::new(
    "quillmar_raster_fit", raster,
    settings = settings, identity = raster_identity(raster)
  )
}

#' @rdname quillmar_raster_fit
#' @export
as_window_fit <- function(x) {
  call <- rlang::current_env()
  if (inherits(x, "quillmar_fit")) {
    return(x)
  }
  if (!inherits(x, "SpatRaster")) {
    abort_argument(
      sprintf(
        "`x` must be a SpatRaster with the layers of a fit, such as `terra::rast()` of a file written by `window_regression()`, not %s.",
        describe_value(x)
      ),
      call
    )
  }
  if (raster_fit_intact(x) || raster_multiscale_intact(x)) {
    return(x)
  }
  x <- plain_raster(reread_changed_fit(x))
  # A writer in another process may replace the file while its record is
  # read: the record is believed only when the files were the same before
  # it was read and after, else the file is read again.
  for (attempt in 1:3) {
    before <- raster_files_identity(x)
    fit <- raster_as_window_fit(x, call)
    if (identical(fit@identity$files, before)) {
      return(fit)
    }
    if (length(before) != 1 || !file.exists(names(before))) {
      break
    }
    x <- terra::rast(names(before))
  }
  abort_argument(
    sprintf(
      "The file %s behind `x` kept changing while its record was read; read it again once it is written.",
      quote_names(names(before))
    ),
    call,
    class = "quillmar_error_fit_changed"
  )
}

# The fit that the plain raster `x` is, from its file's record (see
# as_window_fit()).
raster_as_window_fit <- function(x, call) {
  multiscale <- raster_multiscale_from_file(x)
  if (!is.null(multiscale)) {
    return(multiscale)
  }
  checked <- checked_file_record(x)
  settings <- checked$record
  # A file without fit names of its own (netCDF bands through some drivers)
  # gets them from its record, once the record has been checked.
  if (!identical(names(x), checked$names)) {
    x <- terra::deepcopy(x)
    names(x) <- checked$names
  }
  layout <- raster_fit_layout(x, call, "x")
  # Which of the optional layers the fit has: inference, leverage, both or
  # neither.
  kinds <- expand.grid(inference = c(FALSE, TRUE), leverage = c(FALSE, TRUE))
  matches <- vapply(seq_len(nrow(kinds)), function(i) {
    identical(names(x), result_layer_names(
      layout$responses, layout$predictors,
      inference = kinds$inference[[i]], leverage = kinds$leverage[[i]]
    ))
  }, logical(1))
  if (!any(matches)) {
    abort_argument(
      sprintf(
        "`x` must have the layers of a fit, in their order (%s, ...).",
        quote_names(result_layer_names(layout$responses, layout$predictors)[1:2])
      ),
      call
    )
  }
  inference <- kinds$inference[[which(matches)]]
  leverage <- kinds$leverage[[which(matches)]]
  if (is.null(settings) ||
    !identical(settings$responses, layout$responses) ||
    !identical(settings$predictors, layout$predictors) ||
    !identical(settings$inference, inference) ||
    !identical(isTRUE(settings$leverage), leverage)) {
    settings <- fit_record(
      list(
        radius = NA_integer_, min_residual_df = NA_integer_,
        min_variance = NA_real_
      ),
      layout$responses, layout$predictors,
      inference = inference, p_adjust = if (inference) NA_character_,
      leverage = leverage
    )
  }
  as_raster_fit(x, settings)
}

# Whether `x` is a raster fit whose layers are still those it records, on
# the object and grid it was made as (see raster_identity()).
raster_fit_intact <- function(x) {
  if (!methods::is(x, "quillmar_raster_fit")) {
    return(FALSE)
  }
  settings <- x@settings
  identical(x@identity, raster_identity(x)) &&
    identical(names(x), result_layer_names(
      settings$responses, settings$predictors, isTRUE(settings$inference),
      isTRUE(settings$leverage)
    ))
}

check_raster_fit <- function(x, call) {
  check_fit_files(x, call)
  if (!raster_fit_intact(x)) {
    abort_argument(
      "`object` is no longer a whole fit: a subset of a fit's layers, a window or crop of it, or a raster computed from it, is a plain SpatRaster. Use the fit itself.",
      call
    )
  }
  invisible(x)
}

plain_raster <- function(x) {
  methods::as(x, "SpatRaster")
}

# The fit's layers read into a matrix fit with the same record, for the
# methods that need every cell.
raster_fit_as_matrix_fit <- function(x) {
  settings <- x@settings
  grids <- raster_to_grids(x)
  per_response <- function(statistic) {
    lapply(stats::setNames(nm = settings$responses), function(response) {
      grids[[paste0(response, "_", statistic)]]
    })
  }
  per_predictor <- function(statistic) {
    lapply(stats::setNames(nm = settings$responses), function(response) {
      lapply(stats::setNames(nm = settings$predictors), function(predictor) {
        grids[[paste0(response, "_", statistic, "_", predictor)]]
      })
    })
  }
  fit <- list(
    intercept = per_response("intercept"),
    slope = per_predictor("slope"),
    r_squared = per_response("r_squared"),
    residual_sd = per_response("residual_sd"),
    n_valid = grids[["n_valid"]]
  )
  if (isTRUE(settings$inference)) {
    fit$std_error <- per_predictor("std_error")
    fit$t_value <- per_predictor("t_value")
    fit$p_value <- per_predictor("p_value")
    fit$vif <- lapply(stats::setNames(nm = settings$predictors), function(p) {
      grids[[paste0("vif_", p)]]
    })
  }
  new_quillmar_fit(fit, settings)
}

# The record as dataset metadata items of a result file (read back, once
# checked, by metadata_fit_record()). Names are percent-encoded so that any
# name survives the commas between them.
fit_metadata <- function(settings) {
  encode <- function(names) {
    paste(vapply(names, utils::URLencode, "", reserved = TRUE), collapse = ",")
  }
  c(
    QUILLMAR_FIT = "1",
    QUILLMAR_RADIUS = format(settings$radius),
    QUILLMAR_MIN_RESIDUAL_DF = format(settings$min_residual_df),
    QUILLMAR_MIN_VARIANCE = sprintf("%.17g", settings$min_variance),
    QUILLMAR_RESPONSES = encode(settings$responses),
    QUILLMAR_PREDICTORS = encode(settings$predictors),
    QUILLMAR_INFERENCE = if (isTRUE(settings$inference)) "TRUE" else "FALSE",
    QUILLMAR_LEVERAGE = if (isTRUE(settings$leverage)) "TRUE" else "FALSE",
    QUILLMAR_P_ADJUST = settings$p_adjust,
    QUILLMAR_NA_POLICY = settings$na_policy,
    QUILLMAR_VALID_CELLS = sprintf("%.17g", settings$valid_cells),
    QUILLMAR_STEEP_SHARE = sprintf("%.17g", settings$steep_share)
  )
}

# One line about the fit above terra's description of the raster.
raster_fit_header <- function(x) {
  settings <- x@settings
  fit <- sprintf(
    "window radius %s; responses: %s; predictors: %s%s",
    format(settings$radius), paste(settings$responses, collapse = ", "),
    paste(settings$predictors, collapse = ", "),
    if (isTRUE(settings$inference)) {
      sprintf("; inference (p_adjust \"%s\")", settings$p_adjust)
    } else {
      ""
    }
  )
  paste0(
    "<quillmar_raster_fit> moving-window regression\n",
    paste(strwrap(fit, indent = 2, exdent = 2), collapse = "\n"), "\n",
    if (identical(settings$na_policy, "omit")) "  na.policy: omit\n"
  )
}

#' @rdname quillmar_raster_fit
#' @export
setMethod("show", "quillmar_raster_fit", function(object) {
  show_changed_fit_files(object)
  if (raster_fit_intact(object)) {
    cat(raster_fit_header(object))
    hint <- min_variance_hint(
      object@settings$steep_share, object@settings$min_variance
    )
    if (!is.null(hint)) {
      cat(strwrap(hint, prefix = "  ", initial = ""), sep = "\n")
    }
  }
  methods::callNextMethod()
})

#' @rdname quillmar_raster_fit
#' @export
print.quillmar_raster_fit <- function(x, ...) {
  methods::show(x)
  invisible(x)
}

#' @rdname quillmar_raster_fit
#' @method summary quillmar_raster_fit
#' @export
summary.quillmar_raster_fit <- function(object, ...) {
  check_fit_files(object, rlang::current_env())
  if (!raster_fit_intact(object)) {
    return(summary(plain_raster(object), ...))
  }
  summary(raster_fit_as_matrix_fit(object))
}

#' @rdname quillmar_raster_fit
#' @export
setMethod("summary", "quillmar_raster_fit", summary.quillmar_raster_fit)

#' @rdname quillmar_raster_fit
#' @method plot quillmar_raster_fit
#' @export
plot.quillmar_raster_fit <- function(x, y, ...) {
  check_fit_files(x, rlang::current_env(), "x")
  if (!raster_fit_intact(x)) {
    return(plot(plain_raster(x), ...))
  }
  plot_fit_maps_of_raster(x, call = rlang::current_env(), ...)
  invisible(x)
}

plot_fit_maps_of_raster <- function(x, response = 1, statistics = NULL,
                                    col = NULL, units = NULL, call, ...) {
  plot_fit_maps(raster_fit_as_matrix_fit(x), response, statistics, col,
    units,
    geometry = raster_map_geometry(x), call = call, ...
  )
}

# Where plot() draws a raster's maps: its extent, with axes, and the page's
# units of x per unit of y that give the cells their shape on the ground
# (on longitude and latitude, a degree of longitude is cos(latitude) of a
# degree of latitude, taken at the middle of the extent, as terra does).
raster_map_geometry <- function(x) {
  extent <- as.vector(terra::ext(x))
  asp <- 1
  if (isTRUE(terra::is.lonlat(x, perhaps = FALSE, warn = FALSE))) {
    asp <- 1 / cos(mean(extent[3:4]) * pi / 180)
  }
  list(extent = unname(extent), asp = asp, axes = TRUE)
}

#' @rdname quillmar_raster_fit
#' @export
setMethod(
  "plot", signature(x = "quillmar_raster_fit", y = "missing"),
  plot.quillmar_raster_fit
)


#' @rdname quillmar_raster_fit
#' @export
coef.quillmar_raster_fit <- function(object, ...) {
  check_raster_fit(object, rlang::current_env())
  settings <- object@settings
  lapply(stats::setNames(nm = settings$responses), function(response) {
    layers <- plain_raster(object)[[c(
      paste0(response, "_intercept"),
      paste0(response, "_slope_", settings$predictors)
    )]]
    names(layers) <- c("(Intercept)", settings$predictors)
    layers
  })
}

#' @rdname quillmar_raster_fit
#' @export
fitted.quillmar_raster_fit <- function(object, predictors, ...) {
  call <- rlang::current_env()
  check_raster_fit(object, call)
  if (missing(predictors)) {
    abort_argument(
      "A fit does not keep its grids: give the predictors it was made from, as in `fitted(fit, predictors)`.",
      call
    )
  }
  predict_in_memory(object, predictors, call = call)
}

#' @rdname quillmar_raster_fit
#' @export
residuals.quillmar_raster_fit <- function(object, responses, predictors, ...) {
  call <- rlang::current_env()
  check_raster_fit(object, call)
  if (missing(responses) || missing(predictors)) {
    abort_argument(
      "A fit does not keep its grids: give the responses and predictors it was made from, as in `residuals(fit, responses, predictors)`.",
      call
    )
  }
  settings <- object@settings
  fitted <- predict_in_memory(
    object, predictors, residual_correction = FALSE, call = call
  )
  if (!inherits(responses, "SpatRaster")) {
    abort_argument(
      sprintf(
        "`responses` must be a SpatRaster for a raster fit, not %s.",
        describe_value(responses)
      ),
      call
    )
  }
  check_has_grids(names(responses), settings$responses, "responses", call)
  if (!same_grid(fitted, responses)) {
    abort_argument(
      "`responses` must have the geometry of `fit` (extent, rows and columns): these are the grids the fit was made from.",
      call,
      class = "quillmar_error_geometry"
    )
  }
  out <- plain_raster(responses[[settings$responses]]) - fitted
  names(out) <- settings$responses
  out
}

#' @rdname quillmar_raster_fit
#' @export
confint.quillmar_raster_fit <- function(object, parm = NULL, level = 0.95,
                                        ...) {
  call <- rlang::current_env()
  check_raster_fit(object, call)
  raster_confint(plain_raster(object), parm, level, call,
    window_cells = fit_window_cells(object))
}
