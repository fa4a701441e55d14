"""Column reads of table handles: getcol, getcolslice, getcell, getcellslice,
getvarcol and item access, on read-only handles and through the merged view
of writable ones."""
import inspect
import threading

import numpy as np
import pytest

import quorvel

tables = quorvel.tables

NROW = 10

# (value type, NumPy dtype of its cells, a sample scalar per row)
TYPES = [
    ("boolean", np.bool_, lambda i: i % 3 == 0),
    ("uchar", np.uint8, lambda i: 200 + i),
    ("short", np.int16, lambda i: -30000 + i),
    ("ushort", np.uint16, lambda i: 65000 + i),
    ("int", np.int32, lambda i: -2000000000 + i),
    ("uint", np.uint32, lambda i: 4000000000 + i),
    ("int64", np.int64, lambda i: -(2**40) - i),
    ("float", np.float32, lambda i: 1.5 + i),
    ("double", np.float64, lambda i: 0.1 * i - 7.25),
    ("complex", np.complex64, lambda i: complex(i, -0.5)),
    ("dcomplex", np.complex128, lambda i: complex(0.25 * i, 1e300)),
    ("string", None, lambda i: "row %d \u00e9" % i),
]
SAMPLES = {"boolean": True, "uchar": 0, "short": 0, "ushort": 0, "int": 0, "uint": 0,
           "int64": 0, "float": 0.0, "double": 0.0, "complex": 0j, "dcomplex": 0j,
           "string": ""}
CELL = (2, 3)


def scalar_name(vt):
    return "S_" + vt


def array_name(vt):
    return "A_" + vt


def column_values(vt, make):
    """Scalar values per row and array cells of shape CELL per row."""
    scalars = [make(i) for i in range(NROW)]
    arrays = [[[make((i * 6 + 3 * r + c) % 50) for c in range(CELL[1])] for r in range(CELL[0])]
              for i in range(NROW)]
    return scalars, arrays


@pytest.fixture
def typed(tmp_path):
    """A 10-row table with a scalar and a (2, 3) array column of every type,
    filled through a writable handle and not yet flushed."""
    descs = []
    for vt, _, _ in TYPES:
        descs.append(tables.makescacoldesc(scalar_name(vt), SAMPLES[vt], valuetype=vt))
        descs.append(tables.makearrcoldesc(array_name(vt), SAMPLES[vt], shape=list(CELL),
                                           valuetype=vt))
    path = str(tmp_path / "typed")
    w = tables.table(path, tables.maketabdesc(descs), nrow=NROW)
    for vt, dtype, make in TYPES:
        scalars, arrays = column_values(vt, make)
        if dtype is None:
            w.putcol(scalar_name(vt), scalars)
            for row, cell in enumerate(arrays):
                w.putcell(array_name(vt), row,
                          {"shape": list(CELL), "array": [s for line in cell for s in line]})
        else:
            w.putcol(scalar_name(vt), np.array(scalars, dtype=dtype))
            w.putcol(array_name(vt), np.array(arrays, dtype=dtype))
    return path, w


@pytest.fixture
def timed(tmp_path):
    """A flushed 10-row table: TIME (double, 0.5 * row) and S (double cells
    read as (4, 8), 100 * row + flat index); a read-only and a writable
    handle on it."""
    descs = [tables.makescacoldesc("TIME", 0.0),
             tables.makearrcoldesc("S", 0.0, shape=[4, 8])]
    path = str(tmp_path / "timed")
    w = tables.table(path, tables.maketabdesc(descs), nrow=NROW)
    for row in range(NROW):
        w.putcell("TIME", row, 0.5 * row)
        w.putcell("S", row, s_cell(row))
    w.flush()
    r = tables.table(path, readonly=True)
    return path, r, w


def s_cell(row):
    return (100.0 * row + np.arange(32, dtype=np.float64)).reshape(4, 8)


def s_column():
    return np.stack([s_cell(row) for row in range(NROW)])


# ---------------------------------------------------------------------------
# Every data type, read-only and writable


def check_scalars(vt, dtype, make, got):
    scalars, _ = column_values(vt, make)
    if dtype is None:
        assert got == scalars
    else:
        assert isinstance(got, np.ndarray)
        assert got.dtype == dtype and got.shape == (NROW,)
        np.testing.assert_array_equal(got, np.array(scalars, dtype=dtype))


def check_arrays(vt, dtype, make, got):
    _, arrays = column_values(vt, make)
    if dtype is None:
        assert got == {"shape": [NROW, *CELL],
                       "array": [s for cell in arrays for line in cell for s in line]}
    else:
        assert got.dtype == dtype and got.shape == (NROW, *CELL)
        np.testing.assert_array_equal(got, np.array(arrays, dtype=dtype))


@pytest.mark.parametrize("vt, dtype, make", TYPES, ids=[t[0] for t in TYPES])
def test_every_type_round_trips_through_writable_and_read_only_handles(typed, vt, dtype, make):
    path, w = typed
    for handle in (w, "read-only"):
        if handle == "read-only":
            handle = tables.table(path, readonly=True)  # flushes the store first
        check_scalars(vt, dtype, make, handle.getcol(scalar_name(vt)))
        check_arrays(vt, dtype, make, handle.getcol(array_name(vt)))
        scalars, arrays = column_values(vt, make)
        cell = handle.getcell(scalar_name(vt), 7)
        if dtype in (np.complex64, np.complex128):
            assert cell == (scalars[7].real, scalars[7].imag)
        else:
            assert cell == scalars[7] and type(cell) is type(scalars[7])
        got = handle.getcell(array_name(vt), 7)
        if dtype is None:
            assert got == {"shape": list(CELL), "array": [s for line in arrays[7] for s in line]}
        else:
            assert got.dtype == dtype
            np.testing.assert_array_equal(got, np.array(arrays[7], dtype=dtype))


# ---------------------------------------------------------------------------
# Row ranges


@pytest.mark.parametrize("startrow, nrow, rows", [
    (0, -1, range(10)),
    (-1, -1, [9]),
    (-3, 2, [7, 8]),
    (-10, -1, range(10)),
    (4, -1, range(4, 10)),
    (4, 3, [4, 5, 6]),
    (10, -1, []),
    (10, 0, []),
])
def test_getcol_row_ranges(timed, startrow, nrow, rows):
    _, r, w = timed
    want = np.array([0.5 * row for row in rows])
    got = r.getcol("TIME", startrow, nrow)
    assert got.dtype == np.float64 and got.shape == (len(want),)
    np.testing.assert_array_equal(got, want)
    if rows:
        np.testing.assert_array_equal(w.getcol("TIME", startrow, nrow), want)


@pytest.mark.parametrize("readonly", [True, False])
def test_empty_ranges_have_the_column_dtype_and_cell_shape(timed, readonly):
    _, r, w = timed
    t = r if readonly else w
    assert t.getcol("TIME", 10).shape == (0,) and t.getcol("TIME", 10).dtype == np.float64
    assert t.getcol("TIME", 4, 0).shape == (0,)
    # An empty range of a fixed-shape array column keeps the cell axes, so it
    # joins the column's other reads.
    empty = t.getcol("S", 10)
    assert empty.shape == (0, 4, 8) and empty.dtype == np.float64
    assert np.concatenate([t.getcol("S", 8, 2), empty]).shape == (2, 4, 8)


@pytest.mark.parametrize("args, start, end", [
    ((11,), 11, 11),
    ((5, 10), 5, 15),
    ((0, 11), 0, 11),
    ((3, 2**63 - 1), 3, 2**63 + 2),
])
@pytest.mark.parametrize("readonly", [False, True])
def test_ranges_past_the_end_are_refused(timed, args, start, end, readonly):
    _, r, w = timed
    t = r if readonly else w
    message = f"row range {start}..{end} is outside the table (10 rows)"
    for column, read in (("TIME", lambda: t.getcol("TIME", *args)), ("S", lambda: t.getcol("S", *args)),
                         ("S", lambda: t.getcolslice("S", [0, 0], [1, 1], [], *args))):
        with pytest.raises(ValueError) as e:
            read()
        assert e.value.args[0] == f"column {column}: {message}"
    with pytest.raises(ValueError) as e:
        w.getcolslice("S", [0, 0], [1, 1], None, *args)
    assert e.value.args[0] == f"column S: {message}"


def test_read_only_ranges_past_the_end_give_the_writable_message(timed):
    _, r, w = timed
    for t in (r, w):
        for call, text in ((lambda: t.getcol("TIME", 5, 10), "row range 5..15"),
                           (lambda: t.getcolslice("S", [0, 0], [1, 1], None, 9, 2), "row range 9..11"),
                           (lambda: t.getvarcol("TIME", 9, 2), "row 10 is out of range")):
            with pytest.raises(ValueError, match=text):
                call()


def test_getcolslice_and_getvarcol_count_a_negative_start_from_the_end(timed):
    _, r, w = timed
    for t in (r, w):
        assert t.getcolslice("S", [0, 0], [0, 0], None, -1).shape == (1, 1, 1)
        assert list(t.getvarcol("TIME", -2, 2).values()) == [4.0, 4.5]


# ---------------------------------------------------------------------------
# Row steps


def stepped_handles(timed):
    """The read-only handle, the writable one, and the writable one with
    buffered cells on disk rows and on two appended rows; each with the
    TIME and S columns it should read."""
    path, r, w = timed
    time, s = np.arange(NROW) * 0.5, s_column()
    yield r, time, s
    yield w, time, s
    w.addrows(2)
    time = np.concatenate([time, [0.0, 0.0]])
    s = np.concatenate([s, np.zeros((2, 4, 8))])
    for row, value in [(1, 41.0), (4, 44.0), (7, 47.0), (11, 51.0)]:
        w.putcell("TIME", row, value)
        w.putcell("S", row, np.full((4, 8), value))
        time[row], s[row] = value, value
    yield w, time, s


@pytest.mark.parametrize("startrow, nrow, step, rows", [
    (0, 4, 3, slice(0, None, 3)),
    (1, -1, 2, slice(1, None, 2)),
    (-4, -1, 3, slice(-4, None, 3)),
    (2, 2, 5, slice(2, 8, 5)),
    (0, -1, 1000, slice(0, 1)),
])
def test_getcol_and_getcolslice_read_every_step_th_row(timed, startrow, nrow, step, rows):
    for t, time, s in stepped_handles(timed):
        np.testing.assert_array_equal(t.getcol("TIME", startrow, nrow, step), time[rows])
        np.testing.assert_array_equal(t.getcol("S", startrow, nrow, _rowincr=step), s[rows])
        if startrow < 0:
            continue  # getcolslice starts a negative startrow at row 0
        np.testing.assert_array_equal(t.getcolslice("S", [1, 0], [2, 6], [1, 3], startrow, nrow, step),
                                      s[rows][:, 1:3, 0:7:3])
        np.testing.assert_array_equal(
            t.getcolslice("S", [-1, 0], [0, 0], None, startrow, nrow, rowincr=step), s[rows])


@pytest.mark.parametrize("vt", ["string", "double", "boolean", "dcomplex"])
def test_row_steps_of_every_kind_of_column(typed, vt):
    path, w = typed
    _, dtype, make = next(t for t in TYPES if t[0] == vt)
    scalars, arrays = column_values(vt, make)
    for handle in (w, tables.table(path, readonly=True)):
        got = handle.getcol(scalar_name(vt), 1, -1, 3)
        cells = handle.getcol(array_name(vt), 1, -1, 3)
        if dtype is None:
            assert got == scalars[1::3]
            assert cells == {"shape": [3, *CELL],
                             "array": [x for cell in arrays[1::3] for line in cell for x in line]}
        else:
            np.testing.assert_array_equal(got, np.array(scalars, dtype)[1::3])
            np.testing.assert_array_equal(cells, np.array(arrays, dtype)[1::3])


def test_a_step_past_the_end_is_refused(timed):
    _, r, w = timed
    # Rows 1, 3, 5, 7, 9 exist; a sixth row would be row 11.
    np.testing.assert_array_equal(w.getcol("TIME", 1, 5, 2), [0.5, 1.5, 2.5, 3.5, 4.5])
    for column, call in (("TIME", lambda t: t.getcol("TIME", 1, 6, 2)),
                         ("S", lambda t: t.getcolslice("S", [0, 0], [1, 1], None, 1, 6, 2))):
        for t in (w, r):
            with pytest.raises(ValueError) as e:
                call(t)
            assert e.value.args[0] == f"column {column}: row range 1..12 is outside the table (10 rows)"


@pytest.mark.parametrize("rowincr", [0, -2])
def test_a_row_step_below_1_is_refused(timed, rowincr):
    _, r, w = timed
    buf = np.zeros(NROW)
    calls = [lambda t: t.getcol("TIME", 0, -1, rowincr),
             lambda t: t.getcolslice("S", [0, 0], [1, 1], None, 0, -1, rowincr),
             lambda t: t.getcolslicenp("TIME", buf, [], [], rowincr=rowincr)]
    for t in (r, w):
        for call in calls:
            with pytest.raises(ValueError) as e:
                call(t)
            assert e.value.args[0] == f"rowincr must be at least 1, got {rowincr}"


# ---------------------------------------------------------------------------
# Slices


def test_slices_of_cells_read_as_4_by_8(timed):
    _, r, w = timed
    for t in (r, w):
        cell = t.getcellslice("S", 3, [0, 0], [1, 3])
        assert cell.shape == (2, 4)
        np.testing.assert_array_equal(cell, s_cell(3)[0:2, 0:4])
        got = t.getcolslice("S", [0, 0], [1, 3], [1, 2])
        assert got.shape == (10, 2, 2)
        np.testing.assert_array_equal(got, s_column()[:, 0:2, 0:4:2])
        # Strides below 2 mean 1.
        np.testing.assert_array_equal(t.getcolslice("S", [1, 2], [3, 7], [0, -5]),
                                      s_column()[:, 1:4, 2:8])
        # inc by keyword, with a row range.
        np.testing.assert_array_equal(
            t.getcolslice("S", [0, 0], [3, 7], inc=[2, 3], startrow=2, nrow=3),
            s_column()[2:5, 0:4:2, 0:8:3])


def test_a_negative_corner_reads_whole_cells(timed):
    _, r, w = timed
    for t in (r, w):
        np.testing.assert_array_equal(t.getcolslice("S", [0, -1], [9, 9], [5, 5]), s_column())
        np.testing.assert_array_equal(t.getcellslice("S", 4, [0, 0], [-1, 3]), s_cell(4))


def test_legacy_integer_inc_is_the_start_row(timed):
    _, r, w = timed
    for t in (r, w):
        # (column, blc, trc, startrow, nrow)
        np.testing.assert_array_equal(t.getcolslice("S", [0, 0], [1, 3], 2, 5),
                                      s_column()[2:7, 0:2, 0:4])
        # nrow takes startrow's default 0.
        assert t.getcolslice("S", [0, 0], [1, 3], 2).shape == (0,)
        assert t.getcolslice("S", [0, 0], [1, 3], True, 1).shape == (1, 2, 4)
        np.testing.assert_array_equal(t.getcolslice("S", [0, 0], [1, 3], None, 2, 5),
                                      s_column()[2:7, 0:2, 0:4])


@pytest.mark.parametrize("inc", ["2", 2.0, ["a"], object()])
def test_an_inc_of_another_kind_is_refused(timed, inc):
    _, r, _ = timed
    with pytest.raises(TypeError) as e:
        r.getcolslice("S", [0, 0], [1, 3], inc)
    assert e.value.args[0] == ("getcolslice/getcolslicenp inc must be a sequence of ints "
                               "(strides) or an int (legacy quorvel startrow)")


@pytest.mark.parametrize("blc, trc", [([0], [1]), ([0, 0], [4, 3]), ([2, 0], [1, 3]),
                                      ([0, 0, 0], [1, 1, 1])])
def test_slices_that_do_not_fit_the_cell(timed, blc, trc):
    _, r, w = timed
    for t in (r, w):
        with pytest.raises(RuntimeError, match="does not fit the cell shape"):
            t.getcellslice("S", 0, blc, trc)
        with pytest.raises(RuntimeError, match="does not fit the cell shape"):
            t.getcolslice("S", blc, trc)


def test_a_scalar_cell_is_never_cut(timed):
    _, r, w = timed
    for t in (r, w):
        assert t.getcellslice("TIME", 3, [0, 0], [1, 1]) == 1.5


def test_getcellslice_row_checks(timed):
    _, r, w = timed
    # Both handles check the row, the read-only one too, before its files
    # could refuse it in their own words.
    for t in (r, w):
        for blc in ([0, 0], [-1, 0]):
            with pytest.raises(ValueError) as e:
                t.getcellslice("S", 10, blc, [1, 1])
            assert e.value.args[0] == "column S: row 10 is out of range (table has 10 rows)"


# ---------------------------------------------------------------------------
# Cells, rows and errors


def test_unknown_columns_are_key_errors(timed):
    _, r, w = timed
    calls = [lambda t: t.getcol("time"), lambda t: t["time"], lambda t: t.getcell("time", 0),
             lambda t: t.getcellslice("time", 0, [0], [0]), lambda t: t.getvarcol("time"),
             lambda t: t.getcolslice("time", [0], [0])]
    for t in (r, w):
        for call in calls:
            with pytest.raises(KeyError) as e:
                call(t)
            assert e.value.args[0] == "no such column: time"


def test_getcell_rows(timed):
    _, r, w = timed
    for t in (r, w):
        assert t.getcell("TIME", 9) == 4.5
        with pytest.raises(ValueError) as e:
            t.getcell("TIME", 10)
        assert e.value.args[0] == "column TIME: row 10 is out of range (table has 10 rows)"
        assert t.getcell("TIME", -1) == 4.5
        with pytest.raises(ValueError) as e:
            t.getcell("TIME", -11)
        assert e.value.args[0] == "column TIME: row -11 is out of range (table has 10 rows)"
        with pytest.raises(TypeError, match="^argument 'row': "):
            t.getcell("TIME", 1.0)


def test_item_access(timed):
    _, r, w = timed
    for t in (r, w):
        np.testing.assert_array_equal(t["TIME"], t.getcol("TIME"))
        row = t[5]
        assert list(row) == ["TIME", "S"]
        assert row["TIME"] == 2.5
        np.testing.assert_array_equal(row["S"], s_cell(5))
        # A negative row counts from the end, as in a Python sequence; True is row 1.
        assert t[-5]["TIME"] == 2.5 and t[-1]["TIME"] == 4.5 and t[-10]["TIME"] == 0.0
        assert t[True]["TIME"] == 0.5
        with pytest.raises(IndexError) as e:
            t[-11]
        assert e.value.args[0] == "row -11 is out of range (table has 10 rows)"
        with pytest.raises(ValueError) as e:
            t[10]
        assert e.value.args[0] == "row 10 is out of range (table has 10 rows)"
        for key in (b"TIME", [1], 2**70, 1.0):
            with pytest.raises(TypeError) as e:
                t[key]
            assert e.value.args[0] == "table key must be a column name (str) or a row number (int)"


def test_item_access_on_a_table_without_columns(tmp_path):
    t = tables.table(str(tmp_path / "empty"), tables.maketabdesc([]), nrow=0)
    assert t[123456] == {}


def test_getvarcol_row_dicts(timed):
    _, r, w = timed
    for t in (r, w):
        got = t.getvarcol("S", 3, 2)
        assert list(got) == ["r1", "r2"]
        np.testing.assert_array_equal(got["r1"], s_cell(3))
        np.testing.assert_array_equal(got["r2"], s_cell(4))
        assert t.getvarcol("TIME", 3, 0) == {}
        assert list(t.getvarcol("TIME", 8).values()) == [4.0, 4.5]
        with pytest.raises(ValueError) as e:
            t.getvarcol("TIME", 9, 2)
        assert e.value.args[0] == "column TIME: row 10 is out of range (table has 10 rows)"


# ---------------------------------------------------------------------------
# The merged view


def test_writable_handles_see_buffered_cells_before_a_flush(timed):
    path, r, w = timed
    other = tables.table(path)
    w.putcell("TIME", 3, 42.0)
    w.putcell("S", 6, np.full((4, 8), -1.0))
    other.putcell("TIME", 9, -9.0)
    want_time = np.array([0.5 * row for row in range(NROW)])
    want_time[3], want_time[9] = 42.0, -9.0
    want_s = s_column()
    want_s[6] = -1.0
    for t in (w, other):
        np.testing.assert_array_equal(t.getcol("TIME"), want_time)
        assert t.getcell("TIME", 3) == 42.0 and t.getcell("TIME", 9) == -9.0
        assert t[3]["TIME"] == 42.0
        np.testing.assert_array_equal(t.getcol("S"), want_s)
        np.testing.assert_array_equal(t.getcolslice("S", [0, 0], [1, 1], None, 5, 2),
                                      want_s[5:7, 0:2, 0:2])
        np.testing.assert_array_equal(t.getcellslice("S", 6, [1, 1], [2, 2]), np.full((2, 2), -1.0))
        assert list(t.getvarcol("TIME", 2, 2).values()) == [1.0, 42.0]
    # The disk is unchanged, and so is a snapshot taken before the puts.
    np.testing.assert_array_equal(r.getcol("TIME"), np.arange(NROW) * 0.5)


def test_a_column_read_never_interleaves_with_a_put(timed):
    path, _, w = timed
    other = tables.table(path)
    w.putcol("S", np.full((NROW, 4, 8), -1.0))
    done = threading.Event()
    seen = []

    def read():
        while not done.is_set():
            col = other.getcol("S")
            seen.append(bool((col == col.flat[0]).all()))

    reader = threading.Thread(target=read)
    reader.start()
    try:
        for k in range(200):
            w.putcol("S", np.full((NROW, 4, 8), float(k)))
    finally:
        done.set()
        reader.join()
    assert seen and all(seen)
    assert other.getcell("S", 9)[3, 7] == 199.0


# ---------------------------------------------------------------------------
# Signatures


@pytest.mark.parametrize("method, params, summary", [
    ("getcol", "(column, startrow=0, nrow=-1, _rowincr=1)",
     "`getcol(column, startrow=0, nrow=-1)` -> numpy array / list / dict."),
    ("getcolslice", "(column, blc, trc, inc=None, startrow=0, nrow=-1, rowincr=1)",
     "`getcolslice(column, blc, trc, inc=[], startrow=0, nrow=-1, rowincr=1)`"),
    ("getcell", "(column, row)", "`getcell(column, row)` -> numpy array (or scalar/list)."),
    ("getcellslice", "(column, row, blc, trc)", ""),
    ("getvarcol", "(column, startrow=0, nrow=-1)",
     '`getvarcol(column, startrow=0, nrow=-1)` -> {"rN": array} dict.'),
])
def test_signatures_and_docstrings(timed, method, params, summary):
    _, r, _ = timed
    bound = getattr(r, method)
    assert str(inspect.signature(bound)) == params
    assert (bound.__doc__ or "").startswith(summary)


def test_every_parameter_can_be_given_by_keyword(timed):
    _, r, _ = timed
    assert r.getcol(column="TIME", startrow=8, nrow=1, _rowincr=3).tolist() == [4.0]
    assert r.getcell(column="TIME", row=2) == 1.0
    assert r.getcellslice(column="S", row=0, blc=[0, 1], trc=[0, 2]).tolist() == [[1.0, 2.0]]
    assert list(r.getvarcol(column="TIME", startrow=1, nrow=1).values()) == [0.5]
    with pytest.raises(TypeError, match="^argument 'blc': "):
        r.getcolslice("S", "ab", [1])
