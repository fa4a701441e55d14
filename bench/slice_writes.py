"""Slice writes into large cells and putcell of many cells: the peak memory
growth (VmHWM, in a child process of its own) and the time of each, beside
NumPy doing the same work on the same bytes in the same run.

- one [1024, 1024] float32 plane (4 MiB) written by putcolslice (the median
  time of 5 runs, alternating with NumPy's, and the largest growth) into the one
  cell of an image made by images.image(path, shape=...) and putdata (the
  tiled layout users get), cells of 128 MB, 512 MB and 1 GB, then flushed;
  NumPy: the plane written into an np.memmap of a file of the cell's size,
  flushed and fsynced;
- the same into a StandardStMan cell of 512 MB and 1 GB (CREATE TABLE's
  default manager);
- 256 putcell calls of 2 MiB float64 cells into a table of the builder's
  default manager, then the flush; NumPy: the same arrays written by tofile
  and fsynced.

    flock /tmp/heavy.lock python bench/slice_writes.py [directory]

Targets: a slice write and its flush grow by at most 1.2x the slice plus a
fixed buffer, whatever the cell (the slice is held, and the flush writes
the bytes or tiles it covers), putcell holds the cells once (it held them
twice), the flush of the putcells at most ~2x NumPy.
"""
import json
import os
import subprocess
import sys
import tempfile

import numpy as np

import quorvel

images, tables = quorvel.images, quorvel.tables

PRELUDE = r"""
import json, os, sys, time
import numpy as np
from quorvel import tables

def hwm():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
"""

OURS_SLICE = PRELUDE + r"""
path, column, planes = sys.argv[1], sys.argv[2], int(sys.argv[3])
value = np.full((1, 1, 1024, 1024), 3.5, dtype=np.float32)
t = tables.table(path, readonly=False)
base = hwm()
start = time.perf_counter()
t.putcolslice(column, value, [planes // 2, 0, 0], [planes // 2, 1023, 1023])
t.flush()
print(json.dumps({"time": time.perf_counter() - start, "growth": hwm() - base}))
"""

NUMPY_SLICE = PRELUDE + r"""
path, planes = sys.argv[1], int(sys.argv[2])
value = np.full((1024, 1024), 3.5, dtype=np.float32)
base = hwm()
start = time.perf_counter()
m = np.memmap(path, dtype=np.float32, mode="r+", shape=(planes, 1024, 1024))
m[planes // 2] = value
m.flush()
fd = os.open(path, os.O_RDONLY)
os.fsync(fd)
os.close(fd)
del m
print(json.dumps({"time": time.perf_counter() - start, "growth": hwm() - base}))
"""

OURS_PUTCELL = PRELUDE + r"""
path, n = sys.argv[1], int(sys.argv[2])
cells = [np.full((512, 512), float(k)) for k in range(n)]
t = tables.table(path, readonly=False)
base = hwm()
start = time.perf_counter()
for k, cell in enumerate(cells):
    t.putcell("A", k, cell)
put = hwm() - base
t.flush()
print(json.dumps({"time": time.perf_counter() - start, "growth": hwm() - base, "put": put}))
"""

NUMPY_PUTCELL = PRELUDE + r"""
path, n = sys.argv[1], int(sys.argv[2])
cells = [np.full((512, 512), float(k)) for k in range(n)]
base = hwm()
start = time.perf_counter()
with open(path, "wb") as f:
    for cell in cells:
        cell.tofile(f)
    f.flush()
    os.fsync(f.fileno())
print(json.dumps({"time": time.perf_counter() - start, "growth": hwm() - base}))
"""


def child(script, *args):
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True,
                          timeout=600)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return json.loads(done.stdout)


PLANE_BYTES = 4 * 1024 * 1024
RUNS = 5


def median_run(results):
    """The median time of the runs, with the largest growth of any."""
    times = sorted(r["time"] for r in results)
    return {"time": times[len(times) // 2], "growth": max(r["growth"] for r in results)}


def line(label, cell_bytes, ours, numpy, written):
    print(f"{label:<40} {cell_bytes / 1e6:>8.0f} {ours['growth'] / 1e6:>9.0f} {numpy['growth'] / 1e6:>9.0f}"
          f" {ours['growth'] / written:>8.2f} {ours['time']:>8.3f} {numpy['time']:>8.3f}"
          f" {ours['time'] / numpy['time']:>6.2f}", flush=True)


def plane_into(root, made, planes):
    path = os.path.join(root, f"{made}{planes}")
    shape = (planes, 1024, 1024)
    cell_bytes = 4 * planes * 1024 * 1024
    raster = np.ones(shape, dtype=np.float32)
    if made == "image":
        img = images.image(path, shape=list(shape))
        img.putdata(raster)
        del img
        column = "map"
    else:
        tables.taql(f"CREATE TABLE {path} [A float [NDIM=3, SHAPE=[{planes}, 1024, 1024]]] LIMIT 1")
        with tables.table(path, readonly=False) as t:
            t.putcell("A", 0, raster)
        column = "A"
    del raster
    plain = os.path.join(root, "plain")
    with open(plain, "wb") as f:
        f.truncate(cell_bytes)
    # Alternately, RUNS times each: a flush's fsync varies from run to run.
    runs = []
    for _ in range(RUNS):
        runs.append((child(OURS_SLICE, path, column, planes), child(NUMPY_SLICE, plain, planes)))
    os.remove(plain)
    ours = median_run([r[0] for r in runs])
    numpy = median_run([r[1] for r in runs])
    t = tables.table(path)
    got = t.getcellslice(column, 0, [planes // 2, 0, 0], [planes // 2, 1023, 1023])
    beside = t.getcellslice(column, 0, [planes // 2 + 1, 0, 0], [planes // 2 + 1, 1023, 1023])
    assert np.all(got == 3.5) and np.all(beside == 1.0)
    assert t.getcellslice(column, 0, [0, 0, 0], [0, 0, 0]).item() == 1.0
    t.close()
    line(f"{made} putcolslice one plane + flush", cell_bytes, ours, numpy, PLANE_BYTES)
    print(f"{'  (every run, ours / numpy s)':<40} " + " ".join(f"{o['time']:.3f}/{n['time']:.3f}" for o, n in runs))
    tables.tabledelete(path)


def putcells(root, n=256):
    path = os.path.join(root, "cells")
    desc = tables.maketabdesc([tables.makearrcoldesc("A", 0.0, shape=[512, 512])])
    with tables.table(path, desc, nrow=n):
        pass
    ours = child(OURS_PUTCELL, path, n)
    with tables.table(path) as t:
        assert t.getcell("A", n - 1)[0, 0] == n - 1 and t.getcell("A", 7)[3, 3] == 7
    plain = os.path.join(root, "plain")
    numpy = child(NUMPY_PUTCELL, plain, n)
    os.remove(plain)
    line(f"{n} putcell 2 MiB + flush", n * 512 * 512 * 8, ours, numpy, n * 512 * 512 * 8)
    print(f"{'  (before the flush)':<40} {'':>8} {ours['put'] / 1e6:>9.0f}")
    tables.tabledelete(path)


def run(root):
    print(f"{'write':<40} {'cell MB':>8} {'ours MB':>9} {'numpy MB':>9} {'x written':>8} {'ours s':>8}"
          f" {'numpy s':>8} {'ratio':>6}")
    for planes in (32, 128, 256):
        plane_into(root, "image", planes)
    for planes in (128, 256):
        plane_into(root, "StandardStMan", planes)
    putcells(root)
    print(f"(cores: {os.cpu_count()}, load average: {os.getloadavg()[0]:.1f})")


def main():
    if len(sys.argv) > 1:
        os.makedirs(sys.argv[1], exist_ok=True)
        run(sys.argv[1])
        return
    with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/tmp")) as root:
        run(root)


if __name__ == "__main__":
    main()
