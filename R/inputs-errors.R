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

# Categorical layers (terra factors) refused by name with class
# `quillmar_error_categorical`: `labels` holds each layer's classes (or
# ""), named by layer. The way out is one indicator layer per class.
abort_categorical <- function(labels, arg, call) {
  one <- length(labels) == 1
  described <- ifelse(nzchar(labels),
    sprintf("\"%s\" (classes %s)", names(labels), labels),
    sprintf("\"%s\"", names(labels))
  )
  abort_argument(
    sprintf(
      "`%s` has categorical %s %s: a window regression would fit %s class codes as if they were measurements. Give one indicator layer per class instead, made with `terra::segregate()` (as predictors, leave one class out: the intercept stands for it); if the codes are numbers meant as such, drop the categories with `terra::as.int()`.",
      arg, if (one) "layer" else "layers", paste(described, collapse = ", "),
      if (one) "its" else "their"
    ),
    call,
    class = "quillmar_error_categorical"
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
