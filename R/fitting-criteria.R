# select_radius(): the window radius chosen by k-fold cross-validation over the valid cells.

#' Choose the window radius by cross-validation
#'
#' Scores each radius in `radii` by k-fold cross-validation over the valid
#' cells (cells finite in every response and predictor grid). The valid cells
#' are dealt at random into `folds` folds of (almost) equal size. For each
#' fold and radius, the fold's cells are set to `NA` in the responses, so that
#' no window uses them, the window regressions are fitted, and each held-out
#' cell is predicted from the coefficients of the window centred on it (see
#' [window_predict()]). A held-out cell whose window has no fit is not
#' scored; the share of cells scored is reported beside the errors, since a
#' radius that leaves many cells unscored is scored on the easier ones.
#'
#' Results depend on `seed` only, not on the number of threads. With a `seed`,
#' the random number generator's state is restored afterwards; with
#' `seed = NULL` the folds are drawn from the session's random numbers (as
#' `sample()` would).
#'
#' @inheritParams window_regression
#' @param radii The radii to compare: non-negative whole numbers.
#' @param folds Number of folds (a whole number of at least 2, at most the
#'   number of valid cells).
#' @param ... Further settings of [window_regression()]: `min_residual_df`,
#'   `min_variance`, `n_threads`.
#' @param seed `NULL`, or a single whole number to draw the folds with.
#' @param x A `quillmar_radius_cv`.
#' @return A data frame of class `quillmar_radius_cv` with one row per radius
#'   and response: `radius`, `response`, `rmse` and `mae` (root mean square
#'   and mean absolute error over the scored held-out cells) and `scored`
#'   (the share of valid cells scored). Its attribute `best` holds the radius
#'   with the smallest RMSE per response (named by response), and `folds` the
#'   matrix of fold numbers of the cells (`NA` for cells not valid).
#'   `print()` shows the table and the best radii; `plot()` draws, per
#'   response, the RMSE and MAE against the radius with the best radius
#'   marked and the share scored on the right axis.
#' @examples
#' easting <- (col(volcano) - 0.5) * 10
#' northing <- (nrow(volcano) - row(volcano) + 0.5) * 10
#' cv <- select_radius(
#'   list(elevation = volcano), list(easting = easting, northing = northing),
#'   radii = c(1, 2, 4, 8), folds = 5, n_threads = 2, seed = 1
#' )
#' cv
#' attr(cv, "best")
#' plot(cv)
#' @export
select_radius <- function(responses, predictors, radii, folds = 5, ...,
                          data = NULL, seed = NULL) {
  call <- rlang::current_env()
  if (missing(responses)) {
    abort_argument("`responses` is missing, with no default.", call)
  }
  if (missing(radii)) {
    abort_argument("`radii` is missing, with no default.", call)
  }
  radii <- check_radii(radii, call)
  folds <- check_whole_number(folds, "folds", call)
  settings <- cv_settings(list(...), call)
  if (!is.null(seed)) {
    seed <- check_whole_number(seed, "seed", call)
  }
  inputs <- regression_inputs(
    responses, if (!missing(predictors)) predictors, data,
    missing(predictors), call
  )
  valid <- valid_cell_mask(c(inputs$responses, inputs$predictors))
  n_valid_cells <- sum(valid)
  if (n_valid_cells == 0) {
    abort_no_finite_cells(call, "cross-validate")
  }
  if (folds < 2 || folds > n_valid_cells) {
    abort_argument(
      sprintf(
        "`folds` must be at least 2 and at most the number of valid cells (%d), not %d.",
        n_valid_cells, folds
      ),
      call
    )
  }
  fold_of <- matrix(NA_integer_, nrow(valid), ncol(valid))
  fold_of[valid] <- draw_folds(n_valid_cells, folds, seed)

  errors <- lapply(radii, function(radius) {
    settings$radius <- radius
    cv_errors(inputs$responses, inputs$predictors, fold_of, folds, settings, call)
  })
  table <- do.call(rbind, Map(function(radius, by_response) {
    do.call(rbind, lapply(names(by_response), function(response) {
      error <- by_response[[response]]
      scored <- !is.nan(error)
      data.frame(
        radius = radius,
        response = response,
        rmse = sqrt(mean(error[scored]^2)),
        mae = mean(abs(error[scored])),
        scored = sum(scored) / n_valid_cells,
        stringsAsFactors = FALSE
      )
    }))
  }, radii, errors))
  new_radius_cv(table, fold_of, folds)
}

check_radii <- function(radii, call) {
  if (!is.numeric(radii) || length(radii) == 0) {
    abort_argument(
      sprintf(
        "`radii` must be a vector of non-negative whole numbers, not %s.",
        describe_value(radii)
      ),
      call
    )
  }
  radii <- vapply(radii, check_whole_number, integer(1), "radii", call)
  if (anyDuplicated(radii) > 0) {
    abort_argument("`radii` must not repeat a radius.", call)
  }
  sort(radii)
}

# The settings of the window fits from `...`; `radius` is set per fit.
cv_settings <- function(dots, call) {
  allowed <- c("min_residual_df", "min_variance", "n_threads")
  unknown <- setdiff(names(dots), allowed)
  if (length(dots) > 0 && (is.null(names(dots)) || any(names(dots) == "") ||
    length(unknown) > 0)) {
    abort_argument(
      sprintf(
        "`...` may only name %s.", quote_names(allowed)
      ),
      call
    )
  }
  # The defaults are window_regression()'s, read from its signature so that
  # the two functions cannot drift apart.
  given <- formals(window_regression)[allowed]
  given[names(dots)] <- dots
  check_settings(
    0, given$min_residual_df, given$min_variance, given$n_threads, call
  )
}

# Fold numbers for n cells, as equal in size as they can be, in random order.
# A seed is used inside and the caller's random number state put back, as
# withr::with_seed() does.
draw_folds <- function(n, folds, seed) {
  deal <- function() sample(rep_len(seq_len(folds), n))
  if (is.null(seed)) {
    return(deal())
  }
  global <- globalenv()
  had_seed <- exists(".Random.seed", envir = global, inherits = FALSE)
  if (had_seed) {
    old_seed <- get(".Random.seed", envir = global, inherits = FALSE)
  }
  on.exit(
    if (had_seed) {
      assign(".Random.seed", old_seed, envir = global)
    } else if (exists(".Random.seed", envir = global, inherits = FALSE)) {
      rm(".Random.seed", envir = global)
    }
  )
  set.seed(seed)
  deal()
}

# Per response, the prediction error (prediction minus response) at every
# valid cell, from the fit that held out the cell's fold; NaN where the
# cell's window had no fit.
cv_errors <- function(responses, predictors, fold_of, folds, settings, call) {
  errors <- lapply(responses, function(grid) {
    array(NaN, dim(grid))[!is.na(fold_of)]
  })
  cell_fold <- fold_of[!is.na(fold_of)]
  for (k in seq_len(folds)) {
    held_out <- !is.na(fold_of) & fold_of == k
    training <- lapply(responses, function(grid) {
      grid[held_out] <- NA
      grid
    })
    fit <- fit_grids(training, predictors, settings, call, if_empty = "nan")
    for (response in names(responses)) {
      prediction <- linear_predictor(
        fit$intercept[[response]][held_out],
        lapply(fit$slope[[response]], function(slope) slope[held_out]),
        lapply(predictors, function(grid) grid[held_out])
      )
      errors[[response]][cell_fold == k] <-
        prediction - responses[[response]][held_out]
    }
  }
  errors
}
