"""TaQL statements that change tables (UPDATE, DELETE, INSERT, DROPTABLE) and
the read-only statements COUNT, CALC, SHOW and HELP, run from Python."""
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorvel
from test_taql import fixture_table, make

tables = quorvel.tables
taql = tables.taql

HELP = ("TaQL statements: SELECT [INTO], CREATE TABLE, COUNT, UPDATE, DELETE, INSERT INTO, "
        "DROPTABLE, ALTER TABLE (ADD/DROP/RENAME COLUMN, SET/REMOVE keyword), SHOW TABLE, CALC")


@pytest.fixture
def t(tmp_path):
    """k Int [3, 1, 3, 2], x Double [1, 2, 3, 4], s String ['a', 'bb', 'a', 'c']."""
    return fixture_table(tmp_path / "t")


def on_disk(t, name):
    """The column as a fresh read-only open sees it."""
    return list(tables.table(t.name(), readonly=True).getcol(name))


def run_child(code, *args, timeout=60):
    """Runs `code` in a new interpreter that imports quorvel like this one."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], env=env)


# ---------------------------------------------------------------------------
# UPDATE

def test_update_returns_empty_table_and_reloads_the_callers_store(t):
    r = taql("UPDATE $1 SET k = k + 1 WHERE k == 3", [t])
    assert (r.colnames(), r.nrows()) == ([], 0)
    assert on_disk(t, "k") == [4, 1, 4, 2]
    assert list(t.getcol("k")) == [4, 1, 4, 2]  # the caller's writable handle


@pytest.mark.parametrize("statement, column, expect", [
    ("UPDATE $1 SET k = x, x = k", "k", [1, 2, 3, 4]),   # both read the old values
    ("UPDATE $1 SET k = x, x = k", "x", [3.0, 1.0, 3.0, 2.0]),
    ("UPDATE $1 SET k = 2.7", "k", [2, 2, 2, 2]),
    ("UPDATE $1 SET k = -0.7 WHERE x > 3", "k", [3, 1, 3, 0]),
    ("UPDATE $1 SET s = 5", "s", ["5"] * 4),
    ("UPDATE $1 SET s = 2.5 > 1", "s", ["true"] * 4),
    ("UPDATE $1 SET k = 1, k = 9 WHERE s = 'a'", "k", [9, 1, 9, 2]),
    ("UPDATE $1 SET x = 0 ORDERBY k DESC LIMIT 2 OFFSET 1", "x", [1.0, 2.0, 0.0, 0.0]),
    ("UPDATE $1 SET k = k + 1 WHERE FALSE", "k", [3, 1, 3, 2]),
])
def test_update(t, statement, column, expect):
    taql(statement, [t])
    assert on_disk(t, column) == expect


# ---------------------------------------------------------------------------
# DELETE and INSERT

@pytest.mark.parametrize("statement, expect_x", [
    ("DELETE FROM $1 ORDERBY x DESC LIMIT 1", [1.0, 2.0, 3.0]),
    ("DELETE FROM $1 WHERE rowid == 0", [2.0, 3.0, 4.0]),
    ("DELETE FROM $1 WHERE k == 3", [2.0, 4.0]),
    ("DELETE FROM $1", []),
])
def test_delete(t, statement, expect_x):
    taql(statement, [t])
    assert on_disk(t, "x") == expect_x and list(t.getcol("x")) == expect_x
    keep = [[1.0, 2.0, 3.0, 4.0].index(x) for x in expect_x]
    assert on_disk(t, "s") == [["a", "bb", "a", "c"][i] for i in keep]


@pytest.mark.parametrize("statement, column, expect", [
    ("INSERT INTO $1 SELECT * FROM $1", "k", [3, 1, 3, 2, 3, 1, 3, 2]),
    ("INSERT INTO $1 SELECT * FROM $1", "s", ["a", "bb", "a", "c"] * 2),
    ("INSERT INTO $1 (s, k) SELECT 'z', x * 10 FROM $1 WHERE x > 3", "k", [3, 1, 3, 2, 40]),
    ("INSERT INTO $1 (s, k) SELECT 'z', x * 10 FROM $1 WHERE x > 3", "x", [1.0, 2.0, 3.0, 4.0, 0.0]),
    ("INSERT INTO $1 (k, nosuch) SELECT x FROM $1 LIMIT 1", "k", [3, 1, 3, 2, 1]),
    ("INSERT INTO $1 SELECT * FROM $1 WHERE FALSE", "k", [3, 1, 3, 2]),
])
def test_insert(t, statement, column, expect):
    taql(statement, [t])
    assert on_disk(t, column) == expect


@pytest.mark.parametrize("readonly, mode", [(True, "nolock"), (True, "auto"), (True, "user"),
                                            (False, "default"), (False, "user")])
@pytest.mark.parametrize("change", [
    "INSERT INTO $1 (k, x) SELECT 9, 9.5 FROM $1 LIMIT 1",
    "DELETE FROM $1 WHERE k == 3",
    "UPDATE $1 SET x = 7 WHERE k == 1",
])
def test_a_statement_through_a_handle_sees_its_last_write(t, readonly, mode, change):
    """The next statement through the handle reads the table as that write
    left it, row count and cells together, as a fresh open does."""
    path = t.name()
    t.flush()
    h = tables.table(path, readonly=readonly, lockoptions=mode)
    taql(change, [h])
    seen = taql("SELECT k, x FROM $1", [h])
    fresh = tables.table(path, readonly=True)
    assert seen.nrows() == fresh.nrows()
    assert list(seen.getcol("k")) == list(fresh.getcol("k"))
    assert list(seen.getcol("x")) == list(fresh.getcol("x"))
    assert list(h.getcol("k")) == list(fresh.getcol("k"))


@pytest.mark.parametrize("statement, message", [
    ("UPDATE $1 SET nosuch = 1 WHERE FALSE", "TaQL error: UPDATE: no column nosuch"),
    ("UPDATE $1 SET k = 1/0", "TaQL error: UPDATE: column k: row 0: division by zero"),
    ("UPDATE $1 k = 1", "TaQL parse error: expected SET"),
    ("DELETE $1", "TaQL parse error: expected FROM after DELETE"),
    ("DELETE FROM $1 WHER x > 5", "TaQL parse error: trailing tokens after query: "
                                  'WHER x > 5'),
    ("UPDATE $1 SET k = 0 WHERE k > 1 LIMT 1", "TaQL parse error: trailing tokens after query: "
                                               'LIMT 1'),
    ("INSERT $1 SELECT * FROM $1", "TaQL parse error: expected INTO after INSERT"),
    ("INSERT INTO $1 VALUES (1)", "TaQL parse error: expected SELECT, found VALUES"),
    ("INSERT INTO $1 (k) SELECT k, x FROM $1", "TaQL error: INSERT: result has more columns than names"),
    ("INSERT INTO $1 (nosuch) SELECT k FROM $1", "TaQL error: INSERT: no column nosuch"),
    ("INSERT INTO $1 SELECT k, x, s, k FROM $1", "TaQL error: INSERT: result has more columns than the table"),
    ("DROPTABLE $1", "TaQL error: DROPTABLE requires an on-disk table path"),
    ("UPDATE $2 SET k = 1", "table $N references an out-of-range table (got 2)"),
])
def test_write_errors_leave_the_table_as_it_was(t, statement, message):
    with pytest.raises(RuntimeError) as info:
        taql(statement, [t])
    assert str(info.value) == message
    assert tables.table(t.name(), readonly=True).nrows() == 4
    assert on_disk(t, "k") == [3, 1, 3, 2]


def test_select_run_runs_write_statements(t):
    r = t.select_run("UPDATE $1 SET k = 0")
    assert (r.colnames(), r.nrows()) == ([], 0)
    assert on_disk(t, "k") == [0] * 4


# ---------------------------------------------------------------------------
# Arrays, 64-bit integers and tables without columns

@pytest.fixture
def arrays(tmp_path):
    desc = tables.maketabdesc([
        tables.makescacoldesc("other", 0),
        tables.makearrcoldesc("d", 0.0, shape=[2, 3]),
        tables.makearrcoldesc("c", 0j, shape=[2, 3], valuetype="complex",
                              datamanagertype="TiledShapeStMan"),
        tables.makearrcoldesc("i", 0, shape=[2, 3]),
    ])
    a = tables.table(str(tmp_path / "a"), desc, nrow=2)
    d = np.arange(12.0).reshape(2, 2, 3)
    a.putcol("d", d)
    a.putcol("c", (d + 1j * d[::-1]).astype(np.complex64))
    a.putcol("i", -np.arange(12, dtype=np.int32).reshape(2, 2, 3))
    a.flush()
    return a, d


def test_arrays_survive_update_and_insert(arrays):
    a, d = arrays
    c = (d + 1j * d[::-1]).astype(np.complex64)
    taql("UPDATE $1 SET other = 1", [a])
    taql("INSERT INTO $1 SELECT * FROM $1", [a])
    r = tables.table(a.name(), readonly=True)
    assert list(r.getcol("other")) == [1, 1, 1, 1]
    got_d, got_c = r.getcol("d"), r.getcol("c")
    assert got_d.shape == (4, 2, 3) and np.array_equal(got_d, np.concatenate([d, d]))
    assert got_c.dtype == np.complex64 and np.array_equal(got_c, np.concatenate([c, c]))


def test_array_values_convert_element_wise(arrays):
    a, _ = arrays
    taql("UPDATE $1 SET d = i WHERE rowid == 1", [a])
    got = tables.table(a.name(), readonly=True).getcol("d")
    assert got.shape == (2, 2, 3) and list(got[1].ravel()) == [-6.0, -7.0, -8.0, -9.0, -10.0, -11.0]
    assert list(got[0].ravel()) == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]


@pytest.mark.parametrize("statement, message", [
    ("UPDATE $1 SET d = 1", "TaQL error: UPDATE: column d: row 0: cannot store the scalar 1 in a Double array column"),
    ("INSERT INTO $1 (other, d) SELECT other, other FROM $1",
     "TaQL error: INSERT: column d: row 2: cannot store the scalar 0 in a Double array column"),
    ("UPDATE $1 SET d = d[0]", "TaQL error: UPDATE: column d: row 0: cannot store the scalar 0 in a Double array column"),
])
def test_scalar_never_lands_in_an_array_column(arrays, statement, message):
    a, d = arrays
    with pytest.raises(RuntimeError) as info:
        taql(statement, [a])
    assert str(info.value) == message
    r = tables.table(a.name(), readonly=True)
    assert r.nrows() == 2 and np.array_equal(r.getcol("d"), d)


def test_int64_values_keep_64_bits(tmp_path):
    desc = tables.maketabdesc([tables.makescacoldesc("n", 0, valuetype="int64")])
    big = tables.table(str(tmp_path / "big"), desc, nrow=2)
    big.putcol("n", np.array([1, 2], np.int64))
    big.flush()
    taql("UPDATE $1 SET n = 3000000000 * 3 WHERE rowid == 0", [big])
    taql("INSERT INTO $1 SELECT n + 1 FROM $1 WHERE n > 5", [big])
    assert on_disk(big, "n") == [9000000000, 2, 9000000001]


def test_delete_without_columns_lowers_the_row_count(tmp_path):
    bare = tables.table(str(tmp_path / "bare"), tables.maketabdesc([]), nrow=5)
    bare.flush()
    taql("DELETE FROM $1 WHERE rowid < 2", [bare])
    assert tables.table(bare.name(), readonly=True).nrows() == 3
    assert list(taql(f"COUNT FROM '{bare.name()}'").getcol("count")) == [3]


# ---------------------------------------------------------------------------
# DROPTABLE

def test_droptable_removes_tables_and_links_only(tmp_path):
    a = fixture_table(tmp_path / "a")
    b = fixture_table(tmp_path / "b")
    target = fixture_table(tmp_path / "target")
    os.symlink(target.name(), tmp_path / "link")
    taql(f"DROPTABLE '{a.name()}', '{b.name()}', '{tmp_path / 'link'}'")
    assert not (tmp_path / "a").exists() and not (tmp_path / "b").exists()
    assert not os.path.lexists(tmp_path / "link")
    assert tables.table(target.name(), readonly=True).nrows() == 4  # never followed


@pytest.mark.parametrize("path", ["", ".", "..", "/", "plain", "plain/..", "file", "t/."])
def test_droptable_refuses_what_is_not_a_table(tmp_path, monkeypatch, path):
    t = fixture_table(tmp_path / "t")
    (tmp_path / "plain").mkdir()
    (tmp_path / "plain" / "keep").write_text("x")
    (tmp_path / "file").write_text("x")
    for where in (tmp_path, tmp_path / "t"):  # also where "." holds a table
        monkeypatch.chdir(where)
        with pytest.raises(RuntimeError) as info:
            taql(f"DROPTABLE '{t.name()}', '{path}'")
        assert str(info.value) == f"TaQL error: DROPTABLE {path}: not a table"
    assert tables.table(t.name(), readonly=True).nrows() == 4  # checked before any removal
    assert (tmp_path / "plain" / "keep").exists() and (tmp_path / "file").exists()


def test_droptable_refuses_trailing_tokens(tmp_path):
    t = fixture_table(tmp_path / "t")
    with pytest.raises(RuntimeError) as info:
        taql(f"DROPTABLE '{t.name()}' WHERE")
    assert str(info.value) == 'TaQL parse error: trailing tokens after query: WHERE'
    assert os.path.exists(t.name())


# ---------------------------------------------------------------------------
# COUNT, CALC, SHOW and HELP

@pytest.mark.parametrize("statement, column, expect", [
    ("COUNT FROM $1 WHERE x > 2", "count", [2]),
    ("COUNT * FROM $1 LIMIT 1", "count", [4]),
    ("count k, s FROM $1", "count", [4]),
    ("CALC 1+2 FROM $1", "col0", [3]),
    ("CALC x, 'a' FROM $1", "col1", ["a"]),
    ("CALC x * 2 FROM $1", "col0", [2.0]),
    ("SHOW", "help", [HELP]),
    ("HELP", "help", [HELP]),
    ("SHOW TABLES", "help", [HELP]),
])
def test_read_only_statements(t, statement, column, expect):
    assert list(taql(statement, [t]).getcol(column)) == expect


def test_show_table_lists_columns(arrays, tmp_path):
    a, _ = arrays
    r = taql("SHOW TABLE $1", [a])
    assert r.colnames() == ["name", "datatype", "ndim", "shape", "comment"]
    rows = list(zip(*(list(r.getcol(c)) for c in r.colnames())))
    assert rows == [("other", "int", -1, "scalar", ""), ("d", "double", 2, "[3, 2]", ""),
                    ("c", "complex", 2, "[3, 2]", ""), ("i", "int", 2, "[3, 2]", "")]
    bare = tables.table(str(tmp_path / "bare"), tables.maketabdesc([]), nrow=1)
    bare.flush()
    empty = taql(f"HELP TABLE '{bare.name()}'")
    assert empty.colnames() == ["name", "datatype", "ndim", "shape", "comment"] and empty.nrows() == 0


@pytest.mark.parametrize("statement, message", [
    ("CALC 1+2", "TaQL error: CALC requires FROM <table> to evaluate in a row context"),
    ("COUNT", "TaQL parse error: expected FROM after COUNT"),
    ("COUNT a b FROM $1", "TaQL parse error: expected FROM, found b"),
    ("CALC 1/0 FROM $1", "TaQL error: division by zero"),
    ("SHOW TABLE $1 extra", 'TaQL parse error: trailing tokens after query: extra'),
])
def test_read_only_statement_errors(t, statement, message):
    with pytest.raises(RuntimeError) as info:
        taql(statement, [t])
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Other processes

def test_updates_from_two_processes_never_interleave(tmp_path):
    n = make(tmp_path / "n", {"n": (0, np.zeros(3, np.int32))}, 3)
    code = """
        import sys, quorvel
        for _ in range(50):
            quorvel.tables.taql("UPDATE '" + sys.argv[1] + "' SET n = n + 1")
    """
    children = [run_child(code, n.name()) for _ in range(2)]
    assert [c.wait(timeout=120) for c in children] == [0, 0]
    assert on_disk(n, "n") == [100, 100, 100]


def test_statements_work_on_the_table_as_it_is_on_disk(tmp_path):
    """A caller's snapshot older than the table never decides what is written."""
    t = fixture_table(tmp_path / "t")
    stale = tables.table(t.name(), readonly=True, lockoptions="nolock")
    code = """
        import sys, quorvel
        w = quorvel.tables.table(sys.argv[1], readonly=False)
        w.putcell("x", 0, 100.0)
        w.addrows(2)
        w.putcol("k", [3, 3, 3, 3, 7, 3])
        w.flush()
    """
    assert run_child(code, t.name()).wait(timeout=60) == 0
    taql("UPDATE $1 SET s = 'u' WHERE k == 7", [stale])
    taql("DELETE FROM $1 WHERE rowid == 1", [stale])
    r = tables.table(t.name(), readonly=True)
    assert list(r.getcol("k")) == [3, 3, 3, 7, 3]
    assert list(r.getcol("x")) == [100.0, 3.0, 4.0, 0.0, 0.0]
    assert list(r.getcol("s")) == ["a", "a", "c", "u", ""]


# ---------------------------------------------------------------------------
# A SET value that fails names its column and row; nothing is written

@pytest.mark.parametrize("statement, message", [
    ("UPDATE $1 SET x = SQRT(IIF(rowid() == 2, s, 1.5))", "UPDATE: column x: row 2: SQRT on non-number 'a'"),
    ("UPDATE $1 SET x = 0.5, k = k / (k - 2) WHERE x > 2", "UPDATE: column k: row 3: division by zero"),
    ("UPDATE $1 SET s = 'y', x = x + s", "UPDATE: column x: row 0: not numeric: 'a'"),
    ("UPDATE $1 SET k = 9223372036854775807 + k WHERE k < 3", "UPDATE: column k: row 1: integer overflow: 9223372036854775807 + 1 is "),
    ("UPDATE $1 SET x = ARRAY(1, 2)[rowid()] ORDERBY k", "UPDATE: column x: row 3: index 3 is past the end"),
    ("UPDATE $1 SET x = 1 WHERE rowid() > 0, s = s < 1", None),  # a parse error: no row involved
])
def test_set_errors_name_column_and_row_and_write_nothing(t, statement, message):
    before = {c: on_disk(t, c) for c in ("k", "x", "s")}
    with pytest.raises(RuntimeError) as info:
        taql(statement, [t])
    if message is None:
        assert str(info.value).startswith("TaQL parse error: ")
    else:
        assert str(info.value).startswith(f"TaQL error: {message}"), str(info.value)
    assert {c: on_disk(t, c) for c in ("k", "x", "s")} == before
    assert {c: list(t.getcol(c)) for c in ("k", "x", "s")} == before


# ---------------------------------------------------------------------------
# UPDATE over more rows than one window of values: every window stored, the
# row path taking over from a window that fails, nothing written on failure

BIG = (1 << 20) * 2 + 12345


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("big") / "t")
    cols = [tables.makescacoldesc("i", 0), tables.makescacoldesc("x", 0.0), tables.makescacoldesc("s", "")]
    with tables.table(path, tables.maketabdesc(cols), nrow=BIG) as t:
        t.putcol("i", np.arange(BIG, dtype=np.int32))
        t.putcol("x", np.arange(BIG) * 0.5)
        t.putcol("s", np.array(["a", "bc", "def"])[np.arange(BIG) % 3])
    return path


def big_copy(big, tmp_path):
    path = str(tmp_path / "t")
    shutil.copytree(big, path)
    return tables.table(path, readonly=False)


@pytest.mark.parametrize("statement, column, expect", [
    ("UPDATE $1 SET x = x * 2 + i", "x", lambda i, x: x * 2 + i),
    ("UPDATE $1 SET i = i / 3 WHERE i % 5 != 1", "i", lambda i, x: np.where(i % 5 != 1, i // 3, i)),
    ("UPDATE $1 SET i = IIF(i > 2000000, i * 2, i)", "i", lambda i, x: np.where(i > 2000000, i * 2, i)),
    ("UPDATE $1 SET x = len(s) + 0.25 WHERE i > 1000000", "x",
     lambda i, x: np.where(i > 1000000, np.array([1, 2, 3])[i % 3] + 0.25, x)),
])
def test_update_of_many_windows_against_numpy(big, tmp_path, statement, column, expect):
    t = big_copy(big, tmp_path)
    i, x = np.arange(BIG), np.arange(BIG) * 0.5
    taql(statement, [t])
    assert np.array_equal(tables.table(t.name(), readonly=True).getcol(column), expect(i, x))


def test_update_failing_in_a_late_window_writes_nothing(big, tmp_path):
    t = big_copy(big, tmp_path)
    with pytest.raises(RuntimeError, match="UPDATE: column i: row 2100000: division by zero"):
        taql("UPDATE $1 SET i = i / (i - 2100000)", [t])
    assert np.array_equal(tables.table(t.name(), readonly=True).getcol("i"), np.arange(BIG))
