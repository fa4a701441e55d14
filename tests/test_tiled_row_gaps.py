"""A put that no flush could write is refused at the put, naming column and
rows, with nothing changed: a TiledColumnStMan column without a fixed shape
holds its cells from row 0 on, one row after another, so a cell after rows
without one (or a row left without a cell before one) is refused by every
way in, and the other columns' changes made before it are written by the
next flush.  Random sequences of addrows, removerows, puts and flushes on
tiled columns are checked against a NumPy model: what the table accepted
reads back, what it refused changed nothing.  A process left with changes
it could not write says so on stderr, whichever way its handle ends."""
import os
import random
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
taql = tables.taql


def make(path, manager="TiledColumnStMan", shape=None):
    """Rows 0-1 hold [1, 1] and [2, 2] on disk; rows 2-3 were added since and
    hold no cell."""
    kw = {"shape": list(shape)} if shape else {"ndim": 1}
    desc = tables.maketabdesc([tables.makescacoldesc("x", 0),
                               tables.makearrcoldesc("a", 0.0, datamanagertype=manager, datamanagergroup="G", **kw)])
    t = tables.table(str(path), desc, nrow=2)
    t.putcol("a", np.array([[1.0, 1.0], [2.0, 2.0]]))
    t.flush()
    t.addrows(2)
    return t


def cells(t):
    return [np.asarray(t.getcell("a", row)).tolist() for row in range(t.nrows())]


BEFORE = [[1.0, 1.0], [2.0, 2.0], [], []]
GAP = r"rows without a cell \({}\) would come before the cell of row {}, which a TiledColumnStMan cannot store"

# Each way in puts a cell into row 3 (row 2 holds none): (way, exception, message).
REFUSED = {
    "putcell": (lambda t: t.putcell("a", 3, np.ones(2)), ValueError, "column a: row 3: " + GAP.format(2, 3)),
    "putcell list": (lambda t: t.putcell("a", 3, [1.0, 2.0]), ValueError, "column a: row 3: " + GAP.format(2, 3)),
    "putcol array": (lambda t: t.putcol("a", np.ones((1, 2)), 3), ValueError, "column a: row 3: " + GAP.format(2, 3)),
    "putcol list": (lambda t: t.putcol("a", [np.ones(2)], 3), ValueError, "column a: row 3: " + GAP.format(2, 3)),
    "putcol row dict": (lambda t: t.putcol("a", {"r3": np.ones(2)}, 0), ValueError,
                        "column a: row 3: " + GAP.format(2, 3)),
    "putvarcol": (lambda t: t.putvarcol("a", {"r1": np.ones(2)}, 3), ValueError, "column a: row 3: " + GAP.format(2, 3)),
    "putvarcol, no cell first": (lambda t: t.putvarcol("a", {"r1": np.zeros(0), "r2": np.ones(2)}, 2), ValueError,
                                 "column a: row 2: " + GAP.format(2, 3)),
    "no cell before a cell": (lambda t: t.putcell("a", 0, np.zeros(0)), ValueError,
                              "column a: row 0: " + GAP.format(0, 1)),
    "UPDATE": (lambda t: taql("UPDATE $1 SET a = ARRAY(1.5, 2.5) WHERE rowid() == 3", [t]), RuntimeError,
               "TaQL error: UPDATE: column a: row 3: " + GAP.format(2, 3)),
    "INSERT": (lambda t: taql("INSERT INTO $1 SELECT x, a FROM $1", [t]), RuntimeError,
               "TaQL error: INSERT: column a: row 4: " + GAP.format("2-3", 4)),
    "addrows and putcell": (lambda t: (t.addrows(3), t.putcell("a", 6, np.ones(2))), ValueError,
                            "column a: row 6: " + GAP.format("2-5", 6)),
}


@pytest.mark.parametrize("way", REFUSED)
def test_a_cell_after_rows_without_one_is_refused_at_the_put(tmp_path, way):
    put, exc, message = REFUSED[way]
    t = make(tmp_path / "t")
    t.putcol("x", np.array([5, 6, 7, 8]))
    rows = t.nrows()
    with pytest.raises(exc, match="^" + message):
        put(t)
    added = t.nrows() - rows  # the rows "addrows and putcell" added before its put
    assert cells(t) == BEFORE + [[]] * added
    t.flush()  # writes the other column's change and the rows, no cell
    t.close()
    again = tables.table(str(tmp_path / "t"))
    assert again.getcol("x").tolist() == [5, 6, 7, 8] + [0] * added
    assert cells(again) == BEFORE + [[]] * added
    again.close()


# Puts of a TiledColumnStMan column that leave its cells a stretch from
# row 0, and what the column reads then.
ACCEPTED = {
    "the next row": (lambda t: t.putcell("a", 2, np.full(2, 3.0)), BEFORE[:2] + [[3.0, 3.0], []]),
    "two rows in one put": (lambda t: t.putvarcol("a", {"r1": np.full(2, 4.0), "r2": np.full(2, 3.0)}, 2),
                            BEFORE[:2] + [[4.0, 4.0], [3.0, 3.0]]),
    "the last cell taken away": (lambda t: t.putcell("a", 1, np.zeros(0)), [[1.0, 1.0], [], [], []]),
    "every row": (lambda t: t.putcol("a", np.full((4, 3), 9.0)), [[9.0] * 3] * 4),
    "putcolslice into a cell": (lambda t: t.putcolslice("a", np.array([[7.0]]), [1], [1], 1, 1),
                                [[1.0, 1.0], [2.0, 7.0], [], []]),
    "UPDATE the next row": (lambda t: taql("UPDATE $1 SET a = ARRAY(1.5, 2.5) WHERE rowid() == 2", [t]),
                            BEFORE[:2] + [[1.5, 2.5], []]),
    "removerows then the next row": (lambda t: (t.removerows([0]), t.putcell("a", 1, np.full(2, 3.0))),
                                     [[2.0, 2.0], [3.0, 3.0], []]),
}


@pytest.mark.parametrize("way", ACCEPTED)
def test_a_put_that_leaves_no_gap_is_written(tmp_path, way):
    put, want = ACCEPTED[way]
    t = make(tmp_path / "t")
    put(t)
    assert cells(t) == want
    t.flush()
    assert cells(t) == want
    t.close()
    again = tables.table(str(tmp_path / "t"))
    assert cells(again) == want
    again.close()


@pytest.mark.parametrize("manager", ["TiledShapeStMan", "TiledColumnStMan"])
def test_a_put_of_every_row_changes_the_shape_after_an_unflushed_removerows(tmp_path, manager):
    t = make(tmp_path / "t", manager)
    t.putcol("a", np.full((4, 2), 5.0))
    t.flush()
    t.removerows([1])
    t.putcol("a", np.arange(9.0).reshape(3, 3))
    with pytest.raises(ValueError, match=r"^column a: row 0: cannot store a cell of shape \[2\]: "):
        t.putcell("a", 0, np.ones(2))
    t.close()
    again = tables.table(str(tmp_path / "t"))
    assert cells(again) == np.arange(9.0).reshape(3, 3).tolist()
    again.close()


# ---- Random sequences against a NumPy model

CONFIGS = [("TiledColumnStMan", None), ("TiledShapeStMan", None), ("TiledColumnStMan", (2,)),
           ("TiledShapeStMan", (2,))]


def model_accepts(manager, fixed, model):
    """Whether the column's storage holds the cells `model` (None: no cell)."""
    if fixed:
        return True
    held = [k for k, cell in enumerate(model) if cell is not None]
    if len({model[k].shape for k in held}) > 1:
        return False
    return manager != "TiledColumnStMan" or held == list(range(len(held)))


def read_back(t, model, fixed):
    for row, want in enumerate(model):
        got = np.asarray(t.getcell("a", row))
        if want is None:
            want = np.zeros(fixed) if fixed else np.zeros(0)
        np.testing.assert_array_equal(got, want, err_msg=f"row {row}")
        assert got.shape == want.shape, row


@pytest.mark.parametrize("seed", range(10))
@pytest.mark.parametrize("manager, fixed", CONFIGS)
def test_random_sequences_against_the_model(tmp_path, manager, fixed, seed):
    rng = random.Random(seed)
    path = str(tmp_path / "t")
    kw = {"shape": list(fixed)} if fixed else {"ndim": 1}
    desc = tables.maketabdesc([tables.makearrcoldesc("a", 0.0, datamanagertype=manager, datamanagergroup="G", **kw)])
    t = tables.table(path, desc, nrow=0)
    model = []
    shapes = [(2,)] if fixed else [(2,), (2,), (3,), (0,)]
    counts = {"accepted": 0, "refused": 0}
    for step in range(80):
        op = rng.choice(["addrows", "removerows", "put", "put", "put", "put", "flush", "reopen"])
        if op == "addrows":
            n = rng.randint(1, 3)
            t.addrows(n)
            model += [None] * n
        elif op == "removerows" and model:
            gone = sorted(rng.sample(range(len(model)), rng.randint(1, min(2, len(model)))))
            t.removerows(gone)
            model = [cell for k, cell in enumerate(model) if k not in gone]
        elif op == "put" and model:
            if rng.random() < 0.3:
                rows = list(range(len(model)))
            else:
                rows = sorted(rng.sample(range(len(model)), rng.randint(1, min(2, len(model)))))
            shape = rng.choice(shapes)
            values = {row: np.full(shape, float(step * 10 + k)) for k, row in enumerate(rows)}
            after = list(model)
            for row, value in values.items():
                after[row] = None if value.size == 0 else value
            try:
                if len(rows) == len(model) and shape != (0,) and rng.random() < 0.5:
                    t.putcol("a", np.stack([values[row] for row in rows]))
                elif len(rows) == 1:
                    t.putcell("a", rows[0], values[rows[0]])
                else:
                    t.putvarcol("a", {f"r{row - rows[0] + 1}": values[row] for row in rows}, rows[0])
            except ValueError as e:
                assert not model_accepts(manager, fixed, after), (step, rows, shape, e)
                counts["refused"] += 1
            else:
                assert model_accepts(manager, fixed, after), (step, rows, shape)
                model = after
                counts["accepted"] += 1
        elif op == "flush":
            t.flush()
        elif op == "reopen":
            t.close()
            t = tables.table(path)
        assert t.nrows() == len(model)
        read_back(t, model, fixed)
    t.close()
    again = tables.table(path)
    read_back(again, model, fixed)
    again.close()
    assert counts["accepted"] > 3
    if not fixed:
        assert counts["refused"] > 0


# ---- A process left with changes it cannot write

CHILD = """
import resource, signal, sys
import numpy as np
import quorvel
tables = quorvel.tables
path, how = sys.argv[1], sys.argv[2]
desc = tables.maketabdesc([tables.makescacoldesc("x", 0),
                           tables.makearrcoldesc("a", 0.0, ndim=1, datamanagertype="TiledColumnStMan",
                                                 datamanagergroup="G"),
                           tables.makearrcoldesc("big", 0.0, ndim=1)])
t = tables.table(path, desc, nrow=0)
t.addrows(2)
t.putcol("x", np.array([5, 6]))
try:
    t.putcell("a", 1, np.ones(2))
except ValueError as e:
    print("refused:", e)
if how.startswith("unwritable"):
    # Past the file size allowed, the flush of the big cell fails.
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 16, resource.RLIM_INFINITY))
    t.putcell("big", 0, np.ones(100000))
how = how.split("-")[-1]
if how == "retry":
    try:
        t.flush()
    except RuntimeError as e:
        print("flush:", e)
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
    t.flush()
elif how == "close":
    try:
        t.close()
    except RuntimeError as e:
        print("close:", e)
elif how == "collected":
    del t
"""


def run_child(path, how):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(CHILD), str(path), how], env=env, text=True,
                          capture_output=True, timeout=60)


@pytest.mark.parametrize("how", ["exit", "collected", "close"])
def test_a_refused_put_leaves_the_other_changes_to_be_written(tmp_path, how):
    done = run_child(tmp_path / "t", how)
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert done.stdout.startswith("refused: column a: row 1: rows without a cell (0) would come before")
    t = tables.table(str(tmp_path / "t"), readonly=True)
    assert t.getcol("x").tolist() == [5, 6]
    assert cells(t) == [[], []]
    t.close()


def test_a_refused_flush_keeps_every_column_s_changes_for_the_next(tmp_path):
    done = run_child(tmp_path / "t", "unwritable-retry")
    assert done.returncode == 0 and done.stderr == "", done.stderr
    assert "flush: " in done.stdout and "File too large" in done.stdout
    t = tables.table(str(tmp_path / "t"), readonly=True)
    assert t.getcol("x").tolist() == [5, 6]
    np.testing.assert_array_equal(t.getcell("big", 0), np.ones(100000))
    assert cells(t) == [[], []]
    t.close()


@pytest.mark.parametrize("how", ["unwritable-exit", "unwritable-collected", "unwritable-close"])
def test_changes_that_cannot_be_written_are_reported_on_stderr(tmp_path, how):
    done = run_child(tmp_path / "t", how)
    said = done.returncode != 0 or "could not be written" in done.stderr
    assert said, (done.returncode, done.stderr)
    assert f"{tmp_path / 't'}" in done.stderr and "File too large" in done.stderr
    if how.endswith("close"):
        assert "close: " in done.stdout and "File too large" in done.stdout
