"""quillmar: moving-window multiple linear regression over grids, the R package's engine for numpy and xarray."""

from ._diagnostics import GlobalWindowWarning, NoFitWarning, QuillmarWarning
from ._memory import QuillmarMemoryError
from ._regression import WindowFit, window_regression

__all__ = [
    "GlobalWindowWarning",
    "NoFitWarning",
    "QuillmarMemoryError",
    "QuillmarWarning",
    "WindowFit",
    "window_regression",
]
__version__ = "0.1.0"
