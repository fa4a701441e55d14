"""Read-only handles beside writers of other processes: every read answers
from one committed state of the table (row count, cells and keywords of one
flush).  A handle of a mode that reads under a lock takes the lock again,
after letting it go, before it answers; one that reads without a lock
answers from the state it read or refuses.  And a process waiting for the
lock gets it soon after the holder lets go, however busy the holder is."""
import os
import statistics
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
table = tables.table

CHANGED = "another process changed the table since this handle read it"
RETAKING = ("default", "auto")
UNLOCKED = ("user", "usernoread", "autonoread", "permanent", "nolock")


def run(body, *args, timeout=60):
    """Starts `body` in a new interpreter with `args` as sys.argv[1:], its
    stdin a pipe; finish() waits for it, the timeout a watchdog that fails
    the test on a hang."""
    code = "import sys, quorvel\ntb = quorvel.tables\n" + textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen([sys.executable, "-c", code, *map(str, args)], env=env, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return proc, timeout


def finish(started):
    proc, timeout = started
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("a child hung")
    assert proc.returncode == 0, (out[-2000:], err[-4000:])
    return out


def made(tmp_path, nrow=10):
    path = tmp_path / "t.tab"
    t = table(str(path), tables.maketabdesc([tables.makescacoldesc("A", 0)]), nrow=nrow)
    t.putcol("A", list(range(nrow)))
    t.flush()
    t.close()
    return path


# ---------------------------------------------------------------------------
# The handle that let go of its lock, then another process's two changes

EDIT = """
w = tb.table(sys.argv[1], readonly=False)
if sys.argv[2] == "grow":
    w.addrows(2)
    w.putcell("A", 0, -1)
else:
    w.removerows([1])
w.flush()
w.close()
"""


@pytest.mark.parametrize("mode", RETAKING + UNLOCKED)
def test_a_handle_that_let_go_answers_from_one_state(tmp_path, mode):
    path = made(tmp_path)
    r = table(str(path), readonly=True, lockoptions=mode)
    assert list(r.getcol("A")) == list(range(10))
    r.unlock()
    grown = [-1] + list(range(1, 10)) + [0, 0]
    shrunk = [grown[0]] + grown[2:]
    for step, want in (("grow", grown), ("shrink", shrunk)):
        finish(run(EDIT, path, step))
        if mode in RETAKING:
            # Taken again and reloaded before the answer.
            assert r.nrows() == len(want)
            assert list(r.getcol("A")) == want
            assert r.haslock(False)
            r.unlock()
            continue
        # The mapped files may show the other process's flush: refused,
        # never mixed with the row count read before.
        for read in (r.nrows, lambda: r.getcol("A"), lambda: r.getcell("A", 0)):
            with pytest.raises(RuntimeError, match=CHANGED):
                read()
        if mode == "nolock":
            r = table(str(path), readonly=True, lockoptions=mode)
        else:
            r.lock(False)  # read again under the lock
            r.unlock()
        assert r.nrows() == len(want)
        assert list(r.getcol("A")) == want


# ---------------------------------------------------------------------------
# Random reads against the model of the committed states

# Commit k (k >= 1) sets the row count to rows[k] and every cell, and the
# keyword K, to k; commit 0 is the table made by the test.
MODEL = """
import random
def model(seed, commits, first):
    rnd = random.Random(seed)
    rows = [first]
    for _ in range(commits):
        n = rows[-1]
        n = n + rnd.randint(1, 5) if n < 4 or rnd.random() < 0.5 else n - rnd.randint(1, min(5, n - 2))
        rows.append(n)
    return rows
"""

WRITER = MODEL + """
path, seed, commits, first = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
import time
rows = model(seed, commits, first)
# Each commit under one write lock: the automatic mode would flush halfway
# for a reader that waits.
w = tb.table(path, readonly=False, lockoptions={"option": "user", "interval": 0})
for k in range(1, commits + 1):
    w.lock()
    n = w.nrows()
    if rows[k] > n:
        w.addrows(rows[k] - n)
    elif rows[k] < n:
        w.removerows(list(range(rows[k], n)))
    w.putcol("A", [k] * rows[k])
    w.putkeyword("K", k)
    w.unlock()
    time.sleep(0.002)
w.close()
print("wrote", commits)
"""

READER = MODEL + """
import time
path, seed, commits, first, mode, reads = sys.argv[1:7]
seed, commits, first, reads = int(seed), int(commits), int(first), int(reads)
rows = model(seed, commits, first)
rnd = random.Random(seed + 1)
options = {"option": mode, "interval": 0}
NOREAD = ("usernoread", "autonoread", "nolock")
def open_reader():
    # An open without a read lock may meet a flush half done, which the row
    # count checks refuse; the other modes open under a lock.
    for _ in range(1000):
        try:
            return tb.table(path, readonly=True, lockoptions=options)
        except RuntimeError:
            if mode not in NOREAD:
                raise
            time.sleep(0.001)
    raise AssertionError("no open")
r = open_reader()
seen = 0  # the latest commit a read answered from: reads never go back
refused = 0
def state_of(cells, whole=True):
    k = int(cells[0]) if len(cells) else None
    assert k is not None and all(int(c) == k for c in cells), ("cells of several commits", list(cells))
    # A range asked for by a row count read before may be shorter.
    assert len(cells) == rows[k] or not whole and len(cells) < rows[k], \
        ("row count of another commit", k, len(cells), rows[k])
    return k
for i in range(reads):
    op = rnd.random()
    try:
        if op < 0.15:
            r.unlock()
            continue
        if op < 0.25 and mode in ("user", "usernoread"):
            r.lock(False)
            continue
        if op < 0.55:
            k = state_of(r.getcol("A"))
        elif op < 0.7:
            n = r.nrows()
            assert n in rows[seen:], ("row count of no later commit", n, seen)
            continue
        elif op < 0.85:
            k = r.getkeyword("K") or 0  # none before the first commit
        else:
            n = r.nrows()
            try:
                k = state_of(r.getcol("A", 0, n), whole=False)
            except ValueError as e:  # rows removed since the row count was read
                assert "is outside the table" in str(e), e
                continue
    except RuntimeError as e:
        # Opened without a lock, the first read of a file may also meet a
        # flush half done, which the row count checks refuse.
        assert "another process changed the table" in str(e) or mode in NOREAD, e
        assert mode not in ("default", "auto"), e
        refused += 1
        if mode == "nolock":
            r = open_reader()
        else:
            r.lock(False)  # read again under the lock
            r.unlock()
        continue
    assert k >= seen, ("went back", k, seen)
    seen = k
print("read", reads, "refused", refused, "last", seen)
"""


# permanentwait for the permanent modes: a permanent open is refused at
# once while the writer holds the lock.
@pytest.mark.parametrize("mode", RETAKING + ("user", "usernoread", "autonoread", "permanentwait", "nolock"))
def test_reads_beside_a_writer_match_committed_states(tmp_path, mode):
    seed, commits, first, reads = 1234 + len(mode), 80, 6, 400
    path = made(tmp_path, first)
    t = table(str(path), readonly=False)
    t.putcol("A", [0] * first)
    t.flush()
    t.close()
    writer = run(WRITER, path, seed, commits, first)
    reader = run(READER, path, seed, commits, first, mode, reads)
    out = finish(reader)
    assert finish(writer).split() == ["wrote", str(commits)]
    words = out.split()
    assert words[:2] == ["read", str(reads)]
    if mode in RETAKING:
        assert words[3] == "0"  # never refused


# ---------------------------------------------------------------------------
# A flush that lands while a long read runs

# Commit k writes k into the first and the last row, in place: a read that
# met the commit halfway through has k - 1 at one end and k at the other.
ENDS = """
import time
path, seconds = sys.argv[1], float(sys.argv[2])
w = tb.table(path, readonly=False, lockoptions={"option": "user", "interval": 0})
n = w.nrows()
k = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    k += 1
    w.lock()
    w.putcell("A", 0, k)
    w.putcell("A", n - 1, k)
    w.unlock()
w.close()
print("wrote", k)
"""


@pytest.mark.parametrize("mode", ["usernoread", "nolock"])
@pytest.mark.parametrize("read", ["getcol", "item", "getcolnp"])
def test_a_flush_landing_during_a_read_refuses_it(tmp_path, mode, read):
    n = 4_000_000
    path = tmp_path / "t.tab"
    t = table(str(path), tables.maketabdesc([tables.makescacoldesc("A", 0)]), nrow=n)
    t.putcol("A", np.zeros(n, dtype=np.int32))
    t.flush()
    t.close()
    writer = run(ENDS, path, 3.0)
    r = table(str(path), readonly=True, lockoptions=mode)
    answered = refused = 0
    end = time.monotonic() + 2.5
    while time.monotonic() < end:
        try:
            if read == "getcol":
                a = r.getcol("A")
            elif read == "item":
                a = r["A"]
            else:
                a = np.full(n, -1, dtype=np.int32)
                r.getcolnp("A", a)
        except RuntimeError as e:
            assert CHANGED in str(e) or mode == "nolock", e
            refused += 1
            if mode == "nolock":
                r = table(str(path), readonly=True, lockoptions=mode)
            else:
                r.lock(False)
                r.unlock()
            continue
        assert len(a) == n
        assert a[0] == a[-1], ("a read of two commits passed", int(a[0]), int(a[-1]))
        answered += 1
    r.close()
    assert finish(writer).split()[0] == "wrote"
    print("answered", answered, "refused", refused)
    assert answered + refused > 10, (answered, refused)


# ---------------------------------------------------------------------------
# Lock waits beside a busy writer thread

BUSY = """
import threading, time
path = sys.argv[1]
w = tb.table(path, readonly=False, lockoptions={"option": "auto", "interval": 0})
stop = threading.Event()
def work():
    i = 0
    while not stop.is_set():
        w.putcell("A", i % 10, i)  # never flushed here: the lock is held for it
        i += 1
        time.sleep(0.001)
thread = threading.Thread(target=work)
thread.start()
gaps = []
last = time.monotonic()
print("busy", flush=True)
while not stop.is_set():
    time.sleep(0.005)
    now = time.monotonic()
    gaps.append(now - last)
    last = now
    if sys.stdin in __import__("select").select([sys.stdin], [], [], 0)[0]:
        sys.stdin.readline()
        stop.set()
thread.join()
w.close()
print("gap", max(gaps))
"""


@pytest.mark.parametrize("write", [False, True])
def test_a_waiting_process_gets_the_lock_beside_a_busy_writer(tmp_path, write):
    path = made(tmp_path)
    busy = run(BUSY, path)
    proc = busy[0]
    try:
        assert proc.stdout.readline().strip() == "busy"
        r = table(str(path), readonly=True, lockoptions="user")
        waits = []
        for _ in range(8):
            start = time.monotonic()
            r.lock(write=write)
            waits.append(time.monotonic() - start)
            assert r.haslock(write)
            time.sleep(0.3)  # the writer thread waits meanwhile; its other threads run
            r.unlock()
            time.sleep(0.05)
    except BaseException:
        proc.kill()
        proc.communicate()
        raise
    proc.stdin.write("stop\n")
    proc.stdin.flush()
    out = finish(busy)
    print("waits: median %.3f s, worst %.3f s" % (statistics.median(waits), max(waits)))
    # A wait also covers the writer's flush when it lets go (its syncs may
    # take long on a busy machine), but never a turn the writer took again.
    assert statistics.median(waits) < 0.3, waits
    assert max(waits) < 2.5, waits
    # The writer thread waited for the lock without the interpreter lock:
    # the child's main thread kept ticking every few milliseconds.
    gap = float(out.split()[-1])
    assert gap < 0.2, gap
