# The radius curve as per-tile steps: a census of valid cells, then sums.

# Step: the valid cells of the tile's own rows (no halo), counted per
# column in each run of rows that starts at one of `job$cuts` (the first
# rows of the tiles and of their halos), so that the column-major rank of
# a valid cell, by which folds are dealt to cells, can be had at the first
# row any tile reads (see radius_rank_offsets()); and, with
# `job$block_size`, the blocks holding a valid cell.
radius_census_step <- function(work) {
  tile_begin(work)
  tile <- work$tile
  own_last <- tile$row + tile$n_rows - 1
  grids <- tile_grids(work, list(first = tile$row, last = own_last))
  valid <- valid_cell_mask(c(grids$responses, grids$predictors))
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
  if (!is.null(work$job$block_size)) {
    block <- block_ids(valid, tile$row, work$job$block_size, ncol(valid))
    blocks <- unique(block[valid])
  }
  tile_end(work)
  list(starts = starts, counts = counts, blocks = blocks)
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
# finish_radius_census()), their blocks joined.
combine_radius_census <- function(whole, partial, index = NULL) {
  if (is.null(whole)) {
    return(partial)
  }
  list(
    starts = c(whole$starts, partial$starts),
    counts = rbind(whole$counts, partial$counts),
    blocks = union(whole$blocks, partial$blocks)
  )
}

# The combined census with its runs in the order of their rows, its blocks
# sorted, and the number of valid cells of the raster.
finish_radius_census <- function(census) {
  order <- order(census$starts)
  census$starts <- census$starts[order]
  census$counts <- census$counts[order, , drop = FALSE]
  census$blocks <- sort(census$blocks)
  census$n_valid <- sum(census$counts)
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

# Block numbers, row-major from the north-west corner, of the cells of
# `valid`, whose first row is the raster's row `first`.
block_ids <- function(valid, first, block_size, n_cols) {
  block_row <- (row(valid) + first - 2) %/% block_size
  block_col <- (col(valid) - 1) %/% block_size
  block_row * ((n_cols - 1) %/% block_size + 1) + block_col + 1
}

# Step: the tile's sums for every radius (rows) and response (columns),
# over its own rows: the leave-one-out sums, the residual sum of squares,
# the scored cells and their leverages and, with cross-validation, the
# held-out prediction errors. The fits read the tile's halo, cropped to
# each radius. With `job$keep_folds` (the single tile of an in-memory call)
# the fold numbers of its cells come back too.
radius_sums_step <- function(work) {
  tile_begin(work)
  tile <- work$tile
  job <- work$job
  grids <- tile_grids(work)
  responses <- grids$responses
  predictors <- grids$predictors
  rm(grids)
  valid <- valid_cell_mask(c(responses, predictors))
  fold_of <- tile_folds(valid, tile, job)
  n_radii <- length(job$radii)
  n_responses <- length(responses)
  per_response <- function() matrix(0, n_radii, n_responses)
  sums <- list(
    scored = numeric(n_radii), leverage = numeric(n_radii),
    rss = per_response(), deleted_sq = per_response(),
    deleted_abs = per_response(), cv_sq = per_response(),
    cv_abs = per_response(), cv_n = per_response()
  )
  own_last <- tile$row + tile$n_rows - 1
  for (i in seq_len(n_radii)) {
    radius <- job$radii[[i]]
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
    settings <- job$settings
    settings$radius <- radius
    fit <- fit_grids(y, x, settings, job$call, if_empty = "nan")
    # A tile with nothing of its own fitted (a hole, windows too empty)
    # keeps its sums at 0, as its cells add nothing to the whole's.
    if (any(!is.nan(fit$intercept[[1]]) & own)) {
      sums <- add_loo_sums(sums, i, fit, own, y, x, settings, job$call)
    }
    if (!is.null(fold_of)) {
      cv <- tile_cv_sums(y, x, crop(fold_of), own, job, settings)
      sums$cv_sq[i, ] <- cv$sq
      sums$cv_abs[i, ] <- cv$abs
      sums$cv_n[i, ] <- cv$n
    }
  }
  if (isTRUE(job$keep_folds)) {
    sums$folds <- fold_of
  }
  tile_end(work)
  sums
}

# The leave-one-out sums of radius `i` over the cells `own`, added to `sums`.
add_loo_sums <- function(sums, i, fit, own, responses, predictors, settings,
                         call) {
  design <- window_design(fit, responses, predictors, settings, call)
  design$fitted <- design$fitted & own
  loo <- scored_residuals(fit, design, responses, predictors)
  sums$scored[[i]] <- sum(loo$scored)
  sums$leverage[[i]] <- sum(loo$leverage)
  for (k in seq_along(responses)) {
    residual <- loo$residuals[[k]]
    deleted <- residual / (1 - loo$leverage)
    sums$rss[i, k] <- sum(residual^2)
    sums$deleted_sq[i, k] <- sum(deleted^2)
    sums$deleted_abs[i, k] <- sum(abs(deleted))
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
    block <- block_ids(valid, tile$first, job$block_size, ncol(valid))
    fold_of[valid] <- job$fold_of_block[match(block[valid], job$blocks)]
  } else {
    return(NULL)
  }
  fold_of
}

# Per response, the sums of squared and absolute prediction errors of the
# held-out cells of the tile's own rows, and their number, each predicted
# from the fit that held out its fold (every cell of the fold, halo
# included, masked in the responses). A held-out cell whose window has no
# fit is not scored.
tile_cv_sums <- function(responses, predictors, fold_of, own, job, settings) {
  n_responses <- length(responses)
  out <- list(
    sq = numeric(n_responses), abs = numeric(n_responses),
    n = numeric(n_responses)
  )
  for (k in seq_len(job$folds)) {
    held_out <- !is.na(fold_of) & fold_of == k
    scored_here <- held_out & own
    if (!any(scored_here)) {
      next
    }
    training <- lapply(responses, function(grid) {
      grid[held_out] <- NA
      grid
    })
    fit <- fit_grids(training, predictors, settings, job$call, if_empty = "nan")
    for (r in seq_len(n_responses)) {
      name <- names(responses)[[r]]
      prediction <- linear_predictor(
        fit$intercept[[name]][scored_here],
        lapply(fit$slope[[name]], function(slope) slope[scored_here]),
        lapply(predictors, function(grid) grid[scored_here])
      )
      error <- prediction - responses[[name]][scored_here]
      error <- error[!is.nan(error)]
      out$sq[[r]] <- out$sq[[r]] + sum(error^2)
      out$abs[[r]] <- out$abs[[r]] + sum(abs(error))
      out$n[[r]] <- out$n[[r]] + length(error)
    }
  }
  out
}

# Two tiles' sums added up; the fold numbers of a single tile kept as they
# came.
combine_radius_sums <- function(whole, partial, index = NULL) {
  if (is.null(whole)) {
    return(partial)
  }
  added <- setdiff(names(partial), "folds")
  whole[added] <- Map(`+`, whole[added], partial[added])
  whole
}

# The sums of every tile (see radius_sums_step()) as the table of
# select_radius(): per radius and response, the means of the leave-one-out
# residuals and of the held-out errors over the cells scored, and the
# shares of the `n_valid` valid cells scored.
radius_table <- function(sums, response_names, radii, n_valid, method) {
  do.call(rbind, lapply(seq_along(radii), function(i) {
    rows <- do.call(rbind, lapply(seq_along(response_names), function(k) {
      m <- sums$scored[[i]]
      enp <- sums$leverage[[i]]
      data.frame(
        response = response_names[[k]],
        rmse = sqrt(sums$deleted_sq[i, k] / m),
        mae = sums$deleted_abs[i, k] / m,
        scored = m / n_valid,
        enp = enp,
        aicc = aicc_score(sums$rss[i, k], m, enp),
        stringsAsFactors = FALSE
      )
    }))
    rows <- cbind(data.frame(radius = radii[[i]]), rows)
    if (method %in% c("blocks", "cells")) {
      rows <- cbind(rows, data.frame(
        cv_rmse = sqrt(sums$cv_sq[i, ] / sums$cv_n[i, ]),
        cv_mae = sums$cv_abs[i, ] / sums$cv_n[i, ],
        cv_scored = sums$cv_n[i, ] / n_valid
      ))
    }
    rows
  }))
}
