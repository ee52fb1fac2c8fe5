# Representative calls of the window regression, each with the outcome it must
# have: a result that keeps the structure and NaN rules, or a given R error.
# Run under the sanitizers and, with --small, under valgrind. Prints the count
# and exits non-zero when any call misbehaves.
small <- "--small" %in% commandArgs(trailingOnly = TRUE)
# Rscript names the script as --file=, R -d valgrind -f as the word after -f.
script <- c(
  sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)),
  commandArgs()[which(commandArgs() == "-f") + 1]
)[[1]]
source(file.path(dirname(script), "result-rules.R"))
source(file.path(dirname(script), "..", "native-call.R"))

set.seed(7)
grid <- function(n_rows, n_cols, holes = 0) {
  x <- matrix(rnorm(n_rows * n_cols), n_rows, n_cols)
  x[sample.int(length(x), round(holes * length(x)))] <- NA
  x
}
y <- grid(20, 15, 0.1)
x1 <- grid(20, 15)
x2 <- grid(20, 15, 0.05)
tall_y <- grid(300, 9, 0.1)
tall_x <- grid(300, 9)
special <- x1
special[c(1, 5, 9, 40)] <- c(Inf, -Inf, NaN, NA)

calls <- list(
  "one predictor, radius 1" = list(list(y), list(x1), 1L, 0L, 0, 1L),
  "two threads" = list(list(y), list(x1, x2), 2L, 0L, 0, 2L),
  "radius 0" = list(list(y), list(x1), 0L, 0L, 0, 1L),
  "window wider than the grid" = list(list(y), list(x1), 50L, 0L, 0, 2L),
  "largest radius" = list(list(y), list(x1), .Machine$integer.max, 0L, 0, 2L),
  "two responses, residual df and variance floor" =
    list(list(y, x2), list(x1, y * 2), 3L, 2L, 0.1, 2L),
  "Inf, -Inf, NaN and NA cells" = list(list(y), list(special), 1L, 0L, 0, 1L),
  "integer, logical, raw and complex grids" = list(
    list(matrix(1:300, 20)),
    list(matrix(rep(c(TRUE, FALSE, NA), 100), 20), matrix(as.raw(0:255)[1:300], 20),
      matrix(complex(real = rnorm(300)), 20)),
    2L, 0L, 0, 2L
  ),
  "one cell" = list(list(matrix(1)), list(matrix(2)), 1L, -1L, 0, 1L),
  "one row" = list(list(grid(1, 30)), list(grid(1, 30)), 2L, 0L, 0, 2L),
  "one column" = list(list(grid(30, 1)), list(grid(30, 1)), 2L, 0L, 0, 2L),
  "two row blocks on two threads" = list(list(tall_y), list(tall_x), 4L, 0L, 0, 2L),
  "collinear predictors" = list(list(y), list(x1, 2 * x1), 2L, 0L, 0, 1L),
  "values near the double range" = list(list(y * 1e300), list(x1 * 1e300), 1L, 0L, 0, 1L),
  "values near underflow" = list(list(y * 1e-300), list(x1 * 1e-300), 1L, 0L, 0, 1L),
  "most negative residual df" = list(list(y), list(x1), 2L, -.Machine$integer.max, 0, 1L),
  "NaN variance floor" = list(list(y), list(x1), 1L, 0L, NaN, 1L),
  "infinite variance floor" = list(list(y), list(x1), 1L, 0L, Inf, 1L),
  "thread count 0" = list(list(y), list(x1), 1L, 0L, 0, 0L),
  "negative thread count" = list(list(y), list(x1), 1L, 0L, 0, -1L),
  "huge thread count" = list(list(y), list(x1), 1L, 0L, 0, .Machine$integer.max),
  "thirty predictors" = list(list(grid(5, 4)), lapply(1:30, function(i) grid(5, 4)), 1L, 0L, 0, 2L)
)
errors <- list(
  "at least one predictor is required" = list(list(y), list(), 1L, 0L, 0, 1L),
  "at least one response is required" = list(list(), list(x1), 1L, 0L, 0, 1L),
  "Not a matrix." = list(list(1:3), list(x1), 1L, 0L, 0, 1L),
  "Not compatible with requested type: [type=character; target=double]." =
    list(list(matrix("a", 2, 2)), list(matrix(1, 2, 2)), 1L, 0L, 0, 1L),
  "all response grids must share the same dimensions" =
    list(list(y, grid(3, 3)), list(x1), 1L, 0L, 0, 1L),
  "a predictor grid does not match the response dimensions" =
    list(list(y), list(x1, grid(3, 3)), 1L, 0L, 0, 1L),
  "no finite cells to regress" = list(list(y), list(x1 * NA), 1L, 0L, 0, 1L),
  "radius must not be negative" = list(list(y), list(x1), -1L, 0L, 0, 1L)
)
if (small) {
  calls <- calls[c(
    "two threads", "Inf, -Inf, NaN and NA cells", "integer, logical, raw and complex grids",
    "two row blocks on two threads", "collinear predictors", "thirty predictors"
  )]
  errors <- errors[c("Not a matrix.", "a predictor grid does not match the response dimensions",
    "no finite cells to regress")]
}

passed <- 0L
failed <- 0L
report <- function(label, problems) {
  if (length(problems) == 0) {
    passed <<- passed + 1L
  } else {
    failed <<- failed + 1L
    cat("FAIL", label, ":", paste(problems, collapse = "; "), "\n")
  }
}
for (label in names(calls)) {
  args <- calls[[label]]
  result <- tryCatch(do.call(native_call, args), error = function(e) e)
  problems <- if (inherits(result, "error")) {
    paste("error:", conditionMessage(result))
  } else {
    result_problems(result, dim(args[[1]][[1]]), length(args[[1]]), length(args[[2]]), args[[3]])
  }
  report(label, problems)
}
for (message in names(errors)) {
  result <- tryCatch(do.call(native_call, errors[[message]]), error = function(e) e)
  ok <- inherits(result, "error") && identical(conditionMessage(result), message)
  report(message, if (ok) character() else "did not end with this error")
}
# A time limit reached while the routine runs is raised by R at the
# routine's interrupt poll: it must leave as that R error, with the engine's
# grids released (the sanitizers and valgrind see to that), and the next
# call must work.
limited <- tryCatch(
  {
    setTimeLimit(elapsed = 0.2, transient = TRUE)
    repeat native_call(list(grid(200, 150)), list(grid(200, 150), grid(200, 150)), 3L, 0L, 0, 2L)
  },
  error = function(e) conditionMessage(e),
  interrupt = function(e) "an interrupt"
)
setTimeLimit()
report("time limit reached during a call", if (!grepl("time limit", limited)) {
  paste("ended as", limited)
} else {
  result_problems(native_call(list(y), list(x1), 1L, 0L, 0, 1L), dim(y), 1L, 1L, 1L)
})
cat(sprintf("representative calls: %d passed, %d failed\n", passed, failed))
quit(status = if (failed == 0) 0 else 1)
