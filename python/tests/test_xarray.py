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
