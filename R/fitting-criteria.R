# select_radius(): the window radius chosen by AICc, exact leave-one-out, or cross-validation over blocks or cells.

#' Choose the window radius
#'
#' Scores each radius in `radii` and picks the best per response. Every
#' method reports the same exact criteria, computed from the window fits at
#' that radius without refitting:
#'
#' * `rmse` and `mae`: root mean square and mean absolute leave-one-out
#'   residual `e / (1 - h)` over the scored cells, with `e` a cell's residual
#'   in its own window's fit and `h` its leverage (see the `leverage` argument
#'   of [window_regression()]). This equals refitting the window without the
#'   cell and predicting it, the leave-one-out cross-validation of the
#'   point-based geographically weighted regression tools.
#' * `scored`: scored cells over valid cells. Scored cells are the valid cells
#'   (finite in every response and predictor grid) with a fit and `h` below
#'   `1 - 1e-9`; a cell that is its own fit says nothing about the error.
#' * `enp`: the effective number of parameters, the sum of `h` over the
#'   scored cells.
#' * `aicc`: with `m` scored cells and `RSS` the sum of their squared
#'   residuals `e^2`, `m log(RSS / m) + m log(2 pi) + m (m + enp) /
#'   (m - 2 - enp)`, `Inf` when `m - 2 - enp <= 0` (the corrected Akaike
#'   criterion of geographically weighted regression, with weights 0 and 1).
#'
#' These cost at most `p + 2` plain window fits per radius (`p` predictors),
#' whatever the number of responses.
#'
#' The methods pick:
#' * `"aicc"` (the default): the least `aicc`;
#' * `"loo"`: the least leave-one-out `rmse`;
#' * `"blocks"`: the least `cv_rmse` of a spatially blocked cross-validation.
#'   The grid is cut into square blocks of `block_size` by `block_size`
#'   cells, counted from the first row and column; the blocks holding a valid
#'   cell are dealt at random into `folds` folds. For each fold and radius,
#'   the fold's cells are set to `NA` in the responses, the windows are
#'   fitted, and each held-out cell is predicted from the window centred on
#'   it (see [window_predict()]). A held-out cell whose window holds too few
#'   training cells for a fit (none at all, in the middle of a block wider
#'   than the window) is not scored: it counts against `cv_scored`, not in
#'   `cv_rmse`. The default block size is
#'   `max(1, floor(sqrt(cells / (10 * folds))))`, about ten blocks per fold,
#'   so that every fold still spans the grid; pick a size at least the range
#'   of the residuals' spatial correlation when you know it.
#' * `"cells"`: cross-validation with single cells dealt at random into
#'   folds. Neighbours of a held-out cell carry most of its information, so
#'   this favours small radii; it is kept for comparison.
#'
#' `"blocks"` and `"cells"` add `cv_rmse`, `cv_mae` (over the scored
#' held-out cells) and `cv_scored` (their share of the valid cells). A radius
#' that leaves many cells unscored is scored on the easier ones: read the
#' shares beside the errors.
#'
#' When the best radius is the smallest or the largest tried, a warning of
#' class `quillmar_warning_radius_at_edge` says which way to widen `radii`
#' (none for a smallest radius of 0, or a largest whose window covers the
#' grid).
#'
#' Results depend on `seed` only, not on the number of threads. With a `seed`,
#' the random number generator's state is restored afterwards; with
#' `seed = NULL` the folds are drawn from the session's random numbers (as
#' `sample()` would). `"aicc"` and `"loo"` draw none.
#'
#' @inheritParams window_regression
#' @param radii The radii to compare: non-negative whole numbers. `NULL`, the
#'   default, tries 1, 2, 3, 5, 8, 13, ... (each the sum of the two before)
#'   up to half the smaller side of the grid (at least 1).
#' @param method How to pick the best radius: `"aicc"`, `"loo"`, `"blocks"`
#'   or `"cells"` (see Details).
#' @param folds With `"blocks"` or `"cells"`: the number of folds (a whole
#'   number of at least 2, at most the number of blocks or valid cells).
#' @param block_size With `"blocks"`: the side of a block in cells (a
#'   positive whole number), or `NULL` for the default.
#' @param ... Further settings of [window_regression()]: `min_residual_df`,
#'   `min_variance`, `n_threads`.
#' @param seed `NULL`, or a single whole number to draw the folds with.
#' @param x A `quillmar_radius_cv`.
#' @return A data frame of class `quillmar_radius_cv` with one row per radius
#'   and response: `radius`, `response`, `rmse`, `mae`, `scored`, `enp` and
#'   `aicc`, then with `"blocks"` or `"cells"` `cv_rmse`, `cv_mae` and
#'   `cv_scored`. Its attribute `best` holds the best radius per response
#'   (named by response; a tie goes to the smaller radius), `method` the
#'   method and `criterion` the column it minimises; with `"blocks"` or
#'   `"cells"`, `folds` is the matrix of fold numbers of the cells (`NA` for
#'   cells not valid), and with `"blocks"`, `block_size` the block side.
#'   `print()` shows the table and the best radii; `plot()` draws, per
#'   response, the criterion against the radius with the best radius marked
#'   (with the MAE beside an RMSE) and the share scored on the right axis.
#' @examples
#' easting <- (col(volcano) - 0.5) * 10
#' northing <- (nrow(volcano) - row(volcano) + 0.5) * 10
#' grids <- list(easting = easting, northing = northing)
#' choice <- select_radius(list(elevation = volcano), grids,
#'   radii = c(1, 2, 4, 8), n_threads = 2
#' )
#' choice
#' attr(choice, "best")
#' plot(choice)
#' \donttest{
#' blocked <- select_radius(list(elevation = volcano), grids,
#'   radii = c(1, 2, 4, 8), method = "blocks", n_threads = 2, seed = 1
#' )
#' }
#' @name select_radius
NULL

# The in-memory radius curve; select_radius() (with the tiled path beside
# it) passes its own frame as `call`.
select_radius_in_memory <- function(responses, predictors, radii = NULL,
                                    method = c("aicc", "loo", "blocks",
                                               "cells"), ...,
                                    folds = 5, block_size = NULL,
                                    data = NULL, seed = NULL,
                                    call = rlang::current_env()) {
  if (missing(responses)) {
    abort_argument("`responses` is missing, with no default.", call)
  }
  checked <- check_radius_arguments(
    method, radii, folds, block_size, seed, list(...), call
  )
  method <- checked$method
  radii <- checked$radii
  folds <- checked$folds
  block_size <- checked$block_size
  settings <- checked$settings
  seed <- checked$seed
  inputs <- regression_inputs(
    responses, if (!missing(predictors)) predictors, data,
    missing(predictors), call
  )
  valid <- valid_cell_mask(c(inputs$responses, inputs$predictors))
  n_valid_cells <- sum(valid)
  if (n_valid_cells == 0) {
    abort_no_finite_cells(call, "cross-validate")
  }
  if (is.null(radii)) {
    radii <- default_radii(dim(valid))
  }
  fold_of <- NULL
  if (method == "cells") {
    fold_of <- cell_folds(valid, folds, seed, call)
  } else if (method == "blocks") {
    if (is.null(block_size)) {
      block_size <- default_block_size(dim(valid), folds)
    }
    fold_of <- block_folds(valid, block_size, folds, seed, call)
  }

  table <- do.call(rbind, lapply(radii, function(radius) {
    settings$radius <- radius
    rows <- exact_criteria(
      inputs$responses, inputs$predictors, settings, n_valid_cells, call
    )
    rows <- cbind(data.frame(radius = radius), rows)
    if (!is.null(fold_of)) {
      rows <- cbind(rows, cv_scores(
        cv_errors(
          inputs$responses, inputs$predictors, fold_of, folds, settings, call
        ),
        n_valid_cells
      ))
    }
    rows
  }))
  result <- new_radius_cv(
    table, method, fold_of, if (!is.null(fold_of)) folds,
    if (method == "blocks") block_size
  )
  warn_best_at_edge(result, dim(valid))
  result
}

check_method <- function(method, call) {
  choices <- c("aicc", "loo", "blocks", "cells")
  if (identical(method, choices)) {
    return(choices[[1]])
  }
  if (!is.character(method) || length(method) != 1 || is.na(method) ||
    !method %in% choices) {
    abort_argument(
      sprintf(
        "`method` must be one of %s, not %s.",
        quote_names(choices), describe_value(method)
      ),
      call
    )
  }
  method
}

# 1, 2, 3, 5, 8, ... (a Fibonacci sequence: dense where small radii differ
# most, sparse where they differ little) up to half the smaller side.
default_radii <- function(shape) {
  limit <- max(1, floor(min(shape) / 2))
  radii <- c(1, 2)
  while (sum(radii[length(radii) - 0:1]) <= limit) {
    radii <- c(radii, sum(radii[length(radii) - 0:1]))
  }
  as.integer(radii[radii <= limit])
}

# About ten blocks per fold: enough that each fold spans the grid.
default_block_size <- function(shape, folds) {
  as.integer(max(1, floor(sqrt(prod(shape) / (10 * folds)))))
}

# Per response, the exact leave-one-out criteria of the fits at one radius.
exact_criteria <- function(responses, predictors, settings, n_valid_cells,
                           call) {
  fit <- fit_grids(responses, predictors, settings, call, if_empty = "nan")
  design <- window_design(fit, responses, predictors, settings, call)
  loo <- scored_residuals(fit, design, responses, predictors)
  m <- sum(loo$scored)
  enp <- sum(loo$leverage)
  do.call(rbind, lapply(names(responses), function(response) {
    residual <- loo$residuals[[response]]
    deleted <- residual / (1 - loo$leverage)
    data.frame(
      response = response,
      rmse = sqrt(mean(deleted^2)),
      mae = mean(abs(deleted)),
      scored = m / n_valid_cells,
      enp = enp,
      aicc = aicc_score(sum(residual^2), m, enp),
      stringsAsFactors = FALSE
    )
  }))
}

cv_scores <- function(errors, n_valid_cells) {
  do.call(rbind, lapply(errors, function(error) {
    scored <- !is.nan(error)
    data.frame(
      cv_rmse = sqrt(mean(error[scored]^2)),
      cv_mae = mean(abs(error[scored])),
      cv_scored = sum(scored) / n_valid_cells
    )
  }))
}

cell_folds <- function(valid, folds, seed, call) {
  n_valid_cells <- sum(valid)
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
  fold_of
}

# Blocks are numbered row-major from the north-west corner; only blocks with
# a valid cell are dealt, so that no fold is empty by chance.
block_folds <- function(valid, block_size, folds, seed, call) {
  block_row <- (row(valid) - 1) %/% block_size
  block_col <- (col(valid) - 1) %/% block_size
  block <- block_row * (max(block_col) + 1) + block_col + 1
  used <- sort(unique(block[valid]))
  if (folds < 2 || folds > length(used)) {
    abort_argument(
      sprintf(
        "`folds` must be at least 2 and at most the number of blocks with a valid cell (%d), not %d; a smaller `block_size` gives more blocks.",
        length(used), folds
      ),
      call
    )
  }
  fold_of_block <- draw_folds(length(used), folds, seed)
  fold_of <- matrix(NA_integer_, nrow(valid), ncol(valid))
  fold_of[valid] <- fold_of_block[match(block[valid], used)]
  fold_of
}

# "smallest" or "largest" when `radius` is at that edge of `radii` and the
# range could be widened that way; NULL otherwise.
edge_direction <- function(radius, radii, covers_grid) {
  if (is.na(radius)) {
    return(NULL)
  }
  if (radius == min(radii) && radius > 0) {
    return("smallest")
  }
  if (radius == max(radii) && !covers_grid) {
    return("largest")
  }
  NULL
}

warn_best_at_edge <- function(result, shape) {
  radii <- sort(unique(result$radius))
  if (length(radii) < 2) {
    return(invisible())
  }
  best <- attr(result, "best")
  covers_grid <- max(radii) >= max(shape) - 1
  for (response in names(best)) {
    radius <- best[[response]]
    direction <- edge_direction(radius, radii, covers_grid)
    if (is.null(direction)) {
      next
    }
    rlang::warn(
      sprintf(
        "The best radius for `%s` is the %s tried (%d): the %s may lie beyond it; add %s radii to `radii`.",
        response, direction, radius, attr(result, "criterion"),
        if (direction == "smallest") "smaller" else "larger"
      ),
      class = c("quillmar_warning_radius_at_edge", "quillmar_warning")
    )
  }
  invisible()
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

# Fold numbers for n cells (or blocks), as equal in size as they can be, in
# random order.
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

# The arguments of select_radius() other than the grids, checked once for the
# in-memory and the tiled way alike.
check_radius_arguments <- function(method, radii, folds, block_size, seed,
                                   dots, call) {
  list(
    method = check_method(method, call),
    radii = if (!is.null(radii)) check_radii(radii, call),
    folds = check_whole_number(folds, "folds", call),
    block_size = if (!is.null(block_size)) {
      check_whole_number(block_size, "block_size", call, positive = TRUE)
    },
    settings = cv_settings(dots, call),
    seed = if (!is.null(seed)) check_whole_number(seed, "seed", call)
  )
}
