# Benchmark of window_regression_tiles() on a file-backed raster: two local
# worker processes against a warm sequential tiled run of the same call in
# the same process, judged against what the machine gives two processes at
# that moment (two single-thread fits at once against one alone); a
# compressed GeoTIFF against an uncompressed one; the peak memory of every
# process of a fresh run under a memory budget; and the tile counts of the
# automatic plan.
#
# Run from the package root, with the package installed (in R_LIBS or the
# site library), or through `sh bench/run.sh tiles.R [arguments]`:
#   Rscript bench/tiles.R [rows = 2000] [cols = 2000] [repeats = 3] \
#     [radius = 5] [budget_gib = 0.25]
# Speed: one child R process loads the packages, opens the input files once
# and starts two workers before any clock starts, then runs the same call
# (tile_rows = NULL, the default budget) on the sequential plan and on the
# two workers, alternating, `repeats` times each; the best of each gives
# the ratio. Memory: each run happens in a fresh child, its workers started
# before the measured call; the resident memory of every process is sampled
# every few milliseconds (see processes.R), so a peak between two samples
# is missed. `session` is a process's memory when the call starts, once a
# small call has run in every session (a working R session), `added` its
# peak above that: what the budget bounds. Timings on a machine shared with
# other work are noisy: the script prints the load average and how much two
# single-thread fits of the whole raster at once gain over one alone, before
# and after the speed runs, which bounds the gain the workers can show at
# that moment; the workers' gain is judged as a share of it.

args <- commandArgs(trailingOnly = TRUE)
bench_dir <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(bench_dir, "..", "tools", "native-call.R"))
source(file.path(bench_dir, "processes.R"))

report <- function(...) {
  values <- list(...)
  cat("result", paste(names(values), values, sep = "=", collapse = " "), "\n")
}

# ---- child processes: one measured run each -------------------------------

# The response and predictor layers of the benchmark's files as matrices.
read_grids <- function(dir) {
  grids <- function(file) {
    raster <- terra::rast(file)
    lapply(seq_len(terra::nlyr(raster)), function(i) {
      terra::as.matrix(raster[[i]], wide = TRUE)
    })
  }
  list(
    responses = grids(file.path(dir, "response.tif")),
    predictors = grids(file.path(dir, "predictors.tif"))
  )
}

# The capacity probe: the whole raster's fit on one thread, the work the
# tiles share out, with its grids read before the clock starts.
run_probe <- function(dir, radius) {
  load_packages()
  g <- read_grids(dir)
  report(elapsed = timed(native_call(g$responses, g$predictors, radius, 1L, 0,
    1L)))
}

# What a single call needs: the grids in memory and one native call.
run_whole <- function(dir, radius) {
  load_packages()
  g <- read_grids(dir)
  peak_window_opens()
  elapsed <- timed(native_call(g$responses, g$predictors, radius, 1L, 0, 1L))
  peak_window_closes()
  report(elapsed = elapsed)
}

tiled_call <- function(dir, radius, name, ...) {
  window_regression_tiles(
    terra::rast(file.path(dir, "response.tif")),
    terra::rast(file.path(dir, "predictors.tif")),
    file.path(dir, name),
    radius = radius, overwrite = TRUE, ...
  )
}

# Sequential and two-worker runs of the same call, alternating, in one warm
# process; the tile counts of each plan come with the times.
run_warm <- function(dir, radius, repeats) {
  load_packages()
  cluster <- start_workers(2)
  on.exit(parallel::stopCluster(cluster))
  plans <- list(
    sequential = function() future::plan(future::sequential),
    workers = function() future::plan(future::cluster, workers = cluster),
    compressed = function() future::plan(future::cluster, workers = cluster)
  )
  write_options <- list(
    sequential = list(), workers = list(),
    compressed = list(gdal = c("COMPRESS=DEFLATE", "PREDICTOR=3"))
  )
  times <- list(sequential = numeric(), workers = numeric(),
    compressed = numeric())
  n_tiles <- c(sequential = 0, workers = 0, compressed = 0)
  count_tiles <- function(plan) {
    plans[[plan]]()
    length(quillmar:::tiles_default_heights(
      terra::nrow(terra::rast(file.path(dir, "response.tif"))),
      quillmar:::tiles_default_rows(
        terra::ncol(terra::rast(file.path(dir, "response.tif"))), 1, 2,
        radius, quillmar:::tiles_memory_budget(),
        quillmar:::tiles_worker_count()
      ), quillmar:::tiles_worker_count(), radius
    ))
  }
  for (plan in names(plans)) n_tiles[[plan]] <- count_tiles(plan)
  for (i in seq_len(repeats)) {
    for (plan in names(plans)) {
      plans[[plan]]()
      times[[plan]] <- c(times[[plan]], timed(do.call(tiled_call, c(
        list(dir, radius, paste0("warm-", plan, ".tif")), write_options[[plan]]
      ))))
    }
  }
  future::plan(future::sequential)
  report(
    sequential = paste(sprintf("%.2f", times$sequential), collapse = ","),
    workers = paste(sprintf("%.2f", times$workers), collapse = ","),
    compressed = paste(sprintf("%.2f", times$compressed), collapse = ","),
    tiles_sequential = n_tiles[["sequential"]],
    tiles_workers = n_tiles[["workers"]]
  )
}

# The tiled call under the memory budget, automatic tiles; workers = 0 is
# the sequential plan.
run_tiles <- function(dir, radius, budget, workers) {
  options(quillmar.tile_memory = budget)
  load_packages()
  cluster <- NULL
  if (workers > 0) {
    cluster <- start_workers(workers)
  }
  # A small call first, so that every session has used terra and GDAL as a
  # working one has: what the budget leaves out (see tiles_session_bytes).
  small <- terra::rast(matrix(stats::rnorm(400), 20), crs = "local")
  suppressWarnings(window_regression_tiles(
    small, small * 2 + 1, tempfile(fileext = ".tif"), tile_rows = 5
  ))
  invisible(gc())
  warned <- FALSE
  peak_window_opens()
  elapsed <- timed(withCallingHandlers(
    tiled_call(dir, radius, sprintf("out-%d.tif", workers)),
    quillmar_warning_memory_budget = function(w) {
      warned <<- TRUE
      invokeRestart("muffleWarning")
    }
  ))
  peak_window_closes()
  if (!is.null(cluster)) {
    future::plan(future::sequential)
    parallel::stopCluster(cluster)
  }
  report(elapsed = elapsed, warned = as.integer(warned))
}

if (length(args) > 0 && args[[1]] == "--child") {
  mode <- args[[2]]
  suppressPackageStartupMessages(library(quillmar))
  dir <- args[[3]]
  radius <- as.integer(args[[4]])
  if (mode == "probe") {
    run_probe(dir, radius)
  } else {
    if (mode == "whole") {
      run_whole(dir, radius)
    } else if (mode == "warm") {
      run_warm(dir, radius, as.integer(args[[6]]))
    } else {
      run_tiles(dir, radius, as.double(args[[5]]), as.integer(mode))
    }
  }
  quit(save = "no")
}

# ---- driver ---------------------------------------------------------------
number_arg <- function(i, default) {
  if (length(args) >= i) as.double(args[[i]]) else default
}
n_rows <- as.integer(number_arg(1, 2000))
n_cols <- as.integer(number_arg(2, 2000))
repeats <- as.integer(number_arg(3, 3))
radius <- as.integer(number_arg(4, 5))
budget <- number_arg(5, 0.25) * 1024^3
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))

child_args <- function(mode) {
  c("--child", mode, dir, radius, format(budget, scientific = FALSE), repeats)
}

# Two probes started at once: each one's time over a lone probe's. Nothing
# samples their memory, which would take processor time from them.
capacity <- function() {
  alone <- result_values(strsplit(
    callr::rscript(script, child_args("probe"), show = FALSE)$stdout, "\n"
  )[[1]])[["elapsed"]]
  probes <- lapply(1:2, function(i) {
    callr::rscript_process$new(callr::rscript_process_options(
      script = script, cmdargs = child_args("probe"), stdout = "|", stderr = "2>&1"
    ))
  })
  together <- max(vapply(probes, function(probe) {
    probe$wait()
    result_values(probe$read_all_output_lines())[["elapsed"]]
  }, numeric(1)))
  2 * alone / together
}

dir <- tempfile("quillmar-bench-tiles-")
dir.create(dir)

# Smooth fields with noise and a hole of missing cells, written as
# single-precision GeoTIFFs (as satellite products usually are).
set.seed(42)
template <- terra::rast(
  nrows = n_rows, ncols = n_cols, xmin = 0, xmax = n_cols, ymin = 0,
  ymax = n_rows, crs = "local"
)
n_cells <- n_rows * n_cols
rows <- rep(seq_len(n_rows), each = n_cols)
cols <- rep(seq_len(n_cols), times = n_rows)
x1 <- sin(rows / 50) + cos(cols / 70) + rnorm(n_cells, sd = 0.3)
x2 <- rows / n_rows - cols / n_cols + rnorm(n_cells, sd = 0.3)
y <- 2 + 1.5 * x1 - 0.5 * x2 + (rows / n_rows) * x1 +
  rnorm(n_cells, sd = 0.5)
hole <- rows > n_rows / 3 & rows < n_rows / 2 &
  cols > n_cols / 4 & cols < n_cols / 2
y[hole] <- NA
response <- terra::setValues(template, y)
names(response) <- "y"
predictors <- c(terra::setValues(template, x1), terra::setValues(template, x2))
names(predictors) <- c("x1", "x2")
terra::writeRaster(
  response, file.path(dir, "response.tif"),
  datatype = "FLT4S"
)
terra::writeRaster(
  predictors, file.path(dir, "predictors.tif"),
  datatype = "FLT4S"
)
rm(x1, x2, y, rows, cols, hole, response, predictors)
invisible(gc())

gib <- function(bytes) sprintf("%.2f GiB", bytes / 1024^3)
mb <- function(bytes) sprintf("%.0f MB", bytes / 1024^2)
cat(sprintf(
  "raster: %d x %d = %.1f million cells, 1 response, 2 predictors, radius %d\n",
  n_rows, n_cols, n_cells / 1e6, radius
))

# The automatic plan's tiles for this raster, by budget and workers.
plan_table <- expand.grid(budget_gib = c(0.25, 1, 4), workers = c(1, 2, 4))
plan_table$tile_rows <- mapply(function(b, w) {
  quillmar:::tiles_default_rows(n_cols, 1, 2, radius, b * 1024^3, w)
}, plan_table$budget_gib, plan_table$workers)
plan_heights <- mapply(function(rows, w) {
  quillmar:::tiles_default_heights(n_rows, rows, w, radius)
}, plan_table$tile_rows, plan_table$workers, SIMPLIFY = FALSE)
plan_table$tiles <- lengths(plan_heights)
plan_table$rows_per_tile <- vapply(plan_heights, function(heights) {
  sprintf("%d-%d", min(heights), max(heights))
}, "")
cat("\nthe automatic plan (tile_rows = NULL): tiles by budget and workers\n")
print(plan_table[, c("budget_gib", "workers", "tiles", "rows_per_tile")],
  row.names = FALSE
)

capacity_before <- capacity()
cat(sprintf(
  "\ncores: %d; load average %s; two single-thread fits at once do %.2f times the work of one (before)\n",
  core_count(), load_average(), capacity_before
))

# Speed: the same call, warm, sequential against two workers.
warm_line <- grep("^result ", run_sampled(script, child_args("warm"))$lines,
  value = TRUE
)
warm <- strsplit(strsplit(sub("^result ", "", warm_line), " ")[[1]], "=")
warm <- stats::setNames(vapply(warm, `[[`, "", 2), vapply(warm, `[[`, "", 1))
seconds <- function(name) as.double(strsplit(warm[[name]], ",")[[1]])
sequential <- seconds("sequential")
two_workers <- seconds("workers")
cat(sprintf(
  "\nwarm runs of the same call in one process, alternating, %d each\n",
  repeats
))
cat(sprintf("  sequential plan, %s tiles (s): %s\n", warm[["tiles_sequential"]],
  paste(sprintf("%.2f", sequential), collapse = ", ")))
cat(sprintf("  2 worker processes, %s tiles (s): %s\n", warm[["tiles_workers"]],
  paste(sprintf("%.2f", two_workers), collapse = ", ")))
compressed <- seconds("compressed")
cat(sprintf("  2 worker processes, DEFLATE-compressed GeoTIFF (s): %s\n",
  paste(sprintf("%.2f", compressed), collapse = ", ")))
capacity_after <- capacity()
gain <- min(sequential) / min(two_workers)
cat(sprintf(
  "sequential / 2 workers: %.2f best of each, %.2f medians\n",
  gain, stats::median(sequential) / stats::median(two_workers)
))
cat(sprintf(
  "two single-thread fits at once do %.2f times the work of one (after)\n",
  capacity_after
))
cat(sprintf(
  "share of what the machine gives two processes: %.0f%% (target at least 90%%)\n",
  100 * gain / mean(c(capacity_before, capacity_after))
))
cat(sprintf(
  "compressed / uncompressed, 2 workers: %.2f best of each\n",
  min(compressed) / min(two_workers)
))
cat(sprintf("load average after the speed runs: %s\n", load_average()))

# Memory: every process of fresh runs under the budget.
runs <- list(
  "whole raster, one call" = "whole",
  "tiles, sequential plan" = "0",
  "tiles, 2 worker processes" = "2"
)
cat(sprintf(
  "\nmemory budget: %s (option quillmar.tile_memory); fresh process per run\n",
  gib(budget)
))
for (label in names(runs)) {
  run <- run_sampled(script, child_args(runs[[label]]))
  values <- result_values(run$lines)
  processes <- run$by_process
  processes$added <- processes$peak - processes$first
  added <- sum(processes$added)
  cat(sprintf(
    "%s: %.1f s; peak of all processes together %s, added %s%s%s\n",
    label, values[["elapsed"]], gib(run$peak[["total"]]), mb(added),
    if (runs[[label]] != "whole") {
      sprintf(" (%s the budget)", if (added <= budget) "within" else "over")
    } else {
      ""
    },
    if (isTRUE(values["warned"] == 1)) {
      "; warned: sessions alone exceed the budget"
    } else {
      ""
    }
  ))
  print(data.frame(
    process = processes$process, pid = processes$pid,
    session = vapply(processes$first, mb, ""),
    peak = vapply(processes$peak, mb, ""),
    added = vapply(processes$added, mb, ""),
    under_0.6_GiB = processes$peak < 0.6 * 1024^3
  ), row.names = FALSE)
}
cat(sprintf(
  "\nload average %s; two single-thread fits at once do %.2f times the work of one (at the end)\n",
  load_average(), capacity()
))
unlink(dir, recursive = TRUE)
