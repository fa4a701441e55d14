"""One baseline's visibilities out of a MeasurementSet-like table:
`SELECT DATA FROM $1 WHERE ANTENNA1 = a AND ANTENNA2 = b` against NumPy
reading the two key columns, masking, and copying those rows of DATA from a
memmap of the same values.  Also the same selection ordered by TIME
descending with a LIMIT, and a dense selection (a third of the rows) of a
scalar column.  Median of 5, in one run.

    python bench/taql_ms_select.py [directory] [rows]

Columns: TIME, ANTENNA1, ANTENNA2 (StandardStMan), UVW [3], DATA [4, 64]
complex64 and FLAG [4, 64] Bool, each tiled.  200,000 rows by default
(building a 1,000,000-row table takes a while; pass the row count to try).
"""
import os
import sys
import tempfile

import numpy as np

import quorvel
from ms_fill import desc as ms_desc  # the same MeasurementSet-like columns
from raw_fill import median  # five runs after a warm-up

tables = quorvel.tables


def line(label, ours, base):
    print(f"{label:<56} {ours * 1e3:>10.1f} {base * 1e3:>10.1f} {ours / base:>7.2f}", flush=True)


def build(path, npy, rows):
    rng = np.random.default_rng(44)
    t = tables.table(path, ms_desc(), nrow=rows)
    chunk = 50_000
    data = np.lib.format.open_memmap(npy, mode="w+", dtype=np.complex64, shape=(rows, 4, 64))
    for start in range(0, rows, chunk):
        n = min(chunk, rows - start)
        idx = np.arange(start, start + n)
        d = (rng.standard_normal((n, 4, 64)) + 1j * idx[:, None, None]).astype(np.complex64)
        data[start:start + n] = d
        t.putcol("TIME", (idx // 351).astype(np.float64), start, n)
        t.putcol("ANTENNA1", (idx % 27).astype(np.int32), start, n)
        t.putcol("ANTENNA2", (idx % 26).astype(np.int32), start, n)
        t.putcol("UVW", rng.standard_normal((n, 3)), start, n)
        t.putcol("DATA", d, start, n)
        t.putcol("FLAG", rng.random((n, 4, 64)) < 0.1, start, n)
    t.flush()
    data.flush()
    del t, data


def run(root, rows):
    path = os.path.join(root, "ms")
    npy = os.path.join(root, "data.npy")
    build(path, npy, rows)
    t = tables.table(path, readonly=True)
    a, b = 3, 5
    print(f"{rows} rows")
    print(f"{'statement':<56} {'ours ms':>10} {'numpy ms':>10} {'ratio':>7}")

    def numpy_baseline(order=False, limit=None):
        def fn():
            a1 = t.getcol("ANTENNA1")
            a2 = t.getcol("ANTENNA2")
            sel = np.nonzero((a1 == a) & (a2 == b))[0]
            if order:
                tm = t.getcol("TIME")[sel]
                sel = sel[np.argsort(-tm, kind="stable")][:limit]
            mm = np.load(npy, mmap_mode="r")
            return np.array(mm[sel])
        return fn

    def ours(query):
        def fn():
            r = tables.taql(query, [t])
            out = r.getcol("DATA")
            del r
            return out
        return fn

    q1 = f"SELECT DATA FROM $1 WHERE ANTENNA1 = {a} AND ANTENNA2 = {b}"
    expect = numpy_baseline()()
    assert np.array_equal(ours(q1)(), expect)
    line("one baseline's DATA", median(ours(q1)), median(numpy_baseline()))

    q2 = q1 + " ORDERBY TIME DESC LIMIT 100"
    expect = numpy_baseline(True, 100)()
    assert np.array_equal(ours(q2)(), expect)
    line("one baseline's DATA, ORDERBY TIME DESC LIMIT 100", median(ours(q2)),
         median(numpy_baseline(True, 100)))

    q3 = "SELECT TIME FROM $1 WHERE ANTENNA1 < 9"

    def ours3():
        r = tables.taql(q3, [t])
        out = r.getcol("TIME")
        del r
        return out

    def numpy3():
        tm = t.getcol("TIME")
        return tm[t.getcol("ANTENNA1") < 9]
    assert np.array_equal(ours3(), numpy3())
    line("a third of the rows' TIME", median(ours3), median(numpy3))
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})")


def main_with(run, default_rows):
    """Runs `run(directory, rows)` with the command line's directory (else a
    temporary one) and row count (else `default_rows`)."""
    root = sys.argv[1] if len(sys.argv) > 1 else None
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else default_rows
    if root:
        run(root, rows)
    else:
        with tempfile.TemporaryDirectory() as tmp:
            run(tmp, rows)


if __name__ == "__main__":
    main_with(run, 200_000)
