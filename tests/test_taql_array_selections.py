"""SELECT results of Bool and Complex array columns, the columns users select
most from a MeasurementSet: fixed shapes (declared on the column or
Direct), shapes held per cell, cells never written, on StandardStMan,
TiledShapeStMan and TiledColumnStMan.  Random statements (WHERE masks dense,
sparse and strided, runs of consecutive rows, ORDERBY with ties ascending
and descending, LIMIT/OFFSET, empty results) are checked cell by cell
against NumPy's mask, stable argsort and take on the cells the table was
given."""
import os
import struct

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
taql = tables.taql

NROW = 1500

# (column, valuetype, cell shape or None for a shape per cell, ndim, manager keywords)
ARRAYS = [
    ("CS", "complex", (4, 3), 2, {}),                                  # shape declared, array file
    ("CD", "complex", (2,), 1, {"options": 5}),                         # Direct
    ("BS", "bool", (5, 2), 2, {}),
    ("BD", "bool", (9,), 1, {"options": 5}),
    ("CV", "complex", None, 2, {}),                                     # a shape per cell
    ("BV", "bool", None, 1, {}),
    ("CT", "complex", (6, 4), 2, {"datamanagertype": "TiledShapeStMan", "datamanagergroup": "TS"}),
    ("BT", "bool", (8,), 1, {"datamanagertype": "TiledColumnStMan", "datamanagergroup": "TC"}),
    ("BU", "bool", (3, 4), 2, {"datamanagertype": "TiledShapeStMan", "datamanagergroup": "TB"}),
    ("CU", "complex", None, 1, {"datamanagertype": "TiledShapeStMan", "datamanagergroup": "TU"}),
]
NAMES = [a[0] for a in ARRAYS]
# Columns whose cells the fill leaves unwritten in some rows (a tiled
# column of shapes per cell is written whole: its files cannot hold a row
# without a cell).
UNWRITTEN = {"CS", "BS", "BD", "CV", "BV", "CT", "BT", "BU"}


def random_cell(rng, vt, shape):
    if vt == "bool":
        return rng.random(shape) < 0.4
    return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(np.complex64)


def empty_cell(vt, shape, ndim):
    """What a never-written cell reads as: zeros of a declared shape, else
    an array of no elements."""
    dtype = np.bool_ if vt == "bool" else np.complex64
    return np.zeros(shape if shape is not None else (0,) * ndim, dtype=dtype)


def scalar_columns():
    """The columns the statements select by: a random key, a few values
    with ties, the row number and the row number modulo 7."""
    return [tables.makescacoldesc("KEY", 0.0), tables.makescacoldesc("TIE", 0), tables.makescacoldesc("IDX", 0),
            tables.makescacoldesc("STEP", 0)]


def scalar_values(rng, nrow):
    return {"KEY": rng.permutation(nrow).astype(np.float64), "TIE": rng.integers(0, 5, nrow).astype(np.int32),
            "IDX": np.arange(nrow, dtype=np.int32), "STEP": (np.arange(nrow) % 7).astype(np.int32)}


@pytest.fixture(scope="module")
def arrays(tmp_path_factory):
    rng = np.random.default_rng(58)
    path = str(tmp_path_factory.mktemp("arrsel") / "t")
    cols = scalar_columns()
    for name, vt, shape, ndim, dm in ARRAYS:
        zero = False if vt == "bool" else 0j
        if shape is None:
            cols.append(tables.makearrcoldesc(name, zero, ndim=ndim, valuetype=vt, **dm))
        else:
            cols.append(tables.makearrcoldesc(name, zero, shape=list(shape), valuetype=vt, **dm))
    t = tables.table(path, tables.maketabdesc(cols), nrow=NROW)
    scalars = scalar_values(rng, NROW)
    for name, values in scalars.items():
        t.putcol(name, values)
    model = {}
    for name, vt, shape, ndim, _ in ARRAYS:
        # A block of rows at the end (and scattered rows) never written.
        unwritten = np.zeros(NROW, dtype=bool)
        if name in UNWRITTEN:
            unwritten[NROW - 100:] = True
            unwritten[300 + rng.choice(NROW - 400, 60, replace=False)] = True  # rows < 300 all written
        cells = []
        for row in range(NROW):
            if unwritten[row]:
                cells.append(empty_cell(vt, shape, ndim))
                continue
            cell_shape = shape
            if shape is None:
                # one shape mostly, another in a stretch of rows (not in the tiled one)
                cell_shape = (3, 2)[:ndim] if name == "CU" or not 600 <= row < 640 else (2, 2)[:ndim]
            cells.append(random_cell(rng, vt, cell_shape))
        written = np.nonzero(~unwritten)[0]
        if shape is not None and len(written) == written[-1] + 1:
            t.putcol(name, np.stack([cells[r] for r in written]), 0, len(written))
        else:
            for row in written:
                t.putcell(name, int(row), cells[row])
        model[name] = cells
    t.flush()
    t.close()
    return tables.table(path, readonly=True), scalars, model


def expected_rows(scalars, where, orderby, offset, limit):
    """The rows a statement selects, by NumPy alone."""
    rows = np.nonzero(where(scalars))[0]
    for key, desc in reversed(orderby):  # stable sorts, last key first
        values = scalars[key][rows]
        order = np.argsort(-values if desc else values, kind="stable")
        rows = rows[order]
    if offset is not None:
        rows = rows[max(offset, 0):]
    if limit is not None:
        rows = rows[:max(limit, 0)]
    return rows


def check_result(result, names, model, rows):
    assert result.nrows() == len(rows)
    for name in names:
        want = [model[name][r] for r in rows]
        if want and all(w.shape == want[0].shape for w in want):
            got = result.getcol(name)
            np.testing.assert_array_equal(got, np.stack(want), err_msg=name)
            assert got.dtype == want[0].dtype, name
        for k in range(0, len(rows), max(1, len(rows) // 25)):  # cells one by one, whatever their shapes
            cell = result.getcell(name, k)
            assert cell.shape == want[k].shape and np.array_equal(cell, want[k]), (name, k)


# (WHERE text, the same mask in NumPy)
WHERES = [
    ("TIE == 2", lambda s: s["TIE"] == 2),                                  # random, about a fifth
    ("STEP == 3", lambda s: s["STEP"] == 3),                                # every 7th row
    ("IDX >= 590 AND IDX < 660", lambda s: (s["IDX"] >= 590) & (s["IDX"] < 660)),  # one run
    ("KEY < 40", lambda s: s["KEY"] < 40),                                  # sparse
    ("KEY >= 0", lambda s: s["KEY"] >= 0),                                  # every row
    ("KEY < 0", lambda s: s["KEY"] < 0),                                    # none
    ("STEP == 1 OR IDX >= 1350", lambda s: (s["STEP"] == 1) | (s["IDX"] >= 1350)),  # strided, then unwritten
    # every cell written and of one shape: the cells of a shape per cell read as one buffer too
    ("IDX < 300 AND STEP != 5", lambda s: (s["IDX"] < 300) & (s["STEP"] != 5)),
    ("IDX < 300 AND TIE == 1", lambda s: (s["IDX"] < 300) & (s["TIE"] == 1)),
    ("IDX < 300 AND STEP == 2", lambda s: (s["IDX"] < 300) & (s["STEP"] == 2)),
]


@pytest.mark.parametrize("where_text, where", WHERES, ids=[w[0] for w in WHERES])
def test_where_selections_against_numpy(arrays, where_text, where):
    t, scalars, model = arrays
    result = taql(f"SELECT {', '.join(NAMES)} FROM $1 WHERE {where_text}", [t])
    check_result(result, NAMES, model, expected_rows(scalars, where, [], None, None))


def test_random_statements_against_numpy(arrays):
    t, scalars, model = arrays
    rng = np.random.default_rng(7)
    for _ in range(24):
        where_text, where = WHERES[rng.integers(len(WHERES))]
        orderby = []
        if rng.random() < 0.7:
            orderby = [("TIE", bool(rng.random() < 0.5))]
            if rng.random() < 0.5:
                orderby.append(("KEY", bool(rng.random() < 0.5)))
        offset = int(rng.integers(-2, 200)) if rng.random() < 0.5 else None
        limit = int(rng.integers(-1, 300)) if rng.random() < 0.5 else None
        names = list(rng.choice(NAMES, size=int(rng.integers(1, 4)), replace=False))
        text = f"SELECT {', '.join(names)} FROM $1 WHERE {where_text}"
        if orderby:
            text += " ORDERBY " + ", ".join(f"{k} DESC" if d else k for k, d in orderby)
        if limit is not None:
            text += f" LIMIT {limit}"
        if offset is not None:
            text += f" OFFSET {offset}"
        check_result(taql(text, [t]), names, model, expected_rows(scalars, where, orderby, offset, limit))


def test_every_row_in_file_order(arrays):
    t, scalars, model = arrays
    result = taql(f"SELECT {', '.join(NAMES)} FROM $1", [t])
    check_result(result, NAMES, model, np.arange(NROW))


@pytest.mark.parametrize("name", ["CS", "BS", "CV", "BV", "CT", "BT"])
def test_result_columns_are_described_from_their_cells(arrays, name):
    """One shape: a fixed-shape result column of the source's element type;
    the cells of a shape per cell read back as stored when they differ."""
    t, scalars, model = arrays
    result = taql(f"SELECT {name} FROM $1 WHERE IDX < 200", [t])
    desc = result.getcoldesc(name)
    want = model[name][:200]
    assert desc["valueType"] == ("boolean" if want[0].dtype == np.bool_ else "complex")
    assert desc["option"] == 0 and desc["ndim"] == want[0].ndim
    if all(w.shape == want[0].shape for w in want):
        assert desc["shape"] == list(want[0].shape)
    else:
        assert "shape" not in desc
    mixed = taql(f"SELECT {name} FROM $1 WHERE IDX >= 595 AND IDX < 605", [t])
    for k, row in enumerate(range(595, 605)):
        assert np.array_equal(mixed.getcell(name, k), model[name][row])


# ---------------------------------------------------------------------------
# Tiled columns whose cells differ in shape and leave rows never written.
# The table writer keeps one shape per tiled column, so their files are
# built here by hand, field by field from the format: the header of a
# TiledShapeStMan with several hypercubes and a row map with gaps, and the
# tile file laid out tile by tile (first axis fastest, Bool bit-packed from
# each tile's first byte).

class AipsWriter:
    """Big-endian object stream: each object its length, type name and
    version, then its fields."""

    def __init__(self):
        self.out = bytearray()
        self.open = []

    def u8(self, v):
        self.out += struct.pack(">B", v)

    def u32(self, v):
        self.out += struct.pack(">I", v)

    def i32(self, v):
        self.out += struct.pack(">i", v)

    def string(self, s):
        self.u32(len(s))
        self.out += s.encode()

    def start(self, name, version):
        self.open.append(len(self.out))
        self.u32(0)
        self.string(name)
        self.u32(version)

    def end(self):
        at = self.open.pop()
        self.out[at:at + 4] = struct.pack(">I", len(self.out) - at)

    def sequence(self, name, values, put):
        """An object holding a count and then the values."""
        self.start(name, 1)
        self.u32(len(values))
        for v in values:
            put(v)
        self.end()

    def ipos(self, values):
        self.sequence("IPosition", values, self.i32)

    def block(self, values):
        self.sequence("Block", values, self.u32)


def tile_bytes(cube, tile, vt):
    """The tiles of a hypercube (axes in stored order, first fastest) one
    after the other, each padded to the tile shape."""
    grid = [-(-c // t) for c, t in zip(cube.shape, tile)]
    out = bytearray()
    for index in range(int(np.prod(grid))):
        at, rest = [], index
        for g in grid:
            at.append(rest % g)
            rest //= g
        piece = np.zeros(tile, dtype=cube.dtype)
        part = cube[tuple(slice(a * t, (a + 1) * t) for a, t in zip(at, tile))]
        piece[tuple(slice(0, n) for n in part.shape)] = part
        flat = piece.ravel(order="F")
        out += np.packbits(flat, bitorder="little").tobytes() if vt == "bool" else flat.astype("<c8").tobytes()
    return bytes(out)


def write_tiled_shapes(path, seq, vt, nrow, cubes, ranges):
    """Replaces manager `seq`'s files: `cubes` are (cell shape in C order,
    stored tile shape, the cells of its rows); `ranges` the row map, each
    (last row, cube, position of the last row)."""
    w = AipsWriter()
    w.u32(0xBEBEBEBE)
    w.start("TiledShapeStMan", 1)
    w.start("TiledStMan", 2)
    w.u8(0)
    w.u32(seq)
    w.u32(nrow)
    w.u32(1)
    w.i32(0 if vt == "bool" else 9)  # the element type's code
    w.string("TiledData")
    w.u32(0)
    w.i32(len(cubes[0][1]))
    data, offsets, stored = b"", [], []
    for shape, tile, cells in cubes:
        cube = np.stack([c.T for c in cells], axis=-1)  # stored order, the row axis last
        offsets.append(len(data))
        stored.append((list(cube.shape), tile))
        data += tile_bytes(cube, tile, vt)
    w.u32(1)  # one tile file
    w.u8(1)
    w.u32(1)
    w.u32(0)
    w.u32(len(data))
    w.u32(len(cubes))
    for (cube, tile), offset in zip(stored, offsets):
        w.u32(1)
        w.start("Record", 1)
        w.start("RecordDesc", 2)
        w.u32(0)
        w.end()
        w.i32(1)
        w.end()
        w.u8(1)
        w.i32(len(cube))
        w.ipos(cube)
        w.ipos(tile)
        w.i32(0)
        w.u32(offset)
    w.end()
    w.ipos(cubes[0][1])
    w.u32(len(ranges))
    w.block([r[0] for r in ranges])
    w.block([r[1] for r in ranges])
    w.block([r[2] for r in ranges])
    w.end()
    for name in os.listdir(path):
        if name.startswith(f"table.f{seq}_TSM"):
            os.remove(os.path.join(path, name))
    with open(os.path.join(path, f"table.f{seq}"), "wb") as f:
        f.write(w.out)
    with open(os.path.join(path, f"table.f{seq}_TSM0"), "wb") as f:
        f.write(data)


NROW_TILED = 700
# (column, valuetype, ndim, hypercubes: (cell shape in C order, stored tile shape, rows))
# Rows 200..249 and 640..659 are never written; cube 1's cells are cut
# over several tiles; cube 0 holds two stretches of rows.
TILED_SHAPES = [
    ("TC", "complex", 2, [((2, 3), [3, 2, 16], list(range(0, 200)) + list(range(450, 640))),
                          ((5, 4), [2, 5, 8], list(range(250, 450))),
                          ((1, 1), [1, 1, 32], list(range(660, 700)))]),
    ("TB", "bool", 1, [((10,), [10, 64], list(range(0, 200)) + list(range(450, 640))),
                       ((7,), [3, 16], list(range(250, 450))),
                       ((4,), [4, 8], list(range(660, 700)))]),
]


def row_map(cubes):
    """The row map of the cubes' rows, whose gaps are rows never written:
    one range per stretch of consecutive rows of one cube."""
    where = {}
    for number, (_, _, rows) in enumerate(cubes):
        for position, row in enumerate(rows):
            where[row] = (number, position)
    ranges = []
    for row in sorted(where):
        number, position = where[row]
        if ranges and ranges[-1][1] == number and ranges[-1][0] == row - 1 and ranges[-1][2] == position - 1:
            ranges[-1] = (row, number, position)
        else:
            ranges.append((row, number, position))
    return ranges


@pytest.fixture(scope="module")
def tiled_shapes(tmp_path_factory):
    rng = np.random.default_rng(581)
    path = str(tmp_path_factory.mktemp("tiledshapes") / "t")
    cols = scalar_columns()
    for name, vt, ndim, _ in TILED_SHAPES:
        cols.append(tables.makearrcoldesc(name, False if vt == "bool" else 0j, ndim=ndim, valuetype=vt,
                                          datamanagertype="TiledShapeStMan", datamanagergroup="G" + name))
    t = tables.table(path, tables.maketabdesc(cols))
    t.addrows(NROW_TILED)
    scalars = scalar_values(rng, NROW_TILED)
    for name, values in scalars.items():
        t.putcol(name, values)
    for name, vt, ndim, cubes in TILED_SHAPES:
        shape = cubes[0][0]
        t.putcol(name, np.stack([random_cell(rng, vt, shape) for _ in range(NROW_TILED)]))
    t.flush()
    seqs = {info["COLUMNS"][0]: info["SEQNR"] for info in t.getdminfo().values()}
    t.close()
    model = {}
    for name, vt, ndim, cubes in TILED_SHAPES:
        cells = [empty_cell(vt, None, ndim) for _ in range(NROW_TILED)]
        made = []
        for shape, tile, rows in cubes:
            cube_cells = [random_cell(rng, vt, shape) for _ in rows]
            for row, cell in zip(rows, cube_cells):
                cells[row] = cell
            made.append((shape, tile, cube_cells))
        write_tiled_shapes(path, seqs[name], vt, NROW_TILED, made, row_map(cubes))
        model[name] = cells
    return tables.table(path, readonly=True), scalars, model


def test_hand_built_tiled_files_read_as_made(tiled_shapes):
    """The fixture itself: every cell as getcell reads it, one by one."""
    t, scalars, model = tiled_shapes
    for name, vt, ndim, cubes in TILED_SHAPES:
        for row in range(0, NROW_TILED, 3):
            cell = t.getcell(name, row)
            assert cell.shape == model[name][row].shape and np.array_equal(cell, model[name][row]), (name, row)


TILED_WHERES = WHERES[:7] + [
    # one hypercube: the cells of one shape read as one buffer
    ("IDX < 200 AND STEP != 5", lambda s: (s["IDX"] < 200) & (s["STEP"] != 5)),
    ("IDX >= 250 AND IDX < 450 AND TIE == 1", lambda s: (s["IDX"] >= 250) & (s["IDX"] < 450) & (s["TIE"] == 1)),
    ("IDX >= 450 AND IDX < 640", lambda s: (s["IDX"] >= 450) & (s["IDX"] < 640)),
    ("(IDX < 100 OR IDX >= 500) AND IDX < 640 AND STEP == 2",
     lambda s: ((s["IDX"] < 100) | (s["IDX"] >= 500)) & (s["IDX"] < 640) & (s["STEP"] == 2)),
    # one shape, then a row of another, a row never written
    ("IDX < 200 OR IDX == 300", lambda s: (s["IDX"] < 200) | (s["IDX"] == 300)),
    ("IDX >= 450 AND IDX < 641", lambda s: (s["IDX"] >= 450) & (s["IDX"] < 641)),
]


def test_tiled_shapes_random_statements_against_numpy(tiled_shapes):
    t, scalars, model = tiled_shapes
    names = [c[0] for c in TILED_SHAPES]
    rng = np.random.default_rng(17)
    for k in range(3 * len(TILED_WHERES)):
        where_text, where = TILED_WHERES[k % len(TILED_WHERES)]
        orderby = [("KEY", bool(rng.random() < 0.5))] if rng.random() < 0.5 else []
        limit = int(rng.integers(0, 300)) if rng.random() < 0.3 else None
        text = f"SELECT {', '.join(names)} FROM $1 WHERE {where_text}"
        if orderby:
            text += " ORDERBY " + ", ".join(f"{k} DESC" if d else k for k, d in orderby)
        if limit is not None:
            text += f" LIMIT {limit}"
        check_result(taql(text, [t]), names, model, expected_rows(scalars, where, orderby, None, limit))
    check_result(taql(f"SELECT {', '.join(names)} FROM $1", [t]), names, model, np.arange(NROW_TILED))


@pytest.mark.parametrize("source", ["arrays", "tiled_shapes"])
@pytest.mark.parametrize("where_text, where", [WHERES[0], WHERES[6], WHERES[7], TILED_WHERES[9]],
                         ids=["random", "unwritten", "one-shape", "one-cube"])
def test_select_into_tables_hold_the_selected_cells(request, tmp_path, source, where_text, where):
    """SELECT ... INTO writes the cells of one shape in bulk, the others one
    by one: read back, the new table holds the cells NumPy selects, in
    columns of axes only."""
    t, scalars, model = request.getfixturevalue(source)
    names = NAMES if source == "arrays" else [c[0] for c in TILED_SHAPES]
    out_path = str(tmp_path / "out")
    taql(f"SELECT {', '.join(names)} INTO '{out_path}' FROM $1 WHERE {where_text} ORDERBY KEY", [t])
    out = tables.table(out_path, readonly=True)
    rows = expected_rows(scalars, where, [("KEY", False)], None, None)
    check_result(out, names, model, rows)
    for name in names:
        if len(rows):
            desc = out.getcoldesc(name)
            assert "shape" not in desc and desc["ndim"] == model[name][rows[0]].ndim, name
