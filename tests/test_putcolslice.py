"""putcolslice: a rectangular slice written into the array cells of a row
range, every other element of those cells and every other row unchanged."""
import numpy as np
import pytest

import quorvel

tables = quorvel.tables

NROW = 8


@pytest.fixture
def table(tmp_path):
    """A writable table of Double cells (4, 3) holding distinct values, a
    Double scalar column and an Int array column; its original values."""
    descs = [tables.makearrcoldesc("A", 0.0, shape=[4, 3]),
             tables.makescacoldesc("S", 0.0),
             tables.makearrcoldesc("N", 0, shape=[2])]
    t = tables.table(str(tmp_path / "slices"), tables.maketabdesc(descs), nrow=NROW)
    before = np.arange(NROW * 12, dtype=np.float64).reshape(NROW, 4, 3)
    t.putcol("A", before)
    return t, before


def value(rows, *cell):
    return 1000.0 + np.arange(rows * int(np.prod(cell)), dtype=np.float64).reshape(rows, *cell)


def test_a_slice_changes_exactly_its_elements_of_exactly_its_rows(table):
    t, before = table
    v = value(2, 2, 2)
    t.putcolslice("A", v, [1, 0], [2, 1], 5)
    want = before.copy()
    want[5:7, 1:3, 0:2] = v
    assert np.array_equal(t.getcol("A"), want)


def test_a_negative_trc_runs_as_far_as_the_value_reaches(table):
    t, before = table
    v = value(2, 2, 2)
    t.putcolslice("A", v, [1, 0], [-1, -1], 5)
    want = before.copy()
    want[5:7, 1:3, 0:2] = v
    assert np.array_equal(t.getcol("A"), want)


@pytest.mark.parametrize("blc, trc, v, message", [
    # The value's cells must have the slice's shape: neither cut nor stretched.
    ([0, 1], [0, 2], value(1, 1, 3),
     "column A: putcolslice: the value's cells have shape [1, 3], the slice blc [0, 1] trc [0, 2] has shape [1, 2]"),
    ([0, 0], [2, 3], value(3, 4, 4),
     "column A: putcolslice: the value's cells have shape [4, 4], the slice blc [0, 0] trc [2, 3] has shape [3, 4]"),
    ([0, 0], [2, 3], value(3, 2, 2),
     "column A: putcolslice: the value's cells have shape [2, 2], the slice blc [0, 0] trc [2, 3] has shape [3, 4]"),
    # The slice must lie inside the cell.
    ([3, 2], [-1, -1], value(1, 2, 2),
     "column A: row 0: putcolslice: blc [3, 2] trc [-1, -1] (cell positions [3, 2] .. [4, 3]) do not lie inside the "
     "cell of shape [4, 3] (axis 0: 3..4 is not within 0..3)"),
    ([0, 0], [4, 0], value(1, 5, 1),
     "column A: row 0: putcolslice: blc [0, 0] trc [4, 0] (cell positions [0, 0] .. [4, 0]) do not lie inside the "
     "cell of shape [4, 3] (axis 0: 0..4 is not within 0..3)"),
    # -1 is the only corner below 0: any other names no position.
    ([-1, 0], [-1, -5], value(1, 4, 3),
     "column A: row 0: putcolslice: blc [-1, 0] trc [-1, -5] lie outside the cell of shape [4, 3] (axis 1: blc 0, "
     "trc -5): -1 is the only "
     "entry below 0 (in blc the axis's start, in trc as far as the value reaches)"),
])
def test_a_value_that_does_not_fit_the_slice_or_the_cell_is_refused(table, blc, trc, v, message):
    t, before = table
    with pytest.raises(ValueError) as e:
        t.putcolslice("A", v, blc, trc)
    assert e.value.args[0] == message
    assert np.array_equal(t.getcol("A"), before)


@pytest.mark.parametrize("blc, trc", [([0, 0], [-1, -1]), ([-1, 0], [-1, -1]), ([-1, -1], [-1, -1]), ([], [])])
def test_whole_cell_slices_are_putcol(table, blc, trc):
    t, before = table
    v = value(3, 4, 3)
    t.putcolslice("A", v, blc, trc, 2)
    want = before.copy()
    want[2:5] = v
    assert np.array_equal(t.getcol("A"), want)


def test_rows_the_value_does_not_reach_are_stored_unchanged(table):
    t, before = table
    v = value(2, 1, 1)
    t.putcolslice("A", v, [0, 0], [0, 0], 1, 5)
    want = before.copy()
    want[1:3, 0, 0] = v[:, 0, 0]
    assert np.array_equal(t.getcol("A"), want)


def test_disjoint_slices_before_a_flush_build_on_each_other(table):
    t, before = table
    t.putcolslice("A", value(1, 1, 3), [0, 0], [0, 2], 4)
    t.putcolslice("A", value(1, 1, 3) * 2, [3, 0], [3, 2], 4)
    t.flush()
    want = before.copy()
    want[4, 0] = value(1, 1, 3)[0, 0]
    want[4, 3] = value(1, 1, 3)[0, 0] * 2
    assert np.array_equal(t.getcol("A"), want)


@pytest.mark.parametrize("v, message", [
    (np.zeros((1, 2, 2), "M8[s]"), "column A: row 0: element 0: cannot store a datetime64 value in a Double array column"),
    (np.array([[["a", "b"], ["c", "d"]]]), "column A: row 0: element 0: cannot store a text in a Double array column"),
])
def test_values_of_no_number_kind_are_refused(table, v, message):
    t, before = table
    with pytest.raises(TypeError) as e:
        t.putcolslice("A", v, [0, 0], [1, 1])
    assert e.value.args[0] == message
    assert np.array_equal(t.getcol("A"), before)


@pytest.mark.parametrize("v", [
    [[[1.0, 2.0], [3.0, 4.0]]],                                  # a list, taken as putcol takes it
    np.full((1, 2, 2), 2**64 - 1, np.uint64),                    # rounded to nearest into Double
    np.arange(4.0).reshape(1, 2, 2).astype(">f8"),               # the other byte order
    np.arange(4, dtype=np.longdouble).reshape(1, 2, 2),          # extended precision, held exactly
    np.arange(4, dtype=">i4").reshape(1, 2, 2),
])
def test_values_putcol_takes_are_taken(table, v):
    t, before = table
    t.putcolslice("A", v, [1, 1], [2, 2], 3)
    want = before.copy()
    want[3, 1:3, 1:3] = np.asarray(v, dtype=np.float64)[0]
    assert np.array_equal(t.getcol("A"), want)


def test_string_columns_take_slices_of_texts(tmp_path):
    t = tables.table(str(tmp_path / "texts"), tables.maketabdesc([tables.makearrcoldesc("T", "", shape=[2, 3])]),
                     nrow=2)
    t.putcolslice("T", [[["a", "b"]], [["c", "d"]]], [1, 1], [1, 2])
    t.putcolslice("T", np.array([[["x"]]]), [0, 0], [0, 0], 1)
    got = t.getcol("T")
    assert got["shape"] == [2, 2, 3]
    assert got["array"] == ["", "", "", "", "a", "b", "x", "", "", "", "c", "d"]
    with pytest.raises(TypeError, match=r"^column T: row 0: element 0: cannot store the number 5 in a String array"):
        t.putcolslice("T", np.array([[5]], dtype=object), [0, 0], [0, 0])


@pytest.mark.parametrize("column, v, error, message", [
    ("S", np.zeros((2, 1)), TypeError,
     "column S: putcolslice writes parts of array cells; the column holds single Double values"),
    ("N", np.array([[1.0], [np.nan]]), ValueError, "column N: row 1: element 0: cannot store NaN in an Int array column"),
    ("A", np.full((2, 2, 2), 1 + 1j), TypeError,
     "column A: row 0: element 0: cannot store the complex value (1+1j) in a Double array column"),
])
def test_values_the_column_cannot_hold_store_nothing(table, column, v, error, message):
    t, before = table
    scalars = t.getcol("S")
    ints = t.getcol("N")
    with pytest.raises(error) as e:
        t.putcolslice(column, v, [0] * (v.ndim - 1) or [0], [1] * (v.ndim - 1) or [0])
    assert e.value.args[0] == message
    assert np.array_equal(t.getcol("A"), before) and np.array_equal(t.getcol("S"), scalars)
    assert np.array_equal(t.getcol("N"), ints)


def test_values_of_another_numeric_type_are_converted(table):
    t, before = table
    t.putcolslice("A", np.full((1, 1, 1), 7, np.float32), [0, 0], [0, 0])
    t.putcolslice("N", np.array([[2.7]]), [0], [0])  # a NumPy buffer: truncated
    want = before.copy()
    want[0, 0, 0] = 7.0
    assert np.array_equal(t.getcol("A"), want)
    assert t.getcell("N", 0)[0] == 2


def test_other_refusals(table, tmp_path):
    t, before = table
    with pytest.raises(ValueError) as e:
        t.putcolslice("A", np.array(1.0), [0, 0], [1, 1], 0, 1)
    assert e.value.args[0] == "column A: putcolslice: the value of shape [] has no element for a slice"
    with pytest.raises(ValueError) as e:
        t.putcolslice("A", np.zeros((2, 0, 3)), [0, 0], [1, 1])
    assert e.value.args[0] == "column A: putcolslice: the value of shape [2, 0, 3] has no element for a slice"
    with pytest.raises(TypeError, match=r"^column A: cannot store a masked array: .* np\.ma\.filled"):
        t.putcolslice("A", np.ma.masked_array(value(1, 1, 1), mask=True), [0, 0], [0, 0])
    with pytest.raises(KeyError) as e:
        t.putcolslice("NOPE", value(1, 1, 1), [0, 0], [0, 0])
    assert e.value.args[0] == "no such column: NOPE"
    # blc and trc must name every axis of the value's cells.
    with pytest.raises(ValueError):
        t.putcolslice("A", value(1, 2, 2), [1], [2])
    # A value whose cells have fewer axes than the column's cells would
    # write where blc does not point.
    with pytest.raises(ValueError):
        t.putcolslice("A", value(1, 2), [1, 1], [2, 2])
    with pytest.raises(RuntimeError) as e:
        t.putcolslice("A", value(2, 1, 1), [0, 0], [0, 0], NROW - 1)
    assert e.value.args[0] == f"column A: row {NROW} is out of range (table has {NROW} rows)"
    assert np.array_equal(t.getcol("A"), before)  # a refused put stores no row
    t.flush()
    r = tables.table(t.name(), readonly=True)
    with pytest.raises(ValueError) as e:
        r.putcolslice("A", value(1, 1, 1), [0, 0], [0, 0])
    assert e.value.args[0] == "table is not writable"
