# window_sums(): sums of a grid over every cell's square window, from cumulative sums.

# Sums of `grid` over the square window of half-width `radius` around every
# cell, clipped at the edges, by differences of cumulative sums.
window_sums <- function(grid, radius) {
  n_rows <- nrow(grid)
  n_cols <- ncol(grid)
  cumulative <- matrix(0, n_rows + 1, n_cols + 1)
  by_column <- apply(grid, 2, cumsum)
  dim(by_column) <- dim(grid)
  by_both <- t(apply(by_column, 1, cumsum))
  dim(by_both) <- dim(grid)
  cumulative[-1, -1] <- by_both
  row_radius <- radius_on_side(radius, n_rows)
  col_radius <- radius_on_side(radius, n_cols)
  row_low <- pmax(1, seq_len(n_rows) - row_radius)
  row_high <- pmin(n_rows, seq_len(n_rows) + row_radius) + 1
  col_low <- pmax(1, seq_len(n_cols) - col_radius)
  col_high <- pmin(n_cols, seq_len(n_cols) + col_radius) + 1
  rows <- cumulative[row_high, , drop = FALSE] -
    cumulative[row_low, , drop = FALSE]
  rows[, col_high, drop = FALSE] - rows[, col_low, drop = FALSE]
}
