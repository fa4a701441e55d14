"""A process forked while it uses tables: what the child inherited.

Each scenario runs in a new interpreter under a watchdog (a hang fails the
test, not the suite).  The parent buffers a change and forks while threads
of its own read and flush tables, in every lock mode; the child finds the
parent's handles refusing with a message that names the fork, opens the
tables anew with locks of its own, writes, and ends as a script ends (its
exit hooks run).  The parent checks the disk against a model of every write
that returned: the parent's buffered cells never reach it from a child, and
the child's own writes do.  QV_FORK_ITERS raises the number of forks per
mode for longer runs by hand.
"""
import os

import pytest

import test_threads as threads

ITERS = int(os.environ.get("QV_FORK_ITERS", "1"))

MODES = ["default", "auto", "autonoread", "user", "usernoread", "permanent", "permanentwait", "nolock"]

HEAD = r'''
import os, sys, signal, threading, time, traceback
import numpy as np
import quorvel
tb = quorvel.tables
ITERS = int(sys.argv[1])
TMP = sys.argv[2]
ROWS = 64
errors = []
FORK_WORDS = "was opened before this process was forked from process %d" % os.getpid()

def fresh(name, columns):
    path = os.path.join(TMP, name)
    tb.table(path, tb.maketabdesc([tb.makescacoldesc(c, 0) for c in columns]), nrow=ROWS).close()
    return path

def disk(path, column):
    """The column as on disk, read in a forked reader (a read here would
    flush this process's store first)."""
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        signal.alarm(30)
        try:
            values = tb.table(path, readonly=True, lockoptions="nolock").getcol(column)
            os.write(w, np.asarray(values, np.int64).tobytes())
        finally:
            os._exit(0)
    os.close(w)
    data = b""
    while chunk := os.read(r, 65536):
        data += chunk
    os.close(r)
    reap(pid)
    return np.frombuffer(data, np.int64)

def reap(pid, timeout=60):
    """The child's exit status; a child still running after `timeout` hung."""
    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            raise AssertionError("a forked child hung")
        time.sleep(0.005)

def busy(stop, target):
    def run():
        try:
            while not stop.is_set():
                target()
        except BaseException:
            errors.append(traceback.format_exc())
    t = threading.Thread(target=run)
    t.start()
    return t

def refused_as_forked(call):
    try:
        call()
    except RuntimeError as e:
        assert FORK_WORDS in str(e), str(e)
        return
    raise AssertionError("an inherited handle served a call")
'''


def run_child(body, tmp_path, timeout=240):
    return threads.run_child(body, tmp_path, timeout, head=HEAD, iters=ITERS)


@pytest.mark.parametrize("mode", MODES)
def test_fork_with_a_buffered_change_and_busy_threads(tmp_path, mode):
    out = run_child(f"""
    mode = {mode!r}
    main = fresh("main", ["P"])
    side = fresh("side", ["T", "C"])
    w = tb.table(main, readonly=False, lockoptions=mode)
    s = tb.table(side, readonly=False)
    flushed_p = np.zeros(ROWS, np.int64)   # P on disk: what the parent's flushes wrote
    side_t = np.zeros(ROWS, np.int64)       # T on disk: each flush of the side writer that returned
    side_c = np.zeros(ROWS, np.int64)       # C on disk: each child's flush that returned (exit 0)
    stop = threading.Event()
    counter = [0]

    def side_writer():
        counter[0] += 1
        row = counter[0] % ROWS
        s.putcell("T", row, counter[0])
        s.flush()
        side_t[row] = counter[0]
        time.sleep(0.001)                      # a child waiting for the lock gets its turn

    def reader():
        assert w.getcell("P", 3) in (flushed_p[3], 1000 + 3)
        tb.table(side, readonly=True, lockoptions="autonoread").getcell("T", 1)

    threads = [busy(stop, side_writer), busy(stop, reader)]
    forks = 0
    for i in range(6 * ITERS):
        row = (7 * i) % ROWS
        w.putcell("P", row, 1000 + row)        # buffered: only the parent's flush may write it
        pid = os.fork()
        if pid == 0:
            signal.alarm(30)                   # a hang in the child ends it, and the test with it
            try:
                refused_as_forked(lambda: w.putcell("P", 0, 5))
                refused_as_forked(lambda: w.getcell("P", row))
                refused_as_forked(lambda: w["P"])
                refused_as_forked(lambda: len(w))
                refused_as_forked(w.flush)
                refused_as_forked(lambda: s.putcell("C", row, 5))
                # A new open is the child's own: its own locks, its own store.
                c = tb.table(side, readonly=False)
                c.putcell("C", row, i + 1)
                c.flush()
                seen = tb.table(main, readonly=True, lockoptions="nolock").getcol("P")
                assert list(seen) == list(flushed_p), (list(seen), list(flushed_p))
            except BaseException:
                traceback.print_exc()
                os._exit(3)
            sys.exit(0)                        # as a script ends: the exit hooks run
        status = reap(pid)
        assert status == 0, status
        forks += 1
        side_c[row] = i + 1
        # Neither the child's calls nor its exit wrote the parent's cell.
        assert list(disk(main, "P")) == list(flushed_p)
        w.flush()
        flushed_p[row] = 1000 + row
    stop.set()
    for t in threads:
        t.join()
    assert not errors, errors[0]
    s.flush()
    w.flush()
    assert list(disk(main, "P")) == list(flushed_p)
    assert list(disk(side, "C")) == list(side_c)
    assert list(disk(side, "T")) == list(side_t)
    print("forks", forks, "side flushes", counter[0])
    """, tmp_path)
    assert f"forks {6 * ITERS}" in out
    print(mode, out.split("\n")[-3])          # the counts, with -s


def test_multiprocessing_fork_workers(tmp_path):
    run_child("""
    import multiprocessing
    path = fresh("t", ["W"])
    own = fresh("own", ["P"])
    w = tb.table(own, readonly=False)
    w.putcell("P", 1, 11)                      # buffered (holding its lock) while the pool forks
    r = tb.table(path, readonly=False)
    r.getcell("W", 0)

    def work(k):
        refused = []
        for call in (lambda: w.putcell("P", k, 1), lambda: r.getcell("W", k), w.flush):
            try:
                call()
            except RuntimeError as e:
                refused.append(FORK_WORDS in str(e))
        t = tb.table(path, readonly=False)
        t.putcell("W", k, k + 100)
        t.flush()
        return k, refused

    model = np.zeros(ROWS, np.int64)
    with multiprocessing.get_context("fork").Pool(3) as pool:
        for k, refused in pool.imap_unordered(work, range(8 * ITERS)):
            assert refused == [True] * 3, (k, refused)
            model[k] = k + 100                 # the worker's flush returned
    assert list(disk(own, "P")) == [0] * ROWS
    assert list(disk(path, "W")) == list(model)
    assert list(r.getcol("W")) == list(model)  # the parent's store follows the workers' flushes
    w.flush()
    assert list(disk(own, "P")) == [0, 11] + [0] * (ROWS - 2)
    """, tmp_path)
