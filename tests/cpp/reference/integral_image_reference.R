# Reference tables and window sums for the compensated integral image tests.
#
# A plain transcription of the operation sequence into R, whose doubles are
# IEEE binary64 and whose arithmetic is never fused: a full row pass, then a
# full column pass over the row prefixes, then the corner chain of `rect_sum`.
# The engine interleaves the two passes column by column, so agreeing bit for
# bit with this script shows that the reordering changed nothing.
#
# Writes a C++ header to standard output. Regenerate the committed fixture from
# the package root with
#   Rscript tests/cpp/reference/integral_image_reference.R \
#     > tests/cpp/reference/integral_image_fixture.h

# Knuth's TwoSum: the rounding error of s = a + b.
two_sum_error <- function(a, b, s) {
  z <- s - a
  (a - (s - z)) + (b - z)
}

# Adds the pair (x, x_lo) to the running pair (s, c).
compensated_step <- function(s, c, x, x_lo) {
  carried <- c + x_lo
  w <- x + s
  error <- two_sum_error(s, x, w)
  v <- error + carried
  t <- w + v
  c(t, two_sum_error(w, v, t))
}

integral_image <- function(grid) {
  n_rows <- nrow(grid)
  n_cols <- ncol(grid)
  prefix_hi <- matrix(0, n_rows, n_cols + 1)
  prefix_lo <- matrix(0, n_rows, n_cols + 1)
  for (i in seq_len(n_rows)) {
    s <- 0
    c <- 0
    for (j in seq_len(n_cols)) {
      next_pair <- compensated_step(s, c, grid[i, j], 0)
      prefix_hi[i, j + 1] <- next_pair[1]
      prefix_lo[i, j + 1] <- next_pair[2]
      s <- next_pair[1]
      c <- next_pair[2]
    }
  }
  hi <- matrix(0, n_rows + 1, n_cols + 1)
  lo <- matrix(0, n_rows + 1, n_cols + 1)
  for (j in seq_len(n_cols + 1)) {
    s <- 0
    c <- 0
    for (k in seq_len(n_rows)) {
      next_pair <- compensated_step(s, c, prefix_hi[k, j], prefix_lo[k, j])
      hi[k + 1, j] <- next_pair[1]
      lo[k + 1, j] <- next_pair[2]
      s <- next_pair[1]
      c <- next_pair[2]
    }
  }
  list(hi = hi, lo = lo)
}

# Rows and columns are 0-based and inclusive, as in the engine. `regroup`
# (1, 2 or 3) adds the three terms of that correction in another order; it only
# serves to pick grids on which the order of the corrections shows.
rect_sum <- function(image, row0, col0, row1, col1, regroup = 0) {
  hi <- image$hi
  lo <- image$lo
  a_hi <- hi[row1 + 2, col1 + 2]
  a_lo <- lo[row1 + 2, col1 + 2]
  b_hi <- hi[row0 + 1, col1 + 2]
  b_lo <- lo[row0 + 1, col1 + 2]
  c_hi <- hi[row1 + 2, col0 + 1]
  c_lo <- lo[row1 + 2, col0 + 1]
  d_hi <- hi[row0 + 1, col0 + 1]
  d_lo <- lo[row0 + 1, col0 + 1]

  s1 <- a_hi - b_hi
  e1 <- two_sum_error(a_hi, -b_hi, s1)
  c1 <- if (regroup == 1) (e1 + a_lo) - b_lo else e1 + (a_lo - b_lo)
  s2 <- c1 + s1
  e2 <- two_sum_error(s1, c1, s2)
  s3 <- s2 - c_hi
  e3 <- two_sum_error(s2, -c_hi, s3)
  c2 <- if (regroup == 2) (e2 + e3) - c_lo else (e2 - c_lo) + e3
  s4 <- s3 + c2
  e4 <- two_sum_error(s3, c2, s4)
  s5 <- d_hi + s4
  e5 <- two_sum_error(s4, d_hi, s5)
  c3 <- if (regroup == 3) e4 + (d_lo + e5) else (e4 + d_lo) + e5
  s6 <- s5 + c3
  e6 <- two_sum_error(s5, c3, s6)
  s6 + e6
}

# Every row range (including the empty ones, row0 == row1 + 1) crossed with
# every column range.
all_rectangles <- function(n_rows, n_cols) {
  ranges <- function(n) {
    r <- expand.grid(first = 0:n, last = 0:(n - 1))
    r[r$first <= r$last + 1, ]
  }
  rows <- ranges(n_rows)
  cols <- ranges(n_cols)
  pick <- expand.grid(row = seq_len(nrow(rows)), col = seq_len(nrow(cols)))
  data.frame(
    row0 = rows$first[pick$row], col0 = cols$first[pick$col],
    row1 = rows$last[pick$row], col1 = cols$last[pick$col]
  )
}

sampled_rectangles <- function(n_rows, n_cols, n) {
  row0 <- sample.int(n_rows, n, replace = TRUE) - 1
  col0 <- sample.int(n_cols, n, replace = TRUE) - 1
  row1 <- row0 - 1 + sample.int(n_rows + 1, n, replace = TRUE) - 1
  col1 <- col0 + sample.int(n_cols, n, replace = TRUE) - 1
  keep <- row1 >= 0 & row1 < n_rows & col1 < n_cols
  data.frame(row0, col0, row1, col1)[keep, ]
}

hex_bits <- function(x) {
  bytes <- writeBin(as.double(x), raw(), size = 8, endian = "big")
  digits <- apply(matrix(as.character(bytes), nrow = 8), 2, paste, collapse = "")
  paste0("0x", digits, "u")
}

cpp_array <- function(name, values) {
  literals <- hex_bits(values)
  lines <- vapply(
    split(literals, ceiling(seq_along(literals) / 4)),
    function(chunk) paste0("    ", paste(chunk, collapse = ", "), ","),
    character(1)
  )
  c(sprintf("const std::uint64_t %s[] = {", name), lines, "};", "")
}

rectangle_sums <- function(image, rectangles, regroup = 0) {
  vapply(seq_len(nrow(rectangles)), function(i) {
    r <- rectangles[i, ]
    rect_sum(image, r$row0, r$col0, r$row1, r$col1, regroup)
  }, numeric(1))
}

# Which of the three corrections give a different window sum when regrouped.
visible_regroupings <- function(grid, rectangles) {
  image <- integral_image(grid)
  sums <- rectangle_sums(image, rectangles)
  vapply(1:3, function(regroup) {
    !identical(rectangle_sums(image, rectangles, regroup), sums)
  }, logical(1))
}

cpp_rectangles <- function(name, image, rectangles) {
  sums <- rectangle_sums(image, rectangles)
  lines <- sprintf(
    "    {%d, %d, %d, %d, %s},",
    as.integer(rectangles$row0), as.integer(rectangles$col0),
    as.integer(rectangles$row1), as.integer(rectangles$col1), hex_bits(sums)
  )
  c(sprintf("const RectangleCase %s[] = {", name), lines, "};", "")
}

fixture_lines <- function(name, grid, rectangles) {
  image <- integral_image(grid)
  c(
    cpp_array(paste0(name, "_grid"), grid),
    cpp_array(paste0(name, "_hi"), image$hi),
    cpp_array(paste0(name, "_lo"), image$lo),
    cpp_rectangles(paste0(name, "_rectangles"), image, rectangles)
  )
}

fixture_entry <- function(name, grid) {
  sprintf(
    "    {\"%s\", %d, %d, %s_grid, %s_hi, %s_lo, %s_rectangles, sizeof %s_rectangles / sizeof %s_rectangles[0]},",
    name, nrow(grid), ncol(grid), name, name, name, name, name, name
  )
}

set.seed(20261216)

# Values spread over sixty binary orders of magnitude, both signs, with exact
# zeros of both signs and a pair that cancels down to its low-order bits.
mixed <- matrix(
  sample(c(-1, 1), 35, replace = TRUE) * 2^runif(35, -30, 30) * runif(35),
  nrow = 7, ncol = 5
)
mixed[2, 3] <- 0
mixed[5, 1] <- -0
mixed[3, 2] <- 1e16
mixed[4, 2] <- -1e16 + 2
mixed[6, 4] <- 0.1

# Heavy cancellation on a larger grid: normal draws scaled by powers of ten
# from 1e-12 to 1e12.
wide <- matrix(rnorm(16 * 12) * 10^sample(-12:12, 16 * 12, replace = TRUE), 16, 12)

# Non-finite cells: every prefix that contains one turns to NaN.
not_a_number <- matrix(c(1.5, -2, 0.25, 4, 8, -1, 3, 2, 0.5, -7, 6, 1), 3, 4)
not_a_number[2, 3] <- NaN
infinite <- not_a_number
infinite[2, 3] <- 2
infinite[3, 2] <- Inf
infinite[1, 4] <- -Inf

# The last correction sums three terms that rarely round; about one random
# grid in a thousand makes their order show. Take the first such grid, so that
# the fixtures pin the order of every correction.
binary_spread <- function() {
  matrix(rnorm(30) * 2^(4 * sample(-12:12, 30, replace = TRUE)), 6, 5)
}
repeat {
  folds <- binary_spread()
  if (visible_regroupings(folds, all_rectangles(6, 5))[3]) break
}

fixtures <- list(
  mixed = list(grid = mixed, rectangles = all_rectangles(7, 5)),
  wide = list(grid = wide, rectangles = sampled_rectangles(16, 12, 400)),
  folds = list(grid = folds, rectangles = all_rectangles(6, 5)),
  not_a_number = list(grid = not_a_number, rectangles = all_rectangles(3, 4)),
  infinite = list(grid = infinite, rectangles = all_rectangles(3, 4))
)

shown <- Reduce(`|`, lapply(fixtures, function(f) {
  visible_regroupings(f$grid, f$rectangles)
}))
stopifnot(all(shown))

body <- unlist(lapply(names(fixtures), function(name) {
  fixture_lines(name, fixtures[[name]]$grid, fixtures[[name]]$rectangles)
}))
entries <- vapply(names(fixtures), function(name) {
  fixture_entry(name, fixtures[[name]]$grid)
}, character(1))

writeLines(c(
  "// Reference integral images and window sums, as IEEE bit patterns.",
  "// Generated by tests/cpp/reference/integral_image_reference.R; do not edit.",
  "// Regenerate from the package root with",
  "//   Rscript tests/cpp/reference/integral_image_reference.R > tests/cpp/reference/integral_image_fixture.h",
  "#ifndef QUILLMAR_TESTS_INTEGRAL_IMAGE_FIXTURE_H",
  "#define QUILLMAR_TESTS_INTEGRAL_IMAGE_FIXTURE_H",
  "",
  "#include <cstddef>",
  "#include <cstdint>",
    "",
  "namespace integral_image_fixture {",
  "",
  "struct RectangleCase {",
  "  unsigned row0, col0, row1, col1;",
  "  std::uint64_t sum;",
  "};",
  "",
  "// Grids and tables are column-major; the tables have one more row and column.",
  "struct Fixture {",
  "  const char* name;",
  "  unsigned n_rows, n_cols;",
  "  const std::uint64_t* grid;",
  "  const std::uint64_t* hi;",
  "  const std::uint64_t* lo;",
  "  const RectangleCase* rectangles;",
  "  std::size_t n_rectangles;",
  "};",
  "",
  body,
  "const Fixture fixtures[] = {",
  entries,
  "};",
  "",
  "}  // namespace integral_image_fixture",
  "",
  "#endif"
))
