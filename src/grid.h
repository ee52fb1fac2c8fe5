// Column-major grid of doubles, the storage of the engine's inputs, images and outputs, and ranges of its rows.
#ifndef QUILLMAR_GRID_H
#define QUILLMAR_GRID_H

#include "huge_pages.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace quillmar {

using GridIndex = std::uint64_t;

// Rows begin, ..., end - 1 of a grid; empty when begin >= end.
struct RowRange {
  std::int64_t begin;
  std::int64_t end;
};

// The memory of every grid the engine makes, and so the one place that
// decides on huge pages. A grid's cells are all written by the phase that
// fills it, on the thread team: new elements are left uninitialised, since
// value-initialising them would fault every page in on the calling thread
// first, and a large block is advised to use huge pages before anything
// touches it, so that the team's first touch takes one fault per 2 MiB.
template <typename T>
struct GridCellAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = GridCellAllocator<U>;
  };
  GridCellAllocator() = default;
  template <typename U>
  GridCellAllocator(const GridCellAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    T* cells = std::allocator<T>::allocate(n);
    advise_huge_pages(cells, n * sizeof(T));
    return cells;
  }

  template <typename U>
  void construct(U* element) noexcept {
    ::new (static_cast<void*>(element)) U;
  }
  template <typename U, typename... Args>
  void construct(U* element, Args&&... args) {
    ::new (static_cast<void*>(element)) U(std::forward<Args>(args)...);
  }
};

// A grid owns its cells; a new grid's cells hold no particular value until
// written. Cell (i, j) is element i + j * n_rows, as in R and Armadillo.
class Grid {
 public:
  Grid() = default;
  Grid(GridIndex n_rows, GridIndex n_cols)
      : n_rows_(n_rows), n_cols_(n_cols), cells_(n_rows * n_cols) {}

  GridIndex n_rows() const { return n_rows_; }
  GridIndex n_cols() const { return n_cols_; }
  GridIndex n_elem() const { return cells_.size(); }
  bool empty() const { return cells_.empty(); }

  double* data() { return cells_.data(); }
  const double* data() const { return cells_.data(); }
  double* column(GridIndex j) { return cells_.data() + j * n_rows_; }
  const double* column(GridIndex j) const { return cells_.data() + j * n_rows_; }
  double& operator[](GridIndex cell) { return cells_[cell]; }
  double operator[](GridIndex cell) const { return cells_[cell]; }
  double& operator()(GridIndex i, GridIndex j) { return cells_[i + j * n_rows_]; }
  double operator()(GridIndex i, GridIndex j) const { return cells_[i + j * n_rows_]; }

  // Frees the cells at once, leaving an empty grid.
  void release() {
    n_rows_ = 0;
    n_cols_ = 0;
    std::vector<double, GridCellAllocator<double>>().swap(cells_);
  }

 private:
  GridIndex n_rows_ = 0;
  GridIndex n_cols_ = 0;
  std::vector<double, GridCellAllocator<double>> cells_;
};

}  // namespace quillmar

#endif
