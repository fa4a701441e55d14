"""GROUPBY over an expression of the row (`s % 1000`, `a * 3 + b % 5`)
with one-pass aggregates reads the key's columns and the aggregated ones a
block of rows at a time and keeps one running value per group: the answers
are those of a Python model (integer keys) and of the general grouping
(which a HAVING clause takes), and a child process whose address space is
limited to less than the columns gets them.  SELECT UNIQUE of computed
numbers keeps the distinct rows as it goes: the answers of a Python model."""
import json
import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from memory_child import CHILD_PRELUDE
from quorvel import tables


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    rng = np.random.default_rng(2024)
    n = 40000  # more than two blocks of rows
    path = str(tmp_path_factory.mktemp("exprkeys") / "t")
    data = {
        "a": rng.integers(-50, 50, n).astype(np.int32),
        "b": rng.integers(-(2 ** 40), 2 ** 40, n).astype(np.int64),
        "x": rng.normal(size=n) * 10.0 ** rng.integers(-3, 3, n),
        "f": rng.normal(size=n).astype(np.float32),
    }
    data["x"][rng.integers(0, n, 30)] = np.nan
    data["x"][rng.integers(0, n, 30)] = 0.0
    data["x"][rng.integers(0, n, 30)] = -0.0
    desc = tables.maketabdesc([tables.makescacoldesc("a", 0), tables.makescacoldesc("b", 0, valuetype="int64"),
                               tables.makescacoldesc("x", 0.0), tables.makescacoldesc("f", 0.0, valuetype="float")])
    with tables.table(path, desc, nrow=n) as t:
        for name, values in data.items():
            t.putcol(name, values)
    return path, data


KEYS = {
    "a % 7": lambda d: d["a"] % 7 - np.where((d["a"] % 7 != 0) & (d["a"] < 0), 7, 0),  # C's remainder
    "a * 3 + b % 5": lambda d: d["a"].astype(np.int64) * 3 + np.fmod(d["b"], 5),
    "-a": lambda d: -d["a"].astype(np.int64),
}

ITEMS = "gcount() AS c, gsum(a) AS sa, gmin(b) AS mb, gmax(a) AS xa"


@pytest.mark.parametrize("where", ["", "WHERE a % 3 != 0"])
@pytest.mark.parametrize("key", sorted(KEYS))
def test_integer_expression_keys_match_a_model(made, key, where):
    path, data = made
    t = tables.table(path, readonly=True)
    got = tables.taql(f"SELECT {key} AS k, {ITEMS} FROM $1 {where} GROUPBY {key}", [t])
    keys = KEYS[key](data)
    keep = (data["a"] % 3 != 0) if where else np.ones(len(keys), bool)
    groups = {}
    for row in np.nonzero(keep)[0]:
        groups.setdefault(int(keys[row]), []).append(row)
    assert list(got.getcol("k")) == list(groups)  # in the order of the groups' first rows
    assert list(got.getcol("c")) == [len(r) for r in groups.values()]
    assert list(got.getcol("sa")) == [int(data["a"][r].astype(np.int64).sum()) for r in groups.values()]
    assert list(got.getcol("mb")) == [int(data["b"][r].min()) for r in groups.values()]
    assert list(got.getcol("xa")) == [int(data["a"][r].max()) for r in groups.values()]


@pytest.mark.parametrize("key", ["x * 2", "f + a", "a % 7 * 0.5", "a * 3 + b % 5"])
@pytest.mark.parametrize("stats", ["gsum(x) AS s, gmean(f) AS m, gcount() AS c",
                                   "gmin(x) AS s, gmax(f) AS m, gmean(a) AS c"])
def test_expression_keys_group_as_the_general_grouping(made, key, stats):
    # Real keys (NaN one group, 0.0 and -0.0 as the general grouping
    # takes them): a HAVING that keeps every group takes the general path.
    path, _ = made
    t = tables.table(path, readonly=True)
    fast = tables.taql(f"SELECT {key} AS k, {stats} FROM $1 GROUPBY {key}", [t])
    general = tables.taql(f"SELECT {key} AS k, {stats} FROM $1 GROUPBY {key} HAVING gcount() > 0", [t])
    assert fast.nrows() == general.nrows() > 1
    for col in ("k", "s", "m", "c"):
        a, b = fast.getcol(col), general.getcol(col)
        assert a.dtype == b.dtype, col
        assert np.array_equal(a, b, equal_nan=True), col


def test_a_key_the_block_evaluation_refuses_is_reported_as_before(made):
    path, _ = made
    t = tables.table(path, readonly=True)
    with pytest.raises(RuntimeError) as fast:
        tables.taql("SELECT gcount() AS c FROM $1 GROUPBY a % (a - a)", [t])
    with pytest.raises(RuntimeError) as general:
        tables.taql("SELECT gcount() AS c FROM $1 GROUPBY a % (a - a) HAVING gcount() > 0", [t])
    assert str(fast.value) == str(general.value)


CHILD = CHILD_PRELUDE + textwrap.dedent(r"""
    path, room = sys.argv[1], int(sys.argv[2])
    t = tables.table(path, readonly=True)
    limit_room(room)
    r = tables.taql("SELECT s % 1000 AS k, gsum(v) AS x, gcount() AS c FROM $1 GROUPBY s % 1000", [t])
    print(json.dumps({"k": r.getcol("k").tolist(), "x": r.getcol("x").tolist(), "c": r.getcol("c").tolist()}))
""")


@pytest.fixture(scope="module")
def six_million(tmp_path_factory):
    """6M rows: s = the row (Int), v = s % 17 (Double); 72 MB of columns."""
    path = str(tmp_path_factory.mktemp("long") / "t")
    n = 6_000_000
    desc = tables.maketabdesc([tables.makescacoldesc("s", 0), tables.makescacoldesc("v", 0.0)])
    s = np.arange(n, dtype=np.int32)
    v = (s % 17).astype(np.float64)
    with tables.table(path, desc, nrow=n) as t:
        t.putcol("s", s)
        t.putcol("v", v)
    return path, n, s, v


def test_grouping_by_an_expression_over_a_long_table_holds_a_block(six_million):
    # Grouped under 40 MB of room.
    path, n, s, v = six_million
    done = subprocess.run([sys.executable, "-c", CHILD, path, str(40 << 20)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    got = json.loads(done.stdout)
    assert got["k"] == list(range(1000))
    assert got["c"] == [n // 1000] * 1000
    assert got["x"] == np.bincount(s % 1000, weights=v).tolist()


@pytest.fixture(scope="module")
def long(tmp_path_factory):
    rng = np.random.default_rng(77)
    n = 150000  # more than two blocks of the UNIQUE pass
    path = str(tmp_path_factory.mktemp("unique") / "t")
    a = rng.integers(-300, 300, n).astype(np.int32)
    x = np.round(rng.normal(size=n), 1)
    x[rng.integers(0, n, 50)] = np.nan
    x[rng.integers(0, n, 50)] = -0.0
    desc = tables.maketabdesc([tables.makescacoldesc("a", 0), tables.makescacoldesc("x", 0.0)])
    with tables.table(path, desc, nrow=n) as t:
        t.putcol("a", a)
        t.putcol("x", x)
    return path, a, x


def real_key(v):
    # UNIQUE tells values as their rendering does: every NaN alike, -0 apart from 0.
    return ("nan",) if math.isnan(v) else (v, math.copysign(1.0, v))


@pytest.mark.parametrize("items, where, model", [
    ("a % 7 AS k", "", lambda a, x: [(int(np.fmod(v, 7)),) for v in a]),
    ("a % 7 AS k, a * 2 AS j", "WHERE a > -100", lambda a, x: [(int(np.fmod(v, 7)), 2 * int(v)) for v in a]),
    ("x * 2 AS k", "", lambda a, x: [real_key(2 * v) for v in x]),
    ("a % 3 AS k, x + 0 AS j", "WHERE a % 5 == 0", lambda a, x: [(int(np.fmod(p, 3)),) + real_key(q + 0) for p, q in zip(a, x)]),
])
def test_unique_of_computed_numbers_matches_a_model(long, items, where, model):
    path, a, x = long
    t = tables.table(path, readonly=True)
    got = tables.taql(f"SELECT UNIQUE {items} FROM $1 {where}", [t])
    keep = np.ones(len(a), bool)
    if where == "WHERE a > -100":
        keep = a > -100
    elif where:
        keep = a % 5 == 0
    rows = model(a[keep], x[keep])
    first = {}
    for k, key in enumerate(rows):
        first.setdefault(key, k)
    expected = [rows[k] for k in sorted(first.values())]
    names = [part.split(" AS ")[1] for part in items.split(", ")]
    cols = [got.getcol(n) for n in names]
    seen = [tuple(c[i] for c in cols) for i in range(got.nrows())]
    if "x" in items:
        seen = [s[:-1] + real_key(float(s[-1])) if len(s) > 1 else real_key(float(s[0])) for s in seen]
    assert [tuple(s) for s in seen] == expected


def unique_rows(columns):
    """The first of each distinct row of `columns`, in row order (reals as
    real_key tells them)."""
    keyed = [tuple(real_key(float(v)) if isinstance(v, float) else (int(v),) for v in row) for row in zip(*columns)]
    first = {}
    for k, key in enumerate(keyed):
        first.setdefault(key, k)
    return [keyed[k] for k in sorted(first.values())]


@pytest.mark.parametrize("items, names", [("a", ["a"]), ("x, a", ["x", "a"]), ("*", ["a", "x"]),
                                          ("a, a % 7 AS k", ["a", "k"])])
def test_unique_over_every_row_matches_a_model_and_keeps_stored_types(long, items, names):
    path, a, x = long
    t = tables.table(path, readonly=True)
    got = tables.taql(f"SELECT UNIQUE {items} FROM $1", [t])
    source = {"a": a.tolist(), "x": x.tolist(), "k": np.fmod(a, 7).tolist()}
    assert got.colnames() == names
    expected = unique_rows([source[n] for n in names])
    seen = unique_rows([got.getcol(n).tolist() for n in names])
    assert seen == expected and got.nrows() == len(expected)
    # A bare column keeps its stored type; a computed integer is 64-bit.
    assert got.getcol("a").dtype == np.int32
    if "k" in names:
        assert got.getcol("k").dtype == np.int64


def test_unique_over_an_incremental_column_matches_a_model(tmp_path):
    rng = np.random.default_rng(5)
    n = 200000
    v = np.repeat(rng.integers(0, 40, n // 500).astype(np.float64), 500)
    v[rng.integers(0, n, 20)] = np.nan
    desc = tables.maketabdesc([tables.makescacoldesc("v", 0.0, datamanagertype="IncrementalStMan",
                                                     datamanagergroup="ism")])
    with tables.table(str(tmp_path / "t"), desc, nrow=n) as t:
        t.putcol("v", v)
    t = tables.table(str(tmp_path / "t"), readonly=True)
    got = tables.taql("SELECT UNIQUE v FROM $1", [t])
    assert unique_rows([got.getcol("v").tolist()]) == unique_rows([v.tolist()])


UNIQUE_CHILD = CHILD_PRELUDE + textwrap.dedent(r"""
    path, room, statement = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    t = tables.table(path, readonly=True)
    limit_room(room)
    r = tables.taql(statement, [t])
    print(json.dumps({c: r.getcol(c).tolist() for c in r.colnames()}))
""")


@pytest.mark.parametrize("statement, model", [
    ("SELECT UNIQUE v FROM $1", lambda s, v: {"v": list(range(17))}),
    ("SELECT UNIQUE s % 1000 AS k FROM $1", lambda s, v: {"k": list(range(1000))}),
])
def test_unique_over_every_row_of_a_long_table_lists_no_row(six_million, statement, model):
    # A list of every row would be 48 MB, beside 40 MB of room.
    path, n, s, v = six_million
    done = subprocess.run([sys.executable, "-c", UNIQUE_CHILD, path, str(40 << 20), statement],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert json.loads(done.stdout) == model(s, v)
