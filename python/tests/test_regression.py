"""quillmar.window_regression() against per-window least squares, its names, NaN rules, threads and memory layouts."""

import warnings

import numpy as np
import pytest

import quillmar
from conftest import random_grids, same_bits, window_lstsq


def assert_close_to_oracle(fit, oracle, info):
    layers = fit.layers()
    assert list(layers) == list(oracle), info
    for name, expected in oracle.items():
        got = layers[name]
        assert np.array_equal(np.isnan(got), np.isnan(expected)), f"{info}: NaN cells of {name}"
        np.testing.assert_allclose(got, expected, rtol=1e-9, atol=1e-10, err_msg=f"{info}: {name}")


@pytest.mark.parametrize("radius", [1, 2])
@pytest.mark.parametrize("n_predictors", [1, 2, 3])
@pytest.mark.parametrize("na_share", [0.0, 0.2])
def test_every_output_agrees_with_per_window_least_squares(rng, radius, n_predictors, na_share):
    responses = random_grids((9, 8), ["y", "z"], rng, na_share=na_share / 2)
    predictors = random_grids((9, 8), [f"x{k}" for k in range(n_predictors)], rng, na_share=na_share / 2)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quillmar.QuillmarWarning)
        fit = quillmar.window_regression(responses, predictors, radius, n_threads=2)
    assert_close_to_oracle(fit, window_lstsq(responses, predictors, radius),
                           f"radius={radius} p={n_predictors} na_share={na_share}")


@pytest.mark.parametrize(
    "min_residual_df, min_variance",
    [(0, 0.0), (3, 0.0), (1, 0.6), (2, 1.2)],
)
def test_thresholds_leave_the_windows_the_oracle_leaves(rng, min_residual_df, min_variance):
    responses = random_grids((10, 7), ["y"], rng, na_share=0.1)
    predictors = random_grids((10, 7), ["a", "b"], rng)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", quillmar.QuillmarWarning)
        fit = quillmar.window_regression(responses, predictors, 1, min_residual_df, min_variance)
    oracle = window_lstsq(responses, predictors, 1, min_residual_df, min_variance)
    assert_close_to_oracle(fit, oracle, f"min_residual_df={min_residual_df} min_variance={min_variance}")


def test_grids_far_from_unit_spread_are_fitted_in_their_own_units(rng):
    # A flux in kg m-2 s-1 and an elevation in micrometres: without scaling
    # every window would look singular or overflow.
    x = {"flux": rng.normal(scale=1e-8, size=(8, 9))}
    y = {"depth": 4e14 * x["flux"] + rng.normal(scale=1e6, size=(8, 9))}
    fit = quillmar.window_regression(y, x, 2)
    assert_close_to_oracle(fit, window_lstsq(y, x, 2), "units")


def test_names_default_by_position_and_follow_mappings(rng):
    grids = random_grids((6, 6), ["a", "b", "c"], rng)
    by_position = quillmar.window_regression([grids["a"], grids["b"]], grids["c"], 1)
    assert list(by_position.intercept) == ["response1", "response2"]
    assert list(by_position.slope["response2"]) == ["x1"]
    named = quillmar.window_regression({"elevation": grids["a"]}, {"east": grids["b"], "north": grids["c"]}, 1)
    assert list(named.layers()) == [
        "elevation_intercept", "elevation_slope_east", "elevation_slope_north",
        "elevation_r_squared", "elevation_residual_sd", "n_valid",
    ]
    assert "elevation on east, north" in repr(named)


def test_results_do_not_depend_on_threads_dtype_or_memory_order(rng):
    y = rng.normal(size=(40, 30))
    x = rng.normal(size=(40, 30))
    y[3:6, 4:9] = np.nan
    reference = quillmar.window_regression(y, x, 2, n_threads=1).layers()
    variants = {
        "two threads": (y, x, 2),
        "Fortran order": (np.asfortranarray(y), np.asfortranarray(x), 1),
        "strided views": (np.repeat(y, 2, axis=1)[:, ::2], np.repeat(x, 2, axis=0)[::2], 2),
        "big-endian": (y.astype(">f8"), x.astype(">f8"), 1),
        "masked array": (np.ma.masked_invalid(np.where(np.isnan(y), 7.0, y)), x, 1),
    }
    variants["masked array"][0].mask = np.isnan(y)
    for info, (yv, xv, threads) in variants.items():
        layers = quillmar.window_regression(yv, xv, 2, n_threads=threads).layers()
        for name in reference:
            assert same_bits(layers[name], reference[name]), f"{info}: {name}"


def test_float32_and_integer_grids_are_fitted_as_their_float64_values(rng):
    y32 = rng.normal(size=(12, 11)).astype(np.float32)
    xi = rng.integers(-50, 50, size=(12, 11)).astype(np.int32)
    fit = quillmar.window_regression(y32, xi, 1).layers()
    expected = quillmar.window_regression(y32.astype(np.float64), xi.astype(np.float64), 1).layers()
    for name in expected:
        assert same_bits(fit[name], expected[name]), name


def test_n_valid_is_nan_where_a_window_is_too_small_for_a_fit(rng):
    y = rng.normal(size=(5, 5))
    x = rng.normal(size=(5, 5))
    y[:, :3] = np.nan
    fit = quillmar.window_regression(y, x, 1, min_residual_df=2)
    # Corner windows of the two finite columns hold 4 valid cells, the
    # others 6; a fit with one predictor and 2 residual df needs 4.
    counts = np.where(np.isnan(fit.n_valid), -1, fit.n_valid)
    assert counts[:, :2].tolist() == [[-1, -1]] * 5
    assert counts[:, 2].tolist() == [-1, -1, -1, -1, -1]  # 2 or 3 valid cells
    assert counts[:, 3].tolist() == [4, 6, 6, 6, 4]
    assert np.isnan(fit.intercept["response1"][:, :3]).all()


def test_the_gil_is_free_during_the_engine_call(rng):
    import threading

    from quillmar import _engine

    grids = [np.asfortranarray(rng.normal(size=(1000, 800))) for _ in range(3)]
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            stop.wait(0.0005)

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        before = len(ticks)
        _engine.fit_windows(grids[:1], grids[1:], 3, 1, 0.0, 1)
        during = len(ticks) - before
    finally:
        stop.set()
        ticker.join()
    # Holding the GIL through the call would let the ticker in at most once.
    assert during > 5
