# window_regression(): the function users call, for matrices, SpatRasters and formulas.

#' Moving-window multiple linear regression over grids
#'
#' For every cell of a set of co-registered grids, fits an ordinary
#' least-squares regression of each response grid on all predictor grids plus
#' an intercept, using the valid cells of the square window of half-width
#' `radius` around the cell (clipped at the edges of the grid). A cell is valid
#' when it is finite in every response and every predictor grid; grids
#' without a single valid cell are an error of class
#' `quillmar_error_no_finite_cells`.
#'
#' A window fit is made when the window holds at least
#' `p + 1 + min_residual_df` valid cells (`p` predictors), every predictor's
#' population variance over the window's valid cells is at least
#' `min_variance` and is not 0 (a predictor that holds one value over the
#' window's valid cells leaves it unfitted, whatever `min_variance`), and the
#' normal equations have a unique solution. Otherwise the cell's statistics
#' are `NaN`. `n_valid`, the number of valid cells in the window, is given
#' wherever it reaches `p + 1 + min_residual_df` and is `NaN` elsewhere.
#'
#' Where the response holds one value over a fitted window's valid cells
#' (water, saturated or clipped pixels, a flat in an elevation model),
#' `r_squared` is `NaN` (there is no variation to explain) and `residual_sd`
#' is 0 (`NaN` without residual degrees of freedom), as [stats::lm()] finds
#' for the window. Such windows are recognised from their own values, to the
#' rounding of double precision, so they answer alike in any grid, crop or
#' tile around them.
#'
#' Grids are plain numeric matrices, or layers of terra `SpatRaster`s. A
#' matrix taken from a raster with `terra::as.matrix(x, wide = TRUE)` has its
#' first row at the northern edge, and the raster results of this function
#' follow the same orientation, so the two forms give the same numbers.
#'
#' @param responses The response grids: a numeric matrix, a list of numeric
#'   matrices (names are used for the results), a terra `SpatRaster` with one
#'   layer per response, or a formula such as `y ~ x1 + x2` or
#'   `cbind(y1, y2) ~ .` naming grids in `data`. On the right of a formula,
#'   grid names are joined with `+` and `.` stands for every grid in `data`
#'   that is not a response; every fit has an intercept.
#' @param predictors The predictor grids, in the same form as `responses`
#'   (matrix or list of matrices, or a `SpatRaster` with the same geometry as
#'   `responses`). Leave out when `responses` is a formula.
#' @param radius Half-width of the square window in cells: a single
#'   non-negative whole number. The default, 1, is the 3 x 3 window; 0 is the
#'   cell alone.
#' @param min_residual_df Residual degrees of freedom a window must have at
#'   least (a single non-negative whole number). The default, 1, is the least
#'   for which the residual standard deviation is defined.
#' @param min_variance Least population variance of each predictor over a
#'   window's valid cells for the window to be fitted (a single non-negative
#'   number). The default, 0, fits every window whose normal equations can be
#'   solved and whose predictors are not constant; a small positive value
#'   also skips windows where a predictor is almost constant.
#' @param n_threads Number of threads (a single non-negative whole number).
#'   The default, 0, is one rule in every function of the package (and in
#'   the Python binding): one thread per \eqn{2^{18}}{2^18} cells of the grid
#'   (about a quarter of a second of work each, so a grid of fewer than
#'   \eqn{2^{19}}{2^19} cells runs on one thread, where a team would cost
#'   more to form than it saves, above all on a busy machine), at most the
#'   cores this process may use as [parallelly::availableCores()] counts
#'   them (honouring a container's CPU quota, a job scheduler's allocation,
#'   the option `mc.cores`, and one core in each worker of a future plan, so
#'   that tiles on workers do not put several threads on a core). Any other
#'   value is used as it is. A request is never raised above OpenMP's
#'   default, normally one per core unless the environment variable
#'   `OMP_NUM_THREADS` or `OMP_THREAD_LIMIT` says otherwise. When the
#'   environment variable `_R_CHECK_LIMIT_CORES_` is set (as `R CMD check`
#'   does), at most 2 threads run. On a machine shared with other busy
#'   processes, `OMP_WAIT_POLICY=passive` set before R starts lets threads
#'   that wait for work sleep instead of spinning. Results do not depend on
#'   the number of threads.
#' @param data With a formula: a named list of numeric matrices, or a terra
#'   `SpatRaster` whose layer names are those used in the formula.
#' @param filename With raster input: a file to write the result to (as
#'   64-bit floats, uncompressed, unless `datatype` and `gdal` say
#'   otherwise), in the format its extension names (`.tif`
#'   for GeoTIFF, `.nc`, `.img`, `.vrt`, ...; see "Formats"), or `""` (the
#'   default) to keep it in memory. The path is checked before any work: its
#'   directory must exist and take a new file, the format must hold the
#'   result and GDAL must be able to write it there (else an error of class
#'   `quillmar_error_output_file`), and neither it nor a file the format
#'   adds beside it (an ENVI header, an `.aux.xml`) may be a file an input
#'   reads: its own file, one a virtual raster reads (to any depth), or a
#'   hard or symbolic link to one; without `overwrite`, none of them may
#'   exist. The result is written beside it under a
#'   temporary name, read back, and only then renamed to `filename`: if
#'   anything fails (a full disk, an interrupt) an error of class
#'   `quillmar_error_write` is raised and `filename` is left as it was.
#'   What a killed call left beside `filename` (hidden files and folders
#'   named `.<name>.quillmar-<machine>-<process>-...`) is removed by the
#'   next write in that folder once that process has ended.
#' @param overwrite With `filename`: may an existing file be replaced?
#' @param filetype With `filename`: the GDAL driver to write with (such as
#'   `"GTiff"` or `"COG"`), or `NULL` (the default) to choose it from the
#'   extension. See "Formats".
#' @param datatype With `filename`: the data type of the file's layers,
#'   `NULL` (the default) for `"FLT8S"` (double precision), or one of
#'   terra's names such as `"FLT4S"`, which halves the file at single
#'   precision.
#' @param gdal With `filename`: GDAL creation options of the format, as
#'   `"KEY=value"` strings, or `NULL` (the default: none, and no compression
#'   for GeoTIFF and COG). `c("COMPRESS=DEFLATE", "PREDICTOR=3")` compresses
#'   the floating-point layers of a GeoTIFF at some cost in time,
#'   `c("FORMAT=NC4", "COMPRESS=DEFLATE")` those of a netCDF file. See
#'   "Formats".
#'
#'   Every function that writes a raster ([window_regression()],
#'   [window_regression_tiles()], [window_regression_multiscale()],
#'   [window_predict()], [as_spatraster()]) takes `filename`, `overwrite`,
#'   `filetype`, `datatype` and `gdal` with this meaning and these checks,
#'   made before any work: `filetype`, `datatype` and `gdal` without a
#'   `filename` are an error of class `quillmar_error_argument`, a data type
#'   or an option GDAL refuses one of class `quillmar_error_output_file`.
#' @param ... Not used: a misspelt argument (`na_policy` for `na.policy`)
#'   or one of another function lands here and is an error of class
#'   `quillmar_error_unknown_argument` that names the nearest argument of
#'   the function, as every exported function of the package does.
#' @param inference Also compute, per response and predictor, the slope's
#'   standard error, t-value and two-sided p-value, and per predictor its
#'   local variance inflation factor? (`TRUE` or `FALSE`, the default.) See
#'   "Inference".
#' @param p_adjust With `inference = TRUE`: a method of [stats::p.adjust()]
#'   (`"none"`, the default, `"holm"`, `"BH"`, ...) applied to each p-value
#'   grid over its cells that have a p-value in the result (after
#'   `na.policy = "omit"` has cleared the cells that are not valid, so the
#'   tests adjusted together are the p-values returned), or `"enp"` (see
#'   "Inference").
#'   Any other value than `"none"` without `inference = TRUE` is an error of
#'   class `quillmar_error_inference_needed`.
#' @param leverage Also give each cell's leverage? (`TRUE` or `FALSE`, the
#'   default.) See "Leverage".
#' @param na.policy Which cells get a fit: `"all"` (the default), every cell
#'   whose window has enough valid cells, also cells that are not valid
#'   themselves (outside the data, where the response is missing); `"omit"`,
#'   only valid cells: every output is `NaN` at the others, and equal to that
#'   of `"all"` elsewhere. The share of fitted cells that `print()` reports is
#'   then of the valid cells.
#' @param weights `NULL` (the default) for the ordinary fit, or weights for a
#'   weighted least-squares fit in each window: a kernel from
#'   [window_kernel()] (weights by distance from the window's centre; the
#'   window is then the kernel's, and `radius` may be left out), a numeric
#'   matrix of observation weights of the grids' shape (non-negative; `NA`
#'   leaves a cell out as a missing response would), or a list of one of
#'   each, whose weights multiply. Matrix and list input only, for now. See
#'   "Weights".
#'
#' @section Calls that cannot give what was meant:
#' A window that covers the whole grid from every cell (`radius` at least
#' the larger side of the grid minus one, as when `radius` is given in map
#' units) warns with class `quillmar_warning_global_window`; any larger
#' `radius`, up to `.Machine$integer.max`, gives the same fit. A call that
#' fits no cell at all (radius 0 with predictors, a constant predictor)
#' warns with class `quillmar_warning_no_fit`, saying why. Where no window
#' can hold the fit (a window of radius `r` holds at most `(2r + 1)^2`
#' cells, fewer where the grid is narrower, and a fit of `p` predictors
#' needs `p + 1 + min_residual_df`), the call finds so from the grids'
#' dimensions and reads no cell of the rasters: the warning and the
#' all-`NaN` result come at once, whatever the number of predictors (its
#' record then counts no valid cell, since none was read). Rasters in
#' longitude and latitude warn once a session with class
#' `quillmar_warning_lonlat`: windows are squares of cells of degrees.
#' Every warning of the package also has the class `quillmar_warning`.
#' `print()` and `summary()` hint at `min_variance` when one fitted cell in
#' a hundred or more has a slope over 100 times the grid-wide ratio of the
#' spreads of response and predictor, the mark of windows where a predictor
#' hardly varies. Rasters whose geometry differs are an error of class
#' `quillmar_error_geometry` that says what differs and gives the
#' `terra::resample()` or `terra::project()` call that fixes it. A
#' categorical layer (a terra factor, such as land cover) among the layers a
#' call uses is an error of class `quillmar_error_categorical` in every verb
#' and in `window_predict()`: its class codes are no measurements, and
#' `terra::segregate()` makes one indicator layer per class to use instead
#' (as predictors, all classes but one).
#'
#' @section Memory and tiles:
#' One rule decides, in every function, whether a call holds the whole
#' raster in memory or goes tile by tile: tiles when asked for
#' ([window_regression_tiles()], `tile_rows` of [select_radius()], input
#' files given by their paths), or when tiles are possible and the whole
#' raster at once would take more than the memory budget, the option
#' `quillmar.tile_memory` in bytes (the machine's free memory where it is
#' not set). Here tiles are possible with `filename` and `SpatRaster`
#' input: a fit to a file that would not fit the budget is made tile by
#' tile exactly as [window_regression_tiles()] makes it (the same cells,
#' the same file, on the [future::plan()] that is set, with this call's
#' `n_threads`); [window_regression_tiles()] is the name for always taking
#' that road. A fit in memory (no `filename`) is always made whole.
#'
#' A call held in memory estimates the memory it will take from the grids'
#' cells and counts before it reads a cell of a raster (about 150 bytes per
#' cell for one response and one predictor, 330 for three predictors; more
#' with inference or leverage, and for raster input), and refuses a call that
#' needs more than this process can take, with an error of class
#' `quillmar_error_memory` that names both sizes and suggests
#' [window_regression_tiles()], which holds a few rows at a time. What the
#' process can take is the least of the machine's available memory, the
#' address space left under a limit (`ulimit -v`) and the memory left to
#' its control group (a container's limit), where the system tells them;
#' the option `quillmar.available_memory` (bytes) replaces it.
#'
#' @section Progress:
#' The regression of a call is one native call that returns when every cell
#' is done; progress is reported around it, from R's thread, through
#' \pkg{progressr}: one step per window fit (one without inference, one
#' more per predictor with it) and one for a raster result. It shows only
#' when turned on: `options(progressr.enable = TRUE)` (needed outside an
#' interactive session, as under `Rscript`) and
#' `progressr::handlers(global = TRUE)`.
#'
#' The native fit looks for interrupts as it goes. An interrupt (Ctrl-C)
#' ends the call as an interrupt condition; an R error raised there, such
#' as a time limit set by [setTimeLimit()] (as `R.utils::withTimeout()`
#' sets), ends it as an error of class `quillmar_error_native` with R's
#' message, which `tryCatch(error = )` and [try()] catch. Either way the
#' memory of the native fit is released.
#'
#' @section Inference:
#' With `inference = TRUE`, each window's slope gets the standard error,
#' t-value and p-value that [summary.lm()] gives for the same window: the
#' p-value is two-sided, from a t distribution with `n_valid - p - 1` degrees
#' of freedom. The variance inflation factor of predictor `j` is
#' `1 / (1 - R^2_j)`, with `R^2_j` that of predictor `j` regressed on the
#' other predictors over the window's valid cells (1 with a single
#' predictor). They come from further window fits over the same windows and
#' valid cells, one per predictor whatever the number of responses, so a call
#' costs about `p + 1` times a plain one (two or three times with one
#' predictor). Cells without a fit hold `NaN` in every new output; standard
#' errors, t- and p-values (and [confint()]'s intervals) are also `NaN` where
#' there is nothing to test against: where `residual_sd` is `NaN`, when the
#' window has no residual degree of freedom, and where the fit is exact to
#' rounding (`residual_sd` 0, as for a response that holds one value, or a
#' residual sum of squares within the rounding of its computation, as for
#' four coplanar cells and two predictors). There [summary.lm()] gives a
#' standard error of 0 or of rounding, with t-values of `NaN` or of any size
#' and a warning of an "essentially perfect fit"; such cells are not counted
#' as significant by `summary()`, nor in the family `p_adjust` adjusts over.
#'
#' A p-value assumes what [summary.lm()]'s does, for the window alone:
#' errors independent and normal with one variance over the window's valid
#' cells. The p-values are per cell. Neighbouring windows share most of their
#' cells, so the tests at neighbouring cells are strongly dependent: read a
#' map of p-values as a description, and adjust them when claiming anything
#' about many cells at once. `p_adjust = "enp"` multiplies every p-value by
#' `enp / (p + 1)` (capped at 1), where `enp`, the effective number of
#' parameters, is one number per fit: the sum of the leverages of the valid
#' fitted cells whose leverage is below `1 - 1e-9`.
#' A p-value so adjusted below `alpha` is one below `alpha (p + 1) / enp`,
#' the level geographically weighted regression uses for its local tests.
#' `summary()` reports the share of fitted cells significant at 0.05 under
#' the adjustment used.
#'
#' @section Leverage:
#' With `leverage = TRUE`, `leverage` is each cell's hat value in its own
#' window's fit (what [stats::hatvalues()] gives for the window's `lm()` at
#' the centre cell), `NaN` where the cell is not valid or has no fit. It
#' comes from `p` further window fits (one more for some windows), whatever
#' the number of responses, through
#' `h = 1 / n + sum_j r_j^2 / RSS_j`, with `r_j` the cell's residual and
#' `RSS_j` the window's residual sum of squares of predictor `j` regressed
#' on the predictors before it. These fits are shared with `inference` and
#' `p_adjust = "enp"`. A matrix fit keeps them, so that [window_predict()]
#' can give confidence and prediction intervals at any predictor values.
#'
#' @section Weights:
#' With `weights`, each window's fit is what [stats::lm()] with `weights`
#' gives on the window's valid cells, the weight of a cell being the
#' kernel's weight at its Chebyshev distance from the centre times its
#' observation weight: coefficients, `r_squared` (with weights, as
#' [summary.lm()] computes it), `residual_sd` (`sqrt(sum(w r^2) / df)`),
#' `n_valid` (the valid cells of positive weight, which set the degrees of
#' freedom), `effective_n` (Kish's `sum(w)^2 / sum(w^2)`), with `inference`
#' the standard errors, t- and p-values of [summary.lm()] and the weighted
#' variance inflation factors, and with `leverage` the centre cell's
#' [stats::hatvalues()]. They are composed from exact window sums of the
#' weighted products (one pass per box of the kernel, each costing about
#' one or two plain fits) and a solve of each window's normal equations; a
#' window is fitted under the same rules as an unweighted one, counting
#' cells of positive weight. A result keeps no window design, so
#' [window_predict()] gives no intervals for it.
#'
#' @section Formats:
#' A result file is written by GDAL, in the format that `filetype` names or
#' else the extension of `filename` (GeoTIFF for a name without an
#' extension; an extension that names no raster format, such as `.png` or
#' `.xyz`, is refused unless `filetype` names the driver). It holds the fit's layers, named, and its record (the
#' settings `print()` shows, the names of the grids), so that
#' `as_window_fit(terra::rast(filename))` gives the fit back, also from a
#' copy of the file alone (a `.vrt` with its tiles). Empty cells are `NaN`.
#' By default the layers are 64-bit floats, uncompressed; `datatype` and
#' `gdal` say otherwise, in every function that writes a raster.
#'
#' * GeoTIFF (`.tif`, `"GTiff"`): the record is in the file's GDAL
#'   metadata. Layers are stored band after band (`"INTERLEAVE=BAND"`),
#'   so that reading one layer reads only that layer; `gdal =
#'   "INTERLEAVE=PIXEL"` weaves them cell by cell instead.
#'   `gdal = c("COMPRESS=DEFLATE", "PREDICTOR=3")` compresses;
#'   add `"NUM_THREADS=ALL_CPUS"` to compress on every core.
#' * Cloud-optimised GeoTIFF (`filetype = "COG"`): the same, uncompressed
#'   unless `gdal` says otherwise (GDAL's own default would be LZW), with
#'   overviews as GDAL's COG driver makes them (halving until the larger
#'   side fits in one block of `BLOCKSIZE`, 512 cells by default), but each
#'   layer resampled as suits it: `n_valid` and the p-values by nearest
#'   neighbour, so that an overview holds counts and p-values the layer
#'   holds, every other layer by the mean of the cells that are not `NaN`
#'   (as GDAL computes it: GDAL 3.6 averages in single precision). With
#'   `OVERVIEWS`, `OVERVIEW_RESAMPLING` or `RESAMPLING` in `gdal`, GDAL
#'   makes the overviews as it is told, one method for every layer.
#' * netCDF (`.nc`, `"netCDF"`): one variable per layer, with the layer's
#'   name as its name and long name; the record in global attributes
#'   `GDAL_QUILLMAR_RADIUS`, .... Naming the variables takes the \pkg{ncdf4}
#'   package: without it, netCDF output is refused before any work.
#'   `gdal = c("FORMAT=NC4", "COMPRESS=DEFLATE")` writes compressed
#'   netCDF-4.
#' * Erdas Imagine (`.img`, `"HFA"`): layer names and record in the file;
#'   GDAL also writes them to `<filename>.aux.xml` beside it. Layers of
#'   floats have no no-data value: their empty cells are `NaN`.
#' * GDAL virtual raster (`.vrt`): the tile files are kept as the result,
#'   in the folder `<name>-tiles` beside `filename` (name without its
#'   extension), which the `.vrt` names relative to itself, so the two move
#'   together. The layer names and record are in the `.vrt`. Each result's
#'   tiles carry a token of their own (`quillmar-<machine>-<process>-...`),
#'   so that two results, or two sessions writing one target, never share
#'   a tile; once a new result is in place, the tiles the old one named go,
#'   and nothing else in the folder does.
#' * Other formats that GDAL writes rasters of several layers in (ENVI,
#'   ...) hold the values; layer names and record are where GDAL keeps
#'   them for that format, often in an `.aux.xml` file beside it, which a
#'   copy must take along. Where the values need a file beside them (ENVI's
#'   header), the old result's main file is removed just before the new
#'   files are renamed into place, main file last: a call killed in between
#'   leaves no result at `filename` rather than old values under a new
#'   header or record.
#'
#' Refused by name before any work, with an error of class
#' `quillmar_error_output_file` that names `filename` or `filetype`: a
#' driver GDAL does not have or cannot write rasters with, an extension of
#' `filename` that names no raster format (`.png`, `.xyz`, `.csv`), Zarr
#' (GDAL writes each layer of a raster as an array of its own, which does
#' not read back as the result), R's raster format (`.grd`, `"RRASTER"`:
#' it keeps no GDAL metadata, so the record would be lost), netCDF without
#' \pkg{ncdf4}, and any format or
#' option in which GDAL fails to write a small raster as the result would be
#' written (GeoPackage holds no 64-bit floats, say). GDAL's warnings while
#' writing (such as a creation option the driver ignores) are warnings of
#' class `quillmar_warning_writer`, each message once per pass (with
#' [window_regression_tiles()], each worker's tiles may repeat a warning
#' about options of a `.vrt` result); GDAL's reports of a failure fail the
#' write with an error of class `quillmar_error_write`, even where GDAL goes
#' on, as it does on a full disk.
#'
#' @return For matrix or list input, an object of class `quillmar_fit`: a list
#'   of
#'   * `intercept`: a list with one matrix per response;
#'   * `slope`: a list with, per response, a list of one matrix per predictor
#'     (`fit$slope$ndvi$temperature`);
#'   * `r_squared`, `residual_sd`: lists with one matrix per response;
#'   * `n_valid`: the matrix of valid-cell counts of the windows (`NaN` where
#'     the count is too small for a fit).
#'
#'   With `inference = TRUE`, also `std_error`, `t_value` and `p_value`
#'   (nested by response, then predictor, like `slope`) and `vif` (a list with
#'   one matrix per predictor), and the attribute `p_adjust`. With
#'   `leverage = TRUE`, also `leverage`, one matrix (the valid cells, hence
#'   the leverages, are shared by all responses). With `leverage = TRUE` or
#'   `p_adjust = "enp"`, the attribute `enp`. With `weights`, also
#'   `effective_n`, one matrix, and the attribute `weights`.
#'
#'   The lists are named by the names of `responses` and `predictors`; unnamed
#'   grids are called `response1`, `response2`, ... and `x1`, `x2`, ... by
#'   position. See [print.quillmar_fit()] for its methods.
#'
#'   For `SpatRaster` input (directly or as `data`), a
#'   [quillmar_raster_fit]: a `SpatRaster` that also records the call's
#'   settings (in the file's metadata too, with `filename`) and has the
#'   methods of a fit, with the geometry and CRS of the input and the layers, for each response `y` in
#'   turn, `y_intercept`, `y_slope_<predictor>` for each predictor,
#'   `y_r_squared` and `y_residual_sd` (with `inference = TRUE` then
#'   `y_std_error_<predictor>`, `y_t_value_<predictor>` and
#'   `y_p_value_<predictor>` for each predictor), followed, with inference, by
#'   `vif_<predictor>` for each predictor, with `leverage = TRUE` a
#'   `leverage` layer and the window designs' layers `design_*` (below), and
#'   one `n_valid` layer. Cells without a fit are `NaN`.
#'
#'   The layers `design_*` keep each window's design `X` (with intercept),
#'   so that [window_predict()] gives exact intervals at any predictor
#'   values on the fit's grid: for each predictor `x_j` in turn, its
#'   least-squares regression on an intercept and the predictors before it
#'   over the window's valid cells, as `design_<x_j>_offset`, one slope
#'   `design_<x_j>_on_<x_k>` per earlier predictor `x_k` and its residual
#'   sum of squares `design_<x_j>_rss` (for the first predictor, the window
#'   mean and centred sum of squares). They give
#'   `x0' (X'X)^-1 x0 = 1 / n_valid + sum_j r_j^2 / rss_j`, `r_j` the
#'   residual of `x0` in regression `j`: `p (p + 3) / 2` layers for `p`
#'   predictors. A matrix fit keeps the same in its attribute
#'   `window_design`.
#' @examples
#' # Local plane fit: elevation against the coordinates of volcano's 10 m cells
#' # (row 1 is the northern edge, so northing falls with the row number).
#' elevation <- volcano
#' easting <- (col(volcano) - 0.5) * 10
#' northing <- (nrow(volcano) - row(volcano) + 0.5) * 10
#' fit <- window_regression(
#'   list(elevation = elevation),
#'   list(easting = easting, northing = northing),
#'   radius = 2, n_threads = 2
#' )
#' fit
#' summary(fit)
#' gradient <- sqrt(fit$slope$elevation$easting^2 +
#'   fit$slope$elevation$northing^2)
#' range(atan(gradient) * 180 / pi, na.rm = TRUE) # slope angle in degrees
#'
#' # Where does the easting slope differ from 0?
#' fit <- window_regression(
#'   list(elevation = elevation),
#'   list(easting = easting, northing = northing),
#'   radius = 2, n_threads = 2, inference = TRUE, p_adjust = "BH"
#' )
#' mean(fit$p_value$elevation$easting < 0.05, na.rm = TRUE)
#'
#' # The same with a formula and a named list of grids
#' grids <- list(elevation = elevation, easting = easting, northing = northing)
#' fit <- window_regression(elevation ~ easting + northing, data = grids,
#'   radius = 2, n_threads = 2)
#'
#' # terra SpatRasters work the same way and give a SpatRaster: see
#' # vignette("quillmar").
#' @export
window_regression <- function(responses, predictors, radius = 1,
                              min_residual_df = 1, min_variance = 0,
                              n_threads = 0, data = NULL, filename = "",
                              overwrite = FALSE, filetype = NULL,
                              inference = FALSE, p_adjust = "none",
                              leverage = FALSE, na.policy = c("all", "omit"),
                              datatype = NULL, gdal = NULL, weights = NULL,
                              ...) {
  call <- rlang::current_env()
  check_unknown_arguments(
    list(...), names(formals()), "window_regression", call
  )
  if (missing(responses)) {
    abort_argument("`responses` is missing, with no default.", call)
  }
  settings <- check_settings(
    radius, min_residual_df, min_variance, n_threads, call
  )
  write <- write_arguments(filename, overwrite, filetype, datatype, gdal, call)
  raster_arguments <- Filter(
    function(x) inherits(x, "SpatRaster"),
    list(responses, if (!missing(predictors)) predictors, data)
  )
  refuse_weighted_rasters(weights, raster_arguments, call)
  target <- write_target(write, raster_arguments, call)
  if (length(raster_arguments) == 0 && nzchar(filename)) {
    abort_argument(
      "`filename` can only be used with SpatRaster input; save a matrix result with `saveRDS()`.",
      call
    )
  }
  options <- check_fit_options(inference, p_adjust, leverage, call, na.policy)
  check_p_adjust_needs_inference(options$p_adjust, options$inference, call)
  if (!is.null(target)) {
    rasters <- tiled_fit_inputs(
      responses, if (!missing(predictors)) predictors, data,
      missing(predictors), settings$radius, call
    )
    if (!is.null(rasters)) {
      warn_lonlat(rasters$responses)
      return(fit_in_tiles(rasters, target, settings, options, NULL, call,
        sys.call()[1]
      ))
    }
  }

  # Where no window can hold the fit, no cell is read: the layers of the
  # run are NaN, and the call warns and returns its all-NaN result.
  unread <- FALSE
  inputs <- regression_inputs(
    responses, if (!missing(predictors)) predictors, data,
    missing(predictors), call,
    before_reading = function(shape, n_responses, n_predictors) {
      unread <<- no_window_fits(n_predictors, settings, shape)
      if (unread) {
        check_call_memory(
          unfitted_call_bytes(prod(shape), n_responses, n_predictors,
            options$inference, options$leverage, length(raster_arguments) > 0
          ),
          describe_call_size("window_regression()", shape, n_responses,
            n_predictors),
          fit_way_out(n_predictors, settings, shape), call
        )
        return(FALSE)
      }
      check_call_memory(
        memory_call_bytes(prod(shape), n_responses, n_predictors,
          what = if (length(raster_arguments) > 0) "raster" else "fit",
          inference = options$inference, leverage = options$leverage
        ),
        describe_call_size("window_regression()", shape, n_responses,
          n_predictors),
        fit_way_out(n_predictors, settings, shape), call
      )
      TRUE
    }
  )
  check_netcdf_layer_names(target, result_layer_names(
    names(inputs$responses), names(inputs$predictors), options$inference,
    options$leverage
  ), inputs$template, call)
  shape <- inputs$shape %||% dim(inputs$responses[[1]])
  if (!is.null(weights)) {
    return(weighted_window_regression(
      inputs, weights, settings, options, !missing(radius), call
    ))
  }
  warn_global_window(settings$radius, shape)
  n_predictors <- length(inputs$predictors)
  # One step per window fit: the main one, the auxiliary ones of inference
  # and of the leverages (some shared, so this may overcount), the raster.
  needs_design <- options$leverage ||
    (options$inference && options$p_adjust == "enp")
  progress <- fit_progress(
    1 + (if (options$inference) max(n_predictors, 2) else 0) +
      (if (needs_design) n_predictors + 1 else 0) +
      !is.null(inputs$template)
  )
  previous_tick <- set_fit_tick(progress)
  on.exit(set_fit_tick(previous_tick), add = TRUE)

  run <- list(
    layers = if (unread) {
      list(
        responses = unread_layer_sources(names(inputs$responses), shape[[2]]),
        predictors = unread_layer_sources(names(inputs$predictors), shape[[2]])
      )
    } else {
      list(
        responses = grid_layer_sources(inputs$responses),
        predictors = grid_layer_sources(inputs$predictors)
      )
    },
    tiles = tiles_plan(shape[[1]], shape[[2]], shape[[1]], settings$radius),
    local = TRUE, unread = unread, responses = names(inputs$responses),
    predictors = names(inputs$predictors), shape = shape,
    user_call = call
  )
  whole <- run_fit(run, settings, options, call)
  fit <- whole$fit
  design <- attr(fit, "design")
  enp <- attr(fit, "enp")
  attr(fit, "design") <- attr(fit, "enp") <- attr(fit, "no_valid_cell") <- NULL
  if (!is.null(inputs$template)) {
    # The design goes into the layers `design_*` with the leverages.
    out <- fit_to_raster(
      structure(fit, window_design = if (options$leverage) design),
      inputs$template, target, call, whole$record
    )
    progress("result raster made")
    return(out)
  }
  new_quillmar_fit(
    fit, whole$record,
    design = if (options$leverage) design, enp = enp
  )
}

# The rasters of a fit to a file that goes tile by tile by the rule of
# goes_tiled(), as window_regression_tiles() reads them; NULL for a fit in
# memory (also where the inputs mix rasters and matrices, which only the
# fit in memory takes, or the packages of the tiles are missing).
tiled_fit_inputs <- function(responses, predictors, data, predictors_missing,
                             radius, call) {
  given <- Filter(Negate(is.null), list(
    if (!inherits(responses, "formula")) responses, predictors, data
  ))
  if (!all(vapply(given, inherits, logical(1), "SpatRaster")) ||
    !all(tiles_packages_installed())) {
    return(NULL)
  }
  rasters <- tiles_inputs(responses, predictors, data, predictors_missing,
    call
  )
  bytes <- tiles_fit_bytes(
    terra::nrow(rasters$responses), terra::ncol(rasters$responses),
    terra::nlyr(rasters$responses), terra::nlyr(rasters$predictors), radius
  )
  if (goes_tiled(FALSE, TRUE, bytes)) rasters else NULL
}

