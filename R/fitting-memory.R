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
