# Timed calls in a fresh R process, for the benchmark: builds random grids,
# resets the process's peak resident set to its current size, fits `repeats`
# times and reports the best elapsed time, the fitted cells and the peak
# growth of the resident set during the first call.
#
#   Rscript bench/measure-call.R n_rows n_cols p m radius threads repeats

args <- as.integer(commandArgs(trailingOnly = TRUE))
if (length(args) != 7 || anyNA(args)) {
  stop("usage: Rscript bench/measure-call.R n_rows n_cols p m radius threads repeats",
       call. = FALSE)
}
n_rows <- args[[1]]
n_cols <- args[[2]]
p <- args[[3]]
m <- args[[4]]
radius <- args[[5]]
threads <- args[[6]]
repeats <- args[[7]]

bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(),
                                              value = TRUE)))
source(file.path(bench_dir, "grids.R"))
source(file.path(bench_dir, "..", "tools", "native-call.R"))
g <- make_grids(n_rows, n_cols, p, m)
warm_up <- make_grids(20, 20, p, m)
invisible(native_call(warm_up$y, warm_up$x, radius, 0L, 0, threads))

status_kib <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
invisible(gc(full = TRUE))
rss_before <- status_kib("VmRSS")
# Linux: writing 5 resets VmHWM to the current resident set.
peak_reset <- tryCatch({
  writeLines("5", "/proc/self/clear_refs")
  TRUE
}, error = function(e) FALSE, warning = function(w) FALSE)

seconds <- system.time(fit <- native_call(g$y, g$x, radius, 0L, 0, threads))[["elapsed"]]
peak_after <- status_kib("VmHWM")
for (i in seq_len(repeats - 1)) {
  rm(fit)
  seconds <- min(seconds, system.time(fit <- native_call(g$y, g$x, radius, 0L, 0, threads))[["elapsed"]])
}

cat(sprintf("seconds=%.6f fitted=%d peak_bytes=%.0f peak_reset=%s\n",
            seconds, sum(is.finite(fit$intercept[[1]])),
            1024 * (peak_after - rss_before), peak_reset))
