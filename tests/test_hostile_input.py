"""Hostile input outside TaQL: text and files built to exhaust the stack, the
memory or the time of the code that reads them must give a clear exception or
the right answer, in time in proportion to their size (issue 39)."""
import re
import time

import pytest

import quorvel
from quorvel import measures as qm
from quorvel import quanta as qa
from quorvel import tables as T

DEEP = 10000  # far past any stack a recursive descent could use per level


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


class bounded:
    """Fails the test when the block takes longer than `seconds`."""

    def __init__(self, seconds):
        self.seconds = seconds

    def __enter__(self):
        self.start = time.monotonic()
        return self

    def __exit__(self, *exc):
        self.elapsed = time.monotonic() - self.start
        assert self.elapsed < self.seconds, f"took {self.elapsed:.2f} s"
        return False


# ---------------------------------------------------------------------------
# Unit texts: the parser keeps open parentheses on a stack of its own

OPEN = "(" * DEEP + "km"
UNIT_ENTRY_POINTS = {
    "quantity(value, unit)": lambda u: qa.quantity(1.0, u),
    "quantity(text)": lambda u: qa.quantity("1 " + u),
    "get_value(unit)": lambda u: qa.quantity(1.0, "m").get_value(u),
    "from_dict": lambda u: qa.from_dict({"value": 1.0, "unit": u}),
    "measure dict unit": lambda u: qm.measures().direction("J2000", {"value": 1.0, "unit": u}, "0deg"),
}


@pytest.mark.parametrize("entry", UNIT_ENTRY_POINTS, ids=list(UNIT_ENTRY_POINTS))
def test_unclosed_deep_parentheses_are_unbalanced(entry):
    with bounded(5), raises(RuntimeError, "unbalanced parentheses in unit"):
        UNIT_ENTRY_POINTS[entry](OPEN)


@pytest.mark.parametrize("depth", [1, 2, DEEP, 100 * DEEP])
def test_closed_deep_parentheses_parse(depth):
    unit = "(" * depth + "km" + ")" * depth
    with bounded(10):
        q = qa.quantity(2.0, unit)
        assert q.get_unit() == unit
        assert q.get_value("m") == 2000.0
        # The exponent after the innermost ")" squares everything inside it.
        squared = qa.quantity(1.0, "(" * depth + "km)2" + ")" * (depth - 1))
        assert squared.get_value("m2") == 1e6


@pytest.mark.parametrize("unit, message", [
    ("(" * DEEP + "m" + ")" * (DEEP - 1), "unbalanced parentheses in unit"),
    ("(" * DEEP + "m" + ")" * (DEEP + 1), 'invalid unit string "{}"'.format(
        "(" * DEEP + "m" + ")" * (DEEP + 1))),
    ("(" * DEEP + "m/", 'expected a unit name, found ""'),
    ("(" * DEEP + ")", 'expected a unit name, found ")"'),
    ("((m)s)", "unbalanced parentheses in unit"),
    ("(m)(s)", 'invalid unit string "(m)(s)"'),
])
def test_deep_parentheses_fail_as_shallow_ones_do(unit, message):
    with bounded(5), raises(RuntimeError, message):
        qa.quantity(1.0, unit)


def test_nested_units_keep_their_meaning():
    # Each parenthesis level applies its exponent to everything inside it.
    q = qa.quantity(1.0, "((m/s)2.kg)-1")
    assert q.canonical() == qa.quantity(1.0, "m-2.kg-1.s2").canonical()
    assert qa.quantity(1.0, "J/(mol.K)").get_value("kg.m2/(s2.mol.K)") == 1.0
    assert qa.quantity(1.0, "((km))2").get_value("m2") == 1e6


# ---------------------------------------------------------------------------
# Records: a Python value nested deeper than any record reader accepts is
# refused when it is converted, before it can reach a file

def nested_dict(levels):
    value = {}
    for _ in range(levels - 1):
        value = {"a": value}
    return value


def nested_list(levels):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


@pytest.fixture
def scratch(tmp_path):
    t = T.table(str(tmp_path / "t.tab"), {"c": {"valueType": "record"}}, 1)
    yield t
    t.close()


PUTS = {
    "putkeyword": lambda t, v: t.putkeyword("k", v),
    "putkeywords": lambda t, v: t.putkeywords({"k": v}),
    "putcolkeyword": lambda t, v: t.putcolkeyword("c", "k", v),
    "putcell": lambda t, v: t.putcell("c", 0, v),
}


@pytest.mark.parametrize("put", PUTS, ids=list(PUTS))
@pytest.mark.parametrize("build", [nested_dict, nested_list], ids=["dicts", "lists"])
@pytest.mark.parametrize("levels", [101, 200000])
def test_too_deep_values_are_refused_unwritten(scratch, put, build, levels):
    value = build(levels)
    before = scratch.getkeywords()
    with bounded(5), raises(ValueError, "record nesting deeper than 100 levels"):
        PUTS[put](scratch, value)
    scratch.flush()
    assert scratch.getkeywords() == before


def test_deepest_accepted_record_round_trips(tmp_path):
    value = nested_dict(100)
    path = str(tmp_path / "deep.tab")
    t = T.table(path, {"c": {"valueType": "record"}}, 1)
    t.putkeyword("k", value)
    t.putcell("c", 0, value)
    t.close()
    r = T.table(path)
    assert r.getkeyword("k") == value
    assert r.getcell("c", 0) == value
