"""Issue 39: TaQL statements built to hurt.

Each hostile input either gets the right answer, in time linear in its size,
or a clear exception; none crashes the process, runs away or holds memory
out of proportion to what it makes:
- CREATE TABLE of huge cells under an address-space limit (in a child);
- the peak memory of CREATE TABLE ... LIMIT of many rows (in a child);
- sub-queries that do not refer to the outer row, alone and nested;
- statements of many items (GROUPBY keys, SET items, result columns, ALTER
  sub-commands, column and keyword lists);
- nesting deep enough to exhaust a recursive parser.
"""

import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import quorvel

T = quorvel.tables

def run_child(code, *args, timeout_s=120):
    """Runs `code` with `args` in a fresh interpreter that imports this
    quorvel; returns (return code, stdout, stderr)."""
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(quorvel.__file__)) + os.pathsep
               + os.environ.get("PYTHONPATH", ""), OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)], capture_output=True,
                          text=True, timeout=timeout_s, env=env)
    return done.returncode, done.stdout, done.stderr


def dir_bytes(path):
    return sum(os.path.getsize(os.path.join(path, name)) for name in os.listdir(path))


@pytest.fixture
def ints(tmp_path):
    """A table with k = 0 .. n-1 (Int), x = k / 2 (Double, one NaN) and
    s = 'v' + str(k % 7) (String), made by make(n)."""

    def make(n, name="src"):
        t = T.table(str(tmp_path / name), {"k": {"valueType": "int"}, "x": {"valueType": "double"},
                                           "s": {"valueType": "string"}}, n)
        k = np.arange(n, dtype=np.int32)
        x = k / 2.0
        x[n // 2] = np.nan
        t.putcol("k", k)
        t.putcol("x", x)
        t.putcol("s", [f"v{v % 7}" for v in k])
        t.flush()
        return t, k, x, np.array([f"v{v % 7}" for v in k])

    return make


def least_cpu_seconds(run, fresh, size, repeat):
    """The least CPU time of this process over `repeat` runs of
    `run(fresh(size), size)`, each on a state made before its timing starts.
    CPU time, not wall time: what other processes of a busy machine do, and
    the waits for the disk, do not count."""
    best = float("inf")
    for _ in range(repeat):
        state = fresh(size)
        start = time.process_time()
        run(state, size)
        best = min(best, time.process_time() - start)
    return best


# Linear work grows FACTOR times from the small input to the large one and
# quadratic work FACTOR**2 = 64 times; the bound, 3 * FACTOR, leaves linear
# work three times its due for noise and stays far below quadratic growth.
FACTOR = 8


def assert_linear(run, fresh, n, repeat=3):
    """`run(fresh(size), size)` on sizes `n` and FACTOR * `n` takes time
    linear in the size: the large one's least CPU time stays below
    3 * FACTOR times the small one's."""
    small = least_cpu_seconds(run, fresh, n, repeat)
    large = least_cpu_seconds(run, fresh, FACTOR * n, repeat)
    assert large < 3 * FACTOR * small + 0.01, (small, large)


# ---------------------------------------------------------------------------
# Memory

UNDER_LIMIT = """
    import resource, sys
    import quorvel
    *setup, statement = sys.argv[1:]
    for done_first in setup:
        quorvel.tables.taql(done_first)
    limit = 2 << 30
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    try:
        quorvel.tables.taql(statement)
        print("done")
    except MemoryError:
        print("MemoryError")
"""


def taql_under_limit(*statements):
    """Runs the statements in a child, the last one under a 2 GB address
    space; returns what it printed: "done" or "MemoryError"."""
    rc, out, err = run_child(UNDER_LIMIT, *statements, timeout_s=60)
    assert rc == 0, err
    return out.strip()


def test_create_table_past_the_address_space_is_written_through_a_buffer(tmp_path):
    # 2.4 GB of default cells under a 2 GB address space: they are written
    # out, never held.
    path = tmp_path / "big"
    statement = f"CREATE TABLE '{path}' [a double NDIM=2 SHAPE=[1000, 1000]] LIMIT 300"
    assert taql_under_limit(statement) == "done"
    t = T.table(str(path))
    assert t.nrows() == 300
    for row in (0, 299):
        np.testing.assert_array_equal(t.getcell("a", row), np.zeros((1000, 1000)))


def test_alter_add_past_the_address_space_writes_the_new_column(tmp_path):
    path = tmp_path / "t"
    assert taql_under_limit(f"CREATE TABLE '{path}' [k int] LIMIT 300", f"UPDATE '{path}' SET k = rowid()",
                            f"ALTER TABLE '{path}' SET a = 1 ADD v r8 [NDIM=2, SHAPE=[1000, 1000]]") == "done"
    t = T.table(str(path), readonly=True)
    assert t.colnames() == ["k", "v"] and t.getkeywords() == {"a": 1}
    np.testing.assert_array_equal(t.getcol("k"), np.arange(300))
    np.testing.assert_array_equal(t.getcell("v", 299), np.zeros((1000, 1000)))


def test_create_table_under_the_address_space_holds_zero_cells(tmp_path):
    path = tmp_path / "small"
    assert taql_under_limit(f"CREATE TABLE '{path}' [a double NDIM=2 SHAPE=[1000, 1000]] LIMIT 3") == "done"
    t = T.table(str(path))
    assert t.nrows() == 3
    cell = t.getcell("a", 2)
    assert cell.shape == (1000, 1000) and not cell.any()


def test_create_table_limit_peak_memory_follows_the_table_bytes(tmp_path):
    # 20 million Int rows: about 80 MB of table.  One value per cell would
    # have cost gigabytes; the creation may hold about twice the table.
    path = tmp_path / "rows"
    rc, out, err = run_child(f"""
        import resource, quorvel
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        quorvel.tables.taql("CREATE TABLE '{path}' [a int, b double] LIMIT 20000000")
        after = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        print((after - before) * 1024)
    """, timeout_s=120)
    assert rc == 0, err
    grown = int(out.split()[-1])
    table_bytes = dir_bytes(str(path))
    assert table_bytes >= 20_000_000 * 12
    assert grown <= 2.5 * table_bytes, (grown, table_bytes)
    t = T.table(str(path))
    assert t.nrows() == 20_000_000
    assert not t.getcol("a", startrow=19_999_990).any()
    assert not t.getcol("b", startrow=0, nrow=10).any()


# ---------------------------------------------------------------------------
# Sub-queries that do not refer to the outer row


@pytest.mark.parametrize("where, expected", [
    ("k IN ([SELECT k FROM $1 WHERE k > 10])", lambda k, x, s: k > 10),
    ("k NOT IN ([SELECT k FROM $1 WHERE k > 10])", lambda k, x, s: k <= 10),
    ("k IN ([SELECT x FROM $1 WHERE x > 2.5])", lambda k, x, s: np.isin(k, x[x > 2.5])),
    ("x IN ([SELECT k FROM $1 WHERE k > 3])", lambda k, x, s: np.isin(x, k[k > 3])),
    ("x IN ([SELECT x FROM $1])", lambda k, x, s: ~np.isnan(x)),
    ("s IN ([SELECT s FROM $1 WHERE k % 3 == 0 AND k < 9])", lambda k, x, s: np.isin(s, ["v0", "v3", "v6"])),
    ("k IN (5, [SELECT k FROM $1 WHERE k > 100], 7)", lambda k, x, s: (k > 100) | (k == 5) | (k == 7)),
])
def test_uncorrelated_subquery_membership_matches_numpy(ints, where, expected):
    t, k, x, s = ints(400)
    got = T.taql(f"SELECT k FROM $1 WHERE {where}", [t]).getcol("k")
    np.testing.assert_array_equal(got, k[expected(k, x, s)])


def test_number_in_texts_of_a_subquery_fails(ints):
    # A number has no order with a text: asking whether it is among texts
    # fails, as comparing it with one does, instead of answering "no".
    t, _, _, _ = ints(400)
    with pytest.raises(RuntimeError, match=r"^TaQL error: WHERE: row 0: cannot compare an integer with a text: "):
        T.taql("SELECT k FROM $1 WHERE k IN ([SELECT s FROM $1])", [t])


def test_uncorrelated_subquery_runs_once_per_statement(ints):
    n = 10_000
    made = {size: ints(size, f"t{size}") for size in (n, FACTOR * n)}
    query = "SELECT k FROM $1 WHERE k IN ([SELECT k FROM $1 WHERE k > 10])"
    t_large, k_large, _, _ = made[FACTOR * n]
    np.testing.assert_array_equal(T.taql(query, [t_large]).getcol("k"), k_large[k_large > 10])
    assert_linear(lambda t, size: T.taql(query, [t]), lambda size: made[size][0], n)


def test_failing_subquery_fails_once_and_the_same_way(ints):
    t, _, _, _ = ints(20_000)
    start = time.perf_counter()
    # An unknown name fails the statement before any row is read, in WHERE
    # and in a result item alike.
    for query in ("SELECT k FROM $1 WHERE k IN ([SELECT nosuch FROM $1])",
                  "SELECT [SELECT nosuch FROM $1][0] FROM $1"):
        with pytest.raises(RuntimeError, match=r"^TaQL error: no column or function named nosuch$"):
            T.taql(query, [t])
    assert time.perf_counter() - start < 5


def nested_subqueries(depth):
    query = "SELECT k FROM $1 LIMIT 1"
    for _ in range(depth):
        query = f"SELECT k FROM $1 WHERE k IN ([{query}])"
    return query


@pytest.mark.parametrize("depth", [12, 120])
def test_nested_subqueries_cost_their_depth(ints, depth):
    t, k, _, _ = ints(4)
    start = time.perf_counter()
    got = T.taql(nested_subqueries(depth), [t]).getcol("k")
    assert time.perf_counter() - start < 2
    # The innermost sub-query gives the row k = 0, and every level keeps it.
    np.testing.assert_array_equal(got, k[:1])


# ---------------------------------------------------------------------------
# Statements of many items


def groupby_keys(t, n):
    return T.taql("SELECT k, gcount() FROM $1 GROUPBY " + ", ".join(["k"] * n), [t])


def result_columns(t, n):
    return T.taql("SELECT " + ", ".join(f"k + {i} AS c{i}" for i in range(n)) + " FROM $1", [t])


def set_items(t, n):
    return T.taql(f"UPDATE '{t.name()}' SET " + ", ".join(["k = k + 1"] * n))


def alter_sets(t, n):
    return T.taql(f"ALTER TABLE '{t.name()}' " + " ".join(f"SET w{i} = {i}" for i in range(n)))


def alter_adds(t, n):
    return T.taql(f"ALTER TABLE '{t.name()}' " + " ".join(f"ADD c{i} int" for i in range(n)))


def select_into(t, n):
    return T.taql("SELECT " + ", ".join(f"k AS c{i}" for i in range(n)) + f" INTO '{t.name()}_into' FROM $1",
                  [t])


def create_columns(t, n):
    return T.taql(f"CREATE TABLE '{t.name()}_cols' [" + ", ".join(f"c{i} int" for i in range(n)) + "] LIMIT 2")


def create_keywords(t, n):
    return T.taql(f"CREATE TABLE '{t.name()}_kw' KEYWORDS " + ", ".join(f"w{i}={i}" for i in range(n)))


def check_groupby(t, k, n, out):
    np.testing.assert_array_equal(out.getcol("k"), k)
    np.testing.assert_array_equal(out.getcol("col0"), np.ones(len(k)))


def check_result_columns(t, k, n, out):
    assert len(out.colnames()) == n
    for i in (0, n // 2, n - 1):
        np.testing.assert_array_equal(out.getcol(f"c{i}"), k + i)


def check_set_items(t, k, n, out):
    # Every item reads the table as it was: k + 1 once, whatever n.
    np.testing.assert_array_equal(T.table(t.name()).getcol("k"), k + 1)


def check_alter_sets(t, k, n, out):
    keywords = T.table(t.name()).getkeywords()
    assert len(keywords) == n
    assert all(keywords[f"w{i}"] == i for i in (0, n // 2, n - 1))


def check_alter_adds(t, k, n, out):
    reopened = T.table(t.name())
    assert len(reopened.colnames()) == 3 + n
    np.testing.assert_array_equal(reopened.getcol(f"c{n - 1}"), np.zeros(len(k)))


def check_select_into(t, k, n, out):
    made = T.table(t.name() + "_into")
    assert len(made.colnames()) == n
    np.testing.assert_array_equal(made.getcol(f"c{n - 1}"), k)


def check_create_columns(t, k, n, out):
    made = T.table(t.name() + "_cols")
    assert len(made.colnames()) == n and made.nrows() == 2


def check_create_keywords(t, k, n, out):
    keywords = T.table(t.name() + "_kw").getkeywords()
    assert len(keywords) == n and keywords[f"w{n - 1}"] == n - 1


MANY_ITEMS = [
    pytest.param(groupby_keys, check_groupby, 20_000, id="groupby-keys"),
    pytest.param(result_columns, check_result_columns, 10_000, id="result-columns"),
    pytest.param(set_items, check_set_items, 20_000, id="update-set-items"),
    pytest.param(alter_sets, check_alter_sets, 20_000, id="alter-set-items"),
    pytest.param(alter_adds, check_alter_adds, 5_000, id="alter-add-items"),
    pytest.param(select_into, check_select_into, 10_000, id="select-into-columns"),
    pytest.param(create_columns, check_create_columns, 10_000, id="create-table-columns"),
    pytest.param(create_keywords, check_create_keywords, 20_000, id="create-table-keywords"),
]


@pytest.mark.parametrize("statement, check, n", MANY_ITEMS)
def test_many_items_give_the_answer_in_linear_time(ints, statement, check, n):
    counter = iter(range(100))

    def fresh():
        t, k, _, _ = ints(8, f"t{next(counter)}")
        return t, k

    t, k = fresh()
    check(t, k, 4 * n, statement(t, 4 * n))
    # Every run changes its table (or makes one beside it): each gets its own.
    assert_linear(statement, lambda size: fresh()[0], n // 2)


@pytest.mark.parametrize("subcommands, message, keywords, colnames", [
    ("SET a = 1 REMOVE a SET b = 'x' SET a = 2.5 SET b = 3", None, {"b": 3, "a": 2.5}, ["k", "x", "s"]),
    ("SET a = 1 DROP COLUMN x SET b = 2 RENAME nosuch TO z SET c = 3", "column nosuch does not exist",
     {"a": 1, "b": 2}, ["k", "s"]),
    ("ADD c int SET a = 1 RENAME c TO d SET n = -'a' SET b = 2", "TaQL error: expected a literal value in SET keyword",
     {"a": 1}, ["k", "x", "s", "d"]),
    ("DROP x ADD x int RENAME s TO x2 DROP k", None, {}, ["x2", "x"]),
    ("DROP x SET a = 1 DROP s DROP x", "TaQL error: ALTER DROP: no column x", {"a": 1}, ["k"]),
])
def test_alter_subcommands_see_each_other_and_a_failure_keeps_the_ones_before(ints, subcommands, message,
                                                                             keywords, colnames):
    # One flush writes them all, as if each had been flushed in turn.
    t, _, _, _ = ints(4)
    if message is None:
        T.taql(f"ALTER TABLE '{t.name()}' {subcommands}")
    else:
        with pytest.raises(RuntimeError) as raised:
            T.taql(f"ALTER TABLE '{t.name()}' {subcommands}")
        assert str(raised.value) == message
    for reopened in (T.table(t.name(), readonly=True), T.table(t.name())):
        assert reopened.getkeywords() == keywords
        assert reopened.colnames() == colnames


def test_dropping_many_columns_takes_linear_time(tmp_path):
    def wide(name, n):
        path = tmp_path / name
        T.taql(f"CREATE TABLE '{path}' [" + ", ".join(f"c{i} int" for i in range(n)) + ", keep int] LIMIT 2")
        return path

    def drop_all(path, n):
        # From the last column to the first: each name is found anew.
        return lambda: T.taql(f"ALTER TABLE '{path}' " + " ".join(f"DROP c{i}" for i in range(n - 1, -1, -1)))

    made = []

    def fresh(size):
        made.append(wide(f"w{len(made)}", size))
        return made[-1]

    assert_linear(lambda path, size: drop_all(path, size)(), fresh, 5_000)
    assert T.table(str(made[-1]), readonly=True).colnames() == ["keep"]


# ---------------------------------------------------------------------------
# Nesting


@pytest.mark.parametrize("statement, message", [
    # 128 nested sub-queries pass the parser's 256 levels.
    (nested_subqueries(128), "TaQL parse error: expression nested too deeply (more than 256 levels)"),
    ("SELECT k FROM $1 WHERE k = " + "(" * 100_000 + "1" + ")" * 100_000,
     "TaQL parse error: expression nested too deeply (more than 256 levels)"),
    ("SELECT k FROM $1 WHERE k IN " + "[" * 100_000,
     "TaQL parse error: expected identifier, found ["),
    ("ALTER TABLE $1 SET w = " + "-" * 100_000 + "1",
     "TaQL parse error: expression nested too deeply (more than 256 levels)"),
    ("CREATE TABLE '{dir}/nested' [a int [" + "[" * 100_000,
     "TaQL parse error: expected , or ] in column list, found ["),
    ("CREATE TABLE '{dir}/nested' KEYWORDS a = " + "[" * 100_000,
     "TaQL parse error: expected literal, found ["),
], ids=["subqueries", "parentheses", "set-brackets", "alter-prefixes", "column-spec-brackets",
        "keyword-brackets"])
def test_deep_nesting_is_a_parse_error(ints, tmp_path, statement, message):
    t, _, _, _ = ints(4)
    with pytest.raises(RuntimeError) as raised:
        T.taql(statement.replace("{dir}", str(tmp_path)), [t])
    assert str(raised.value) == message
    assert not (tmp_path / "nested").exists()
