"""What the README and the docstrings tell a user holds: query results are
scratch copies whose writes never reach the source, the statement they name
to change the source does, and the cast rule of numbers written into an
integer column is NumPy's for arrays and a refusal of fractions otherwise."""
import pathlib
import re

import numpy as np
import pytest

from quorvel import tables as tb

README = (pathlib.Path(__file__).resolve().parent.parent / "README.md").read_text()


@pytest.fixture
def ms(tmp_path):
    desc = tb.maketabdesc([tb.makescacoldesc("ANTENNA1", 0), tb.makescacoldesc("FLAG_ROW", False)])
    t = tb.table(str(tmp_path / "ms"), desc, nrow=6)
    t.putcol("ANTENNA1", np.array([0, 1, 0, 2, 0, 1], dtype=np.int32))
    t.flush()
    return t


def flags(t):
    return tb.table(t.name(), readonly=True).getcol("FLAG_ROW").tolist()


@pytest.mark.parametrize("select", [
    lambda t: t.query("ANTENNA1 == 0"),
    lambda t: t.select("ANTENNA1 == 0"),
    lambda t: t.sort("ANTENNA1"),
    lambda t: t.select_run("SELECT * FROM $1 WHERE ANTENNA1 == 0"),
    lambda t: t.taql("SELECT * FROM $1 WHERE ANTENNA1 == 0"),
    lambda t: tb.taql("SELECT * FROM $1 WHERE ANTENNA1 == 0", [t]),
])
def test_writes_to_a_query_result_never_reach_the_source(ms, select):
    result = select(ms)
    result.putcol("FLAG_ROW", np.ones(result.nrows(), dtype=bool))
    result.taql("UPDATE $1 SET ANTENNA1 = 9")
    result.flush()
    result.close()
    assert result.getcol("FLAG_ROW").all() and set(result.getcol("ANTENNA1")) == {9}
    assert flags(ms) == [False] * 6
    assert tb.table(ms.name(), readonly=True).getcol("ANTENNA1").tolist() == [0, 1, 0, 2, 0, 1]


def test_the_documented_statement_changes_the_source(ms):
    query_doc = type(ms).query.__doc__
    assert "scratch copy" in query_doc and "never reach this table" in query_doc
    for name in ("select", "sort", "select_run", "taql"):
        assert "scratch copy" in getattr(type(ms), name).__doc__, name
    assert "scratch copy" in tb.taql.__doc__
    statements = re.findall(r'taql\("(UPDATE [^"]*)"\)', query_doc.replace('\\"', '"'))
    statements += re.findall(r'ms\.taql\("(UPDATE [^"]*)"\)', README)
    assert len(statements) == 2 and "scratch copies" in README
    for statement in statements:
        ms.taql("UPDATE $1 SET FLAG_ROW = False")
        ms.taql(statement)
        assert flags(ms) == [True, False, True, False, True, False]


# The cast rule of the README, every way in, against NumPy's astype.
VALUES = [1.7, -2.9, 0.5, -0.5, 2147483647.9, -2147483648.9]
REFUSED = [np.nan, np.inf, 2147483648.0, -2147483649.0]
WAYS = {
    "putcol": lambda t, v: t.putcol("i", v),
    "putcell": lambda t, v: [t.putcell("i", row, v[row]) for row in range(len(v))],
    "putcol array": lambda t, v: t.putcol("a", v.reshape(-1, 1)),
    "putcell array": lambda t, v: [t.putcell("a", row, v[row:row + 1]) for row in range(len(v))],
    "putvarcol": lambda t, v: t.putvarcol("a", {"r%d" % (row + 1): v[row:row + 1] for row in range(len(v))}),
    "putcolslice": lambda t, v: t.putcolslice("a", v.reshape(-1, 1), [0], [0]),
}


def int_table(path, nrow):
    desc = tb.maketabdesc([tb.makescacoldesc("i", 0), tb.makearrcoldesc("a", 0, shape=[1])])
    return tb.table(str(path), desc, nrow=nrow)


@pytest.mark.parametrize("way", sorted(WAYS))
def test_float_arrays_into_integer_columns_are_cast_as_numpy_casts(tmp_path, way):
    example = re.search(r'`putcol\("i", np\.array\(\[([^\]]*)\]\)\)` stores \[([^\]]*)\]', README.replace("\n  ", " "))
    assert example, "the README's example"
    given = [float(x) for x in example.group(1).split(",")]
    stored = [int(x) for x in example.group(2).split(",")]
    assert np.array(given).astype(np.int32).tolist() == stored
    t = int_table(tmp_path / "t", len(VALUES))
    column = "a" if "array" in way or way in ("putvarcol", "putcolslice") else "i"
    if column == "i" and way == "putcell":
        values = np.array(VALUES)  # one NumPy scalar per cell: a number, refused with a fraction
        with pytest.raises(TypeError, match="it has a fraction"):
            WAYS[way](t, values)
        return
    WAYS[way](t, np.array(VALUES))
    got = t.getcol(column).reshape(-1)
    assert got.tolist() == np.array(VALUES).astype(np.int32).tolist()
    t.close()
    assert tb.table(t.name(), readonly=True).getcol(column).reshape(-1).tolist() == got.tolist()
    one_call = way not in ("putcell", "putcell array")  # a refused call changes nothing, not even row 0
    for bad in REFUSED:
        before = t.getcol(column).tolist()
        with pytest.raises(ValueError, match="cannot store"):
            WAYS[way](t, np.array(([3.5, bad] if one_call else [bad, 3.5]) + [0.0] * (len(VALUES) - 2)))
        assert t.getcol(column).tolist() == before


@pytest.mark.parametrize("value", [[1.5, 2.0], (0.25, 1.0), [np.float64(1.5), 2.0]])
def test_numbers_with_a_fraction_into_integer_columns_are_refused(tmp_path, value):
    t = int_table(tmp_path / "t", 2)
    with pytest.raises(TypeError, match="cannot store .* in an Int column: it has a fraction"):
        t.putcol("i", value)
    assert t.getcol("i").tolist() == [0, 0]
    t.putcol("i", [3.0, 4.0])  # whole numbers are whole
    assert t.getcol("i").tolist() == [3, 4]
