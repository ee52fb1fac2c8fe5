"""window_regression() on xarray: variables of a Dataset or DataArrays in, a Dataset out; dask input stays lazy."""

import functools
import sys
from collections.abc import Mapping

import numpy as np
import xarray as xr

from ._diagnostics import warn_global_window
from ._inputs import check_grid, check_settings, describe, format_shape
from ._memory import check_fit_memory
from ._regression import fit_block, regress


def is_dask(array):
    try:
        import dask.array
    except ImportError:
        return False
    return isinstance(array.data, dask.array.Array)


def pick(data, x, arg, prefix):
    """A name, a DataArray, a sequence or a mapping of them -> {name: DataArray}."""
    def one(item, label, position):
        if isinstance(item, str):
            if data is None:
                raise TypeError(f"{label} names a variable, but `data` is None; pass a Dataset as `data`.")
            if item not in data.data_vars:
                raise ValueError(f"{label} must name a variable of `data`; {item!r} is not one of {list(data.data_vars)}.")
            return item, data[item]
        if isinstance(item, xr.DataArray):
            name = item.name if isinstance(item.name, str) and item.name else f"{prefix}{position}"
            return name, item
        raise TypeError(f"{label} must be a variable name or an xarray DataArray, not {describe(item)}.")

    if isinstance(x, (str, xr.DataArray)):
        pairs = [one(x, f"`{arg}`", 1)]
    elif isinstance(x, Mapping):
        pairs = [(name, one(item, f"`{arg}[{name!r}]`", k + 1)[1]) for k, (name, item) in enumerate(x.items())]
    elif isinstance(x, (list, tuple)):
        pairs = [one(item, f"`{arg}[{k}]`", k + 1) for k, item in enumerate(x)]
    else:
        raise TypeError(f"`{arg}` must be a variable name, a DataArray, or a sequence or mapping of them, not {describe(x)}.")
    if not pairs:
        raise ValueError(f"`{arg}` must hold at least one grid.")
    names = [name for name, _ in pairs]
    repeated = sorted({name for name in names if names.count(name) > 1})
    if repeated:
        raise ValueError(f"`{arg}` must have unique names; repeated: {repeated}. Pass a mapping to name them.")
    return dict(pairs)


def spatial_dims(first, dims):
    if dims is None:
        if first.ndim != 2:
            raise ValueError(
                f"`dims` must be given when the grids do not have exactly two dimensions; they have "
                f"{first.dims}. Select or squeeze the others first (e.g. `.sel(band=1)`)."
            )
        return tuple(first.dims)
    if isinstance(dims, str) or len(dims) != 2 or not all(isinstance(d, str) for d in dims):
        raise TypeError(f"`dims` must be two dimension names, such as ('y', 'x'), not {describe(dims)}.")
    return tuple(dims)


def aligned(grids, dims):
    """Every grid with exactly `dims`, in that order, on the same coordinates."""
    for label, grid in grids.items():
        if set(grid.dims) != set(dims):
            raise ValueError(f"{label} must have the dimensions {dims} and no others, not {grid.dims}.")
    ordered = {label: grid.transpose(*dims) for label, grid in grids.items()}
    first_label, first = next(iter(ordered.items()))
    for label, grid in ordered.items():
        if grid.shape != first.shape:
            raise ValueError(
                f"All grids must have the same shape: {label} is {format_shape(grid.shape)} "
                f"but {first_label} is {format_shape(first.shape)}."
            )
    try:
        xr.align(*ordered.values(), join="exact")
    except ValueError as error:
        raise ValueError(f"All grids must share their coordinates along {dims}: {error}") from None
    return ordered


# Attributes that describe the response's values, not the grid, and so do
# not carry over to a result of other quantities.
PER_VARIABLE_ATTRS = {
    "_FillValue", "missing_value", "scale_factor", "add_offset", "units", "long_name",
    "standard_name", "valid_range", "valid_min", "valid_max", "grid_mapping",
}


def grid_mapping(grid):
    """The name of the variable holding the CRS (rioxarray's `spatial_ref` convention), if any."""
    return grid.attrs.get("grid_mapping", grid.encoding.get("grid_mapping"))


def distributed_worker():
    """The dask.distributed worker running this task, or None outside one."""
    # The task's own execution state, not distributed.get_worker(): that
    # falls back to any worker running in this process, such as one of an
    # in-process cluster while dask's threaded scheduler runs this chunk.
    worker_module = sys.modules.get("distributed.worker")
    if worker_module is None:
        return None
    state = getattr(worker_module.thread_state, "execution_state", None)
    return state.get("worker") if isinstance(state, dict) else None


def chunk_threads(requested):
    """Threads for one chunk's fit: `n_threads` and the ceiling the engine applies.

    Under dask.distributed the worker process sets OMP_NUM_THREADS=1, which
    would make every request 1, so the ceiling is lifted: a request is
    honoured as given, and the default is the package's rule for the
    default with the worker's own thread budget as the cores: its threads
    divided by the tasks it runs at that moment (this one included), at
    least 1, so that a worker running as many chunks as it has threads gives
    each one thread and never runs more threads than it was given. Elsewhere (dask's threaded scheduler runs chunks on every core at
    once) the default is one thread per chunk, and a request is capped by
    OpenMP's default as for in-memory grids.
    """
    worker = distributed_worker()
    if worker is None:
        return {"n_threads": requested or 1}
    if requested:
        return {"n_threads": requested, "max_threads": requested}
    budget = max(1, worker.state.nthreads // max(1, worker.state.executing_count))
    # A negative request is the package's default rule with at most that
    # many cores: a chunk too small to share still runs on one thread.
    return {"n_threads": -budget, "max_threads": budget}


def fit_chunk(*blocks, response_names, predictor_names, settings, layers):
    """One chunk with its halo, every output packed in one structured array.

    A function of the module, given only names and settings, so that a task
    pickles to a reference and its own blocks: a closure over the grids
    would ship every input with every task.
    """
    n_responses = len(response_names)
    fit = fit_block(
        dict(zip(response_names, blocks[:n_responses])),
        dict(zip(predictor_names, blocks[n_responses:])),
        {**settings, **chunk_threads(settings["n_threads"])},
    )
    out = np.empty(blocks[0].shape, dtype=layers)
    for name, grid in fit.layers().items():
        out[name] = grid
    return out


def as_dask(grids):
    """Every grid a dask array; an in-memory grid takes the chunks of the first dask grid."""
    import dask.array

    reference = next(g for g in grids if isinstance(g, dask.array.Array))
    return [
        g if isinstance(g, dask.array.Array) else dask.array.from_array(g, chunks=reference.chunks)
        for g in grids
    ]


def fit_lazily(responses, predictors, settings, dims, layer_names):
    """The fit of dask grids chunk by chunk: each chunk with a halo of `radius` cells, NaN beyond the grid."""
    import dask.array

    grids = as_dask([g.data for g in responses.values()] + [g.data for g in predictors.values()])
    grids = [g if g.dtype == np.float64 else g.astype(np.float64) for g in grids]
    shape = grids[0].shape
    # A window never reaches further than the grid; dask makes every chunk at
    # least as large as the halo, so halos need not exceed the grid.
    depth = {axis: min(settings["radius"], shape[axis] - 1) for axis in (0, 1)}
    layers = np.dtype([(name, np.float64) for name in layer_names])
    task = functools.partial(
        fit_chunk, response_names=tuple(responses), predictor_names=tuple(predictors),
        settings=dict(settings), layers=layers,
    )
    packed = dask.array.map_overlap(
        task, *grids, depth=depth, boundary=np.nan, trim=True,
        dtype=layers, meta=np.empty((0, 0), dtype=layers),
    )
    return {name: packed[name] for name in layer_names}


def window_regression(data, response, predictors, radius, min_residual_df=1, min_variance=0.0,
                      n_threads=None, dims=None):
    """Moving-window multiple linear regression over the grids of xarray objects.

    The numbers are those of `quillmar.window_regression()` on the grids'
    values (and of the R package quillmar), the first of `dims` taken as
    the rows.

    Parameters
    ----------
    data : xarray.Dataset or None
        Holds the grids that `response` and `predictors` name; None when
        they are DataArrays.
    response, predictors : str, DataArray, or a sequence or mapping of them
        Variable names of `data` or DataArrays; a mapping names them, a
        DataArray without a name is called `response1`, `x1`, ... by
        position.
    radius, min_residual_df, min_variance
        As for `quillmar.window_regression()`.
    n_threads : int or None
        Threads per fit. None (the default) or 0 is, for in-memory grids,
        the rule of `quillmar.window_regression()`. For dask grids it is one
        thread per chunk under dask's threaded scheduler, whose chunks run
        on every core at once; under dask.distributed, whose workers set
        OMP_NUM_THREADS=1, it is the rule of `quillmar.window_regression()`
        with the worker's threads divided by the tasks it runs when the
        chunk starts (at least 1) as the cores: a worker busy with as many
        chunks as it has threads gives each one thread. A number is
        used as given under dask.distributed and capped by OpenMP's default
        elsewhere; results do not depend on it.
    dims : pair of str or None
        The two spatial dimensions, rows first; None takes the grids' own
        two dimensions.

    Returns
    -------
    xarray.Dataset
        One variable per output, named as the R package names its layers
        (`<response>_intercept`, `<response>_slope_<predictor>`,
        `<response>_r_squared`, `<response>_residual_sd`, `n_valid`), on the
        first response's coordinates, with the attributes of `data` (or of
        the first response) and its grid mapping (the CRS, as in rioxarray's
        `spatial_ref` convention). With dask grids, every output is a lazy
        dask array computed chunk by chunk with `map_overlap()` and a halo
        of `radius` cells, and no warning or error about the whole grid's
        valid cells is raised until then: a chunk without a valid cell is
        NaN.
    """
    if data is not None and not isinstance(data, xr.Dataset):
        raise TypeError(f"`data` must be an xarray Dataset or None, not {describe(data)}.")
    settings = check_settings(radius, min_residual_df, min_variance, 0 if n_threads is None else n_threads)
    responses = pick(data, response, "response", "response")
    predictors = pick(data, predictors, "predictors", "x")
    first = next(iter(responses.values()))
    dims = spatial_dims(first, dims)
    labelled = {f"`response[{n!r}]`": g for n, g in responses.items()}
    labelled.update({f"`predictors[{n!r}]`": g for n, g in predictors.items()})
    ordered = list(aligned(labelled, dims).values())
    responses = dict(zip(responses, ordered[: len(responses)]))
    predictors = dict(zip(predictors, ordered[len(responses):]))

    lazy = any(is_dask(g) for g in ordered)
    for label, grid in labelled.items():
        if grid.dtype.kind not in "fiu":
            raise TypeError(f"{label} must hold real numbers, not dtype {grid.dtype}.")
    if lazy:
        warn_global_window(settings["radius"], first.shape)
        layer_names = layer_names_of(responses, predictors)
        outputs = fit_lazily(responses, predictors, settings, dims, layer_names)
    else:
        check_fit_memory(responses, predictors)
        fit = regress(
            {n: check_grid(g.values, f"`response[{n!r}]`") for n, g in responses.items()},
            {n: check_grid(g.values, f"`predictors[{n!r}]`") for n, g in predictors.items()},
            settings, ("response", "predictors"),
        )
        outputs = fit.layers()
    return as_dataset(outputs, responses, dims, data)


def layer_names_of(responses, predictors):
    names = []
    for r in responses:
        names += [f"{r}_intercept"] + [f"{r}_slope_{p}" for p in predictors]
        names += [f"{r}_r_squared", f"{r}_residual_sd"]
    return names + ["n_valid"]


def as_dataset(outputs, responses, dims, data):
    first = next(iter(responses.values()))
    coords = {name: coord for name, coord in first.coords.items() if set(coord.dims) <= set(dims)}
    mapping = grid_mapping(first)
    variable_attrs = {"grid_mapping": mapping} if mapping is not None else {}
    variables = {
        name: xr.Variable(dims, grid, attrs=dict(variable_attrs)) for name, grid in outputs.items()
    }
    if data is not None:
        attrs = dict(data.attrs)
    else:
        attrs = {k: v for k, v in first.attrs.items() if k not in PER_VARIABLE_ATTRS}
    return xr.Dataset(variables, coords=coords, attrs=attrs)
