# Costs of the exact radius criteria, printed as tables: select_radius()
# (leave-one-out and AICc) over 4 radii against 4 plain window fits, with the
# native calls it makes counted (bound: p + 2 per radius), and
# window_regression() with inference or leverages against a plain call.
#
#   sh bench/run.sh criteria.R            # 500 x 500 cells, 2 predictors
#   sh bench/run.sh criteria.R --quick    # 150 x 150 cells, fewer repeats

args <- commandArgs(trailingOnly = TRUE)
quick <- "--quick" %in% args
script_file <- sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))
bench_dir <- dirname(normalizePath(script_file))
source(file.path(bench_dir, "grids.R"))
source(file.path(bench_dir, "processes.R"))
suppressPackageStartupMessages(library(quillmar))

settings <- if (quick) {
  list(n_rows = 150, n_cols = 150, repeats = 2)
} else {
  list(n_rows = 500, n_cols = 500, repeats = 3)
}
p <- 2
radii <- c(2, 4, 6, 8)
threads <- 1L
options(width = 200)
progress <- function(...) message(format(Sys.time(), "%H:%M:%S "), ...)

# Elapsed and processor (user + system) seconds of one evaluation.
seconds_of <- function(expr) {
  time <- system.time(expr)
  c(elapsed = time[["elapsed"]], cpu = time[["user.self"]] + time[["sys.self"]])
}

# The least times of `repeats` rounds, each evaluating every call once in
# turn, so that all calls meet the same disturbances from the machine.
alternating <- function(calls, repeats, env = parent.frame()) {
  rounds <- lapply(seq_len(repeats), function(i) {
    vapply(calls, function(call) seconds_of(eval(call, env)), numeric(2))
  })
  least <- Reduce(pmin, rounds)
  colnames(least) <- names(calls)
  least
}

# The number of calls of the native routine that evaluating `expr` makes.
native_calls <- function(expr) {
  count <- 0
  namespace <- asNamespace("quillmar")
  suppressMessages(trace("window_regression_cpp", where = namespace,
    print = FALSE,
    tracer = function() count <<- count + 1
  ))
  on.exit(suppressMessages(
    untrace("window_regression_cpp", where = namespace)
  ))
  force(expr)
  count
}

grids <- make_grids(settings$n_rows, settings$n_cols, p, 1)
responses <- list(y = grids$y[[1]])
predictors <- stats::setNames(grids$x, paste0("x", seq_len(p)))

cat(sprintf(
  "Grid %d x %d cells, %d predictors, %d thread(s), least of %d rounds; %s; load average %s\n",
  settings$n_rows, settings$n_cols, p, threads, settings$repeats,
  R.version.string, load_average()
))

# ---- Leave-one-out and AICc over 4 radii against 4 plain fits ---------------
progress("select_radius() against plain fits")
times <- alternating(list(
  plain = quote(for (radius in radii) {
    window_regression(responses, predictors, radius = radius,
      n_threads = threads
    )
  }),
  loo = quote(suppressWarnings(select_radius(responses, predictors,
    radii = radii, method = "loo", n_threads = threads
  )))
), settings$repeats)
calls <- native_calls(suppressWarnings(select_radius(responses, predictors,
  radii = radii, method = "loo", n_threads = threads
)))
criteria_table <- data.frame(
  task = c(
    sprintf("%d plain window fits (radii %s)", length(radii),
      paste(radii, collapse = ", ")),
    "select_radius(method = \"loo\"): leave-one-out and AICc"
  ),
  seconds = times["elapsed", ], cpu_seconds = times["cpu", ],
  ratio = times["elapsed", ] / times["elapsed", "plain"],
  cpu_ratio = times["cpu", ] / times["cpu", "plain"],
  native_calls = c(length(radii), calls)
)
criteria_table$bound <- c(NA, (p + 2) * length(radii))
cat("\n## Exact leave-one-out and AICc over 4 radii against 4 plain fits\n\n")
print(criteria_table, row.names = FALSE, digits = 3)

# ---- Inference and leverages against a plain call ----------------------------
progress("inference and leverages against a plain call")
times <- alternating(list(
  plain = quote(window_regression(responses, predictors, radius = 5,
    n_threads = threads
  )),
  inference = quote(window_regression(responses, predictors, radius = 5,
    n_threads = threads, inference = TRUE
  )),
  leverage = quote(window_regression(responses, predictors, radius = 5,
    n_threads = threads, leverage = TRUE
  )),
  both = quote(window_regression(responses, predictors, radius = 5,
    n_threads = threads, inference = TRUE, leverage = TRUE
  ))
), settings$repeats)
calls <- vapply(list(
  plain = list(),
  inference = list(inference = TRUE),
  leverage = list(leverage = TRUE),
  both = list(inference = TRUE, leverage = TRUE)
), function(extra) {
  native_calls(do.call(window_regression, c(
    list(responses, predictors, radius = 5, n_threads = threads), extra
  )))
}, numeric(1))
call_table <- data.frame(
  call = c("plain", "inference = TRUE", "leverage = TRUE",
    "inference = TRUE, leverage = TRUE"),
  seconds = times["elapsed", ], cpu_seconds = times["cpu", ],
  ratio = times["elapsed", ] / times["elapsed", "plain"],
  cpu_ratio = times["cpu", ] / times["cpu", "plain"],
  native_calls = calls
)
cat("\n## window_regression(), radius 5, against a plain call\n\n")
print(call_table, row.names = FALSE, digits = 3)
