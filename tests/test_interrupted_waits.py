"""Ctrl-C while a call waits: for the writer slot that another writer of
the process holds (an explicit write lock waiting for table.lock, which
keeps the slot meanwhile), or for table.lock itself, which another process
holds.

The call raises what the SIGINT handler raises (KeyboardInterrupt by
default) once it has let go of everything it held, so a handler that uses
the same table runs without waiting for the call; a handler that returns
leaves the call's own error, which names the interruption.  Afterwards the
same table serves the next call, and the interrupted one left nothing
behind.  Each case runs in a new interpreter under a watchdog; the waits on
a flush span are covered by the C++ tests (tests/cpp/test_interrupted_waits.cpp).
"""
import os
import subprocess
import sys

import pytest

from test_lock_lifetime import HOLDER

CHILD = r'''
import os, signal, subprocess, sys, threading, time
# Set here: a process started with SIGINT ignored (a background job) passes
# that on, and Python then installs no handler of its own.
signal.signal(signal.SIGINT, signal.default_int_handler)
import numpy as np
import quorvel
tb, images = quorvel.tables, quorvel.images
tmp, waiter, holder_kind, handler_kind = sys.argv[1:5]   # argv[5]: the other process's script
image_case = waiter == "image putdata"
path = os.path.join(tmp, "t.im" if image_case else "t.tab")
if image_case:
    images.image(path, shape=[4, 4]).putdata(np.zeros((4, 4)))
else:
    tb.table(path, tb.maketabdesc([tb.makescacoldesc("A", 0)]), nrow=4).close()
# Every handle is opened before table.lock is taken away from this process.
w = tb.table(path, readonly=False)
names = w.colnames()
locker = tb.table(path, readonly=True, lockoptions="user")
other = tb.table(path, readonly=True, lockoptions="user")
img = images.image(path) if image_case else None

outside = subprocess.Popen([sys.executable, "-c", sys.argv[5], os.path.join(path, "table.lock")],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
assert outside.stdout.readline().strip() == "held"

holder = None
if holder_kind == "writer slot":
    # Takes the slot, then waits for table.lock with it until `outside` lets go.
    holder = threading.Thread(target=lambda: (locker.lock(write=True), locker.unlock()))
    holder.start()
    time.sleep(0.3)

seen = []
if handler_kind != "default":
    def handler(signum, frame):
        seen.append(w.colnames())              # the same table's store, from inside the handler
        if handler_kind == "raising":
            raise ValueError("handled")
    signal.signal(signal.SIGINT, handler)

waits = {
    "change": lambda: w.putcell("A", 0, 5),
    "statement": lambda: tb.taql("UPDATE %s SET A = 2" % path),
    "image putdata": lambda: img.putdata(np.ones((4, 4))),
    "read-only write lock": lambda: other.lock(write=True),
    "delete": lambda: tb.tabledelete(path),
}
threading.Timer(0.7, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
start = time.monotonic()
expected = {"default": KeyboardInterrupt, "raising": ValueError, "returning": RuntimeError}[handler_kind]
try:
    waits[waiter]()
except expected as e:
    if handler_kind == "returning":
        assert "interrupted while waiting for the write lock on" in str(e), str(e)
else:
    raise AssertionError("the wait was not interrupted")
took = time.monotonic() - start
assert took < 5, took
assert seen == ([] if handler_kind == "default" else [names]), seen
# Nothing of the call is held: the store serves this thread at once (a
# read would wait for table.lock with the holder thread) ...
assert w.colnames() == names
assert os.path.exists(os.path.join(path, "table.dat"))  # a delete left the table whole
outside.stdin.write("go\n")
outside.stdin.flush()
assert outside.wait(20) == 0
if holder is not None:
    holder.join(20)
    assert not holder.is_alive()
# ... and the interrupted call, made again, goes through.
if waiter == "image putdata":
    img.putdata(np.ones((4, 4)))
    assert (images.image(path).getdata() == 1).all()
elif waiter == "delete":
    del w, locker, other
    tb.tabledelete(path)
    assert not os.path.exists(path)
elif waiter == "read-only write lock":
    other.lock(write=True)
    other.unlock()
    w.putcell("A", 1, 6)
    w.flush()
    assert list(tb.table(path, readonly=True).getcol("A")) == [0, 6, 0, 0]
else:
    waits[waiter]()
    w.flush()
    assert tb.table(path, readonly=True).getcol("A")[0] == (5 if waiter == "change" else 2)
print("OK", flush=True)
'''

CASES = [
    ("change", "writer slot", "default"),
    ("statement", "table.lock", "default"),
    ("image putdata", "writer slot", "default"),
    ("read-only write lock", "writer slot", "default"),
    ("delete", "writer slot", "default"),
    ("change", "writer slot", "raising"),
    ("change", "writer slot", "returning"),
    ("statement", "table.lock", "returning"),
    ("change", "table.lock", "raising"),
    ("change", "table.lock", "returning"),
    ("read-only write lock", "table.lock", "raising"),
]


@pytest.mark.parametrize("waiter, holder, handler", CASES)
def test_ctrl_c_ends_a_wait_inside_the_process(tmp_path, waiter, holder, handler):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path), waiter, holder, handler, HOLDER],
                          env=env, capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0 and proc.stdout.strip().endswith("OK"), proc.stderr[-3000:]
