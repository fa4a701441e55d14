"""Buffered cells held by column: ranges put over single cells and the
reverse, dtype conversions, rows added and removed with cells buffered, the
flush of runs and scattered cells, and the writable read that lays buffered
cells over the stored ones; every result checked against a NumPy model,
before the flush (writable handle) and after it (read-only handle)."""
import os
import re
import subprocess
import sys

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
ROWS = 40

COLUMNS = {
    "double": (tables.makescacoldesc("C", 0.0), (), np.float64),
    "int": (tables.makescacoldesc("C", 0), (), np.int32),
    "bool": (tables.makescacoldesc("C", False), (), np.bool_),
    "array": (tables.makearrcoldesc("C", 0.0, shape=[2, 3]), (2, 3), np.float64),
    "tiled complex": (tables.makearrcoldesc("C", 0j, shape=[2, 4], valuetype="complex",
                                            datamanagertype="TiledShapeStMan", datamanagergroup="T"),
                      (2, 4), np.complex64),
    "tiled bool": (tables.makearrcoldesc("C", False, shape=[3, 2], datamanagertype="TiledShapeStMan",
                                         datamanagergroup="T"), (3, 2), np.bool_),
}


def values(kind, rows, seed):
    _, shape, dtype = COLUMNS[kind]
    r = np.random.default_rng(seed)
    if dtype == np.bool_:
        return r.random((rows,) + shape) < 0.5
    v = r.integers(-1000, 1000, (rows,) + shape)
    return (v + 1j * v).astype(dtype) if np.issubdtype(dtype, np.complexfloating) else v.astype(dtype)


def one(v):
    """A cell for putcell: NumPy scalars as Python numbers."""
    return v.item() if np.ndim(v) == 0 else v


@pytest.fixture(params=list(COLUMNS))
def case(request, tmp_path):
    kind = request.param
    path = str(tmp_path / "t")
    w = tables.table(path, tables.maketabdesc([COLUMNS[kind][0]]), nrow=ROWS)
    model = values(kind, ROWS, 1)
    w.putcol("C", model)
    w.flush()
    return kind, path, w, model.copy()


def check(path, w, model):
    got = w.getcol("C")
    assert got.dtype == model.dtype
    np.testing.assert_array_equal(got, model)
    # Every third row from row 1: the overlay with a step.
    np.testing.assert_array_equal(w.getcol("C", 1, -1, 3), model[1::3])
    np.testing.assert_array_equal(w.getcol("C", 7, min(5, len(model) - 7)), model[7:12])
    for row in (0, 5, len(model) - 1):
        np.testing.assert_array_equal(w.getcell("C", row), model[row])
    w.flush()
    np.testing.assert_array_equal(w.getcol("C"), model)
    np.testing.assert_array_equal(tables.table(path, readonly=True).getcol("C"), model)


def test_range_over_single_cells_and_single_cells_over_ranges(case):
    kind, path, w, model = case
    cells = values(kind, 6, 2)
    for k, row in enumerate([3, 7, 12, 13, 30, 8]):
        w.putcell("C", row, one(cells[k]))
        model[row] = cells[k]
    block = values(kind, 6, 3)
    w.putcol("C", block, startrow=5, nrow=6)  # over rows 7 and 8, beside 12 and 13
    model[5:11] = block
    again = values(kind, 3, 4)
    for k, row in enumerate([6, 11, 5]):  # inside the run, after it, its first row
        w.putcell("C", row, one(again[k]))
        model[row] = again[k]
    check(path, w, model)


def test_putcell_putcol_putcell_on_the_same_rows(case):
    kind, path, w, model = case
    a, b, c = values(kind, 10, 5), values(kind, 10, 6), values(kind, 10, 7)
    for row in range(20, 30):
        w.putcell("C", row, one(a[row - 20]))
    w.putcol("C", b, startrow=20, nrow=10)
    for row in (29, 20, 25):
        w.putcell("C", row, one(c[row - 20]))
    model[20:30] = b
    model[[29, 20, 25]] = c[[9, 0, 5]]
    check(path, w, model)


def test_rows_appended_then_written(case):
    kind, path, w, model = case
    w.addrows(10)
    new = values(kind, 8, 8)
    w.putcol("C", new, startrow=ROWS + 1, nrow=8)
    default = np.zeros((10,) + model.shape[1:], model.dtype)
    model = np.concatenate([model, default])
    model[ROWS + 1:ROWS + 9] = new
    check(path, w, model)


def test_removed_and_added_rows_move_buffered_runs(case):
    kind, path, w, model = case
    block = values(kind, 15, 9)
    w.putcol("C", block, startrow=10, nrow=15)
    model[10:25] = block
    w.putcell("C", 33, one(block[0]))
    model[33] = block[0]
    gone = [2, 11, 12, 30]
    w.removerows(gone)
    model = np.delete(model, gone, axis=0)
    w.addrows(3)
    model = np.concatenate([model, np.zeros((3,) + model.shape[1:], model.dtype)])
    w.putcell("C", len(model) - 1, one(block[1]))
    model[-1] = block[1]
    check(path, w, model)


@pytest.mark.parametrize("kind,given,stored", [
    ("double", np.arange(-3, 5, dtype=np.int64), np.arange(-3, 5, dtype=np.float64)),
    ("int", np.array([1.9, -2.7, 3.0, 1e3]), np.array([1, -2, 3, 1000], np.int32)),
    ("array", np.arange(24, dtype=np.float32).reshape(4, 2, 3), np.arange(24.0).reshape(4, 2, 3)),
    ("tiled complex", np.arange(16, dtype=np.complex128).reshape(2, 2, 4) * (1 + 1j),
     (np.arange(16, dtype=np.complex64) * (1 + 1j)).reshape(2, 2, 4)),
])
def test_putcol_converts_the_dtype(tmp_path, kind, given, stored):
    path = str(tmp_path / "t")
    w = tables.table(path, tables.maketabdesc([COLUMNS[kind][0]]), nrow=ROWS)
    model = np.zeros((ROWS,) + COLUMNS[kind][1], COLUMNS[kind][2])
    w.putcol("C", given, startrow=3)
    model[3:3 + len(stored)] = stored
    check(path, w, model)


@pytest.mark.parametrize("start,message", [
    (ROWS - 2, f"row {ROWS} is out of range (table has {ROWS} rows)"),
    (ROWS + 5, f"row {ROWS + 5} is out of range (table has {ROWS} rows)"),
])
def test_putcol_past_the_end_stores_nothing(case, start, message):
    kind, path, w, model = case
    block = values(kind, 4, 11)
    with pytest.raises(RuntimeError, match=re.escape(message)):
        w.putcol("C", block, startrow=start)
    check(path, w, model)


@pytest.mark.parametrize("given", [np.array([0, 1], np.uint8), np.array([0.0, 1.0])])
def test_numbers_are_no_bools(tmp_path, given):
    path = str(tmp_path / "t")
    w = tables.table(path, tables.maketabdesc([COLUMNS["bool"][0]]), nrow=ROWS)
    with pytest.raises(TypeError, match=r"^column C: row 3: cannot store the number 0(\.0)? in a Bool column$"):
        w.putcol("C", given, startrow=3)
    check(path, w, np.zeros((ROWS,) + COLUMNS["bool"][1], COLUMNS["bool"][2]))


def test_fixed_shape_refused_by_the_columnar_put(tmp_path):
    path = str(tmp_path / "t")
    w = tables.table(path, tables.maketabdesc([COLUMNS["array"][0]]), nrow=4)
    with pytest.raises(ValueError, match=r"^column C: row 0: cannot store a cell of shape \[3, 2\] in a column of "
                                         r"fixed shape \[2, 3\]$"):
        w.putcol("C", np.zeros((4, 3, 2)))
    np.testing.assert_array_equal(w.getcol("C"), np.zeros((4, 2, 3)))


def test_small_patch_is_written_in_place_and_a_whole_column_replaces_the_file(tmp_path):
    path = str(tmp_path / "t")
    rows = 200_000
    w = tables.table(path, tables.maketabdesc([tables.makescacoldesc("D", 0.0)]), nrow=rows)
    model = np.arange(rows, dtype=np.float64)
    w.putcol("D", model)
    w.flush()
    data = os.path.join(path, "table.f0")
    inode = os.stat(data).st_ino
    for row in (0, 77_777, rows - 1):
        w.putcell("D", row, -float(row) - 1)
        model[row] = -float(row) - 1
    w.flush()
    assert os.stat(data).st_ino == inode
    np.testing.assert_array_equal(tables.table(path, readonly=True).getcol("D"), model)
    model = model[::-1].copy()
    w.putcol("D", model)
    w.flush()
    assert os.stat(data).st_ino != inode
    np.testing.assert_array_equal(tables.table(path, readonly=True).getcol("D"), model)


def test_store_reloaded_after_another_process_appended(tmp_path):
    path = str(tmp_path / "t")
    w = tables.table(path, tables.maketabdesc([COLUMNS["array"][0]]), nrow=6)
    model = values("array", 6, 12)
    w.putcol("C", model)
    w.flush()
    more = values("array", 4, 13)
    np.save(str(tmp_path / "more.npy"), more)
    script = ("import sys, numpy as np, quorvel\n"
              "t = quorvel.tables.table(sys.argv[1], readonly=False)\n"
              "t.addrows(4)\n"
              "t.putcol('C', np.load(sys.argv[2]), startrow=6)\n"
              "t.flush()\n")
    subprocess.run([sys.executable, "-c", script, path, str(tmp_path / "more.npy")], check=True, timeout=60)
    model = np.concatenate([model, more])
    again = tables.table(path, readonly=False)  # reloads the shared store from disk
    np.testing.assert_array_equal(again.getcol("C"), model)
    again.removerows([0])
    model = model[1:]
    check(path, again, model)


def test_tiled_patch_of_most_of_the_file_streams_runs_between_kept_bytes(tmp_path):
    # 64 bytes a cell: a tile file of 2.5 MB, replaced when half of it changes;
    # the range is written straight from the put array, the scattered cells
    # and the rows left alone around it go through the copied chunks.
    path = str(tmp_path / "t")
    rows = 40_000
    w = tables.table(path, tables.maketabdesc([COLUMNS["tiled complex"][0]]), nrow=rows)
    model = values("tiled complex", rows, 5)
    w.putcol("C", model)
    w.flush()
    data = os.path.join(path, "table.f0_TSM1")
    inode = os.stat(data).st_ino
    new = values("tiled complex", rows, 6)
    w.putcol("C", new[1_000:31_000], 1_000)
    model[1_000:31_000] = new[1_000:31_000]
    for row in (5, 500, 35_000, rows - 1):
        w.putcell("C", row, new[row])
        model[row] = new[row]
    w.flush()
    assert os.stat(data).st_ino != inode
    np.testing.assert_array_equal(tables.table(path, readonly=True).getcol("C"), model)
