// Construction and query of the compensated summed-area table.
#include "integral_image.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace quillmar {

using image_passes::column_group;
using image_passes::column_pass;
using image_passes::GridColumn;
using image_passes::ProductColumn;
using image_passes::row_pass;

IntegralImage::IntegralImage(const Grid& grid) {
  ImageBuild build(grid);
  build.advance(grid.n_cols());
  *this = build.take();
}

IntegralImage::IntegralImage(const Grid& left, const Grid& right) {
  ImageBuild build(left, right);
  build.advance(left.n_cols());
  *this = build.take();
}

ImageBuild::ImageBuild(const Grid& grid) : ImageBuild(grid, grid) {
  right_ = nullptr;
}

ImageBuild::ImageBuild(const Grid& left, const Grid& right)
    : left_(left), right_(&right), n_cols_(left.n_cols()) {
  if (left.n_rows() != right.n_rows() || left.n_cols() != right.n_cols()) {
    throw std::logic_error("the grids of a product image must share a shape");
  }
  const GridIndex n_rows = left.n_rows();
  Grid& hi = image_.hi;
  Grid& lo = image_.lo;
  hi = Grid(n_rows + 1, n_cols_ + 1);
  lo = Grid(n_rows + 1, n_cols_ + 1);
  // Only the empty prefixes of column 0 are set here; each later column's
  // empty prefix is set with the rest of the column, when a pass reaches it,
  // so that no page of the table is touched before its chunk is built.
  std::fill(hi.column(0), hi.column(0) + n_rows + 1, 0.0);
  std::fill(lo.column(0), lo.column(0) + n_rows + 1, 0.0);
  prefix_hi_.assign(n_rows, 0.0);
  prefix_lo_.assign(n_rows, 0.0);
}

// Two passes, rows then columns of the row prefixes, taken a group of source
// columns at a time: the row prefixes of column j + 1 need only those of column
// j, and the column pass over a column needs only that column, so the
// row-prefix temporaries shrink to one column and every loop walks contiguous
// memory. Each entry still results from the same operations in the same order
// as a full row pass followed by a full column pass; a build stops and resumes
// only between groups, where the row prefixes are all the state there is.
void ImageBuild::advance(GridIndex column_end) {
  const GridIndex n_rows = left_.n_rows();
  Grid& hi = image_.hi;
  Grid& lo = image_.lo;
  for (GridIndex j = next_column_; j < std::min(column_end, n_cols_); j += column_group) {
    const GridIndex group = std::min(column_group, n_cols_ - j);
    double* column_hi[column_group];
    double* column_lo[column_group];
    for (GridIndex g = 0; g < group; ++g) {
      column_hi[g] = hi.column(j + g + 1);
      column_lo[g] = lo.column(j + g + 1);
      column_hi[g][0] = 0.0;
      column_lo[g][0] = 0.0;
      if (right_ != nullptr) {
        row_pass(ProductColumn{left_.column(j + g), right_->column(j + g)},
                 prefix_hi_.data(), prefix_lo_.data(), column_hi[g], column_lo[g], n_rows);
      } else {
        row_pass(GridColumn{left_.column(j + g)}, prefix_hi_.data(), prefix_lo_.data(),
                 column_hi[g], column_lo[g], n_rows);
      }
    }
    if (group == column_group) {
      column_pass<column_group>(column_hi, column_lo, 1, n_rows);
    } else {
      for (GridIndex g = 0; g < group; ++g) {
        column_pass<1>(column_hi + g, column_lo + g, 1, n_rows);
      }
    }
    next_column_ = j + group;
  }
}

void ImageBuild::close_strips(GridIndex column_end) {
  next_column_ = std::max(next_column_, std::min(column_end, n_cols_));
}

IntegralImage ImageBuild::take() {
  if (!done()) {
    throw std::logic_error("an image was taken before its build was done");
  }
  std::vector<double>().swap(prefix_hi_);
  std::vector<double>().swap(prefix_lo_);
  return std::move(image_);
}

RectCorners IntegralImage::corners(GridIndex row0, GridIndex col0,
                                   GridIndex row1, GridIndex col1) const {
  const GridIndex last_row = row1 + 1;
  const GridIndex last_col = col1 + 1;
  if (last_row >= hi.n_rows() || row0 >= hi.n_rows() ||
      last_col >= hi.n_cols() || col0 >= hi.n_cols()) {
    throw std::out_of_range("Mat::operator(): index out of bounds");
  }
  const GridIndex stride = hi.n_rows();
  return {last_row + last_col * stride, row0 + last_col * stride,
          last_row + col0 * stride, row0 + col0 * stride};
}

double IntegralImage::rect_sum(GridIndex row0, GridIndex col0,
                               GridIndex row1, GridIndex col1) const {
  return compensated_rect_sum(hi.data(), lo.data(), corners(row0, col0, row1, col1));
}

}  // namespace quillmar
