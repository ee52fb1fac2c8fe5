# Generator of argument sets for fuzzing the window regression; sourced by the
# fuzzing scripts. Case i is drawn from its own seed, so any case can be
# regenerated from its number alone.

methods::setClass("FuzzRecord", representation(values = "numeric"))
methods::setClass("FuzzGrid", contains = "matrix")

argument_names <- c(
  "responses", "predictors", "radius", "min_residual_df", "min_variance", "n_threads"
)

pick <- function(x) x[[sample.int(length(x), 1)]]

special_doubles <- c(
  NA, NaN, Inf, -Inf, 0, -0, 1e308, -1e308, 1e-308, 5e-324, .Machine$double.eps,
  2^53, -2^31, 2^31
)

cell_values <- function(n) {
  style <- sample.int(6, 1)
  values <- switch(style,
    rnorm(n),
    rnorm(n, mean = 1e9, sd = 1),
    round(runif(n, -3, 3)),
    rep(pick(list(0, 1, -2.5)), n),
    rnorm(n) * 10^sample(-300:300, n, replace = TRUE),
    sample(special_doubles, n, replace = TRUE)
  )
  holes <- runif(1) < 0.5
  if (holes && n > 0) {
    at <- sample.int(n, ceiling(n * runif(1)^3))
    values[at] <- sample(c(NA, NaN, Inf, -Inf), length(at), replace = TRUE)
  }
  values
}

# A grid of the given shape in any of the storage types R can hold one in.
typed_grid <- function(dims) {
  n <- prod(dims)
  values <- cell_values(n)
  type <- pick(c("double", "double", "double", "integer", "logical", "complex", "raw", "s4"))
  grid <- switch(type,
    double = values,
    integer = suppressWarnings(as.integer(values)),
    logical = as.logical(round(values) %% 2),
    complex = complex(real = values, imaginary = sample(c(0, 1), n, replace = TRUE)),
    raw = as.raw(sample(0:255, n, replace = TRUE)),
    s4 = values
  )
  dim(grid) <- dims
  if (type == "s4") grid <- methods::new("FuzzGrid", grid)
  grid
}

# Any R object at all: every type, lengths 0 to several, nested lists.
random_value <- function(depth = 0) {
  n <- pick(c(0, 1, 1, 2, 3, 5, 9))
  kind <- pick(c(
    "null", "logical", "integer", "double", "complex", "character", "raw",
    "list", "data.frame", "factor", "array", "s4", "externalptr", "environment",
    "function", "symbol", "call", "grid", "grid"
  ))
  switch(kind,
    null = NULL,
    logical = sample(c(TRUE, FALSE, NA), n, replace = TRUE),
    integer = sample(c(NA, -1L, 0L, 1L, 2L, .Machine$integer.max, -.Machine$integer.max), n, replace = TRUE),
    double = sample(special_doubles, n, replace = TRUE),
    complex = complex(real = cell_values(n), imaginary = cell_values(n)),
    character = sample(c("a", "", NA, "1", "NaN", "3"), n, replace = TRUE),
    raw = as.raw(sample(0:255, n, replace = TRUE)),
    list = if (depth < 2) lapply(seq_len(n), function(i) random_value(depth + 1)) else list(),
    data.frame = as.data.frame(matrix(cell_values(6), 3, 2)),
    factor = {
      f <- factor(sample(letters[1:3], 4, replace = TRUE))
      if (runif(1) < 0.5) dim(f) <- c(2L, 2L)
      f
    },
    array = {
      dims <- sample(0:3, sample.int(4, 1), replace = TRUE)
      array(cell_values(prod(dims)), dim = dims)
    },
    s4 = methods::new("FuzzRecord", values = cell_values(n)),
    externalptr = methods::new("externalptr"),
    environment = pick(list(new.env(), globalenv(), emptyenv(), list2env(list(a = matrix(1, 2, 2))))),
    "function" = pick(list(sum, function(x) x, identity)),
    symbol = as.name("x"),
    call = quote(f(x, 1)),
    grid = typed_grid(sample(0:4, 2, replace = TRUE))
  )
}

scalar_candidates <- list(
  0L, 1L, 2L, 3L, -1L, 1, 2.5, -0.5, NA, NA_integer_, NA_real_, NaN, Inf, -Inf,
  1e10, -1e10, .Machine$integer.max, -.Machine$integer.max, 2^31, 1e308, "2", "a",
  TRUE, FALSE, 2 + 0i, as.raw(1), NULL, integer(0), c(1, 2), list(1), 1e-300
)

plausible_scalar <- function(usual) {
  if (runif(1) < 0.85) pick(usual) else pick(scalar_candidates)
}

# Grids that mostly share one shape, with now and then a mismatched, empty or
# wrongly-ranked one; lists from empty to long.
grid_list <- function(dims, long) {
  n <- if (long) sample(10:120, 1) else pick(c(0, 1, 1, 1, 1, 1, 1, 2, 2, 2, 3, 3, 4, 5))
  lapply(seq_len(n), function(i) {
    roll <- runif(1)
    if (roll < 0.015) {
      typed_grid(pmax(dims + sample(c(-1L, 1L), 2, replace = TRUE) * sample(0:1, 2, replace = TRUE), 0L))
    } else if (roll < 0.025) {
      random_value()
    } else if (roll < 0.03) {
      array(cell_values(prod(dims)), dim = c(dims, 1L))
    } else {
      typed_grid(dims)
    }
  })
}

wrap_list <- function(grids) {
  roll <- runif(1)
  if (roll < 0.05 && length(grids) > 0) {
    grids[[1]]
  } else if (roll < 0.08) {
    list2env(stats::setNames(grids, sprintf("g%d", seq_along(grids))), envir = new.env())
  } else if (roll < 0.12 && length(grids) > 0) {
    stats::setNames(grids, sprintf("layer%d", seq_along(grids)))
  } else {
    grids
  }
}

generate_case <- function(i, seed) {
  set.seed(seed + i)
  if (runif(1) < 0.1) {
    args <- lapply(argument_names, function(name) random_value())
  } else {
    long <- runif(1) < 0.05
    max_side <- if (long) 3L else 12L
    dims <- sample(0:max_side, 2, replace = TRUE)
    if (runif(1) < 0.8) dims <- pmax(dims, 1L)
    args <- list(
      wrap_list(grid_list(dims, long = long && runif(1) < 0.3)),
      wrap_list(grid_list(dims, long = long)),
      plausible_scalar(list(0L, 1L, 2L, 3L, 5L, 1e6)),
      plausible_scalar(list(0L, 1L, 2L, -1L, -100L)),
      plausible_scalar(list(0, 0, 1e-6, 0.5, 1e10)),
      plausible_scalar(list(1L, 2L, 2L, 0L))
    )
  }
  names(args) <- argument_names
  # Now and then an argument left out altogether.
  if (runif(1) < 0.02) args[[sample.int(length(args), 1)]] <- NULL
  args
}
