# How much of a call stays serial, and how fast Ctrl-C is acted on. Prints
# figures; asserts nothing.
#
#   Rscript bench/serial-share.R [repeats] [latency_rows latency_cols] [--late]
#
# 1. Serial share: calls on 1000 x 800 cells (2 predictors, 1 response,
#    radius 5) at 1 and 2 threads, alternating, `repeats` times each (default
#    9). From the best times, Amdahl's law T(n) = T(1) * (s + (1 - s) / n)
#    gives the share s that does not shrink with threads, s = 2 T(2) / T(1) - 1,
#    and the speed-up bounds 1 / (s + (1 - s) / n) for 16 and 64 threads. On a
#    busy machine both threads are not always free, which inflates s.
# 2. Interrupt latency: a child R process fits latency_rows x latency_cols
#    cells (default 8000 x 5000 = 4e7; 1 predictor, 1 response, one thread,
#    about 8 GB at its peak) and is sent SIGINT at chosen moments after the
#    call starts, spread over the input phase, the images and the first row
#    blocks; with --late also, counted back from the end of an uninterrupted
#    call (minutes on one thread), the last row blocks and the copies of the
#    results to R. The figure is the time from the signal to the interrupt
#    condition in the child.
#
# Needs the package installed (R_LIBS) and a Unix-alike for the signal.

script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
here <- dirname(script)
source(file.path(here, "grids.R"))
source(file.path(here, "..", "tools", "native-call.R"))
source(file.path(here, "processes.R"))
regress <- function(g, radius, threads) native_call(g$y, g$x, radius, 1L, 0, threads)
args <- commandArgs(trailingOnly = TRUE)
late <- "--late" %in% args
args <- setdiff(args, "--late")

# Child mode: Rscript serial-share.R child n_rows n_cols stamp_file
if (length(args) >= 1 && args[[1]] == "child") {
  n_rows <- as.integer(args[[2]])
  n_cols <- as.integer(args[[3]])
  stamp <- args[[4]]
  g <- make_grids(n_rows, n_cols, 1, 1)
  invisible(regress(make_grids(20, 20, 1, 1), 2, 1L))
  invisible(gc())
  started <- Sys.time()
  writeLines(c(format(as.numeric(started), digits = 17),
               ps::ps_memory_info()[["rss"]]),
             paste0(stamp, ".start"))
  ended <- tryCatch({
    fit <- regress(g, 2, 1L)
    c(ending = "finished", at = as.numeric(Sys.time()))
  }, interrupt = function(condition) c(ending = "interrupt", at = as.numeric(Sys.time())))
  writeLines(c(ended[["ending"]], format(as.numeric(ended[["at"]]), digits = 17)),
             paste0(stamp, ".end"))
  quit(save = "no")
}

repeats <- if (length(args) >= 1) as.integer(args[[1]]) else 9L
latency_rows <- if (length(args) >= 3) as.integer(args[[2]]) else 8000L
latency_cols <- if (length(args) >= 3) as.integer(args[[3]]) else 5000L

cat("== Serial share: 1000 x 800 cells, 2 predictors, 1 response, radius 5\n")
g <- make_grids(1000, 800, 2, 1)
invisible(regress(g, 5, 1L))
times <- list(`1` = numeric(), `2` = numeric())
for (i in seq_len(repeats)) {
  for (threads in c(1L, 2L)) {
    invisible(gc())
    seconds <- system.time(regress(g, 5, threads))[["elapsed"]]
    times[[as.character(threads)]] <- c(times[[as.character(threads)]], seconds)
  }
}
rm(g)
invisible(gc())
for (threads in names(times)) {
  x <- times[[threads]]
  cat(sprintf("%s thread(s): best %.3f s, median %.3f s, worst %.3f s over %d runs\n",
              threads, min(x), stats::median(x), max(x), length(x)))
}
t1 <- min(times[["1"]])
t2 <- min(times[["2"]])
serial <- 2 * t2 / t1 - 1
bound <- function(n) 1 / (serial + (1 - serial) / n)
cat(sprintf("speed-up 2 threads vs 1 (best of each): %.3f\n", t1 / t2))
cat(sprintf("serial share from Amdahl's law: %.3f (%.3f s of the one-thread call)\n",
            serial, serial * t1))
cat(sprintf("Amdahl bound: %.1f at 16 threads, %.1f at 64 threads\n", bound(16), bound(64)))
# Pairwise view: each 1-thread run with the 2-thread run just after it.
pairs <- times[["1"]] / times[["2"]]
cat(sprintf("speed-up of alternating pairs: min %.2f, median %.2f, max %.2f\n",
            min(pairs), stats::median(pairs), max(pairs)))

if (.Platform$OS.type != "unix") {
  cat("interrupt latency: needs a Unix-alike\n")
  quit(save = "no")
}

cat(sprintf("\n== Interrupt latency: %d x %d cells, 1 predictor, 1 response, 1 thread\n",
            latency_rows, latency_cols))
work <- tempfile("serial-share-")
dir.create(work)

# Starts a child, sends SIGINT `delay` seconds after its call started (none
# when delay is NA), and returns the call's duration or the signal's latency.
run_child <- function(delay) {
  stamp <- file.path(work, sprintf("child-%s", format(Sys.time(), "%H%M%OS6")))
  child <- callr::rscript_process$new(callr::rscript_process_options(
    script = script, cmdargs = c("child", latency_rows, latency_cols, stamp),
    env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "1")
  ))
  on.exit(child$kill())
  start_file <- paste0(stamp, ".start")
  end_file <- paste0(stamp, ".end")
  while (!file.exists(start_file) || length(readLines(start_file, warn = FALSE)) < 2) {
    Sys.sleep(0.01)
  }
  stamped <- readLines(start_file)
  started <- as.numeric(stamped[[1]])
  signalled <- NA_real_
  phase <- ""
  if (!is.na(delay)) {
    wait <- started + delay - as.numeric(Sys.time())
    if (wait > 0) Sys.sleep(wait)
    now <- tryCatch(ps::ps_memory_info(child$as_ps_handle())[["rss"]],
                    error = function(e) NA_real_)
    phase <- phase_by_memory(now - as.numeric(stamped[[2]]))
    signalled <- as.numeric(Sys.time())
    child$interrupt()
  }
  while (!file.exists(end_file) || length(readLines(end_file, warn = FALSE)) < 2) {
    Sys.sleep(0.01)
  }
  Sys.sleep(0.05)
  end <- readLines(end_file)
  at <- as.numeric(end[[2]])
  list(ending = end[[1]], duration = at - started, phase = phase,
       at_signal = signalled - started, latency = at - signalled)
}

# The phase a call of one predictor and one response is in, told by how much
# memory it holds beyond its inputs, in grid sizes: up to 4 while it copies
# its inputs and builds the mask, means and centred grids; up to 16 while it
# builds its 6 images (2 tables each); the outputs come after the inputs are
# freed, so 12 to 17 during the NaN fill, the row blocks and the copies to R.
phase_by_memory <- function(extra_bytes) {
  grids <- extra_bytes / (8 * latency_rows * latency_cols)
  if (is.na(grids)) return("phase unknown")
  if (grids < 4.2) return("input phase")
  if (grids < 11.8) return("moment images")
  if (grids < 16.2) return("last images or NaN fill")
  "row blocks or results"
}

delays <- c(0.05, 0.2, 0.4, 0.7, 1.0, 1.5, 2.0, 3.0, 4.0, 6.0, 9.0)
if (late) {
  whole <- run_child(NA)
  cat(sprintf("uninterrupted call: %.1f s\n", whole$duration))
  delays <- c(delays, whole$duration - c(3, 2, 1.5, 1.0, 0.6, 0.3))
}
delays <- sort(unique(round(delays[delays > 0], 2)))
latencies <- numeric()
for (delay in delays) {
  got <- run_child(delay)
  if (got$ending == "interrupt") latencies <- c(latencies, got$latency)
  cat(sprintf("signal %6.2f s after the start (%s): %-9s %.3f s after the signal\n",
              got$at_signal, got$phase, got$ending, got$latency))
}
cat(sprintf("worst latency over the interrupted calls: %.3f s\n", max(latencies)))
unlink(work, recursive = TRUE)
