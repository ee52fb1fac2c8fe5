# Fuzzes the window regression: runs generated argument sets in batches in
# child R processes, killed after a time limit, and prints the count of every
# outcome. A crash, a hang or a result that breaks the rules keeps the case's
# arguments as a reproducer.
# Options: --cases=N --out=FOLDER [--seed=N] [--batch=N] [--timeout=SECONDS]
#          [--functions=a,b] (default: native_call, the bare routine, plus
#          window_regression() when the installed package has it)
#          [--preload=LIBRARY] (LD_PRELOAD for the children, for sanitizers)
option <- function(name, default) {
  args <- commandArgs(trailingOnly = TRUE)
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit) == 0) default else sub(paste0("^--", name, "="), "", hit[[1]])
}
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
n_cases <- as.integer(option("cases", "10000"))
out <- option("out", tempfile("quillmar-fuzz"))
seed <- as.integer(option("seed", "20240"))
batch <- as.integer(option("batch", "250"))
timeout <- as.double(option("timeout", "600"))
preload <- option("preload", "")

reproducers <- file.path(out, "reproducers")
dir.create(reproducers, recursive = TRUE, showWarnings = FALSE)
child_env <- c(
  callr::rcmd_safe_env(),
  OMP_NUM_THREADS = "2",
  if (nzchar(preload)) c(
    LD_PRELOAD = preload,
    ASAN_OPTIONS = "detect_leaks=0:abort_on_error=1",
    UBSAN_OPTIONS = "print_stacktrace=1:halt_on_error=1"
  )
)

# Asked of a child, as this process must not load a sanitized build itself.
has_user_function <- callr::r(function() {
  exists("window_regression", asNamespace("quillmar"), inherits = FALSE)
}, env = child_env)
default_functions <- c(
  "native_call",
  if (isTRUE(has_user_function)) "quillmar:::window_regression"
)
functions <- strsplit(option("functions", paste(default_functions, collapse = ",")), ",")[[1]]

# Lines of a child's stream that are not case markers, each tagged with the
# case whose marker precedes it.
stray_output <- function(file) {
  lines <- if (file.exists(file)) readLines(file, warn = FALSE) else character()
  marker <- grepl("^@case [0-9]+ $", lines)
  case <- cumsum(marker)
  numbers <- as.integer(sub("^@case ([0-9]+) $", "\\1", lines[marker]))
  owner <- c(NA, numbers)[case + 1]
  data.frame(case = owner[!marker], line = lines[!marker])[!marker[!marker] & nzchar(lines[!marker]), ]
}

run_function <- function(function_name) {
  tag <- gsub("[^A-Za-z_]", "", sub(".*:", "", function_name))
  folder <- file.path(out, tag)
  dir.create(folder, showWarnings = FALSE)
  outcome_file <- file.path(folder, "outcomes.tsv")
  unlink(outcome_file)
  input_file <- file.path(folder, "current-input.rds")
  stray <- data.frame(case = integer(), line = character())
  failures <- data.frame(case = integer(), kind = character(), detail = character())
  started <- Sys.time()
  next_case <- 1L
  while (next_case <= n_cases) {
    last <- min(next_case + batch - 1L, n_cases)
    stdout_file <- file.path(folder, "child.out")
    stderr_file <- file.path(folder, "child.err")
    unlink(input_file)
    child <- callr::rscript_process$new(callr::rscript_process_options(
      script = file.path(here, "fuzz-child.R"),
      cmdargs = c(function_name, next_case, last, seed, outcome_file, input_file,
        reproducers),
      stdout = stdout_file, stderr = stderr_file, env = child_env
    ))
    child$wait(1000 * timeout)
    hung <- child$is_alive()
    if (hung) child$kill()
    status <- child$get_exit_status()
    stray <- rbind(stray, stray_output(stdout_file), stray_output(stderr_file))
    done <- if (file.exists(outcome_file)) {
      max(c(0L, as.integer(sub("\t.*", "", readLines(outcome_file, warn = FALSE)))))
    } else {
      0L
    }
    if (status == 0 && done == last) {
      next_case <- last + 1L
      next
    }
    # The child died or hung on the case after the last one it finished; its
    # input is still on disk.
    culprit <- done + 1L
    kind <- if (hung) "hang (timeout)" else paste("crash (exit status", status, ")")
    kept <- file.path(reproducers, sprintf("%s-case-%05d.rds", tag, culprit))
    if (file.exists(input_file)) file.copy(input_file, kept, overwrite = TRUE)
    file.copy(stderr_file, sub("\\.rds$", ".stderr.txt", kept), overwrite = TRUE)
    cat(culprit, "\t", kind, "\t", basename(kept), "\n", sep = "", file = outcome_file, append = TRUE)
    next_case <- culprit + 1L
  }
  outcomes <- read.delim(outcome_file, header = FALSE, quote = "",
    col.names = c("case", "kind", "detail"), colClasses = "character")
  seconds <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  cat(sprintf("\n%s: %d cases in %.0f s\n", function_name, nrow(outcomes), seconds))
  print(as.data.frame(table(outcome = outcomes$kind), responseName = "cases"), row.names = FALSE)
  errors <- outcomes$detail[outcomes$kind == "error"]
  if (length(errors) > 0) {
    cat("error messages:\n")
    counts <- sort(table(errors), decreasing = TRUE)
    shown <- head(counts, 15)
    print(data.frame(cases = as.integer(shown), message = substr(names(shown), 1, 90)), row.names = FALSE)
    if (length(counts) > length(shown)) {
      cat(sprintf("  ... and %d more distinct messages (%d cases)\n",
        length(counts) - length(shown), sum(counts) - sum(shown)))
    }
  }
  warned <- outcomes$detail[outcomes$kind == "result with an R warning"]
  if (length(warned) > 0) {
    cat("warnings with a result:\n")
    print(sort(table(warned), decreasing = TRUE))
  }
  bad_kinds <- !outcomes$kind %in% c("result", "result with an R warning", "error")
  if (any(bad_kinds)) {
    cat("failing cases:\n")
    print(head(outcomes[bad_kinds, ], 30), row.names = FALSE)
  }
  cat(sprintf("unexpected output lines from the children: %d\n", nrow(stray)))
  if (nrow(stray) > 0) print(head(stray, 20), row.names = FALSE)
  !any(bad_kinds) && nrow(stray) == 0
}

ok <- vapply(functions, run_function, logical(1))
cat(sprintf("reproducers (if any) in %s: %d files\n", reproducers,
  length(list.files(reproducers, pattern = "\\.rds$"))))
cat("replay one with: Rscript -e 'source(\"tools/native-call.R\"); x <- readRDS(\"FILE\"); do.call(eval(parse(text = x$function_name)), if (x$function_name == \"native_call\") unname(x$args) else x$args)'\n")
quit(status = if (all(ok)) 0 else 1)
