"""quillmar's Python binding against the usual xarray route, and dask on two workers against one.

    sh bench/python.sh            # or: sh bench/python.sh --quick

Prints, in one run on one machine: (1) on one grid, quillmar against a
window dimension from xarray's rolling(...).construct() with a per-cell
least-squares solve of the normal equations, both on one thread, with their
largest difference; (2) a larger grid in dask chunks through
quillmar.xarray.window_regression(), on a distributed LocalCluster of two
worker processes against one (one thread each).
"""

import sys
import time
import warnings

import numpy as np
import xarray as xr

import quillmar
import quillmar.xarray as qx

QUICK = "--quick" in sys.argv


def best_of(runs, work):
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        result = work()
        times.append(time.perf_counter() - start)
    return min(times), result


def scene(rows, cols, rng):
    trend = np.sin(np.arange(rows)[:, None] / 40) + np.cos(np.arange(cols)[None, :] / 30)
    a = rng.normal(size=(rows, cols))
    b = trend + rng.normal(size=(rows, cols))
    y = 1 + 0.5 * a - 2 * b + trend + rng.normal(scale=0.5, size=(rows, cols))
    y[rng.random((rows, cols)) < 0.005] = np.nan
    return xr.Dataset({"y": (("y_", "x_"), y), "a": (("y_", "x_"), a), "b": (("y_", "x_"), b)})


def xarray_route(ds, radius):
    """The window dimension of rolling().construct() and a least-squares solve per cell."""
    w = 2 * radius + 1
    window = {name: ds[name].rolling(y_=w, x_=w, center=True).construct(y_="wy", x_="wx")
              for name in ("y", "a", "b")}
    stacked = [window[name].values.reshape(ds.sizes["y_"], ds.sizes["x_"], w * w) for name in ("y", "a", "b")]
    y, a, b = stacked
    valid = np.isfinite(y) & np.isfinite(a) & np.isfinite(b)
    design = np.stack([valid.astype(float), np.where(valid, a, 0), np.where(valid, b, 0)], axis=-1)
    target = np.where(valid, y, 0)
    normal = np.einsum("...wk,...wl->...kl", design, design)
    right = np.einsum("...wk,...w->...k", design, target)
    n = valid.sum(axis=-1)
    fitted = (n >= 4) & (np.abs(np.linalg.det(normal)) > 1e-12)
    normal[~fitted] = np.eye(3)
    coefficients = np.linalg.solve(normal, right[..., None])[..., 0]
    coefficients[~fitted] = np.nan
    return coefficients


def versus_xarray(rows, cols, radius):
    rng = np.random.default_rng(1)
    ds = scene(rows, cols, rng)
    grids = ({"y": ds.y.values}, {"a": ds.a.values, "b": ds.b.values})
    t_quillmar, fit = best_of(3, lambda: quillmar.window_regression(*grids, radius, n_threads=1))
    t_route, coefficients = best_of(1 if QUICK else 2, lambda: xarray_route(ds, radius))
    ours = np.stack([fit.intercept["y"], fit.slope["y"]["a"], fit.slope["y"]["b"]], axis=-1)
    both = ~np.isnan(ours) & ~np.isnan(coefficients)
    difference = np.max(np.abs(ours[both] - coefficients[both]) / np.maximum(1, np.abs(ours[both])))
    cells = rows * cols
    window_bytes = 3 * cells * (2 * radius + 1) ** 2 * 8
    print(f"## quillmar against rolling().construct() + a solve per cell, one thread")
    print(f"grid {rows} x {cols}, radius {radius} ({(2 * radius + 1) ** 2}-cell windows), 2 predictors, 1 response")
    print(f"{'method':<34}{'seconds':>10}{'cells/s':>14}")
    print(f"{'quillmar.window_regression':<34}{t_quillmar:>10.3f}{cells / t_quillmar:>14.0f}")
    print(f"{'xarray construct + solve':<34}{t_route:>10.3f}{cells / t_route:>14.0f}")
    print(f"xarray route / quillmar: {t_route / t_quillmar:.1f} times the time")
    print(f"window dimension alone: {window_bytes / 2**20:.0f} MiB for the three grids "
          f"({(2 * radius + 1) ** 2} copies of each)")
    print(f"largest coefficient difference (relative to max(1, |value|)): {difference:.1e}\n")


def dask_workers(rows, cols, radius, chunk):
    import dask
    import dask.array as da
    from distributed import Client, LocalCluster

    random = da.random.RandomState(7)
    shape, chunks = (rows, cols), (chunk, chunk)
    a = random.normal(size=shape, chunks=chunks)
    b = random.normal(size=shape, chunks=chunks)
    y = 1 + 0.5 * a - 2 * b + random.normal(scale=0.5, size=shape, chunks=chunks)
    ds = xr.Dataset({"y": (("y_", "x_"), y), "a": (("y_", "x_"), a), "b": (("y_", "x_"), b)})
    lazy = qx.window_regression(ds, "y", ["a", "b"], radius)
    totals = [lazy[name].sum() for name in lazy.data_vars]
    print(f"## dask chunks on a distributed LocalCluster, one thread per worker")
    print(f"grid {rows} x {cols}, radius {radius}, chunks {chunk} x {chunk} "
          f"({len(ds.y.data.chunks[0]) * len(ds.y.data.chunks[1])} chunks), "
          "grids made on the workers, every output summed")
    times = {}
    for workers in (1, 2):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          dashboard_address=None) as cluster, Client(cluster):
            times[workers], sums = best_of(2, lambda: dask.compute(*totals))
        print(f"{workers} worker{'s' if workers > 1 else ''}: {times[workers]:.2f} s")
    print(f"2 workers / 1 worker: {times[2] / times[1]:.2f} of the time "
          f"(speed-up {times[1] / times[2]:.2f}x)")


if __name__ == "__main__":
    warnings.simplefilter("ignore", quillmar.QuillmarWarning)
    if QUICK:
        versus_xarray(200, 150, 3)
        dask_workers(1000, 800, 5, 400)
    else:
        versus_xarray(500, 400, 3)
        dask_workers(3000, 2000, 5, 750)
