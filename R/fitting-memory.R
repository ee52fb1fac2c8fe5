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
