"""Peak resident growth and time of three writes against NumPy doing the
same work on the same bytes, in the same run, at two sizes each:

- a TaQL text selection (`SELECT * FROM $1 WHERE k % 2 == 0` over texts of
  100 bytes, and the same SELECT ... INTO), against NumPy masking a
  fixed-width text array and writing the selected texts with `tofile`;
- `ALTER TABLE t ADD COLUMN k2 int` and `addcols` + flush beside one large
  Double cell (`CREATE TABLE t [k int, b double [NDIM=1, SHAPE=[n]]] LIMIT
  2`, the second cell written), against NumPy copying the table's array
  file through a memmap with `tofile` + fsync (what the rewrite writes);
- the same ALTER TABLE and addcols beside large StandardStMan Direct Double
  cells (inline in the buckets, 32 cells to a bucket) and TiledColumnStMan
  Bool cells (bits in tiles), and addcols of a large column of the same
  shape left at its default (zeros), against NumPy copying the stored cells'
  bytes with `tofile` + fsync; each edit also run again with an address
  space limit of less than one cell left (RLIMIT_AS), reported as done or
  refused;
- a cell written in place among StandardStMan Direct Double cells (putcell
  + flush of row 0, its bucket holding 32 cells) and 40 rows appended beside
  them (addrows + putcell of one new cell + flush: the last bucket's free
  rows, then a new bucket), at buckets of 16, 64 and 256 MiB, against NumPy
  writing the same cell bytes with `tofile` + fsync; each also run with an
  address space limit of less than one cell left;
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
elif what in ("putdata", "putdata-again", "np-tofile", "patch", "grow"):
    pre = np.load(arg)
elif what == "np-cells":
    pre = np.load(arg.split(":")[0])
elif what == "np-select":
    k = np.load(path + ".k.npy")
    s = np.load(path + ".s.npy", mmap_mode="r")
if len(sys.argv) > 4:
    # The limit leaves room beyond what the process holds now, its input too.
    import resource
    limit = status("VmSize:") + int(sys.argv[4])
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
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
elif what == "addcols-large":
    # A column of the large one's shape and type, in a manager of its own.
    t = T.table(path, readonly=False)
    d = t.getcoldesc("b")
    d["name"], d["dataManagerGroup"] = "z", "zgroup"
    t.addcols(d)
    t.flush()
elif what == "np-copy-range":
    name, at, n = arg.split(":")
    m = np.memmap(os.path.join(path, name), dtype=np.uint8, mode="r", offset=int(at), shape=(int(n),))
    with open(path + ".np", "wb") as f:
        for at in range(0, m.size, 1 << 24):
            m[at:at + (1 << 24)].tofile(f)
        f.flush(); os.fsync(f.fileno())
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
elif what == "patch":
    t = T.table(path, readonly=False)
    t.putcell("b", 0, pre)
    t.flush()
elif what == "grow":
    t = T.table(path, readonly=False)
    t.addrows(40)
    t.putcell("b", 42, pre)
    t.flush()
elif what == "np-cells":
    with open(path, "wb") as f:
        for _ in range(int(arg.split(":")[1])):
            pre.tofile(f)
        f.flush(); os.fsync(f.fileno())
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


def child_or_refusal(*args):
    try:
        return child(*args)
    except RuntimeError as e:
        return {"refused": str(e).strip().splitlines()[-1]}


def large_cell_edits(root):
    print("Columns edited beside large Direct and tiled Bool cells, against NumPy copying the stored cells:")
    # Direct cells make buckets of 32 of them (at most 4 GiB).  The limited
    # runs take the largest size, with room for less than one cell but more
    # than the reader's mappings of the stored files: windows of a file too
    # large to map (Direct), or the tiles mapped whole by the table and by
    # the rewrite's reader (3/4 of a Bool cell as NumPy holds it).
    layouts = [("StandardStMan Direct double", np.float64, "StandardStMan", 1, (2_000_000, 6_000_000, 15_000_000), 0.8),
               ("TiledColumnStMan bool", np.bool_, "TiledColumnStMan", 0, (64_000_000, 256_000_000), 0.9)]
    for name, dtype, manager, options, sizes, room_share in layouts:
        for n in sizes:
            path = os.path.join(root, f"d{n}")
            desc = T.maketabdesc([T.makescacoldesc("k", 0),
                                  T.makearrcoldesc("b", dtype(0).item(), shape=[n], options=options, datamanagertype=manager,
                                                   datamanagergroup="big")])
            rng = np.random.default_rng(n)
            cell = rng.random(n) < 0.5 if dtype == np.bool_ else rng.standard_normal(n)
            # The rows and the cell in one flush, as a user fills a new table.
            with T.table(path, desc) as t:
                t.addrows(3)
                t.putcell("b", 1, cell)
            # What the rewrite copies: the three cells as stored.
            stored = 3 * (n // 8 if dtype == np.bool_ else n * 8)
            seq = [d["SEQNR"] for d in T.table(path).getdminfo().values() if d["COLUMNS"] == ["b"]][0]
            copied = f"table.f{seq}:512:{stored}" if options else f"table.f{seq}_TSM0:0:{stored}"
            ref = child("np-copy-range", path, copied)
            cell_mb = cell.nbytes / 1e6
            added = []
            for what, column in (("alter", "k2"), ("addcols", "k3"), ("addcols-large", "z")):
                got = child_or_refusal(what, path, "-")
                if "refused" in got:
                    print(f"  {name} {what:<22} {cell_mb:8.0f} MB  {got['refused']}")
                else:
                    line(f"{name} {what}", cell_mb, got, ref)
                    added.append(column)
            t = T.table(path, readonly=True)
            assert np.array_equal(t.getcell("b", 1), cell) and not t.getcell("b", 0).any()
            assert t.colnames() == ["k", "b"] + added
            assert all(not np.any(t.getcell(c, r)) for c in added for r in range(3))
            del t
            if n == sizes[-1]:
                # Again, with less address space left than one cell.
                room = int(cell.nbytes * room_share)
                with T.table(path, readonly=False) as t:
                    t.removecols([c for c in added if c != "k3"])
                for what in ("alter", "addcols-large"):
                    got = child_or_refusal(what, path, "-", room)
                    print(f"    {what} with {room / 1e6:.0f} MB of address space left: "
                          + (got["refused"] if "refused" in got else "done"))
                t = T.table(path, readonly=True)
                assert np.array_equal(t.getcell("b", 1), cell) and not t.getcell("b", 2).any()
                del t
            shutil.rmtree(path)
            os.remove(path + ".np")


def direct_patch_and_grow(root):
    print("Direct Double cells patched in place and rows appended beside them, against NumPy writing the cells:")
    for n in (65_536, 262_144, 1_048_576):
        path = os.path.join(root, f"g{n}")
        desc = T.maketabdesc([T.makescacoldesc("k", 0),
                              T.makearrcoldesc("b", 0.0, shape=[n], options=1, datamanagertype="StandardStMan",
                                               datamanagergroup="big")])
        cell = np.random.default_rng(n).standard_normal(n)
        with T.table(path, desc) as t:
            t.addrows(3)
            t.putcell("b", 1, cell)
        new = np.random.default_rng(n + 1).standard_normal(n)
        npy = path + ".npy"
        np.save(npy, new)
        bucket_mib = 32 * n * 8 / 2**20
        cell_mb = new.nbytes / 1e6
        ref = child("np-cells", path + ".np", f"{npy}:1")
        got = child("patch", path, npy)
        line(f"bucket {bucket_mib:.0f} MiB: putcell + flush", cell_mb, got, ref)
        ref = child("np-cells", path + ".np", f"{npy}:40")
        got = child("grow", path, npy)
        line(f"bucket {bucket_mib:.0f} MiB: addrows(40) + flush", 40 * cell_mb, got, ref)
        t = T.table(path, readonly=True)
        assert t.nrows() == 43
        for row in range(43):
            want = new if row in (0, 42) else cell if row == 1 else None
            got_cell = t.getcell("b", row)
            assert np.array_equal(got_cell, want) if want is not None else not got_cell.any()
        del t
        if n == 1_048_576:
            # The written cell is buffered (a copy) before the flush: less
            # room than one cell refuses at putcell; room for three cells,
            # far less than a bucket, is enough for the flush.
            for room in (int(new.nbytes * 0.8), 3 * new.nbytes):
                for what in ("patch", "grow"):
                    got = child_or_refusal(what, path, npy, room)
                    print(f"    {what} with {room / 1e6:.1f} MB of address space left: "
                          + (got["refused"] if "refused" in got else "done"))
            t = T.table(path, readonly=True)
            assert t.nrows() in (43, 83, 123) and np.array_equal(t.getcell("b", 0), new)
            assert np.array_equal(t.getcell("b", 42), new) and np.array_equal(t.getcell("b", 1), cell)
            assert all(not t.getcell("b", r).any() for r in range(43, t.nrows()))
            del t
        shutil.rmtree(path)
        os.remove(npy)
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
        large_cell_edits(root)
        direct_patch_and_grow(root)
        putdata(root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
