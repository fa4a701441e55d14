"""Tiled array columns without a fixed shape whose rows are not all written:
a row left without a cell reads as one never written (an empty array,
ISDEFINED false) before a flush, after it and after reopening, never as a
cell of made-up zeros.  Checked against a Python model of the column."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import quorvel

tables = quorvel.tables

NDIM = 2
SHAPE = (2, 3)
DTYPES = {"bool": (True, np.bool_), "double": (0.0, np.float64), "complex": (0j, np.complex128),
          "int": (0, np.int32)}


def column(manager, dtype):
    return tables.makearrcoldesc("V", DTYPES[dtype][0], ndim=NDIM, datamanagertype=manager,
                                 datamanagergroup="G")


def cell_value(dtype, seed):
    """A (2, 3) cell whose elements depend on `seed`."""
    n = np.arange(6).reshape(SHAPE) + 7 * seed
    values = {"bool": n % 3 == 1, "double": n * 0.5, "complex": n + 1j * (n % 4), "int": n}[dtype]
    return values.astype(DTYPES[dtype][1])


def check(t, model, nrow, dtype, taql=True):
    """The column read every way against the model: row -> cell, rows
    without one absent.  TaQL flushes a writable table first: `taql` false
    leaves it out."""
    np_type = DTYPES[dtype][1]
    assert t.nrows() == nrow
    empty = np.zeros((0,) * NDIM, dtype=np_type)
    want = [model.get(row, empty) for row in range(nrow)]
    for row in range(nrow):
        got = t.getcell("V", row)
        assert got.dtype == np_type and got.shape == want[row].shape and (got == want[row]).all(), row
    if taql:
        defined = tables.taql("SELECT ISDEFINED(V) AS d FROM $1", tables=[t]).getcol("d").tolist()
        assert defined == [row in model for row in range(nrow)]
    var = t.getvarcol("V") if nrow else {}
    assert sorted(var) == sorted(f"r{row + 1}" for row in range(nrow))
    for row in range(nrow):
        assert var[f"r{row + 1}"].shape == want[row].shape
        assert (var[f"r{row + 1}"] == want[row]).all()
    shapes = [w.shape for w in want]
    if nrow == 0:
        return
    if len(set(shapes)) == 1:
        assert (t.getcol("V") == np.stack(want)).all()
        assert t.getcol("V").shape == (nrow,) + shapes[0]
    else:
        other = next(s for s in shapes if s != shapes[0])
        with pytest.raises(ValueError) as info:
            t.getcol("V")
        assert str(info.value) == (f"column V has cells of differing shapes {shapes[0]} and {other}; "
                                   "read it with getvarcol")


def data_files(path):
    return {name: (path / name).read_bytes() for name in sorted(os.listdir(path)) if name.startswith("table.f")}


# (manager, rows at creation, rows added, rows put): each leaves rows without
# a cell that the manager can describe.
CASES = [
    pytest.param("TiledShapeStMan", 3, 0, [], id="shape-created-empty"),
    pytest.param("TiledShapeStMan", 5, 0, [1, 2, 4], id="shape-created-gaps"),
    pytest.param("TiledShapeStMan", 0, 6, [0, 3, 4], id="shape-added-gaps"),
    pytest.param("TiledShapeStMan", 2, 3, [4], id="shape-added-last-only"),
    pytest.param("TiledColumnStMan", 3, 0, [], id="column-created-empty"),
    pytest.param("TiledColumnStMan", 4, 0, [0, 1], id="column-created-first-rows"),
    pytest.param("TiledColumnStMan", 0, 5, [0, 1, 2], id="column-added-first-rows"),
]


@pytest.mark.parametrize("dtype", ["bool", "double", "complex", "int"])
@pytest.mark.parametrize("manager, created, added, puts", CASES)
def test_rows_without_a_cell_survive_flush_and_reopen(tmp_path, manager, created, added, puts, dtype):
    path = tmp_path / "u.tab"
    t = tables.table(str(path), tables.maketabdesc([column(manager, dtype)]), nrow=created)
    model = {}
    check(t, model, created, dtype)
    if added:
        t.addrows(added)
    for row in puts:
        model[row] = cell_value(dtype, row)
        t.putcell("V", row, model[row])
    nrow = created + added
    check(t, model, nrow, dtype)
    t.flush()
    check(t, model, nrow, dtype)
    t.close()
    check(tables.table(str(path), readonly=True), model, nrow, dtype)
    # A later flush that writes one of those rows keeps the others without a cell.
    with tables.table(str(path)) as t:
        row = next((r for r in range(nrow) if r not in model), None)
        if row is not None and (manager == "TiledShapeStMan" or row == len(model)):
            model[row] = cell_value(dtype, 40 + row)
            t.putcell("V", row, model[row])
    check(tables.table(str(path), readonly=True), model, nrow, dtype)


@pytest.mark.parametrize("dtype", ["bool", "double"])
def test_tiled_column_refuses_a_row_without_a_cell_before_a_written_one(tmp_path, dtype):
    # Its rows are laid in order along its hypercube: a row without a cell can
    # only follow the written ones, so a put that would leave one before a
    # cell is refused at the put, and the flush writes what was accepted.
    path = tmp_path / "c.tab"
    t = tables.table(str(path), tables.maketabdesc([column("TiledColumnStMan", dtype)]), nrow=2)
    t.addrows(3)
    with pytest.raises(ValueError) as info:
        t.putvarcol("V", {"r1": cell_value(dtype, 1), "r4": cell_value(dtype, 4)}, 1)  # rows 1 and 4
    assert str(info.value) == ("column V: row 1: rows without a cell (0) would come before the cell of row 1, "
                               "which a TiledColumnStMan cannot store (it holds cells from row 0 on, "
                               "one row after another)")
    with pytest.raises(ValueError, match=r"^column V: row 4: rows without a cell \(0-3\) would come before "):
        t.putcell("V", 4, cell_value(dtype, 4))
    model = {}
    t.flush()
    check(tables.table(str(path), readonly=True), model, 5, dtype)
    for row in (0, 1, 2, 3):
        model[row] = cell_value(dtype, row)
        t.putcell("V", row, model[row])
    t.flush()
    t.close()
    check(tables.table(str(path), readonly=True), model, 5, dtype)


def test_written_rows_of_a_layout_with_gaps_are_patched_and_a_row_without_a_cell_rebuilds(tmp_path):
    path = tmp_path / "p.tab"
    t = tables.table(str(path), tables.maketabdesc([column("TiledShapeStMan", "double")]), nrow=5)
    model = {1: cell_value("double", 1), 3: cell_value("double", 3)}
    for row, value in model.items():
        t.putcell("V", row, value)
    t.close()
    before = data_files(path)
    header = next(name for name in before if "_TSM" not in name)
    with tables.table(str(path)) as t:
        model[3] = cell_value("double", 30)
        t.putcell("V", 3, model[3])
    patched = data_files(path)
    # The cell went to its place in the tiles; the header, with its row map, stayed.
    assert patched[header] == before[header]
    assert [name for name in patched if patched[name] != before[name]] == [header + "_TSM1"]
    check(tables.table(str(path), readonly=True), model, 5, "double")
    with tables.table(str(path)) as t:
        model[0] = cell_value("double", 0)
        t.putcell("V", 0, model[0])
    assert data_files(path)[header] != patched[header]
    check(tables.table(str(path), readonly=True), model, 5, "double")


# ---------------------------------------------------------------------------
# Random sequences of edits against the model, in a child process

STEPS = 40


def random_run(path, seed, manager, dtype):
    """Random addrows / putcell (a cell, or an empty array that leaves the
    row without one) / flush / reopen, checked against the model after each
    step.  A TiledColumnStMan gets cells only where its rows stay in order."""
    rng = np.random.default_rng(seed)
    t = tables.table(path, tables.maketabdesc([column(manager, dtype)]), nrow=int(rng.integers(0, 4)))
    model = {}
    nrow = t.nrows()
    for step in range(STEPS):
        op = rng.choice(["add", "put", "put", "unset", "flush", "reopen"])
        if op == "add":
            k = int(rng.integers(1, 4))
            t.addrows(k)
            nrow += k
        elif op in ("put", "unset") and nrow:
            if manager == "TiledShapeStMan":
                row = int(rng.integers(0, nrow))
            else:
                first_free = next((r for r in range(nrow) if r not in model), nrow)
                row = int(rng.integers(0, min(first_free + 1, nrow)))
            if op == "put":
                model[row] = cell_value(dtype, step)
                t.putcell("V", row, model[row])
            elif manager == "TiledShapeStMan" or row == max(model, default=-1):
                model.pop(row, None)
                t.putcell("V", row, np.zeros((0,) * NDIM, dtype=DTYPES[dtype][1]))
        elif op == "flush":
            t.flush()
        elif op == "reopen":
            t.close()
            t = tables.table(path)
        check(t, model, nrow, dtype)
    t.close()
    check(tables.table(path, readonly=True), model, nrow, dtype)
    return len(model), nrow


CHILD = """
import json, sys
sys.path.insert(0, sys.argv[1])
import test_tiled_unwritten as m
print(json.dumps(m.random_run(sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5])))
"""


@pytest.mark.parametrize("seed", [0, 1, 2])
@pytest.mark.parametrize("manager, dtype", [("TiledShapeStMan", "double"), ("TiledShapeStMan", "bool"),
                                            ("TiledShapeStMan", "complex"), ("TiledColumnStMan", "double")])
def test_random_edits_match_the_model(tmp_path, seed, manager, dtype):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    here = os.path.dirname(os.path.abspath(__file__))
    done = subprocess.run([sys.executable, "-c", CHILD, here, str(tmp_path / "r.tab"), str(seed), manager, dtype],
                          env=env, capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    cells, nrow = json.loads(done.stdout.splitlines()[-1])
    assert nrow > 0 and 0 < cells <= nrow
