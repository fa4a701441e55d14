"""Sort keys holding NaN: ORDERBY and `t.sort` put every number in its
place and every NaN (of either sign, any payload) after them, as NumPy's
sort does; DESC puts the numbers in the reverse order and the NaNs still
after them (as argsort(-x) and pandas do), rows of equal keys keeping their
order.  GROUPBY and UNIQUE put all NaN keys in one group.
Complex keys sort as NumPy sorts complex numbers.  Random tables are
checked against NumPy and a Python model, through every path a key takes
(a bare numeric column, a computed key, a key mixing integers and reals,
several keys, keys over groups)."""
import math

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
taql = tables.taql

NAN_BITS = [0x7FF8000000000000, 0xFFF8000000000000, 0x7FF0000000000001, 0xFFFFFFFFFFFFFFFF, 0x7FF8DEADBEEF0000]
NANS = np.array(NAN_BITS, dtype=np.uint64).view(np.float64)
SPECIAL = [0.0, -0.0, math.inf, -math.inf, 1.0, -1.0, 5e-324, 1e300]


def random_keys(rng, n):
    """Doubles with NaNs of several bit patterns, repeats and specials."""
    pool = np.concatenate([rng.normal(0, 10, 6).round(1), SPECIAL, NANS])
    return rng.choice(pool, n)


def as_float32(x):
    """The keys as a Float column holds them (1e300 becomes infinity)."""
    with np.errstate(over="ignore", invalid="ignore"):
        return x.astype(np.float32)


def make_table(path, x, k, c=None):
    cols = [tables.makescacoldesc("X", 0.0), tables.makescacoldesc("K", 0),
            tables.makescacoldesc("F", 0.0, valuetype="float")]
    if c is not None:
        cols.append(tables.makescacoldesc("C", 0j))
    t = tables.table(path, tables.maketabdesc(cols), nrow=len(x))
    t.putcol("X", x)
    t.putcol("K", k)
    t.putcol("F", as_float32(x))
    if c is not None:
        t.putcol("C", c)
    t.flush()
    return t


def ascending(values):
    """Row order of a stable sort: numbers in order, -0.0 equal to 0.0, every
    NaN after them in row order (the order NumPy's stable argsort gives)."""
    return sorted(range(len(values)), key=lambda i: (math.isnan(values[i]), 0.0 if math.isnan(values[i]) else values[i]))


def descending(values):
    """Largest first, NaNs still last; the order NumPy's stable argsort of
    the negated values gives."""
    return sorted(range(len(values)), key=lambda i: (math.isnan(values[i]), 0.0 if math.isnan(values[i]) else -values[i]))


def row_ids(t, statement):
    return list(taql(statement, [t]).getcol("r"))


@pytest.mark.parametrize("seed", range(6))
def test_random_orderby_against_numpy(tmp_path, seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(1, 300))
    x = random_keys(rng, n)
    k = rng.integers(0, 4, n)
    t = make_table(str(tmp_path / "t"), x, k)
    want = ascending(list(x))
    assert want == list(np.argsort(x, kind="stable"))
    assert descending(list(x)) == list(np.argsort(-x, kind="stable"))
    f = [float(v) for v in as_float32(x)]
    for key, values in [("X", list(x)), ("X * 1", list(x)), ("X + 0.0", list(x)), ("F", f)]:
        assert row_ids(t, f"SELECT ROWID() AS r FROM $1 ORDERBY {key}") == ascending(values), key
        assert row_ids(t, f"SELECT ROWID() AS r FROM $1 ORDERBY {key} DESC") == descending(values), key
    # The same through t.sort, the X column coming back in that order.
    for order, model in [("X", want), ("X DESC", descending(list(x)))]:
        got = t.sort(order).getcol("X")
        assert got.view(np.uint64).tolist() == x[model].view(np.uint64).tolist(), order
    # Integers and reals in one key: exact values, NaN after both.
    mixed = [float(k[i]) if k[i] % 2 else x[i] for i in range(n)]
    assert row_ids(t, "SELECT ROWID() AS r FROM $1 ORDERBY IIF(K % 2 == 1, K, X)") == ascending(mixed)
    # Two keys: K first, then X; with K descending.
    two = sorted(range(n), key=lambda i: (k[i], math.isnan(x[i]), 0.0 if math.isnan(x[i]) else x[i]))
    assert row_ids(t, "SELECT ROWID() AS r FROM $1 ORDERBY K, X") == two
    two_desc = sorted(range(n), key=lambda i: (-k[i], math.isnan(x[i]), 0.0 if math.isnan(x[i]) else x[i]))
    assert row_ids(t, "SELECT ROWID() AS r FROM $1 ORDERBY K DESC, X") == two_desc
    # After a WHERE, the sort reads the kept rows' keys alone.
    kept = [i for i in range(n) if k[i] != 0]
    by_x = sorted(kept, key=lambda i: (math.isnan(x[i]), 0.0 if math.isnan(x[i]) else x[i]))
    assert row_ids(t, "SELECT ROWID() AS r FROM $1 WHERE K != 0 ORDERBY X") == by_x
    t.close()


@pytest.mark.parametrize("spread", [False, True], ids=["few values", "spread values"])
def test_long_orderby_against_numpy(tmp_path, spread):
    """Past the few rows a sort compares directly: keys dealt by their
    bytes, long runs of equal keys (NaNs of every pattern among them)
    keeping their row order, both directions."""
    rng = np.random.default_rng(7)
    n = 200_000
    x = random_keys(rng, n)
    if spread:
        x = np.where(rng.random(n) < 0.8, rng.normal(0, 1e6, n), x)
    t = make_table(str(tmp_path / "t"), x, rng.integers(0, 4, n))
    assert row_ids(t, "SELECT ROWID() AS r FROM $1 ORDERBY X") == np.argsort(x, kind="stable").tolist()
    assert row_ids(t, "SELECT ROWID() AS r FROM $1 ORDERBY X DESC") == np.argsort(-x, kind="stable").tolist()
    t.close()


def test_the_issue_example(tmp_path):
    x = np.array([3, math.nan, 1, 2, 0, 5])
    t = make_table(str(tmp_path / "t"), x, np.zeros(6, dtype=int))
    assert t.sort("X").getcol("X")[:5].tolist() == [0, 1, 2, 3, 5]
    assert math.isnan(t.sort("X").getcol("X")[5])
    assert t.sort("X DESC").getcol("X")[:5].tolist() == [5, 3, 2, 1, 0]
    assert math.isnan(t.sort("X DESC").getcol("X")[5])
    assert taql("SELECT X FROM $1 ORDERBY X DESC LIMIT 2", [t]).getcol("X").tolist() == [5, 3]
    assert taql("SELECT X FROM $1 ORDERBY X LIMIT 3", [t]).getcol("X").tolist() == [0, 1, 2]


def groups_model(keys):
    """Groups in the order of their first rows: every NaN one key, other
    reals by their bits (0.0 and -0.0 are two keys)."""
    order = {}
    for i, v in enumerate(keys):
        key = "nan" if math.isnan(v) else np.float64(v).view(np.uint64).item()
        order.setdefault(key, []).append(i)
    return list(order.values())


@pytest.mark.parametrize("seed", range(4))
def test_random_groupby_and_unique_put_nans_together(tmp_path, seed):
    rng = np.random.default_rng(100 + seed)
    n = int(rng.integers(1, 200))
    x = random_keys(rng, n)
    k = rng.integers(0, 3, n)
    t = make_table(str(tmp_path / "t"), x, k)
    groups = groups_model(list(x))
    # The one-key paths (counts and aggregates only) and the general one.
    res = taql("SELECT X, GCOUNT() AS n FROM $1 GROUPBY X", [t])
    assert res.getcol("n").tolist() == [len(g) for g in groups]
    assert res.getcol("X").view(np.uint64).tolist() == x[[g[0] for g in groups]].view(np.uint64).tolist()
    res = taql("SELECT GCOUNT() AS n FROM $1 WHERE K >= 0 GROUPBY X HAVING GCOUNT() > 0", [t])
    assert res.getcol("n").tolist() == [len(g) for g in groups]
    res = taql("SELECT GROWID() AS g FROM $1 GROUPBY X", [t])
    assert [list(res.getcell("g", i)) for i in range(res.nrows())] == groups
    res = taql("SELECT GROWID() AS g FROM $1 GROUPBY X * 1", [t])
    assert [list(res.getcell("g", i)) for i in range(res.nrows())] == groups
    two = {}
    for i in range(n):
        two.setdefault((k[i], "nan" if math.isnan(x[i]) else x[i].view(np.uint64).item()), []).append(i)
    res = taql("SELECT GROWID() AS g FROM $1 GROUPBY K, X", [t])
    assert [list(res.getcell("g", i)) for i in range(res.nrows())] == list(two.values())
    # Groups ordered by a key holding NaN: NaN groups last.
    res = taql("SELECT X, GCOUNT() AS n FROM $1 GROUPBY X ORDERBY X", [t])
    firsts = [x[g[0]] for g in groups]
    assert res.getcol("X").view(np.uint64).tolist() == [firsts[i].view(np.uint64).item() for i in ascending(firsts)]
    # UNIQUE: one row for every NaN.
    res = taql("SELECT UNIQUE X FROM $1", [t]).getcol("X")
    nan_rows = [v for v in res if math.isnan(v)]
    assert len(nan_rows) == (1 if np.isnan(x).any() else 0)
    assert len(res) == len({repr(float(v)) if not math.isnan(v) else "nan" for v in x})
    t.close()


@pytest.mark.parametrize("seed", range(3))
def test_complex_keys_sort_as_numpy(tmp_path, seed):
    rng = np.random.default_rng(200 + seed)
    n = int(rng.integers(2, 120))
    parts = np.array([0.0, 1.0, -1.0, 2.5, math.nan, math.inf])
    # Assembled from parts, so that a NaN real part goes with any imaginary part.
    c = np.array([complex(a, b) for a, b in zip(rng.choice(parts, n), rng.choice(parts, n))])
    t = make_table(str(tmp_path / "t"), np.zeros(n), np.zeros(n, dtype=int), c)
    want = list(np.argsort(c, kind="stable"))
    assert row_ids(t, "SELECT ROWID() AS r FROM $1 ORDERBY C") == want
    assert row_ids(t, "SELECT ROWID() AS r FROM $1 ORDERBY C DESC") == complex_descending(c)
    t.close()


def complex_descending(c):
    """NumPy's complex order reversed within each group of where the NaNs
    lie (none, the imaginary part, the real part, both), the groups in
    NumPy's order: the NaNs stay at the end; equal values in row order."""
    def key(i):
        re, im = c[i].real, c[i].imag
        return (math.isnan(re), math.isnan(im), 0.0 if math.isnan(re) else -re, 0.0 if math.isnan(im) else -im)
    return sorted(range(len(c)), key=key)


@pytest.mark.parametrize("seed", [1, 2, 3])
@pytest.mark.parametrize("direction", ["", " DESC"])
def test_a_top_k_whose_last_kept_key_is_nan_or_zero(tmp_path, seed, direction):
    # Mostly NaN keys (of several bit patterns) with a few numbers, signed
    # zeros among them: a LIMIT past the numbers keeps NaN rows in row
    # order, and a LIMIT inside them ends on a tie of 0.0 and -0.0.
    rng = np.random.default_rng(seed)
    n = 4000
    x = rng.choice(NANS, n)
    numbered = rng.choice(n, 60, replace=False)
    x[numbered] = rng.choice(np.array([0.0, -0.0, 1.5, -2.0, math.inf]), 60)
    t = make_table(str(tmp_path / "t"), x, np.zeros(n, dtype=int))
    sign = -1.0 if direction else 1.0
    model = sorted(range(n), key=lambda i: (math.isnan(x[i]), 0.0 if math.isnan(x[i]) else sign * x[i], i))
    for limit in (1, 5, 40, 59, 60, 61, 300):
        got = row_ids(t, f"SELECT ROWID() AS r FROM $1 ORDERBY X{direction} LIMIT {limit}")
        assert got == model[:limit], limit
