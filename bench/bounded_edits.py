"""Peak resident growth and time of three writes against NumPy doing the
same work on the same bytes, in the same run, at two sizes each:

- a TaQL text selection (`SELECT * FROM $1 WHERE k % 2 == 0` over texts of
  100 bytes, and the same SELECT ... INTO), against NumPy masking a
  fixed-width text array and writing the selected texts with `tofile`;
- `ALTER TABLE t ADD COLUMN k2 int` and `addcols` + flush beside one large
  Double cell (`CREATE TABLE t [k int, b double [NDIM=1, SHAPE=[n]]] LIMIT
  2`, the second cell written), against NumPy copying the table's array
  file through a memmap with `tofile` + fsync (what the rewrite writes);
- `images.image(path, shape=[planes, 2048, 2048]).putdata(a)` of a float32
  array (the new image's raster of zeros laid without writing its bytes,
  then written with the pixels), and putdata into that image again, against
  `a.tofile` + fsync.

    python bench/bounded_edits.py [directory]

Each operation runs in a child process of its own, which reports VmHWM
after minus VmRSS before (the peak so far reset first); every result is read
back in full and compared.  Prints growth in MB and the time ratio to NumPy.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

import numpy as np

import quorvel

T = quorvel.tables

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

what, path, arg = sys.argv[1], sys.argv[2], sys.argv[3]
pre = None
if what == "select":
    pre = T.table(path, readonly=True)
elif what in ("putdata", "putdata-again", "np-tofile"):
    pre = np.load(arg)
elif what == "np-select":
    k = np.load(path + ".k.npy")
    s = np.load(path + ".s.npy", mmap_mode="r")
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")
before = status("VmRSS:")
start = time.perf_counter()
if what == "select":
    r = T.taql("SELECT * FROM $1 WHERE k % 2 == 0", [pre])
    n = r.nrows()
elif what == "into":
    T.taql(f"SELECT * INTO {arg} FROM {path} WHERE k % 2 == 0")
elif what == "np-select":
    with open(arg, "wb") as f:
        k[k % 2 == 0].tofile(f)
        np.asarray(s)[k % 2 == 0].tofile(f)
        f.flush(); os.fsync(f.fileno())
elif what == "alter":
    T.taql(f"ALTER TABLE {path} ADD COLUMN k2 int")
elif what == "addcols":
    t = T.table(path, readonly=False)
    t.addcols(T.maketabdesc([T.makescacoldesc("k3", 0)]))
    t.flush()
elif what == "np-copy":
    m = np.memmap(os.path.join(path, "table.f0i"), dtype=np.uint8, mode="r")
    with open(arg, "wb") as f:
        for at in range(0, m.size, 1 << 24):
            m[at:at + (1 << 24)].tofile(f)
        f.flush(); os.fsync(f.fileno())
elif what == "putdata":
    quorvel.images.image(path, shape=list(pre.shape)).putdata(pre)
elif what == "putdata-again":
    im = quorvel.images.image(path)
    start = time.perf_counter()
    im.putdata(pre)
elif what == "np-tofile":
    with open(path, "wb") as f:
        pre.tofile(f); f.flush(); os.fsync(f.fileno())
took = time.perf_counter() - start
print(json.dumps({"growth": status("VmHWM:") - before, "took": took}))
"""


def child(*args):
    done = subprocess.run([sys.executable, "-c", CHILD, *map(str, args)], capture_output=True, text=True,
                          timeout=1200)
    if done.returncode != 0:
        raise RuntimeError(done.stderr[-2000:])
    return json.loads(done.stdout)


def line(name, size_mb, got, ref):
    print(f"  {name:<28} {size_mb:8.0f} MB  growth {got['growth'] / 1e6:8.1f} MB "
          f"({got['growth'] / 1e6 / size_mb:5.2f}x)  time {got['took'] / ref['took']:5.2f}x NumPy")


def texts(root):
    print("TaQL selection of texts (half the rows), against NumPy mask + tofile:")
    for rows in (300_000, 1_200_000):
        path = os.path.join(root, f"s{rows}")
        desc = T.maketabdesc([T.makescacoldesc("k", 0), T.makescacoldesc("s", "")])
        s = np.array([f"{i:0100d}" for i in range(rows)], dtype="S100")
        np.save(path + ".s.npy", s)
        np.save(path + ".k.npy", np.arange(rows, dtype=np.int32))
        with T.table(path, desc, nrow=rows) as t:
            t.putcol("k", np.arange(rows, dtype=np.int32))
            for at in range(0, rows, 200_000):
                t.putcol("s", [x.decode() for x in s[at:at + 200_000]], at, min(200_000, rows - at))
        selected_mb = rows // 2 * 100 / 1e6
        ref = child("np-select", path, path + ".np")
        got = child("select", path, "-")
        line("SELECT", selected_mb, got, ref)
        got = child("into", path, path + ".into")
        line("SELECT ... INTO", selected_mb, got, ref)
        back = T.table(path + ".into", readonly=True).getcol("s")
        assert back == [x.decode() for x in s[::2]]
        for p in (path, path + ".into"):
            shutil.rmtree(p)
        for p in (path + ".s.npy", path + ".k.npy", path + ".np"):
            os.remove(p)


def column_edits(root):
    print("Column added beside one large cell, against NumPy copying the array file:")
    for n in (10_000_000, 40_000_000):
        path = os.path.join(root, f"c{n}")
        T.taql(f"CREATE TABLE {path} [k int, b double [NDIM=1, SHAPE=[{n}]]] LIMIT 2")
        cell = np.random.default_rng(1).standard_normal(n)
        with T.table(path, readonly=False) as t:
            t.putcell("b", 1, cell)
        ref = child("np-copy", path, path + ".np")
        for what in ("alter", "addcols"):
            got = child(what, path, "-")
            line(what, n * 8 / 1e6, got, ref)
        t = T.table(path, readonly=True)
        assert np.array_equal(t.getcell("b", 1), cell) and not t.getcell("b", 0).any()
        assert t.getcol("k2").tolist() == [0, 0] and t.getcol("k3").tolist() == [0, 0]
        del t
        shutil.rmtree(path)
        os.remove(path + ".np")


def putdata(root):
    print("Image putdata of a float32 array, against tofile + fsync:")
    for planes in (4, 16):
        a = np.random.default_rng(planes).standard_normal([planes, 2048, 2048]).astype(np.float32)
        npy = os.path.join(root, f"a{planes}.npy")
        np.save(npy, a)
        path = os.path.join(root, f"p{planes}.im")
        ref = child("np-tofile", path + ".raw", npy)
        got = child("putdata", path, npy)
        line("create + putdata", a.nbytes / 1e6, got, ref)
        assert np.array_equal(quorvel.images.image(path).getdata(), a)
        got = child("putdata-again", path, npy)
        line("putdata into that image", a.nbytes / 1e6, got, ref)
        assert np.array_equal(quorvel.images.image(path).getdata(), a)
        shutil.rmtree(path)
        os.remove(npy)
        os.remove(path + ".raw")


def main():
    root = tempfile.mkdtemp(dir=sys.argv[1] if len(sys.argv) > 1 else None)
    try:
        texts(root)
        column_edits(root)
        putdata(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
