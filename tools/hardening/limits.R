# Resource limits, interrupts and failures inside workers: runs each scenario
# of limits-child.R in a child R process (under `ulimit -v` or a vector-heap
# limit where memory must run out), checks how the call ended and that the
# next call in the same session still works, and prints a table.
# Argument: work folder. Environment: R_LIBS_NORMAL (normal build),
# R_LIBS_CHECKED (build with fault injection).
work <- commandArgs(trailingOnly = TRUE)[[1]]
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
child <- file.path(here, "limits-child.R")
rscript <- file.path(R.home("bin"), "Rscript")
libraries <- c(normal = Sys.getenv("R_LIBS_NORMAL"), checked = Sys.getenv("R_LIBS_CHECKED"))

parse_lines <- function(lines) {
  lines <- grep("=", lines, value = TRUE)
  stats::setNames(sub("^[^=]*=", "", lines), sub("=.*", "", lines))
}

# callr cannot set a resource limit on the child it starts: where one is
# needed, a shell sets it and becomes the child R process.
run_child <- function(scenario, build, env = character(), kib = NA, extra = character()) {
  out <- file.path(work, paste0("limits-", scenario, ".out"))
  environment <- c(callr::rcmd_safe_env(), R_LIBS = libraries[[build]],
    OMP_NUM_THREADS = "2",
    stats::setNames(sub("^[^=]*=", "", env), sub("=.*", "", env)))
  status <- if (is.na(kib)) {
    callr::rscript(child, c(scenario, extra), libpath = libraries[[build]],
      stdout = out, stderr = "2>&1", env = environment, show = FALSE,
      fail_on_status = FALSE)$status
  } else {
    processx::run("sh", c("-c", 'ulimit -v "$1" && shift && exec "$@"', "sh", kib,
      rscript, "--vanilla", child, scenario, extra),
      stdout = out, stderr = "2>&1", env = environment, error_on_status = FALSE)$status
  }
  c(parse_lines(readLines(out, warn = FALSE)), status = status)
}

rows <- list()
add_row <- function(label, limit, got, want_ending, want_class = NULL, want_message = NULL) {
  field <- function(name) if (is.na(got[name])) "" else trimws(got[[name]])
  ok <- identical(field("ending"), want_ending) &&
    identical(field("next_call"), "identical result") &&
    identical(field("status"), "0") &&
    (is.null(want_class) || grepl(want_class, field("class"), fixed = TRUE)) &&
    (is.null(want_message) || grepl(want_message, field("message")))
  memory <- c(
    if (!is.na(got["memory_before_mb"])) paste0("RSS ", field("memory_before_mb"), " MB before"),
    if (!is.na(got["memory_after_mb"])) paste0(field("memory_after_mb"), " MB after"),
    if (!is.na(got["memory_after_release_mb"])) paste0(field("memory_after_release_mb"), " MB after release"),
    if (!is.na(got["vector_heap_with_input_mb"])) paste0("heap ", field("vector_heap_with_input_mb"), " MB with input"),
    if (!is.na(got["vector_heap_after_release_mb"])) paste0(field("vector_heap_after_release_mb"), " MB after release"),
    if (!is.na(got["seconds_after_signal"])) paste0("returned ", field("seconds_after_signal"), " s after the signal")
  )
  rows[[length(rows) + 1]] <<- data.frame(
    scenario = label, limit = limit,
    ending = paste0(field("ending"), if (nzchar(field("message"))) paste0(": ", field("message"))),
    class = sub(" error condition$| condition$", "", field("class")),
    next_call = field("next_call"), notes = paste(memory, collapse = ", "),
    ok = if (ok) "yes" else "NO"
  )
}

add_row("images of 4 predictors on 3000 x 3000 cells", "ulimit -v 3 GiB",
  run_child("images", "normal", kib = 3 * 1024^2), "error", "std::bad_alloc", "std::bad_alloc")
add_row("20000 predictors on 2 x 2 cells (~150 GB of pair images)", "ulimit -v 3 GiB",
  run_child("pairs", "normal", kib = 3 * 1024^2), "error", "std::bad_alloc", "std::bad_alloc")
add_row("raw grid whose double copy does not fit", "R_MAX_VSIZE=100M",
  run_child("conversion", "normal", env = "R_MAX_VSIZE=100M"), "error", NULL, "vector memory")
add_row("most rows R allows (2^31 - 1) as raw", "ulimit -v 6 GiB",
  run_child("widest", "normal", kib = 6 * 1024^2), "error", NULL, "cannot allocate")
add_row("result that does not fit in R's heap", "R_MAX_VSIZE=200M",
  run_child("result", "normal", env = "R_MAX_VSIZE=200M"), "error", NULL, "vector memory")

for (row in c(300, 599, 0)) {
  add_row(paste0("std::bad_alloc injected in the worker owning row ", row, " (test build)"), "",
    run_child("worker_fault", "checked", env = paste0("QUILLMAR_FAULT_ROW=", row)),
    "error", "std::bad_alloc", "^std::bad_alloc$")
}
add_row("fault and interrupt variables set, normal build", "",
  run_child("normal_build_ignores_fault", "normal",
    env = c("QUILLMAR_FAULT_ROW=300", "QUILLMAR_INTERRUPT_POLL=1")), "result")

# The polls of the injected call (600 x 40 cells, 2 predictors, 1 response,
# 2 threads): one before each predictor grid is taken, one after the
# valid-cell count, between the means and before each centring pass; one
# before the images, which build in 5 rounds of 2 with a poll between rounds;
# 600 rows make 3 row blocks; 6 output grids go to R one by one. Every pass
# fits in one chunk at this size.
polls <- c(
  "1" = "before predictor grid 1 is taken", "3" = "after the valid-cell count",
  "4" = "between the response and predictor means", "6" = "before the predictors are centred",
  "7" = "before the moment images", "8" = "before image round 2",
  "11" = "before image round 5", "12" = "before row block 1", "13" = "before row block 2",
  "14" = "before row block 3", "15" = "before output grid 1 goes to R",
  "20" = "before output grid 6 goes to R"
)
for (k in names(polls)) {
  add_row(paste0("SIGINT at poll ", k, ", ", polls[[k]], " (test build)"), "",
    run_child("injected_interrupt", "checked", env = paste0("QUILLMAR_INTERRUPT_POLL=", k)),
    "interrupt", "interrupt")
}

add_row("elapsed time limit of 2 s reached in a 3000 x 3000 call", "setTimeLimit()",
  run_child("time_limit", "normal"), "error", NULL, "time limit")
add_row("error raised by the caller's interrupt handler at poll 8 (test build)", "",
  run_child("handler_error", "checked", env = "QUILLMAR_INTERRUPT_POLL=8"),
  "error", NULL, "raised by the caller's handler")
# SIGINT from outside, as Ctrl-C, at moments that fall in different phases of
# a 3000 x 3000 call with three predictors on one thread.
signal_child <- function(delay) {
  started_file <- file.path(work, "limits-signal.started")
  out <- file.path(work, sprintf("limits-signal-%s.out", delay))
  unlink(c(started_file, out))
  process <- callr::rscript_process$new(callr::rscript_process_options(
    script = child, cmdargs = c("signal", started_file), libpath = libraries[["normal"]],
    stdout = out, stderr = "2>&1",
    env = c(callr::rcmd_safe_env(), OMP_NUM_THREADS = "1")
  ))
  on.exit(process$kill())
  waited <- 0
  while (!file.exists(started_file) && waited < 120) {
    Sys.sleep(0.05)
    waited <- waited + 0.05
  }
  Sys.sleep(0.1 + delay)
  process$interrupt()
  waited <- 0
  repeat {
    got <- parse_lines(readLines(out, warn = FALSE))
    if (!is.na(got["next_call"]) || waited > 300) break
    Sys.sleep(0.2)
    waited <- waited + 0.2
  }
  after_signal <- as.numeric(got["seconds_to_return"]) - delay - 0.1
  c(got, seconds_after_signal = format(round(max(after_signal, 0), 1)), status = "0")
}
for (delay in c(0, 1, 3, 8)) {
  add_row(sprintf("SIGINT from outside %s s into a 3000 x 3000 call", delay), "",
    signal_child(delay), "interrupt", "interrupt")
}

table <- do.call(rbind, rows)
old <- options(width = 250)
print(table, row.names = FALSE, right = FALSE)
options(old)
cat(sprintf("\nresource limits and interrupts: %d of %d scenarios as required\n",
  sum(table$ok == "yes"), nrow(table)))
cat("Sizes beyond what Armadillo can index cannot reach the engine: R caps each",
  "dimension at 2^31 - 1 and a vector at 2^52 elements, while the package",
  "indexes with 64-bit words (ARMA_64BIT_WORD).\n")
quit(status = if (all(table$ok == "yes")) 0 else 1)
