# The radius choice's arguments, defaults and folds, and the warning of a best radius at an edge.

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

# Whether the best radius `radius` lies at an edge of the radii compared
# that could be widened: "smaller" where it is the smallest compared and a
# smaller radius could still fit (it is above `can_fit`), "fastest" where
# it is the smallest compared and no smaller radius can fit, "larger"
# where it is the largest and its window does not yet cover the grid
# (below `covers`); NULL otherwise.
edge_direction <- function(radius, radii, can_fit, covers) {
  if (is.na(radius) || length(radii) < 2) {
    return(NULL)
  }
  if (radius == min(radii)) {
    return(if (radius > can_fit) "smaller" else "fastest")
  }
  if (radius == max(radii) && radius < covers) {
    return("larger")
  }
  NULL
}

# Warns, with class `quillmar_warning_radius_at_edge`, for each best
# radius at an edge of the radii it was chosen from. `best` holds the best
# radii, named by what each is the radius of (a response, a term); `radii`
# the radii compared (those with a finite criterion), one vector for all or
# a list named like `best`; `can_fit` the smallest radius that can fit
# (one, or named like `best`), below which no radius is asked for;
# `covers` the radius from which a window covers the grid, beyond which
# none is; `criterion` what was minimised ("least AICc"); `subject` a
# format that names an element of `best` ("`%s`", "the slope of `%s`");
# `overfit` what over-fitting means for it.
warn_best_at_edge <- function(best, radii, can_fit, covers, criterion,
                              subject = "`%s`",
                              overfit = "the model is over-fitted (too many predictors for windows this small)") {
  for (name in names(best)) {
    compared <- if (is.list(radii)) radii[[name]] else radii
    smallest <- if (length(can_fit) > 1) can_fit[[name]] else can_fit
    radius <- best[[name]]
    direction <- edge_direction(radius, compared, smallest, covers)
    if (is.null(direction)) {
      next
    }
    what <- sprintf(subject, name)
    message <- switch(direction,
      fastest = sprintf(
        "The best radius for %s by %s is %d, the smallest that can fit here: the relationship changes faster than the smallest window can follow, or %s. No smaller radius can tell.",
        what, criterion, radius, overfit
      ),
      smaller = sprintf(
        "The best radius for %s by %s is the smallest tried (%d): a better one may lie below it; add smaller radii to `radii` (radius %d is the smallest that can fit).",
        what, criterion, radius, smallest
      ),
      larger = sprintf(
        "The best radius for %s by %s is the largest tried (%d): a better one may lie beyond it; add larger radii to `radii`.",
        what, criterion, radius
      )
    )
    rlang::warn(
      message,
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
cv_settings <- function(dots, call, named = NULL) {
  allowed <- c("min_residual_df", "min_variance", "n_threads")
  given <- names(dots) %||% rep("", length(dots))
  check_unknown_arguments(
    dots[!given %in% allowed],
    c(named, allowed),
    "select_radius", call
  )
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
draw_folds <- function(n, folds, seed) {
  with_seed_kept(seed, sample(rep_len(seq_len(folds), n)))
}

# `expr` evaluated with the random numbers of `seed` (none set when NULL),
# the caller's random number state put back after, as withr::with_seed()
# does.
with_seed_kept <- function(seed, expr) {
  if (is.null(seed)) {
    return(expr)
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
  expr
}

# What the tiles need to find the fold of each of their valid cells: with
# "cells", the fold of every valid cell by its column-major rank (see
# radius_rank_offsets()); with "blocks", the layout of the blocks and the
# fold of every block holding a valid cell, by its place in the sorted
# `census$blocks`. Blocks are numbered row-major from the north-west corner
# (see block_ids()); only blocks with a valid cell are dealt, so that no
# fold is empty by chance.
radius_fold_job <- function(census, method, folds, blocks, seed, call) {
  if (method == "cells") {
    check_fold_count(folds, census$n_valid, "valid cells", call)
    return(list(fold_of_rank = draw_folds(census$n_valid, folds, seed)))
  }
  if (method == "blocks") {
    n_blocks <- length(census$blocks)
    check_fold_count(folds, n_blocks, "blocks with a valid cell", call)
    return(list(
      fold_of_block = draw_folds(n_blocks, folds, seed),
      block_ids = census$blocks, blocks = blocks
    ))
  }
  list()
}

# At least two folds, and no more than there are cells (or blocks) to deal.
check_fold_count <- function(folds, n, what, call) {
  if (folds < 2 || folds > n) {
    abort_argument(
      sprintf(
        "`folds` must be at least 2 and at most the number of %s (%.0f), not %d%s",
        what, n, folds,
        if (what == "valid cells") "." else
          "; a smaller `block_size` gives more blocks."
      ),
      call
    )
  }
}

# The arguments of the radius choice other than the grids, checked once for the
# in-memory and the tiled way alike; `named` are the verb's own arguments,
# against which a misspelled one in `dots` is matched.
check_radius_arguments <- function(method, radii, folds, block_size, seed,
                                   dots, named, call) {
  list(
    method = check_method(method, call),
    radii = if (!is.null(radii)) check_radii(radii, call),
    folds = check_whole_number(folds, "folds", call),
    block_size = if (!is.null(block_size)) {
      check_whole_number(block_size, "block_size", call, positive = TRUE)
    },
    settings = cv_settings(dots, call, named),
    seed = if (!is.null(seed)) check_whole_number(seed, "seed", call)
  )
}
