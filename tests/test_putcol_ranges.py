"""Numbers written to integer columns in another type: putcol, putcolnp,
putcolslice, putvarcol (and putcell's array form) refuse NaN, infinities and
values outside the column type's range with a ValueError naming the column,
the first offending row (and element) and the value, and store nothing;
everything else from a NumPy buffer is stored as NumPy casts it (a fraction
truncated toward zero)."""
import math
import shutil
import warnings

import numpy as np
import pytest

import quorvel

tables = quorvel.tables

NROW = 6
# The integer column types, their NumPy dtypes and ranges.
TARGETS = {
    "uchar": np.uint8,
    "short": np.int16,
    "ushort": np.uint16,
    "int": np.int32,
    "uint": np.uint32,
    "int64": np.int64,
}
SOURCES = [np.float64, np.float32, np.float16, np.int64, np.uint64, np.int32, np.uint32,
           np.int16, np.uint16, np.int8, np.uint8]


def limits(vt):
    info = np.iinfo(TARGETS[vt])
    return int(info.min), int(info.max)


def fits(vt, value):
    """The rule, in Python's own exact arithmetic: finite and truncating into
    the column type's range."""
    lo, hi = limits(vt)
    v = value.real if isinstance(value, complex) else value
    if isinstance(v, float) and not math.isfinite(v):
        return False
    return lo <= int(v) <= hi


TYPE_NAMES = {"uchar": "UChar", "short": "Short", "ushort": "UShort", "int": "Int", "uint": "UInt",
              "int64": "Int64"}


def text_of(value):
    """The value as the refusal writes it: floats in the shortest form that
    reads back (of their own precision; half precision is checked as
    float32), NaN and infinities by name, integers exactly."""
    if isinstance(value, (float, np.floating)):
        v = float(value)
        if math.isnan(v):
            return "NaN"
        if math.isinf(v):
            return "inf" if v > 0 else "-inf"
        if isinstance(value, np.floating) and value.itemsize <= 4 and not (v.is_integer() and abs(v) < 1e16):
            return str(np.float32(value))
        return repr(v)
    return str(int(value))


def message(value, row, column, vt, element=None):
    """The refusal of `value` in row `row` of column `column` (the scalar "S"
    or the array column "A", where the bad value is the last element of its
    cell unless `element` says otherwise)."""
    lo, hi = limits(vt)
    name = TYPE_NAMES[vt]
    where = f"column {column}: row {row}: "
    if column == "A":
        where += f"element {1 if element is None else element}: "
        name += " array"
    article = "an" if name[0] in "AEIO" else "a"
    text = text_of(value)
    if text in ("NaN", "inf", "-inf"):
        return f"{where}cannot store {text} in {article} {name} column"
    return f"{where}cannot store {text} in {article} {name} column: outside {lo} to {hi}"


def unfit_values(vt, dtype):
    """(label, value of `dtype`) for every bad kind `dtype` can express."""
    lo, hi = limits(vt)
    out = []
    if np.issubdtype(dtype, np.floating):
        out += [("nan", dtype(np.nan)), ("inf", dtype(np.inf)), ("-inf", dtype(-np.inf))]
        # hi + 1 and lo are powers of two (or 0), exact in every float type
        # whose range reaches them; lo - 1 is the first value below the range
        # where dtype has it, else the next value of dtype below lo.
        finfo_max = float(np.finfo(dtype).max)
        if hi + 1 <= finfo_max:
            out.append(("above max", dtype(hi + 1)))
        if -lo <= finfo_max:
            exact = int(dtype(lo - 1)) == lo - 1
            out.append(("below min", dtype(lo - 1) if exact else np.nextafter(dtype(lo), dtype(-np.inf))))
    else:
        info = np.iinfo(dtype)
        if info.max > hi:
            out.append(("above max", dtype(hi + 1)))
        if info.min < lo:
            out.append(("below min", dtype(lo - 1)))
    assert all(not fits(vt, v.item()) for _, v in out)
    return out


def edge_values(vt, dtype):
    """The values of `dtype` nearest to the column type's limits that it still
    holds: the exact limits where `dtype` has them, and the last values that
    truncate into the range; a fraction of each sign (at most 6 values)."""
    lo, hi = limits(vt)
    if np.issubdtype(dtype, np.floating):
        finfo_max = float(np.finfo(dtype).max)
        with np.errstate(over="ignore"):
            values = [dtype(c) for c in (hi, lo) if np.isfinite(dtype(c)) and int(dtype(c)) == c]
        # The largest and smallest values of dtype below hi + 1 and above lo - 1.
        values.append(np.nextafter(dtype(hi + 1), dtype(0)) if hi + 1 <= finfo_max else dtype(finfo_max))
        if -(lo - 1) > finfo_max:
            values.append(dtype(-finfo_max))
        elif int(dtype(lo - 1)) == lo - 1:
            values.append(np.nextafter(dtype(lo - 1), dtype(0)))
        values += [dtype(0.75), dtype(-0.75)]
    else:
        info = np.iinfo(dtype)
        values = [dtype(min(hi, info.max)), dtype(max(lo, info.min)), dtype(1)]
    assert all(fits(vt, v.item()) for v in values) and len(values) <= NROW
    return np.array(values, dtype)


CASES = [pytest.param(vt, np.dtype(dtype).name, label, value,
                      id=f"{vt}-{np.dtype(dtype).name}-{label.replace(' ', '_')}")
         for vt in TARGETS for dtype in SOURCES for label, value in unfit_values(vt, dtype)]
EDGES = [pytest.param(vt, np.dtype(dtype).name, id=f"{vt}-{np.dtype(dtype).name}")
         for vt in TARGETS for dtype in SOURCES]
METHODS = ["putcol", "putcolnp", "putcolslice", "putvarcol"]


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    """Builds (once per module) a closed table of one scalar ("S") and one
    fixed-shape [2] array column ("A") of type vt, holding distinct values;
    returns its path."""
    made = {}

    def build(vt, manager):
        if (vt, manager) not in made:
            dtype = TARGETS[vt]
            scalars = manager if manager != "TiledColumnStMan" else "StandardStMan"
            arrays = manager if manager != "IncrementalStMan" else "StandardStMan"
            desc = tables.maketabdesc([
                tables.makescacoldesc("S", 0, valuetype=vt, datamanagertype=scalars,
                                      datamanagergroup="g" + scalars),
                tables.makearrcoldesc("A", 0, shape=[2], valuetype=vt, datamanagertype=arrays,
                                      datamanagergroup="g" + arrays),
            ])
            path = str(tmp_path_factory.mktemp("pristine") / f"{vt}_{manager}")
            t = tables.table(path, desc, nrow=NROW)
            t.putcol("S", np.arange(10, 10 + NROW, dtype=dtype))
            t.putcol("A", np.arange(20, 20 + 2 * NROW, dtype=dtype).reshape(NROW, 2))
            t.close()
            made[vt, manager] = path
        return made[vt, manager]
    return build


@pytest.fixture
def make(tmp_path, pristine):
    """A writable copy of the pristine table of type vt."""
    def build(vt, manager="StandardStMan"):
        path = str(tmp_path / f"t_{vt}_{manager}")
        shutil.copytree(pristine(vt, manager), path)
        return tables.table(path, readonly=False)
    return build


def write(t, method, column, value, startrow):
    """Writes `value` (rows along the first axis) from `startrow` by `method`."""
    if method == "putcol":
        t.putcol(column, value, startrow)
    elif method == "putcolnp":
        t.putcolnp(column, value, startrow)
    elif method == "putcolslice":
        whole = [0] * (value.ndim - 1), [-1] * (value.ndim - 1)
        t.putcolslice(column, value, *whole, startrow)
    else:
        # One cell per entry: a buffer, so a scalar column gets a zero-axis
        # array (a NumPy scalar is one value, fitted as putcell fits it).
        cells = [np.asarray(value[k]) for k in range(len(value))]
        t.putvarcol(column, {f"r{k + 7}": cell for k, cell in enumerate(cells)}, startrow)


def assert_unchanged(t, before):
    for column, cells in before.items():
        np.testing.assert_array_equal(t.getcol(column), cells)
    t.flush()
    again = tables.table(t.name(), readonly=True)
    for column, cells in before.items():
        got = again.getcol(column)
        assert got.dtype == cells.dtype
        np.testing.assert_array_equal(got, cells)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("vt, dtype, label, bad", CASES)
@pytest.mark.parametrize("column", ["S", "A"])
def test_a_value_the_column_cannot_hold_is_refused_and_nothing_is_stored(make, method, vt, dtype,
                                                                         label, bad, column):
    t = make(vt)
    before = {"S": t.getcol("S"), "A": t.getcol("A")}
    # Four rows of good values from row 1; the bad value in the third row
    # (row 3), in the last element of an array cell.
    value = np.ones((4, 2) if column == "A" else (4,), dtype=dtype)
    value[2, -1 if column == "A" else ...] = bad
    with pytest.raises(ValueError) as info:
        write(t, method, column, value, 1)
    assert str(info.value) == message(bad, 3, column, vt)
    assert_unchanged(t, before)


@pytest.mark.parametrize("method", METHODS)
@pytest.mark.parametrize("vt, dtype", EDGES)
@pytest.mark.parametrize("column", ["S", "A"])
def test_values_at_the_edges_are_stored_as_numpy_casts_them(make, method, vt, dtype, column):
    t = make(vt)
    edges = edge_values(vt, np.dtype(dtype).type)
    value = edges if column == "S" else np.stack([edges, edges[::-1]], axis=1)
    write(t, method, column, value, 0)
    expected = value.astype(TARGETS[vt])
    expected = np.concatenate([expected, t.getcol(column)[len(value):]])
    # NumPy's cast of these is exact: each is its value truncated toward zero.
    assert [int(v) for v in value.ravel().tolist()] == value.astype(TARGETS[vt]).ravel().tolist()
    np.testing.assert_array_equal(t.getcol(column), expected)
    t.flush()
    got = tables.table(t.name(), readonly=True).getcol(column)
    assert got.dtype == TARGETS[vt]
    np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("vt, values, row, bad", [
    ("int", [1, 2, 2**40], 3, 2**40),
    ("int", [-(2**31) - 1], 1, -(2**31) - 1),
    ("uint", [5, -1], 2, -1),
    ("uchar", (255, 256), 2, 256),
    ("uchar", [-1, 0], 1, -1),
    ("short", [2**15], 1, 2**15),
    ("ushort", [0, 2**16], 2, 2**16),
    ("int64", [1, 2**63], 2, 2**63),          # past the int64 range
    ("int64", [-(2**63) - 1], 1, -(2**63) - 1),
    ("int", [2**70], 1, 2**70),               # past 64 bits altogether
])
def test_python_ints_the_column_cannot_hold_are_refused(make, vt, values, row, bad):
    t = make(vt)
    before = {"S": t.getcol("S"), "A": t.getcol("A")}
    with pytest.raises(ValueError) as info:
        t.putcol("S", values, 1)
    assert str(info.value) == message(bad, row, "S", vt)
    cells = [[v, 0] for v in values]
    with pytest.raises(ValueError) as info:  # a list for an array column becomes an array first
        t.putcol("A", cells, 1)
    # The value as NumPy made it (past 64 bits an object), except that a
    # float of 2**53 or more, which need not hold the integer given, sends
    # the items to be fitted as Python gave them.
    made = np.asarray(cells)[row - 1, 0]
    if isinstance(made, np.floating) and abs(made) >= 2.0**53:
        made = bad
    assert str(info.value) == message(made, row, "A", vt, element=0)
    with pytest.raises(ValueError) as info:  # an object array of Python ints
        t.putcol("A", np.array([[v, 0] for v in values], dtype=object), 1)
    assert str(info.value) == message(bad, row, "A", vt, element=0)
    assert_unchanged(t, before)


def test_lists_of_floats_and_object_arrays_are_checked(make):
    t = make("int")
    before = {"S": t.getcol("S"), "A": t.getcol("A")}
    with pytest.raises(ValueError) as info:
        t.putcol("A", [[1.0, 2.0], [np.inf, 0.0]], 3)
    assert str(info.value) == message(np.inf, 4, "A", "int", element=0)
    with pytest.raises(ValueError) as info:
        t.putcol("S", np.array([1, 2.0, float("nan")], dtype=object))
    assert str(info.value) == message(np.nan, 2, "S", "int")
    # The elements of an object array are Python values: a fraction is
    # refused, not truncated.
    with pytest.raises(TypeError, match=r"^column A: row 3: element 1: cannot store 2\.5 in an Int array "
                                        r"column: it has a fraction$"):
        t.putcol("A", np.array([[1, 2.5]], dtype=object), 3)
    assert_unchanged(t, before)


@pytest.mark.parametrize("vt", TARGETS)
def test_python_ints_at_the_limits_are_stored(make, vt):
    t = make(vt)
    lo, hi = limits(vt)
    t.putcol("S", [hi, lo], 2)
    t.putcol("A", [[hi, lo]], 5)
    np.testing.assert_array_equal(t.getcol("S")[2:4], [hi, lo])
    t.flush()
    np.testing.assert_array_equal(tables.table(t.name(), readonly=True).getcell("A", 5), [hi, lo])
    np.testing.assert_array_equal(tables.table(t.name(), readonly=True).getcol("S")[2:4], [hi, lo])


@pytest.mark.parametrize("manager", ["StandardStMan", "IncrementalStMan", "TiledColumnStMan"])
def test_every_storage_manager_keeps_its_cells(make, manager):
    t = make("int", manager)
    before = {"S": t.getcol("S"), "A": t.getcol("A")}
    with pytest.raises(ValueError, match=r"^column A: row 2: element 1: cannot store NaN in an Int array column$"):
        t.putcol("A", np.array([[1.0, 2.0], [3.0, np.nan]]), 1)
    with pytest.raises(ValueError, match=r"^column S: row 0: cannot store 1099511627776 in an Int column: "):
        t.putcol("S", np.array([2**40, 1]))
    assert_unchanged(t, before)


def test_only_the_rows_written_are_looked_at(make):
    t = make("int")
    value = np.array([1.5, -2.5, np.nan, np.inf])
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # NumPy warns of a NaN it casts: none is cast
        t.putcol("S", value[:2], 0, 2)
        t.putcolnp("A", np.array([[1.0, 2.0]]), 4, 1)
        t.putcolslice("S", value[:2], [], [], 4, 2)
    t.flush()
    got = tables.table(t.name(), readonly=True)
    np.testing.assert_array_equal(got.getcol("S"), [1, -2, 12, 13, 1, -2])
    np.testing.assert_array_equal(got.getcell("A", 4), [1, 2])


def test_fractions_are_truncated_as_putcell_truncates_them(make):
    t = make("int")
    cell = np.array([1.7, -1.7])
    t.putcell("A", 0, cell)                    # putcell's array form casts with NumPy
    t.putcol("A", cell[np.newaxis], 1)
    t.putcol("S", cell, 0)
    np.testing.assert_array_equal(t.getcell("A", 0), cell.astype(np.int32))
    np.testing.assert_array_equal(t.getcell("A", 1), t.getcell("A", 0))
    np.testing.assert_array_equal(t.getcol("S")[:2], cell.astype(np.int32))
    # A float given alone is a Python value: stored when it is a whole
    # number, refused when it has a fraction.
    t.putcell("S", 0, 1.0)
    assert t.getcell("S", 0) == 1
    with pytest.raises(TypeError, match=r"^column S: row 0: cannot store 1\.5 in an Int column: it has a fraction$"):
        t.putcell("S", 0, 1.5)


def test_putcell_and_putvarcol_name_their_own_row(make):
    t = make("ushort")
    before = {"S": t.getcol("S"), "A": t.getcol("A")}
    with pytest.raises(ValueError) as info:
        t.putcell("A", 4, np.array([1.0, -1.0]))
    assert str(info.value) == message(-1.0, 4, "A", "ushort")
    with pytest.raises(ValueError) as info:  # rows from startrow 2, by the smallest key
        t.putvarcol("S", {"r5": np.float32(3), "r6": np.float64(7), "r7": np.float64(2**16)}, 2)
    assert str(info.value) == message(2.0**16, 4, "S", "ushort")
    with pytest.raises(ValueError) as info:  # the row-dict form of putcol: its own keys
        t.putcol("A", {"r1": np.array([0, 1]), "r3": np.array([2, -3])}, 1)
    assert str(info.value) == message(-3, 4, "A", "ushort")
    with pytest.raises(ValueError) as info:  # a NumPy scalar
        t.putcol("S", np.float64(np.inf), 5, 1)
    assert str(info.value) == message(np.inf, 5, "S", "ushort")
    assert_unchanged(t, before)


@pytest.mark.parametrize("value", [
    np.array([1.0, np.nan]).astype(">f8"),              # the other byte order
    np.array([[1.0, 9.0], [2.0, np.nan]])[:, 1][::-1],  # strided, reversed: nan first
    np.array([1, 2**40], dtype=">i8"),
])
def test_every_layout_is_checked(make, value):
    t = make("int")
    before = {"S": t.getcol("S"), "A": t.getcol("A")}
    bad_at = next(k for k, v in enumerate(value.tolist()) if not fits("int", v))
    with pytest.raises(ValueError) as info:
        t.putcol("S", value, 2)
    assert str(info.value) == message(value[bad_at], 2 + bad_at, "S", "int")
    assert_unchanged(t, before)


@pytest.mark.parametrize("value, what", [
    (np.array([1 + 0j, np.nan + 0j]), "the complex value (1+0j)"),  # complex never becomes real
    (np.array(["2020-01-01", "NaT"], dtype="datetime64[D]"), "a datetime64 value"),
    (np.array([1, 2], dtype="timedelta64[s]"), "a timedelta64 value"),
])
def test_values_of_another_kind_are_refused_whatever_their_value(make, value, what):
    t = make("int")
    before = {"S": t.getcol("S"), "A": t.getcol("A")}
    for method in METHODS:
        with pytest.raises(TypeError) as info:
            write(t, method, "S", value, 2)
        assert str(info.value) == f"column S: row 2: cannot store {what} in an Int column"
    assert_unchanged(t, before)


def test_random_values_against_python_arithmetic(make):
    """Random arrays of random dtypes with random specials written into
    random integer columns by random methods: refused exactly when a written
    element does not fit (Python's own arithmetic decides), at its row, with
    nothing stored; otherwise stored as NumPy casts them."""
    rng = np.random.default_rng(49)
    tabs = {vt: make(vt) for vt in TARGETS}
    model = {vt: {c: tabs[vt].getcol(c) for c in ("S", "A")} for vt in TARGETS}
    runs = refused = 0
    for _ in range(400):
        vt = list(TARGETS)[rng.integers(len(TARGETS))]
        lo, hi = limits(vt)
        dtype = SOURCES[rng.integers(len(SOURCES))]
        column = "SA"[rng.integers(2)]
        method = METHODS[rng.integers(len(METHODS))]
        nrows = int(rng.integers(1, 4))
        start = int(rng.integers(0, NROW - nrows + 1))
        shape = (nrows, 2) if column == "A" else (nrows,)
        # Mostly in range; sometimes near or past a limit, or a special.
        floating = np.issubdtype(dtype, np.floating)
        pool = [lo, hi, lo - 1, hi + 1, 0, 1, -1, 2**40, -(2**40)]
        if floating:
            pool += [np.nan, np.inf, -np.inf, hi + 0.5, lo - 0.5, 0.5, -0.5]
        size = nrows * (2 if column == "A" else 1)
        raw = [pool[rng.integers(len(pool))] if rng.random() < 0.15
               else int(rng.integers(max(lo, -10**6), min(hi, 10**6) + 1)) for _ in range(size)]
        if floating:
            with np.errstate(over="ignore"):
                value = np.array(raw, dtype=np.float64).astype(dtype).reshape(shape)
        else:
            info = np.iinfo(dtype)
            value = np.array([min(max(int(v), int(info.min)), int(info.max)) for v in raw],
                             dtype=dtype).reshape(shape)
        elems = value.reshape(nrows, -1).tolist() if column == "A" else [[v] for v in value.tolist()]
        bad_row = next((start + r for r, cell in enumerate(elems) if not all(fits(vt, v) for v in cell)),
                       None)
        t = tabs[vt]
        runs += 1
        if bad_row is None:
            write(t, method, column, value, start)
            truncated = [int(v) for v in value.ravel().tolist()]  # Python's own truncation
            model[vt][column][start:start + nrows] = np.array(truncated).reshape(shape)
        else:
            refused += 1
            with pytest.raises(ValueError, match=rf"^column {column}: row {bad_row}: "):
                write(t, method, column, value, start)
        np.testing.assert_array_equal(t.getcol(column), model[vt][column])
        if rng.random() < 0.1:
            t.flush()
    for vt, t in tabs.items():
        t.flush()
        again = tables.table(t.name(), readonly=True)
        for column in ("S", "A"):
            np.testing.assert_array_equal(again.getcol(column), model[vt][column])
    assert 0 < refused < runs
