"""Expressions on array cells in result items and WHERE: indexing, the
statistics of a cell, arithmetic, comparisons, logic and the maths
functions, over Bool, Int, Float, Double and Complex array columns of fixed
shape and of a shape per cell, with cells never written, on StandardStMan
(array file and Direct), TiledShapeStMan and TiledColumnStMan, beside
scalar columns of StandardStMan and IncrementalStMan.  Random statements
are checked row by row against a model that computes each row's value with
NumPy from the cells the table was given.

Rows whose value the language leaves to a failure (an index outside a
cell or NaN, a division by an integer 0, an array as a condition) and
columns whose rows differ in kind are not modelled: a statement that meets
one is drawn again."""
import math
import struct

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
taql = tables.taql

NROW = 420
# Cells of a shape per cell: (3,) up to here, (5,) up to UNWRITTEN, never written after.
SHAPE_CHANGE = 300
UNWRITTEN = 360

# (column, valuetype, cell shape or None for a shape per cell, manager keywords)
ARRAYS = [
    ("BA", "boolean", (4,), {}),
    ("IA", "int", (3,), {"options": 5}),
    ("LA", "int", (2, 2), {"datamanagertype": "TiledColumnStMan", "datamanagergroup": "TC"}),
    ("FA", "float", (2, 2), {"datamanagertype": "TiledShapeStMan", "datamanagergroup": "TS"}),
    ("DA", "double", (3,), {"datamanagertype": "TiledColumnStMan", "datamanagergroup": "TD"}),
    ("DS", "double", (4,), {}),
    ("CA", "complex", (2,), {}),
    ("BV", "boolean", None, {}),
    ("IV", "int", None, {}),
    ("FV", "float", None, {"datamanagertype": "TiledShapeStMan", "datamanagergroup": "TV"}),
    ("DV", "double", None, {}),
]
# Fixed-shape columns whose cells some rows never get (they read as zeros).
HOLES = {"BA", "DS", "FA", "LA"}
DTYPES = {"boolean": np.bool_, "int": np.int32, "float": np.float32, "double": np.float64, "complex": np.complex64}

STATS = ["SUM", "PRODUCT", "SUMSQR", "MIN", "MAX", "AVG", "MEAN", "VARIANCE", "SAMPLEVARIANCE", "STDDEV",
         "SAMPLESTDDEV", "AVDEV", "RMS", "MEDIAN", "ANY", "ALL", "NTRUE", "NFALSE"]
# The C library's functions, as the evaluator calls them (math raises where C gives NaN or inf).
REAL_FUNCTIONS = {
    "sqrt": lambda x: math.sqrt(x) if x >= 0 else math.nan,
    "exp": lambda x: math.exp(x) if x < 700 else math.inf,
    "sin": lambda x: math.sin(x) if math.isfinite(x) else math.nan,
    "atan": math.atan,
    "log10": lambda x: math.log10(x) if x > 0 else -math.inf if x == 0 else math.nan,
}


class Undefined(Exception):
    """A row whose value is a failure of the statement: not modelled."""


def random_cell(rng, vt, shape):
    if vt == "boolean":
        return rng.random(shape) < 0.5
    if vt == "int":
        return rng.integers(-4, 6, shape).astype(np.int32)
    if vt == "complex":
        return (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)).astype(np.complex64)
    cell = (rng.standard_normal(shape) * 2).astype(DTYPES[vt])
    if rng.random() < 0.03:
        cell.flat[0] = np.nan
    return cell


@pytest.fixture(scope="module")
def table(tmp_path_factory):
    rng = np.random.default_rng(62)
    path = str(tmp_path_factory.mktemp("arrexpr") / "t")
    cols = [tables.makescacoldesc("K", 0),
            tables.makescacoldesc("B", False),
            tables.makescacoldesc("X", 0.0, datamanagertype="IncrementalStMan", datamanagergroup="ISM"),
            tables.makescacoldesc("KI", 0, datamanagertype="IncrementalStMan", datamanagergroup="ISM")]
    for name, vt, shape, dm in ARRAYS:
        zero = False if vt == "boolean" else 0j if vt == "complex" else 0
        kw = {"shape": list(shape)} if shape else {"ndim": 1}
        cols.append(tables.makearrcoldesc(name, zero, valuetype=vt, **kw, **dm))
    t = tables.table(path, tables.maketabdesc(cols), nrow=NROW)
    x = rng.standard_normal(NROW)
    x[rng.choice(NROW, 8, replace=False)] = np.nan
    scalars = {"K": rng.integers(-3, 10, NROW).astype(np.int32), "B": rng.random(NROW) < 0.5, "X": x,
               # runs of equal values, as IncrementalStMan keeps them
               "KI": np.repeat(rng.integers(0, 3, NROW // 6 + 1), 6)[:NROW].astype(np.int32)}
    for name, values in scalars.items():
        t.putcol(name, values)
    cells = {}
    for name, vt, shape, _ in ARRAYS:
        column = []
        for row in range(NROW):
            if shape is not None:
                hole = name in HOLES and (row % 17 == 5 or row >= NROW - 30)
                cell = np.zeros(shape, DTYPES[vt]) if hole else random_cell(rng, vt, shape)
                if not hole:
                    t.putcell(name, row, cell)
            elif row < UNWRITTEN or name == "FV":
                # a tiled column of shapes per cell is written whole, in one shape
                cell = random_cell(rng, vt, (3,) if row < SHAPE_CHANGE or name == "FV" else (5,))
                t.putcell(name, row, cell)
            else:
                cell = np.zeros((0,), DTYPES[vt])
            column.append(cell)
        cells[name] = column
    t.flush()
    t.close()
    return tables.table(path, readonly=True), scalars, cells


# ---------------------------------------------------------------------------
# The model: one row's value as (kind, value), kind b(ool), i(nt), f(loat),
# p(air: a complex element) or a(rray: a cell)

def total_key(x):
    bits = struct.unpack("<Q", struct.pack("<d", x))[0]
    return bits ^ 0xFFFFFFFFFFFFFFFF if bits >> 63 else bits | (1 << 63)


def number(v):
    kind, x = v
    if kind == "b":
        return "i", int(x)
    if kind in "if":
        return v
    raise Undefined


def as_float(v):
    kind, x = number(v)
    return float(x)


def truth(v):
    kind, x = v
    if kind not in "bif":
        raise Undefined  # an array as a condition
    return bool(x != 0) if kind != "f" else x != 0.0 or math.isnan(x)


def checked(i):
    if not -2 ** 63 <= i < 2 ** 63:
        raise Undefined
    return "i", i


def arith(op, a, b):
    (ka, x), (kb, y) = number(a), number(b)
    if ka == "i" and kb == "i":
        if op in "/%" and y == 0:
            raise Undefined
        if op == "+":
            return checked(x + y)
        if op == "-":
            return checked(x - y)
        if op == "*":
            return checked(x * y)
        if op == "/":  # Euclidean quotient
            r = x % abs(y)
            return checked((x - r) // y)
        return "i", int(math.fmod(x, y))  # truncated remainder
    x, y = np.float64(x), np.float64(y)
    with np.errstate(all="ignore"):
        r = {"+": x + y, "-": x - y, "*": x * y, "/": x / y, "%": np.fmod(x, y)}[op]
    return "f", float(r)


def compare(op, a, b):
    (_, x), (_, y) = number(a), number(b)  # Python compares an int and a float exactly
    return "b", {"==": x == y, "!=": x != y, "<": x < y, "<=": x <= y, ">": x > y, ">=": x >= y}[op]


def index(base, idx):
    kind, cell = base
    ki, i = idx
    if kind == "p":
        cell = np.array(cell)
    elif kind != "a":
        raise Undefined
    if ki == "f":
        if math.isnan(i):
            raise Undefined
        i = int(i)  # toward zero
    elif ki != "i":
        raise Undefined
    n = cell.size
    if i < 0:
        i += n
    if not 0 <= i < n:
        raise Undefined
    e = cell.flat[i]
    if kind == "p":
        return "f", float(e)
    if cell.dtype == np.bool_:
        return "b", bool(e)
    if cell.dtype.kind in "iu":
        return "i", int(e)
    if cell.dtype.kind == "c":
        return "p", (float(e.real), float(e.imag))
    return "f", float(e)


def seq_sum(xs, f=lambda x: x):
    s = -0.0
    for x in xs:
        s += f(x)
    return s


def stat(name, v):
    kind, cell = v
    if kind != "a" or cell.dtype.kind == "c":
        raise Undefined
    elems = cell.ravel()
    n = elems.size
    if name in ("ANY", "ALL", "NTRUE", "NFALSE"):
        ntrue = int(np.count_nonzero(elems))  # NaN counts as true, as in NumPy
        return {"ANY": ("b", ntrue > 0), "ALL": ("b", n > 0 and ntrue == n), "NTRUE": ("i", ntrue),
                "NFALSE": ("i", n - ntrue)}[name]
    integers = elems.dtype.kind in "biu"
    if n == 0 and name in ("MIN", "MAX", "SUM", "SUMSQR", "PRODUCT"):
        return "i", 1 if name == "PRODUCT" else 0
    if integers and name in ("MIN", "MAX", "SUM", "SUMSQR", "PRODUCT"):
        ints = [int(e) for e in elems]
        if name == "PRODUCT":
            return checked(math.prod(ints))
        return checked({"MIN": min, "MAX": max, "SUM": sum}[name](ints) if name != "SUMSQR"
                       else sum(i * i for i in ints))
    xs = sorted((float(e) for e in elems), key=total_key)
    if n == 0:
        return "f", 0.0
    nan = any(math.isnan(x) for x in xs)
    mean = seq_sum(xs) / n
    dev2 = seq_sum(xs, lambda x: (x - mean) * (x - mean))
    value = {
        "MIN": math.nan if nan else xs[0], "MAX": math.nan if nan else xs[-1], "SUM": seq_sum(xs),
        "SUMSQR": seq_sum(xs, lambda x: x * x), "PRODUCT": math.prod(xs, start=1.0), "AVG": mean, "MEAN": mean,
        "VARIANCE": dev2 / n, "STDDEV": math.sqrt(dev2 / n) if dev2 == dev2 else math.nan,
        "SAMPLEVARIANCE": 0.0 if n == 1 else dev2 / (n - 1),
        "SAMPLESTDDEV": 0.0 if n == 1 else float(np.sqrt(dev2 / (n - 1))),
        "AVDEV": seq_sum(xs, lambda x: abs(x - mean)) / n, "RMS": float(np.sqrt(seq_sum(xs, lambda x: x * x) / n)),
        "MEDIAN": xs[(n - 1) // 2] if n % 2 else (xs[n // 2 - 1] + xs[n // 2]) * 0.5,
    }[name]
    return "f", float(value)


def call(name, args):
    a = args[0]
    if name in REAL_FUNCTIONS:
        return "f", REAL_FUNCTIONS[name](as_float(a))
    if name == "abs":
        kind, x = a
        if kind == "b":
            raise Undefined
        return checked(abs(x)) if kind == "i" else ("f", abs(x))
    if name == "sqr":
        kind, x = number(a)
        return checked(x * x) if a[0] == "i" else ("f", float(x) * float(x))
    if name == "floor":
        kind, x = a
        if kind == "b":
            raise Undefined
        return a if kind == "i" else ("f", float(math.floor(x)) if math.isfinite(x) else x)
    if name in ("real", "imag", "ampl"):
        kind, x = a
        re, im = x if kind == "p" else (as_float(a), 0.0)
        return "f", {"real": re, "imag": im, "ampl": math.hypot(re, im)}[name]
    return stat(name.upper(), a)


# ---------------------------------------------------------------------------
# Random expressions: (text, model of one row)

def leaf(rng, arrays):
    r = rng.random()
    if r < 0.25:
        name = str(rng.choice(["K", "B", "X", "KI"]))
        return name, lambda row, s, c, name=name: ({"K": "i", "B": "b", "X": "f", "KI": "i"}[name],
                                                    s[name][row].item())
    if r < 0.35:
        if rng.random() < 0.5:
            i = int(rng.integers(-3, 8))
            return str(i), lambda row, s, c: ("i", i)
        f = float(rng.choice([0.5, -1.25, 2.0, 1e-3]))
        return repr(f), lambda row, s, c: ("f", f)
    if r < 0.4:
        return "rowid()", lambda row, s, c: ("i", row)
    name = str(rng.choice(arrays))
    array = lambda row, s, c, name=name: ("a", c[name][row])  # noqa: E731
    if r < 0.75:
        idx_text, idx = [("0", lambda row, s, c: ("i", 0)), ("1", lambda row, s, c: ("i", 1)),
                         ("-1", lambda row, s, c: ("i", -1)), ("2.9", lambda row, s, c: ("f", 2.9)),
                         ("KI", lambda row, s, c: ("i", int(s["KI"][row]))),
                         ("-KI-1", lambda row, s, c: ("i", -int(s["KI"][row]) - 1))][rng.integers(6)]
        text = f"{name}[{idx_text}]"
        model = lambda row, s, c, array=array, idx=idx: index(array(row, s, c), idx(row, s, c))  # noqa: E731
        if name == "CA" and rng.random() < 0.5:
            part = int(rng.integers(0, 2))
            return f"{text}[{part}]", lambda row, s, c, model=model: index(model(row, s, c), ("i", part))
        if name == "CA":
            fn = str(rng.choice(["real", "imag", "ampl"]))
            return f"{fn}({text})", lambda row, s, c, model=model: call(fn, [model(row, s, c)])
        return text, model
    fn = str(rng.choice(STATS)).lower()
    return f"{fn}({name})", lambda row, s, c, fn=fn, array=array: call(fn, [array(row, s, c)])


def expression(rng, arrays, depth):
    if depth == 0 or rng.random() < 0.3:
        return leaf(rng, arrays)
    r = rng.random()
    a_text, a = expression(rng, arrays, depth - 1)
    if r < 0.2:
        fn = str(rng.choice(list(REAL_FUNCTIONS) + ["abs", "sqr", "floor"]))
        return f"{fn}({a_text})", lambda row, s, c: call(fn, [a(row, s, c)])
    if r < 0.3:
        if rng.random() < 0.5:
            return f"NOT ({a_text})", lambda row, s, c: ("b", not truth(a(row, s, c)))
        return f"-({a_text})", lambda row, s, c: negate(a(row, s, c))
    b_text, b = expression(rng, arrays, depth - 1)
    if r < 0.65:
        op = str(rng.choice(["+", "-", "*", "/", "%"]))
        return f"({a_text} {op} {b_text})", lambda row, s, c: arith(op, a(row, s, c), b(row, s, c))
    if r < 0.9:
        op = str(rng.choice(["==", "!=", "<", "<=", ">", ">="]))
        return f"({a_text} {op} {b_text})", lambda row, s, c: compare(op, a(row, s, c), b(row, s, c))
    op = str(rng.choice(["AND", "OR"]))
    return (f"({a_text} {op} {b_text})",
            lambda row, s, c: ("b", truth(a(row, s, c)) and truth(b(row, s, c)) if op == "AND"
                               else truth(a(row, s, c)) or truth(b(row, s, c))))


def negate(v):
    kind, x = v
    if kind == "i":
        return checked(-x)
    if kind == "f":
        return "f", -x
    raise Undefined


def column_of(values):
    """The values of a result column, or Undefined when its rows differ in kind."""
    kinds = {k for k, _ in values}
    if len(kinds) > 1 or "a" in kinds:
        raise Undefined
    return kinds.pop() if kinds else None, [v for _, v in values]


def check_column(got, kind, want, text, bare):
    if kind == "p":
        want = np.array(want, dtype=np.float64).reshape(-1, 2)
    else:
        want = np.array(want, dtype={"b": np.bool_, "i": np.int64, "f": np.float64}[kind])
    assert bare or got.dtype == want.dtype, text  # a bare column keeps its stored type
    np.testing.assert_array_equal(got, want, err_msg=text)  # NaN equal to NaN


STATEMENTS = 40
ARRAY_SETS = [
    ("fixed shapes", ["BA", "IA", "LA", "FA", "DA", "DS", "CA"]),
    ("shapes per cell", ["BV", "IV", "FV", "DV"]),
    ("both", [a[0] for a in ARRAYS]),
]


@pytest.mark.parametrize("arrays", [a for _, a in ARRAY_SETS], ids=[n for n, _ in ARRAY_SETS])
def test_random_array_expressions_against_numpy(table, arrays):
    t, scalars, cells = table
    rng = np.random.default_rng(len(arrays))
    checked_statements = 0
    for _ in range(1500):
        if checked_statements == STATEMENTS:
            break
        where_text, where = expression(rng, arrays, 2) if rng.random() < 0.7 else (None, None)
        items = [expression(rng, arrays, int(rng.integers(0, 3))) for _ in range(int(rng.integers(1, 3)))]
        try:
            rows = [r for r in range(NROW) if where is None or truth(where(r, scalars, cells))]
            columns = [column_of([model(r, scalars, cells) for r in rows]) for _, model in items]
        except Undefined:
            continue
        names = [f"c{k}" for k in range(len(items))]
        text = "SELECT " + ", ".join(f"{item} AS {n}" for (item, _), n in zip(items, names)) + " FROM $1"
        if where_text is not None:
            text += f" WHERE {where_text}"
        result = taql(text, [t])
        assert result.nrows() == len(rows), text
        if rows:
            for name, (kind, want), (item, _) in zip(names, columns, items):
                check_column(result.getcol(name), kind, want, text, item in ("K", "B", "X", "KI"))
        checked_statements += 1
    assert checked_statements == STATEMENTS


# The statements of the benchmark and their kin, on every row.
FIXED = [
    ("DA[0]", lambda c: c["DA"][:, 0].astype(np.float64)),
    ("sqrt(DA[0]*DA[0] + DA[1]*DA[1])", lambda c: np.sqrt(c["DA"][:, 0] ** 2 + c["DA"][:, 1] ** 2)),
    ("IA[-1] * 2 + 1", lambda c: c["IA"][:, -1].astype(np.int64) * 2 + 1),
    ("ntrue(BA)", lambda c: np.count_nonzero(c["BA"], axis=1).astype(np.int64)),
    ("all(BA)", lambda c: c["BA"].all(axis=1)),
    ("max(IA) - min(IA)", lambda c: (c["IA"].max(axis=1) - c["IA"].min(axis=1)).astype(np.int64)),
    ("sum(LA)", lambda c: c["LA"].reshape(NROW, -1).sum(axis=1).astype(np.int64)),
    ("CA[1]", lambda c: np.stack([c["CA"][:, 1].real, c["CA"][:, 1].imag], axis=1).astype(np.float64)),
    ("FA[3] > 0.5", lambda c: c["FA"].reshape(NROW, -1)[:, 3] > 0.5),
]


@pytest.mark.parametrize("expr, numpy", FIXED, ids=[f[0] for f in FIXED])
def test_items_over_every_row(table, expr, numpy):
    t, scalars, cells = table
    stacked = {name: np.stack(cells[name]) for name, _, shape, _ in ARRAYS if shape is not None}
    got = taql(f"SELECT {expr} AS a FROM $1", [t]).getcol("a")
    want = numpy(stacked)
    assert got.dtype == want.dtype
    np.testing.assert_allclose(got, want, rtol=1e-15) if got.dtype.kind == "f" else \
        np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("where, numpy", [
    ("DA[0] > 0.5", lambda s, c: c["DA"][:, 0] > 0.5),
    ("any(BA) AND K > 2", lambda s, c: c["BA"].any(axis=1) & (s["K"] > 2)),
    ("NOT (mean(DS) < X)", lambda s, c: ~(c["DS"].mean(axis=1) < s["X"])),
    ("IA[KI] == KI", lambda s, c: c["IA"][np.arange(NROW), s["KI"]] == s["KI"]),
    ("ntrue(BV) >= 2", lambda s, c: np.array([np.count_nonzero(b) >= 2 for b in c["BV"]])),
], ids=["index", "any", "mean-ISM", "index-by-ISM", "shapes-per-cell"])
def test_where_over_every_row(table, where, numpy):
    t, scalars, cells = table
    stacked = {name: (np.stack(cells[name]) if shape is not None else cells[name]) for name, _, shape, _ in ARRAYS}
    got = taql(f"SELECT rowid() AS r FROM $1 WHERE {where}", [t]).getcol("r")
    np.testing.assert_array_equal(got, np.nonzero(numpy(scalars, stacked))[0])


# ---------------------------------------------------------------------------
# Memory: an item over a large array column holds about its result, and one
# evaluated row by row holds the column's cells about once.

MEMORY_CHILD = r"""
import json, resource, sys
import quorvel

t = quorvel.tables.table(sys.argv[1], readonly=True)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
r = quorvel.tables.taql(sys.argv[2], [t])
grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
print(json.dumps({"grown": grown, "rows": r.nrows(), "first": r.getcell("a", 0).tolist()}))
"""

DATA_ROWS = 40_000


@pytest.fixture(scope="module")
def data_table(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("arrmem") / "t")
    desc = tables.maketabdesc([tables.makearrcoldesc("DATA", 0j, shape=[32, 4], valuetype="complex")])
    t = tables.table(path, desc, nrow=DATA_ROWS)
    for start in range(0, DATA_ROWS, 10_000):
        cells = np.arange(start * 128, (start + 10_000) * 128, dtype=np.float32).reshape(-1, 32, 4)
        t.putcol("DATA", (cells + 1j).astype(np.complex64), start, 10_000)
    t.close()
    return path


@pytest.mark.parametrize("statement, bound", [
    ("SELECT DATA[0] AS a FROM $1", 0.5),                                      # a block at a time
    ("SELECT iif(rowid() >= 0, DATA[0], DATA[1]) AS a FROM $1", 2.0),          # row by row
], ids=["blocks", "row-by-row"])
def test_array_items_hold_about_the_column_once(data_table, statement, bound):
    import json
    import subprocess
    import sys
    res = subprocess.run([sys.executable, "-c", MEMORY_CHILD, data_table, statement], capture_output=True,
                         text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    got = json.loads(res.stdout)
    assert got["rows"] == DATA_ROWS and got["first"] == [0.0, 1.0]
    column = DATA_ROWS * 32 * 4 * 8
    assert got["grown"] < bound * column, (got["grown"] / column, statement)


@pytest.mark.parametrize("column, expr, numpy", [
    ("X", "A[1] * 2", lambda a, w: a[:, 1] * 2),
    ("X", "mean(W) + A[-1]", lambda a, w: w.astype(np.float64).mean(axis=1) + a[:, -1]),
    ("K", "max(W) > 0.5", lambda a, w: (w.max(axis=1) > 0.5).astype(np.int32)),  # a Bool: the row path
    ("K", "sum(I)", lambda a, w: np.arange(60) * 3 + 1),
], ids=["index", "mean", "bool", "sum-int"])
def test_update_from_array_cells(tmp_path, column, expr, numpy):
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("X", 0.0), tables.makescacoldesc("K", 0),
                               tables.makearrcoldesc("A", 0.0, shape=[3]),
                               tables.makearrcoldesc("W", 0.0, ndim=1, valuetype="float"),
                               tables.makearrcoldesc("I", 0, shape=[3], valuetype="int")])
    t = tables.table(path, desc, nrow=60)
    rng = np.random.default_rng(5)
    a, w = rng.standard_normal((60, 3)), rng.random((60, 4)).astype(np.float32)
    t.putcol("A", a)
    t.putcol("W", w)
    t.putcol("I", np.arange(180, dtype=np.int32).reshape(60, 3) // 3 + np.array([0, 0, 1], dtype=np.int32))
    t.close()
    taql(f"UPDATE $1 SET {column} = {expr}", [tables.table(path)])
    got = tables.table(path, readonly=True).getcol(column)
    np.testing.assert_allclose(got, numpy(a, w), rtol=1e-15)
