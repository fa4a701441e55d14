"""TaQL SELECT from Python: the module function `taql`, the `table` methods
`taql`, `query`, `select`, `sort` and `select_run`, the evaluator's operators
and pattern matchers, and the scratch directories of query results."""
import gc
import inspect
import math
import os
import stat
import subprocess
import sys
import tempfile
import time

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
taql = tables.taql


def make(path, columns, nrow):
    """A table with the given scalar columns {name: (sample, values)}."""
    desc = tables.maketabdesc([tables.makescacoldesc(name, sample)
                               for name, (sample, _) in columns.items()])
    t = tables.table(str(path), desc, nrow=nrow)
    for name, (_, values) in columns.items():
        t.putcol(name, values)
    t.flush()
    return t


def fixture_table(path):
    """k Int [3, 1, 3, 2], x Double [1, 2, 3, 4], s String ['a', 'bb', 'a', 'c']."""
    return make(path, {"k": (0, np.array([3, 1, 3, 2], np.int32)),
                       "x": (0.0, np.array([1.0, 2.0, 3.0, 4.0])),
                       "s": ("", ["a", "bb", "a", "c"])}, 4)


@pytest.fixture(scope="module")
def t(tmp_path_factory):
    """The fixture table, shared by the tests that only read it."""
    return fixture_table(tmp_path_factory.mktemp("taql") / "t")


@pytest.fixture
def fresh(tmp_path):
    """The fixture table, for a test that changes it."""
    return fixture_table(tmp_path / "t")


def col(result, name):
    return list(result.getcol(name))


def calc(t, expr):
    """The value of one expression, evaluated for row 0 of t."""
    return taql(f"SELECT {expr} AS v FROM $1 LIMIT 1", [t]).getcol("v")[0]


# ---------------------------------------------------------------------------
# SELECT clauses

@pytest.mark.parametrize("query, column, expect", [
    ("SELECT UNIQUE k FROM $1", "k", [3, 1, 2]),
    ("SELECT k FROM $1 ORDERBY k DESC", "k", [3, 3, 2, 1]),
    ("SELECT x FROM $1 ORDERBY k", "x", [2.0, 4.0, 1.0, 3.0]),       # ties keep table order
    ("SELECT x FROM $1 ORDERBY k DESC", "x", [1.0, 3.0, 4.0, 2.0]),  # also under DESC
    ("SELECT x FROM $1 ORDERBY s DESC, x DESC", "x", [4.0, 2.0, 3.0, 1.0]),
    ("SELECT x FROM $1 OFFSET 1 LIMIT 2", "x", [2.0, 3.0]),
    ("SELECT x FROM $1 LIMIT 2 OFFSET 1", "x", [2.0, 3.0]),
    ("SELECT x FROM $1 OFFSET 20", "x", []),
    ("SELECT x FROM $1 LIMIT 0", "x", []),
    ("SELECT UNIQUE k FROM $1 LIMIT 3", "k", [3, 1]),                # UNIQUE after LIMIT
    ("SELECT UNIQUE k, s FROM $1", "s", ["a", "bb", "c"]),
    ("SELECT x FROM $1 WHERE s = 'a' OR k < 2", "x", [1.0, 2.0, 3.0]),
    ("SELECT rowid AS r FROM $1 WHERE x >= 2 ORDERBY x DESC", "r", [3, 2, 1]),
    ("SELECT x FROM $1 WHERE s LIKE 'b%' OR s ILIKE 'C'", "x", [2.0, 4.0]),
    ("SELECT x FROM $1 WHERE s ~ '^b+$'", "x", [2.0]),
])
def test_select_clauses(t, query, column, expect):
    assert col(taql(query, [t]), column) == expect


def test_items_names_types_and_bare_columns(t):
    r = taql("SELECT k+1 AS y, x*2 FROM $1 WHERE k > 1 OFFSET 1", [t])
    assert r.colnames() == ["y", "col0"]
    y = r.getcol("y")
    assert y.dtype == np.int64 and list(y) == [4, 3]
    assert col(r, "col0") == [6.0, 8.0]
    # a bare column is copied as stored; an expression of it is not
    bare = taql("SELECT k, s, k+0, x AS z, rowid FROM $1", [t])
    assert bare.colnames() == ["k", "s", "col0", "z", "rowid"]
    types = [bare.getcoldesc(c)["valueType"] for c in bare.colnames()]
    assert types == ["int", "string", "int64", "double", "int64"]
    assert col(bare, "s") == ["a", "bb", "a", "c"] and col(bare, "rowid") == [0, 1, 2, 3]


def test_select_star_copies_columns_and_keywords(fresh):
    t = fresh
    t.putkeyword("KW", 7)
    t.flush()
    r = taql("SELECT * FROM $1 WHERE x > 1.5", [t])
    assert r.colnames() == ["k", "x", "s"] and r.nrows() == 3
    assert r.getkeywords() == {"KW": 7}
    d = r.getcoldesc("x")
    assert (d["dataManagerType"], d["dataManagerGroup"], d["comment"], d["keywords"]) == (
        "StandardStMan", "StandardStMan", "", {})
    empty = taql("SELECT k, x+1 FROM $1 WHERE x > 10", [t])
    assert empty.nrows() == 0 and empty.colnames() == ["k", "col0"]
    # No row tells the types: they are those of the column and the expression.
    assert [empty.getcoldesc(c)["valueType"] for c in ("k", "col0")] == ["int", "double"]


def test_from_path_and_subtable_keywords(tmp_path):
    main = make(tmp_path / "main", {"k": (0, np.array([5, 6], np.int32))}, 2)
    sub = make(tmp_path / "main" / "SUB", {"a": (0, np.array([1], np.int32))}, 1)
    main.putkeyword("SUB", sub)
    main.flush()
    want = {"SUB": "Table: " + sub.name()}
    for statement, given in [("SELECT k FROM $1", [main]),
                             (f"SELECT k FROM {tmp_path}/main", None),
                             (f"SELECT k FROM '{tmp_path}/main' WHERE k > 5", None)]:
        r = taql(statement, given)
        assert r.getkeywords() == want
        assert col(r, "k") == ([5, 6] if given or "WHERE" not in statement else [6])


def test_array_results_keep_their_shape(tmp_path):
    desc = tables.maketabdesc([tables.makearrcoldesc("DATA", 0.0, shape=[3, 2])])
    a = tables.table(str(tmp_path / "a"), desc, nrow=2)
    data = np.arange(12.0).reshape(2, 3, 2)
    a.putcol("DATA", data)
    a.flush()
    r = taql("SELECT DATA, DATA[4] AS e FROM $1", [a])
    assert r.getcol("DATA").shape == (2, 3, 2) and np.array_equal(r.getcol("DATA"), data)
    assert col(r, "e") == [4.0, 10.0]


# ---------------------------------------------------------------------------
# Operators

@pytest.mark.parametrize("expr, expect", [
    ("-7/2", -4), ("-7%2", -1), ("7/-2", -3), ("-7/-2", 4), ("7 % -2", 1), ("7.0/2", 3.5),
    ("-7.0%2", -1.0), ("(1 < 2) + (2 < 3)", 2), ("(1 < 2) * 3", 3), ("5.0/0", math.inf),
    ("-9223372036854775807 - 1", -9223372036854775808), ("-(-9223372036854775807)", 9223372036854775807),
    ("NOT 'abc'", False), ("rowid + 1", 1),
    ("12 LIKE '1%'", True), ("'ABC' ILIKE 'a%'", True), ("'50%' LIKE '50\\%'", True),
    ("'500' LIKE '50\\%'", False), ("'axb' LIKE 'a\\_b'", False), ("'' LIKE '_'", False),
    ("'abc' NOT LIKE 'a%'", False), ("'\u00c9T\u00c9' ILIKE '\u00e9t\u00e9'", True),
    ("'\u0130' ILIKE 'i\u0307'", True),
    ("'abc' ~ '(a|ab)c'", False), ("'abc' ~ '(ab|a)c'", True), ("'abc' !~ '('", True),
    ("'abc' ~ 'b'", True), ("'abc' ~ '^b'", False), ("'abc' ~ '^abc$'", True),
    ("'abc' ~ '[a-c]+'", True), ("'abc' ~ '[^abc]'", False), ("'abc' ~ 'x|y'", False),
    ("'a*' ~ 'a**'", True), ("'abc' ~ '(a*)*'", True), ("'' ~ ''", True),
    ("'a]b' ~ '[a\\]b]+$'", True), ("'abc' ~ 'ab\\'", False), ("'abc' ~ 'a)b'", False),
    ("3 IN (1, 2, 3)", True), ("3 IN (1.5, 3.0)", True), ("'a' IN ('A')", False),
    ("3 NOT IN (1, 2)", True), ("[SELECT k FROM $1][0]", 3), ("[SELECT k FROM $1][3]", 2),
    ("[SELECT k FROM $1][3.9]", 2),
])
def test_expressions(t, expr, expect):
    got = calc(t, expr)
    assert got == expect and type(got.item() if hasattr(got, "item") else got) is type(expect)


@pytest.mark.parametrize("text, pattern, expect", [
    ("abc", "a%", True), ("abc", "%c", True), ("abc", "___", True), ("abc", "%b%", True),
    ("abc", "____", False), ("abc", "A%", False), ("", "%", True), ("x\\", "x\\", True),
    ("\u00c9t\u00e9", "_t_", True),
])
def test_like(t, text, pattern, expect):
    assert calc(t, f"'{text}' LIKE '{pattern}'") == expect


@pytest.mark.parametrize("pattern, expect", [
    ("(" * 200 + "a" + ")" * 200, True),
    ("(" * 300 + "a" + ")" * 300, False),   # nested past 256 groups: matches nothing
    ("a?" * 1000 + "a", True),
    ("a?" * 1100 + "a", False),             # past 1024 branching nodes: matches nothing
])
def test_regex_size_bounds(t, pattern, expect):
    assert calc(t, f"'a' ~ '{pattern}'") == expect
    assert calc(t, f"'a' !~ '{pattern}'") == (not expect)


@pytest.mark.parametrize("query, message", [
    ("SELECT x > 0 OR 1/0 = 1 FROM $1", "TaQL error: division by zero"),
    ("SELECT 1 = 2 AND 1/0 = 1 FROM $1", "TaQL error: division by zero"),
    ("SELECT 5 % 0 FROM $1", "TaQL error: division by zero"),
    ("SELECT nosuch FROM $1", "TaQL error: no column or function named nosuch"),
    ("SELECT * FROM $1 ORDERBY nosuch", "TaQL error: no column or function named nosuch"),
    ("SELECT * FROM $2", "table $N references an out-of-range table (got 2)"),
    ("SELECT 'a'+1 FROM $1", "TaQL error: not numeric: 'a'"),
    ("SELECT -s FROM $1", "TaQL error: cannot negate 'a'"),
    ("SELECT 'abc' LIKE 1 FROM $1", "TaQL error: LIKE pattern must be a string, got 1"),
    ("SELECT 'abc' ~ 5 FROM $1", "TaQL error: ~ needs a regex/pattern/sqlpattern on the right, got 5"),
    ("SELECT k[0] FROM $1", "TaQL error: cannot index 3 with [0]"),
    ("SELECT [SELECT k FROM $1]['x'] FROM $1",
     "TaQL error: array index must be an integer, found 'x'"),
    ("SELECT [SELECT k FROM $1][-1] FROM $1", "TaQL error: index -1 is before the start of a sub-query result of 4 rows"),
    ("SELECT [SELECT k FROM $1][4] FROM $1", "TaQL error: index 4 is past the end of a sub-query result of 4 rows"),
    ("SELECT frob(k) FROM $1", "TaQL error: no column or function named frob"),
    ("SELECT * FROM $1 foo", 'TaQL parse error: trailing tokens after query: foo'),
    ("", "TaQL parse error: empty query"),
    ("SELECT * FROM /nonexistent/dir/xyz", "TaQL error: cannot open table /nonexistent/dir/xyz: "),
])
def test_errors(t, query, message):
    with pytest.raises(RuntimeError) as info:
        taql(query, [t])
    assert str(info.value).startswith(message)
    assert message.endswith(": ") or str(info.value) == message


def test_failing_where_fails_the_statement(t):
    # A name the table lacks is a mistake of the statement, not of a row: it
    # fails before any row is read, also when no row would be selected.
    for statement in ["SELECT * FROM $1 WHERE nosuch > 1", "SELECT nosuch FROM $1 WHERE k > 5"]:
        with pytest.raises(RuntimeError) as info:
            taql(statement, [t])
        assert str(info.value) == "TaQL error: no column or function named nosuch"
    # A failure that depends on a row's values fails the statement too, naming
    # the row, where leaving the row out would answer a question not asked.
    with pytest.raises(RuntimeError) as info:
        taql("SELECT x FROM $1 WHERE 2/(k-1) > 0", [t])
    assert str(info.value) == "TaQL error: WHERE: row 1: division by zero"


def test_in_and_equality_test_membership(t):
    # a list or a sub-query result holds its members; it is not equal to every number
    assert col(taql("SELECT x FROM $1 WHERE k IN ([SELECT k FROM $1 WHERE x > 2.5])", [t]), "x") == [
        1.0, 3.0, 4.0]
    assert col(taql("SELECT x FROM $1 WHERE k = [SELECT k FROM $1 WHERE s = 'c']", [t]), "x") == [4.0]
    assert col(taql("SELECT x FROM $1 WHERE k != [SELECT k FROM $1 WHERE s = 'c']", [t]), "x") == [
        1.0, 2.0, 3.0]
    assert calc(t, "7 IN ([SELECT k FROM $1])") is np.False_


@pytest.mark.parametrize("where, expect", [
    ("x = 1.0", [1.0]), ("x + 0 = 1.0", [1.0]), ("x IN (1.0, 2.5)", [1.0]),
    ("x != 1.0", [math.nan, 3.0]), ("x <= 1.0", [1.0]), ("x + 0 >= 3", [3.0]),
    ("x > 1.0", [3.0]), ("-(-x) <= 1.0", [1.0]), ("x NOT IN (1.0)", [math.nan, 3.0]),
])
def test_nan_equals_no_number(tmp_path, where, expect):
    # ordered comparisons with a NaN are false, as in IEEE; only != holds
    n = make(tmp_path / "n", {"x": (0.0, np.array([1.0, math.nan, 3.0]))}, 3)
    got = col(taql(f"SELECT x FROM $1 WHERE {where}", [n]), "x")
    assert np.array_equal(got, expect, equal_nan=True)


def test_orderby_nan_and_mixed_kinds(t, tmp_path):
    # Strings sort before numbers.
    r = taql("SELECT k, x FROM $1 ORDERBY ARRAY(0, [SELECT s FROM $1][0], [SELECT s FROM $1][1], "
             "[SELECT s FROM $1][2])[rowid]", [t])
    assert col(r, "x") == [2.0, 4.0, 3.0, 1.0]
    rng = np.random.default_rng(5)
    values = rng.permutation(300).astype(float)
    values[rng.choice(300, 40, replace=False)] = math.nan
    n = make(tmp_path / "n", {"x": (0.0, values), "i": (0, np.arange(300, dtype=np.int32))}, 300)
    for key in ["x", "x + 0", "x DESC, i"]:
        got = taql(f"SELECT i, x FROM $1 ORDERBY {key}", [n])
        assert sorted(got.getcol("i")) == list(range(300))  # a permutation, nothing lost
    finite = taql("SELECT i, x FROM $1 WHERE x = x ORDERBY x DESC", [n])
    assert list(finite.getcol("x")) == sorted(values[~np.isnan(values)], reverse=True)


# ---------------------------------------------------------------------------
# Entry points

def test_result_handle(t):
    r = taql("SELECT * FROM $1 WHERE x > 1.5", [t])
    name = r.name()
    assert os.path.dirname(name) == os.path.abspath(tempfile.gettempdir())
    assert os.path.basename(name).startswith(f"quorvel-taql-{os.getpid()}-")
    assert stat.S_IMODE(os.stat(name).st_mode) == 0o700
    assert r.iswritable() is True
    assert r.lockoptions() == {"option": "nolock", "interval": 5, "maxwait": 0}
    r.putcell("x", 0, 9.5)  # a result is an ordinary writable table
    r.flush()
    assert col(tables.table(name, readonly=True), "x") == [9.5, 3.0, 4.0]
    del r
    gc.collect()
    assert not os.path.exists(name)


@pytest.mark.parametrize("method, arg, statement", [
    ("sort", "x DESC", "SELECT * FROM $1 ORDERBY x DESC"),
    ("sort", "k, x DESC", "SELECT * FROM $1 ORDERBY k, x DESC"),
    ("query", "x > 1.5", "SELECT * FROM $1 WHERE x > 1.5"),
    ("select", "k > 1", "SELECT * FROM $1 WHERE k > 1"),
    ("select_run", "SELECT s FROM $1 WHERE k = 3", "SELECT s FROM $1 WHERE k = 3"),
    ("taql", "SELECT x FROM $1 ORDERBY s", "SELECT x FROM $1 ORDERBY s"),
])
def test_methods_agree_with_taql(t, method, arg, statement):
    got = getattr(t, method)(arg)
    want = taql(statement, [t])
    assert got.colnames() == want.colnames()
    for c in want.colnames():
        assert col(got, c) == col(want, c)


@pytest.mark.parametrize("method, signature", [
    ("taql", "($self, query)"), ("query", "($self, query, _options=None)"),
    ("select", "($self, query, _sort=False, _only_unnamed=False)"),
    ("sort", "($self, column, _addtoprefix=False)"), ("select_run", "($self, sql)"),
])
def test_method_signatures(t, method, signature):
    assert getattr(type(t), method).__text_signature__ == signature


def test_module_functions_registered():
    assert tables.__all__[2:4] == ["taql", "_cleanup_scratch"]
    assert taql.__module__ == "quorvel.tables"
    assert str(inspect.signature(taql)) == "(query, tables=None, style='Python', _readonly=None)"
    assert tables._cleanup_scratch.__module__ == "tables"


def test_cleanup_scratch(t):
    gc.collect()
    tables._cleanup_scratch()  # results other tests left to the collector
    a = taql("SELECT k FROM $1", [t])
    b = t.sort("k")
    names = [a.name(), b.name()]
    assert tables._cleanup_scratch() == 2
    assert not any(os.path.exists(n) for n in names)
    assert tables._cleanup_scratch() == 0


def test_pending_writes_are_seen(fresh):
    t = fresh
    w = tables.table(t.name())
    w.putcell("k", 0, 10)  # buffered, not flushed
    assert col(taql("SELECT k FROM $1", [w]), "k") == [10, 1, 3, 2]
    w.putcell("k", 1, 20)
    assert col(w.query("k > 5"), "k") == [10, 20]
    w.putcell("k", 2, 30)
    with pytest.raises(ValueError, match="^taql: expected table objects$"):
        taql("SELECT k FROM $1", [w, 5])
    assert col(tables.table(t.name(), readonly=True), "k") == [10, 20, 30, 2]  # flushed first


@pytest.mark.parametrize("kwargs, exc, message", [
    ({"tables": ()}, TypeError, "argument 'tables': expected list, got tuple"),
    ({"style": None}, TypeError, "argument 'style': expected str, got NoneType"),
    ({"_readonly": 1}, TypeError, "argument '_readonly': expected bool, got int"),
    ({"query": 5}, TypeError, "argument 'query': expected str, got int"),
])
def test_taql_argument_refusals(t, kwargs, exc, message):
    args = {"query": "SELECT * FROM $1", "tables": [t], **kwargs}
    with pytest.raises(exc) as info:
        taql(**args)
    assert str(info.value) == message


def test_statement_without_tables():
    with pytest.raises(RuntimeError, match=r"^table \$N references an out-of-range table \(got 1\)$"):
        taql("SELECT * FROM $1", None, "Python", True)


def test_stale_scratch_sweep(tmp_path, t):
    """A fresh process removes only its dead peers' directories, young or old."""
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    dead = 4_000_000
    while os.path.exists(f"/proc/{dead}"):
        dead += 1
    old = time.time() - 86401 - 60
    entries = {
        f"quorvel-taql-{dead}-1": (old, False),          # dead and old: removed
        f"quorvel-taql-{dead}-2": (time.time() - 60, False),  # a minute old: its process is gone all the same
        f"quorvel-taql-99999999999-3": (old, True),      # pid past 32 bits
        f"quorvel-taql-{os.getppid()}-4": (old, True),   # a living process
        f"quorvel-taql-{dead}-5-x": (old, True),         # not our exact name
        f"quorvel-taql-{dead}": (old, True),
    }
    for name, (mtime, _) in entries.items():
        (scratch / name).mkdir()
        (scratch / name / "f").write_text("x")
        os.utime(scratch / name, (mtime, mtime))
    target = tmp_path / "target"
    target.mkdir()
    (target / "keep").write_text("x")
    link = scratch / f"quorvel-taql-{dead}-6"
    link.symlink_to(target)
    os.utime(link, (old, old), follow_symlinks=False)
    code = ("import quorvel, sys; t = quorvel.tables.table(sys.argv[1], readonly=True);"
            "r = quorvel.tables.taql('SELECT k FROM $1', [t]); print(r.name())")
    env = dict(os.environ, TMPDIR=str(scratch))
    out = subprocess.run([sys.executable, "-c", code, t.name()], env=env, capture_output=True,
                         text=True, timeout=60, check=True)
    assert out.stdout.startswith(str(scratch) + "/quorvel-taql-")
    assert not os.path.exists(out.stdout.strip())  # removed at exit
    for name, (_, stays) in entries.items():
        assert (scratch / name).exists() == stays, name
    assert link.is_symlink() and (target / "keep").exists()
