"""Adding and removing columns beside very large cells holds none of those
cells: ALTER TABLE ADD/DROP COLUMN, addcols and removecols rewrite the table
while the cells of the other columns are copied a part at a time, whether
they lie in a StandardStMan array file, inline in its buckets (Direct
columns, 32 rows of cells to a bucket) or in tiles (Bool cells as bits), and
a large column added beside them is laid as zeros without a cell.  A cell
patched into, or rows appended beside, Direct cells whose buckets are far
larger than the write's buffer change only the bytes they reach, a part at
a time.  Each case runs in a child process, which reports its peak resident growth
(VmHWM after the edit minus VmRSS before it), or limits its own address
space (RLIMIT_AS) to less than the table, and the table is then read back in
full and compared with the values NumPy holds."""
import json
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from memory_child import CHILD_PRELUDE
from quorvel import tables

ELEMS = 4_000_000  # elements of the large cells: 32 MB of doubles a cell
BOOL_ELEMS = 8 * ELEMS  # 32 MB of NumPy bools a cell, 4 MB of bits stored

# The cell a patch or a growth writes, made the same way in the child and
# in the test.
NEW_CELL = textwrap.dedent(r"""
    def new_cell(shape, dtype):
        rng = np.random.default_rng(7)
        return rng.random(shape) < 0.5 if dtype == np.bool_ else rng.standard_normal(shape).astype(dtype)
""")
exec(NEW_CELL)

CHILD = CHILD_PRELUDE + NEW_CELL + textwrap.dedent(r"""
    path, op, room = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if op in ("patch", "grow"):
        # The cell is buffered first: the flush is measured.
        t = tables.table(path, readonly=False)
        zero = t.getcell("b", 0)
        cell = new_cell(zero.shape, zero.dtype)
        del zero
        if op == "patch":
            # Row 0 of the first bucket (of 32 Direct cells) written in place.
            t.putcell("b", 0, cell)
        else:
            # Two rows into the last bucket, one of them written.
            t.addrows(2)
            t.putcell("b", 4, cell)
            t.putcell("k", 3, 5)
        del cell
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")  # the peak so far reset
    if room:
        limit_room(room)
    before = status("VmRSS:")
    if op in ("patch", "grow"):
        t.flush()
    elif op == "text":
        # Written over an old row: the manager is rewritten.
        t = tables.table(path, readonly=False)
        t.putcell("s", 2, "y" * 50)
        t.flush()
    elif op == "alter add":
        tables.taql(f"ALTER TABLE {path} ADD COLUMN k2 int")
    elif op == "alter drop":
        tables.taql(f"ALTER TABLE {path} DROP COLUMN k")
    elif op == "addcols":
        t = tables.table(path, readonly=False)
        t.addcols(tables.maketabdesc([tables.makescacoldesc("k2", 0), tables.makescacoldesc("s", "")]))
        t.flush()
    elif op == "addcols large":
        # A column like the large one, in its manager (a tiled one gets its
        # own), every cell its default.
        t = tables.table(path, readonly=False)
        desc = t.getcoldesc("b")
        desc["name"] = "z"
        t.addcols(desc)
        t.flush()
    else:
        t = tables.table(path, readonly=False)
        t.removecols(["k"])
        t.flush()
    print(json.dumps({"growth": status("VmHWM:") - before}))
""")

OPS = ["alter add", "alter drop", "addcols", "removecols", "addcols large"]
DIRECT = "StandardStMan Direct"


def make_table(path, valuetype, rng, manager="StandardStMan", elems=None):
    """Three large cells (the second of random values, the others left at
    their default) beside a small scalar column, in the default manager
    (made by CREATE TABLE: a fixed shape, in the array file), a StandardStMan
    Direct column (inline in the buckets) or a tiled one."""
    ttype = {"double": "double", "bool": "bool", "dcomplex": "dcomplex"}[valuetype]
    dtype = {"double": np.float64, "bool": np.bool_, "dcomplex": np.complex128}[valuetype]
    shape = ((elems or (BOOL_ELEMS if valuetype == "bool" else ELEMS)) // 4, 4)
    if valuetype == "bool":
        cell = rng.random(shape) < 0.5
    else:
        cell = rng.standard_normal(shape).astype(dtype)
        if valuetype == "dcomplex":
            cell = cell + 1j * rng.standard_normal(shape)
    if manager == "StandardStMan":
        tables.taql(f"CREATE TABLE {path} [k int, b {ttype} [NDIM=2, SHAPE=[{shape[0]}, 4]]] LIMIT 3")
        t = tables.table(path, readonly=False)
    else:
        direct = manager == DIRECT
        desc = tables.maketabdesc([tables.makescacoldesc("k", 0),
                                   tables.makearrcoldesc("b", dtype(0), shape=list(shape), valuetype=ttype,
                                                         options=1 if direct else 0,
                                                         datamanagertype=manager.split()[0],
                                                         datamanagergroup="direct" if direct else "tiled")])
        # The rows go in with their cells, in one flush.
        t = tables.table(path, desc)
        t.addrows(3)
    with t:
        t.putcell("b", 1, cell)
        t.putcol("k", np.array([7, -3, 11], dtype=np.int32))
    if manager == DIRECT:
        # The cells lie inline: a bucket holds 32 of them.
        dm = [d for d in tables.table(path).getdminfo().values() if d["COLUMNS"] == ["b"]]
        stored = cell.size // 8 if valuetype == "bool" else cell.nbytes
        assert dm[0]["SPEC"]["BUCKETSIZE"] == 32 * stored
    return cell, dtype


def check(path, op, cell, dtype):
    t = tables.table(path, readonly=True)
    names = t.colnames()
    if op in ("patch", "grow"):
        new = new_cell(cell.shape, dtype)
        rows = {"patch": [new, cell, None], "grow": [None, cell, None, None, new]}[op]
        assert t.nrows() == len(rows)
        assert t.getcol("k").tolist() == [7, -3, 11, 5, 0][:len(rows)]
        for row, want in enumerate(rows):
            got = t.getcell("b", row)
            assert got.dtype == dtype and got.shape == cell.shape
            assert np.array_equal(got, want) if want is not None else not got.any()
        return
    if op.endswith("drop") or op == "removecols":
        assert "k" not in names
    elif op == "addcols large":
        assert names == ["k", "b", "z"]
        for row in range(3):
            z = t.getcell("z", row)
            assert z.dtype == dtype and z.shape == cell.shape and not z.any()
    else:
        assert names[:2] == ["k", "b"] and "k2" in names
        assert t.getcol("k").tolist() == [7, -3, 11]
        assert t.getcol("k2").tolist() == [0, 0, 0]
    # A cell at a time: the cells are large.
    got = [t.getcell("b", row) for row in range(3)]
    assert all(g.dtype == dtype and g.shape == cell.shape for g in got)
    assert np.array_equal(got[1], cell)
    assert not got[0].any() and not got[2].any()


def run_child(path, op, room=0):
    done = subprocess.run([sys.executable, "-c", CHILD, path, op, str(room)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


@pytest.mark.parametrize("valuetype,manager", [("double", "StandardStMan"), ("bool", "StandardStMan"),
                                               ("dcomplex", "StandardStMan"), ("double", "TiledShapeStMan"),
                                               ("dcomplex", "TiledColumnStMan"), ("double", DIRECT),
                                               ("bool", DIRECT), ("bool", "TiledShapeStMan"),
                                               ("bool", "TiledColumnStMan")])
@pytest.mark.parametrize("op", OPS)
def test_column_edits_beside_large_cells_hold_none_of_them(tmp_path, op, valuetype, manager):
    rng = np.random.default_rng(sum(map(ord, op + valuetype + manager)))
    path = str(tmp_path / "t")
    cell, dtype = make_table(path, valuetype, rng, manager)
    growth = run_child(path, op)["growth"]
    # A Double or Bool cell is 32 MB (as NumPy holds it), a DComplex one
    # 64 MB; the edit held one of them three times over before, or a whole
    # bucket of 32 Direct cells.
    assert growth < 28 * 2**20, growth
    check(path, op, cell, dtype)
    shutil.rmtree(path)


@pytest.mark.parametrize("valuetype", ["double", "bool"])
@pytest.mark.parametrize("op", ["patch", "grow"])
def test_direct_cells_patched_or_grown_beside_large_buckets_hold_no_bucket(tmp_path, op, valuetype):
    path = str(tmp_path / "t")
    cell, dtype = make_table(path, valuetype, np.random.default_rng(3), DIRECT)
    growth = run_child(path, op)["growth"]
    # The flush encodes the buffered cell (32 MB of Doubles, 4 MB of bits)
    # once; it held the bucket of 32 cells (1 GiB, 128 MiB) whole before.
    stored = cell.size // 8 if valuetype == "bool" else cell.nbytes
    assert growth < stored + 24 * 2**20, growth
    check(path, op, cell, dtype)
    shutil.rmtree(path)


@pytest.mark.parametrize("op", ["alter add", "text"])
def test_long_texts_beside_large_direct_buckets_hold_no_string_bucket(tmp_path, op):
    # A string bucket is as large as a data bucket (256 MiB here: 32 Direct
    # cells of 8 MB); it was held whole, though it holds two texts.
    n = ELEMS // 4
    dm = {"datamanagertype": "StandardStMan", "datamanagergroup": "direct"}
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("k", 0, **dm), tables.makescacoldesc("s", "", **dm),
                               tables.makearrcoldesc("b", 0.0, shape=[n], valuetype="double", options=1, **dm)])
    cell = np.random.default_rng(11).standard_normal(n)
    with tables.table(path, desc) as t:
        t.addrows(3)
        t.putcell("s", 1, "x" * 100)
        t.putcell("b", 1, cell)
    assert run_child(path, op)["growth"] < 28 * 2**20
    t = tables.table(path, readonly=True)
    assert list(t.getcol("s")) == ["", "x" * 100, "y" * 50 if op == "text" else ""]
    assert t.colnames() == ["k", "s", "b"] + (["k2"] if op == "alter add" else [])
    assert np.array_equal(t.getcell("b", 1), cell) and not t.getcell("b", 0).any() and not t.getcell("b", 2).any()
    del t
    shutil.rmtree(path)


@pytest.mark.parametrize("valuetype,manager,op,elems,room_mb", [
    # 64 MB cells, three of them in the table (192 MB): room for half of it.
    ("dcomplex", "StandardStMan", "alter add", ELEMS, 100), ("dcomplex", "StandardStMan", "removecols", ELEMS, 100),
    # Room for less than one cell of 120 MB (Direct) or 128 MB (Bool, as
    # NumPy holds it; 16 MB of bits stored).  The tiled files are mapped
    # whole, by the table and by the rewrite's reader: 96 MB of the room.
    ("double", DIRECT, "alter add", 15_000_000, 96), ("bool", DIRECT, "removecols", 128_000_000, 96),
    # A Direct column of 30.5 MiB cells added beside one: its reader's
    # windows make room for the write, within 24 MB.
    ("double", DIRECT, "addcols large", ELEMS, 24),
    ("bool", "TiledColumnStMan", "alter add", 128_000_000, 120),
    ("bool", "TiledShapeStMan", "addcols large", 128_000_000, 120)])
def test_column_edits_beside_large_cells_under_an_address_space_limit(tmp_path, valuetype, manager, op, elems,
                                                                      room_mb):
    path = str(tmp_path / "t")
    cell, dtype = make_table(path, valuetype, np.random.default_rng(72), manager, elems)
    run_child(path, op, room=room_mb * 2**20)
    check(path, op, cell, dtype)
    shutil.rmtree(path)


@pytest.mark.parametrize("seed", range(3))
def test_random_edits_beside_direct_cells_in_large_buckets_match_numpy(tmp_path, seed):
    """Rows appended and cells written at random, flushed now and then, in a
    StandardStMan whose buckets (14.6 MB: Bool cells of an odd bit count,
    then Double cells, then scalars) pass the patch's region and the
    growth's assembly buffer, so that both cut cells and bits at the edges
    of their windows, and whose fixed-shape indirect cells get a record per
    new row; against a NumPy model."""
    print("seed", seed)
    rng = np.random.default_rng(seed)
    nd, nq = 40_000, 1_100_003
    dm = {"datamanagertype": "StandardStMan", "datamanagergroup": "direct"}
    desc = tables.maketabdesc([
        tables.makearrcoldesc("q", False, shape=[nq], valuetype="bool", options=1, **dm),
        tables.makearrcoldesc("d", 0.0, shape=[nd], valuetype="double", options=1, **dm),
        tables.makescacoldesc("k", 0, **dm), tables.makescacoldesc("f", False, **dm),
        tables.makescacoldesc("s", "", **dm),
        tables.makearrcoldesc("i", 0.0, shape=[2, 3], valuetype="float", **dm)])
    path = str(tmp_path / "t")
    model = {"q": np.zeros((0, nq), bool), "d": np.zeros((0, nd)), "k": np.zeros(0, np.int32),
             "f": np.zeros(0, bool), "s": [], "i": np.zeros((0, 2, 3), np.float32)}

    def grow(n):
        for name in ("q", "d", "k", "f", "i"):
            model[name] = np.concatenate([model[name], np.zeros((n,) + model[name].shape[1:], model[name].dtype)])
        model["s"] += [""] * n

    def check():
        r = tables.table(path, readonly=True)
        assert r.nrows() == len(model["k"])
        assert np.array_equal(r.getcol("k"), model["k"]) and np.array_equal(r.getcol("f"), model["f"])
        assert list(r.getcol("s")) == model["s"]
        for row in range(r.nrows()):
            assert np.array_equal(r.getcell("q", row), model["q"][row]), ("q", row)
            assert np.array_equal(r.getcell("d", row), model["d"][row]), ("d", row)
            assert np.array_equal(r.getcell("i", row), model["i"][row]), ("i", row)

    t = tables.table(path, desc)
    t.addrows(20)
    grow(20)
    fresh = 0  # the first row appended since the last flush
    for step in range(24):
        rows = len(model["k"])
        op = rng.choice(["addrows", "cell", "cells", "scalars", "flush"], p=[0.2, 0.3, 0.2, 0.15, 0.15])
        if op == "addrows" and rows < 64:
            n = int(rng.integers(1, 9))
            t.addrows(n)
            grow(n)
        elif op == "cell":
            row = int(rng.integers(rows))
            name = rng.choice(["q", "d", "i"])
            value = {"q": lambda: rng.random(nq) < 0.5, "d": lambda: rng.standard_normal(nd),
                     "i": lambda: rng.standard_normal((2, 3)).astype(np.float32)}[name]()
            t.putcell(name, row, value)
            model[name][row] = value
        elif op == "cells":
            first = int(rng.integers(rows))
            n = int(rng.integers(1, min(rows - first, 24) + 1))
            name = rng.choice(["q", "d"])
            value = rng.random((n, nq)) < 0.5 if name == "q" else rng.standard_normal((n, nd))
            t.putcol(name, value, first, n)
            model[name][first:first + n] = value
        elif op == "scalars":
            # Texts mostly into new rows, which the growth places itself.
            row = int(rng.integers(fresh, rows)) if fresh < rows and rng.random() < 0.8 else int(rng.integers(rows))
            text = "t" * int(rng.integers(0, 40))
            t.putcell("s", row, text)
            t.putcell("k", row, step)
            t.putcell("f", row, bool(step % 2))
            model["s"][row], model["k"][row], model["f"][row] = text, step, bool(step % 2)
        elif op == "flush":
            t.flush()
            fresh = rows
            check()
    t.flush()
    check()
