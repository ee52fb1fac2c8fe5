// The input phase: which check fails first, the mask, the count, the means and the centred grids.
#include "input_grids.h"

#include "engine_run.h"
#include "team_loops.h"

#include <doctest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

using quillmar::GridList;
using quillmar::InputError;

namespace {

// NaN and the infinities both make a cell invalid, and the tests use both so that a check for NaN
// alone would not pass.
const double quiet_nan = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();

// Compares the stored bytes, so +0.0 and -0.0 differ and a NaN equals its own copy. This version
// takes single doubles; the grid version is called with its quillmar_test qualifier.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct NotAGrid : std::runtime_error {
  NotAGrid() : std::runtime_error("not a grid") {}
};

// A list whose grid `bad` cannot be had, as when the binding fails to
// convert an R object; records which grids were asked for.
GridList list_failing_at(const std::vector<arma::mat>& grids, int bad,
                         std::vector<int>& asked) {
  // The callback keeps references to the grids and to the log, so both must outlive the returned
  // list. A bad index of -1 matches no k, which makes a list that never fails.
  return {static_cast<int>(grids.size()), [&grids, bad, &asked](int k) {
            // Recorded before the throw, so the grid that fails counts as asked for.
            asked.push_back(k);
            if (k == bad) throw NotAGrid();
            return quillmar_test::to_grid(grids[static_cast<std::size_t>(k)]);
          }};
}

}  // namespace

TEST_CASE("the first failing check gives the error, in the order lengths, responses, predictors, count") {
  const arma::mat a(3, 4, arma::fill::ones);
  // Same shape as the first grid but other values, so in the transposed case the first predictor
  // passes and the second one fails.
  const arma::mat other = arma::mat(3, 4, arma::fill::randu) + 1.0;
  // Has the same 12 cells as a 3 x 4 grid, so a comparison of cell counts alone would miss the
  // mismatch.
  const arma::mat wide(4, 3, arma::fill::ones);
  const arma::mat all_nan(3, 4, arma::fill::value(quiet_nan));
  const std::vector<arma::mat> none;
  struct Case {
    const char* label;
    std::vector<arma::mat> responses;
    // Index of the grid that throws when it is asked for, or -1 for none; bad_predictor works the
    // same way.
    int bad_response;
    std::vector<arma::mat> predictors;
    int bad_predictor;
    const char* message;  // null: the list's failing grid throws first
    // Counts the requests, the failing one included. It shows that a shape is checked as soon as
    // its grid arrives: with {a, wide, a} and bad index 2, the error comes at index 1, two grids
    // are asked for, and the third never gets to throw.
    std::size_t responses_asked;
    std::size_t predictors_asked;
  };
  const Case cases[] = {
      {"both lists empty", none, -1, none, -1, "at least one predictor is required", 0, 0},
      {"no response", none, -1, {a}, -1, "at least one response is required", 0, 0},
      {"response shapes differ", {a, wide}, -1, {a}, -1,
       "all response grids must share the same dimensions", 2, 0},
      {"response shape error before a predictor that cannot be had", {a, wide}, -1, {a}, 0,
       "all response grids must share the same dimensions", 2, 0},
      {"response shape error before a later response that cannot be had", {a, wide, a}, 2, {a},
       -1, "all response grids must share the same dimensions", 2, 0},
      {"a response that cannot be had before a predictor shape error", {a, a}, 1, {wide}, -1,
       nullptr, 2, 0},
      {"transposed predictor", {a}, -1, {other, wide}, -1,
       "a predictor grid does not match the response dimensions", 1, 2},
      {"no rows", {arma::mat(0, 4)}, -1, {arma::mat(0, 4)}, -1, "no finite cells to regress", 1,
       1},
      {"no finite cell", {all_nan}, -1, {a}, -1, "no finite cells to regress", 1, 1},
  };
  for (const Case& c : cases) {
    CAPTURE(c.label);
    // Fresh logs for each case, since the lists only append to them.
    std::vector<int> asked_responses;
    std::vector<int> asked_predictors;
    int polls = 0;
    // Both branches below need the same call inside a macro, and each case runs it just once, so
    // the logs and the poll count belong to one call.
    const auto run = [&] {
      quillmar::centre_inputs(list_failing_at(c.responses, c.bad_response, asked_responses),
                              list_failing_at(c.predictors, c.bad_predictor, asked_predictors),
                              [&polls] { ++polls; });
    };
    if (c.message != nullptr) {
      CHECK_THROWS_WITH_AS(run(), c.message, InputError);
    } else {
      CHECK_THROWS_AS(run(), NotAGrid);
    }
    // Polls come only between grids taken before the failure.
    const std::size_t taken = asked_responses.size() + asked_predictors.size();
    // The transposed case takes 1 + 2 grids and so polls twice. The guard for zero is needed
    // because the subtraction is unsigned and would wrap. The two cases that end at the count add
    // no poll either, so that error comes before the poll that follows the count.
    CHECK(static_cast<std::size_t>(polls) == (taken > 0 ? taken - 1 : 0));
    // Grids are asked for in order, and none after the first failure.
    CHECK(asked_responses.size() == c.responses_asked);
    CHECK(asked_predictors.size() == c.predictors_asked);
    for (std::size_t k = 0; k < asked_responses.size(); ++k) {
      // Each list must be read from index 0 upwards with no gap and no repeat.
      CHECK(asked_responses[k] == static_cast<int>(k));
    }
  }
}

TEST_CASE("the input phase polls between grids, between its passes and within long ones") {
  // One response and two predictors of `n_cells` cells; the log holds "grid"
  // for each grid taken and "poll" for each poll, in order.
  const auto run = [](std::size_t n_cells, int team, const std::function<void()>& extra) {
    // Three equal grids of ones are enough: the response list reads index 0 and the predictor list
    // reads 0 and 1, and this test looks only at the order of events.
    const std::vector<arma::mat> grids(3, arma::mat(n_cells, 1, arma::fill::ones));
    std::vector<std::string> log;
    const auto logged = [&grids, &log](int count) {
      return GridList{count, [&grids, &log](int k) {
                        log.push_back("grid");
                        return quillmar_test::to_grid(grids[static_cast<std::size_t>(k)]);
                      }};
    };
    quillmar::centre_inputs(logged(1), logged(2),
                            [&log, &extra] {
                              // Logged before extra runs, so a poll that is about to throw has
                              // already been recorded.
                              log.push_back("poll");
                              extra();
                            },
                            team);
    return log;
  };
  for (const int team : {1, 2}) {
    CAPTURE(team);
    const std::vector<std::string> small = run(12, team, [] {});
    // One cell more than the limit is the smallest size that splits a pass into two chunks, while
    // 12 cells stay in one.
    const std::vector<std::string> large = run(quillmar::cells_between_polls + 1, team, [] {});
    // The fixed indices below read the first five entries, so a shorter log must stop here.
    REQUIRE(small.size() >= 5);
    CHECK(small[0] == "grid");
    CHECK(small[1] == "poll");
    CHECK(small[2] == "grid");
    CHECK(small[3] == "poll");
    CHECK(small[4] == "grid");
    // These are the polls after the last grid has been taken. The bound is a minimum, so a further
    // poll between passes does not break the test.
    CHECK(std::count(small.begin() + 5, small.end(), "poll") >= 3);
    // The mask and both centring passes poll between their two chunks.
    CHECK(std::count(large.begin(), large.end(), "poll") ==
          std::count(small.begin(), small.end(), "poll") + 3);
    // A poll that throws ends the phase with its exception, wherever it falls.
    const long n_polls = std::count(small.begin(), small.end(), "poll");
    // Starts at 1 because the counter is raised before it is compared, and runs through the last
    // poll, so the stops cover the grid polls as well as the later ones.
    for (long stop_at = 1; stop_at <= n_polls; ++stop_at) {
      CAPTURE(stop_at);
      long polls = 0;
      CHECK_THROWS_AS(run(12, team,
                          [&polls, stop_at] {
                            if (++polls == stop_at) throw std::runtime_error("interrupted");
                          }),
                      std::runtime_error);
    }
  }
}

TEST_CASE("a negative radius is refused, zero is not") {
  CHECK_THROWS_WITH_AS(quillmar::check_radius(-1), "radius must not be negative", InputError);
  // Zero is the smallest radius allowed, so the two checks pin both sides of the limit.
  CHECK_NOTHROW(quillmar::check_radius(0));
}

TEST_CASE("mask, count, means and centred grids on a hand-checkable pair of grids") {
  // Cell (0, 1) is invalid through the response, (1, 2) through the predictor.
  const std::vector<arma::mat> y = {{{1, quiet_nan, 3}, {5, 6, 7}}};
  const std::vector<arma::mat> x = {{{2, 0, 4}, {6, 8, -infinity}}};
  // The team argument is left to its default here, and the poll does nothing.
  const quillmar::CentredInputs in =
      quillmar::centre_inputs(quillmar_test::grid_list(y), quillmar_test::grid_list(x), [] {});
  CHECK(in.n_rows == 2);
  CHECK(in.n_cols == 3);
  const arma::mat expected_mask = {{1, 0, 1}, {1, 1, 0}};
  CHECK(arma::approx_equal(quillmar_test::to_mat(in.finite_mask), expected_mask, "absdiff", 0.0));
  // Six cells less the two invalid ones. The count is held as a double, and a whole number this
  // small is exact, so == is enough.
  CHECK(in.finite_count == 4.0);
  // Valid responses 1, 3, 5, 6 and predictors 2, 4, 6, 8.
  REQUIRE(in.response_means.size() == 1);
  REQUIRE(in.predictor_means.size() == 1);
  // (1 + 3 + 5 + 6) / 4 = 3.75 and (2 + 4 + 6 + 8) / 4 = 5. The response 7 and the predictor 0 are
  // finite themselves but are left out, because the other grid is invalid in their cells.
  CHECK(in.response_means[0] == 3.75);
  CHECK(in.predictor_means[0] == 5.0);
  const arma::mat cy = quillmar_test::to_mat(in.centred_responses[0]);
  const arma::mat cx = quillmar_test::to_mat(in.centred_predictors[0]);
  // 1 - 3.75 = -2.75, 6 - 3.75 = 2.25 and 8 - 5 = 3. These values are exact in binary, so no
  // tolerance is needed.
  CHECK(cy(0, 0) == -2.75);
  CHECK(cy(1, 1) == 2.25);
  CHECK(cx(1, 1) == 3.0);
  // Invalid cells hold +0.0 exactly, whatever the grid held there.
  for (const arma::mat* grid : {&cy, &cx}) {
    // Response cell (1, 2) held the finite 7 and predictor cell (0, 1) held 0, which would be -5
    // if it had been centred. Both must be zero because the mask is shared by all grids.
    CHECK(same_bits((*grid)(0, 1), 0.0));
    CHECK(same_bits((*grid)(1, 2), 0.0));
  }
}

TEST_CASE("means add the valid cells one by one in ascending cell order") {
  // Valid cells in column-major order: 1e16, 1, -1e16, 3, 0.5. Added in that
  // order they give 3.5 (the 1 is lost against 1e16); 112 of the 120 orders
  // of these five values give another sum, the reverse order among them.
  const std::vector<arma::mat> y = {arma::mat{{1e16, -1e16, 0.5}, {1.0, 3.0, quiet_nan}}};
  const std::vector<arma::mat> x = {arma::mat{{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}}};
  const quillmar::CentredInputs in =
      quillmar::centre_inputs(quillmar_test::grid_list(y), quillmar_test::grid_list(x), [] {});
  // The predictor is finite everywhere, so only the NaN response takes a cell away from the six.
  CHECK(in.finite_count == 5.0);
  // An exact or compensated sum would give 4.5 and a mean of 0.9 instead of 0.7, so this also pins
  // plain addition. A more accurate sum would fail here.
  CHECK(same_bits(in.response_means[0], 3.5 / 5.0));
}

TEST_CASE("releasing the grids keeps the shape and the means") {
  const std::vector<arma::mat> y = {arma::mat(4, 5, arma::fill::randu)};
  const std::vector<arma::mat> x = {arma::mat(4, 5, arma::fill::randu)};
  quillmar::CentredInputs in =
      quillmar::centre_inputs(quillmar_test::grid_list(y), quillmar_test::grid_list(x), [] {});
  // Copied before the release, so that the later check compares against the value from before it.
  const double mean = in.response_means[0];
  in.release_grids();
  // The mask goes together with the centred grids, so whatever needs them has to run before the
  // release.
  CHECK(in.finite_mask.n_elem() == 0);
  CHECK(in.centred_responses.empty());
  CHECK(in.centred_predictors.empty());
  CHECK(in.n_rows == 4);
  CHECK(in.n_cols == 5);
  CHECK(same_bits(in.response_means[0], mean));
}

TEST_CASE("a team of two gives the mask, count, means and centred grids of one thread, bit for bit") {
  // Armadillo's random generator is shared state, so setting the seed here makes the grids
  // independent of the tests that ran before.
  arma::arma_rng::set_seed(11);
  // The offset of 1e8 makes the sum round at many additions, so a team that added partial sums
  // would most likely end on other bits than one thread.
  std::vector<arma::mat> y = {1e8 + arma::mat(23, 17, arma::fill::randn),
                              arma::mat(23, 17, arma::fill::randn)};
  std::vector<arma::mat> x = {arma::mat(23, 17, arma::fill::randn)};
  y[0](5, 6) = quiet_nan;
  // The last cell of the grid, so the end of the second thread's part matters too. With the NaN in
  // the first response, the invalid cells come from both lists.
  x[0](22, 16) = infinity;
  const quillmar::CentredInputs one =
      quillmar::centre_inputs(quillmar_test::grid_list(y), quillmar_test::grid_list(x), [] {}, 1);
  // Only the last argument, the team size, differs from the call above.
  const quillmar::CentredInputs two =
      quillmar::centre_inputs(quillmar_test::grid_list(y), quillmar_test::grid_list(x), [] {}, 2);
  CHECK(two.finite_count == one.finite_count);
  // 23 * 17 = 391 cells, of which 389 are valid. The odd total cannot be cut into two equal parts.
  // Checking the number itself rules out that both runs are wrong in the same way.
  CHECK(two.finite_count == 23.0 * 17.0 - 2.0);
  CHECK(quillmar_test::same_bits(two.finite_mask, one.finite_mask));
  REQUIRE(two.response_means.size() == 2);
  for (std::size_t k = 0; k < 2; ++k) {
    CAPTURE(k);
    CHECK(same_bits(two.response_means[k], one.response_means[k]));
    CHECK(quillmar_test::same_bits(two.centred_responses[k], one.centred_responses[k]));
  }
  CHECK(same_bits(two.predictor_means[0], one.predictor_means[0]));
  CHECK(quillmar_test::same_bits(two.centred_predictors[0], one.centred_predictors[0]));
}
