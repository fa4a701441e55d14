"""A flush killed at any moment leaves the table as it was before that flush
or as it is after it, never a mix, and the next writable open puts it right
(rolls back what the killed flush left half done) so that it flushes again.

Each kind of change runs as a chain of child processes: a child opens the
table for writing, checks that it holds one whole state of its chain, flushes,
says so, and then steps from state to state, one flush each, until it is
killed at a random moment.  The next child does the checks after the kill."""
import os
import random
import subprocess
import sys
import textwrap
import time

import pytest

import quorvel

tables = quorvel.tables
N = 3000
ROWS = list(range(0, N, 97))  # rows patched in several columns
BUDGET_S = 4.5                 # per kind of change

CHILD = r'''
import sys, quorvel
tables = quorvel.tables
N, ROWS = %(N)d, %(ROWS)r
t = tables.table(sys.argv[1], readonly=False)
A, B, S = list(t.getcol("A")), list(t.getcol("B")), list(t.getcol("S"))
nrow = t.nrows()

def same(col, rows, value):
    assert all(col[r] == value for r in rows), (col[rows[0]], value)

%(kind)s

k = state()
t.flush()
print("ready", k, flush=True)
while True:
    k += 1
    step(k)
    t.flush()
'''

KINDS = {
    # Several columns patched in place, strings of one length.
    "patches": '''
def state():
    if A[ROWS[0]] == ROWS[0]:
        assert all(A[r] == r and B[r] == r and S[r] == "b%06d" % r for r in ROWS)
        return 0
    k = int(A[ROWS[0]]) - 10**6
    same(A, ROWS, 10**6 + k); same(B, ROWS, 10**6 + k); same(S, ROWS, "p%06d" % k)
    return k

def step(k):
    for r in ROWS:
        t.putcell("A", r, 10**6 + k + 0.0); t.putcell("B", r, 10**6 + k); t.putcell("S", r, "p%06d" % k)
''',
    # Strings that grow at every step, with a number patched beside them.
    "longer_strings": '''
def state():
    if A[ROWS[0]] == ROWS[0]:
        assert all(A[r] == r and S[r] == "b%06d" % r for r in ROWS)
        return 0
    k = int(A[ROWS[0]]) - 10**6
    same(A, ROWS, 10**6 + k); same(S, ROWS, "x" * (7 + k))
    return k

def step(k):
    for r in ROWS:
        t.putcell("S", r, "x" * (7 + k)); t.putcell("A", r, 10**6 + k + 0.0)
''',
    # Rows appended and an old row patched in the same flush.
    "appends_with_patches": '''
def state():
    k = (nrow - N) // 50
    assert nrow == N + 50 * k and A[0] == (0 if k == 0 else 10**6 + k) and B[0] == 0
    for j in range(k):
        same(A, range(N + 50 * j, N + 50 * j + 50), j + 1)
        same(S, range(N + 50 * j, N + 50 * j + 50), "a%d" % (j + 1))
    return k

def step(k):
    n = t.nrows()
    t.addrows(50)
    t.putcol("A", [float(k)] * 50, startrow=n, nrow=50)
    t.putcol("S", ["a%d" % k] * 50, startrow=n, nrow=50)
    t.putcell("A", 0, 10**6 + k + 0.0)
''',
    # One row removed per flush: every later row moves.
    "removed_rows": '''
def state():
    k = N - nrow
    assert A == [float(i) for i in range(k, N)] and S == ["b%06d" % i for i in range(k, N)]
    return k

def step(k):
    t.removerows([0])
''',
    # A column added with its values, then removed again.
    "added_removed_columns": '''
def state():
    k = 0 if A[0] == 0 else int(A[0]) - 10**6
    assert A[0] == (0 if k == 0 else 10**6 + k)
    has = "C" in t.colnames()
    assert has == (k % 2 == 1), (k, t.colnames())
    if has:
        assert list(t.getcol("C")) == [k] * nrow
    return k

def step(k):
    if k % 2 == 1:
        t.addcols(tables.makescacoldesc("C", 0))
        t.putcol("C", [k] * t.nrows())
    else:
        t.removecols("C")
    t.putcell("A", 0, 10**6 + k + 0.0)
''',
    # IncrementalStMan and tiled columns: rows appended (odd steps, the
    # IncrementalStMan file updated once with the new cells) and old
    # IncrementalStMan rows patched in place (even steps).
    "ism_tiled_appends_and_patches": '''
def state():
    I, T = list(t.getcol("I")), t.getcol("T")
    a = (nrow - N) // 50
    assert nrow == N + 50 * a
    even = 0 if I[ROWS[0]] == 0 else I[ROWS[0]] - 10**6
    k = max(even, 2 * a - 1 if a else 0)
    assert a == (k + 1) // 2 and even == (k // 2) * 2, (a, even)
    same(I, ROWS, 10**6 + even if even else 0)
    for j in range(1, a + 1):
        rows = range(N + 50 * (j - 1), N + 50 * j)
        same(I, rows, 2 * j - 1)
        assert (T[rows.start:rows.stop] == 2 * j - 1).all()
    return k

def step(k):
    if k % 2:
        n = t.nrows()
        t.addrows(50)
        t.putcol("I", [k] * 50, startrow=n, nrow=50)
        t.putcol("T", [[float(k)] * 4] * 50, startrow=n, nrow=50)
    else:
        for r in ROWS:
            t.putcell("I", r, 10**6 + k)
''',
    # The last row removed and added back: the whole table is rewritten.
    "full_rewrite": '''
def state():
    assert nrow == N
    k = int(A[N - 1]) - (N - 1)
    assert B[N - 1] == N - 1 + k and S[N - 1] == "b%06d" % (N - 1 + k)
    assert A[:N - 1] == [float(i) for i in range(N - 1)]
    return k

def step(k):
    n = t.nrows()
    t.removerows([n - 1])
    t.addrows(1)
    t.putcell("A", n - 1, N - 1 + k + 0.0); t.putcell("B", n - 1, N - 1 + k)
    t.putcell("S", n - 1, "b%06d" % (N - 1 + k))
''',
}


def make(path):
    desc = tables.maketabdesc([tables.makescacoldesc("A", 0.0), tables.makescacoldesc("B", 0),
                               tables.makescacoldesc("S", ""),
                               tables.makescacoldesc("I", 0, datamanagertype="IncrementalStMan",
                                                     datamanagergroup="ISM"),
                               tables.makearrcoldesc("T", 0.0, valuetype="float", shape=[4],
                                                     datamanagertype="TiledColumnStMan",
                                                     datamanagergroup="TSM")])
    t = tables.table(str(path), desc, nrow=N)
    t.putcol("A", [float(i) for i in range(N)])
    t.putcol("B", list(range(N)))
    t.putcol("S", ["b%06d" % i for i in range(N)])
    t.flush()
    t.close()


def child(path, kind):
    script = CHILD % {"N": N, "ROWS": ROWS, "kind": textwrap.dedent(KINDS[kind])}
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", script, str(path)], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def ready(proc, timeout=30.0):
    """The child's first line: it found a whole state and flushed it."""
    line = proc.stdout.readline()
    if not line.startswith("ready"):
        proc.kill()
        _, errs = proc.communicate(timeout=timeout)
        pytest.fail(f"the reopened table is not a whole state: {line!r} {errs}")
    return int(line.split()[1])


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_killed_flush_is_all_old_or_all_new(tmp_path, kind):
    path = tmp_path / "t.tab"
    make(path)
    rng = random.Random(kind)
    deadline = time.monotonic() + BUDGET_S
    trials, last, hot = 0, 0, 0
    while time.monotonic() < deadline:
        proc = child(path, kind)
        k = ready(proc)
        assert k >= last  # a state once flushed is never lost
        last = k
        time.sleep(rng.uniform(0.0, 0.25))
        if proc.poll() is not None:
            pytest.fail(f"the child stopped before its kill: {proc.stderr.read()}")
        proc.kill()
        proc.wait(timeout=30)
        trials += 1
        journal = path / "table.journal"
        hot += journal.exists() and journal.read_bytes()[:4] == b"QVJ1"
    # The last kill too is followed by a writable open that checks and flushes.
    proc = child(path, kind)
    assert ready(proc) >= last
    proc.kill()
    proc.wait(timeout=30)
    print(f"{kind}: {trials} kills ({hot} in the middle of a flush that changed files in place), "
          f"last whole state {last}")
    assert trials >= 5 and last > 0
