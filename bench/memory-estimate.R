# Peak memory of in-memory calls against the estimate the package refuses
# calls by: each case runs in a child R process, whose peak resident set
# (VmHWM of /proc/self/status, reset through /proc/self/clear_refs once
# the inputs are made) is exact rather than sampled. Fits bytes per cell
# from several sizes and prints them beside the estimate's. Linux only.
#
#   Rscript bench/memory-estimate.R [sizes]   (default 300,600,900)
#
# Predictions (window_predict() in memory, with and without intervals) are
# measured alone: the child makes the fit first, then resets the peak.

args <- commandArgs(trailingOnly = TRUE)
if (identical(args[1], "--child")) {
  suppressPackageStartupMessages(library(quillmar))
  # Measured whatever the machine has free at the moment: never refused.
  options(quillmar.available_memory = Inf)
  verb <- args[[2]]
  n <- as.integer(args[[3]])
  p <- as.integer(args[[4]])
  m <- as.integer(args[[5]])
  k <- as.integer(args[[6]])
  set.seed(1)
  grid <- function() matrix(rnorm(n * n), n)
  x <- stats::setNames(replicate(p, grid(), simplify = FALSE), paste0("x", seq_len(p)))
  y <- stats::setNames(replicate(m, grid(), simplify = FALSE), paste0("y", seq_len(m)))
  raster <- function(grids) {
    r <- terra::rast(lapply(grids, function(g) terra::rast(g, crs = "EPSG:32633")))
    names(r) <- names(grids)
    r
  }
  if (verb %in% c("raster", "multiscale_raster", "predict_raster", "predict_raster_interval", "predict_multiscale_raster")) {
    x <- raster(x)
    y <- raster(y)
  }
  candidates <- c(1, 2, 4, 8, 16, 32, 64, 128)[seq_len(k)]
  call <- switch(verb,
    matrix = function() window_regression(y, x, radius = 3, n_threads = 1),
    raster = function() window_regression(y, x, radius = 3, n_threads = 1),
    inference = function() window_regression(y, x, radius = 3, n_threads = 1, inference = TRUE),
    leverage = function() window_regression(y, x, radius = 3, n_threads = 1, leverage = TRUE),
    select = function() select_radius(y, x, radii = c(1, 2, 3), n_threads = 1),
    multiscale = function() window_regression_multiscale(y, x, candidates = candidates, n_threads = 1, max_iter = 3),
    multiscale_raster = function() window_regression_multiscale(y, x, candidates = candidates, n_threads = 1, max_iter = 3)
  )
  # A prediction is measured alone: its fit is made before the peak is
  # reset, and predicts onto the fit's own predictors.
  fit <- switch(verb,
    predict_matrix = , predict_raster = window_regression(y, x, radius = 3, n_threads = 1),
    predict_matrix_interval = , predict_raster_interval =
      window_regression(y, x, radius = 3, n_threads = 1, leverage = TRUE),
    predict_multiscale = , predict_multiscale_raster = suppressWarnings(
      window_regression_multiscale(y, x, candidates = c(1, 2), n_threads = 1, max_iter = 2)),
    NULL
  )
  interval <- if (grepl("interval", verb)) "prediction" else "none"
  if (!is.null(fit)) {
    call <- function() window_predict(fit, x, interval = interval)
  }
  # Warm up (code, GDAL, PROJ) on a small case so that only the call's own
  # memory is measured.
  invisible(gc(full = TRUE))
  writeLines("5", "/proc/self/clear_refs")
  status <- function() readLines("/proc/self/status")
  kb <- function(lines, key) as.double(sub("[^0-9]*([0-9]+).*", "\\1", grep(key, lines, value = TRUE)))
  before <- kb(status(), "^VmRSS")
  result <- suppressWarnings(call())
  peak <- kb(status(), "^VmHWM")
  what <- switch(verb, matrix = "fit", inference = "fit", leverage = "fit",
    multiscale_raster = "multiscale", verb)
  estimate <- if (!is.null(fit)) {
    quillmar:::memory_predict_bytes(n * n, m, p,
      raster = grepl("raster", verb), interval = interval != "none")
  } else {
    quillmar:::memory_call_bytes(n * n, m, p, what,
      inference = verb == "inference", leverage = verb == "leverage",
      n_candidates = k)
  }
  cat(sprintf("peak_above=%.0f estimate=%.0f\n", (peak - before) * 1024, estimate))
  quit(save = "no")
}

sizes <- if (length(args) > 0) as.integer(strsplit(args[[1]], ",")[[1]]) else c(300L, 600L, 900L)
script <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
predict_verbs <- c("predict_matrix", "predict_matrix_interval", "predict_raster",
  "predict_raster_interval", "predict_multiscale", "predict_multiscale_raster")
only <- Sys.getenv("QUILLMAR_BENCH_VERBS")
cases <- rbind(
  expand.grid(verb = c("matrix", "raster", "inference", "leverage", "select"), p = c(1L, 3L), m = c(1L, 2L), k = 0L,
    stringsAsFactors = FALSE),
  expand.grid(verb = c("multiscale", "multiscale_raster"), p = c(1L, 2L), m = 1L, k = c(2L, 4L), stringsAsFactors = FALSE),
  expand.grid(verb = predict_verbs, p = c(1L, 3L), m = c(1L, 2L), k = 0L, stringsAsFactors = FALSE)
)
# QUILLMAR_BENCH_VERBS=predict_matrix,predict_raster measures only those.
if (nzchar(only)) cases <- cases[cases$verb %in% strsplit(only, ",")[[1]], ]
rows <- list()
for (i in seq_len(nrow(cases))) {
  cs <- cases[i, ]
  measured <- t(vapply(sizes, function(n) {
    # A prediction's fit frees grids that malloc would hand to the
    # prediction without the resident set growing: with a fixed mmap
    # threshold every grid is mapped and unmapped on its own, so the peak
    # counts the prediction's grids only.
    env <- if (cs$verb %in% predict_verbs) c("MALLOC_MMAP_THRESHOLD_=65536", "MALLOC_TRIM_THRESHOLD_=0") else character(0)
    out <- system2(file.path(R.home("bin"), "Rscript"),
      c(script, "--child", cs$verb, n, cs$p, cs$m, cs$k), stdout = TRUE, stderr = FALSE, env = env)
    line <- grep("^peak_above=", out, value = TRUE)
    if (length(line) == 0) return(c(NA_real_, NA_real_))
    fields <- strsplit(strsplit(line, " ")[[1]], "=")
    suppressWarnings(as.double(vapply(fields, `[[`, "", 2)))
  }, double(2)))
  cells <- as.double(sizes)^2
  slope <- if (sum(!is.na(measured[, 1])) < 2) NA_real_ else
    unname(stats::coef(stats::lm(measured[, 1] ~ cells))[[2]])
  rows[[i]] <- data.frame(verb = cs$verb, p = cs$p, m = cs$m, candidates = cs$k,
    measured_bytes_per_cell = round(slope), estimate_bytes_per_cell = round(measured[nrow(measured), 2] / cells[[length(cells)]]),
    estimate_over_peak = round(measured[nrow(measured), 2] / measured[nrow(measured), 1], 2))
  print(rows[[i]], row.names = FALSE)
}
cat("\n")
print(do.call(rbind, rows), row.names = FALSE)
