# print, summary and plot methods for the matrix results of window_regression_multiscale().

#' Print, summarise and plot a multiscale window regression
#'
#' `print()` shows the grid size, the predictors, their origins, the radii
#' left out of a predictor's choice and, per response, the radius of every
#' term, the sweeps taken, whether they converged, the terms that cannot be
#' told from the intercept and a note when every term took the smallest
#' candidate.
#' `summary()` adds the range and mean of every coefficient, of the fitted
#' values and of the residuals over the cells where they are defined.
#' `plot()` draws maps of one response's coefficients, fitted values and
#' residuals with [graphics::image()], row 1 of the grids at the top, each
#' titled with its term's radius.
#'
#' @param x,object A `quillmar_multiscale`, as returned by
#'   [window_regression_multiscale()] for matrix input.
#' @param response The response to plot: a name or a position.
#' @param maps Which maps to draw, among `"intercept"`, `"slope"` (one map
#'   per predictor), `"fitted"` and `"residuals"`; `NULL`, the default, draws
#'   them all.
#' @param col Colours for [graphics::image()].
#' @param ... Further arguments to [graphics::image()] for `plot()`; ignored
#'   by the other methods.
#' @return `print()` and `plot()` return `x` invisibly. `summary()` returns an
#'   object of class `summary.quillmar_multiscale`: a list with `dim`,
#'   `radii` (a data frame with one row per response and term: its radius,
#'   its `concurvity`, the share of valid cells whose window cannot tell it
#'   from the intercept, and whether it is `separable`, at a share of at
#'   most 0.5; see "Guards" in [window_regression_multiscale()]), `origin`
#'   and `origin_given` (the predictors' origins and whether each was
#'   given), `excluded` (the radii left out of each predictor's choice),
#'   `notes` (why every term may sit at the smallest candidate), `sweeps` (a
#'   data frame of the sweeps, the final estimated distance from the fixed
#'   point and convergence per response) and `statistics` (a data frame of minimum, mean and maximum per
#'   response and map).
#' @name quillmar_multiscale-methods
#' @examples
#' set.seed(2)
#' x <- matrix(rnorm(400, mean = 1), 20)
#' y <- 2 + outer(1:20, 1:20, function(i, j) sin(i / 2)) * x +
#'   matrix(rnorm(400, sd = 0.1), 20)
#' fit <- window_regression_multiscale(list(y = y), list(x = x),
#'   candidates = c(1, 2, 4, 8), n_threads = 2
#' )
#' print(fit)
#' summary(fit)
#' plot(fit)
NULL

#' @rdname quillmar_multiscale-methods
#' @export
print.quillmar_multiscale <- function(x, ...) {
  shape <- dim(x$fitted[[1]])
  cat("<quillmar_multiscale> multiscale moving-window regression\n")
  cat(sprintf("  grid:       %d x %d cells\n", shape[[1]], shape[[2]]))
  cat("  predictors: ", paste(names(x$slope[[1]]), collapse = ", "), "\n",
    sep = ""
  )
  cat(paste(multiscale_description(names(x$intercept), x$radii,
    x$iterations, x$converged, multiscale_extras(x)), collapse = "\n"),
    "\n", sep = "")
  cat("  elements:   ", paste0("$", names(x), collapse = " "), "\n", sep = "")
  invisible(x)
}

# The record's pieces that a fit keeps as attributes, as
# multiscale_description() takes them.
multiscale_extras <- function(fit) {
  list(
    candidates = attr(fit, "candidates"),
    origin = attr(fit, "origin"),
    origin_given = attr(fit, "origin_given"),
    concurvity = attr(fit, "concurvity"),
    excluded = attr(fit, "excluded")
  )
}

#' @rdname quillmar_multiscale-methods
#' @method summary quillmar_multiscale
#' @export
summary.quillmar_multiscale <- function(object, ...) {
  response_names <- names(object$intercept)
  extras <- multiscale_extras(object)
  radii <- do.call(rbind, lapply(response_names, function(response) {
    terms <- names(object$radii[[response]])
    concurvity <- extras$concurvity[[response]]
    data.frame(
      response = response,
      term = terms,
      radius = unname(object$radii[[response]]),
      concurvity = if (is.null(concurvity)) {
        NA_real_
      } else {
        unname(concurvity[terms])
      },
      separable = if (is.null(concurvity)) {
        NA
      } else {
        unname(ifelse(is.na(concurvity[terms]), NA,
          concurvity[terms] <= concurvity_share))
      },
      stringsAsFactors = FALSE
    )
  }))
  notes <- unlist(lapply(response_names, function(response) {
    note <- smallest_radius_note(object$radii[[response]], extras$candidates)
    if (!is.null(note)) paste0(response, ": ", note)
  }))
  sweeps <- data.frame(
    response = response_names,
    sweeps = unname(object$iterations),
    score = unname(attr(object, "score")),
    converged = unname(object$converged),
    stringsAsFactors = FALSE
  )
  statistics <- do.call(rbind, lapply(response_names, function(response) {
    maps <- multiscale_maps(object, response)
    do.call(rbind, lapply(maps, function(map) {
      statistic_row(map$grid, response, map$statistic, map$predictor)
    }))
  }))
  structure(
    list(
      dim = dim(object$fitted[[1]]),
      radii = radii,
      origin = extras$origin,
      origin_given = extras$origin_given,
      excluded = extras$excluded,
      notes = notes,
      sweeps = sweeps,
      tol = attr(object, "tol"),
      statistics = statistics,
      inference = multiscale_inference_table(object)
    ),
    class = "summary.quillmar_multiscale"
  )
}

#' @rdname quillmar_multiscale-methods
#' @export
print.summary.quillmar_multiscale <- function(x, ...) {
  cat(sprintf(
    "Multiscale moving-window regression on %d x %d cells\n",
    x$dim[[1]], x$dim[[2]]
  ))
  cat("Radius per term (concurvity: share of cells whose window cannot tell the term from the intercept):\n")
  print(x$radii, row.names = FALSE, digits = 3)
  excluded <- Filter(length, x$excluded)
  if (length(excluded) > 0) {
    cat("Radii not offered, as they cannot tell the predictor from the intercept:",
      paste(names(excluded), vapply(excluded, paste, "", collapse = ", "),
        sep = ": ", collapse = "; "), "\n")
  }
  if (!is.null(x$origin)) {
    cat("Origins of the predictors:", paste(names(x$origin),
      vapply(x$origin, format, "", digits = 6),
      ifelse(x$origin_given, "(given)", "(mean)"), collapse = ", "), "\n")
  }
  for (note in x$notes) {
    cat(strwrap(note, exdent = 2), sep = "\n")
  }
  cat(sprintf("\nBackfitting (stops within %s of the fixed point; score: the estimated distance):\n",
    format(x$tol)))
  print(x$sweeps, row.names = FALSE, digits = 3)
  cat("\nOver the cells where each map is defined:\n")
  print(x$statistics, row.names = FALSE, digits = 4)
  if (!is.null(x$inference)) {
    cat("\nInference (enp from probes; share of cells with p below the adjusted level 0.05 / enp):\n")
    print(x$inference, row.names = FALSE, digits = 3)
  }
  invisible(x)
}

# Per response and term: the effective number of parameters and its
# Monte Carlo standard error, the adjusted level 0.05 / enp (enp below 1
# counts as 1, so the level never exceeds 0.05) and the share of cells with
# a coefficient whose p-value is below it; the residual degrees of freedom
# and AICc of each response. NULL without inference.
multiscale_inference_table <- function(fit) {
  if (is.null(fit$inference)) {
    return(NULL)
  }
  do.call(rbind, lapply(names(fit$inference), function(response) {
    inference <- fit$inference[[response]]
    level <- 0.05 / pmax(inference$enp, 1)
    data.frame(
      response = response,
      term = names(inference$enp),
      enp = unname(inference$enp),
      enp_se = unname(inference$enp_se),
      adjusted_level = unname(level),
      share_significant = unname(mapply(function(p, a) {
        mean(p[is.finite(p)] < a)
      }, inference$p_value, level)),
      df = inference$df,
      aicc = inference$aicc,
      stringsAsFactors = FALSE
    )
  }))
}

#' @rdname quillmar_multiscale-methods
#' @method plot quillmar_multiscale
#' @export
plot.quillmar_multiscale <- function(x, response = 1, maps = NULL,
                                     col = grDevices::hcl.colors(64, "viridis"),
                                     ...) {
  call <- rlang::current_env()
  kinds <- c("intercept", "slope", "fitted", "residuals")
  maps <- if (is.null(maps)) kinds else match.arg(maps, kinds, several.ok = TRUE)
  response_names <- names(x$intercept)
  check_response_choice(response, response_names, call)
  name <- if (is.numeric(response)) response_names[[response]] else response
  drawn <- Filter(
    function(map) map$statistic %in% maps,
    multiscale_maps(x, name)
  )
  old <- graphics::par(
    mfrow = rev(grDevices::n2mfrow(length(drawn))),
    mar = c(1, 1, 2, 5)
  )
  on.exit(graphics::par(old))
  for (map in drawn) {
    image_grid(map$grid, main = paste(name, map$title, sep = ": "), col = col,
      ...)
  }
  invisible(x)
}

# The maps of one response in plot order, each with its grid, its kind, its
# predictor (NA but for slopes) and a title that gives a term's radius.
multiscale_maps <- function(fit, response) {
  radii <- fit$radii[[response]]
  map <- function(grid, statistic, predictor, title) {
    list(grid = grid, statistic = statistic, predictor = predictor,
      title = title)
  }
  c(
    list(map(fit$intercept[[response]], "intercept", NA,
      sprintf("intercept (radius %d)", radii[["(Intercept)"]]))),
    lapply(names(fit$slope[[response]]), function(predictor) {
      map(fit$slope[[response]][[predictor]], "slope", predictor,
        sprintf("slope %s (radius %d)", predictor, radii[[predictor]]))
    }),
    list(
      map(fit$fitted[[response]], "fitted", NA, "fitted"),
      map(fit$residuals[[response]], "residuals", NA, "residuals")
    )
  )
}

#' @rdname quillmar_multiscale-methods
#' @param newdata For `predict()`: a named list of predictor matrices of the
#'   fit's shape (see [window_predict()]).
#' @method predict quillmar_multiscale
#' @export
predict.quillmar_multiscale <- function(object, newdata, ...) {
  if (missing(newdata)) {
    abort_argument("`newdata` is missing, with no default.",
      rlang::current_env())
  }
  window_predict(object, newdata, ...)
}

#' @rdname quillmar_multiscale-methods
#' @export
coef.quillmar_multiscale <- function(object, ...) {
  lapply(stats::setNames(nm = names(object$intercept)), function(response) {
    c(list(`(Intercept)` = object$intercept[[response]]),
      object$slope[[response]])
  })
}

#' @rdname quillmar_multiscale-methods
#' @export
fitted.quillmar_multiscale <- function(object, ...) {
  object$fitted
}

#' @rdname quillmar_multiscale-methods
#' @export
residuals.quillmar_multiscale <- function(object, ...) {
  object$residuals
}
