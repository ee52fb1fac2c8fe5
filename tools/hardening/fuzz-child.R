# Runs one batch of fuzz cases in a child R process and appends one outcome
# line per case to a file. Before each case the arguments go to disk, so a
# crash leaves the crashing input behind. Prints nothing itself but the case
# markers, so any other output belongs to the case before it.
# Arguments: function, first case, last case, seed, outcome file, input file,
# reproducer folder (where the input of a rule-breaking result is copied).
args <- commandArgs(trailingOnly = TRUE)
here <- dirname(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))
source(file.path(here, "fuzz-cases.R"))
source(file.path(here, "result-rules.R"))
source(file.path(here, "..", "native-call.R"))

function_name <- args[[1]]
first <- as.integer(args[[2]])
last <- as.integer(args[[3]])
seed <- as.integer(args[[4]])
outcome_file <- args[[5]]
input_file <- args[[6]]
reproducers <- args[[7]]
target <- eval(parse(text = function_name))
bare <- identical(function_name, "native_call")

expected_shape <- function(args) {
  responses <- args$responses
  if (length(dim(responses)) == 2 && !is.data.frame(responses)) {
    return(list(dims = dim(responses), n_responses = 1L))
  }
  grids <- tryCatch(as.list(responses), error = function(e) list())
  dims <- if (length(grids) > 0) dim(grids[[1]]) else NULL
  list(dims = dims, n_responses = length(grids))
}

n_grids <- function(x) {
  if (length(dim(x)) == 2 && !is.data.frame(x)) 1L else length(tryCatch(as.list(x), error = function(e) list()))
}

write_outcome <- function(i, kind, detail = "") {
  detail <- gsub("[\r\n\t]+", " ", detail)
  cat(i, "\t", kind, "\t", detail, "\n", sep = "", file = outcome_file, append = TRUE)
}

for (i in seq(first, last)) {
  case <- tryCatch(suppressWarnings(generate_case(i, seed)), error = function(e) e)
  if (inherits(case, "error")) {
    write_outcome(i, "generator failure", conditionMessage(case))
    next
  }
  saveRDS(list(function_name = function_name, case = i, seed = seed, args = case), input_file)
  cat("@case", i, "\n")
  cat("@case", i, "\n", file = stderr())
  call_args <- if (bare) unname(case) else case
  warnings <- character()
  outcome <- withCallingHandlers(
    tryCatch(
      list(kind = "result", value = do.call(target, call_args, quote = TRUE)),
      error = function(e) list(kind = "error", message = conditionMessage(e)),
      interrupt = function(e) list(kind = "interrupt")
    ),
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    },
    message = function(m) {
      cat("unexpected message:", conditionMessage(m), "\n")
      invokeRestart("muffleMessage")
    }
  )
  note <- if (length(warnings) > 0) paste("warning:", warnings[[1]]) else ""
  if (outcome$kind == "error") {
    if (nzchar(outcome$message)) {
      write_outcome(i, "error", outcome$message)
    } else {
      write_outcome(i, "error without message")
    }
  } else if (outcome$kind == "interrupt") {
    write_outcome(i, "interrupt")
  } else {
    shape <- expected_shape(case)
    problems <- if (is.null(shape$dims)) {
      "result for input without a first response grid"
    } else {
      result_problems(
        outcome$value, shape$dims, shape$n_responses,
        n_grids(case$predictors), case$radius
      )
    }
    if (length(problems) > 0) {
      write_outcome(i, "result breaking the rules", paste(problems, collapse = "; "))
      file.copy(input_file, file.path(reproducers, sprintf(
        "%s-case-%05d.rds", gsub("[^A-Za-z_]", "", sub(".*:", "", function_name)), i
      )), overwrite = TRUE)
    } else {
      write_outcome(i, if (nzchar(note)) "result with an R warning" else "result", note)
    }
  }
}
