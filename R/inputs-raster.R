# SpatRasters and raster files as inputs: their checks, and their layers as grids.

check_raster <- function(x, arg, call) {
  if (terra::nlyr(x) == 0) {
    abort_argument(sprintf("`%s` must have at least one layer.", arg), call)
  }
  check_unique_names(names(x), arg, call)
  invisible(x)
}

# A factor layer (land cover, soil classes) holds class codes whose order
# and spacing mean nothing, so a slope on them, or a fit of them as a
# response, would be wrong without a sign of it. terra marks such layers,
# so this reads the raster's metadata only, never its values. `layers`
# names the layers the call uses (a formula's `data` may hold others).
check_no_categories <- function(x, arg, call, layers = names(x)) {
  categorical <- layers[terra::is.factor(x[[layers]])]
  if (length(categorical) == 0) {
    return(invisible(x))
  }
  abort_categorical(
    vapply(categorical, function(name) {
      category_labels(terra::levels(x[[name]])[[1]])
    }, character(1)),
    arg, call
  )
}

# The labels of a factor layer's classes, from its table of levels (codes,
# then labels), or "" where it has none.
category_labels <- function(classes) {
  if (!is.data.frame(classes) || ncol(classes) < 2 || nrow(classes) == 0) {
    return("")
  }
  shown <- as.character(classes[[2]])
  paste0(
    paste(utils::head(shown, 5), collapse = ", "),
    if (length(shown) > 5) ", ..." else ""
  )
}

# The message says which of the three differs and gives the terra call that
# brings the predictors onto the responses' grid: a new user's rasters
# rarely match at first, and "SRS" alone does not say what to do.
check_same_geometry <- function(responses, predictors, call) {
  problem <- tryCatch(
    {
      terra::compareGeom(
        responses, predictors,
        lyrs = FALSE, crs = TRUE, ext = TRUE, rowcol = TRUE, res = TRUE
      )
      NULL
    },
    error = function(e) sub("^\\[compareGeom\\] *", "", conditionMessage(e))
  )
  if (!is.null(problem)) {
    abort_argument(
      sprintf(
        "`responses` and `predictors` must share their geometry (extent, rows and columns, resolution and CRS): %s. %s",
        problem, geometry_fix(responses, predictors)
      ),
      call,
      class = "quillmar_error_geometry"
    )
  }
  invisible(TRUE)
}

# What differs between two rasters, and the call that fixes it: project()
# when the coordinate reference systems differ (it also resamples), else
# resample() onto the responses' grid. A raster without a CRS cannot be
# projected: it is given the other's, which is right when its coordinates
# are already in it (then resample() if the grids still differ).
geometry_fix <- function(responses, predictors) {
  differs <- function(what) {
    checks <- list(crs = FALSE, ext = FALSE, rowcol = FALSE, res = FALSE)
    checks[[what]] <- TRUE
    !isTRUE(do.call(terra::compareGeom, c(
      list(responses, predictors, lyrs = FALSE, stopOnError = FALSE), checks
    )))
  }
  parts <- c(
    "coordinate reference system" = differs("crs"),
    "extent" = differs("ext"),
    "resolution" = differs("res"),
    "rows and columns" = differs("rowcol")
  )
  differ <- sprintf(
    "They differ in %s", paste(names(parts)[parts], collapse = ", ")
  )
  no_crs <- c(
    responses = !nzchar(terra::crs(responses)),
    predictors = !nzchar(terra::crs(predictors))
  )
  if (parts[["coordinate reference system"]] && any(no_crs)) {
    lacking <- names(no_crs)[no_crs][[1]]
    other <- setdiff(names(no_crs), lacking)
    return(sprintf(
      "%s: `%s` has no CRS, so it cannot be projected. If its coordinates are in the CRS of `%s`, set it with `terra::crs(%s) <- terra::crs(%s)`%s; otherwise set its own CRS with `terra::crs()` and then use `predictors <- terra::project(predictors, responses)`.",
      differ, lacking, other, lacking, other,
      if (any(parts[-1])) {
        ", then `predictors <- terra::resample(predictors, responses)`"
      } else {
        ""
      }
    ))
  }
  fix <- if (parts[["coordinate reference system"]]) {
    "predictors <- terra::project(predictors, responses)"
  } else {
    "predictors <- terra::resample(predictors, responses)"
  }
  sprintf(
    "%s; to fit on the grid of the responses, use `%s`.", differ, fix
  )
}

# On longitude and latitude a window is a square of cells of degrees, and
# slopes are per unit of each predictor over such windows: not wrong, but
# not what users of projected rasters expect, so it is said once a session.
warn_lonlat <- function(x) {
  if (isTRUE(terra::is.lonlat(x, perhaps = FALSE, warn = FALSE))) {
    rlang::warn(
      paste(
        "The rasters are in longitude and latitude: `radius` counts cells of",
        "degrees, so windows shrink in width towards the poles, and slopes",
        "are per unit of each predictor over those windows, not per metre.",
        "Project the rasters with `terra::project()` for windows of constant",
        "size on the ground."
      ),
      class = c("quillmar_warning_lonlat", "quillmar_warning"),
      .frequency = "once",
      .frequency_id = "quillmar_lonlat"
    )
  }
  invisible(x)
}

# Inputs of the tiled path are SpatRasters or paths of raster files, opened
# here as one raster.
check_raster_source <- function(x, arg, call) {
  if (is.character(x) && length(x) > 0 && !anyNA(x)) {
    absent <- x[!file.exists(x)]
    if (length(absent) > 0) {
      abort_argument(
        sprintf(
          "`%s` names files that do not exist: %s.", arg, quote_names(absent)
        ),
        call
      )
    }
    x <- tryCatch(terra::rast(x), error = function(e) {
      abort_argument(
        sprintf(
          "`%s` could not be opened as one raster: %s", arg, conditionMessage(e)
        ),
        call
      )
    })
  } else if (!inherits(x, "SpatRaster")) {
    abort_argument(
      sprintf(
        "`%s` must be a terra SpatRaster or the paths of raster files, not %s.",
        arg, describe_value(x)
      ),
      call
    )
  }
  check_raster(x, arg, call)
}

# One matrix per layer, named by layer, with row 1 the northernmost row of the
# raster and column 1 the westernmost column: the orientation of
# `terra::as.matrix(wide = TRUE)`, kept so that the way back is exact.
raster_to_grids <- function(x) {
  grids <- lapply(seq_len(terra::nlyr(x)), function(i) {
    read_raster_rows(x[[i]], 1, terra::nrow(x))
  })
  stats::setNames(grids, names(x))
}

# Rows `first_row` to `first_row + n_rows - 1` of a one-layer raster as a
# matrix, raster row i in matrix row i. terra gives the cells of a block of
# rows row by row; R fills a matrix column by column, hence `byrow`.
read_raster_rows <- function(layer, first_row, n_rows) {
  n_cols <- terra::ncol(layer)
  terra::readStart(layer)
  on.exit(terra::readStop(layer))
  cells <- terra::readValues(
    layer, row = first_row, nrows = n_rows, col = 1, ncols = n_cols
  )
  matrix(cells, nrow = n_rows, ncol = n_cols, byrow = TRUE)
}

# The inputs of rasters left unread: their names and the grid's shape.
unread_inputs <- function(response_names, predictor_names, raster) {
  unread <- function(names) stats::setNames(vector("list", length(names)), names)
  list(
    responses = unread(response_names), predictors = unread(predictor_names),
    template = raster[[1]], shape = dim(raster)[1:2]
  )
}
