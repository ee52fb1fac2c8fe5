# Window sums over the valid cells of a grid, from summed-area tables built in R.
#
# The native routine returns regression statistics, not window sums, and is
# the package's only native entry, so the through-origin steps of multiscale
# backfitting take their sums from summed-area tables made here with
# vectorised base R. A table depends on the field only, not on the radius:
# one table per field serves every candidate radius with four look-ups per
# cell. The code is single-threaded.
#
# Accuracy: a field is centred on its mean over the valid cells before its
# table is built, and the count of valid cells times that mean is added back
# to each window sum. The table's entries then grow with the field's
# departures from its mean rather than with the mean itself, which keeps the
# cancellation of the four-corner difference small (relative errors near
# 1e-12 on grids of a million cells, far below any convergence tolerance).
# The prefix sums run along whole rows and columns in turn, never across the
# end of a column into the next one. Counts of valid cells are whole numbers
# below 2^53, so they are exact, and a window with no valid cell gets a sum
# of exactly 0 rather than the rounding residue of its corners.

# Rows (or columns) of the padded table that bound the windows of radius
# `radius` along a side of `n` cells: the window of cell i covers cells
# `lo + 1` to `hi - 1` of the table's numbering, clipped at the edges.
window_bounds <- function(n, radius) {
  cells <- seq_len(n)
  radius <- radius_on_side(radius, n)
  list(
    hi = pmin(cells + radius, n) + 1L,
    lo = pmax(cells - radius - 1L, 0L) + 1L
  )
}

# The summed-area table of a matrix, with a leading row and column of zeros:
# entry (i + 1, c + 1) is the sum of values[1:i, 1:c].
summed_area_table <- function(values) {
  n_rows <- nrow(values)
  n_cols <- ncol(values)
  table <- matrix(0, n_rows + 1L, n_cols + 1L)
  table[-1L, -1L] <- values
  # A loop over rows, then columns, of whole-vector additions: faster than
  # apply() and exact in its order of summation, unlike a cumsum() over the
  # whole matrix corrected column by column.
  for (i in seq_len(n_rows) + 1L) {
    table[i, ] <- table[i, ] + table[i - 1L, ]
  }
  for (c in seq_len(n_cols) + 1L) {
    table[, c] <- table[, c] + table[, c - 1L]
  }
  table
}

# The window sums of every cell from a table and the bounds of one radius.
box_sums <- function(table, frame) {
  across_rows <- table[frame$rows$hi, , drop = FALSE] -
    table[frame$rows$lo, , drop = FALSE]
  across_rows[, frame$cols$hi, drop = FALSE] -
    across_rows[, frame$cols$lo, drop = FALSE]
}

# What every window sum of one radius shares: the bounds and the count of
# valid cells per window, from the table of the valid cells (`valid_table`,
# the summed-area table of `valid + 0`, made once for every radius).
radius_frame <- function(valid, radius,
                         valid_table = summed_area_table(valid + 0)) {
  frame <- list(
    radius = radius,
    rows = window_bounds(nrow(valid), radius),
    cols = window_bounds(ncol(valid), radius)
  )
  frame$count <- box_sums(valid_table, frame)
  frame$empty <- frame$count == 0
  frame
}

# The table of a field centred on its mean over the valid cells, with 0 at
# cells that are not valid, whatever the field holds there.
centred_table <- function(field, valid) {
  mean_valid <- mean(field[valid])
  centred <- field - mean_valid
  centred[!valid] <- 0
  list(table = summed_area_table(centred), mean = mean_valid)
}

# Window sums of a field over valid cells, from its centred table.
window_sum <- function(centred, frame) {
  sums <- box_sums(centred$table, frame) + frame$count * centred$mean
  sums[frame$empty] <- 0
  sums
}
