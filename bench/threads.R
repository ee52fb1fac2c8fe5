# Threads: how one call scales on this machine, against what the machine
# could give it at that moment, and whether the default thread count ever
# loses to one thread. Prints figures; asserts nothing.
#
#   R_LIBS=<library> Rscript bench/threads.R [n (4000)] [repeats (2)] [small (200)]
#
# 1. Capacity: k single-thread fits in k fresh processes at once do
#    capacity(k) times the work of one (see machine_capacity()), for every
#    k of the thread curve, measured before and after the curves.
# 2. The thread curve of one call on n x n cells (1 response, 2 predictors,
#    radius 5) at 1, 2, 4, 8 and every core: the native routine alone, the
#    R call window_regression(), and the R call with inference and leverage;
#    each speed-up is also given as a share of capacity(k). Best of
#    `repeats` warm calls.
# 3. The R side of a plain call at one thread: the R call's time less the
#    native routine's, as a share of the call.
# 4. The default (n_threads = 0) against one thread on small x small cells
#    (20 calls, five times each, alternating, medians) and on n x n cells
#    (one call each), on the machine as it is and with as many busy
#    processes started beside it as it has cores.

script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
here <- dirname(script)
source(file.path(here, "grids.R"))
source(file.path(here, "processes.R"))
source(file.path(here, "..", "tools", "native-call.R"))
suppressPackageStartupMessages(library(quillmar))

args <- commandArgs(trailingOnly = TRUE)
number_arg <- function(k, default) {
  if (length(args) >= k) as.numeric(args[[k]]) else default
}
n <- as.integer(number_arg(1, 4000))
repeats <- as.integer(number_arg(2, 2))
small <- as.integer(number_arg(3, 200))
cores <- core_count()
threads <- sort(unique(c(1L, 2L, 4L, 8L, as.integer(cores))))
threads <- threads[threads <= cores]

cat(sprintf("%d cores, load average %s, OMP_WAIT_POLICY=%s\n", cores,
            load_average(), Sys.getenv("OMP_WAIT_POLICY", "(unset)")))

capacity_before <- machine_capacity(threads[-1])
g <- make_grids(n, n, 2, 1)

best_of <- function(code_fn) {
  min(vapply(seq_len(repeats), function(i) timed(code_fn()), numeric(1)))
}
native <- function(t) function() native_call(g$y, g$x, 5L, 1L, 0, t)
r_call <- function(t, ...) {
  function() window_regression(g$y[[1]], g$x, radius = 5, n_threads = t, ...)
}

# One warm-up call of each kind, so that no curve pays for first touches.
invisible(native(max(threads))())
invisible(r_call(max(threads))())

curve <- data.frame(threads = threads)
curve$native_s <- vapply(threads, function(t) best_of(native(t)), numeric(1))
curve$r_call_s <- vapply(threads, function(t) best_of(r_call(t)), numeric(1))
curve$inference_leverage_s <- vapply(threads, function(t) {
  best_of(r_call(t, inference = TRUE, leverage = TRUE))
}, numeric(1))
capacity_after <- machine_capacity(threads[-1])
capacity <- c(1, (capacity_before + capacity_after) / 2)
curve$capacity <- round(capacity, 2)
for (column in c("native_s", "r_call_s", "inference_leverage_s")) {
  speed_up <- curve[[column]][[1]] / curve[[column]]
  label <- sub("_s$", "", column)
  curve[[paste0(label, "_speed_up")]] <- round(speed_up, 2)
  curve[[paste0(label, "_of_capacity")]] <- sprintf("%.0f%%", 100 * speed_up / capacity)
}
cat(sprintf("\nthread curve, %d x %d cells, 1 response, 2 predictors, radius 5, best of %d\n",
            n, n, repeats))
cat(sprintf("capacity(k) before: %s; after: %s\n",
            paste(sprintf("%.2f", capacity_before), collapse = " "),
            paste(sprintf("%.2f", capacity_after), collapse = " ")))
curve$native_s <- round(curve$native_s, 2)
curve$r_call_s <- round(curve$r_call_s, 2)
curve$inference_leverage_s <- round(curve$inference_leverage_s, 2)
print(curve, row.names = FALSE)
r_side <- curve$r_call_s[[1]] - curve$native_s[[1]]
cat(sprintf("\nR side of a plain call at one thread: %.2f s of %.2f s (%.1f%%)\n",
            r_side, curve$r_call_s[[1]], 100 * r_side / curve$r_call_s[[1]]))
cat(sprintf("load average after the curves: %s\n", load_average()))

# ---- the default against one thread -----------------------------------------
small_grids <- make_grids(small, small, 2, 1)
# Medians of alternating runs, one thread then the default, so that a
# change of load between the two falls on both alike.
default_vs_one <- function(label) {
  calls <- function(grids, k, t) {
    timed(for (i in seq_len(k)) {
      window_regression(grids$y[[1]], grids$x, radius = 5, n_threads = t)
    })
  }
  alternating <- function(grids, k, rounds) {
    times <- vapply(seq_len(rounds), function(i) {
      c(one = calls(grids, k, 1), default = calls(grids, k, 0))
    }, numeric(2))
    apply(times, 1, stats::median)
  }
  rows <- list(
    c(cells = sprintf("%d x %d, 20 calls, median of 5", small, small),
      alternating(small_grids, 20, 5)),
    c(cells = sprintf("%d x %d, 1 call", n, n), alternating(g, 1, 1))
  )
  table <- do.call(rbind, lapply(rows, function(r) {
    data.frame(machine = label, cells = r[["cells"]],
               one_thread_s = round(as.numeric(r[["one"]]), 2),
               default_s = round(as.numeric(r[["default"]]), 2))
  }))
  table$default_over_one <- round(table$default_s / table$one_thread_s, 2)
  table
}
idle <- default_vs_one(sprintf("as it is (load %s)", load_average()))
busy <- start_busy(cores)
Sys.sleep(2)
loaded <- tryCatch(
  default_vs_one(sprintf("+%d busy processes (load %s)", cores, load_average())),
  finally = stop_busy(busy)
)
cat("\nthe default thread count against one thread (ratio above 1.10 loses)\n")
print(rbind(idle, loaded), row.names = FALSE)
