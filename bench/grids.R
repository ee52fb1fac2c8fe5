# Test data and the footprint the design states, shared by the benchmark scripts.

# Random predictors, responses that depend on them linearly plus noise and a
# gentle trend, and about 0.5% of cells missing in the first response and in
# the first predictor, so that NA removal matters.
make_grids <- function(n_rows, n_cols, p, m, na_share = 0.005, seed = 6L) {
  set.seed(seed)
  n <- n_rows * n_cols
  x <- lapply(seq_len(p), function(j) matrix(rnorm(n), n_rows, n_cols))
  trend <- rep(seq_len(n_rows) / n_rows, times = n_cols)
  y <- lapply(seq_len(m), function(r) {
    v <- 1 + r * trend + rnorm(n)
    for (j in seq_len(p)) {
      v <- v + (-1)^j * j / r * x[[j]]
    }
    matrix(v, n_rows, n_cols)
  })
  y[[1]][sample.int(n, round(na_share * n))] <- NA
  x[[1]][sample.int(n, round(na_share * n))] <- NA
  list(y = y, x = x)
}

# Bytes the design states for one call: the compensated images, the native
# copies of the input grids and the output grids.
stated_footprint <- function(n_rows, n_cols, p, m) {
  n_images <- 1 + p + p * (p + 1) / 2 + m * (p + 2)
  images <- 16 * n_images * (n_rows + 1) * (n_cols + 1)
  inputs <- 8 * (p + m) * n_rows * n_cols
  outputs <- 8 * (m * (p + 3) + 1) * n_rows * n_cols
  images + inputs + outputs
}
