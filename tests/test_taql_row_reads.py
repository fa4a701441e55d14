"""SELECT reading only what it needs: a WHERE of numeric comparisons
evaluated over whole key columns at once, and the other columns read at the
selected rows only (fixed-shape arrays through the raw fill).  Every result
is checked against NumPy on the same values and against the general
evaluation of the same condition written so that only the general path
takes it (each comparison's column plus 0)."""
import re

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
taql = tables.taql

NROW = 300


def ms_like_values():
    rng = np.random.default_rng(44)
    idx = np.arange(NROW)
    time = (idx // 7).astype(np.float64)
    time[5] = np.nan
    return {
        "TIME": time,
        "ANTENNA1": (idx % 5).astype(np.int32),
        "ANTENNA2": (idx % 6).astype(np.int32),
        "UVW": rng.standard_normal((NROW, 3)),
        "DATA": (rng.standard_normal((NROW, 4, 3)) + 1j * idx[:, None, None]).astype(np.complex64),
        "FLAG": rng.random((NROW, 4, 3)) < 0.3,
        "WEIGHT": rng.random((NROW, 3)).astype(np.float32),
        "NAME": [f"n{i % 11}" for i in range(NROW)],
    }


def build_ms(path):
    desc = tables.maketabdesc([
        tables.makescacoldesc("TIME", 0.0),
        tables.makescacoldesc("ANTENNA1", 0),
        tables.makescacoldesc("ANTENNA2", 0),
        tables.makescacoldesc("NAME", ""),
        tables.makearrcoldesc("UVW", 0.0, shape=[3], datamanagertype="TiledColumnStMan",
                              datamanagergroup="TSM_UVW"),
        tables.makearrcoldesc("DATA", 0j, shape=[4, 3], valuetype="complex",
                              datamanagertype="TiledShapeStMan", datamanagergroup="TSM_DATA"),
        tables.makearrcoldesc("FLAG", False, shape=[4, 3], datamanagertype="TiledShapeStMan",
                              datamanagergroup="TSM_FLAG"),
        tables.makearrcoldesc("WEIGHT", 0.0, shape=[3], valuetype="float"),
        tables.makearrcoldesc("VAR", 0.0, ndim=1),
    ])
    values = ms_like_values()
    t = tables.table(str(path), desc, nrow=NROW)
    for name, v in values.items():
        t.putcol(name, v)
    for row in range(NROW):
        t.putcell("VAR", row, np.arange(row % 4 + 1, dtype=np.float64) + row)
    t.flush()
    del t
    return tables.table(str(path), readonly=True), values


@pytest.fixture(scope="module")
def ms(tmp_path_factory):
    return build_ms(tmp_path_factory.mktemp("rowreads") / "ms")


def general_form(where):
    """The same condition with each column plus 0: the general evaluation."""
    return re.sub(r"\b(TIME|ANTENNA1|ANTENNA2)\b", r"(\1 + 0)", where)


# (WHERE, the rows NumPy selects).  NaN: as in IEEE, equal to no number
# and in no order with any, so only != selects it.
CONDITIONS = [
    ("ANTENNA1 = 3 AND ANTENNA2 = 5", lambda v: (v["ANTENNA1"] == 3) & (v["ANTENNA2"] == 5)),
    ("ANTENNA1 = 9", lambda v: np.zeros(NROW, bool)),
    ("ANTENNA1 >= 0", lambda v: np.ones(NROW, bool)),
    ("ANTENNA1 < ANTENNA2 OR TIME > 30.5", lambda v: (v["ANTENNA1"] < v["ANTENNA2"]) | (v["TIME"] > 30.5)),
    ("NOT (ANTENNA1 = 1) AND 2 <= ANTENNA2", lambda v: (v["ANTENNA1"] != 1) & (v["ANTENNA2"] >= 2)),
    ("TIME = 0", lambda v: v["TIME"] == 0),
    ("TIME != 0", lambda v: ~(v["TIME"] == 0)),
    ("TIME <= 2", lambda v: v["TIME"] <= 2),
    ("TIME < 2", lambda v: v["TIME"] < 2),
    ("TIME >= 40", lambda v: v["TIME"] >= 40),
    ("ANTENNA1 % 2 = 0 AND ANTENNA2 / 2 = 1", lambda v: (v["ANTENNA1"] % 2 == 0) & (v["ANTENNA2"] // 2 == 1)),
    ("TIME * 2 - ANTENNA1 > 20.5", lambda v: v["TIME"] * 2 - v["ANTENNA1"] > 20.5),
    ("-7 % 3 = ANTENNA1 - 1", lambda v: v["ANTENNA1"] == 0),   # the remainder takes the left sign
]

FIXED_COLUMNS = ["TIME", "ANTENNA1", "UVW", "DATA", "FLAG", "WEIGHT", "NAME"]


def expected(values, name, rows):
    v = values[name]
    if isinstance(v, list):
        return [v[r] for r in rows]
    return v[rows]


def same(got, want):
    if isinstance(want, list):
        return list(got) == want
    return np.array_equal(np.asarray(got), want, equal_nan=True)


@pytest.mark.parametrize("where, numpy_mask", CONDITIONS, ids=[c[0] for c in CONDITIONS])
def test_where_first_matches_numpy_and_general_path(ms, where, numpy_mask):
    t, values = ms
    rows = np.nonzero(numpy_mask(values))[0]
    columns = ", ".join(FIXED_COLUMNS + ["VAR", "rowid() AS R"])
    fast = taql(f"SELECT {columns} FROM $1 WHERE {where}", [t])
    general = taql(f"SELECT {columns} FROM $1 WHERE {general_form(where)}", [t])
    assert fast.nrows() == general.nrows() == len(rows)
    if len(rows) == 0:
        return
    assert np.array_equal(fast.getcol("R"), rows)
    for name in FIXED_COLUMNS:
        assert same(fast.getcol(name), expected(values, name, rows)), name
        assert same(fast.getcol(name), general.getcol(name)), name
    for k, row in enumerate(rows):
        assert np.array_equal(fast.getcell("VAR", k), np.arange(row % 4 + 1) + row)


# (tail, the rows NumPy gives from the rows of one baseline).
TAILS = [
    ("ORDERBY TIME DESC LIMIT 3", lambda v, r: r[np.argsort(-v["TIME"][r], kind="stable")][:3]),
    ("ORDERBY ANTENNA2, TIME LIMIT 4 OFFSET 2", lambda v, r: r[np.lexsort((v["TIME"][r], v["ANTENNA2"][r]))][2:6]),
    ("LIMIT 0", lambda v, r: r[:0]),
    ("OFFSET 1000", lambda v, r: r[:0]),
]


@pytest.mark.parametrize("tail, numpy_rows", TAILS, ids=[c[0] for c in TAILS])
def test_selected_rows_in_sorted_order(ms, tail, numpy_rows):
    t, values = ms
    base = np.nonzero(values["ANTENNA1"] <= 1)[0]
    rows = numpy_rows(values, base)
    r = taql(f"SELECT DATA, FLAG, NAME, TIME FROM $1 WHERE ANTENNA1 <= 1 {tail}", [t])
    assert r.nrows() == len(rows)
    if len(rows) == 0:
        return
    for name in ("DATA", "FLAG", "NAME", "TIME"):
        assert same(r.getcol(name), expected(values, name, rows)), name


def test_column_named_by_where_and_result_is_read_once_consistently(ms):
    # ANTENNA2 is read whole for WHERE and then served from the cache; the
    # result must still be the selected rows' values.
    t, values = ms
    r = taql("SELECT ANTENNA2, DATA FROM $1 WHERE ANTENNA2 = 4 ORDERBY TIME DESC", [t])
    rows = np.nonzero(values["ANTENNA2"] == 4)[0]
    rows = rows[np.argsort(-values["TIME"][rows], kind="stable")]
    assert np.array_equal(r.getcol("ANTENNA2"), values["ANTENNA2"][rows])
    assert np.array_equal(r.getcol("DATA"), values["DATA"][rows])


# UPDATE of numeric scalar columns, evaluated for all selected rows at once:
# compared with the same statement whose expression only the row-by-row
# evaluation takes (plus 0 * rowid(), an Int 0) and with NumPy.

def update_table(path):
    idx = np.arange(40)
    d = idx * 1.5 - 20.25
    d[7] = np.nan
    values = {
        "i": ((idx - 20) * 123_457).astype(np.int32),
        "s": (idx - 20).astype(np.int16),
        "u": (idx * 3).astype(np.uint32),
        "l": (idx * 10**12).astype(np.int64),
        "f": (idx / 4).astype(np.float32),
        "d": d,
        "b": idx % 3 == 0,
        "cx": (idx + 1j * idx).astype(np.complex128),
    }
    types = {"i": "int", "s": "short", "u": "uint", "l": "int64", "f": "float", "d": "double",
             "b": "boolean", "cx": "dcomplex"}
    desc = tables.maketabdesc([tables.makescacoldesc(n, values[n][:1].tolist()[0], valuetype=vt)
                               for n, vt in types.items()])
    t = tables.table(str(path), desc, nrow=40)
    for n, v in values.items():
        t.putcol(n, v)
    t.flush()
    del t
    return values


def wrap64(a):
    return a.astype(np.int64)


def fits_column(want, dtype):
    """Whether a column of `dtype` holds every value of `want` (exact int64
    or float64 values) by the value rule of TaQL writes: integers in range,
    reals finite and in range after truncation, a Float's reals within its
    range, only Bools in a Bool column."""
    want = np.asarray(want)
    if dtype == np.bool_:
        return want.dtype == np.bool_
    if np.issubdtype(dtype, np.integer):
        if want.dtype.kind == "f":
            if not np.isfinite(want).all():
                return False
            want = np.trunc(want)
        info = np.iinfo(dtype)
        return bool(((want >= info.min) & (want <= info.max)).all())
    if dtype == np.float32:
        finite = want[np.isfinite(want)]
        return bool((np.abs(finite) <= np.finfo(np.float32).max).all())
    return True


# (column, expression, WHERE, NumPy's exact new values of the whole column,
# before they meet the column's type)
UPDATES = [
    ("d", "d + 1", "i > 0", lambda v: np.where(v["i"] > 0, v["d"] + 1, v["d"])),
    ("d", "i * 2 - s", "", lambda v: (wrap64(v["i"]) * 2 - v["s"]).astype(np.float64)),
    ("i", "i * i", "s != 3", lambda v: np.where(v["s"] != 3, wrap64(v["i"]) * wrap64(v["i"]), v["i"])),  # past Int
    ("i", "i * 7", "s != 3", lambda v: np.where(v["s"] != 3, wrap64(v["i"]) * 7, v["i"])),
    ("i", "d * 2.5", "", lambda v: v["d"] * 2.5),                                   # a NaN into Int
    ("i", "d * 2.5", "d > -100", lambda v: np.where(v["d"] > -100, v["d"] * 2.5, v["i"])),
    ("s", "u - 100", "", lambda v: wrap64(v["u"]) - 100),
    ("u", "s * 3", "", lambda v: wrap64(v["s"]) * 3),                               # negatives into UInt
    ("u", "s * s", "", lambda v: wrap64(v["s"]) * wrap64(v["s"])),
    ("l", "i + 7", "d < 0", lambda v: np.where(v["d"] < 0, wrap64(v["i"]) + 7, v["l"])),
    ("f", "f * d", "", lambda v: v["f"].astype(np.float64) * v["d"]),
    ("f", "d * 1e300", "", lambda v: v["d"] * 1e300),                               # past Float
    ("b", "s + 2", "", lambda v: wrap64(v["s"]) + 2),                               # numbers into Bool
    ("cx", "d - 1", "", lambda v: (v["d"] - 1).astype(np.complex128)),
    ("d", "7", "i = 12345", lambda v: v["d"]),  # no row selected
    ("i", "i / 7 + i % 5 - -7 / 2", "", lambda v: v["i"] // 7 + np.fmod(v["i"], 5) + 4),
    ("d", "d / 0 + i % 0.5", "", lambda v: v["d"] / 0.0 + np.fmod(v["i"], 0.5)),
]


@pytest.mark.parametrize("column, expr, where, numpy_new", UPDATES, ids=[f"{u[0]}={u[1]} {u[2]}" for u in UPDATES])
def test_update_at_once_matches_numpy_and_row_path(tmp_path, column, expr, where, numpy_new):
    """The whole-column path and the row path store the same cells, NumPy's
    where the column's type holds every new value; where one does not, both
    refuse the statement and store nothing."""
    clause = f" WHERE {where}" if where else ""
    results = []
    for name, e in [("fast", expr), ("rows", f"({expr}) + 0 * rowid()")]:
        values = update_table(tmp_path / name)
        t = tables.table(str(tmp_path / name), readonly=True)
        with np.errstate(divide="ignore", invalid="ignore", over="ignore"):  # reals divided by 0 are the case itself
            want = numpy_new(values)
        fits = fits_column(want, values[column].dtype)
        if fits:
            taql(f"UPDATE $1 SET {column} = {e}{clause}", [t])
        else:
            with pytest.raises(RuntimeError, match=f"UPDATE: column {column}: row "):
                taql(f"UPDATE $1 SET {column} = {e}{clause}", [t])
        del t
        results.append(tables.table(str(tmp_path / name), readonly=True).getcol(column))
    assert np.array_equal(results[0], results[1], equal_nan=True)
    stored = want.astype(values[column].dtype) if fits else values[column]
    assert np.array_equal(results[0], stored, equal_nan=True)


def test_update_integer_division_by_zero_fails_and_leaves_the_table(tmp_path):
    values = update_table(tmp_path / "t")
    t = tables.table(str(tmp_path / "t"), readonly=True)
    with pytest.raises(RuntimeError, match="division by zero"):
        taql("UPDATE $1 SET d = 1, i = i / 0", [t])
    assert np.array_equal(tables.table(str(tmp_path / "t"), readonly=True).getcol("d"), values["d"], equal_nan=True)


def test_update_at_once_orderby_limit_and_swap(tmp_path):
    values = update_table(tmp_path / "t")
    t = tables.table(str(tmp_path / "t"), readonly=True)
    taql("UPDATE $1 SET d = i + 0.5, i = s - 1 ORDERBY s DESC LIMIT 5", [t])
    r = tables.table(str(tmp_path / "t"), readonly=True)
    top = np.argsort(-values["s"], kind="stable")[:5]
    d = values["d"].copy()
    i = values["i"].copy()
    d[top] = values["i"][top] + 0.5
    i[top] = values["s"][top] - 1
    assert np.array_equal(r.getcol("d"), d, equal_nan=True)
    assert np.array_equal(r.getcol("i"), i)


# Scattered rows: many short runs over a span (stored as one put of the whole
# span, the cells between kept) and a few rows far apart (one put per run).
SCATTERED = [
    ("k > 0", lambda k: k > 0),
    ("k = 3", lambda k: k == 3),
    ("k != 0", lambda k: k != 0),
]


@pytest.mark.parametrize("where, numpy_mask", SCATTERED, ids=[c[0] for c in SCATTERED])
@pytest.mark.parametrize("column, dtype", [("x", np.float64), ("i", np.int32), ("f", np.float32)])
def test_update_scattered_rows_matches_numpy(tmp_path, where, numpy_mask, column, dtype):
    rng = np.random.default_rng(7)
    n = 5000
    k = rng.integers(-5, 5, n).astype(np.int32)
    k[-1] = 1  # the last row selected for k > 0 and k != 0
    old = (rng.random(n) * 100).astype(dtype)
    desc = tables.maketabdesc([tables.makescacoldesc("k", 0),
                               tables.makescacoldesc(column, old[:1].tolist()[0],
                                                     valuetype={"x": "double", "i": "int", "f": "float"}[column])])
    path = str(tmp_path / "t")
    w = tables.table(path, desc, nrow=n)
    w.putcol("k", k)
    w.putcol(column, old)
    w.flush()
    del w
    t = tables.table(path, readonly=True)
    taql(f"UPDATE $1 SET {column} = {column} * 2 + k WHERE {where}", [t])
    del t
    got = tables.table(path, readonly=True).getcol(column)
    new = (old.astype(np.int64 if column == "i" else np.float64) * 2 + k).astype(dtype)
    assert np.array_equal(got, np.where(numpy_mask(k), new, old))


# GROUPBY of one numeric key: grouped without a key list per row, MIN, MAX,
# SUM, MEAN and COUNT in one pass; compared with the general grouping (the
# key negated twice, which keeps every value's bits) and with NumPy.

def group_table(path, keys, x):
    desc = tables.maketabdesc([tables.makescacoldesc("K", keys[:1].tolist()[0],
                                                     valuetype="double" if keys.dtype.kind == "f" else "int"),
                               tables.makescacoldesc("X", 0.0), tables.makescacoldesc("I", 0)])
    t = tables.table(str(path), desc, nrow=len(keys))
    t.putcol("K", keys)
    t.putcol("X", x)
    t.putcol("I", np.arange(len(keys), dtype=np.int32) % 7 - 3)
    t.flush()
    del t
    return tables.table(str(path), readonly=True)


def key_cases():
    rng = np.random.default_rng(5)
    ints = rng.integers(-50, 50, 3000).astype(np.int32)
    sparse = (rng.integers(0, 40, 3000) * 10_000_019 - 2**30).astype(np.int32)  # wide range
    reals = rng.integers(0, 6, 3000).astype(np.float64) - 2.5
    reals[::17] = np.nan
    reals[5::23] = -0.0
    reals[7::23] = 0.0
    return [("ints", ints), ("sparse ints", sparse), ("reals with NaN and signed zeros", reals)]


KEYS = key_cases()


def key_bits(a):
    return a.astype(np.float64).view(np.uint64)


@pytest.mark.parametrize("where", ["", "WHERE I > 0", "WHERE I > 100"])
@pytest.mark.parametrize("label, keys", KEYS, ids=[k[0] for k in KEYS])
def test_groupby_numeric_key_matches_numpy_and_general(tmp_path, label, keys, where):
    x = np.random.default_rng(6).standard_normal(len(keys))
    t = group_table(tmp_path / "g", keys, x)
    items = "K, GCOUNT() AS N, GSUM(I) AS SI, GMEAN(I) AS MI, GMIN(X) AS LO, GMAX(X) AS HI, " \
            "GSUM(X) AS SX, GMEAN(X) AS MX, GMEDIAN(X) AS MED, GROWID() AS R"
    fast = taql(f"SELECT {items} FROM $1 {where} GROUPBY K", [t])
    general = taql(f"SELECT {items} FROM $1 {where} GROUPBY -(-K)", [t])
    sel = np.arange(len(keys))
    if where:
        sel = sel[(sel % 7 - 3) > int(where.split()[-1])]
    assert fast.nrows() == general.nrows()
    if len(sel) == 0:
        assert fast.nrows() == 0
        return
    # Groups in the order of their first rows, rows in row order.
    bits = key_bits(keys[sel])
    _, first, inverse = np.unique(bits, return_index=True, return_inverse=True)
    order = np.argsort(first)
    assert fast.nrows() == len(order)
    for name in ("K", "N", "SI", "MI", "LO", "HI", "SX", "MX", "MED"):
        a, b = fast.getcol(name), general.getcol(name)
        assert np.array_equal(a, b, equal_nan=True) or (name in ("SX", "MX") and np.allclose(a, b)), name
    i = (sel % 7 - 3)
    for g_pos, g in enumerate(order):
        rows = sel[inverse.ravel() == g]
        assert np.array_equal(fast.getcell("R", g_pos), rows)
        assert np.array_equal(key_bits(np.array([fast.getcell("K", g_pos)])), bits[first[g]:first[g] + 1])
        assert fast.getcell("N", g_pos) == len(rows)
        assert fast.getcell("SI", g_pos) == i[inverse.ravel() == g].sum()
        assert fast.getcell("MI", g_pos) == i[inverse.ravel() == g].mean()
        assert fast.getcell("LO", g_pos) == x[rows].min()
        assert fast.getcell("HI", g_pos) == x[rows].max()
        assert fast.getcell("MED", g_pos) == np.median(x[rows])
        assert np.isclose(fast.getcell("SX", g_pos), x[rows].sum(), rtol=1e-12, atol=1e-12)
        assert np.isclose(fast.getcell("MX", g_pos), x[rows].mean(), rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("values, want", [
    ([1.0, np.nan, -2.0], (np.nan, np.nan)),        # a NaN of either sign gives NaN, as NumPy's min and max
    ([1.0, -np.nan, -2.0], (-np.nan, -np.nan)),
    ([-0.0, 0.0], (-0.0, 0.0)),                     # total order: -0.0 before +0.0
    ([np.inf, -np.inf], (-np.inf, np.inf)),
])
def test_gmin_gmax_total_order(tmp_path, values, want):
    keys = np.zeros(len(values), np.int32)
    t = group_table(tmp_path / "g", keys, np.array(values))
    r = taql("SELECT GMIN(X) AS LO, GMAX(X) AS HI FROM $1 GROUPBY K", [t])
    lo, hi = r.getcell("LO", 0), r.getcell("HI", 0)
    assert key_bits(np.array([lo, hi])).tolist() == key_bits(np.array(want)).tolist()


@pytest.mark.parametrize("where, numpy_mask", CONDITIONS[:4], ids=[c[0] for c in CONDITIONS[:4]])
def test_delete_keeps_the_other_rows_of_every_column(tmp_path, where, numpy_mask):
    t, values = build_ms(tmp_path / "ms")
    taql(f"DELETE FROM $1 WHERE {where}", [t])
    del t
    kept = np.nonzero(~numpy_mask(values))[0]
    r = tables.table(str(tmp_path / "ms"), readonly=True)
    assert r.nrows() == len(kept)
    if len(kept) == 0:
        return
    for name in FIXED_COLUMNS:
        assert same(r.getcol(name), expected(values, name, kept)), name
    for k, row in enumerate(kept):
        assert np.array_equal(r.getcell("VAR", k), np.arange(row % 4 + 1) + row)


@pytest.mark.parametrize("where, numpy_mask", [
    ("A % 1000 = 999 OR B < -0.999", lambda a, b: (a % 1000 == 999) | (b < -0.999)),
    ("A * 3 - 1 >= 119000 AND NOT (B > 0)", lambda a, b: (a * 3 - 1 >= 119000) & ~(b > 0)),
])
def test_where_over_several_blocks_of_rows(tmp_path, where, numpy_mask):
    # More rows than one block of the whole-column evaluation, with the
    # selected rows on both sides of the block edges.
    n = 40_000
    a = np.arange(n, dtype=np.int32)
    b = np.random.default_rng(8).uniform(-1, 1, n)
    desc = tables.maketabdesc([tables.makescacoldesc("A", 0), tables.makescacoldesc("B", 0.0)])
    w = tables.table(str(tmp_path / "t"), desc, nrow=n)
    w.putcol("A", a)
    w.putcol("B", b)
    w.flush()
    del w
    t = tables.table(str(tmp_path / "t"), readonly=True)
    fast = taql(f"SELECT A FROM $1 WHERE {where}", [t]).getcol("A")
    general = taql(f"SELECT A FROM $1 WHERE {where.replace('A ', '(A + 0) ')}", [t]).getcol("A")
    assert np.array_equal(fast, np.nonzero(numpy_mask(a, b))[0])
    assert np.array_equal(fast, general)


# One column per type whose cells DELETE hands to the StandardStMan builder
# as bytes; each has a twin in IncrementalStMan, whose cells go as values.
ENCODED_TYPES = [("uchar", np.uint8), ("short", np.int16), ("ushort", np.uint16), ("int", np.int32),
                 ("uint", np.uint32), ("int64", np.int64), ("float", np.float32), ("double", np.float64),
                 ("complex", np.complex64), ("dcomplex", np.complex128)]


def typed_table(path, n):
    rng = np.random.default_rng(45)
    values = {}
    cols = [tables.makescacoldesc("K", 0)]
    for vt, dtype in ENCODED_TYPES:
        if np.issubdtype(dtype, np.integer):
            info = np.iinfo(dtype)
            v = rng.integers(info.min, info.max, n, dtype=dtype, endpoint=True)
        else:
            v = rng.standard_normal(n).astype(dtype)
            if np.issubdtype(dtype, np.complexfloating):
                v = v + 1j * rng.standard_normal(n)
            v[:4] = [np.nan, -0.0, np.inf, -np.inf]   # bits kept exactly
        values[vt] = v.astype(dtype)
        sample = dtype(0).item()
        cols.append(tables.makescacoldesc(f"S_{vt}", sample, valuetype=vt))
        cols.append(tables.makescacoldesc(f"I_{vt}", sample, valuetype=vt, datamanagertype="IncrementalStMan"))
    w = tables.table(str(path), tables.maketabdesc(cols), nrow=n)
    w.putcol("K", np.arange(n, dtype=np.int32))
    for vt, _ in ENCODED_TYPES:
        w.putcol(f"S_{vt}", values[vt])
        w.putcol(f"I_{vt}", values[vt])
    w.flush()
    del w
    return tables.table(str(path), readonly=True), values


@pytest.mark.parametrize("where, deleted", [
    ("K % 2 = 0", lambda k: k % 2 == 0),
    ("K > 100 AND K < 19000 OR K = 19998", lambda k: ((k > 100) & (k < 19000)) | (k == 19998)),  # far gaps
    ("K = 0 OR K = 19999", lambda k: (k == 0) | (k == 19999)),
    ("K >= 1", lambda k: k >= 1),
], ids=["every other", "far apart", "first and last", "all but one"])
def test_delete_numeric_columns_as_bytes(tmp_path, where, deleted):
    n = 20_000
    t, values = typed_table(tmp_path / "t", n)
    taql(f"DELETE FROM $1 WHERE {where}", [t])
    del t
    kept = ~deleted(np.arange(n))
    r = tables.table(str(tmp_path / "t"), readonly=True)
    assert r.nrows() == kept.sum()
    assert np.array_equal(r.getcol("K"), np.nonzero(kept)[0])
    for vt, dtype in ENCODED_TYPES:
        fast, general = r.getcol(f"S_{vt}"), r.getcol(f"I_{vt}")
        assert fast.dtype == dtype, vt
        assert fast.tobytes() == values[vt][kept].tobytes(), vt
        assert fast.tobytes() == general.tobytes(), vt
