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


@pytest.mark.parametrize("blc, trc, v, where", [
    # Elements of the value outside the slice are dropped.
    ([0, 1], [0, 2], value(1, 1, 3), lambda w, v: w.__setitem__((0, 0, slice(1, 3)), v[0, 0, :2])),
    # Elements past the cell are dropped.
    ([3, 2], [-1, -1], value(1, 2, 2), lambda w, v: w.__setitem__((0, 3, 2), v[0, 0, 0])),
])
def test_elements_outside_the_slice_or_the_cell_are_not_written(table, blc, trc, v, where):
    t, before = table
    t.putcolslice("A", v, blc, trc)
    want = before.copy()
    where(want, v)
    assert np.array_equal(t.getcol("A"), want)


@pytest.mark.parametrize("blc, trc", [([0, 0], [-1, -1]), ([-1, 0], [-1, -5]), ([], [])])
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


@pytest.mark.parametrize("v", [
    np.zeros((1, 2, 2), "M8[s]"), np.full((1, 2, 2), 2**64 - 1, np.uint64), [[[1.0, 2.0]]],
    np.array([[["a", "b"]]])])
def test_unsupported_element_types(table, v):
    t, before = table
    with pytest.raises(TypeError) as e:
        t.putcolslice("A", v, [0, 0], [1, 1])
    assert e.value.args[0] == "column A: putcolslice: unsupported element type"
    assert np.array_equal(t.getcol("A"), before)


@pytest.mark.parametrize("column, v, error, message", [
    ("S", np.zeros((2, 1)), TypeError, "column S: row 0: cannot store the Double array of shape [0] in a Double column"),
    ("N", np.array([[1.0], [np.nan]]), ValueError, "column N: row 1: cannot store NaN in an Int array column"),
    ("A", np.full((2, 2, 2), 1 + 1j), TypeError,
     "column A: row 0: cannot store the complex value (1+1j) in a Double array column"),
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
    assert e.value.args[0] == "putcolslice: empty value"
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
    assert e.value.args[0] == f"row {NROW} is out of range (table has {NROW} rows)"
    assert np.array_equal(t.getcol("A"), before)  # a refused put stores no row
    t.flush()
    r = tables.table(t.name(), readonly=True)
    with pytest.raises(ValueError) as e:
        r.putcolslice("A", value(1, 1, 1), [0, 0], [0, 0])
    assert e.value.args[0] == "table is not writable"
