"""Time and memory of writing over stored array cells, against NumPy writing
the same bytes in the same run.

    python bench/overwrite_cells.py [directory] [--mib=N] [--runs=K] [--shape=A,B]

The table is made as users make it: makearrcoldesc("DATA", 0.0,
shape=[256, 64]) on its default manager (StandardStMan, the cells in its
array file) beside a TIME column, as CORRECTED_DATA or MODEL_DATA sits in a
MeasurementSet.  Each run is a child process of its own: putcol of new
values over every row of DATA, then flush; the NumPy baseline, in the same
run, is ndarray.tofile of the same array and an fsync; beside it, NumPy's
all-or-nothing overwrite of a file holding the old bytes (the same write to
a sibling, fsync, rename over the old file, fsync of the folder), which,
like the flush, releases one copy of the bytes at its end.  Printed: the ratios
of the times (median and range over the runs) and the child's peak memory
growth (VmHWM after the flush less VmRSS before the putcol, the values
already made) against the bytes changed.  --mib (default 1024) sizes the
column; --shape (default 64,256) gives the cells' NumPy shape (512,512 for
cells of 2 MiB).
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

CHILD = r"""
import json, os, sys, time
import numpy as np
import quorvel
tables = quorvel.tables

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024

step, path, rows, seed = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
shape = tuple(int(n) for n in sys.argv[5].split(","))
if step == "make":
    desc = tables.maketabdesc([tables.makescacoldesc("TIME", 0.0),
                               tables.makearrcoldesc("DATA", 0.0, shape=list(shape))])
    with tables.table(path, desc, nrow=rows) as t:
        t.putcol("TIME", np.arange(rows, dtype=float))
        per_put = max(1, (64 << 20) // (8 * shape[0] * shape[1]))
        for at in range(0, rows, per_put):
            n = min(per_put, rows - at)
            t.putcol("DATA", np.ones((n,) + shape), startrow=at, nrow=n)
    sys.exit(0)
data = np.full((rows,) + shape, float(seed))
data[:, 0, 0] = np.arange(rows)
if step == "numpy":
    start = time.perf_counter()
    with open(path, "wb") as f:
        data.tofile(f)
        f.flush()
        os.fsync(f.fileno())
    print(json.dumps({"time": time.perf_counter() - start}))
    os.remove(path)
    sys.exit(0)
if step == "replace":
    # The same bytes written over a file that holds the old ones, all or
    # nothing as the table's flush is: a sibling, fsync, rename over the
    # old file (whose blocks the system then releases), fsync of the folder.
    with open(path, "wb") as f:
        np.ones_like(data).tofile(f)
        f.flush()
        os.fsync(f.fileno())
    start = time.perf_counter()
    with open(path + ".new", "wb") as f:
        data.tofile(f)
        f.flush()
        os.fsync(f.fileno())
    os.rename(path + ".new", path)
    folder = os.open(os.path.dirname(path), os.O_RDONLY)
    os.fsync(folder)
    os.close(folder)
    print(json.dumps({"time": time.perf_counter() - start}))
    os.remove(path)
    sys.exit(0)
t = tables.table(path, readonly=False)
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS")
start = time.perf_counter()
t.putcol("DATA", data)
put = time.perf_counter() - start
t.flush()
elapsed = time.perf_counter() - start
growth = status("VmHWM") - before
t.close()
with tables.table(path) as t:
    per_get = max(1, (16 << 20) // (8 * shape[0] * shape[1]))
    same = all(np.array_equal(t.getcol("DATA", at, per_get), data[at:at + per_get]) for at in range(0, rows, per_get))
print(json.dumps({"time": elapsed, "put": put, "growth": growth, "same": same}))
"""


def child(*args):
    done = subprocess.run([sys.executable, "-c", CHILD, *map(str, args)], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return json.loads(done.stdout) if done.stdout.strip() else None


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    opts = dict(a.lstrip("-").split("=") for a in sys.argv[1:] if a.startswith("--") and "=" in a)
    mib = int(opts.get("mib", 1024))
    runs = int(opts.get("runs", 5))
    shape = opts.get("shape", "64,256")
    cell_bytes = 8 * int(shape.split(",")[0]) * int(shape.split(",")[1])
    rows = mib * 2**20 // cell_bytes
    base = tempfile.mkdtemp(dir=args[0] if args else None)
    try:
        path = os.path.join(base, "t.tab")
        child("make", path, rows, 0, shape)
        ratios, replace_ratios, growths = [], [], []
        for run in range(runs):
            ours = child("flush", path, rows, run + 2, shape)
            numpy = child("numpy", os.path.join(base, "t.bin"), rows, run + 2, shape)
            replace = child("replace", os.path.join(base, "r.bin"), rows, run + 2, shape)
            if not ours["same"]:
                raise RuntimeError("the cells read back differ")
            ratios.append(ours["time"] / numpy["time"])
            replace_ratios.append(ours["time"] / replace["time"])
            growths.append(ours["growth"])
            print(f"run {run}: {ours['time']:.2f} s (putcol {ours['put']:.2f} s), NumPy {numpy['time']:.2f} s, "
                  f"ratio {ratios[-1]:.2f}; NumPy all or nothing {replace['time']:.2f} s, ratio "
                  f"{replace_ratios[-1]:.2f}; peak growth {ours['growth'] / 2**20:.0f} MiB", flush=True)
        changed = rows * cell_bytes
        print(f"putcol + flush of {changed / 2**20:.0f} MiB of DATA cells over stored rows: ratio to NumPy "
              f"tofile + fsync median {statistics.median(ratios):.2f} (range {min(ratios):.2f}-{max(ratios):.2f}); "
              f"to NumPy's all-or-nothing overwrite (sibling, fsync, rename over the old file) median "
              f"{statistics.median(replace_ratios):.2f} (range {min(replace_ratios):.2f}-{max(replace_ratios):.2f}); "
              f"peak growth {max(growths) / changed:.2f}x the bytes changed")
    finally:
        shutil.rmtree(base, ignore_errors=True)


if __name__ == "__main__":
    main()
