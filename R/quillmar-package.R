# The package's documentation topic, and the map of R/.
#
# R/ is flat; a family is a file-name prefix. In the order inputs-*, files-*,
# results-*, fitting-*, multiscale-*, tiles-*, each family calls only itself
# and the families before it. ARCHITECTURE.md at the root has the map.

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
#' @importFrom rlang %||%
#' @importClassesFrom terra SpatRaster
#' @importMethodsFrom terra plot predict summary
#' @importFrom methods show
"_PACKAGE"
