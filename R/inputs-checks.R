# Checks of scalar arguments: each names the argument and says what it must be.

# The settings both exported functions pass to the native routine, checked
# in the order of their arguments and converted to the types it takes.
check_settings <- function(radius, min_residual_df, min_variance, n_threads,
                           call) {
  list(
    radius = check_whole_number(radius, "radius", call),
    min_residual_df = check_whole_number(
      min_residual_df, "min_residual_df", call
    ),
    min_variance = check_non_negative_number(min_variance, "min_variance", call),
    n_threads = check_whole_number(n_threads, "n_threads", call)
  )
}

# `positive = TRUE` refuses 0 as well, for counts where none makes no sense.
check_whole_number <- function(x, arg, call, positive = FALSE) {
  least <- if (positive) 1 else 0
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x) ||
    x < least || x != round(x)) {
    abort_argument(
      sprintf(
        "`%s` must be a single %s whole number, not %s.",
        arg, if (positive) "positive" else "non-negative", describe_value(x)
      ),
      call
    )
  }
  # The native routine takes a C int.
  if (x > .Machine$integer.max) {
    abort_argument(
      sprintf(
        "`%s` must be at most %d, not %s.",
        arg, .Machine$integer.max, format(x)
      ),
      call
    )
  }
  as.integer(x)
}

# The radius of window arithmetic along a side of `n` cells: a window of
# radius `n` already reaches past both ends from every cell, and every larger
# radius is the same window. R's integers would overflow on a cell's index
# plus a radius near the int limit, so R code that sums over windows bounds
# the radius here first; the native routine clips windows itself.
radius_on_side <- function(radius, n) {
  as.integer(min(radius, n))
}

check_non_negative_number <- function(x, arg, call) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x) || x < 0) {
    abort_argument(
      sprintf(
        "`%s` must be a single non-negative finite number, not %s.",
        arg, describe_value(x)
      ),
      call
    )
  }
  as.double(x)
}

check_flag <- function(x, arg, call) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    abort_argument(
      sprintf("`%s` must be `TRUE` or `FALSE`, not %s.", arg, describe_value(x)),
      call
    )
  }
  x
}

# NULL lets the file name's extension choose the format.
check_filetype <- function(x, call) {
  if (!is.null(x) && (!is.character(x) || length(x) != 1 || is.na(x) ||
    !nzchar(x))) {
    abort_argument(
      sprintf(
        "`filetype` must be `NULL` or the name of a GDAL driver such as \"GTiff\", not %s.",
        describe_value(x)
      ),
      call
    )
  }
  x
}

# `p_adjust` names a method of stats::p.adjust().
check_p_adjust <- function(x, call) {
  methods <- c(stats::p.adjust.methods, "enp")
  if (!is.character(x) || length(x) != 1 || is.na(x) || !x %in% methods) {
    abort_argument(
      sprintf(
        "`p_adjust` must be one of %s, not %s.",
        quote_names(methods), describe_value(x)
      ),
      call
    )
  }
  x
}

# `filename`: a single string, "" for none.
check_filename_string <- function(filename, call) {
  if (!is.character(filename) || length(filename) != 1 || is.na(filename)) {
    abort_argument(
      sprintf(
        "`filename` must be a single string, not %s.", describe_value(filename)
      ),
      call
    )
  }
  invisible(filename)
}

# Arguments in `...` that a verb does not take: a misspelling
# (`na_policy` for `na.policy`) or an argument of another verb, which base R
# would report only as an "unused argument", without a class. `dots` is
# `list(...)`, `known` the verb's own arguments and `verb` its name; an
# unknown name is refused with the nearest of `known` where one is close.
check_unknown_arguments <- function(dots, known, verb, call) {
  if (length(dots) == 0) {
    return(invisible(NULL))
  }
  known <- setdiff(known, "...")
  given <- names(dots) %||% rep("", length(dots))
  if (any(!nzchar(given))) {
    abort_argument(
      sprintf(
        "`...` of `%s()` takes no unnamed argument; name the arguments (%s).",
        verb, quote_arguments(known)
      ),
      call,
      class = "quillmar_error_unknown_argument"
    )
  }
  unknown <- setdiff(given, known)[1]
  if (is.na(unknown)) {
    return(invisible(NULL))
  }
  nearest <- nearest_name(unknown, known)
  abort_argument(
    sprintf(
      "`%s` is not an argument of `%s()`%s",
      unknown, verb,
      if (is.na(nearest)) {
        sprintf("; it takes %s.", quote_arguments(known))
      } else {
        sprintf("; did you mean `%s`?", nearest)
      }
    ),
    call,
    class = "quillmar_error_unknown_argument"
  )
}

# The name of `known` nearest to `name`, with `.` and `_` alike and case
# ignored: one it begins, or one within a third of its length in edits; NA
# when none is that close.
nearest_name <- function(name, known) {
  plain <- function(x) gsub("[._]", "", tolower(x))
  distance <- drop(utils::adist(plain(name), plain(known)))
  prefix <- startsWith(plain(known), plain(name)) & nzchar(plain(name))
  distance[prefix] <- 0
  best <- which.min(distance)
  if (length(best) == 0 ||
    distance[[best]] > max(1, floor(nchar(plain(name)) / 3))) {
    return(NA_character_)
  }
  known[[best]]
}

quote_arguments <- function(names) {
  paste0("`", names, "`", collapse = ", ")
}
