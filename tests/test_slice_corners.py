"""Slice corners, the same everywhere: -1, and only -1, stands for no
position (a reader's whole cell; a writer's axis start in blc and "as far
as the value reaches" in trc); every other corner is a position that must
lie inside the cell, or the call is refused naming blc, trc and the cell's
shape, and a refused write leaves the table as it was.  Random slices are
checked against NumPy's slicing of the same cells, read back after flush,
close and reopen."""
import random
import re

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
NROW = 3
CELL = (3, 4)


@pytest.fixture
def table(tmp_path):
    desc = tables.maketabdesc([
        tables.makearrcoldesc("f", 0.0, shape=list(CELL)),          # fixed shape: the raw fill serves it
        tables.makearrcoldesc("v", 0.0, ndim=2),                     # any shape
    ])
    t = tables.table(str(tmp_path / "t"), desc, nrow=NROW)
    cells = np.arange(NROW * 12.0).reshape(NROW, *CELL)
    t.putcol("f", cells)
    t.putcol("v", cells + 100)
    t.flush()
    yield t
    t.close()


def model_cells(column):
    return np.arange(NROW * 12.0).reshape(NROW, *CELL) + (100 if column == "v" else 0)


READS = {
    "getcellslice": lambda t, c, blc, trc: np.asarray(t.getcellslice(c, 1, blc, trc))[None],
    "getcolslice": lambda t, c, blc, trc: np.asarray(t.getcolslice(c, blc, trc)),
    "getcolslicenp": lambda t, c, blc, trc: getcolslicenp(t, c, blc, trc),
}


def getcolslicenp(t, column, blc, trc):
    whole = any(v == -1 for v in list(blc) + list(trc)) and all(v >= -1 for v in list(blc) + list(trc))
    shape = CELL if whole else tuple(max(e - b + 1, 1) for b, e in zip(blc, trc))
    buf = np.zeros((NROW, *shape))
    t.getcolslicenp(column, buf, blc, trc)
    return buf


def rows_read(way):
    return [1] if way == "getcellslice" else list(range(NROW))


@pytest.mark.parametrize("readonly", [True, False])
@pytest.mark.parametrize("way", READS)
@pytest.mark.parametrize("column", ["f", "v"])
@pytest.mark.parametrize("blc, trc", [([-2, 0], [1, 1]), ([0, -3], [1, 1]), ([0, 0], [1, -2]), ([0, 0], [3, 1]),
                                      ([0, 0], [1, 4]), ([2, 0], [1, 1]), ([-1, -2], [1, 1])])
def test_a_corner_outside_the_cell_is_refused(table, readonly, way, column, blc, trc):
    t = tables.table(table.name(), readonly=readonly)
    with pytest.raises(RuntimeError, match=re.escape(f"slice {blc}..{trc} does not fit the cell shape [3, 4]")):
        READS[way](t, column, blc, trc)


@pytest.mark.parametrize("readonly", [True, False])
@pytest.mark.parametrize("way", READS)
@pytest.mark.parametrize("column", ["f", "v"])
@pytest.mark.parametrize("blc, trc", [([-1, 0], [1, 1]), ([0, 0], [-1, 2]), ([-1, -1], [-1, -1]), ([0, -1], [5, 9])])
def test_minus_one_reads_whole_cells(table, readonly, way, column, blc, trc):
    t = tables.table(table.name(), readonly=readonly)
    np.testing.assert_array_equal(READS[way](t, column, blc, trc), model_cells(column)[rows_read(way)])


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("readonly", [True, False])
def test_random_corners_read_as_numpy_slices_them(table, seed, readonly):
    rng = random.Random(seed)
    t = tables.table(table.name(), readonly=readonly)
    for _ in range(40):
        blc = [rng.randint(-1, n) for n in CELL]
        trc = [rng.randint(-1, n) for n in CELL]
        column = rng.choice(["f", "v"])
        way = rng.choice(list(READS))
        want = model_cells(column)[rows_read(way)]
        if -1 in blc + trc:
            np.testing.assert_array_equal(READS[way](t, column, blc, trc), want)
        elif all(0 <= b <= e < n for b, e, n in zip(blc, trc, CELL)):
            got = READS[way](t, column, blc, trc)
            np.testing.assert_array_equal(got, want[:, blc[0]:trc[0] + 1, blc[1]:trc[1] + 1])
        else:
            with pytest.raises(RuntimeError, match="does not fit the cell shape"):
                READS[way](t, column, blc, trc)


def reopened(t):
    path = t.name()
    t.close()
    return tables.table(path, readonly=False)


WRITE_FAULTS = [
    ([-2, 0], [0, 0], (1, 1, 1), r"blc \[-2, 0\] trc \[0, 0\] lie outside the cell of shape \[3, 4\]"),
    ([0, 0], [0, -3], (1, 1, 1), r"blc \[0, 0\] trc \[0, -3\] lie outside the cell of shape \[3, 4\]"),
    ([0, 0], [3, 0], (1, 4, 1), r"blc \[0, 0\] trc \[3, 0\] \(cell positions \[0, 0\] \.\. \[3, 0\]\) do not lie "
                                r"inside the cell of shape \[3, 4\]"),
    ([2, 3], [-1, -1], (1, 2, 2), r"blc \[2, 3\] trc \[-1, -1\] \(cell positions \[2, 3\] \.\. \[3, 4\]\) do not lie "
                                  r"inside the cell of shape \[3, 4\]"),
]


@pytest.mark.parametrize("column", ["f", "v"])
@pytest.mark.parametrize("blc, trc, value_shape, text", WRITE_FAULTS)
def test_putcolslice_refuses_corners_outside_the_cell(table, column, blc, trc, value_shape, text):
    with pytest.raises(ValueError, match=rf"^column {column}: row 0: putcolslice: {text}"):
        table.putcolslice(column, np.ones(value_shape), blc, trc)
    again = reopened(table)
    np.testing.assert_array_equal(again.getcol(column), model_cells(column))
    again.close()


def test_the_issue_corner_writes_nothing_outside_it(table):
    # blc [-2, 0], trc [0, 0] with a [3, 1] value once wrote rows 0-2 of the cell's first axis.
    with pytest.raises(ValueError, match=r"blc \[-2, 0\] trc \[0, 0\] lie outside"):
        table.putcolslice("f", np.full((1, 3, 1), -9.0), [-2, 0], [0, 0])
    with pytest.raises(ValueError, match=r"the value's cells have shape \[3, 1\], the slice blc \[-1, 0\] trc "
                                         r"\[0, 0\] has shape \[1, 1\]"):
        table.putcolslice("f", np.full((1, 3, 1), -9.0), [-1, 0], [0, 0])
    np.testing.assert_array_equal(reopened(table).getcol("f"), model_cells("f"))


def test_a_whole_cell_write_takes_only_minus_one_in_trc(table):
    # blc of 0 and -1 with trc of -1 is putcol; another negative trc names no position.
    new = -np.arange(NROW * 12.0).reshape(NROW, *CELL)
    table.putcolslice("f", new, [-1, 0], [-1, -1])
    with pytest.raises(ValueError, match=r"blc \[-1, 0\] trc \[-1, -5\] lie outside the cell of shape \[3, 4\]"):
        table.putcolslice("f", new + 1, [-1, 0], [-1, -5])
    np.testing.assert_array_equal(reopened(table).getcol("f"), new)


@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("column", ["f", "v"])
def test_random_slice_writes_against_a_numpy_model(table, seed, column):
    rng = random.Random(seed)
    model = model_cells(column)
    t = table
    accepted = refused = 0
    for step in range(60):
        # Mostly corners inside the cell, now and then one outside it.
        blc = [rng.randint(-1, n - 1) if rng.random() < 0.9 else rng.choice([-3, -2, n]) for n in CELL]
        trc = []
        for b, n in zip(blc, CELL):
            first = max(b, 0)
            pick = rng.random()
            if pick < 0.4:
                trc.append(-1)
            elif pick < 0.9:
                trc.append(first + rng.randint(0, max(n - first - 1, 0)))
            else:
                trc.append(rng.choice([-2, n, first - 1]))
        begin = [0 if b == -1 else b for b in blc]
        lengths = [rng.randint(1, 3) if e == -1 else max(e - b + 1, 1) for b, e in zip(begin, trc)]
        start = rng.randint(0, NROW - 1)
        rows = rng.randint(1, NROW - start)
        value = rng.random() + step + np.arange(rows * lengths[0] * lengths[1], dtype=float).reshape(rows, *lengths)
        end = [b + n for b, n in zip(begin, lengths)]
        whole = all(b in (0, -1) for b in blc) and all(e == -1 for e in trc)
        inside = (all(v >= -1 for v in blc + trc) and all(0 <= b and e <= n for b, e, n in zip(begin, end, CELL))
                  and all(e == -1 or e == b + n - 1 for b, e, n in zip(begin, trc, lengths)))
        if whole:
            continue  # putcol, tested with it
        try:
            t.putcolslice(column, value, blc, trc, start, rows)
        except ValueError:
            assert not inside, (blc, trc, value.shape)
            refused += 1
        else:
            assert inside, (blc, trc, value.shape)
            model[start:start + rows, begin[0]:end[0], begin[1]:end[1]] = value
            accepted += 1
        if step % 10 == 9:
            t = reopened(t)
        np.testing.assert_array_equal(t.getcol(column), model)
    assert accepted > 3 and refused > 3
    t.close()


# ---------------------------------------------------------------------------
# One table of corners through every reader and the writer, against a NumPy
# model of the same slice, read back after a flush, a close and a reopen.
# A case: blc, trc and the cell shape of the value written there.

CORNERS = [
    ([0, 0], [2, 3], (3, 4)),      # the whole cell by positions
    ([1, 1], [2, 2], (2, 2)),
    ([2, 3], [2, 3], (1, 1)),
    ([-1, 0], [1, 1], (2, 2)),     # blc -1: the start of the axis
    ([1, -1], [2, 3], (2, 4)),
    ([1, 1], [2, -1], (2, 3)),     # trc -1: as far as the value reaches
    ([1, 1], [-1, -1], (1, 2)),
    ([0, 0], [-1, -1], (3, 4)),    # whole cells
    ([-1, -1], [-1, -1], (2, 2)),  # whole cells, but the value is smaller
    ([-1, 7], [-1, 9], (3, 3)),    # a -1 beside a position outside the cell
    ([0, 2], [2, 5], (3, 4)),      # past the end of axis 1
    ([3, 0], [3, 0], (1, 1)),      # past the end of axis 0
    ([2, 0], [1, 1], (1, 2)),      # trc before blc
    ([-2, 0], [0, 0], (1, 1)),     # below -1
    ([0, 0], [0, -3], (1, 1)),
    ([1, 2], [-1, -1], (3, 3)),    # the value reaches past the cell
]


def read_model(cells, blc, trc):
    """What a reader gives for every row: whole cells for a -1 anywhere (and
    nothing below it), the NumPy slice for positions inside the cell, else
    None (refused, with the first axis that leaves the cell)."""
    corners = blc + trc
    if -1 in corners and min(corners) >= -1:
        return cells, None
    for axis, (b, e, n) in enumerate(zip(blc, trc, CELL)):
        if not 0 <= b <= e < n:
            return None, axis
    return cells[:, blc[0]:trc[0] + 1, blc[1]:trc[1] + 1], None


def write_model(cells, column, blc, trc, value):
    """The cells after putcolslice of `value` (one block per row), or None
    when it is refused, with the axis it names (None for a whole-cell write)."""
    if min(blc + trc) < -1:
        return None, next(k for k in range(2) if min(blc[k], trc[k]) < -1)
    if all(b in (0, -1) for b in blc) and all(e == -1 for e in trc):
        if column == "f" and value.shape[1:] != CELL:
            return None, None  # putcol refuses a cell of another shape
        return value.copy(), None
    begin = [max(b, 0) for b in blc]
    lengths = [v if e == -1 else e - b + 1 for b, e, v in zip(begin, trc, value.shape[1:])]
    if tuple(lengths) != value.shape[1:]:
        return None, None
    for axis, (b, n, length) in enumerate(zip(begin, CELL, lengths)):
        if b + length > n:
            return None, axis
    out = cells.copy()
    out[:, begin[0]:begin[0] + lengths[0], begin[1]:begin[1] + lengths[1]] = value
    return out, None


@pytest.mark.parametrize("column", ["f", "v"])
@pytest.mark.parametrize("blc, trc, value_shape", CORNERS)
def test_corner_table_through_the_writer_and_every_reader(table, column, blc, trc, value_shape):
    cells = model_cells(column)
    value = -1.0 - np.arange(NROW * value_shape[0] * value_shape[1], dtype=float).reshape(NROW, *value_shape)
    want, axis = write_model(cells, column, blc, trc, value)
    if want is None:
        with pytest.raises((ValueError, RuntimeError)) as info:
            table.putcolslice(column, value, blc, trc, 0, NROW)
        if axis is not None:
            assert f"column {column}: row 0: putcolslice: blc {blc} trc {trc}" in str(info.value)
            assert f"(axis {axis}: " in str(info.value), str(info.value)
        want = cells
    else:
        table.putcolslice(column, value, blc, trc, 0, NROW)
    table.flush()
    for readonly in (True, False):
        t = reopened(table) if not readonly else tables.table(table.name(), readonly=True)
        np.testing.assert_array_equal(t.getcol(column), want)
        read, axis = read_model(want, blc, trc) if want.shape[1:] == CELL else (None, None)
        for way in READS:
            if want.shape[1:] != CELL:
                break  # a whole-cell write changed the cell shape: the reads above show it
            if read is None:
                with pytest.raises(RuntimeError) as info:
                    READS[way](t, column, blc, trc)
                row = 1 if way == "getcellslice" else 0
                assert (f"column {column}: row {row}: slice {blc}..{trc} does not fit the cell shape [3, 4] "
                        f"(axis {axis}: ") in str(info.value), str(info.value)
            else:
                np.testing.assert_array_equal(READS[way](t, column, blc, trc), read[rows_read(way)])
        if readonly:
            t.close()
        else:
            table = t
    table.close()
