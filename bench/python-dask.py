"""quillmar.xarray on dask.distributed: workers against the machine's capacity, a task's size, chunked against whole.

    sh bench/python.sh --dask            # or: sh bench/python.sh --dask --quick

Prints, in one run on one machine:
(1) the machine's capacity for k processes: k one-thread fits started at
    once, k times a lone fit's time over the slowest of them (best runs) (k on an idle
    machine of k free cores, less when others share it);
(2) a task's pickled size against its chunk's and the whole input's, for
    in-memory grids chunked by `.chunk()` (the usual route);
(3) the lazy fit of those grids on a LocalCluster of 1, 2 and 4 worker
    processes of 1 or 2 threads (n_threads left to the worker's rule, and
    once set to every core, which oversubscribes), with the client's and
    the largest worker's peak resident memory;
(4) the chunked fit against the whole-grid fit, output by output, radius by
    radius over several chunk sizes, on a Landsat scene with holes (stars' L7_ETMs.tif through Rscript, when R
    with stars is there) and on a synthetic scene with holes.
"""

import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time
import warnings

import numpy as np
import xarray as xr

import quillmar
import quillmar.xarray as qx

QUICK = "--quick" in sys.argv


def load_average():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def scene(rows, cols, seed=1):
    rng = np.random.default_rng(seed)
    trend = np.sin(np.arange(rows)[:, None] / 40) + np.cos(np.arange(cols)[None, :] / 30)
    a = rng.normal(size=(rows, cols))
    b = trend + rng.normal(size=(rows, cols))
    y = 1 + 0.5 * a - 2 * b + trend + rng.normal(scale=0.5, size=(rows, cols))
    y[rng.random((rows, cols)) < 0.01] = np.nan
    y[rows // 3: rows // 3 + 20, cols // 4: cols // 2] = np.nan
    return xr.Dataset({"y": (("row", "col"), y), "a": (("row", "col"), a), "b": (("row", "col"), b)})


PROBE = """
import sys, time, numpy as np, quillmar
rng = np.random.default_rng(3)
n = int(sys.argv[1])
grids = ({"y": rng.normal(size=(n, n))}, {"a": rng.normal(size=(n, n)), "b": rng.normal(size=(n, n))})
start = time.perf_counter()
quillmar.window_regression(*grids, 5, n_threads=1)
print(time.perf_counter() - start)
"""


def capacity(counts, side):
    """k one-thread fits at once: k x (lone time) / (slowest of the k)."""
    def run(k):
        processes = [subprocess.Popen([sys.executable, "-c", PROBE, str(side)], stdout=subprocess.PIPE, text=True)
                     for _ in range(k)]
        return max(float(p.communicate()[0]) for p in processes)

    alone = min(run(1) for _ in range(3))
    print(f"## the machine's capacity for k processes (a {side} x {side} fit, 2 predictors, radius 5, one thread each)")
    print(f"cores this process may use: {quillmar._regression.available_cores()}, load average {load_average()}")
    print(f"{'k':>3}{'slowest s':>11}{'capacity':>10}")
    print(f"{1:>3}{alone:>11.2f}{1:>10.2f}")
    for k in counts:
        slowest = min(run(k) for _ in range(2))
        print(f"{k:>3}{slowest:>11.2f}{k * alone / slowest:>10.2f}")
    print()


def task_sizes(ds, chunk):
    import cloudpickle

    lazy = qx.window_regression(ds.chunk({"row": chunk, "col": chunk}), "y", ["a", "b"], 5)
    graph = dict(lazy["n_valid"].data.__dask_graph__())
    sizes = {key: len(cloudpickle.dumps(task)) for key, task in graph.items()}
    fits = [size for key, size in sizes.items() if "fit_chunk" in str(key)]
    rows, cols = ds.sizes["row"], ds.sizes["col"]
    print(f"## a task's pickled size: three {rows} x {cols} in-memory grids, .chunk() of {chunk} x {chunk}")
    print(f"whole input {3 * rows * cols * 8 / 2**20:.1f} MiB, one grid's chunk {chunk * chunk * 8 / 2**20:.2f} MiB")
    print(f"largest fit task {max(fits)} bytes ({len(fits)} fit tasks); "
          f"largest task of the graph {max(sizes.values()) / 2**20:.2f} MiB ({len(sizes)} tasks)\n")


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def on_clusters(ds, chunk, shapes):
    import dask
    from distributed import Client, LocalCluster

    chunked = ds.chunk({"row": chunk, "col": chunk})
    rows, cols = ds.sizes["row"], ds.sizes["col"]
    n_chunks = len(chunked.y.data.chunks[0]) * len(chunked.y.data.chunks[1])
    print(f"## the lazy fit on a LocalCluster: {rows} x {cols}, 2 predictors, radius 5, "
          f"in-memory grids .chunk()ed to {chunk} x {chunk} ({n_chunks} chunks), every output summed")
    print(f"load average before: {load_average()}")
    print(f"{'workers':>8}{'threads':>8}{'n_threads':>10}{'seconds':>9}{'speed-up':>10}"
          f"{'client peak MiB':>17}{'worker peak MiB':>17}")
    first = None
    for workers, threads, n_threads in shapes:
        with LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                          dashboard_address=None) as cluster, Client(cluster) as client:
            lazy = qx.window_regression(chunked, "y", ["a", "b"], 5, n_threads=n_threads)
            start = time.perf_counter()
            dask.compute(*[lazy[name].sum() for name in lazy.data_vars])
            seconds = time.perf_counter() - start
            worker_peak = max(client.run(peak_mib).values())
        first = first or seconds
        label = "rule" if n_threads is None else str(n_threads)
        print(f"{workers:>8}{threads:>8}{label:>10}{seconds:>9.2f}{first / seconds:>10.2f}"
              f"{peak_mib():>17.0f}{worker_peak:>17.0f}")
    print(f"load average after: {load_average()}")
    print("(client peak: the high-water mark of this process so far; worker peak: the largest worker's)\n")


def landsat():
    """Bands 3, 4 and 5 of stars' L7_ETMs.tif as (nir, red, swir1), written by R; None without R and stars."""
    if shutil.which("Rscript") is None:
        return None
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "bands.bin")
        code = (
            'f <- system.file("tif/L7_ETMs.tif", package = "stars"); if (!nzchar(f)) quit(status = 3); '
            'r <- terra::rast(f); v <- terra::values(r[[c(4, 3, 5)]], mat = TRUE); '
            f'writeBin(c(dim(r)[1:2], as.vector(v)), "{path}")'
        )
        if subprocess.run(["Rscript", "-e", code], capture_output=True).returncode != 0:
            return None
        values = np.fromfile(path)
    rows, cols = int(values[0]), int(values[1])
    bands = values[2:].reshape(3, rows, cols)   # terra's values are row by row per band
    rng = np.random.default_rng(5)
    nir, red, swir1 = (band.copy() for band in bands)
    nir[rng.random((rows, cols)) < 0.03] = np.nan
    nir[100:130, 40:200] = np.nan
    red[200:260, 250:300] = np.nan
    return xr.Dataset({"nir": (("row", "col"), nir), "red": (("row", "col"), red),
                       "swir1": (("row", "col"), swir1)})


def chunked_against_whole(name, ds, response, predictors, radii, chunks):
    """Per radius, the largest |chunked - whole| of each output over its largest |value|, over every chunk size."""
    rows, cols = ds.sizes["row"], ds.sizes["col"]
    print(f"{name}: {rows} x {cols}, chunks of {', '.join(map(str, chunks))} (at least the radius)")
    layers = None
    for radius in radii:
        whole = qx.window_regression(ds, response, predictors, radius)
        if layers is None:
            layers = list(whole.data_vars)
            print(f"{'radius':>7}" + "".join(f"{layer.replace(response + '_', ''):>14}" for layer in layers))
        worst = dict.fromkeys(layers, 0.0)
        for chunk in chunks:
            size = max(chunk, radius)
            lazy = qx.window_regression(ds.chunk({"row": size, "col": size}), response, predictors, radius).compute()
            for layer in layers:
                got, expected = lazy[layer].values, whole[layer].values
                if not np.array_equal(np.isnan(got), np.isnan(expected)):
                    worst[layer] = np.inf   # printed as inf: the fitted cells differ
                    continue
                fitted = ~np.isnan(expected)
                difference = np.max(np.abs(got[fitted] - expected[fitted])) / np.max(np.abs(expected[fitted]))
                worst[layer] = max(worst[layer], difference)
        print(f"{radius:>7}" + "".join(f"{worst[layer]:>14.1e}" for layer in layers))


if __name__ == "__main__":
    warnings.simplefilter("ignore", quillmar.QuillmarWarning)
    side, rows, cols, chunk = (300, 600, 500, 150) if QUICK else (1000, 1500, 1200, 300)
    capacity((2, 4), side)
    ds = scene(rows, cols)
    task_sizes(scene(2000, 2000) if not QUICK else ds, 500 if not QUICK else chunk)
    cores = quillmar._regression.available_cores()
    on_clusters(ds, chunk, [(1, 1, None), (2, 1, None), (4, 1, None), (1, 2, None), (2, 2, None),
                            (4, 2, None), (4, 2, cores)])
    print("## chunked against whole, output by output")
    scenes = [("synthetic scene with holes", scene(600, 500, seed=2), "y", ["a", "b"])]
    bands = landsat()
    if bands is not None:
        scenes.insert(0, ("Landsat L7_ETMs with holes", bands, "nir", ["red", "swir1"]))
    for name, data, response, predictors in scenes:
        chunked_against_whole(name, data, response, predictors, (1, 2, 3, 5, 10), (16, 50, 90))
