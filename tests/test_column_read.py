"""Column reads of table handles: getcol, getcolslice, getcell, getcellslice,
getvarcol and item access, on read-only handles and through the merged view
of writable ones."""
import inspect

import numpy as np
import pytest

import quorvel

tables = quorvel.tables

NROW = 10


@pytest.fixture
def timed(tmp_path):
    """A flushed 10-row table of zeros: TIME (double) and S (double cells read
    as (4, 8)); a read-only and a writable handle on it."""
    descs = [tables.makescacoldesc("TIME", 0.0),
             tables.makearrcoldesc("S", 0.0, shape=[4, 8])]
    path = str(tmp_path / "timed")
    w = tables.table(path, tables.maketabdesc(descs), nrow=NROW)
    w.flush()
    r = tables.table(path, readonly=True)
    return path, r, w


# ---------------------------------------------------------------------------
# Row ranges


@pytest.mark.parametrize("startrow, nrow, count", [
    (0, -1, 10), (-1, -1, 1), (-3, 2, 2), (-100, -1, 10), (4, -1, 6), (4, 3, 3), (10, -1, 0),
    (10, 0, 0),
])
def test_getcol_row_ranges(timed, startrow, nrow, count):
    _, r, w = timed
    got = r.getcol("TIME", startrow, nrow)
    assert got.dtype == np.float64 and got.shape == (count,)
    if count:
        assert w.getcol("TIME", startrow, nrow).shape == (count,)
        assert r.getcol("S", startrow, nrow).shape == (count, 4, 8)


def test_empty_ranges_differ_between_handles(timed):
    _, r, w = timed
    assert r.getcol("TIME", 10).dtype == np.float64
    assert r.getcol("TIME", 11).shape == (0,) and r.getcol("TIME", 11).dtype == np.float64
    # An empty range of an array column is one axis long on a read-only handle.
    assert r.getcol("S", 10).shape == (0,)
    # A writable handle reads the empty list of cells.
    got = w.getcol("TIME", 10)
    assert got.dtype == np.int32 and got.shape == (0,)


@pytest.mark.parametrize("args, start, end", [
    ((11,), 11, 11),
    ((5, 10), 5, 15),
    ((0, 11), 0, 11),
    ((3, 2**63 - 1), 3, 2**63 + 2),
])
def test_writable_ranges_past_the_end_are_refused(timed, args, start, end):
    _, _, w = timed
    message = f"row range {start}..{end} is outside the table (10 rows)"
    with pytest.raises(ValueError) as e:
        w.getcol("TIME", *args)
    assert e.value.args[0] == message
    with pytest.raises(ValueError) as e:
        w.getcolslice("S", [0, 0], [1, 1], None, *args)
    assert e.value.args[0] == message


def test_read_only_ranges_past_the_end_fail_in_the_engine(timed):
    _, r, _ = timed
    with pytest.raises(RuntimeError):
        r.getcol("TIME", 5, 10)
    with pytest.raises(RuntimeError):
        r.getcolslice("S", [0, 0], [1, 1], None, 9, 2)


# ---------------------------------------------------------------------------
# Slices


def test_slice_shapes_of_cells_read_as_4_by_8(timed):
    _, r, w = timed
    for t in (r, w):
        assert t.getcellslice("S", 3, [0, 0], [1, 3]).shape == (2, 4)
        assert t.getcolslice("S", [0, 0], [1, 3], [1, 2]).shape == (10, 2, 2)
        assert t.getcolslice("S", [1, 2], [3, 7], [0, -5]).shape == (10, 3, 6)
        assert t.getcolslice("S", [0, 0], [1, 3], 2, 5).shape == (5, 2, 4)
        assert t.getcolslice("S", [0, 0], [1, 3], 2).shape == (0,)
        assert t.getcolslice("S", [0, -1], [9, 9], [5, 5]).shape == (10, 4, 8)


@pytest.mark.parametrize("inc", ["2", 2.0, ["a"], object()])
def test_an_inc_of_another_kind_is_refused(timed, inc):
    _, r, _ = timed
    with pytest.raises(TypeError) as e:
        r.getcolslice("S", [0, 0], [1, 3], inc)
    assert e.value.args[0] == ("getcolslice/getcolslicenp inc must be a sequence of ints "
                               "(strides) or an int (legacy quorvel startrow)")


@pytest.mark.parametrize("blc, trc", [([0], [1]), ([0, 0], [4, 3]), ([2, 0], [1, 3])])
def test_slices_that_do_not_fit_the_cell(timed, blc, trc):
    _, r, w = timed
    for t in (r, w):
        with pytest.raises(RuntimeError, match="does not fit the cell shape"):
            t.getcellslice("S", 0, blc, trc)
        with pytest.raises(RuntimeError, match="does not fit the cell shape"):
            t.getcolslice("S", blc, trc)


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


def test_row_errors(timed):
    _, r, w = timed
    for t in (r, w):
        for call in (lambda: t.getcell("TIME", 10), lambda: t[10],
                     lambda: t.getvarcol("TIME", 9, 2)):
            with pytest.raises(ValueError) as e:
                call()
            assert e.value.args[0] == "row 10 is out of range (table has 10 rows)"
        with pytest.raises(OverflowError, match="^argument 'row': "):
            t.getcell("TIME", -1)
        for key in (b"TIME", [1], 2**70, 1.0):
            with pytest.raises(TypeError) as e:
                t[key]
            assert e.value.args[0] == "table key must be a column name (str) or a row number (int)"
