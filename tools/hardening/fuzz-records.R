# Fuzzes the records of result files: crafted side-car records (`.aux.xml`
# beside a GeoTIFF whose own layer names are a fit's) read by as_window_fit(),
# then printed and summarised. Every case must end with the file's own layer
# names and either the record believed as written (it agrees with the file)
# or dropped with a warning of class quillmar_warning_record; any other
# error or warning, a renamed layer, a case over its time limit or a crashed
# child is a failure, kept as a reproducer. Prints the count of each outcome.
# Options: --cases=N --out=FOLDER [--seed=N] [--batch=N]
# Environment: R_LIBS with the build to check.
option <- function(name, default) {
  args <- commandArgs(trailingOnly = TRUE)
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit) == 0) default else sub(paste0("^--", name, "="), "", hit[[1]])
}
n_cases <- as.integer(option("cases", "1000"))
out <- option("out", tempfile("quillmar-fuzz-records"))
seed <- as.integer(option("seed", "3101"))
batch <- as.integer(option("batch", "100"))
dir.create(file.path(out, "reproducers"), recursive = TRUE, showWarnings = FALSE)

# Runs cases `first` to `last` in a child R process; returns one outcome per
# case. A child that dies takes its batch with it, which then counts as
# crashed.
run_batch <- function(first, last, seed, out) {
  suppressPackageStartupMessages(library(quillmar))
  set.seed(seed)
  n_rows <- 12
  n_cols <- 10
  grid <- function() {
    terra::rast(matrix(stats::rnorm(n_rows * n_cols), n_rows),
      extent = c(0, 300, 0, 360), crs = "EPSG:32633"
    )
  }
  responses <- c(grid(), grid())
  names(responses) <- c("y", "z")
  predictors <- c(grid(), grid())
  names(predictors) <- c("x1", "x%2")
  source_file <- file.path(out, "fit.tif")
  fit <- suppressWarnings(window_regression(responses, predictors,
    radius = 2, n_threads = 1, inference = TRUE, filename = source_file,
    overwrite = TRUE
  ))
  good <- quillmar:::read_file_metadata(source_file)
  good <- good[startsWith(names(good), "QUILLMAR_")]
  own_names <- names(fit)
  keys <- names(good)

  number_text <- function() {
    sample(c(
      "-5", "0", "2", "1e400", "-1e400", "NaN", "Inf", "-Inf", "NA", "0x10",
      " 3", "3 ", "", "5", "500", "1.5", "2147483648", "99999999999999999999",
      "1e-320", "-0", ".", "-", "e5", "1e", "+3", "3,4", "TRUE",
      paste(rep("9", sample(1:5000, 1)), collapse = "")
    ), 1)
  }
  random_text <- function() {
    n <- sample(c(0:8, 100, 16000), 1)
    bytes <- as.raw(sample(1:255, n, replace = TRUE))
    rawToChar(bytes)
  }
  name_list <- function() {
    n <- sample(c(0:4, 1500, 3000), 1)
    names <- replicate(n, sample(c(
      "y", "z", "x1", "x%252", "x2", "", "%00", "%FF%FE", "%zz", "%",
      "a,b", "n_valid", "_intercept", "y_slope", strrep("w", 300)
    ), 1))
    paste(names, collapse = sample(c(",", ",", ";"), 1))
  }
  value_for <- function() {
    switch(sample(5, 1),
      number_text(), random_text(), name_list(),
      sample(c("TRUE", "FALSE", "true", "1", "yes", ""), 1),
      sample(c(stats::p.adjust.methods, "enp", "all", "omit", "BH ", ""), 1)
    )
  }
  escape_xml <- function(x) {
    x <- gsub("&", "&amp;", x, fixed = TRUE, useBytes = TRUE)
    x <- gsub("<", "&lt;", x, fixed = TRUE, useBytes = TRUE)
    gsub(">", "&gt;", x, fixed = TRUE, useBytes = TRUE)
  }
  crafted_items <- function() {
    items <- good
    for (k in seq_len(sample(1:4, 1))) {
      action <- sample(c("change", "change", "change", "drop", "add"), 1)
      if (action == "drop" && length(items) > 0) {
        items <- items[-sample(length(items), 1)]
      } else {
        key <- if (action == "add") "QUILLMAR_EXTRA" else sample(keys, 1)
        items[[key]] <- value_for()
      }
    }
    items
  }

  outcomes <- character(0)
  for (case in first:last) {
    set.seed(seed + case)
    items <- crafted_items()
    saveRDS(items, file.path(out, "current-case.rds"))
    path <- file.path(out, "crafted.tif")
    unlink(c(path, paste0(path, ".aux.xml")))
    terra::writeRaster(quillmar:::plain_raster(fit), path, overwrite = TRUE)
    unlink(paste0(path, ".aux.xml"))
    con <- file(paste0(path, ".aux.xml"), "wb")
    writeLines(c(
      "<PAMDataset>", "  <Metadata>",
      paste0('    <MDI key="', names(items), '">', escape_xml(items), "</MDI>"),
      "  </Metadata>", "</PAMDataset>"
    ), con, useBytes = TRUE)
    close(con)
    dropped <- FALSE
    problem <- tryCatch(
      {
        setTimeLimit(elapsed = 30, transient = TRUE)
        again <- withCallingHandlers(
          as_window_fit(terra::rast(path)),
          quillmar_warning_record = function(w) {
            dropped <<- TRUE
            invokeRestart("muffleWarning")
          },
          warning = function(w) stop("warning: ", conditionMessage(w))
        )
        utils::capture.output(print(again), summary(again))
        setTimeLimit()
        if (!identical(names(again), own_names)) {
          "layers renamed"
        } else if (!dropped && !is.na(again@settings$radius) &&
          !identical(again@settings$responses, c("y", "z"))) {
          "record believed that disagrees"
        } else {
          NULL
        }
      },
      error = function(e) paste("error:", conditionMessage(e))
    )
    setTimeLimit()
    outcome <- if (!is.null(problem)) {
      saveRDS(items, file.path(out, "reproducers", sprintf("case-%d.rds", case)))
      paste("FAIL", substr(problem, 1, 80))
    } else if (dropped) {
      "record dropped with quillmar_warning_record"
    } else if (is.na(again@settings$radius)) {
      "no record read (settings unknown, no warning)"
    } else {
      "record believed (agrees with the file)"
    }
    outcomes <- c(outcomes, outcome)
  }
  outcomes
}

outcomes <- character(0)
starts <- seq(1, n_cases, by = batch)
for (first in starts) {
  last <- min(n_cases, first + batch - 1)
  got <- tryCatch(
    callr::r(run_batch, list(first, last, seed, out),
      timeout = 60 * batch, env = callr::rcmd_safe_env()
    ),
    error = function(e) rep(paste("FAIL child:", conditionMessage(e)), last - first + 1)
  )
  outcomes <- c(outcomes, got)
}
counts <- sort(table(outcomes), decreasing = TRUE)
cat(sprintf("%6d  %s\n", as.integer(counts), names(counts)), sep = "")
failed <- sum(startsWith(outcomes, "FAIL"))
cat(sprintf("record fuzzing: %d cases, %d failures (reproducers in %s)\n",
  length(outcomes), failed, file.path(out, "reproducers")))
quit(status = if (failed == 0) 0 else 1)
