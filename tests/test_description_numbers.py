"""The numbers of a column description (ndim, shape, maxlen, option) are
integers in their range or the description is refused naming the column,
through every way a description is given: the table factory, addcols and
TaQL's CREATE TABLE and ALTER TABLE ADD.  A refused description makes no
table and adds no column; an accepted one reads back as given."""
import math
import os

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
taql = tables.taql

# (description entries, the refusal after "column m: ")
FAULTS = [
    ({"ndim": 1, "shape": [2.0]}, "shape axis 2.0 is not an integer"),
    ({"ndim": 1, "shape": [True]}, "shape axis True is not an integer"),
    ({"ndim": 1, "shape": ["2"]}, "shape axis '2' is not an integer"),
    ({"ndim": 1, "shape": 3}, "shape 3 is not a list of integers"),
    ({"ndim": 2.0}, "ndim 2.0 is not an integer"),
    ({"ndim": "2"}, "ndim '2' is not an integer"),
    ({"ndim": 1.5}, "ndim 1.5 is not an integer"),
    ({"ndim": True}, "ndim True is not an integer"),
    ({"ndim": math.nan}, "ndim NaN is not an integer"),
    ({"ndim": -7}, "ndim -7 is outside -1 to 64"),
    ({"ndim": 65}, "ndim 65 is outside -1 to 64"),
    ({"ndim": 1, "shape": [-1]}, r"shape \[-1\] has an axis of -1: the axes of an array column's shape are 0 or more"),
    ({"ndim": 2, "shape": [3, -2]}, r"shape \[3, -2\] has an axis of -2: the axes of an array column's shape"),
    ({"shape": [0]}, r"shape \[0\] has an axis of 0: the axes of a scalar column's shape are 1 or more"),
    ({"shape": [2, -1]}, r"shape \[2, -1\] has an axis of -1: the axes of a scalar column's shape"),
    ({"ndim": 2, "shape": [3]}, r"ndim 2 does not match the 1 axis of shape \[3\]"),
    ({"ndim": 1, "shape": [3, 4]}, r"ndim 1 does not match the 2 axes of shape \[3, 4\]"),
    ({"valueType": "string", "maxlen": 2.9}, "maxlen 2.9 is not an integer"),
    ({"valueType": "string", "maxlen": -5}, "maxlen -5 is negative"),
    ({"option": 1.5}, "option 1.5 is not an integer"),
    ({"option": 8}, r"option 8 is not made of the option bits 1 \(Direct\), 2 \(Undefined\) and 4 \(FixedShape\)"),
    ({"option": -1}, "option -1 is not made of the option bits"),
]

# Accepted descriptions and what getcoldesc shows of them.
ACCEPTED = [
    ({"ndim": -1}, {"ndim": -1}),
    ({"ndim": 0}, {"ndim": 0}),
    ({"ndim": 64}, {"ndim": 64}),
    ({"ndim": np.int64(2), "shape": [np.int32(3), 4]}, {"ndim": 2, "shape": [3, 4]}),
    ({"ndim": 0, "shape": (2, 5)}, {"ndim": 0, "shape": [2, 5]}),
    ({"ndim": -1, "shape": [1]}, {"ndim": -1, "shape": [1]}),
    ({"ndim": 2, "shape": [3, 0]}, {"ndim": 2, "shape": [3, 0]}),  # cells without elements
    ({"ndim": 1, "shape": []}, {"ndim": 1}),
    ({"ndim": 1, "shape": None}, {"ndim": 1}),
    ({"ndim": 2, "shape": [3, 4], "option": 5}, {"option": 5, "shape": [3, 4]}),
    ({"valueType": "string", "maxlen": 0}, {"maxlen": 0}),
    ({"valueType": "string", "maxlen": 100}, {"maxlen": 100}),
    ({"option": 7}, {"option": 7}),
]


def coldesc(entries):
    return {"valueType": "double", **entries}


@pytest.fixture
def table(tmp_path):
    t = tables.table(str(tmp_path / "t"), {"x": {"valueType": "int"}}, nrow=2)
    t.putcol("x", np.array([3, 4], dtype=np.int32))
    t.flush()
    yield t
    t.close()


def reopened(t):
    path = t.name()
    t.close()
    return tables.table(path, readonly=False)


@pytest.mark.parametrize("entries, text", FAULTS, ids=[str(f[0]) for f in FAULTS])
def test_the_factory_and_addcols_refuse_a_number_out_of_its_range(table, tmp_path, entries, text):
    with pytest.raises(RuntimeError, match=f"^column m: {text}"):
        tables.table(str(tmp_path / "n"), {"m": coldesc(entries)}, nrow=1)
    assert not os.path.exists(tmp_path / "n" / "table.dat")
    with pytest.raises(RuntimeError, match=f"^column m: {text}"):
        table.addcols({"name": "m", "desc": coldesc(entries)})
    again = reopened(table)
    assert again.colnames() == ["x"] and again.getcol("x").tolist() == [3, 4]
    again.close()


@pytest.mark.parametrize("entries, shown", ACCEPTED, ids=[str(a[0]) for a in ACCEPTED])
def test_numbers_in_their_range_are_kept(table, tmp_path, entries, shown):
    made = tables.table(str(tmp_path / "n"), {"m": coldesc(entries)}, nrow=1)
    made.close()
    table.addcols({"name": "m", "desc": coldesc(entries)})
    for t in [tables.table(str(tmp_path / "n")), reopened(table)]:
        desc = t.getcoldesc("m")
        for key, value in shown.items():
            assert desc[key] == value, (key, desc)
        if "shape" not in shown:
            assert "shape" not in desc
        t.close()


DDL_FAULTS = [
    ("{} double [SHAPE=[-1]]", r"SHAPE axis must not be negative, found -1"),
    ("{} double [NDIM=2, SHAPE=[3, -2]]", r"SHAPE axis must not be negative, found -2"),
    ("{} double [NDIM=2, SHAPE=[3]]", r"column {}: ndim 2 does not match the 1 axis of shape \[3\]"),
    ("{} double [NDIM=1, SHAPE=[2, 3]]", r"column {}: ndim 1 does not match the 2 axes of shape \[2, 3\]"),
    ("{} double [NDIM=1, OPTION=8]", "column {}: option 8 is not made of the option bits"),
]


@pytest.mark.parametrize("spec, text", DDL_FAULTS)
def test_taql_column_specifications_are_held_to_the_same_numbers(table, tmp_path, spec, text):
    with pytest.raises(RuntimeError, match=text.format("a")):
        taql(f"CREATE TABLE '{tmp_path / 'd'}' [{spec.format('a')}] LIMIT 2")
    assert not os.path.exists(tmp_path / "d" / "table.dat")
    with pytest.raises(RuntimeError, match=text.format("b")):
        taql(f"ALTER TABLE $1 ADD {spec.format('b')}", [table])
    again = reopened(table)
    assert again.colnames() == ["x"] and again.getcol("x").tolist() == [3, 4]
    again.close()


def test_taql_columns_in_range_are_made(tmp_path):
    taql(f"CREATE TABLE '{tmp_path / 'd'}' [a double [NDIM=2, SHAPE=[3, 4], OPTION=5], s string [MAXLEN=4]] LIMIT 2")
    t = tables.table(str(tmp_path / "d"))
    assert t.getcoldesc("a")["shape"] == [3, 4] and t.getcoldesc("a")["option"] == 5
    assert t.getcol("a").shape == (2, 3, 4)
    assert t.getcoldesc("s")["maxlen"] == 4
    t.close()
