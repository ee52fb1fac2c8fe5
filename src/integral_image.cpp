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

// Evaluates A - B - C + D for the four corners as a chain of TwoSum steps whose
// error terms are folded back in one at a time; the order of every addition is
// part of the result.
double IntegralImage::rect_sum(arma::uword row0, arma::uword col0,
                               arma::uword row1, arma::uword col1) const {
  const arma::uword last_row = row1 + 1;
  const arma::uword last_col = col1 + 1;
  if (last_row >= hi.n_rows || row0 >= hi.n_rows ||
      last_col >= hi.n_cols || col0 >= hi.n_cols) {
    throw std::out_of_range("Mat::operator(): index out of bounds");
  }
  const double a_hi = hi.at(last_row, last_col);
  const double a_lo = lo.at(last_row, last_col);
  const double b_hi = hi.at(row0, last_col);
  const double b_lo = lo.at(row0, last_col);
  const double c_hi = hi.at(last_row, col0);
  const double c_lo = lo.at(last_row, col0);
  const double d_hi = hi.at(row0, col0);
  const double d_lo = lo.at(row0, col0);

  const double s1 = a_hi - b_hi;
  const double e1 = two_sum_error(a_hi, -b_hi, s1);
  const double c1 = e1 + (a_lo - b_lo);

  const double s2 = c1 + s1;
  const double e2 = two_sum_error(s1, c1, s2);

  const double s3 = s2 - c_hi;
  const double e3 = two_sum_error(s2, -c_hi, s3);
  const double c2 = (e2 - c_lo) + e3;

  const double s4 = s3 + c2;
  const double e4 = two_sum_error(s3, c2, s4);

  const double s5 = d_hi + s4;
  const double e5 = two_sum_error(s4, d_hi, s5);
  const double c3 = (e4 + d_lo) + e5;

  const double s6 = s5 + c3;
  const double e6 = two_sum_error(s5, c3, s6);

  return s6 + e6;
}

}  // namespace quillmar
