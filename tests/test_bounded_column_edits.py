"""Adding and removing columns beside very large cells holds none of those
cells: ALTER TABLE ADD/DROP COLUMN, addcols and removecols rewrite the table
while the cells of the other columns are copied a part at a time.  Each
case runs in a child process, which reports its peak resident growth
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

CHILD = CHILD_PRELUDE + textwrap.dedent(r"""
    path, op, room = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if room:
        limit_room(room)
    before = status("VmRSS:")
    if op == "alter add":
        tables.taql(f"ALTER TABLE {path} ADD COLUMN k2 int")
    elif op == "alter drop":
        tables.taql(f"ALTER TABLE {path} DROP COLUMN k")
    elif op == "addcols":
        t = tables.table(path, readonly=False)
        t.addcols(tables.maketabdesc([tables.makescacoldesc("k2", 0), tables.makescacoldesc("s", "")]))
        t.flush()
    else:
        t = tables.table(path, readonly=False)
        t.removecols(["k"])
        t.flush()
    print(json.dumps({"growth": status("VmHWM:") - before}))
""")

OPS = ["alter add", "alter drop", "addcols", "removecols"]


def make_table(path, valuetype, rng, manager="StandardStMan"):
    """Three large cells (the second of random values, the others left at
    their default) beside a small scalar column, in the default manager
    (made by CREATE TABLE) or a tiled one."""
    ttype = {"double": "double", "bool": "bool", "dcomplex": "dcomplex"}[valuetype]
    dtype = {"double": np.float64, "bool": np.bool_, "dcomplex": np.complex128}[valuetype]
    if manager == "StandardStMan":
        tables.taql(f"CREATE TABLE {path} [k int, b {ttype} [NDIM=2, SHAPE=[{ELEMS // 4}, 4]]] LIMIT 3")
    else:
        desc = tables.maketabdesc([tables.makescacoldesc("k", 0),
                                   tables.makearrcoldesc("b", dtype(0), shape=[ELEMS // 4, 4], valuetype=ttype,
                                                         datamanagertype=manager, datamanagergroup="tiled")])
        tables.table(path, desc, nrow=3).close()
    if valuetype == "bool":
        cell = rng.random((ELEMS // 4, 4)) < 0.5
    else:
        cell = rng.standard_normal((ELEMS // 4, 4)).astype(dtype)
        if valuetype == "dcomplex":
            cell = cell + 1j * rng.standard_normal((ELEMS // 4, 4))
    with tables.table(path, readonly=False) as t:
        t.putcell("b", 1, cell)
        t.putcol("k", np.array([7, -3, 11], dtype=np.int32))
    return cell, dtype


def check(path, op, cell, dtype):
    t = tables.table(path, readonly=True)
    names = t.colnames()
    if op.endswith("drop") or op == "removecols":
        assert "k" not in names
    else:
        assert names[:2] == ["k", "b"] and "k2" in names
        assert t.getcol("k").tolist() == [7, -3, 11]
        assert t.getcol("k2").tolist() == [0, 0, 0]
    got = t.getcol("b")
    assert got.dtype == dtype and got.shape == (3, ELEMS // 4, 4)
    assert np.array_equal(got[1], cell)
    assert not got[0].any() and not got[2].any()


def run_child(path, op, room=0):
    done = subprocess.run([sys.executable, "-c", CHILD, path, op, str(room)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


@pytest.mark.parametrize("valuetype,manager", [("double", "StandardStMan"), ("bool", "StandardStMan"),
                                               ("dcomplex", "StandardStMan"), ("double", "TiledShapeStMan"),
                                               ("dcomplex", "TiledColumnStMan")])
@pytest.mark.parametrize("op", OPS)
def test_column_edits_beside_large_cells_hold_none_of_them(tmp_path, op, valuetype, manager):
    rng = np.random.default_rng(sum(map(ord, op + valuetype + manager)))
    path = str(tmp_path / "t")
    cell, dtype = make_table(path, valuetype, rng, manager)
    growth = run_child(path, op)["growth"]
    # A Double cell is 32 MB, a DComplex one 64 MB; the edit held one of
    # them three times over before.
    assert growth < 28 * 2**20, growth
    check(path, op, cell, dtype)
    shutil.rmtree(path)


@pytest.mark.parametrize("op", ["alter add", "removecols"])
def test_column_edits_beside_large_cells_under_an_address_space_limit(tmp_path, op):
    path = str(tmp_path / "t")
    cell, dtype = make_table(path, "dcomplex", np.random.default_rng(72))
    # 64 MB cells, three of them in the table (192 MB): room for half of it.
    run_child(path, op, room=100 * 2**20)
    check(path, op, cell, dtype)
    shutil.rmtree(path)
