// Input phase on plain grids: argument checks, finite mask, means, centring.
#include "input_grids.h"

#include "team_loops.h"

#include <atomic>
#include <cmath>
#include <utility>

namespace quillmar {

namespace {

// The mask, written by the thread that owns each cell, and its count, exact
// as an integer in any order.
Grid finite_mask_of(const std::vector<Grid>& responses,
                         const std::vector<Grid>& predictors, GridIndex n_rows,
                         GridIndex n_cols, int team_size, const std::function<void()>& poll,
                         double& finite_count) {
  Grid mask(n_rows, n_cols);
  // Workers share this total but touch it once per chunk: each counts in its own local and adds
  // the result at the end, so the atomic is not contended for every cell.
  std::atomic<std::size_t> count{0};
  const auto mark_cells = [&](std::size_t begin, std::size_t end) {
    std::size_t valid_cells = 0;
    for (std::size_t cell = begin; cell < end; ++cell) {
      bool valid = true;
      // A cell counts only if it is finite in every response and every predictor, so one NaN in a
      // single predictor drops that cell for all grids. The first non-finite value ends the
      // search.
      for (const Grid& grid : responses) {
        if (!std::isfinite(grid[cell])) {
          valid = false;
          break;
        }
      }
      // Testing `valid` in the loop condition skips the predictors altogether once a response has
      // failed.
      for (std::size_t j = 0; valid && j < predictors.size(); ++j) {
        if (!std::isfinite(predictors[j][cell])) {
          valid = false;
        }
      }
      mask[cell] = valid ? 1.0 : 0.0;
      valid_cells += valid ? 1 : 0;
    }
    count += valid_cells;
  };
  for_cell_chunks(mask.n_elem(), cells_between_polls, team_size, mark_cells, poll);
  finite_count = static_cast<double>(count.load());
  return mask;
}

// One plain accumulator per grid, fed in ascending cell order.
double masked_sum(const Grid& grid, const Grid& mask) {
  double sum = 0.0;
  for (GridIndex cell = 0; cell < grid.n_elem(); ++cell) {
    // The mask is tested rather than multiplied in: NaN times 0.0 is still NaN, and one such cell
    // would spoil the whole sum.
    if (mask[cell] > 0.0) {
      sum += grid[cell];
    }
  }
  return sum;
}

// Centres in place: the taken grid is not needed afterwards, and reusing its
// storage saves one grid per input.
void centre_in_place(std::vector<Grid>& grids, const std::vector<double>& means,
                     const Grid& mask, int team_size, const std::function<void()>& poll) {
  const auto centre_cells = [&](std::size_t begin, std::size_t end) {
    for (std::size_t k = 0; k < grids.size(); ++k) {
      double* cells = grids[k].data();
      const double mean = means[k];
      for (std::size_t cell = begin; cell < end; ++cell) {
        // Cells outside the mask are assigned zero, not shifted, because they may hold NaN or an
        // infinity; a finite value there is dropped too, if another grid made the cell invalid.
        cells[cell] = mask[cell] > 0.0 ? cells[cell] - mean : 0.0;
      }
    }
  };
  for_cell_chunks(mask.n_elem(), cells_between_polls, team_size, centre_cells, poll);
}

// The masked sum of each grid, each whole on one thread.
std::vector<double> masked_sums(const std::vector<Grid>& grids, const Grid& mask,
                                int team_size, const std::function<void()>& poll) {
  // Sized before the tasks start, so each task writes only its own element and the vector never
  // reallocates under them.
  std::vector<double> sums(grids.size());
  for_tasks_in_rounds(
      grids.size(), team_size, [&](std::size_t k) { sums[k] = masked_sum(grids[k], mask); },
      poll);
  return sums;
}

}  // namespace

// Clearing the vectors destroys their grids and so frees the cells; shrinking then asks for the
// vectors' own arrays back.
void CentredInputs::release_grids() {
  finite_mask.release();
  centred_responses.clear();
  centred_responses.shrink_to_fit();
  centred_predictors.clear();
  centred_predictors.shrink_to_fit();
}

CentredInputs centre_inputs(const GridList& responses, const GridList& predictors,
                            const std::function<void()>& poll, int team_size) {
  if (predictors.count < 1) {
    throw InputError("at least one predictor is required");
  }
  if (responses.count < 1) {
    throw InputError("at least one response is required");
  }

  CentredInputs in;
  std::vector<Grid>& response_grids = in.centred_responses;
  // The count is known to be at least 1 here, so the cast cannot turn a negative count into a huge
  // reservation.
  response_grids.reserve(static_cast<std::size_t>(responses.count));
  for (int k = 0; k < responses.count; ++k) {
    if (k > 0) {
      poll();
    }
    Grid grid = responses.grid(k);
    // The first response sets the shape that all later grids, predictors included, must match.
    if (k == 0) {
      in.n_rows = grid.n_rows();
      in.n_cols = grid.n_cols();
    } else if (grid.n_rows() != in.n_rows || grid.n_cols() != in.n_cols) {
      throw InputError("all response grids must share the same dimensions");
    }
    response_grids.push_back(std::move(grid));
  }

  std::vector<Grid>& predictor_grids = in.centred_predictors;
  predictor_grids.reserve(static_cast<std::size_t>(predictors.count));
  for (int j = 0; j < predictors.count; ++j) {
    poll();
    Grid grid = predictors.grid(j);
    if (grid.n_rows() != in.n_rows || grid.n_cols() != in.n_cols) {
      throw InputError("a predictor grid does not match the response dimensions");
    }
    predictor_grids.push_back(std::move(grid));
  }

  in.finite_mask = finite_mask_of(response_grids, predictor_grids, in.n_rows, in.n_cols,
                                  team_size, poll, in.finite_count);
  // The count is a whole number, so below 1.0 means zero; stopping here also keeps the divisions
  // by it below defined.
  if (in.finite_count < 1.0) {
    throw InputError("no finite cells to regress");
  }
  poll();

  // Both mean vectors hold plain sums until the loops below divide them. Values 2, 4 and NaN give
  // count 2, sum 6 and mean 3, then centre to -1, 1 and 0.
  in.response_means = masked_sums(response_grids, in.finite_mask, team_size, poll);
  poll();
  in.predictor_means = masked_sums(predictor_grids, in.finite_mask, team_size, poll);
  for (double& mean : in.response_means) {
    mean /= in.finite_count;
  }
  for (double& mean : in.predictor_means) {
    mean /= in.finite_count;
  }

  poll();
  // Centring overwrites the input values, so it has to come after the mask and all the sums have
  // been taken from them.
  centre_in_place(response_grids, in.response_means, in.finite_mask, team_size, poll);
  poll();
  centre_in_place(predictor_grids, in.predictor_means, in.finite_mask, team_size, poll);
  return in;
}

}  // namespace quillmar
