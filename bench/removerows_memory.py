"""Memory and time of removing one row of a large table and flushing it:
removerows([5]) on a table of Int, Double and Bool scalar columns as users
make it (maketabdesc of makescacoldesc columns, the default manager), then
flush.  The flush rewrites the table, so its files are written again whole.

    python bench/removerows_memory.py [directory] [--rows N] [--bool-rows N]

Each run is a child process of its own, so that its peak resident size
(ru_maxrss) is its own; the growth of the peak over the child's state after
opening the table is printed beside the table's bytes.  The NumPy baseline
does the same work on the same bytes in the same run: np.delete of the row
from each column (already in memory) and tofile of each, with an fsync.
Times are the best of three.  --rows (default 20,000,000) sizes the first
table; --bool-rows (default 0: skipped) adds a table of one Bool column;
--var-rows (default 1,000,000; 0 skips it) sizes a table of a String
column (texts of 0-24 characters) and a DATA column of changing shape as a
MeasurementSet's often is (makearrcoldesc("DATA", 0j, ndim=2), the default
manager), every cell [16, 4] (NumPy (4, 16)): its texts go to the NumPy
baseline as fixed-width bytes, its cells as one complex array.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

MAKE = r"""
import sys
import numpy as np
import quorvel
tables = quorvel.tables
path, rows, kinds = sys.argv[1], int(sys.argv[2]), sys.argv[3].split(",")
samples = {"int": 0, "double": 0.0, "bool": False, "string": ""}
desc = tables.maketabdesc([tables.makearrcoldesc("DATA", 0j, ndim=2) if k == "data"
                           else tables.makescacoldesc(k.upper(), samples[k]) for k in kinds])
t = tables.table(path, desc, nrow=rows)
rng = np.random.default_rng(7)
texts = np.array([b"src", b"a_longer_source_name", b"", b"target_24_characters_ab"])
for k in kinds:
    col = {"int": lambda: rng.integers(-2**31, 2**31, rows, dtype=np.int32),
           "double": lambda: rng.random(rows),
           "bool": lambda: rng.random(rows) < 0.5,
           "string": lambda: texts[rng.integers(0, len(texts), rows)],
           "data": lambda: rng.random((rows, 4, 16)) + 1j}[k]()
    step = 100_000  # putcol in pieces: the texts as a list of str each
    for at in range(0, rows, step):
        piece = col[at:at + step]
        t.putcol(k.upper(), [x.decode() for x in piece] if k == "string" else piece, startrow=at, nrow=len(piece))
    np.save(f"{path}.{k}.npy", col)
t.close()
"""

CHILD = r"""
import json, os, resource, sys, time
import numpy as np
case, path, kinds = sys.argv[1], sys.argv[2], sys.argv[3].split(",")
if case == "ours":
    import quorvel
    t = quorvel.tables.table(path, readonly=False, ack=False)
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    start = time.perf_counter()
    t.removerows([5])
    t.flush()
    elapsed = time.perf_counter() - start
    growth = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
    nrow = t.nrows()
    t.close()
else:
    cols = {k: np.load(f"{path}.{k}.npy", mmap_mode="r" if k == "data" else None) for k in kinds}
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    start = time.perf_counter()
    for k, col in cols.items():
        with open(f"{path}.{k}.out", "wb") as f:
            np.delete(col, 5).tofile(f)
            f.flush()
            os.fsync(f.fileno())
    elapsed = time.perf_counter() - start
    growth = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
    nrow = len(cols[kinds[0]]) - 1
print(json.dumps({"time": elapsed, "growth": growth, "nrow": nrow}))
"""


def child(*args):
    done = subprocess.run([sys.executable, "-c", *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return done.stdout


def table_bytes(path):
    return sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path) if f.startswith("table.f"))


def case(base, rows, kinds):
    path = os.path.join(base, "t.tab")
    best_ours = best_numpy = None
    for _ in range(3):
        shutil.rmtree(path, ignore_errors=True)
        child(MAKE, path, str(rows), ",".join(kinds))
        nbytes = table_bytes(path)
        ours = json.loads(child(CHILD, "ours", path, ",".join(kinds)))
        assert ours["nrow"] == rows - 1, ours
        numpy = json.loads(child(CHILD, "numpy", path, ",".join(kinds)))
        best_ours = ours if best_ours is None or ours["time"] < best_ours["time"] else best_ours
        best_numpy = numpy if best_numpy is None or numpy["time"] < best_numpy["time"] else best_numpy
    label = f"removerows([5]) + flush, {rows:,} rows of {'+'.join(kinds)}"
    print(f"{label}: {best_ours['time']:.2f} s, NumPy np.delete + tofile + fsync {best_numpy['time']:.2f} s, "
          f"ratio {best_ours['time'] / best_numpy['time']:.2f}; peak RSS growth "
          f"{best_ours['growth'] / 2**20:.1f} MiB = {100 * best_ours['growth'] / nbytes:.1f}% of the table's "
          f"{nbytes / 2**20:.0f} MiB (NumPy's {best_numpy['growth'] / 2**20:.0f} MiB)")


def main():
    args = sys.argv[1:]
    rows, bool_rows, var_rows, where = 20_000_000, 0, 1_000_000, None
    i = 0
    while i < len(args):
        if args[i] == "--rows":
            rows, i = int(args[i + 1]), i + 2
        elif args[i] == "--bool-rows":
            bool_rows, i = int(args[i + 1]), i + 2
        elif args[i] == "--var-rows":
            var_rows, i = int(args[i + 1]), i + 2
        else:
            where, i = args[i], i + 1
    base = tempfile.mkdtemp(dir=where)
    try:
        if rows:
            case(base, rows, ["int", "double", "bool"])
        if var_rows:
            case(base, var_rows, ["string", "data"])
        if bool_rows:
            case(base, bool_rows, ["bool"])
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
