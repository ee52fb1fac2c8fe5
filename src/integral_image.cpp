// Construction and query of the compensated summed-area table.
#include "integral_image.h"

#include <stdexcept>

namespace quillmar {

// Two passes, rows then columns of the row prefixes. Both are computed one
// source column at a time: the row prefixes of column j + 1 need only those of
// column j, and the column pass over column j + 1 needs only that column, so the
// row-prefix temporaries shrink to two columns and every loop walks contiguous
// memory. Each entry still results from the same operations in the same order
// as a full row pass followed by a full column pass.
IntegralImage::IntegralImage(const arma::mat& grid)
    : hi(grid.n_rows + 1, grid.n_cols + 1, arma::fill::zeros),
      lo(grid.n_rows + 1, grid.n_cols + 1, arma::fill::zeros) {
  const arma::uword n_rows = grid.n_rows;
  const arma::uword n_cols = grid.n_cols;
  arma::vec prefix_hi(n_rows, arma::fill::zeros);
  arma::vec prefix_lo(n_rows, arma::fill::zeros);

  for (arma::uword j = 0; j < n_cols; ++j) {
    const double* source = grid.colptr(j);
    double* row_hi = prefix_hi.memptr();
    double* row_lo = prefix_lo.memptr();
    for (arma::uword i = 0; i < n_rows; ++i) {
      const CompensatedPair next = compensated_step(row_hi[i], row_lo[i], source[i], 0.0);
      row_hi[i] = next.hi;
      row_lo[i] = next.lo;
    }

    double* column_hi = hi.colptr(j + 1);
    double* column_lo = lo.colptr(j + 1);
    double s = 0.0;
    double c = 0.0;
    for (arma::uword k = 0; k < n_rows; ++k) {
      const CompensatedPair next = compensated_step(s, c, row_hi[k], row_lo[k]);
      column_hi[k + 1] = next.hi;
      column_lo[k + 1] = next.lo;
      s = next.hi;
      c = next.lo;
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
