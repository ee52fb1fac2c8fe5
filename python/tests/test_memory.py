"""Memory: a fit the process cannot hold is refused, naming its size, before any grid is copied."""

import subprocess
import sys

import numpy as np
import pytest

import quillmar
from quillmar import _inputs, _memory, _regression

RNG = np.random.default_rng(3)
Y = RNG.standard_normal((40, 30))
X = RNG.standard_normal((40, 30))
Z = RNG.standard_normal((40, 30))

CASES = [
    # (what, responses, predictors, converted grids)
    ("one float64 grid each", Y, X, 0),
    ("a mapping of two predictors", {"y": Y}, {"a": X, "b": Z}, 0),
    ("integer grids are copied as float64", Y.astype(np.int32), [X.astype(np.int64), X], 2),
    ("a masked response is copied", np.ma.masked_invalid(Y), X, 1),
]


@pytest.mark.parametrize("what, responses, predictors, converted", CASES, ids=[c[0] for c in CASES])
def test_a_fit_beyond_the_memory_available_is_refused_before_any_copy(
    monkeypatch, what, responses, predictors, converted
):
    n_y = len(responses) if isinstance(responses, (dict, list)) else 1
    n_x = len(predictors) if isinstance(predictors, (dict, list)) else 1
    needed = _memory.fit_bytes(40 * 30, n_y, n_x, converted)
    copies = []
    monkeypatch.setattr(_regression, "check_grids", lambda *a: copies.append(a) or _inputs.check_grids(*a))
    monkeypatch.setenv("QUILLMAR_AVAILABLE_MEMORY", str(needed - 1))
    with pytest.raises(quillmar.QuillmarMemoryError) as caught:
        quillmar.window_regression(responses, predictors, radius=1, n_threads=1)
    assert isinstance(caught.value, MemoryError)
    assert copies == []
    assert "40 x 30 cells" in str(caught.value)
    assert _memory.format_bytes(needed) in str(caught.value)
    assert "quillmar.xarray" in str(caught.value)
    monkeypatch.setenv("QUILLMAR_AVAILABLE_MEMORY", str(needed))
    fit = quillmar.window_regression(responses, predictors, radius=1, n_threads=1)
    assert fit.n_valid.shape == (40, 30)


def test_arguments_it_cannot_size_reach_the_checks_unchanged(monkeypatch):
    monkeypatch.setenv("QUILLMAR_AVAILABLE_MEMORY", "1")
    with pytest.raises(ValueError, match="same shape"):
        quillmar.window_regression(Y, X[:10], radius=1)
    with pytest.raises(TypeError, match="`responses`"):
        quillmar.window_regression("elevation", X, radius=1)


CHILD = """
import resource, sys
import numpy as np
import quillmar
from quillmar import _memory
limit = 3 * 1024 ** 3
resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
available = _memory.available_bytes()
print("available", available)
x = [np.zeros((1000, 1000)) for _ in range(20)]
try:
    quillmar.window_regression(x[0] + 1, x, radius=1, n_threads=1)
    print("outcome fitted")
except quillmar.QuillmarMemoryError:
    print("outcome refused")
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="RLIMIT_AS and /proc are Linux's")
def test_an_address_space_limit_bounds_what_a_fit_may_take(monkeypatch):
    # 20 predictors on 1000 x 1000 cells need about 4.4 GB, more than a
    # 3 GiB address space allows.
    monkeypatch.delenv("QUILLMAR_AVAILABLE_MEMORY", raising=False)
    out = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, check=True).stdout
    lines = dict(line.split(" ", 1) for line in out.splitlines())
    assert 0 < float(lines["available"]) < 3 * 1024 ** 3
    assert lines["outcome"] == "refused"
