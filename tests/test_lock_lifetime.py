"""How long this process keeps table.lock's locks: a permanent lock goes
with the last handle of its table, and a lock wait that Ctrl-C interrupts
raises KeyboardInterrupt with nothing left held.

Whether a lock is held is asked from another process (a record lock of
this process never conflicts with its own); the interrupted waits run in a
new interpreter under a watchdog."""
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
table = tables.table

PROBE = textwrap.dedent("""
    import fcntl, sys
    with open(sys.argv[1], "r+b") as f:
        try:
            fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)
        except OSError:
            print("held")
        else:
            print("free")
""")


def write_lock_free(path):
    """Whether another process could take the write lock now."""
    out = subprocess.run([sys.executable, "-c", PROBE, str(path / "table.lock")],
                         capture_output=True, text=True, timeout=20, check=True).stdout
    return out.strip() == "free"


@pytest.fixture
def made(tmp_path):
    path = tmp_path / "t.tab"
    table(str(path), tables.maketabdesc([tables.makescacoldesc("A", 0)]), nrow=4).close()
    return path


# What another process reads at row 2 of column A, without waiting for a
# lock: the table as it is on disk.
ON_DISK = textwrap.dedent("""
    import sys, quorvel
    print(quorvel.tables.table(sys.argv[1], readonly=True, lockoptions="nolock").getcell("A", 2))
""")


def on_disk(path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", ON_DISK, str(path)], capture_output=True, text=True,
                         timeout=20, env=env)
    assert out.returncode == 0, out.stderr[-2000:]
    return int(out.stdout)


# How the handles of the table go.  Each case opens handles (name, lock
# mode, read-only), then takes steps on them: close, del, put (a value at
# row 2, unflushed), get (a read: a closed handle used again), lock (an
# explicit write lock).  `held` says whether this process must still hold
# a lock afterwards (the write lock, or a read-only handle's read lock), and
# `disk` what row 2 holds on disk then.
LAST_HANDLE_CASES = [
    ([("a", "permanent", False)], ["a close"], False, 0),
    ([("a", "permanent", False)], ["a del"], False, 0),
    ([("a", "permanentwait", False)], ["a close", "a del"], False, 0),
    ([("a", "permanent", False), ("b", "permanent", False)], ["b del"], True, 0),  # a is still open
    ([("a", "permanent", False), ("b", "permanent", False)], ["b close", "a del", "b del"], False, 0),
    ([("a", "permanent", True)], ["a del"], False, 0),
    ([("a", "permanentwait", True)], ["a close"], False, 0),
    # The last open handle goes, whatever closed handle objects still exist.
    ([("a", "permanent", False), ("b", "auto", False)], ["a close", "b close"], False, 0),
    ([("a", "auto", False), ("b", "permanent", False)], ["a close", "b close"], False, 0),
    ([("a", "permanent", False), ("b", "permanent", False)], ["a close", "b close"], False, 0),
    ([("a", "permanentwait", False), ("b", "default", False)], ["b close", "a close"], False, 0),
    ([("a", "permanent", False), ("b", "auto", False)], ["a close"], True, 0),  # b is still open
    ([("a", "auto", False), ("b", "permanent", False)], ["b close", "b del"], True, 0),  # a is
    # Unflushed changes of the last open handle are written, then the lock goes.
    ([("a", "permanent", False)], ["a put", "a del"], False, 9),
    ([("a", "permanent", False), ("b", "auto", False)], ["b put", "a close", "b del"], False, 9),
    ([("a", "permanent", False), ("b", "permanent", False)], ["a put", "a close"], True, 9),  # close flushes; b is open
    ([("a", "permanent", False), ("b", "permanent", False)], ["a put", "b del"], True, 0),  # a is open
    ([("a", "auto", False)], ["a put"], True, 0),  # the automatic mode's lock for a change
    ([("a", "auto", False)], ["a put", "a del"], False, 9),
    ([("a", "user", False)], ["a put", "a del"], False, 9),
    # A closed handle used again takes its permanent lock again.
    ([("a", "permanent", False)], ["a close", "a get"], True, 0),
    ([("a", "permanent", False), ("b", "auto", False)], ["a close", "b close", "b get"], True, 0),
    ([("a", "permanent", False)], ["a close", "a put", "a close"], False, 9),
    # An explicit lock is the caller's to let go: close leaves it.
    ([("a", "user", False)], ["a lock", "a close"], True, 0),
]


@pytest.mark.parametrize("opens, steps, held, disk", LAST_HANDLE_CASES)
def test_permanent_lock_goes_with_the_last_open_handle(made, opens, steps, held, disk):
    handles = {name: table(str(made), readonly=readonly, lockoptions=mode) for name, mode, readonly in opens}
    permanent = any(mode.startswith("permanent") for _, mode, _ in opens)
    assert write_lock_free(made) == (not permanent)
    for step in steps:
        name, what = step.split()
        if what == "close":
            handles[name].close()
        elif what == "del":
            del handles[name]
        elif what == "put":
            handles[name].putcell("A", 2, 9)
        elif what == "get":
            assert handles[name].getcell("A", 1) == 0
        elif what == "lock":
            handles[name].lock(write=True)
    assert write_lock_free(made) == (not held)
    assert on_disk(made) == disk
    # A closed handle goes on serving; a new one takes the lock again.
    for h in handles.values():
        assert h.getcell("A", 1) == 0
    if not held and permanent:
        again = table(str(made), readonly=False, lockoptions="permanent")
        assert not write_lock_free(made)
        del again


FAILING_FLUSH = r'''
import gc, os, resource, signal, subprocess, sys
import numpy as np
import quorvel
tb = quorvel.tables
path, probe = sys.argv[1], sys.argv[2]

def write_lock_free():
    out = subprocess.run([sys.executable, "-c", probe, os.path.join(path, "table.lock")],
                         capture_output=True, text=True, timeout=20, check=True).stdout
    return out.strip() == "free"

tb.table(path, tb.maketabdesc([tb.makescacoldesc("A", 0.0)]), nrow=4).close()
size = os.path.getsize(os.path.join(path, "table.f0"))
raised = []
sys.unraisablehook = lambda u: raised.append(str(u.exc_value))
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
t = tb.table(path, readonly=False, lockoptions="permanent")
t.addrows(200000)
t.putcol("A", np.arange(200004, dtype=float))
resource.setrlimit(resource.RLIMIT_FSIZE, (size + 4096, resource.RLIM_INFINITY))
del t
gc.collect()
# Said, and nothing lost: the changes stay buffered under the lock.
assert len(raised) == 1 and "File too large" in raised[0] and path in raised[0], raised
assert not write_lock_free()
assert tb.table(path, readonly=True, lockoptions="nolock").nrows() == 4
resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
again = tb.table(path, readonly=False, lockoptions="permanent")
assert again.nrows() == 200004 and again.getcell("A", 200003) == 200003.0
del again
assert write_lock_free()
assert tb.table(path, readonly=True).getcell("A", 200003) == 200003.0
print("OK", flush=True)
'''


def test_a_failed_flush_of_the_last_handle_keeps_its_changes_and_lock(tmp_path):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", FAILING_FLUSH, str(tmp_path / "t.tab"), PROBE], env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("OK"), proc.stderr[-3000:]


# A process that holds the write lock on the table.lock named by its
# argument, says "held", and lets go when a line comes on its input.
HOLDER = """
import fcntl, sys
f = open(sys.argv[1], "r+b")
fcntl.lockf(f, fcntl.LOCK_EX, 1, 0)
print("held", flush=True)
sys.stdin.readline()
"""

def test_a_closed_permanent_handle_used_again_takes_its_lock_again(made):
    a = table(str(made), readonly=False, lockoptions="permanent")
    a.putcell("A", 2, 9)
    a.close()
    assert write_lock_free(made) and on_disk(made) == 9
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(made / "table.lock")], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        # Refused as the permanent mode's open is, at once; the handle stays closed.
        with pytest.raises(RuntimeError, match=f"^Permanent lock on table {made} could not be acquired$"):
            a.getcell("A", 2)
        assert not a.haslock()
    finally:
        holder.stdin.write("go\n")
        holder.stdin.close()
        assert holder.wait(20) == 0
    assert a.getcell("A", 2) == 9 and a.haslock()
    assert not write_lock_free(made)
    a.close()
    assert write_lock_free(made)


INTERRUPTED = r'''
import os, signal, subprocess, sys, threading, time
# Set here: a process started with SIGINT ignored (a background job) passes
# that on, and Python then installs no handler of its own.
signal.signal(signal.SIGINT, signal.default_int_handler)
import quorvel
tb = quorvel.tables
path = sys.argv[1]
case = sys.argv[2]
lock_path = os.path.join(path, "table.lock")
holder = subprocess.Popen([sys.executable, "-c", sys.argv[3], lock_path], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, text=True)
assert holder.stdout.readline().strip() == "held"

def ctrl_c_soon():
    time.sleep(0.7)
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

waits = {
    "lock write": lambda: tb.table(path, readonly=False).lock(write=True),
    "lock read with attempts": lambda: tb.table(path, readonly=True, lockoptions="user").lock(False, 100),
    "open permanentwait": lambda: tb.table(path, readonly=False, lockoptions="permanentwait"),
    "open read-only": lambda: tb.table(path, readonly=True),
    "change": lambda: tb.table(path, readonly=False).putcell("A", 0, 5),
}
threading.Thread(target=ctrl_c_soon).start()
start = time.monotonic()
try:
    waits[case]()
except KeyboardInterrupt:
    pass
else:
    raise AssertionError("the wait was not interrupted")
assert time.monotonic() - start < 5
# Nothing of the wait is left: this process is off the request list ...
with open(lock_path, "rb") as f:
    head = f.read(260)
count = int.from_bytes(head[:4], "big")
waiting = [int.from_bytes(head[4 + 8 * i:8 + 8 * i], "big") for i in range(count)]
assert os.getpid() not in waiting, waiting
holder.stdin.write("go\n")
holder.stdin.flush()
assert holder.wait(20) == 0
# ... and holds no lock: another process takes the write lock at once, and
# this one's next write goes through.
probe = subprocess.run([sys.executable, "-c", """
import fcntl, sys
f = open(sys.argv[1], "r+b")
fcntl.lockf(f, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, 0)
""", lock_path], timeout=20)
assert probe.returncode == 0
w = tb.table(path, readonly=False)
w.putcell("A", 3, 8)
w.flush()
assert list(tb.table(path, readonly=True).getcol("A")) == [0, 0, 0, 8]
print("OK", flush=True)
'''


@pytest.mark.parametrize("case", ["lock write", "lock read with attempts", "open permanentwait",
                                  "open read-only", "change"])
def test_ctrl_c_in_a_lock_wait_raises_keyboard_interrupt(made, case):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", INTERRUPTED, str(made), case, HOLDER], env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("OK"), proc.stderr[-3000:]
