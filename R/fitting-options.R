# The options of a fit beyond its window settings, checked once and carried
# as one list: the whole-grid call and every tile of the tiled path fit
# through fit_with_options(), so an option added here reaches both.

# The options of a fit, checked: whether to add slope inference, how to
# adjust its p-values, whether to add each cell's leverage, and which cells
# get a fit (`na.policy`). `sum_leverage`, set only by the tiled path, asks
# for the window design without the leverage layer: a tile's share of the
# effective number of parameters, summed over the tiles for `"enp"`.
check_fit_options <- function(inference, p_adjust, leverage, call,
                              na_policy = "all") {
  list(
    inference = check_flag(inference, "inference", call),
    p_adjust = check_p_adjust(p_adjust, call),
    leverage = check_flag(leverage, "leverage", call),
    na_policy = check_na_policy(na_policy, call),
    sum_leverage = FALSE
  )
}

# "omit" gives NaN in every output at cells that are not valid (outside the
# data, where a response or predictor is missing); "all" fits every cell
# whose window has enough valid cells, the centre cell valid or not.
check_na_policy <- function(x, call) {
  choices <- c("all", "omit")
  if (identical(x, choices)) {
    return("all")
  }
  if (!is.character(x) || length(x) != 1 || is.na(x) || !x %in% choices) {
    abort_argument(
      sprintf(
        "`na.policy` must be one of %s, not %s.",
        quote_names(choices), describe_value(x)
      ),
      call
    )
  }
  x
}

# The fit of checked grids with `settings` (see check_settings()) and
# `options` (see check_fit_options()), with inference and leverages when
# asked for. `if_empty` as for fit_grids(): a tile without a valid cell gets
# every output NaN, inference and leverage included. The window design behind
# the leverages (see window_design()) and the fit's effective number of
# parameters come back as the attributes `design` and `enp` where they were
# needed: for leverages, or for p-values adjusted by `"enp"`.
# p-values are adjusted after `na.policy` has cleared cells: the tests
# adjusted together are the p-values returned.
# `before_omit`, when given, is called with the fit before `na.policy`
# `"omit"` clears the cells that are not valid: what the fit says of its
# windows (nothing fitted, and why) is said of all of them.
fit_with_options <- function(responses, predictors, settings, options, call,
                             if_empty = c("error", "nan"),
                             before_omit = NULL) {
  if_empty <- match.arg(if_empty)
  fit <- fit_grids(responses, predictors, settings, call, if_empty)
  empty <- isTRUE(attr(fit, "no_valid_cell"))
  leverage <- isTRUE(options$leverage)
  design <- enp <- NULL
  if (!empty && (leverage || isTRUE(options$sum_leverage) ||
    (options$inference && options$p_adjust == "enp"))) {
    design <- window_design(fit, responses, predictors, settings, call)
    enp <- effective_parameters(design)
  }
  if (options$inference) {
    fit <- c(fit, if (empty) {
      unfitted_inference(fit)
    } else {
      slope_inference(fit, responses, predictors, settings, call, design)
    })
  }
  if (leverage) {
    fit$leverage <- if (empty) fit$n_valid else design$leverage
  }
  if (!is.null(before_omit)) {
    before_omit(fit)
  }
  if (identical(options$na_policy, "omit")) {
    fit <- omit_invalid_cells(fit, valid_cell_mask(c(responses, predictors)))
  }
  if (options$inference && !empty) {
    fit <- adjust_fit_p_values(fit, options$p_adjust, enp, length(predictors))
  }
  structure(
    fit,
    no_valid_cell = if (empty) TRUE, design = design, enp = enp
  )
}

# Every output grid of a fit (nested lists of matrices) with NaN at the cells
# that are not valid.
omit_invalid_cells <- function(fit, valid) {
  rapply(fit, function(grid) {
    grid[!valid] <- NaN
    grid
  }, classes = "matrix", how = "replace")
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

# A `p_adjust` other than "none" needs the p-values of inference.
check_p_adjust_needs_inference <- function(p_adjust, inference, call) {
  if (!inference && p_adjust != "none") {
    abort_argument(
      sprintf(
        "`p_adjust` = \"%s\" adjusts p-values, and a fit has p-values only with inference: refit with `inference = TRUE, p_adjust = \"%s\"`.",
        p_adjust, p_adjust
      ),
      call,
      class = "quillmar_error_inference_needed"
    )
  }
  invisible(p_adjust)
}
