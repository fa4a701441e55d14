"""AND and OR whose right side reduces large array cells, against NumPy
doing the same work on the same bytes in the same run.

    python bench/taql_and_or.py [directory] [rows]

The table (32,000 rows by default) has s, Int (the row number), and A,
Float [128, 128] cells (64 KiB a cell, 2 GB), both from `makescacoldesc` /
`makearrcoldesc` on the default manager, filled with `putcol` in chunks;
NumPy reads the same cells memory-mapped from a .npy file.  For
`WHERE s % 100 == 0 AND max(A) > 5.5` NumPy's counterpart computes the
left side and the maximum of the cells it leaves open, those alone; for
the OR form the same with the left side negated.  Each statement is timed
as the median of five runs after a warm-up and its rows compared with
NumPy's; the statement with the right side alone (every cell read) is
timed beside it for scale.
"""
import os
import sys
import tempfile

import numpy as np

import quorvel
from taql_array_reductions import RUNS, timed  # the median of RUNS runs after a warm-up

tables = quorvel.tables
taql = tables.taql
CHUNK = 1000
SHAPE = (128, 128)


def build(root, rows):
    path = os.path.join(root, "cells")
    desc = tables.maketabdesc([tables.makescacoldesc("s", 0),
                               tables.makearrcoldesc("A", 0.0, shape=list(SHAPE), valuetype="float")])
    t = tables.table(path, desc, nrow=rows)
    a = np.lib.format.open_memmap(os.path.join(root, "A.npy"), mode="w+", dtype=np.float32, shape=(rows,) + SHAPE)
    rng = np.random.default_rng(7)
    t.putcol("s", np.arange(rows, dtype=np.int32))
    for first in range(0, rows, CHUNK):
        n = min(CHUNK, rows - first)
        cells = (rng.random((n,) + SHAPE, dtype=np.float32) * 5.5 + rng.random((n, 1, 1), dtype=np.float32) * 0.02)
        a[first:first + n] = cells
        t.putcol("A", cells, first, n)
    a.flush()
    t.flush()
    return t, a


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else None
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 32_000
    with tempfile.TemporaryDirectory(dir=root) as tmp:
        t, a = build(tmp, rows)
        s = np.arange(rows)
        print(f"{rows} rows of Float {list(SHAPE)} cells ({a.nbytes / 1e9:.1f} GB), default manager; "
              f"median of {RUNS} runs after a warm-up")

        def numpy_and():
            open_rows = np.flatnonzero(s % 100 == 0)
            keep = a[open_rows].reshape(len(open_rows), -1).max(axis=1) > 5.5
            return open_rows[keep]

        def numpy_or():
            decided = s % 100 != 0
            open_rows = np.flatnonzero(~decided)
            keep = decided.copy()
            keep[open_rows] = a[open_rows].reshape(len(open_rows), -1).max(axis=1) > 5.51
            return np.flatnonzero(keep)

        cases = [("SELECT s FROM $1 WHERE s % 100 == 0 AND max(A) > 5.5", numpy_and),
                 ("SELECT s FROM $1 WHERE s % 100 != 0 OR max(A) > 5.51", numpy_or)]
        for statement, numpy_side in cases:
            base, want = timed(numpy_side)
            ours, r = timed(lambda: taql(statement, [t]))
            got = r.getcol("s") if r.nrows() else np.array([], np.int32)
            same = np.array_equal(got, want)
            print(f"{statement:56s} {ours:7.3f} s, NumPy {base:7.3f} s, ratio {ours / base:5.2f}  "
                  f"{'same rows' if same else 'ROWS DIFFER'}", flush=True)
        whole, _ = timed(lambda: taql("SELECT s FROM $1 WHERE max(A) > 5.5", [t]))
        print(f"{'(for scale: SELECT s FROM $1 WHERE max(A) > 5.5)':56s} {whole:7.3f} s")
        t.close()
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
