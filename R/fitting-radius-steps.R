# The radius curve as per-tile steps: a census of valid cells, then sums.

# Step: the valid cells of the tile's own rows (no halo), counted per
# column in each run of rows that starts at one of `job$cuts` (the first
# rows of the tiles and of their halos), so that the column-major rank of
# a valid cell, by which folds are dealt to cells, can be had at the first
# row any tile reads (see radius_rank_offsets()); the least and greatest
# finite value of each predictor (a constant one fits nothing); and, with
# `job$blocks` (see block_layout()), the blocks holding a valid cell.
radius_census_step <- function(work) {
  tile_begin(work)
  tile <- work$tile
  own_last <- tile$row + tile$n_rows - 1
  grids <- tile_grids(work, list(first = tile$row, last = own_last))
  valid <- valid_cell_mask(c(grids$responses, grids$predictors))
  ranges <- vapply(grids$predictors, function(grid) {
    finite <- grid[is.finite(grid)]
    if (length(finite) == 0) c(Inf, -Inf) else range(finite)
  }, numeric(2))
  rm(grids)
  cuts <- work$job$cuts
  starts <- cuts[cuts >= tile$row & cuts <= own_last]
  ends <- c(starts[-1] - 1, own_last)
  counts <- matrix(0, length(starts), ncol(valid))
  for (i in seq_along(starts)) {
    rows <- seq(starts[[i]], ends[[i]]) - tile$row + 1
    counts[i, ] <- colSums(valid[rows, , drop = FALSE])
  }
  blocks <- numeric(0)
  if (!is.null(work$job$blocks)) {
    block <- block_ids(valid, tile$row, work$job$blocks)
    blocks <- unique(block[valid])
  }
  tile_end(work)
  list(starts = starts, counts = counts, blocks = blocks, ranges = ranges)
}

# The first rows of the tiles and of their halos: where the census cuts
# its runs of rows.
radius_cuts <- function(tiles) {
  sort(unique(c(
    vapply(tiles, `[[`, numeric(1), "row"),
    vapply(tiles, `[[`, numeric(1), "first")
  )))
}

# Two tiles' censuses as one: their runs side by side (put in order by
# finish_radius_census()), their blocks joined, their ranges widened.
combine_radius_census <- function(whole, partial, index = NULL) {
  if (is.null(whole)) {
    return(partial)
  }
  list(
    starts = c(whole$starts, partial$starts),
    counts = rbind(whole$counts, partial$counts),
    blocks = union(whole$blocks, partial$blocks),
    ranges = rbind(
      pmin(whole$ranges[1, ], partial$ranges[1, ]),
      pmax(whole$ranges[2, ], partial$ranges[2, ])
    )
  )
}

# The combined census with its runs in the order of their rows, its blocks
# sorted, the number of valid cells of the raster, and the predictors
# constant over all their finite cells.
finish_radius_census <- function(census) {
  order <- order(census$starts)
  census$starts <- census$starts[order]
  census$counts <- census$counts[order, , drop = FALSE]
  census$blocks <- sort(census$blocks)
  census$n_valid <- sum(census$counts)
  ranges <- census$ranges
  census$constant <- colnames(ranges)[
    is.finite(ranges[1, ]) & ranges[1, ] == ranges[2, ]
  ]
  census
}

# Each tile with `before`, per column, the number of valid cells that come
# before its first row (halo included) in column-major order: those of the
# columns to its left and those above it in its column. A valid cell's rank
# is then `before` plus its count down its column within the tile.
radius_rank_offsets <- function(tiles, census) {
  n_runs <- nrow(census$counts)
  n_cols <- ncol(census$counts)
  above <- apply(rbind(0, census$counts), 2, cumsum)
  dim(above) <- c(n_runs + 1, n_cols)
  left <- cumsum(c(0, colSums(census$counts)))[seq_len(n_cols)]
  lapply(tiles, function(tile) {
    tile$before <- above[match(tile$first, census$starts), ] + left
    tile
  })
}

# Step: the tile's share of the radius curve, over the valid cells of its
# own rows. Every radius is fitted on the tile's halo, cropped to it, and
# each cell's scores are kept (see radius_cell_scores()) until the cells
# that every radius scoring any of the tile's cells can score are known:
# the tile's common cells, by which radii they are common to (`key`). A
# cell's windows lie within the tile's rows at every radius, so this is
# the cell's own property, the same whichever tile holds it; the whole
# raster's common cells are those of the tiles whose key is the set of
# radii that score any cell of the raster (see finish_radius_sums()).
# Also, per radius, the cells it scores and fits, and whether any window
# was fitted. With `job$keep_folds` (the single tile of an in-memory call)
# the fold numbers of its cells come back too.
radius_sums_step <- function(work) {
  tile_begin(work)
  tile <- work$tile
  job <- work$job
  grids <- tile_grids(work)
  valid <- valid_cell_mask(c(grids$responses, grids$predictors))
  fold_of <- tile_folds(valid, tile, job)
  held_out <- tile_held_out(fold_of, valid, tile, job)
  scores <- lapply(job$radii, radius_cell_scores,
    responses = grids$responses, predictors = grids$predictors,
    valid = valid, held_out = held_out, tile = tile, job = job
  )
  rm(grids)
  scorable <- lapply(scores, `[[`, "scorable")
  key <- vapply(scorable, any, logical(1))
  common <- Reduce(`&`, scorable[key], rep(any(key), length(scorable[[1]])))
  sums <- list(
    coverage = vapply(scorable, sum, numeric(1)),
    fitted = vapply(scores, function(s) sum(s$fitted), numeric(1)),
    any_window = any(vapply(scores, `[[`, logical(1), "any_window")),
    sets = stats::setNames(
      list(common_sums(scores, common, job$method)), radius_set_key(key)
    )
  )
  if (isTRUE(job$keep_folds)) {
    sums$folds <- fold_of
  }
  tile_end(work)
  sums
}

# The name of a set of radii (a logical vector over `job$radii`).
radius_set_key <- function(in_set) {
  paste(as.integer(in_set), collapse = "")
}

# The scores at one radius of the valid cells of a tile's own rows, in
# column-major order (the same at every radius): whether each is `fitted`,
# whether the method can score it (`scorable`), and what it scores. For
# "aicc" and "loo", each cell's residual in its own window's fit (a column
# per response) and its leverage; a cell is scorable by "aicc" when its
# window is fitted and by "loo" when besides its leverage is below
# `1 - 1e-9`, since a cell that is its own fit cannot be predicted from
# the rest of its window. For "blocks" and "cells", each held-out cell's
# prediction error from the fit that held it out (see tile_held_out()),
# scorable where there is one.
radius_cell_scores <- function(radius, responses, predictors, valid,
                               held_out, tile, job) {
  own_last <- tile$row + tile$n_rows - 1
  rows <- seq(max(tile$first, tile$row - radius),
    min(tile$last, own_last + radius)) - tile$first + 1
  # The single tile of an in-memory call reads every row at every radius.
  crop <- function(grid) row_part(grid, rows)
  y <- lapply(responses, crop)
  x <- lapply(predictors, crop)
  own <- matrix(
    rows + tile$first - 1 >= tile$row & rows + tile$first - 1 <= own_last,
    length(rows), ncol(valid)
  )
  cells <- crop(valid) & own
  settings <- job$settings
  settings$radius <- radius
  if (no_window_fits(length(x), settings, job$shape)) {
    # No window of the grid holds the fit at this radius: nothing to fit.
    n_cells <- sum(cells)
    return(list(
      fitted = logical(n_cells), any_window = FALSE,
      errors = matrix(NaN, n_cells, length(y)),
      leverage = rep(NaN, n_cells), residuals = matrix(NaN, n_cells, length(y)),
      scorable = logical(n_cells)
    )[c("fitted", "any_window", if (job$method %in% c("blocks", "cells")) {
      "errors"
    } else {
      c("leverage", "residuals")
    }, "scorable")])
  }
  fit <- fit_grids(y, x, settings, job$call, if_empty = "nan")
  fitted <- !is.nan(fit$intercept[[1]])
  out <- list(
    fitted = fitted[cells],
    any_window = any(!is.nan(fit$n_valid) & own)
  )
  if (job$method %in% c("blocks", "cells")) {
    out$errors <- tile_cv_errors(y, x, crop(held_out), cells, job, settings)
    out$scorable <- rowSums(is.nan(out$errors)) == 0
    return(out)
  }
  n_cells <- sum(cells)
  out$leverage <- rep(NaN, n_cells)
  out$residuals <- matrix(NaN, n_cells, length(y))
  if (any(out$fitted)) {
    out$leverage <- window_leverage(fit, y, x, settings, job$call)[cells]
    for (k in seq_along(y)) {
      name <- names(y)[[k]]
      prediction <- linear_predictor(
        fit$intercept[[name]][cells],
        lapply(fit$slope[[name]], function(slope) slope[cells]),
        lapply(x, function(grid) grid[cells])
      )
      out$residuals[, k] <- y[[name]][cells] - prediction
    }
  }
  out$scorable <- out$fitted
  if (job$method == "loo") {
    out$scorable <- out$fitted & out$leverage < 1 - 1e-9
  }
  out
}

# The sums over the cells `common` of every radius's scores (see
# radius_cell_scores()): their number, and per radius (rows) and response
# (columns) the residual sum of squares and the sum of leverages (the
# effective number of parameters), the sums of squared and absolute
# leave-one-out residuals `e / (1 - h)`, or those of the held-out errors.
common_sums <- function(scores, common, method) {
  n_radii <- length(scores)
  n_responses <- ncol(scores[[1]]$errors %||% scores[[1]]$residuals)
  per_response <- function() matrix(0, n_radii, n_responses)
  sums <- list(n = as.numeric(sum(common)), squares = per_response(),
    absolutes = per_response(), leverage = numeric(n_radii))
  if (!any(common)) {
    return(sums)
  }
  for (i in seq_len(n_radii)) {
    score <- scores[[i]]
    if (method %in% c("blocks", "cells")) {
      errors <- score$errors[common, , drop = FALSE]
    } else {
      errors <- score$residuals[common, , drop = FALSE]
      leverage <- score$leverage[common]
      sums$leverage[[i]] <- sum(leverage)
      if (method == "loo") {
        errors <- errors / (1 - leverage)
      }
    }
    sums$squares[i, ] <- colSums(errors^2)
    sums$absolutes[i, ] <- colSums(abs(errors))
  }
  sums
}

# The fold number of every valid cell of the tile's rows (NA elsewhere),
# dealt by the cell's rank (with "cells") or its block (with "blocks");
# NULL without cross-validation.
tile_folds <- function(valid, tile, job) {
  fold_of <- matrix(NA_integer_, nrow(valid), ncol(valid))
  if (job$method == "cells") {
    rank <- apply(valid, 2, cumsum)
    dim(rank) <- dim(valid)
    rank <- sweep(rank, 2, tile$before, `+`)
    fold_of[valid] <- job$fold_of_rank[rank[valid]]
  } else if (job$method == "blocks") {
    block <- block_ids(valid, tile$first, job$blocks)
    fold_of[valid] <- job$fold_of_block[match(block[valid], job$block_ids)]
  } else {
    return(NULL)
  }
  fold_of
}

# The cells held out together, numbered (NA for cells never held out): with
# "cells", the cells of each fold; with "blocks", the blocks of each fold
# by their group (see block_groups()), so that a held-out cell's window at
# the smallest radius loses its own block only. NULL without
# cross-validation.
tile_held_out <- function(fold_of, valid, tile, job) {
  if (is.null(fold_of) || job$method != "blocks") {
    return(fold_of)
  }
  groups <- block_groups(valid, tile$first, job$blocks)
  (fold_of - 1L) * job$blocks$spacing^2 + as.integer(groups)
}

# Per cell of `cells` (column-major) and response, the error of the cell's
# prediction from the fit that held out its set (`held_out`, see
# tile_held_out(): every cell of the set, halo included, masked in the
# responses); NaN where its window has no such fit.
tile_cv_errors <- function(responses, predictors, held_out, cells, job,
                           settings) {
  errors <- matrix(NaN, sum(cells), length(responses))
  place <- matrix(0L, nrow(cells), ncol(cells))
  place[cells] <- seq_len(sum(cells))
  for (set in sort(unique(held_out[cells]))) {
    masked <- !is.na(held_out) & held_out == set
    scored_here <- masked & cells
    training <- lapply(responses, function(grid) {
      grid[masked] <- NA
      grid
    })
    fit <- fit_grids(training, predictors, settings, job$call, if_empty = "nan")
    for (r in seq_along(responses)) {
      name <- names(responses)[[r]]
      prediction <- linear_predictor(
        fit$intercept[[name]][scored_here],
        lapply(fit$slope[[name]], function(slope) slope[scored_here]),
        lapply(predictors, function(grid) grid[scored_here])
      )
      errors[place[scored_here], r] <- prediction -
        responses[[name]][scored_here]
    }
  }
  errors
}

# Two tiles' shares of the radius curve added up: counts summed, flags
# joined, the sums over common cells added by the set of radii they are
# common to; the fold numbers of a single tile kept as they came.
combine_radius_sums <- function(whole, partial, index = NULL) {
  if (is.null(whole)) {
    return(partial)
  }
  whole$coverage <- whole$coverage + partial$coverage
  whole$fitted <- whole$fitted + partial$fitted
  whole$any_window <- whole$any_window || partial$any_window
  for (key in names(partial$sets)) {
    whole$sets[[key]] <- if (is.null(whole$sets[[key]])) {
      partial$sets[[key]]
    } else {
      Map(`+`, whole$sets[[key]], partial$sets[[key]])
    }
  }
  whole
}

# The sums over the raster's common cells: those that every radius scoring
# any cell can score. A tile holds such cells only where the radii scoring
# any of its own cells are exactly those (a radius that scores a cell
# elsewhere but none of the tile's leaves it none in common), so they are
# the sums of the tiles of that key. A radius that scores no cell at all
# (radius 0 with predictors, a window too small for the gaps) is not
# compared and narrows nothing.
finish_radius_sums <- function(sums) {
  sums$in_play <- sums$coverage > 0
  common <- sums$sets[[radius_set_key(sums$in_play)]]
  if (is.null(common)) {
    n_radii <- length(sums$coverage)
    n_responses <- ncol(sums$sets[[1]]$squares)
    common <- list(
      n = 0, squares = matrix(0, n_radii, n_responses),
      absolutes = matrix(0, n_radii, n_responses), leverage = numeric(n_radii)
    )
  }
  sums$common <- common
  sums$sets <- NULL
  sums
}

# The sums of every tile (see finish_radius_sums()) as the table of
# select_radius(): per radius and response its `coverage` (the share of the
# `n_valid` valid cells it scores by itself), the number of common cells,
# and the method's criteria over them; NA for a radius that scores no cell.
radius_table <- function(sums, response_names, radii, n_valid, method) {
  common <- sums$common
  n <- common$n
  do.call(rbind, lapply(seq_along(radii), function(i) {
    compared <- sums$in_play[[i]] && n > 0
    criterion <- function(values) if (compared) values else NA_real_
    rows <- data.frame(
      radius = radii[[i]], response = response_names,
      coverage = sums$coverage[[i]] / n_valid, common = n,
      stringsAsFactors = FALSE
    )
    squares <- common$squares[i, ]
    absolutes <- common$absolutes[i, ]
    if (method == "aicc") {
      rows$enp <- criterion(common$leverage[[i]])
      rows$aicc <- criterion(aicc_score(squares, n, common$leverage[[i]]))
    } else if (method == "loo") {
      rows$rmse <- criterion(sqrt(squares / n))
      rows$mae <- criterion(absolutes / n)
    } else {
      rows$cv_rmse <- criterion(sqrt(squares / n))
      rows$cv_mae <- criterion(absolutes / n)
    }
    rows
  }))
}
