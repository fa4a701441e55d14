"""TaQL function calls, statistics and grouped SELECT (GROUPBY, HAVING and
the G aggregates), through the module function `taql`."""
import math

import numpy as np
import pytest

import quorvel
from test_taql import calc, col, fixture_table, make

tables = quorvel.tables
taql = tables.taql


@pytest.fixture(scope="module")
def t(tmp_path_factory):
    """k Int [3, 1, 3, 2], x Double [1, 2, 3, 4], s String ['a', 'bb', 'a', 'c']."""
    return fixture_table(tmp_path_factory.mktemp("taqlf") / "t")


def same(got, expect):
    """Equal in value and in kind (bool, int, float, str or list)."""
    got = got.tolist() if hasattr(got, "tolist") else got
    if isinstance(expect, float) and math.isnan(expect):
        return isinstance(got, float) and math.isnan(got)
    return got == expect and type(got) is type(expect)


# ---------------------------------------------------------------------------
# Scalar functions

@pytest.mark.parametrize("expr, expect", [
    # constants, arguments ignored
    ("PI()", math.pi), ("E(1, 2, 3)", 2.718281828459045), ("c()", 299792458.0),
    # numeric
    ("sqrt(4)", 2.0), ("Sqrt(4)", 2.0), ("SQRT(1 < 2)", 1.0), ("POW(2, 10)", 1024.0),
    ("FMOD(-7, 3)", -1.0), ("LOG(0)", -math.inf), ("SQRT(-1)", math.nan), ("ATAN2(1, 1)", math.pi / 4),
    ("ABS(-5)", 5), ("ABS(-2.5)", 2.5), ("ABS(-9223372036854775807)", 9223372036854775807),
    ("FLOOR(3)", 3), ("FLOOR(-2.5)", -3.0), ("CEIL(-2.5)", -2.0), ("ROUND(2.5)", 3.0), ("ROUND(-2.5)", -3.0),
    ("SQR(3)", 9), ("SQUARE(1.5)", 2.25), ("SQR(1 = 1)", 1.0), ("SQR(3037000499)", 9223372030926249001),
    ("CUBE(2097151)", 9223358842721533951), ("CUBE(-2097152)", -9223372036854775808), ("CUBE(-2)", -8),
    ("INT(-2.7)", -2), ("INTEGER(-9223372036854775807 - 1)", -9223372036854775808), ("INT(9223372036854774784.0)", 9223372036854774784),
    ("SIGN(-0.5)", -1), ("SIGN(7)", 1), ("SIGN(-0.0)", 0), ("SIGN(1 = 1)", 1),
    ("NORM(-3)", 3), ("NORM(COMPLEX(3, 4))", 5.0), ("NORM(-2.5)", 2.5), ("NORM(1 = 1)", 1.0),
    ("ISNAN(3)", False), ("ISNAN(SQRT(-1))", True), ("ISINF(LOG(0))", True), ("ISINF()", False),
    ("ISFINITE('x')", True), ("ISFINITE()", True), ("ISFINITE(LOG(0))", False),
    ("ISNULL(1)", False), ("ISDEFINED()", True),
    # complex
    ("COMPLEX(1, 2)", [1.0, 2.0]), ("CONJ(COMPLEX(1, 2))", [1.0, -2.0]), ("AMPL(COMPLEX(3, 4))", 5.0),
    ("ARG(COMPLEX(0, 1))", math.pi / 2), ("PHASE(COMPLEX(0, 1))", math.pi / 2), ("REAL(5)", 5.0), ("IMAG(5)", 0.0),
    ("AMPLITUDE(-3)", 3.0), ("CONJ(2)", [2.0, -0.0]),
    # strings
    ("LEN('h\u00e9llo')", 5), ("STRLENGTH('')", 0), ("UPPER('h\u00e9llo')", "H\u00e9LLO"),
    ("to_lower('ABC')", "abc"), ("CAPITALIZE('hELLO wORLD')", "Hello world"), ("CAPITALIZE('')", ""),
    ("SREVERSE('ab\u00e9')", "\u00e9ba"), ("TRIM('  a b  ')", "a b"), ("TRIM('\u3000a\u3000')", "a"),
    ("LTRIM('xxaxx', 'x')", "axx"), ("RTRIM('xxaxx', 'x')", "xxa"), ("TRIM('abcba', 'ab')", "c"),
    ("SUBSTR('hello', 1, 3)", "ell"), ("SUBSTR('hello', -3)", "llo"), ("SUBSTR('hello', 3, 1)", ""),
    ("SUBSTR('hello', 10)", "o"), ("SUBSTRING('hello', -10, -1)", "hello"), ("SUBSTR('', 0)", ""),
    ("SUBSTR('h\u00e9llo', true, 1)", "\u00e9"),
    ("REPLACE('a.b.c', '.', '/')", "a/b/c"), ("REPLACE('aaa', 'aa', 'b')", "ba"), ("REPLACE('ab', '', '-')", "-a-b-"),
    ("STR(2.5)", "2.5"), ("STRING(3)", "3"),
    # conditional and patterns
    ("IIF('', 1, 2)", 1), ("IIF(k > 5, 'big', 'small')", "small"),
    ("'abc' ~ REGEX('^a.*')", True), ("'abc' ~ PATTERN('a?c')", True), ("'abc' ~ SQLPATTERN('a%')", True),
    ("'abc' ~ PATTERN('b*')", False),
    # row functions
    ("ROWNUMBER()", 0), ("ROWID(1, 2)", 0), ("ISCOLUMN(k)", True), ("ISCOLUMN('x')", True),
    ("ISCOLUMN(K)", False), ("ISKEYWORD('nope')", False),
    # statistics over scalar arguments
    ("SUM(1, 2, 3)", 6), ("SUM(1, 2.5)", 3.5), ("MEDIAN(4, 1, 3, 2)", 2.5), ("AVDEV(1, 2, 3, 4)", 1.0),
    ("SAMPLEVARIANCE(1, 2, 3, 4)", 1.6666666666666667), ("NTRUE(0, 1, 2.0, 'x')", 3), ("mean(k, x)", 2.0),
    ("ALL(1, 'a')", True), ("MIN(3, 1.5)", 1.5), ("PRODUCT()", 1),
])
def test_function_values(t, expr, expect):
    assert same(calc(t, expr), expect), calc(t, expr)


def test_functions_per_row(t):
    r = taql("SELECT ROWNR() AS r, UPPER(s) AS u, SQRT(x) AS q, IIF(k = 3, x, -x) AS i FROM $1", [t])
    assert col(r, "r") == [0, 1, 2, 3]
    assert col(r, "u") == ["A", "BB", "A", "C"]
    assert col(r, "q") == [1.0, math.sqrt(2), math.sqrt(3), 2.0]
    assert col(r, "i") == [1.0, -2.0, 3.0, -4.0]
    assert col(taql("SELECT x FROM $1 WHERE LEN(s) = 2", [t]), "x") == [2.0]


def test_statistics_over_array_cells(tmp_path):
    desc = tables.maketabdesc([tables.makearrcoldesc("A", 0, shape=[3])])
    a = tables.table(str(tmp_path / "a"), desc, nrow=2)
    a.putcol("A", np.array([[10, 20, 30], [4, 1, 3]], np.int32))
    a.flush()
    r = taql("SELECT SUM(A) AS s, FRACTILE(A, 0.25) AS f, FRACTILE(A, 2) AS g, MEDIAN(A, 2) AS m, "
             "MIN(A) AS lo FROM $1", [a])
    assert col(r, "s") == [60, 8] and r.getcol("s").dtype == np.int64
    assert col(r, "f") == [15.0, 2.0]
    assert col(r, "g") == [30.0, 4.0]  # fractions above 1 stop at the largest value
    assert col(r, "m") == [15.0, 2.5]
    assert col(r, "lo") == [10, 1]


def test_iskeyword_reads_the_keyword_record(tmp_path):
    k = make(tmp_path / "kw", {"v": (0, np.array([1], np.int32))}, 1)
    k.putkeyword("NAN", math.nan)
    k.putkeyword("INF", -math.inf)
    k.putkeyword("ARR", np.array([1.0, 2.0]))
    k.putkeyword("SUB", {"inner": 1})
    k.flush()
    r = taql("SELECT ISKEYWORD(NAN) AS a, ISKEYWORD('SUB') AS b, ISKEYWORD('inner') AS c, "
             "ISKEYWORD('SUB.inner') AS d, ISKEYWORD(ARR) AS e, ISKEYWORD(nan) AS f FROM $1", [k])
    assert [col(r, c)[0] for c in "abcdef"] == [True, True, False, False, True, False]


@pytest.mark.parametrize("expr, message", [
    ("ABS('x')", "TaQL error: abs('x')"),
    ("ABS()", "TaQL error: ABS expects 1 argument(s), got 0"),
    ("SQRT(4, 5)", "TaQL error: SQRT expects 1 argument(s), got 2"),
    ("SQRT('4')", "TaQL error: SQRT on non-number '4'"),
    ("SIN(COMPLEX(1, 2))", "TaQL error: SIN on non-number [1.0, 2.0]"),
    ("FLOOR(1 = 1)", "TaQL error: floor(true)"),
    ("SQR('a')", "TaQL error: square('a')"),
    ("CUBE('a')", "TaQL error: cube('a')"),
    ("ATAN2(1, 'x')", "TaQL error: atan2(a,b)"),
    ("POW('x', 1)", "TaQL error: pow(a,b)"),
    ("FMOD(1)", "TaQL error: FMOD expects 2 argument(s), got 1"),
    ("COMPLEX(1, 'x')", "TaQL error: COMPLEX(a,b): non-number 'x'"),
    ("LEN(3)", "TaQL error: LEN on non-string 3"),
    ("UPPER()", "TaQL error: UPPER expects 1 argument(s), got 0"),
    ("TRIM('a', 'b', 'c')", "TaQL error: TRIM expects 1 or 2 arguments, got 3"),
    ("LTRIM('a', 1)", "TaQL error: LTRIM on non-string 1"),
    ("SUBSTR('hello')", "TaQL error: SUBSTR expects 2 or 3 arguments, got 1"),
    ("SUBSTR('hello', 1.5)", "TaQL error: SUBSTR: start must be an integer"),
    ("SUBSTR('hello', 1, 'x')", "TaQL error: SUBSTR: end must be an integer"),
    ("REPLACE('a', 'b', 3)", "TaQL error: REPLACE on non-string 3"),
    ("IIF(1 > 0, 'yes', 1/0)", "TaQL error: division by zero"),
    ("SIGN('abc')", "TaQL error: SIGN on non-number 'abc'"),
    ("SIGN(SQRT(-1))", "TaQL error: SIGN of NaN: a NaN has no sign, and SIGN gives an integer"),
    ("SIGN(ARRAY(1))", "TaQL error: SIGN on non-number [1]"),
    ("IIF(1, 2)", "TaQL error: IIF expects 3 argument(s), got 2"),
    ("PATTERN(3)", "TaQL error: PATTERN expects a string pattern, got 3"),
    ("iscolumn(1)", "TaQL error: iscolumn expects a name argument"),
    ("IsKeyword()", "TaQL error: IsKeyword expects a name argument"),
    ("SUM(s)", "TaQL error: SUM on non-number 'a'"),
    ("FRACTILE(1)", "TaQL error: fractile expects (array, fraction)"),
    ("FOO(1)", "TaQL error: no column or function named FOO"),
    ("runningfractile(1)", "TaQL error: no column or function named runningfractile"),
    ("BOXEDS(1)", "TaQL error: no column or function named BOXEDS"),
    ("RUNNINGSUMS(1)", "TaQL error: no column or function named RUNNINGSUMS"),
    ("gcount()", "TaQL error: gcount() is a group aggregate: it takes the rows of a group, which only the items, "
                "HAVING and ORDERBY of a query with GROUPBY have"),
    ("gsum(x)", "TaQL error: gsum() is a group aggregate: it takes the rows of a group, which only the items, "
                "HAVING and ORDERBY of a query with GROUPBY have"),
])
def test_function_errors(t, expr, message):
    with pytest.raises(RuntimeError) as info:
        taql(f"SELECT {expr} FROM $1", [t])
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# GROUPBY and HAVING

@pytest.mark.parametrize("query, expect", [
    ("SELECT gsum(x) AS s, gcount() AS n FROM $1 GROUPBY k", {"s": [4.0, 2.0, 4.0], "n": [2, 1, 1]}),
    ("SELECT gvariance(x) AS v, gmedian(x) AS m, gfractile(x, 0.25) AS f FROM $1 GROUPBY 1",
     {"v": [1.25], "m": [2.5], "f": [1.75]}),
    ("SELECT gmin(k) AS a, gmax(k) AS b, gsum(k) AS c, gproduct(k) AS d, gsumsqr(k) AS e FROM $1 GROUPBY 1",
     {"a": [1], "b": [3], "c": [9], "d": [18], "e": [23]}),
    ("SELECT gavg(x) AS a, gmean(k) AS b, grms(x) AS c, gstddev(x) AS d, gfractile(x) AS e, "
     "gfractile(x, 'a') AS f, gfractile(x, 7) AS g FROM $1 GROUPBY 1",
     {"a": [2.5], "b": [2.25], "c": [math.sqrt(7.5)], "d": [math.sqrt(1.25)], "e": [2.5], "f": [2.5],
      "g": [4.0]}),
    ("SELECT gany(k > 2) AS a FROM $1 GROUPBY k HAVING gcount() > 5", {"a": []}),
    ("SELECT gfirst(s) AS f, glast(s) AS l, gntrue(x) AS t, gnfalse(k) AS n, gany(x) AS y, gall(x) AS z "
     "FROM $1 GROUPBY 1", {"f": ["a"], "l": ["c"], "t": [4], "n": [0], "y": [True], "z": [True]}),
    ("SELECT growid() AS r FROM $1 GROUPBY 1", {"r": [[0, 1, 2, 3]]}),
    ("SELECT gaggr(x) AS r FROM $1 WHERE k = 3 GROUPBY k", {"r": [[1.0, 3.0]]}),
    ("SELECT k, rowid() AS r, x + 10 AS y, SQRT(gcount()) AS q FROM $1 GROUPBY k",
     {"k": [3, 1, 2], "r": [0, 1, 3], "y": [11.0, 12.0, 14.0], "q": [math.sqrt(2), 1.0, 1.0]}),
    ("SELECT k FROM $1 GROUPBY k HAVING gcount() > 1", {"k": [3]}),
    ("SELECT k FROM $1 GROUPBY k HAVING gcount() < 2", {"k": [1, 2]}),
    ("SELECT k FROM $1 GROUPBY k ORDERBY k", {"k": [1, 2, 3]}),
    ("SELECT k FROM $1 GROUPBY k ORDERBY gcount() DESC, k DESC", {"k": [3, 2, 1]}),
    ("SELECT k FROM $1 GROUPBY k OFFSET 1 LIMIT 1", {"k": [1]}),
    ("SELECT k FROM $1 WHERE x > 1.5 GROUPBY k", {"k": [1, 3, 2]}),
    ("SELECT s, gcount() AS n FROM $1 GROUPBY s, k = 3", {"s": ["a", "bb", "c"], "n": [2, 1, 1]}),
    # Int 1 and Float 1.0 are different keys
    ("SELECT gcount() AS n FROM $1 GROUPBY IIF(k = 3, 1, 1.0)", {"n": [2, 2]}),
    ("SELECT UNIQUE gcount() AS n FROM $1 GROUPBY k", {"n": [2, 1]}),
    ("SELECT k FROM $1 HAVING gcount() > 100", {"k": [3, 1, 3, 2]}),  # no GROUPBY: HAVING unused
])
def test_grouped_select(t, query, expect):
    r = taql(query, [t])
    for name, values in expect.items():
        got = [v.tolist() if hasattr(v, "tolist") else v for v in r.getcol(name)] if values else col(r, name)
        assert got == values, name
        for g, v in zip(got, values):
            assert same(g, v), (name, g, v)


def test_grouped_names_are_numbered(t):
    r = taql("SELECT k, gcount(), gsum(x), k + 1 AS y, gmax(x) FROM $1 GROUPBY k", [t])
    assert r.colnames() == ["k", "col0", "col1", "y", "col2"]
    assert col(r, "col1") == [4.0, 2.0, 4.0] and col(r, "col2") == [3.0, 2.0, 4.0]


@pytest.mark.parametrize("query, message", [
    ("SELECT GSUM(x*2) FROM $1 GROUPBY k",
     'TaQL error: GSUM expects a column name, got x * 2'),
    ("SELECT gaggr(1) FROM $1 GROUPBY k", "TaQL error: GAGGR expects a column name, got 1"),
    ("SELECT rowid FROM $1 GROUPBY k", "TaQL error: rowid is only available as rowid()"),
    ("SELECT GrowID + 1 FROM $1 GROUPBY k", "TaQL error: GrowID is only available as GrowID()"),
    ("SELECT gsum() FROM $1 GROUPBY k", "TaQL error: GSUM expects a column name, got no argument"),
    ("SELECT gaggr() FROM $1 GROUPBY k", "TaQL error: GAGGR expects a column name, got no argument"),
    ("SELECT gfirst() FROM $1 GROUPBY k", "TaQL error: GFIRST expects a column name, got no argument"),
    ("SELECT gsum(s) FROM $1 GROUPBY k", "TaQL error: GSUM on non-number 'a'"),
    ("SELECT gsum(nosuch) FROM $1 GROUPBY k", "TaQL error: no column or function named nosuch"),
    ("SELECT k FROM $1 GROUPBY nosuch", "TaQL error: no column or function named nosuch"),
    ("SELECT k FROM $1 GROUPBY k HAVING nosuch > 0 OR k = 2", "TaQL error: no column or function named nosuch"),
    ("SELECT k FROM $1 GROUPBY k ORDERBY 1/(k-1)", "TaQL error: division by zero"),
    # A HAVING that fails for a group fails the statement, naming the group.
    ("SELECT k FROM $1 GROUPBY k HAVING 2/(k-1) > 0", "TaQL error: HAVING: the group of row 1: division by zero"),
])
def test_grouped_errors(t, query, message):
    with pytest.raises(RuntimeError) as info:
        taql(query, [t])
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# ANY, ALL, NTRUE, NFALSE over lists that hold lists: each element by its
# truth, a list inside the list counting its own elements

def random_element(rng, depth):
    pick = rng.integers(0, 6 if depth < 2 else 4)
    if pick == 0:
        return int(rng.integers(-1, 2))
    if pick == 1:
        return float(rng.choice([0.0, -0.0, 2.5, np.nan]))
    if pick == 2:
        return bool(rng.integers(0, 2))
    if pick == 3:
        return "''" if rng.random() < 0.5 else "'x'"
    return [random_element(rng, depth + 1) for _ in range(int(rng.integers(0, 3)))]


def taql_text(v):
    if isinstance(v, list):
        return "ARRAY(" + ", ".join(taql_text(e) for e in v) + ")"
    if isinstance(v, bool):
        return "(1 = 1)" if v else "(1 = 0)"
    if isinstance(v, float):
        return "(0.0 / 0)" if np.isnan(v) else repr(v)
    return str(v)


def model_truth(element):
    """The truth of one element: a number by its value (NaN true), a text
    always true."""
    if isinstance(element, str):
        return True
    return bool(element) or element != element


def leaves(value):
    """The elements of a value at every depth: a list inside a list gives its
    own elements (a list of cells, as GAGGR gives, is every element of every
    cell)."""
    return [e for item in value for e in leaves(item)] if isinstance(value, list) else [value]


def test_truth_statistics_of_nested_lists_follow_the_element_rule(t):
    seed = 71
    rng = np.random.default_rng(seed)
    for case in range(120):
        args = [random_element(rng, 0) for _ in range(int(rng.integers(1, 4)))]
        elements = leaves(args)
        n, ntrue = len(elements), sum(model_truth(e) for e in elements)
        want = {"ANY": ntrue > 0, "ALL": n > 0 and ntrue == n, "NTRUE": ntrue, "NFALSE": n - ntrue}
        text = ", ".join(taql_text(a) for a in args)
        for name, value in want.items():
            assert same(calc(t, f"{name}({text})"), value), (seed, case, name, text)


@pytest.mark.parametrize("expr, expect", [
    ("ALL(ARRAY(ARRAY()))", False), ("NFALSE(ARRAY(ARRAY()))", 0), ("ANY(ARRAY(ARRAY(0)))", False),
    ("NTRUE(ARRAY(ARRAY(0), ARRAY(0)))", 0), ("NFALSE(ARRAY(ARRAY(0), ARRAY(0, 1)))", 2), ("NTRUE(ARRAY(0, 1, 2.0, 'x'))", 3), ("ALL(ARRAY())", False),
    ("ANYS(ARRAY(ARRAY(0, 0), ARRAY(0, 1)))", [False, True]),
])
def test_truth_statistics_of_lists_inside_lists(t, expr, expect):
    assert same(calc(t, expr), expect)


def test_truth_statistics_of_a_complex_column_count_its_numbers(tmp_path):
    # A complex cell's pairs are numbers: each true when either part is not 0.
    rng = np.random.default_rng(710)
    cells = rng.choice([0j, 1j, 2 + 0j, 0j], (6, 3)).astype(np.complex64)
    c = tables.table(str(tmp_path / "c"), tables.maketabdesc([
        tables.makearrcoldesc("A", 0j, shape=[3], valuetype="complex"),
        tables.makescacoldesc("S", 0j, valuetype="dcomplex")]), nrow=6)
    c.putcol("A", cells)
    c.putcol("S", cells[:, 0].astype(np.complex128))
    c.flush()
    r = taql("SELECT ANY(A) AS a, ALL(A) AS l, NTRUE(A) AS n, NFALSE(S) AS f, NTRUE(A, S) AS b FROM $1", [c])
    truth = cells != 0
    assert r.getcol("a").tolist() == truth.any(axis=1).tolist()
    assert r.getcol("l").tolist() == truth.all(axis=1).tolist()
    assert r.getcol("n").tolist() == truth.sum(axis=1).tolist()
    assert r.getcol("f").tolist() == (~truth[:, 0]).astype(int).tolist()
    assert r.getcol("b").tolist() == (truth.sum(axis=1) + truth[:, 0]).tolist()
