"""A flush killed at any moment leaves the table as it was before that flush
or as it is after it, never a mix, and the next writable open puts it right
(rolls back what the killed flush left half done) so that it flushes again.

Each kind of change runs as a chain of child processes: a child opens the
table for writing, checks that it holds one whole state of its chain, flushes,
says so, and then steps from state to state, one flush each, until it is
killed at a random moment.  The next child does the checks after the kill.

A reader that takes the read lock rolls such a flush back as well; one that
cannot (a read-only mount, a lock another process keeps) reads the table
only when the interrupted flush had not changed it yet."""
import os
import random
import shutil
import signal
import struct
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
N = 3000
ROWS = list(range(0, N, 97))  # rows patched in several columns
KILLS = 12                     # per kind of change

CHILD = r'''
import sys, quorvel
tables = quorvel.tables
N, ROWS = %(N)d, %(ROWS)r
t = tables.table(sys.argv[1], readonly=False)
REPORT = len(sys.argv) > 2  # a line after every flush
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
    if REPORT:
        print("flushed", k, flush=True)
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


def child(path, kind, *extra):
    script = CHILD % {"N": N, "ROWS": ROWS, "kind": textwrap.dedent(KINDS[kind])}
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", script, str(path), *extra], env=env, text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def ready(proc, timeout=30.0):
    """The child's first line: it found a whole state and flushed it."""
    line = proc.stdout.readline()
    if not line.startswith("ready"):
        proc.kill()
        _, errs = proc.communicate(timeout=timeout)
        pytest.fail(f"the reopened table is not a whole state: {line!r} {errs}")
    return int(line.split()[1])


def kill_repeatedly(path, start, seed, kills=KILLS):
    """`kills` children from `start()`, each killed at a random moment after
    it found a whole state; then one more that must find a whole state.
    Returns (last whole state, kills in the middle of a flush that changed
    files in place)."""
    rng = random.Random(seed)
    last, hot = 0, 0
    for _ in range(kills):
        proc = start()
        k = ready(proc)
        assert k >= last  # a state once flushed is never lost
        last = k
        time.sleep(rng.uniform(0.0, 0.25))
        if proc.poll() is not None:
            pytest.fail(f"the child stopped before its kill: {proc.stderr.read()}")
        proc.kill()
        proc.wait(timeout=30)
        journal = path / "table.journal"
        hot += journal.exists() and journal.read_bytes()[:4] == b"QVJ1"
    # The last kill too is followed by a writable open that checks and flushes.
    proc = start()
    assert ready(proc) >= last
    proc.kill()
    proc.wait(timeout=30)
    return last, hot


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_killed_flush_is_all_old_or_all_new(tmp_path, kind):
    path = tmp_path / "t.tab"
    make(path)
    last, hot = kill_repeatedly(path, lambda: child(path, kind), kind)
    print(f"{kind}: {KILLS} kills ({hot} in the middle of a flush that changed files in place), "
          f"last whole state {last}")
    assert last > 0


def hot(path):
    journal = path / "table.journal"
    return journal.exists() and journal.read_bytes()[:4] == b"QVJ1"


def kill_in_flush(path, proc, rng, stops=2000, watchdog_s=120.0):
    """Stops the child at random moments, at most `stops` times, until one
    falls inside a flush that has journaled an overwrite (a few stops
    usually do), and kills it there.  Returns the last state the child
    flushed whole."""
    deadline = time.monotonic() + watchdog_s
    for _ in range(stops):
        if time.monotonic() > deadline:
            break  # the watchdog: the child is killed and the test fails below
        time.sleep(rng.uniform(0.0, 0.004))
        os.kill(proc.pid, signal.SIGSTOP)
        os.waitpid(proc.pid, os.WUNTRACED)
        if hot(path):
            proc.kill()
            proc.wait(timeout=30)
            lines = proc.stdout.read().split()
            return int(lines[-1]) if lines else 0
        os.kill(proc.pid, signal.SIGCONT)
    proc.kill()
    proc.wait(timeout=30)
    pytest.fail("no stop fell inside a flush")


def patched_state(t):
    """The state of the "patches" chain that a read-only handle reads."""
    A, B, S = t.getcol("A"), t.getcol("B"), t.getcol("S")
    k = 0 if A[ROWS[0]] == ROWS[0] else int(A[ROWS[0]]) - 10**6
    for r in ROWS:
        if k == 0:
            assert (A[r], B[r], S[r]) == (r, r, "b%06d" % r)
        else:
            assert (A[r], B[r], S[r]) == (10**6 + k, 10**6 + k, "p%06d" % k)
    return k


@pytest.mark.parametrize("how", ["open", "lock"])
def test_reader_rolls_back_a_killed_flush(tmp_path, how):
    """A reader that takes the read lock finds the journal of a writer that
    was killed in its flush, rolls it back and reads the state before it."""
    path = tmp_path / "t.tab"
    make(path)
    proc = child(path, "patches", "report")
    ready(proc)
    last = kill_in_flush(path, proc, random.Random(how))
    if how == "open":
        t = tables.table(str(path), readonly=True)  # takes the read lock at open
    else:
        t = tables.table(str(path), readonly=True, lockoptions="autonoread")
        t.lock(write=False)
    assert not (path / "table.journal").exists()
    assert patched_state(t) == last
    t.unlock()


def journal_entry(name, offset, old, salt=0x12345678):
    end = struct.pack("<I", 0x4A4E4C21 ^ salt)
    return struct.pack("<BI", 3, len(name)) + name + struct.pack("<QQ", offset, len(old)) + old + end


def journal_bytes(path, name, offset, old):
    """A journal of one overwrite, as a flush writes it before overwriting."""
    salt = 0x12345678
    end = struct.pack("<I", 0x4A4E4C21 ^ salt)
    out = b"QVJ1" + struct.pack("<I", salt)
    listing = b"".join(p.name.encode() + b"\n" for p in sorted(path.iterdir()))
    out += struct.pack("<BI", 1, 0) + struct.pack("<QQ", 0, len(listing)) + listing + end
    return out + journal_entry(name, offset, old, salt)


def test_stale_entries_of_an_earlier_flush_are_not_replayed(tmp_path):
    """A journal whose cut-back a crash stopped keeps old entries behind its
    cleared head; a later, shorter journal written over it ends where its
    own salt ends."""
    path = tmp_path / "t.tab"
    make(path)
    data = (path / "table.f0").read_bytes()
    old = bytes(b ^ 0xFF for b in data[4096:4104])
    stale = journal_entry(b"table.f0", 4200, b"\xee" * 8, salt=0x0BADF00D)
    (path / "table.journal").write_bytes(journal_bytes(path, b"table.f0", 4096, old) + stale)
    tables.table(str(path), readonly=True).unlock()  # rolls the journal back
    after = (path / "table.f0").read_bytes()
    assert after[4096:4104] == old
    assert after[4200:4208] == data[4200:4208]


LOCK_HOLDER = r'''
import fcntl, sys
with open(sys.argv[1] + "/table.lock", "rb") as f:
    fcntl.lockf(f, fcntl.LOCK_SH, 1, 0)  # the table's read lock, kept
    print("held", flush=True)
    sys.stdin.readline()
'''


@pytest.mark.parametrize("changed", [False, True])
def test_reader_that_cannot_roll_back(tmp_path, changed):
    """Another process keeps the read lock, so the journal cannot be rolled
    back: the table is read as it is when the interrupted flush had not
    changed it yet, and refused when it had."""
    path = tmp_path / "t.tab"
    make(path)
    data = (path / "table.f0").read_bytes()
    old = data[4096:4104]
    if changed:
        old = bytes(b ^ 0xFF for b in old)
    (path / "table.journal").write_bytes(journal_bytes(path, b"table.f0", 4096, old))
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(path)], text=True,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline().strip() == "held"
        start = time.monotonic()
        if changed:
            with pytest.raises(RuntimeError) as info:
                tables.table(str(path), readonly=True)
            assert str(info.value) == (
                f"storage error: {path}: a flush that did not finish left the table half written, "
                "and it cannot be rolled back here (no write access, or another process holds "
                "the table's lock)")
        else:
            t = tables.table(str(path), readonly=True)
            assert list(t.getcol("B")[:3]) == [0, 1, 2]
            t.unlock()
        assert time.monotonic() - start < 5
        assert hot(path)  # left for a reader or writer that can roll it back
    finally:
        holder.communicate("done\n", timeout=30)
    # Once the lock is free, the next reader rolls the journal back.
    t = tables.table(str(path), readonly=True)
    assert not (path / "table.journal").exists()
    assert (path / "table.f0").read_bytes()[4096:4104] == old
    t.unlock()


READER = r'''
import sys, quorvel
try:
    t = quorvel.tables.table(sys.argv[1], readonly=True)
    print("read", [int(v) for v in t.getcol("B")[:3]])
except RuntimeError as e:
    print("raised", e)
'''


@pytest.mark.parametrize("changed", [False, True])
def test_reader_on_read_only_media(tmp_path, changed):
    """On a read-only mount nothing can be rolled back: the reader reads the
    table when the interrupted flush had not changed it yet, and refuses it
    when it had, without waiting."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("a read-only mount needs root and unshare")
    path = tmp_path / "src" / "t.tab"
    path.parent.mkdir()
    make(path)
    old = (path / "table.f0").read_bytes()[4096:4104]
    if changed:
        old = bytes(b ^ 0xFF for b in old)
    (path / "table.journal").write_bytes(journal_bytes(path, b"table.f0", 4096, old))
    mnt = tmp_path / "mnt"
    mnt.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    script = (f"mount --bind {path.parent} {mnt} && mount -o remount,ro,bind {mnt} && "
              f"exec {sys.executable} -c \"$0\" {mnt / 't.tab'}")
    done = subprocess.run(["unshare", "-m", "sh", "-c", script, READER], env=env, text=True,
                          capture_output=True, timeout=60)
    if done.returncode != 0 and "mount" in done.stderr:
        pytest.skip(f"no read-only mount here: {done.stderr.strip()}")
    assert done.returncode == 0, done.stderr
    if changed:
        assert done.stdout == (
            f"raised storage error: {mnt / 't.tab'}: a flush that did not finish left the table "
            "half written, and it cannot be rolled back here (no write access, or another "
            "process holds the table's lock)\n")
    else:
        assert done.stdout == "read [0, 1, 2]\n"
    assert hot(path)


LONG_INDEX_CHILD = r'''
import sys
import numpy as np
import quorvel
t = quorvel.tables.table(sys.argv[1], readonly=False)
N0 = int(sys.argv[2])
nrow = t.nrows()
k = (nrow - N0) // 50
assert nrow == N0 + 50 * k, nrow
A = t.getcol("A")
assert (A[:N0] == np.arange(N0)).all()
for j in range(k):
    assert (A[N0 + 50 * j:N0 + 50 * j + 50] == j + 1).all(), j
t.flush()
print("ready", k, flush=True)
while True:
    k += 1
    n = t.nrows()
    t.addrows(50)
    t.putcol("A", np.full(50, float(k)), startrow=n, nrow=50)
    t.flush()
'''


def test_killed_growth_of_a_long_index_is_all_old_or_all_new(tmp_path):
    """Growth of a table whose index is long writes the changed index pieces
    into buckets nothing reaches and links them in: a kill at any moment
    still leaves one whole state."""
    import numpy as np
    path = tmp_path / "t.tab"
    n0 = 600_000
    desc = tables.maketabdesc([tables.makescacoldesc("A", 0.0), tables.makescacoldesc("B", 0)])
    with tables.table(str(path), desc, nrow=n0) as t:
        t.putcol("A", np.arange(n0, dtype=float))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))

    def start():
        return subprocess.Popen([sys.executable, "-c", LONG_INDEX_CHILD, str(path), str(n0)], env=env,
                                text=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    last, _ = kill_repeatedly(path, start, 7, kills=15)
    assert last > 0


# ---------------------------------------------------------------------------
# Issue 39: a writer of another process killed in its flush never costs this
# process's store its next changes.  The store lives on from trial to trial
# (as a long-running job's does); every kill is followed by the same steps:
# a writable open and flush, a read-only open and full read (which finds one
# whole state), a writable open, a change of every column and a flush that
# must write it.

ZYGOTE = r'''
import os, sys, time
import numpy as np
import quorvel
tables = quorvel.tables
path = sys.argv[1]
for line in sys.stdin:
    v = int(line)
    sys.stdout.flush()
    pid = os.fork()
    if pid == 0:
        t = tables.table(path, readonly=False)
        n = t.nrows()
        for c in "ABC":
            t.putcol(c, np.full(n, v, np.int32))
        t.putcol("D", np.full(n, float(v)))
        t.putcol("S", ["x" * (v % 50 + 1)] * n)
        # Each line in one write: a kill never leaves half a line.
        os.write(1, f"go {os.getpid()}\n".encode())
        start = time.perf_counter()
        t.flush()
        os.write(1, f"flushed {time.perf_counter() - start}\n".encode())
        time.sleep(60)  # killed here when the kill came after the flush
    os.waitpid(pid, 0)
    os.write(1, b"dead\n")
'''

KILL_ROWS = 2000


def killed_writer_table(path):
    desc = {c: {"valueType": "int"} for c in "ABC"}
    desc["D"] = {"valueType": "double", "dataManagerType": "IncrementalStMan", "dataManagerGroup": "I"}
    desc["S"] = {"valueType": "string"}
    t = tables.table(str(path), desc, KILL_ROWS)
    for c in "ABC":
        t.putcol(c, np.zeros(KILL_ROWS, np.int32))
    t.putcol("D", np.zeros(KILL_ROWS))
    t.putcol("S", ["x"] * KILL_ROWS)
    t.flush()
    return t


def whole_state(r):
    """The one value every cell of the table holds (S as its length)."""
    cols = [r.getcol(c) for c in "ABCD"]
    values = {int(v) for col in cols for v in set(col.tolist())}
    lengths = set(map(len, r.getcol("S")))
    assert len(values) == 1, values
    v = values.pop()
    assert lengths == {v % 50 + 1}, (v, lengths)
    return v


def test_issue_39_killed_writer_never_costs_the_next_one_its_changes(tmp_path):
    path = tmp_path / "kill.tab"
    keep = killed_writer_table(path)  # noqa: F841 (the store lives on)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    zygote = subprocess.Popen([sys.executable, "-c", ZYGOTE, str(path)], env=env, text=True,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    def run_child(v, kill_after_s):
        zygote.stdin.write(f"{v}\n")
        zygote.stdin.flush()
        word, pid = zygote.stdout.readline().split()
        assert word == "go"
        flushed_s = None
        if kill_after_s is None:
            flushed_s = float(zygote.stdout.readline().split()[1])
        else:
            time.sleep(kill_after_s)
        # The child is alive until this kill: in its flush or after it.
        os.kill(int(pid), signal.SIGKILL)
        for line in iter(zygote.stdout.readline, ""):
            if line.strip() == "dead":
                return flushed_s
        pytest.fail("the zygote ended")

    try:
        # One flush left whole tells how long a flush takes: the kills fall
        # anywhere in it, a little before and after included.
        flush_s = run_child(1000, None)
        old = 1000
        assert whole_state(tables.table(str(path), readonly=True)) == 1000
        w = tables.table(str(path), readonly=False)
        failed, mid, outcomes = [], 0, set()
        trial = 0
        for seed in range(4):
            rng = random.Random(seed)
            for _ in range(25):
                trial += 1
                run_child(1000 + trial, rng.uniform(0.0, 1.3 * flush_s))
                mid += hot(path)
                w = tables.table(str(path), readonly=False)
                w.flush()
                w.close()
                r = tables.table(str(path), readonly=True)
                state = whole_state(r)
                assert state in (old, 1000 + trial)
                outcomes.add(state == old)
                del r
                w = tables.table(str(path), readonly=False)
                for c in "ABC":
                    w.putcol(c, np.full(KILL_ROWS, trial, np.int32))
                w.putcol("D", np.full(KILL_ROWS, float(trial)))
                w.putcol("S", ["x" * (trial % 50 + 1)] * KILL_ROWS)
                try:
                    w.flush()
                    w.close()
                except RuntimeError as e:
                    failed.append((trial, str(e)))
                old = trial if not failed or failed[-1][0] != trial else state
        print(f"{trial} kills, {mid} in the middle of a flush that changed files in place")
        assert failed == []
        assert whole_state(tables.table(str(path), readonly=True)) == trial
        assert outcomes == {True, False}  # kills fell before and after commit points
        assert mid > 0
    finally:
        zygote.stdin.close()
        zygote.wait(timeout=30)
