# window_glm(): Poisson and logistic moving-window models, by iteratively reweighted window fits.

#' Moving-window Poisson and logistic regression
#'
#' For every cell, a generalised linear model of a count response (Poisson,
#' log link) or of successes out of trials (binomial, logit link) on the
#' predictors plus an intercept over the cell's window, as geographically
#' weighted generalised regression fits it: one iteratively reweighted
#' least-squares loop over the whole grid, in which each valid cell's
#' working weight and working response come from its own window's current
#' fit, and every window is then refitted by weighted least squares (see
#' [window_regression()], "Weights") on those.
#'
#' The loop starts as [stats::glm.fit()] does (`mu = y + 0.1` for counts,
#' `(trials * y + 0.5) / (trials + 1)` for proportions) and stops when the
#' total deviance over the valid cells changes by less than
#' `tolerance * (|deviance| + 0.1)` (glm's rule), or after `max_iterations`
#' passes; `converged` says which. A valid cell whose window has no fit
#' keeps its previous linear predictor.
#'
#' A window whose responses are all 0 (or, for a binomial model, all
#' successes) has no finite fit: its estimates run off towards infinity.
#' Those cells are `NaN` in every output, and counted (`separated` in the
#' result, and in `print()`).
#'
#' Standard errors are `sqrt(diag(A^-1))` of each window's final weighted
#' normal equations `A = X'WX` (dispersion 1), with z-values and two-sided
#' normal p-values. They take the working weights as known, as the point
#' tools for geographically weighted models do, and describe each window
#' alone.
#'
#' @inheritParams window_regression
#' @param responses One response grid (a numeric matrix or a list of one),
#'   or a formula `y ~ x1 + x2` naming grids in `data`. Counts for
#'   `"poisson"`: non-negative whole numbers. For `"binomial"`, successes
#'   (whole numbers from 0 to `trials`), or with `trials = 1` presences and
#'   absences (0 or 1). `NA` leaves a cell out.
#' @param family `"poisson"` (log link) or `"binomial"` (logit link).
#' @param trials For `"binomial"`: the number of trials of each cell, a
#'   single positive whole number (1, the default) or a grid of them
#'   (`NA` leaves a cell out).
#' @param weights `NULL` (the default), a kernel from [window_kernel()], a
#'   grid of prior weights, or a list of one of each, as in
#'   [window_regression()].
#' @param ... Nothing else: any other argument is an error.
#' @param max_iterations Most passes of the loop (a positive whole number).
#' @param tolerance Relative change of the total deviance that ends the loop.
#' @return An object of class `quillmar_glm`: a list of `coefficients`
#'   (`intercept`, then one grid per predictor), `std_error`, `z_value`,
#'   `p_value` (the same structure), `fitted` (the mean at each cell, on the
#'   response scale: counts, or proportions of trials), `linear_predictor`,
#'   `deviance` (each valid cell's share of the total deviance),
#'   `n_valid`, and the numbers `total_deviance`, `iterations`,
#'   `converged`, `separated` (cells left `NaN` above) and `family`.
#'   [predict()] gives the mean at new predictor grids, on the response or
#'   the link scale.
#' @examples
#' # Counts whose log-mean follows elevation with a slope that changes
#' # across the volcano
#' set.seed(1)
#' elevation <- (volcano - mean(volcano)) / sd(volcano)
#' slope <- 0.5 + 0.5 * col(volcano) / ncol(volcano)
#' counts <- matrix(rpois(length(volcano), exp(1 + slope * elevation)),
#'   nrow(volcano))
#' fit <- window_glm(list(counts = counts), list(elevation = elevation),
#'   family = "poisson", radius = 5, n_threads = 2)
#' fit
#' # The true slope runs from 0.5 in the west to 1 in the east; windows on
#' # the flats around the volcano, where elevation hardly varies, scatter.
#' quantile(fit$coefficients$elevation, c(0.1, 0.5, 0.9), na.rm = TRUE)
#' @export
window_glm <- function(responses, predictors, family = c("poisson", "binomial"),
                       trials = 1, radius = 1, weights = NULL, data = NULL,
                       max_iterations = 25, tolerance = 1e-8, n_threads = 0,
                       na.policy = c("all", "omit"), ...) {
  call <- rlang::current_env()
  check_unknown_arguments(list(...), names(formals()), "window_glm", call)
  if (missing(responses)) {
    abort_argument("`responses` is missing, with no default.", call)
  }
  family <- rlang::arg_match(family, error_call = call)
  settings <- check_settings(radius, 0, 0, n_threads, call)
  max_iterations <- check_whole_number(
    max_iterations, "max_iterations", call, positive = TRUE
  )
  tolerance <- check_non_negative_number(tolerance, "tolerance", call)
  options <- check_fit_options(FALSE, "none", FALSE, call, na.policy)
  inputs <- regression_inputs(
    responses, if (!missing(predictors)) predictors, data,
    missing(predictors), call
  )
  if (!is.null(inputs$template)) {
    abort_argument(
      "`window_glm()` takes grids as matrices for now: pass `terra::as.matrix(x, wide = TRUE)` of each layer.",
      call
    )
  }
  if (length(inputs$responses) != 1) {
    abort_argument(
      sprintf(
        "`responses` must be one grid for `window_glm()`, not %d.",
        length(inputs$responses)
      ),
      call
    )
  }
  shape <- dim(inputs$responses[[1]])
  weights <- if (is.null(weights)) {
    list(kernel = NULL, grid = NULL)
  } else {
    check_weights(weights, shape, call)
  }
  if (!is.null(weights$kernel)) {
    if (!missing(radius) && settings$radius != max(weights$kernel$radii)) {
      abort_argument(
        sprintf(
          "`radius` (%d) must be the kernel's largest radius (%d), or be left out with a kernel in `weights`.",
          settings$radius, max(weights$kernel$radii)
        ),
        call, class = "quillmar_error_weights"
      )
    }
    settings$radius <- max(weights$kernel$radii)
  }
  y <- inputs$responses[[1]]
  trials <- check_trials(trials, family, shape, call)
  check_glm_response(y, family, trials, call)
  fit <- glm_windows(
    y, inputs$predictors, family, trials, weights, settings,
    max_iterations, tolerance, call
  )
  if (identical(options$na_policy, "omit")) {
    fit[c("coefficients", "std_error", "z_value", "p_value", "fitted",
          "linear_predictor", "deviance", "n_valid")] <- omit_invalid_cells(
      fit[c("coefficients", "std_error", "z_value", "p_value", "fitted",
            "linear_predictor", "deviance", "n_valid")],
      fit$valid
    )
  }
  fit$valid <- NULL
  structure(
    c(fit, list(
      family = family, response = names(inputs$responses),
      radius = settings$radius, weights = weights["kernel"]
    )),
    class = "quillmar_glm"
  )
}

# `trials` as a grid of the shape (a number becomes a constant grid);
# positive whole numbers or NA, and only 1 for a Poisson model.
check_trials <- function(trials, family, shape, call) {
  if (family == "poisson") {
    if (!identical(trials, 1)) {
      abort_argument("`trials` is for `family = \"binomial\"` only.", call)
    }
    return(NULL)
  }
  is_grid <- is.matrix(trials) && is.numeric(trials)
  if (!is_grid && !(is.numeric(trials) && length(trials) == 1)) {
    abort_argument(
      sprintf(
        "`trials` must be a positive whole number or a grid of them, not %s.",
        describe_value(trials)
      ),
      call, class = "quillmar_error_glm_response"
    )
  }
  if (is_grid && !identical(dim(trials), as.integer(shape))) {
    abort_argument(
      sprintf(
        "`trials` must have the grids' shape, %s, not %s.",
        format_shape(shape), format_shape(dim(trials))
      ),
      call, class = "quillmar_error_glm_response"
    )
  }
  given <- trials[!is.na(trials)]
  if (any(!is.finite(given) | given < 1 | given != round(given))) {
    abort_argument(
      "`trials` must be positive whole numbers (NA for a cell left out).",
      call, class = "quillmar_error_glm_response"
    )
  }
  if (!is_grid) {
    trials <- matrix(trials, shape[[1]], shape[[2]])
  }
  trials
}

check_glm_response <- function(y, family, trials, call) {
  given <- !is.na(y)
  values <- y[given]
  if (any(!is.finite(values) | values < 0 | values != round(values))) {
    abort_argument(
      sprintf(
        "`responses` must hold %s (NA for a cell left out).",
        if (family == "poisson") "non-negative whole counts" else
          "whole numbers of successes from 0 to `trials`"
      ),
      call, class = "quillmar_error_glm_response"
    )
  }
  if (family == "binomial" && any(values > trials[given], na.rm = TRUE)) {
    abort_argument(
      "`responses` must not exceed `trials`: a cell has more successes than trials.",
      call, class = "quillmar_error_glm_response"
    )
  }
  invisible(y)
}

# The family's pieces on the proportion (binomial) or count (Poisson) scale:
# the inverse link, the working weight per unit of prior weight, and each
# cell's deviance.
glm_family <- function(family) {
  if (family == "poisson") {
    list(
      start = function(y, n) y + 0.1,
      link = log,
      mean = exp,
      weight = function(mu, n) mu,
      working = function(eta, y, mu) eta + (y - mu) / mu,
      deviance = function(y, mu, n) {
        2 * (ifelse(y > 0, y * log(y / mu), 0) - (y - mu))
      }
    )
  } else {
    list(
      start = function(y, n) (n * y + 0.5) / (n + 1),
      link = stats::qlogis,
      mean = stats::plogis,
      weight = function(mu, n) n * mu * (1 - mu),
      working = function(eta, y, mu) eta + (y - mu) / (mu * (1 - mu)),
      deviance = function(y, mu, n) {
        2 * n * (ifelse(y > 0, y * log(y / mu), 0) +
          ifelse(y < 1, (1 - y) * log((1 - y) / (1 - mu)), 0))
      }
    )
  }
}

# The loop of window_glm() over checked grids (`y` counts, or successes
# with `trials`); binomial responses go in as proportions of their trials.
glm_windows <- function(y, predictors, family, trials, weights, settings,
                        max_iterations, tolerance, call) {
  fam <- glm_family(family)
  prior <- weights$grid
  valid <- valid_cell_mask(c(
    list(y), predictors, list(prior)[!is.null(prior)],
    list(trials)[!is.null(trials)]
  ))
  if (!any(valid)) {
    abort_no_finite_cells(call)
  }
  n <- if (is.null(trials)) 1 else trials
  prior_weight <- if (is.null(prior)) 1 else prior
  response <- if (family == "binomial") y / n else y
  response[!valid] <- NA
  mu <- fam$start(response, n)
  eta <- fam$link(mu)
  deviance_of <- function(mu) {
    cells <- prior_weight * fam$deviance(response, mu, n)
    cells[!valid] <- NaN
    cells
  }
  total <- sum(deviance_of(mu)[valid])
  p <- length(predictors)
  options <- list(inference = FALSE, leverage = FALSE, unscaled = TRUE,
                  na_policy = "all")
  converged <- FALSE
  for (iteration in seq_len(max_iterations)) {
    working_weight <- prior_weight * fam$weight(mu, n)
    working_weight[!valid] <- NA
    z <- fam$working(eta, response, mu)
    fit <- weighted_window_fit(
      list(z = z), predictors,
      list(kernel = weights$kernel, grid = working_weight), settings,
      options, call
    )
    new_eta <- fit$intercept$z + Reduce(`+`, Map(
      `*`, fit$slope$z, predictors
    ))
    refitted <- valid & is.finite(new_eta)
    eta[refitted] <- new_eta[refitted]
    mu <- fam$mean(eta)
    previous <- total
    total <- sum(deviance_of(mu)[valid])
    if (abs(total - previous) / (abs(total) + 0.1) < tolerance) {
      converged <- TRUE
      break
    }
  }
  # Windows whose responses are all 0 (or all successes) have no finite
  # fit; the cells of positive weight decide, as they decide the fit.
  kernel <- weights$kernel %||% new_kernel(settings$radius, 1)
  outer <- max(kernel$radii)
  positive <- valid & prior_weight > 0
  sums <- window_moments(
    list(y = ifelse(positive, response, 0),
         rest = ifelse(positive, 1 - response, 0)),
    outer, valid = positive, n_threads = settings$n_threads, call = call
  )
  separated <- sums$count > 0 & (sums$sums$y <= 0 |
    (family == "binomial" & sums$sums$rest <= 0))
  keep <- !separated & !is.nan(fit$intercept$z)
  clear <- function(grid) {
    grid[!keep] <- NaN
    grid
  }
  coefficients <- lapply(
    c(list(intercept = fit$intercept$z), fit$slope$z), clear
  )
  std_error <- lapply(
    c(list(intercept = fit$unscaled_variance$intercept),
      fit$unscaled_variance$slope),
    function(v) clear(sqrt(v))
  )
  z_value <- Map(`/`, coefficients, std_error)
  own_eta <- clear(new_eta)
  list(
    coefficients = coefficients,
    std_error = std_error,
    z_value = z_value,
    p_value = lapply(z_value, function(z) 2 * stats::pnorm(-abs(z))),
    fitted = fam$mean(own_eta),
    linear_predictor = own_eta,
    deviance = clear(deviance_of(mu)),
    n_valid = fit$n_valid,
    total_deviance = total,
    iterations = iteration,
    converged = converged,
    separated = sum(separated & valid),
    valid = valid
  )
}

#' @rdname window_glm
#' @param x,object A fit of `window_glm()`.
#' @export
print.quillmar_glm <- function(x, ...) {
  shape <- dim(x$n_valid)
  cat(sprintf(
    "<quillmar_glm> moving-window %s regression (%s link)\n",
    if (x$family == "poisson") "Poisson" else "logistic",
    if (x$family == "poisson") "log" else "logit"
  ))
  cat(sprintf(
    "  grid:       %d x %d cells; window radius %d\n",
    shape[[1]], shape[[2]], x$radius
  ))
  cat("  response:   ", x$response, "\n", sep = "")
  cat("  predictors: ", paste(names(x$coefficients)[-1], collapse = ", "),
      "\n", sep = "")
  cat(sprintf(
    "  fitted:     %s of cells; %d cell%s with no finite fit (windows all 0%s)\n",
    format_share(mean(!is.nan(x$coefficients$intercept))), x$separated,
    if (x$separated == 1) "" else "s",
    if (x$family == "binomial") " or all successes" else ""
  ))
  cat(sprintf(
    "  iterations: %d, %s; total deviance %.6g\n", x$iterations,
    if (x$converged) "converged" else "not converged", x$total_deviance
  ))
  invisible(x)
}

#' @rdname window_glm
#' @method summary quillmar_glm
#' @export
summary.quillmar_glm <- function(object, ...) {
  print(object)
  rows <- lapply(names(object$coefficients), function(name) {
    values <- object$coefficients[[name]]
    values <- values[!is.nan(values)]
    data.frame(
      term = name, min = min(values), mean = mean(values),
      max = max(values),
      share_p_below_0.05 = mean(object$p_value[[name]] < 0.05, na.rm = TRUE)
    )
  })
  cat("\nCoefficients over the fitted cells:\n")
  print(do.call(rbind, rows), row.names = FALSE, digits = 4)
  invisible(object)
}

#' @rdname window_glm
#' @method predict quillmar_glm
#' @param newdata Predictor grids (a named list of matrices) to predict at;
#'   left out, the fit's own linear predictor.
#' @param type `"response"` (the mean: counts, or proportions of trials) or
#'   `"link"` (the linear predictor).
#' @export
predict.quillmar_glm <- function(object, newdata, type = c("response", "link"),
                                 ...) {
  call <- rlang::current_env()
  type <- rlang::arg_match(type, error_call = call)
  coefficients <- object$coefficients
  eta <- if (missing(newdata)) {
    object$linear_predictor
  } else {
    newdata <- check_predictor_grids(newdata, call, "newdata")
    missing_names <- setdiff(names(coefficients)[-1], names(newdata))
    if (length(missing_names) > 0) {
      abort_argument(
        sprintf("`newdata` lacks the predictor%s %s.",
          if (length(missing_names) > 1) "s" else "",
          quote_names(missing_names)
        ),
        call
      )
    }
    coefficients$intercept + Reduce(`+`, Map(
      `*`, coefficients[-1], newdata[names(coefficients)[-1]]
    ))
  }
  if (type == "link") eta else glm_family(object$family)$mean(eta)
}
