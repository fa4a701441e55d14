"""Expressions on array cells, in result items and in WHERE, on a
MeasurementSet as users get it, against NumPy computing the same column from
`getcol` and writing it with `tofile`, in the same run:

    SELECT UVW[0] AS a FROM $1
    SELECT sqrt(UVW[0]*UVW[0]+UVW[1]*UVW[1]) AS a FROM $1
    SELECT ANTENNA1 FROM $1 WHERE UVW[0] > 0.5
    SELECT mean(WEIGHT) AS a FROM $1

Ours is the statement and a `getcol` of its result.  Each pair is timed
RUNS times after a warm-up; the lines give the medians and the median and
range of the per-run ratios.  Then the peak resident size (VmHWM, in a child
process of its own) of `SELECT DATA[0] FROM $1` on a [32, 4] complex DATA
column, against the bytes of that column.

    python bench/taql_array_items.py [directory] [rows] [data rows]

The tables: `default_ms` (UVW [3] on its default manager; WEIGHT Float
arrays without a fixed shape, every cell [4]), `addrows`, then ANTENNA1,
UVW and WEIGHT filled with `putcol`, 1,000,000 rows by default; and
`default_ms` with DATA from `makearrcoldesc("DATA", 0j, shape=[32, 4],
valuetype="complex")`, 100,000 rows by default (102 MB of DATA).
"""
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import quorvel

tables = quorvel.tables
CHUNK = 50_000
RUNS = 5

CHILD = r"""
import json, sys
import quorvel

def hwm():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024

t = quorvel.tables.table(sys.argv[1], readonly=True)
before = hwm()
r = quorvel.tables.taql("SELECT DATA[0] AS a FROM $1", [t])
first = r.getcell("a", 0).tolist()
print(json.dumps({"before": before, "after": hwm(), "rows": r.nrows(), "first": first}))
"""


def build(root, rows):
    path = os.path.join(root, "items.ms")
    t = tables.default_ms(path)
    t.addrows(rows)
    rng = np.random.default_rng(62)
    for start in range(0, rows, CHUNK):
        n = min(CHUNK, rows - start)
        t.putcol("ANTENNA1", (np.arange(start, start + n) % 27).astype(np.int32), start, n)
        t.putcol("UVW", rng.standard_normal((n, 3)) * 1000, start, n)
        t.putcol("WEIGHT", rng.random((n, 4)).astype(np.float32), start, n)
    t.flush()
    del t
    return path


def build_data(root, rows):
    path = os.path.join(root, "data.ms")
    desc = tables.maketabdesc([tables.makearrcoldesc("DATA", 0j, shape=[32, 4], valuetype="complex")])
    t = tables.default_ms(path, desc)
    t.addrows(rows)
    rng = np.random.default_rng(63)
    for start in range(0, rows, CHUNK):
        n = min(CHUNK, rows - start)
        t.putcol("DATA", (rng.standard_normal((n, 32, 4)) + 1j).astype(np.complex64), start, n)
    t.flush()
    del t
    return path


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def statements(t, out):
    """(statement, ours, numpy) for each statement; both give the column."""

    def ours(text, name):
        def fn():
            r = tables.taql(text, [t])
            values = r.getcol(name)
            del r
            return values
        return fn

    def numpy_uvw0():
        a = t.getcol("UVW")[:, 0]
        a.tofile(out)
        return a

    def numpy_uvdist():
        uvw = t.getcol("UVW")
        a = np.sqrt(uvw[:, 0] * uvw[:, 0] + uvw[:, 1] * uvw[:, 1])
        a.tofile(out)
        return a

    def numpy_where():
        k = t.getcol("ANTENNA1")[t.getcol("UVW")[:, 0] > 0.5]
        k.tofile(out)
        return k

    def numpy_mean():
        a = t.getcol("WEIGHT").astype(np.float64).mean(axis=1)
        a.tofile(out)
        return a

    return [
        ("SELECT UVW[0] AS a FROM $1", ours("SELECT UVW[0] AS a FROM $1", "a"), numpy_uvw0),
        ("SELECT sqrt(UVW[0]*UVW[0]+UVW[1]*UVW[1]) AS a FROM $1",
         ours("SELECT sqrt(UVW[0]*UVW[0]+UVW[1]*UVW[1]) AS a FROM $1", "a"), numpy_uvdist),
        ("SELECT ANTENNA1 FROM $1 WHERE UVW[0] > 0.5",
         ours("SELECT ANTENNA1 FROM $1 WHERE UVW[0] > 0.5", "ANTENNA1"), numpy_where),
        ("SELECT mean(WEIGHT) AS a FROM $1", ours("SELECT mean(WEIGHT) AS a FROM $1", "a"), numpy_mean),
    ]


def run_statements(root, rows):
    path = build(root, rows)
    t = tables.table(path, readonly=True)
    out = os.path.join(root, "out.bin")
    print(f"{rows} rows of default_ms; {RUNS} runs after a warm-up")
    print(f"{'statement':<56} {'ours ms':>9} {'numpy ms':>9} {'ratio':>6} {'range':>12}")
    for text, ours, base in statements(t, out):
        np.testing.assert_allclose(ours(), base(), rtol=1e-12)
        mine, theirs = [], []
        for _ in range(RUNS):
            mine.append(timed(ours))
            theirs.append(timed(base))
        ratios = [a / b for a, b in zip(mine, theirs)]
        print(f"{text:<56} {statistics.median(mine) * 1e3:>9.1f} {statistics.median(theirs) * 1e3:>9.1f} "
              f"{statistics.median(ratios):>6.2f} {min(ratios):>5.2f}-{max(ratios):<5.2f}", flush=True)
    del t
    os.remove(out)


def run_memory(root, rows):
    path = build_data(root, rows)
    column = rows * 32 * 4 * 8
    res = subprocess.run([sys.executable, "-c", CHILD, path], capture_output=True, text=True, check=True)
    got = json.loads(res.stdout)
    assert got["rows"] == rows, got
    grown = got["after"] - got["before"]
    print(f"SELECT DATA[0] AS a FROM $1, {rows} rows of [32, 4] complex DATA ({column / 1e6:.0f} MB): "
          f"peak resident size grew by {grown / 1e6:.1f} MB ({grown / column:.2f}x the column)", flush=True)


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else None
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 1_000_000
    data_rows = int(sys.argv[3]) if len(sys.argv) > 3 else 100_000
    with tempfile.TemporaryDirectory(dir=root) as tmp:
        run_statements(tmp, rows)
    with tempfile.TemporaryDirectory(dir=root) as tmp:
        run_memory(tmp, data_rows)
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})", flush=True)


if __name__ == "__main__":
    main()
