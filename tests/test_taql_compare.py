"""TaQL comparison operators (=, ==, !=, <>, <, <=, >, >=) and IN: Bool, Int
and Float compare as numbers (a Bool as 0 or 1, an Int with a Float exactly,
a NaN as in IEEE), texts by bytes with texts only, and kinds with no order
between them (a text and a number among them) fail the statement before any
row is changed.  The
answers are checked against Python's own comparisons (exact between int and
float, IEEE for NaN) and NumPy masks, on the whole-column WHERE path, the
row-by-row path (`-(-x)` keeps a condition off the whole-column path) and
CALC."""
import itertools
import math
import operator

import numpy as np
import pytest

import quorvel
from test_taql import make

tables = quorvel.tables
taql = tables.taql

BIG = 2**53  # past it, doubles no longer hold every integer

OPS = {"=": operator.eq, "==": operator.eq, "!=": operator.ne, "<>": operator.ne,
       "<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge}


class Pattern:
    """A pattern value (PATTERN('a*')) in the Python model."""


def reference(a, b, op):
    """The answer of `a op b`, or None when the two kinds have no order."""
    numbers = (bool, int, float)
    if (isinstance(a, numbers) and isinstance(b, numbers)) or (isinstance(a, str) and isinstance(b, str)):
        return OPS[op](a, b)  # Python: exact int/float, IEEE NaN, texts by code point (= UTF-8 bytes)
    return None  # a text with a number, as Python 3 refuses 'a' < 1


def kind_phrase(v):
    if isinstance(v, bool):
        return "a boolean"
    if isinstance(v, int):
        return "an integer"
    if isinstance(v, float):
        return "a real"
    if isinstance(v, list):
        return "an array"
    if isinstance(v, str):
        return "a text"
    return "a pattern"


ROWS = 8
# One column per kind; row 0 is what CALC sees.
VALUES = {
    "b": [True, False, True, False, True, False, False, True],
    "i": [0, 1, 2, -1, 1, 0, 3, 2],
    "l": [BIG + 1, BIG, -(BIG + 1), 5, 1, 0, 2**62, -2**63],
    "d": [float(BIG), math.nan, float(BIG + 2), 1.0, 0.0, math.nan, 0.5, -math.inf],
    "s": ["a", "b", "", "abc", "B", "\u00e9", "ab", "a"],
    "arr": [[float(r), r + 0.5] for r in range(ROWS)],
}


@pytest.fixture(scope="module")
def kinds(tmp_path_factory):
    desc = tables.maketabdesc([
        tables.makescacoldesc("b", True),
        tables.makescacoldesc("i", 0),
        tables.makescacoldesc("l", 0, valuetype="int64"),
        tables.makescacoldesc("d", 0.0),
        tables.makescacoldesc("s", ""),
        tables.makearrcoldesc("arr", 0.0, shape=[2]),
    ])
    t = tables.table(str(tmp_path_factory.mktemp("cmp") / "kinds"), desc, nrow=ROWS)
    t.putcol("b", np.array(VALUES["b"]))
    t.putcol("i", np.array(VALUES["i"], np.int32))
    t.putcol("l", np.array(VALUES["l"], np.int64))
    t.putcol("d", np.array(VALUES["d"]))
    t.putcol("s", VALUES["s"])
    t.putcol("arr", np.array(VALUES["arr"]))
    t.flush()
    return t


def constant(v):
    return [v] * ROWS


# Left operands: the columns, and two forms that take the row-by-row path.
LEFT = {"b": VALUES["b"], "i": VALUES["i"], "l": VALUES["l"], "d": VALUES["d"], "s": VALUES["s"],
        "arr": VALUES["arr"], "-(-i)": VALUES["i"], "-(-d)": VALUES["d"]}
# Right operands: the columns and literals of every kind.  TRUE is the
# integer 1; a comparison gives a Bool.
RIGHT = dict(LEFT, **{
    "TRUE": constant(1), "(1 = 1)": constant(True), "(1 = 2)": constant(False), "0": constant(0),
    "0.5": constant(0.5), "9007199254740993": constant(BIG + 1), "9007199254740992.0": constant(float(BIG)),
    "(0.0/0)": constant(math.nan), "(1.0/0)": constant(math.inf), "'a'": constant("a"),
    "PATTERN('a*')": constant(Pattern()), "ARRAY(1, 2)": constant([1, 2]),
})


@pytest.mark.parametrize("op", list(OPS))
@pytest.mark.parametrize("left", list(LEFT))
def test_comparison_table(kinds, left, op):
    for right, right_values in RIGHT.items():
        want = [reference(a, b, op) for a, b in zip(LEFT[left], right_values)]
        statement = f"SELECT rowid AS r FROM $1 WHERE {left} {op} {right}"
        calc = f"CALC {left} {op} {right} FROM $1"
        if want[0] is None:
            assert all(w is None for w in want)
            phrase = f"cannot compare {kind_phrase(LEFT[left][0])} with {kind_phrase(right_values[0])}: "
            # A failing condition names the row it failed in.
            for text, prefix in ((statement, "TaQL error: WHERE: row 0: " + phrase), (calc, "TaQL error: " + phrase)):
                with pytest.raises(RuntimeError) as info:
                    taql(text, [kinds])
                assert str(info.value).startswith(prefix), text
            continue
        got = list(taql(statement, [kinds]).getcol("r"))
        assert got == [row for row in range(ROWS) if want[row]], statement
        assert taql(calc, [kinds]).getcol("col0")[0] == want[0], calc


@pytest.mark.parametrize("a, b", [
    (BIG + 1, float(BIG)), (BIG, float(BIG)), (-(BIG + 1), -float(BIG)), (BIG + 1, float(BIG + 2)),
    (2**63 - 1, 2.0**63), (-2**63, -2.0**63), (-2**63 + 1, -2.0**63), (2**62 + 1, 2.0**62),
    (3, 2.5), (-3, -2.5), (-2, -2.5), (7, math.inf), (-(2**63), -math.inf), (5, math.nan),
    (True, 1.0), (False, -0.0), (True, 0.5), (True, math.nan), (True, 1), (False, True),
])
def test_integers_and_reals_compare_exactly(kinds, a, b):
    def lit(v):
        if isinstance(v, bool):
            return "(1 = 1)" if v else "(1 = 2)"
        if isinstance(v, int):
            return str(v) if v >= 0 else f"(-{-v - 1} - 1)"
        if math.isnan(v):
            return "(0.0/0)"
        if math.isinf(v):
            return "(1.0/0)" if v > 0 else "(-1.0/0)"
        return repr(v) if math.copysign(1.0, v) > 0 else f"-{repr(-v)}"

    for op in OPS:
        for x, y in ((a, b), (b, a)):
            got = taql(f"CALC {lit(x)} {op} {lit(y)} FROM $1", [kinds]).getcol("col0")[0]
            assert got == OPS[op](x, y), (x, op, y)


def test_int64_past_two_to_the_53(kinds):
    assert taql("CALC 9007199254740993 > 9007199254740992.0 FROM $1", [kinds]).getcol("col0")[0]
    assert not taql("CALC 9007199254740993 = 9007199254740992.0 FROM $1", [kinds]).getcol("col0")[0]
    # IN with a list and with a sub-query (its hash index) is exact too.
    ls = VALUES["l"]
    for where, want in [
        ("l IN (9007199254740992.0)", [v == float(BIG) for v in ls]),
        ("l IN ([SELECT d FROM $1])", [any(v == d for d in VALUES["d"]) for v in ls]),
        ("d IN ([SELECT l FROM $1])", [any(d == v for v in ls) for d in VALUES["d"]]),
        ("i IN ([SELECT b FROM $1])", [v in (0, 1) for v in VALUES["i"]]),
        ("b IN ([SELECT i FROM $1 WHERE i > 0])", VALUES["b"]),
        ("d NOT IN ((0.0/0), 1)", [not d == 1.0 for d in VALUES["d"]]),
    ]:
        got = list(taql(f"SELECT rowid AS r FROM $1 WHERE {where}", [kinds]).getcol("r"))
        assert got == [row for row in range(ROWS) if want[row]], where


def bool_table(path, flags):
    t = make(path, {"FLAG_ROW": (True, flags), "x": (0.0, np.arange(float(len(flags))))}, len(flags))
    return t


def test_bool_column_equal_true_selects_and_deletes_only_true_rows(tmp_path):
    flags = np.random.default_rng(49).random(60) < 0.3
    x = np.arange(60.0)
    t = bool_table(tmp_path / "t", flags)
    for where, mask in [("FLAG_ROW = True", flags), ("FLAG_ROW == TRUE", flags), ("FLAG_ROW = False", ~flags),
                        ("FLAG_ROW != True", ~flags), ("FLAG_ROW <> 0", flags), ("FLAG_ROW > 0.5", flags),
                        ("FLAG_ROW < 1", ~flags), ("FLAG_ROW IN (1)", flags), ("FLAG_ROW = (1 = 1)", flags)]:
        assert np.array_equal(taql(f"SELECT x FROM $1 WHERE {where}", [t]).getcol("x"), x[mask]), where
    assert list(taql("COUNT FROM $1 WHERE FLAG_ROW = True", [t]).getcol("count")) == [flags.sum()]
    taql("DELETE FROM $1 WHERE FLAG_ROW = True", [t])
    r = tables.table(t.name(), readonly=True)
    assert np.array_equal(r.getcol("x"), x[~flags]) and not r.getcol("FLAG_ROW").any()


def test_nan_rows_are_in_no_order(tmp_path):
    d = np.array([math.nan, 5e9, -1.0, 0.0, math.nan, 2e9, 1e9, 3.0])
    t = make(tmp_path / "t", {"d": (0.0, d)}, len(d))
    with np.errstate(invalid="ignore"):
        for where, mask in [("d >= 1e9", d >= 1e9), ("d <= 0", d <= 0), ("d = 1e9", d == 1e9),
                            ("d != 1e9", d != 1e9), ("d < 1e99", d < 1e99), ("d > -1e99", d > -1e99)]:
            for form in (where, "-(-d)" + where[1:]):  # the whole-column and the row-by-row path
                got = taql(f"SELECT d FROM $1 WHERE {form}", [t]).getcol("d")
                assert np.array_equal(got, d[mask], equal_nan=True), form
        taql("DELETE FROM $1 WHERE d >= 1e9", [t])
        kept = d[~(d >= 1e9)]
    assert np.array_equal(tables.table(t.name(), readonly=True).getcol("d"), kept, equal_nan=True)
    assert np.isnan(kept).sum() == 2


def test_not_binds_tighter_than_comparisons(tmp_path):
    i = np.random.default_rng(1378).integers(-2, 4, 1378).astype(np.int32)
    t = make(tmp_path / "t", {"i": (0, i), "n": (0, np.arange(1378, dtype=np.int32))}, 1378)
    loose = (~i.astype(bool)).astype(int) >= 0.5     # NOT i >= 0.5 is (NOT i) >= 0.5
    assert 0 < loose.sum() < (i < 0.5).sum()         # and differs from NOT (i >= 0.5)
    assert np.array_equal(taql("SELECT n FROM $1 WHERE NOT i >= 0.5", [t]).getcol("n"), np.flatnonzero(loose))
    assert np.array_equal(taql("SELECT n FROM $1 WHERE NOT (i >= 0.5)", [t]).getcol("n"), np.flatnonzero(i < 0.5))
    taql("DELETE FROM $1 WHERE NOT i >= 0.5", [t])
    r = tables.table(t.name(), readonly=True)
    assert np.array_equal(r.getcol("i"), i[~loose]) and np.array_equal(r.getcol("n"), np.flatnonzero(~loose))


@pytest.fixture
def arrays(tmp_path):
    desc = tables.maketabdesc([tables.makescacoldesc("x", 0.0), tables.makearrcoldesc("DATA", 0.0, shape=[2, 2])])
    t = tables.table(str(tmp_path / "a"), desc, nrow=5)
    data = np.arange(20.0).reshape(5, 2, 2)
    t.putcol("x", np.arange(5.0))
    t.putcol("DATA", data)
    t.flush()
    return t, data


@pytest.mark.parametrize("statement, message", [
    ("DELETE FROM $1 WHERE DATA > 0",
     "TaQL error: WHERE: row 0: cannot compare an array with an integer: "
     "[0.0, 1.0, 2.0, 3.0] > 0"),
    ("DELETE FROM $1 WHERE x >= 0 AND DATA != 1.5", "TaQL error: WHERE: row 0: cannot compare an array with a real: "),
    ("DELETE FROM $1 WHERE iif(rowid() > 2, DATA, x) > 0", "TaQL error: WHERE: row 3: cannot compare an array with an integer: "),
    ("DELETE FROM $1 WHERE DATA IN (1, 2)", "TaQL error: WHERE: row 0: cannot compare an array with an integer: "),
    ("DELETE FROM $1 WHERE x = PATTERN('a*')",
     "TaQL error: WHERE: row 0: cannot compare a real with a pattern: 0.0 = PATTERN('a*')"),
    ("DELETE FROM $1 WHERE NOT (DATA = DATA)", "TaQL error: WHERE: row 0: cannot compare an array with an array: "),
    ("DELETE FROM $1 WHERE NOT DATA = DATA", "TaQL error: WHERE: row 0: NOT takes one truth value, not an array "),
    ("UPDATE $1 SET x = 7 WHERE DATA = 1", "TaQL error: WHERE: row 0: cannot compare an array with an integer: "),
    ("UPDATE $1 SET x = DATA < 1", "TaQL error: UPDATE: column x: row 0: cannot compare an array with an integer: "),
    ("SELECT x FROM $1 WHERE DATA >= (1 = 1)", "TaQL error: WHERE: row 0: cannot compare an array with a boolean: "),
    ("COUNT FROM $1 WHERE 3 IN (DATA, PATTERN('x'))", "TaQL error: WHERE: row 0: cannot compare an integer with a pattern: "),
    ("CALC DATA = 1 FROM $1", "TaQL error: cannot compare an array with an integer: "),
])
def test_kinds_without_order_fail_and_change_nothing(arrays, statement, message):
    t, data = arrays
    with pytest.raises(RuntimeError) as info:
        taql(statement, [t])
    assert str(info.value).startswith(message)
    assert message.endswith((": ", " ")) or str(info.value) == message
    r = tables.table(t.name(), readonly=True)
    assert r.nrows() == 5 and np.array_equal(r.getcol("DATA"), data)
    assert np.array_equal(r.getcol("x"), np.arange(5.0))


@pytest.mark.parametrize("condition, message", [
    ("'z' < x", "cannot compare a text with a real: "),
    ("x > 'z'", "cannot compare a real with a text: "),
    ("'z' = x", "cannot compare a text with a real: "),
    ("x != 'a'", "cannot compare a real with a text: "),
    ("DATA = 'a'", "cannot compare an array with a text: "),
    ("'a' IN (x, 'a')", "cannot compare a text with a real: "),
    ("x IN ('a', 0.0)", "cannot compare a real with a text: "),
    ("x IN ([SELECT 'a' AS s FROM $1])", "cannot compare a real with a text: "),
    ("'a' IN ([SELECT x FROM $1])", "cannot compare a text with a real: "),
])
def test_texts_and_numbers_have_no_order(arrays, condition, message):
    t, _ = arrays
    for statement, prefix in ((f"SELECT x FROM $1 WHERE {condition}", "TaQL error: WHERE: row 0: "),
                              (f"CALC {condition} FROM $1", "TaQL error: ")):
        with pytest.raises(RuntimeError) as info:
            taql(statement, [t])
        assert str(info.value).startswith(prefix + message), (statement, str(info.value))
    # Texts with texts still compare.
    assert taql("SELECT x FROM $1 WHERE 'a' < 'b' AND 'a' IN ('b', 'a')", [t]).nrows() == 5


def random_condition(rng, operands):
    """A random WHERE condition over `operands` {text: Python values (object array)},
    and its truth per row as computed here."""
    def comparison():
        left = rng.choice([k for k in operands if not k[0].isdigit() and not k.startswith("(")])
        right = rng.choice(list(operands))
        op = rng.choice(list(OPS))
        fn = OPS[op]
        a, b = operands[left], operands[right]
        truth = np.array([fn(x, y) for x, y in zip(a, b)], bool)
        if left in ("i", "d", "l", "b", "-(-d)") and rng.random() < 0.3:  # NOT binds tighter: (NOT left) op right
            notted = np.array([not x for x in a], object)
            return f"NOT {left} {op} {right}", np.array([fn(x, y) for x, y in zip(notted, b)], bool)
        return f"{left} {op} {right}", truth

    text, truth = comparison()
    for _ in range(rng.integers(0, 3)):
        other, other_truth = comparison()
        join = rng.choice(["AND", "OR", "NOT_AND"])
        if join == "AND":
            text, truth = f"({text}) AND ({other})", truth & other_truth
        elif join == "OR":
            text, truth = f"({text}) OR ({other})", truth | other_truth
        else:
            text, truth = f"NOT ({text}) AND ({other})", ~truth & other_truth
    return text, truth


def test_random_conditions_against_numpy(tmp_path):
    rng = np.random.default_rng(2049)
    n = 500
    i = rng.integers(-3, 4, n).astype(np.int32)
    d = rng.choice([-1.5, 0.0, 0.5, 1.0, 2.0, 3.0, math.nan, float(BIG), math.inf], n)
    l = rng.choice([BIG - 1, BIG, BIG + 1, 0, 1, -3, 2**62 + 1], n).astype(np.int64)
    b = rng.random(n) < 0.5
    desc = tables.maketabdesc([tables.makescacoldesc("i", 0), tables.makescacoldesc("d", 0.0),
                               tables.makescacoldesc("l", 0, valuetype="int64"), tables.makescacoldesc("b", True)])
    t = tables.table(str(tmp_path / "r"), desc, nrow=n)
    for name, values in (("i", i), ("d", d), ("l", l), ("b", b)):
        t.putcol(name, values)
    t.flush()
    py = lambda arr: np.array([v.item() for v in arr], object)  # exact Python numbers
    operands = {"i": py(i), "d": py(d), "l": py(l), "b": py(b), "-(-d)": py(d), "i + 0": py(i),
                "d * 2": py(d * 2), "0.5": np.array([0.5] * n, object), "1": np.array([1] * n, object),
                "9007199254740992.0": np.array([float(BIG)] * n, object),
                "9007199254740993": np.array([BIG + 1] * n, object), "(0.0/0)": np.array([math.nan] * n, object)}
    conditions = 400
    for _ in range(conditions):
        text, truth = random_condition(rng, operands)
        got = taql(f"SELECT rowid AS r FROM $1 WHERE {text}", [t]).getcol("r")
        assert np.array_equal(got, np.flatnonzero(truth)), text
