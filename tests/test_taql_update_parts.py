"""UPDATEs whose new cells come to more than a part (8 MiB) hand them to a
file a part at a time for their one flush: the answers are NumPy's, on
every manager, whatever the order of the assignments, and a statement that
fails at a late row leaves the table as it was."""
import numpy as np
import pytest

from quorvel import tables

N = 2_300_000          # v: 18 MB of Double, s: 9 MB of Int: three windows of rows
N_CELLS = 12_000       # A: 12 MB of Float [16, 16]


def make_scalars(path, manager):
    kw = {} if manager == "StandardStMan" else {"datamanagertype": manager}
    desc = tables.maketabdesc([tables.makescacoldesc("s", 0, **kw), tables.makescacoldesc("v", 0.0, **kw),
                               tables.makescacoldesc("f", 0.0, valuetype="float", **kw)])
    rng = np.random.default_rng(7)
    cols = {"s": np.arange(N, dtype=np.int32), "v": rng.standard_normal(N),
            "f": rng.standard_normal(N).astype(np.float32)}
    t = tables.table(path, desc, nrow=N)
    for name, values in cols.items():
        t.putcol(name, values)
    t.flush()
    t.close()
    return cols


def columns(path):
    t = tables.table(path, readonly=True)
    try:
        return {name: t.getcol(name) for name in t.colnames()}
    finally:
        t.close()


def update(path, statement):
    t = tables.table(path)
    try:
        tables.taql(statement, [t])
    finally:
        t.close()


@pytest.fixture(scope="module", params=["StandardStMan", "IncrementalStMan"])
def scalar_table(request, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("parts") / "t")
    return path, make_scalars(path, request.param)


# (statement, the same on NumPy arrays): every row, several columns, one
# column set twice (the later wins; each value reads the table as it was),
# and a WHERE of half the rows.
STEPS = [
    ("UPDATE $1 SET v = v * 2 + s", lambda c: {"v": c["v"] * 2 + c["s"]}),
    ("UPDATE $1 SET v = -v, f = v, s = s + 1, v = v + 0.5",
     lambda c: {"v": c["v"] + 0.5, "f": c["v"].astype(np.float32), "s": c["s"] + 1}),
    ("UPDATE $1 SET f = f * 3, v = s WHERE s % 2 == 1",
     lambda c: {"f": np.where(c["s"] % 2 == 1, c["f"] * np.float32(3), c["f"]),
                "v": np.where(c["s"] % 2 == 1, c["s"].astype(np.float64), c["v"])}),
]


def test_updates_of_long_columns_answer_as_numpy(scalar_table):
    path, cols = scalar_table
    model = {name: values.copy() for name, values in cols.items()}
    for statement, step in STEPS:
        model.update(step(model))
        update(path, statement)
        got = columns(path)
        for name in model:
            np.testing.assert_array_equal(got[name], model[name], err_msg=f"{statement}: column {name}")


# A value that fails at a row of the last window: the statement is
# refused whole, and no part of it reaches the table.
@pytest.mark.parametrize("statement, words", [
    ("UPDATE $1 SET v = v + 1, s = 100 / (rowid() - 2200000)", "division by zero"),
    ("UPDATE $1 SET v = -v, s = iif(rowid() == 2299999, 3000000000.0, s)", "row 2299999"),
])
def test_a_late_failure_leaves_the_table_as_it_was(scalar_table, statement, words):
    path, _ = scalar_table
    before = columns(path)
    with pytest.raises(RuntimeError, match=words):
        update(path, statement)
    after = columns(path)
    for name in before:
        np.testing.assert_array_equal(after[name], before[name], err_msg=f"{statement}: column {name}")


@pytest.mark.parametrize("manager", ["StandardStMan", "TiledShapeStMan", "TiledColumnStMan"])
def test_array_cells_of_every_row(tmp_path, manager):
    path = str(tmp_path / "a")
    kw = {} if manager == "StandardStMan" else {"datamanagertype": manager}
    desc = tables.maketabdesc([tables.makescacoldesc("s", 0),
                               tables.makearrcoldesc("A", 0.0, shape=[16, 16], valuetype="float", **kw),
                               tables.makearrcoldesc("B", 0.0, shape=[16, 16], valuetype="float", **kw)])
    rng = np.random.default_rng(3)
    a = rng.standard_normal((N_CELLS, 16, 16)).astype(np.float32)
    t = tables.table(path, desc, nrow=N_CELLS)
    t.putcol("s", np.arange(N_CELLS, dtype=np.int32))
    t.putcol("A", a)
    t.putcol("B", np.zeros_like(a))
    t.flush()
    t.close()
    # B takes A's cells, A takes B's zeros: each reads the table as it was.
    update(path, "UPDATE $1 SET B = A, A = B, s = -s")
    got = columns(path)
    np.testing.assert_array_equal(got["B"], a)
    np.testing.assert_array_equal(got["A"], np.zeros_like(a))
    np.testing.assert_array_equal(got["s"], -np.arange(N_CELLS, dtype=np.int32))


KILL_CHILD = r'''
import sys
from quorvel import tables
print("ready", flush=True)
while True:
    t = tables.table(sys.argv[1])
    tables.taql("UPDATE $1 SET v = v + 1, s = s + 1", [t])
    t.close()
'''


@pytest.mark.parametrize("manager", ["StandardStMan", "IncrementalStMan"])
def test_a_killed_update_leaves_the_old_table_or_the_new_one(tmp_path, manager):
    import random
    import subprocess
    import sys
    import time

    n = 1_200_000  # 14 MB of new cells a statement: parts, and cells held beside them
    path = str(tmp_path / "k")
    kw = {} if manager == "StandardStMan" else {"datamanagertype": manager}
    desc = tables.maketabdesc([tables.makescacoldesc("s", 0, **kw), tables.makescacoldesc("v", 0.0, **kw)])
    t = tables.table(path, desc, nrow=n)
    t.putcol("s", np.arange(n, dtype=np.int32))
    t.putcol("v", np.arange(n, dtype=np.float64))
    t.flush()
    t.close()
    rng = random.Random(11)
    steps = []
    for _ in range(5):
        child = subprocess.Popen([sys.executable, "-c", KILL_CHILD, path], stdout=subprocess.PIPE, text=True)
        assert child.stdout.readline().strip() == "ready"
        time.sleep(rng.uniform(0.05, 0.8))
        child.kill()
        child.wait(timeout=60)
        # The next writable open rolls back what the killed flush left.
        t = tables.table(path)
        v, s = t.getcol("v"), t.getcol("s")
        t.close()
        step = v[0]
        assert np.array_equal(v, np.arange(n) + step), "v is a mix of two tables"
        assert np.array_equal(s, np.arange(n, dtype=np.int32) + np.int32(step)), "s and v differ in their step"
        steps.append(step)
    # The children got statements through between the kills.
    assert steps[-1] > 0, steps
