"""TaQL's side of the value rule: integer arithmetic that leaves the 64-bit
range fails the statement instead of wrapping, int() of NaN or an infinity
fails, MIN and MAX (array, running, per element, grouped) give NaN when a
NaN of either sign is there, and the write statements store a value only
where the column type holds it, storing nothing when one value is refused."""
import math
import re

import numpy as np
import pytest

import quorvel
from test_taql import calc, fixture_table

tables = quorvel.tables
taql = tables.taql

I64_MIN, I64_MAX = -2**63, 2**63 - 1
MIN_LIT = "(-9223372036854775807 - 1)"


@pytest.fixture(scope="module")
def t(tmp_path_factory):
    """k Int [3, 1, 3, 2], x Double [1, 2, 3, 4], s String ['a', 'bb', 'a', 'c']."""
    return fixture_table(tmp_path_factory.mktemp("taqlrule") / "t")


def overflows(fn):
    with pytest.raises(RuntimeError, match="overflow"):
        fn()


# ---------------------------------------------------------------------------
# Integer arithmetic: exact or refused

@pytest.mark.parametrize("expr", [
    "9223372036854775807 + 1", f"{MIN_LIT} - 1", "-" + MIN_LIT, "4611686018427387904 * 2",
    "3037000500 * 3037000500", f"{MIN_LIT} / -1", f"ABS({MIN_LIT})", f"NORM({MIN_LIT})",
    "SQR(3037000500)", "SQUARE(-3037000500)", "CUBE(2097152)", "CUBE(-2097153)",
    "SUM(ARRAY(9223372036854775807, 1))", "PRODUCT(ARRAY(4294967296, 4294967296))",
])
def test_integer_overflow_fails(t, expr):
    overflows(lambda: calc(t, expr))


@pytest.mark.parametrize("expr", ["INT(0.0/0)", "INT(-(0.0/0))", "INT(1.0/0)", "INTEGER(-1.0/0)",
                                  "INT(1e300)", "INT(9223372036854775808.0)", "INT(-9223372036854777856.0)"])
def test_int_of_nan_infinity_or_out_of_range_fails(t, expr):
    overflows(lambda: calc(t, expr))


def test_calc_statements_overflow(t):
    overflows(lambda: taql("CALC 9223372036854775807 + 1 FROM $1", [t]))
    overflows(lambda: taql("CALC int(0.0/0) FROM $1", [t]))


def test_overflow_is_not_a_false_where(t):
    # A WHERE drops rows whose condition fails to evaluate; an overflow
    # fails the statement instead, as no row has an answer.
    overflows(lambda: taql("SELECT k FROM $1 WHERE k * 9223372036854775807 > 0", [t]))


def euclid_div(a, b):
    r = a % abs(b)
    return (a - r) // b


def trunc_rem(a, b):
    r = abs(a) % abs(b)
    return r if a >= 0 else -r


OPS = {"+": lambda a, b: a + b, "-": lambda a, b: a - b, "*": lambda a, b: a * b,
       "/": euclid_div, "%": trunc_rem}


def random_operands(rng, n):
    """Int64 pairs near zero, near the limits and in between."""
    def one():
        kind = rng.integers(0, 4, n)
        small = rng.integers(-1000, 1000, n)
        wide = rng.integers(I64_MIN, I64_MAX, n, endpoint=True)
        half = rng.integers(-2**32, 2**32, n)
        edge = np.where(rng.integers(0, 2, n) == 0, I64_MAX, I64_MIN) - np.sign(small) * (np.abs(small) % 5)
        return np.select([kind == 0, kind == 1, kind == 2], [small, wide, half], edge).astype(np.int64)
    a, b = one(), one()
    b[b == 0] = 7
    return a, b


def test_random_integer_arithmetic_against_python_ints(tmp_path):
    """Every operator over random Int64 pairs, through SELECT (row by row)
    and UPDATE (whole columns): the exact result where Python's unbounded
    ints say it lies in the 64-bit range, an overflow failure otherwise;
    a refused UPDATE stores nothing."""
    rng = np.random.default_rng(56)
    n = 300
    a, b = random_operands(rng, n)
    desc = tables.maketabdesc([tables.makescacoldesc(c, 0, valuetype="int64") for c in ("a", "b", "r")] +
                              [tables.makescacoldesc("ok", False)])
    path = str(tmp_path / "ops")
    w = tables.table(path, desc, nrow=n)
    w.putcol("a", a)
    w.putcol("b", b)
    w.flush()
    del w
    cases = 0
    for sym, fn in OPS.items():
        exact = [fn(int(x), int(y)) for x, y in zip(a, b)]
        ok = np.array([I64_MIN <= e <= I64_MAX for e in exact])
        w = tables.table(path, readonly=False)
        w.putcol("ok", ok)
        w.putcol("r", np.zeros(n, np.int64))
        w.flush()
        del w
        t = tables.table(path, readonly=True)
        got = taql(f"SELECT a {sym} b AS v FROM $1 WHERE ok", [t]).getcol("v")
        assert [int(v) for v in got] == [e for e, k in zip(exact, ok) if k], sym
        taql(f"UPDATE $1 SET r = a {sym} b WHERE ok", [t])
        stored = tables.table(path, readonly=True).getcol("r")
        assert [int(v) for v in stored] == [e if k else 0 for e, k in zip(exact, ok)], sym
        cases += int(ok.sum())
        for row in np.nonzero(~ok)[0][:25]:
            overflows(lambda: taql(f"SELECT a {sym} b AS v FROM $1 WHERE rowid() == {row}", [t]))
            overflows(lambda: taql(f"UPDATE $1 SET r = a {sym} b WHERE rowid() >= {row}", [t]))
            cases += 1
        assert not tables.table(path, readonly=True).getcol("r")[~ok].any()
    # unary minus and ABS: only the least Int64 has no negation
    t = tables.table(path, readonly=True)
    neg = taql("SELECT -a AS n, ABS(a) AS m FROM $1 WHERE a != " + MIN_LIT, [t])
    keep = a != I64_MIN
    assert [int(v) for v in neg.getcol("n")] == [-int(x) for x in a[keep]]
    assert [int(v) for v in neg.getcol("m")] == [abs(int(x)) for x in a[keep]]
    assert cases > 500


# ---------------------------------------------------------------------------
# MIN and MAX with NaN, as NumPy's

POS_NAN = "SQRT(-1)"


@pytest.mark.parametrize("nan", ["0.0/0", "-(0.0/0)"], ids=["nan", "negated nan"])
@pytest.mark.parametrize("expr, numpy_fn", [
    ("MIN(ARRAY(1.0, {nan}, -2.0))", lambda a: np.min(a)),
    ("MAX(ARRAY(1.0, {nan}, -2.0))", lambda a: np.max(a)),
    ("MIN(ARRAY(1, 2), ARRAY({nan}))", lambda a: np.min(a)),
])
def test_array_min_max_with_nan(t, nan, expr, numpy_fn):
    got = calc(t, expr.format(nan=nan))
    assert math.isnan(got) and np.isnan(numpy_fn(np.array([1.0, np.nan, -2.0])))


@pytest.mark.parametrize("nan", ["0.0/0", "-(0.0/0)"])
def test_running_and_per_element_min_max_with_nan(t, nan):
    run = list(calc(t, f"RUNNINGMAX(ARRAY(1.0, 3.0, {nan}, 5.0))"))
    assert run[:2] == [1.0, 3.0] and all(math.isnan(v) for v in run[2:])
    run = list(calc(t, f"BOXEDMIN(ARRAY(1.0, {nan}, -5.0))"))
    assert run[0] == 1.0 and all(math.isnan(v) for v in run[1:])
    per = list(calc(t, f"MINS(ARRAY(1.0, {nan}), ARRAY(0.0, 2.0))"))
    assert per[0] == 0.0 and math.isnan(per[1])


def test_min_max_without_nan_unchanged(t):
    assert calc(t, "MIN(ARRAY(1.0, -2.0, 1.0/0))") == -2.0
    assert calc(t, "MAX(ARRAY(1.0, -2.0, -1.0/0))") == 1.0
    assert calc(t, "MAX(ARRAY(-1.0/0))") == -math.inf


@pytest.mark.parametrize("sign", [1.0, -1.0])
def test_gmin_gmax_with_nan_of_either_sign(tmp_path, sign):
    nan = math.copysign(math.nan, sign)
    k = np.array([0, 0, 0, 1, 1, 2], np.int32)
    x = np.array([1.0, nan, -3.0, 2.0, 5.0, nan])
    desc = tables.maketabdesc([tables.makescacoldesc("K", 0), tables.makescacoldesc("X", 0.0)])
    w = tables.table(str(tmp_path / "g"), desc, nrow=len(k))
    w.putcol("K", k)
    w.putcol("X", x)
    w.flush()
    for key in ("K", "-(-K)"):   # the one-pass grouping and the general one
        r = taql(f"SELECT GMIN(X) AS LO, GMAX(X) AS HI FROM $1 GROUPBY {key}", [w])
        for g in range(3):
            vals = x[k == g]
            for name, fn in (("LO", np.min), ("HI", np.max)):
                got, want = r.getcell(name, g), fn(vals)
                assert (math.isnan(got) and np.isnan(want)) or got == want, (key, g, name)
    # ORDERBY keeps its order: NaN sorts as before, nothing is refused
    order = taql("SELECT X FROM $1 ORDERBY X", [w]).getcol("X")
    assert len(order) == len(x)


# ---------------------------------------------------------------------------
# Writes: the value stored is the value given, or the statement is refused

# name: (sample, valuetype, value of rows 0 and 1 before any statement)
COLUMNS = {
    "i": (0, "int", [7, 8]), "uc": (0, "uchar", [1, 2]), "ui": (0, "uint", [3, 4]),
    "sh": (0, "short", [5, 6]), "l": (0, "int64", [9, 10]), "b": (False, "boolean", [True, False]),
    "x": (0.0, "double", [np.nan, 1e30]), "f": (0.0, "float", [1.5, 2.5]), "s": ("", "string", ["p", "q"]),
    "c": (0j, "complex", [1 + 1j, 2 + 2j]), "dc": (0j, "dcomplex", [3 + 3j, 4 + 4j]),
}
ARRAYS = {"ai": ("int", np.array([[1, 2], [3, 4]], np.int32)),
          "as": ("string", np.array([["a", "b"], ["c", "d"]]))}


def typed_table(path):
    descs = [tables.makescacoldesc(name, sample, valuetype=vt) for name, (sample, vt, _) in COLUMNS.items()]
    descs += [tables.makearrcoldesc(name, values[0][0], ndim=1, valuetype=vt) for name, (vt, values) in ARRAYS.items()]
    w = tables.table(str(path), tables.maketabdesc(descs), nrow=2)
    for name, (_, _, values) in COLUMNS.items():
        w.putcol(name, values)
    for name, (_, values) in ARRAYS.items():
        w.putcol(name, values)
    w.flush()
    return w


def contents(path):
    r = tables.table(str(path), readonly=True)
    out = {name: np.asarray(r.getcol(name)).tolist() for name in COLUMNS}
    out.update({name: [np.asarray(r.getcell(name, row)).tolist() for row in range(r.nrows())] for name in ARRAYS})
    out["nrows"] = r.nrows()
    return out


def same_contents(a, b):
    def norm(v):
        if isinstance(v, list):
            return [norm(e) for e in v]
        if isinstance(v, float) and math.isnan(v):
            return "nan"
        return v
    return {k: norm(v) for k, v in a.items()} == {k: norm(v) for k, v in b.items()}


@pytest.fixture
def typed(tmp_path):
    typed_table(tmp_path / "v")
    return tmp_path / "v"


REFUSED = [
    ("UPDATE $1 SET i = x", "column i: row 0: cannot store NaN"),
    ("UPDATE $1 SET i = x WHERE rowid() == 1", r"column i: row 1: cannot store 1e\+30"),
    ("UPDATE $1 SET uc = 300", "column uc: row 0: cannot store 300"),
    ("UPDATE $1 SET ui = -1", "column ui: row 0: cannot store -1"),
    ("UPDATE $1 SET i = 2147483648", "column i: row 0: cannot store 2147483648"),
    ("UPDATE $1 SET i = i + 2147483647", "column i: row 0: cannot store 2147483654"),
    ("UPDATE $1 SET sh = -32769 + 0 * i", "column sh: row 0: cannot store -32769"),
    ("UPDATE $1 SET b = 0.0/0", "column b: row 0"),
    ("UPDATE $1 SET b = 2", "column b: row 0: cannot store the number 2"),
    ("UPDATE $1 SET b = 0.5", "column b: row 0"),
    ("UPDATE $1 SET b = 1.0", "column b: row 0"),
    ("INSERT INTO $1 (b) SELECT -1 FROM $1", "INSERT: column b: row 2"),
    ("UPDATE $1 SET i = '5'", "column i: row 0"),
    ("UPDATE $1 SET x = 'abc'", "column x: row 0"),
    ("UPDATE $1 SET i = array(1, 2)", "column i: row 0"),
    ("UPDATE $1 SET s = array(1, 2)", "column s: row 0"),
    ("UPDATE $1 SET f = 1e300", r"column f: row 0: cannot store 1e\+300"),
    ("UPDATE $1 SET f = x * 1e10 WHERE rowid() == 1", "column f: row 1"),
    ("UPDATE $1 SET l = 1e19", "column l: row 0"),
    ("UPDATE $1 SET x = complex(1, 2)", "column x: row 0"),
    ("UPDATE $1 SET s = complex(1, 2)", "column s: row 0"),
    ("UPDATE $1 SET dc = array(1.0, 2.0, 3.0)", "TaQL carries a complex value as a list of two numbers"),
    # TaQL's complex values are lists of two numbers: refused, never taken apart as re+im
    ("UPDATE $1 SET dc = complex(1, 2)",
     r"UPDATE: column dc: row 0: TaQL carries a complex value as a list of two numbers \[real, imaginary\]; "
     "it cannot be stored in a DComplex column"),
    ("UPDATE $1 SET c = complex(-1.5, 2)", "column c: row 0: TaQL carries a complex value as a list"),
    ("UPDATE $1 SET dc = array(3, 4)", "column dc: row 0: TaQL carries a complex value as a list"),
    ("INSERT INTO $1 (dc) SELECT complex(0, 1) FROM $1", "INSERT: column dc: row 2: TaQL carries a complex"),
    # a complex value in a list for an array cell is a nested list: named by its column and row
    ("UPDATE $1 SET ai = array(complex(1, 2), complex(3, 4))",
     "UPDATE: column ai: row 0: a nested list cannot be a table cell"),
    ("INSERT INTO $1 (i, ai) SELECT 1, array(complex(1, 2), complex(3, 4)) FROM $1",
     "INSERT: column ai: row 2: a nested list cannot be a table cell"),
    ("UPDATE $1 SET c = array(1.0, 1e300)", "column c: row 0"),
    ("UPDATE $1 SET ai = array(0.0/0, 1e30)", "column ai: row 0"),
    ("UPDATE $1 SET ai = 5", "column ai: row 0"),
    ("UPDATE $1 SET i = 1, uc = -1", "column uc: row 0"),   # the first assignment is not stored either
    ("UPDATE $1 SET i = IIF(rowid() == 1, 1e30, 1)", "column i: row 1"),
    ("INSERT INTO $1 (uc, i) SELECT -1, x FROM $1", "INSERT: column uc: row 2: cannot store -1"),
    ("INSERT INTO $1 (i) SELECT x FROM $1", "INSERT: column i: row 2: cannot store NaN"),
    ("INSERT INTO $1 (s) SELECT complex(1, 2) FROM $1", "INSERT: column s: row 2"),
]


@pytest.mark.parametrize("statement, message", REFUSED, ids=[r[0] for r in REFUSED])
def test_refused_write_stores_nothing(typed, statement, message):
    before = contents(typed)
    t = tables.table(str(typed), readonly=True)
    with pytest.raises(RuntimeError, match=message):
        taql(statement, [t])
    assert same_contents(contents(typed), before)


STORED = [
    ("UPDATE $1 SET dc = 2.5", "dc", [2.5 + 0j, 2.5 + 0j]),
    ("UPDATE $1 SET c = dc", "c", [3 + 3j, 4 + 4j]),
    ("UPDATE $1 SET i = 2.7", "i", [2, 2]),
    ("UPDATE $1 SET i = -2.7 + 0 * i", "i", [-2, -2]),
    ("UPDATE $1 SET i = 2147483647", "i", [2147483647, 2147483647]),
    ("UPDATE $1 SET i = i - 2147483655", "i", [-2147483648, -2147483647]),
    ("UPDATE $1 SET uc = 255", "uc", [255, 255]),
    ("UPDATE $1 SET ui = 4294967295", "ui", [4294967295, 4294967295]),
    ("UPDATE $1 SET l = 9223372036854775807", "l", [9223372036854775807] * 2),
    ("UPDATE $1 SET f = x WHERE rowid() == 0", "f", [math.nan, 2.5]),
    ("UPDATE $1 SET f = 3.4028234663852886e38", "f", [3.4028234663852886e38] * 2),
    ("UPDATE $1 SET x = 9007199254740993", "x", [9007199254740992.0] * 2),
    ("UPDATE $1 SET b = 1 = 1", "b", [True, True]),
    # TRUE and FALSE are the integers 1 and 0: those two reach a Bool cell
    ("UPDATE $1 SET b = 1", "b", [True, True]),
    ("UPDATE $1 SET b = 1 - rowid()", "b", [True, False]),
    ("INSERT INTO $1 (b) SELECT FALSE FROM $1", "b", [True, False, False, False]),
    ("UPDATE $1 SET s = 3", "s", ["3", "3"]),
    ("UPDATE $1 SET s = 2.5", "s", ["2.5", "2.5"]),
    ("UPDATE $1 SET s = 3.0", "s", ["3", "3"]),
    ("UPDATE $1 SET s = 1e21", "s", ["1" + "0" * 21] * 2),
    ("UPDATE $1 SET s = 1 < 2", "s", ["true", "true"]),
    ("UPDATE $1 SET s = i", "s", ["7", "8"]),
    ("UPDATE $1 SET as = array(1, 2.5)", "as", [["1", "2.5"], ["1", "2.5"]]),
    ("UPDATE $1 SET ai = array(1.9, -2.9)", "ai", [[1, -2], [1, -2]]),
    ("INSERT INTO $1 (uc, i) SELECT 255, 2.5 FROM $1", "uc", [1, 2, 255, 255]),
]


@pytest.mark.parametrize("statement, column, want", STORED, ids=[s[0] for s in STORED])
def test_stored_exactly(typed, statement, column, want):
    t = tables.table(str(typed), readonly=True)
    taql(statement, [t])
    got = contents(typed)[column]
    assert same_contents({column: got}, {column: want}), got


def test_select_into_refuses_what_its_column_cannot_hold(tmp_path, typed):
    t = tables.table(str(typed), readonly=True)
    # No one column type holds a text beside a number, or an array beside a
    # scalar: the statement fails naming the column, and writes nothing.
    for value, kinds in [("1, 'a'", "an integer (row 0) and a text (row 1)"),
                         ("'a', array(1, 2)", "a text (row 0) and an array of integers (row 1)"),
                         ("'a', 2.5", "a text (row 0) and a real (row 1)")]:
        out = tmp_path / "out"
        with pytest.raises(RuntimeError, match=re.escape(f"column v: no one column type holds {kinds}")):
            taql(f"SELECT IIF(rowid() == 0, {value}) AS v INTO {out} FROM $1", [t])
        assert not out.exists()


@pytest.mark.parametrize("word, want", [("TRUE", [True, True]), ("false", [False, False])])
def test_true_and_false_alone_into_a_bool_column(typed, word, want):
    t = tables.table(str(typed), readonly=True)
    taql(f"UPDATE $1 SET b = {word}", [t])
    assert contents(typed)["b"] == want
    # elsewhere they stay the integers 1 and 0
    assert calc(t, f"{word} + 1") == want[0] + 1
