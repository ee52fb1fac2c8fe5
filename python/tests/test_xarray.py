"""quillmar.xarray.window_regression(): names, coordinates, attributes and CRS kept; dask chunk by chunk equal to the whole grid."""

import numpy as np
import pytest

import quillmar
import quillmar.xarray as qx

xr = pytest.importorskip("xarray")
dask_array = pytest.importorskip("dask.array")


def dataset(rng, rows=60, cols=45):
    y = 5000.0 - 30.0 * np.arange(rows)
    x = 300000.0 + 30.0 * np.arange(cols)
    trend = np.sin(np.arange(rows)[:, None] / 7) + np.cos(np.arange(cols)[None, :] / 5)
    variables = {
        "ndvi": trend + rng.normal(scale=0.3, size=(rows, cols)),
        "elevation": 900 + 400 * trend + rng.normal(scale=20, size=(rows, cols)),
        "rain": rng.normal(loc=800, scale=90, size=(rows, cols)),
    }
    variables["ndvi"][10:14, 3:30] = np.nan
    variables["rain"][rng.random((rows, cols)) < 0.05] = np.nan
    ds = xr.Dataset(
        {name: (("y", "x"), grid, {"grid_mapping": "spatial_ref", "units": "1"}) for name, grid in variables.items()},
        coords={
            "y": ("y", y, {"units": "m"}),
            "x": ("x", x, {"units": "m"}),
            "spatial_ref": ((), 0, {"crs_wkt": 'PROJCS["test"]', "spatial_ref": 'PROJCS["test"]'}),
        },
        attrs={"title": "a test scene", "source": "made up"},
    )
    return ds


def numpy_fit(ds, radius, **settings):
    return quillmar.window_regression(
        {"ndvi": ds["ndvi"].values},
        {"elevation": ds["elevation"].values, "rain": ds["rain"].values},
        radius, **settings,
    ).layers()


def test_a_dataset_fit_keeps_coordinates_attributes_and_crs(rng):
    ds = dataset(rng)
    result = qx.window_regression(ds, "ndvi", ["elevation", "rain"], 2)
    assert list(result.data_vars) == [
        "ndvi_intercept", "ndvi_slope_elevation", "ndvi_slope_rain",
        "ndvi_r_squared", "ndvi_residual_sd", "n_valid",
    ]
    assert result.attrs == ds.attrs
    for name in ("y", "x"):
        assert result[name].equals(ds[name]) and result[name].attrs == ds[name].attrs
    assert result["spatial_ref"].attrs["crs_wkt"] == 'PROJCS["test"]'
    assert all(result[v].attrs["grid_mapping"] == "spatial_ref" for v in result.data_vars)
    expected = numpy_fit(ds, 2)
    for name, grid in expected.items():
        assert np.array_equal(result[name].values, grid, equal_nan=True), name


def test_dataarrays_and_transposed_grids_give_the_numpy_numbers(rng):
    ds = dataset(rng)
    result = qx.window_regression(
        None, ds["ndvi"], {"elevation": ds["elevation"].T, "rain": ds["rain"]}, 1, dims=("y", "x"),
    )
    expected = numpy_fit(ds, 1)
    for name, grid in expected.items():
        assert np.array_equal(result[name].values, grid, equal_nan=True), name
    assert "units" not in result.attrs


def assert_chunked_equals_whole(lazy, whole, info):
    for name in whole.data_vars:
        got, expected = lazy[name].values, whole[name].values
        assert np.array_equal(np.isnan(got), np.isnan(expected)), f"{info}: NaN cells of {name}"
        fitted = ~np.isnan(expected)
        scale = np.max(np.abs(expected[fitted]))
        worst = np.max(np.abs(got[fitted] - expected[fitted])) / scale
        assert worst <= 1e-12, f"{info}: {name} differs by {worst:.2e} of its largest value"


@pytest.mark.parametrize(
    "chunks",
    [{"y": 25, "x": 20}, {"y": 2, "x": 3}, {"y": (9, 40, 11), "x": (30, 15)}],
    ids=["regular", "smaller than the radius", "uneven"],
)
def test_dask_chunks_stay_lazy_and_equal_the_whole_grid(rng, chunks):
    ds = dataset(rng)
    whole = qx.window_regression(ds, "ndvi", ["elevation", "rain"], 4)
    lazy = qx.window_regression(ds.chunk(chunks), "ndvi", ["elevation", "rain"], 4)
    assert all(isinstance(lazy[v].data, dask_array.Array) for v in lazy.data_vars)
    assert lazy.attrs == ds.attrs and "spatial_ref" in lazy.coords
    assert_chunked_equals_whole(lazy.compute(), whole, str(chunks))


def test_a_dask_chunk_without_valid_cells_is_nan_and_a_radius_beyond_the_grid_works(rng):
    ds = dataset(rng, rows=20, cols=12)
    ds["ndvi"][:10] = np.nan
    lazy = qx.window_regression(ds.chunk({"y": 10, "x": 6}), "ndvi", ["elevation"], 1).compute()
    whole = qx.window_regression(ds, "ndvi", ["elevation"], 1)
    assert_chunked_equals_whole(lazy, whole, "empty chunk")
    with pytest.warns(quillmar.GlobalWindowWarning):
        wide = qx.window_regression(ds.chunk({"y": 5, "x": 5}), "ndvi", ["elevation"], 50).compute()
    with pytest.warns(quillmar.GlobalWindowWarning):
        wide_whole = qx.window_regression(ds, "ndvi", ["elevation"], 50)
    assert_chunked_equals_whole(wide, wide_whole, "radius beyond the grid")


BAD = [
    ("data a DataArray", lambda ds: qx.window_regression(ds["ndvi"], "ndvi", "rain", 1), TypeError, "`data`"),
    ("unknown variable", lambda ds: qx.window_regression(ds, "ndvi", ["rain", "snow"], 1), ValueError, "`predictors[1]`"),
    ("a name without data", lambda ds: qx.window_regression(None, "ndvi", "rain", 1), TypeError, "`response`"),
    ("a number as response", lambda ds: qx.window_regression(ds, 3, "rain", 1), TypeError, "`response`"),
    ("three dimensions", lambda ds: qx.window_regression(ds.expand_dims(band=[1]), "ndvi", "rain", 1), ValueError, "`dims`"),
    ("other dimensions", lambda ds: qx.window_regression(
        None, ds["ndvi"], ds["rain"].rename(x="lon"), 1), ValueError, "`predictors['rain']`"),
    ("coordinates differ", lambda ds: qx.window_regression(
        None, ds["ndvi"], ds["rain"].assign_coords(x=ds.x + 1), 1), ValueError, "coordinates"),
    ("repeated names", lambda ds: qx.window_regression(None, ds["ndvi"], [ds["rain"], ds["rain"]], 1), ValueError, "unique"),
    ("negative radius", lambda ds: qx.window_regression(ds, "ndvi", "rain", -2), ValueError, "`radius`"),
    ("boolean dask grid", lambda ds: qx.window_regression(
        ds.chunk(10).assign(wet=ds.rain.chunk(10) > 800), "ndvi", "wet", 1), TypeError, "`predictors['wet']`"),
    ("NaN everywhere", lambda ds: qx.window_regression(ds.assign(ndvi=ds.ndvi * np.nan), "ndvi", "rain", 1), ValueError, "`response['ndvi']` has no finite cell"),
]


@pytest.mark.parametrize("what, run, exception, text", BAD, ids=[case[0] for case in BAD])
def test_bad_arguments_name_the_argument(rng, what, run, exception, text):
    with pytest.raises(exception) as raised:
        run(dataset(rng, rows=12, cols=10))
    assert text in str(raised.value), what


def fit_tasks(result):
    """Every task of a lazy result's graph with its pickled size, as dask.distributed ships it."""
    cloudpickle = pytest.importorskip("cloudpickle")
    graph = dict(result["n_valid"].data.__dask_graph__())
    return {key: len(cloudpickle.dumps(task)) for key, task in graph.items()}


@pytest.mark.parametrize(
    "make",
    [
        lambda ds: ds.chunk({"y": 60, "x": 50}),
        lambda ds: ds.assign(ndvi=ds.ndvi.chunk({"y": 60, "x": 50})),
        lambda ds: ds.assign(rain=ds.rain.chunk({"y": 60, "x": 50})),
    ],
    ids=["every grid chunked", "a dask response, in-memory predictors", "one dask predictor"],
)
def test_a_task_carries_its_own_chunk_not_the_whole_input(rng, make):
    ds = dataset(rng, rows=240, cols=200)
    lazy = qx.window_regression(make(ds), "ndvi", ["elevation", "rain"], 3)
    sizes = fit_tasks(lazy)
    chunk_bytes = 60 * 50 * 8
    input_bytes = 3 * ds["ndvi"].nbytes
    # Slack for the pickle's framing, the function's reference and the names.
    largest = max(sizes.values())
    assert largest <= chunk_bytes + 4096, f"a task pickles to {largest} bytes, a chunk is {chunk_bytes}"
    fits = [size for key, size in sizes.items() if "fit_chunk" in str(key)]
    assert len(fits) == 16 and max(fits) < chunk_bytes / 4, (max(fits), input_bytes)


@pytest.mark.parametrize(
    "lazy_names",
    [["ndvi"], ["rain"], ["elevation", "rain"], ["ndvi", "elevation", "rain"]],
    ids=["response only", "one predictor", "predictors only", "all"],
)
def test_dask_and_in_memory_grids_mix_and_equal_the_in_memory_fit(rng, lazy_names):
    ds = dataset(rng)
    mixed = ds.assign({name: ds[name].chunk({"y": 25, "x": 20}) for name in lazy_names})
    whole = qx.window_regression(ds, "ndvi", ["elevation", "rain"], 2)
    lazy = qx.window_regression(mixed, "ndvi", ["elevation", "rain"], 2)
    assert all(isinstance(lazy[v].data, dask_array.Array) for v in lazy.data_vars)
    assert_chunked_equals_whole(lazy.compute(), whole, str(lazy_names))
    dataarrays = qx.window_regression(None, mixed["ndvi"], [mixed["elevation"], mixed["rain"]], 2)
    assert np.array_equal(dataarrays["n_valid"].values, whole["n_valid"].values, equal_nan=True)


def test_chunk_threads_outside_distributed_are_one_or_the_request():
    assert qx.chunk_threads(0) == {"n_threads": 1}
    assert qx.chunk_threads(2) == {"n_threads": 2}


# Tasks of one in-process worker meet here before and after asking for
# their threads, so that each asks while both run (a task that returned
# first would leave the worker with one).
MEETING = {}


def threads_while_running(requested, meeting):
    if meeting:
        MEETING[meeting].wait(timeout=60)
    threads = qx.chunk_threads(requested)
    if meeting:
        MEETING[meeting].wait(timeout=60)
    return threads


def test_under_distributed_the_worker_thread_budget_is_shared_and_a_request_honoured(rng):
    distributed = pytest.importorskip("distributed")
    import threading

    MEETING["two"] = threading.Barrier(2)
    with distributed.LocalCluster(
        n_workers=1, threads_per_worker=2, processes=False, dashboard_address=None,
    ) as cluster, distributed.Client(cluster) as client:
        alone = client.submit(threads_while_running, 0, None, pure=False).result()
        asked = client.submit(threads_while_running, 2, None, pure=False).result()
        together = client.gather([client.submit(threads_while_running, 0, "two", pure=False) for _ in range(2)])
        # Outside a task, with a worker running in this process.
        beside = qx.chunk_threads(0)
        ds = dataset(rng)
        whole = qx.window_regression(ds, "ndvi", ["elevation", "rain"], 3)
        for n_threads in (None, 2):
            lazy = qx.window_regression(ds.chunk({"y": 30, "x": 45}), "ndvi", ["elevation", "rain"], 3,
                                        n_threads=n_threads)
            assert_chunked_equals_whole(lazy.compute(), whole, f"distributed, n_threads={n_threads}")
    assert alone == {"n_threads": -2, "max_threads": 2}
    assert asked == {"n_threads": 2, "max_threads": 2}
    assert together == [{"n_threads": -1, "max_threads": 1}] * 2
    assert beside == {"n_threads": 1}
