# Reads a valgrind memcheck log of R running the representative calls and
# prints the error count, R's own definite leaks, and the definite leaks and
# errors whose stack passes through the package. Argument: log file.
log <- readLines(commandArgs(trailingOnly = TRUE)[[1]], warn = FALSE)
log <- sub("^==[0-9]+== ?", "", log)
summary <- grep("ERROR SUMMARY", log, value = TRUE)
total_errors <- as.integer(sub(".*ERROR SUMMARY: ([0-9,]+) errors.*", "\\1", gsub(",", "", summary)))

# Records are separated by blank lines.
record_id <- cumsum(log == "")
records <- split(log, record_id)
records <- lapply(records, function(r) r[nzchar(r)])
records <- records[lengths(records) > 0]
is_leak <- vapply(records, function(r) any(grepl("definitely lost in loss record", r)), logical(1))
is_error <- vapply(records, function(r) {
  any(grepl("^(Invalid|Conditional jump|Use of uninitialised|Mismatched|Syscall param|Source and destination)", r[[1]]))
}, logical(1))
# A frame is the package's when it names the library, the routine, or one of
# the package's source files (and the test build's hooks file).
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
package_sources <- list.files(file.path(here, "..", "..", "src"), pattern = "\\.cpp$")
stopifnot(length(package_sources) > 0)
sources <- sub("\\.cpp$", "", c(package_sources, list.files(here, pattern = "\\.cpp$")))
package_frame <- paste0("quillmar|window_regression_cpp|(", paste(sources, collapse = "|"), ")\\.cpp")
ours <- vapply(records, function(r) any(grepl(package_frame, r)), logical(1))
# libgomp keeps its worker threads for the next region; their thread-local
# blocks show as possibly lost, under the package's first parallel region.
thread_pool <- vapply(records, function(r) any(grepl("pthread_create", r)) && any(grepl("GOMP_parallel", r)), logical(1))
definite <- grep("definitely lost:", log, value = TRUE)
possible <- grep("possibly lost:", log, value = TRUE)
is_possible <- vapply(records, function(r) any(grepl("possibly lost in loss record", r)), logical(1))

cat(sprintf("valgrind memcheck: %s\n", trimws(summary[length(summary)])))
cat(sprintf("memory errors with a package frame: %d (all memory errors: %d)\n",
  sum(is_error & ours), sum(is_error)))
cat(sprintf("definite leaks from the package: %d (R's own at exit: %s)\n",
  sum(is_leak & ours), trimws(definite[length(definite)])))
cat(sprintf("possible leaks: %s; with a package frame: %d, all of them OpenMP's thread pool: %s\n",
  trimws(possible[length(possible)]), sum(is_possible & ours),
  all(thread_pool[is_possible & ours])))
for (r in head(records[(is_leak | is_error) & ours], 5)) cat(r, sep = "\n")
quit(status = if (!any((is_leak | is_error) & ours) && sum(is_error) == 0) 0 else 1)
