# The options of a fit beyond its window settings, checked once and carried
# as one list: the whole-grid call and every tile of the tiled path fit
# through fit_with_options(), so an option added here reaches both.

# The options of a fit, checked: whether to add slope inference, and how to
# adjust its p-values.
check_fit_options <- function(inference, p_adjust, call) {
  list(
    inference = check_flag(inference, "inference", call),
    p_adjust = check_p_adjust(p_adjust, call)
  )
}

# The fit of checked grids with `settings` (see check_settings()) and
# `options` (see check_fit_options()), with inference when asked for.
# `if_empty` as for fit_grids(): a tile without a valid cell gets every
# output NaN, inference included.
fit_with_options <- function(responses, predictors, settings, options, call,
                             if_empty = c("error", "nan")) {
  if_empty <- match.arg(if_empty)
  fit <- fit_grids(responses, predictors, settings, call, if_empty)
  if (!options$inference) {
    return(fit)
  }
  inference <- if (isTRUE(attr(fit, "no_valid_cell"))) {
    unfitted_inference(fit)
  } else {
    slope_inference(
      fit, responses, predictors, settings, call, options$p_adjust
    )
  }
  structure(c(fit, inference), no_valid_cell = attr(fit, "no_valid_cell"))
}

# What slope_inference() gives where no window has a fit: every grid NaN,
# in its structure.
unfitted_inference <- function(fit) {
  unfitted <- fit$n_valid
  per_response <- lapply(fit$slope, function(slopes) {
    lapply(slopes, function(slope) unfitted)
  })
  list(
    std_error = per_response,
    t_value = per_response,
    p_value = per_response,
    vif = lapply(fit$slope[[1]], function(slope) unfitted)
  )
}
