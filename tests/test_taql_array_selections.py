"""SELECT results of Bool and Complex array columns, the columns users select
most from a MeasurementSet: fixed shapes (declared on the column or
Direct), shapes held per cell, cells never written, on StandardStMan,
TiledShapeStMan and TiledColumnStMan.  Random statements (WHERE masks dense,
sparse and strided, runs of consecutive rows, ORDERBY with ties ascending
and descending, LIMIT/OFFSET, empty results) are checked cell by cell
against NumPy's mask, stable argsort and take on the cells the table was
given."""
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


@pytest.fixture(scope="module")
def arrays(tmp_path_factory):
    rng = np.random.default_rng(58)
    path = str(tmp_path_factory.mktemp("arrsel") / "t")
    cols = [tables.makescacoldesc("KEY", 0.0), tables.makescacoldesc("TIE", 0), tables.makescacoldesc("IDX", 0),
            tables.makescacoldesc("STEP", 0)]
    for name, vt, shape, ndim, dm in ARRAYS:
        zero = False if vt == "bool" else 0j
        if shape is None:
            cols.append(tables.makearrcoldesc(name, zero, ndim=ndim, valuetype=vt, **dm))
        else:
            cols.append(tables.makearrcoldesc(name, zero, shape=list(shape), valuetype=vt, **dm))
    t = tables.table(path, tables.maketabdesc(cols), nrow=NROW)
    key = rng.permutation(NROW).astype(np.float64)
    scalars = {"KEY": key, "TIE": rng.integers(0, 5, NROW).astype(np.int32),
               "IDX": np.arange(NROW, dtype=np.int32), "STEP": (np.arange(NROW) % 7).astype(np.int32)}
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
