"""Builds quillmar's Python binding from the engine sources of the R package beside it."""

import os
import shlex
import shutil
import subprocess
from pathlib import Path

from pybind11.setup_helpers import ParallelCompile, Pybind11Extension
from setuptools import setup

# Absolute, from this file's own place, so that the sources are found
# however pip calls the build; the engine is compiled from ../src, never
# copied.
HERE = Path(__file__).resolve().parent
ENGINE = HERE.parent / "src"
ENGINE_SOURCES = HERE.parent / "tests" / "cpp" / "engine-sources"


def r_config(*names):
    """Flags of R's own build (its LAPACK and BLAS), or None without R."""
    if shutil.which("R") is None:
        return None
    flags = []
    for name in names:
        result = subprocess.run(["R", "CMD", "config", name], capture_output=True, text=True)
        if result.returncode != 0:
            return None
        flags += shlex.split(result.stdout)
    return flags


def armadillo_include():
    """Armadillo's headers as the R package compiles with them (RcppArmadillo's)."""
    given = os.environ.get("QUILLMAR_ARMADILLO_INCLUDE")
    if given:
        return given
    if shutil.which("Rscript") is not None:
        found = subprocess.run(
            ["Rscript", "-e", 'cat(system.file("include", package = "RcppArmadillo"))'],
            capture_output=True, text=True,
        ).stdout.strip()
        if found:
            return found
    if Path("/usr/include/armadillo").exists():
        return "/usr/include"
    raise SystemExit(
        "quillmar: Armadillo's headers were not found. Install Debian's "
        "r-cran-rcpparmadillo (or set QUILLMAR_ARMADILLO_INCLUDE to a folder "
        "holding the header `armadillo`)."
    )


def engine_sources():
    names = ENGINE_SOURCES.read_text().split()
    return [str(ENGINE / f"{name}.cpp") for name in names]


link_flags = r_config("LAPACK_LIBS", "BLAS_LIBS", "FLIBS") or ["-llapack", "-lblas"]

# The R package's settings for the engine (src/Makevars): 64-bit indices, no
# Armadillo warnings from worker threads, no OpenMP inside Armadillo. -O2 as
# R builds; no fast-math, and the engine forbids contraction itself.
extension = Pybind11Extension(
    "quillmar._engine",
    sources=[str(HERE / "src" / "engine_binding.cpp")] + engine_sources(),
    include_dirs=[str(ENGINE), armadillo_include()],
    depends=[str(header) for header in sorted(ENGINE.glob("*.h"))],
    define_macros=[
        ("ARMA_64BIT_WORD", "1"),
        ("ARMA_WARN_LEVEL", "0"),
        ("ARMA_DONT_USE_OPENMP", None),
    ],
    extra_compile_args=["-O2", "-fopenmp"],
    extra_link_args=["-fopenmp"] + link_flags,
    cxx_std=14,
)

ParallelCompile("QUILLMAR_BUILD_JOBS", default=2).install()

setup(
    name="quillmar",
    version="0.1.0",
    description="Moving-window multiple linear regression over grids (the engine of the R package quillmar)",
    packages=["quillmar"],
    ext_modules=[extension],
    python_requires=">=3.9",
    install_requires=["numpy"],
    extras_require={"xarray": ["xarray"], "dask": ["xarray", "dask", "distributed"]},
)
