"""Row edits of a writable handle checked against a NumPy model: rows
removed, added and removed again before a flush, random sequences of cell,
column and row edits with flushes between them on every storage manager (read
back through every read method of the handle), and row counts whose cells
cannot be stored."""
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import quorvel

tables = quorvel.tables

# (manager of the scalar columns, manager of the fixed-shape array column)
LAYOUTS = [
    ("StandardStMan", "StandardStMan"),
    ("IncrementalStMan", "TiledShapeStMan"),
    ("StandardStMan", "TiledColumnStMan"),
    ("IncrementalStMan", "StandardStMan"),
]
LAYOUT_IDS = [f"{s}-{a}" for s, a in LAYOUTS]
CELL = 3  # elements of an array cell


def describe(scalar_dm, array_dm):
    return tables.maketabdesc([
        tables.makescacoldesc("A", 0, datamanagertype=scalar_dm, datamanagergroup="scalars"),
        tables.makescacoldesc("F", 0.0, datamanagertype=scalar_dm, datamanagergroup="scalars"),
        tables.makescacoldesc("B", False, datamanagertype=scalar_dm, datamanagergroup="scalars"),
        # This writer stores texts in StandardStMan only.
        tables.makescacoldesc("S", "", datamanagertype="StandardStMan", datamanagergroup="texts"),
        tables.makearrcoldesc("D", 0.0, shape=[CELL], datamanagertype=array_dm, datamanagergroup="arrays"),
    ])


class Model:
    """The table as NumPy arrays, one per column."""

    def __init__(self, nrow=0):
        self.cols = {
            "A": np.zeros(nrow, np.int32),
            "F": np.zeros(nrow, np.float64),
            "B": np.zeros(nrow, bool),
            "S": np.array([""] * nrow, dtype=object),
            "D": np.zeros((nrow, CELL), np.float64),
        }

    @property
    def nrow(self):
        return len(self.cols["A"])

    def addrows(self, n):
        for name, col in self.cols.items():
            extra = np.array([""] * n, dtype=object) if name == "S" else np.zeros((n,) + col.shape[1:], col.dtype)
            self.cols[name] = np.concatenate([col, extra])

    def removerows(self, rows):
        keep = np.ones(self.nrow, bool)
        keep[list(rows)] = False
        for name in self.cols:
            self.cols[name] = self.cols[name][keep]


def check(t, model, when):
    assert t.nrows() == model.nrow, when
    for name, expected in model.cols.items():
        got = t.getcol(name)
        if name == "S":
            assert list(got) == list(expected), (when, name)
        elif model.nrow == 0:
            # An empty range of a writable handle reads as an empty int32 array.
            assert np.asarray(got).size == 0, (when, name)
        else:
            got = np.asarray(got).reshape(expected.shape)
            assert got.dtype.kind == expected.dtype.kind, (when, name)
            assert np.array_equal(got, expected), (when, name, got, expected)


def write_all(t, model):
    for name, col in model.cols.items():
        if model.nrow:
            t.putcol(name, list(col) if name == "S" else col)


def make(path, layout, model):
    t = tables.table(path, describe(*layout), nrow=model.nrow)
    write_all(t, model)
    t.flush()
    t.close()


def fill(model, nrow):
    model.addrows(nrow)
    r = np.arange(1, nrow + 1)
    model.cols["A"][:] = r * 10
    model.cols["F"][:] = r + 0.5
    model.cols["B"][:] = r % 2 == 1
    model.cols["S"][:] = [chr(ord("a") + i) for i in range(nrow)]
    model.cols["D"][:] = np.repeat(r[:, None], CELL, axis=1)


# ---------------------------------------------------------------------------
# Removed, added and removed again before a flush


@pytest.mark.parametrize("layout", LAYOUTS, ids=LAYOUT_IDS)
def test_removed_added_removed_rows_hold_defaults(tmp_path, layout):
    path = str(tmp_path / "t")
    model = Model()
    fill(model, 5)
    make(path, layout, model)
    w = tables.table(path, readonly=False)
    w.removerows([0])
    w.addrows(1)
    w.removerows([0])
    model.removerows([0])
    model.addrows(1)
    model.removerows([0])
    assert w.getcol("A").tolist() == [30, 40, 50, 0]
    assert w.getcol("S") == ["c", "d", "e", ""]
    assert w.getcol("D").tolist() == [[3.0] * CELL, [4.0] * CELL, [5.0] * CELL, [0.0] * CELL]
    check(w, model, "before the flush")
    w.flush()
    check(w, model, "after the flush")
    check(tables.table(path, readonly=True), model, "read-only after the flush")
    w.close()
    check(tables.table(path, readonly=True), model, "reopened")


@pytest.mark.parametrize("layout", LAYOUTS, ids=LAYOUT_IDS)
def test_rows_added_then_written_then_removed_across_the_stored_end(tmp_path, layout):
    # Removing stored rows behind the first removed one moves every later
    # row, the rows added since (written or not) included.
    path = str(tmp_path / "t")
    model = Model()
    fill(model, 6)
    make(path, layout, model)
    w = tables.table(path, readonly=False)
    w.addrows(3)
    model.addrows(3)
    w.putcell("A", 7, 777)
    model.cols["A"][7] = 777
    w.removerows([8, 2, 6])
    model.removerows([8, 2, 6])
    w.addrows(2)
    model.addrows(2)
    w.removerows([0, 7])
    model.removerows([0, 7])
    check(w, model, "before the flush")
    w.close()
    check(tables.table(path, readonly=True), model, "reopened")


def test_removing_only_added_rows_reads_no_stored_cell(tmp_path):
    # Rows are removed without turning the stored cells into buffered
    # ones: the cost follows the rows removed, not the table (here 400,000
    # stored rows), whether the rows were added or stored (the stored rows
    # behind a removed one are mapped, not moved, until the flush).  Timed
    # against one read of the stored String column, which visits every row;
    # in processor time, so that a busy machine's preemption is not counted.
    path = str(tmp_path / "t")
    n = 400_000
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("A", 0.0),
                                               tables.makescacoldesc("S", "")]), nrow=n)
    t.putcol("A", np.arange(n, dtype=float))
    t.flush()
    t.close()
    w = tables.table(path, readonly=False)
    w.addrows(20)
    w.putcol("A", np.arange(20.0) + 0.5, startrow=n)
    start = time.process_time()
    w.removerows(range(n, n + 20, 2))
    added_removed = time.process_time() - start
    assert w.nrows() == n + 10
    assert w.getcol("A", startrow=n - 1).tolist() == [n - 1.0] + [k + 0.5 for k in range(1, 20, 2)]
    start = time.process_time()
    w.removerows([0])
    stored_removed = time.process_time() - start
    with tables.table(path, readonly=True) as r:
        start = time.process_time()
        r.getcol("S")
        read_all = time.process_time() - start
    assert max(added_removed, stored_removed) * 10 < read_all
    w.close()
    r = tables.table(path, readonly=True)
    assert r.nrows() == n + 9
    assert r.getcol("A", startrow=n - 3).tolist() == [n - 2.0, n - 1.0] + [k + 0.5 for k in range(1, 20, 2)]
    assert r.getcol("A", nrow=3).tolist() == [1.0, 2.0, 3.0]


# ---------------------------------------------------------------------------
# Random sequences of row edits against the model


def random_step(rng, t, model):
    """One random edit, applied to the table and the model; its name."""
    op = rng.choice(["putcell", "putcol", "addrows", "removerows", "flush"], p=[0.3, 0.2, 0.2, 0.2, 0.1])
    n = model.nrow
    if op in ("putcell", "putcol") and n == 0:
        op = "addrows"
    if op == "putcell":
        row = int(rng.integers(n))
        name = str(rng.choice(list(model.cols)))
        value = {"A": int(rng.integers(-1000, 1000)), "F": float(rng.normal()), "B": bool(rng.integers(2)),
                 "S": "s%d" % rng.integers(100), "D": rng.normal(size=CELL)}[name]
        t.putcell(name, row, value)
        model.cols[name][row] = value
    elif op == "putcol":
        start = int(rng.integers(n))
        count = int(rng.integers(1, n - start + 1))
        name = str(rng.choice(list(model.cols)))
        if name == "S":
            values = ["p%d" % rng.integers(100) for _ in range(count)]
            t.putcol(name, values, startrow=start, nrow=count)
        else:
            values = {"A": lambda: rng.integers(-1000, 1000, size=count).astype(np.int32),
                      "F": lambda: rng.normal(size=count),
                      "B": lambda: rng.integers(2, size=count).astype(bool),
                      "D": lambda: rng.normal(size=(count, CELL))}[name]()
            t.putcol(name, values, startrow=start, nrow=count)
        model.cols[name][start:start + count] = values
    elif op == "addrows":
        k = int(rng.integers(0, 4))
        t.addrows(k)
        model.addrows(k)
    elif op == "removerows":
        if n == 0:
            rows = []
        else:
            rows = [int(r) for r in rng.integers(n, size=int(rng.integers(1, min(n, 3) + 1)))]
        t.removerows(rows)
        model.removerows(rows)
    else:
        t.flush()
    return op


def model_cells(model, name, rows):
    col = model.cols[name]
    return [col[r] for r in rows]


def same_cell(got, expected):
    if isinstance(expected, str):
        return got == expected
    return np.array_equal(np.asarray(got), np.asarray(expected))


def check_every_read(rng, t, model, when):
    """Every read method of the handle over a random range (and slice) of
    every column against the model: single cells, rows and row dicts, stepped
    and sliced ranges, raw fills of a caller's buffer and item access."""
    n = model.nrow
    if n == 0:
        return
    start = int(rng.integers(n))
    count = int(rng.integers(0, n - start + 1))
    step = int(rng.integers(1, 3))
    stepped = list(range(start, n, step))
    rows = list(range(start, start + count))
    row = int(rng.integers(n))
    for name, col in model.cols.items():
        ctx = (when, name, start, count, step, row)
        assert same_cell(t.getcell(name, row), col[row]), ctx
        assert same_cell(t[row][name], col[row]), ctx
        got = t.getvarcol(name, start, count)
        assert list(got) == ["r%d" % (k + 1) for k in range(count)], ctx
        assert all(same_cell(got["r%d" % (k + 1)], col[r]) for k, r in enumerate(rows)), ctx
        if name == "S":
            assert list(t.getcol(name, start, count)) == model_cells(model, name, rows), ctx
            assert list(t.getcol(name, start, -1, step)) == model_cells(model, name, stepped), ctx
            continue
        expected = col[start:start + count]
        if count:
            assert np.array_equal(np.asarray(t.getcol(name, start, count)).reshape(expected.shape), expected), ctx
            buf = np.zeros_like(expected)
            t.getcolnp(name, buf, start, count)
            assert np.array_equal(buf, expected), ctx
        every = col[start::step]
        assert np.array_equal(np.asarray(t.getcol(name, start, -1, step)).reshape(every.shape), every), ctx
        if name == "D":
            lo = int(rng.integers(CELL))
            hi = int(rng.integers(lo, CELL))
            cut = col[:, lo:hi + 1]
            assert np.array_equal(t.getcellslice(name, row, [lo], [hi]), cut[row]), ctx
            if count:
                got = t.getcolslice(name, [lo], [hi], None, start, count)
                assert np.array_equal(got, cut[start:start + count]), ctx
                buf = np.zeros((count, hi - lo + 1))
                t.getcolslicenp(name, buf, [lo], [hi], [], start, count)
                assert np.array_equal(buf, cut[start:start + count]), ctx
            got = t.getcolslice(name, [lo], [hi], None, start, -1, step)
            assert np.array_equal(np.asarray(got).reshape(cut[start::step].shape), cut[start::step]), ctx
    past = n - start + 1
    with pytest.raises(ValueError, match="outside the table"):
        t.getcol("A", start, past)
    with pytest.raises(ValueError, match="out of range"):
        t.getcell("A", n)


def run_sequence(rng, path, layout):
    model = Model()
    fill(model, int(rng.integers(0, 7)))
    make(path, layout, model)
    t = tables.table(path, readonly=False)
    steps = []
    for _ in range(int(rng.integers(4, 14))):
        steps.append(random_step(rng, t, model))
        check(t, model, steps)
        check_every_read(rng, t, model, steps)
        if rng.random() < 0.1:
            t.close()
            t = tables.table(path, readonly=False)
            check(t, model, steps + ["reopened"])
    t.close()
    check(tables.table(path, readonly=True), model, steps + ["closed and reopened"])


SEQUENCES = 60  # per layout


@pytest.mark.parametrize("layout", LAYOUTS, ids=LAYOUT_IDS)
def test_random_row_edits_match_the_model(tmp_path, layout):
    rng = np.random.default_rng(4900 + LAYOUTS.index(layout))
    for sequence in range(SEQUENCES):
        run_sequence(rng, str(tmp_path / f"t{sequence}"), layout)


# ---------------------------------------------------------------------------
# Row counts whose cells cannot be stored

OTHER_WRITER = """
import sys, quorvel
t = quorvel.tables.table(sys.argv[1], readonly=False, lockoptions="user")
t.lock(True, 1)  # one attempt: fails while another process holds the write lock
t.addrows(1)
t.putcell("A", t.nrows() - 1, 777)
t.flush()
t.unlock()
print(t.nrows())
"""


def other_process_writes(path):
    done = subprocess.run([sys.executable, "-c", OTHER_WRITER, path], capture_output=True, text=True,
                          timeout=60, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr
    return int(done.stdout)


@pytest.fixture
def ten_rows(tmp_path):
    path = str(tmp_path / "t")
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("A", 0), tables.makescacoldesc("S", "")]),
                     nrow=10)
    t.putcol("A", np.arange(10, dtype=np.int32))
    t.flush()
    t.close()
    return path


def test_addrows_beyond_the_file_system_is_refused_with_nothing_lost(ten_rows):
    w = tables.table(ten_rows, readonly=False)
    w.putcell("A", 3, 333)
    w.addrows(2)
    w.putcell("S", 11, "new")
    with pytest.raises(ValueError) as info:
        w.addrows(2**40)
    free = os.statvfs(ten_rows).f_bavail * os.statvfs(ten_rows).f_frsize
    assert free < 4 * 2**40  # the Int column alone needs 4 TiB
    assert str(info.value).startswith(
        f"cannot add {2**40} rows to a table of 12 rows: the cells of column A ({2**40 + 2} rows) of {ten_rows} "
        f"need at least {4 * (2**40 + 2)} bytes on disk, and the file system holding {ten_rows} has ")
    assert w.nrows() == 12
    # A read-only open of the same directory flushes the store first.
    r = tables.table(ten_rows, readonly=True)
    assert r.getcol("A").tolist() == [0, 1, 2, 333, 4, 5, 6, 7, 8, 9, 0, 0]
    assert r.getcol("S")[10:] == ["", "new"]
    r.close()  # the read lock it took at open is its own, held until it lets go
    w.removerows(range(10, 12))
    w.flush()
    # The flush let the write lock go: another process writes at once.
    assert other_process_writes(ten_rows) == 11
    w.close()
    assert tables.table(ten_rows, readonly=True).getcol("A").tolist() == [0, 1, 2, 333, 4, 5, 6, 7, 8, 9, 777]


@pytest.mark.parametrize("manager", ["TiledShapeStMan", "TiledColumnStMan"])
def test_addrows_beyond_the_tiled_row_numbers_is_refused(tmp_path, manager):
    path = str(tmp_path / "t")
    # A Bool cell takes a bit: 2^31 rows would fit on the file system.
    t = tables.table(path, tables.maketabdesc([
        tables.makearrcoldesc("D", False, shape=[1], datamanagertype=manager)]), nrow=2)
    with pytest.raises(ValueError, match=rf"^cannot add 2147483646 rows to a table of 2 rows: column D "
                                         rf"\({manager}\) addresses at most 2147483647 rows$"):
        t.addrows(2**31 - 2)
    t.addrows(3)
    assert t.nrows() == 5
    t.close()
    assert tables.table(path, readonly=True).getcol("D").tolist() == [[False]] * 5


def test_addrows_beyond_the_signed_row_numbers_is_refused(tmp_path):
    # Without columns no cell takes space; the row numbers still end.
    t = tables.table(str(tmp_path / "t"), tables.maketabdesc([]), nrow=2)
    with pytest.raises(ValueError, match=r"^cannot add 9223372036854775806 rows to a table of 2 rows: "
                                         r"a table holds at most 9223372036854775807 rows$"):
        t.addrows(2**63 - 2)


def test_a_failed_flush_releases_the_lock_and_keeps_every_change(ten_rows):
    w = tables.table(ten_rows, readonly=False)
    w.putcell("A", 0, 100)
    w.addrows(2)
    w.putcell("S", 11, "kept")
    w.removerows([1])
    # The flush refuses to write its journal through a link put in its place.
    journal = os.path.join(ten_rows, "table.journal")
    if os.path.exists(journal):
        os.rename(journal, journal + ".kept")
    os.symlink(os.path.join(ten_rows, "elsewhere"), journal)
    with pytest.raises(RuntimeError, match="table.journal"):
        w.flush()
    # The lock went with the failure: another process takes it at once.
    locker = subprocess.run(
        [sys.executable, "-c", "import sys, quorvel\n"
         "t = quorvel.tables.table(sys.argv[1], readonly=True, lockoptions='user')\n"
         "t.lock(True, 1)\nprint(t.haslock(True))\nt.unlock()\n", ten_rows],
        capture_output=True, text=True, timeout=60, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert (locker.returncode, locker.stdout) == (0, "True\n"), locker.stderr
    os.remove(journal)
    if os.path.exists(journal + ".kept"):
        os.rename(journal + ".kept", journal)
    assert w.getcol("A").tolist() == [100, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0]
    w.flush()
    w.close()
    r = tables.table(ten_rows, readonly=True)
    assert r.getcol("A").tolist() == [100, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0]
    assert r.getcol("S") == [""] * 10 + ["kept"]


@pytest.mark.parametrize("manager", ["StandardStMan", "IncrementalStMan"])
def test_growing_by_many_rows_needs_memory_for_the_buffered_cells_only(tmp_path, manager):
    # In a fresh process: the peak memory the flush adds stays a small part
    # of the bytes it writes (before, IncrementalStMan held every new bucket
    # in memory, about the file's size; StandardStMan keeps its index, about
    # an eighth of the file here).
    body = textwrap.dedent("""
        import os, resource, sys, quorvel
        tables = quorvel.tables
        path, manager = sys.argv[1], sys.argv[2]
        t = tables.table(path, tables.maketabdesc([
            tables.makescacoldesc("A", 0, datamanagertype=manager),
            tables.makescacoldesc("F", 0.0, datamanagertype=manager)]), nrow=1)
        t.flush()
        n = 2**23
        t.addrows(n)
        t.putcell("A", n - 2, 9)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        t.flush()
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
        size = sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))
        print(grown, size, t.getcol("A", startrow=n - 3).tolist())
    """)
    done = subprocess.run([sys.executable, "-c", body, str(tmp_path / "t"), manager], capture_output=True,
                          text=True, timeout=300, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr
    grown, size, tail = done.stdout.split(maxsplit=2)
    assert tail.strip() == "[0, 9, 0, 0]"
    assert int(size) > 12 * 2**23  # every row's two cells are in the files
    assert int(grown) < int(size) // 4
