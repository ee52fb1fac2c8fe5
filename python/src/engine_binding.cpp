// The Python entry: hands numpy grids to the engine with the GIL released and its outputs back as arrays.
#include "engine.h"
#include "input_error.h"
#include "team_loops.h"
#include "thread_team.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstring>
#include <functional>
#include <stdexcept>
#include <vector>

namespace py = pybind11;

namespace {

// Only float64 arrays are taken (the Python layer converts every other
// dtype), in any memory order.
using DoubleArray = py::array_t<double, 0>;

// Where a grid's cells are, read while the GIL is held; the caller keeps the
// array alive for the whole call.
struct GridView {
  const char* base;
  py::ssize_t n_rows;
  py::ssize_t n_cols;
  py::ssize_t row_stride;
  py::ssize_t col_stride;

  bool column_major() const {
    return row_stride == static_cast<py::ssize_t>(sizeof(double)) &&
           (n_cols == 1 || col_stride == n_rows * row_stride);
  }
};

GridView view_of(const DoubleArray& array) {
  if (array.ndim() != 2) {
    throw std::invalid_argument("every grid must have two dimensions");
  }
  return {reinterpret_cast<const char*>(array.data()), array.shape(0), array.shape(1),
          array.strides(0), array.strides(1)};
}

std::vector<GridView> views_of(const std::vector<DoubleArray>& arrays) {
  std::vector<GridView> views;
  views.reserve(arrays.size());
  for (const DoubleArray& array : arrays) {
    views.push_back(view_of(array));
  }
  return views;
}

// The engine's column-major copy of a view, a column range per worker.
quillmar::Grid grid_of(const GridView& view, int team_size, const std::function<void()>& poll) {
  quillmar::Grid grid(static_cast<quillmar::GridIndex>(view.n_rows),
                      static_cast<quillmar::GridIndex>(view.n_cols));
  if (view.column_major()) {
    quillmar::copy_to_fresh(reinterpret_cast<const double*>(view.base), grid.data(),
                            grid.n_elem(), team_size, poll);
    return grid;
  }
  quillmar::for_cell_ranges(static_cast<std::size_t>(view.n_cols), team_size,
                            [&view, &grid](std::size_t begin, std::size_t end) {
                              for (std::size_t j = begin; j < end; ++j) {
                                const char* column = view.base + static_cast<py::ssize_t>(j) * view.col_stride;
                                double* to = grid.column(j);
                                for (py::ssize_t i = 0; i < view.n_rows; ++i) {
                                  std::memcpy(to + i, column + i * view.row_stride, sizeof(double));
                                }
                              }
                            });
  return grid;
}

quillmar::GridList grid_list(const std::vector<GridView>& views, int team_size,
                             const std::function<void()>& poll) {
  return {static_cast<int>(views.size()), [&views, team_size, &poll](int k) {
            return grid_of(views[static_cast<std::size_t>(k)], team_size, poll);
          }};
}

// Thrown by the poll when a signal handler raised; the Python error it set
// is fetched once the GIL is back.
struct PendingSignal : std::runtime_error {
  PendingSignal() : std::runtime_error("interrupted") {}
};

void poll_signals() {
  const py::gil_scoped_acquire gil;
  if (PyErr_CheckSignals() != 0) {
    throw PendingSignal();
  }
}

// A fresh array with the grid's cells, the grid released at once, so that
// the outputs are held twice for no longer than one grid.
py::array array_of(quillmar::Grid& grid, int team_size) {
  py::array_t<double, py::array::f_style> array(
      {static_cast<py::ssize_t>(grid.n_rows()), static_cast<py::ssize_t>(grid.n_cols())});
  double* cells = array.mutable_data();
  {
    const py::gil_scoped_release release;
    quillmar::copy_to_fresh(grid.data(), cells, grid.n_elem(), team_size, nullptr);
  }
  grid.release();
  return std::move(array);
}

py::list arrays_of(std::vector<quillmar::Grid>& grids, int team_size) {
  py::list arrays;
  for (quillmar::Grid& grid : grids) {
    arrays.append(array_of(grid, team_size));
  }
  return arrays;
}

py::dict result_of(quillmar::OutputGrids& outputs, int team_size) {
  py::list slopes;
  for (std::vector<quillmar::Grid>& response_slopes : outputs.slope_grids) {
    slopes.append(arrays_of(response_slopes, team_size));
  }
  py::dict result;
  result["intercept"] = arrays_of(outputs.intercept_grids, team_size);
  result["slope"] = slopes;
  result["r_squared"] = arrays_of(outputs.r_squared_grids, team_size);
  result["residual_sd"] = arrays_of(outputs.residual_sd_grids, team_size);
  result["n_valid"] = array_of(outputs.n_valid_grid, team_size);
  return result;
}

// The fit of checked grids; the Python layer names and scales them.
py::dict fit_windows(const std::vector<DoubleArray>& responses,
                     const std::vector<DoubleArray>& predictors, int radius, int min_residual_df,
                     double min_variance, int n_threads, int max_threads) {
  const std::vector<GridView> response_views = views_of(responses);
  const std::vector<GridView> predictor_views = views_of(predictors);
  const double cells = response_views.empty() ? 0.0
                                              : static_cast<double>(response_views[0].n_rows) *
                                                    static_cast<double>(response_views[0].n_cols);
  // max_threads > 0 stands in for OpenMP's default as the ceiling: a dask
  // worker process sets OMP_NUM_THREADS=1 for libraries that do not know
  // how many tasks it runs, and the Python layer does.
  const int ceiling = max_threads > 0 ? max_threads : quillmar::runtime_default_threads();
  const int team_size = quillmar::team_size_for(n_threads, ceiling, nullptr, cells);
  const std::function<void()> poll = poll_signals;
  quillmar::EngineSeams seams;
  seams.poll = poll;
  quillmar::OutputGrids outputs;
  try {
    const py::gil_scoped_release release;
    outputs = quillmar::fit_windows(grid_list(response_views, team_size, poll),
                                    grid_list(predictor_views, team_size, poll),
                                    {radius, min_residual_df, min_variance}, team_size, seams);
  } catch (const quillmar::InputError& error) {
    throw py::value_error(error.what());
  } catch (const PendingSignal&) {
    throw py::error_already_set();
  }
  return result_of(outputs, team_size);
}

}  // namespace

PYBIND11_MODULE(_engine, module) {
  module.doc() = "quillmar's window regression engine; use quillmar.window_regression().";
  module.def("fit_windows", &fit_windows, py::arg("responses"), py::arg("predictors"),
             py::arg("radius"), py::arg("min_residual_df"), py::arg("min_variance"),
             py::arg("n_threads"), py::arg("max_threads") = 0);
  module.def("runtime_default_threads", &quillmar::runtime_default_threads);
}
