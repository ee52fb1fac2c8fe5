# window_regression_multiscale(): every term of the window regression at its own radius.

#' Multiscale moving-window regression
#'
#' Fits `y(s) = b0(s) + sum_j bj(s) xj(s)` with every coefficient surface
#' smoothed at a window radius of its own: a smooth intercept can take a wide
#' window while a slope that varies over a few cells takes a narrow one.
#' Cells, windows and validity are those of [window_regression()]: a cell is
#' valid when it is finite in every response and every predictor grid, and a
#' window is the square of half-width `r` around a cell, clipped at the
#' grid's edges.
#'
#' @section Backfitting:
#' Each response is fitted on its own by backfitting, with every predictor
#' centred on its mean over the valid cells: the model is
#' `y = c_0 + sum_j b_j (x_j - m_j)`, which does not depend on where a
#' predictor's scale starts (degrees Celsius or kelvin, easting from any
#' origin give the same fit), and keeps an intercept apart from a slope
#' whose predictor is far from 0, such as a map coordinate. The slopes are
#' those of `x_j` itself, and the intercept is returned in the predictors'
#' own units, `b_0 = c_0 - sum_j m_j b_j` (`NaN` where a slope it needs
#' is). Grids are also scaled by powers of two toward unit spread, which is
#' exact and keeps values near the ends of the range of doubles from
#' overflowing; results are in the grids' units.
#'
#' It starts from the ordinary window fit of [window_regression()] at one
#' common radius: the largest of `radii`, or, with `radii = NULL`, the
#' candidate of least AICc (see below, with the leverages of the window
#' fit). A sweep takes the terms in the order `"(Intercept)"`, then the
#' predictors, and replaces term `j` by the through-origin window
#' regression of its partial residual `e_j = y - sum_{k != j} f_k` on its
#' centred grid `z_j`: `b_j(i) = sum_W z_j e_j / sum_W z_j^2` over the valid
#' cells of the window of radius `r_j` around cell `i` (for the intercept,
#' the window mean of `e_0`); each new term is used at once by the next.
#'
#' Once every term's radius is fixed, a sweep is a linear map of the terms'
#' contributions `f_j = b_j z_j`, and the fixed point that repeated sweeps
#' approach is reached by Anderson acceleration of the same sweeps: each
#' next iterate combines the results of the last 8 sweeps so that their
#' changes cancel as far as least squares can. It is the fixed point plain
#' sweeps converge to (it does not depend on the start) in far fewer sweeps
#' where terms are nearly collinear within windows, where plain sweeps
#' crawl. The sweeps stop when the score of change of the last plain sweep
#' `sqrt(mean_i sum_j (change of f_j)^2 / mean_i (sum_j f_j)^2)` over the
#' valid cells is at most `tol`, or after `max_iter` sweeps; then a warning
#' of class `quillmar_warning_not_converged` names the responses that did
#' not converge, and the result (that of the last sweep) is returned all the
#' same.
#'
#' With `radii = NULL`, every term chooses its radius among `candidates` in
#' every sweep, by the AICc of its through-origin smoother on its partial
#' residual, all candidates scored on one set of cells: the valid cells
#' where every candidate's window defines the coefficient and the leverage
#' `h_i = z_i^2 / sum_W z^2` is below `1 - 1e-9`. With `m` their count,
#' `RSS` the sum of their squared residuals and `enp` the sum of their
#' leverages, `AICc = m log(RSS / m) + m log(2 pi) + m (m + enp) / (m - 2 -
#' enp)` (`Inf` when `m - 2 - enp <= 0`). The first candidate wins ties. A
#' term that has chosen the same radius 5 sweeps in a row keeps it from then
#' on. A term whose radius ends at the smallest candidate (above 0) or at
#' the largest (when it does not cover the grid) gives a warning of class
#' `quillmar_warning_radius_at_edge`: at radius 1 its surface changes faster
#' than the narrowest window can follow or is over-fitted to the noise; at
#' other edges, radii beyond the candidates may fit better.
#'
#' A predictor that no term can tell from the intercept is refused before
#' any work, with an error of class `quillmar_error_predictor_constant`
#' naming it: one constant over the valid cells, or constant within every
#' window of the largest radius it may take. Predictors collinear over the
#' valid cells are refused with class `quillmar_error_predictors_collinear`.
#' A start fit that can fit nothing (as [window_regression()] of the same
#' call might) is not an error: backfitting then starts from 0.
#'
#' Cells that are not valid get each coefficient from the valid cells of
#' their window too; a slope is `NaN` where the window holds no valid cell
#' whose predictor differs from its mean `m_j`. `fitted` and `residuals` are
#' `NaN` at cells that are not valid.
#'
#' @section Inference:
#' With `inference = TRUE`, each response gets, at its final
#' radii, per term the effective number of parameters `enp` (the trace of
#' the term's share of the hat matrix) with its Monte Carlo standard error
#' `enp_se`, and per cell and term `std_error`, `t_value` and `p_value`.
#' At fixed radii the fit is linear in the response: the fitted values are
#' `sum_j R_j y` and each coefficient surface is `C_j y`. Each of `probes`
#' vectors `z` of independent random signs (+1 or -1 at the valid cells) is
#' backfitted at those radii as if it were the response; `z' R_j z` is an
#' unbiased estimate of the trace of `R_j` (Hutchinson's estimator) and
#' `(C_j z)_i^2` of the squared norm of row `i` of `C_j`, so one set of
#' probes gives every term's `enp` and every cell's standard error. Their
#' Monte Carlo error falls as `1 / sqrt(probes)`: `enp_se` is the standard
#' deviation of the probes' traces over `sqrt(probes)`, and a standard error
#' from 20 probes is typically within about 15% of the exact one, within 4%
#' with 400. `seed` makes the probes reproducible (the caller's random
#' numbers are left as they were). Each probe costs about one fit.
#'
#' The standard error of `b_j` at cell `i` is `sigma * sqrt(sum_k C_j[i,
#' k]^2)`, with `sigma^2 = RSS / (n - sum_j enp_j)` over the `n` valid
#' cells; `t_value = b_j / std_error` and the two-sided `p_value` are on
#' `n - sum_j enp_j` degrees of freedom (the point-based multiscale tools
#' use `n - 1`). They treat the radii as given (the uncertainty of choosing
#' them is not counted) and assume independent errors of equal variance
#' around the fitted surfaces. The model's `aicc` is the AICc above with
#' `m = n` and `enp = sum_j enp_j`. [summary()][summary.quillmar_multiscale()]
#' reports per term the adjusted level `0.05 / enp_j` (an `enp_j` below 1
#' counts as 1) and the share of cells whose p-value is below it, which
#' corrects for the `enp_j` roughly independent tests a surface makes.
#'
#' @section Computation:
#' The window sums of the through-origin steps are taken in R from summed-area
#' tables of grids centred on their mean over the valid cells: the package's
#' native routine fits whole window regressions and returns no window sums,
#' and one table per grid serves every candidate radius at four look-ups a
#' cell, whatever the radius. Everything a term's smoother needs that does
#' not change between sweeps (the window sums of `x^2`, leverages, the cells
#' scored) is computed once per term and radius. This part is single-threaded
#' vectorised R; `n_threads` is passed to the start fits, which are native.
#' Memory grows with the number of terms times the number of candidates: a
#' few grids per term and candidate are kept.
#'
#' @param responses,predictors,data The grids, in any of the forms
#'   [window_regression()] takes: matrices, lists of matrices, `SpatRaster`s,
#'   or a formula in `responses` with the grids in `data`.
#' @param radii `NULL` (the default) to choose each term's radius among
#'   `candidates`, or a named vector of one non-negative whole-number radius
#'   per term, named `"(Intercept)"` and by predictor (in any order).
#' @param candidates With `radii = NULL`: the radii to choose from,
#'   non-negative whole numbers. `NULL` (the default) stands for the doubling
#'   sequence 1, 2, 4, ... up to the larger side of the grid.
#' @param ... Not used; the arguments after it must be named, and any
#'   argument there is an error of class `quillmar_error_unknown_argument`
#'   naming the nearest argument.
#' @param tol The score of change at which the sweeps stop: a single positive
#'   number.
#' @param max_iter The most sweeps per response: a single positive whole
#'   number.
#' @param n_threads Threads for the start fits, as in [window_regression()].
#' @param inference `TRUE` to estimate per-term effective numbers of
#'   parameters, standard errors, t and p-values (see "Inference").
#' @param probes With `inference = TRUE`: the number of random probes, a
#'   positive whole number.
#' @param seed With `inference = TRUE`: `NULL`, or a whole number that makes
#'   the probes reproducible.
#' @param filename For `SpatRaster` input: `""` (the default) to keep the
#'   result in memory, or a file to write it to, with its record (radii,
#'   sweeps, convergence) in the file's metadata, whole or not at all, in
#'   any format [window_regression()] writes. Checked before any work, as
#'   [window_regression()] checks it: no file any response or predictor
#'   reads may be replaced.
#' @param overwrite Whether `filename` may replace an existing file.
#' @param filetype,datatype,gdal With `filename`: the writer's format, data
#'   type and GDAL creation options, as in [window_regression()].
#' @return For matrix or list input, an object of class `quillmar_multiscale`:
#'   a list of
#'   * `intercept`: a list with one matrix per response;
#'   * `slope`: a list with, per response, a list of one matrix per predictor;
#'   * `fitted`, `residuals`: lists with one matrix per response;
#'   * `radii`: a list with, per response, a named integer vector of the
#'     radius of each term, `"(Intercept)"` first;
#'   * `iterations`: the sweeps taken, per response;
#'   * `converged`: per response, `TRUE` when the score of change reached
#'     `tol`;
#'   * `inference` (with `inference = TRUE`): per response a list of `enp`
#'     and `enp_se` (named by term), `df`, `sigma`, `aicc`, and `std_error`,
#'     `t_value`, `p_value`, each a list of one matrix per term.
#'
#'   Its attributes hold the final `score` of change and the `start_radius`
#'   per response, and `tol`, `max_iter` and `candidates` (`NULL` at fixed
#'   radii). See [print.quillmar_multiscale()] for its methods.
#'
#'   For `SpatRaster` input, a [quillmar_raster_multiscale]: a `SpatRaster`
#'   with the geometry of the input and the layers, for each response `y`,
#'   `y_intercept`, `y_slope_<predictor>` for each predictor, `y_fitted` and
#'   `y_residual` (with `inference = TRUE` followed by `y_std_error_<term>`,
#'   `y_t_value_<term>` and `y_p_value_<term>` for the terms `intercept` and
#'   each predictor), that records the radii, sweeps and convergence above
#'   (and with inference each term's `enp`, `enp_se`, and `df`, `sigma`,
#'   `aicc`) and has the methods of a fit.
#' @seealso [window_regression()] for one radius for every term.
#' @examples
#' # A slope that changes over a few cells on a smooth trend.
#' set.seed(1)
#' n <- 30
#' trend <- outer(1:n, 1:n, function(i, j) sin(i / 10) + cos(j / 12))
#' slope <- outer(1:n, 1:n, function(i, j) sin(i / 2) * cos(j / 2))
#' x <- matrix(rnorm(n * n, mean = 1), n)
#' y <- trend + slope * x + matrix(rnorm(n * n, sd = 0.1), n)
#' fit <- window_regression_multiscale(list(y = y), list(x = x),
#'   candidates = c(1, 2, 4, 8, 16), n_threads = 2
#' )
#' fit
#' fit$radii
#'
#' # At fixed radii
#' fit <- window_regression_multiscale(list(y = y), list(x = x),
#'   radii = c("(Intercept)" = 8, x = 1), n_threads = 2
#' )
#' summary(fit)
#' @export
window_regression_multiscale <- function(responses, predictors, radii = NULL,
                                         candidates = NULL, ..., data = NULL,
                                         tol = 1e-5, max_iter = 200,
                                         n_threads = 0, inference = FALSE,
                                         probes = 20, seed = NULL,
                                         filename = "", overwrite = FALSE,
                                         filetype = NULL, datatype = NULL,
                                         gdal = NULL) {
  call <- rlang::current_env()
  if (missing(responses)) {
    abort_argument("`responses` is missing, with no default.", call)
  }
  check_unknown_arguments(
    list(...), names(formals()), "window_regression_multiscale", call
  )
  radii <- check_term_radii(radii, call)
  candidates <- check_candidates(candidates, call)
  if (!is.null(radii) && !is.null(candidates)) {
    abort_argument(
      "Give `radii` to fix each term's radius or `candidates` to choose among, not both.",
      call
    )
  }
  tol <- check_tolerance(tol, call)
  max_iter <- check_whole_number(max_iter, "max_iter", call, positive = TRUE)
  n_threads <- check_whole_number(n_threads, "n_threads", call)

  write <- write_arguments(filename, overwrite, filetype, datatype, gdal, call)
  inference <- check_flag(inference, "inference", call)
  probes <- check_whole_number(probes, "probes", call, positive = TRUE)
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1 ||
    !is.finite(seed) || seed != round(seed) ||
    abs(seed) > .Machine$integer.max)) {
    abort_argument(
      sprintf("`seed` must be `NULL` or a single whole number, not %s.",
        describe_value(seed)),
      call
    )
  }
  inputs <- regression_inputs(
    responses, if (!missing(predictors)) predictors, data,
    missing(predictors), call
  )
  target <- NULL
  if (!identical(filename, "")) {
    if (is.null(inputs$template)) {
      abort_argument(
        "`filename` is for SpatRaster input; a matrix result stays in memory.",
        call
      )
    }
    target <- write_target(write,
      list(responses, if (!missing(predictors)) predictors, data), call)
  }
  term_names <- c("(Intercept)", names(inputs$predictors))
  if ("(Intercept)" %in% names(inputs$predictors)) {
    abort_argument(
      "A predictor must not be called \"(Intercept)\": the name is the intercept's in `radii`.",
      call
    )
  }
  if (!is.null(radii)) {
    radii <- match_term_radii(radii, term_names, call)
  } else if (is.null(candidates)) {
    candidates <- doubling_radii(max(dim(inputs$responses[[1]])))
  }

  fit <- with_seed_kept(seed, multiscale_fit(
    inputs$responses, inputs$predictors, radii, candidates, tol, max_iter,
    n_threads, call,
    probes = if (inference) probes else 0L
  ))
  if (!all(fit$converged)) {
    rlang::warn(
      sprintf(
        "Backfitting did not reach `tol` = %s within `max_iter` = %d sweeps for %s (score of change %s); the result is that of the last sweep. Raise `max_iter` or `tol`.",
        format(tol), max_iter,
        quote_names(names(fit$converged)[!fit$converged]),
        paste(format(fit$score[!fit$converged], digits = 3), collapse = ", ")
      ),
      class = c("quillmar_warning_not_converged", "quillmar_warning")
    )
  }
  if (!is.null(candidates)) {
    warn_term_radius_at_edge(fit$radii, candidates,
      dim(inputs$responses[[1]]))
  }
  if (inference && !all(fit$probes_converged)) {
    rlang::warn(
      sprintf(
        "Some probes of the inference did not reach `tol` = %s within `max_iter` = %d sweeps for %s; their estimates carry that error too.",
        format(tol), max_iter,
        quote_names(names(fit$probes_converged)[!fit$probes_converged])
      ),
      class = c("quillmar_warning_not_converged", "quillmar_warning")
    )
  }
  if (!is.null(inputs$template)) {
    record <- multiscale_record(names(inputs$responses),
      names(inputs$predictors), fit$radii, fit$iterations, fit$converged,
      fit$score, tol, max_iter, candidates,
      inference = if (inference) {
        lapply(fit$inference, `[`, c("enp", "enp_se", "df", "sigma", "aicc"))
      })
    return(multiscale_to_raster(fit, inputs$template, record, target, call))
  }
  structure(
    fit[intersect(c("intercept", "slope", "fitted", "residuals", "radii",
      "iterations", "converged", "inference"), names(fit))],
    class = "quillmar_multiscale",
    score = fit$score,
    start_radius = fit$start_radius,
    tol = tol,
    max_iter = max_iter,
    candidates = candidates
  )
}

# A named vector of radii, checked for its form; its names are matched to
# the terms once the predictors are known.
check_term_radii <- function(radii, call) {
  if (is.null(radii)) {
    return(NULL)
  }
  if (!is.numeric(radii) || length(radii) == 0 || anyNA(radii) ||
    any(!is.finite(radii)) || any(radii < 0) || any(radii != round(radii)) ||
    any(radii > .Machine$integer.max)) {
    abort_argument(
      sprintf(
        "`radii` must be `NULL` or a named vector of non-negative whole numbers, one per term, not %s.",
        describe_value(radii)
      ),
      call
    )
  }
  given <- names(radii)
  if (is.null(given) || anyNA(given) || any(given == "")) {
    abort_argument(
      "Every radius in `radii` must be named, by \"(Intercept)\" or the name of a predictor.",
      call
    )
  }
  check_unique_names(given, "radii", call)
  stats::setNames(as.integer(radii), given)
}

# The radii in term order, refused unless they name every term exactly once.
match_term_radii <- function(radii, term_names, call) {
  missing_terms <- setdiff(term_names, names(radii))
  unknown <- setdiff(names(radii), term_names)
  if (length(missing_terms) > 0 || length(unknown) > 0) {
    abort_argument(
      sprintf(
        "`radii` must name each term once: %s.%s%s",
        quote_names(term_names),
        if (length(missing_terms) > 0) {
          paste0(" Missing: ", quote_names(missing_terms), ".")
        } else {
          ""
        },
        if (length(unknown) > 0) {
          paste0(" Unknown: ", quote_names(unknown), ".")
        } else {
          ""
        }
      ),
      call
    )
  }
  radii[term_names]
}

check_candidates <- function(candidates, call) {
  if (is.null(candidates)) {
    return(NULL)
  }
  if (!is.numeric(candidates) || length(candidates) == 0 ||
    anyNA(candidates) || any(!is.finite(candidates)) || any(candidates < 0) ||
    any(candidates != round(candidates)) ||
    any(candidates > .Machine$integer.max)) {
    abort_argument(
      sprintf(
        "`candidates` must be `NULL` or a vector of non-negative whole numbers, not %s.",
        describe_value(candidates)
      ),
      call
    )
  }
  if (anyDuplicated(candidates) > 0) {
    abort_argument("`candidates` must not repeat a radius.", call)
  }
  # Kept in the order given: the first wins a tie of AICc.
  as.integer(candidates)
}

check_tolerance <- function(tol, call) {
  if (!is.numeric(tol) || length(tol) != 1 || is.na(tol) || !is.finite(tol) ||
    tol <= 0) {
    abort_argument(
      sprintf(
        "`tol` must be a single positive finite number, not %s.",
        describe_value(tol)
      ),
      call
    )
  }
  as.double(tol)
}

# Terms whose chosen radius is the smallest or the largest candidate, in
# the words of radius selection (see warn_best_at_edge()): radius 1 is the
# smallest window that pools neighbours, so a term there changes faster
# than any window can follow, or follows the noise; a larger smallest
# candidate leaves smaller radii untried; the largest is an edge only when
# it does not cover the grid.
warn_term_radius_at_edge <- function(radii, candidates, shape) {
  for (response in names(radii)) {
    chosen <- radii[[response]]
    warn_best_at_edge(
      chosen[chosen > 0], candidates,
      can_fit = 1, covers = max(shape) - 1, criterion = "least AICc",
      subject = paste0("the term `%s` of `", gsub("%", "%%", response,
        fixed = TRUE), "`")
    )
  }
  invisible()
}

# 1, 2, 4, ... up to `side`.
doubling_radii <- function(side) {
  as.integer(2^(0:floor(log2(max(side, 1)))))
}

# The result as a raster multiscale fit with the geometry of `template`,
# cells in terra's order (row by row from the north-west corner, hence the
# transposes): in memory, or written to `target` with its record in the
# file's metadata.
multiscale_to_raster <- function(fit, template, record, target, call) {
  response_names <- names(fit$intercept)
  predictor_names <- names(fit$slope[[1]])
  inference <- !is.null(fit$inference)
  grids <- unlist(lapply(response_names, function(response) {
    c(
      list(fit$intercept[[response]]),
      unname(fit$slope[[response]]),
      list(fit$fitted[[response]], fit$residuals[[response]]),
      if (inference) {
        with(fit$inference[[response]],
          unname(c(std_error, t_value, p_value)))
      }
    )
  }), recursive = FALSE)
  values <- do.call(cbind, lapply(grids, function(grid) as.vector(t(grid))))
  layer_names <- multiscale_layer_names(response_names, predictor_names,
    inference)
  if (!is.null(target)) {
    out <- write_result_values(values, template[[1]], target, layer_names,
      multiscale_metadata(record), call)
    return(as_raster_multiscale(out, record))
  }
  out <- terra::rast(template, nlyrs = length(grids))
  out <- terra::setValues(out, values)
  names(out) <- layer_names
  as_raster_multiscale(out, record)
}
