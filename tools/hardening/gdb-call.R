# A call for gdb to watch: two threads, three row blocks, then the same call
# with a worker failure when the build injects one.
# Rscript names the script as --file=, R -f (under gdb) as the word after -f.
script <- c(
  sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)),
  commandArgs()[which(commandArgs() == "-f") + 1]
)[[1]]
source(file.path(dirname(script), "..", "native-call.R"))
set.seed(3)
g <- lapply(1:3, function(i) matrix(rnorm(600 * 30), 600))
result <- native_call(g[1], g[-1], 2L, 0L, 0, 2L)
Sys.setenv(QUILLMAR_FAULT_ROW = "300")
failure <- tryCatch(native_call(g[1], g[-1], 2L, 0L, 0, 2L), error = conditionMessage)
cat("gdb-call done:", length(result), "elements;", if (is.character(failure)) failure else "no fault injected", "\n")
