// Column-major grid of doubles: the storage of the engine's inputs, images and outputs.
#ifndef QUILLMAR_GRID_H
#define QUILLMAR_GRID_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace quillmar {

using GridIndex = std::uint64_t;

// Leaves new elements uninitialised. A grid's cells are all written by the
// phase that fills it, on the thread team, so value-initialising them here
// would only fault every page in on the calling thread first.
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}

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
    std::vector<double, UninitialisedAllocator<double>>().swap(cells_);
  }

 private:
  GridIndex n_rows_ = 0;
  GridIndex n_cols_ = 0;
  std::vector<double, UninitialisedAllocator<double>> cells_;
};

}  // namespace quillmar

#endif
