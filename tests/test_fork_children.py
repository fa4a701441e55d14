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
import textwrap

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
        except BaseException:
            traceback.print_exc()
            os._exit(3)
        os._exit(0)
    os.close(w)
    data = b""
    while chunk := os.read(r, 65536):
        data += chunk
    os.close(r)
    status = reap(pid)
    assert status == 0, "the reader of %s exited with %d" % (column, status)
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
    # A daemon: if the main thread fails, the script ends with its traceback
    # instead of waiting forever for threads that nothing stops.
    t = threading.Thread(target=run, daemon=True)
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
        # Read without a lock while the children flush the table: a state
        # it cannot vouch for is refused, never mixed.
        try:
            tb.table(side, readonly=True, lockoptions="autonoread").getcell("T", 1)
        except RuntimeError as e:
            if "another process changed the table" not in str(e):
                raise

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


# Objects of the images and measures submodules made in the parent, used in
# a child forked while a thread of the parent works on them.  An image read
# from a file (a table or FITS) belongs to the parent: every call that uses
# it is refused, naming the fork, and a new open in the child serves.  An
# object of plain memory is the child's once nobody used it at the fork; a
# thread of the parent busy with it then leaves it refused, never hanging.
OBJECT_KINDS = ["image table", "fits image", "image in memory", "coordinates", "measures"]

OBJECTS = r'''
images = quorvel.images
OPENED_WORDS = FORK_WORDS + "; it belongs to that process: open it again here"
BUSY_WORDS = "was in use by another thread of process %d when this process was forked from it" % os.getpid()
SHAPE = (1, 1, 8, 8)
path = os.path.join(TMP, "img.im")
img = images.image(path, shape=list(SHAPE))
img.putdata(np.zeros(SHAPE))
fits = os.path.join(TMP, "img.fits")
img.tofits(fits)
me = quorvel.measures.measures()
EPOCH = me.epoch("UTC", quorvel.quanta.quantity(51544.0, "d"))

def refused_or_served(call, words):
    """The call's result, or None when it was refused with `words`."""
    try:
        return call()
    except RuntimeError as e:
        assert words in str(e), str(e)
        return None
'''


@pytest.mark.parametrize("kind", OBJECT_KINDS)
def test_fork_beside_a_busy_image_coordinates_or_measures_object(tmp_path, kind):
    out = run_child(OBJECTS + textwrap.dedent(f"""
    kind = {kind!r}
    obj = {{"image table": lambda: img, "fits image": lambda: images.image(fits),
            "image in memory": lambda: img.regrid([2, 3], img.coordinates()),
            "coordinates": img.coordinates, "measures": lambda: me}}[kind]()
    written = [0.0]                            # the raster of the last putdata that returned
    stop = threading.Event()

    def work():                                # what the busy thread does with the object
        if kind == "image table":
            value = written[0] + 1
            obj.putdata(np.full(SHAPE, value))
            written[0] = value
            obj.getdata()
        elif kind in ("fits image", "image in memory"):
            obj.getdata()
            obj.toworld((0, 0, 1, 1))
        elif kind == "coordinates":
            obj.set_referencepixel(obj.get_referencepixel())
            obj.dict()
        else:
            me.do_frame(EPOCH)
            me.measure(me.direction("J2000", quorvel.quanta.quantity(1.0, "rad"),
                                    quorvel.quanta.quantity(0.5, "rad")), "J2000")

    def use():                                 # the child's calls on the inherited object
        if kind in ("image table", "fits image", "image in memory"):
            return [obj.getdata().shape, obj.unit(), obj.toworld((0, 0, 0, 0)), obj.coordinates().dict()]
        if kind == "coordinates":
            return [obj.get_referencepixel(), obj.dict()]
        me.do_frame(EPOCH)
        return [me.measure(me.direction("J2000", quorvel.quanta.quantity(1.0, "rad"),
                                        quorvel.quanta.quantity(0.5, "rad")), "J2000")]

    own_values = {{}}
    refused = served = 0
    for i in range(8 * ITERS):
        idle = i % 2 == 1                      # every other fork comes after the thread ended
        stop.clear()
        t = busy(stop, work)
        time.sleep(0.002 * (i % 5))
        if idle:
            stop.set()
            t.join()
        pid = os.fork()
        if pid == 0:
            signal.alarm(30)
            try:
                file_backed = kind in ("image table", "fits image")
                if file_backed:
                    refused_as_forked(use)
                    refused_as_forked(lambda: obj.putdata(np.ones(SHAPE)))
                    for call in (use, lambda: obj.putdata(np.ones(SHAPE))):
                        try:
                            call()
                        except RuntimeError as e:
                            assert OPENED_WORDS in str(e), str(e)
                    assert obj.name() and len(obj.shape()) == 4   # fixed at opening: served
                    again = images.image(fits if kind == "fits image" else path)
                    assert again.getdata().shape == SHAPE
                else:
                    got = refused_or_served(use, BUSY_WORDS)
                    # An object nobody held at the fork serves as before;
                    # one still held stays refused.
                    assert got is not None or not idle
                    assert got is None or refused_or_served(use, BUSY_WORDS) is not None
                    os.write(1, b"refused\\n" if got is None else b"served\\n")
                # A new object of the child's own writes and reads.
                mine = images.image(os.path.join(TMP, "child%d.im" % i), shape=list(SHAPE))
                mine.putdata(np.full(SHAPE, i + 0.5))
                assert float(mine.getdata()[0, 0, 3, 3]) == i + 0.5
                fresh_me = quorvel.measures.measures()
                fresh_me.do_frame(EPOCH)
            except BaseException:
                traceback.print_exc()
                os._exit(3)
            sys.stdout.flush()
            sys.exit(0)
        status = reap(pid)
        stop.set()
        t.join()
        assert status == 0, status
        own_values[i] = i + 0.5
        if kind == "image table":
            # The child wrote nothing of the parent's: the raster is the
            # parent's last putdata that returned.
            on_disk = images.image(path).getdata()
            assert (on_disk == written[0]).all(), (on_disk.ravel()[:3], written[0])
        assert use() is not None               # the parent's object is as it was
    assert not errors, errors[0]
    for i, value in own_values.items():
        assert (images.image(os.path.join(TMP, "child%d.im" % i)).getdata() == value).all()
    print("forks", len(own_values))
    """), tmp_path)
    assert f"forks {8 * ITERS}" in out
    print(kind, "refused", out.count("refused"), "served", out.count("served"))


def test_fork_while_a_thread_changes_a_measures_frame(tmp_path):
    # The frame is held while do_frame reads a value whose __float__ (Python
    # code) lets the interpreter lock go: a fork then finds it held for good.
    run_child(OBJECTS + textwrap.dedent("""
    entered, leave = threading.Event(), threading.Event()

    class Slow:
        def __float__(self):
            entered.set()
            leave.wait(20)
            return 51544.0

    changing = {"type": "epoch", "refer": "UTC", "m0": {"value": Slow(), "unit": "d"}}
    t = threading.Thread(target=me.do_frame, args=(changing,))
    t.start()
    assert entered.wait(20)
    pid = os.fork()
    if pid == 0:
        signal.alarm(30)
        try:
            q = quorvel.quanta.quantity
            toward = me.direction("J2000", q(1.0, "rad"), q(0.5, "rad"))
            for call in (lambda: me.do_frame(EPOCH), lambda: me.measure(toward, "J2000")):
                try:
                    call()
                except RuntimeError as e:
                    assert BUSY_WORDS in str(e), str(e)
                else:
                    raise AssertionError("a frame held at the fork served a call")
            quorvel.measures.measures().do_frame(EPOCH)
        except BaseException:
            traceback.print_exc()
            os._exit(3)
        os._exit(0)
    assert reap(pid) == 0
    leave.set()
    t.join()
    assert me.do_frame(EPOCH)                  # the parent's frame is as it was
    """), tmp_path)
