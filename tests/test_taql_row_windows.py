"""Expressions that TaQL evaluates row by row (array functions such as
SHAPE and NDIM, sums over complex cells, conditions on them) read the
columns they name a window of rows at a time, at the rows they are asked
of alone: a result item at the rows the statement returns (so LIMIT stops
the reading), a WHERE over the table a window at a time.  Answers are
checked against NumPy over random statements; the bound is checked in
child processes whose address space is limited to less than the column.
Clauses over scalar columns read them a block at a time even where two
clauses name the same column (WHERE and a result item, ORDERBY ... LIMIT
and a result item)."""
import json
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from memory_child import CHILD_PRELUDE
from quorvel import tables


@pytest.fixture(scope="module")
def varied(tmp_path_factory):
    """k = a key, V = Double cells of differing shapes (some rows never
    written), C = Complex cells of one shape."""
    rng = np.random.default_rng(9210)
    n = 700
    path = str(tmp_path_factory.mktemp("windows") / "t")
    desc = tables.maketabdesc([
        tables.makescacoldesc("k", 0),
        tables.makearrcoldesc("V", 0.0, ndim=2),
        tables.makearrcoldesc("C", 0j, shape=[3], valuetype="dcomplex"),
    ])
    keys = rng.integers(0, 50, n)
    cells = [None if r % 7 == 3 else rng.normal(size=tuple(int(x) for x in rng.integers(1, 5, 2))) for r in range(n)]
    comp = rng.normal(size=(n, 3)) + 1j * rng.normal(size=(n, 3))
    with tables.table(path, desc, nrow=n) as t:
        t.putcol("k", keys.astype(np.int32))
        t.putcol("C", comp)
        for r, cell in enumerate(cells):
            if cell is not None:
                t.putcell("V", r, cell)
    return path, keys, cells, comp


def elements(cell):
    return 0 if cell is None else cell.size


@pytest.mark.parametrize("seed", range(6))
def test_row_by_row_items_and_conditions_match_numpy(varied, seed):
    path, keys, cells, comp = varied
    rng = np.random.default_rng(seed)
    t = tables.table(path, readonly=True)
    lo = int(rng.integers(0, 40))
    limit = int(rng.integers(1, 400))
    order = str(rng.choice(["", "ORDERBY k DESC", "ORDERBY k, rowid() DESC"]))
    rows = [r for r in range(len(keys)) if keys[r] >= lo]
    if order == "ORDERBY k DESC":
        rows.sort(key=lambda r: -keys[r])
    elif order:
        rows.sort(key=lambda r: (keys[r], -r))
    rows = rows[:limit]
    query = f"SELECT shape(V) AS s, ndim(V) AS d, rowid() AS r FROM $1 WHERE k >= {lo} {order} LIMIT {limit}"
    got = tables.taql(query, [t])
    if order == "ORDERBY k DESC":  # equal keys: any order among them
        assert sorted(got.getcol("r")) == sorted(rows), query
        rows = list(got.getcol("r"))
    assert list(got.getcol("r")) == rows, query
    assert [int(v[0]) for v in got.getcol("s")] == [elements(cells[r]) for r in rows], query
    assert list(got.getcol("d")) == [1] * len(rows), query
    # A condition evaluated row by row over the whole table.
    size = int(rng.integers(1, 12))
    kept = tables.taql(f"SELECT rowid() AS r FROM $1 WHERE shape(V)[0] > {size}", [t]).getcol("r")
    assert list(kept) == [r for r in range(len(keys)) if elements(cells[r]) > size]


CHILD = CHILD_PRELUDE + textwrap.dedent(r"""
    path, statement, room = sys.argv[1], sys.argv[2], int(sys.argv[3])
    t = tables.table(path, readonly=True)
    limit_room(room)
    r = tables.taql(statement, [t])
    print(json.dumps({"rows": r.nrows(), "first": np.asarray(r.getcol(r.colnames()[0])[:1]).tolist()}))
""")


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    """1,000 rows of [256, 64] Complex cells: 128 MB in a column without a
    fixed shape, as a MeasurementSet's DATA often is."""
    path = str(tmp_path_factory.mktemp("large") / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("k", 0),
                               tables.makearrcoldesc("DATA", 0j, ndim=2, valuetype="complex")])
    n = 1000
    with tables.table(path, desc, nrow=n) as t:
        t.putcol("k", np.arange(n, dtype=np.int32))
        for first in range(0, n, 500):
            t.putcol("DATA", np.full((500, 256, 64), first, np.complex64), startrow=first, nrow=500)
    return path


@pytest.mark.parametrize("statement, rows", [
    ("SELECT shape(DATA) AS s FROM $1 LIMIT 1", 1),
    ("SELECT ndim(DATA) AS s FROM $1", 1000),
    ("SELECT rowid() AS s FROM $1 WHERE shape(DATA)[0] == 16384 AND k % 250 == 0", 4),
], ids=["shape-limit", "ndim-every-row", "where"])
def test_row_by_row_statements_read_a_window_at_a_time(large, statement, rows):
    # 40 MB of room beside what the child maps: under a third of the column.
    done = subprocess.run([sys.executable, "-c", CHILD, large, statement, str(40 << 20)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout)["rows"] == rows


SCALARS = 6_000_000


@pytest.fixture(scope="module")
def scalars(tmp_path_factory):
    """6M rows: v random Doubles (48 MB), k the row number."""
    path = str(tmp_path_factory.mktemp("scalars") / "t")
    v = np.random.default_rng(44).random(SCALARS)
    desc = tables.maketabdesc([tables.makescacoldesc("v", 0.0), tables.makescacoldesc("k", 0)])
    with tables.table(path, desc, nrow=SCALARS) as t:
        t.putcol("v", v)
        t.putcol("k", np.arange(SCALARS, dtype=np.int32))
    return path, v


SCALAR_CHILD = CHILD_PRELUDE + textwrap.dedent(r"""
    path, statement, room = sys.argv[1], sys.argv[2], int(sys.argv[3])
    t = tables.table(path, readonly=True)
    limit_room(room)
    r = tables.taql(statement, [t])
    print(json.dumps({name: np.asarray(r.getcol(name)).tolist() for name in r.colnames()}))
""")


@pytest.mark.parametrize("statement, model", [
    ("SELECT v FROM $1 WHERE v > 0.9999993",
     lambda v: {"v": v[v > 0.9999993]}),
    ("SELECT v, k FROM $1 ORDERBY v DESC LIMIT 3",
     lambda v: {"v": np.sort(v)[::-1][:3], "k": np.argsort(-v, kind="stable")[:3]}),
    ("SELECT k FROM $1 WHERE k % 100000 == 7 ORDERBY v LIMIT 5",
     lambda v: {"k": sorted(range(7, SCALARS, 100000), key=lambda r: v[r])[:5]}),
], ids=["where", "orderby-limit", "where-orderby-limit"])
def test_scalar_clauses_naming_one_column_twice_hold_a_block(scalars, statement, model):
    path, v = scalars
    # 24 MB of room beside what the child maps: half the column.
    done = subprocess.run([sys.executable, "-c", SCALAR_CHILD, path, statement, str(24 << 20)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    got = json.loads(done.stdout)
    for name, expected in model(v).items():
        assert np.array_equal(got[name], np.asarray(expected)), name
