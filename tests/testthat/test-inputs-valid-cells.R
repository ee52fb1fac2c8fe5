test_that("a cell is valid where every grid is finite", {
  y <- matrix(c(1, NA, 3, 4, NaN, 6), 2, 3)
  x <- matrix(c(1, 2, Inf, 4, 5, -Inf), 2, 3)
  z <- matrix(c(1L, 2L, 3L, NA, 5L, 6L), 2, 3)
  expect_identical(
    quillmar:::valid_cell_mask(list(y, x, z)),
    matrix(c(TRUE, FALSE, FALSE, FALSE, FALSE, FALSE), 2, 3)
  )
  expect_identical(
    quillmar:::valid_cell_mask(list(y, x), cells = c(1, 4, 2)),
    c(TRUE, TRUE, FALSE)
  )
})

test_that("any_valid_cell finds a valid cell in any block, or none", {
  grids <- function(valid) {
    y <- matrix(NA_real_, 5, 7)
    y[valid] <- 1
    list(y = y, x = matrix(2, 5, 7))
  }
  cases <- list(
    list(valid = 1, expected = TRUE),
    list(valid = 35, expected = TRUE),
    list(valid = 17, expected = TRUE),
    list(valid = integer(0), expected = FALSE)
  )
  for (cs in cases) {
    for (block_cells in c(1, 4, 35, 100)) {
      expect_identical(
        quillmar:::any_valid_cell(grids(cs$valid), block_cells),
        cs$expected,
        info = sprintf("valid %s, blocks of %d",
          paste(cs$valid, collapse = ""), block_cells)
      )
    }
  }
})

test_that("grids without a valid cell have one error, worded for the call", {
  cases <- list(
    list(purpose = NULL, words = "so there is nothing to regress."),
    list(purpose = "cross-validate", words = "so there is nothing to cross-validate.")
  )
  for (cs in cases) {
    error <- expect_error(
      do.call(quillmar:::abort_no_finite_cells, c(list(NULL), cs$purpose)),
      "No cell is finite in every response and predictor grid",
      class = "quillmar_error_no_finite_cells", info = cs$words
    )
    expect_true(endsWith(conditionMessage(error), cs$words), info = cs$words)
    expect_s3_class(error, "quillmar_error_argument")
  }
})
