"""A SELECT whose result is opened as a table writes that table while it
reads the selected rows: the bare columns' cells (numbers, texts, arrays of
a fixed shape, arrays whose selected cells share one stored shape) go to the
result a stretch of rows at a time and are never held whole.  What the
result shows is what a result built whole shows: one NumPy array for a
column of one shape (then its description's fixed shape), the source's
types when no row is selected.  Answers are checked against a NumPy model
over random statements on cells of one shape, of differing shapes and never
written; a child process whose address space is limited below the result
selects it whole; a read that fails part way fails the query and leaves no
scratch directory behind."""
import glob
import hashlib
import json
import os
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import pytest

from memory_child import CHILD_PRELUDE
from quorvel import tables

NROW = 600
ODD = range(400, 430)  # rows of V whose cells differ in shape


def v_cell(rng, row):
    """V's cell of `row`: none (never written) every 97th row, a random shape
    in ODD, else [2, 3]."""
    if row % 97 == 5:
        return None
    shape = tuple(int(x) for x in rng.integers(1, 4, 2)) if row in ODD else (2, 3)
    return rng.normal(size=shape)


@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    """k = the row number, d = random Doubles, s = texts of 0 to 30
    characters (longer ones in string buckets), A = Float cells of the fixed
    shape [3, 2], V = Double cells without a fixed shape (see v_cell)."""
    rng = np.random.default_rng(5107)
    path = str(tmp_path_factory.mktemp("streamed") / "t")
    desc = tables.maketabdesc([
        tables.makescacoldesc("k", 0),
        tables.makescacoldesc("d", 0.0),
        tables.makescacoldesc("s", ""),
        tables.makearrcoldesc("A", 0.0, shape=[3, 2], valuetype="float"),
        tables.makearrcoldesc("V", 0.0, ndim=2),
    ])
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
    model = {
        "k": np.arange(NROW, dtype=np.int32),
        "d": rng.normal(size=NROW),
        "s": ["".join(rng.choice(letters, int(rng.integers(0, 31)))) for _ in range(NROW)],
        "A": rng.normal(size=(NROW, 3, 2)).astype(np.float32),
        "V": [v_cell(rng, row) for row in range(NROW)],
    }
    with tables.table(path, desc, nrow=NROW) as t:
        for name in ("k", "d", "s", "A"):
            t.putcol(name, model[name])
        for row, cell in enumerate(model["V"]):
            if cell is not None:
                t.putcell("V", row, cell)
    return path, model


def random_statement(rng):
    """A SELECT over `mixed` and the model of the rows it keeps, in order."""
    where, keep = [
        (f"k % {m} == {r}", lambda md, m=m, r=r: md["k"] % m == r)
        for m, r in [(2, 0), (3, 1), (7, 4), (1, 0)]
    ][int(rng.integers(0, 4))]
    choice = int(rng.integers(0, 6))
    if choice == 1:
        lo = float(rng.normal())
        where, keep = f"d < {lo!r}", lambda md, lo=lo: md["d"] < lo
    elif choice == 2:
        where, keep = "s < 'm'", lambda md: np.array([x < "m" for x in md["s"]])
    elif choice == 3:
        lo, hi = sorted(int(x) for x in rng.integers(0, NROW, 2))
        where, keep = f"k >= {lo} AND k < {hi}", lambda md, lo=lo, hi=hi: (md["k"] >= lo) & (md["k"] < hi)
    elif choice == 4:
        where, keep = "k < 0", lambda md: np.zeros(NROW, bool)
    order = ["", "ORDERBY d", "ORDERBY s, k DESC", "ORDERBY k DESC"][int(rng.integers(0, 4))]
    cut = ""
    offset = limit = None
    if rng.random() < 0.4:
        offset, limit = int(rng.integers(0, 50)), int(rng.integers(1, 300))
        cut = f" LIMIT {limit} OFFSET {offset}"
    items = "*" if rng.random() < 0.5 else ", ".join(rng.permutation(["k", "d", "s", "A", "V"])[:int(rng.integers(1, 6))])

    def rows_of(md):
        rows = list(np.flatnonzero(keep(md)))
        if order == "ORDERBY d":
            rows.sort(key=lambda r: md["d"][r])
        elif order == "ORDERBY s, k DESC":
            rows.sort(key=lambda r: (md["s"][r].encode(), -r))
        elif order == "ORDERBY k DESC":
            rows.sort(key=lambda r: -r)
        if offset is not None:
            rows = rows[offset:offset + limit]
        return rows

    return f"SELECT {items} FROM $1 WHERE {where} {order}{cut}", rows_of


def check_array_column(r, name, cells, source_desc):
    """The result column `name` holds `cells` (None: never written, read as
    an empty cell), described with their one shape when they share one, as
    its source is when there are none."""
    shapes = {(0,) * source_desc["ndim"] if c is None else c.shape for c in cells}
    got = r.getcoldesc(name)
    assert got["valueType"] == source_desc["valueType"] and got["ndim"] == source_desc["ndim"]
    if not cells:  # the source column's own shape, fixed or none
        assert got.get("shape") == source_desc.get("shape"), (name, got)
    elif len(shapes) == 1:
        (shape,) = shapes
        assert got.get("shape") == list(shape), (name, got)
        column = r.getcol(name)
        assert isinstance(column, np.ndarray) and column.shape == (len(cells),) + shape
    else:
        assert "shape" not in got, (name, got)
    for row, cell in enumerate(cells):
        value = r.getcell(name, row)
        if cell is None:
            assert value.size == 0
        else:
            assert value.shape == cell.shape and np.array_equal(value, cell), (name, row)


@pytest.mark.parametrize("seed", range(12))
def test_random_selections_match_a_numpy_model(mixed, seed):
    path, model = mixed
    rng = np.random.default_rng(seed)
    t = tables.table(path, readonly=True)
    for _ in range(4):
        statement, rows_of = random_statement(rng)
        rows = rows_of(model)
        r = tables.taql(statement, [t])
        names = ["k", "d", "s", "A", "V"] if "*" in statement else statement.split(" FROM")[0][7:].split(", ")
        assert r.colnames() == names, statement
        assert r.nrows() == len(rows), statement
        for name in names:
            source = t.getcoldesc(name)
            if name in ("A", "V"):
                check_array_column(r, name, [model[name][row] for row in rows], source)
                continue
            assert r.getcoldesc(name)["valueType"] == source["valueType"], (statement, name)
            got = r.getcol(name)
            want = [model[name][row] for row in rows]
            if name == "s":
                assert list(got) == want, statement
            else:
                assert np.array_equal(np.asarray(got), np.asarray(want, dtype=model[name].dtype)), statement


@pytest.mark.parametrize("rows", [[10, 11, 12], list(range(400, 403)), [5, 6, 7], [5, 102]],
                         ids=["one-shape", "differing", "unwritten-beside-written", "only-unwritten"])
def test_array_cells_of_chosen_rows(mixed, rows):
    # The shapes a result column's description takes from the cells it holds.
    path, model = mixed
    t = tables.table(path, readonly=True)
    r = tables.taql(f"SELECT V, A FROM $1 WHERE k IN [{', '.join(map(str, rows))}]", [t])
    check_array_column(r, "V", [model["V"][row] for row in rows], t.getcoldesc("V"))
    check_array_column(r, "A", [model["A"][row] for row in rows], t.getcoldesc("A"))


LIMITED_CHILD = CHILD_PRELUDE + textwrap.dedent(r"""
    path, statement, room = sys.argv[1], sys.argv[2], int(sys.argv[3])
    t = tables.table(path, readonly=True)
    limit_room(room)
    before = status("VmRSS:")
    try:
        r = tables.taql(statement, [t])
    except MemoryError as e:
        print(json.dumps({"error": str(e)}))
        sys.exit(0)
    out = {"growth": status("VmHWM:") - before, "rows": r.nrows(), "desc": r.getcoldesc("W")}
    # Read back a stretch at a time: the result does not fit the room whole.
    for name in r.colnames():
        digest = hashlib.sha256()
        for start in range(0, r.nrows(), 100):
            got = r.getcol(name, start, min(100, r.nrows() - start))
            digest.update("\0".join(got).encode() if name == "s" else np.ascontiguousarray(got).tobytes())
        out[name] = digest.hexdigest()
    print(json.dumps(out))
""")

BIG_ROWS = 2400
CELL = (128, 64)


@pytest.fixture(scope="module")
def large(tmp_path_factory):
    """2,400 rows: k the row number, D Complex cells of the fixed shape
    [128, 64] (64 KiB each), W Float cells of that shape in a column
    without a fixed shape (32 KiB each), s texts of 100 characters; 236 MB."""
    path = str(tmp_path_factory.mktemp("large") / "t")
    desc = tables.maketabdesc([
        tables.makescacoldesc("k", 0),
        tables.makearrcoldesc("D", 0j, shape=list(CELL), valuetype="complex"),
        tables.makearrcoldesc("W", 0.0, ndim=2, valuetype="float"),
        tables.makescacoldesc("s", ""),
    ])
    with tables.table(path, desc, nrow=BIG_ROWS) as t:
        t.putcol("k", np.arange(BIG_ROWS, dtype=np.int32))
        for first in range(0, BIG_ROWS, 400):
            t.putcol("D", big_d(first, 400), first, 400)
            t.putcol("W", big_w(first, 400), first, 400)
            t.putcol("s", [big_s(r) for r in range(first, first + 400)], first, 400)
    return path


def big_d(first, n):
    rows = np.arange(first, first + n, dtype=np.float32)[:, None, None]
    return (rows + np.arange(CELL[1], dtype=np.float32) * 1j + np.arange(CELL[0], dtype=np.float32)[:, None]).astype(
        np.complex64)


def big_w(first, n):
    rows = np.arange(first, first + n, dtype=np.float32)[:, None, None]
    return (rows * 0.5 + np.zeros(CELL, np.float32)).astype(np.float32)


def big_s(row):
    return f"{row:08d}" + "t" * 92


@pytest.mark.parametrize("statement, keep", [
    ("SELECT * FROM $1 WHERE k % 2 == 0", lambda k: k % 2 == 0),
    ("SELECT s, D, W, k FROM $1 WHERE k >= 300 ORDERBY k DESC", lambda k: k >= 300),
], ids=["where", "where-orderby"])
def test_a_result_larger_than_the_address_space_room(large, statement, keep):
    rows = np.flatnonzero(keep(np.arange(BIG_ROWS)))
    if "DESC" in statement:
        rows = rows[::-1]
    names = statement.split(" FROM")[0][7:].split(", ") if "*" not in statement else ["k", "D", "W", "s"]
    cell_bytes = {"k": 4, "D": 8 * CELL[0] * CELL[1], "W": 4 * CELL[0] * CELL[1], "s": 100}
    selected = len(rows) * sum(cell_bytes[n] for n in names)
    room = 100 << 20
    assert room < selected
    done = subprocess.run([sys.executable, "-c", LIMITED_CHILD, large, statement, str(room)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    out = json.loads(done.stdout)
    assert "error" not in out, out
    assert out["rows"] == len(rows)
    assert out["growth"] < room
    assert out["desc"]["shape"] == list(CELL)  # one shape throughout: fixed in the result
    want = {
        "k": rows.astype(np.int32).tobytes(),
        "D": b"".join(big_d(int(r), 1).tobytes() for r in rows),
        "W": b"".join(big_w(int(r), 1).tobytes() for r in rows),
    }
    for name in names:
        digest = hashlib.sha256()
        for at in range(0, len(rows), 100):
            part = rows[at:at + 100]
            if name == "s":
                digest.update("\0".join(big_s(int(r)) for r in part).encode())
            else:
                cell = len(want[name]) // len(rows)
                digest.update(want[name][at * cell:(at + len(part)) * cell])
        assert out[name] == digest.hexdigest(), name


@pytest.fixture
def cut_cells(tmp_path):
    """k in a manager of its own; D (Double cells of the shape [64], kept in
    the array file table.f1i) and s in another, whose array file is cut to
    half its length: the cells of the later rows cannot be read."""
    path = str(tmp_path / "t")
    n = 3000
    desc = tables.maketabdesc([tables.makescacoldesc("k", 0, datamanagergroup="keys"),
                               tables.makearrcoldesc("D", 0.0, shape=[64], datamanagergroup="cells"),
                               tables.makescacoldesc("s", "", datamanagergroup="cells")])
    with tables.table(path, desc, nrow=n) as t:
        t.putcol("k", np.arange(n, dtype=np.int32))
        t.putcol("D", np.arange(n * 64, dtype=np.float64).reshape(n, 64))
        t.putcol("s", [f"text {r}" for r in range(n)])
    array_file = os.path.join(path, "table.f1i")
    os.truncate(array_file, os.path.getsize(array_file) // 2)
    return path


@pytest.mark.parametrize("run", [
    lambda t: tables.taql("SELECT * FROM $1 WHERE k >= 0", [t]),
    lambda t: tables.taql("SELECT s, D FROM $1 WHERE k % 2 == 0 ORDERBY k DESC", [t]),
    lambda t: t.query("k >= 10"),
], ids=["where", "orderby-desc", "query"])
def test_a_read_that_fails_part_way_leaves_nothing(cut_cells, run):
    t = tables.table(cut_cells, readonly=True)
    scratch = os.path.join(tempfile.gettempdir(), f"quorvel-taql-{os.getpid()}-*")
    before = set(glob.glob(scratch))
    with pytest.raises(RuntimeError, match=r"table\.f1i: array reference \d+ falls outside the array file"):
        run(t)
    assert set(glob.glob(scratch)) == before
    # The rows before the cut still answer.
    r = tables.taql("SELECT D FROM $1 WHERE k < 100", [t])
    assert np.array_equal(r.getcol("D"), np.arange(100 * 64, dtype=np.float64).reshape(100, 64))
