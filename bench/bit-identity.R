# Guards performance work on the engine: saves the full results of a set of
# calls from one build, then checks that another build returns them bit for bit.
#
#   R_LIBS=<library of the reference build> Rscript bench/bit-identity.R save FILE
#   R_LIBS=<library of the changed build>   Rscript bench/bit-identity.R compare FILE [THREADS]
#
# THREADS, a comma-separated list of thread counts such as 1,2,8,14, runs
# every call of the comparison once at each of them in place of the count
# the call names (results do not depend on it), so that blocks dealt to
# large teams are checked against the saved results too.
#
# The calls cover several grid shapes (including more than one block of 256
# rows), 1 to 4 predictors, 1 to 3 responses, scattered NaN, NA and Inf,
# radius 0 up to beyond the grid, min_variance > 0, negative and positive
# min_residual_df, collinear and constant windows, perfect fits, large offsets,
# and 1 and 2 threads.

args <- commandArgs(trailingOnly = TRUE)
if (!length(args) %in% 2:3 || !args[[1]] %in% c("save", "compare") ||
  (length(args) == 3 && args[[1]] != "compare")) {
  stop("usage: Rscript bench/bit-identity.R save FILE | compare FILE [THREADS]",
       call. = FALSE)
}
mode <- args[[1]]
path <- args[[2]]
thread_counts <- if (length(args) == 3) {
  as.integer(strsplit(args[[3]], ",", fixed = TRUE)[[1]])
} else {
  NA_integer_
}
if (anyNA(thread_counts) && length(args) == 3) {
  stop("THREADS must be whole numbers separated by commas", call. = FALSE)
}

source(file.path(
  dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))),
  "..", "tools", "native-call.R"
))

random_grid <- function(n_rows, n_cols, na_share = 0, offset = 0, scale = 1) {
  g <- matrix(offset + scale * rnorm(n_rows * n_cols), n_rows, n_cols)
  holes <- runif(n_rows * n_cols) < na_share
  g[holes] <- sample(c(NaN, NA, Inf, -Inf), sum(holes), replace = TRUE)
  g
}

# Predictors that are collinear in the left half of the grid, constant in a
# band of rows, and responses that are an exact linear function in one corner.
awkward_grids <- function(n_rows, n_cols, p, m) {
  x <- lapply(seq_len(p), function(j) random_grid(n_rows, n_cols))
  left <- seq_len(n_cols %/% 2)
  if (p >= 2) {
    x[[2]][, left] <- 2 * x[[1]][, left] + 1
  }
  x[[1]][seq_len(min(3, n_rows)), ] <- 5
  y <- lapply(seq_len(m), function(r) random_grid(n_rows, n_cols))
  corner <- seq_len(min(6, n_rows))
  corner_cols <- seq_len(min(6, n_cols))
  y[[1]][corner, corner_cols] <- 3 - 0.5 * x[[1]][corner, corner_cols]
  list(y = y, x = x)
}

cases <- list()
# Settings a case leaves out take these values.
add_case <- function(label, y, x, radius, min_residual_df = 0L,
                     min_variance = 0, n_threads = 1L) {
  cases[[label]] <<- list(y = y, x = x, args = list(
    radius = as.integer(radius), min_residual_df = min_residual_df,
    min_variance = min_variance, n_threads = n_threads
  ))
}

set.seed(20261216)
shapes <- list(c(1, 1), c(1, 7), c(7, 1), c(5, 5), c(13, 9), c(40, 31), c(300, 23))
for (shape in shapes) {
  for (p in 1:4) {
    for (m in 1:3) {
      for (na_share in c(0, 0.1, 0.4)) {
        y <- lapply(seq_len(m), function(r) random_grid(shape[1], shape[2], na_share))
        x <- lapply(seq_len(p), function(j) random_grid(shape[1], shape[2], na_share))
        for (radius in c(0, 1, 2, 5, 50)) {
          label <- sprintf("shape=%dx%d p=%d m=%d na=%.1f radius=%d",
                           shape[1], shape[2], p, m, na_share, radius)
          add_case(label, y, x, radius = radius)
        }
        label <- sprintf("shape=%dx%d p=%d m=%d na=%.1f radius=3 df=-5",
                         shape[1], shape[2], p, m, na_share)
        add_case(label, y, x, radius = 3, min_residual_df = -5L)
        label <- sprintf("shape=%dx%d p=%d m=%d na=%.1f radius=2 df=3 var=0.5",
                         shape[1], shape[2], p, m, na_share)
        add_case(label, y, x, radius = 2, min_residual_df = 3L, min_variance = 0.5)
      }
    }
  }
}

for (p in 1:4) {
  for (m in 1:3) {
    g <- awkward_grids(37, 29, p, m)
    for (radius in c(0, 1, 3, 1000)) {
      for (min_variance in c(0, 1e-3, 0.9)) {
        label <- sprintf("awkward p=%d m=%d radius=%d var=%g", p, m, radius, min_variance)
        add_case(label, g$y, g$x, radius = radius, min_variance = min_variance)
      }
    }
  }
}

for (p in 1:4) {
  y <- list(random_grid(290, 70, 0.05, offset = 1e6, scale = 1e-3))
  x <- lapply(seq_len(p), function(j) random_grid(290, 70, 0.05, offset = -3e4))
  for (radius in c(1, 4, 12)) {
    for (n_threads in 1:2) {
      label <- sprintf("offset p=%d radius=%d threads=%d", p, radius, n_threads)
      add_case(label, y, x, radius = radius, n_threads = n_threads)
    }
  }
}

y <- list(matrix(as.integer(round(10 * rnorm(600))), 30, 20))
x <- list(matrix(rnorm(600) > 0, 30, 20), matrix(rnorm(600), 30, 20))
add_case("integer and logical grids", y, x, radius = 2)

# A call that fails (a tiny grid without any finite cell) keeps its message.
run_cases <- function(n_threads) {
  lapply(cases, function(cs) {
    if (!is.na(n_threads)) {
      cs$args$n_threads <- n_threads
    }
    tryCatch(
      do.call(native_call, c(list(cs$y, cs$x), cs$args)),
      error = conditionMessage
    )
  })
}

if (mode == "save") {
  results <- run_cases(NA_integer_)
  saveRDS(results, path)
  cat(sprintf("saved the results of %d calls to %s\n", length(results), path))
} else {
  reference <- readRDS(path)
  failed <- FALSE
  for (n_threads in thread_counts) {
    results <- run_cases(n_threads)
    stopifnot(identical(names(reference), names(results)))
    # num.eq = FALSE compares doubles bit for bit: -0 differs from +0, and NaN
    # payloads count.
    same <- mapply(identical, reference, results, MoreArgs = list(num.eq = FALSE))
    differ <- names(results)[!same]
    threads <- if (is.na(n_threads)) "the threads each call names" else
      sprintf("%d threads", n_threads)
    if (length(differ) > 0) {
      cat("at ", threads, " results differ in:\n",
          paste(" ", differ, collapse = "\n"), "\n", sep = "")
      failed <- TRUE
    } else {
      cat(sprintf("all %d calls bit-identical to %s at %s\n", length(results), path, threads))
    }
  }
  if (failed) {
    quit(status = 1)
  }
}
