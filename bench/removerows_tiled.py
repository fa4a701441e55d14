"""Time of removing one row of a large table and flushing it, where the
table holds a StandardStMan scalar, an IncrementalStMan scalar and a
TiledShapeStMan array column, made as users make them (makescacoldesc on
the default manager and with datamanagertype="IncrementalStMan",
makearrcoldesc with datamanagertype="TiledShapeStMan" and either a fixed
shape=[4] or only ndim=1, every cell then written [4], as a
MeasurementSet's DATA column often is).  The flush rewrites the table, so
its files are written again whole.  A third case leaves a tenth of the
ndim=1 cells never written (stretches of 100 rows) and adds 1000 rows in
the same flush, their cells written.

    python bench/removerows_tiled.py [directory] [--rows N] [--runs K]

The NumPy baseline does the same work on the same bytes in the same run:
np.delete of the row from each column (already in memory) and tofile of
each, with an fsync.  Each timing is a child process of its own; the
table is made again before each of the K runs (default 5), and the ratio
of each run to the NumPy run beside it is printed as median and range.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

MAKE = r"""
import sys
import numpy as np
import quorvel
tables = quorvel.tables
path, rows, fixed, gaps = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "fixed", sys.argv[3] == "gaps"
desc = tables.maketabdesc([
    tables.makescacoldesc("ID", 0),
    tables.makescacoldesc("SCAN", 0.0, datamanagertype="IncrementalStMan"),
    tables.makearrcoldesc("DATA", 0.0, datamanagertype="TiledShapeStMan", **({"shape": [4]} if fixed else {"ndim": 1})),
])
t = tables.table(path, desc, nrow=rows)
rng = np.random.default_rng(7)
cols = {"ID": rng.integers(-2**31, 2**31, rows, dtype=np.int32),
        # an IncrementalStMan column changes now and then, as a scan number does
        "SCAN": np.repeat(rng.random(rows // 1000 + 1), 1000)[:rows],
        "DATA": rng.random((rows, 4))}
step = 1_000_000
# With gaps: rows 300-399 of every 1000 never get a DATA cell.
held = (np.arange(rows) // 100) % 10 != 3 if gaps else np.ones(rows, dtype=bool)
for name, col in cols.items():
    for at in range(0, rows, step):
        if name == "DATA" and gaps:
            for first in range(at, min(rows, at + step), 1000):
                for a, b in ((first, first + 300), (first + 400, first + 1000)):
                    b = min(b, rows)
                    if a < b:
                        t.putcol(name, col[a:b], startrow=a, nrow=b - a)
            continue
        piece = col[at:at + step]
        t.putcol(name, piece, startrow=at, nrow=len(piece))
    np.save(f"{path}.{name}.npy", col[held] if name == "DATA" else col)
np.save(f"{path}.held.npy", held)
t.close()
"""

CHILD = r"""
import json, os, sys, time
import numpy as np
case, path, gaps = sys.argv[1], sys.argv[2], sys.argv[3] == "gaps"
names = ["ID", "SCAN", "DATA"]
ADDED = 1000
if case == "ours":
    import quorvel
    t = quorvel.tables.table(path, readonly=False, ack=False)
    more = np.full((ADDED, 4), 0.25) if gaps else None
    start = time.perf_counter()
    t.removerows([10])
    if gaps:
        t.addrows(ADDED)
        t.putcol("DATA", more, startrow=t.nrows() - ADDED, nrow=ADDED)
    t.flush()
    elapsed = time.perf_counter() - start
    ok = t.nrows() - (ADDED if gaps else 0)
    t.close()
else:
    cols = {k: np.load(f"{path}.{k}.npy") for k in names}
    more = {k: np.zeros((ADDED,) + col.shape[1:], col.dtype) for k, col in cols.items()}
    start = time.perf_counter()
    for k, col in cols.items():
        with open(f"{path}.{k}.out", "wb") as f:
            kept = np.delete(col, 10, axis=0)
            (np.concatenate([kept, more[k]]) if gaps else kept).tofile(f)
            f.flush()
            os.fsync(f.fileno())
    elapsed = time.perf_counter() - start
    ok = len(cols["ID"]) - 1
    for k in names:
        os.remove(f"{path}.{k}.out")
print(json.dumps({"time": elapsed, "nrow": ok}))
"""

CHECK = r"""
import sys
import numpy as np
import quorvel
path, gaps = sys.argv[1], sys.argv[2] == "gaps"
t = quorvel.tables.table(path, ack=False)
held = np.delete(np.load(f"{path}.held.npy"), 10)
rows = len(held)
for k in ["ID", "SCAN"]:
    want = np.delete(np.load(f"{path}.{k}.npy"), 10, axis=0)
    assert np.array_equal(t.getcol(k, 0, rows), want), k
data = np.load(f"{path}.DATA.npy")
data = np.delete(data, 10, axis=0)  # row 10 holds a cell
# the cells of the kept rows that hold one, run by run
edges = np.flatnonzero(np.diff(np.concatenate([[0], held.astype(np.int8), [0]])))
at = 0
for a, b in zip(edges[::2], edges[1::2]):
    assert np.array_equal(t.getcol("DATA", int(a), int(b - a)), data[at:at + b - a]), (a, b)
    at += b - a
assert at == len(data)
if gaps:
    assert t.nrows() == rows + 1000 and np.array_equal(t.getcol("DATA", rows, 1000), np.full((1000, 4), 0.25))
    assert np.asarray(t.getcell("DATA", 298)).size == 4 and np.asarray(t.getcell("DATA", 299)).size == 0
t.close()
"""


def child(*args):
    done = subprocess.run([sys.executable, "-c", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return done.stdout


def case(base, rows, runs, shape):
    path = os.path.join(base, "t.tab")
    ours, numpy, ratios = [], [], []
    for run in range(runs):
        shutil.rmtree(path, ignore_errors=True)
        child(MAKE, path, str(rows), shape)
        a = json.loads(child(CHILD, "ours", path, shape))
        b = json.loads(child(CHILD, "numpy", path, shape))
        assert a["nrow"] == rows - 1 == b["nrow"], (a, b)
        if run == 0:
            child(CHECK, path, shape)
        ours.append(a["time"])
        numpy.append(b["time"])
        ratios.append(a["time"] / b["time"])
    shutil.rmtree(path, ignore_errors=True)
    data = {"fixed": "Double[4] (TiledShapeStMan, shape=[4])",
            "ndim": "Double (TiledShapeStMan, ndim=1, cells [4])",
            "gaps": "Double (TiledShapeStMan, ndim=1, cells [4], a tenth never written; 1000 rows added and "
                    "written)"}[shape]
    print(f"removerows([10]) + flush, {rows:,} rows of Int (StandardStMan) + Double (IncrementalStMan) "
          f"+ {data}, {runs} runs: ours median {statistics.median(ours):.2f} s, "
          f"NumPy np.delete + tofile + fsync median {statistics.median(numpy):.2f} s; "
          f"ratio median {statistics.median(ratios):.2f} (range {min(ratios):.2f}-{max(ratios):.2f})")


def main():
    args = sys.argv[1:]
    rows, runs, where = 2_000_000, 5, None
    i = 0
    while i < len(args):
        if args[i] == "--rows":
            rows, i = int(args[i + 1]), i + 2
        elif args[i] == "--runs":
            runs, i = int(args[i + 1]), i + 2
        else:
            where, i = args[i], i + 1
    base = tempfile.mkdtemp(dir=where)
    try:
        for shape in ("fixed", "ndim", "gaps"):
            case(base, rows, runs, shape)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
