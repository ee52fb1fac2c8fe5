# Thread safety, first half: repeated 2-thread runs must give results
# bit-identical to one another and to a 1-thread run. Argument: repeats.
repeats <- as.integer(commandArgs(trailingOnly = TRUE)[[1]])
source(file.path(dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))), "..", "native-call.R"))
set.seed(11)
n_rows <- 700
n_cols <- 120
grid <- function() {
  x <- matrix(rnorm(n_rows * n_cols), n_rows, n_cols)
  x[sample.int(length(x), length(x) %/% 10)] <- NA
  x
}
responses <- list(grid(), grid())
predictors <- list(grid(), grid(), grid())
identical_runs <- 0L
for (radius in c(1L, 4L)) {
  reference <- native_call(responses, predictors, radius, 0L, 0, 1L)
  for (i in seq_len(repeats)) {
    identical_runs <- identical_runs +
      identical(native_call(responses, predictors, radius, 0L, 0, 2L), reference)
  }
}
cat(sprintf("2-thread runs bit-identical to the 1-thread result: %d of %d (700 x 120 cells, 3 row blocks)\n",
  identical_runs, 2L * repeats))
quit(status = if (identical_runs == 2L * repeats) 0 else 1)
