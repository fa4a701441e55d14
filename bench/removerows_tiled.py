"""Time of removing one row of a large table and flushing it, where the
table holds a StandardStMan scalar, an IncrementalStMan scalar and a
TiledShapeStMan array column, made as users make them (makescacoldesc on
the default manager and with datamanagertype="IncrementalStMan",
makearrcoldesc with datamanagertype="TiledShapeStMan" and either a fixed
shape=[4] or only ndim=1, every cell then written [4], as a
MeasurementSet's DATA column often is).  The flush rewrites the table, so
its files are written again whole.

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
path, rows, fixed = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "fixed"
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
for name, col in cols.items():
    for at in range(0, rows, step):
        piece = col[at:at + step]
        t.putcol(name, piece, startrow=at, nrow=len(piece))
    np.save(f"{path}.{name}.npy", col)
t.close()
"""

CHILD = r"""
import json, os, sys, time
import numpy as np
case, path = sys.argv[1], sys.argv[2]
names = ["ID", "SCAN", "DATA"]
if case == "ours":
    import quorvel
    t = quorvel.tables.table(path, readonly=False, ack=False)
    start = time.perf_counter()
    t.removerows([10])
    t.flush()
    elapsed = time.perf_counter() - start
    ok = t.nrows()
    t.close()
else:
    cols = {k: np.load(f"{path}.{k}.npy") for k in names}
    start = time.perf_counter()
    for k, col in cols.items():
        with open(f"{path}.{k}.out", "wb") as f:
            np.delete(col, 10, axis=0).tofile(f)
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
path = sys.argv[1]
t = quorvel.tables.table(path, ack=False)
for k in ["ID", "SCAN", "DATA"]:
    want = np.delete(np.load(f"{path}.{k}.npy"), 10, axis=0)
    assert np.array_equal(t.getcol(k), want), k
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
        a = json.loads(child(CHILD, "ours", path))
        b = json.loads(child(CHILD, "numpy", path))
        assert a["nrow"] == rows - 1 == b["nrow"], (a, b)
        if run == 0:
            child(CHECK, path)
        ours.append(a["time"])
        numpy.append(b["time"])
        ratios.append(a["time"] / b["time"])
    shutil.rmtree(path, ignore_errors=True)
    data = "Double[4] (TiledShapeStMan, shape=[4])" if shape == "fixed" else "Double (TiledShapeStMan, ndim=1, cells [4])"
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
        for shape in ("fixed", "ndim"):
            case(base, rows, runs, shape)
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
