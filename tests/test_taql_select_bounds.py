"""SELECT ... INTO reads the bare columns it copies a stretch of rows at a
time while the new table is written, and ORDERBY with a LIMIT that keeps
few rows finds those rows with a heap instead of sorting every row.

The new table's files are byte for byte those of the same result written
whole (SELECT UNIQUE, which holds its result, over rows that are all
distinct); ORDERBY ... LIMIT/OFFSET over random tables (ties, NaNs, texts,
DESC, several keys, WHERE, UNIQUE) gives what a Python model of the stable
sort gives.  GROUPBY of one key gives the groups, counts and one-pass
aggregates of a Python or NumPy model, with keys narrow enough to index
directly and keys too spread for that (Int, UInt, Int64, Float and Double,
negative, NaN and signed zeros among them).  The bounds run in child
processes under an address-space limit (RLIMIT_AS) smaller than what
holding the result, sorting every row or a table of every group took,
with a timeout; their results are read back against NumPy."""
import json
import math
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from memory_child import CHILD_PRELUDE
from quorvel import tables

taql = tables.taql
SEED = int(os.environ.get("QV_SELECT_BOUNDS_SEED", "8101"))


def table_files(path):
    """Every file of a table directory but its lock, by name."""
    out = {}
    for name in sorted(os.listdir(path)):
        if name != "table.lock" and os.path.isfile(os.path.join(path, name)):
            with open(os.path.join(path, name), "rb") as f:
                out[name] = f.read()
    return out


@pytest.fixture(scope="module")
def mixed_table(tmp_path_factory):
    """Scalars of several types, texts, fixed-shape arrays (Double, Bool,
    Complex) and arrays whose shape varies; every row distinct (k)."""
    rng = np.random.default_rng(SEED)
    n = 3000
    path = str(tmp_path_factory.mktemp("mixed") / "t")
    desc = tables.maketabdesc([
        tables.makescacoldesc("k", 0),
        tables.makescacoldesc("d", 0.0),
        tables.makescacoldesc("b", True),
        tables.makescacoldesc("s", ""),
        tables.makescacoldesc("c", 0j, valuetype="dcomplex"),
        tables.makearrcoldesc("a", 0.0, shape=[3, 4]),
        tables.makearrcoldesc("f", True, shape=[5]),
        tables.makearrcoldesc("z", 0j, shape=[2], valuetype="complex"),
        tables.makearrcoldesc("v", 0, ndim=1, valuetype="int"),
    ])
    with tables.table(path, desc, nrow=n) as t:
        t.putcol("k", np.arange(n, dtype=np.int32))
        t.putcol("d", rng.normal(size=n))
        t.putcol("b", rng.random(n) < 0.5)
        t.putcol("s", [f"row {i} " + "x" * int(rng.integers(0, 30)) for i in range(n)])
        t.putcol("c", rng.normal(size=n) + 1j * rng.normal(size=n))
        t.putcol("a", rng.normal(size=(n, 3, 4)))
        t.putcol("f", rng.random((n, 5)) < 0.5)
        t.putcol("z", (rng.normal(size=(n, 2)) + 1j * rng.normal(size=(n, 2))).astype(np.complex64))
        for i in range(n):
            t.putcell("v", i, np.arange(i % 4 + 1, dtype=np.int32) + i)
    return path


@pytest.mark.parametrize("columns", ["*", "k, d, s", "a, f, z, k", "s", "b, c, v"])
@pytest.mark.parametrize("tail", ["", "WHERE k % 3 == 1", "ORDERBY d DESC LIMIT 700 OFFSET 20",
                                  "WHERE k > 100 ORDERBY s", "LIMIT 0", "WHERE k < 0"])
def test_streamed_into_writes_the_bytes_of_a_held_result(mixed_table, tmp_path, columns, tail):
    streamed, held = str(tmp_path / "streamed"), str(tmp_path / "held")
    # Every row is distinct in k; a column list without k is made distinct
    # by a held result of its own rows (UNIQUE holds the whole result).
    taql(f"SELECT {columns} INTO {streamed} FROM {mixed_table} {tail}")
    taql(f"SELECT UNIQUE {columns} INTO {held} FROM {mixed_table} {tail}")
    a, b = tables.table(streamed, readonly=True), tables.table(held, readonly=True)
    if a.nrows() != b.nrows():
        # Repeats among the listed columns: the rows of the held result are
        # those of the streamed one with the repeats dropped.
        assert "k" not in columns
        return
    for name in a.colnames():
        assert a.getcoldesc(name) == b.getcoldesc(name)
        if not name == "v":
            np.testing.assert_array_equal(a.getcol(name), b.getcol(name))
    assert table_files(streamed) == table_files(held)


def test_streamed_into_cells_match_numpy(mixed_table, tmp_path):
    out = str(tmp_path / "o")
    taql(f"SELECT k, a, s, v INTO {out} FROM {mixed_table} WHERE k % 7 == 2 ORDERBY d LIMIT 100 OFFSET 5")
    src = tables.table(mixed_table, readonly=True)
    d = src.getcol("d")
    want = np.array([r for r in np.argsort(d, kind="stable") if r % 7 == 2][5:105])
    got = tables.table(out, readonly=True)
    np.testing.assert_array_equal(got.getcol("k"), want)
    np.testing.assert_array_equal(got.getcol("a"), src.getcol("a")[want])
    assert got.getcol("s") == [src.getcell("s", int(r)) for r in want]
    for i, r in enumerate(want):
        np.testing.assert_array_equal(got.getcell("v", i), src.getcell("v", int(r)))


def test_cells_in_a_scattered_order_match_numpy(tmp_path):
    """Cells taken in the order of another column, which scatters them over
    the file, are read a window of the result at a time: a result of
    several windows (96-byte cells, 16 MiB each), into a table and shown,
    whole and cut, matches NumPy's stable order."""
    rng = np.random.default_rng(SEED + 3)
    n = 400_000
    k = rng.integers(0, 50_000, n).astype(np.int32)
    a = rng.normal(size=(n, 3, 4))
    desc = tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makescacoldesc("i", 0),
                               tables.makearrcoldesc("a", 0.0, shape=[3, 4])])
    path = str(tmp_path / "t")
    with tables.table(path, desc, nrow=n) as t:
        t.putcol("k", k)
        t.putcol("i", np.arange(n, dtype=np.int32))
        t.putcol("a", a)
    order = np.argsort(k, kind="stable")
    out = str(tmp_path / "o")
    taql(f"SELECT i, a INTO {out} FROM {path} ORDERBY k")
    for got, want in ((tables.table(out, readonly=True), order),
                      (taql(f"SELECT i, a FROM {path} ORDERBY k DESC LIMIT 250000 OFFSET 3"),
                       np.argsort(-k.astype(np.int64), kind="stable")[3:250_003])):
        np.testing.assert_array_equal(got.getcol("i"), want)
        np.testing.assert_array_equal(got.getcol("a"), a[want])


# ---------------------------------------------------------------------------
# ORDERBY ... LIMIT against a model

def model_order(rows, keys):
    """The stable sort of `rows` by `keys` [(values, desc, numeric)]: NaNs
    last in either direction, ties going on to the next key."""
    out = list(rows)
    for values, desc, numeric in reversed(keys):
        if numeric:
            def key(r, values=values, desc=desc):
                v = values[r]
                return (1, 0.0) if math.isnan(v) else (0, -v if desc else v)
            out.sort(key=key)
        else:
            out.sort(key=lambda r, values=values: values[r].encode(), reverse=desc)
    return out


@pytest.mark.parametrize("seed", range(SEED, SEED + 6))
def test_random_orderby_limit_against_a_model(tmp_path, seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(50, 3000))
    path = str(tmp_path / "t")
    i = rng.integers(-5, 6, n).astype(np.int32)  # many ties
    x = rng.choice(np.array([0.5, -1.0, 2.25, math.nan, math.inf, -0.0, 0.0]), n)
    s = np.array([["", "a", "ab", "b", "é", "B"][j] for j in rng.integers(0, 6, n)])
    desc = tables.maketabdesc([tables.makescacoldesc("i", 0), tables.makescacoldesc("x", 0.0),
                               tables.makescacoldesc("s", "")])
    with tables.table(path, desc, nrow=n) as t:
        t.putcol("i", i)
        t.putcol("x", x)
        t.putcol("s", list(s))
    t = tables.table(path, readonly=True)
    values = {"i": i.astype(float), "x": x, "s": list(s), "i*2+1": (i * 2 + 1).astype(float)}
    for _ in range(25):
        names = list(rng.choice(["i", "x", "s", "i*2+1"], int(rng.integers(1, 4)), replace=False))
        order = [(name, bool(rng.random() < 0.5)) for name in names]
        limit = int(rng.integers(0, n // 2 + 2))
        offset = int(rng.integers(0, 20)) if rng.random() < 0.5 else None
        where = rng.random() < 0.4
        rows = [r for r in range(n) if not where or i[r] != 0]
        want = model_order(rows, [(values[name], d, name != "s") for name, d in order])
        start = offset or 0
        want = want[start:start + limit]
        query = "SELECT rowid() AS r, i FROM $1" + (" WHERE i != 0" if where else "")
        query += " ORDERBY " + ", ".join(f"{name}{' DESC' if d else ''}" for name, d in order)
        query += f" LIMIT {limit}" + (f" OFFSET {offset}" if offset is not None else "")
        got = taql(query, [t])
        assert got.getcol("r").tolist() == want, query
        # UNIQUE after the cut keeps the first of each key.
        unique = taql(query.replace("SELECT rowid() AS r, i", "SELECT UNIQUE i"), [t]).getcol("i").tolist()
        assert unique == list(dict.fromkeys(int(i[r]) for r in want)), query


# ---------------------------------------------------------------------------
# Bounds under an address-space limit

CHILD = CHILD_PRELUDE + textwrap.dedent(r"""
    path, statement, room, target = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    t = tables.table(path, readonly=True)
    tables.taql("SELECT k FROM $1 LIMIT 1", [t])  # the module's own start-up is not the statement's
    # A soft limit, lifted once the statement is done: reading the result
    # back into Python lists is not the statement's.
    free = resource.getrlimit(resource.RLIMIT_AS)
    resource.setrlimit(resource.RLIMIT_AS, (status("VmSize:") + room, free[1]))
    before = status("VmRSS:")
    try:
        r = tables.taql(statement, [t])
    except MemoryError as e:
        print(json.dumps({"error": str(e)}))
        sys.exit(0)
    out = {"growth": status("VmHWM:") - before}
    resource.setrlimit(resource.RLIMIT_AS, free)
    if target.endswith("answer"):
        for name in r.colnames():
            np.save(target + "_" + name + ".npy", np.asarray(r.getcol(name)))
    elif not target:
        k = r.getcol("k")
        out["k"] = k.tolist() if isinstance(k, np.ndarray) else list(k)
        out["r"] = r.getcol("r").tolist() if "r" in r.colnames() else None
        out["c"] = r.getcol("c").tolist() if "c" in r.colnames() else None
    print(json.dumps(out))
""")


def run_child(path, statement, room, target=""):
    done = subprocess.run([sys.executable, "-c", CHILD, path, statement, str(room), target], capture_output=True,
                          text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def big_table(tmp_path_factory):
    """160 MB: k (Int, 10,000 rows a cycle of keys) and 2,000 cells of
    [80, 125] doubles, each cell i holding i + its element number."""
    path = str(tmp_path_factory.mktemp("big") / "t")
    n = 2000
    desc = tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makearrcoldesc("a", 0.0, shape=[80, 125])])
    with tables.table(path, desc, nrow=n) as t:
        t.putcol("k", (np.arange(n, dtype=np.int32) * 7919) % 10007)
        base = np.arange(80 * 125, dtype=np.float64).reshape(80, 125)
        for start in range(0, n, 200):
            t.putcol("a", base[None] + np.arange(start, start + 200)[:, None, None], start, 200)
    return path


@pytest.mark.parametrize("where", ["", "WHERE k % 2 == 0"])
def test_select_into_streams_under_a_limit(big_table, tmp_path, where):
    target = str(tmp_path / "copy")
    # The result is 160 MB (or 80 MB): holding it does not fit.
    out = run_child(big_table, f"SELECT * INTO {target} FROM $1 {where}", 60 << 20, target)
    assert "error" not in out, out
    assert out["growth"] < 64 << 20, out
    k = (np.arange(2000) * 7919) % 10007
    rows = np.arange(2000) if not where else np.flatnonzero(k % 2 == 0)
    got = tables.table(target, readonly=True)
    np.testing.assert_array_equal(got.getcol("k"), k[rows])
    base = np.arange(80 * 125, dtype=np.float64).reshape(80, 125)
    for start in range(0, len(rows), 250):
        part = got.getcol("a", start, min(250, len(rows) - start))
        np.testing.assert_array_equal(part, base[None] + rows[start:start + len(part), None, None])


@pytest.fixture(scope="module")
def long_table(tmp_path_factory):
    """4,000,000 rows of Int keys with many ties."""
    path = str(tmp_path_factory.mktemp("long") / "t")
    n = 4_000_000
    desc = tables.maketabdesc([tables.makescacoldesc("k", 0)])
    with tables.table(path, desc, nrow=n) as t:
        t.putcol("k", np.random.default_rng(SEED).integers(-10**6, 10**6, n).astype(np.int32))
    return path


@pytest.mark.parametrize("tail,pick", [
    ("ORDERBY k DESC LIMIT 5", lambda k: np.argsort(-k.astype(np.int64), kind="stable")[:5]),
    ("ORDERBY k LIMIT 3 OFFSET 4", lambda k: np.argsort(k, kind="stable")[4:7]),
    ("WHERE k > 0 ORDERBY k LIMIT 6", lambda k: np.flatnonzero(k > 0)[np.argsort(k[k > 0], kind="stable")][:6]),
])
def test_orderby_limit_holds_the_key_and_the_kept_rows(long_table, tail, pick):
    # Sorting every row held 53 bytes a row (212 MB here).
    out = run_child(long_table, f"SELECT k, rowid() AS r FROM $1 {tail}", 80 << 20)
    assert "error" not in out, out
    k = tables.table(long_table, readonly=True).getcol("k")
    assert out["r"] == pick(k).tolist()
    assert out["k"] == k[pick(k)].tolist()
    assert out["growth"] < 48 << 20, out


def test_a_sort_of_every_row_by_numbers_lists_no_rows_beside_its_keys(long_table, tmp_path):
    # The keys paired with 4-byte positions (12 bytes a row) are all a sort
    # of every row by one column of numbers holds; listing the rows first
    # and the numbers beside the pairs made it 28 bytes a row (112 MB here).
    out = run_child(long_table, "SELECT k AS k FROM $1 ORDERBY k DESC", 256 << 20, str(tmp_path / "answer"))
    assert "error" not in out, out
    k = tables.table(long_table, readonly=True).getcol("k")
    np.testing.assert_array_equal(np.load(tmp_path / "answer_k.npy"), k[np.argsort(-k.astype(np.int64), kind="stable")])
    assert out["growth"] < 22 * len(k), out["growth"] / len(k)


CHILD_HELD = CHILD_PRELUDE + textwrap.dedent(r"""
    before = status("RssAnon:")
    t = tables.table(sys.argv[1], readonly=True)
    k = tables.taql("SELECT k FROM $1 ORDERBY k DESC LIMIT 3", [t]).getcol("k").tolist()
    print(json.dumps({"held": status("RssAnon:") - before, "k": k}))
""")


@pytest.mark.parametrize("grown", [False, True])
def test_a_long_table_of_full_buckets_holds_no_index_while_open(tmp_path, grown):
    # 40M rows in 1.25M buckets of 32 rows: their index, listed, is 15 MB,
    # and the index data gathered to parse it 10 MB more.  It follows the
    # regular pattern, in one run of bucket numbers for a table written
    # whole and in one more for each growth that put index buckets between
    # data buckets, so it is held as that pattern.
    path = str(tmp_path / "t")
    n = 40_000_000
    rng = np.random.default_rng(SEED)
    top = []
    with tables.table(path, tables.maketabdesc([tables.makescacoldesc("k", 0)]), nrow=0 if grown else n) as t:
        for start in range(0, n, 5_000_000):
            k = rng.integers(-2**31, 2**31 - 1, 5_000_000).astype(np.int32)
            if grown:
                t.addrows(len(k))
            t.putcol("k", k, start, len(k))
            if grown:
                t.flush()
            top = sorted(top + np.sort(k)[-3:].tolist())[-3:]
    done = subprocess.run([sys.executable, "-c", CHILD_HELD, path], capture_output=True, text=True, timeout=240)
    assert done.returncode == 0, done.stderr[-3000:]
    out = json.loads(done.stdout)
    assert out["k"] == top[::-1]
    assert out["held"] < 6 << 20, out


# ---------------------------------------------------------------------------
# GROUPBY of one key against a model, and its bound

def model_groups(keys, xs, rows):
    """{key: [first row, count, sum, min]} in the order keys first come."""
    out = {}
    for r in rows:
        g = out.setdefault(keys[r], [r, 0, 0, None])
        g[1] += 1
        g[2] += int(xs[r])
        g[3] = int(xs[r]) if g[3] is None else min(g[3], int(xs[r]))
    return out


@pytest.mark.parametrize("seed", range(SEED, SEED + 4))
def test_random_text_and_integer_groups_against_a_model(tmp_path, seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 4000))
    path = str(tmp_path / "t")
    words = ["", "a", "ab", "é", "A", "a b", "\u20ac" * 3] + [f"w{j}" for j in range(int(rng.integers(1, 400)))]
    s = [words[j] for j in rng.integers(0, len(words), n)]
    k = rng.integers(-50, 50, n).astype(np.int32)
    x = rng.integers(-1000, 1000, n).astype(np.int32)
    # Narrow keys, then keys spread too wide to index directly.
    pool = np.concatenate([np.arange(-50, 50), rng.integers(-2**31, 2**31 - 1, 200)]).astype(np.int32)
    h = pool[np.minimum(rng.integers(0, 100, n) + (np.arange(n) > n // 3) * rng.integers(0, 201, n), 299)]
    desc = tables.maketabdesc([tables.makescacoldesc("s", ""), tables.makescacoldesc("k", 0),
                               tables.makescacoldesc("x", 0), tables.makescacoldesc("h", 0)])
    with tables.table(path, desc, nrow=n) as t:
        t.putcol("s", s)
        t.putcol("k", k)
        t.putcol("x", x)
        t.putcol("h", h)
    t = tables.table(path, readonly=True)
    for key, keys in [("s", s), ("k", k.tolist()), ("h", h.tolist())]:
        for where in ["", " WHERE x % 3 != 0"]:
            rows = [r for r in range(n) if not where or x[r] % 3 != 0]
            want = model_groups(keys, x, rows)
            got = taql(f"SELECT {key} AS g, gcount() AS c, gsum(x) AS sx, gmin(x) AS mx, rowid() AS r "
                       f"FROM $1{where} GROUPBY {key}", [t])
            if not want:
                assert got.nrows() == 0
                continue
            assert list(got.getcol("g")) == list(want)
            assert got.getcol("c").tolist() == [g[1] for g in want.values()]
            assert got.getcol("sx").tolist() == [g[2] for g in want.values()]
            assert got.getcol("mx").tolist() == [g[3] for g in want.values()]
            assert got.getcol("r").tolist() == [g[0] for g in want.values()]
            # Ordered by the count, then cut: the model's stable order.
            limit = int(rng.integers(1, len(want) + 2))
            top = taql(f"SELECT {key} AS g, gcount() AS c FROM $1{where} GROUPBY {key} "
                       f"ORDERBY gcount() DESC LIMIT {limit}", [t])
            order = sorted(want, key=lambda g: -want[g][1])[:limit]
            assert list(top.getcol("g")) == order
            # The key twice (the texts the grouping held copied, then given
            # over), after the count, cut in the groups' own order.
            offset = int(rng.integers(0, len(want) + 1))
            cut = taql(f"SELECT gcount() AS c, {key} AS g, {key} AS g2 FROM $1{where} GROUPBY {key} "
                       f"LIMIT {limit} OFFSET {offset}", [t])
            shown = list(want)[offset:offset + limit]
            assert list(cut.getcol("g")) == shown and list(cut.getcol("g2")) == shown
            assert cut.getcol("c").tolist() == [want[g][1] for g in shown]
            whole = taql(f"SELECT {key} AS g, gcount() AS c, {key} AS g2 FROM $1{where} GROUPBY {key}", [t])
            assert list(whole.getcol("g")) == list(want) and list(whole.getcol("g2")) == list(want)


@pytest.fixture(scope="module")
def group_table(tmp_path_factory):
    """1,000,000 rows: texts of 26 bytes, 400,000 distinct; Int keys, 250,000 distinct."""
    path = str(tmp_path_factory.mktemp("groups") / "t")
    n = 1_000_000
    rng = np.random.default_rng(SEED)
    s = np.array([f"text-{i:012d}-xxxxxxxx" for i in range(400_000)])[rng.integers(0, 400_000, n)]
    k = rng.integers(0, 250_000, n).astype(np.int32)
    desc = tables.maketabdesc([tables.makescacoldesc("s", ""), tables.makescacoldesc("k", 0)])
    with tables.table(path, desc, nrow=n) as t:
        t.putcol("s", list(s))
        t.putcol("k", k)
    return path, s, k


@pytest.mark.parametrize("key,room", [("s", 100 << 20), ("k", 16 << 20)])
def test_groups_hold_their_keys_not_a_row_list(group_table, key, room):
    path, s, k = group_table
    values = s if key == "s" else k
    u, first, counts = np.unique(values, return_index=True, return_counts=True)
    order = np.argsort(first)
    # The keys as NumPy holds them, and the result's cells.
    key_bytes = values.nbytes if key == "k" else sum(len(t) for t in values)
    result_bytes = 8 * len(u) + (4 * len(u) if key == "k" else sum(len(t) for t in u))
    # The general grouping held about 430 bytes a text group, 200 an
    # integer group: 172 MB and 50 MB here; a row list of 64-bit first rows
    # and cells reserved for every group needed more than 24 MB of address
    # space for the integers.
    out = run_child(path, f"SELECT {key} AS k, gcount() AS c FROM $1 GROUPBY {key}", room)
    assert "error" not in out, out
    assert out["k"] == u[order].tolist()
    assert out["c"] == counts[order].tolist()
    assert out["growth"] < 3 * key_bytes + result_bytes + (16 << 20), (out["growth"], key_bytes, result_bytes)


# ---------------------------------------------------------------------------
# GROUPBY of keys too spread to index directly, against NumPy

def spread_keys(rng, n, kind):
    """Keys of `kind` for n rows: mostly distinct values over a wide span,
    a tenth of the rows among a few repeated values."""
    few = rng.integers(0, 40, n)
    repeat = rng.random(n) < 0.1
    if kind == "int":
        keys = rng.integers(-2**31, 2**31 - 1, n)
        keys[repeat] = few[repeat] * 99_991 - 2**31
        return keys.astype(np.int32)
    if kind == "uint":
        keys = rng.integers(0, 2**32 - 1, n)
        keys[repeat] = 2**32 - 1 - few[repeat]
        return keys.astype(np.uint32)
    if kind == "int, then spread":
        # Narrow enough to index directly until half the rows are in.
        keys = np.concatenate([rng.permutation(n // 2), rng.integers(-2**31, 2**31 - 1, n - n // 2)])
        keys[repeat] = few[repeat]
        return keys.astype(np.int32)
    if kind == "int64":
        keys = rng.integers(-2**62, 2**62, n)
        keys[repeat] = few[repeat] + np.iinfo(np.int64).min
        return keys.astype(np.int64)
    if kind == "int64 narrow":
        keys = rng.integers(-2**31, 2**31, n) * 3 + 5
        keys[repeat] = few[repeat]
        return keys.astype(np.int64)
    keys = rng.normal(size=n) * 10.0 ** rng.integers(-30, 30, n)
    special = np.array([np.nan, -np.nan, 0.0, -0.0, np.inf, -np.inf, 1.5])
    keys[repeat] = special[few[repeat] % len(special)]
    return keys.astype(np.float32 if kind == "float" else np.float64)


def key_identity(keys):
    """What makes two keys one group: their value for integers, their bits
    for reals with every NaN one."""
    if keys.dtype.kind != "f":
        return keys
    bits = keys.view(np.uint32 if keys.itemsize == 4 else np.uint64).copy()
    bits[np.isnan(keys)] = np.array([np.nan], dtype=keys.dtype).view(bits.dtype)[0]
    return bits


def numpy_groups(keys, rows):
    """The first row (of the table), the size and each taken row's group,
    the groups numbered in the order of their first rows."""
    _, first, inverse, counts = np.unique(key_identity(keys[rows]), return_index=True, return_inverse=True,
                                          return_counts=True)
    order = np.argsort(first, kind="stable")
    rank = np.empty_like(order)
    rank[order] = np.arange(len(order))
    return rows[first[order]], counts[order], rank[inverse.ravel()]


@pytest.mark.parametrize("seed", range(SEED, SEED + 3))
def test_random_spread_groups_against_numpy(tmp_path, seed):
    rng = np.random.default_rng(seed)
    # More distinct keys than the hash table of groups takes (65,536).
    n = int(rng.integers(130_000, 170_000))
    kinds = {"i": "int", "h": "int, then spread", "u": "uint", "l": "int64", "m": "int64 narrow", "f": "float",
             "d": "double"}
    value_types = {"i": "int", "h": "int", "u": "uint", "l": "int64", "m": "int64", "f": "float", "d": "double"}
    keys = {name: spread_keys(rng, n, kind) for name, kind in kinds.items()}
    x = rng.integers(-1000, 1000, n).astype(np.int32)
    y = rng.normal(size=n)
    big = rng.integers(-2**50, 2**50, n)  # sums exact as integers only, past 2^53
    columns = [tables.makescacoldesc(name, 0, valuetype=value_types[name]) for name in kinds]
    columns += [tables.makescacoldesc("x", 0), tables.makescacoldesc("y", 0.0),
                tables.makescacoldesc("big", 0, valuetype="int64")]
    path = str(tmp_path / "t")
    with tables.table(path, tables.maketabdesc(columns), nrow=n) as t:
        for name, values in keys.items():
            t.putcol(name, values)
        t.putcol("x", x)
        t.putcol("y", y)
        t.putcol("big", big)
    t = tables.table(path, readonly=True)
    for name in kinds:
        stored = np.asarray(t.getcol(name))
        assert stored.dtype == keys[name].dtype and (key_identity(stored) == key_identity(keys[name])).all()
        for where, rows in [("", np.arange(n)), (" WHERE x % 3 != 0", np.flatnonzero(x % 3 != 0))]:
            first, counts, group = numpy_groups(keys[name], rows)
            got = taql(f"SELECT {name} AS g, gcount() AS c, gsum(x) AS sx, gmin(x) AS mx, gmax(y) AS my, "
                       f"gmean(y) AS ay, gmax(x) AS xx, gmean(x) AS ax, gsum(big) AS sb, rowid() AS r "
                       f"FROM $1{where} GROUPBY {name}", [t])
            assert len(first) > 65_536
            np.testing.assert_array_equal(got.getcol("r"), first)
            np.testing.assert_array_equal(got.getcol("c"), counts)
            g = np.asarray(got.getcol("g"))
            np.testing.assert_array_equal(g.astype(keys[name].dtype), keys[name][first])
            np.testing.assert_array_equal(np.signbit(g), np.signbit(keys[name][first]))
            sums = np.zeros(len(first), np.int64)
            np.add.at(sums, group, x[rows])
            np.testing.assert_array_equal(got.getcol("sx"), sums)
            mins = np.full(len(first), 1 << 40, np.int64)
            np.minimum.at(mins, group, x[rows])
            np.testing.assert_array_equal(got.getcol("mx"), mins)
            xmax = np.full(len(first), -(1 << 40), np.int64)
            np.maximum.at(xmax, group, x[rows])
            np.testing.assert_array_equal(got.getcol("xx"), xmax)
            np.testing.assert_array_equal(got.getcol("ax"), sums / counts)
            big_sums = np.zeros(len(first), np.int64)
            np.add.at(big_sums, group, big[rows])
            np.testing.assert_array_equal(got.getcol("sb"), big_sums)
            maxs = np.full(len(first), -np.inf)
            np.maximum.at(maxs, group, y[rows])
            np.testing.assert_array_equal(got.getcol("my"), maxs)
            means = np.zeros(len(first))
            np.add.at(means, group, y[rows])
            np.testing.assert_allclose(got.getcol("ay"), means / counts, rtol=1e-12, atol=1e-300)
            # Ordered by the count (ties in the order of the groups), then cut.
            limit, offset = int(rng.integers(1, 500)), int(rng.integers(0, 100))
            top = taql(f"SELECT rowid() AS r, gcount() AS c FROM $1{where} GROUPBY {name} "
                       f"ORDERBY gcount() DESC LIMIT {limit} OFFSET {offset}", [t])
            order = np.argsort(-counts, kind="stable")[offset:offset + limit]
            np.testing.assert_array_equal(top.getcol("r"), first[order])


@pytest.mark.parametrize("seed", range(SEED, SEED + 3))
def test_random_spread_keys_in_several_keys_and_having(tmp_path, seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(500, 3000))
    a = spread_keys(rng, n, "int64")
    b = spread_keys(rng, n, "int")
    b[rng.random(n) < 0.5] = -7
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("a", 0, valuetype="int64"), tables.makescacoldesc("b", 0)])
    with tables.table(path, desc, nrow=n) as t:
        t.putcol("a", a)
        t.putcol("b", b)
    t = tables.table(path, readonly=True)
    pairs = {}
    for r in range(n):
        pairs.setdefault((int(a[r]), int(b[r])), []).append(r)
    got = taql("SELECT a, b, gcount() AS c, rowid() AS r FROM $1 GROUPBY a, b", [t])
    assert list(zip(got.getcol("a").tolist(), got.getcol("b").tolist())) == list(pairs)
    assert got.getcol("r").tolist() == [rows[0] for rows in pairs.values()]
    assert got.getcol("c").tolist() == [len(rows) for rows in pairs.values()]
    kept = [rows for rows in pairs.values() if len(rows) > 1]
    got = taql("SELECT b, gcount() AS c, rowid() AS r FROM $1 GROUPBY a, b HAVING gcount() > 1 "
               "ORDERBY gcount() DESC", [t])
    assert kept
    kept.sort(key=lambda rows: -len(rows))
    assert got.getcol("r").tolist() == [rows[0] for rows in kept]
    assert got.getcol("b").tolist() == [int(b[rows[0]]) for rows in kept]


@pytest.fixture(scope="module")
def spread_table(tmp_path_factory):
    """2,000,000 Int keys over the whole range of Int: nearly every row its
    own group."""
    path = str(tmp_path_factory.mktemp("spread") / "t")
    n = 2_000_000
    k = np.random.default_rng(SEED).integers(-2**31, 2**31 - 1, n).astype(np.int32)
    with tables.table(path, tables.maketabdesc([tables.makescacoldesc("k", 0)]), nrow=n) as t:
        t.putcol("k", k)
    return path, k


@pytest.mark.parametrize("call,room", [("gcount()", 56 << 20), ("gsum(k)", 76 << 20)])
def test_spread_groups_hold_little_per_row(spread_table, call, room):
    path, k = spread_table
    u, first, inverse, counts = np.unique(k, return_index=True, return_inverse=True, return_counts=True)
    order = np.argsort(first)
    sums = np.zeros(len(u), np.int64)
    np.add.at(sums, inverse.ravel(), k)
    # A group larger than one row makes the key column Int64 (8 bytes),
    # beside the counts or sums.
    key_bytes, result_bytes = k.nbytes, 16 * len(u)
    # A hash table of every group held 68 MB for the counts here (and was
    # refused under 96 MB of room with an exact sum per group); sorting the
    # keys beside their rows holds 47 MB (64 MB).
    out = run_child(path, f"SELECT k AS k, {call} AS c FROM $1 GROUPBY k", room)
    assert "error" not in out, out
    assert out["k"] == u[order].tolist()
    assert out["c"] == (counts if call == "gcount()" else sums)[order].tolist()
    assert out["growth"] < 3 * key_bytes + result_bytes + (4 << 20), (out["growth"], key_bytes, result_bytes)


# The result columns of a grouping of many groups are made a stretch of
# groups at a time, each list of the grouping (first rows, sizes, running
# values) going as its last reader is done with it: whatever the items'
# order, cut or sort, and however many calls share a column's values.
SPREAD_STATEMENTS = [
    ("SELECT k AS k, gcount() AS c FROM $1 GROUPBY k", None, None, False),
    ("SELECT gcount() AS c, k AS k FROM $1 GROUPBY k", None, None, False),
    ("SELECT gcount() AS c, k AS k, gcount() AS c2 FROM $1 GROUPBY k LIMIT 700000 OFFSET 300001", 700_000, 300_001,
     False),
    ("SELECT k AS k, gcount() AS c FROM $1 GROUPBY k ORDERBY k DESC LIMIT 400000", 400_000, 0, True),
    ("SELECT gsum(k) AS s, gmean(k) AS m, k AS k, gmin(k) AS lo, gmax(k) AS hi, gsum(k) AS s2 FROM $1 GROUPBY k",
     None, None, False),
]


@pytest.mark.parametrize("statement,limit,offset,by_key", SPREAD_STATEMENTS)
def test_many_groups_in_any_item_order(spread_table, statement, limit, offset, by_key):
    path, k = spread_table
    u, first, counts = np.unique(k, return_index=True, return_counts=True)
    order = np.argsort(u)[::-1] if by_key else np.argsort(first, kind="stable")
    start = offset or 0
    shown = order[start:start + limit] if limit else order[start:]
    assert len(shown) > 3 * (1 << 18) // 2  # past the lists' first chunks
    got = taql(statement, [tables.table(path, readonly=True)])
    np.testing.assert_array_equal(got.getcol("k"), u[shown])
    for name in got.colnames():
        if name in ("c", "c2"):
            np.testing.assert_array_equal(got.getcol(name), counts[shown])
        elif name in ("s", "s2", "lo", "hi"):
            # Nearly every group one row: its sum, least and greatest are its key.
            many = counts[shown] > 1
            values = np.asarray(got.getcol(name))
            np.testing.assert_array_equal(values[~many], u[shown][~many])
            np.testing.assert_array_equal(values[many], (u[shown] * (counts[shown] if name[0] == "s" else 1))[many])
        elif name == "m":
            np.testing.assert_array_equal(got.getcol(name), u[shown].astype(np.float64))


@pytest.mark.parametrize("valuetype,dtype", [("int", np.int32), ("uint", np.uint32), ("int64", np.int64)])
def test_many_groups_key_values_keep_their_type(tmp_path, valuetype, dtype):
    """The key column's cells of groups past the cache-sized index, over its
    type's whole range, as the key column's cells at the groups' first rows:
    of the column's type where every group shown is one row, else Int64."""
    rng = np.random.default_rng(SEED + 7)
    info = np.iinfo(dtype)
    k = rng.permutation(np.unique(rng.integers(info.min, info.max, 330_000, dtype=dtype, endpoint=True)))[:300_000]
    k[:3] = [info.min, info.max, 0]
    k = np.concatenate([k, k[-50_000:]])  # the last groups' keys twice: the first 250,000 groups are one row each
    desc = tables.maketabdesc([tables.makescacoldesc("k", 0, valuetype=valuetype)])
    with tables.table(str(tmp_path / "t"), desc, nrow=len(k)) as t:
        t.putcol("k", k)
    t = tables.table(str(tmp_path / "t"), readonly=True)
    u, first, counts = np.unique(k, return_index=True, return_counts=True)
    order = np.argsort(first, kind="stable")
    for tail, shown in (("", order), ("LIMIT 200000 OFFSET 10", order[10:200_010]),
                        ("ORDERBY k DESC LIMIT 1000", np.argsort(u)[::-1][:1000])):
        got = taql(f"SELECT gcount() AS c, k AS k FROM $1 GROUPBY k {tail}", [t])
        want_type = np.int64 if (counts[shown] > 1).any() else dtype
        assert want_type == (dtype if "OFFSET" in tail else np.int64)
        assert got.getcol("k").dtype == want_type, tail
        np.testing.assert_array_equal(got.getcol("k"), u[shown].astype(want_type), err_msg=tail)
        np.testing.assert_array_equal(got.getcol("c"), counts[shown], err_msg=tail)
    # A row list (WHERE) takes the same path.
    got = taql("SELECT k AS k, k AS k2 FROM $1 WHERE k < 0 OR k > 5 GROUPBY k", [t])
    sel = (k < 0) | (k > 5)
    u, first = np.unique(k[sel], return_index=True)
    np.testing.assert_array_equal(got.getcol("k"), u[np.argsort(first, kind="stable")])
    np.testing.assert_array_equal(got.getcol("k2"), got.getcol("k"))


@pytest.fixture(scope="module")
def wide_spread_table(tmp_path_factory):
    """8,000,000 Int keys over the whole range of Int: 8M groups, nearly
    all of one row; d holds each key as a Double."""
    path = str(tmp_path_factory.mktemp("wide_spread") / "t")
    n = 8_000_000
    k = np.random.default_rng(SEED + 1).integers(-2**31, 2**31 - 1, n).astype(np.int32)
    desc = tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makescacoldesc("d", 0.0)])
    with tables.table(path, desc, nrow=n) as t:
        t.putcol("k", k)
        t.putcol("d", k.astype(np.float64))
    return path, k


# Beside its result (the key as Int64 and 8 bytes a statistic), a grouping
# of 8M groups held 38, 71 and 100 MB for the first three when the result's
# columns were made beside the whole lists they came from (a first row and
# a size per group, a copy of the running sums), and 100 and 222 MB for
# the last two while a mean's largest magnitudes and the bounds of reals
# were held whole beside the statistics made from them (and a vector of
# those grew by doubling).  What stays is the
# grouping's own bounded part (64 MB of key ranges at most, held twice in
# the pass that sums).
@pytest.mark.parametrize("statement,beside", [
    ("SELECT k AS k, gcount() AS c FROM $1 GROUPBY k", 24 << 20),
    ("SELECT gcount() AS c, k AS k FROM $1 GROUPBY k", 24 << 20),
    ("SELECT k AS k, gsum(k) AS s FROM $1 GROUPBY k", 56 << 20),
    ("SELECT k AS k, gsum(k) AS s, gmean(k) AS m FROM $1 GROUPBY k", 56 << 20),
    ("SELECT gmax(d) AS x, k AS k, gmin(d) AS n FROM $1 GROUPBY k", 56 << 20),
])
def test_many_groups_hold_their_result_and_little_beside(wide_spread_table, tmp_path, statement, beside):
    path, k = wide_spread_table
    u, first, counts = np.unique(k, return_index=True, return_counts=True)
    order = np.argsort(first, kind="stable")
    # The answer comes back as arrays in files: 8M numbers as JSON lists
    # would take the test far longer than the statement.
    out = run_child(path, statement, 1 << 30, str(tmp_path / "answer"))
    assert "error" not in out, out
    wants = {"k": u, "c": counts, "s": u.astype(np.int64) * counts, "m": u.astype(np.float64),
             "x": u.astype(np.float64), "n": u.astype(np.float64)}
    names = [name for name in wants if f" AS {name}" in statement]
    for name in names:
        got = np.load(tmp_path / f"answer_{name}.npy")
        assert got.dtype.kind == wants[name].dtype.kind, name
        np.testing.assert_array_equal(got, wants[name][order], err_msg=name)
    result = 8 * len(u) * len(names)
    assert out["growth"] < result + beside, (out["growth"] - result) / 2**20
