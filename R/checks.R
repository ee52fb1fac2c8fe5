# Argument checks run before the native call: each names the argument and what it must be.

# Every error of the package goes through here, so that all of them carry a
# class tests and callers can catch, and point at the call the user wrote.
abort_argument <- function(message, call, class = NULL) {
  rlang::abort(
    message,
    class = c(class, "quillmar_error_argument", "quillmar_error"),
    call = call
  )
}

# The settings both exported functions pass to the native routine, checked
# in the order of their arguments and converted to the types it takes.
check_settings <- function(radius, min_residual_df, min_variance, n_threads,
                           call) {
  list(
    radius = check_whole_number(radius, "radius", call),
    min_residual_df = check_whole_number(
      min_residual_df, "min_residual_df", call
    ),
    min_variance = check_non_negative_number(min_variance, "min_variance", call),
    n_threads = check_whole_number(n_threads, "n_threads", call)
  )
}

# `positive = TRUE` refuses 0 as well, for counts where none makes no sense.
check_whole_number <- function(x, arg, call, positive = FALSE) {
  least <- if (positive) 1 else 0
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x) ||
    x < least || x != round(x)) {
    abort_argument(
      sprintf(
        "`%s` must be a single %s whole number, not %s.",
        arg, if (positive) "positive" else "non-negative", describe_value(x)
      ),
      call
    )
  }
  # The native routine takes a C int.
  if (x > .Machine$integer.max) {
    abort_argument(
      sprintf(
        "`%s` must be at most %d, not %s.",
        arg, .Machine$integer.max, format(x)
      ),
      call
    )
  }
  as.integer(x)
}

check_non_negative_number <- function(x, arg, call) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x) || x < 0) {
    abort_argument(
      sprintf(
        "`%s` must be a single non-negative finite number, not %s.",
        arg, describe_value(x)
      ),
      call
    )
  }
  as.double(x)
}

# NULL lets the file name's extension choose the format.
check_filetype <- function(x, call) {
  if (!is.null(x) && (!is.character(x) || length(x) != 1 || is.na(x) ||
    !nzchar(x))) {
    abort_argument(
      sprintf(
        "`filetype` must be `NULL` or the name of a GDAL driver such as \"GTiff\", not %s.",
        describe_value(x)
      ),
      call
    )
  }
  x
}

check_flag <- function(x, arg, call) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    abort_argument(
      sprintf("`%s` must be `TRUE` or `FALSE`, not %s.", arg, describe_value(x)),
      call
    )
  }
  x
}

# A grid must be a numeric matrix with at least one cell. Logical matrices are
# refused although the native routine would coerce them: a mask passed by
# mistake is more likely than a wanted 0/1 predictor.
check_grid <- function(x, label, call) {
  if (!is.matrix(x)) {
    abort_argument(
      sprintf("%s must be a numeric matrix, not %s.", label, describe_value(x)),
      call
    )
  }
  if (!is.numeric(x)) {
    abort_argument(
      sprintf(
        "%s must be a numeric matrix, not a %s matrix.", label, typeof(x)
      ),
      call
    )
  }
  if (nrow(x) == 0 || ncol(x) == 0) {
    abort_argument(
      sprintf("%s must have at least one row and one column.", label),
      call
    )
  }
  invisible(x)
}

# Turns a matrix or a list of matrices into a named list of checked matrices;
# unnamed entries are called `<prefix>1`, `<prefix>2`, ... by position.
check_grid_list <- function(x, arg, prefix, call) {
  if (is.matrix(x) || !is.list(x) || is.data.frame(x)) {
    if (!is.matrix(x)) {
      abort_argument(
        sprintf(
          "`%s` must be a numeric matrix, a list of numeric matrices or a terra SpatRaster, not %s.",
          arg, describe_value(x)
        ),
        call
      )
    }
    x <- list(x)
  }
  if (length(x) == 0) {
    abort_argument(sprintf("`%s` must hold at least one grid.", arg), call)
  }
  x <- fill_names(x, prefix)
  check_unique_names(names(x), arg, call)
  for (name in names(x)) {
    check_grid(x[[name]], sprintf("`%s$%s`", arg, name), call)
  }
  x
}

# An unnamed grid takes `<prefix><position>`, or the next free
# `<prefix><k>` when the user gave that name to another grid: a default name
# must never collide with a name the user wrote.
fill_names <- function(x, prefix) {
  given <- names(x)
  if (is.null(given)) {
    given <- rep("", length(x))
  }
  unnamed <- is.na(given) | given == ""
  taken <- given[!unnamed]
  for (position in which(unnamed)) {
    k <- position
    while (paste0(prefix, k) %in% taken) {
      k <- k + 1
    }
    given[[position]] <- paste0(prefix, k)
    taken <- c(taken, given[[position]])
  }
  names(x) <- given
  x
}

# Layers of rasters joined with c() keep their own names, so two unnamed
# single-layer rasters both bring "lyr.1": the message says how to rename.
check_unique_names <- function(names, arg, call) {
  duplicated_names <- unique(names[duplicated(names)])
  if (length(duplicated_names) > 0) {
    abort_argument(
      sprintf(
        "`%s` must have unique names; repeated: %s. Give each grid its own name, for example `names(%s) <- c(%s)`.",
        arg, quote_names(duplicated_names), arg,
        quote_names(make.unique(names, sep = "_"))
      ),
      call
    )
  }
  invisible(names)
}

# All grids must have the shape of the first response grid.
check_same_shape <- function(responses, predictors, call,
                             response_arg = "responses",
                             predictor_arg = "predictors") {
  reference <- dim(responses[[1]])
  grids <- c(
    stats::setNames(responses, sprintf("`%s$%s`", response_arg, names(responses))),
    stats::setNames(predictors, sprintf("`%s$%s`", predictor_arg, names(predictors)))
  )
  for (label in names(grids)) {
    shape <- dim(grids[[label]])
    if (!identical(as.integer(shape), as.integer(reference))) {
      abort_argument(
        sprintf(
          "All grids must have the same dimensions: %s is %s but %s is %s.",
          label, format_shape(shape), names(grids)[[1]],
          format_shape(reference)
        ),
        call
      )
    }
  }
  invisible(TRUE)
}

check_terra <- function(call) {
  if (!requireNamespace("terra", quietly = TRUE)) {
    abort_argument(
      "The terra package is needed for SpatRaster input; install it with `install.packages(\"terra\")`.",
      call,
      class = "quillmar_error_terra_missing"
    )
  }
  invisible(TRUE)
}

check_raster <- function(x, arg, call) {
  if (terra::nlyr(x) == 0) {
    abort_argument(sprintf("`%s` must have at least one layer.", arg), call)
  }
  check_unique_names(names(x), arg, call)
  invisible(x)
}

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
        "`responses` and `predictors` must share their geometry (extent, rows and columns, resolution and CRS): %s.",
        problem
      ),
      call
    )
  }
  invisible(TRUE)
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

# The suggested packages the tiled path runs on.
tiles_packages <- c("terra", "future", "progressr")

tiles_packages_installed <- function(packages = tiles_packages) {
  vapply(packages, requireNamespace, logical(1), quietly = TRUE)
}

check_tiles_packages <- function(call, packages = tiles_packages) {
  missing <- packages[!tiles_packages_installed(packages)]
  if (length(missing) > 0) {
    abort_argument(
      sprintf(
        "window_regression_tiles() needs %s; install %s with install.packages(c(%s)).",
        paste(missing, collapse = ", "),
        if (length(missing) > 1) "them" else "it",
        paste0("\"", missing, "\"", collapse = ", ")
      ),
      call,
      class = "quillmar_error_missing_package"
    )
  }
  invisible(TRUE)
}

describe_value <- function(x) {
  if (is.null(x)) {
    return("`NULL`")
  }
  if (inherits(x, "SpatRaster")) {
    return("a SpatRaster")
  }
  if (is.atomic(x) && !is.matrix(x) && length(x) == 1) {
    return(if (is.character(x)) sprintf("\"%s\"", x) else format(x))
  }
  if (is.atomic(x) && !is.matrix(x)) {
    return(sprintf("a %s vector of length %d", typeof(x), length(x)))
  }
  if (is.matrix(x)) {
    return(sprintf("a %s matrix", typeof(x)))
  }
  sprintf("an object of class <%s>", paste(class(x), collapse = "/"))
}

format_shape <- function(shape) {
  paste(shape, collapse = " x ")
}

quote_names <- function(names) {
  paste0("\"", names, "\"", collapse = ", ")
}
