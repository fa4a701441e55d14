"""putcolslice over runs of many rows, which the writer takes a block of
whole cells at a time: random sequences of such calls mixed with short
ones, whole-cell puts, reads, row removals and additions and flushes, on
every manager that keeps array cells, against a NumPy model (before and
after the flush, and after reopening); and a call refused at a row in its
middle stores nothing."""
import numpy as np
import pytest

import quorvel
from test_slice_writes import (MANAGERS, SHAPE, add_random_rows, check_all, make, model_read, put_random_cell,
                               random_cells, random_slice, remove_random_rows, write_slice)

tables = quorvel.tables

NROW = 150
LONG = 64  # the fewest rows the writer takes as a block of cells


@pytest.mark.parametrize("manager", MANAGERS)
@pytest.mark.parametrize("dtype", [np.bool_, np.complex64, np.float32, np.int32])
def test_random_runs_of_many_rows_match_numpy(tmp_path, manager, dtype):
    rng = np.random.default_rng(sum(map(ord, manager)) * 7 + np.dtype(dtype).itemsize)
    model = random_cells(rng, dtype, (NROW,) + SHAPE)
    path = str(tmp_path / "t")
    make(path, manager, dtype, model)
    rows_change = manager != "TiledCellStMan"
    t = tables.table(path, readonly=False)
    for _ in range(40):
        action = rng.random()
        nrow = len(model)
        if action < 0.5 and nrow >= LONG:
            # A long run, or now and then a short one whose slices the
            # writer holds apart, so that long runs meet them later.
            blc, trc, value_shape = random_slice(rng)
            rows = int(rng.integers(LONG, nrow + 1)) if rng.random() < 0.8 else int(rng.integers(1, 4))
            start = int(rng.integers(0, nrow - rows + 1))
            write_slice(t, model, rng, dtype, blc, trc, value_shape, start, rows)
        elif action < 0.6 and nrow > 0:
            put_random_cell(t, model, rng, dtype)
        elif action < 0.75 and nrow > 0:
            model_read(t, model, rng, dtype)
        elif action < 0.8 and nrow > LONG and rows_change:
            model = remove_random_rows(t, model, rng, 4)
        elif action < 0.85 and rows_change:
            model = add_random_rows(t, model, rng, dtype, 5)
        elif action < 0.95:
            t.flush()
            check_all(t, model)
        else:
            t.close()
            t = tables.table(path, readonly=False)
    check_all(t, model)
    t.flush()
    check_all(t, model)
    t.close()
    with tables.table(path) as t:
        check_all(t, model)


def out_of_range_at(rng, row):
    """An int64 value for an Int column whose one element of `row` does not
    fit in 32 bits."""
    value = rng.integers(-1000, 1000, size=(NROW, 2, 5, 4))
    value[row, 1, 2, 3] = 2**40
    return value


def shape_differs_at(rng, row):
    """A list of per-row blocks of which that of `row` has another shape."""
    value = [block for block in rng.integers(-1000, 1000, size=(NROW, 2, 5, 4)).astype(np.int32)]
    value[row] = value[row][:, :4]
    return value


@pytest.mark.parametrize("manager", ["StandardStMan", "TiledShapeStMan", "TiledColumnStMan"])
@pytest.mark.parametrize("bad_value", [out_of_range_at, shape_differs_at])
@pytest.mark.parametrize("flushed", [True, False])
def test_a_refused_row_in_the_middle_of_a_long_run_stores_nothing(tmp_path, manager, bad_value, flushed):
    rng = np.random.default_rng(5)
    model = random_cells(rng, np.int32, (NROW,) + SHAPE)
    path = str(tmp_path / "t")
    make(path, manager, np.int32, model)
    t = tables.table(path, readonly=False)
    if not flushed:
        # A buffered cell and a held slice inside the run.
        model[10] = random_cells(rng, np.int32, SHAPE)
        t.putcell("A", 10, model[10])
        t.putcolslice("A", np.full((1, 1, 1, 4), 9, np.int32), [3, 3, 0], [3, 3, 3], 20, 1)
        model[20, 3, 3, :] = 9
    with pytest.raises((ValueError, TypeError), match=r"column A: row 100\b"):
        t.putcolslice("A", bad_value(rng, 100), [1, 0, 0], [2, 4, 3], 0, NROW)
    check_all(t, model)
    t.flush()
    t.close()
    with tables.table(path) as t:
        check_all(t, model)
