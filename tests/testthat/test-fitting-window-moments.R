# Window sums through the native routine against brute force, tiled against whole, and the per-cell solver against solve().

window_moments <- quillmar:::window_moments
solve_cells <- quillmar:::solve_cells

# Sums of `grid` over each clipped window of `radius`, cells where `valid`
# is FALSE left out, one window at a time.
brute_window_sums <- function(grid, valid, radius) {
  grid[!valid] <- 0
  n_rows <- nrow(grid)
  n_cols <- ncol(grid)
  out <- grid
  for (i in seq_len(n_rows)) {
    for (j in seq_len(n_cols)) {
      rows <- max(1, i - radius):min(n_rows, i + radius)
      cols <- max(1, j - radius):min(n_cols, j + radius)
      out[i, j] <- sum(grid[rows, cols])
    }
  }
  out
}

moment_grids <- function(n_rows, n_cols, offset, holes, seed) {
  withr::local_seed(seed)
  n <- n_rows * n_cols
  near <- matrix(offset + stats::rnorm(n, sd = 1e3), n_rows, n_cols)
  small <- matrix(stats::rnorm(n), n_rows, n_cols)
  near[sample.int(n, round(holes * n))] <- NA
  small[sample.int(n, round(holes * n))] <- NaN
  list(near = near, small = small)
}

test_that("window sums and counts equal brute force at every radius", {
  cases <- expand.grid(
    radius = c(0:5, 14), shape = c("13x11", "1x9", "6x1"),
    offset = c(0, 1e8), holes = c(0, 0.2), stringsAsFactors = FALSE
  )
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- paste(names(cs), cs, sep = "=", collapse = " ")
    shape <- as.integer(strsplit(cs$shape, "x")[[1]])
    grids <- moment_grids(shape[[1]], shape[[2]], cs$offset, cs$holes, k)
    valid <- is.finite(grids$near) & is.finite(grids$small)
    moments <- window_moments(grids, cs$radius)
    expect_identical(
      moments$count, brute_window_sums(valid * 1, valid, cs$radius),
      info = label
    )
    for (name in names(grids)) {
      expected <- brute_window_sums(grids[[name]], valid, cs$radius)
      # Measured against the largest window sum of magnitudes: a sum that
      # cancels to near 0 still carries the rounding of its terms.
      largest <- max(brute_window_sums(abs(grids[[name]]), valid, cs$radius))
      expect_lte(max(abs(moments$sums[[name]] - expected)), 1e-15 * largest,
        label = paste(label, name)
      )
      # A window without a valid cell sums to exactly 0.
      expect_true(all(moments$sums[[name]][moments$count == 0] == 0),
        info = label
      )
    }
  }
})

test_that("a window of one valid cell gives that cell, an empty one 0", {
  grid <- matrix(c(
    NA, NA, NA, NA,
    NA, 7e7, NA, NA,
    NA, NA, NA, NA,
    NA, NA, NA, -3
  ), 4, 4, byrow = TRUE)
  moments <- window_moments(list(g = grid), 1)
  expect_identical(moments$count, brute_window_sums(
    is.finite(grid) * 1, is.finite(grid), 1
  ))
  expect_equal(moments$sums$g[1, 1], 7e7, tolerance = 1e-15)
  expect_equal(moments$sums$g[4, 4], -3, tolerance = 1e-15)
  expect_identical(moments$sums$g[1, 4], 0)
  expect_false(anyNA(moments$sums$g))
})

test_that("a given valid mask decides which cells count", {
  grids <- moment_grids(8, 7, 0, 0, 3)
  valid <- matrix(TRUE, 8, 7)
  valid[2:3, 4:6] <- FALSE
  moments <- window_moments(grids, 2, valid = valid)
  expect_identical(moments$count, brute_window_sums(valid * 1, valid, 2))
  expect_equal(moments$sums$small, brute_window_sums(grids$small, valid, 2),
    tolerance = 1e-14
  )
})

test_that("tiled window sums equal the whole", {
  cases <- expand.grid(radius = 0:3, tile_rows = c(1, 4, 7))
  grids <- moment_grids(17, 9, 1e8, 0.15, 11)
  for (k in seq_len(nrow(cases))) {
    cs <- cases[k, ]
    label <- paste(names(cs), cs, sep = "=", collapse = " ")
    whole <- window_moments(grids, cs$radius, n_threads = 2)
    tiled <- window_moments(grids, cs$radius, tile_rows = cs$tile_rows)
    expect_identical(tiled$count, whole$count, info = label)
    for (name in names(grids)) {
      largest <- max(abs(whole$sums[[name]]))
      expect_lte(max(abs(tiled$sums[[name]] - whole$sums[[name]])),
        1e-15 * largest, label = paste(label, name)
      )
    }
  }
})

test_that("the per-cell solver equals solve() and leaves singular cells NaN", {
  withr::local_seed(4)
  p <- 3
  n_cells <- 12
  # One random positive definite system per cell; cell 5 singular (a row
  # the sum of two others), cell 9 collinear to rounding, cell 11 NaN.
  systems <- lapply(seq_len(n_cells), function(cell) {
    x <- matrix(stats::rnorm(8 * p), 8, p)
    if (cell == 5) x[, 3] <- x[, 1] + x[, 2]
    if (cell == 9) x[, 2] <- x[, 1] * (1 + 1e-15)
    list(a = crossprod(x), b = stats::rnorm(p))
  })
  systems[[11]]$a[2, 2] <- NaN
  as_grids <- function(value) {
    lapply(seq_len(p), function(i) {
      lapply(seq_len(p), function(j) {
        matrix(vapply(systems, function(s) value(s)[i, j], 0), 3, 4)
      })
    })
  }
  a <- as_grids(function(s) s$a)
  b <- lapply(seq_len(p), function(i) {
    matrix(vapply(systems, function(s) s$b[[i]], 0), 3, 4)
  })
  beta <- solve_cells(a, list(b))[[1]]
  for (cell in seq_len(n_cells)) {
    got <- vapply(beta, function(grid) grid[[cell]], 0)
    if (cell %in% c(5, 9, 11)) {
      expect_true(all(is.nan(got)), info = paste("cell", cell))
    } else {
      expect_equal(got, solve(systems[[cell]]$a, systems[[cell]]$b),
        tolerance = 1e-12, info = paste("cell", cell)
      )
    }
  }
})
