"""Time getcol of large fixed-shape columns against a NumPy copy of the same
number of bytes from a memory map of the table's data file, in one run.

    python bench/column_read.py [directory]

Prints, per column, quorvel's time, the copy's time and their ratio (best of
a few runs each).
"""
import os
import sys
import tempfile
import time

import numpy as np

import quorvel

tables = quorvel.tables

CASES = [
    # (table, column, description, rows, dtype of the result, cell shape)
    ("double", "TIME", lambda: tables.makescacoldesc("TIME", 0.0), 1_000_000, np.float64, ()),
    ("complex", "DATA",
     lambda: tables.makearrcoldesc("DATA", 0j, shape=[64, 4], valuetype="complex"),
     20_000, np.complex64, (64, 4)),
]
REPEAT = 3


def best(fn):
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def data_file(path):
    """The largest table.f<N> file of a table directory."""
    files = [os.path.join(path, f) for f in os.listdir(path) if f.startswith("table.f")]
    return max(files, key=os.path.getsize)


def run(root):
    print(f"{'column':<28} {'quorvel s':>10} {'copy s':>10} {'ratio':>8}")
    for name, column, desc, rows, dtype, cell in CASES:
        path = os.path.join(root, name)
        values = np.arange(rows * int(np.prod(cell)), dtype=dtype).reshape(rows, *cell)
        w = tables.table(path, tables.maketabdesc([desc()]), nrow=rows)
        w.putcol(column, values)
        w.flush()
        t = tables.table(path, readonly=True)
        got = t.getcol(column)
        assert got.shape == values.shape and got.dtype == dtype, (got.shape, got.dtype)
        assert np.array_equal(got, values)
        nbytes = got.nbytes
        mapped = np.memmap(data_file(path), dtype=np.uint8, mode="r")
        span = min(nbytes, mapped.size)
        ours = best(lambda: t.getcol(column))
        copy = best(lambda: np.array(mapped[:span], copy=True))
        label = f"{column} {rows} x {cell or 'scalar'} {np.dtype(dtype).name}"
        print(f"{label:<28} {ours:>10.4f} {copy:>10.4f} {ours / copy:>8.1f}")
        del mapped


def main():
    if len(sys.argv) > 1:
        run(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as root:
            run(root)


if __name__ == "__main__":
    main()
