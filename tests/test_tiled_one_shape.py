"""A tiled column without a fixed shape keeps its cells in one shape (its
tiles are one hypercube of them): a cell of another shape is refused at
the put, naming the column, the row and both shapes, through every way in,
and the refusal leaves the table as it was, other columns' changes
included, which the next flush writes.  A put of every cell may change the
shape.  A random sequence of puts is checked against a Python model of the
rule, read back after flush, close and reopen."""
import os
import random

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
NROW = 4
MANAGERS = ["TiledShapeStMan", "TiledColumnStMan"]


def make(path, manager, stored=True):
    desc = tables.maketabdesc([
        tables.makescacoldesc("x", 0),
        tables.makearrcoldesc("a", 0.0, ndim=1, datamanagertype=manager, datamanagergroup="tiles"),
    ])
    t = tables.table(str(path), desc, nrow=NROW)
    if stored:
        t.putcol("a", np.arange(NROW * 2.0).reshape(NROW, 2))
        t.flush()
    return t


def reopened(t):
    path = t.name()
    t.close()
    return tables.table(path, readonly=False)


def cells(t):
    return [np.asarray(t.getcell("a", row)) for row in range(t.nrows())]


# Each way in puts a cell of shape [3] at row 1 (all the others hold [2]).
WAYS = {
    "putcell": lambda t: t.putcell("a", 1, np.ones(3)),
    "putcell list": lambda t: t.putcell("a", 1, [1.0, 2.0, 3.0]),
    "putcol rows": lambda t: t.putcol("a", np.ones((1, 3)), 1),
    "putcol list": lambda t: t.putcol("a", [np.ones(3)], 1),
    "putcol tuple": lambda t: t.putcol("a", (np.ones(3),), 1),
    "putcol row dict": lambda t: t.putcol("a", {"r1": np.ones(3)}, 0),
    "putvarcol": lambda t: t.putvarcol("a", {"r1": np.ones(3)}, 1),
    "putvarcol two": lambda t: t.putvarcol("a", {"r0": np.ones(2), "r1": np.ones(3)}),
}


@pytest.mark.parametrize("manager", MANAGERS)
@pytest.mark.parametrize("way", WAYS)
def test_a_cell_of_another_shape_is_refused_at_the_put(tmp_path, manager, way):
    t = make(tmp_path / "t", manager)
    before = cells(t)
    t.putcol("x", np.array([5, 6, 7, 8]))
    with pytest.raises(ValueError, match=r"^column a: row 1: cannot store a cell of shape \[3\]: "
                                         r"the column's tiles hold cells of one shape, \[2\]$"):
        WAYS[way](t)
    for got, want in zip(cells(t), before):
        np.testing.assert_array_equal(got, want)
    t.flush()  # the other column's change is written
    again = reopened(t)
    assert again.getcol("x").tolist() == [5, 6, 7, 8]
    for got, want in zip(cells(again), before):
        np.testing.assert_array_equal(got, want)
    again.close()


@pytest.mark.parametrize("manager", MANAGERS)
def test_cells_of_two_shapes_in_one_put_are_refused_naming_the_second(tmp_path, manager):
    t = make(tmp_path / "t", manager, stored=False)
    with pytest.raises(ValueError, match=r"^column a: row 2: cannot store a cell of shape \[3\]: "
                                         r"the column's tiles hold cells of one shape, \[2\]$"):
        t.putvarcol("a", {"r0": np.ones(2), "r1": np.ones(2), "r2": np.ones(3), "r3": np.ones(2)})
    t.putvarcol("a", {f"r{row}": np.full(2, row) for row in range(NROW)})
    again = reopened(t)
    assert [c.tolist() for c in cells(again)] == [[row, row] for row in range(NROW)]
    again.close()


@pytest.mark.parametrize("manager", MANAGERS)
@pytest.mark.parametrize("way", ["putcol", "putvarcol"])
def test_a_put_of_every_cell_changes_the_shape(tmp_path, manager, way):
    t = make(tmp_path / "t", manager)
    new = np.arange(NROW * 3.0).reshape(NROW, 3)
    if way == "putcol":
        t.putcol("a", new)
    else:
        t.putvarcol("a", {f"r{row}": new[row] for row in range(NROW)})
    t.putcell("a", 0, np.full(3, -1.0))  # the new shape is the column's now
    with pytest.raises(ValueError, match=r"row 3: .*shape \[2\]: .*one shape, \[3\]$"):
        t.putcell("a", 3, np.ones(2))
    new[0] = -1
    again = reopened(t)
    np.testing.assert_array_equal(np.array(cells(again)), new)
    again.close()


@pytest.mark.parametrize("manager", MANAGERS)
def test_buffered_cells_set_the_shape_of_a_new_column(tmp_path, manager):
    t = make(tmp_path / "t", manager, stored=False)
    t.putcell("a", 0, np.ones(2))
    with pytest.raises(ValueError, match=r"row 1: .*shape \[3\]: .*one shape, \[2\]$"):
        t.putcell("a", 1, np.ones(3))
    with pytest.raises(ValueError, match=r"row 1: .*shape \[3\]: .*one shape, \[2\]$"):
        t.putcol("a", np.ones((3, 3)), 1)
    t.putcol("a", np.ones((3, 2)), 1)
    again = reopened(t)
    np.testing.assert_array_equal(np.array(cells(again)), np.ones((NROW, 2)))
    again.close()


def test_a_standard_column_takes_cells_of_any_shape(tmp_path):
    desc = tables.maketabdesc([tables.makearrcoldesc("a", 0.0, ndim=1)])
    t = tables.table(str(tmp_path / "t"), desc, nrow=2)
    t.putcell("a", 0, np.ones(2))
    t.putcell("a", 1, np.ones(3))
    again = reopened(t)
    assert [len(c) for c in cells(again)] == [2, 3]
    again.close()


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("manager", MANAGERS)
def test_random_puts_against_the_one_shape_model(tmp_path, manager, seed):
    rng = random.Random(seed)
    t = make(tmp_path / "t", manager)
    model = [np.arange(2.0) + 2 * row for row in range(NROW)]
    refused = accepted = 0
    for step in range(60):
        rows = sorted(rng.sample(range(NROW), rng.choice([1, 1, 2, NROW])))
        shapes = [rng.choice([(2,), (3,), (2,), (4,)]) for _ in rows]
        if rng.random() < 0.5:
            shapes = [shapes[0]] * len(rows)
        values = [np.full(shape, float(step * 10 + k)) for k, shape in enumerate(shapes)]
        fits = len(set(shapes)) == 1 and all(model[row].shape == shapes[0] for row in range(NROW) if row not in rows)
        try:
            if len(rows) == 1 and rng.random() < 0.5:
                t.putcell("a", rows[0], values[0])
            else:
                t.putvarcol("a", {f"r{row}": value for row, value in zip(rows, values)}, rows[0])
        except ValueError as e:
            assert not fits, (rows, shapes, e)
            assert "the column's tiles hold cells of one shape" in str(e)
            refused += 1
        else:
            assert fits, (rows, shapes)
            for row, value in zip(rows, values):
                model[row] = value
            accepted += 1
        if step % 20 == 19:
            t = reopened(t)
        for got, want in zip(cells(t), model):
            np.testing.assert_array_equal(got, want)
    assert refused > 5 and accepted > 5
    t.close()
