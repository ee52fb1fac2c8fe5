"""The memory a fit will take, told before any grid is copied, and the refusal of one the process cannot hold."""

import math
import os

import numpy as np

try:
    import resource
except ImportError:  # not on Windows
    resource = None


class QuillmarMemoryError(MemoryError):
    """A fit estimated to need more memory than this process can take; raised before any allocation."""


def _read_lines(path):
    try:
        with open(path) as f:
            return f.read().splitlines()
    except OSError:
        return []


def _field_bytes(lines, key, unit=1024):
    for line in lines:
        if line.startswith(key + ":"):
            parts = line.split()
            if len(parts) >= 2 and parts[1].isdigit():
                return float(parts[1]) * unit
    return math.nan


def _machine_available():
    return _field_bytes(_read_lines("/proc/meminfo"), "MemAvailable")


def _address_space_left():
    if resource is None:
        return math.nan
    soft, _ = resource.getrlimit(resource.RLIMIT_AS)
    if soft == resource.RLIM_INFINITY:
        return math.nan
    used = _field_bytes(_read_lines("/proc/self/status"), "VmSize")
    return max(0.0, soft - (0.0 if math.isnan(used) else used))


def _number(path):
    lines = _read_lines(path)
    try:
        return float(lines[0])
    except (IndexError, ValueError):
        return math.nan


def _cgroup_left():
    for entry in _read_lines("/proc/self/cgroup"):
        if entry.startswith("0::"):
            folder = os.path.join("/sys/fs/cgroup", entry[3:].lstrip("/"))
            limit = _number(os.path.join(folder, "memory.max"))
            if not math.isnan(limit):
                used = _number(os.path.join(folder, "memory.current"))
                return max(0.0, limit - (0.0 if math.isnan(used) else used))
    limit = _number("/sys/fs/cgroup/memory/memory.limit_in_bytes")
    if not math.isnan(limit) and limit < 2.0**60:
        used = _number("/sys/fs/cgroup/memory/memory.usage_in_bytes")
        return max(0.0, limit - (0.0 if math.isnan(used) else used))
    return math.nan


def available_bytes():
    """What this process can still take: the least of the machine's available memory (MemAvailable),
    the address space left under RLIMIT_AS (`ulimit -v`) and the memory left to its cgroup; NaN
    where none can be told. The environment variable QUILLMAR_AVAILABLE_MEMORY (bytes) replaces it,
    as the R package's option `quillmar.available_memory` does."""
    given = os.environ.get("QUILLMAR_AVAILABLE_MEMORY")
    if given:
        return float(given)
    limits = [v for v in (_machine_available(), _address_space_left(), _cgroup_left()) if not math.isnan(v)]
    return min(limits) if limits else math.nan


def fit_doubles(n_responses, n_predictors):
    """Doubles per cell of the engine at its peak: a hi/lo pair of summed-area tables per window
    moment, the output grids and its copies of the inputs (as the R package counts them)."""
    p, m = n_predictors, n_responses
    n_moments = 1 + p + p * (p + 1) / 2 + m * (p + 2)
    return 2 * n_moments + m * (p + 3) + 1 + m + p


def fit_bytes(n_cells, n_responses, n_predictors, n_converted=0):
    """The estimated peak of window_regression() above its inputs: the engine's doubles (the outputs
    in the grids' own units replace its grids as they go) and a float64 copy of each of the
    `n_converted` grids of another dtype. bench/python-memory.py measures real calls at 0.88 to 0.90
    of it (the R package's constant is the same)."""
    return n_cells * 8.0 * (fit_doubles(n_responses, n_predictors) + n_converted)


def _shape_and_count(x):
    """The 2-D shape, the number of grids and the number not held as float64 of a grid argument
    as given, without converting it, or None where it is not of a form the checks would accept
    (they say so then)."""
    if isinstance(x, dict) or hasattr(x, "keys"):
        grids = [x[k] for k in x]
    elif isinstance(x, (list, tuple)):
        grids = list(x)
    else:
        grids = [x]
    shapes = {tuple(np.shape(g)) if hasattr(g, "shape") else None for g in grids}
    if len(grids) == 0 or len(shapes) != 1:
        return None
    shape = shapes.pop()
    if shape is None or len(shape) != 2:
        return None
    converted = sum(
        1 for g in grids if getattr(g, "dtype", None) != np.float64 or isinstance(g, np.ma.MaskedArray)
    )
    return shape, len(grids), converted


def check_fit_memory(responses, predictors, args=("responses", "predictors")):
    """Raises QuillmarMemoryError, before any grid is copied, where the fit of these grids needs
    more than the process can take; arguments it cannot size pass to the checks unchanged."""
    sized = [_shape_and_count(responses), _shape_and_count(predictors)]
    if None in sized or sized[0][0] != sized[1][0]:
        return
    (shape, m, m_converted), (_, p, p_converted) = sized
    needed = fit_bytes(shape[0] * shape[1], m, p, m_converted + p_converted)
    available = available_bytes()
    if math.isnan(available) or needed <= available:
        return
    raise QuillmarMemoryError(
        f"window_regression() on {shape[0]:,} x {shape[1]:,} cells with {m} response{'s' if m > 1 else ''} "
        f"and {p} predictor{'s' if p > 1 else ''} needs about {format_bytes(needed)} of memory, more than "
        f"the {format_bytes(available)} this process can take (the least of the machine's available memory, "
        f"any address-space limit and any cgroup limit; QUILLMAR_AVAILABLE_MEMORY sets it): fit it in "
        f"chunks with quillmar.xarray.window_regression() on a dask-backed dataset, which holds a chunk "
        f"and its halo at a time, or in tiles with the R package's window_regression_tiles()."
    )


def format_bytes(n):
    units = ["bytes", "KiB", "MiB", "GiB", "TiB", "PiB"]
    power = 0 if n < 1024 else min(len(units) - 1, int(math.log(n, 1024)))
    if power == 0:
        return f"{n:.0f} bytes"
    return f"{n / 1024 ** power:.1f} {units[power]}"
