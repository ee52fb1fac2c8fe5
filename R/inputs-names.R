# Names of grids: defaults by position, uniqueness, and the grids a caller needs.

# An unnamed grid takes `<prefix><position>`, or the next free
# `<prefix><k>` when the user gave that name to another grid: a default name
# must never collide with a name the user wrote.
fill_names <- function(x, prefix) {
  given <- names(x)
  if (is.null(given)) {
    given <- rep("", length(x))
  }
  unnamed <- is.na(given) | given == ""
  taken <- given[!unnamed]
  for (position in which(unnamed)) {
    k <- position
    while (paste0(prefix, k) %in% taken) {
      k <- k + 1
    }
    given[[position]] <- paste0(prefix, k)
    taken <- c(taken, given[[position]])
  }
  names(x) <- given
  x
}

# Layers of rasters joined with c() keep their own names, so two unnamed
# single-layer rasters both bring "lyr.1": the message says how to rename.
check_unique_names <- function(names, arg, call) {
  duplicated_names <- unique(names[duplicated(names)])
  if (length(duplicated_names) > 0) {
    abort_argument(
      sprintf(
        "`%s` must have unique names; repeated: %s. Give each grid its own name, for example `names(%s) <- c(%s)`.",
        arg, quote_names(duplicated_names), arg,
        quote_names(make.unique(names, sep = "_"))
      ),
      call
    )
  }
  invisible(names)
}

check_has_grids <- function(available, needed, arg, call) {
  absent <- setdiff(needed, available)
  if (length(absent) > 0) {
    abort_argument(
      sprintf(
        "`%s` must hold a grid for every predictor of the fit; missing: %s.",
        arg, quote_names(absent)
      ),
      call,
      class = "quillmar_error_missing_grid"
    )
  }
  # Two layers of one name (rasters joined with c()) leave the grid meant
  # undecided; neither is taken.
  repeated <- intersect(needed, available[duplicated(available)])
  if (length(repeated) > 0) {
    abort_argument(
      sprintf(
        "`%s` must hold one grid of each name it is read by; more than one is named %s. Rename or drop the others.",
        arg, quote_names(repeated)
      ),
      call
    )
  }
  invisible(TRUE)
}
