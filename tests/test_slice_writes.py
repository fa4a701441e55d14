"""putcolslice writes a slice into a row's cell: into its written cell when
one is held, else held as the slice itself over the stored cell until the
flush, which writes only the bytes or tiles it covers.  Random sequences of
slice writes, whole-cell puts, reads (cells, cuts, ranges, TaQL), row
removals and additions, flushes and reopens on every manager that keeps
array cells, against a NumPy model, before and after the flush and after
reopening; and large cells written a plane at a time under address-space
limits below the cell."""
import json
import subprocess
import sys

import numpy as np
import pytest

import quorvel
from memory_child import CHILD_PRELUDE
from tiled_cell_tables import make_big_endian, make_tiled_cell_table

tables, images = quorvel.tables, quorvel.images

SHAPE = (6, 5, 4)  # a cell, NumPy order
NROW = 7
VALUE_TYPES = {np.float64: "double", np.bool_: "boolean", np.complex64: "complex", np.int32: "int",
               np.float32: "float"}
# The managers of array cells; "varshape" is a StandardStMan column without a
# fixed shape, whose cells take the general way.
MANAGERS = ["StandardStMan", "Direct", "TiledShapeStMan", "TiledColumnStMan", "TiledCellStMan", "varshape"]


def random_cells(rng, dtype, shape):
    if dtype is np.bool_:
        return rng.random(shape) < 0.5
    values = rng.integers(-1000, 1000, size=shape)
    if dtype is np.complex64:
        return (values + 1j * rng.integers(-1000, 1000, size=shape)).astype(dtype)
    return values.astype(dtype)


def make(path, manager, dtype, cells):
    if manager == "TiledCellStMan":
        make_tiled_cell_table(path, cells, tile=[3, 2, 4])
        return
    if manager == "varshape":
        column = tables.makearrcoldesc("A", dtype(0), ndim=len(SHAPE), valuetype=VALUE_TYPES[dtype])
    else:
        direct = manager == "Direct"
        column = tables.makearrcoldesc("A", dtype(0), shape=list(SHAPE), valuetype=VALUE_TYPES[dtype],
                                       options=1 if direct else 0,
                                       datamanagertype="StandardStMan" if direct else manager,
                                       datamanagergroup="G")
    t = tables.table(path, tables.maketabdesc([column]), nrow=len(cells))
    t.putcol("A", cells)
    t.close()


def random_slice(rng):
    """blc, trc and the value's per-row shape of a random slice inside a
    cell; -1 in blc is the axis's start, -1 in trc as far as the value
    reaches."""
    blc, trc, value_shape = [], [], []
    for n in SHAPE:
        b = int(rng.integers(0, n))
        e = int(rng.integers(b, n))
        blc.append(-1 if b == 0 and rng.random() < 0.3 else b)
        trc.append(-1 if rng.random() < 0.3 else e)
        value_shape.append(e - b + 1)
    return blc, trc, value_shape


def thin_slice(rng):
    """blc, trc and the value's per-row shape of a slice along one axis of a
    cell at one position of the others: a small part of the cell, which the
    writer holds as the slice until the flush."""
    axis = int(rng.integers(0, len(SHAPE)))
    blc, trc, value_shape = [], [], []
    for k, n in enumerate(SHAPE):
        b = int(rng.integers(0, n))
        e = int(rng.integers(b, n)) if k == axis else b
        blc.append(b)
        trc.append(e)
        value_shape.append(e - b + 1)
    return blc, trc, value_shape


def write_slice(t, model, rng, dtype, blc, trc, value_shape, start, rows):
    """A random value for rows start.. written at blc..trc by putcolslice,
    and into the model."""
    value = random_cells(rng, dtype, [rows] + value_shape)
    t.putcolslice("A", value, blc, trc, start, rows)
    index = tuple(slice(max(b, 0), max(b, 0) + n) for b, n in zip(blc, value_shape))
    model[(slice(start, start + rows),) + index] = value


def put_random_cell(t, model, rng, dtype):
    """A random cell put whole into a random row, and into the model."""
    row = int(rng.integers(0, len(model)))
    model[row] = random_cells(rng, dtype, SHAPE)
    t.putcell("A", row, model[row])


def remove_random_rows(t, model, rng, most):
    """1 to `most` - 1 random rows removed; the model without them."""
    nrow = len(model)
    gone = sorted(set(int(r) for r in rng.integers(0, nrow, size=int(rng.integers(1, most)))))
    t.removerows(gone)
    return np.delete(model, gone, axis=0)


def add_random_rows(t, model, rng, dtype, most):
    """1 to `most` - 1 rows added and put whole; the model with them."""
    nrow = len(model)
    n = int(rng.integers(1, most))
    t.addrows(n)
    cells = random_cells(rng, dtype, (n,) + SHAPE)
    t.putcol("A", cells, nrow, n)
    return np.concatenate([model, cells])


def check_all(t, model):
    got = t.getcol("A")
    np.testing.assert_array_equal(got, model)


@pytest.mark.parametrize("manager", MANAGERS)
@pytest.mark.parametrize("dtype", [np.float64, np.bool_, np.complex64, np.int32])
def test_random_slice_writes_match_numpy(tmp_path, manager, dtype):
    rng = np.random.default_rng(sum(map(ord, manager)) + dtype(0).itemsize)
    model = random_cells(rng, dtype, (NROW,) + SHAPE)
    path = str(tmp_path / "t")
    make(path, manager, dtype, model)
    t = tables.table(path, readonly=False)
    for step in range(60):
        action = rng.random()
        if action < 0.6:
            blc, trc, value_shape = random_slice(rng)
            start = int(rng.integers(0, NROW))
            rows = int(rng.integers(1, NROW - start + 1))
            write_slice(t, model, rng, dtype, blc, trc, value_shape, start, rows)
        elif action < 0.7:
            put_random_cell(t, model, rng, dtype)
        elif action < 0.85:
            row = int(rng.integers(0, NROW))
            # A read keeps the written cells it took; the next write leaves them be.
            held = t.getcell("A", row)
            np.testing.assert_array_equal(held, model[row])
        elif action < 0.95:
            check_all(t, model)
        else:
            t.flush()
    check_all(t, model)
    t.flush()
    check_all(t, model)
    t.close()
    t = tables.table(path)
    check_all(t, model)
    t.close()


def model_read(t, model, rng, dtype):
    """One random read of the handle checked against the model: a cell, a
    cut of one, a range of whole cells, a cut of a stepped range, or a TaQL
    query of the column."""
    nrow = len(model)
    kind = rng.integers(0, 5)
    if kind == 0:
        row = int(rng.integers(0, nrow))
        np.testing.assert_array_equal(t.getcell("A", row), model[row])
    elif kind == 1:
        row = int(rng.integers(0, nrow))
        blc, trc, shape = random_slice(rng)
        index = tuple(slice(max(b, 0), max(b, 0) + n) for b, n in zip(blc, shape))
        blc, trc = [max(b, 0) for b in blc], [max(b, 0) + n - 1 for b, n in zip(blc, shape)]
        np.testing.assert_array_equal(t.getcellslice("A", row, blc, trc), model[row][index])
    elif kind == 2:
        start = int(rng.integers(0, nrow))
        n = int(rng.integers(1, nrow - start + 1))
        np.testing.assert_array_equal(t.getcol("A", start, n), model[start:start + n])
    elif kind == 3:
        start = int(rng.integers(0, nrow))
        step = int(rng.integers(1, 3))
        blc, _, shape = random_slice(rng)
        index = tuple(slice(max(b, 0), max(b, 0) + n) for b, n in zip(blc, shape))
        blc, trc = [max(b, 0) for b in blc], [max(b, 0) + n - 1 for b, n in zip(blc, shape)]
        got = t.getcolslice("A", blc, trc, startrow=start, rowincr=step)
        np.testing.assert_array_equal(got, model[start::step][(slice(None),) + index])
    else:
        # A query reads the table as the handle's changes leave it.
        got = tables.taql("SELECT A FROM $1", tables=[t]).getcol("A")
        np.testing.assert_array_equal(got, model)


@pytest.mark.parametrize("manager,seed,endian",
                         [(m, seed, "little") for m in MANAGERS for seed in (1, 2, 3)] +
                         [(m, 4, "big") for m in ("TiledShapeStMan", "TiledColumnStMan")])
def test_random_interleavings_of_slices_rows_and_flushes(tmp_path, manager, seed, endian):
    dtype = [np.float64, np.int32, np.complex64, np.complex64][seed - 1]
    rng = np.random.default_rng(seed * 101 + sum(map(ord, manager)))
    model = random_cells(rng, dtype, (NROW,) + SHAPE)
    path = str(tmp_path / "t")
    make(path, manager, dtype, model)
    if endian == "big":
        # Made big-endian by hand, so that the slices are swapped as they
        # are written.
        make_big_endian(path, dtype)
        with tables.table(path) as t:
            np.testing.assert_array_equal(t.getcol("A"), model)
    # A table of TiledCellStMan cells is patched, never written anew, as a
    # change of its rows would need; a big-endian one keeps its rows, so
    # that no rewrite turns it into the host's order.
    rows_change = manager != "TiledCellStMan" and endian == "little"
    t = tables.table(path, readonly=False)
    for step in range(80):
        action = rng.random()
        nrow = len(model)
        if action < 0.4 and nrow > 0:
            blc, trc, value_shape = thin_slice(rng) if rng.random() < 0.6 else random_slice(rng)
            start = int(rng.integers(0, nrow))
            rows = int(rng.integers(1, min(3, nrow - start) + 1))
            write_slice(t, model, rng, dtype, blc, trc, value_shape, start, rows)
        elif action < 0.5 and nrow > 0:
            put_random_cell(t, model, rng, dtype)
        elif action < 0.7 and nrow > 0:
            model_read(t, model, rng, dtype)
        elif action < 0.78 and nrow > 1 and rows_change:
            model = remove_random_rows(t, model, rng, 3)
        elif action < 0.86 and nrow < 12 and rows_change:
            model = add_random_rows(t, model, rng, dtype, 3)
        elif action < 0.95:
            t.flush()
        else:
            t.close()
            t = tables.table(path, readonly=False)
    check_all(t, model)
    t.close()
    t = tables.table(path)
    check_all(t, model)
    t.close()


def test_slice_writes_of_two_handles_build_on_each_other(tmp_path):
    path = str(tmp_path / "t")
    model = random_cells(np.random.default_rng(5), np.float64, (NROW,) + SHAPE)
    make(path, "TiledShapeStMan", np.float64, model)
    a = tables.table(path, readonly=False)
    b = tables.table(path, readonly=False)
    a.putcolslice("A", np.full((2, 1, 5, 4), 7.0), [1, 0, 0], [1, 4, 3], 2, 2)
    b.putcolslice("A", np.full((3, 6, 5, 1), -2.0), [0, 0, 3], [5, 4, 3], 1, 3)
    model[2:4, 1] = 7.0
    model[1:4, :, :, 3] = -2.0
    check_all(a, model)
    b.flush()
    a.close()
    b.close()
    check_all(tables.table(path), model)


CHILD = CHILD_PRELUDE + r"""
path, column, plane, room = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
dims = json.loads(sys.argv[5])
t = tables.table(path, readonly=False)
value = np.arange(np.prod(dims[1:]), dtype=np.float32).reshape([1, 1] + dims[1:]) + plane
base = status("VmHWM:")
limit_room(room)
t.putcolslice(column, value, [plane, 0, 0], [plane, dims[1] - 1, dims[2] - 1])
put = status("VmHWM:") - base
t.flush()
t.close()
print(json.dumps({"put": put, "flush": status("VmHWM:") - base}))
"""


def make_large_cell(path, made, model):
    """A table of one cell holding `model` as users make one: an image's
    (tiled) or a StandardStMan column of CREATE TABLE.  Its column name."""
    if made == "image":
        img = images.image(path, shape=list(model.shape))
        img.putdata(model)
        del img
        return "map"
    shape = model.shape
    tables.taql(f"CREATE TABLE {path} [A float [NDIM=3, SHAPE=[{shape[0]}, {shape[1]}, {shape[2]}]]] LIMIT 1")
    t = tables.table(path, readonly=False)
    t.putcell("A", 0, model)
    t.close()
    return "A"


def run_child(path, column, plane, room, shape):
    done = subprocess.run([sys.executable, "-c", CHILD, path, column, str(plane), str(room), json.dumps(shape)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


# The address space a child may map beyond what it maps when it starts the
# write, as a share of the cell: the cell read as a value beside the cell
# stored from it was refused under these; a StandardStMan flush maps the
# array file as it patches it, beside the written cell, either way.
@pytest.mark.parametrize("made,room", [("image", 0.75), ("StandardStMan", 1.1)])
def test_a_plane_of_a_large_cell_under_a_limit_below_twice_the_cell(tmp_path, made, room):
    shape = (24, 1024, 1024)  # 96 MiB of float32
    cell_bytes = 4 * int(np.prod(shape))
    rng = np.random.default_rng(11)
    model = rng.standard_normal(shape).astype(np.float32)
    path = str(tmp_path / "t")
    column = make_large_cell(path, made, model)
    plane = 17
    grown = run_child(path, column, plane, int(room * cell_bytes), list(shape))
    # The cell once, the plane and a part of the file read at a time: the
    # cell read as a value beside the cell stored from it held it twice.
    assert grown["flush"] < cell_bytes + 40 * 2**20, grown
    model[plane] = np.arange(shape[1] * shape[2], dtype=np.float32).reshape(shape[1:]) + plane
    t = tables.table(path)
    np.testing.assert_array_equal(t.getcell(column, 0), model)
    t.close()


FAR_CHILD = CHILD_PRELUDE + r"""
path, column, first, planes, room = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
t = tables.table(path, readonly=False)
value = np.arange(planes * 1024 * 1024, dtype=np.float32).reshape(1, planes, 1024, 1024) - 7.0
base = status("VmHWM:")
limit_room(room)
t.putcolslice(column, value, [first, 0, 0], [first + planes - 1, 1023, 1023])
put = status("VmHWM:") - base
t.flush()
t.close()
print(json.dumps({"put": put, "flush": status("VmHWM:") - base}))
"""


# A slice is held as itself and the flush writes the bytes or tiles it
# covers: under an address-space limit of 0.6x the cell (the whole cell read
# and stored again needed more than 1x), slices of 2 to 6 planes are
# stored, growing by the slice and the flush's fixed buffer.
@pytest.mark.parametrize("made", ["image", "StandardStMan"])
def test_slices_of_a_cell_far_larger_than_the_room_under_a_limit(tmp_path, made):
    shape = (24, 1024, 1024)  # 96 MiB of float32
    cell_bytes = 4 * int(np.prod(shape))
    model = np.random.default_rng(3).standard_normal(shape).astype(np.float32)
    path = str(tmp_path / "t")
    column = make_large_cell(path, made, model)
    for first, planes in [(5, 2), (20, 3), (8, 6)]:
        slice_bytes = planes * 4 * 2**20
        done = subprocess.run([sys.executable, "-c", FAR_CHILD, path, column, str(first), str(planes),
                               str(cell_bytes * 3 // 5)], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr[-3000:]
        grown = json.loads(done.stdout)
        # The slice, and for StandardStMan the 4 MiB buffer the array file's
        # records are written through.
        assert grown["flush"] < 1.2 * slice_bytes + 6 * 2**20, grown
        model[first:first + planes] = np.arange(planes * 2**20, dtype=np.float32).reshape(planes, 1024, 1024) - 7.0
    t = tables.table(path)
    np.testing.assert_array_equal(t.getcell(column, 0), model)
    t.close()


PUTCELL_CHILD = CHILD_PRELUDE + r"""
path, n, room = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
cells = [np.full((512, 512), float(k)) for k in range(n)]
t = tables.table(path, readonly=False)
base = status("VmHWM:")
limit_room(room)
for k, cell in enumerate(cells):
    t.putcell("A", k, cell)
put = status("VmHWM:") - base
t.flush()
t.close()
print(json.dumps({"put": put, "flush": status("VmHWM:") - base}))
"""


@pytest.mark.parametrize("manager", ["StandardStMan", "TiledShapeStMan"])
def test_putcell_holds_each_cell_once(tmp_path, manager):
    n, cell_bytes = 48, 512 * 512 * 8  # 96 MiB of 2 MiB cells, put in row order
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makearrcoldesc("A", 0.0, shape=[512, 512], datamanagertype=manager)])
    tables.table(path, desc, nrow=n).close()
    done = subprocess.run([sys.executable, "-c", PUTCELL_CHILD, path, str(n), str(int(1.4 * n * cell_bytes))],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    grown = json.loads(done.stdout)
    # A growing block of the cells moved as it grew held them about twice.
    assert grown["put"] < 1.1 * n * cell_bytes + 16 * 2**20, grown
    got = tables.table(path).getcol("A")
    np.testing.assert_array_equal(got, np.arange(n, dtype=float)[:, None, None] * np.ones((1, 512, 512)))
