"""TaQL data definition from Python: column specifications, CREATE TABLE,
ALTER TABLE and SELECT ... INTO."""
import os
import re
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import quorvel
from test_taql import fixture_table

tables = quorvel.tables
taql = tables.taql


@pytest.fixture
def t(tmp_path):
    """k Int [3, 1, 3, 2], x Double [1, 2, 3, 4], s String ['a', 'bb', 'a', 'c']."""
    return fixture_table(tmp_path / "t")


def listing(t):
    """SHOW TABLE as (name, datatype, ndim, shape) rows."""
    r = taql("SHOW TABLE $1", [t])
    return list(zip(*(list(r.getcol(c)) for c in ("name", "datatype", "ndim", "shape"))))


# ---------------------------------------------------------------------------
# CREATE TABLE

def test_create_fixed_shape_array_column(tmp_path):
    q = tmp_path / "q"
    v = taql(f"CREATE TABLE '{q}' [vis c4 [NDIM=2, SHAPE=[2,3]]] LIMIT 4")
    vis = v.getcol("vis")
    assert vis.shape == (4, 2, 3) and vis.dtype == np.complex64 and not vis.any()
    assert listing(v) == [("vis", "complex", 2, "[3, 2]")]
    r = tables.table(str(q), readonly=True)
    assert r.getcol("vis").shape == (4, 2, 3) and r.getcell("vis", 3).shape == (2, 3)


@pytest.mark.parametrize("columns, expect", [
    ("[a float SHAPE=[2]]", [("a", "float", 1, "[2]")]),  # SHAPE alone: an array of that shape
    ("[a char, b UChar, c I8, d b, e S]", [("a", "uchar", -1, "scalar"), ("b", "uchar", -1, "scalar"),
                                           ("c", "int64", -1, "scalar"), ("d", "boolean", -1, "scalar"),
                                           ("e", "string", -1, "scalar")]),
    ("[d c8 NDIM=2 SHAPE=[4,8], e r8 NDIM=1]", [("d", "dcomplex", 2, "[8, 4]"), ("e", "double", 1, "scalar")]),
    ("[a int NDIM=1 NDIM=3 SHAPE=[1] SHAPE=[5,6,7] COMMENT='x']", [("a", "int", 3, "[7, 6, 5]")]),
])
def test_column_specifications(tmp_path, columns, expect):
    assert listing(taql(f"CREATE TABLE '{tmp_path / 'q'}' {columns} LIMIT 2")) == expect


@pytest.mark.parametrize("clauses, keywords, nrows", [
    ("KEYWORDS a=1, b='x' KEYWORDS c=2.5", {"c": 2.5}, 0),
    ("KEYWORDS flag=TRUE, n=7", {"flag": True, "n": 7}, 0),
    ("KEYWORDS big=3000000000", {"big": 3000000000}, 0),  # kept as Int64, never cut to 32 bits
    ("[a int] LIMIT 3 LIMIT 5", {}, 5),
    ("LIMIT 3", {}, 3),
])
def test_create_keywords_and_rows(tmp_path, clauses, keywords, nrows):
    v = taql(f"CREATE TABLE '{tmp_path / 'q'}' {clauses}")
    r = tables.table(v.name(), readonly=True)
    assert r.getkeywords() == keywords and r.nrows() == nrows


def test_create_replaces_an_existing_table_whole(t):
    taql(f"CREATE TABLE '{t.name()}' [k int, x double] LIMIT 3")
    r = tables.table(t.name(), readonly=True)
    assert r.colnames() == ["k", "x"] and r.nrows() == 3
    assert list(r.getcol("k")) == [0, 0, 0] and list(r.getcol("x")) == [0.0, 0.0, 0.0]
    # The caller's handle of the table replaced serves nothing more.
    with pytest.raises(RuntimeError, match="was replaced by another table"):
        t.getcol("k")


def test_created_tables_have_the_builders_layout(tmp_path):
    v = taql(f"CREATE TABLE '{tmp_path / 'q'}' [a int, b float] LIMIT 40")
    built = tables.table(str(tmp_path / "b"), tables.maketabdesc(
        [tables.makescacoldesc("a", 0), tables.makescacoldesc("b", 0.0, valuetype="float")]), nrow=40)
    built.flush()
    assert v.getdminfo() == built.getdminfo()
    r = tables.table(v.name(), readonly=True)
    assert list(r.getcol("a", 38, 2)) == [0, 0] and r.getcell("b", 39) == 0.0


def assert_message(info, message):
    """The error's text is the message, or matches it when it is a pattern
    (of figures that depend on the machine)."""
    if isinstance(message, re.Pattern):
        assert message.fullmatch(str(info.value)), str(info.value)
    else:
        assert str(info.value) == message


@pytest.mark.parametrize("clauses, message", [
    ("[a ushort]", "TaQL error: unknown DDL type: ushort"),
    ("[a u2]", "TaQL error: unknown DDL type: u2"),
    ("[a int b float]", 'TaQL parse error: expected , or ] in column list, found b'),
    ("[]", 'TaQL parse error: expected identifier, found ]'),
    ("[a int NDIM=2.5]", "TaQL parse error: expected integer NDIM, found 2.5"),
    ("[a int NDIM=]", 'TaQL parse error: expected integer NDIM, found ]'),
    ("[a int NDIM=", "TaQL parse error: expected integer NDIM, found the end of the statement"),
    ("[a int SHAPE=[]]", 'TaQL parse error: expected integer in SHAPE, found ]'),
    ("[a int SHAPE=[2 3]]", "TaQL parse error: expected , or ] in SHAPE, found 3"),
    ("[a int, b float, a double]", "TaQL error: CREATE TABLE: column a is given twice"),
    ("[a int NDIM=3000000000]", "TaQL parse error: NDIM 3000000000 does not fit 32 bits"),
    ("[a string MAXLEN=2147483648]", "TaQL parse error: MAXLEN 2147483648 does not fit 32 bits"),
    ("[a int OPTION=4294967296]", "TaQL parse error: OPTION 4294967296 does not fit 32 bits"),
    ("[a int NDIM=65]", "TaQL parse error: NDIM 65 exceeds 64 axes"),
    ("[a int NDIM=1 SHAPE=[4294967296]]", "TaQL parse error: SHAPE axis 4294967296 does not fit 32 bits"),
    # shape axes are stored as signed 32-bit lengths
    ("[a bool NDIM=1 SHAPE=[2147483648]]", "TaQL parse error: SHAPE axis 2147483648 does not fit 32 bits"),
    ("[a int NDIM=3 SHAPE=[2147483647, 2147483647, 2147483647]] LIMIT 1",
     "TaQL error: CREATE TABLE: column a: a cell of shape [2147483647, 2147483647, 2147483647] is too large"),
    # array-file cells are never held, but must fit the disk; cells in the
    # buckets (Direct) are held while the file is built
    ("[a int NDIM=2 SHAPE=[100000, 100000]] LIMIT 100000",
     re.compile(r"TaQL error: CREATE TABLE: the default cells of column a \(100000 rows\) of .+/q need at "
                r"least 4000000000000000 bytes on disk, and the file system holding .+ has \d+ bytes free")),
    ("[a double NDIM=2 SHAPE=[1000, 1000] OPTION=1] LIMIT 100000000",
     "TaQL error: CREATE TABLE: 100000000 rows of these columns need more memory than this machine has"),
    ("[a int] LIMIT 9000000000000000000",
     "TaQL error: CREATE TABLE: 9000000000000000000 rows of these columns need more memory than this "
     "machine has"),
    ("LIMIT x", 'TaQL parse error: expected integer LIMIT, found x'),
    ("KEYWORDS n=-x", 'TaQL parse error: expected literal, found -'),
    ("[a int] LIMIT -2", "TaQL parse error: LIMIT must not be negative, found -2"),
    ("[a int NDIM=-1]", "TaQL parse error: NDIM must not be negative, found -1"),
    ("[a string MAXLEN=-3]", "TaQL parse error: MAXLEN must not be negative, found -3"),
    ("[a int OPTION=-1]", "TaQL parse error: OPTION must not be negative, found -1"),
    ("[a int SHAPE=[2, -3]]", "TaQL parse error: SHAPE axis must not be negative, found -3"),
    ("KEYWORDS n=yes", 'TaQL parse error: expected literal, found yes'),
    ("[a int] garbage", 'TaQL parse error: trailing tokens after query: garbage'),
])
def test_create_errors_write_nothing(tmp_path, clauses, message):
    with pytest.raises(RuntimeError) as info:
        taql(f"CREATE TABLE '{tmp_path / 'q'}' {clauses}")
    assert_message(info, message)
    assert not (tmp_path / "q").exists()


def test_create_waits_for_the_write_lock(t):
    code = """
        import sys, time, quorvel
        held = quorvel.tables.table(sys.argv[1], readonly=False, lockoptions="permanent")
        print("held", flush=True)
        time.sleep(1.5)
    """
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), t.name()], env=env,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "held\n"
        start = time.monotonic()
        taql(f"CREATE TABLE '{t.name()}' [z int] LIMIT 1")
        assert time.monotonic() - start > 0.5
    finally:
        child.wait(timeout=30)
    assert tables.table(t.name(), readonly=True).colnames() == ["z"]


# ---------------------------------------------------------------------------
# ALTER TABLE

def test_alter_sub_commands_in_order(t):
    taql("ALTER TABLE $1 ADD c int DROP COLUMN s RENAME COLUMN x TO y", [t])
    r = tables.table(t.name(), readonly=True)
    assert r.colnames() == ["k", "y", "c"]
    assert list(r.getcol("k")) == [3, 1, 3, 2] and list(r.getcol("y")) == [1.0, 2.0, 3.0, 4.0]
    assert list(r.getcol("c")) == [0, 0, 0, 0]
    taql("ALTER TABLE $1 SET version = 2 SET ok = TRUE CREATE unit = 'Jy' SET f = 1.5", [t])
    assert tables.table(t.name(), readonly=True).getkeywords() == {
        "version": 2, "ok": 1, "unit": "Jy", "f": 1.5}
    taql("ALTER TABLE $1 REMOVE KEYWORD version DELETE ok REMOVE missing RENAME y = x "
         "ADD v r8 [NDIM=1, SHAPE=[4]]", [t])
    r = tables.table(t.name(), readonly=True)
    assert r.getkeywords() == {"unit": "Jy", "f": 1.5} and r.colnames() == ["k", "x", "c", "v"]
    assert r.getcol("v").shape == (4, 4) and not r.getcol("v").any()


@pytest.mark.parametrize("statement, message, colnames", [
    ("ALTER TABLE $1 ADD k int", "TaQL error: ALTER ADD: column k already exists", ["k", "x", "s"]),
    ("ALTER TABLE $1 ADD c int DROP missing", "TaQL error: ALTER DROP: no column missing", ["k", "x", "s", "c"]),
    ("ALTER TABLE $1 RENAME x TO k", "TaQL error: ALTER RENAME: column k already exists", ["k", "x", "s"]),
    ("ALTER TABLE $1 RENAME nosuch TO z", "column nosuch does not exist", ["k", "x", "s"]),
    ("ALTER TABLE $1 SET n = -'a'", "TaQL error: expected a literal value in SET keyword", ["k", "x", "s"]),
    ("ALTER TABLE $1", "TaQL parse error: ALTER TABLE requires ADD/DROP/RENAME/SET/REMOVE sub-commands",
     ["k", "x", "s"]),
    ("ALTER TABLE $1 FOO", 'TaQL parse error: ALTER TABLE requires ADD/DROP/RENAME/SET/REMOVE sub-commands',
     ["k", "x", "s"]),
    ("ALTER TABLE $1 SET KEYWORD k = 1", 'TaQL parse error: expected `=`, found k', ["k", "x", "s"]),
    ("ALTER TABLE $1 ADD c int, ADD e int", 'TaQL parse error: trailing tokens after query: '
     ', ADD e int', ["k", "x", "s"]),
    ("ALTER TABLE $1 ADD v r8 [NDIM=3, SHAPE=[100000, 100000, 100000]]",
     "TaQL error: ALTER ADD: column v: a cell of shape [100000, 100000, 100000] is too large", ["k", "x", "s"]),
    ("ALTER TABLE $1 ADD v r8 [NDIM=3, SHAPE=[100000, 100000, 6]]",
     re.compile(r"TaQL error: ALTER ADD: the default cells of column v \(4 rows\) of .+/t need at least "
                r"1920000000000 bytes on disk, and the file system holding .+ has \d+ bytes free"),
     ["k", "x", "s"]),
])
def test_alter_errors(t, statement, message, colnames):
    with pytest.raises(RuntimeError) as info:
        taql(statement, [t])
    assert_message(info, message)
    r = tables.table(t.name(), readonly=True)
    assert r.colnames() == colnames and list(r.getcol("k")) == [3, 1, 3, 2]


# ---------------------------------------------------------------------------
# SELECT ... INTO

def test_select_into(t, tmp_path):
    q = tmp_path / "q"
    out = taql(f"SELECT k+1 AS y, x*0.5 AS h, x > 2 AS b, s INTO '{q}' FROM $1", [t])
    assert out.name() == str(q)
    y, h, b = out.getcol("y"), out.getcol("h"), out.getcol("b")
    assert y.dtype == np.int64 and list(y) == [4, 2, 4, 3]
    assert h.dtype == np.float64 and list(h) == [0.5, 1.0, 1.5, 2.0]
    assert b.dtype == np.bool_ and list(b) == [False, False, True, True]
    assert out.getcol("s") == ["a", "bb", "a", "c"]
    again = tables.table(str(q), readonly=True)
    for name in out.colnames():
        assert np.array_equal(again.getcol(name), out.getcol(name))
    built = tables.table(str(tmp_path / "b"), tables.maketabdesc([
        tables.makescacoldesc("y", 0, valuetype="int64"), tables.makescacoldesc("h", 0.0),
        tables.makescacoldesc("b", False), tables.makescacoldesc("s", "")]), nrow=4)
    built.flush()
    assert out.getdminfo() == built.getdminfo()
    empty = taql(f"SELECT * INTO '{tmp_path / 'q2'}' FROM $1 WHERE FALSE", [t])
    assert empty.nrows() == 0 and [empty.getcoldesc(c)["valueType"] for c in empty.colnames()] == [
        t.getcoldesc(c)["valueType"] for c in t.colnames()]


def test_select_run_refuses_a_created_table(t, tmp_path):
    q = tmp_path / "q"
    with pytest.raises(RuntimeError) as info:
        t.select_run(f"SELECT * INTO '{q}' FROM $1")
    assert str(info.value) == f'taql: expected a SELECT result, got Created("{q}")'
    assert tables.table(str(q), readonly=True).nrows() == 4


def test_select_into_keeps_every_type(tmp_path):
    ints, cplx = [7, 250], [1 + 2j, 3 - 4j]
    kinds = [("uc", 0, "uchar", np.uint8, ints), ("sh", 0, "short", np.int16, ints),
             ("us", 0, "ushort", np.uint16, ints), ("ui", 0, "uint", np.uint32, ints),
             ("cx", 0j, "complex", np.complex64, cplx), ("dc", 0j, "dcomplex", np.complex128, cplx)]
    desc = tables.maketabdesc([tables.makescacoldesc(n, v, valuetype=vt) for n, v, vt, _, _ in kinds]
                              + [tables.makescacoldesc("r", {}),
                                 tables.makearrcoldesc("a", 0.0, shape=[2, 3], valuetype="float")])
    src = tables.table(str(tmp_path / "src"), desc, nrow=2)
    for n, _, _, dt, values in kinds:
        src.putcol(n, np.array(values, dt))
    src.putcell("r", 0, {"a": 1})
    src.putcell("r", 1, {"b": "x"})
    src.putcol("a", np.arange(12, dtype=np.float32).reshape(2, 2, 3))
    src.flush()
    out = taql(f"SELECT * INTO '{tmp_path / 'q'}' FROM $1", [src])
    r = tables.table(out.name(), readonly=True)
    for n, _, vt, _, _ in kinds:
        assert r.getcoldesc(n)["valueType"] == vt
        assert np.array_equal(r.getcol(n), src.getcol(n))
    assert r.getcell("r", 0) == {"a": 1} and r.getcell("r", 1) == {"b": "x"}
    assert r.getcol("a").dtype == np.float32 and np.array_equal(r.getcol("a"), src.getcol("a"))


# ---------------------------------------------------------------------------
# A disk too small for the default cells: refused before anything is written

@pytest.fixture
def free_space():
    """Sets the free space the checks see; the file system's own afterwards."""
    yield quorvel._set_free_space
    quorvel._set_free_space(None)


@pytest.mark.parametrize("add", ["create", "factory", "alter", "addcols"])
def test_default_cells_the_disk_cannot_hold_are_refused(tmp_path, t, free_space, add):
    # 3 rows (or the fixture's 4) of 1000 x 1000 doubles: 24 or 32 MB; the
    # file system is said to have 10 MB free.
    free_space(10_000_000)
    cell = "d NDIM=2 SHAPE=[1000, 1000]"
    q = tmp_path / "q"
    big = tables.makearrcoldesc("big", 0.0, shape=[1000, 1000])
    with pytest.raises(RuntimeError) as info:
        if add == "create":
            taql(f"CREATE TABLE '{q}' [a int, big {cell}] LIMIT 3")
        elif add == "factory":
            tables.table(str(q), tables.maketabdesc([tables.makescacoldesc("a", 0), big]), nrow=3)
        elif add == "alter":
            taql(f"ALTER TABLE $1 ADD big {cell}", [t])
        else:
            w = tables.table(t.name(), readonly=False)
            w.addcols(big)
    new_table = add in ("create", "factory")
    nrow, where = (3, q) if new_table else (4, t.name())
    words = {"create": "TaQL error: CREATE TABLE: ", "factory": "table: ", "alter": "TaQL error: ALTER ADD: ",
             "addcols": "addcols: "}
    assert str(info.value) == (
        f"{words[add]}the default cells of column{'s a, big' if new_table else ' big'} ({nrow} rows) of "
        f"{where} need at least {nrow * 8_000_000 + (12 if new_table else 0)} bytes on disk"
        f"{' (column big 24000000 bytes)' if new_table else ''}, and the file system holding "
        f"{tmp_path if new_table else where} has 10000000 bytes free")
    # Nothing was written, and the table keeps its columns.
    assert not q.exists()
    assert tables.table(t.name(), readonly=True).colnames() == ["k", "x", "s"]
    free_space(None)
    if add == "addcols":
        w.addcols(big)
        w.flush()
        assert tables.table(t.name(), readonly=True).colnames() == ["k", "x", "s", "big"]
