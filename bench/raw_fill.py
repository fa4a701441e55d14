"""Time getcol on read-only handles, which fill the result straight from the
mapped storage-manager files, against np.array(np.memmap(...)) of as many
bytes of the table's data file, side by side in one run; then four threads
reading four such columns at once against one thread reading them in turn,
beside the same speed-up of NumPy copying as many bytes from memory maps
(what the machine's memory and its other load allow at that moment).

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


THREAD_CASES = [
    # (label, table, description, rows): four columns of each
    ("double, one manager", "double4", CASES[0][2], 10_000_000),
    ("double, a manager each", "double4m",
     lambda name: tables.makescacoldesc(name, 0.0, datamanagergroup=f"SSM_{name}"), 10_000_000),
    ("complex, a manager each", "complex4", CASES[1][2], 50_000),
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


def memmap_chunks(path, nbytes, n):
    """n (file, offset) chunks of nbytes of a table's data: one per data file
    when the table has n files that large, else n pieces of the largest."""
    files = sorted((os.path.join(path, f) for f in os.listdir(path) if f.startswith("table.f")),
                   key=os.path.getsize, reverse=True)
    big = [f for f in files if os.path.getsize(f) >= nbytes]
    if len(big) >= n:
        return [(f, 0, nbytes) for f in big[:n]]
    size = os.path.getsize(files[0]) // n
    return [(files[0], k * size, min(nbytes, size)) for k in range(n)]


def speed_up(jobs):
    """Median time of the jobs one after another, of the jobs in four threads
    at once, and the ratio."""
    def in_turn():
        for job in jobs:
            job()

    def at_once():
        workers = [threading.Thread(target=job) for job in jobs]
        for w in workers:
            w.start()
        for w in workers:
            w.join()

    one = median(in_turn)
    four = median(at_once)
    return one, four, one / four


def threaded(root):
    print(f"{'four columns at once':<34} {'1 thread s':>10} {'4 threads s':>11} {'speed-up':>8}"
          f" {'memmap speed-up':>16}")
    for label, name, desc, rows in THREAD_CASES:
        columns = [f"C{k}" for k in range(4)]
        t = make(root, name, desc, columns, rows)
        nbytes = t.getcol(columns[0]).nbytes
        chunks = memmap_chunks(t.name(), nbytes, len(columns))
        one, four, ratio = speed_up([lambda c=c: t.getcol(c) for c in columns])
        # The same copies made by NumPy: what the machine allows at the moment.
        _, _, machine = speed_up([
            lambda f=f, o=o, n=n: np.array(np.memmap(f, dtype=np.uint8, mode="r", offset=o, shape=(n,)))
            for f, o, n in chunks])
        print(f"{label:<34} {one:>10.4f} {four:>11.4f} {ratio:>8.2f} {machine:>16.2f}")
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})")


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
