"""window_regression() on numpy grids: checks, the engine's fit in the grids' own units, named outputs."""

import math
import os
from dataclasses import dataclass, field

import numpy as np

from . import _engine
from ._diagnostics import warn_global_window, warn_if_nothing_fitted
from ._memory import check_fit_memory
from ._inputs import (
    any_valid_cell,
    check_grids,
    check_same_shape,
    check_settings,
    finite_nowhere,
)
from ._units import predictor_exponents, response_exponents, scaled, times_power_of_two, unscale_outputs


@dataclass(frozen=True)
class WindowFit:
    """The outputs of a window regression, named as the R package names them.

    `intercept`, `r_squared` and `residual_sd` map each response's name to a
    grid; `slope` maps each response's name to a mapping of predictor names
    to grids; `n_valid` is the window's valid-cell count. A cell whose
    window was not fitted holds NaN; `n_valid` is NaN where the window holds
    fewer than `p + 1 + min_residual_df` valid cells. Where the response
    holds one value over a fitted window, `r_squared` is NaN and
    `residual_sd` 0; a predictor that holds one value leaves the window
    unfitted.
    """

    intercept: dict
    slope: dict
    r_squared: dict
    residual_sd: dict
    n_valid: np.ndarray
    settings: dict = field(default_factory=dict)

    def layers(self):
        """Every grid by the R package's layer name, in its layer order."""
        layers = {}
        for response in self.intercept:
            layers[f"{response}_intercept"] = self.intercept[response]
            for predictor, grid in self.slope[response].items():
                layers[f"{response}_slope_{predictor}"] = grid
            layers[f"{response}_r_squared"] = self.r_squared[response]
            layers[f"{response}_residual_sd"] = self.residual_sd[response]
        layers["n_valid"] = self.n_valid
        return layers

    def __repr__(self):
        rows, cols = self.n_valid.shape
        fitted = int(np.count_nonzero(~np.isnan(next(iter(self.intercept.values())))))
        return (
            f"<WindowFit of {', '.join(self.intercept)} on {', '.join(next(iter(self.slope.values())))}: "
            f"{rows} x {cols} grid, radius {self.settings.get('radius')}, "
            f"{fitted} of {rows * cols} cells fitted>"
        )


def _cgroup_cores():
    """Whole cores of the cgroup (v2) CPU quota, or None without one."""
    try:
        with open("/sys/fs/cgroup/cpu.max") as file:
            quota, period = file.read().split()[:2]
    except (OSError, ValueError):
        return None
    if quota == "max":
        return None
    try:
        return max(1, int(float(quota) / float(period)))
    except (ValueError, ZeroDivisionError):
        return None


def available_cores():
    """The cores this process may run on, as the R package counts them.

    Its affinity, capped by a cgroup CPU quota and by Slurm's CPUs per task
    where either is set.
    """
    try:
        cores = len(os.sched_getaffinity(0))
    except AttributeError:
        cores = os.cpu_count() or 1
    limits = [_cgroup_cores()]
    slurm = os.environ.get("SLURM_CPUS_PER_TASK", "")
    if slurm.isdigit() and int(slurm) > 0:
        limits.append(int(slurm))
    for limit in limits:
        if limit is not None:
            cores = min(cores, limit)
    return max(1, cores)


def fit_named(responses, predictors, settings):
    """The engine's outputs for checked grids, in the grids' own units, as a dict of named grids."""
    y_exponents = response_exponents(responses)
    x_exponents = predictor_exponents(predictors, settings["min_variance"])
    min_variance = times_power_of_two(settings["min_variance"], 2 * x_exponents[0])
    # 0 is the default rule, which the engine applies to a negative request:
    # at most the cores found here, and at most one thread per 2^18 cells.
    n_threads = settings["n_threads"] or -available_cores()
    raw = _engine.fit_windows(
        list(scaled(responses, y_exponents).values()),
        list(scaled(predictors, x_exponents).values()),
        settings["radius"], settings["min_residual_df"], min_variance, n_threads,
        settings.get("max_threads", 0),
    )
    unscale_outputs(raw, y_exponents, x_exponents)
    return raw


def unfitted(shape, n_responses, n_predictors):
    """The engine's structure with every cell NaN, for grids without a valid cell."""
    def grid():
        return np.full(shape, math.nan, order="F")
    return {
        "intercept": [grid() for _ in range(n_responses)],
        "slope": [[grid() for _ in range(n_predictors)] for _ in range(n_responses)],
        "r_squared": [grid() for _ in range(n_responses)],
        "residual_sd": [grid() for _ in range(n_responses)],
        "n_valid": grid(),
    }


def named_fit(raw, responses, predictors, settings):
    names = list(responses)
    return WindowFit(
        intercept=dict(zip(names, raw["intercept"])),
        slope={r: dict(zip(predictors, slopes)) for r, slopes in zip(names, raw["slope"])},
        r_squared=dict(zip(names, raw["r_squared"])),
        residual_sd=dict(zip(names, raw["residual_sd"])),
        n_valid=raw["n_valid"],
        settings={k: v for k, v in settings.items() if k not in ("n_threads", "max_threads")},
    )


def fit_block(responses, predictors, settings):
    """A block of a larger grid: NaN where nothing is valid, and no warnings (the whole grid's to say)."""
    shape = next(iter(responses.values())).shape
    if not any_valid_cell({**responses, **predictors}):
        return named_fit(unfitted(shape, len(responses), len(predictors)), responses, predictors, settings)
    return named_fit(fit_named(responses, predictors, settings), responses, predictors, settings)


def no_finite_cell_message(responses, predictors, args):
    empty = [f"`{args[0]}[{n!r}]`" for n in finite_nowhere(responses)]
    empty += [f"`{args[1]}[{n!r}]`" for n in finite_nowhere(predictors)]
    if empty:
        cause = f" {', '.join(empty)} {'have' if len(empty) > 1 else 'has'} no finite cell at all."
    else:
        cause = " Each grid has finite cells, but never at the same cells as the others."
    return (
        "No cell is finite in every response and predictor grid, so there is nothing to regress."
        + cause
    )


def window_regression(responses, predictors, radius, min_residual_df=1, min_variance=0.0, n_threads=0):
    """Moving-window multiple linear regression over grids.

    For every cell, fits an ordinary least-squares regression of each
    response grid on all predictor grids plus an intercept, over the valid
    cells of the square window of half-width `radius` cells around it
    (clipped at the grid's edges). A cell is valid when it is finite in
    every grid. A window is fitted when it holds at least
    `p + 1 + min_residual_df` valid cells (`p` predictors), every
    predictor's population variance over them is at least `min_variance`,
    and the normal equations have a unique solution; otherwise its outputs
    are NaN. The numbers are those of the R package quillmar, bit for bit.

    Parameters
    ----------
    responses, predictors : array, sequence of arrays or mapping of arrays
        2-D grids of one shape, of any real dtype (float or integer) and
        memory order; masked cells of a masked array are not valid. Unnamed
        grids are called `response1`, ... and `x1`, ... by position.
    radius : int
        Half-width of the window in cells; 0 is the cell alone.
    min_residual_df : int
        Residual degrees of freedom a window must have at least.
    min_variance : float
        Least population variance of each predictor over a window.
    n_threads : int
        Threads to use; 0 (the default) applies the R package's rule: one
        thread per 2^18 cells of the grid (so a grid of fewer than 2^19
        cells runs on one thread), at most the cores this process may use
        (its affinity, a cgroup CPU quota, Slurm's allocation), never more
        than OpenMP's default (`OMP_NUM_THREADS`). Results do not depend on
        it. The GIL is released during the fit.

    Returns
    -------
    WindowFit
        `intercept`, `slope`, `r_squared`, `residual_sd` (float64 grids by
        name) and `n_valid`.

    Raises
    ------
    TypeError, ValueError
        For an argument of the wrong type or value, naming it, before any
        work; ValueError too when no cell is finite in every grid.
    QuillmarMemoryError
        A MemoryError raised before any grid is copied when the fit is
        estimated to need more memory than the process can take (the least
        of the machine's available memory, an address-space limit and a
        cgroup's limit; the environment variable QUILLMAR_AVAILABLE_MEMORY,
        in bytes, replaces it). The message names both sizes and the way
        out: chunks through quillmar.xarray and dask.

    Warns
    -----
    GlobalWindowWarning when every window is the whole grid; NoFitWarning
    when no cell could be fitted, saying why.
    """
    settings = check_settings(radius, min_residual_df, min_variance, n_threads)
    check_fit_memory(responses, predictors)
    responses = check_grids(responses, "responses", "response")
    predictors = check_grids(predictors, "predictors", "x")
    return regress(responses, predictors, settings, ("responses", "predictors"))


def regress(responses, predictors, settings, args):
    """The fit of named float64 grids and checked settings; `args` names the two arguments in messages."""
    shape = check_same_shape(responses, predictors, args)
    warn_global_window(settings["radius"], shape)
    if not any_valid_cell({**responses, **predictors}):
        raise ValueError(no_finite_cell_message(responses, predictors, args))
    raw = fit_named(responses, predictors, settings)
    warn_if_nothing_fitted(raw, shape, predictors, settings)
    return named_fit(raw, responses, predictors, settings)
