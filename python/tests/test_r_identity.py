"""The numbers of the R package, bit for bit, on grids its own run wrote (r_reference.R)."""

import os
import shutil
import subprocess
import warnings
from pathlib import Path

import numpy as np
import pytest

import quillmar
from conftest import same_bits

HERE = Path(__file__).resolve().parent


def read_grid(path):
    with open(path) as lines:
        rows, cols = (int(n) for n in next(lines).split())
        values = [math_value(line.strip()) for line in lines]
    return np.array(values, dtype=np.float64).reshape((rows, cols), order="F")


def math_value(text):
    return np.nan if text == "NA" else float.fromhex(text)


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """The folder of R's grids and fits: QUILLMAR_R_REFERENCE, or one written now by Rscript."""
    given = os.environ.get("QUILLMAR_R_REFERENCE")
    if given:
        return Path(given)
    folder = tmp_path_factory.mktemp("r-reference")
    required = os.environ.get("QUILLMAR_REQUIRE_R") == "1"
    if shutil.which("Rscript") is None:
        if required:
            pytest.fail("Rscript is needed for the R-against-Python identity")
        pytest.skip("Rscript is not installed")
    run = subprocess.run(
        ["Rscript", str(HERE / "r_reference.R"), str(folder)], capture_output=True, text=True
    )
    if run.returncode != 0:
        if required:
            pytest.fail(f"r_reference.R failed:\n{run.stderr}")
        pytest.skip(f"the R package quillmar is not available to Rscript: {run.stderr.strip()[-300:]}")
    return folder


def cases(folder):
    for line in (folder / "cases.txt").read_text().splitlines():
        name, radius, df, min_variance, responses, predictors = line.split()
        yield name, int(radius), int(df), float.fromhex(min_variance), responses.split(","), predictors.split(",")


@pytest.mark.parametrize("n_threads, order", [(1, "F"), (2, "C")])
def test_python_outputs_equal_r_outputs_bit_for_bit(reference, n_threads, order):
    compared = 0
    for name, radius, df, min_variance, response_names, predictor_names in cases(reference):
        grid = lambda kind, n: np.asarray(read_grid(reference / name / f"{kind}-{n}.txt"), order=order)
        responses = {n: grid("input", n) for n in response_names}
        predictors = {n: grid("input", n) for n in predictor_names}
        with warnings.catch_warnings():
            # The column case's window is the whole grid, as intended.
            warnings.simplefilter("ignore", quillmar.GlobalWindowWarning)
            fit = quillmar.window_regression(responses, predictors, radius, df, min_variance, n_threads)
        for layer, got in fit.layers().items():
            expected = read_grid(reference / name / f"output-{layer}.txt")
            assert same_bits(got, expected), f"case {name}: {layer}"
            compared += got.size
    assert compared > 300 * 200 * 11

