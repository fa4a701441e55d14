"""GROUPBY of one numeric key column whose items are the key, GCOUNT() and
one-pass aggregates (GMIN, GMAX, GSUM, GAVG, GMEAN) of numeric columns:
grouped a block of rows at a time without a row list per group.  Every
result is checked against NumPy computing the same (sums in row order, as
np.cumsum adds them; minimum and maximum in IEEE total order) and against
the general grouping of the same statement, reached by grouping on -(-K),
which keeps every key's value and bits."""
import numpy as np
import pytest

import quorvel

tables = quorvel.tables
taql = tables.taql

NROW = 40_000  # more than two blocks of the one-pass grouping


def build(path, keys, nrow=None, valuetype=None):
    nrow = len(keys) if nrow is None else nrow
    rng = np.random.default_rng(11)
    x = rng.standard_normal(nrow)
    x[::97] = np.nan
    values = {
        "K": keys,
        "X": x,
        "I": (np.arange(nrow) % 7 - 3).astype(np.int32),
        "L": rng.integers(-2**40, 2**40, nrow),
        "F": rng.standard_normal(nrow).astype(np.float32),
        "S": np.array([f"s{i % 5}" for i in range(nrow)]),
    }
    sample = {"K": 0.0 if keys.dtype.kind == "f" else 0, "X": 0.0, "I": 0, "L": 0, "F": 0.0, "S": ""}
    types = {"K": valuetype, "L": "int64", "F": "float"}
    desc = tables.maketabdesc([tables.makescacoldesc(name, sample[name], valuetype=types[name])
                               if types.get(name) else tables.makescacoldesc(name, sample[name])
                               for name in values])
    w = tables.table(str(path), desc, nrow=nrow)
    for name, v in values.items():
        if nrow:
            w.putcol(name, v if name != "S" else v.tolist())
    w.flush()
    del w
    return tables.table(str(path), readonly=True), values


def key_identity(keys):
    # Integers are one key per value, reals one per bit pattern of the double.
    return keys.astype(np.float64).view(np.int64) if keys.dtype.kind == "f" else keys.astype(np.int64)


def numpy_groups(keys, sel):
    """The rows of each group, groups in the order of their first rows."""
    _, first, inverse = np.unique(key_identity(keys[sel]), return_index=True, return_inverse=True)
    inverse = inverse.ravel()
    return [sel[inverse == g] for g in np.argsort(first, kind="stable")]


def total_order(a):
    bits = a.astype(np.float64).view(np.int64)
    return bits ^ ((bits >> 63) & np.int64(2**63 - 1))  # signed order of this is the total order


def tmin(a):
    return a[np.argmin(total_order(a))]


def tmax(a):
    return a[np.argmax(total_order(a))]


def row_order_sum(a):
    return np.cumsum(a.astype(np.float64))[-1]


def same(a, b):
    a, b = np.asarray(a), np.asarray(b)
    if a.dtype.kind == "f" or b.dtype.kind == "f":
        return a.shape == b.shape and np.array_equal(a.astype(np.float64).view(np.int64),
                                                     b.astype(np.float64).view(np.int64))
    return np.array_equal(a, b)


def key_cases():
    rng = np.random.default_rng(44)
    narrow = rng.integers(-60, 60, NROW).astype(np.int32)
    wide = (rng.integers(0, 50, NROW) * 40_000_009 - 2**30).astype(np.int32)      # hashed from the start
    late_far = narrow.copy()
    late_far[30_000] = 2_000_000_000                                              # direct table, then hashed
    downward = np.arange(NROW, 0, -1).astype(np.int32) // 500 - 40                 # the table grows down
    many = (rng.integers(0, 2000, NROW) * 97).astype(np.int32)                    # hundreds of keys rehashed
    big = rng.integers(0, 4, NROW).astype(np.int64) + (2**53 - 1)                 # 2^53 and 2^53 + 1 differ
    big[::5] *= -1
    reals = rng.integers(0, 6, NROW).astype(np.float64) - 2.5
    reals[::17] = np.nan
    reals[5::23] = -0.0
    reals[7::23] = 0.0
    floats = (rng.integers(0, 9, NROW) / 4).astype(np.float32)
    return [("int narrow", narrow, None), ("int sparse wide", wide, None), ("int far key late", late_far, None),
            ("int downward", downward, None), ("int many groups", many, None), ("int64 beyond 2^53", big, "int64"),
            ("double NaN and signed zeros", reals, None), ("float", floats, "float")]


KEYS = key_cases()
ITEMS = ("K, GCOUNT() AS N, GSUM(I) AS SI, GMEAN(I) AS MI, GMIN(I) AS LI, GMAX(L) AS HL, GSUM(L) AS SL, "
         "GMIN(X) AS LO, GMAX(X) AS HI, GSUM(X) AS SX, GAVG(X) AS AX, GMEAN(F) AS MF, GMAX(F) AS HF")
WHERES = [("", lambda v: np.ones(len(v["I"]), bool)), ("WHERE I > 0", lambda v: v["I"] > 0),
          ("WHERE I > 100", lambda v: v["I"] > 100), ("WHERE X < 0.5 AND I != 1", lambda v: (v["X"] < 0.5) & (v["I"] != 1)),
          ("WHERE K > 0", lambda v: v["K"] > 0)]   # the key read whole by WHERE first


@pytest.mark.parametrize("where, mask", WHERES, ids=[w[0] or "all rows" for w in WHERES])
@pytest.mark.parametrize("label, keys, valuetype", KEYS, ids=[k[0] for k in KEYS])
def test_one_key_groups_match_numpy_and_general(tmp_path, label, keys, valuetype, where, mask):
    t, v = build(tmp_path / "g", keys, valuetype=valuetype)
    fast = taql(f"SELECT {ITEMS} FROM $1 {where} GROUPBY K", [t])
    general = taql(f"SELECT {ITEMS} FROM $1 {where} GROUPBY -(-K)", [t])
    names = fast.colnames()
    assert names == general.colnames() == ["K", "N", "SI", "MI", "LI", "HL", "SL", "LO", "HI", "SX", "AX", "MF", "HF"]
    groups = numpy_groups(keys, np.nonzero(mask(v))[0])
    assert fast.nrows() == general.nrows() == len(groups)
    if not groups:
        return
    for name in names:
        assert same(fast.getcol(name), general.getcol(name)), name
    want = {
        "K": [keys[g[0]] for g in groups], "N": [len(g) for g in groups],
        "SI": [v["I"][g].sum() for g in groups], "MI": [v["I"][g].sum() / len(g) for g in groups],
        "LI": [v["I"][g].min() for g in groups], "HL": [v["L"][g].max() for g in groups],
        "SL": [v["L"][g].sum() for g in groups],
        "LO": [tmin(v["X"][g]) for g in groups], "HI": [tmax(v["X"][g]) for g in groups],
        "SX": [row_order_sum(v["X"][g]) for g in groups],
        "AX": [row_order_sum(v["X"][g]) / len(g) for g in groups],
        "MF": [row_order_sum(v["F"][g]) / len(g) for g in groups],
        "HF": [float(tmax(v["F"][g])) for g in groups],
    }
    for name, expected in want.items():
        got = fast.getcol(name)
        if name == "K":
            got = np.asarray(got).astype(keys.dtype)
        assert same(got, np.asarray(expected, dtype=np.asarray(got).dtype)), name


@pytest.mark.parametrize("tail, sort_key", [
    ("ORDERBY GMEAN(X) DESC, K LIMIT 7 OFFSET 3", lambda g, v: (-row_order_sum(v["X"][g]) / len(g), v["K"][g[0]])),
    ("ORDERBY K DESC", lambda g, v: -v["K"][g[0]]),
    ("ORDERBY GCOUNT(), GSUM(I) DESC", lambda g, v: (len(g), -v["I"][g].sum())),
])
def test_orderby_limit_after_one_key_groups(tmp_path, tail, sort_key):
    keys = np.random.default_rng(3).integers(-20, 30, 5000).astype(np.int32)
    t, v = build(tmp_path / "g", keys)
    v["X"][np.isnan(v["X"])] = 0.0
    w = tables.table(str(tmp_path / "g"), readonly=False)
    w.putcol("X", v["X"])
    w.flush()
    del w
    t = tables.table(str(tmp_path / "g"), readonly=True)
    items = "K, GMEAN(X) AS M, GCOUNT() AS N"
    fast = taql(f"SELECT {items} FROM $1 GROUPBY K {tail}", [t])
    general = taql(f"SELECT {items} FROM $1 GROUPBY -(-K) {tail}", [t])
    for name in ("K", "M", "N"):
        assert same(fast.getcol(name), general.getcol(name)), name
    groups = numpy_groups(keys, np.arange(len(keys)))
    ordered = sorted(groups, key=lambda g: sort_key(g, v))  # Python's sort is stable, as ORDERBY is
    if "LIMIT" in tail:
        ordered = ordered[3:10]
    assert fast.getcol("K").tolist() == [keys[g[0]] for g in ordered]
    assert fast.getcol("N").tolist() == [len(g) for g in ordered]


def test_first_row_items_and_star(tmp_path):
    keys = np.array([5, 3, 5, 9, 3, 5, 7], np.int32)   # groups 5, 3, 9, 7; 9 and 7 of one row
    t, v = build(tmp_path / "g", keys)
    items = "K, X AS FX, K * 2 AS K2, S, rowid() AS R, GCOUNT() AS N"
    fast = taql(f"SELECT {items} FROM $1 GROUPBY K", [t])
    general = taql(f"SELECT {items} FROM $1 GROUPBY -(-K)", [t])
    first = [0, 1, 3, 6]
    assert fast.colnames() == general.colnames()
    for name in fast.colnames():
        assert same(fast.getcol(name), general.getcol(name)), name
    assert fast.getcol("K").tolist() == [5, 3, 9, 7]
    assert fast.getcol("K2").tolist() == [10, 6, 18, 14]
    assert fast.getcol("R").tolist() == first
    assert fast.getcol("S") == v["S"][first].tolist()
    assert same(fast.getcol("FX"), v["X"][first])
    star = taql("SELECT * FROM $1 GROUPBY K", [t])
    assert star.colnames() == ["K", "X", "I", "L", "F", "S"]
    assert star.getcol("L").tolist() == v["L"][first].tolist()


def test_star_over_groups_of_several_rows_on_the_general_path(tmp_path):
    # Regression: a "*" column has no expression, which the general grouping
    # evaluated for a group of more than one row (a crash).
    keys = np.array([1, 1, 2, 3, 3, 3], np.int32)
    t, v = build(tmp_path / "g", keys)
    r = taql("SELECT * FROM $1 GROUPBY K + 0", [t])
    assert r.getcol("K").tolist() == [1, 2, 3]
    assert r.getcol("S") == v["S"][[0, 2, 3]].tolist()
    assert same(r.getcol("X"), v["X"][[0, 2, 3]])


def test_integer_sum_that_order_could_change(tmp_path):
    # Terms near 2^62: the sum in sorted order (the general path's) is kept.
    keys = np.array([1, 1, 1, 2], np.int32)
    t, _ = build(tmp_path / "g", keys)
    w = tables.table(str(tmp_path / "g"), readonly=False)
    w.putcol("L", np.array([2**62 + 1, -(2**62), 2**62 + 3, 5]))
    w.flush()
    del w
    t = tables.table(str(tmp_path / "g"), readonly=True)
    fast = taql("SELECT GSUM(L) AS S, GMEAN(L) AS M FROM $1 GROUPBY K", [t])
    general = taql("SELECT GSUM(L) AS S, GMEAN(L) AS M FROM $1 GROUPBY -(-K)", [t])
    assert fast.getcol("S").tolist() == general.getcol("S").tolist()
    assert same(fast.getcol("M"), general.getcol("M"))
    assert fast.getcol("S").tolist()[1] == 5


def test_empty_table(tmp_path):
    t, _ = build(tmp_path / "g", np.zeros(0, np.int32))
    r = taql("SELECT K, GCOUNT() AS N, GSUM(X) AS S FROM $1 GROUPBY K", [t])
    assert r.nrows() == 0


@pytest.mark.parametrize("query, key_of", [
    ("SELECT S, GCOUNT() AS N, GSUM(I) AS SI FROM $1 GROUPBY S", lambda v: v["S"]),   # a String key
    ("SELECT GCOUNT() AS N, GSUM(I) AS SI FROM $1 GROUPBY K % 4", lambda v: v["K"] % 4),  # an expression key
    ("SELECT K, GCOUNT() AS N, GSUM(I) AS SI FROM $1 GROUPBY K HAVING GCOUNT() > 1", lambda v: v["K"]),
    ("SELECT GCOUNT() AS N, GSUM(I) AS SI, GMEDIAN(I) AS MED FROM $1 GROUPBY K", lambda v: v["K"]),
])
def test_other_forms_take_the_general_grouping(tmp_path, query, key_of):
    keys = np.random.default_rng(8).integers(0, 9, 3000).astype(np.int32)
    t, v = build(tmp_path / "g", keys)
    r = taql(query, [t])
    k = key_of(v)
    _, first, inverse = np.unique(k, return_index=True, return_inverse=True)
    groups = [np.nonzero(inverse.ravel() == g)[0] for g in np.argsort(first, kind="stable")]
    if "HAVING" in query:
        groups = [g for g in groups if len(g) > 1]
    assert r.getcol("N").tolist() == [len(g) for g in groups]
    assert r.getcol("SI").tolist() == [v["I"][g].sum() for g in groups]
    if "MED" in query:
        assert r.getcol("MED").tolist() == [np.median(v["I"][g]) for g in groups]
