// Compensated summed-area table: constant-time sums over any rectangle of a grid.
#ifndef QUILLMAR_INTEGRAL_IMAGE_H
#define QUILLMAR_INTEGRAL_IMAGE_H

#include "numeric_config.h"

#include <cstdint>

namespace quillmar {

// Rounding error of s = a + b, with a taken as the first operand (Knuth's TwoSum):
// a + b == s + two_sum_error(a, b, s) exactly, for finite values.
inline double two_sum_error(double a, double b, double s) {
  const double z = s - a;
  const double a_part = a - (s - z);
  const double b_part = b - z;
  return a_part + b_part;
}

struct CompensatedPair {
  double hi;
  double lo;
};

// Adds the pair (x, x_lo) to the running pair (s, c), folding the two
// compensation terms together before the TwoSum error of the leading parts is
// added to them.
inline CompensatedPair compensated_step(double s, double c, double x, double x_lo) {
  const double carried = c + x_lo;
  const double w = x + s;
  const double error = two_sum_error(s, x, w);
  const double v = error + carried;
  const double t = w + v;
  const double u = two_sum_error(w, v, t);
  return {t, u};
}

// Prefix sums of a grid held as unevaluated pairs (hi + lo), so that window sums
// of values centred near zero keep their low-order bits even on large grids.
// hi(i, j) + lo(i, j) stands for the sum of the source cells (r, c) with r < i
// and c < j; row 0 and column 0 are the empty prefixes. Immutable once built,
// so any number of threads may query it at once.
class IntegralImage {
 public:
  IntegralImage() = default;
  explicit IntegralImage(const arma::mat& grid);

  // Sum of the cells in rows row0..row1 and columns col0..col1, both inclusive.
  // Throws std::out_of_range when a corner lies outside the table; an empty
  // range (row0 == row1 + 1) gives +0.0.
  double rect_sum(arma::uword row0, arma::uword col0,
                  arma::uword row1, arma::uword col1) const;

  const arma::mat& leading() const { return hi; }
  const arma::mat& compensation() const { return lo; }

 private:
  arma::mat hi;
  arma::mat lo;
};

}  // namespace quillmar

#endif
