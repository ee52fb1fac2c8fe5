# Reads the AddressSanitizer/LeakSanitizer logs of the sanitizer runs and
# prints the counts: errors, leaks overall, and leaks whose allocation stack
# passes through the package (those are the package's). Argument: work folder.
# A process that reports nothing writes no log.
work <- commandArgs(trailingOnly = TRUE)[[1]]
logs <- list.files(work, pattern = "^asan-", full.names = TRUE)
text <- unlist(lapply(logs, readLines, warn = FALSE))
errors <- grep("ERROR: AddressSanitizer|runtime error:", text, value = TRUE)

# A leak report is a block starting "Direct leak" or "Indirect leak".
starts <- grep("^(Direct|Indirect) leak of", text)
ends <- c(starts[-1] - 1, length(text))
blocks <- Map(function(a, b) text[a:b], starts, ends)
# A frame is the package's when it names the library, the routine, or one of
# the package's source files (and the test build's hooks file).
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
package_sources <- list.files(file.path(here, "..", "..", "src"), pattern = "\\.cpp$")
stopifnot(length(package_sources) > 0)
sources <- sub("\\.cpp$", "", c(package_sources, list.files(here, pattern = "\\.cpp$")))
package_frame <- paste0("quillmar|window_regression_cpp|(", paste(sources, collapse = "|"), ")\\.cpp")
ours <- vapply(blocks, function(block) any(grepl(package_frame, block)), logical(1))
direct <- vapply(blocks, function(block) grepl("^Direct", block[[1]]), logical(1))

cat(sprintf("sanitizer logs: %d processes\n", length(logs)))
cat(sprintf("AddressSanitizer / UndefinedBehaviorSanitizer errors: %d\n", length(errors)))
# R's start-up script runs small tools (sed) that inherit the preloaded runtime.
tools <- vapply(blocks, function(block) any(grepl("\\(/usr/s?bin/", block)), logical(1))
cat(sprintf("leak reports: %d in all, %d of them from the tools R's start-up script runs (sed); %d direct and %d indirect from the package\n",
  length(blocks), sum(tools), sum(ours & direct), sum(ours & !direct)))
if (length(errors) > 0) print(head(errors, 20))
if (any(ours)) {
  for (block in head(blocks[ours], 5)) cat(block, sep = "\n")
}
quit(status = if (length(errors) == 0 && !any(ours & direct)) 0 else 1)
