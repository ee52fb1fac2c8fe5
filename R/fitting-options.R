# The options of a fit beyond its window settings, checked once and carried
# as one list: the whole-grid call and every tile of the tiled path fit
# through fit_with_options(), so an option added here reaches both.

# The options of a fit, checked: whether to add slope inference, how to
# adjust its p-values, and whether to add each cell's leverage.
check_fit_options <- function(inference, p_adjust, leverage, call) {
  list(
    inference = check_flag(inference, "inference", call),
    p_adjust = check_p_adjust(p_adjust, call),
    leverage = check_flag(leverage, "leverage", call)
  )
}

# The fit of checked grids with `settings` (see check_settings()) and
# `options` (see check_fit_options()), with inference and leverages when
# asked for. `if_empty` as for fit_grids(): a tile without a valid cell gets
# every output NaN, inference and leverage included. The window design behind
# the leverages (see window_design()) and the fit's effective number of
# parameters come back as the attributes `design` and `enp` where they were
# needed: for leverages, or for p-values adjusted by `"enp"`.
fit_with_options <- function(responses, predictors, settings, options, call,
                             if_empty = c("error", "nan")) {
  if_empty <- match.arg(if_empty)
  fit <- fit_grids(responses, predictors, settings, call, if_empty)
  empty <- isTRUE(attr(fit, "no_valid_cell"))
  leverage <- isTRUE(options$leverage)
  design <- enp <- NULL
  if (!empty && (leverage ||
    (options$inference && options$p_adjust == "enp"))) {
    design <- window_design(fit, responses, predictors, settings, call)
    enp <- effective_parameters(design)
  }
  if (options$inference) {
    fit <- c(fit, if (empty) {
      unfitted_inference(fit)
    } else {
      slope_inference(
        fit, responses, predictors, settings, call, options$p_adjust,
        design, enp
      )
    })
  }
  if (leverage) {
    fit$leverage <- if (empty) fit$n_valid else design$leverage
  }
  structure(
    fit,
    no_valid_cell = if (empty) TRUE, design = design, enp = enp
  )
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
