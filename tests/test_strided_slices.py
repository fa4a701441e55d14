"""Slices with steps on every axis (getcolslice over row ranges,
getcellslice, getcolslicenp into a caller's buffer) of random cells in
every storage manager that holds arrays, with fixed shapes and with cells
of differing shapes, on read-only and on writable handles (stored cells
and buffered ones), against NumPy's slicing of the cells read whole.  The
IncrementalStMan holds scalars only: a slice of its cells is the cell."""

import numpy as np
import pytest

import quorvel
from test_read_paths import cut_cells_into_tiles
from tiled_cell_tables import make_big_endian, make_tiled_cell_table

tables = quorvel.tables

MANAGERS = {
    "StandardStMan indirect": {},
    "StandardStMan direct": {"options": 5},
    "TiledShapeStMan": {"datamanagertype": "TiledShapeStMan", "datamanagergroup": "G"},
    "TiledColumnStMan": {"datamanagertype": "TiledColumnStMan", "datamanagergroup": "G"},
}
TYPES = {
    "double": (0.0, "", np.float64),
    "complex": (0j, "complex", np.complex64),
    "bool": (False, "", np.bool_),
    "short": (0, "short", np.int16),
}
SHAPE = (3, 7, 10)  # NumPy order, as getcell gives a cell
NROW = 10
# A step on one axis at a time, then on all of them, over whole cells.
AXIS_STEPS = [(2, 1, 1), (1, 3, 1), (1, 1, 2), (1, 1, 4), (2, 2, 3)]


def random_cells(rng, dtype, shape):
    values = rng.integers(-500, 500, shape)
    if dtype == np.bool_:
        return values % 3 == 0
    if dtype == np.complex64:
        return (values + 1j * rng.integers(-9, 9, shape)).astype(dtype)
    return values.astype(dtype)


def cut_of(blc, trc, inc):
    return tuple(slice(b, e + 1, s) for b, e, s in zip(blc, trc, inc))


def slices_within(rng, shape, count):
    """The steps of AXIS_STEPS over the whole shape, then `count` random
    corners with random steps of 1 to 4 on every axis."""
    last = [n - 1 for n in shape]
    for inc in AXIS_STEPS:
        yield [0] * len(shape), last, list(inc)
    for _ in range(count):
        blc = [int(rng.integers(0, n)) for n in shape]
        trc = [int(rng.integers(b, n)) for b, n in zip(blc, shape)]
        yield blc, trc, [int(rng.integers(1, 5)) for _ in shape]


def check_slices(rng, t, cells, count=25):
    """getcolslice of random row ranges, getcolslicenp of the same and
    getcellslice of random rows against `cells` (one NumPy array per row)."""
    nrow = len(cells)
    for blc, trc, inc in slices_within(rng, np.min([c.shape for c in cells], axis=0), count):
        start = int(rng.integers(0, nrow))
        n = int(rng.integers(1, nrow - start + 1))
        cut = cut_of(blc, trc, inc)
        want = np.stack([cell[cut] for cell in cells[start:start + n]])
        got = t.getcolslice("A", blc, trc, inc, start, n)
        assert got.dtype == want.dtype and got.shape == want.shape, (blc, trc, inc, start, n)
        assert np.array_equal(got, want), (blc, trc, inc, start, n)
        buf = np.empty(want.shape, want.dtype)
        t.getcolslicenp("A", buf, blc, trc, inc, start, n)
        assert np.array_equal(buf, want), (blc, trc, inc, start, n)
        row = int(rng.integers(0, nrow))
        got = t.getcellslice("A", row, blc, trc)
        assert np.array_equal(got, cells[row][cut_of(blc, trc, [1] * len(blc))]), (row, blc, trc)


def make(path, coldesc, put):
    desc = tables.maketabdesc([coldesc])
    with tables.table(path, desc, nrow=NROW, _dminfo=tables.makedminfo(desc)) as w:
        put(w)


def check_handles(rng, path, cells, dtype):
    """A read-only handle; a writable one, before and after two rows are put
    and left buffered; a read-only one after the flush."""
    check_slices(rng, tables.table(path, readonly=True), cells)
    w = tables.table(path, readonly=False)
    check_slices(rng, w, cells, count=8)
    for row in (1, NROW - 2):
        cells[row] = random_cells(rng, dtype, cells[row].shape)
        w.putcell("A", row, cells[row])
    check_slices(rng, w, cells)
    w.close()
    check_slices(rng, tables.table(path, readonly=True), cells, count=8)


@pytest.mark.parametrize("type_", TYPES)
@pytest.mark.parametrize("manager", MANAGERS)
def test_random_strided_slices_of_fixed_shape_cells(tmp_path, manager, type_):
    value, valuetype, dtype = TYPES[type_]
    rng = np.random.default_rng([len(manager), len(type_)])
    path = str(tmp_path / "t")
    put = random_cells(rng, dtype, (NROW, *SHAPE))
    make(path, tables.makearrcoldesc("A", value, shape=list(SHAPE), valuetype=valuetype, **MANAGERS[manager]),
         lambda w: w.putcol("A", put))
    t = tables.table(path, readonly=True)
    assert t.getdminfo()["*1"]["TYPE"] == MANAGERS[manager].get("datamanagertype", "StandardStMan")
    model = t.getcol("A")
    assert model.dtype == dtype and np.array_equal(model, put)
    check_handles(rng, path, list(model), dtype)


@pytest.mark.parametrize("type_", TYPES)
def test_random_strided_slices_of_cells_of_differing_shapes(tmp_path, type_):
    value, valuetype, dtype = TYPES[type_]
    rng = np.random.default_rng(len(type_))
    path = str(tmp_path / "v")
    shapes = [tuple(int(n) for n in rng.integers(3, 9, 3)) for _ in range(NROW)]
    put = [random_cells(rng, dtype, shape) for shape in shapes]

    def put_cells(w):
        for row, cell in enumerate(put):
            w.putcell("A", row, cell)

    make(path, tables.makearrcoldesc("A", value, ndim=3, valuetype=valuetype), put_cells)
    t = tables.table(path, readonly=True)
    model = [t.getcell("A", row) for row in range(NROW)]
    assert all(np.array_equal(got, cell) for got, cell in zip(model, put))
    check_handles(rng, path, model, dtype)


def test_random_slices_of_a_tiled_column_without_a_fixed_shape(tmp_path):
    rng = np.random.default_rng(5)
    path = str(tmp_path / "t")
    put = random_cells(rng, np.float64, (NROW, *SHAPE))
    make(path, tables.makearrcoldesc("A", 0.0, ndim=3, **MANAGERS["TiledShapeStMan"]), lambda w: w.putcol("A", put))
    model = list(tables.table(path, readonly=True).getcol("A"))
    assert np.array_equal(model, put)
    check_handles(rng, path, model, np.float64)


# Cells cut over several tiles (tile shapes smaller than the cell, in NumPy
# order), each piece of a tile read for the elements of the step it holds.
@pytest.mark.parametrize("tile", [(2, 3, 4), (1, 7, 3), (3, 2, 7)], ids=str)
@pytest.mark.parametrize("type_", ["double", "bool"])
def test_random_strided_slices_of_cells_cut_over_tiles(tmp_path, tile, type_):
    value, valuetype, dtype = TYPES[type_]
    rng = np.random.default_rng(sum(tile))
    path = str(tmp_path / "t")
    put = random_cells(rng, dtype, (NROW, *SHAPE))
    make(path, tables.makearrcoldesc("A", value, shape=list(SHAPE), valuetype=valuetype,
                                     **MANAGERS["TiledShapeStMan"]), lambda w: w.putcol("A", put))
    cut_cells_into_tiles(path, put, tile)
    t = tables.table(path, readonly=True)
    assert t.getdminfo()["*1"]["SPEC"]["HYPERCUBES"]["*2"]["TileShape"] == [*tile[::-1], 1]
    model = t.getcol("A")
    assert np.array_equal(model, put)
    check_slices(rng, t, list(model))
    check_slices(rng, tables.table(path, readonly=False), list(model), count=10)


@pytest.mark.parametrize("tile", [SHAPE, (2, 3, 4), (3, 7, 3)], ids=str)
@pytest.mark.parametrize("type_", ["double", "bool"])
def test_random_strided_slices_of_a_hand_built_tiled_cell_column(tmp_path, tile, type_):
    dtype = TYPES[type_][2]
    rng = np.random.default_rng([sum(tile), len(type_)])
    path = str(tmp_path / "c")
    put = random_cells(rng, dtype, (NROW, *SHAPE))
    make_tiled_cell_table(path, put, tile)
    t = tables.table(path, readonly=True)
    spec = t.getdminfo()["*1"]
    assert spec["TYPE"] == "TiledCellStMan"
    model = t.getcol("A")
    assert model.dtype == dtype and np.array_equal(model, put)
    assert all(np.array_equal(t.getcell("A", row), put[row]) for row in range(NROW))
    check_slices(rng, t, list(model))


def test_slices_of_incremental_scalars_are_the_cells(tmp_path):
    rng = np.random.default_rng(9)
    path = str(tmp_path / "i")
    put = np.repeat(rng.standard_normal(4), 3)[:NROW]  # runs of equal values, as the manager keeps them
    make(path, tables.makescacoldesc("A", 0.0, datamanagertype="IncrementalStMan", datamanagergroup="I"),
         lambda w: w.putcol("A", put))
    t = tables.table(path, readonly=True)
    assert t.getdminfo()["*1"]["TYPE"] == "IncrementalStMan"
    model = t.getcol("A")
    assert np.array_equal(model, put)
    for _ in range(20):
        start = int(rng.integers(0, NROW))
        n = int(rng.integers(0, NROW - start + 1))
        blc, trc, inc = [int(rng.integers(0, 3))], [int(rng.integers(3, 6))], [int(rng.integers(1, 4))]
        assert np.array_equal(t.getcolslice("A", blc, trc, inc, start, n), model[start:start + n])
        buf = np.empty(n)
        t.getcolslicenp("A", buf, blc, trc, inc, start, n)
        assert np.array_equal(buf, model[start:start + n])
        assert t.getcellslice("A", start % NROW, blc, trc) == model[start % NROW]


# A table made big-endian by hand (make_big_endian).
@pytest.mark.parametrize("dtype, value, valuetype", [(np.float32, 0.0, "float"), (np.complex128, 0j, "dcomplex"),
                                                     (np.int16, 0, "short")])
def test_random_strided_slices_of_a_big_endian_table(tmp_path, dtype, value, valuetype):
    rng = np.random.default_rng(np.dtype(dtype).itemsize)
    path = str(tmp_path / "b")
    put = random_cells(rng, dtype, (NROW, *SHAPE))
    make(path, tables.makearrcoldesc("A", value, shape=list(SHAPE), valuetype=valuetype,
                                     **MANAGERS["TiledShapeStMan"]), lambda w: w.putcol("A", put))
    make_big_endian(path, dtype)
    t = tables.table(path, readonly=True)
    model = t.getcol("A")
    assert model.dtype == dtype and np.array_equal(model, put)
    check_slices(rng, t, list(model))
