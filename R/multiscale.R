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
#' taken from an origin `m_j`: the model is `y = c_0 + sum_j b_j (x_j -
#' m_j)`. The origin is `origin[j]` where `origin` names the predictor, and
#' otherwise its mean over the valid cells. The slopes are those of `x_j`
#' itself, and the intercept is returned in the predictors' own units, `b_0
#' = c_0 - sum_j m_j b_j` (`NaN` where a slope it needs is). Grids are also
#' scaled by powers of two toward unit spread, which is exact and keeps
#' values near the ends of the range of doubles from overflowing; results
#' are in the grids' units.
#'
#' **Multiscale coefficients depend on the predictors' origins.** Unlike a
#' window fit of all terms at one radius, where moving an origin changes
#' the intercept only, each term here is its own through-origin smoother,
#' and where a predictor varies little within a window against its distance
#' from the origin, its slope and the intercept can trade what each
#' explains: the split between them follows the origin (see "Guards"). With
#' the default origin, a mean over the valid cells, it therefore also
#' depends on the extent: a crop has other means than the whole grid, and
#' other coefficients. To make crops, tiles or scenes agree, fix the
#' origins (`origin = c(east = 500000, ...)`, such as the whole grid's means
#' recorded in `attr(fit, "origin")`); then a crop's coefficients equal the
#' whole grid's away from the crop's edges. How far away depends on the
#' terms: the fixed point ties each cell to the cells of its windows, and
#' theirs, so an edge reaches in over a few of the widest windows where the
#' terms are well separated, and much further where they are not.
#'
#' It starts from the ordinary window fit of [window_regression()] at one
#' common radius: the largest of `radii`, or, with `radii = NULL`, the
#' candidate of least AICc (see below, with the leverages of the window
#' fit). A sweep takes the terms in the order `"(Intercept)"`, then the
#' predictors, and replaces term `j` by the through-origin window
#' regression of its partial residual `e_j = y - sum_{k != j} f_k` on its
#' grid from its origin `z_j = x_j - m_j`: `b_j(i) = sum_W z_j e_j / sum_W
#' z_j^2` over the valid cells of the window of radius `r_j` around cell
#' `i` (for the intercept, the window mean of `e_0`); each new term is used
#' at once by the next.
#'
#' Once every term's radius is fixed, a sweep is a linear map of the terms'
#' contributions `f_j = b_j z_j`, and the fixed point that repeated sweeps
#' approach is reached by Anderson acceleration of the same sweeps: each
#' next iterate combines the results of the last 16 sweeps so that their
#' changes cancel as far as least squares can. It is the fixed point plain
#' sweeps converge to (it does not depend on the start) in far fewer sweeps
#' where terms are nearly collinear within windows, where plain sweeps
#' crawl.
#'
#' **Convergence** means an estimated distance from the fixed point, not a
#' small last step: where sweeps contract slowly, a small step can lie far
#' from the fixed point. Once the step is small, a few plain sweeps measure
#' the contraction rate `rho` (the larger of the last two ratios of
#' successive steps), and the distance is estimated as the step over `1 -
#' rho`, relative to the norm of the smallest term's contribution `f_j`
#' over the valid cells (but at least a thousandth of the norm of all
#' contributions, so that a term with next to no effect does not ask for
#' more digits than rounding leaves). The sweeps stop when this estimate is
#' at most `tol`, when the step is down to rounding (`1e-13` of the norm of
#' all contributions), or after `max_iter` sweeps; then a warning of class
#' `quillmar_warning_not_converged` names the responses that did not
#' converge, and the result (that of the last sweep) is returned all the
#' same. At the default `tol = 1e-7`, the coefficients of fits of real
#' rasters' crops are within 1e-6 (relative) of the fixed point that a
#' dense solve of the backfitting equations gives: within 1e-8 where the
#' terms are separable, 2e-7 where they are not. The estimate is a
#' heuristic (the rate of plain sweeps need not bound the distance where
#' sweeps are far from symmetric), which is why `tol` is well below 1e-6.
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
#' on. The criterion counts a term's own parameters but not the other
#' terms': where every term ends at the smallest candidate, the result
#' says so in `print()` and `summary()`, and a single-radius fit (see
#' [select_radius()]) and the `enp` of `inference = TRUE` are the
#' comparison to make.
#'
#' @section Guards:
#' Each guard says when the model cannot answer rather than giving numbers
#' that look like an answer.
#'
#' * **Concurvity.** In the window of a cell, a term's through-origin fit
#'   and the intercept's window mean are told apart only by how far `z_j` is
#'   from proportional to 1 there. The measure is the share of the valid
#'   cells (those whose window defines the slope) at which the window's
#'   variance of `z_j` is under a tenth of its mean square: a variance
#'   inflation of the term against the intercept of 10 or more, or a
#'   spread of the predictor within the window under a third of its
#'   distance from the origin. Map coordinates in windows much smaller than
#'   the grid are the common case. `summary()` reports it per term
#'   (`concurvity`, with `separable` for a share of at most 0.5), and a
#'   term above 0.5 at its final radius gives a warning of class
#'   `quillmar_warning_concurvity` naming it: its slope copies the
#'   intercept, and their split depends on the origin. The remedies: one
#'   radius for every term ([window_regression()]); a predictor with an
#'   origin of its own (one whose 0 means something, or one set with
#'   `origin`); map coordinates left out of the multiscale terms.
#' * **Radii that cannot separate a term are not offered to it.** With
#'   `radii = NULL`, a predictor's candidates with a share above 0.5 are
#'   left out of its choice (its slope there would take over the
#'   intercept's job, which AICc rewards); the radii left out are kept in
#'   `attr(fit, "excluded")` and printed. A predictor that no candidate
#'   separates keeps the one of least share, and warns as above. A term
#'   whose smaller candidates were left out gives no edge warning for the
#'   smallest radius it was offered.
#' * **Impossible inference is NaN.** A term's `enp` is the trace of its
#'   share of the hat matrix, which lies in `[0, n]` for a smoother; a
#'   probe estimate outside it (terms that cannot be told apart can give
#'   such traces, of either sign) makes that term's `enp`, and `df`,
#'   `sigma`, `aicc` and every cell's standard error, t and p-value, `NaN`;
#'   so does a sum of `enp` that leaves no residual degrees of freedom, and
#'   probes that did not converge make every output of the inference
#'   `NaN`. Each gives a warning of class
#'   `quillmar_warning_inference_unavailable` that says which.
#' * **Predictors that no term can tell from the intercept at all** are
#'   refused before any work, with an error of class
#'   `quillmar_error_predictor_constant` naming them: one constant over the
#'   valid cells, or constant within every window of the largest radius it
#'   may take. Predictors collinear over the valid cells are refused with
#'   class `quillmar_error_predictors_collinear`.
#' * **Radii at an edge.** A term whose radius ends at the smallest
#'   candidate (above 0) or at the largest (when it does not cover the
#'   grid) gives a warning of class `quillmar_warning_radius_at_edge`, in
#'   the words of [select_radius()]: at radius 1 the term's relationship
#'   changes faster than the narrowest window can follow, or the term is
#'   over-fitted; at other edges, radii beyond the candidates may fit
#'   better.
#'
#' A start fit that can fit nothing (as [window_regression()] of the same
#' call might) is not an error: backfitting then starts from 0.
#'
#' Cells that are not valid get each coefficient from the valid cells of
#' their window too; a slope is `NaN` where the window holds no valid cell
#' whose predictor differs from its origin `m_j`. `fitted` and `residuals` are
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
#' probes gives every term's `enp` and every cell's standard error. A
#' probe is backfitted to within 1e-4 of its fixed point (or `tol`, if
#' looser), far inside the probes' Monte Carlo error. Their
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
#' Inference that cannot be true is `NaN` with a warning (see "Guards").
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
#' few grids per term and candidate are kept, about 90 bytes per cell,
#' response, term and candidate. Before a cell is read, the call estimates
#' its peak from these counts (see "Memory" in [window_regression()]) and
#' refuses, with an error of class `quillmar_error_memory` that names the
#' size and what each candidate costs, a fit that would need more memory
#' than the process can take: give fewer `candidates` or fixed `radii`.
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
#' @param origin `NULL` (the default), or a named vector of finite numbers:
#'   the origin of each predictor it names, in the predictor's units; the
#'   others take their mean over the valid cells. See "Backfitting".
#' @param tol The estimated distance from the fixed point, relative to the
#'   smallest term, at which the sweeps stop (see "Backfitting"): a single
#'   positive number.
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
#'   Its attributes hold per response the final `score` (the estimated
#'   distance from the fixed point), the `start_radius` and the
#'   `concurvity` of each term (its share of cells whose window cannot tell
#'   it from the intercept, `NA` for the intercept); the predictors'
#'   `origin` and `origin_given` (whether each was given or is the mean);
#'   `excluded`, with candidates, the radii left out of each predictor's
#'   choice (`NULL` at fixed radii); and `tol`, `max_iter` and `candidates`
#'   (`NULL` at fixed radii). See [print.quillmar_multiscale()] for its
#'   methods.
#'
#'   For `SpatRaster` input, a [quillmar_raster_multiscale]: a `SpatRaster`
#'   with the geometry of the input and the layers, for each response `y`,
#'   `y_intercept`, `y_slope_<predictor>` for each predictor, `y_fitted` and
#'   `y_residual` (with `inference = TRUE` followed by `y_std_error_<term>`,
#'   `y_t_value_<term>` and `y_p_value_<term>` for the terms `intercept` and
#'   each predictor), that records the radii, sweeps, convergence, origins,
#'   concurvity and excluded radii above (and with inference each term's
#'   `enp`, `enp_se`, and `df`, `sigma`, `aicc`) and has the methods of a
#'   fit.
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
                                         origin = NULL,
                                         tol = 1e-7, max_iter = 200,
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
  origin <- check_origin(origin, call)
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
    missing(predictors), call,
    before_reading = function(shape, n_responses, n_predictors) {
      n_candidates <- if (!is.null(radii)) {
        1
      } else {
        length(candidates %||% doubling_radii(max(shape)))
      }
      check_call_memory(
        memory_call_bytes(prod(shape), n_responses, n_predictors,
          what = "multiscale", n_candidates = n_candidates
        ),
        describe_call_size("window_regression_multiscale()", shape,
          n_responses, n_predictors,
          extra = sprintf("at %d candidate radi%s", n_candidates,
            if (n_candidates == 1) "us" else "i")
        ),
        paste(
          "give fewer `candidates` (each costs about",
          format_bytes(multiscale_bytes_per_term * prod(shape) *
            n_responses * (n_predictors + 1)),
          "here), fix the radii with `radii`, or fit a window of one radius",
          "tile by tile with `window_regression_tiles()`."
        ),
        call
      )
    }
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
  check_netcdf_layer_names(target, multiscale_layer_names(
    names(inputs$responses), names(inputs$predictors), inference
  ), inputs$template, call)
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

  origin <- match_origin(origin, names(inputs$predictors), call)
  fit <- with_seed_kept(seed, multiscale_fit(
    inputs$responses, inputs$predictors, radii, candidates, tol, max_iter,
    n_threads, call,
    probes = if (inference) probes else 0L, origin = origin
  ))
  if (!all(fit$converged)) {
    rlang::warn(
      sprintf(
        "Backfitting did not come within `tol` = %s of its fixed point in `max_iter` = %d sweeps for %s (estimated distance %s); the result is that of the last sweep. Raise `max_iter` or `tol`; terms that cannot be told apart (see the concurvity in `summary()`) converge slowly.",
        format(tol), max_iter,
        quote_names(names(fit$converged)[!fit$converged]),
        paste(format(fit$score[!fit$converged], digits = 3), collapse = ", ")
      ),
      class = c("quillmar_warning_not_converged", "quillmar_warning")
    )
  }
  if (!is.null(candidates)) {
    warn_term_radius_at_edge(fit$radii, candidates,
      dim(inputs$responses[[1]]), fit$excluded)
  }
  warn_concurvity(fit$concurvity, fit$radii)
  if (inference) {
    warn_inference_unavailable(fit$inference, tol, max_iter)
    fit$inference <- lapply(fit$inference, function(i) {
      i[setdiff(names(i), "unavailable")]
    })
  }
  origin_given <- !is.na(origin)
  if (!is.null(inputs$template)) {
    record <- multiscale_record(names(inputs$responses),
      names(inputs$predictors), fit$radii, fit$iterations, fit$converged,
      fit$score, tol, max_iter, candidates,
      inference = if (inference) {
        lapply(fit$inference, `[`, c("enp", "enp_se", "df", "sigma", "aicc"))
      },
      origin = fit$origin, origin_given = origin_given,
      concurvity = fit$concurvity, excluded = fit$excluded)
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
    candidates = candidates,
    origin = fit$origin,
    origin_given = origin_given,
    concurvity = fit$concurvity,
    excluded = fit$excluded
  )
}

# `origin` checked for its form: NULL, or a named vector of finite numbers.
check_origin <- function(origin, call) {
  if (is.null(origin)) {
    return(NULL)
  }
  if (!is.numeric(origin) || length(origin) == 0 || anyNA(origin) ||
    any(!is.finite(origin))) {
    abort_argument(
      sprintf(
        "`origin` must be `NULL` or a named vector of finite numbers, one per predictor it sets, not %s.",
        describe_value(origin)
      ),
      call
    )
  }
  given <- names(origin)
  if (is.null(given) || anyNA(given) || any(given == "")) {
    abort_argument(
      "Every value in `origin` must be named by the predictor whose origin it is.",
      call
    )
  }
  check_unique_names(given, "origin", call)
  stats::setNames(as.double(origin), given)
}

# One origin per predictor in predictor order, NA where the mean over the
# valid cells is taken; refused when it names a predictor there is not.
match_origin <- function(origin, predictor_names, call) {
  out <- stats::setNames(rep(NA_real_, length(predictor_names)),
    predictor_names)
  if (is.null(origin)) {
    return(out)
  }
  unknown <- setdiff(names(origin), predictor_names)
  if (length(unknown) > 0) {
    abort_argument(
      sprintf("`origin` names %s, not among the predictors %s.",
        quote_names(unknown), quote_names(predictor_names)),
      call
    )
  }
  out[names(origin)] <- origin
  out
}

# Terms that most cells' windows cannot tell from the intercept at their
# final radii (see inseparable_share()): said once per response, with what
# to do, with class `quillmar_warning_concurvity`.
warn_concurvity <- function(concurvity, radii) {
  for (response in names(concurvity)) {
    share <- concurvity[[response]][-1]
    bad <- names(share)[!is.na(share) & share > concurvity_share]
    if (length(bad) == 0) {
      next
    }
    rlang::warn(
      sprintf(
        "%s of `%s` cannot be told from the intercept at %s (%s): in %s of the valid cells the window's variation of the predictor is under a third of its distance from the origin, so the slope copies the intercept and the split between them depends on the origin (and, with the default origin, the mean, on the extent). Fit one radius for every term with `window_regression()`, use a predictor with an origin of its own (one whose 0 means something, or set `origin =`), or leave map coordinates out of the multiscale terms.",
        sub("^t", "T", term_list(bad)), response,
        if (length(bad) > 1) "their radii" else "its radius",
        paste(radii[[response]][bad], collapse = ", "),
        paste0(round(100 * share[bad]), "%", collapse = ", ")
      ),
      class = c("quillmar_warning_concurvity", "quillmar_warning")
    )
  }
  invisible()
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
# it does not cover the grid. A term whose smaller candidates were left
# out (`excluded`, by predictor) because they cannot tell it from the
# intercept is at no edge there: smaller radii were tried and refused.
warn_term_radius_at_edge <- function(radii, candidates, shape,
                                     excluded = NULL) {
  for (response in names(radii)) {
    chosen <- radii[[response]]
    below_refused <- vapply(names(chosen), function(term) {
      left_out <- excluded[[term]]
      length(left_out) > 0 && any(left_out < chosen[[term]]) &&
        chosen[[term]] < max(candidates)
    }, logical(1))
    chosen <- chosen[chosen > 0 & !below_refused]
    warn_best_at_edge(
      chosen, candidates,
      can_fit = 1, covers = max(shape) - 1, criterion = "least AICc",
      subject = paste0("the term `%s` of `", gsub("%", "%%", response,
        fixed = TRUE), "`"),
      overfit = "the term is over-fitted (its smoother follows the noise of its partial residual in windows this small)"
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
