"""Peak memory of quillmar.window_regression() in Python against the estimate it refuses calls by.

Each case runs in a child process: its peak resident set (ru_maxrss) above
the peak it had once the inputs were made. Prints measured and estimated
bytes per cell. Linux (ru_maxrss in KiB).

    python3 bench/python-memory.py
"""

import resource
import subprocess
import sys

CHILD = """
import resource, sys
import numpy as np
import quillmar
from quillmar import _memory
n, m, p = (int(a) for a in sys.argv[1:4])
rng = np.random.default_rng(1)
y = [rng.standard_normal((n, n)) for _ in range(m)]
x = [rng.standard_normal((n, n)) for _ in range(p)]
quillmar.window_regression(y[0][:20, :20], x[0][:20, :20], radius=1, n_threads=1)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
quillmar.window_regression(y, x, radius=3, n_threads=1)
after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print((after - before) * 1024, _memory.fit_bytes(n * n, m, p))
"""

for m, p in [(1, 1), (1, 3), (2, 1), (2, 3)]:
    rows = []
    for n in (600, 1200):
        out = subprocess.run([sys.executable, "-c", CHILD, str(n), str(m), str(p)], capture_output=True, text=True, check=True)
        measured, estimate = (float(v) for v in out.stdout.split())
        rows.append((n * n, measured, estimate))
    (c1, m1, _), (c2, m2, e2) = rows
    per_cell = (m2 - m1) / (c2 - c1)
    print(f"responses {m} predictors {p}: measured {per_cell:6.0f} bytes per cell, estimate {e2 / c2:6.0f} ({e2 / c2 / per_cell:.2f} x)")
