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
# windows where a response or a predictor holds one value among grids of
# other values, and 1 and 2 threads.
#
# A call that differs is taken apart output by output: the number of cells
# that changed in each, and whether each changed cell's window holds a single
# value of a response (where only that response's r-squared, now NaN, and
# residual standard deviation, now 0 or NaN, may change) or of a predictor
# (where the cell may lose its fit). Those are the windows whose results
# were rounding, and whose change is reported but passes; a change anywhere
# else fails. Calls the script has and the saved file lacks (the file is
# older than the script) are named and skipped; a call the file has and the
# script lacks fails.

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
if (length(args) == 3 && anyNA(thread_counts)) {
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

# Patches where a response or a predictor holds one value, inside noise, and
# the same grids framed by far cells of very different values, which move the
# grid means (and the tables' prefix sums) but not the patches' windows.
flat_grids <- function(p, m, frame) {
  n_rows <- 24
  n_cols <- 21
  x <- lapply(seq_len(p), function(j) random_grid(n_rows, n_cols, 0.05))
  y <- lapply(seq_len(m), function(r) random_grid(n_rows, n_cols, 0.05))
  y[[1]][3:9, 4:12] <- 0.1 * 3
  if (m >= 2) y[[m]][14:22, 2:8] <- 17.3
  x[[1]][15:20, 12:19] <- -2.7
  if (frame) {
    framed <- function(g, value) {
      out <- matrix(value + rnorm((n_rows + 20) * (n_cols + 20)),
                    n_rows + 20, n_cols + 20)
      out[10 + seq_len(n_rows), 10 + seq_len(n_cols)] <- g
      out
    }
    x <- lapply(x, framed, value = -4e3)
    y <- lapply(y, framed, value = 9e5)
  }
  list(y = y, x = x)
}
for (p in 1:3) {
  for (m in 1:2) {
    for (frame in c(FALSE, TRUE)) {
      g <- flat_grids(p, m, frame)
      for (radius in 1:2) {
        for (min_variance in c(0, -1)) {
          label <- sprintf("flat p=%d m=%d frame=%s radius=%d var=%g",
                           p, m, frame, radius, min_variance)
          add_case(label, g$y, g$x, radius = radius, min_variance = min_variance)
        }
      }
    }
  }
}

# A call that fails (a tiny grid without any finite cell) keeps its message.
# With `n_threads` (not NA) every call runs on that many threads.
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

# Cells where bits differ, NaN payloads aside (identical() on the whole call
# has already seen them).
changed_cells <- function(a, b) {
  same <- (is.nan(a) & is.nan(b)) | (!is.na(a) & !is.na(b) & a == b &
    (a != 0 | 1 / a == 1 / b))
  !same
}

# Whether the valid cells of each cell's window hold one value of `grid`:
# brute force over the window's offsets. A window without valid cells is not.
single_valued_windows <- function(grid, valid, radius) {
  n_rows <- nrow(grid)
  n_cols <- ncol(grid)
  grid[!valid] <- NA
  low <- matrix(Inf, n_rows, n_cols)
  high <- matrix(-Inf, n_rows, n_cols)
  reach <- min(radius, max(n_rows, n_cols))
  for (di in -reach:reach) {
    for (dj in -reach:reach) {
      rows <- seq_len(n_rows) + di
      cols <- seq_len(n_cols) + dj
      keep_rows <- rows >= 1 & rows <= n_rows
      keep_cols <- cols >= 1 & cols <= n_cols
      shifted <- matrix(NA_real_, n_rows, n_cols)
      shifted[keep_rows, keep_cols] <- grid[rows[keep_rows], cols[keep_cols]]
      low <- pmin(low, shifted, na.rm = TRUE)
      high <- pmax(high, shifted, na.rm = TRUE)
    }
  }
  is.finite(low) & low == high
}

# For one call that differs: per output, how many cells changed, and the
# changed cells that no single-valued window explains.
explain_call <- function(case, reference, result) {
  if (!is.list(reference) || !is.list(result)) {
    return(list(lines = "  the call's outcome (result or error) differs",
                unexplained = 1))
  }
  valid <- Reduce(`&`, lapply(c(case$y, case$x), is.finite))
  radius <- case$args$radius
  predictor_flat <- Reduce(`|`, lapply(case$x, single_valued_windows,
                                       valid = valid, radius = radius))
  response_flat <- lapply(case$y, single_valued_windows,
                          valid = valid, radius = radius)
  lines <- character()
  unexplained <- 0
  note <- function(name, changed, response_allows) {
    if (!any(changed)) {
      return(invisible())
    }
    by_predictor <- changed & predictor_flat
    by_response <- changed & !predictor_flat & response_allows
    elsewhere <- changed & !predictor_flat & !response_allows
    lines <<- c(lines, sprintf(
      "  %s: %d cells (%d where a predictor holds one value, %d where the response does, %d elsewhere)",
      name, sum(changed), sum(by_predictor), sum(by_response), sum(elsewhere)
    ))
    unexplained <<- unexplained + sum(elsewhere)
  }
  none <- matrix(FALSE, nrow(valid), ncol(valid))
  note("n_valid", changed_cells(reference$n_valid, result$n_valid), none)
  for (r in seq_along(case$y)) {
    note(sprintf("intercept[%d]", r),
         changed_cells(reference$intercept[[r]], result$intercept[[r]]), none)
    for (j in seq_along(case$x)) {
      note(sprintf("slope[%d][%d]", r, j), changed_cells(
        reference$slope[[r]][[j]], result$slope[[r]][[j]]
      ), none)
    }
    # Where the response holds one value, r-squared is NaN and the residual
    # standard deviation 0 (NaN without residual degrees of freedom).
    r_squared <- result$r_squared[[r]]
    residual_sd <- result$residual_sd[[r]]
    note(sprintf("r_squared[%d]", r),
         changed_cells(reference$r_squared[[r]], r_squared),
         response_flat[[r]] & is.nan(r_squared))
    note(sprintf("residual_sd[%d]", r),
         changed_cells(reference$residual_sd[[r]], residual_sd),
         response_flat[[r]] & (is.nan(residual_sd) | residual_sd == 0))
  }
  # A predictor that holds one value leaves the cell with its count only.
  lost_fit <- predictor_flat & !is.nan(result$intercept[[1]])
  if (any(lost_fit)) {
    lines <- c(lines, sprintf(
      "  %d cells keep a fit where a predictor holds one value", sum(lost_fit)
    ))
    unexplained <- unexplained + sum(lost_fit)
  }
  list(lines = lines, unexplained = unexplained)
}

if (mode == "save") {
  results <- run_cases(NA_integer_)
  saveRDS(results, path)
  cat(sprintf("saved the results of %d calls to %s\n", length(results), path))
} else {
  reference <- readRDS(path)
  lost <- setdiff(names(reference), names(cases))
  if (length(lost) > 0) {
    cat("calls saved in the file but no longer made:\n",
        paste(" ", lost, collapse = "\n"), "\n", sep = "")
    quit(status = 1)
  }
  newer <- setdiff(names(cases), names(reference))
  if (length(newer) > 0) {
    cat(sprintf("%d calls are newer than the file and not compared:\n%s\n",
                length(newer), paste(" ", newer, collapse = "\n")))
  }
  compared <- intersect(names(cases), names(reference))
  failed <- FALSE
  for (n_threads in thread_counts) {
    results <- run_cases(n_threads)
    # num.eq = FALSE compares doubles bit for bit: -0 differs from +0, and NaN
    # payloads count.
    same <- mapply(identical, reference[compared], results[compared],
                   MoreArgs = list(num.eq = FALSE))
    differ <- compared[!same]
    failed_here <- FALSE
    for (label in differ) {
      explained <- explain_call(cases[[label]], reference[[label]],
                                results[[label]])
      cat(sprintf("%s:\n%s\n", label, paste(explained$lines, collapse = "\n")))
      failed_here <- failed_here || explained$unexplained > 0
    }
    threads <- if (is.na(n_threads)) "the threads each call names" else
      sprintf("%d threads", n_threads)
    cat(sprintf(
      "at %s: %d of %d calls bit-identical to %s; %d differ, %s\n",
      threads, sum(same), length(compared), path, length(differ),
      if (failed_here) "some outside single-valued windows" else
        "only in windows where a response or a predictor holds one value"
    ))
    failed <- failed || failed_here
  }
  if (failed) {
    quit(status = 1)
  }
}
