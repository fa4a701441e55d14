"""SUM and MEAN of array cells in TaQL against NumPy sorting and summing
the same cells, in the same run.

    python bench/taql_cell_sums.py [directory] [rows]

A cell's sum in TaQL is the sum of its elements sorted ascending, so that
the answer does not hang on the order they are stored in; NumPy's
counterpart is `np.sort(cells, axis=-1).sum(axis=-1)` over the same cells
held in memory, flattened to one axis per cell.  Four tables, each of one
column made by `makearrcoldesc` on the default manager and filled with
`putcol` in chunks (200,000 rows by default): Double and Float cells of
shape [64] and [64, 4], standard normal values with one cell in a hundred
holding a NaN.  Each statement is timed as the median of five runs after a
warm-up, and its answers compared with a sorted sum computed in Python's
order (a plain left-to-right sum of the sorted elements, as doubles).
"""
import os
import sys
import tempfile

import numpy as np

import quorvel
from taql_array_reductions import RUNS, timed  # the median of RUNS runs after a warm-up

tables = quorvel.tables
taql = tables.taql
CHUNK = 20_000


def build(root, name, dtype, shape, rows, rng):
    """A table of column A, `dtype` cells of `shape`, and the same cells as
    a NumPy array."""
    path = os.path.join(root, name)
    zero = dtype(0).item()
    t = tables.table(path, tables.maketabdesc([tables.makearrcoldesc("A", zero, shape=list(shape))]), nrow=rows)
    cells = np.empty((rows, *shape), dtype=dtype)
    for first in range(0, rows, CHUNK):
        n = min(CHUNK, rows - first)
        v = rng.standard_normal((n, *shape)).astype(dtype)
        v.reshape(n, -1)[rng.random(n) < 0.01, 0] = np.nan
        t.putcol("A", v, first, n)
        cells[first:first + n] = v
    t.flush()
    t.close()
    return path, cells.reshape(rows, -1)


def sorted_sums(cells):
    """The sum of each cell's elements sorted ascending, added left to
    right in doubles, as the statement defines it."""
    s = np.sort(cells.astype(np.float64), axis=1)
    out = np.full(len(s), -0.0)
    for j in range(s.shape[1]):
        out = out + s[:, j]
    return out


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else None
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
    rng = np.random.default_rng(64)
    print(f"{rows} rows a table, default manager; median of {RUNS} runs after a warm-up; "
          f"NumPy: np.sort(cells, axis=1) then .sum(axis=1) on the cells in memory")
    with tempfile.TemporaryDirectory(dir=root) as tmp:
        for dtype in (np.float64, np.float32):
            for shape in ((64,), (64, 4)):
                name = f"{np.dtype(dtype).name}_{'x'.join(map(str, shape))}"
                path, cells = build(tmp, name, dtype, shape, rows, rng)
                t = tables.table(path, readonly=True)
                want = sorted_sums(cells)
                base, _ = timed(lambda: np.sort(cells, axis=1).sum(axis=1))
                for stat in ("sum", "mean"):
                    ours, got = timed(lambda: taql(f"SELECT {stat}(A) AS v FROM $1", [t]).getcol("v"))
                    expect = want if stat == "sum" else want / cells.shape[1]
                    same = np.array_equal(np.asarray(got).view(np.uint64), expect.view(np.uint64))
                    print(f"{name:12s} {stat:4s}: {ours * 1e3:7.1f} ms, NumPy sort+sum {base * 1e3:7.1f} ms, "
                          f"ratio {ours / base:5.2f}  {'same bits' if same else 'ANSWERS DIFFER'}", flush=True)
                t.close()
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})")


if __name__ == "__main__":
    main()
