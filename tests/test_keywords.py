"""Descriptions and keywords of table handles: column and table descriptions
as dicts, table and column keywords read, set and removed, subtable
references."""
import os
import subprocess
import sys

import numpy as np
import pytest

import quorvel

tables = quorvel.tables

COLDESC_KEYS = ["valueType", "dataManagerType", "dataManagerGroup", "option", "maxlen", "comment"]


@pytest.fixture
def w(tmp_path):
    descs = [
        tables.makescacoldesc("I", 0, valuetype="int"),
        tables.makearrcoldesc("DATA", 0.0, shape=[64, 4], valuetype="double"),
        tables.makearrcoldesc("VAR", 0.0, ndim=2, valuetype="double"),
        tables.makescacoldesc("B", 0, valuetype="uchar"),
    ]
    return tables.table(str(tmp_path / "main"), tables.maketabdesc(descs), nrow=3)


def reopened(handle):
    handle.flush()
    return tables.table(handle.name(), readonly=True)


# ---------------------------------------------------------------------------
# Descriptions


def test_column_descriptions(w):
    data = w.getcoldesc("DATA")
    assert list(data) == COLDESC_KEYS + ["ndim", "shape", "_c_order", "keywords"]
    assert (data["valueType"], data["ndim"], data["shape"], data["_c_order"]) == (
        "double", 2, [64, 4], True)
    var = w.getcoldesc("VAR")
    assert list(var) == COLDESC_KEYS + ["ndim", "_c_order", "keywords"]
    assert var["ndim"] == 2
    scalar = w.getcoldesc("I")
    assert list(scalar) == COLDESC_KEYS + ["keywords"]
    assert (scalar["valueType"], w.getcoldesc("B")["valueType"]) == ("int", "uchar")
    # The read-only handle reads the description from table.dat.
    assert reopened(w).getcoldesc("DATA") == data


def test_getcoldesc_of_a_missing_column(w):
    with pytest.raises(KeyError) as info:
        w.getcoldesc("data")  # names match case-sensitively
    assert info.value.args == ("no such column: data",)


def test_table_description(w):
    w.putkeyword("K", 1)
    desc = w._getdesc()
    assert list(desc) == ["I", "DATA", "VAR", "B",
                          "_keywords_", "_private_keywords_", "_define_hypercolumn_"]
    assert desc["DATA"] == w.getcoldesc("DATA")
    assert (desc["_keywords_"], desc["_private_keywords_"], desc["_define_hypercolumn_"]) == (
        {"K": 1}, {}, {})
    assert w._getdesc(actual=False) == desc
    with pytest.raises(TypeError, match=r"^argument 'actual': "):
        w._getdesc(1)


def test_column_names(w):
    assert w.colnames() == w.colnames2() == ["I", "DATA", "VAR", "B"]


# ---------------------------------------------------------------------------
# Keywords

KEYWORDS = {
    "flag": True,
    "none": None,
    "big": 2147483648,
    "small": -5,
    "cplx": 1 + 2j,
    "text": "x.y",
    "ints": [2**40, 1],
    "nested": {"z": np.arange(6, dtype=np.float64).reshape(2, 3), "a": {"deep": [1.5, 2.5]}},
    "a.b": "flat name",
}


def expected_keywords():
    return {"flag": True, "none": "", "big": 2147483648, "small": -5, "cplx": (1.0, 2.0),
            "text": "x.y", "ints": [2**40, 1],
            "nested": {"z": np.arange(6.0).reshape(2, 3), "a": {"deep": [1.5, 2.5]}},
            "a.b": "flat name"}


def assert_keywords(got):
    want = expected_keywords()
    assert list(got) == list(want)  # keys in the order they were set
    for name, value in want.items():
        if name == "nested":
            assert list(got[name]) == ["z", "a"]
            np.testing.assert_array_equal(got[name]["z"], value["z"])
            np.testing.assert_array_equal(got[name]["a"]["deep"], [1.5, 2.5])
        elif name == "ints":
            assert got[name].dtype == np.int64
            np.testing.assert_array_equal(got[name], value)
        else:
            assert got[name] == value and type(got[name]) is type(value), name


def test_keyword_round_trip(w):
    w.putkeywords(KEYWORDS)
    assert_keywords(w.getkeywords())
    r = reopened(w)
    assert_keywords(r.getkeywords())
    assert r.getkeyword("big") == 2147483648
    assert r.getkeyword("a.b") == "flat name"
    assert r.getkeyword("nested.z") is None  # names are flat
    assert r.getkeyword("missing") is None


def test_keywords_in_another_process(w):
    w.putkeywords(KEYWORDS)
    w.putcolkeyword("DATA", "UNIT", "Jy")
    w.flush()
    script = ("import sys, quorvel\n"
              "t = quorvel.tables.table(sys.argv[1], readonly=True)\n"
              "for d in (t.getkeywords(), t.getcolkeywords('DATA')):\n"
              "    print(repr(d).replace('\\n', ' '))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", script, w.name()], env=env, check=True,
                         capture_output=True, text=True).stdout
    here = tables.table(w.name(), readonly=True)
    assert out.splitlines() == [repr(here.getkeywords()).replace("\n", " "), repr({"UNIT": "Jy"})]


def test_putkeyword_replaces_in_place(w):
    w.putkeywords({"a": 1, "b": 2, "c": 3})
    w.putkeyword("b", "two")
    assert reopened(w).getkeywords() == {"a": 1, "b": "two", "c": 3}


def test_removing_keywords(w):
    w.putkeywords({"a": 1, "b": 2})
    w.putcolkeywords("I", {"u": "m", "v": "s"})
    w.removekeyword("a")
    w.removekeyword("absent")
    w.removecolkeyword("I", "u")
    w.removecolkeyword("I", "absent")
    r = reopened(w)
    assert (r.getkeywords(), r.getcolkeywords("I")) == ({"b": 2}, {"v": "s"})


def test_column_keywords(w):
    w.putcolkeyword("DATA", "MEASINFO", {"type": "direction", "Ref": "J2000"})
    assert w.getcolkeywords("DATA") == {"MEASINFO": {"type": "direction", "Ref": "J2000"}}
    assert w.getcoldesc("DATA")["keywords"] == w.getcolkeywords("DATA")
    assert reopened(w).getcolkeywords("DATA") == {"MEASINFO": {"type": "direction", "Ref": "J2000"}}
    assert w.getcolkeywords("NOPE") == {}
    for call in (lambda: w.putcolkeyword("NOPE", "k", 1), lambda: w.removecolkeyword("NOPE", "k"),
                 lambda: w.putcolkeywords("NOPE", {"k": 1})):
        with pytest.raises(KeyError, match="no such column: NOPE"):
            call()


def test_writers_on_a_read_only_handle(w):
    r = reopened(w)
    for call in (lambda: r.putkeyword("k", 1), lambda: r.putkeywords({"k": 1}),
                 lambda: r.removekeyword("k"), lambda: r.putcolkeyword("I", "k", 1),
                 lambda: r.putcolkeywords("I", {"k": 1}), lambda: r.removecolkeyword("I", "k")):
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == "table is not writable"
    # The value converts first; the column is looked up first.
    with pytest.raises(TypeError, match=r"^keyword k: keyword names must be strings: 1 is an int$"):
        r.putkeyword("k", {1: 2})
    with pytest.raises(KeyError):
        r.putcolkeyword("NOPE", "k", 1)
    # An empty dict needs no check at all.
    assert r.putkeywords({}) is None and r.putcolkeywords("NOPE", {}) is None


def test_putkeywords_stores_nothing_past_a_key_that_is_not_a_str(w):
    with pytest.raises(TypeError, match=r"^'int' object cannot be cast as"):
        w.putkeywords({"first": 1, 2: "second"})
    assert w.getkeywords() == {}
    with pytest.raises(TypeError, match=r"^argument 'dict': 'list' object cannot be cast as"):
        w.putkeywords([("a", 1)])


# ---------------------------------------------------------------------------
# Subtable references


@pytest.fixture
def with_subtables(w, tmp_path):
    desc = tables.maketabdesc([tables.makescacoldesc("X", 0, valuetype="int")])
    inside = tables.table(w.name() + "/SUB", desc, nrow=1)
    beside = tables.table(str(tmp_path / "BESIDE"), desc, nrow=1)
    return w, inside, beside


def test_table_references_are_stored_relative_and_read_resolved(with_subtables, tmp_path):
    w, inside, beside = with_subtables
    w.putkeyword("SUB", inside)
    w.putkeyword("BESIDE", beside)
    w.putkeyword("ABS", "Table: /data/elsewhere.ms ")
    w.putkeyword("REC", {"ref": "Table: /x"})  # only the value itself is tested for the prefix
    w.putcolkeyword("I", "REF", "Table: /data/elsewhere.ms ")
    main = w.name()
    for handle in (w, reopened(w)):
        assert handle.getkeyword("SUB") == "Table: " + main + "/SUB"
        assert handle.getkeyword("BESIDE") == "Table: " + str(tmp_path / "BESIDE")
        assert handle.getkeyword("ABS") == "Table: /data/elsewhere.ms"
        assert handle.getkeyword("REC") == {"ref": "Table: /x"}
        assert handle.getcolkeywords("I") == {"REF": "Table: /data/elsewhere.ms "}
        assert handle._getdesc()["_keywords_"]["SUB"] == "Table: " + main + "/SUB"
    # The description dict shows what is stored.
    w.putcolkeyword("I", "SUBREF", "x")
    assert w.getcoldesc("I")["keywords"]["REF"] == "Table: /data/elsewhere.ms "


def test_getsubtables_lists_each_reference_once(with_subtables, tmp_path):
    w, inside, beside = with_subtables
    assert w.getsubtables() == []
    w.putkeyword("SUB", inside)
    w.putkeyword("ARR", np.arange(2))
    w.putkeyword("AGAIN", inside)  # the same stored text: listed once
    w.putkeyword("OTHER", beside)
    real_main = os.path.realpath(w.name())
    want = [real_main + "/SUB", os.path.realpath(str(tmp_path / "BESIDE"))]
    assert w.getsubtables() == want
    assert reopened(w).getsubtables() == want


@pytest.mark.parametrize("method, text", [
    ("colnames", "($self)"),
    ("getcoldesc", "($self, column)"),
    ("_getdesc", "($self, actual=True)"),
    ("getkeyword", "($self, name)"),
    ("putkeywords", "($self, dict)"),
    ("putcolkeyword", "($self, column, name, value)"),
    ("removecolkeyword", "($self, column, name)"),
    ("getsubtables", "($self)"),
])
def test_text_signatures(w, method, text):
    assert getattr(type(w), method).__text_signature__ == text
