"""TaQL says when it cannot answer (issue 42): names are resolved before any
row is read, complex functions refuse what holds no complex number, messages
stay short, and a query result and SELECT ... INTO are made tables by one
rule.  Also the result-column shape rule of issue 40."""
import math
import re

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
taql = tables.taql

NROW = 6
ANT1 = np.array([0, 1, 2, 0, 1, 2], np.int32)
TIME = np.array([4.5, 1.0, 3.0, 2.0, 6.0, 5.0])
CPLX = np.array([3 + 4j, -1 + 0j, 0 + 2j, -2 - 2j, 1.5 - 0.5j, 0j])


def ms_like(path):
    """A small MeasurementSet-like table: scalar columns, a complex scalar,
    a complex [2] array D holding 3+4j and a [64, 4] complex DATA."""
    desc = tables.maketabdesc([
        tables.makescacoldesc("ANTENNA1", 0), tables.makescacoldesc("TIME", 0.0),
        tables.makescacoldesc("FLAG_ROW", False), tables.makescacoldesc("s", ""),
        tables.makescacoldesc("C", 0j, valuetype="dcomplex"),
        tables.makearrcoldesc("D", 0j, shape=[2], valuetype="dcomplex"),
        tables.makearrcoldesc("DATA", 0j, shape=[64, 4], valuetype="complex"),
    ])
    t = tables.table(str(path), desc, nrow=NROW)
    t.putcol("ANTENNA1", ANT1)
    t.putcol("TIME", TIME)
    t.putcol("FLAG_ROW", ANT1 == 2)
    t.putcol("s", ["a", "bb", "a", "c", "dd", "e"])
    t.putcol("C", CPLX)
    t.putcol("D", np.full((NROW, 2), 3 + 4j))
    t.putcol("DATA", (np.arange(NROW * 256) * (1 + 1j)).astype(np.complex64).reshape(NROW, 64, 4))
    t.flush()
    return t


@pytest.fixture(scope="module")
def ms(tmp_path_factory):
    return ms_like(tmp_path_factory.mktemp("refuse") / "ms")


@pytest.fixture
def fresh(tmp_path):
    return ms_like(tmp_path / "ms")


def contents(path):
    """Every column of the table on disk, read through a new handle."""
    t = tables.table(str(path), readonly=True)
    return t.nrows(), {c: t.getcol(c) for c in t.colnames()}


def same_contents(a, b):
    if a[0] != b[0] or a[1].keys() != b[1].keys():
        return False
    return all(np.array_equal(np.asarray(a[1][c]), np.asarray(b[1][c])) for c in a[1])


def no_column(name):
    return f"TaQL error: no column or function named {name}"


def no_function(name):
    return f"TaQL error: no column or function named {name}"


def not_grouped(name):
    return (f"TaQL error: {name}() is a group aggregate: it takes the rows of a group, which only the items, "
            "HAVING and ORDERBY of a query with GROUPBY have")


# ---------------------------------------------------------------------------
# Names resolved before any row is read

MISTAKES = [
    # SELECT, in each clause: a misspelt column, function or alias
    ("SELECT * FROM $1 WHERE ANTENNA3 > 1", no_column("ANTENNA3")),
    ("SELECT * FROM $1 WHERE nosuchfn(TIME) > 0", no_function("nosuchfn")),
    ("SELECT ANTENNA3 FROM $1 WHERE FALSE", no_column("ANTENNA3")),          # no row selected
    ("SELECT TIME AS t FROM $1 ORDERBY t", no_column("t")),                   # an alias is no column
    ("SELECT TIME FROM $1 ORDERBY sqr(TIME) DESC, frob(TIME)", no_function("frob")),
    ("SELECT gcount() AS n FROM $1 GROUPBY ANTENNA3", no_column("ANTENNA3")),
    ("SELECT ANTENNA1, gcount() AS n FROM $1 GROUPBY ANTENNA1 HAVING n > 400", no_column("n")),
    ("SELECT ANTENNA1 FROM $1 GROUPBY ANTENNA1 HAVING gcnt() > 1", no_function("gcnt")),
    ("SELECT gsum(TIMES) FROM $1 GROUPBY ANTENNA1", no_column("TIMES")),
    ("SELECT ANTENNA1 FROM $1 GROUPBY ANTENNA1 ORDERBY gmean(TIM)", no_column("TIM")),
    ("SELECT * FROM $1 WHERE ANTENNA1 IN ([SELECT ANTENNA3 FROM $1])", no_column("ANTENNA3")),
    ("SELECT * FROM $1 WHERE ANTENNA1 IN ([SELECT TIME FROM $2])",
     "table $N references an out-of-range table (got 2)"),
    ("SELECT gcount() FROM $1", not_grouped("gcount")),                     # no groups: no aggregates
    # UPDATE
    ("UPDATE $1 SET FLAG_ROW = 1 WHERE nosuchfn(TIME) > 0", no_function("nosuchfn")),
    ("UPDATE $1 SET FLAG_ROW = 1 WHERE ANTENNA3 > 1", no_column("ANTENNA3")),
    ("UPDATE $1 SET FLAG_ROW = ANTENNA3 > 1", no_column("ANTENNA3")),
    ("UPDATE $1 SET TIME = TIME + 1, FLAG_ROW = frob(1)", no_function("frob")),
    ("UPDATE $1 SET FLAG_ROW = 1 ORDERBY ANTENNA3 LIMIT 1", no_column("ANTENNA3")),
    ("UPDATE $1 SET FLAG_ROW = 1 WHERE FALSE AND ANTENNA3 > 1", no_column("ANTENNA3")),
    # DELETE
    ("DELETE FROM $1 WHERE ANTENNA3 > 1", no_column("ANTENNA3")),
    ("DELETE FROM $1 WHERE nosuchfn(TIME) > 0", no_function("nosuchfn")),
    ("DELETE FROM $1 ORDERBY antenna1 LIMIT 2", no_column("antenna1")),    # names keep their case
    # COUNT and CALC
    ("COUNT FROM $1 WHERE ANTENNA3 > 1", no_column("ANTENNA3")),
    ("COUNT FROM $1 WHERE nosuchfn(TIME) > 0", no_function("nosuchfn")),
    ("COUNT ANTENNA3 FROM $1", no_column("ANTENNA3")),
    ("CALC frob(1) FROM $1", no_function("frob")),
    # INSERT: its SELECT
    ("INSERT INTO $1 SELECT * FROM $1 WHERE ANTENNA3 > 1", no_column("ANTENNA3")),
]


@pytest.mark.parametrize("statement, message", MISTAKES)
def test_issue42_misspelt_names_fail_and_change_nothing(fresh, statement, message):
    before = contents(fresh.name())
    with pytest.raises(RuntimeError) as info:
        taql(statement, [fresh])
    assert str(info.value) == message
    assert same_contents(contents(fresh.name()), before)


def test_issue42_names_fail_on_a_table_without_rows(tmp_path):
    t = tables.table(str(tmp_path / "e"), tables.maketabdesc([tables.makescacoldesc("TIME", 0.0)]), nrow=0)
    t.flush()
    for statement in ["SELECT * FROM $1 WHERE ANTENNA3 > 1", "DELETE FROM $1 WHERE ANTENNA3 > 1",
                      "UPDATE $1 SET TIME = 1 WHERE ANTENNA3 > 1", "COUNT FROM $1 WHERE ANTENNA3 > 1"]:
        with pytest.raises(RuntimeError, match=f"^{re.escape(no_column('ANTENNA3'))}$"):
            taql(statement, [t])


@pytest.mark.parametrize("question, expect", [
    ("ISCOLUMN(ANTENNA3)", False), ("ISCOLUMN('TIME')", True), ("ROWID(ANTENNA3)", 0),
])
def test_issue42_names_that_are_not_looked_up_stay_questions(ms, question, expect):
    assert taql(f"SELECT {question} AS v FROM $1 LIMIT 1", [ms]).getcol("v")[0] == expect


# A value-dependent failure: the text 'x' times 2 fails on the rows where
# ANTENNA1 is 0 (row 0 the first).  It fails the statement, naming the row,
# before anything is written: leaving those rows out would answer another
# question than the one asked.
VALUE_FAILURE = "IIF(ANTENNA1 = 0, 'x', ANTENNA1) * 2 > 2"
NOT_NUMERIC = "not numeric: 'x'"


@pytest.mark.parametrize("statement, message", [
    (f"SELECT TIME FROM $1 WHERE {VALUE_FAILURE}", f"WHERE: row 0: {NOT_NUMERIC}"),
    (f"SELECT TIME FROM $1 WHERE ANTENNA1 > 0 AND {VALUE_FAILURE}", f"WHERE: row 0: {NOT_NUMERIC}"),
    (f"SELECT TIME FROM $1 WHERE {VALUE_FAILURE} ORDERBY TIME LIMIT 1", f"WHERE: row 0: {NOT_NUMERIC}"),
    (f"SELECT ANTENNA1 FROM $1 WHERE {VALUE_FAILURE} GROUPBY ANTENNA1", f"WHERE: row 0: {NOT_NUMERIC}"),
    (f"SELECT TIME FROM $1 WHERE ANTENNA1 IN ([SELECT ANTENNA1 FROM $1 WHERE {VALUE_FAILURE}])",
     f"WHERE: row 0: {NOT_NUMERIC}"),
    (f"COUNT FROM $1 WHERE {VALUE_FAILURE}", f"WHERE: row 0: {NOT_NUMERIC}"),
    (f"UPDATE $1 SET TIME = -1 WHERE {VALUE_FAILURE}", f"WHERE: row 0: {NOT_NUMERIC}"),
    (f"UPDATE $1 SET TIME = -1 WHERE TIME > 1.5 AND {VALUE_FAILURE}", f"WHERE: row 0: {NOT_NUMERIC}"),
    (f"DELETE FROM $1 WHERE {VALUE_FAILURE}", f"WHERE: row 0: {NOT_NUMERIC}"),
    (f"DELETE FROM $1 WHERE {VALUE_FAILURE} LIMIT 1", f"WHERE: row 0: {NOT_NUMERIC}"),
    (f"INSERT INTO $1 SELECT * FROM $1 WHERE {VALUE_FAILURE}", f"WHERE: row 0: {NOT_NUMERIC}"),
    ("SELECT ANTENNA1 FROM $1 GROUPBY ANTENNA1 HAVING IIF(ANTENNA1 = 0, 'x', 1) * 1 > 0",
     f"HAVING: the group of row 0: {NOT_NUMERIC}"),
    ("SELECT ANTENNA1 FROM $1 GROUPBY ANTENNA1 HAVING gcount() / (ANTENNA1 - 1) > 0",
     "HAVING: the group of row 1: division by zero"),
    ("SELECT TIME FROM $1 WHERE TIME > 2 AND 1 / (ANTENNA1 - 2) = 0", "WHERE: row 2: division by zero"),
    ("SELECT TIME FROM $1 WHERE D[2]", "WHERE: row 0: index 2 is past the end of an array of shape [2]"),
    ("COUNT FROM $1 WHERE mean(D) > 0", "WHERE: row 0: MEAN on non-number [3.0, 4.0]"),
])
def test_failing_condition_fails_every_statement_and_writes_nothing(fresh, tmp_path, statement, message):
    before = contents(fresh.name())
    into = tmp_path / "into"
    for text in (statement, statement.replace("SELECT TIME FROM", f"SELECT TIME INTO '{into}' FROM", 1)):
        with pytest.raises(RuntimeError) as info:
            taql(text, [fresh])
        assert str(info.value) == f"TaQL error: {message}", text
        assert same_contents(contents(fresh.name()), before)
        assert not into.exists()


# ---------------------------------------------------------------------------
# Complex functions

COMPLEX_NAMES = ["AMPL", "AMPLITUDE", "REAL", "IMAG", "ARG", "PHASE", "CONJ", "NORM"]
NUMPY_OF = {"AMPL": np.abs, "AMPLITUDE": np.abs, "REAL": np.real, "IMAG": np.imag, "ARG": np.angle,
            "PHASE": np.angle, "NORM": np.abs}


@pytest.mark.parametrize("name", COMPLEX_NAMES)
@pytest.mark.parametrize("arg, values", [
    ("C", CPLX),                                   # a complex cell: one complex pair
    ("D[0]", np.full(NROW, 3 + 4j)),               # one element of a complex array cell
    ("COMPLEX(TIME, -TIME)", TIME - 1j * TIME),    # a pair made in the query
    ("TIME", TIME + 0j),                           # a real scalar
])
def test_issue42_complex_functions_on_one_complex_number(ms, name, arg, values):
    got = taql(f"SELECT {name}({arg}) AS v FROM $1", [ms]).getcol("v")
    if name == "CONJ":
        assert np.array_equal(got[:, 0] + 1j * got[:, 1], np.conj(values))
    else:
        assert np.allclose(got, NUMPY_OF[name](values), rtol=1e-15, atol=0)


@pytest.mark.parametrize("name", COMPLEX_NAMES)
@pytest.mark.parametrize("arg, kind, shown", [
    ("D", "array", "[[3.0, 4.0], [3.0, 4.0]]"),
    ("s", "text", "'a'"),
    ("ARRAY(1, 2, 3)", "array", "[1, 2, 3]"),
    ("ARRAY('a', 2)", "array", "['a', 2]"),
    ("[SELECT TIME FROM $1 LIMIT 1]", "sub-query result", "a sub-query result of 1 row"),
])
def test_issue42_complex_functions_refuse_other_values(ms, name, arg, kind, shown):
    with pytest.raises(RuntimeError) as info:
        taql(f"SELECT {name}({arg}) FROM $1", [ms])
    if arg == "D":
        # a complex array column: TaQL holds no complex arrays, and says so by the column's name
        assert str(info.value).startswith(f"TaQL error: {name}(D): column D holds complex arrays, and TaQL here "
                                          "has no complex arrays")
    else:
        assert str(info.value) == f"TaQL error: {name} on non-complex {kind}: {shown}"


# ---------------------------------------------------------------------------
# Short messages

BOUND = 300

# Statements whose messages embed large values, trees or token lists, and
# the names (columns, functions, paths) those messages quote.
LONG_MESSAGES = [
    ("SELECT abs(DATA) FROM $1", []),
    ("SELECT gmean(mean(abs(DATA))) FROM $1 GROUPBY ANTENNA1", ["GMEAN"]),
    ("SELECT AMPLITUDE(DATA) FROM $1", ["AMPLITUDE"]),
    ("SELECT DATA + 1 FROM $1", []),
    ("SELECT -DATA FROM $1", []),
    ("SELECT SIN(DATA) FROM $1", ["SIN"]),
    ("SELECT LEN(DATA) FROM $1", ["LEN"]),
    ("SELECT YEAR(DATA) FROM $1", []),
    ("SELECT SUM(DATA) FROM $1", ["SUM"]),
    ("SELECT RUNNINGSUM(DATA) FROM $1", ["SUM"]),
    ("SELECT COMPLEX(1, DATA) FROM $1", ["COMPLEX"]),
    ("SELECT PATTERN(DATA) FROM $1", ["PATTERN"]),
    ("SELECT DATA[DATA] FROM $1", []),
    ("SELECT [SELECT DATA FROM $1] + 1 FROM $1", []),
    ("SELECT 'abc' LIKE DATA FROM $1", []),
    ("SELECT 'abc' ~ DATA FROM $1", []),
    (f"SELECT '{'y' * 5000}' + 1 FROM $1", []),
    (f"SELECT LEN(ARRAY({', '.join(['1'] * 3000)})) FROM $1", ["LEN"]),
    (f"SELECT gsum({' + '.join(['TIME'] * 400)}) FROM $1 GROUPBY ANTENNA1", ["GSUM"]),
    (f"SELECT * FROM $1 {' '.join(['foo'] * 2000)}", []),
    (f"SELECT * FROM $1 '{'z' * 5000}'", []),
    (f"SELECT * FROM $1 LIMIT '{'z' * 5000}'", []),
]


@pytest.mark.parametrize("statement, names", LONG_MESSAGES)
def test_issue42_messages_stay_short(ms, statement, names):
    with pytest.raises(RuntimeError) as info:
        taql(statement, [ms])
    message = str(info.value)
    assert len(message) < BOUND + sum(len(n) for n in names), message


@pytest.mark.parametrize("expr, shown", [
    # small values as TaQL writes them
    ("PATTERN('a*')", "PATTERN('a*')"), ("SQLPATTERN('%')", "SQLPATTERN('%')"), ("REGEX('it''s')", "REGEX('it''s')"),
    ("1 = 1", "true"), ("ARRAY(7 / 2.0, 1e20, 2e-5, -3)", "[3.5, 1e20, 2e-5, -3]"), ("'it''s'", "'it''s'"),
    ("ARRAY(ARRAY(1, 'a'), 2.5)", "[[1, 'a'], 2.5]"),
    ("[SELECT ANTENNA1 FROM $1 WHERE ANTENNA1 = 1]", "a sub-query result of 2 rows"),
    ("ARRAY(1, 2.5, 'a', 3, 4)", "[1, 2.5, 'a', 3, 4]"),
    # large ones are cut, a list saying how long it is
    ("REGEX('" + "r" * 70 + "')", "REGEX('" + "r" * 40 + "...')"),
    ("ARRAY(" + ", ".join(["1000"] * 30) + ")", "[" + "1000, " * 10 + "...] (30 elements)"),
    ("[SELECT TIME FROM $1]", "a sub-query result of 6 rows"),
])
def test_issue42_brief_forms(ms, expr, shown):
    with pytest.raises(RuntimeError) as info:
        taql(f"SELECT -({expr}) FROM $1", [ms])
    assert str(info.value) == f"TaQL error: cannot negate {shown}"


def test_issue42_longest_message_of_the_suite_is_bounded(ms):
    """The longest of them all, and the 15,962-character one of the issue."""
    longest = 0
    for statement, _ in LONG_MESSAGES:
        with pytest.raises(RuntimeError) as info:
            taql(statement, [ms])
        longest = max(longest, len(str(info.value)))
    assert longest < BOUND
    with pytest.raises(RuntimeError) as info:
        taql("SELECT abs(DATA) FROM $1", [ms])
    assert str(info.value) == (
        "TaQL error: abs(DATA): column DATA holds complex arrays, and TaQL here has no complex arrays (a cell reads "
        "as a list of [real, imaginary] pairs); read the column with getcol and compute on it with NumPy")
    with pytest.raises(RuntimeError) as info:
        taql("SELECT gmean(mean(abs(DATA))) FROM $1 GROUPBY ANTENNA1", [ms])
    assert str(info.value) == "TaQL error: GMEAN expects a column name, got mean(abs(DATA))"


# ---------------------------------------------------------------------------
# Query results and SELECT ... INTO: one rule

def descriptions(result):
    return {c: result.getcoldesc(c) for c in result.colnames()}


@pytest.mark.parametrize("query, choice", [
    ("SELECT * FROM $1", "fixed shape"),                               # D and DATA: uniform shapes
    ("SELECT ANTENNA1 + 1 AS a, TIME * 2 AS b, FLAG_ROW AS f, s, C, rowid AS r FROM $1", None),
    ("SELECT ANTENNA1, gcount() AS n, gsum(TIME) AS t FROM $1 GROUPBY ANTENNA1", None),
    ("SELECT growid() AS g FROM $1 GROUPBY ANTENNA1 = 0", None),     # groups of 2 and 4 rows
    ("SELECT ANTENNA1, TIME, DATA FROM $1 WHERE FALSE", "empty column"),
    ("SELECT ARRAY(TIME, ANTENNA1) AS p FROM $1", "fixed shape"),
])
def test_issue42_select_and_into_describe_columns_alike(ms, tmp_path, query, choice):
    into = query.replace(" FROM $1", f" INTO '{tmp_path / 'q'}' FROM $1", 1)
    selected = descriptions(taql(query, [ms]))
    written = descriptions(tables.table(taql(into, [ms]).name(), readonly=True))
    assert selected.keys() == written.keys()
    for name in selected:
        s, w = dict(selected[name]), dict(written[name])
        if choice == "fixed shape" and "shape" in s:
            # a result is read back as one array; an INTO table may grow other shapes
            assert "shape" not in w and w["ndim"] == s["ndim"] == len(s["shape"])
            del s["shape"]
        if choice == "empty column":
            # No row tells the types: both take the source column's.
            assert s["valueType"] == w["valueType"] == ms.getcoldesc(name)["valueType"]
            if "shape" in s:
                assert "shape" not in w and w["ndim"] == s["ndim"] == len(s["shape"])
                del s["shape"]
        assert s == w, name


def test_issue42_into_keeps_no_keywords_and_results_do(fresh, tmp_path):
    fresh.putkeyword("KW", 7)
    fresh.flush()
    assert taql("SELECT TIME FROM $1", [fresh]).getkeywords() == {"KW": 7}
    out = taql(f"SELECT TIME INTO '{tmp_path / 'q'}' FROM $1", [fresh])
    assert tables.table(out.name(), readonly=True).getkeywords() == {}


@pytest.mark.parametrize("expr", ["IIF(ANTENNA1 = 0, 1, 2.5)", "IIF(ANTENNA1 = 0, 2.5, 1)"])
def test_issue42_integers_beside_reals_make_a_double_column(ms, tmp_path, expr):
    want = np.where(ANT1 == 0, *((1.0, 2.5) if expr.endswith("1, 2.5)") else (2.5, 1.0)))
    for result in [taql(f"SELECT {expr} AS v FROM $1", [ms]),
                   taql(f"SELECT {expr} AS v INTO '{tmp_path / 'q'}' FROM $1", [ms])]:
        assert result.getcoldesc("v")["valueType"] == "double"
        assert np.array_equal(result.getcol("v"), want)


@pytest.mark.parametrize("statement, message", [
    ("SELECT IIF(ANTENNA1 = 0, ARRAY(1), 1) AS v FROM $1",
     "TaQL error: column v: no one column type holds an array of integers (row 0) and an integer (row 1)"),
    ("SELECT TIME, TIME FROM $1", "TaQL error: column TIME is given twice"),
    ("SELECT TIME, TIME INTO '{}' FROM $1", "TaQL error: SELECT INTO {}: column TIME is given twice"),
])
def test_issue42_repeated_result_names_are_refused(ms, tmp_path, statement, message):
    q = tmp_path / "q"
    with pytest.raises(RuntimeError) as info:
        taql(statement.format(q), [ms])
    assert str(info.value) == message.format(q)


# ---------------------------------------------------------------------------
# Issue 40: a fixed shape only when every value has it

GROUPS = [np.flatnonzero(ANT1 == a) for a in (0, 1, 2)]            # equal sizes
UNEQUAL = [np.flatnonzero(ANT1 == 0), np.flatnonzero(ANT1 != 0)]   # 2 and 4 rows, first-row order


@pytest.mark.parametrize("query, cells", [
    ("SELECT IIF(ANTENNA1 > 1, ARRAY(1, 2), ARRAY(1)) AS v FROM $1",
     [[1, 2] if a > 1 else [1] for a in ANT1]),
    ("SELECT growid() AS v FROM $1 GROUPBY ANTENNA1 = 0", [list(g) for g in UNEQUAL]),
    ("SELECT gaggr(TIME) AS v FROM $1 GROUPBY ANTENNA1 = 0", [list(TIME[g]) for g in UNEQUAL]),
])
def test_issue40_result_columns_of_differing_shapes(ms, tmp_path, query, cells):
    for result in [taql(query, [ms]),
                   taql(query.replace(" FROM", f" INTO '{tmp_path / 'q'}' FROM", 1), [ms])]:
        d = result.getcoldesc("v")
        assert "shape" not in d and d["ndim"] == 1
        got = result.getvarcol("v")
        assert [list(got[f"r{i + 1}"]) for i in range(len(cells))] == cells
        assert [list(result.getcell("v", i)) for i in range(len(cells))] == cells


@pytest.mark.parametrize("query, cells", [
    ("SELECT growid() AS v FROM $1 GROUPBY ANTENNA1", [list(g) for g in GROUPS]),
    ("SELECT gaggr(TIME) AS v FROM $1 GROUPBY ANTENNA1", [list(TIME[g]) for g in GROUPS]),
])
def test_issue40_result_columns_of_one_shape_are_fixed(ms, query, cells):
    r = taql(query, [ms])
    assert r.getcoldesc("v")["shape"] == [2]
    assert r.getcol("v").tolist() == cells
