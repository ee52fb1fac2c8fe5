"""Calls that would return silence, said as warnings: a window that is the whole grid, nothing fitted."""

import warnings

import numpy as np

from ._inputs import format_shape


class QuillmarWarning(UserWarning):
    """Parent of every warning of quillmar."""


class GlobalWindowWarning(QuillmarWarning):
    """Every window is the whole grid: every cell gets the same global fit."""


class NoFitWarning(QuillmarWarning):
    """No cell was fitted; every output is NaN."""


def warn_global_window(radius, shape):
    if radius >= max(shape) - 1 and max(shape) > 1:
        warnings.warn(
            f"`radius` = {radius} cells makes every window the whole {format_shape(shape)} grid, "
            "so every cell gets the same global fit. `radius` counts cells, not map units.",
            GlobalWindowWarning,
            stacklevel=3,
        )


def constant_grids(grids):
    """Names of the grids whose finite cells all hold one value."""
    constant = []
    for name, grid in grids.items():
        finite = grid[np.isfinite(grid)]
        if finite.size > 0 and finite.min() == finite.max():
            constant.append(name)
    return constant


def quote_names(names):
    return ", ".join(f"'{name}'" for name in names)


def no_fit_reason(shape, predictors, settings, any_window):
    needed = len(predictors) + 1 + settings["min_residual_df"]
    side = 2 * settings["radius"] + 1
    largest = min(side, shape[0]) * min(side, shape[1])
    if largest < needed:
        plural = "s" if len(predictors) > 1 else ""
        return (
            f"a window of radius {settings['radius']} holds at most {largest} cells, and a fit with "
            f"{len(predictors)} predictor{plural} and `min_residual_df` = {settings['min_residual_df']} "
            f"needs {needed}; raise `radius`"
        )
    constant = constant_grids(predictors)
    if constant:
        verb, them = ("are", "them") if len(constant) > 1 else ("is", "it")
        return f"{quote_names(constant)} {verb} constant, so no slope can be estimated; leave {them} out"
    if not any_window:
        return (
            f"no window holds the {needed} valid cells a fit needs; raise `radius` or lower "
            "`min_residual_df`"
        )
    return (
        "in every window a predictor varies less than `min_variance` or the predictors are "
        "collinear; lower `min_variance` or leave out a predictor"
    )


def warn_if_nothing_fitted(raw, shape, predictors, settings):
    if any((~np.isnan(grid)).any() for grid in raw["intercept"]):
        return
    any_window = bool((~np.isnan(raw["n_valid"])).any())
    reason = no_fit_reason(shape, predictors, settings, any_window)
    warnings.warn(f"No cell was fitted: {reason}. Every output is NaN.", NoFitWarning, stacklevel=3)
