# The blocks of select_radius(method = "blocks"): layout, groups, and the sizes the smallest radius can score.

# The first cells of the blocks along one side of `n` cells: blocks of
# `size` cells, but half a block (rounded up) at the start, and the rest
# split in two where more than half a block is left at the end. A cell of a
# block at the grid's edge has training cells on one side only; a half
# block keeps it as close to them as the middle cell of a whole block is.
block_starts <- function(n, size) {
  half <- ceiling(size / 2)
  if (n <= half) {
    return(1)
  }
  starts <- c(1, seq(1 + half, n, by = size))
  left <- n - starts[[length(starts)]] + 1
  if (left > half) {
    starts <- c(starts, starts[[length(starts)]] + ceiling(left / 2))
  }
  starts
}

# The blocks of a grid of `shape` with side `size`: the first rows and
# columns of the blocks (see block_starts()), and how far apart blocks held
# out together lie for the window of `radius` (see block_spacing()).
block_layout <- function(shape, size, radius) {
  layout <- list(
    size = as.integer(size),
    rows = block_starts(shape[[1]], size),
    cols = block_starts(shape[[2]], size)
  )
  layout$spacing <- block_spacing(layout, shape, radius)
  layout
}

# Block numbers, row-major from the north-west corner, of the cells of
# `valid`, whose first row is the raster's row `first`.
block_ids <- function(valid, first, layout) {
  block_row <- findInterval(seq_len(nrow(valid)) + first - 1, layout$rows)
  block_col <- findInterval(seq_len(ncol(valid)), layout$cols)
  (rep(block_row, ncol(valid)) - 1) * length(layout$cols) +
    rep(block_col, each = nrow(valid))
}

# The group of every cell's block: blocks `layout$spacing` apart in each
# direction share a group, so that two blocks of one group never lie
# within the smallest radius of each other (see block_spacing()).
block_groups <- function(valid, first, layout) {
  spacing <- layout$spacing
  block_row <- findInterval(seq_len(nrow(valid)) + first - 1, layout$rows)
  block_col <- findInterval(seq_len(ncol(valid)), layout$cols)
  ((rep(block_row, ncol(valid)) - 1) %% spacing) * spacing +
    (rep(block_col, each = nrow(valid)) - 1) %% spacing + 1
}

# How many blocks apart, in each direction, blocks held out together must
# lie for the window of `radius` around a cell of one never to reach
# another: the blocks between them (never those at the grid's edges) must
# span `radius` cells.
block_spacing <- function(layout, shape, radius) {
  between <- c(
    block_sides(layout$rows, shape[[1]]), block_sides(layout$cols, shape[[2]])
  )
  if (length(between) == 0) {
    return(2L)
  }
  as.integer(1 + max(1, ceiling(radius / min(between))))
}

# The sides of the blocks along one side of `n` cells but the first and
# the last.
block_sides <- function(starts, n) {
  sides <- diff(c(starts, n + 1))
  sides[-c(1, length(sides))]
}

# The valid cells a fit needs: the predictors and the intercept, and the
# residual degrees of freedom asked for.
cells_needed <- function(n_predictors, settings) {
  n_predictors + 1 + settings$min_residual_df
}

# The smallest radius whose window, on a grid of `shape`, can hold the
# `needed` cells of a fit.
smallest_fitting_radius <- function(needed, shape) {
  radius <- max(0, ceiling((sqrt(needed) - 1) / 2))
  while (prod(pmin(2 * radius + 1, shape)) < needed &&
    2 * radius + 1 < max(shape)) {
    radius <- radius + 1
  }
  radius
}

# The largest block side for which the window of `radius` around any cell
# of a block, away from the grid's edges, keeps `needed` cells outside the
# block: the window's (2 radius + 1)^2 cells less the block's side squared
# (at most) must leave them. 0 where no block, not even a single cell, can
# be held out.
largest_block_size <- function(radius, needed) {
  room <- (2 * radius + 1)^2 - needed
  if (room < 1) 0L else as.integer(min(2 * radius, floor(sqrt(room))))
}

# The smallest radius under which every cell of a block of side `size` can
# be predicted from cells outside its block (see largest_block_size()).
smallest_radius_for_blocks <- function(size, needed) {
  radius <- max(ceiling(size / 2), ceiling((sqrt(needed + size^2) - 1) / 2))
  while (largest_block_size(radius, needed) < size) {
    radius <- radius + 1
  }
  radius
}

# The blocks of a blocked cross-validation on a grid of `shape`, from the
# data and the model alone, never from the radii tried: were they sized for
# the smallest radius tried, as they once were, leaving radius 1 out of
# `radii` would grow the blocks and move the best radius with them. The
# default side is the largest that `fitting` (the smallest radius that can
# fit `needed` cells on this grid) can score; a `block_size` given is
# checked against the smallest radius tried that can fit (see
# checked_block_size()). The blocks held out together are spaced for the
# smallest radius that can score blocks of that side (`reference`), also
# fixed by the side and the model, so that a radius's folds and fits are
# the same whichever other radii are tried. `given` says whose side it is.
radius_blocks <- function(block_size, radii, fitting, needed, shape, call) {
  size <- if (is.null(block_size)) {
    max(1L, largest_block_size(fitting, needed))
  } else {
    smallest <- radii[radii >= fitting]
    smallest <- if (length(smallest) > 0) min(smallest) else max(radii)
    checked_block_size(block_size, smallest, needed, call)
  }
  reference <- max(fitting, smallest_radius_for_blocks(size, needed))
  layout <- block_layout(shape, size, reference)
  layout$reference <- as.integer(reference)
  layout$fitting <- as.integer(fitting)
  layout$given <- !is.null(block_size)
  layout
}

# A `block_size` given for a blocked cross-validation: kept when the
# smallest radius tried that can fit (`smallest`) can score it, refused
# with class `quillmar_error_block_size` otherwise.
checked_block_size <- function(block_size, smallest, needed, call) {
  largest <- largest_block_size(smallest, needed)
  if (block_size > largest) {
    allowed <- smallest_radius_for_blocks(block_size, needed)
    abort_argument(
      sprintf(
        "`block_size` = %d holds out cells whose windows keep fewer than the %d cells a fit needs outside their block below radius %d: the smallest radius it allows is %d, and `radii` tries %d. %s",
        block_size, needed, allowed, allowed, smallest,
        if (largest > 0) {
          sprintf(
            "Give a `block_size` of at most %d (or `NULL`, the default), or radii of at least %d.",
            largest, allowed
          )
        } else {
          sprintf("Give radii of at least %d.", allowed)
        }
      ),
      call, class = "quillmar_error_block_size"
    )
  }
  block_size
}
