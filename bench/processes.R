# Child processes of the benchmarks and what they cost: R children through
# callr, their resident memory through ps, core counts through parallelly,
# and the local worker processes of timed tiled runs, started with their
# packages loaded before the clock starts (loading terra alone takes seconds).
#
# Peak memory is sampled, not read from a kernel high-water mark (ps does not
# expose one): the driver polls the resident set of a child, of its
# descendants and of the processes it names, every few milliseconds. A peak
# shorter than the interval can be missed, so figures are lower bounds; the
# benchmarks' calls hold their largest allocations for far longer.

load_packages <- function() {
  for (package in c("quillmar", "terra", "future", "progressr")) {
    loadNamespace(package)
  }
}

# `n` local worker processes as the future plan, with the packages loaded.
# Their process ids are announced (see announce_processes()), since workers
# are not descendants of the process that starts them. This end of each
# worker's connection sends without delay, as the workers' ends do
# (parallelly sets only theirs): otherwise every future, tens of kilobytes,
# waits for a delayed acknowledgement, some 40 ms per tile on Linux.
start_workers <- function(n) {
  old <- options(socketOptions = "no-delay")
  on.exit(options(old))
  cluster <- parallelly::makeClusterPSOCK(n)
  future::plan(future::cluster, workers = cluster)
  parallel::clusterEvalQ(cluster, {
    loadNamespace("quillmar")
    loadNamespace("terra")
    NULL
  })
  announce_processes(unlist(parallel::clusterCall(cluster, Sys.getpid)))
  cluster
}

timed <- function(code) {
  started <- proc.time()[["elapsed"]]
  force(code)
  proc.time()[["elapsed"]] - started
}

load_average <- function() {
  paste(sprintf("%.2f", ps::ps_loadavg()), collapse = " ")
}

core_count <- function() unname(parallelly::availableCores())

# ---- in a child: lines the sampling driver acts on -------------------------

# Flushed at once, so that the driver sees the line while the child works.
child_marker <- function(...) {
  cat("@", ..., "\n", sep = "")
  flush(stdout())
}

# Processes whose memory counts with the child's although they are not its
# descendants (local workers).
announce_processes <- function(pids) {
  child_marker("processes ", paste(pids, collapse = " "))
}

# The window the peak is taken over: the driver resets the peak on the first
# line and stops sampling on the second. Without them, the child's whole life.
# The pause lets a driver polling every few milliseconds see the start before
# the measured work begins.
peak_window_opens <- function() {
  child_marker("peak start")
  Sys.sleep(0.2)
}
peak_window_closes <- function() child_marker("peak stop")

# ---- in the driver -----------------------------------------------------------

resident_bytes <- function(handle) {
  tryCatch(ps::ps_memory_info(handle)[["rss"]], error = function(e) 0)
}

descendants <- function(handle) {
  tryCatch(ps::ps_children(handle, recursive = TRUE), error = function(e) list())
}

# Runs `script` with `args` in a child R process to its end while sampling
# memory every `interval` seconds; stops with the child's output when it
# fails. Returns the output lines without the markers, and the peaks (bytes)
# of the child with its descendants (`main`), of the announced processes
# (`others`) and of their sum sampled at once (`total`), with the number of
# samples in the window; and for every process by itself (`by_process`, a
# data frame: `process` ("main", "worker" for an announced one, "child"
# for a descendant), `pid`, `first`, its resident bytes when first sampled
# in the window, and `peak`).
run_sampled <- function(script, args = character(), env = character(),
                        interval = 0.01) {
  output <- tempfile("quillmar-bench-child-")
  on.exit(unlink(output))
  child <- callr::rscript_process$new(callr::rscript_process_options(
    script = script, cmdargs = as.character(args), stdout = output,
    stderr = "2>&1", env = c(callr::rcmd_safe_env(), env)
  ))
  on.exit(child$kill(), add = TRUE)
  main <- child$as_ps_handle()
  family <- list(main)
  family_found <- -Inf
  others <- list()
  peak <- c(main = 0, others = 0, total = 0)
  samples <- 0
  sampling <- TRUE
  seen <- 0
  by_process <- data.frame(
    process = character(), pid = integer(), first = numeric(),
    peak = numeric()
  )
  note_processes <- function(handles, kind) {
    for (handle in handles) {
      bytes <- resident_bytes(handle)
      pid <- ps::ps_pid(handle)
      row <- match(pid, by_process$pid)
      if (is.na(row)) {
        by_process[nrow(by_process) + 1, ] <<- list(kind, pid, bytes, bytes)
      } else {
        by_process$peak[[row]] <<- max(by_process$peak[[row]], bytes)
      }
    }
  }
  repeat {
    running <- child$is_alive()
    lines <- readLines(output, warn = FALSE)
    for (line in lines[seq_len(length(lines) - seen) + seen]) {
      if (startsWith(line, "@processes ")) {
        pids <- as.integer(strsplit(sub("^@processes ", "", line), " ")[[1]])
        others <- c(others, lapply(pids, ps::ps_handle))
      } else if (line == "@peak start") {
        peak[] <- 0
        samples <- 0
        by_process <- by_process[0, ]
        sampling <- TRUE
      } else if (line == "@peak stop") {
        sampling <- FALSE
      }
    }
    seen <- length(lines)
    if (!running) break
    if (sampling) {
      # Looking for descendants scans every process on the machine, far
      # dearer than a sample: twice a second is enough for processes that
      # live as long as a run. An announced process counts once, as another.
      if (proc.time()[["elapsed"]] - family_found > 0.5) {
        family <- c(list(main), descendants(main))
        family <- family[!vapply(family, ps::ps_pid, 0L) %in%
                           vapply(others, ps::ps_pid, 0L)]
        family_found <- proc.time()[["elapsed"]]
      }
      mine <- sum(vapply(family, resident_bytes, 0))
      theirs <- sum(vapply(others, resident_bytes, 0))
      note_processes(family[1], "main")
      note_processes(family[-1], "child")
      note_processes(others, "worker")
      peak <- pmax(peak, c(mine, theirs, mine + theirs))
      samples <- samples + 1
    }
    Sys.sleep(interval)
  }
  if (child$get_exit_status() != 0) {
    stop("a benchmark run failed:\n", paste(lines, collapse = "\n"), call. = FALSE)
  }
  list(
    lines = lines[!startsWith(lines, "@")], peak = peak, samples = samples,
    by_process = by_process
  )
}

# The number on the line "name=value" among `lines`.
child_value <- function(lines, name) {
  line <- grep(paste0("^", name, "="), lines, value = TRUE)
  as.double(sub("^[^=]*=", "", line))
}

# The values of the line "result name=value ..." among `lines`.
result_values <- function(lines) {
  line <- lines[startsWith(lines, "result ")]
  if (length(line) != 1) {
    stop("a benchmark run failed:\n", paste(lines, collapse = "\n"), call. = FALSE)
  }
  fields <- strsplit(strsplit(sub("^result ", "", line), " ")[[1]], "=")
  values <- suppressWarnings(as.double(vapply(fields, `[[`, "", 2)))
  names(values) <- vapply(fields, `[[`, "", 1)
  values
}

# ---- the machine's capacity for k processes ---------------------------------

# What the machine gives k processes at this moment: k single-thread fits of
# `n_rows` x `n_cols` cells started at once, each in its own fresh R
# process with its grids made before its clock starts, do capacity(k) = k x
# (a lone fit's time) / (the slowest of the k fits' times) times the work of
# one. On an idle machine with k free cores it is k; on a busy one less.
# The ratio of a threaded call's speed-up at k threads to capacity(k) says
# how much of what the machine could give it the call took. The lone fit
# is timed once for all k.
machine_capacity <- function(ks, n_rows = 1000, n_cols = 1000) {
  probe <- function(n_rows, n_cols, libs) {
    .libPaths(libs)
    g <- list(
      y = list(matrix(stats::rnorm(n_rows * n_cols), n_rows)),
      x = list(matrix(stats::rnorm(n_rows * n_cols), n_rows),
               matrix(stats::rnorm(n_rows * n_cols), n_rows))
    )
    started <- proc.time()[["elapsed"]]
    quillmar:::window_regression_cpp(g$y, g$x, 5L, 1L, 0, 1L)
    proc.time()[["elapsed"]] - started
  }
  args <- list(n_rows = n_rows, n_cols = n_cols, libs = .libPaths())
  alone <- callr::r(probe, args)
  vapply(ks, function(k) {
    probes <- lapply(seq_len(k), function(i) callr::r_bg(probe, args))
    for (p in probes) p$wait()
    slowest <- max(vapply(probes, function(p) p$get_result(), numeric(1)))
    k * alone / slowest
  }, numeric(1))
}

# `n` busy processes (R children looping forever), to load the machine as
# "as many busy processes as cores" does; stop_busy() ends exactly these.
start_busy <- function(n) {
  lapply(seq_len(n), function(i) {
    callr::r_bg(function() repeat {
      x <- sum(seq_len(1e5))
    })
  })
}
stop_busy <- function(busy) {
  for (p in busy) p$kill()
  invisible(NULL)
}
