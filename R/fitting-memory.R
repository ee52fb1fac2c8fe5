# An in-memory call's size as its memory refusal names it, and the way out of it.

# "`verb` on 3,000 x 3,000 cells with 1 response and 2 predictors".
describe_call_size <- function(verb, shape, n_responses, n_predictors,
                               extra = NULL) {
  plural <- function(n, word) {
    sprintf("%s %s%s", format(n, big.mark = ","), word, if (n == 1) "" else "s")
  }
  sprintf(
    "`%s` on %s x %s cells with %s and %s%s",
    verb, format(shape[[1]], big.mark = ","),
    format(shape[[2]], big.mark = ","), plural(n_responses, "response"),
    plural(n_predictors, "predictor"),
    if (is.null(extra)) "" else paste0(" ", extra)
  )
}

tile_way_out <- paste(
  "fit it tile by tile with `window_regression_tiles()`, which writes the",
  "result to a file and holds a few rows at a time (`select_radius(tile_rows",
  "=)` and `window_predict(filename =)` do the same for their jobs)."
)

# The way out of a memory refusal of a fit at `radius`: tiles, unless no
# window of the grid can hold the fit at all, which the refusal then says
# first, since tiles would not help (before a layer is read: a call of
# thousands of predictors at radius 1 would read them all to find it).
fit_way_out <- function(n_predictors, settings, shape, radius = settings$radius,
                        otherwise = tile_way_out) {
  needed <- n_predictors + 1 + settings$min_residual_df
  largest <- prod(pmin(2 * radius + 1, shape))
  if (largest >= needed) {
    return(otherwise)
  }
  sprintf(
    "and no cell could be fitted: a window of radius %s holds at most %s cells, and a fit of %s predictor%s with `min_residual_df` = %d needs %s. Raise `radius` or give fewer predictors.",
    format(radius), format(largest, big.mark = ","),
    format(n_predictors, big.mark = ","), if (n_predictors == 1) "" else "s",
    settings$min_residual_df, format(needed, big.mark = ",")
  )
}

# Refuses, before anything is allocated, an in-memory prediction over
# `shape` cells estimated (see memory_predict_bytes()) to need more than
# this process can take. A raster fit has its way out in a file, which
# window_predict() writes block by block; a fit of matrices is turned into
# a raster first; a multiscale fit has no way by blocks, so fewer cells.
check_prediction_memory <- function(shape, n_responses, n_predictors,
                                    raster, interval, multiscale, call) {
  way_out <- if (multiscale) {
    "predict onto fewer cells at a time (a part of `newdata`, cropped with `terra::crop()`)."
  } else if (raster) {
    "predict to a file with `window_predict(filename =)`, which goes block by block and holds a few rows at a time."
  } else {
    "turn the fit into a raster with `as_spatraster()` and predict to a file with `window_predict(filename =)`, which goes block by block and holds a few rows at a time."
  }
  check_call_memory(
    memory_predict_bytes(prod(shape), n_responses, n_predictors,
      raster = raster, interval = interval
    ),
    describe_call_size("window_predict()", shape, n_responses, n_predictors,
      if (interval) "and intervals"
    ),
    way_out, call
  )
}

# Whether no window of a grid of `shape` at `radius` can hold the cells a
# fit of `n_predictors` needs (an intercept, a slope each and
# `min_residual_df` to spare): then no cell can be fitted whatever the
# values, which a call finds from the rasters' dimensions, before reading.
no_window_fits <- function(n_predictors, settings, shape,
                           radius = settings$radius) {
  prod(pmin(2 * radius + 1, shape)) < n_predictors + 1 + settings$min_residual_df
}

# The bytes of a call's outcome where no window can hold the fit: the NaN
# rows of its unread layers and its all-NaN result grids (with inference's
# and the leverage), twice for a raster result and its copy.
unfitted_call_bytes <- function(n_cells, n_responses, n_predictors,
                                inference = FALSE, leverage = FALSE,
                                raster = FALSE) {
  m <- n_responses
  p <- n_predictors
  grids <- m * (p + 3) + 1 + inference * (3 * m * p + p) + leverage
  8 * n_cells * (m + p + (1 + raster) * grids)
}
