# Where a prediction lies outside the fit's valid cells: the count every
# prediction reports, and `na.policy` and `mask`, which keep it to cells
# that were there.
#
# A fit with `na.policy = "all"` has coefficients wherever a window has
# enough valid cells, also at cells whose response or a predictor was
# missing (water, cloud); a prediction there is an extrapolation from the
# window's other cells. Far from the data (a multiscale term's wide window
# over a lake) it can leave the response's range by orders of magnitude.

# The valid cells of a raster fit on its grid, as a raster that is 1 at a
# valid cell and NA elsewhere; NULL where the fit does not tell. A
# multiscale fit keeps its residuals, missing exactly at cells that were not
# valid; a single-radius fit tells by the grids it was made from
# (`responses` and `predictors`), by its leverages (missing at a cell that is
# not valid, and at a cell without a fit, which predicts nothing), or by
# `na.policy = "omit"` (no coefficients at a cell that is not valid).
raster_fit_validity <- function(fit, layout, responses, predictors,
                                multiscale, na_policy) {
  present <- function(x) terra::ifel(is.na(x), NA, 1)
  if (multiscale) {
    return(present(fit[[paste0(layout$responses[[1]], "_residual")]]))
  }
  if (!is.null(responses) && !is.null(predictors)) {
    return(present(sum(c(
      responses[[layout$responses]], predictors[[layout$predictors]]
    ))))
  }
  if ("leverage" %in% names(fit)) {
    return(present(fit[["leverage"]]))
  }
  if (identical(na_policy, "omit")) {
    return(present(fit[[paste0(layout$responses[[1]], "_intercept")]]))
  }
  NULL
}

# The na.policy a raster fit was made with, where its record tells: a
# part of the fit (a crop, a window) keeps the policy of its cells.
raster_fit_na_policy <- function(fit) {
  if (methods::is(fit, "quillmar_raster_fit")) {
    fit@settings$na_policy %||% NA_character_
  } else {
    NA_character_
  }
}

# The same for a matrix fit, as a logical matrix, or NULL.
grid_fit_validity <- function(fit) {
  if (!is.null(fit$residuals)) {
    return(is.finite(fit$residuals[[1]]))
  }
  if (!is.null(fit$leverage)) {
    return(is.finite(fit$leverage))
  }
  if (identical(attr(fit, "na_policy"), "omit")) {
    return(!is.nan(fit$intercept[[1]]))
  }
  NULL
}

check_prediction_policy <- function(na_policy, call) {
  choices <- c("all", "omit")
  if (identical(na_policy, choices)) {
    return("all")
  }
  if (!is.character(na_policy) || length(na_policy) != 1 ||
    is.na(na_policy) || !na_policy %in% choices) {
    abort_argument(
      sprintf(
        "`na.policy` must be \"all\" or \"omit\", not %s.",
        describe_value(na_policy)
      ),
      call
    )
  }
  na_policy
}

abort_validity_unknown <- function(call) {
  abort_argument(
    "`na.policy = \"omit\"` needs the fit's valid cells, which this fit does not keep: pass the grids it was made from as `responses` and `predictors`, give a `mask`, or refit with `leverage = TRUE` or `na.policy = \"omit\"`.",
    call,
    class = "quillmar_error_valid_cells_unknown"
  )
}

# A raster prediction kept to the cells `validity` (on the fit's grid) and
# `mask` (on the prediction's grid or the fit's) allow, as `na_policy` asks,
# with the count of predicted cells outside the fit's valid cells that are
# left (NA where `validity` is NULL) in the attribute `cells_outside_valid`.
raster_prediction_policy <- function(prediction, validity, mask, na_policy,
                                     call) {
  target <- prediction[[1]]
  near <- function(x) {
    if (same_grid(x, target)) x else terra::resample(x, target, method = "near")
  }
  if (!is.null(mask)) {
    prediction <- terra::mask(prediction, near(mask), maskvalues = c(NA, 0))
  }
  outside <- NA_real_
  if (!is.null(validity)) {
    validity <- near(validity)
    if (na_policy == "omit") {
      prediction <- terra::mask(prediction, validity)
    }
    counted <- !is.na(prediction[[1]]) & is.na(validity)
    outside <- terra::global(counted, "sum", na.rm = TRUE)[[1]]
  } else if (na_policy == "omit") {
    abort_validity_unknown(call)
  }
  attr(prediction, "cells_outside_valid") <- outside
  prediction
}

# The same for a matrix prediction (a list of grids, or of `fit`, `lower`
# and `upper` lists of grids); `mask` is a matrix of the fit's shape.
grid_prediction_policy <- function(prediction, validity, mask, na_policy,
                                   call) {
  keep <- matrix(TRUE, nrow(prediction_grid(prediction)),
    ncol(prediction_grid(prediction)))
  if (!is.null(mask)) {
    keep <- keep & !is.na(mask) & mask != 0
  }
  outside <- NA_real_
  if (!is.null(validity)) {
    if (na_policy == "omit") {
      keep <- keep & validity
    }
  } else if (na_policy == "omit") {
    abort_validity_unknown(call)
  }
  drop_cells <- function(x) {
    if (is.list(x)) {
      return(lapply(x, drop_cells))
    }
    x[!keep] <- NaN
    x
  }
  prediction <- drop_cells(prediction)
  if (!is.null(validity)) {
    outside <- as.double(sum(!is.na(prediction_grid(prediction)) & !validity))
  }
  attr(prediction, "cells_outside_valid") <- outside
  prediction
}

prediction_grid <- function(prediction) {
  first <- prediction[[1]]
  if (is.list(first)) first[[1]] else first
}

# `mask` of a prediction: NULL, or cells to keep (those not NA and not 0):
# a matrix of the fit's shape for a matrix fit; for a raster fit a one-layer
# SpatRaster on `newdata`'s grid or the fit's.
check_prediction_mask <- function(mask, fit, newdata, call) {
  if (is.null(mask)) {
    return(NULL)
  }
  if (inherits(fit, "SpatRaster")) {
    if (!inherits(mask, "SpatRaster") || terra::nlyr(mask) != 1 ||
      !(same_grid(mask, newdata) || same_grid(mask, fit))) {
      abort_argument(
        "`mask` must be a SpatRaster of one layer on the grid of `newdata` or of `fit`, NA (or 0) at the cells to leave out.",
        call,
        class = "quillmar_error_geometry"
      )
    }
    return(mask)
  }
  shape <- dim(prediction_shape_of(fit))
  if (!is.matrix(mask) || !(is.numeric(mask) || is.logical(mask)) ||
    !identical(dim(mask), shape)) {
    abort_argument(
      sprintf(
        "`mask` must be a numeric or logical matrix of the fit's dimensions, %s, NA (or 0, FALSE) at the cells to leave out; not %s.",
        format_shape(shape), describe_value(mask)
      ),
      call,
      class = "quillmar_error_geometry"
    )
  }
  mask
}

prediction_shape_of <- function(fit) {
  fit$intercept[[1]]
}

# Said once per call when a prediction the caller left at the default
# `na.policy` holds cells outside the fit's valid cells.
warn_cells_outside_valid <- function(outside, predicted) {
  rlang::warn(
    sprintf(
      "%s of the %s predicted cells (%s) lie outside the fit's valid cells, where the response or a predictor was missing: their coefficients come from the window's other cells, an extrapolation. `na.policy = \"omit\"` or a `mask` leaves them NaN; `na.policy = \"all\"` keeps them without this warning.",
      format(outside, big.mark = ","), format(predicted, big.mark = ","),
      format_share(outside / predicted)
    ),
    class = c("quillmar_warning_extrapolation", "quillmar_warning")
  )
}

# The number of cells of a prediction's first layer that hold a value.
predicted_cell_count <- function(prediction) {
  if (inherits(prediction, "SpatRaster")) {
    return(terra::global(!is.na(prediction[[1]]), "sum")[[1]])
  }
  sum(!is.na(prediction_grid(prediction)))
}
