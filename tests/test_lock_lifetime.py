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


# How the handles of the table go: each step names a handle and what
# happens to it; `held` is whether the lock must still be held afterwards.
LAST_HANDLE_CASES = [
    ("permanent", False, [("a", "close")], False),
    ("permanent", False, [("a", "del")], False),
    ("permanentwait", False, [("a", "close"), ("a", "del")], False),
    ("permanent", False, [("b", "del")], True),                  # a is still open
    ("permanent", False, [("b", "close"), ("a", "del"), ("b", "del")], False),
    ("permanent", False, [("a", "unflushed"), ("a", "del")], True),  # its changes keep it
    ("permanent", True, [("a", "del")], False),
    ("permanentwait", True, [("a", "close")], False),
]


@pytest.mark.parametrize("mode, readonly, steps, held", LAST_HANDLE_CASES)
def test_permanent_lock_goes_with_the_last_handle(made, mode, readonly, steps, held):
    handles = {"a": table(str(made), readonly=readonly, lockoptions=mode)}
    if not readonly:
        handles["a"].putcell("A", 1, 7)
        handles["a"].flush()
    if any(name == "b" for name, _ in steps):
        handles["b"] = table(str(made), readonly=readonly, lockoptions=mode)
    assert not write_lock_free(made)
    for name, what in steps:
        if what == "close":
            handles[name].close()
        elif what == "unflushed":
            handles[name].putcell("A", 2, 9)
        else:
            del handles[name]
    assert write_lock_free(made) == (not held)
    # A closed handle goes on serving; a new one takes the lock again.
    for h in handles.values():
        assert h.getcell("A", 1) == (0 if readonly else 7)
    if not held:
        again = table(str(made), readonly=readonly, lockoptions=mode)
        assert not write_lock_free(made)
        del again


# A process that holds the write lock on the table.lock named by its
# argument, says "held", and lets go when a line comes on its input.
HOLDER = """
import fcntl, sys
f = open(sys.argv[1], "r+b")
fcntl.lockf(f, fcntl.LOCK_EX, 1, 0)
print("held", flush=True)
sys.stdin.readline()
"""

INTERRUPTED = r'''
import os, signal, subprocess, sys, threading, time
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
