// Compensated summed-area table: constant-time sums over any rectangle of a grid.
#ifndef QUILLMAR_INTEGRAL_IMAGE_H
#define QUILLMAR_INTEGRAL_IMAGE_H

#include "numeric_config.h"
#include "grid.h"

#include <algorithm>
#include <cstdint>
#include <vector>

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

// Linear offsets of a rectangle's four table corners: a = (row1 + 1, col1 + 1),
// b = (row0, col1 + 1), c = (row1 + 1, col0), d = (row0, col0). Tables of the
// same shape share them, so a window's corners are found once for all tables.
struct RectCorners {
  GridIndex a;
  GridIndex b;
  GridIndex c;
  GridIndex d;
};

// Evaluates A - B - C + D for the four corners as a chain of TwoSum steps whose
// error terms are folded back in one at a time; the order of every addition is
// part of the result. `hi` and `lo` are the column-major tables; the corners
// must lie inside them.
inline double compensated_rect_sum(const double* hi, const double* lo,
                                   const RectCorners& corners) {
  const double a_hi = hi[corners.a];
  const double a_lo = lo[corners.a];
  const double b_hi = hi[corners.b];
  const double b_lo = lo[corners.b];
  const double c_hi = hi[corners.c];
  const double c_lo = lo[corners.c];
  const double d_hi = hi[corners.d];
  const double d_lo = lo[corners.d];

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

// Prefix sums of a grid held as unevaluated pairs (hi + lo), so that window sums
// of values centred near zero keep their low-order bits even on large grids.
// hi(i, j) + lo(i, j) stands for the sum of the source cells (r, c) with r < i
// and c < j; row 0 and column 0 are the empty prefixes. Immutable once built,
// so any number of threads may query it at once.
class IntegralImage {
 public:
  IntegralImage() = default;
  explicit IntegralImage(const Grid& grid);
  // The table of the cell products left % right, without the product grid:
  // each product is rounded once, as left % right rounds it, so the table is
  // the one IntegralImage(left % right) builds. The grids must share a shape.
  IntegralImage(const Grid& left, const Grid& right);

  // Sum of the cells in rows row0..row1 and columns col0..col1, both inclusive.
  // Throws std::out_of_range when a corner lies outside the table; an empty
  // range (row0 == row1 + 1) gives +0.0.
  double rect_sum(GridIndex row0, GridIndex col0,
                  GridIndex row1, GridIndex col1) const;

  // The corners of that rectangle, with the same check as rect_sum.
  RectCorners corners(GridIndex row0, GridIndex col0,
                      GridIndex row1, GridIndex col1) const;

  const Grid& leading() const { return hi; }
  const Grid& compensation() const { return lo; }

 private:
  friend class ImageBuild;

  Grid hi;
  Grid lo;
};

// An image built a range of source columns at a time, so that a caller can
// stop between ranges; dropping an unfinished build frees its tables. The
// table is the one the IntegralImage constructors build, bit for bit, however
// the columns are split. The grids must outlive the build.
class ImageBuild {
 public:
  // Allocates the tables and sets the empty prefixes of column 0; the rest of
  // a table is first touched by the thread that advances the build over it.
  explicit ImageBuild(const Grid& grid);
  // The build of the products left % right; the grids must share a shape.
  ImageBuild(const Grid& left, const Grid& right);

  // Builds the source columns up to `column_end` (exclusive; past the last
  // column means all), in whole groups of neighbouring columns.
  void advance(GridIndex column_end);
  bool done() const { return next_column_ >= n_cols_; }

  // The same advance over rows [row_begin, row_end) only, so that a team can
  // share one image, each worker a strip of rows: the row pass of a strip
  // needs only its own rows, and the column pass of each group of columns
  // carries on from the entry just above the strip. So before the column
  // pass of the group starting at source column j, `wait_above(j + size)`
  // must return once the strip above has finished its columns up to
  // j + size; after it, `finished(j + size)` tells the strip below. Strips
  // of one build may run at once on different threads; once every strip
  // has reached `column_end`, close_strips(column_end) on one thread ends
  // the advance. The table is the one advance() builds, however the rows
  // are split.
  template <typename WaitAbove, typename Finished>
  void advance_strip(GridIndex column_end, GridIndex row_begin, GridIndex row_end,
                     const WaitAbove& wait_above, const Finished& finished);
  void close_strips(GridIndex column_end);
  // The finished table; call once, when done().
  IntegralImage take();

 private:
  const Grid& left_;
  const Grid* right_;
  GridIndex n_cols_;
  GridIndex next_column_ = 0;
  IntegralImage image_;
  std::vector<double> prefix_hi_;
  std::vector<double> prefix_lo_;
};

namespace image_passes {

// Neighbouring columns whose column passes run side by side.
constexpr GridIndex column_group = 4;

// Row pass of one source column over rows [0, n) of a strip: adds it to the
// strip's running row prefixes and leaves a copy in the table column (one
// row down), where the column pass picks it up. Rows are independent here,
// so they may run in vector lanes; each lane does the scalar operations in
// the scalar order, so no bit changes.
template <typename Column>
void row_pass(const Column& source, double* prefix_hi, double* prefix_lo,
              double* column_hi, double* column_lo, GridIndex n_rows) {
#ifdef _OPENMP
#pragma omp simd
#endif
  for (GridIndex i = 0; i < n_rows; ++i) {
    const CompensatedPair next = compensated_step(prefix_hi[i], prefix_lo[i], source(i), 0.0);
    prefix_hi[i] = next.hi;
    prefix_lo[i] = next.lo;
    column_hi[i + 1] = next.hi;
    column_lo[i + 1] = next.lo;
  }
}

// Column pass, in place, over table rows [k_begin, k_end] of G table
// columns that hold row prefixes there, carried on from the entries of row
// k_begin - 1 (the empty prefix 0 for the first row). Each column's running
// pair is a chain of dependent additions; running G independent chains
// together lets the processor overlap them, where a single chain would
// leave it waiting on each addition's latency.
template <GridIndex G>
void column_pass(double* const* column_hi, double* const* column_lo, GridIndex k_begin,
                 GridIndex k_end) {
  double s[G];
  double c[G];
  for (GridIndex g = 0; g < G; ++g) {
    s[g] = column_hi[g][k_begin - 1];
    c[g] = column_lo[g][k_begin - 1];
  }
  for (GridIndex k = k_begin; k <= k_end; ++k) {
    for (GridIndex g = 0; g < G; ++g) {
      const CompensatedPair next = compensated_step(s[g], c[g], column_hi[g][k], column_lo[g][k]);
      column_hi[g][k] = next.hi;
      column_lo[g][k] = next.lo;
      s[g] = next.hi;
      c[g] = next.lo;
    }
  }
}

// The cells of one source column, read one at a time by the row pass.
struct GridColumn {
  const double* cells;
  double operator()(GridIndex i) const { return cells[i]; }
};

struct ProductColumn {
  const double* left;
  const double* right;
  double operator()(GridIndex i) const { return left[i] * right[i]; }
};

}  // namespace image_passes

template <typename WaitAbove, typename Finished>
void ImageBuild::advance_strip(GridIndex column_end, GridIndex row_begin, GridIndex row_end,
                               const WaitAbove& wait_above, const Finished& finished) {
  using namespace image_passes;
  const GridIndex last = std::min(column_end, n_cols_);
  const GridIndex n = row_end - row_begin;
  if (n <= 0) {
    return;
  }
  Grid& hi = image_.hi;
  Grid& lo = image_.lo;
  double* const prefix_hi = prefix_hi_.data() + row_begin;
  double* const prefix_lo = prefix_lo_.data() + row_begin;
  for (GridIndex j = next_column_; j < last; j += column_group) {
    const GridIndex group = std::min(column_group, last - j);
    double* column_hi[column_group];
    double* column_lo[column_group];
    for (GridIndex g = 0; g < group; ++g) {
      column_hi[g] = hi.column(j + g + 1);
      column_lo[g] = lo.column(j + g + 1);
      if (row_begin == 0) {
        column_hi[g][0] = 0.0;
        column_lo[g][0] = 0.0;
      }
      // The strip's rows sit one table row down, from row_begin + 1.
      if (right_ != nullptr) {
        row_pass(ProductColumn{left_.column(j + g) + row_begin, right_->column(j + g) + row_begin},
                 prefix_hi, prefix_lo, column_hi[g] + row_begin, column_lo[g] + row_begin, n);
      } else {
        row_pass(GridColumn{left_.column(j + g) + row_begin}, prefix_hi, prefix_lo,
                 column_hi[g] + row_begin, column_lo[g] + row_begin, n);
      }
    }
    wait_above(j + group);
    if (group == column_group) {
      column_pass<column_group>(column_hi, column_lo, row_begin + 1, row_end);
    } else {
      for (GridIndex g = 0; g < group; ++g) {
        column_pass<1>(column_hi + g, column_lo + g, row_begin + 1, row_end);
      }
    }
    finished(j + group);
  }
}

}  // namespace quillmar

#endif
