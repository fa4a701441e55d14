"""Column writes of table handles: putcell, putcol, putcolnp, putvarcol and
store_col_len; the fit rule and the fixed-shape rule; Python values cut into
cells; everything read back after a flush, a read-only reopen and from a
second process."""
import inspect
import os
import subprocess
import sys

import numpy as np
import pytest

import quorvel

tables = quorvel.tables

NROW = 10


def scalar(name, value, vt):
    return tables.makescacoldesc(name, value, valuetype=vt)


def array(name, value, vt, shape=None):
    if shape is None:
        return tables.makearrcoldesc(name, value, ndim=1, valuetype=vt)
    return tables.makearrcoldesc(name, value, shape=list(shape), valuetype=vt)


@pytest.fixture
def w(tmp_path):
    """A writable 10-row table with the columns the tests write."""
    descs = [
        scalar("F", 0.0, "float"),
        scalar("D", 0.0, "double"),
        scalar("I", 0, "int"),
        scalar("I64", 0, "int64"),
        scalar("U", 0, "uint"),
        scalar("B", 0, "uchar"),
        scalar("C", 0j, "complex"),
        scalar("S", "", "string"),
        array("A", 0.0, "double", (2, 4)),
        array("V", 0, "int"),
        array("SA", "", "string"),
        array("AI64", 0, "int64", (3,)),
    ]
    return tables.table(str(tmp_path / "w"), tables.maketabdesc(descs), nrow=NROW)


def written(rows):
    """The cells of a row dict that were written (an unwritten cell of a
    variable-shape column is an empty array)."""
    return {key: cell.tolist() for key, cell in rows.items() if np.size(cell) > 0}


def reopened(handle):
    handle.flush()
    return tables.table(handle.name(), readonly=True)


# ---------------------------------------------------------------------------
# The fit rule and the fixed shape


@pytest.mark.parametrize("column, value, error, why", [
    ("I", 1.5, TypeError, "cannot store 1.5 in an Int column: it has a fraction"),
    ("B", 300, ValueError, "cannot store 300 in a UChar column: outside 0 to 255"),
    ("U", -1, ValueError, "cannot store -1 in a UInt column: outside 0 to 4294967295"),
    ("I", float("nan"), ValueError, "cannot store NaN in an Int column"),
    ("F", 1e300, ValueError, "cannot store 1e+300 in a Float column: outside the range of Float"),
    ("D", "x", TypeError, "cannot store the text 'x' in a Double column"),
    ("D", 1 + 2j, TypeError, "cannot store the complex value (1+2j) in a Double column"),
    ("S", 1, TypeError, "cannot store the number 1 in a String column"),
    ("A", 1.5, TypeError, "cannot store the scalar 1.5 in a Double array column"),
    ("D", np.zeros(3), TypeError, "cannot store the Double array of shape [3] in a Double column"),
    ("D", b"ab", TypeError, None),
])
def test_putcell_refuses_a_value_the_column_cannot_hold(w, column, value, error, why):
    before = w.getcol(column)
    with pytest.raises(error) as info:
        w.putcell(column, 0, value)
    if why is not None:
        assert str(info.value) == f"column {column}: row 0: {why}"
    assert repr(reopened(w).getcol(column)) == repr(before)


@pytest.mark.parametrize("column, value, stored", [
    ("F", 1.5, 1.5),
    ("I64", 7, 7),
    ("B", 7, 7),
    ("D", 2, 2.0),
    ("I", 2.0, 2),
    ("S", "Table: /somewhere", "Table: /somewhere"),  # a text; only keywords take subtable references
])
def test_putcell_stores_a_value_the_column_holds(w, column, value, stored):
    w.putcell(column, 0, value)
    for handle in (w, reopened(w)):
        got = handle.getcell(column, 0)
        assert got == stored and isinstance(got, str) == isinstance(stored, str)


def test_putcell_stores_a_value_of_the_column_type(w):
    w.putcell("D", 3, 1.5)
    w.putcell("S", 3, "text")
    w.putcell("I", 3, -7)
    assert (w.getcell("D", 3), w.getcell("S", 3), w.getcell("I", 3)) == (1.5, "text", -7)
    r = reopened(w)
    assert (r.getcell("D", 3), r.getcell("S", 3), r.getcell("I", 3)) == (1.5, "text", -7)


def test_fixed_shape_is_checked_in_c_order(w):
    with pytest.raises(ValueError) as info:
        w.putcell("A", 0, np.zeros((4, 2)))
    assert str(info.value) == "column A: row 0: cannot store a cell of shape [4, 2] in a column of fixed shape [2, 4]"
    cell = np.arange(8.0).reshape(2, 4)
    w.putcell("A", 1, cell)
    np.testing.assert_array_equal(reopened(w).getcell("A", 1), cell)


@pytest.mark.parametrize("vt, value, dtype", [
    ("complex", np.array([1 + 2j, 3, 4], np.complex64), np.complex64),
    ("dcomplex", np.array([1 + 2j, 3, 4], np.complex128), np.complex128),
    ("dcomplex", np.array([1, -2, 3], np.int64), np.complex128),
    ("float", np.array([1.5, 3, 4], np.float32), np.float32),
    ("float", np.array([0.5, 2, 1e3]), np.float32),
    ("int", np.array([1, -3, 4], np.int16), np.int32),
    ("int", np.array([1, 3, 255], np.uint8), np.int32),
    ("short", np.array([7, -1, 300], np.int32), np.int16),
    ("string", np.array(["a", "bc", ""]), None),
])
def test_putcell_casts_a_numpy_array_as_putcol_casts_one_cell(tmp_path, vt, value, dtype):
    t = tables.table(str(tmp_path / "t"), tables.maketabdesc([array("X", value[0].item(), vt, (3,))]),
                     nrow=2)
    t.putcol("X", value[np.newaxis], 0)
    t.putcell("X", 1, value)
    for handle in (t, reopened(t)):
        cell = handle.getcell("X", 1)
        if dtype is None:
            assert cell == value.tolist() == handle.getcell("X", 0)
        else:
            assert cell.dtype == dtype
            np.testing.assert_array_equal(cell, value.astype(dtype))
            np.testing.assert_array_equal(handle.getcell("X", 0), cell)
    with pytest.raises(ValueError) as info:
        t.putcell("X", 0, value[:2])
    assert str(info.value) == "column X: row 0: cannot store a cell of shape [2] in a column of fixed shape [3]"


def test_putcol_checks_every_cell_against_the_fixed_shape(w):
    with pytest.raises(ValueError, match=r"^column A: row 0: cannot store a cell of shape \[3\] in a column "
                                         r"of fixed shape \[2, 4\]$"):
        w.putcol("A", np.zeros((2, 3)))


def test_a_record_column_takes_dicts_only(tmp_path):
    desc = tables.maketabdesc([tables.makescacoldesc("R", {}, valuetype="record")])
    t = tables.table(str(tmp_path / "rec"), desc, nrow=2)
    with pytest.raises(TypeError) as info:
        t.putcell("R", 0, 5)
    assert str(info.value) == "column R: row 0: cannot store the number 5 in a Record column"
    t.putcell("R", 1, {"a": 1, "b": "x"})
    assert (reopened(t).getcell("R", 1), reopened(t).getcell("R", 0)) == ({"a": 1, "b": "x"}, {})


# ---------------------------------------------------------------------------
# Row ranges


@pytest.mark.parametrize("value", [np.arange(11.0), list(range(11)), np.arange(11.0).astype(object)])
def test_putcol_past_the_end_stores_nothing(w, value):
    with pytest.raises(RuntimeError) as info:
        w.putcol("D", value)
    assert str(info.value) == "column D: row 10 is out of range (table has 10 rows)"
    assert w.nrows() == NROW
    np.testing.assert_array_equal(reopened(w).getcol("D"), np.zeros(10))


def test_putcol_startrow_and_nrow(w):
    w.putcol("D", np.array([1.0, 2.0]), startrow=-10)  # a negative startrow counts from the end
    w.putcol("D", np.array([7.0, 8.0, 9.0]), startrow=5, nrow=3)
    w.putcol("A", np.ones((2, 2, 4)), startrow=6, nrow=2)
    got = reopened(w)
    np.testing.assert_array_equal(got.getcol("D"), [1, 2, 0, 0, 0, 7, 8, 9, 0, 0])
    np.testing.assert_array_equal(got.getcol("A").sum(axis=(1, 2)), [0] * 6 + [8, 8, 0, 0])


def test_putcol_nrow_bounds_a_scalar_column(w):
    # Every element becomes a cell of a scalar column; nrow must be the
    # value's rows.
    with pytest.raises(ValueError, match=r"^column I: the value gives 7 rows, but nrow asks for 3$"):
        w.putcol("I", np.arange(1, 8, dtype=np.int32), startrow=2, nrow=3)
    w.putcol("I", np.arange(1, 4, dtype=np.int32), startrow=2, nrow=3)
    np.testing.assert_array_equal(w.getcol("I"), [0, 0, 1, 2, 3, 0, 0, 0, 0, 0])
    # Without nrow the rows are len(value).
    w.putcol("I", np.full(2, 9, dtype=np.int32), startrow=7)
    np.testing.assert_array_equal(w.getcol("I"), [0, 0, 1, 2, 3, 0, 0, 9, 9, 0])
    # A value of two axes would give each row an array: refused, nothing stored.
    with pytest.raises(TypeError, match=r"^column I: row 7: cannot store the array of shape \[3\] in an Int column$"):
        w.putcol("I", np.full((2, 3), 5, dtype=np.int32), startrow=7)
    np.testing.assert_array_equal(reopened(w).getcol("I"), [0, 0, 1, 2, 3, 0, 0, 9, 9, 0])


def test_putcol_of_a_scalar_needs_nrow(w):
    with pytest.raises(TypeError, match=r"^column D: putcol takes one value per row .*not a single float; give nrow"):
        w.putcol("D", 1.5)
    w.putcol("D", 1.5, startrow=4, nrow=4)  # fills the rows
    np.testing.assert_array_equal(w.getcol("D"), [0, 0, 0, 0, 1.5, 1.5, 1.5, 1.5, 0, 0])


# ---------------------------------------------------------------------------
# Dict forms


def test_putcol_row_dict_writes_the_rows_it_names(w):
    w.putcol("V", {"r1": np.arange(3), "r3": [5, 6], "x": [9]}, startrow=2)
    assert written(reopened(w).getvarcol("V")) == {"r4": [0, 1, 2], "r6": [5, 6]}


@pytest.mark.parametrize("method, key", [("putcol", "rr1"), ("putvarcol", "r"),
                                         ("putvarcol", "r1x"), ("putcol", "r-1")])
def test_bad_row_keys_write_nothing(w, method, key):
    with pytest.raises(ValueError) as info:
        getattr(w, method)("V", {"r2": [1], key: [2]})
    assert str(info.value) == f"bad row key {key}"
    assert written(w.getvarcol("V")) == {}


def test_putvarcol_places_rows_from_the_smallest_key(w):
    w.putvarcol("V", {"r3": [3, 3, 3], "r1": [1]}, startrow=4)
    w.putvarcol("V", {"+9": [9]})  # "+9" is row key 9, written at startrow 0
    w.putvarcol("V", {})
    assert written(reopened(w).getvarcol("V")) == {"r1": [9], "r5": [1], "r7": [3, 3, 3]}


def test_getvarcol_dict_written_back_lands_on_its_rows(w):
    w.putcol("V", {"r1": [1, 2], "r2": [3]}, startrow=5)
    rows = w.getvarcol("V", 6, 2)
    w.putvarcol("V", {k: v * 10 for k, v in rows.items()}, startrow=6)
    np.testing.assert_array_equal(w.getcell("V", 6), [10, 20])
    np.testing.assert_array_equal(w.getcell("V", 7), [30])


def test_string_array_dict_fills_string_array_cells(w):
    w.putcol("SA", {"shape": [3, 2], "array": ["a", "b", "c", "d", "e", "f"]}, startrow=1)
    got = reopened(w)
    assert [got.getcell("SA", row) for row in (1, 2, 3)] == [["a", "b"], ["c", "d"], ["e", "f"]]


@pytest.mark.parametrize("value, error, message", [
    ({"shape": [], "array": ["a"]}, ValueError, r"^string array dict has no shape$"),
    ({"shape": [2], "array": [1, 2]}, TypeError, r"^expected a string array dict, got "),
    ({"shape": [2, 2], "array": ["a", "b", "c"]}, TypeError, r"^expected a string array dict, got "),
])
def test_bad_string_array_dicts_write_nothing(w, value, error, message):
    with pytest.raises(error, match=message):
        w.putcol("SA", value)
    assert w.getcell("SA", 0) == []


def test_a_string_array_of_the_wrong_length_never_reaches_a_cell(w):
    with pytest.raises(ValueError, match=r"needs 4 strings, got 3"):
        w.putvarcol("SA", {"r1": {"shape": [2, 2], "array": ["a", "b", "c"]}})
    assert w.getcell("SA", 0) == []


# ---------------------------------------------------------------------------
# Conversions


def test_values_are_cast_to_the_column_type(w):
    w.putcol("B", [7, 0, 255])                # ints the narrower column holds
    w.putcol("U", [4000000000])
    w.putcol("C", [1 + 2j, 3.5])
    w.putcol("F", np.array([1, 2], dtype=np.int64))  # cast with astype
    w.putcol("I64", [2**40, -(2**40), 5])     # 64-bit values keep their 64 bits
    w.putcol("AI64", np.array([[2**40, -1, 2**62]] * 2))
    w.putcol("V", [[1, 2], [3, 4]])           # a list becomes an array, cut by rows
    got = reopened(w)
    np.testing.assert_array_equal(got.getcol("B")[:3], [7, 0, 255])
    assert got.getcell("U", 0) == 4000000000
    assert (got.getcell("C", 0), got.getcell("C", 1)) == ((1.0, 2.0), (3.5, 0.0))
    np.testing.assert_array_equal(got.getcol("F")[:2], [1.0, 2.0])
    np.testing.assert_array_equal(got.getcol("I64")[:3], [2**40, -(2**40), 5])
    np.testing.assert_array_equal(got.getcell("AI64", 1), [2**40, -1, 2**62])
    np.testing.assert_array_equal(got.getcell("V", 1), [3, 4])


def test_arrays_are_cut_in_logical_order_whatever_the_layout(w):
    x = np.arange(24.0).reshape(3, 2, 4)
    w.putcol("A", np.asfortranarray(x))
    w.putcol("A", x[::-1], startrow=3)
    w.putcol("A", np.arange(48.0).reshape(6, 2, 4)[::2], startrow=6)  # strided rows
    got = reopened(w).getcol("A")
    np.testing.assert_array_equal(got[:3], x)
    np.testing.assert_array_equal(got[3:6], x[::-1])
    np.testing.assert_array_equal(got[6:9], np.arange(48.0).reshape(6, 2, 4)[::2])


def test_text_values(w):
    w.putcol("S", np.array(["x", "yy"]))   # a NumPy text array goes through tolist
    w.putcol("SA", [["p", "q"], ["r", "s"]])
    w.putcell("SA", 3, np.array(["u", None], dtype=object))  # None is the empty text
    with pytest.raises(TypeError, match=r"^column SA: row 4: element 1: cannot store the number 5 in a String "
                                        r"array column$"):
        w.putcell("SA", 4, np.array(["u", 5], dtype=object))
    got = reopened(w)
    assert got.getcol("S")[:2] == ["x", "yy"]
    assert (got.getcell("SA", 1), got.getcell("SA", 3)) == (["r", "s"], ["u", ""])


@pytest.mark.parametrize("column, value, error, message", [
    ("V", 5, TypeError, r"^column V: row 0: cannot store the scalar 5 in an Int array column$"),
    ("SA", np.zeros(2, dtype=np.float16), TypeError,
     r"^column SA: row 0: element 0: cannot store the number 0\.0 in a String array column$"),
    ("D", [1.0, {1: 2}], TypeError, r"^column D: row 1: keyword names must be strings: 1 is an int$"),
])
def test_unconvertible_values_write_nothing(w, column, value, error, message):
    before = w.getcol(column)
    with pytest.raises(error, match=message):
        w.putcol(column, value, nrow=2)
    after = w.getcol(column)
    assert repr(after) == repr(before)


def test_an_array_value_for_a_scalar_column_is_refused(w):
    with pytest.raises(TypeError, match=r"^column D: row 0: cannot store the String array of shape \[1\] in a "
                                        r"Double column$"):
        w.putvarcol("D", {"r1": {"shape": [1], "array": ["a"]}})


# ---------------------------------------------------------------------------
# Every type, scalar and array, after a flush, a reopen and in another process

TYPES = [
    ("boolean", np.bool_, lambda n: np.arange(n) % 3 == 0),
    ("uchar", np.uint8, lambda n: (200 + np.arange(n)) % 256),
    ("short", np.int16, lambda n: -30000 + np.arange(n)),
    ("ushort", np.uint16, lambda n: 65000 + np.arange(n)),
    ("int", np.int32, lambda n: -2000000000 + np.arange(n)),
    ("uint", np.uint32, lambda n: 4000000000 + np.arange(n)),
    ("int64", np.int64, lambda n: -(2**40) - np.arange(n)),
    ("float", np.float32, lambda n: 1.5 + np.arange(n)),
    ("double", np.float64, lambda n: 0.1 * np.arange(n) - 7.25),
    ("complex", np.complex64, lambda n: np.arange(n) - 0.5j),
    ("dcomplex", np.complex128, lambda n: 0.25 * np.arange(n) + 1e300j),
    ("string", None, lambda n: ["row %d \u00e9" % i for i in range(n)]),
]


@pytest.fixture
def every_type(tmp_path):
    descs = []
    for vt, dtype, make in TYPES:
        sample = make(1)[0]
        sample = sample.item() if hasattr(sample, "item") else sample
        descs.append(scalar("S_" + vt, sample, vt))
        descs.append(array("A_" + vt, sample, vt, (2, 3)))
    w = tables.table(str(tmp_path / "every"), tables.maketabdesc(descs), nrow=NROW)
    expected = {}
    for vt, dtype, make in TYPES:
        scalars = make(NROW)
        cells = make(NROW * 6)
        if dtype is None:
            w.putcol("S_" + vt, scalars)
            w.putcol("A_" + vt, {"shape": [NROW, 2, 3], "array": cells})
        else:
            scalars = np.asarray(scalars, dtype=dtype)
            cells = np.asarray(cells, dtype=dtype).reshape(NROW, 2, 3)
            w.putcolnp("S_" + vt, scalars)
            w.putcol("A_" + vt, cells)
        expected[vt] = (scalars, cells)
    return w, expected


def same(got, want):
    if isinstance(want, np.ndarray):
        return isinstance(got, np.ndarray) and got.dtype == want.dtype and np.array_equal(got, want)
    return got == want


@pytest.mark.parametrize("vt", [t[0] for t in TYPES])
def test_every_type_reads_back_identically_after_a_reopen(every_type, vt):
    w, expected = every_type
    scalars, cells = expected[vt]
    for handle in (w, reopened(w)):
        assert same(handle.getcol("S_" + vt), scalars)
        got = handle.getcol("A_" + vt)
        if isinstance(cells, list):
            assert got == {"shape": [NROW, 2, 3], "array": cells}
        else:
            assert same(got, cells)


def test_every_type_reads_back_in_another_process(every_type):
    w, _ = every_type
    w.flush()
    script = (
        "import sys, quorvel\n"
        "t = quorvel.tables.table(sys.argv[1], readonly=True)\n"
        "print(repr({c: t.getcol(c) for c in t.colnames()}))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script, w.name()], env=env, check=True,
                         capture_output=True, text=True).stdout
    here = tables.table(w.name(), readonly=True)
    with np.printoptions(threshold=sys.maxsize):
        assert out.strip() == repr({c: here.getcol(c) for c in here.colnames()})


# ---------------------------------------------------------------------------
# Handles


def test_writes_through_a_read_only_handle_are_refused(w):
    w.flush()
    r = tables.table(w.name(), readonly=True)
    for call in (lambda: r.putcell("D", 0, 1.0), lambda: r.putcol("D", [1.0]),
                 lambda: r.putcolnp("D", np.ones(1)), lambda: r.putvarcol("V", {"r1": [1]}),
                 lambda: r.putcol("V", {"r1": [1]})):
        with pytest.raises(ValueError, match=r"^table is not writable$"):
            call()
    assert r.store_col_len(0) == 0


def test_a_missing_column_is_a_key_error_before_the_value_is_read(w):
    with pytest.raises(KeyError, match="no such column: NOPE"):
        w.putcell("NOPE", 0, object())
    with pytest.raises(KeyError, match="no such column: NOPE"):
        w.putcol("NOPE", [1])


def test_store_col_len(w):
    assert (w.store_col_len(0), w.store_col_len(11), w.store_col_len(12)) == (NROW, NROW, 0)


def test_a_write_is_seen_by_every_writable_handle_at_once(w):
    other = tables.table(w.name())
    w.putcell("D", 2, 4.5)
    assert other.getcell("D", 2) == 4.5


@pytest.mark.parametrize("method, text", [
    ("putcol", "($self, column, value, startrow=0, nrow=0)"),
    ("putcolnp", "($self, column, value, startrow=0, nrow=0)"),
    ("putcell", "($self, column, row, value)"),
    ("putvarcol", "($self, column, rows, startrow=0, nrow=-1)"),
    ("store_col_len", "($self, col_idx)"),
])
def test_text_signatures(w, method, text):
    assert getattr(type(w), method).__text_signature__ == text
    inspect.signature(getattr(w, method))  # readable


def test_argument_errors(w):
    with pytest.raises(RuntimeError, match=r"^column D: row -11 is out of range \(table has 10 rows\)$"):
        w.putcell("D", -11, 1.0)
    with pytest.raises(TypeError, match=r"^argument 'rows': 'list' object cannot be cast as"):
        w.putvarcol("V", [1])
    with pytest.raises(TypeError, match=r"^argument 'nrow': "):
        w.putvarcol("V", {}, 0, "x")


@pytest.mark.parametrize("length", [0, 1, 4])
def test_putcell_of_an_empty_or_short_array_into_a_variable_shape_column(tmp_path, length):
    t = tables.table(str(tmp_path / "v"), tables.maketabdesc([tables.makearrcoldesc("V", 0, ndim=1)]),
                     nrow=1)
    t.putcell("V", 0, np.arange(length, dtype=np.int32))
    for handle in (t, reopened(t)):
        np.testing.assert_array_equal(handle.getcell("V", 0), np.arange(length, dtype=np.int32))


@pytest.mark.parametrize("how", ["putvarcol", "putcell"])
def test_empty_numpy_array_is_stored_as_an_empty_cell(tmp_path, how):
    desc = tables.maketabdesc([tables.makearrcoldesc("A", 0.0)])
    t = tables.table(str(tmp_path / "t"), desc, nrow=2)
    if how == "putvarcol":
        t.putvarcol("A", {"r1": np.zeros(0), "r2": np.arange(2.0)}, 0, 2)
    else:
        t.putcell("A", 0, np.zeros(0))
        t.putcell("A", 1, np.arange(2.0))
    t.flush()
    for r in (t, tables.table(str(tmp_path / "t"), readonly=True)):
        assert r.getcell("A", 0).size == 0
        assert r.getcell("A", 1).tolist() == [0.0, 1.0]


def test_numpy_bool_scalar_into_a_bool_column(tmp_path):
    desc = tables.maketabdesc([tables.makescacoldesc("C", False)])
    t = tables.table(str(tmp_path / "t"), desc, nrow=2)
    t.putcell("C", 1, np.bool_(True))
    t.putkeyword("K", np.bool_(False))
    assert t.getcol("C").tolist() == [False, True]
    assert t.getkeyword("K") is False


@pytest.mark.parametrize("cells, stored", [
    ([[1, 2**53 + 1], [3, -(2**62) - 1]], [[1, 2**53 + 1], [3, -(2**62) - 1]]),
    ([[2.0, 2**53 + 1], [3, 4]], [[2, 2**53 + 1], [3, 4]]),
    ([[0.5, 2**53 + 1], [3, 4]], None),
])
def test_a_list_mixing_floats_and_large_integers_is_not_rounded(tmp_path, cells, stored):
    # NumPy makes such a list doubles, which hold integers exactly only up to
    # 2^53: the items are fitted as Python gave them instead.
    desc = tables.maketabdesc([tables.makearrcoldesc("a", 0, shape=[2], valuetype="int64")])
    t = tables.table(str(tmp_path / "t"), desc, nrow=2)
    if stored is None:
        with pytest.raises(TypeError, match="column a: row 0: element 0: cannot store 0.5"):
            t.putcol("a", cells)
        assert t.getcol("a").tolist() == [[0, 0], [0, 0]]
    else:
        t.putcol("a", cells)
        t.flush()
        assert tables.table(str(tmp_path / "t"), readonly=True).getcol("a").tolist() == stored
