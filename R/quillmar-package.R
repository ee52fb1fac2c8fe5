# The package's documentation topic, and the map of R/.
#
# R/ is flat; a family is a file-name prefix, and families call one way:
# inputs-*   the accepted forms of grids -> checked, named grids; the valid
#            cells; argument errors. Calls nothing outside itself.
# results-*  the fit classes and their methods, plots, layers, conversion to
#            SpatRaster and prediction. Calls inputs and the file writers.
# fitting-*  fitting-native.R, the one caller of the native routine, unit
#            scaling, inference, and the exported fits (window_regression(),
#            select_radius()), which hand their fits to results.
# files-*    result files: the writers and the file's metadata.
# tiles-*    fits of rasters larger than memory, written through files.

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
