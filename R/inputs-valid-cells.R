# Valid cells (finite in every grid), and the error for grids without one.

# The cells finite in every one of `grids` (a list of matrices of one shape):
# a logical matrix, or a logical vector of the cells `cells` when given.
# This is the native routine's own test of a cell, so the R side and the
# routine agree on which cells a window may use.
valid_cell_mask <- function(grids, cells = NULL) {
  finite <- if (is.null(cells)) {
    lapply(grids, is.finite)
  } else {
    lapply(grids, function(grid) is.finite(grid[cells]))
  }
  Reduce(`&`, finite)
}

# Whether any cell is valid. Blocks of cells are tested in turn and the
# search stops at the first valid one: real grids have one in their first
# block, so the test costs nothing like a mask of the whole grid.
any_valid_cell <- function(grids, block_cells = 65536) {
  n_cells <- length(grids[[1]])
  for (first in seq(1, n_cells, by = block_cells)) {
    cells <- seq(first, min(n_cells, first + block_cells - 1))
    if (any(valid_cell_mask(grids, cells))) {
      return(TRUE)
    }
  }
  FALSE
}

# One rule for every exported function: grids without a single valid cell
# are an error, not a result of NaN only. `purpose` says what the call would
# have done with them. `grids`, when given, is a named list of the named
# lists of grids (`list(responses = ..., predictors = ...)`): the message
# then names the grids that hold no finite cell at all, the usual cause (a
# layer read outside its data, a nodata value taken for data).
abort_no_finite_cells <- function(call, purpose = "regress", grids = NULL) {
  empty <- unlist(lapply(names(grids), function(arg) {
    has_none <- !vapply(grids[[arg]], function(grid) any(is.finite(grid)), NA)
    sprintf("`%s$%s`", arg, names(grids[[arg]]))[has_none]
  }))
  cause <- if (length(empty) > 0) {
    sprintf(
      " %s %s no finite cell at all.",
      paste(empty, collapse = ", "), if (length(empty) > 1) "have" else "has"
    )
  } else if (!is.null(grids)) {
    " Each grid has finite cells, but never at the same cells as the others."
  } else {
    ""
  }
  abort_argument(
    sprintf(
      "No cell is finite in every response and predictor grid, so there is nothing to %s.%s",
      purpose, cause
    ),
    call,
    class = "quillmar_error_no_finite_cells"
  )
}
