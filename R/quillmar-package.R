#' quillmar: moving-window multiple linear regression over raster grids
#'
#' For every cell of a set of co-registered grids, quillmar fits an ordinary
#' least-squares regression of each response grid on all predictor grids plus
#' an intercept, over the valid cells of a square window around the cell.
#' Start with [window_regression()].
#'
#' @keywords internal
#' @useDynLib quillmar, .registration = TRUE
#' @importFrom Rcpp evalCpp
"_PACKAGE"
