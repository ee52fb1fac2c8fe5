# Argument errors: how they are raised, and how their messages word values and names.

# Every error of the package goes through here, so that all of them carry a
# class tests and callers can catch, and point at the call the user wrote.
abort_argument <- function(message, call, class = NULL) {
  rlang::abort(
    message,
    class = c(class, "quillmar_error_argument", "quillmar_error"),
    call = call
  )
}

describe_value <- function(x) {
  if (is.null(x)) {
    return("`NULL`")
  }
  if (inherits(x, "SpatRaster")) {
    return("a SpatRaster")
  }
  if (is.atomic(x) && !is.matrix(x) && length(x) == 1) {
    return(if (is.character(x)) sprintf("\"%s\"", x) else format(x))
  }
  if (is.atomic(x) && !is.matrix(x)) {
    return(sprintf("a %s vector of length %d", typeof(x), length(x)))
  }
  if (is.matrix(x)) {
    return(sprintf("a %s matrix", typeof(x)))
  }
  sprintf("an object of class <%s>", paste(class(x), collapse = "/"))
}

format_shape <- function(shape) {
  paste(shape, collapse = " x ")
}

quote_names <- function(names) {
  paste0("\"", names, "\"", collapse = ", ")
}
