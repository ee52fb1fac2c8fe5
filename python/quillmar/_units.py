"""Power-of-two scaling of grids, so that whether and how a window is fitted does not depend on their units."""

import math
import warnings

import numpy as np

# The same rule as the R package's, to the bit: grids whose half-range lies
# within 2^-12 .. 2^12 keep every bit; others are multiplied by the power of
# two that brings it into [1, 2), which is exact, and the coefficients are
# divided back, exactly too.
UNIT_TOLERANCE = 12


def half_range(grid):
    """Half the range of the finite cells, halved before the difference so it cannot overflow."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        low, high = np.nanmin(grid), np.nanmax(grid)
    if not (math.isfinite(low) and math.isfinite(high)):
        finite = grid[np.isfinite(grid)]
        if finite.size == 0:
            return math.nan
        low, high = finite.min(), finite.max()
    half = float(high / 2 - low / 2)
    return half if math.isfinite(half) else math.nan


def exponent_for(half):
    if math.isnan(half) or half <= 0:
        return 0
    magnitude = math.floor(math.log2(half))
    return 0 if abs(magnitude) <= UNIT_TOLERANCE else -magnitude


def response_exponents(responses):
    return [exponent_for(half_range(grid)) for grid in responses.values()]


def predictor_exponents(predictors, min_variance):
    """One exponent per predictor; the widest one's for all when a variance threshold must scale with them."""
    halves = [half_range(grid) for grid in predictors.values()]
    exponents = [exponent_for(half) for half in halves]
    if min_variance > 0 and any(exponents):
        finite = [half for half in halves if not math.isnan(half)]
        exponents = [exponent_for(max(finite))] * len(exponents)
    return exponents


def power_of_two_factors(k):
    """x * 2^k as two exact steps, as 2^k alone overflows for |k| > 1023 where x * 2^k need not."""
    first = k // 2
    return 2.0**first, 2.0**(k - first)


def times_power_of_two(x, k):
    if k == 0:
        return x
    a, b = power_of_two_factors(k)
    return x * a * b


def scale_in_place(grid, k):
    if k != 0:
        a, b = power_of_two_factors(k)
        grid *= a
        grid *= b


def scaled(grids, exponents):
    return {name: times_power_of_two(grid, k) for (name, grid), k in zip(grids.items(), exponents)}


def unscale_outputs(raw, y_exponents, x_exponents):
    """With y' = y 2^ky and x_j' = x_j 2^kj: a = a' 2^-ky, b_j = b_j' 2^(kj - ky); r-squared and counts stay."""
    for r, k_y in enumerate(y_exponents):
        scale_in_place(raw["intercept"][r], -k_y)
        scale_in_place(raw["residual_sd"][r], -k_y)
        for j, k_x in enumerate(x_exponents):
            scale_in_place(raw["slope"][r][j], k_x - k_y)
