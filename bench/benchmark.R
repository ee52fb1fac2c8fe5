# Benchmarks the moving-window regression in one run on one machine: against
# terra's focalReg and a per-window lm.fit loop on the same data, its scaling in
# radius, grid size, predictors, responses and threads, its time per fitted
# cell against the floor of the design (one silent solve per fitted cell plus
# the image builds, both timed here) and its peak memory against the footprint
# the design states. Prints tables of figures and of ratios against targets.
#
#   sh bench/run.sh            # full run: 1000 x 800 grid, sizes up to 16e6 cells
#   sh bench/run.sh --quick    # 250 x 200 grid, sizes up to 1e6 cells
#   sh bench/run.sh --markdown=bench.md   # also writes the tables as Markdown

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
# --markdown=FILE also writes the tables to FILE as Markdown.
markdown_file <- sub("^--markdown=", "", grep("^--markdown=", args, value = TRUE))
script_file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
bench_dir <- dirname(normalizePath(script_file))
source(file.path(bench_dir, "grids.R"))
source(file.path(bench_dir, "..", "tools", "native-call.R"))
source(file.path(bench_dir, "processes.R"))

suppressPackageStartupMessages(library(terra))

settings <- if (quick) {
  list(n_rows = 250, n_cols = 200, repeats = 2, lm_cells = 300,
       solves = 2e5, sizes = list(c(500, 500), c(1000, 1000)),
       predictors = c(1, 2, 4, 8), responses = c(1, 2, 4))
} else {
  list(n_rows = 1000, n_cols = 800, repeats = 3, lm_cells = 2000,
       solves = 1e6,
       sizes = list(c(500, 500), c(1000, 1000), c(2000, 2000), c(4000, 4000)),
       predictors = 1:8, responses = c(1, 2, 4))
}
radii <- c(0, 1, 5, 25, 100)
n_rows <- settings$n_rows
n_cols <- settings$n_cols
n_cells <- n_rows * n_cols

machine_description <- function() {
  lscpu <- strsplit(processx::run("lscpu")$stdout, "\n")[[1]]
  model <- trimws(sub("^Model name:", "", grep("^Model name:", lscpu, value = TRUE)))
  info <- sessionInfo()
  c(cpu = paste(model[1], "-", core_count(), "cores"),
    r = R.version.string,
    blas = info$BLAS,
    lapack = info$LAPACK,
    terra = as.character(packageVersion("terra")),
    load_at_start = load_average())
}

progress <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)

# Each number formatted on its own, to three significant digits, so that a
# tiny difference is not rounded to 0 by a column shared with large ones.
as_text <- function(x) {
  if (!is.numeric(x)) {
    return(x)
  }
  vapply(x, function(value) {
    if (is.na(value)) {
      "NA"
    } else if (value != 0 && abs(value) < 1e-3) {
      format(value, digits = 3)
    } else {
      format(signif(value, 3), scientific = FALSE, trim = TRUE)
    }
  }, "")
}

markdown <- character()
show_table <- function(title, table) {
  text <- table
  text[] <- lapply(table, as_text)
  cat("\n## ", title, "\n\n", sep = "")
  print(text, row.names = FALSE, right = TRUE)
  markdown <<- c(markdown, "", paste0("**", title, "**"), "",
                 knitr::kable(text, format = "pipe", row.names = FALSE,
                              align = ifelse(vapply(table, is.numeric, TRUE), "r", "l")))
}

# ---- The floor of the design, compiled with the package's flags -----------

floor_flags <- paste("-DARMA_64BIT_WORD=1 -DARMA_WARN_LEVEL=0 -DARMA_DONT_USE_OPENMP",
                     paste0("-I", normalizePath(file.path(bench_dir, "..", "src"))))
Sys.setenv(PKG_CPPFLAGS = floor_flags)
Rcpp::sourceCpp(file.path(bench_dir, "floor.cpp"), rebuild = TRUE)

# Systems from windows of the radius' size, few enough to stay in cache, so
# that the floor is the solve's own cost; fewer still for large windows, where
# drawing them would take longer than solving them.
solve_seconds <- function(p, m, radius) {
  window_cells <- max((2 * radius + 1)^2, p + 2)
  n_systems <- min(256, max(32, 4e6 %/% (window_cells * (p + m))))
  seconds_per_solve(p, m, window_cells, n_systems, settings$solves)
}

image_build_seconds <- function(rows, cols, p, m) {
  n_direct <- 1 + p + m
  n_products <- p * (p + 1) / 2 + m * (p + 1)
  min(vapply(1:2, function(i) {
    seconds_for_image_builds(rows, cols, n_direct, n_products)
  }, numeric(1)))
}

floor_per_fitted_cell <- function(rows, cols, p, m, radius, fitted) {
  solve_seconds(p, m, radius) + image_build_seconds(rows, cols, p, m) / fitted
}

# ---- The peers ---------------------------------------------------------------

# Coefficients (intercept, slope 1, slope 2) of lm.fit on the valid cells of
# each listed cell's window; NA where the window has too few cells or is rank
# deficient.
lm_fit_cells <- function(grids, radius, cells) {
  y <- grids$y[[1]]
  x1 <- grids$x[[1]]
  x2 <- grids$x[[2]]
  coefficients <- matrix(NA_real_, length(cells), 3)
  for (k in seq_along(cells)) {
    i <- (cells[k] - 1) %% nrow(y) + 1
    j <- (cells[k] - 1) %/% nrow(y) + 1
    rows <- max(1, i - radius):min(nrow(y), i + radius)
    cols <- max(1, j - radius):min(ncol(y), j + radius)
    response <- as.vector(y[rows, cols])
    design <- cbind(1, as.vector(x1[rows, cols]), as.vector(x2[rows, cols]))
    valid <- is.finite(response) & is.finite(design[, 2]) & is.finite(design[, 3])
    if (sum(valid) < 3) {
      next
    }
    fit <- lm.fit(design[valid, , drop = FALSE], response[valid])
    if (fit$rank == 3) {
      coefficients[k, ] <- fit$coefficients
    }
  }
  coefficients
}

# Largest difference between two sets of coefficients where both fit, relative
# to the size of the coefficient (at least 1).
largest_difference <- function(a, b) {
  both <- is.finite(a) & is.finite(b)
  max(abs(a[both] - b[both]) / pmax(1, abs(b[both])))
}

machine <- machine_description()
cat("# quillmar benchmark", if (quick) "(quick)", "\n\n")
cat(paste0(format(names(machine)), "  ", machine), sep = "\n")
cat(sprintf("\nmain grid: %d x %d cells, 2 predictors, 1 response, about 0.5%% of cells missing\n",
            n_rows, n_cols))

grids <- make_grids(n_rows, n_cols, 2, 1)
warm_up <- make_grids(20, 20, 2, 1)
invisible(native_call(warm_up$y, warm_up$x, 1L, 0L, 0, 1L))

# ---- Radius and threads, against the floor ----------------------------------

# The repetitions run in rounds over all settings, so that a change in the
# machine's load during the run touches every setting alike; each setting
# keeps its best time.
runs <- rbind(data.frame(radius = radii, threads = 1),
              data.frame(radius = c(1, 5), threads = 2))
fits <- lapply(radii, function(radius) {
  native_call(grids$y, grids$x, radius, 0L, 0, 1L)
})
names(fits) <- radii
timings <- matrix(NA_real_, nrow(runs), settings$repeats)
for (round in seq_len(settings$repeats)) {
  progress("quillmar, radius 0 to 100, one and two threads, round ", round)
  for (k in seq_len(nrow(runs))) {
    timings[k, round] <- system.time(
      native_call(grids$y, grids$x, runs$radius[k], 0L, 0, runs$threads[k])
    )[["elapsed"]]
  }
}
runs$seconds <- apply(timings, 1, min)

progress("floor: solves and image builds")
radius_rows <- list()
for (radius in radii) {
  fitted <- sum(is.finite(fits[[as.character(radius)]]$intercept[[1]]))
  seconds <- runs$seconds[runs$radius == radius & runs$threads == 1]
  floor_cell <- if (fitted > 0) {
    floor_per_fitted_cell(n_rows, n_cols, 2, 1, radius, fitted)
  } else {
    NA_real_
  }
  radius_rows[[length(radius_rows) + 1]] <- data.frame(
    radius = radius,
    seconds = seconds,
    fitted_cells = fitted,
    us_per_cell = 1e6 * seconds / n_cells,
    us_per_fitted_cell = if (fitted > 0) 1e6 * seconds / fitted else NA_real_,
    floor_us_per_fitted_cell = 1e6 * floor_cell,
    vs_floor = if (fitted > 0) seconds / fitted / floor_cell else NA_real_
  )
}
radius_table <- do.call(rbind, radius_rows)
radius_table$time_vs_radius_1 <- radius_table$seconds /
  radius_table$seconds[radius_table$radius == 1]

thread_table <- data.frame(radius = c(1, 5))
thread_table$one_thread_s <- runs$seconds[runs$threads == 1][match(c(1, 5), radii)]
thread_table$two_threads_s <- runs$seconds[runs$threads == 2]
thread_table$speed_up <- thread_table$one_thread_s / thread_table$two_threads_s

# ---- Against focalReg and lm.fit, same data ----------------------------------

stack <- terra::rast(list(terra::rast(grids$y[[1]]), terra::rast(grids$x[[1]]),
                          terra::rast(grids$x[[2]])))
set.seed(66)
lm_cells <- sample.int(n_cells, settings$lm_cells)
peer_rows <- list()
for (radius in c(1, 5)) {
  fit <- fits[[as.character(radius)]]
  ours <- list(fit$intercept[[1]], fit$slope[[1]][[1]], fit$slope[[1]][[2]])
  quillmar_seconds <- radius_table$seconds[radius_table$radius == radius]

  progress("focalReg and lm.fit, radius ", radius)
  # On a busy machine terra may judge memory short and go through temporary
  # files, in 32-bit floats unless told otherwise: the peer's coefficients
  # would then differ by 2^-24 and fail the agreement check below.
  old_terra <- terra::terraOptions(print = FALSE)
  terra::terraOptions(datatype = "FLT8S")
  terra_seconds <- system.time(
    focal <- terra::focalReg(stack, w = 2 * radius + 1, fun = "ols", na.rm = TRUE)
  )[["elapsed"]]
  terra::terraOptions(datatype = old_terra$datatype)
  # Layers: intercept, then one slope per predictor; as.matrix(wide = TRUE)
  # gives the grid with the first row on top, as the input matrices.
  theirs <- lapply(1:3, function(k) terra::as.matrix(focal[[k]], wide = TRUE))

  lm_seconds <- system.time(
    lm_coefficients <- lm_fit_cells(grids, radius, lm_cells)
  )[["elapsed"]]
  ours_at_cells <- sapply(ours, function(grid) grid[lm_cells])

  terra_difference <- max(mapply(largest_difference, theirs, ours))
  lm_difference <- largest_difference(lm_coefficients, ours_at_cells)
  fitted_only_by_one <- sum(is.finite(theirs[[1]]) != is.finite(ours[[1]]))
  lm_fitted_only_by_one <- sum(is.finite(lm_coefficients[, 1]) !=
                                 is.finite(ours_at_cells[, 1]))
  if (terra_difference > 1e-8 || lm_difference > 1e-8) {
    stop(sprintf("radius %d: the coefficients disagree (focalReg %.3g, lm.fit %.3g)",
                 radius, terra_difference, lm_difference))
  }
  peer_rows[[length(peer_rows) + 1]] <- data.frame(
    radius = radius,
    quillmar_s = quillmar_seconds,
    focalReg_s = terra_seconds,
    lm_fit_loop_s = lm_seconds / length(lm_cells) * n_cells,
    focalReg_vs_quillmar = terra_seconds / quillmar_seconds,
    lm_fit_vs_quillmar = lm_seconds / length(lm_cells) * n_cells / quillmar_seconds,
    max_diff_focalReg = terra_difference,
    max_diff_lm_fit = lm_difference,
    fit_sets_differ = fitted_only_by_one + lm_fitted_only_by_one
  )
}
peer_table <- do.call(rbind, peer_rows)
rm(stack, focal)

rm(grids, fits)
invisible(gc())

# ---- Grid size, predictors, responses: each call in a fresh R process --------

measure_in_child <- function(rows, cols, p, m, radius = 5, threads = 1) {
  progress(sprintf("fresh process: %d x %d, %d predictors, %d responses", rows, cols, p, m))
  output <- callr::rscript(
    file.path(bench_dir, "measure-call.R"),
    c(rows, cols, p, m, radius, threads, if (rows * cols > 5e6) 1 else 2),
    show = FALSE
  )$stdout
  fields <- strsplit(strsplit(trimws(tail(strsplit(output, "\n")[[1]], 1)), " ")[[1]], "=")
  values <- setNames(vapply(fields, `[`, "", 2), vapply(fields, `[`, "", 1))
  # A call sampled fewer than twice may have peaked between two samples.
  if (as.numeric(values[["samples"]]) < 2) {
    warning("the call's memory was sampled fewer than twice; its peak may be missed")
  }
  data.frame(
    seconds = as.numeric(values[["seconds"]]),
    fitted_cells = as.numeric(values[["fitted"]]),
    peak_mb = as.numeric(values[["peak_bytes"]]) / 2^20,
    footprint_mb = stated_footprint(rows, cols, p, m) / 2^20
  )
}

size_rows <- list()
for (size in settings$sizes) {
  row <- measure_in_child(size[1], size[2], 2, 1)
  size_rows[[length(size_rows) + 1]] <- cbind(
    data.frame(grid = paste(size, collapse = " x "), cells_million = prod(size) / 1e6),
    row
  )
}
size_table <- do.call(rbind, size_rows)
size_table$ns_per_cell <- 1e9 * size_table$seconds / (size_table$cells_million * 1e6)
size_table$peak_vs_footprint <- size_table$peak_mb / size_table$footprint_mb

model_rows <- list()
models <- rbind(data.frame(p = settings$predictors, m = 1),
                data.frame(p = 2, m = setdiff(settings$responses, 1)))
for (k in seq_len(nrow(models))) {
  p <- models$p[k]
  m <- models$m[k]
  row <- measure_in_child(n_rows, n_cols, p, m)
  floor_cell <- floor_per_fitted_cell(n_rows, n_cols, p, m, 5, row$fitted_cells)
  model_rows[[k]] <- cbind(
    data.frame(predictors = p, responses = m, images = 1 + p + p * (p + 1) / 2 + m * (p + 2)),
    row,
    data.frame(
      us_per_fitted_cell = 1e6 * row$seconds / row$fitted_cells,
      floor_us_per_fitted_cell = 1e6 * floor_cell,
      vs_floor = row$seconds / row$fitted_cells / floor_cell,
      peak_vs_footprint = row$peak_mb / row$footprint_mb
    )
  )
}
model_table <- do.call(rbind, model_rows)

# ---- Report ------------------------------------------------------------------

show_table("Against terra::focalReg and a per-window lm.fit loop (one thread each)",
           peer_table)
cat("\nlm.fit loop timed on", length(lm_cells), "random cells and scaled to the grid;",
    "max_diff: largest coefficient difference where both fit, relative to max(1, |value|).\n")
show_table("Radius (one thread); floor = one silent solve per fitted cell + image builds",
           radius_table)
show_table("Threads", thread_table)
show_table("Grid size (radius 5, one thread, each call in a fresh R process)",
           size_table)
show_table("Predictors and responses (radius 5, one thread, fresh R process each)",
           model_table)

ratio <- function(name, value, target, at_least) {
  data.frame(measure = name, ratio = value,
             target = paste(if (at_least) ">=" else "<=", target),
             met = if (at_least) value >= target else value <= target)
}
at_radius <- function(table, radius, column) table[[column]][table$radius == radius]
summary_table <- rbind(
  ratio("time per fitted cell / floor, radius 1", at_radius(radius_table, 1, "vs_floor"), 1.3, FALSE),
  ratio("time per fitted cell / floor, radius 5", at_radius(radius_table, 5, "vs_floor"), 1.3, FALSE),
  ratio("worst time per fitted cell / floor, 1-8 predictors, 1-4 responses",
        max(model_table$vs_floor), 1.3, FALSE),
  ratio("focalReg time / quillmar time, radius 1",
        at_radius(peer_table, 1, "focalReg_vs_quillmar"), 40, TRUE),
  ratio("focalReg time / quillmar time, radius 5",
        at_radius(peer_table, 5, "focalReg_vs_quillmar"), 60, TRUE),
  ratio("time radius 100 / time radius 1", at_radius(radius_table, 100, "time_vs_radius_1"),
        1.2, FALSE),
  ratio("time 1 thread / time 2 threads, radius 5", at_radius(thread_table, 5, "speed_up"),
        1.8, TRUE),
  ratio("worst peak memory / stated footprint",
        max(c(size_table$peak_vs_footprint, model_table$peak_vs_footprint)), 1.2, FALSE)
)
show_table("Ratios against the targets", summary_table)
cat(sprintf("\nload average at start: %s; at end: %s\n", machine[["load_at_start"]],
            load_average()))
if (length(markdown_file) == 1) {
  header <- paste0("- ", names(machine), ": ", machine)
  writeLines(c(header, paste0("- load_at_end: ", load_average()), markdown), markdown_file)
}
