"""Values that a column, a keyword or a description cannot hold as given,
through every way in: each call either stores the value whole, read back
the same after flush, close and reopen, or is refused naming the column and
leaves the table as it was.  The models are plain Python (UTF-8 byte
counts, list slices) and NumPy (signbit, shapes)."""
import decimal
import os

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
taql = tables.taql
NROW = 3


def reopened(t):
    path = t.name()
    t.close()
    return tables.table(path, readonly=False)


@pytest.fixture
def table(tmp_path):
    desc = tables.maketabdesc([
        tables.makescacoldesc("s", "", maxlen=3),
        tables.makescacoldesc("f", 0.0, valuetype="float"),
        tables.makescacoldesc("d", 0.0),
        tables.makescacoldesc("c", 0j, valuetype="complex"),
        tables.makearrcoldesc("a", 0.0, shape=[2]),
        tables.makearrcoldesc("v", 0.0, ndim=1),
    ])
    t = tables.table(os.path.join(tmp_path, "t"), desc, nrow=NROW)
    t.putcol("s", ["p", "q", "r"])
    t.putcol("d", [1.0, 2.0, 3.0])
    t.putvarcol("v", {"r0": np.ones(1), "r1": np.ones(2), "r2": np.ones(3)})
    t.flush()
    yield t
    t.close()


# ---------------------------------------------------------------------------
# Texts and maxlen (3 bytes)

TEXT_WAYS = {
    "putcell": lambda t, row, text: t.putcell("s", row, text),
    "putcol": lambda t, row, text: t.putcol("s", [text], row),
    "numpy": lambda t, row, text: t.putcol("s", np.array([text]), row),
    "row dict": lambda t, row, text: t.putcol("s", {"r0": text}, row),
    "putvarcol": lambda t, row, text: t.putvarcol("s", {"r0": text}, row),
    "update": lambda t, row, text: taql(f"UPDATE $1 SET s = '{text}' WHERE rowid() == {row}", [t]),
}


@pytest.mark.parametrize("way", TEXT_WAYS)
@pytest.mark.parametrize("text", ["abc", "a\u00e9", "", "abcd", "\u00e9\u00e9", "a\u00e9x", "abcdef"])
def test_texts_past_maxlen_are_refused_whole(table, way, text):
    model = ["p", "q", "r"]
    fits = len(text.encode()) <= 3
    if fits:
        TEXT_WAYS[way](table, 1, text)
        model[1] = text
    else:
        with pytest.raises((ValueError, RuntimeError), match=r"column s: row 1: .*maxlen 3"):
            TEXT_WAYS[way](table, 1, text)
    assert table.getcol("s") == model  # what the handle shows is what the flush writes
    assert reopened(table).getcol("s") == model


def test_a_refused_text_leaves_the_rest_of_the_call_unwritten(table):
    with pytest.raises(ValueError, match="column s: row 2: "):
        table.putcol("s", ["ab", "abcd"], 1)
    assert reopened(table).getcol("s") == ["p", "q", "r"]


# ---------------------------------------------------------------------------
# Description integers past 32 bits

@pytest.mark.parametrize("build, text", [
    (lambda: tables.makescacoldesc("m", "", maxlen=2**32 + 3), "column m: maxlen 4294967299 does not fit 32 bits"),
    (lambda: tables.makescacoldesc("m", 0, options=2**31), "column m: option 2147483648 does not fit 32 bits"),
    (lambda: tables.makearrcoldesc("m", 0.0, ndim=2**32 + 1), "column m: ndim 4294967297 does not fit 32 bits"),
    (lambda: tables.makearrcoldesc("m", 0.0, shape=[2, 2**31]), "column m: shape axis 2147483648 does not fit"),
])
def test_builders_refuse_description_integers_past_32_bits(build, text):
    with pytest.raises(ValueError, match=f"^{text}"):
        build()


DICT_FAULTS = [({"maxlen": 2**32 + 3}, "maxlen 4294967299"), ({"option": -(2**31) - 1}, "option -2147483649"),
               ({"ndim": 2**32 + 1}, "ndim 4294967297"), ({"ndim": 2, "shape": [3, 2**32]}, "shape axis 4294967296")]


@pytest.mark.parametrize("fault, text", DICT_FAULTS)
def test_factory_and_addcols_refuse_description_integers_past_32_bits(table, tmp_path, fault, text):
    coldesc = {"valueType": "string" if "maxlen" in fault else "double", **fault}
    with pytest.raises(RuntimeError, match=f"column m: {text} does not fit 32 bits"):
        tables.table(os.path.join(tmp_path, "n"), {"m": coldesc}, nrow=1)
    assert not os.path.exists(os.path.join(tmp_path, "n", "table.dat"))
    with pytest.raises(RuntimeError, match=f"column m: {text} does not fit 32 bits"):
        table.addcols({"name": "m", "desc": coldesc})
    assert "m" not in reopened(table).colnames()


# ---------------------------------------------------------------------------
# Zeros keep their sign

NEGATIVE_ZEROS = [np.float16(-0.0), np.float32(-0.0), np.float64(-0.0), np.longdouble("-0.0"), -0.0,
                  decimal.Decimal("-0"), decimal.Decimal("-0.000")]


@pytest.mark.parametrize("zero", NEGATIVE_ZEROS, ids=repr)
@pytest.mark.parametrize("column", ["f", "d", "c"])
@pytest.mark.parametrize("way", ["putcell", "putcol list", "row dict", "keyword"])
def test_negative_zero_keeps_its_sign(table, zero, column, way):
    if way == "putcell":
        table.putcell(column, 0, zero)
    elif way == "putcol list":
        table.putcol(column, [zero, zero], 1)
    elif way == "row dict":
        table.putcol(column, {"r0": zero})
    else:
        table.putcolkeyword(column, "k", zero)
        table.putkeywords({"k": zero, "l": [zero, zero], "r": {"z": zero}})
    again = reopened(table)
    if way == "keyword":
        got = [again.getcolkeywords(column)["k"], again.getkeyword("k"), *again.getkeyword("l"),
               again.getkeyword("r")["z"]]
    else:
        got = again.getcol(column)[[0] if way != "putcol list" else [1, 2]].real
    assert np.all(np.signbit(np.real(got))) and np.all(np.asarray(got) == 0), got


@pytest.mark.parametrize("zero", [np.complex64(complex(-0.0, -0.0)), np.clongdouble(complex(-0.0, -0.0))], ids=repr)
def test_negative_zero_complex_keeps_both_signs(table, zero):
    table.putcell("c", 0, zero)
    table.putcell("a", 0, [np.float32(-0.0), np.longdouble("-0.0")])
    again = reopened(table)
    c = again.getcell("c", 0)
    parts = (c.real, c.imag) if isinstance(c, complex) else c
    assert len(parts) == 2 and all(p == 0 and np.signbit(p) for p in parts), c
    assert np.all(np.signbit(again.getcell("a", 0)))


# ---------------------------------------------------------------------------
# Zero-size cells

@pytest.mark.parametrize("put", [
    lambda t: t.putcol("a", np.zeros((3, 0))),
    lambda t: t.putcol("a", np.zeros((2, 0), np.float32), 1),
    lambda t: t.putcell("a", 0, np.zeros(0)),
    lambda t: t.putcol("a", {"r1": np.zeros(0)}),
    lambda t: t.putcol("d", np.zeros((3, 0))),
])
def test_zero_size_cells_of_another_shape_are_refused(table, put):
    with pytest.raises((ValueError, TypeError), match="^column [ad]: row [0-9]: "):
        put(table)
    again = reopened(table)
    assert again.getcol("a").shape == (NROW, 2) and np.all(again.getcol("a") == 0)
    np.testing.assert_array_equal(again.getcol("d"), [1.0, 2.0, 3.0])


@pytest.mark.parametrize("put, rows", [
    (lambda t: t.putcol("v", np.zeros((3, 0))), [0, 1, 2]),
    (lambda t: t.putcol("v", np.zeros((1, 0), np.int32), 2), [2]),
    (lambda t: t.putcell("v", 1, np.zeros(0)), [1]),
    (lambda t: t.putvarcol("v", {"r0": np.zeros(0)}, 0), [0]),
])
def test_zero_size_cells_of_a_variable_shape_column_are_stored_empty(table, put, rows):
    put(table)
    want = {f"r{row + 1}": np.zeros(0) if row in rows else np.ones(row + 1) for row in range(NROW)}
    for t in (table, reopened(table)):
        got = t.getvarcol("v")
        assert list(got) == list(want)
        for key in want:
            np.testing.assert_array_equal(got[key], want[key])


# ---------------------------------------------------------------------------
# Keyword sets and keyword arrays

@pytest.mark.parametrize("call", [
    lambda t: t.putkeywords({"a": 1, "b": b"x"}),
    lambda t: t.putkeywords({"a": 1, 2: "b"}),
    lambda t: t.putcolkeywords("d", {"a": 1, "b": b"x"}),
    lambda t: t.putcolkeywords("d", {"a": 1, "b": np.array([1], "datetime64[D]")}),
])
def test_a_keyword_set_is_stored_whole_or_not_at_all(table, call):
    table.putkeyword("a", "kept")
    table.putcolkeyword("d", "a", "kept")
    with pytest.raises(TypeError):
        call(table)
    again = reopened(table)
    assert again.getkeywords() == {"a": "kept"} and again.getcolkeywords("d") == {"a": "kept"}


@pytest.mark.parametrize("value, want", [
    (np.array([1.5, -2.0], np.longdouble), np.array([1.5, -2.0])),
    (np.array([[1, 2], [3, 4]], np.longdouble), np.array([[1.0, 2.0], [3.0, 4.0]])),
    (np.array([1 + 2j], np.clongdouble), np.array([1 + 2j])),
    (np.array([1, 2.5], object), np.array([1.0, 2.5])),
    (np.array([1, 2], object), np.array([1, 2], np.int32)),
])
def test_keywords_take_the_arrays_putcol_takes(table, value, want):
    table.putkeyword("k", value)
    table.putcolkeywords("d", {"k": value})
    if want.dtype.kind != "c":
        table.putcol("a", np.resize(value, (NROW, 2)))  # the same array into a column
    again = reopened(table)
    for got in (again.getkeyword("k"), again.getcolkeywords("d")["k"]):
        assert got.dtype == want.dtype
        np.testing.assert_array_equal(got, want)
    if want.dtype.kind != "c":
        np.testing.assert_array_equal(again.getcol("a"), np.resize(want, (NROW, 2)))


def test_keyword_arrays_past_double_are_refused(table):
    with pytest.raises(ValueError, match=r"^keyword k: element 1: cannot store 1e\+4000: outside the range of Double"):
        table.putkeyword("k", np.array([1, np.longdouble("1e4000")], np.longdouble))
    assert reopened(table).getkeywords() == {}


# ---------------------------------------------------------------------------
# Negative start rows count from the end, as t[-1] does

WRITERS = {
    "putcell": lambda t, row, x: t.putcell("d", row, x),
    "putcol": lambda t, row, x: t.putcol("d", [x], row),
    "putcolnp": lambda t, row, x: t.putcolnp("d", np.array([x]), row, 1),
    "row dict": lambda t, row, x: t.putcol("d", {"r0": x}, row),
    "putvarcol": lambda t, row, x: t.putvarcol("d", {"r0": x}, row),
    "putcolslice": lambda t, row, x: t.putcolslice("a", np.full((1, 1), x), [1], [1], row, 1),
}


@pytest.mark.parametrize("way", WRITERS)
@pytest.mark.parametrize("given", [-1, -2, -3, -4, -100])
def test_negative_start_rows_of_the_writers(table, way, given):
    column = "a" if way == "putcolslice" else "d"
    before = table.getcol(column)
    if given < -NROW:
        with pytest.raises(RuntimeError, match=f"^column {column}: row {given} is out of range \\(table has 3 rows\\)$"):
            WRITERS[way](table, given, 9.0)
        np.testing.assert_array_equal(reopened(table).getcol(column), before)
        return
    WRITERS[way](table, given, 9.0)
    want = before.copy()
    if column == "a":
        want[given, 1] = 9.0
    else:
        want[given] = 9.0
    again = reopened(table)
    np.testing.assert_array_equal(again.getcol(column), want)
    assert (again[given][column] == want[given]).all()


# Per reader: the column it reads below, and whether it reads a range.
READ_COLUMNS = {"getcol": ("d", True), "getcolnp": ("d", True), "getcolslice": ("a", True),
                "getcolslicenp": ("a", True), "getvarcol": ("v", False), "getcell": ("d", False),
                "getcellslice": ("a", False)}
READERS = {
    "getcol": lambda t, row: t.getcol("d", row, 1),
    "getcolnp": lambda t, row: (lambda b: (t.getcolnp("d", b, row, 1), b)[1])(np.zeros(1)),
    "getcolslice": lambda t, row: t.getcolslice("a", [0], [1], [], row, 1).ravel(),
    "getcolslicenp": lambda t, row: (lambda b: (t.getcolslicenp("a", b, [0], [1], [], row, 1), b)[1])(
        np.zeros((1, 2))).ravel(),
    "getvarcol": lambda t, row: list(t.getvarcol("v", row, 1).values())[0],
    "getcell": lambda t, row: t.getcell("d", row),
    "getcellslice": lambda t, row: t.getcellslice("a", row, [0], [1]),
}


@pytest.mark.parametrize("way", READERS)
@pytest.mark.parametrize("given", [-1, -2, -3, -4])
def test_negative_start_rows_of_the_readers(table, way, given):
    table.putcol("a", np.arange(6.0).reshape(3, 2))
    table.flush()
    for t in (table, tables.table(table.name(), readonly=True)):
        if given < -NROW:
            with pytest.raises(ValueError, match=f"^column {READ_COLUMNS[way][0]}: row {given} is out of range \\(table has 3 rows\\)$"):
                READERS[way](t, given)
            continue
        row = NROW + given
        want = {"getcol": [row + 1.0], "getcolnp": [row + 1.0], "getcell": row + 1.0, "getvarcol": np.ones(row + 1)}
        np.testing.assert_array_equal(READERS[way](t, given), want.get(way, [2.0 * row, 2.0 * row + 1]))


@pytest.mark.parametrize("way", READERS)
@pytest.mark.parametrize("given", [-4, -100, 3, 4, 2**40])
def test_row_refusals_of_the_readers_name_the_column(table, way, given):
    # Before the first row or past the last, on a writable and a read-only
    # handle alike: the column and the row as given, in the rule's words.
    table.flush()
    column, ranged = READ_COLUMNS[way]
    if given < 0:
        want = f"column {column}: row {given} is out of range (table has 3 rows)"
    elif ranged:
        want = f"column {column}: row range {given}..{given + 1} is outside the table (3 rows)"
    else:
        want = f"column {column}: row {given} is out of range (table has 3 rows)"
    for t in (table, tables.table(table.name(), readonly=True)):
        with pytest.raises(ValueError) as e:
            READERS[way](t, given)
        assert e.value.args[0] == want
    # A row's reader names no column.
    with pytest.raises((ValueError, IndexError), match=f"^row {given} is out of range"):
        table[given]


@pytest.mark.parametrize("in_memory", [False, True])
@pytest.mark.parametrize("dtype", [np.longdouble, np.float16, np.int8])
def test_putdata_takes_the_element_types_putcol_takes(tmp_path, in_memory, dtype):
    images = quorvel.images
    im = images.image(os.path.join(tmp_path, "im.img"), shape=[4, 3])
    if in_memory:
        im = im.regrid([0, 1], im.coordinates())
    pixels = np.arange(12).reshape(4, 3).astype(dtype)
    im.putdata(pixels)
    np.testing.assert_array_equal(im.getdata(), pixels.astype(np.float32))
