"""SELECT results whose columns of fixed-width numbers travel as typed
buffers: read at the selected rows in file order, put in the statement's
order, and written to the result table without a value per cell.  Random
statements (WHERE masks dense and sparse, ORDERBY with ties ascending and
descending, LIMIT/OFFSET, UNIQUE) are checked cell by cell against NumPy's
mask, stable argsort and take on the same values, for scalars of every
numeric type and fixed-shape arrays (StandardStMan and tiled), with a String
and a variable-shape column beside them."""
import os

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
taql = tables.taql

NROW = 3000

# (column, valuetype, NumPy dtype)
SCALARS = [
    ("B", "bool", np.bool_),
    ("U8", "uchar", np.uint8),
    ("I16", "short", np.int16),
    ("U16", "ushort", np.uint16),
    ("I32", "int", np.int32),
    ("U32", "uint", np.uint32),
    ("I64", "int64", np.int64),
    ("F32", "float", np.float32),
    ("F64", "double", np.float64),
    ("C64", "complex", np.complex64),
    ("C128", "dcomplex", np.complex128),
]

# (column, valuetype, NumPy dtype, cell shape, manager keywords)
ARRAYS = [
    ("AD", "double", np.float64, [3, 2], {}),
    ("AC", "complex", np.complex64, [2], {}),
    ("AB", "bool", np.bool_, [4], {}),
    ("TI", "int", np.int32, [3], {"datamanagertype": "TiledColumnStMan", "datamanagergroup": "TCOL"}),
    ("TF", "float", np.float32, [2, 2], {"datamanagertype": "TiledShapeStMan", "datamanagergroup": "TSHAPE"}),
]


def column_values(rng):
    v = {}
    for name, _, dtype in SCALARS:
        if dtype is np.bool_:
            v[name] = rng.random(NROW) < 0.5
        elif np.issubdtype(dtype, np.complexfloating):
            v[name] = (rng.standard_normal(NROW) + 1j * rng.standard_normal(NROW)).astype(dtype)
        elif np.issubdtype(dtype, np.floating):
            v[name] = rng.standard_normal(NROW).astype(dtype)
        else:
            info = np.iinfo(dtype)
            v[name] = rng.integers(info.min, info.max, NROW, dtype=dtype, endpoint=True)
    for name, _, dtype, shape, _ in ARRAYS:
        full = (NROW, *shape)
        if dtype is np.bool_:
            v[name] = rng.random(full) < 0.5
        elif np.issubdtype(dtype, np.complexfloating):
            v[name] = (rng.standard_normal(full) + 1j * rng.standard_normal(full)).astype(dtype)
        else:
            v[name] = (rng.standard_normal(full) * 1000).astype(dtype)
    v["TIE"] = rng.integers(0, 7, NROW).astype(np.int32)   # few values: ORDERBY ties
    v["KEY"] = rng.permutation(NROW).astype(np.float64)   # the WHERE column
    v["NAME"] = [f"s{i % 13}" for i in range(NROW)]
    return v


@pytest.fixture(scope="module")
def typed(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("typed") / "t")
    values = column_values(np.random.default_rng(51))
    cols = [tables.makescacoldesc(name, 0, valuetype=vt) for name, vt, _ in SCALARS]
    cols += [tables.makearrcoldesc(name, 0, shape=shape, valuetype=vt, **dm) for name, vt, _, shape, dm in ARRAYS]
    cols += [tables.makescacoldesc("TIE", 0), tables.makescacoldesc("KEY", 0.0),
             tables.makescacoldesc("NAME", ""), tables.makearrcoldesc("VAR", 0.0, ndim=1)]
    t = tables.table(path, tables.maketabdesc(cols), nrow=NROW)
    for name, v in values.items():
        t.putcol(name, v)
    for row in range(NROW):
        t.putcell("VAR", row, np.arange(row % 3 + 1, dtype=np.float64) * row)
    t.flush()
    del t
    return tables.table(path, readonly=True), values


NUMERIC = [c[0] for c in SCALARS] + [c[0] for c in ARRAYS] + ["TIE"]


def check_columns(result, values, rows, names):
    assert result.nrows() == len(rows)
    if len(rows) == 0:
        return
    for name in names:
        if name == "VAR":
            for k, row in enumerate(rows):
                assert np.array_equal(result.getcell("VAR", k), np.arange(row % 3 + 1) * row)
            continue
        got = result.getcol(name)
        if name == "NAME":
            assert list(got) == [values["NAME"][r] for r in rows]
            continue
        want = values[name][rows]
        assert got.dtype == want.dtype, name
        assert np.array_equal(got, want), name


def numpy_rows(values, where_cut, order, desc, offset, limit):
    """The rows NumPy picks: mask, stable sort by the keys (the last one
    descending when `desc`), then the cut."""
    rows = np.nonzero(values["KEY"] < where_cut)[0]
    if order:
        keys = [values[k][rows] for k in order]
        if desc:
            last = keys[-1]
            keys[-1] = -last.astype(np.int64) if last.dtype.kind in "iu" else -last
        # lexsort takes the last key first and is stable
        rows = rows[np.lexsort(keys[::-1])]
    start = min(offset, len(rows))
    rows = rows[start:]
    if limit is not None:
        rows = rows[:limit]
    return rows


def random_statement(rng):
    # Dense (most rows, all spread over the table) or sparse (a few rows far apart).
    where_cut = float(rng.choice([NROW * 0.9, NROW * 0.5, 12.0, 3.0]))
    order = [["TIE"], ["TIE", "KEY"], ["I16"], []][rng.integers(0, 4)]
    desc = bool(rng.integers(0, 2)) and bool(order)
    offset = int(rng.choice([0, 0, 5]))
    limit = None if rng.random() < 0.6 else int(rng.integers(0, 40))
    text = f"WHERE KEY < {where_cut}"
    if order:
        text += " ORDERBY " + ", ".join(order) + (" DESC" if desc else "")
    if limit is not None:
        text += f" LIMIT {limit}"
    if offset:
        text += f" OFFSET {offset}"
    return text, (where_cut, order, desc, offset, limit)


def test_random_selections_match_numpy(typed):
    t, values = typed
    rng = np.random.default_rng(7)
    names = NUMERIC + ["NAME", "VAR"]
    for _ in range(40):
        tail, params = random_statement(rng)
        rows = numpy_rows(values, *params)
        picked = [names[i] for i in sorted(rng.choice(len(names), size=6, replace=False))]
        r = taql(f"SELECT {', '.join(picked)} FROM $1 {tail}", [t])
        check_columns(r, values, rows, picked)


@pytest.mark.parametrize("where_cut", [NROW, NROW * 0.5, 10.0], ids=["all", "dense", "sparse"])
@pytest.mark.parametrize("desc", [False, True], ids=["asc", "desc"])
def test_every_column_in_key_order(typed, where_cut, desc):
    t, values = typed
    rows = numpy_rows(values, where_cut, ["TIE"], desc, 0, None)
    r = taql(f"SELECT * FROM $1 WHERE KEY < {where_cut} ORDERBY TIE{' DESC' if desc else ''}", [t])
    check_columns(r, values, rows, NUMERIC + ["KEY", "NAME", "VAR"])
    # The result's columns keep their types and cell shapes.
    for name in NUMERIC:
        got, source = r.getcoldesc(name), t.getcoldesc(name)
        assert got["valueType"] == source["valueType"], name
        assert list(got.get("shape", [])) == list(source.get("shape", [])), name


def test_whole_table_in_file_order(typed):
    t, values = typed
    r = taql("SELECT * FROM $1", [t])
    check_columns(r, values, np.arange(NROW), NUMERIC + ["KEY", "NAME", "VAR"])


def test_whole_table_of_many_buckets_reads_back(tmp_path):
    # A result whose bucket file is written out in several pieces, data,
    # index and string buckets alike: every cell lands where it is read.
    n = 400_000
    rng = np.random.default_rng(8)
    values = {"TIME": rng.permutation(n).astype(np.float64), "K": rng.integers(-1000, 1000, n, dtype=np.int32),
              "NAME": [f"name-{i:06d}-long-enough" if i % 5 == 0 else "s" for i in range(n)]}
    path = str(tmp_path / "t")
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("TIME", 0.0), tables.makescacoldesc("K", 0),
                                               tables.makescacoldesc("NAME", "")]), nrow=n)
    for name, v in values.items():
        t.putcol(name, v)
    t.flush()
    r = taql("SELECT * FROM $1", [t])
    sizes = [os.path.getsize(os.path.join(r.name(), f)) for f in os.listdir(r.name()) if f.startswith("table.f")]
    assert max(sizes) > 8 << 20
    assert np.array_equal(r.getcol("TIME"), values["TIME"])
    assert np.array_equal(r.getcol("K"), values["K"])
    assert r.getcol("NAME") == values["NAME"]
    del r
    t.close()


def test_the_key_column_read_by_the_clauses(typed):
    # KEY and TIE are read whole by WHERE and ORDERBY: served from that read.
    t, values = typed
    rows = numpy_rows(values, NROW * 0.5, ["TIE", "KEY"], True, 3, 500)
    r = taql(f"SELECT KEY, TIE, F32 FROM $1 WHERE KEY < {NROW * 0.5} ORDERBY TIE, KEY DESC LIMIT 500 OFFSET 3", [t])
    check_columns(r, values, rows, ["KEY", "TIE", "F32"])


def test_unique_keeps_first_of_each(typed):
    t, values = typed
    rows = np.nonzero(values["KEY"] < NROW * 0.5)[0]
    rows = rows[np.argsort(values["TIE"][rows], kind="stable")]
    seen, first = set(), []
    for row in rows:
        pair = (int(values["TIE"][row]), bool(values["B"][row]))
        if pair not in seen:
            seen.add(pair)
            first.append(row)
    r = taql(f"SELECT UNIQUE TIE, B FROM $1 WHERE KEY < {NROW * 0.5} ORDERBY TIE", [t])
    check_columns(r, values, np.array(first), ["TIE", "B"])


def test_rows_of_a_subquery(typed):
    t, values = typed
    chosen = np.nonzero(values["TIE"] == 3)[0]
    r = taql("SELECT I64, AD, NAME FROM $1 WHERE KEY IN ([SELECT KEY FROM $1 WHERE TIE = 3]) "
             "ORDERBY KEY DESC", [t])
    rows = chosen[np.argsort(-values["KEY"][chosen], kind="stable")]
    check_columns(r, values, rows, ["I64", "AD", "NAME"])


def files_of(path):
    out = {}
    for name in sorted(os.listdir(path)):
        if name.startswith("table.f") or name == "table.dat":
            with open(os.path.join(path, name), "rb") as f:
                out[name] = f.read()
    return out


@pytest.mark.parametrize("where_cut", [NROW, NROW * 0.5, 10.0], ids=["all", "dense", "sparse"])
@pytest.mark.parametrize("into", [False, True], ids=["result", "into"])
def test_typed_and_valued_results_write_the_same_bytes(typed, tmp_path, where_cut, into):
    # UNIQUE takes every column as values; with rowid() every row is unique,
    # so both statements make the same table, which must be the same bytes:
    # a query result (fixed shapes) and a SELECT INTO table (axes only).
    t, _ = typed
    cols = ", ".join(NUMERIC + ["KEY", "NAME", "VAR", "rowid() AS R"])
    tail = f"FROM $1 WHERE KEY < {where_cut} ORDERBY TIE DESC"
    made = {}
    for kind, unique in (("typed", ""), ("valued", "UNIQUE ")):
        if into:
            taql(f"SELECT {unique}{cols} INTO '{tmp_path / kind}' {tail}", [t])
            made[kind] = files_of(tmp_path / kind)
        else:
            r = taql(f"SELECT {unique}{cols} {tail}", [t])
            made[kind] = files_of(r.name())
            del r
    a, b = made["typed"], made["valued"]
    assert a.keys() == b.keys() and len(a) >= 3   # table.dat, the bucket file, the array file
    for name in a:
        assert a[name] == b[name], name


def test_select_into_keeps_values(typed, tmp_path):
    t, values = typed
    rows = numpy_rows(values, NROW * 0.5, ["I16"], False, 0, None)
    taql(f"SELECT U16, C128, AC, TF INTO '{tmp_path / 'out'}' FROM $1 WHERE KEY < {NROW * 0.5} ORDERBY I16", [t])
    out = tables.table(str(tmp_path / "out"), readonly=True)
    check_columns(out, values, rows, ["U16", "C128", "AC", "TF"])


# ---------------------------------------------------------------------------
# A result without rows: its columns take the types of the columns and
# expressions they come from, those a result with rows gets

EXPRESSIONS = ["F32 * 2 AS e1", "I16 + 1 AS e2", "KEY < 3 AS e3", "upcase(NAME) AS e4", "AD[0] AS e5",
               "ARRAY(KEY, 1) AS e6", "rowid() AS e7"]


def column_types(t):
    """Per column: its value type, scalar or array, its axes and fixed shape."""
    out = {}
    for c in t.colnames():
        d = t.getcoldesc(c)
        out[c] = (d["valueType"], "ndim" in d, d.get("ndim"), tuple(d.get("shape", ())))
    return out


@pytest.mark.parametrize("empty_tail, full_tail", [
    ("WHERE KEY < -1", "WHERE KEY < 5"),
    ("LIMIT 0", "LIMIT 3"),
    ("WHERE KEY < 5 ORDERBY TIE LIMIT 0 OFFSET 2", "WHERE KEY < 5 ORDERBY TIE LIMIT 3 OFFSET 2"),
    ("WHERE KEY < 5 OFFSET 100", "WHERE KEY < 5 OFFSET 1"),
])
@pytest.mark.parametrize("into", [False, True])
def test_results_without_rows_take_the_types_a_result_with_rows_gets(typed, tmp_path, empty_tail, full_tail, into):
    t, values = typed
    items = ", ".join(NUMERIC + ["KEY", "NAME", "VAR"] + EXPRESSIONS)
    made = {}
    for kind, tail in (("empty", empty_tail), ("full", full_tail)):
        if into:
            taql(f"SELECT {items} INTO '{tmp_path / kind}' FROM $1 {tail}", [t])
            made[kind] = tables.table(str(tmp_path / kind), readonly=True)
        else:
            made[kind] = taql(f"SELECT {items} FROM $1 {tail}", [t])
    assert made["empty"].nrows() == 0 and made["full"].nrows() > 0
    empty, full = column_types(made["empty"]), column_types(made["full"])
    if not into:
        # The cells of a result with rows tell a fixed shape a result
        # without any cannot: "VAR" and the computed arrays have none there.
        for name in ("VAR", "e6"):
            full[name] = full[name][:3] + ((),)
    assert empty == full


def test_rows_added_to_an_empty_select_into_keep_their_values(typed, tmp_path):
    # Stored, closed and opened again, the cells are the source's values,
    # which a stand-in integer column would cut or refuse.
    t, values = typed
    names = ["B", "U8", "I16", "U32", "I64", "F32", "F64", "C64", "C128", "AD", "TF", "KEY", "NAME"]
    taql(f"SELECT {', '.join(names)} INTO '{tmp_path / 'e'}' FROM $1 WHERE KEY < -1", [t])
    e = tables.table(str(tmp_path / "e"), readonly=False)
    e.addrows(4)
    for name in names:
        e.putcol(name, values[name][:4])
    e.close()
    back = tables.table(str(tmp_path / "e"), readonly=True)
    check_columns(back, values, np.arange(4), names)


@pytest.mark.parametrize("items, want", [
    # A grouped query evaluates a bare name too: an integer of TaQL's.
    ("TIE, gsum(F64) AS g, gcount() AS n, gmax(I16) AS m", {"TIE": "int64", "g": "double", "n": "int64",
                                                             "m": "int64"}),
    ("TIE AS k, gaggr(KEY) AS a, gmin(F32) AS f", {"k": "int64", "a": "double", "f": "double"}),
])
def test_grouped_results_without_rows_take_their_types(typed, tmp_path, items, want):
    t, _ = typed
    for tail, rows in (("WHERE KEY < -1", 0), ("WHERE KEY < 40", None)):
        r = taql(f"SELECT {items} FROM $1 {tail} GROUPBY TIE", [t])
        assert (r.nrows() == 0) == (rows == 0)
        assert {c: r.getcoldesc(c)["valueType"] for c in r.colnames()} == want


@pytest.mark.parametrize("into", [False, True])
def test_results_of_a_table_without_rows_take_the_types_of_one_with_rows(tmp_path, into):
    # No row to evaluate at: the columns' own types tell the numeric
    # expressions' types.
    items = ("B, I32, F32, C64, NAME, AD, VAR, F32 * 2 AS f, I32 + 1 AS i, F32 > 1 AS b, NOT B AS n, AD[1] AS a, "
             "SQRT(F64) AS q, I32 / 2 AS d, REAL(C64) AS r, rowid() AS w")
    desc = tables.maketabdesc([tables.makescacoldesc("B", False), tables.makescacoldesc("I32", 0),
                               tables.makescacoldesc("F32", 0.0, valuetype="float"),
                               tables.makescacoldesc("F64", 0.0), tables.makescacoldesc("C64", 0j, valuetype="complex"),
                               tables.makescacoldesc("NAME", ""), tables.makearrcoldesc("AD", 0.0, shape=[3, 2]),
                               tables.makearrcoldesc("VAR", 0.0, ndim=1)])
    made = {}
    for nrow in (0, 1):
        src = tables.table(str(tmp_path / f"src{nrow}"), desc, nrow=nrow)
        if nrow:
            src.putcell("VAR", 0, np.zeros(2))
        src.flush()
        if into:
            taql(f"SELECT {items} INTO '{tmp_path / f'out{nrow}'}' FROM $1", [src])
            made[nrow] = column_types(tables.table(str(tmp_path / f"out{nrow}"), readonly=True))
        else:
            made[nrow] = column_types(taql(f"SELECT {items} FROM $1", [src]))
    if not into:
        made[1]["VAR"] = made[1]["VAR"][:3] + ((),)  # the one row's cell tells a shape
    assert made[0] == made[1]


def test_empty_result_of_an_expression_that_fails_at_the_first_row(tmp_path):
    # K / J divides by the 0 of row 0, which the WHERE leaves out: the type
    # comes from the columns' types, not from a value at that row.
    t = tables.table(str(tmp_path / "t"), tables.maketabdesc([tables.makescacoldesc("K", 0),
                                                              tables.makescacoldesc("J", 0)]), nrow=3)
    t.putcol("J", np.array([0, 1, 2], np.int32))
    t.flush()
    types = {}
    for name, where in (("empty", "J < 0"), ("full", "J > 0")):
        taql(f"SELECT K / J + 0.5 AS d, K / J AS i INTO '{tmp_path / name}' FROM $1 WHERE {where}", [t])
        types[name] = column_types(tables.table(str(tmp_path / name), readonly=True))
    assert types["empty"] == types["full"] and types["full"]["d"][0] == "double"


# Items whose type neither the block evaluation nor a table's first row
# tells: text and other functions over a table without rows, aggregates of a
# grouped query over one, and values failing at the first row (int(F) of the
# 1e300 there).
STAND_IN_ITEMS = ["upcase(S) AS u", "substr(S, 1) AS s1", "trim(S) AS t", "len(S) AS n", "S == 'a' AS q",
                  "iif(B, S, 'x') AS w", "string(F) AS sf", "hms(F) AS h", "int(F) AS i",
                  "sum(A) AS sa", "mean(V) AS mv", "sum(V) AS sv", "ndim(V) AS nd", "shape(V) AS sh",
                  "norm(C) AS nc", "isnan(F) AS fn", "A[1] AS a1"]
GROUPED_ITEMS = ["gsum(F) AS g1", "gcount() AS g2", "gmax(I) AS g3", "gaggr(S) AS g4", "gsum(A) AS g5",
                 "gmean(I) AS g6", "gfirst(S) AS g7", "glast(A) AS g8", "gall(B) AS g9", "gntrue(B) AS g10",
                 "upcase(gfirst(S)) AS g11", "gmin(F) * 2 AS g12"]


@pytest.fixture
def stand_in_tables(tmp_path):
    desc = tables.maketabdesc([tables.makescacoldesc("I", 0), tables.makescacoldesc("F", 0.0),
                               tables.makescacoldesc("S", ""), tables.makescacoldesc("B", False),
                               tables.makescacoldesc("C", 0j), tables.makearrcoldesc("A", 0.0, shape=[3]),
                               tables.makearrcoldesc("V", 0, ndim=2)])
    none = tables.table(str(tmp_path / "none"), desc, nrow=0)
    none.flush()
    some = tables.table(str(tmp_path / "some"), desc, nrow=4)
    some.putcol("I", np.array([0, 3, 3, 5], np.int32))
    some.putcol("F", np.array([1e300, 2.5, -1.0, 4.0]))
    some.putcol("S", ["no date", "2020-01-02", "2021-03-04", "1999-12-31"])
    some.putcol("B", np.array([True, False, True, True]))
    for row in range(4):
        some.putcell("V", row, np.arange(4, dtype=np.int32).reshape(2, 2) + row)
    some.flush()
    return none, some


@pytest.mark.parametrize("grouped", [False, True])
@pytest.mark.parametrize("into", [False, True])
def test_results_without_rows_type_functions_aggregates_and_failing_values(stand_in_tables, tmp_path, grouped, into):
    none, some = stand_in_tables
    items = ", ".join(GROUPED_ITEMS if grouped else STAND_IN_ITEMS)
    tail = " GROUPBY I" if grouped else ""
    cases = {"none": (none, ""), "some-none": (some, "WHERE I < 0"), "some": (some, "WHERE rowid() > 0")}
    made = {}
    for kind, (t, where) in cases.items():
        if into:
            taql(f"SELECT {items} INTO '{tmp_path / kind}' FROM $1 {where}{tail}", [t])
            made[kind] = column_types(tables.table(str(tmp_path / kind), readonly=True))
        else:
            made[kind] = column_types(taql(f"SELECT {items} FROM $1 {where}{tail}", [t]))
    if not into:
        # Cells of a result with rows tell fixed shapes no result without
        # any can.
        made["some"] = {c: v[:3] + ((),) for c, v in made["some"].items()}
    assert made["none"] == made["some-none"] == made["some"]
    # Not every column took the integer type the results without a value
    # to tell it were once given.
    assert sum(v[0] not in ("int", "int64") for v in made["none"].values()) >= len(made["none"]) // 2
