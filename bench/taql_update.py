"""UPDATE of a scalar Double column at 1,000,000 and 10,000,000 rows:
`UPDATE $1 SET X = X + 1 WHERE K > 500` (K uniform over 0..999, about half
the rows selected) against NumPy doing the same on files of the same
values: np.fromfile of K and X, X[K > 500] += 1, X.tofile and fsync.

    python bench/taql_update.py [directory] [rows ...]

Median of 5 per size, in one run.  Each UPDATE runs on a fresh copy
(synced to disk before the timing) of a table written once by a child
process, so that no writable store of it lives in this process (a statement reloads such a store after it changed
the table, which would be timed as well).
"""
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

import quorvel
from taql_write import median_time

tables = quorvel.tables
REPEAT = 5
SIZES = [1_000_000, 10_000_000]


def write_table(path, k_file, x_file):
    k = np.fromfile(k_file, dtype=np.int32)
    x = np.fromfile(x_file, dtype=np.float64)
    desc = tables.maketabdesc([tables.makescacoldesc("K", 0), tables.makescacoldesc("X", 0.0)])
    w = tables.table(path, desc, nrow=len(k))
    w.putcol("K", k)
    w.putcol("X", x)
    w.flush()


def run_size(root, rows):
    rng = np.random.default_rng(44)
    k = rng.integers(0, 1000, rows).astype(np.int32)
    x = rng.standard_normal(rows)
    k_file, x_file = os.path.join(root, "k.bin"), os.path.join(root, "x.bin")
    k.tofile(k_file)
    x.tofile(x_file)
    pristine, work = os.path.join(root, "pristine"), os.path.join(root, "work")
    shutil.rmtree(pristine, ignore_errors=True)
    writer = ("import sys; sys.path.insert(0, sys.argv[1]); import taql_update as b; "
              "b.write_table(sys.argv[2], sys.argv[3], sys.argv[4])")
    subprocess.run([sys.executable, "-c", writer, os.path.dirname(os.path.abspath(__file__)), pristine,
                    k_file, x_file], check=True)

    def fresh():
        shutil.rmtree(work, ignore_errors=True)
        shutil.copytree(pristine, work)
        # On disk before the clock starts, as NumPy's files are: the statement's
        # own sync must not write the copy as well.
        for name in os.listdir(work):
            fd = os.open(os.path.join(work, name), os.O_RDONLY)
            os.fsync(fd)
            os.close(fd)
        return tables.table(work, readonly=True, lockoptions="usernoread")

    def ours(t):
        tables.taql("UPDATE $1 SET X = X + 1 WHERE K > 500", [t])

    def numpy_update(_):
        kk = np.fromfile(k_file, dtype=np.int32)
        xx = np.fromfile(x_file, dtype=np.float64)
        xx[kk > 500] += 1
        with open(x_file, "wb") as f:
            xx.tofile(f)
            f.flush()
            os.fsync(f.fileno())

    t = fresh()
    ours(t)
    del t
    assert np.array_equal(tables.table(work, readonly=True).getcol("X"), x + (k > 500))

    q = median_time(fresh, ours, REPEAT)
    a = median_time(lambda: None, numpy_update, REPEAT)
    print(f"{rows:>10} {q * 1e3:>10.1f} {a * 1e3:>10.1f} {q / a:>7.2f}", flush=True)
    shutil.rmtree(work, ignore_errors=True)
    shutil.rmtree(pristine, ignore_errors=True)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else None
    sizes = [int(n) for n in sys.argv[2:]] or SIZES
    print(f"{'rows':>10} {'UPDATE ms':>10} {'numpy ms':>10} {'ratio':>7}")
    if root:
        for rows in sizes:
            run_size(root, rows)
    else:
        with tempfile.TemporaryDirectory() as tmp:
            for rows in sizes:
                run_size(tmp, rows)


if __name__ == "__main__":
    main()
