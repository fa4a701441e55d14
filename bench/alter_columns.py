"""Peak resident growth and time of column edits beside large cells, against
NumPy doing the same work on the same bytes in the same run:

- `ALTER TABLE t ADD COLUMN k2 int`, `ALTER TABLE t DROP COLUMN k2`,
  `addcols` + flush and `removecols` + flush beside two large Double cells,
  against NumPy copying the table's data files (memmap, `tofile`, fsync):
  what the rewrite writes;
- `ALTER TABLE t RENAME COLUMN b TO b2` (and back), against the same NumPy
  copy (what a rename held and wrote before) and against NumPy writing
  table.dat's bytes (`tofile`, fsync): what a rename writes now;

each with the table never opened in the child before the edit, opened
writable and closed, and kept open writable beside it.  The tables are made
as users make them: by CREATE TABLE (a fixed shape, StandardStMan) and by
`maketabdesc` with a tiled array column (TiledShapeStMan), two cells of
100 MB to 1 GB each.

    python bench/alter_columns.py [directory]

Each edit runs in a child process of its own, which reports VmHWM after
minus VmRSS before (the peak so far reset first).  The cells are read back
after the edits and compared; a rename leaves every data file as it was
(inode, size, modification time).
"""
import glob
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

import quorvel

T = quorvel.tables
# Doubles in a cell: 100 MB, 400 MB and 1 GB, and the two layouts
# (QUORVEL_BENCH_SIZES and QUORVEL_BENCH_LAYOUTS choose some).
SIZES = [int(x) for x in os.environ.get("QUORVEL_BENCH_SIZES", "12500000,50000000,125000000").split(",")]
LAYOUTS = os.environ.get("QUORVEL_BENCH_LAYOUTS", "CREATE TABLE,TiledShapeStMan").split(",")

CHILD = r"""
import json, os, sys, time
import numpy as np
import quorvel
T = quorvel.tables

def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024

what, path, prior = sys.argv[1], sys.argv[2], sys.argv[3]
held = None
if prior in ("closed", "open"):
    held = T.table(path, readonly=False)
    held.nrows()
    if prior == "closed":
        held.close()
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS:")
start = time.perf_counter()
if what == "add":
    T.taql(f"ALTER TABLE '{path}' ADD COLUMN k2 int")
elif what == "drop":
    T.taql(f"ALTER TABLE '{path}' DROP COLUMN k2")
elif what == "rename":
    T.taql(f"ALTER TABLE '{path}' RENAME COLUMN b TO b2")
elif what == "rename back":
    T.taql(f"ALTER TABLE '{path}' RENAME COLUMN b2 TO b")
elif what == "addcols":
    t = T.table(path, readonly=False)
    t.addcols(T.maketabdesc([T.makescacoldesc("k3", 0)]))
    t.flush()
elif what == "removecols":
    t = T.table(path, readonly=False)
    t.removecols(["k3"])
    t.flush()
elif what == "np-copy":
    # Every data file of the table copied, 16 MiB at a time.
    with open(os.path.join(os.path.dirname(path), "copy.np"), "wb") as out:
        for name in sorted(os.listdir(path)):
            if not name.startswith("table.f"):
                continue
            m = np.memmap(os.path.join(path, name), dtype=np.uint8, mode="r")
            for at in range(0, m.size, 1 << 24):
                m[at:at + (1 << 24)].tofile(out)
            del m
        out.flush(); os.fsync(out.fileno())
elif what == "np-dat":
    b = np.fromfile(os.path.join(path, "table.dat"), dtype=np.uint8)
    with open(os.path.join(os.path.dirname(path), "dat.np"), "wb") as out:
        b.tofile(out); out.flush(); os.fsync(out.fileno())
took = time.perf_counter() - start
print(json.dumps({"growth": status("VmHWM:") - before, "took": took}))
"""


def child(*args):
    done = subprocess.run([sys.executable, "-c", CHILD, *map(str, args)], capture_output=True, text=True,
                          timeout=900)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return json.loads(done.stdout)


def make(path, layout, n):
    """Two cells of n doubles (the second random) beside a scalar column."""
    cell = np.random.default_rng(n).standard_normal(n)
    if layout == "CREATE TABLE":
        T.taql(f"CREATE TABLE '{path}' [k int, b double [NDIM=1, SHAPE=[{n}]]] LIMIT 2")
        t = T.table(path, readonly=False)
    else:
        desc = T.maketabdesc([T.makescacoldesc("k", 0),
                              T.makearrcoldesc("b", 0.0, shape=[n], datamanagertype="TiledShapeStMan",
                                               datamanagergroup="tiled")])
        t = T.table(path, desc)
        t.addrows(2)
    with t:
        t.putcol("k", np.array([5, 6], dtype=np.int32))
        t.putcell("b", 1, cell)
    return cell


def data_files(path):
    return {os.path.basename(f): (os.stat(f).st_ino, os.stat(f).st_size, os.stat(f).st_mtime_ns)
            for f in glob.glob(os.path.join(path, "table.f*"))}


def check(path, cell, names):
    t = T.table(path, readonly=True)
    assert t.colnames() == names, t.colnames()
    assert t.getcol("k").tolist() == [5, 6]
    assert np.array_equal(t.getcell("b", 1), cell) and not t.getcell("b", 0).any()


def main(root):
    print("Column edits beside two large Double cells; growth as a multiple of one cell, time against NumPy")
    print("(copy: NumPy copying the data files; dat: NumPy writing table.dat's bytes), in one run:")
    for layout in LAYOUTS:
        for n in SIZES:
            path = os.path.join(root, "t")
            cell = make(path, layout, n)
            mb = n * 8 / 1e6
            copy = child("np-copy", path, "none")
            # table.dat is small: its write is timed three times, the median kept.
            dat = sorted((child("np-dat", path, "none") for _ in range(3)), key=lambda r: r["took"])[1]
            print(f"{layout}, cells of {mb:.0f} MB (NumPy copy {copy['took']:.2f} s, table.dat write "
                  f"{dat['took'] * 1e3:.1f} ms):")
            for prior in ("none", "closed", "open"):
                for what in ("add", "drop", "addcols", "removecols", "rename", "rename back"):
                    files = data_files(path)
                    got = child(what, path, prior)
                    ref = dat if what.startswith("rename") else copy
                    extra = ""
                    if what.startswith("rename"):
                        assert data_files(path) == files, "a rename rewrote data files"
                        extra = f"  {got['took'] / copy['took']:6.3f}x copy"
                    print(f"  {what:<12} prior {prior:<7} growth {got['growth'] / 1e6:8.1f} MB "
                          f"({got['growth'] / 1e6 / mb:5.2f}x a cell)  time {got['took']:7.3f} s "
                          f"{got['took'] / ref['took']:7.2f}x {'dat' if what.startswith('rename') else 'copy'}"
                          + extra)
            check(path, cell, ["k", "b"])
            shutil.rmtree(path)
            for f in ("copy.np", "dat.np"):
                os.remove(os.path.join(root, f))


if __name__ == "__main__":
    if len(sys.argv) > 1:
        main(sys.argv[1])
    else:
        with tempfile.TemporaryDirectory(dir=os.environ.get("TMPDIR", "/tmp")) as root:
            main(root)
