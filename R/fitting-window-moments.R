# window_moments(): exact window sums of any grids through the native routine; solve_cells(): small symmetric systems solved cell by cell.

# Sums of each grid of `grids` (a named list of numeric matrices of one
# shape) over every cell's square window of half-width `radius`, clipped at
# the edges, taken over the window's valid cells only, with `count`, the
# number of those cells. A cell is valid where `valid` is TRUE (by default:
# where every grid is finite); the others enter every sum as 0. Returns
# `list(sums = <named list of matrices>, count = <matrix>)`; a window
# without a valid cell has every sum exactly 0 and count 0, never NaN.
#
# The sums come from the routine's compensated summed-area tables rather
# than cumulative sums in R (which err by about 1e-12 of a grid's total
# where these err by about 1e-16 of the largest window sum). The routine
# fits each grid z, with holes set to 0 and the 0/1 valid mask as one more
# grid, on the single predictor s = (-1)^(row + column), with no residual
# degrees of freedom asked for. Every window of radius >= 1 holds two
# neighbouring cells, so s varies there, and every cell is finite, so the
# routine's n is the whole clipped window. A least-squares line passes
# through the means: mean(z) = b0 + b1 mean(s), hence
#
#   sum(z) = n b0 + b1 sum(s),
#
# and sum(s) over rows a..b and columns c..d is the product of
# sum((-1)^i, i = a..b) and sum((-1)^j, j = c..d), each 0 over an even run
# and (-1)^a (or (-1)^c) over an odd one: an exact integer in {-1, 0, 1}.
# The routine centres on the grids' means first, so large offsets (values
# near 1e8) cost no precision. The count comes back within rounding of a
# whole number and is rounded to it.
#
# At radius 0 (or on a grid of one cell) a window is its own cell, s does
# not vary, and the sums are the masked grids themselves.
#
# `tile_rows` runs the same through tiles of that many rows with a halo of
# `radius` (see window_moments_step()), as a raster too large for one
# pass would be; tiled and whole agree to rounding.
window_moments <- function(grids, radius, valid = NULL, n_threads = 1L,
                           tile_rows = NULL, call = rlang::caller_env()) {
  shape <- dim(grids[[1]])
  if (is.null(valid)) {
    valid <- valid_cell_mask(grids)
  }
  tile_rows <- tile_rows %||% shape[[1]]
  tiles <- tiles_plan(shape[[1]], shape[[2]], tile_rows, radius)
  parts <- run_tiles(
    tiles, "window_moments_step",
    layers = list(
      grids = grid_layer_sources(grids),
      valid = grid_layer_sources(list(valid = valid))
    ),
    job = list(radius = radius, n_threads = n_threads, call = call),
    combine = combine_by_index, init = list(), call = call, local = TRUE,
    progress = FALSE
  )
  if (length(parts) == 1) {
    return(parts[[1]])
  }
  bind_rows <- function(pick) do.call(rbind, lapply(parts, pick))
  list(
    sums = lapply(stats::setNames(seq_along(grids), names(grids)), function(k) {
      bind_rows(function(part) part$sums[[k]])
    }),
    count = bind_rows(function(part) part$count)
  )
}

# Step: the window moments of one tile's own rows, from the rows it reads
# (its own and a halo of the radius, so that every window of its own cells
# is whole). The checkerboard's parity follows the tile's own row numbers:
# any parity works as long as sum(s) is taken with the same one.
window_moments_step <- function(work) {
  job <- work$job
  tile <- work$tile
  grids <- lapply(work$layers$grids, tile_layer_grid, tile)
  valid <- tile_layer_grid(work$layers$valid$valid, tile)
  moments <- tile_window_moments(grids, valid, job$radius, job$n_threads,
                                 job$call)
  own_rows <- tile$row - tile$first + seq_len(tile$n_rows)
  list(
    sums = lapply(moments$sums, row_part, own_rows),
    count = row_part(moments$count, own_rows)
  )
}

tile_window_moments <- function(grids, valid, radius, n_threads, call) {
  shape <- dim(valid)
  masked <- lapply(grids, function(grid) {
    grid[!valid] <- 0
    grid
  })
  indicator <- valid * 1
  if (radius == 0 || prod(shape) == 1) {
    return(list(sums = masked, count = indicator))
  }
  rows <- seq_len(shape[[1]])
  cols <- seq_len(shape[[2]])
  checkerboard <- outer(rows, cols, function(i, j) 1 - 2 * ((i + j) %% 2))
  settings <- list(
    radius = radius, min_residual_df = 0L, min_variance = 0,
    n_threads = n_threads
  )
  fit <- fit_grids(
    c(unname(masked), list(indicator)), list(s = checkerboard), settings,
    call, tick = FALSE
  )
  n <- fit$n_valid
  s_sum <- outer(
    alternating_run_sums(rows, radius, shape[[1]]),
    alternating_run_sums(cols, radius, shape[[2]])
  )
  window_sum <- function(k) n * fit$intercept[[k]] + fit$slope[[k]][[1]] * s_sum
  count <- round(window_sum(length(grids) + 1L))
  empty <- count == 0
  sums <- lapply(seq_along(grids), function(k) {
    sum <- window_sum(k)
    sum[empty] <- 0
    sum
  })
  list(sums = stats::setNames(sums, names(grids)), count = count)
}

# sum((-1)^i) over each index's clipped run low..high along a side of `n`:
# 0 over an even number of terms, (-1)^low over an odd one.
alternating_run_sums <- function(index, radius, n) {
  radius <- radius_on_side(radius, n)
  low <- pmax(1L, index - radius)
  high <- pmin(n, index + radius)
  odd_run <- (high - low + 1L) %% 2L == 1L
  ifelse(odd_run, 1 - 2 * (low %% 2L), 0)
}

# Solves the symmetric system A beta = b of every cell at once. `a` is a
# p x p list of lists of grids (only a[[i]][[j]] with i <= j is read), `b`
# a list of right-hand sides, each a list of p grids; returns, for each
# right-hand side, the p grids of beta. By Gaussian elimination without
# pivoting on the system scaled to a unit diagonal (A_ij / sqrt(A_ii A_jj)),
# which for a positive semi-definite A leaves pivots 1 - R^2_j, the share of
# predictor j not explained by those before it. A cell is left NaN where a
# diagonal is not positive or a pivot falls to `tolerance` or below (the
# predictors are collinear there to rounding), or where any input is not
# finite: as the routine leaves a window it cannot solve.
solve_cells <- function(a, b, tolerance = 64 * length(a) *
                          .Machine$double.eps) {
  p <- length(a)
  upper <- function(i, j) if (i <= j) a[[i]][[j]] else a[[j]][[i]]
  diagonal <- lapply(seq_len(p), function(i) a[[i]][[i]])
  ok <- Reduce(`&`, lapply(diagonal, function(d) is.finite(d) & d > 0))
  scale <- lapply(diagonal, function(d) {
    s <- d * NaN
    s[ok] <- 1 / sqrt(d[ok])
    s
  })
  m <- lapply(seq_len(p), function(i) {
    lapply(seq_len(p), function(j) upper(i, j) * scale[[i]] * scale[[j]])
  })
  rhs <- lapply(b, function(bk) Map(`*`, bk, scale))
  for (k in seq_len(p)) {
    pivot <- m[[k]][[k]]
    ok <- ok & !is.na(pivot) & pivot > tolerance
    for (i in seq_len(p)[-seq_len(k)]) {
      factor <- m[[i]][[k]] / pivot
      for (j in seq_len(p)[-seq_len(k)]) {
        m[[i]][[j]] <- m[[i]][[j]] - factor * m[[k]][[j]]
      }
      rhs <- lapply(rhs, function(r) {
        r[[i]] <- r[[i]] - factor * r[[k]]
        r
      })
    }
  }
  lapply(rhs, function(r) {
    beta <- vector("list", p)
    for (i in rev(seq_len(p))) {
      value <- r[[i]]
      for (j in seq_len(p)[-seq_len(i)]) {
        value <- value - m[[i]][[j]] * beta[[j]]
      }
      beta[[i]] <- value / m[[i]][[i]]
    }
    lapply(seq_len(p), function(i) {
      value <- beta[[i]] * scale[[i]]
      value[!(ok & is.finite(value))] <- NaN
      value
    })
  })
}
