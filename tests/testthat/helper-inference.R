# An independent oracle for slope inference: summary(lm()) on one window.

# The window's valid cells as a data frame with columns y1.., x1.., or NULL
# when the package's rules give the cell no fit with a residual degree of
# freedom (too few cells or a design too ill-conditioned for a tight check).
window_frame <- function(grids, i, c, radius, min_residual_df = 1) {
  rows <- window_index(i, nrow(grids$responses[[1]]), radius)
  cols <- window_index(c, ncol(grids$responses[[1]]), radius)
  take <- function(g) as.vector(g[rows, cols])
  frame <- data.frame(
    lapply(stats::setNames(grids$responses, paste0("y", seq_along(grids$responses))), take),
    lapply(stats::setNames(grids$predictors, paste0("x", seq_along(grids$predictors))), take)
  )
  frame <- frame[rowSums(!is.finite(as.matrix(frame))) == 0, , drop = FALSE]
  p <- length(grids$predictors)
  if (nrow(frame) < p + 1 + max(min_residual_df, 1)) {
    return(NULL)
  }
  design <- cbind(1, as.matrix(frame[paste0("x", seq_len(p))]))
  if (qr(design)$rank < p + 1 || kappa(design, exact = TRUE) >= 1e6) {
    return(NULL)
  }
  frame
}

# summary(lm()) of response k in the frame: rows are the predictors, columns
# the standard error, t-value and p-value.
lm_slope_table <- function(frame, k, p) {
  model <- stats::lm(
    stats::reformulate(paste0("x", seq_len(p)), paste0("y", k)),
    data = frame
  )
  stats::coef(summary(model))[-1, 2:4, drop = FALSE]
}

# 1 / (1 - R^2) of predictor j on the others, by lm(); 1 with one predictor.
lm_vif <- function(frame, j, p) {
  if (p == 1) {
    return(1)
  }
  others <- paste0("x", setdiff(seq_len(p), j))
  r_squared <- summary(stats::lm(
    stats::reformulate(others, paste0("x", j)),
    data = frame
  ))$r.squared
  1 / (1 - r_squared)
}

# A fit of named grids with inference, as window_regression() returns it.
inference_fit <- function(grids, radius, ...) {
  responses <- stats::setNames(grids$responses, paste0("y", seq_along(grids$responses)))
  predictors <- stats::setNames(grids$predictors, paste0("x", seq_along(grids$predictors)))
  window_regression(responses, predictors,
    radius = radius, inference = TRUE, n_threads = 1, ...
  )
}

# Cells to check: every cell on the grid's edge (where windows are clipped)
# and `n_interior` random cells inside, as (row, column) pairs.
edge_and_random_cells <- function(n_rows, n_cols, n_interior, seed) {
  all <- expand.grid(row = seq_len(n_rows), col = seq_len(n_cols))
  edge <- all$row %in% c(1, n_rows) | all$col %in% c(1, n_cols)
  interior <- which(!edge)
  chosen <- withr::with_seed(seed, interior[sample.int(
    length(interior), min(n_interior, length(interior))
  )])
  keep <- all[c(which(edge), chosen), ]
  Map(c, keep$row, keep$col)
}
