"""A daemon thread inside a table call when the program ends.

Python ends such a thread when it asks for the interpreter lock back, by
unwinding its stack; the call's frames must let that pass (releasing what
they hold) rather than end the process with an abort.  Each case runs in a
child under a timeout: its exit status must be the program's own, and the
table what was flushed before the end."""
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from quorvel import tables

N = 1_000_000

CHILD = textwrap.dedent(r"""
    import sys, threading, time
    import numpy as np
    from quorvel import tables
    path, kind = sys.argv[1], sys.argv[2]
    t = tables.table(path, readonly=kind in ("getcol", "select", "lock wait"))
    started = threading.Event()
    if kind == "lock wait":
        holder = tables.table(path, readonly=False, lockoptions="user")
        holder.lock(write=True)

    def work():
        while True:
            started.set()
            if kind == "getcol":
                t.getcol("v")
            elif kind == "select":
                tables.taql("SELECT v FROM $1 ORDERBY v DESC LIMIT 3", [t])
            elif kind == "putcol":
                t.putcol("v", np.zeros(1_000_000))
                t.flush()
            elif kind == "update":
                tables.taql("UPDATE $1 SET v = v + 1", [t])
            elif kind == "lock wait":
                other = tables.table(path, readonly=False, lockoptions="user")
                other.lock(write=True)

    threading.Thread(target=work, daemon=True).start()
    started.wait()
    time.sleep(0.05)
    print("done", flush=True)
    sys.exit(3)
""")


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("daemon") / "t")
    with tables.table(path, tables.maketabdesc([tables.makescacoldesc("v", 0.0)]), nrow=N) as t:
        t.putcol("v", np.arange(N, dtype=np.float64))
    return path


@pytest.mark.parametrize("kind", ["getcol", "select", "putcol", "update", "lock wait"])
def test_a_daemon_thread_in_a_call_at_exit_ends_with_the_program(made, tmp_path, kind):
    path = str(tmp_path / "t")
    shutil.copytree(made, path)
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", CHILD, path, kind], capture_output=True, text=True,
                              timeout=120)
        assert done.returncode == 3 and done.stdout.strip() == "done", (done.returncode, done.stderr[-2000:])
        assert "terminate" not in done.stderr and "Fatal" not in done.stderr, done.stderr[-2000:]
    # Whatever the thread was doing, the table reads back whole: every cell
    # one value of a flushed state.
    v = tables.table(path).getcol("v")
    assert len(v) == N
    if kind == "putcol":
        assert set(np.unique(v)) <= {0.0} or np.array_equal(v, np.arange(N, dtype=np.float64))
    elif kind == "update":
        steps = v - np.arange(N)
        assert np.all(steps == steps[0]) and steps[0] >= 0
    else:
        assert np.array_equal(v, np.arange(N, dtype=np.float64))
