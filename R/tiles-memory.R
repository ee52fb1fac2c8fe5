# The memory this process may still take, and the refusal of an in-memory call that needs more.

# Bytes this process can still allocate: the least of the machine's
# available memory (MemAvailable of /proc/meminfo: free memory plus the
# page cache the kernel would give up; elsewhere terra::free_RAM()), the
# address space left under a limit (`ulimit -v`, RLIMIT_AS in
# /proc/self/limits, less the process's VmSize), and the memory left to
# the process's control group (cgroup v2 `memory.max` less
# `memory.current`, or v1 `memory.limit_in_bytes` less its usage). NA
# where none can be told. The option `quillmar.available_memory` (bytes)
# overrides it all, for a user who knows better, and for tests.
memory_available <- function() {
  option <- getOption("quillmar.available_memory")
  if (!is.null(option)) {
    return(as.double(option))
  }
  limits <- c(
    memory_machine_available(), memory_address_space_left(),
    memory_cgroup_left()
  )
  if (all(is.na(limits))) NA_real_ else min(limits, na.rm = TRUE)
}

memory_read_lines <- function(path) {
  tryCatch(suppressWarnings(readLines(path, warn = FALSE)),
    error = function(e) character(0)
  )
}

# The number of the line of `lines` that starts with `key`, in bytes
# (`unit` bytes per unit), or NA.
memory_field <- function(lines, key, unit = 1024) {
  line <- grep(paste0("^", key, ":?[[:space:]]"), lines, value = TRUE)
  value <- suppressWarnings(
    as.double(sub("^[^0-9]*([0-9]+).*$", "\\1", line[1]))
  )
  if (length(line) == 0 || is.na(value)) NA_real_ else value * unit
}

memory_machine_available <- function() {
  available <- memory_field(memory_read_lines("/proc/meminfo"), "MemAvailable")
  if (is.na(available)) tiles_available_memory() else available
}

memory_address_space_left <- function() {
  line <- grep("^Max address space", memory_read_lines("/proc/self/limits"),
    value = TRUE
  )
  if (length(line) == 0) {
    return(NA_real_)
  }
  soft <- strsplit(trimws(sub("^Max address space", "", line)), "[[:space:]]+")[[1]][[1]]
  limit <- suppressWarnings(as.double(soft))
  if (is.na(limit)) {
    return(NA_real_)
  }
  used <- memory_field(memory_read_lines("/proc/self/status"), "VmSize")
  max(0, limit - if (is.na(used)) 0 else used)
}

memory_cgroup_left <- function() {
  entries <- memory_read_lines("/proc/self/cgroup")
  v2 <- sub("^0::", "", grep("^0::", entries, value = TRUE))
  if (length(v2) == 1) {
    dir <- file.path("/sys/fs/cgroup", sub("^/", "", v2))
    limit <- suppressWarnings(as.double(memory_read_lines(file.path(dir, "memory.max"))[1]))
    used <- suppressWarnings(as.double(memory_read_lines(file.path(dir, "memory.current"))[1]))
    if (length(limit) == 1 && !is.na(limit)) {
      return(max(0, limit - if (length(used) == 1 && !is.na(used)) used else 0))
    }
  }
  v1 <- "/sys/fs/cgroup/memory"
  limit <- suppressWarnings(as.double(memory_read_lines(file.path(v1, "memory.limit_in_bytes"))[1]))
  used <- suppressWarnings(as.double(memory_read_lines(file.path(v1, "memory.usage_in_bytes"))[1]))
  # v1 reports "no limit" as a number near 2^63.
  if (length(limit) == 1 && !is.na(limit) && limit < 2^60) {
    return(max(0, limit - if (length(used) == 1 && !is.na(used)) used else 0))
  }
  NA_real_
}

# Doubles per cell of one plain window fit of `n_responses` on
# `n_predictors` at its peak: the native routine's window moments (a
# hi/lo pair of summed-area tables per moment), its output grids and its
# copies of the inputs (see tiles_bytes_per_cell(), which also counts the
# R side's grids: those are made once the tables are gone).
memory_fit_doubles <- function(n_responses, n_predictors) {
  p <- n_predictors
  m <- n_responses
  n_moments <- 1 + p + p * (p + 1) / 2 + m * (p + 2)
  2 * n_moments + m * (p + 3) + 1 + m + p
}

# The estimated peak in bytes of an in-memory call over `n_cells` cells,
# above what its inputs held before it. The constants are fitted to the
# peak resident set (VmHWM) of real calls on 300^2, 600^2 and 900^2
# cells with 1 or 2 responses and 1 or 3 predictors (bench/memory-estimate.R
# prints measured and estimated bytes per cell; figures in bench/README.md),
# erring high: with `fit` = 8 x memory_fit_doubles() and `design` = 8 per
# leverage and window-design grid,
#   fit         `fit` (measured 0.89 to 0.91 of it)
#   raster      the larger of `fit` and 19.2 bytes per input and twice per
#               output grid: the values read, the result's matrix and
#               terra's copy of it outlive the native tables
#   select      280 + 1.3 `fit` + 0.4 `design` (radii are scored one at a
#               time, so their number does not count)
#   multiscale  2.6 `fit` + multiscale_bytes_per_term per response, term
#               (intercept and predictors) and candidate radius
#   inference   adds 8 bytes per grid it adds (3 per response and
#               predictor, and the VIFs)
#   leverage    adds 160 - 0.4 `fit` + 2 `design`, at least 0
memory_call_bytes <- function(n_cells, n_responses, n_predictors,
                              what = "fit", inference = FALSE,
                              leverage = FALSE, n_candidates = 0) {
  m <- n_responses
  p <- n_predictors
  fit <- 8 * memory_fit_doubles(m, p)
  design <- 8 * (1 + p * (p + 3) / 2)
  per_cell <- switch(what,
    fit = fit,
    raster = max(fit, 2.4 * 8 * (m + p + 2 * (m * (p + 3) + 1))),
    select = 280 + 1.3 * fit + 0.4 * design,
    multiscale = 2.6 * fit +
      multiscale_bytes_per_term * m * (p + 1) * max(1, n_candidates)
  )
  if (inference) {
    per_cell <- per_cell + 8 * (3 * m * p + p)
  }
  if (leverage) {
    per_cell <- per_cell + max(0, 160 - 0.4 * fit + 2 * design)
  }
  n_cells * per_cell
}

# Bytes per cell, response, term and candidate radius of a multiscale fit,
# which holds every term's window sums at every candidate at once: 90 by
# the fit of bench/memory-estimate.R (1 or 2 predictors, 2 or 4
# candidates).
multiscale_bytes_per_term <- 90

# Refuses, before anything is allocated, an in-memory call estimated to
# need `bytes` (see memory_call_bytes()) where the memory available (see
# memory_available()) is smaller, with an error of class
# `quillmar_error_memory` that names `what` the call holds, both sizes and
# `way_out`. Where the memory available cannot be told, the call goes on.
check_call_memory <- function(bytes, what, way_out, call) {
  available <- memory_available()
  if (is.na(available) || bytes <= available) {
    return(invisible(bytes))
  }
  rlang::abort(
    sprintf(
      "%s needs about %s of memory, more than the %s this process can still take (the least of the machine's available memory, any address-space limit and any control group's limit; the option `quillmar.available_memory` sets it): %s",
      what, format_bytes(bytes), format_bytes(available), way_out
    ),
    class = c("quillmar_error_memory", "quillmar_error"),
    call = call,
    bytes = bytes,
    available = available
  )
}

format_bytes <- function(bytes) {
  units <- c("bytes", "KiB", "MiB", "GiB", "TiB", "PiB")
  power <- max(0, min(length(units) - 1, floor(log(max(bytes, 1), 1024))))
  if (power == 0) {
    return(sprintf("%.0f bytes", bytes))
  }
  sprintf("%.1f %s", bytes / 1024^power, units[[power + 1]])
}

# The estimated peak in bytes of an in-memory prediction over `n_cells`
# cells of `n_responses` responses on `n_predictors` predictors, above
# what the fit and `newdata` held before it (`raster`: a raster fit, whose
# layers terra reads and computes on; `interval`: with the intervals).
# Fitted, erring high, to the peak resident set of real predictions on
# 400^2, 800^2 and 1200^2 cells with 1 or 2 responses and 1 or 3
# predictors (bench/memory-estimate.R; figures in bench/README.md), in
# grids of 8 bytes a cell:
#   matrices  a prediction per response and a product per predictor
#             (measured 16 to 40 bytes a cell)
#   rasters   8 per predictor and 12 per response, terra's copies of the
#             layers it reads and writes (measured 120 to 322)
#   intervals for matrices 6 + 4 per predictor + 5 per response (the
#             window designs' quadratic form and the half-widths); for
#             rasters 20 + 11 per response (measured 230 to 318 more)
memory_predict_bytes <- function(n_cells, n_responses, n_predictors,
                                 raster = FALSE, interval = FALSE) {
  m <- n_responses
  p <- n_predictors
  grids <- if (raster) 8 * p + 12 * m else m * (p + 1) + 1
  if (interval) {
    grids <- grids + if (raster) 20 + 11 * m else 6 + 4 * p + 5 * m
  }
  n_cells * 8 * grids
}
