// Construction and query of the compensated summed-area table.
#include "integral_image.h"

#include <algorithm>
#include <stdexcept>

namespace quillmar {

namespace {

// Neighbouring columns whose column passes run side by side.
constexpr arma::uword column_group = 4;

// Row pass of one source column: adds it to the running row prefixes and
// leaves a copy in the table column (rows 1..n), where the column pass picks
// it up.
void row_pass(const double* source, double* prefix_hi, double* prefix_lo,
              double* column_hi, double* column_lo, arma::uword n_rows) {
  // Rows are independent here, so they may run in vector lanes; each lane does
  // the scalar operations in the scalar order, so no bit changes.
#ifdef _OPENMP
#pragma omp simd
#endif
  for (arma::uword i = 0; i < n_rows; ++i) {
    const CompensatedPair next = compensated_step(prefix_hi[i], prefix_lo[i], source[i], 0.0);
    prefix_hi[i] = next.hi;
    prefix_lo[i] = next.lo;
    column_hi[i + 1] = next.hi;
    column_lo[i + 1] = next.lo;
  }
}

// Column pass, in place, over G table columns that hold row prefixes. Each
// column's running pair is a chain of dependent additions; running G
// independent chains together lets the processor overlap them, where a single
// chain would leave it waiting on each addition's latency.
template <arma::uword G>
void column_pass(double* const* column_hi, double* const* column_lo, arma::uword n_rows) {
  double s[G];
  double c[G];
  for (arma::uword g = 0; g < G; ++g) {
    s[g] = 0.0;
    c[g] = 0.0;
  }
  for (arma::uword k = 1; k <= n_rows; ++k) {
    for (arma::uword g = 0; g < G; ++g) {
      const CompensatedPair next = compensated_step(s[g], c[g], column_hi[g][k], column_lo[g][k]);
      column_hi[g][k] = next.hi;
      column_lo[g][k] = next.lo;
      s[g] = next.hi;
      c[g] = next.lo;
    }
  }
}

}  // namespace

// Two passes, rows then columns of the row prefixes, taken a group of source
// columns at a time: the row prefixes of column j + 1 need only those of column
// j, and the column pass over a column needs only that column, so the
// row-prefix temporaries shrink to one column and every loop walks contiguous
// memory. Each entry still results from the same operations in the same order
// as a full row pass followed by a full column pass.
IntegralImage::IntegralImage(const arma::mat& grid)
    : hi(grid.n_rows + 1, grid.n_cols + 1, arma::fill::none),
      lo(grid.n_rows + 1, grid.n_cols + 1, arma::fill::none) {
  const arma::uword n_rows = grid.n_rows;
  const arma::uword n_cols = grid.n_cols;
  // Only the empty prefixes are set here; the passes write every other entry.
  hi.row(0).zeros();
  lo.row(0).zeros();
  hi.col(0).zeros();
  lo.col(0).zeros();
  arma::vec prefix_hi(n_rows, arma::fill::zeros);
  arma::vec prefix_lo(n_rows, arma::fill::zeros);

  for (arma::uword j = 0; j < n_cols; j += column_group) {
    const arma::uword group = std::min(column_group, n_cols - j);
    double* column_hi[column_group];
    double* column_lo[column_group];
    for (arma::uword g = 0; g < group; ++g) {
      column_hi[g] = hi.colptr(j + g + 1);
      column_lo[g] = lo.colptr(j + g + 1);
      row_pass(grid.colptr(j + g), prefix_hi.memptr(), prefix_lo.memptr(), column_hi[g],
               column_lo[g], n_rows);
    }
    if (group == column_group) {
      column_pass<column_group>(column_hi, column_lo, n_rows);
    } else {
      for (arma::uword g = 0; g < group; ++g) {
        column_pass<1>(column_hi + g, column_lo + g, n_rows);
      }
    }
  }
}

RectCorners IntegralImage::corners(arma::uword row0, arma::uword col0,
                                   arma::uword row1, arma::uword col1) const {
  const arma::uword last_row = row1 + 1;
  const arma::uword last_col = col1 + 1;
  if (last_row >= hi.n_rows || row0 >= hi.n_rows ||
      last_col >= hi.n_cols || col0 >= hi.n_cols) {
    throw std::out_of_range("Mat::operator(): index out of bounds");
  }
  const arma::uword stride = hi.n_rows;
  return {last_row + last_col * stride, row0 + last_col * stride,
          last_row + col0 * stride, row0 + col0 * stride};
}

double IntegralImage::rect_sum(arma::uword row0, arma::uword col0,
                               arma::uword row1, arma::uword col1) const {
  return compensated_rect_sum(hi.memptr(), lo.memptr(), corners(row0, col0, row1, col1));
}

}  // namespace quillmar
