"""Adding a column to a table of large cells, against NumPy writing the new
column's bytes, in the same run.

    python bench/addcols.py [directory] [rows]

The table (200,000 rows by default) is MeasurementSet-like: DATA, Complex
[64, 4] cells in a TiledShapeStMan group, and two scalar columns, made with
the table builder and `putcol` in chunks.  A column MODEL_DATA of the same
shape in a TiledShapeStMan group of its own is added with `addcols` and
flushed; its counterpart is `np.zeros(...).tofile` of the same bytes and an
fsync, as a flush syncs what it writes.  Also printed: how many bytes of
the stored files changed (none should).  Each figure is the median of three
runs, each on a fresh copy of the table.
"""
import glob
import hashlib
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

import quorvel

tables = quorvel.tables
CHUNK = 20_000
RUNS = 3


def build(path, rows):
    desc = tables.maketabdesc([
        tables.makescacoldesc("ANTENNA1", 0), tables.makescacoldesc("TIME", 0.0),
        tables.makearrcoldesc("DATA", 0j, shape=[64, 4], valuetype="complex", datamanagertype="TiledShapeStMan",
                              datamanagergroup="data")])
    with tables.table(path, desc, nrow=rows) as t:
        for first in range(0, rows, CHUNK):
            n = min(CHUNK, rows - first)
            t.putcol("ANTENNA1", (np.arange(first, first + n) % 27).astype(np.int32), first, n)
            t.putcol("TIME", np.arange(first, first + n) * 1.0, first, n)
            t.putcol("DATA", np.full((n, 64, 4), 1 + 2j, np.complex64), first, n)


def stored(path):
    out = {}
    for f in glob.glob(os.path.join(path, "table.f*")):
        with open(f, "rb") as fh:
            out[os.path.basename(f)] = hashlib.file_digest(fh, "sha1").hexdigest()
    return out


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="bench_addcols_")
    rows = int(sys.argv[2]) if len(sys.argv) > 2 else 200_000
    base = os.path.join(root, "ms")
    build(base, rows)
    model = tables.makearrcoldesc("MODEL_DATA", 0j, shape=[64, 4], valuetype="complex",
                                  datamanagertype="TiledShapeStMan", datamanagergroup="model")
    ours, theirs, changed = [], [], []
    for run in range(RUNS):
        path = os.path.join(root, f"copy{run}")
        shutil.copytree(base, path)
        before = stored(path)
        t0 = time.perf_counter()
        with tables.table(path, readonly=False) as t:
            t.addcols(tables.maketabdesc([model]))
            t.flush()
        ours.append(time.perf_counter() - t0)
        after = stored(path)
        changed.append(sum(1 for f in before if after.get(f) != before[f]))
        out = os.path.join(root, f"zeros{run}.bin")
        t0 = time.perf_counter()
        np.zeros((rows, 64, 4), np.complex64).tofile(out)
        with open(out, "rb+") as f:
            os.fsync(f.fileno())
        theirs.append(time.perf_counter() - t0)
        os.remove(out)
        shutil.rmtree(path)
    shutil.rmtree(base)
    mb = rows * 64 * 4 * 8 / 1e6
    o, n = statistics.median(ours), statistics.median(theirs)
    print(f"addcols MODEL_DATA ({mb:.0f} MB of cells beside {mb:.0f} MB of DATA) + flush: {o:.3f} s; "
          f"NumPy zeros + tofile + fsync of the same bytes: {n:.3f} s; ratio {o / n:.2f}; "
          f"stored files changed: {max(changed)}")


if __name__ == "__main__":
    main()
