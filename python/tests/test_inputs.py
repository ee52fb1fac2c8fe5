"""Bad arguments: the exception, the argument it names, and no engine call; edge cases that must fit, not crash."""

import math
import warnings

import numpy as np
import pytest

import quillmar
from quillmar import _regression

GRID = np.arange(30.0).reshape(6, 5) % 7
OTHER = np.arange(30.0).reshape(6, 5) ** 0.5
ALL_NAN = np.full((6, 5), np.nan)
LEFT_HALF = np.where(np.arange(5) < 2, 1.0, np.nan) * np.ones((6, 1))
# Valid cells three apart: a 3 x 3 window holds at most one.
SPARSE = (np.arange(6)[:, None] % 3 == 0) & (np.arange(5) % 3 == 0)
RIGHT_HALF = np.where(np.arange(5) >= 2, 1.0, np.nan) * np.ones((6, 1))


def call(**changes):
    arguments = dict(responses=GRID, predictors=OTHER, radius=1)
    arguments.update(changes)
    return lambda: quillmar.window_regression(**arguments)


BAD = [
    # (what, the call, exception, text the message must hold)
    ("responses a string", call(responses="elevation"), TypeError, "`responses`"),
    ("responses None", call(responses=None), TypeError, "`responses`"),
    ("a nested list as a grid", call(responses=[[1.0, 2.0], [3.0, 4.0]]), TypeError, "`responses[0]`"),
    ("boolean grid", call(predictors=GRID > 3), TypeError, "`predictors`"),
    ("complex grid", call(predictors=GRID.astype(complex)), TypeError, "`predictors`"),
    ("object grid", call(predictors=GRID.astype(object)), TypeError, "`predictors`"),
    ("string grid", call(predictors=GRID.astype(str)), TypeError, "`predictors`"),
    ("a non-string name", call(predictors={1: OTHER}), TypeError, "`predictors`"),
    ("a 1-D grid", call(responses=np.arange(5.0)), ValueError, "`responses`"),
    ("a 3-D grid", call(predictors=np.ones((2, 6, 5))), ValueError, "`predictors`"),
    ("no rows", call(responses=np.ones((0, 5))), ValueError, "`responses`"),
    ("no cells", call(predictors=np.ones((0, 0))), ValueError, "`predictors`"),
    ("no grids", call(predictors=[]), ValueError, "`predictors`"),
    ("no named grids", call(responses={}), ValueError, "`responses`"),
    ("shapes differ", call(predictors=[OTHER, OTHER[:, :4]]), ValueError, "`predictors['x2']` is 6 x 4"),
    ("shapes transposed", call(predictors=OTHER.T), ValueError, "`predictors['x1']` is 5 x 6"),
    ("NaN everywhere", call(responses=ALL_NAN), ValueError, "`responses['response1']` has no finite cell"),
    ("finite cells never shared", call(responses=LEFT_HALF, predictors=RIGHT_HALF), ValueError, "never at the same cells"),
    ("negative radius", call(radius=-1), ValueError, "`radius`"),
    ("fractional radius", call(radius=1.5), ValueError, "`radius`"),
    ("NaN radius", call(radius=math.nan), ValueError, "`radius`"),
    ("infinite radius", call(radius=math.inf), ValueError, "`radius`"),
    ("radius beyond a C int", call(radius=2**31), ValueError, "`radius` must be at most 2147483647"),
    ("huge radius", call(radius=10**30), ValueError, "`radius`"),
    ("radius a string", call(radius="3"), TypeError, "`radius`"),
    ("radius a boolean", call(radius=True), TypeError, "`radius`"),
    ("radius an array", call(radius=np.array([1, 2])), TypeError, "`radius`"),
    ("negative min_residual_df", call(min_residual_df=-1), ValueError, "`min_residual_df`"),
    ("NaN min_variance", call(min_variance=math.nan), ValueError, "`min_variance`"),
    ("infinite min_variance", call(min_variance=math.inf), ValueError, "`min_variance`"),
    ("negative min_variance", call(min_variance=-0.5), ValueError, "`min_variance`"),
    ("min_variance None", call(min_variance=None), TypeError, "`min_variance`"),
    ("negative n_threads", call(n_threads=-2), ValueError, "`n_threads`"),
    ("n_threads a float", call(n_threads=1.25), ValueError, "`n_threads`"),
]


@pytest.mark.parametrize("what, run, exception, text", BAD, ids=[case[0] for case in BAD])
def test_bad_arguments_are_refused_before_any_work(monkeypatch, what, run, exception, text):
    def engine_reached(*args, **kwargs):
        raise AssertionError("the engine was called")

    monkeypatch.setattr(_regression._engine, "fit_windows", engine_reached)
    with pytest.raises(exception) as raised:
        run()
    assert text in str(raised.value), what


def test_a_one_cell_grid_fits_nothing_and_says_why():
    with pytest.warns(quillmar.NoFitWarning, match="holds at most 1 cells"):
        fit = quillmar.window_regression(np.ones((1, 1)), np.ones((1, 1)) * 2, 3)
    assert all(np.isnan(grid).all() for grid in fit.layers().values())
    assert fit.n_valid.shape == (1, 1)


@pytest.mark.parametrize(
    "predictors, radius, text",
    [
        ({"flat": np.full((6, 5), 4.0)}, 2, "'flat' is constant"),
        ({"x": OTHER}, 0, "holds at most 1 cells"),
        ({"x": np.where(SPARSE, OTHER, np.nan)}, 1, "no window holds the 3 valid cells"),
    ],
    ids=["constant predictor", "radius 0", "too few valid cells"],
)
def test_calls_that_fit_nothing_warn_with_the_reason(predictors, radius, text):
    with pytest.warns(quillmar.NoFitWarning, match=text):
        fit = quillmar.window_regression(GRID, predictors, radius)
    assert np.isnan(fit.intercept["response1"]).all()


def test_the_largest_radius_is_one_global_fit():
    with pytest.warns(quillmar.GlobalWindowWarning):
        fit = quillmar.window_regression(GRID, OTHER, 2**31 - 1)
    design = np.column_stack([np.ones(GRID.size), OTHER.ravel()])
    coef = np.linalg.lstsq(design, GRID.ravel(), rcond=None)[0]
    np.testing.assert_allclose(fit.intercept["response1"], coef[0], rtol=1e-12)
    np.testing.assert_allclose(fit.slope["response1"]["x1"], coef[1], rtol=1e-12)
    assert (fit.n_valid == GRID.size).all()


def test_a_single_row_or_column_is_fitted_along_it():
    column = np.array([[3.0], [1.0], [4.0], [1.0], [5.0], [9.0]])
    x = np.arange(6.0).reshape(6, 1)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        by_column = quillmar.window_regression(column, x, 1, min_residual_df=0).layers()
        by_row = quillmar.window_regression(column.T, x.T, 1, min_residual_df=0).layers()
    for name, grid in by_column.items():
        np.testing.assert_allclose(grid.T, by_row[name], rtol=1e-12, err_msg=name)
    # Rows 0 to 2: y = 3, 1, 4 on x = 0, 1, 2, a slope of 1 / 2.
    np.testing.assert_allclose(by_column["response1_slope_x1"][1, 0], 0.5, rtol=1e-12)
