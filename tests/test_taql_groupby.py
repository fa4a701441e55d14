"""GROUPBY of one numeric key column whose items are the key, GCOUNT() and
one-pass aggregates (GMIN, GMAX, GSUM, GAVG, GMEAN) of numeric columns:
grouped a block of rows at a time without a row list per group.  Every
result is checked against NumPy computing the same (sums in row order, as
np.cumsum adds them; minimum and maximum in IEEE total order) and against
the general grouping of the same statement, reached by grouping on -(-K),
which keeps every key's value and bits.  Integer aggregates are checked
against Python's own integer arithmetic on every grouping path, and GAGGR of
an array column against np.stack of the cells."""
import math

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
    """The least value in IEEE total order, unless a positive NaN is there:
    then the greatest one (with a NaN of either sign a NaN, as NumPy's min)."""
    lo, hi = a[np.argmin(total_order(a))], a[np.argmax(total_order(a))]
    out = hi if np.isnan(hi) and not np.signbit(hi) else lo
    assert np.isnan(out) == np.isnan(np.min(a))
    return out


def tmax(a):
    """The greatest value in IEEE total order, unless a negative NaN is
    there: then the least one (with a NaN of either sign a NaN, as NumPy's max)."""
    lo, hi = a[np.argmin(total_order(a))], a[np.argmax(total_order(a))]
    out = lo if np.isnan(lo) and np.signbit(lo) else hi
    assert np.isnan(out) == np.isnan(np.max(a))
    return out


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


NAN_BITS = np.array([0x7FF8000000000000, 0x7FF8000000000123, 0xFFF8000000000000, 0xFFF8000000000456],
                    dtype=np.uint64).view(np.float64)


@pytest.mark.parametrize("groups", [40, 150_000], ids=["few groups", "groups by key ranges"])
@pytest.mark.parametrize("items", ["GMIN(X) AS LO", "GMAX(X) AS HI", "GMIN(X) AS LO, GMAX(X) AS HI",
                                   "GMAX(X) AS HI, GSUM(X) AS SX, GMIN(X) AS LO"])
def test_real_min_and_max_keep_numpys_nan_and_zero_rules(tmp_path, groups, items):
    """NaNs of both signs and several payloads, signed zeros and infinities
    among the values: each group's MIN is its greatest positive NaN if it
    has one, else its least value in IEEE total order (a group of negative
    NaNs alone, the least of them); MAX the reverse."""
    rng = np.random.default_rng(groups)
    n = 300_000
    keys = rng.integers(0, groups, n).astype(np.int32)
    x = rng.standard_normal(n)
    special = rng.random(n) < 0.3
    x[special] = rng.choice(np.concatenate([NAN_BITS, [0.0, -0.0, np.inf, -np.inf]]), int(special.sum()))
    desc = tables.maketabdesc([tables.makescacoldesc("K", 0), tables.makescacoldesc("X", 0.0)])
    with tables.table(str(tmp_path / "g"), desc, nrow=n) as w:
        w.putcol("K", keys)
        w.putcol("X", x)
    t = tables.table(str(tmp_path / "g"), readonly=True)
    r = taql(f"SELECT K, {items} FROM $1 GROUPBY K", [t])
    u, first, inverse = np.unique(keys, return_index=True, return_inverse=True)
    order = np.argsort(first, kind="stable")
    assert r.getcol("K").tolist() == u[order].tolist()
    ranks = total_order(x)
    lo = np.full(len(u), np.iinfo(np.int64).max)
    hi = np.full(len(u), np.iinfo(np.int64).min)
    np.minimum.at(lo, inverse.ravel(), ranks)
    np.maximum.at(hi, inverse.ravel(), ranks)
    lo, hi = total_order(lo.view(np.float64)).view(np.float64), total_order(hi.view(np.float64)).view(np.float64)
    want = {"LO": np.where(np.isnan(hi) & ~np.signbit(hi), hi, lo),
            "HI": np.where(np.isnan(lo) & np.signbit(lo), lo, hi)}
    general = taql(f"SELECT K, {items} FROM $1 GROUPBY -(-K)", [t])
    for name in want:
        if f"AS {name}" in items:
            assert same(r.getcol(name), want[name][order]), name
            assert same(general.getcol(name), want[name][order]), name
    # The cases that matter are there: a positive NaN as MIN, a negative one as MAX.
    assert (np.isnan(want["LO"]) & ~np.signbit(want["LO"])).any()
    assert (np.isnan(want["HI"]) & np.signbit(want["HI"])).any()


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
    # Terms near 2^62: the sums of both paths are the exact one, whatever
    # the order of the terms.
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
    assert fast.getcol("S").tolist() == [2**62 + 4, 5]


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


# ---------------------------------------------------------------------------
# Integer aggregates: computed in integers on every grouping path, checked
# against Python's own integer arithmetic.

I64_MIN, I64_MAX = -2**63, 2**63 - 1

# The statement forms that reach each grouping: the one-pass grouping of one
# key column, the numeric-key grouping (HAVING keeps it off the one-pass
# path), and the general grouping by a key list (a second key, or a key
# expression).
PATHS = {
    "one key": "GROUPBY K",
    "one key with HAVING": "GROUPBY K HAVING GCOUNT() > 0",
    "two keys": "GROUPBY K, 1",
    "key expression": "GROUPBY -(-K)",
}


def exact(name, values):
    """The aggregate of Python ints, exactly; None when it passes Int64."""
    out = {"GSUM": lambda v: sum(v), "GMIN": min, "GMAX": max, "GPRODUCT": math.prod,
           "GSUMSQR": lambda v: sum(x * x for x in v), "GFIRST": lambda v: v[0], "GLAST": lambda v: v[-1]}[name](values)
    return out if I64_MIN <= out <= I64_MAX else None


def interleaved_table(path, groups):
    """A table of key K (Int, group g has key 3g + 1) and value V (Int64), the
    rows of the groups interleaved, each group's values in the order given."""
    rows = [(3 * g + 1, vals[i]) for i in range(max(map(len, groups)))
            for g, vals in enumerate(groups) if i < len(vals)]
    desc = tables.maketabdesc([tables.makescacoldesc("K", 0), tables.makescacoldesc("V", 0, valuetype="int64")])
    w = tables.table(str(path), desc, nrow=len(rows))
    w.putcol("K", np.array([k for k, _ in rows], np.int32))
    w.putcol("V", np.array([v for _, v in rows], np.int64))
    w.flush()
    del w
    return tables.table(str(path), readonly=True)


EXACT_CASES = [
    ("GMAX", [[2**53 + 1, 2**53], [-(2**53) - 1], [I64_MAX, I64_MIN]]),
    ("GMIN", [[-(2**53) - 1, -(2**53)], [2**53 + 3, 2**53 + 1], [I64_MAX, I64_MIN]]),
    ("GSUM", [[2**62, -3], [2**62, 2**62, -(2**62)], [I64_MAX, 1, -1], [I64_MIN], [2**53 + 1, 2**53 + 1]]),
    ("GPRODUCT", [[3037000493, 3037000453], [2**62, 2, -1], [2**62, 2**62, 0], [-1] * 5, [2**53 + 1]]),
    ("GSUMSQR", [[3037000499], [2**30, 2**31, -(2**30)], [3037000499, 1, -1]]),
    ("GFIRST", [[2**53 + 1, 7], [I64_MIN, 1], [I64_MAX]]),
    ("GLAST", [[7, 2**53 + 1], [1, I64_MIN], [I64_MAX]]),
]


@pytest.mark.parametrize("path", PATHS.values(), ids=PATHS.keys())
@pytest.mark.parametrize("name, groups", EXACT_CASES, ids=[c[0] + str(i) for i, c in enumerate(EXACT_CASES)])
def test_int64_aggregates_are_exact(tmp_path, name, groups, path):
    want = [exact(name, g) for g in groups]
    assert None not in want
    t = interleaved_table(tmp_path / "g", groups)
    r = taql(f"SELECT K, {name}(V) AS A FROM $1 {path}", [t])
    assert r.getcol("K").tolist() == [3 * g + 1 for g in range(len(groups))]
    assert r.getcol("A").dtype == np.int64
    assert r.getcol("A").tolist() == want


OVERFLOWS = [
    ("GSUM", [[2**62, 2**62]]), ("GSUM", [[I64_MIN, -1]]), ("GSUM", [[5], [I64_MAX, I64_MAX, -(2**62)]]),
    ("GPRODUCT", [[2**32, 2**31]]), ("GPRODUCT", [[I64_MIN, -1]]), ("GPRODUCT", [[-(2**62), 2, -1]]),
    ("GSUMSQR", [[3037000500]]),
]


@pytest.mark.parametrize("path", PATHS.values(), ids=PATHS.keys())
@pytest.mark.parametrize("name, groups", OVERFLOWS, ids=[c[0] + str(i) for i, c in enumerate(OVERFLOWS)])
def test_integer_aggregate_overflow_fails_the_statement(tmp_path, name, groups, path):
    assert any(exact(name, g) is None for g in groups)
    t = interleaved_table(tmp_path / "g", groups)
    message = f"TaQL error: {name}\\(V\\) overflows: the exact integer result is outside the 64-bit integer range"
    with pytest.raises(RuntimeError, match=message):
        taql(f"SELECT K, {name}(V) AS A FROM $1 {path}", [t])


@pytest.mark.parametrize("query", [
    "SELECT K FROM $1 GROUPBY K HAVING GSUM(V) > 0",       # a condition does not hide it as false
    "SELECT K FROM $1 GROUPBY K ORDERBY GSUM(V)",
    "SELECT K, GSUM(V) FROM $1 WHERE V > 0 GROUPBY K",
])
def test_overflow_in_having_orderby_and_selected_rows(tmp_path, query):
    t = interleaved_table(tmp_path / "g", [[1, 2], [2**62, 2**62]])
    with pytest.raises(RuntimeError, match=r"GSUM\(V\) overflows"):
        taql(query, [t])


@pytest.mark.parametrize("valuetype, dtype", [("uchar", np.uint8), ("short", np.int16), ("ushort", np.uint16),
                                              ("int", np.int32), ("uint", np.uint32), ("int64", np.int64)])
def test_every_integer_type_sums_exactly(tmp_path, valuetype, dtype):
    # The extremes of each type, and for the 32-bit types enough rows that
    # the sum of the large group passes 2^53 (where doubles stop being exact).
    info = np.iinfo(dtype)
    rng = np.random.default_rng(5)
    n = 4_400_000 if np.dtype(dtype).itemsize == 4 else 2000
    lo, hi = (max(0, info.max - 1000), info.max) if info.min == 0 else (info.min, info.min + 1000)
    if np.dtype(dtype).itemsize == 8:
        lo, hi = -(2**52) - 2**20, -(2**52)   # at most 2000 terms of 2^52 in size: a sum within the range
    v = rng.integers(lo, hi, n, endpoint=True, dtype=np.int64)
    k = np.where(rng.random(n) < 0.01, rng.integers(1, 3, n), 0).astype(np.int32)  # one large group
    desc = tables.maketabdesc([tables.makescacoldesc("K", 0), tables.makescacoldesc("V", 0, valuetype=valuetype)])
    w = tables.table(str(tmp_path / "g"), desc, nrow=n)
    w.putcol("K", k)
    w.putcol("V", v.astype(dtype))
    w.flush()
    del w
    t = tables.table(str(tmp_path / "g"), readonly=True)
    keys = list(dict.fromkeys(k.tolist()))
    per_key = {key: [int(x) for x in v[k == key]] for key in keys}
    for path in ("GROUPBY K", "GROUPBY K HAVING GCOUNT() > 0", "GROUPBY -(-K)"):
        r = taql(f"SELECT K, GSUM(V) AS S, GMIN(V) AS LO, GMAX(V) AS HI FROM $1 {path}", [t])
        assert r.getcol("K").tolist() == keys
        assert r.getcol("S").tolist() == [sum(per_key[key]) for key in keys], path
        assert r.getcol("LO").tolist() == [min(per_key[key]) for key in keys], path
        assert r.getcol("HI").tolist() == [max(per_key[key]) for key in keys], path


@pytest.mark.parametrize("seed", range(10))
def test_random_int64_groups_against_python(tmp_path, seed):
    # Int keys with Int64 values anywhere below 2^55 in size, many of them
    # beyond 2^53, in groups of fewer than 256 rows (so every sum fits);
    # every path and a WHERE of selected rows against Python's integers.
    rng = np.random.default_rng(seed)
    n = 3000
    k = rng.integers(-20, 20, n).astype(np.int32)
    v = rng.integers(-(2**55), 2**55, n)
    near = rng.random(n) < 0.3   # within a few of +-2^53, where neighbours share a double
    v[near] = 2**53 + rng.integers(-3, 4, int(near.sum())) * rng.choice([-1, 1], int(near.sum()))
    # Factors whose group products land on both sides of the 64-bit range
    # (over the ten seeds, 19 of the 30 statements overflow; 9 of the exact
    # products pass 2^53).
    p = rng.choice([-1, 1, 2**20, 3], n, p=[0.485, 0.485, 0.012, 0.018])
    desc = tables.maketabdesc([tables.makescacoldesc("K", 0), tables.makescacoldesc("V", 0, valuetype="int64"),
                               tables.makescacoldesc("P", 0, valuetype="int64")])
    w = tables.table(str(tmp_path / "g"), desc, nrow=n)
    w.putcol("K", k)
    w.putcol("V", v)
    w.putcol("P", p)
    w.flush()
    del w
    t = tables.table(str(tmp_path / "g"), readonly=True)
    for where, sel in (("", np.ones(n, bool)), ("WHERE V > 0", v > 0), ("WHERE K < 5", k < 5)):
        keys = list(dict.fromkeys(k[sel].tolist()))
        per_key = {key: [int(x) for x in v[sel & (k == key)]] for key in keys}
        assert max(len(g) for g in per_key.values()) < 256
        items = "K, GSUM(V) AS S, GMIN(V) AS LO, GMAX(V) AS HI, GMEAN(V) AS M, GCOUNT() AS N"
        results = {path: taql(f"SELECT {items} FROM $1 {where} {path}", [t]) for path in PATHS.values()}
        for path, r in results.items():
            assert r.getcol("K").tolist() == keys, path
            assert r.getcol("N").tolist() == [len(per_key[key]) for key in keys], path
            for name, fn in (("S", sum), ("LO", min), ("HI", max)):
                assert r.getcol(name).tolist() == [fn(per_key[key]) for key in keys], (path, name)
            assert same(r.getcol("M"), results["GROUPBY K, 1"].getcol("M")), path
            # A mean is a Float, of a sum of doubles: each term within 4 of its
            # value, each partial sum (below 2^62) within 512, fewer than 256 terms.
            assert np.allclose(r.getcol("M"), [sum(per_key[key]) / len(per_key[key]) for key in keys],
                               rtol=0, atol=1024)
        r = taql(f"SELECT K, GFIRST(V) AS F, GLAST(V) AS L FROM $1 {where} GROUPBY K", [t])
        assert r.getcol("F").tolist() == [per_key[key][0] for key in keys]
        assert r.getcol("L").tolist() == [per_key[key][-1] for key in keys]
        products = [exact("GPRODUCT", [int(x) for x in p[sel & (k == key)]]) for key in keys]
        query = f"SELECT K, GPRODUCT(P) AS P FROM $1 {where} GROUPBY K"
        if None in products:
            with pytest.raises(RuntimeError, match=r"GPRODUCT\(P\) overflows"):
                taql(query, [t])
        else:
            assert taql(query, [t]).getcol("P").tolist() == products


def test_plain_statistics_of_int64_cells_are_exact(tmp_path):
    # SUM, MIN, MAX and PRODUCT of a cell share the aggregates' integer code.
    cells = [[2**62, -3], [2**53 + 1, 2**53], [I64_MAX, I64_MIN], [2**62, 2**62]]
    factors = [[3037000493, 3037000453], [2**62, -2], [2**53 + 1, 3], [I64_MIN, -1]]
    desc = tables.maketabdesc([tables.makearrcoldesc("A", 0, shape=[2], valuetype="int64"),
                               tables.makearrcoldesc("B", 0, shape=[2], valuetype="int64")])
    w = tables.table(str(tmp_path / "a"), desc, nrow=4)
    w.putcol("A", np.array(cells))
    w.putcol("B", np.array(factors))
    w.flush()
    del w
    t = tables.table(str(tmp_path / "a"), readonly=True)
    r = taql("SELECT SUM(A) AS S, MIN(A) AS LO, MAX(A) AS HI, PRODUCT(B) AS P FROM $1 WHERE rowid() < 3", [t])
    assert r.getcol("S").tolist() == [sum(c) for c in cells[:3]]
    assert r.getcol("LO").tolist() == [min(c) for c in cells[:3]]
    assert r.getcol("HI").tolist() == [max(c) for c in cells[:3]]
    assert r.getcol("P").tolist() == [math.prod(c) for c in factors[:3]]
    for query, name in [("SELECT SUM(A) FROM $1", "SUM"), ("SELECT PRODUCT(B) FROM $1", "PRODUCT"),
                        ("SELECT A FROM $1 WHERE SUM(A) > 0", "WHERE: row 3: SUM")]:
        with pytest.raises(RuntimeError, match=f"TaQL error: {name} overflows: the exact integer result is outside "
                                               "the 64-bit integer range"):
            taql(query, [t])


# ---------------------------------------------------------------------------
# GAGGR: the group's cells of an array column stacked along a new first axis

@pytest.mark.parametrize("valuetype, dtype, shape", [
    ("int", np.int32, [2, 3]), ("double", np.float64, [4]), ("complex", np.complex64, [2]),
    ("int64", np.int64, [3]), ("boolean", np.bool_, [2, 2]),
])
@pytest.mark.parametrize("path", ["GROUPBY K", "GROUPBY K HAVING GCOUNT() > 0", "GROUPBY K, 1"])
def test_gaggr_of_an_array_column_stacks_the_cells(tmp_path, valuetype, dtype, shape, path):
    rng = np.random.default_rng(9)
    n = 13
    k = rng.integers(0, 4, n).astype(np.int32)
    k[-1] = 7  # a group of one row
    cells = (rng.standard_normal((n, *shape)) * 1e3).astype(dtype)
    if dtype == np.complex64:
        cells = cells + 1j * rng.standard_normal((n, *shape)).astype(np.float32)
    if dtype == np.int64:
        cells = cells * 2**50 + 1
    sample = {"int": 0, "double": 0.0, "complex": 0j, "int64": 0, "boolean": False}[valuetype]
    desc = tables.maketabdesc([tables.makescacoldesc("K", 0),
                               tables.makearrcoldesc("A", sample, shape=shape, valuetype=valuetype)])
    w = tables.table(str(tmp_path / "g"), desc, nrow=n)
    w.putcol("K", k)
    w.putcol("A", cells)
    w.flush()
    del w
    t = tables.table(str(tmp_path / "g"), readonly=True)
    r = taql(f"SELECT K, GAGGR(A) AS G FROM $1 {path}", [t])
    keys = list(dict.fromkeys(k.tolist()))
    assert r.getcol("K").tolist() == keys
    for i, key in enumerate(keys):
        want = np.stack([cells[row] for row in np.nonzero(k == key)[0]])
        got = r.getcell("G", i)
        assert got.dtype == want.dtype and got.shape == want.shape and np.array_equal(got, want), key


def test_gaggr_of_cells_of_different_shapes_is_refused(tmp_path):
    desc = tables.maketabdesc([tables.makescacoldesc("K", 0), tables.makearrcoldesc("V", 0.0)])
    w = tables.table(str(tmp_path / "g"), desc, nrow=4)
    w.putcol("K", np.array([1, 1, 2, 2], np.int32))
    for row, cell in enumerate([[1.0, 2.0], [3.0], [4.0, 5.0], [6.0, 7.0]]):
        w.putcell("V", row, np.array(cell))
    w.flush()
    del w
    t = tables.table(str(tmp_path / "g"), readonly=True)
    with pytest.raises(RuntimeError, match=r"TaQL error: GAGGR\(V\) cannot stack cells of different shapes: "
                                           r"row 0 has \[2\], row 1 has \[1\]"):
        taql("SELECT K, GAGGR(V) AS G FROM $1 GROUPBY K", [t])
    r = taql("SELECT K, GAGGR(V) AS G FROM $1 WHERE K = 2 GROUPBY K", [t])   # cells of one shape stack
    assert np.array_equal(r.getcell("G", 0), np.array([[4.0, 5.0], [6.0, 7.0]]))


def test_gaggr_of_scalar_columns(tmp_path):
    # Integers and texts as lists (as before); complex values, whose list
    # form has no table form, as a complex array.
    desc = tables.maketabdesc([tables.makescacoldesc("K", 0), tables.makescacoldesc("L", 0, valuetype="int64"),
                               tables.makescacoldesc("C", 0j, valuetype="complex"),
                               tables.makescacoldesc("S", "")])
    w = tables.table(str(tmp_path / "g"), desc, nrow=5)
    w.putcol("K", np.array([1, 2, 1, 1, 2], np.int32))
    w.putcol("L", np.array([2**53 + 1, -5, I64_MAX, I64_MIN, 7]))
    w.putcol("C", np.array([1 + 2j, 3 - 4j, 5j, 6, -1j], np.complex64))
    w.putcol("S", ["a", "b", "c", "d", "e"])
    w.flush()
    del w
    t = tables.table(str(tmp_path / "g"), readonly=True)
    r = taql("SELECT K, GAGGR(L) AS L, GAGGR(C) AS C, GAGGR(S) AS S FROM $1 GROUPBY K", [t])
    assert r.getcell("L", 0).tolist() == [2**53 + 1, I64_MAX, I64_MIN]
    assert r.getcell("L", 1).tolist() == [-5, 7]
    c = r.getcell("C", 0)
    assert c.dtype == np.complex64 and c.tolist() == [1 + 2j, 5j, 6]
    assert r.getcell("C", 1).tolist() == [3 - 4j, -1j]
    assert r.getcell("S", 0) == ["a", "c", "d"]
