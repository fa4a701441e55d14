"""Growth and patches that cost what changed: appending 1,000 rows + flush at
10^4, 10^5, 10^6 and 10^7 rows, and a one-cell patch + flush of an
IncrementalStMan and of a StandardStMan column at 10^6 rows.

    python bench/write_growth.py [directory] [--max-rows N]

The table has three StandardStMan scalar columns, one IncrementalStMan column
and one tiled array column (Float [4, 8], TiledShapeStMan).  Each figure is
the best of a few runs (its median beside it: on a shared machine the
latency of the one sync a flush waits for varies); bytes are those the
process handed to write calls
(wchar of /proc/self/io), counted around the operation alone.  The NumPy
baseline appends the same new row bytes to a file and syncs it.  Ratios are
printed against the 10^4 case, against NumPy, and of the two patches.
"""
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import quorvel

tables = quorvel.tables
APPEND = 1_000
REPEAT = 15
SIZES = [10**4, 10**5, 10**6, 10**7]
CELL = (4, 8)


def desc():
    return tables.maketabdesc([
        tables.makescacoldesc("TIME", 0.0),
        tables.makescacoldesc("A", 0),
        tables.makescacoldesc("B", 0.0, valuetype="float"),
        tables.makescacoldesc("SCAN", 0, datamanagertype="IncrementalStMan",
                              datamanagergroup="ISMData"),
        tables.makearrcoldesc("DATA", 0.0, valuetype="float", shape=list(CELL),
                              datamanagertype="TiledShapeStMan",
                              datamanagergroup="TiledData"),
    ])


def written():
    with open("/proc/self/io") as f:
        for line in f:
            if line.startswith("wchar:"):
                return int(line.split()[1])
    return 0


def measure(fn, repeat=REPEAT):
    """(best time, median time, median bytes written) of `repeat` runs."""
    times, counts = [], []
    for _ in range(repeat):
        before = written()
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
        counts.append(written() - before)
    return min(times), statistics.median(times), statistics.median(counts)


def block(n, first):
    return {
        "TIME": np.arange(first, first + n, dtype=np.float64),
        "A": np.arange(first, first + n, dtype=np.int32),
        "B": np.arange(first, first + n, dtype=np.float32),
        "SCAN": np.full(n, first // 1000, np.int32),
        "DATA": np.ones((n,) + CELL, np.float32),
    }


def appended_bytes(n):
    return sum(v.nbytes for v in block(n, 0).values())


def make(path, rows):
    t = tables.table(path, desc(), nrow=0)
    t.flush()
    # Growing from no rows writes default buckets and tiles at disk speed.
    t.addrows(rows)
    t.flush()
    # The creation's bytes reach the disk before anything is timed: a sync
    # inside a timed flush would otherwise write them back too.
    os.sync()
    return t


def numpy_append(path, values):
    with open(path, "ab") as f:
        for v in values.values():
            v.tofile(f)
        f.flush()
        os.fsync(f.fileno())


def run(root, max_rows):
    plain = os.path.join(root, "plain.bin")
    vals = block(APPEND, 0)
    base_t, base_med, _ = measure(lambda: numpy_append(plain, vals))
    print(f"NumPy append of {appended_bytes(APPEND)} bytes + fsync: {base_t * 1e3:.3f} ms "
          f"(median {base_med * 1e3:.3f})")
    print(f"{'rows':>10} {'append ms':>10} {'median':>8} {'bytes':>10} {'vs first':>8} {'vs NumPy':>9}")
    first = None
    patch = {}
    for rows in [r for r in SIZES if r <= max_rows]:
        path = os.path.join(root, f"t{rows}.tab")
        t = make(path, rows)

        def append():
            n = t.nrows()
            t.addrows(APPEND)
            for name, value in block(APPEND, n).items():
                t.putcol(name, value, startrow=n, nrow=APPEND)
            t.flush()

        took, med, count = measure(append)
        first = first or (took, count)
        print(f"{rows:>10} {took * 1e3:>10.3f} {med * 1e3:>8.3f} {count:>10} {took / first[0]:>8.2f} "
              f"{took / base_t:>9.2f}")
        if rows == 10**6 or (rows == max_rows and not patch):
            counter = iter(range(10**9))

            def one_cell(col):
                def go():
                    t.putcell(col, rows // 2, int(next(counter)) % 1000 + 7)
                    t.flush()
                return go

            patch = {col: measure(one_cell(col)) for col in ("SCAN", "A")}
            patch["rows"] = rows
        t.close()
        tables.tabledelete(path)
    if patch:
        ism, ssm = patch["SCAN"], patch["A"]
        print(f"one-cell patch + flush at {patch['rows']} rows: IncrementalStMan "
              f"{ism[0] * 1e3:.3f} ms ({ism[2]} bytes), StandardStMan {ssm[0] * 1e3:.3f} ms "
              f"({ssm[2]} bytes), ratio {ism[0] / ssm[0]:.2f}")


if __name__ == "__main__":
    args = [a for a in sys.argv[1:] if not a.startswith("--max-rows")]
    max_rows = max(SIZES)
    for a in sys.argv[1:]:
        if a.startswith("--max-rows"):
            max_rows = int(a.split("=", 1)[1])
    if args:
        run(args[0], max_rows)
    else:
        with tempfile.TemporaryDirectory() as root:
            run(root, max_rows)
