"""A writable handle that has changed nothing follows another process's
flushes: before each read, and before nrows, it compares the table's
synchronisation record with the one it last saw and reloads when another
process flushed, so a read never mixes two flushes and a row number taken
from nrows() is the table's.  The other process is a child Python process
driven over a pipe."""
import json
import os
import select
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
table = tables.table

NROW = 4

# The columns: both storage managers, scalars, a string, a fixed-shape array.
COLUMNS = {
    "A": tables.makescacoldesc("A", 0),
    "I": tables.makescacoldesc("I", 0, datamanagertype="IncrementalStMan"),
    "S": tables.makescacoldesc("S", ""),
    "D": tables.makescacoldesc("D", 0.0, datamanagertype="IncrementalStMan"),
    "ARR": tables.makearrcoldesc("ARR", 0.0, shape=[2, 3]),
}


def initial():
    return {
        "A": np.arange(NROW, dtype=np.int32) + 10,
        "I": np.array([1, 1, 2, 2], dtype=np.int32),
        "S": np.array(["a", "b", "c", "d"], dtype=object),
        "D": np.array([0.5, 0.5, 0.5, 1.5]),
        "ARR": np.arange(NROW * 6, dtype=np.float64).reshape(NROW, 2, 3),
    }


DEFAULTS = {"A": 0, "I": 0, "S": "", "D": 0.0, "ARR": np.zeros((2, 3))}


@pytest.fixture
def made(tmp_path):
    path = tmp_path / "t.tab"
    t = table(str(path), tables.maketabdesc(list(COLUMNS.values())), nrow=NROW)
    for name, values in initial().items():
        t.putcol(name, list(values) if name == "S" else values)
    t.flush()
    t.close()
    return path


# The child: one JSON command a line, each followed by a flush; "done" back.
CHILD = """
    import json
    import numpy as np
    t = table(path)
    print("ready", flush=True)
    for line in sys.stdin:
        op = json.loads(line)
        if op[0] == "add":
            t.addrows(op[1])
        elif op[0] == "put":
            value = np.array(op[3]) if isinstance(op[3], list) else op[3]
            t.putcell(op[1], op[2], value)
        elif op[0] == "remove":
            t.removerows(op[1])
        t.flush()
        print("done", flush=True)
"""


class Child:
    def __init__(self, path):
        script = "import sys, quorvel\ntable = quorvel.tables.table\npath = sys.argv[1]\n"
        script += textwrap.dedent(CHILD)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        self.proc = subprocess.Popen([sys.executable, "-c", script, str(path)], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.expect("ready")

    def expect(self, line, timeout=30):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        assert ready, f"no {line!r} from the child within {timeout} s"
        got = self.proc.stdout.readline().strip()
        assert got == line, self.proc.stderr.read() if not got else got

    def run(self, *ops):
        for op in ops:
            self.proc.stdin.write(json.dumps(op) + "\n")
            self.proc.stdin.flush()
            self.expect("done")

    def close(self):
        self.proc.stdin.close()
        try:
            assert self.proc.wait(timeout=30) == 0, self.proc.stderr.read()
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def child(made):
    c = Child(made)
    yield c
    if c.proc.poll() is None:
        c.close()


class Model:
    """What the table holds, column by column, edited as the table is."""

    def __init__(self):
        self.cols = {name: list(values) for name, values in initial().items()}

    def nrows(self):
        return len(self.cols["A"])

    def add(self, n):
        for name, values in self.cols.items():
            values.extend([DEFAULTS[name]] * n)

    def put(self, name, row, value):
        self.cols[name][row] = np.array(value) if name == "ARR" else value

    def remove(self, rows):
        keep = [r for r in range(self.nrows()) if r not in set(rows)]
        for name in self.cols:
            self.cols[name] = [self.cols[name][r] for r in keep]

    def apply(self, op):
        getattr(self, op[0])(*op[1:])
        return op


def assert_reads(t, model):
    """Every column read through `t` is the model's, whole."""
    assert t.nrows() == model.nrows()
    for name, values in model.cols.items():
        got = t.getcol(name)
        if name == "S":
            assert list(got) == values, name
        elif name == "ARR":
            want = np.array(values).reshape(-1, 2, 3) if values else np.zeros((0, 2, 3))
            assert np.array_equal(np.asarray(got).reshape(-1, 2, 3), want), name
        else:
            assert np.array_equal(got, np.array(values, dtype=got.dtype)), name


def on_disk(path, name):
    return table(str(path), readonly=True, lockoptions="nolock").getcol(name)


# ---------------------------------------------------------------------------
# The reported case

def test_nrows_addrows_putcell_loses_nothing(made, child):
    w = table(str(made), readonly=False)
    model = Model()
    assert_reads(w, model)
    # Patches in place (StandardStMan and IncrementalStMan) and an append.
    child.run(*(model.apply(op) for op in [("add", 1), ("put", "I", 4, 555), ("put", "A", 0, 100),
                                           ("put", "I", 0, 200), ("put", "S", 1, "new"),
                                           ("put", "D", 3, 7.25)]))
    child.close()
    n = w.nrows()
    assert n == 5
    assert_reads(w, model)
    w.addrows(1)
    w.putcell("I", n, 777)
    w.flush()
    assert list(on_disk(made, "I")) == [200, 1, 2, 2, 555, 777]
    assert list(on_disk(made, "A")) == [100, 11, 12, 13, 0, 0]


# Each read method, first thing after the other process's flush, sees it.
READS = {
    "nrows": (lambda t: t.nrows(), lambda m: m.nrows()),
    "len": (lambda t: len(t), lambda m: m.nrows()),
    "getcol": (lambda t: list(t.getcol("I")), lambda m: m.cols["I"]),
    "getcol A": (lambda t: list(t.getcol("A")), lambda m: m.cols["A"]),
    "getcell": (lambda t: t.getcell("A", 0), lambda m: m.cols["A"][0]),
    "getcell I": (lambda t: t.getcell("I", 4), lambda m: m.cols["I"][4]),
    "getcolslice": (lambda t: t.getcolslice("ARR", [0, 0], [1, 2]).tolist(),
                    lambda m: np.array(m.cols["ARR"]).tolist()),
    "getcellslice": (lambda t: t.getcellslice("ARR", 4, [1, 0], [1, 2]).tolist(),
                     lambda m: np.array(m.cols["ARR"][4])[1:2, 0:3].tolist()),
    "getcolnp": (lambda t: _getcolnp(t, "D"), lambda m: m.cols["D"]),
}


def _getcolnp(t, name):
    out = np.empty(t.nrows(), dtype=np.float64)
    t.getcolnp(name, out)
    return list(out)


@pytest.mark.parametrize("read", sorted(READS))
def test_first_read_after_a_flush_sees_it(made, child, read):
    w = table(str(made), readonly=False)
    model = Model()
    assert_reads(w, model)
    ops = [("add", 1), ("put", "A", 0, 100), ("put", "I", 4, 555), ("put", "D", 4, 9.5),
           ("put", "ARR", 4, [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]])]
    child.run(*(model.apply(op) for op in ops))
    ours, want = READS[read]
    assert ours(w) == want(model)


# ---------------------------------------------------------------------------
# Array columns and rows removed by the other process

def test_rows_removed_elsewhere_then_appended_here(made, child):
    w = table(str(made), readonly=False)
    model = Model()
    assert_reads(w, model)
    child.run(*(model.apply(op) for op in [("put", "ARR", 3, [[9.0] * 3, [8.0] * 3]),
                                           ("remove", [0, 2]), ("put", "I", 1, 42)]))
    assert_reads(w, model)
    n = w.nrows()
    assert n == 2
    w.addrows(1)
    w.putcell("ARR", n, np.full((2, 3), 5.0))
    w.putcell("I", n, 777)
    model.add(1)
    model.put("ARR", n, np.full((2, 3), 5.0))
    model.put("I", n, 777)
    w.flush()
    assert_reads(w, model)
    assert_reads(table(str(made), readonly=True), model)
    assert list(on_disk(made, "I")) == [1, 42, 777]


# ---------------------------------------------------------------------------
# Random sequences: both processes edit in turn, each edit flushed; after
# every step the parent's handle reads exactly the model.

SEQUENCES = 4
STEPS = 24


def random_op(rng, model):
    n = model.nrows()
    kind = rng.choice(["add", "put", "put", "remove"] if n > 1 else ["add", "put"])
    if kind == "add" or n == 0:
        return ("add", int(rng.integers(1, 3)))
    if kind == "remove":
        return ("remove", sorted({int(r) for r in rng.integers(0, n, size=rng.integers(1, 3))}))
    name = str(rng.choice(sorted(COLUMNS)))
    row = int(rng.integers(0, n))
    value = {
        "A": lambda: int(rng.integers(-1000, 1000)),
        "I": lambda: int(rng.integers(0, 5)),
        "S": lambda: "s" + str(int(rng.integers(0, 100))),
        "D": lambda: float(rng.integers(0, 8)) / 4,
        "ARR": lambda: rng.integers(0, 50, size=(2, 3)).astype(float).tolist(),
    }[name]()
    return ("put", name, row, value)


def apply_here(t, op):
    if op[0] == "add":
        t.addrows(op[1])
    elif op[0] == "remove":
        t.removerows(op[1])
    else:
        t.putcell(op[1], op[2], np.array(op[3]) if op[1] == "ARR" else op[3])
    t.flush()


@pytest.mark.parametrize("seed", range(SEQUENCES))
def test_random_turns_against_a_model(made, child, seed):
    rng = np.random.default_rng(seed)
    w = table(str(made), readonly=False)
    model = Model()
    for _ in range(STEPS):
        op = random_op(rng, model)
        if rng.random() < 0.6:
            child.run(op)
        else:
            apply_here(w, op)
        model.apply(op)
        assert_reads(w, model)
    child.close()
    assert_reads(table(str(made), readonly=True), model)


# ---------------------------------------------------------------------------
# What the check costs and what it leaves alone

def test_a_clean_handle_seeing_no_change_does_not_reread_table_dat(made):
    w = table(str(made), readonly=False)
    model = Model()
    assert_reads(w, model)
    dat = made / "table.dat"
    kept = dat.read_bytes()
    # A table.dat nobody could read: only a reload would find out.
    dat.write_bytes(b"\0" * len(kept))
    try:
        for _ in range(3):
            assert_reads(w, model)
    finally:
        dat.write_bytes(kept)


def test_a_handle_with_buffered_changes_is_not_reloaded(made):
    w = table(str(made), readonly=False)
    w.putcell("A", 0, 99)
    # The handle holds the write lock for its change: another process cannot
    # flush meanwhile, and asking once for the lock is refused.
    probe = subprocess.run(
        [sys.executable, "-c", textwrap.dedent("""
            import sys, quorvel
            t = quorvel.tables.table(sys.argv[1], lockoptions="autonoread")
            try:
                t.lock(True, 1)
            except RuntimeError as e:
                print("refused" if "gave up" in str(e) else str(e))
        """), str(made)],
        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)), capture_output=True, text=True,
        timeout=60)
    assert probe.stdout.strip() == "refused", probe.stderr
    assert w.getcell("A", 0) == 99
    assert w.nrows() == NROW
    w.flush()
    assert on_disk(made, "A")[0] == 99


# A table.lock another program damaged in place: the check never crashes
# the reader nor stops its reads; a record it cannot read it takes as a
# change (a reload).
DAMAGE = {
    "truncated to nothing": lambda kept: b"",
    "record cut short": lambda kept: kept[:270],
    "record garbage": lambda kept: kept[:264] + b"\x5a" * 60,
}


def rewrite_in_place(path, data):
    with open(path, "r+b") as f:  # the same file the handle has open and mapped
        f.truncate(0)
        f.write(data)


@pytest.mark.parametrize("damage", sorted(DAMAGE))
def test_a_damaged_lock_file_does_not_stop_reads(made, damage):
    w = table(str(made), readonly=False)
    model = Model()
    assert_reads(w, model)
    lock = made / "table.lock"
    kept = lock.read_bytes()
    rewrite_in_place(lock, DAMAGE[damage](kept))
    try:
        for _ in range(3):
            assert_reads(w, model)
    finally:
        rewrite_in_place(lock, kept)
    assert_reads(w, model)
    # Once the file is whole again, another process's flush is seen as ever.
    child = Child(made)
    try:
        child.run(model.apply(("put", "A", 0, 100)), model.apply(("add", 1)))
    finally:
        child.close()
    assert_reads(w, model)
