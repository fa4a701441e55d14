"""TaQL values that become table cells or result values: lists of one kind
and numeric mixes are stored as arrays; a value with no table form (a list
mixing texts and numbers, a list of lists, a pattern, a sub-query result)
fails the statement with a message saying what could not be stored, and a
write statement that fails so changes nothing."""
import numpy as np
import pytest

import quorvel

tables = quorvel.tables
taql = tables.taql

K = np.array([1, 1, 2], np.int32)
A = np.arange(6.0).reshape(3, 2)
V = np.array([[1.5, 2.5], [3.5, 4.5], [5.5, 6.5]])
S = ["a", "b", "c"]

MIXED = "TaQL error: a list mixing texts and numbers cannot be a table cell"
NESTED = "TaQL error: a nested list cannot be a table cell"
REGEX = "TaQL error: a regular expression is not a value: it cannot be a table cell"


def at(statement, column, row, message):
    """message as a write statement gives it, naming the cell it was for."""
    return message.replace("TaQL error: ", f"TaQL error: {statement}: column {column}: row {row}: ", 1)
SUBQUERY = "TaQL error: a sub-query result is not a value: it cannot be a table cell"


@pytest.fixture
def t(tmp_path):
    """K Int, A Double [2] fixed, V Double arrays, S String; 3 rows."""
    desc = tables.maketabdesc([tables.makescacoldesc("K", 0),
                               tables.makearrcoldesc("A", 0.0, shape=[2]),
                               tables.makearrcoldesc("V", 0.0),
                               tables.makescacoldesc("S", "")])
    w = tables.table(str(tmp_path / "t"), desc, nrow=3)
    w.putcol("K", K)
    w.putcol("A", A)
    for row in range(3):
        w.putcell("V", row, V[row])
    w.putcol("S", S)
    w.flush()
    return w


def assert_unchanged(t):
    """The table on disk as the fixture wrote it."""
    again = tables.table(t.name(), readonly=True)
    assert again.nrows() == 3
    assert again.getcol("K").tolist() == K.tolist()
    assert np.array_equal(again.getcol("A"), A)
    assert [again.getcell("V", row).tolist() for row in range(3)] == V.tolist()
    assert again.getcol("S") == S


@pytest.mark.parametrize("query, message", [
    # a text beside numbers, in either order, and beside a Bool
    ("SELECT ARRAY(1, 'a') AS v FROM $1", MIXED),
    ("SELECT ARRAY(S, K) AS v FROM $1", MIXED),
    ("SELECT ARRAY(S, 1 = 1) AS v FROM $1", MIXED),
    ("SELECT ARRAY(1, 'a') AS v FROM $1 GROUPBY K", MIXED),
    # lists of lists, also a single nested element and an empty one
    ("SELECT ARRAY(ARRAY(1, 2), ARRAY(3, 4)) AS v FROM $1", NESTED),
    ("SELECT ARRAY(1, ARRAY()) AS v FROM $1", NESTED),
    ("SELECT ARRAY(A) AS v FROM $1", NESTED),
    # GAGGR of an array column inside a larger expression is a list of the cells
    ("SELECT K, iif(GCOUNT() > 1, GAGGR(A), 0) AS v FROM $1 GROUPBY K", NESTED),
    ("SELECT K, iif(K > 0, GAGGR(V), 0) AS v FROM $1 GROUPBY K ORDERBY K", NESTED),
    # values that are no value at all
    ("SELECT PATTERN('a*') AS v FROM $1", REGEX),
    ("SELECT ARRAY(1, REGEX('a')) AS v FROM $1", REGEX),
    ("CALC ARRAY(1, 'a') FROM $1", MIXED),
    ("CALC ARRAY(ARRAY(1), ARRAY(2)) FROM $1", NESTED),
    ("CALC SQLPATTERN('a%') FROM $1", REGEX),
    ("CALC [SELECT K FROM $1] FROM $1", SUBQUERY),
    # write statements change nothing
    ("UPDATE $1 SET V = ARRAY(1, 'a')", at("UPDATE", "V", 0, MIXED)),
    ("UPDATE $1 SET V = ARRAY(ARRAY(1, 2), ARRAY(3, 4)) WHERE K = 2", at("UPDATE", "V", 2, NESTED)),
    # the refused value comes at the last row, after two rows that store
    ("UPDATE $1 SET V = iif(K = 2, ARRAY(ARRAY(1), ARRAY(2)), ARRAY(5.0, 6.0))", at("UPDATE", "V", 2, NESTED)),
    ("UPDATE $1 SET K = K + 1, S = iif(K = 2, ARRAY('x', 1), 'y')", at("UPDATE", "S", 2, MIXED)),
    ("UPDATE $1 SET S = PATTERN('x*')", at("UPDATE", "S", 0, REGEX)),
    # the rows an INSERT adds follow the table's three
    ("INSERT INTO $1 (K, V) SELECT K, ARRAY(1, 'a') FROM $1", at("INSERT", "V", 3, MIXED)),
    ("INSERT INTO $1 (K, A) SELECT K, iif(K = 1, A, ARRAY(A, A)) FROM $1", at("INSERT", "A", 5, NESTED)),
])
def test_values_without_a_cell_are_refused(t, query, message):
    with pytest.raises(RuntimeError) as err:
        taql(query, [t])
    assert str(err.value) == message
    assert_unchanged(t)


@pytest.mark.parametrize("expr, expect", [
    ("ARRAY(3, -4, 9223372036854775807)", lambda row: np.array([3, -4, 9223372036854775807])),
    ("ARRAY(0.5, -2.25)", lambda row: np.array([0.5, -2.25])),
    ("ARRAY(1 = 1, K = 2)", lambda row: np.array([True, K[row] == 2])),
    ("ARRAY()", lambda row: np.array([], np.int64)),
    # numbers of mixed kinds widen to doubles, a Bool as 0 or 1
    ("ARRAY(1, 2.5, 1 = 1)", lambda row: np.array([1, 2.5, True], np.float64)),
    ("ARRAY(K, 0.25, K > 1)", lambda row: np.array([K[row], 0.25, K[row] > 1], np.float64)),
])
def test_lists_that_have_a_cell_are_stored(t, expr, expect):
    r = taql(f"SELECT {expr} AS v FROM $1", [t])
    for row in range(3):
        got, want = r.getcell("v", row), expect(row)
        assert isinstance(got, np.ndarray) and got.dtype == want.dtype and np.array_equal(got, want), row


def test_lists_of_texts_are_stored(t):
    r = taql("SELECT ARRAY(S, 'z') AS v FROM $1", [t])
    assert [r.getcell("v", row) for row in range(3)] == [[s, "z"] for s in S]


def test_numeric_lists_update_and_calc(t):
    taql("UPDATE $1 SET V = ARRAY(K, 2.5, K > 1)", [t])
    again = tables.table(t.name(), readonly=True)
    for row in range(3):
        assert np.array_equal(again.getcell("V", row), np.array([K[row], 2.5, K[row] > 1], np.float64))
    got = taql("CALC ARRAY(1, 2.5) FROM $1", [t]).getcol("col0")[0]
    assert got.dtype == np.float64 and np.array_equal(got, np.array([1.0, 2.5]))
    # GAGGR of an array column as the whole item stacks the cells
    r = taql("SELECT K, GAGGR(A) AS g FROM $1 GROUPBY K", [t])
    assert np.array_equal(r.getcell("g", 0), A[:2]) and np.array_equal(r.getcell("g", 1), A[2:])


@pytest.mark.parametrize("star", [False, True])
def test_complex_cells_of_a_larger_group_keep_the_first_rows_cell(tmp_path, star):
    # TaQL holds a complex number only as a (real, imaginary) pair: a bare
    # complex column gives every group its first row's stored cell, whatever
    # the group's size, never a pair of reals or zeros.
    desc = tables.maketabdesc([tables.makescacoldesc("K", 0),
                               tables.makescacoldesc("Z", 0j, valuetype="dcomplex"),
                               tables.makearrcoldesc("C", 0j, shape=[2], valuetype="complex")])
    w = tables.table(str(tmp_path / "c"), desc, nrow=3)
    w.putcol("K", K)
    cells = np.array([[1 + 2j, 3j], [4, 5 - 1j], [-6j, 7 + 7j]], np.complex64)
    scalars = np.array([1 - 1j, 2.5j, -3 + 0j])
    w.putcol("C", cells)
    w.putcol("Z", scalars)
    w.flush()
    items = "*" if star else "K, Z, C"
    r = taql(f"SELECT {items} FROM $1 GROUPBY K", [w])
    keys = r.getcol("K")
    first = [int(np.flatnonzero(K == k)[0]) for k in keys]
    got_c = r.getcol("C")
    got_z = r.getcol("Z")
    assert got_c.dtype == np.complex64 and np.array_equal(got_c, cells[first])
    assert got_z.dtype == np.complex128 and np.array_equal(got_z, scalars[first])
    # a group of one row keeps the stored cell too
    got = taql("SELECT C FROM $1 WHERE K = 2 GROUPBY K", [w]).getcell("C", 0)
    assert got.dtype == np.complex64 and np.array_equal(got, cells[2])
