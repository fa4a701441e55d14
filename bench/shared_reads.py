"""Reads of a writable table whose store holds a large buffered column,
beside other reads and writers, against NumPy on the same bytes, in one run.

    python bench/shared_reads.py [directory]

The table is built as users get it (the factory's default options, a
StandardStMan array column of [64, 96] doubles over 3000 rows, 147 MB),
flushed, then the whole column put again and left buffered.  Lines:
- getcol of the buffered column, against NumPy copying the same bytes;
- the small reads (getcell of another handle) that end while that getcol
  runs, with and without a writer putting cells into the column meanwhile;
- the peak anonymous memory the process adds while a writer puts a cell
  into every block of 10 rows beside long reads, as a ratio to the column's
  bytes (a copy of the column for the reads would add 1.0 or more).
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
N, CELL = 3000, (64, 96)


def vm_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


def puts(path, stop, first, value):
    """A writer of its own handle putting a cell into every tenth row from
    `first` on, round and round, until `stop`."""
    def put():
        w = tables.table(path, readonly=False)
        row = first
        while not stop.is_set():
            w.putcell("A", row, np.full(CELL, value))
            row = (row + 10) % N
    return put


def run_threads(targets):
    threads = [threading.Thread(target=f) for f in targets]
    for th in threads:
        th.start()
    for th in threads:
        th.join()


def main(root):
    path = os.path.join(root, "t")
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("S", 0),
                                                tables.makearrcoldesc("A", 0.0, shape=list(CELL))]), nrow=N)
    base = np.zeros((N,) + CELL)
    t.putcol("A", base)
    t.putcol("S", np.arange(N))
    t.flush()
    model = np.ones((N,) + CELL)
    t.putcol("A", model)  # buffered, not flushed
    a = tables.table(path, readonly=False)
    b = tables.table(path, readonly=False)

    def timed(fn):
        fn()
        times = []
        for _ in range(5):
            start = time.perf_counter()
            fn()
            times.append(time.perf_counter() - start)
        return statistics.median(times)

    ours = timed(lambda: a.getcol("A"))
    numpy = timed(lambda: model.copy())
    print(f"getcol of a buffered 147 MB column: {ours / numpy:.2f} x NumPy copy of the same bytes")

    for with_writer in (False, True):
        stop = threading.Event()
        small = [0]
        during = []

        def long_reads():
            for _ in range(4):
                before = small[0]
                a.getcol("A")
                during.append(small[0] - before)
            stop.set()

        def small_reads():
            while not stop.is_set():
                b.getcell("S", 3)
                small[0] += 1

        writer = puts(path, stop, 0, 2.0)
        run_threads((long_reads, small_reads) + ((writer,) if with_writer else ()))
        print(f"small reads ended during each of 4 long reads{' beside a writer' if with_writer else ''}: {during}")

    # Anonymous memory only (the stored column's mapped pages come and go
    # with the reads), sampled while a writer puts beside long reads.
    start = vm_kib("RssAnon")
    stop = threading.Event()
    peak = [start]

    def reads():
        for _ in range(3):
            a.getcolslice("A", [0, 0], [0, 0])  # reads every cell, returns little
        stop.set()

    def sample():
        while not stop.is_set():
            peak[0] = max(peak[0], vm_kib("RssAnon"))
            time.sleep(0.001)

    run_threads((reads, puts(path, stop, 5, 3.0), sample))
    added = (peak[0] - start) * 1024
    print(f"peak anonymous memory added by writes beside long reads: {added / model.nbytes:.2f} x the column's bytes")
    t.close()


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory() as d:
            main(d)
