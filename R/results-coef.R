# Coefficients, fitted values and residuals of a matrix fit.

#' Coefficients, fitted values and residuals of a moving-window regression
#'
#' `coef()` gives the local coefficient grids. A fit does not keep the grids
#' it was made from, so `fitted()` and `residuals()` need them back:
#' `fitted(fit, predictors)` is [window_predict()] on the fit's own
#' predictors, and `residuals(fit, responses, predictors)` is each response
#' minus its fitted values.
#'
#' @param object A `quillmar_fit`, as returned by [window_regression()] for
#'   matrix input.
#' @param responses,predictors The grids the fit was made from, as given to
#'   [window_regression()] (named lists of matrices, or single matrices).
#' @param ... Ignored.
#' @return `coef()`: a list with, per response, a list of matrices named
#'   `"(Intercept)"` and by predictor. `fitted()` and `residuals()`: a list
#'   with one matrix per response, `NaN` where the cell has no fit.
#' @name quillmar_fit-coefficients
#' @examples
#' predictors <- list(column = col(volcano), row = row(volcano))
#' fit <- window_regression(list(elevation = volcano), predictors,
#'   radius = 2, n_threads = 2
#' )
#' names(coef(fit)$elevation)
#' relief <- residuals(fit, list(elevation = volcano), predictors)
#' range(relief$elevation, na.rm = TRUE)
NULL

#' @rdname quillmar_fit-coefficients
#' @export
coef.quillmar_fit <- function(object, ...) {
  lapply(stats::setNames(nm = names(object$intercept)), function(response) {
    c(list(`(Intercept)` = object$intercept[[response]]), object$slope[[response]])
  })
}

#' @rdname quillmar_fit-coefficients
#' @export
fitted.quillmar_fit <- function(object, predictors, ...) {
  call <- rlang::current_env()
  if (missing(predictors)) {
    abort_argument(
      "A fit does not keep its grids: give the predictors it was made from, as in `fitted(fit, predictors)`.",
      call
    )
  }
  predict_in_memory(object, predictors, call = call)
}

#' @rdname quillmar_fit-coefficients
#' @export
residuals.quillmar_fit <- function(object, responses, predictors, ...) {
  call <- rlang::current_env()
  if (missing(responses) || missing(predictors)) {
    abort_argument(
      "A fit does not keep its grids: give the responses and predictors it was made from, as in `residuals(fit, responses, predictors)`.",
      call
    )
  }
  responses <- check_response_grids(responses, call)
  check_has_grids(names(responses), names(object$intercept), "responses", call)
  fitted <- predict_in_memory(object, predictors, call = call)
  lapply(stats::setNames(nm = names(fitted)), function(response) {
    responses[[response]] - fitted[[response]]
  })
}
