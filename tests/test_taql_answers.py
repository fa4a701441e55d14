"""TaQL answers or says why: a condition that is an array, an index that names
no element, SIGN of a NaN, a text compared with a number and a literal past
its type's range fail the statement instead of answering something
plausible; the truth aggregates count the elements of array cells (checked
against NumPy); a result column takes the one type that holds every row's
value, in returned tables and through SELECT ... INTO."""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorvel
from test_taql import make

tables = quorvel.tables
taql = tables.taql

NROW = 8


@pytest.fixture(scope="module")
def flags(tmp_path_factory):
    """k Int; x Double; s String; F Bool [3], all False; ax Double [2]."""
    desc = tables.maketabdesc([
        tables.makescacoldesc("k", 0), tables.makescacoldesc("x", 0.0), tables.makescacoldesc("s", ""),
        tables.makearrcoldesc("F", False, shape=[3]), tables.makearrcoldesc("ax", 0.0, shape=[2]),
    ])
    t = tables.table(str(tmp_path_factory.mktemp("answers") / "t"), desc, nrow=NROW)
    t.putcol("k", np.arange(NROW, dtype=np.int32))
    t.putcol("x", np.linspace(-1.0, 2.5, NROW))
    t.putcol("s", [f"s{r}" for r in range(NROW)])
    t.putcol("F", np.zeros((NROW, 3), bool))
    t.putcol("ax", np.arange(2.0 * NROW).reshape(NROW, 2))
    t.flush()
    return t


def contents(path):
    t = tables.table(str(path), readonly=True)
    cols = {c: t.getcol(c) for c in t.colnames()}
    return t.nrows(), {c: v.tolist() if hasattr(v, "tolist") else v for c, v in cols.items()}


def fails(statement, t, message):
    with pytest.raises(RuntimeError) as info:
        taql(statement, [t])
    assert str(info.value) == message, statement


ALL_FALSE = "[false, false, false]"
REDUCE = "reduce it with ANY() or ALL()"


# ---------------------------------------------------------------------------
# Arrays as conditions

@pytest.mark.parametrize("statement, message", [
    ("SELECT k FROM $1 WHERE F", f"WHERE: row 0: the condition takes one truth value, not an array"),
    ("SELECT k FROM $1 WHERE NOT F", "WHERE: row 0: NOT takes one truth value, not an array"),
    ("SELECT k FROM $1 WHERE k > 3 AND F", "WHERE: row 0: AND takes one truth value, not an array"),
    ("SELECT k FROM $1 WHERE F OR k > 3", "WHERE: row 0: OR takes one truth value, not an array"),
    ("SELECT iif(F, 1, 0) FROM $1", "the condition of IIF takes one truth value, not an array"),
    ("SELECT k FROM $1 WHERE iif(ax, TRUE, FALSE)", "WHERE: row 0: the condition of IIF takes one truth value, "
                                                    "not an array"),
    ("COUNT FROM $1 WHERE F", "WHERE: row 0: the condition takes one truth value, not an array"),
    ("UPDATE $1 SET x = 0 WHERE F", "WHERE: row 0: the condition takes one truth value, not an array"),
    ("DELETE FROM $1 WHERE ax", "WHERE: row 0: the condition takes one truth value, not an array"),
    ("SELECT k FROM $1 GROUPBY k HAVING gaggr(x)", "HAVING: the group of row 0: the condition takes one truth "
                                                   "value, not an array"),
    ("SELECT k FROM $1 WHERE [SELECT k FROM $1]", "WHERE: row 0: the condition takes one truth value, not a "
                                                  "sub-query result"),
])
def test_array_conditions_fail_naming_any_and_all(flags, tmp_path, statement, message):
    before = contents(flags.name())
    with pytest.raises(RuntimeError) as info:
        taql(statement, [flags])
    text = str(info.value)
    assert text.startswith(f"TaQL error: {message}"), text
    assert text.endswith(REDUCE), text
    assert contents(flags.name()) == before


@pytest.mark.parametrize("condition, mask", [
    ("ANY(F)", lambda f, ax: f.any(axis=1)),
    ("NOT ALL(F)", lambda f, ax: ~f.all(axis=1)),
    ("NTRUE(F) == 0 AND NFALSE(F) == 3", lambda f, ax: np.ones(len(f), bool)),
    ("ANY(ax) AND NOT ALL(ax)", lambda f, ax: ax.any(axis=1) & ~ax.all(axis=1)),
    ("ax[0] > 5", lambda f, ax: ax[:, 0] > 5),
    ("ax[-1] >= 7", lambda f, ax: ax[:, -1] >= 7),
])
def test_reduced_arrays_are_conditions(flags, condition, mask):
    f = flags.getcol("F")
    ax = flags.getcol("ax")
    got = taql(f"SELECT k FROM $1 WHERE {condition}", [flags]).getcol("k")
    assert got.tolist() == np.flatnonzero(mask(f, ax)).tolist()
    assert taql(f"COUNT FROM $1 WHERE {condition}", [flags]).getcol("count")[0] == mask(f, ax).sum()


# ---------------------------------------------------------------------------
# Group truth aggregates over array cells, against NumPy

@pytest.mark.parametrize("valuetype, make", [
    ("boolean", lambda rng, shape: rng.random(shape) < 0.3),
    ("int", lambda rng, shape: rng.integers(-1, 2, shape).astype(np.int32)),
    ("double", lambda rng, shape: rng.choice([0.0, -0.0, 1.5, np.nan], shape)),
    ("dcomplex", lambda rng, shape: rng.choice([0j, 1j, 2 + 0j, 0j], shape)),
])
@pytest.mark.parametrize("cell", [[3], [2, 2], []])
def test_group_truth_aggregates_count_elements(tmp_path, valuetype, make, cell):
    rng = np.random.default_rng(62)
    nrow = 40
    shape = [nrow] + cell
    values = make(rng, shape)
    if cell:
        values[:5] = np.zeros(shape[1:], values.dtype)  # a group of zeros only, where GALL must say False
    groups = np.repeat(np.arange(8, dtype=np.int32), 5)
    column = tables.makearrcoldesc("A", values.flat[0], shape=cell, valuetype=valuetype) if cell else \
        tables.makescacoldesc("A", values.flat[0], valuetype=valuetype)
    t = tables.table(str(tmp_path / "g"), tables.maketabdesc([tables.makescacoldesc("g", 0), column]), nrow=nrow)
    t.putcol("g", groups)
    t.putcol("A", values)
    t.flush()
    r = taql("SELECT g, gany(A) AS a, gall(A) AS l, gntrue(A) AS n, gnfalse(A) AS f FROM $1 GROUPBY g", [t])
    truth = values != 0
    for pos, g in enumerate(r.getcol("g")):
        cells = truth[groups == g]
        assert r.getcol("a")[pos] == np.any(cells), (g, cells)
        assert r.getcol("l")[pos] == np.all(cells), (g, cells)
        assert r.getcol("n")[pos] == np.count_nonzero(cells), (g, cells)
        assert r.getcol("f")[pos] == cells.size - np.count_nonzero(cells), (g, cells)
    # One cell's ANY, ALL and NTRUE agree with the same counts.
    per_row = taql("SELECT ANY(A) AS a, ALL(A) AS l, NTRUE(A) AS n FROM $1", [t]) if cell else None
    if per_row is not None:
        flat = truth.reshape(nrow, -1)
        assert per_row.getcol("a").tolist() == flat.any(axis=1).tolist()
        assert per_row.getcol("l").tolist() == flat.all(axis=1).tolist()
        assert per_row.getcol("n").tolist() == np.count_nonzero(flat, axis=1).tolist()


# ---------------------------------------------------------------------------
# Indexes, SIGN, comparisons of texts with numbers

@pytest.mark.parametrize("expr, message", [
    ("ax[2]", "index 2 is past the end of an array of shape [2]"),
    ("ax[5]", "index 5 is past the end of an array of shape [2]"),
    ("ax[-3]", "index -3 is before the start of an array of shape [2]"),
    ("ax[0.0/0]", "index NaN is no position in an array of shape [2]"),
    ("ax[1.0/0]", "index 9223372036854775807 is past the end of an array of shape [2]"),
    ("F[3]", "index 3 is past the end of an array of shape [3]"),
    ("ARRAY()[0]", "index 0 is past the end of an array of shape [0]"),
    ("ARRAY(1, 2, 3)[-4]", "index -4 is before the start of an array of shape [3]"),
    ("[SELECT k FROM $1][8]", "index 8 is past the end of a sub-query result of 8 rows"),
    ("[SELECT k FROM $1][-1]", "index -1 is before the start of a sub-query result of 8 rows"),
    ("SIGN(0.0/0)", "SIGN of NaN: a NaN has no sign, and SIGN gives an integer"),
    ("SIGN(x / 0 * 0)", "SIGN of NaN: a NaN has no sign, and SIGN gives an integer"),
    ("'a' < 1", "cannot compare a text with an integer: "),
    ("1 >= 'a'", "cannot compare an integer with a text: "),
    ("k == 'x'", "cannot compare an integer with a text: "),
    ("s != 0.5", "cannot compare a text with a real: "),
    ("s IN (1, 2)", "cannot compare a text with an integer: "),
    ("k IN ('0', '1')", "cannot compare an integer with a text: "),
    ("(1 = 1) = 'true'", "cannot compare a boolean with a text: "),
])
def test_values_with_no_answer_fail(flags, tmp_path, expr, message):
    for statement, prefix in [(f"SELECT {expr} FROM $1", ""), (f"CALC {expr} FROM $1", ""),
                              (f"SELECT k FROM $1 WHERE ({expr}) == 0", "WHERE: row 0: "),
                              (f"UPDATE $1 SET x = {expr}", "UPDATE: column x: row 0: ")]:
        before = contents(flags.name())
        with pytest.raises(RuntimeError) as info:
            taql(statement, [flags])
        assert str(info.value).startswith(f"TaQL error: {prefix}{message}"), (statement, str(info.value))
        assert message.endswith(": ") or str(info.value) == f"TaQL error: {prefix}{message}"
        assert contents(flags.name()) == before


@pytest.mark.parametrize("expr, want", [
    ("ax[1]", [2 * r + 1.0 for r in range(NROW)]), ("ax[-2]", [2.0 * r for r in range(NROW)]),
    ("ax[1.9]", [2 * r + 1.0 for r in range(NROW)]), ("SIGN(x)", np.sign(np.linspace(-1.0, 2.5, NROW)).tolist()),
    ("SIGN(-0.0)", [0] * NROW), ("s < 's3'", [r < 3 for r in range(NROW)]), ("k IN (1, 2.0)", [r in (1, 2) for r
                                                                                             in range(NROW)]),
])
def test_values_with_answers(flags, expr, want):
    assert taql(f"SELECT {expr} AS v FROM $1", [flags]).getcol("v").tolist() == want


# ---------------------------------------------------------------------------
# Literals past their type's range

@pytest.mark.parametrize("literal, ok", [
    ("9223372036854775807", True), ("9223372036854775808", False), ("18446744073709551616", False),
    ("1.7976931348623157e308", True), ("1.8e308", False), ("1e400", False), ("1e-400", True),
    ("4.9e-324", True), ("123456789012345678901234567890.5", True),
])
def test_literal_ranges(flags, literal, ok):
    statements = [f"CALC {literal} FROM $1", f"UPDATE $1 SET x = {literal} WHERE FALSE",
                  f"ALTER TABLE $1 SET lit = {literal}"]
    for statement in statements:
        if ok:
            taql(statement, [flags])
            continue
        before = tables.table(flags.name(), readonly=True).getkeywords()
        fails(statement, flags, f"TaQL parse error: invalid number {literal}")
        assert tables.table(flags.name(), readonly=True).getkeywords() == before
    if ok:
        assert taql(f"CALC {literal} FROM $1", [flags]).getcol("col0")[0] == float(literal)


# ---------------------------------------------------------------------------
# Result column types

TYPED = [
    # (item, the values NumPy would hold, the column type)
    ("iif(k == 0, 1, 1.5)", [1.0] + [1.5] * (NROW - 1), "double"),
    ("iif(k == 0, 1.5, 2)", [1.5] + [2.0] * (NROW - 1), "double"),
    ("iif(k < 4, k, x)", [0.0, 1.0, 2.0, 3.0] + np.linspace(-1.0, 2.5, NROW)[4:].tolist(), "double"),
    ("iif(k == 0, k = 0, 7)", [1] + [7] * (NROW - 1), "int64"),
    ("iif(k == 0, 9007199254740993, 2)", [9007199254740993] + [2] * (NROW - 1), "int64"),
    ("iif(k == 0, array(1, 2), array(1.5, 2.5))", [[1.0, 2.0]] + [[1.5, 2.5]] * (NROW - 1), "double"),
    ("iif(k < 2, array(1.5, 2.5), array(3, 4))", [[1.5, 2.5]] * 2 + [[3.0, 4.0]] * (NROW - 2), "double"),
    ("iif(k == 0, array(1, 2), array(k, 2 * k))", [[1, 2]] + [[r, 2 * r] for r in range(1, NROW)], "int64"),
    ("iif(k == 0, array(TRUE = 1, FALSE = 1), array(0.5, 1))", [[1.0, 0.0]] + [[0.5, 1.0]] * (NROW - 1),
     "double"),
]


@pytest.mark.parametrize("item, want, kind", TYPED)
def test_result_column_holds_every_row(flags, tmp_path, item, want, kind):
    got = taql(f"SELECT {item} AS v FROM $1", [flags])
    into = tmp_path / "into"
    taql(f"SELECT {item} AS v INTO '{into}' FROM $1", [flags])
    made = tables.table(str(into), readonly=True)
    for r in (got, made):
        values = r.getcol("v") if not isinstance(want[0], list) else r.getcol("v").tolist()
        assert np.asarray(values).tolist() == want
        assert r.getcoldesc("v")["valueType"] == kind


@pytest.mark.parametrize("item, kinds", [
    ("iif(k == 0, 1, 'a')", "an integer (row 0) and a text (row 1)"),
    ("iif(k < 3, 'a', 2.5)", "a text (row 0) and a real (row 3)"),
    ("iif(k == 0, array(1, 2), 3)", "an array of integers (row 0) and an integer (row 1)"),
    ("iif(k == 0, array('a'), array(1.5))", "an array of texts (row 0) and an array of reals (row 1)"),
    ("iif(k == 0, k = 0, 'no')", "a boolean (row 0) and a text (row 1)"),
])
def test_result_column_refuses_what_no_type_holds(flags, tmp_path, item, kinds):
    message = f"column v: no one column type holds {kinds}"
    fails(f"SELECT {item} AS v FROM $1", flags, f"TaQL error: {message}")
    into = tmp_path / "into"
    with pytest.raises(RuntimeError) as info:
        taql(f"SELECT {item} AS v INTO '{into}' FROM $1", [flags])
    assert message in str(info.value)
    assert not into.exists()


# ---------------------------------------------------------------------------
# Messages in TaQL's own writing: each shows the user's text

AGGREGATE = "() is a group aggregate: it takes the rows of a group, which only the items, HAVING and ORDERBY " \
            "of a query with GROUPBY have"


@pytest.mark.parametrize("statement, message", [
    ("SELECT k FROM $1 WHERE k BETWEEN 4900000000.0 AND 5",
     "TaQL parse error: trailing tokens after query: BETWEEN 4900000000.0 AND 5"),
    ("SELECT * FROM $1 WHERE k = * 2", "TaQL parse error: unexpected token in expression: *"),
    ("SELECT F[k FROM $1", "TaQL parse error: expected `]`, found FROM"),
    ("SELECT F[k", "TaQL parse error: expected `]`, found the end of the statement"),
    ("SELECT k FROM $1 WHERE s = 'it''s' 'x'", "TaQL parse error: trailing tokens after query: 'x'"),
    ("SELECT amplitude(F) FROM $1", "TaQL error: AMPLITUDE on non-complex array: [false, false, false]"),
    ("SELECT ax = ax FROM $1", "TaQL error: cannot compare an array with an array: [0.0, 1.0] = [0.0, 1.0]"),
    ("SELECT s + 1 FROM $1", "TaQL error: not numeric: 's0'"),
    ("SELECT sqrt(s) FROM $1", "TaQL error: SQRT on non-number 's0'"),
    ("SELECT gsum(x * 2) FROM $1 GROUPBY k", "TaQL error: GSUM expects a column name, got x * 2"),
    ("SELECT gsum(-(x + 1) * mean(ax)) FROM $1 GROUPBY k",
     "TaQL error: GSUM expects a column name, got -(x + 1) * mean(ax)"),
    ("SELECT nosuch FROM $1", "TaQL error: no column or function named nosuch"),
    ("SELECT F FROM $1 WHERE Nosuch(k) > 1", "TaQL error: no column or function named Nosuch"),
    ("SELECT gcount() FROM $1", f"TaQL error: gcount{AGGREGATE}"),
    ("SELECT k FROM $1 WHERE GSUM(x) > 1 GROUPBY k", f"TaQL error: GSUM{AGGREGATE}"),
    ("CALC 0x10 FROM $1", "TaQL parse error: CALC cannot read x10 after 0: expected , or FROM <table>"),
    ("CALC 7 DIV 2 FROM $1", "TaQL parse error: CALC cannot read DIV after 7: expected , or FROM <table>"),
    ("CALC 10^2 FROM $1", "TaQL parse error: CALC cannot read ^ after 10: expected , or FROM <table>"),
    ("CALC 1, k + 1 'a' FROM $1", "TaQL parse error: CALC cannot read 'a' after k + 1: expected , or FROM <table>"),
    ("CALC 1 + 2", "TaQL error: CALC requires FROM <table> to evaluate in a row context"),
    ("SELECT k FROM $1 WHERE ax[0.5 * k - 3]", "TaQL error: WHERE: row 0: index -3 is before the start of an "
                                               "array of shape [2]"),
    ("SELECT -PATTERN('a*') FROM $1", "TaQL error: cannot negate PATTERN('a*')"),
    ("SELECT -ARRAY(" + ", ".join(["1.5"] * 100) + ") FROM $1",
     "TaQL error: cannot negate [" + "1.5, " * 12 + "...] (100 elements)"),
    ("SELECT '" + "y" * 100 + "' + 1 FROM $1", "TaQL error: not numeric: '" + "y" * 40 + "...'"),
])
def test_messages_show_the_users_text(flags, statement, message):
    fails(statement, flags, message)


# ---------------------------------------------------------------------------
# Grouping after a WHERE reads the kept rows alone

GROUP_CHILD = textwrap.dedent(r"""
    import json, sys, time
    import numpy as np
    import quorvel
    tables = quorvel.tables
    step, path, rows = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if step == "make":
        desc = tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makescacoldesc("s", ""),
                                   tables.makearrcoldesc("A", 0.0, ndim=1)])
        t = tables.table(path, desc, nrow=rows)
        t.putcol("k", np.arange(rows, dtype=np.int32))
        t.putcol("s", ["t" * 200 + str(r) for r in range(rows)])
        t.putvarcol("A", {f"r{r + 1}": np.full(1 + r % 3, float(r)) for r in range(rows)})
        t.close()
        sys.exit(0)
    def status(field):
        for line in open("/proc/self/status"):
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    t = tables.table(path, readonly=True)
    before = status("VmRSS:")
    start = time.perf_counter()
    r = tables.taql(sys.argv[4], [t])
    seconds = time.perf_counter() - start
    def plain(v):
        if isinstance(v, dict):  # a String array cell
            return list(v["array"])
        return v.tolist() if hasattr(v, "tolist") else v
    values = {c: [plain(r.getcell(c, row)) for row in range(r.nrows())] for c in r.colnames()}
    print(json.dumps({"growth": status("VmHWM:") - before, "seconds": seconds, "values": values}))
""")


def run_child(*args):
    done = subprocess.run([sys.executable, "-c", GROUP_CHILD, *map(str, args)], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout) if done.stdout.strip() else None


def test_grouping_after_where_reads_the_kept_rows_alone(tmp_path):
    rows = 250_000  # a String column of about 50 MB, its values many times that
    path = tmp_path / "texts"
    run_child("make", path, rows)
    plain = run_child("query", path, rows, "SELECT s FROM $1 WHERE k < 40")
    for query, name, want in [
        ("SELECT k % 4 AS q, gaggr(s) AS g FROM $1 WHERE k < 40 GROUPBY k % 4", "g",
         [["t" * 200 + str(r) for r in range(q, 40, 4)] for q in range(4)]),
        ("SELECT gfirst(s) AS f FROM $1 WHERE k >= 100 AND k < 110 GROUPBY k % 2", "f",
         ["t" * 200 + "100", "t" * 200 + "101"]),
        ("SELECT gsum(A) AS a FROM $1 WHERE k < 9 GROUPBY k % 3 HAVING gcount() > 0", "a",
         [float(sum(r * (1 + r % 3) for r in range(q, 9, 3))) for q in range(3)]),
    ]:
        got = run_child("query", path, rows, query)
        assert got["values"][name] == want, query
        # The plain SELECT of the same rows is the measure: the column is
        # not read whole (that alone would be some 50 MB, and seconds).
        assert got["growth"] < plain["growth"] + 16 * 2**20, (query, got["growth"], plain["growth"])
        assert got["seconds"] < 20 * plain["seconds"] + 0.25, (query, got["seconds"], plain["seconds"])


# ---------------------------------------------------------------------------
# Texts in messages: every text shows as itself

def literal(text):
    """A text as TaQL writes it in messages: between single quotes, a quote
    doubled, a backslash doubled, control characters escaped."""
    named = {"\t": "\\t", "\n": "\\n", "\r": "\\r", "\0": "\\0"}
    out = ""
    for ch in text:
        if ch == "'":
            out += "''"
        elif ch == "\\":
            out += "\\\\"
        elif ch in named:
            out += named[ch]
        elif ord(ch) < 0x20 or ord(ch) == 0x7F:
            out += "\\u{%x}" % ord(ch)
        else:
            out += ch
    return f"'{out}'"


TEXTS = ["x\ty", "x\\ty", "\\", "\\\\", "a'b", "a\\'b", "l\n\\n", "\x01\\u{1}", "\u00e9\\\u00e9", ""]


def test_texts_in_messages_show_backslashes_and_controls_apart(tmp_path):
    t = make(tmp_path / "texts", {"s": ("", TEXTS)}, len(TEXTS))
    shown = []
    for row, text in enumerate(TEXTS):
        with pytest.raises(RuntimeError) as info:
            taql(f"SELECT s < 1 FROM $1 WHERE rowid() == {row}", [t])
        want = f"TaQL error: cannot compare a text with an integer: {literal(text)} < 1"
        assert str(info.value) == want
        shown.append(str(info.value))
    assert len(set(shown)) == len(TEXTS)  # no two texts show alike
