"""Shared fixtures of the Python tests, an independent per-window oracle, and the counts the test command folds in."""

import os

import numpy as np
import pytest


def random_grids(shape, names, rng, na_share=0.0, scale=1.0):
    grids = {}
    for name in names:
        grid = rng.normal(scale=scale, size=shape)
        if na_share > 0:
            grid[rng.random(shape) < na_share] = np.nan
        grids[name] = grid
    return grids


def window_lstsq(responses, predictors, radius, min_residual_df=1, min_variance=0.0):
    """Every output by a least-squares solve of each window on its own (numpy.linalg.lstsq)."""
    ys, xs = list(responses.values()), list(predictors.values())
    rows, cols = ys[0].shape
    p = len(xs)
    needed = p + 1 + min_residual_df
    valid = np.logical_and.reduce([np.isfinite(g) for g in ys + xs])
    nan = np.full((rows, cols), np.nan)
    out = {}
    for r in responses:
        out[f"{r}_intercept"] = nan.copy()
        for x in predictors:
            out[f"{r}_slope_{x}"] = nan.copy()
        out[f"{r}_r_squared"] = nan.copy()
        out[f"{r}_residual_sd"] = nan.copy()
    out["n_valid"] = nan.copy()
    for i in range(rows):
        for j in range(cols):
            window = (slice(max(0, i - radius), i + radius + 1), slice(max(0, j - radius), j + radius + 1))
            keep = valid[window]
            n = int(keep.sum())
            if n < needed:
                continue
            out["n_valid"][i, j] = n
            design = np.column_stack([np.ones(n)] + [x[window][keep] for x in xs])
            if any(np.var(design[:, k + 1]) < min_variance for k in range(p)):
                continue
            if np.linalg.matrix_rank(design) < p + 1:
                continue
            for r, y in responses.items():
                target = y[window][keep]
                coef = np.linalg.lstsq(design, target, rcond=None)[0]
                residuals = target - design @ coef
                rss = residuals @ residuals
                tss = np.sum((target - target.mean()) ** 2)
                out[f"{r}_intercept"][i, j] = coef[0]
                for k, x in enumerate(predictors):
                    out[f"{r}_slope_{x}"][i, j] = coef[k + 1]
                out[f"{r}_r_squared"][i, j] = 1 - rss / tss if tss > 0 else np.nan
                out[f"{r}_residual_sd"][i, j] = np.sqrt(rss / (n - p - 1)) if n > p + 1 else np.nan
    return out


def same_bits(a, b):
    """Equal cell for cell to the last bit, NaN where the other is NaN."""
    a, b = np.asarray(a, dtype=np.float64), np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        return False
    nan_a, nan_b = np.isnan(a), np.isnan(b)
    return bool(np.array_equal(nan_a, nan_b) and np.array_equal(a[~nan_a].view(np.int64), b[~nan_b].view(np.int64)))


@pytest.fixture
def rng():
    return np.random.default_rng(20261217)


def pytest_terminal_summary(terminalreporter):
    """Writes "passed failed" to the file QUILLMAR_PYTEST_COUNTS names, for the test command's closing line."""
    path = os.environ.get("QUILLMAR_PYTEST_COUNTS")
    if not path:
        return
    stats = terminalreporter.stats
    passed = len(stats.get("passed", []))
    failed = len(stats.get("failed", [])) + len(stats.get("error", []))
    with open(path, "w") as counts:
        counts.write(f"{passed} {failed}\n")
