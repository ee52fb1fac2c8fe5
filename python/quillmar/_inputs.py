"""The accepted forms of a fit's arguments -> named float64 grids of one shape and checked settings."""

import math
import numbers
from collections.abc import Mapping

import numpy as np

# The engine takes C ints for its whole-number settings.
INT_MAX = 2**31 - 1


def describe(x):
    if isinstance(x, np.ndarray):
        return f"an array of dtype {x.dtype} and shape {x.shape}"
    if x is None:
        return "None"
    return f"{type(x).__name__} {x!r}" if isinstance(x, (numbers.Number, str)) else type(x).__name__


def check_whole_number(x, arg):
    """A non-negative whole number no larger than a C int, as an int."""
    if isinstance(x, (bool, np.bool_)) or not isinstance(x, numbers.Real):
        raise TypeError(f"`{arg}` must be a single non-negative whole number, not {describe(x)}.")
    if not math.isfinite(x) or x < 0 or x != math.floor(x):
        raise ValueError(f"`{arg}` must be a single non-negative whole number, not {x!r}.")
    if x > INT_MAX:
        raise ValueError(f"`{arg}` must be at most {INT_MAX}, not {x!r}.")
    return int(x)


def check_non_negative_number(x, arg):
    if isinstance(x, (bool, np.bool_)) or not isinstance(x, numbers.Real):
        raise TypeError(f"`{arg}` must be a single non-negative finite number, not {describe(x)}.")
    if not math.isfinite(x) or x < 0:
        raise ValueError(f"`{arg}` must be a single non-negative finite number, not {x!r}.")
    return float(x)


def check_settings(radius, min_residual_df, min_variance, n_threads):
    """The settings in the order of the arguments, each checked."""
    return {
        "radius": check_whole_number(radius, "radius"),
        "min_residual_df": check_whole_number(min_residual_df, "min_residual_df"),
        "min_variance": check_non_negative_number(min_variance, "min_variance"),
        "n_threads": check_whole_number(n_threads, "n_threads"),
    }


def is_grid_like(x):
    return isinstance(x, np.ndarray) or (
        hasattr(x, "__array__") and not isinstance(x, (list, tuple, Mapping, str))
    )


def check_grid(x, label):
    """A 2-D grid of numbers with at least one cell, as float64 (masked cells NaN)."""
    if not is_grid_like(x):
        raise TypeError(f"{label} must be a 2-D numpy array, not {describe(x)}.")
    masked = isinstance(x, np.ma.MaskedArray)
    grid = np.asarray(x)
    kind = grid.dtype.kind
    if kind == "b":
        raise TypeError(f"{label} must hold numbers, not booleans (a mask?); convert it with .astype(float) if it is a 0/1 predictor.")
    if kind not in "fiu":
        raise TypeError(f"{label} must hold real numbers, not dtype {grid.dtype}.")
    if grid.ndim != 2:
        raise ValueError(f"{label} must be a 2-D array, not {grid.ndim}-D (shape {grid.shape}).")
    if grid.size == 0:
        raise ValueError(f"{label} must have at least one row and one column, not shape {grid.shape}.")
    if grid.dtype != np.float64 or not grid.flags.aligned:
        grid = grid.astype(np.float64)
    if masked:
        grid = np.ma.MaskedArray(grid, mask=np.ma.getmaskarray(x)).filled(np.nan)
    return grid


def check_grids(x, arg, prefix):
    """One grid, a sequence or a mapping of them -> {name: float64 grid}.

    Unnamed grids are called by position, `<prefix>1`, `<prefix>2`, ...
    """
    if is_grid_like(x):
        items = [(f"{prefix}1", x, f"`{arg}`")]
    elif isinstance(x, Mapping):
        for name in x:
            if not isinstance(name, str) or not name:
                raise TypeError(f"`{arg}` must have non-empty strings as names, not {describe(name)}.")
        items = [(name, grid, f"`{arg}[{name!r}]`") for name, grid in x.items()]
    elif isinstance(x, (list, tuple)):
        items = [(f"{prefix}{k + 1}", grid, f"`{arg}[{k}]`") for k, grid in enumerate(x)]
    else:
        raise TypeError(
            f"`{arg}` must be a 2-D numpy array, a sequence or a mapping of them, not {describe(x)}."
        )
    if not items:
        raise ValueError(f"`{arg}` must hold at least one grid.")
    return {name: check_grid(grid, label) for name, grid, label in items}


def check_same_shape(responses, predictors, args=("responses", "predictors")):
    """Every grid has the shape of the first response."""
    labelled = [(f"`{args[0]}[{n!r}]`", g) for n, g in responses.items()]
    labelled += [(f"`{args[1]}[{n!r}]`", g) for n, g in predictors.items()]
    first_label, first = labelled[0]
    for label, grid in labelled[1:]:
        if grid.shape != first.shape:
            raise ValueError(
                f"All grids must have the same shape: {label} is {format_shape(grid.shape)} "
                f"but {first_label} is {format_shape(first.shape)}."
            )
    return first.shape


def format_shape(shape):
    return f"{shape[0]} x {shape[1]}"


def finite_nowhere(grids):
    """Names of the grids without a single finite cell."""
    return [name for name, grid in grids.items() if not np.isfinite(grid).any()]


def any_valid_cell(grids):
    """Is some cell finite in every grid? Read a block of rows at a time."""
    first = next(iter(grids.values()))
    step = max(1, (1 << 20) // first.shape[1])
    for begin in range(0, first.shape[0], step):
        valid = np.ones((min(step, first.shape[0] - begin), first.shape[1]), dtype=bool)
        for grid in grids.values():
            valid &= np.isfinite(grid[begin:begin + step])
        if valid.any():
            return True
    return False
