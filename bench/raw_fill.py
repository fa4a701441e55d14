"""Time getcol on read-only handles, which fill the result straight from the
mapped storage-manager files, against np.array(np.memmap(...)) of as many
bytes of the table's data file, side by side in one run; then four threads
reading four such columns at once against one thread reading them in turn.

    python bench/raw_fill.py [directory]

Prints medians of five runs (after one warm-up run, so the page cache is
warm) and the ratios.
"""
import os
import statistics
import sys
import tempfile
import threading
import time

import numpy as np

import quorvel

tables = quorvel.tables

REPEAT = 5
CASES = [
    # (table, column, description, rows, dtype of the result, cell shape)
    ("double", "TIME", lambda name: tables.makescacoldesc(name, 0.0), 10_000_000, np.float64, ()),
    ("complex", "DATA",
     lambda name: tables.makearrcoldesc(name, 0j, shape=[64, 4], valuetype="complex",
                                        datamanagertype="TiledShapeStMan",
                                        datamanagergroup=f"TSM_{name}"),
     50_000, np.complex64, (64, 4)),
]


def median(fn):
    fn()  # warm the page cache
    times = []
    for _ in range(REPEAT):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def data_file(path):
    """The largest table.f<N>* file of a table directory."""
    files = [os.path.join(path, f) for f in os.listdir(path) if f.startswith("table.f")]
    return max(files, key=os.path.getsize)


def make(root, name, desc, columns, rows):
    path = os.path.join(root, name)
    tables.table(path, tables.maketabdesc([desc(c) for c in columns]), nrow=rows).flush()
    return tables.table(path, readonly=True)


def single(root):
    print(f"{'column':<34} {'getcol s':>10} {'memmap s':>10} {'ratio':>7}")
    for name, column, desc, rows, dtype, cell in CASES:
        t = make(root, name, desc, [column], rows)
        got = t.getcol(column)
        assert got.shape == (rows, *cell) and got.dtype == dtype, (got.shape, got.dtype)
        path = data_file(t.name())
        count = min(got.nbytes, os.path.getsize(path))
        ours = median(lambda: t.getcol(column))
        copy = median(lambda: np.array(np.memmap(path, dtype=np.uint8, mode="r", shape=(count,))))
        label = f"{column} {rows} x {cell or 'scalar'} {np.dtype(dtype).name}"
        print(f"{label:<34} {ours:>10.4f} {copy:>10.4f} {ours / copy:>7.2f}")


def threaded(root):
    print(f"{'four columns':<34} {'1 thread s':>10} {'4 threads s':>11} {'speed-up':>8}")
    for name, _, desc, rows, _, _ in CASES:
        columns = [f"C{k}" for k in range(4)]
        t = make(root, name + "4", desc, columns, rows)

        def in_turn():
            for c in columns:
                t.getcol(c)

        def at_once():
            workers = [threading.Thread(target=t.getcol, args=(c,)) for c in columns]
            for w in workers:
                w.start()
            for w in workers:
                w.join()

        one = median(in_turn)
        four = median(at_once)
        print(f"{name + ' x4':<34} {one:>10.4f} {four:>11.4f} {one / four:>8.2f}")
    print(f"(cores: {os.cpu_count()})")


def main():
    if len(sys.argv) > 1:
        root = sys.argv[1]
        os.makedirs(root, exist_ok=True)
        single(root)
        threaded(root)
        return
    with tempfile.TemporaryDirectory() as root:
        single(root)
        threaded(root)


if __name__ == "__main__":
    main()
