# Raster multiscale fits: a SpatRaster that is also a multiscale fit, its record in memory and in its file.
#
# Like a raster fit (results-raster-fit.R), a multiscale raster result must
# stay a SpatRaster for every terra function, so it is a subclass with two
# slots: its record (the names of responses and predictors, every term's
# radius, the sweeps, the scores and whether they converged, and the
# settings of the call) and what the raster was when the record was made
# (see raster_identity()). A raster derived from it by terra (a subset,
# arithmetic, a window) keeps the class, so every method first checks that
# it is still the object, grid and layers recorded, and treats anything
# else as a plain SpatRaster; a fit whose file changed is refused until it
# is read again.

#' Multiscale fits of rasters
#'
#' [window_regression_multiscale()] with `SpatRaster` input returns a
#' `quillmar_raster_multiscale`: a terra `SpatRaster` with, for each
#' response `y`, the layers `y_intercept`, `y_slope_<predictor>` for each
#' predictor, `y_fitted` and `y_residual`, that also records every term's
#' radius, the sweeps taken, the final estimated distance from the fixed
#' point, whether the sweeps converged, the predictors' origins, each
#' term's concurvity and the radii left out of a predictor's choice. `print()` shows the record above terra's description;
#' `summary()` and `plot()` are those of the matrix result
#' ([summary.quillmar_multiscale()], [plot.quillmar_multiscale()]); `coef()`
#' gives the coefficient layers of each response, `fitted()` and
#' `residuals()` the layers of the fitted values and residuals, and
#' `predict(fit, newdata)` is [window_predict()].
#'
#' Written to a file (`filename` in [window_regression_multiscale()]), the
#' record goes into the file's GDAL metadata as the items
#' `QUILLMAR_MULTISCALE`, `QUILLMAR_RADII`, `QUILLMAR_SWEEPS`,
#' `QUILLMAR_ORIGIN`, `QUILLMAR_CONCURVITY`, ... (a file written before
#' origins were recorded is read without them);
#' `as_window_fit(terra::rast(file))` reads it back. The file's own layer
#' names are the truth: a record that does not name exactly those layers,
#' holds values out of range or contradicts itself (converged at a score of
#' change above `tol`, a radius that is not among its candidates) is dropped
#' with a warning of class `quillmar_warning_record`, and the layers are
#' read as a multiscale fit whose radii, sweeps and scores are unknown
#' (`NA`). As for a raster fit, a subset, window or arithmetic of the fit is
#' a plain `SpatRaster` to the methods, and a fit whose file was replaced is
#' refused (class `quillmar_error_fit_changed`) until `as_window_fit()`
#' reads it again.
#'
#' @param x,object A `quillmar_raster_multiscale`.
#' @param newdata For `predict()`: a `SpatRaster` of the fit's predictors
#'   (see [window_predict()]).
#' @param y Not used: `plot(fit, 2)` is terra's plot of layer 2.
#' @param ... For `predict()`, further arguments to [window_predict()]; for
#'   `plot()`, arguments of [plot.quillmar_multiscale()]; ignored otherwise.
#' @return `coef()`: a list with one `SpatRaster` per response, layers
#'   `(Intercept)` and the predictors. `fitted()`, `residuals()`,
#'   `predict()`: a `SpatRaster` with one layer per response. `summary()`: a
#'   `summary.quillmar_multiscale`.
#' @name quillmar_raster_multiscale
#' @aliases quillmar_raster_multiscale-class
#' @exportClass quillmar_raster_multiscale
methods::setClass(
  "quillmar_raster_multiscale",
  contains = "SpatRaster",
  slots = c(settings = "list", identity = "list")
)

# Layer names of a multiscale raster result: for each response its
# intercept, its slopes in predictor order, its fitted values and its
# residuals; with inference then the standard errors, t values and p-values
# of every term, the intercept's named "intercept".
multiscale_layer_names <- function(response_names, predictor_names,
                                   inference = FALSE) {
  terms <- c("intercept", predictor_names)
  unlist(lapply(response_names, function(response) {
    c(
      paste0(response, "_intercept"),
      paste0(response, "_slope_", predictor_names),
      paste0(response, "_fitted"),
      paste0(response, "_residual"),
      if (inference) {
        c(
          paste0(response, "_std_error_", terms),
          paste0(response, "_t_value_", terms),
          paste0(response, "_p_value_", terms)
        )
      }
    )
  }))
}

# The variance inflation against the intercept at or above which a
# multiscale term's window cannot tell it from the intercept, and the share
# of such cells beyond which the term's radius cannot: the fit (which
# leaves such radii out of a term's choice) and its reports share them.
concurvity_vif <- 10
concurvity_share <- 0.5

# The record of a multiscale fit (the matrix result's pieces that are not
# grids), as the raster result keeps it.
# With inference, `inference` holds per response the whole-grid numbers:
# `enp` and `enp_se` by term, `df`, `sigma` and `aicc`.
# `origin` holds the predictors' origins and `origin_given` whether each
# was given (or is the mean over the valid cells); `concurvity`, per
# response, each term's share of cells whose window cannot tell it from
# the intercept (NA for the intercept); `excluded`, with candidates, the
# radii left out of each predictor's choice for that reason.
multiscale_record <- function(responses, predictors, radii, iterations,
                              converged, score, tol, max_iter, candidates,
                              inference = NULL, origin = NULL,
                              origin_given = NULL, concurvity = NULL,
                              excluded = NULL) {
  list(
    responses = responses, predictors = predictors,
    radii = radii, iterations = iterations, converged = converged,
    score = score, tol = tol, max_iter = max_iter, candidates = candidates,
    inference = inference, origin = origin, origin_given = origin_given,
    concurvity = concurvity, excluded = excluded
  )
}

as_raster_multiscale <- function(raster, settings) {
  methods::new("quillmar_raster_multiscale", raster,
    settings = settings, identity = raster_identity(raster))
}

# Whether `x` is a multiscale raster fit whose layers are still those it
# records, on the object, grid and files it was made as.
raster_multiscale_intact <- function(x) {
  methods::is(x, "quillmar_raster_multiscale") &&
    identical(x@identity, raster_identity(x)) &&
    identical(names(x), multiscale_layer_names(x@settings$responses,
      x@settings$predictors, !is.null(x@settings$inference)))
}

check_raster_multiscale <- function(x, call) {
  check_fit_files(x, call)
  if (!raster_multiscale_intact(x)) {
    abort_argument(
      "`object` is no longer a whole multiscale fit: a subset of its layers, a window or crop of it, or a raster computed from them, is a plain SpatRaster. Use the fit itself.",
      call
    )
  }
  invisible(x)
}

# The record as dataset metadata items of a result file. Names are
# percent-encoded so that any name survives the commas between them; radii
# are one comma-separated list per response, in term order, joined by ";".
multiscale_metadata <- function(settings) {
  encode <- function(names) {
    paste(vapply(names, utils::URLencode, "", reserved = TRUE), collapse = ",")
  }
  numbers <- function(x) paste(sprintf("%.17g", x), collapse = ",")
  c(
    QUILLMAR_MULTISCALE = "1",
    QUILLMAR_RESPONSES = encode(settings$responses),
    QUILLMAR_PREDICTORS = encode(settings$predictors),
    QUILLMAR_RADII = paste(vapply(settings$radii, numbers, ""),
      collapse = ";"),
    QUILLMAR_SWEEPS = numbers(settings$iterations),
    QUILLMAR_CONVERGED = paste(ifelse(settings$converged, "TRUE", "FALSE"),
      collapse = ","),
    QUILLMAR_SCORE = numbers(settings$score),
    QUILLMAR_TOL = numbers(settings$tol),
    QUILLMAR_MAX_ITER = numbers(settings$max_iter),
    # GDAL drops an empty item: fixed radii are "none".
    QUILLMAR_CANDIDATES = if (is.null(settings$candidates)) {
      "none"
    } else {
      numbers(settings$candidates)
    },
    if (!is.null(settings$origin)) {
      c(
        QUILLMAR_ORIGIN = numbers(settings$origin),
        QUILLMAR_ORIGIN_GIVEN = paste(ifelse(settings$origin_given, "TRUE",
          "FALSE"), collapse = ","),
        QUILLMAR_CONCURVITY = paste(vapply(settings$concurvity, numbers, ""),
          collapse = ";")
      )
    },
    # Per predictor, ";" between them; "-" for none, as GDAL drops empty
    # items.
    if (!is.null(settings$excluded)) {
      c(QUILLMAR_EXCLUDED = paste(vapply(settings$excluded, function(r) {
        if (length(r) == 0) "-" else numbers(r)
      }, ""), collapse = ";"))
    },
    if (!is.null(settings$inference)) {
      per_response <- function(element) {
        paste(vapply(settings$inference, function(i) numbers(i[[element]]),
          ""), collapse = ";")
      }
      c(
        QUILLMAR_ENP = per_response("enp"),
        QUILLMAR_ENP_SE = per_response("enp_se"),
        QUILLMAR_DF = per_response("df"),
        QUILLMAR_SIGMA = per_response("sigma"),
        QUILLMAR_AICC = per_response("aicc")
      )
    }
  )
}

# The record of a multiscale result file from its metadata items, or NULL
# unless every item is there, of the right size, in range and consistent,
# and the names it gives are exactly `layer_names`, the file's own: a
# record is believed only where it agrees with the file and with itself.
metadata_multiscale_record <- function(items, layer_names) {
  checked_multiscale_record(items, layer_names)$record
}

# The record of metadata_multiscale_record() as a list of the `record`
# (NULL when there is none or it is dropped) and, for a dropped one, the
# `problem` in words.
checked_multiscale_record <- function(items, layer_names) {
  if (!identical(items["QUILLMAR_MULTISCALE"], c(QUILLMAR_MULTISCALE = "1"))) {
    return(list(record = NULL, problem = NULL))
  }
  dropped <- function(problem) list(record = NULL, problem = problem)
  needed <- c("QUILLMAR_RESPONSES", "QUILLMAR_PREDICTORS", "QUILLMAR_RADII",
    "QUILLMAR_SWEEPS", "QUILLMAR_CONVERGED", "QUILLMAR_SCORE",
    "QUILLMAR_TOL", "QUILLMAR_MAX_ITER", "QUILLMAR_CANDIDATES")
  absent <- setdiff(needed, names(items))
  if (length(absent) > 0) {
    return(dropped(sprintf("it lacks %s", paste(absent, collapse = ", "))))
  }
  # The layers bound every count, so an item cannot make the reader build
  # more than the file holds.
  longest <- 64 * length(layer_names) + 64
  if (any(nchar(items[needed], type = "bytes") > longest)) {
    return(dropped("an item is longer than the file's layers allow"))
  }
  split <- function(text, sep = ",") {
    if (!nzchar(text)) character(0) else strsplit(text, sep, fixed = TRUE)[[1]]
  }
  decode <- function(text) {
    vapply(split(text), utils::URLdecode, "", USE.NAMES = FALSE)
  }
  whole <- function(text, least) {
    values <- suppressWarnings(as.numeric(split(text)))
    if (anyNA(values) || any(values < least) || any(values != round(values)) ||
      any(values > .Machine$integer.max)) NULL else as.integer(values)
  }
  responses <- tryCatch(decode(items[["QUILLMAR_RESPONSES"]]),
    error = function(e) NULL)
  predictors <- tryCatch(decode(items[["QUILLMAR_PREDICTORS"]]),
    error = function(e) NULL)
  n <- length(responses)
  inference <- "QUILLMAR_ENP" %in% names(items)
  if (n == 0 || is.null(predictors) || !identical(layer_names,
    multiscale_layer_names(responses, predictors, inference))) {
    return(dropped("the layers it names are not the file's"))
  }
  radii <- lapply(split(items[["QUILLMAR_RADII"]], ";"), whole, least = 0)
  sweeps <- whole(items[["QUILLMAR_SWEEPS"]], least = 1)
  converged <- split(items[["QUILLMAR_CONVERGED"]])
  score <- suppressWarnings(as.numeric(split(items[["QUILLMAR_SCORE"]])))
  tol <- suppressWarnings(as.numeric(items[["QUILLMAR_TOL"]]))
  max_iter <- whole(items[["QUILLMAR_MAX_ITER"]], least = 1)
  candidates <- if (identical(items[["QUILLMAR_CANDIDATES"]], "none")) {
    integer(0)
  } else {
    whole(items[["QUILLMAR_CANDIDATES"]], least = 0)
  }
  if (length(radii) != n || any(lengths(radii) != length(predictors) + 1) ||
    length(sweeps) != n || !all(converged %in% c("TRUE", "FALSE")) ||
    length(converged) != n || length(score) != n || anyNA(score) ||
    is.null(candidates) ||
    any(score < 0) || !isTRUE(tol > 0) || length(max_iter) != 1 ||
    any(sweeps > max_iter)) {
    return(dropped("an item is missing, of the wrong size or out of range"))
  }
  converged <- converged == "TRUE"
  problem <- multiscale_record_contradiction(radii, sweeps, converged, score,
    tol, max_iter, candidates)
  if (!is.null(problem)) {
    return(dropped(problem))
  }
  terms <- c("(Intercept)", predictors)
  scale_record <- metadata_multiscale_scales(items, responses, predictors,
    candidates)
  if (is.null(scale_record)) {
    return(dropped(paste(
      "its origins, concurvity or excluded radii are missing, of the wrong",
      "size or out of range"
    )))
  }
  inference_record <- NULL
  if (inference) {
    inference_record <- metadata_multiscale_inference(items, responses, terms)
    if (is.null(inference_record)) {
      return(dropped(paste(
        "its inference items are missing, of the wrong size or out of range"
      )))
    }
  }
  list(record = multiscale_record(
    responses, predictors,
    radii = stats::setNames(lapply(radii, stats::setNames, terms), responses),
    iterations = stats::setNames(sweeps, responses),
    converged = stats::setNames(converged, responses),
    score = stats::setNames(score, responses),
    tol = tol, max_iter = max_iter,
    candidates = if (length(candidates) > 0) candidates,
    inference = inference_record,
    origin = scale_record$origin, origin_given = scale_record$origin_given,
    concurvity = scale_record$concurvity, excluded = scale_record$excluded
  ), problem = NULL)
}

# What makes the values of a record contradict each other, in words, or
# NULL. Backfitting stops converged only at a score of change of at most
# `tol`, and unconverged at a finite score only after `max_iter` sweeps
# (the score of a last sweep that was not plain is estimated afterwards, so
# an unconverged score may lie within `tol`); chosen radii are among the
# candidates.
multiscale_record_contradiction <- function(radii, sweeps, converged, score,
                                            tol, max_iter, candidates) {
  if (any(converged & !(score <= tol))) {
    return("it says converged at a score of change above `tol`")
  }
  if (any(!converged & is.finite(score) & sweeps < max_iter)) {
    return("it says not converged after fewer sweeps than `max_iter`")
  }
  if (length(candidates) > 0 && !all(unlist(radii) %in% candidates)) {
    return("a radius is not among its candidates")
  }
  NULL
}

# The origins, concurvity and excluded radii of a record: a list of NULLs
# for a file written before they were recorded, NULL (no record) unless
# each holds one entry per predictor (per response and term for
# concurvity), in range.
metadata_multiscale_scales <- function(items, responses, predictors,
                                       candidates) {
  keys <- c("QUILLMAR_ORIGIN", "QUILLMAR_ORIGIN_GIVEN", "QUILLMAR_CONCURVITY")
  present <- keys %in% names(items)
  if (!any(present) && !("QUILLMAR_EXCLUDED" %in% names(items))) {
    return(list())
  }
  if (!all(present)) {
    return(NULL)
  }
  split <- function(text, sep = ",") strsplit(text, sep, fixed = TRUE)[[1]]
  number <- function(text) suppressWarnings(as.numeric(text))
  origin <- number(split(items[["QUILLMAR_ORIGIN"]]))
  given <- split(items[["QUILLMAR_ORIGIN_GIVEN"]])
  concurvity <- lapply(split(items[["QUILLMAR_CONCURVITY"]], ";"), function(part) {
    number(split(part))
  })
  shares <- unlist(lapply(concurvity, `[`, -1))
  if (length(origin) != length(predictors) || any(!is.finite(origin)) ||
    length(given) != length(predictors) ||
    !all(given %in% c("TRUE", "FALSE")) ||
    length(concurvity) != length(responses) ||
    any(lengths(concurvity) != length(predictors) + 1) ||
    anyNA(shares) || any(shares < 0 | shares > 1)) {
    return(NULL)
  }
  excluded <- NULL
  if ("QUILLMAR_EXCLUDED" %in% names(items)) {
    parts <- split(items[["QUILLMAR_EXCLUDED"]], ";")
    excluded <- lapply(parts, function(part) {
      if (identical(part, "-")) integer(0) else number(split(part))
    })
    flat <- unlist(excluded)
    if (length(parts) != length(predictors) || anyNA(flat) ||
      !all(flat %in% candidates)) {
      return(NULL)
    }
    excluded <- stats::setNames(lapply(excluded, as.integer), predictors)
  }
  terms <- c("(Intercept)", predictors)
  list(
    origin = stats::setNames(origin, predictors),
    origin_given = stats::setNames(given == "TRUE", predictors),
    concurvity = stats::setNames(lapply(concurvity, stats::setNames, terms),
      responses),
    excluded = excluded
  )
}

# The inference items of a record, per response, or NULL unless each holds
# one number per response (per term for enp), in range.
metadata_multiscale_inference <- function(items, responses, terms) {
  needed <- c("QUILLMAR_ENP", "QUILLMAR_ENP_SE", "QUILLMAR_DF",
    "QUILLMAR_SIGMA", "QUILLMAR_AICC")
  if (!all(needed %in% names(items))) {
    return(NULL)
  }
  numbers <- function(key, size) {
    parts <- strsplit(items[[key]], ";", fixed = TRUE)[[1]]
    if (length(parts) != length(responses)) {
      return(NULL)
    }
    values <- lapply(parts, function(part) {
      suppressWarnings(as.numeric(strsplit(part, ",", fixed = TRUE)[[1]]))
    })
    if (any(lengths(values) != size)) NULL else values
  }
  enp <- numbers("QUILLMAR_ENP", length(terms))
  enp_se <- numbers("QUILLMAR_ENP_SE", length(terms))
  df <- numbers("QUILLMAR_DF", 1)
  sigma <- numbers("QUILLMAR_SIGMA", 1)
  aicc <- numbers("QUILLMAR_AICC", 1)
  # NaN stands for inference that is not available; anything else that is
  # not a number is no record.
  garbled <- function(values) {
    values <- unlist(values)
    any(is.na(values) & !is.nan(values))
  }
  if (any(vapply(list(enp, enp_se, df, sigma, aicc), is.null, logical(1))) ||
    any(vapply(list(enp, enp_se, df, sigma, aicc), garbled, logical(1))) ||
    any(unlist(enp) < 0, na.rm = TRUE) ||
    # Spreads and counts are never negative.
    any(unlist(c(enp_se, sigma, df)) < 0, na.rm = TRUE)) {
    return(NULL)
  }
  stats::setNames(lapply(seq_along(responses), function(r) {
    list(
      enp = stats::setNames(enp[[r]], terms),
      enp_se = stats::setNames(enp_se[[r]], terms),
      df = df[[r]], sigma = sigma[[r]], aicc = aicc[[r]]
    )
  }), responses)
}

# A raster whose file holds the record of a multiscale fit as that fit, or
# NULL.
raster_multiscale_from_file <- function(x) {
  sources <- terra::sources(x)
  # Layers of a multi-variable file (netCDF) come as GDAL subdatasets,
  # `DRIVER:"path":variable`; the record belongs to the file.
  sources <- sub('^[A-Za-z0-9_]+:"(.*)":[^"]*$', "\\1", sources)
  sources <- unique(sources[nzchar(sources) & file.exists(sources)])
  if (length(sources) != 1) {
    return(NULL)
  }
  checked <- checked_multiscale_record(read_file_metadata(sources), names(x))
  record <- checked$record
  if (!is.null(checked$problem)) {
    warn_record_dropped(checked$problem)
    record <- unknown_multiscale_record(names(x))
  }
  if (is.null(record)) {
    return(NULL)
  }
  as_raster_multiscale(methods::as(x, "SpatRaster"), record)
}

# The record of a raster with the layers of a multiscale fit whose own
# record was dropped: its names from the layers, every other value unknown
# (NA); NULL when the layers are not those of a multiscale fit.
unknown_multiscale_record <- function(layer_names) {
  responses <- sub("_fitted$", "", grep("_fitted$", layer_names, value = TRUE))
  if (length(responses) == 0) {
    return(NULL)
  }
  prefix <- paste0(responses[[1]], "_slope_")
  predictors <- substring(
    layer_names[startsWith(layer_names, prefix)], nchar(prefix) + 1
  )
  inference <- identical(layer_names,
    multiscale_layer_names(responses, predictors, TRUE))
  if (!inference && !identical(layer_names,
    multiscale_layer_names(responses, predictors, FALSE))) {
    return(NULL)
  }
  terms <- c("(Intercept)", predictors)
  unknown <- function(value) stats::setNames(rep(value, length(responses)),
    responses)
  multiscale_record(
    responses, predictors,
    radii = stats::setNames(rep(list(stats::setNames(
      rep(NA_integer_, length(terms)), terms)), length(responses)), responses),
    iterations = unknown(NA_integer_), converged = unknown(NA),
    score = unknown(NA_real_), tol = NA_real_, max_iter = NA_integer_,
    candidates = NULL,
    inference = if (inference) {
      lapply(unknown(NA), function(i) {
        list(
          enp = stats::setNames(rep(NA_real_, length(terms)), terms),
          enp_se = stats::setNames(rep(NA_real_, length(terms)), terms),
          df = NA_real_, sigma = NA_real_, aicc = NA_real_
        )
      })
    }
  )
}

# The layers read into the matrix result with the same record, for the
# methods that need every cell.
raster_multiscale_as_matrix <- function(x) {
  settings <- x@settings
  grids <- raster_to_grids(x)
  layer <- function(response, suffix) grids[[paste0(response, "_", suffix)]]
  per_response <- function(suffix) {
    lapply(stats::setNames(nm = settings$responses), layer, suffix = suffix)
  }
  structure(
    list(
      intercept = per_response("intercept"),
      slope = lapply(stats::setNames(nm = settings$responses), function(r) {
        lapply(stats::setNames(nm = settings$predictors), function(p) {
          layer(r, paste0("slope_", p))
        })
      }),
      fitted = per_response("fitted"),
      residuals = per_response("residual"),
      radii = settings$radii,
      iterations = settings$iterations,
      converged = settings$converged,
      inference = if (!is.null(settings$inference)) {
        terms <- c(`(Intercept)` = "intercept", stats::setNames(
          settings$predictors, settings$predictors))
        Map(function(response, whole) {
          per_term <- function(statistic) {
            lapply(terms, function(term) {
              layer(response, paste0(statistic, "_", term))
            })
          }
          c(whole, list(std_error = per_term("std_error"),
            t_value = per_term("t_value"), p_value = per_term("p_value")))
        }, settings$responses, settings$inference[settings$responses])
      }
    ),
    class = "quillmar_multiscale",
    score = settings$score,
    tol = settings$tol,
    max_iter = settings$max_iter,
    candidates = settings$candidates,
    origin = settings$origin,
    origin_given = settings$origin_given,
    concurvity = settings$concurvity,
    excluded = settings$excluded
  )
}

multiscale_header <- function(settings) {
  paste0(
    "<quillmar_raster_multiscale> multiscale moving-window regression\n",
    paste(multiscale_description(settings$responses, settings$radii,
      settings$iterations, settings$converged, settings), collapse = "\n"),
    "\n"
  )
}

# The lines that print a multiscale fit's record, matrix or raster: how
# the radii were set (and which were left out), the origins, per response
# the radii, sweeps and convergence, and the notes on concurvity and on
# every term at the smallest candidate. `extras` holds the record's
# candidates, origin, origin_given, concurvity and excluded.
multiscale_description <- function(responses, radii, iterations, converged,
                                   extras) {
  candidates <- extras$candidates
  lines <- paste0("  radii:      ", if (anyNA(unlist(radii))) {
    "unknown (the file's record was dropped)"
  } else if (is.null(candidates)) {
    "fixed"
  } else {
    paste("chosen by AICc among", paste(candidates, collapse = ", "))
  })
  excluded <- Filter(length, extras$excluded)
  if (length(excluded) > 0) {
    lines <- c(lines, paste0("              not offered (cannot be told from the intercept there): ",
      paste(names(excluded), vapply(excluded, paste, "", collapse = ", "),
        sep = ": ", collapse = "; ")))
  }
  if (!is.null(extras$origin)) {
    lines <- c(lines, paste0("  origin:     ", paste(names(extras$origin),
      vapply(extras$origin, format, "", digits = 6),
      ifelse(extras$origin_given, "(given)", "(mean of the valid cells)"),
      sep = " ", collapse = ", ")))
  }
  for (response in responses) {
    r <- radii[[response]]
    lines <- c(lines, sprintf("  %s: %s; %d sweeps, %s", response,
      paste(names(r), r, sep = " = ", collapse = ", "),
      iterations[[response]],
      if (is.na(converged[[response]])) {
        "convergence unknown"
      } else if (converged[[response]]) {
        "converged"
      } else {
        "NOT converged"
      }))
    share <- extras$concurvity[[response]][-1]
    bad <- names(share)[!is.na(share) & share > concurvity_share]
    if (length(bad) > 0) {
      lines <- c(lines, sprintf(
        "    not separable from the intercept: %s (%s of cells); their split with it follows the origin",
        paste(bad, collapse = ", "),
        paste0(round(100 * share[bad]), "%", collapse = ", ")))
    }
    note <- smallest_radius_note(r, candidates)
    if (!is.null(note)) {
      lines <- c(lines, paste0("    ", note))
    }
  }
  lines
}

# Why every term of a response may sit at the smallest candidate, or NULL
# when not all do.
smallest_radius_note <- function(radii, candidates) {
  if (is.null(candidates) || length(candidates) < 2 ||
    !all(radii == min(candidates))) {
    return(NULL)
  }
  sprintf(
    "every term took the smallest candidate, %d: each term's radius is that of least AICc for its own partial residual, which counts that term's parameters only, so narrow windows for all terms follow local change or noise alike; compare one radius for every term (select_radius()) and the enp of `inference = TRUE`.",
    min(candidates)
  )
}

#' @rdname quillmar_raster_multiscale
#' @export
setMethod("show", "quillmar_raster_multiscale", function(object) {
  show_changed_fit_files(object)
  if (raster_multiscale_intact(object)) {
    cat(multiscale_header(object@settings))
  }
  methods::callNextMethod()
})

#' @rdname quillmar_raster_multiscale
#' @export
print.quillmar_raster_multiscale <- function(x, ...) {
  methods::show(x)
  invisible(x)
}

#' @rdname quillmar_raster_multiscale
#' @method summary quillmar_raster_multiscale
#' @export
summary.quillmar_raster_multiscale <- function(object, ...) {
  check_fit_files(object, rlang::current_env())
  if (!raster_multiscale_intact(object)) {
    return(summary(methods::as(object, "SpatRaster"), ...))
  }
  summary(raster_multiscale_as_matrix(object))
}

#' @rdname quillmar_raster_multiscale
#' @export
setMethod("summary", "quillmar_raster_multiscale",
  summary.quillmar_raster_multiscale)

#' @rdname quillmar_raster_multiscale
#' @method plot quillmar_raster_multiscale
#' @export
plot.quillmar_raster_multiscale <- function(x, y, ...) {
  check_fit_files(x, rlang::current_env(), "x")
  if (!raster_multiscale_intact(x)) {
    return(plot(methods::as(x, "SpatRaster"), ...))
  }
  plot(raster_multiscale_as_matrix(x), ...)
  invisible(x)
}

#' @rdname quillmar_raster_multiscale
#' @export
setMethod(
  "plot", signature(x = "quillmar_raster_multiscale", y = "missing"),
  plot.quillmar_raster_multiscale
)

#' @rdname quillmar_raster_multiscale
#' @export
coef.quillmar_raster_multiscale <- function(object, ...) {
  check_raster_multiscale(object, rlang::current_env())
  settings <- object@settings
  lapply(stats::setNames(nm = settings$responses), function(response) {
    layers <- methods::as(object, "SpatRaster")[[c(
      paste0(response, "_intercept"),
      paste0(response, "_slope_", settings$predictors)
    )]]
    names(layers) <- c("(Intercept)", settings$predictors)
    layers
  })
}

# One layer per response, named by response.
multiscale_response_layers <- function(object, suffix) {
  check_raster_multiscale(object, rlang::caller_env())
  responses <- object@settings$responses
  out <- methods::as(object, "SpatRaster")[[paste0(responses, "_", suffix)]]
  names(out) <- responses
  out
}

#' @rdname quillmar_raster_multiscale
#' @export
fitted.quillmar_raster_multiscale <- function(object, ...) {
  multiscale_response_layers(object, "fitted")
}

#' @rdname quillmar_raster_multiscale
#' @export
residuals.quillmar_raster_multiscale <- function(object, ...) {
  multiscale_response_layers(object, "residual")
}
