"""A handle whose table another call replaced refuses every call.

Whatever makes a new table at the path of an open handle (TaQL's SELECT
INTO and CREATE TABLE, the table factory, default_ms, tablefromascii, a new
table made over the handle's parent) leaves the handle on a table that is
gone: each of its calls, read or write, through its own methods or as a
TaQL `$1`, is refused naming the table and saying it was replaced, so that
no call answers half from each table and no write lands in the new one.
The new table, flushed, closed and opened again, holds exactly what its
creation made; a new handle serves it as any.
"""
import os

import numpy as np
import pytest

import quorvel

tb = quorvel.tables

OLD_COLUMNS = ["k", "x", "s"]


def old_table(path):
    desc = tb.maketabdesc([tb.makescacoldesc("k", 0), tb.makescacoldesc("x", 0.0),
                           tb.makescacoldesc("s", "")])
    t = tb.table(str(path), desc, nrow=5)
    t.putcol("k", np.arange(5, dtype=np.int32) + 100)
    t.putcol("s", ["a", "b", "c", "d", "e"])
    t.putkeyword("OLD", 1)
    t.close()


def source_table(path):
    t = tb.table(str(path), tb.maketabdesc([tb.makescacoldesc("k", 0)]), nrow=3)
    t.putcol("k", np.array([1, 2, 3], dtype=np.int32))
    t.flush()
    return t


# Each way makes a new table at `dst` and returns what its column "k" holds
# (None: it has no column "k") and its column names.
def select_into(tmp, dst):
    src = source_table(tmp / "src")
    tb.taql(f"SELECT k*10 AS k INTO {dst} FROM $1", [src])
    return [10, 20, 30], ["k"]


def create_table(tmp, dst):
    tb.taql(f"CREATE TABLE {dst} [k int] LIMIT 2")
    return [0, 0], ["k"]


def factory(tmp, dst):
    t = tb.table(str(dst), tb.maketabdesc([tb.makescacoldesc("k", 0)]), nrow=4)
    t.putcol("k", np.array([7, 8, 9, 10], dtype=np.int32))
    t.close()
    return [7, 8, 9, 10], ["k"]


def measurement_set(tmp, dst):
    tb.default_ms(str(dst)).close()
    return None, None


def from_ascii(tmp, dst):
    text = tmp / "in.txt"
    text.write_text("k\nI\n4\n5\n")
    tb.tablefromascii(str(dst), str(text)).close()
    return [4, 5], ["k"]


WAYS = [select_into, create_table, factory, measurement_set, from_ascii]


# The calls of a handle: each must be refused.
CALLS = {
    "colnames": lambda t: t.colnames(),
    "nrows": lambda t: t.nrows(),
    "len": lambda t: len(t),
    "getkeywords": lambda t: t.getkeywords(),
    "getcol x": lambda t: t.getcol("x"),
    "getcol k": lambda t: t.getcol("k"),
    "getcell": lambda t: t.getcell("k", 0),
    "row": lambda t: t[0],
    "getcoldesc": lambda t: t.getcoldesc("k"),
    "putcell": lambda t: t.putcell("k", 0, 5),
    "putcol": lambda t: t.putcol("k", np.arange(3, dtype=np.int32)),
    "putkeyword": lambda t: t.putkeyword("NEW", 2),
    "addrows": lambda t: t.addrows(1),
    "query": lambda t: t.query("k > 0"),
    "taql $1": lambda t: tb.taql("SELECT k FROM $1", [t]),
    "taql update $1": lambda t: tb.taql("UPDATE $1 SET k = 1", [t]),
}


def check_new_table(dst, expected_k, expected_cols):
    """The table at dst, read by a new handle, is wholly what its creation made."""
    fresh = tb.table(str(dst), readonly=True)
    if expected_cols is not None:
        assert fresh.colnames() == expected_cols
        assert fresh.getcol("k").tolist() == expected_k
        assert fresh.getkeywords() == {}
    else:
        assert "ANTENNA1" in fresh.colnames() and fresh.nrows() == 0
    fresh.close()


@pytest.mark.parametrize("way", WAYS, ids=lambda w: w.__name__)
@pytest.mark.parametrize("readonly", [False, True], ids=["writable", "readonly"])
def test_every_call_of_a_replaced_handle_is_refused(tmp_path, way, readonly):
    dst = tmp_path / "dst"
    old_table(dst)
    w = tb.table(str(dst), readonly=readonly)
    assert w.colnames() == OLD_COLUMNS
    expected_k, expected_cols = way(tmp_path, dst)
    for name, call in CALLS.items():
        with pytest.raises(RuntimeError) as caught:
            call(w)
        text = str(caught.value)
        assert str(dst) in text and "replaced by another table" in text, (name, text)
    # Letting go of it refuses nothing and writes nothing.
    w.flush()
    w.close()
    check_new_table(dst, expected_k, expected_cols)
    # A new handle serves the new table, for writing too.
    if expected_cols == ["k"]:
        n = tb.table(str(dst), readonly=False)
        n.putcell("k", 0, -1)
        n.close()
        assert tb.table(str(dst)).getcell("k", 0) == -1


@pytest.mark.parametrize("way", [select_into, factory], ids=lambda w: w.__name__)
def test_a_subtable_handle_is_refused_once_its_parent_is_replaced(tmp_path, way):
    dst = tmp_path / "dst"
    old_table(dst)
    sub_desc = tb.maketabdesc([tb.makescacoldesc("v", 0.0)])
    sub = tb.table(str(dst / "SUB"), sub_desc, nrow=2)
    parent = tb.table(str(dst), readonly=False)
    parent.putkeyword("SUB", sub)
    parent.close()
    sub.close()
    handle = tb.table(str(dst / "SUB"), readonly=False)
    assert handle.nrows() == 2
    way(tmp_path, dst)
    for call in (lambda t: t.nrows(), lambda t: t.getcol("v"), lambda t: t.putcell("v", 0, 1.0)):
        with pytest.raises(RuntimeError, match="replaced by another table"):
            call(handle)
    handle.close()
    assert not os.path.exists(dst / "SUB")


def test_a_handle_of_the_new_table_is_served_and_other_tables_stay_served(tmp_path):
    """Only handles of the replaced table are refused: one opened after the
    replacement, and handles of other tables, read and write as before."""
    dst, other = tmp_path / "dst", tmp_path / "other"
    old_table(dst)
    old_table(other)
    keep = tb.table(str(other), readonly=False)
    w = tb.table(str(dst), readonly=False)
    src = source_table(tmp_path / "src")
    tb.taql(f"SELECT k*10 AS k INTO {dst} FROM $1", [src])
    n = tb.table(str(dst), readonly=False)
    n.putcell("k", 1, 5)
    keep.putcell("k", 1, 6)
    with pytest.raises(RuntimeError, match="replaced by another table"):
        w.putcell("k", 1, 99)
    for t in (n, keep, w):
        t.close()
    assert tb.table(str(dst)).getcol("k").tolist() == [10, 5, 30]
    assert tb.table(str(other)).getcol("k").tolist() == [100, 6, 102, 103, 104]


def test_a_refused_select_into_over_a_handle_leaves_its_table_whole(tmp_path):
    """A SELECT INTO that fails replaces nothing: the old table stays whole
    at its path, and a new handle reads it."""
    dst = tmp_path / "dst"
    old_table(dst)
    src = source_table(tmp_path / "src")
    with pytest.raises(RuntimeError):
        tb.taql(f"SELECT nosuch AS k INTO {dst} FROM $1", [src])
    again = tb.table(str(dst))
    assert again.colnames() == OLD_COLUMNS
    assert again.getcol("k").tolist() == [100, 101, 102, 103, 104]


def test_a_subtable_made_before_its_parent_stays_served(tmp_path):
    """A table made in a directory that holds only subtables made before it
    replaces nothing: their handles go on reading and writing."""
    main = tmp_path / "main"
    sub = tb.table(str(main / "SUB"), tb.maketabdesc([tb.makescacoldesc("v", 0.0)]), nrow=2)
    parent = tb.table(str(main), tb.maketabdesc([tb.makescacoldesc("k", 0)]), nrow=1)
    parent.putkeyword("SUB", sub)
    sub.putcell("v", 1, 3.5)
    assert sub.getcol("v").tolist() == [0.0, 3.5]
    parent.close()
    sub.close()
    again = tb.table(str(main))
    assert again.getkeyword("SUB") == f"Table: {main / 'SUB'}"
    assert tb.table(str(main / "SUB")).getcol("v").tolist() == [0.0, 3.5]
