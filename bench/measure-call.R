# Timed calls in a fresh R process, for the benchmark: builds random grids,
# fits `repeats` times and reports the best elapsed time, the fitted cells and
# the peak growth of the resident set during the first call. The call runs in
# a child R process whose resident set this script samples every few
# milliseconds (see processes.R): the peak is a sampled one.
#
#   Rscript bench/measure-call.R n_rows n_cols p m radius threads repeats

script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
bench_dir <- dirname(script)
source(file.path(bench_dir, "processes.R"))
args <- commandArgs(trailingOnly = TRUE)
child <- identical(args[1], "--child")
args <- as.integer(args[args != "--child"])
if (length(args) != 7 || anyNA(args)) {
  stop("usage: Rscript bench/measure-call.R n_rows n_cols p m radius threads repeats",
       call. = FALSE)
}

if (child) {
  source(file.path(bench_dir, "grids.R"))
  source(file.path(bench_dir, "..", "tools", "native-call.R"))
  n_rows <- args[[1]]
  n_cols <- args[[2]]
  p <- args[[3]]
  m <- args[[4]]
  radius <- args[[5]]
  threads <- args[[6]]
  repeats <- args[[7]]
  g <- make_grids(n_rows, n_cols, p, m)
  warm_up <- make_grids(20, 20, p, m)
  invisible(native_call(warm_up$y, warm_up$x, radius, 0L, 0, threads))
  invisible(gc(full = TRUE))
  cat(sprintf("rss_before=%.0f\n", ps::ps_memory_info()[["rss"]]))
  peak_window_opens()
  seconds <- timed(fit <- native_call(g$y, g$x, radius, 0L, 0, threads))
  peak_window_closes()
  for (i in seq_len(repeats - 1)) {
    rm(fit)
    seconds <- min(seconds, timed(fit <- native_call(g$y, g$x, radius, 0L, 0, threads)))
  }
  cat(sprintf("result seconds=%.6f fitted=%d\n", seconds,
              sum(is.finite(fit$intercept[[1]]))))
  quit(save = "no")
}

run <- run_sampled(script, c("--child", args))
before <- child_value(run$lines, "rss_before")
values <- result_values(run$lines)
cat(sprintf("seconds=%.6f fitted=%.0f peak_bytes=%.0f samples=%d\n",
            values[["seconds"]], values[["fitted"]], run$peak[["main"]] - before,
            run$samples))
