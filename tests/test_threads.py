"""Threads of one process sharing tables, images, measures and quanta.

Every scenario runs in a child interpreter under a watchdog (a hang fails
the test instead of the suite) and checks what the threads did against a
model kept in plain Python or NumPy.  QV_THREAD_ITERS raises the number of
rounds for longer runs by hand; the default keeps the file quick.
"""
import os
import subprocess
import sys
import textwrap

import pytest

ITERS = int(os.environ.get("QV_THREAD_ITERS", "1"))

HEAD = """
import os, sys, threading, tempfile, traceback
import numpy as np
import quorvel
tb = quorvel.tables
ITERS = int(sys.argv[1])
TMP = sys.argv[2]
errors = []

def spawn(*targets):
    def guarded(f):
        def run():
            try:
                f()
            except BaseException:
                errors.append(traceback.format_exc())
        return run
    threads = [threading.Thread(target=guarded(f)) for f in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors, errors[0]

def fresh(name, columns, nrow):
    path = os.path.join(TMP, name)
    t = tb.table(path, tb.maketabdesc(columns), nrow=nrow)
    t.close()
    return path
"""


def run_child(body, tmp_path, timeout=120, head=HEAD, iters=ITERS):
    """Runs `body` after `head` in a new interpreter, given `iters` and
    `tmp_path` as its arguments; a hang is a failure.  Returns its output."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    code = head + textwrap.dedent(body) + "\nprint('OK', flush=True)\n"
    proc = subprocess.Popen([sys.executable, "-c", code, str(iters), str(tmp_path)], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        out, err = proc.communicate(timeout=timeout * iters)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        pytest.fail("the child hung")
    if proc.returncode != 0 or not out.strip().endswith("OK"):
        print(out[-3000:], err)  # whole, in the report's captured output
    assert proc.returncode == 0 and out.strip().endswith("OK"), (proc.returncode, out[-2000:], err[-4000:])
    return out


@pytest.mark.parametrize("by", ["path", "$1"])
def test_update_beside_putcell_and_flush_loses_nothing(tmp_path, by):
    run_child(f"""
    for run in range(4 * ITERS):
        path = fresh("t%d" % run, [tb.makescacoldesc("B", False), tb.makescacoldesc("D", 0.0)], 60)
        w = tb.table(path, readonly=False)
        def update():
            for a in range(0, 60, 5):
                sql = "UPDATE %s SET D = %d WHERE rowid() >= %d AND rowid() < %d"
                if {by!r} == "path":
                    tb.taql(sql % (path, a + 1, a, a + 5))
                else:
                    tb.taql(sql % ("$1", a + 1, a, a + 5), [w])
        def put():
            for r in range(60):
                w.putcell("B", r, True)
                w.flush()
        spawn(update, put)
        w.flush()
        r = tb.table(path)
        assert r.getcol("B").all(), r.getcol("B")
        np.testing.assert_array_equal(r.getcol("D"), np.arange(60) // 5 * 5 + 1)
    """, tmp_path)


def test_delete_and_insert_by_path_beside_putcell_and_flush(tmp_path):
    run_child("""
    for run in range(2 * ITERS):
        path = fresh("t%d" % run, [tb.makescacoldesc("K", 0), tb.makescacoldesc("B", False)], 20)
        w = tb.table(path, readonly=False)
        w.putcol("K", np.arange(20))
        w.flush()
        def edit():
            for i in range(10):
                tb.taql("INSERT INTO %s SELECT * FROM %s WHERE K == %d" % (path, path, i))
                q = tb.taql("SELECT K FROM %s" % path)
                assert sorted(q.getcol("K")) == sorted(list(range(20)) + [i])
                tb.taql("DELETE FROM %s WHERE rowid() >= 20" % path)
        def put():
            for i in range(30):
                w.putcell("B", i % 20, True)
                w.flush()
        spawn(edit, put)
        w.flush()
        r = tb.table(path)
        assert sorted(r.getcol("K")) == list(range(20))
        assert r.getcol("B").all()
    """, tmp_path)


def test_image_putdata_getdata_coordinates_toworld(tmp_path):
    run_child("""
    img = quorvel.images.image(os.path.join(TMP, "a.im"), shape=[4, 1, 64, 64])
    pixel = (1.0, 0.0, 10.0, 12.0)
    world = img.toworld(pixel)
    n = 60 * ITERS
    def put():
        for i in range(n):
            img.putdata(np.full((4, 1, 64, 64), i, np.float32))
    def get():
        for i in range(n):
            a = img.getdata()
            assert a.shape == (4, 1, 64, 64) and (a == a.flat[0]).all()  # never torn
    def coords():
        for i in range(n):
            assert img.toworld(pixel) == world
            assert isinstance(img.coordinates().dict(), dict)
    spawn(put, get, coords)
    assert (img.getdata() == n - 1).all()
    """, tmp_path)


def test_eight_readers_of_every_read_method(tmp_path):
    run_child("""
    path = fresh("t", [tb.makescacoldesc("I", 0), tb.makescacoldesc("S", ""),
                       tb.makearrcoldesc("A", 0.0, shape=[3, 2])], 50)
    w = tb.table(path, readonly=False)
    ints = np.arange(50) * 7
    arr = np.arange(50 * 6, dtype=float).reshape(50, 3, 2)
    texts = ["s%d" % i for i in range(50)]
    w.putcol("I", ints); w.putcol("A", arr); w.putcol("S", texts)
    w.flush()
    ro = tb.table(path)
    def reader(t):
        def run():
            for k in range(20 * ITERS):
                s = k % 40
                np.testing.assert_array_equal(t.getcol("I", s, 10), ints[s:s + 10])
                np.testing.assert_array_equal(t.getcol("A", s, 10), arr[s:s + 10])
                assert list(t.getcol("S", s, 5)) == texts[s:s + 5]
                np.testing.assert_array_equal(t.getcolslice("A", [0, 1], [1, 1], [], s, 10), arr[s:s + 10, 0:2, 1:2])
                assert t.getcell("I", s) == ints[s]
                np.testing.assert_array_equal(t.getcellslice("A", s, [1, 0], [2, 1]), arr[s, 1:3, 0:2])
                v = t.getvarcol("A", s, 3)
                np.testing.assert_array_equal(v["r2"], arr[s + 1])
                assert t.nrows() == 50
        return run
    spawn(*[reader(ro if i % 2 else w) for i in range(8)])
    """, tmp_path)


def test_writers_on_disjoint_rows_with_flushes_and_addrows(tmp_path):
    run_child("""
    for run in range(2 * ITERS):
        path = fresh("t%d" % run, [tb.makescacoldesc("V", 0)], 40)
        w = tb.table(path, readonly=False)
        def writer(k):
            def run():
                for r in range(k, 40, 4):
                    w.putcell("V", r, r + 1)
                    if r % 3 == 0:
                        w.flush()
            return run
        def grower():
            for i in range(10):
                w.addrows(1)
                w.flush()
        spawn(*[writer(k) for k in range(4)], grower)
        w.flush()
        got = tb.table(path).getcol("V")
        np.testing.assert_array_equal(got, np.concatenate([np.arange(1, 41), np.zeros(10, int)]))
    """, tmp_path)


def test_per_thread_handles(tmp_path):
    run_child("""
    path = fresh("t", [tb.makescacoldesc("V", 0)], 32)
    def writer(k):
        def run():
            for rnd in range(3 * ITERS):
                t = tb.table(path, readonly=False)
                for r in range(k, 32, 4):
                    t.putcell("V", r, 1000 * rnd + r)
                t.flush()
                t.close()
                r = tb.table(path)
                v = r.getcol("V")
                assert all(v[x] == 1000 * rnd + x for x in range(k, 32, 4))
        return run
    spawn(*[writer(k) for k in range(4)])
    v = tb.table(path).getcol("V")
    np.testing.assert_array_equal(v, 1000 * (3 * ITERS - 1) + np.arange(32))
    """, tmp_path)


def test_measures_and_quanta_shared_and_not(tmp_path):
    run_child("""
    qa, qm = quorvel.quanta, quorvel.measures
    vla = ("WGS84", {"value": -107.6184, "unit": "deg"}, {"value": 34.0784, "unit": "deg"},
           {"value": 2124, "unit": "m"})
    def framed():
        m = qm.measures()
        m.do_frame(m.position(*vla))
        m.do_frame(m.epoch("UTC", {"value": 59000.5, "unit": "d"}))
        return m
    shared = framed()
    j = shared.direction("J2000", qa.quantity(1.0, "rad"), qa.quantity(0.5, "rad"))
    expect = shared.measure(j, "AZEL")
    q = qa.quantity(3, "km")
    def worker(own):
        def run():
            m = framed() if own else shared
            for i in range(40 * ITERS):
                assert m.measure(j, "AZEL") == expect
                assert q.get_value("m") == 3000
                assert qa.quantity(i, "h").get_value("min") == 60 * i
        return run
    spawn(*[worker(k % 2 == 0) for k in range(6)])
    """, tmp_path)


def test_close_del_and_tabledelete_during_long_calls(tmp_path):
    run_child("""
    for run in range(3 * ITERS):
        path = fresh("t%d" % run, [tb.makescacoldesc("V", 0.0), tb.makearrcoldesc("A", 0.0, shape=[16, 16])], 400)
        w = tb.table(path, readonly=False)
        w.putcol("A", np.ones((400, 16, 16)))
        w.flush()
        handles = [tb.table(path), w]
        def long_reads():
            for i in range(20):
                for h in list(handles):
                    try:
                        a = h.getcol("A")
                        assert a.shape == (400, 16, 16) and (a == 1).all()
                    except (RuntimeError, ValueError):
                        pass  # the table may be gone: an error, never a crash
        def closer():
            for h in list(handles):
                h.close()
            handles.pop()
        def deleter():
            try:
                tb.tabledelete(path)
            except (RuntimeError, ValueError):
                pass
        spawn(long_reads, closer, deleter)
    """, tmp_path)


# ---------------------------------------------------------------------------
# The process's table lock is held for its holders: read-only handles that
# take and drop read and write locks never let go of the lock a writer of the
# same process writes under, whatever the writer's lock mode.

HOLDERS_ROUNDS = 40

@pytest.mark.parametrize("mode", ["default", "auto", "user", "usernoread", "permanent", "nolock"])
def test_read_only_lock_holders_lose_no_write(tmp_path, mode):
    run_child(f"""
    import subprocess
    path = fresh("t", [tb.makescacoldesc("V", 0)], 2)
    holders = [tb.table(path, readonly=True, lockoptions=o) for o in ("user", "default", "user")]
    done = threading.Event()
    seen = []  # (row, value) every fresh read after a returned write saw
    def holder(k):
        def run():
            i = 0
            while not done.is_set():
                h = holders[k]
                h.lock(write=(i + k) % 2 == 0)
                v = h.getcol("V")
                assert v.shape == (2,)
                h.unlock()
                i += 1
        return run
    def writer(row):
        def run():
            h = tb.table(path, readonly=False, lockoptions={mode!r})
            for v in range(1, {HOLDERS_ROUNDS} * ITERS + 1):
                if v % 2 and {mode!r} != "nolock":
                    h.lock(write=True)
                    h.putcell("V", row, v)
                    h.unlock()
                else:
                    h.putcell("V", row, v)
                    h.flush()
                fresh_read = tb.table(path, readonly=True, lockoptions="nolock").getcell("V", row)
                seen.append((row, v, fresh_read))
            h.unlock()
        return run
    def writers():
        try:
            spawn(writer(0), writer(1))
        finally:
            done.set()
    spawn(writers, holder(0), holder(1), holder(2))
    lost = [s for s in seen if s[1] != s[2]]
    assert not lost, lost[:5]
    for h in holders:
        h.close()
    # Another process reads what every returned write left.
    out = subprocess.run([sys.executable, "-c",
                          "import sys, quorvel; print(list(quorvel.tables.table(sys.argv[1]).getcol('V')))", path],
                         capture_output=True, text=True, check=True).stdout
    assert eval(out) == [{HOLDERS_ROUNDS} * ITERS] * 2, out
    """, tmp_path)


# ---------------------------------------------------------------------------
# A writer slot is given up by a store that lost its directory, and by every
# holder that ends or fails: the next writer never waits for a gone holder.

AWAY_AND_BACK = """
        os.rename(path, path + ".away")
        try:
            tb.table(path, readonly={readonly})  # fails: nothing at the path
        except RuntimeError:
            pass
        os.rename(path + ".away", path)
        expect = 7
"""

SLOT_CASES = {
    # name: what happens to the directory while a store holds unflushed changes
    "renamed away and back": AWAY_AND_BACK.format(readonly=True),
    "renamed away, writer opened meanwhile": AWAY_AND_BACK.format(readonly=False),
    "deleted and made anew": """
        import shutil
        shutil.rmtree(path)
        fresh("t", [tb.makescacoldesc("V", 0)], 4)
        expect = 7
    """,
    "replaced by a copy": """
        import shutil
        shutil.copytree(path, path + ".copy")
        os.rename(path, path + ".old")
        os.rename(path + ".copy", path)
        expect = 7
    """,
}


@pytest.mark.parametrize("case", list(SLOT_CASES))
def test_writer_slot_of_a_store_that_lost_its_directory(tmp_path, case):
    body = textwrap.indent(textwrap.dedent(SLOT_CASES[case]), "    ")
    run_child(f"""
    path = fresh("t", [tb.makescacoldesc("V", 0)], 4)
    old = tb.table(path, readonly=False)
    old.putcell("V", 1, 5)  # unflushed: the store holds the writer slot
{body}
    new = tb.table(path, readonly=False)
    new.putcell("V", 0, expect)  # must not wait for the old store's slot
    new.flush()
    assert tb.table(path, readonly=True).getcell("V", 0) == expect
    # A statement and an explicit lock of the path get through as well.
    tb.taql("UPDATE %s SET V = 9 WHERE rowid() == 2" % path)
    r = tb.table(path, readonly=True, lockoptions="user")
    r.lock(write=True, nattempts=1)
    r.unlock()
    assert list(tb.table(path, readonly=True).getcol("V"))[::2] == [expect, 9]
    """, tmp_path, timeout=60)


# ---------------------------------------------------------------------------
# A measures object shared between threads: a do_frame whose values run
# Python code (and so let other threads run) makes the others wait, never
# fail; every conversion sees a whole frame.

def test_shared_measures_wait_for_a_do_frame_that_runs_python(tmp_path):
    run_child("""
    import time
    qa, qm = quorvel.quanta, quorvel.measures
    class Slow:
        calls = 0
        def __init__(self, v):
            self.v = v
        def __float__(self):
            Slow.calls += 1
            time.sleep(0)  # lets other threads run while the frame is held
            return self.v
    shared = qm.measures()
    sites = [(-107.6184, 34.0784, 2124.0), (116.67, -26.7, 377.0)]
    def pos(k, slow):
        lon, lat, h = sites[k]
        conv = Slow if slow else float
        return {"type": "position", "refer": "WGS84",
                "m0": {"value": conv(lon * np.pi / 180), "unit": "rad"},
                "m1": {"value": conv(lat * np.pi / 180), "unit": "rad"},
                "m2": {"value": conv(h), "unit": "m"}}
    shared.do_frame(shared.epoch("UTC", {"value": 59000.5, "unit": "d"}))
    j = shared.direction("J2000", qa.quantity(1.0, "rad"), qa.quantity(0.5, "rad"))
    expect = []  # the answer of each site's frame, made with private objects
    for k in range(2):
        m = qm.measures()
        m.do_frame(m.epoch("UTC", {"value": 59000.5, "unit": "d"}))
        m.do_frame(pos(k, False))
        expect.append(m.measure(j, "AZEL"))
    shared.do_frame(pos(0, False))
    rounds = 200 * ITERS
    done = threading.Event()
    answers = []
    def framer():
        try:
            for i in range(rounds):
                assert shared.do_frame(pos(i % 2, True)) is True
        finally:
            done.set()
    def converter():
        while not done.is_set():
            answers.append(shared.measure(j, "AZEL"))
            shared.get_value(j)
    spawn(framer, converter, converter, converter)
    assert Slow.calls >= 3 * rounds
    assert answers and all(a in expect for a in answers), [a for a in answers if a not in expect][:2]
    # Re-entry on the thread that holds the frame still fails at once.
    class Reenter:
        def __float__(self):
            shared.measure(j, "AZEL")
            return 0.0
    try:
        shared.do_frame({"type": "epoch", "refer": "UTC", "m0": {"value": Reenter(), "unit": "d"}})
    except RuntimeError as e:
        assert str(e) == "Already mutably borrowed", e
    else:
        raise AssertionError("re-entry was not refused")
    """, tmp_path)


# ---------------------------------------------------------------------------
# Opens, copies and deletes beside flushes of the same process: an open
# reads one state (row count and files together), a copy is of a state a
# flush left, a delete and a flush exclude each other, and a read-only
# handle follows a flush of its process values and row count together.

GROW_COLUMNS = """[tb.makescacoldesc("X", 0), tb.makescacoldesc("Y", 0, datamanagertype="IncrementalStMan")]"""

def test_opens_and_copies_beside_growth_flushes(tmp_path):
    run_child(f"""
    path = fresh("t", {GROW_COLUMNS}, 20)
    w = tb.table(path, readonly=False)
    done = threading.Event()
    rounds = 60 * ITERS
    def grow():
        try:
            for i in range(rounds):
                n = w.nrows()
                w.addrows(1)
                w.putcell("X", n, n)
                w.putcell("Y", n, n)
                w.flush()
        finally:
            done.set()
    opened = []
    def opener():
        while not done.is_set():
            r = tb.table(path, readonly=True, lockoptions="nolock")
            # Each call reads one state whole; a flush between two calls
            # refreshes the handle, so later calls may see more rows, never
            # fewer, and every row a value of one write.
            x, y = r.getcol("X"), r.getcol("Y")
            assert 20 <= len(x) <= len(y) <= r.nrows(), (len(x), len(y), r.nrows())
            for v in (x, y):
                np.testing.assert_array_equal(v[20:-1], np.arange(20, len(v) - 1))
                assert v[-1] in (0, len(v) - 1) or len(v) == 20, v[-3:]
            opened.append(r.nrows())
    copies = []
    def copier():
        k = 0
        while not done.is_set():
            target = os.path.join(TMP, "c%d" % k)
            tb.tablecopy(path, target)
            c = tb.table(target, readonly=True, lockoptions="nolock")
            n = c.nrows()
            # A read-only open flushes the store first, which may come
            # between a row's addrows and its putcells: the last row may
            # still hold the default.
            for col in ("X", "Y"):
                v = c.getcol(col)
                assert len(v) == n
                np.testing.assert_array_equal(v[20:-1], np.arange(20, n - 1))
                assert v[-1] in (0, n - 1) or n == 20, (col, n, v[-3:])
            copies.append(n)
            k += 1
    spawn(grow, opener, copier)
    assert opened and copies
    assert tb.table(path).nrows() == 20 + rounds
    """, tmp_path)


def test_read_only_handle_follows_a_flush_of_its_process(tmp_path):
    run_child(f"""
    for mode in ("nolock", "default", "user", "autonoread"):
        path = fresh("t" + mode, {GROW_COLUMNS}, 5)
        r = tb.table(path, readonly=True, lockoptions=mode)
        w = tb.table(path, readonly=False)
        for step in range(1, 4):
            w.putcol("X", np.full(w.nrows(), step))   # patched in place under r's maps
            w.addrows(5)
            w.putcol("X", np.full(w.nrows(), step))
            w.flush()
            x = r.getcol("X")
            assert r.nrows() == len(x) == 5 + 5 * step, (mode, step, r.nrows(), len(x))
            assert (x == step).all(), (mode, step, x)
    """, tmp_path)


def test_tabledelete_beside_flushes(tmp_path):
    run_child("""
    for run in range(20 * ITERS):
        path = fresh("t%d" % run, [tb.makescacoldesc("V", 0)], 50)
        w = tb.table(path, readonly=False)
        def flusher():
            for i in range(5):
                try:
                    w.addrows(1)
                    w.putcell("V", w.nrows() - 1, i)
                    w.flush()
                except RuntimeError:
                    return  # the table is gone: refused, never written elsewhere
        def deleter():
            tb.tabledelete(path)
        spawn(flusher, deleter)
        # The directory is gone whole, and no flush made it again.
        assert not os.path.exists(path), os.listdir(path)
        assert not [n for n in os.listdir(TMP) if "quorvel-del" in n or n.startswith(".t")]
        fresh("t%d" % run, [tb.makescacoldesc("V", 0)], 1)  # the path takes a new table
    """, tmp_path)


# ---------------------------------------------------------------------------
# Reads beside writes of the same process: every write leaves X (in
# StandardStMan) and Y (in IncrementalStMan) equal on every row, so a read
# that mixes two states shows rows or columns that differ.  Table A is
# written by statements (UPDATE and DELETE by path, INSERT ... SELECT from
# the table itself) and read by SELECTs by path, opens and read-only
# handles; table B is written through a writable handle (removerows,
# addrows and putcol, then a growth or rewriting flush) and read through
# read-only handles opened once (which never flush its store, so each of
# its flushes is the only change) and through another writable handle,
# whose calls read the changing store whole.

TORN_BODY = """
cols = [tb.makescacoldesc("X", 0), tb.makescacoldesc("Y", 0, datamanagertype="IncrementalStMan")]
# B also has a tiled array column Z, every cell [v, v] beside X = Y = v.
A = fresh("a", cols, 30)
B = fresh("b", cols + [tb.makearrcoldesc("Z", 0, shape=[2], datamanagertype="TiledShapeStMan")], 30)
tb.taql("UPDATE %s SET X = 1, Y = 1" % A)
with tb.table(B, readonly=False) as b:
    for c in ("X", "Y"):
        b.putcol(c, np.ones(30, dtype=np.int32))
    b.putcol("Z", np.ones((30, 2), dtype=np.int32))
rounds = 180 * ITERS                     # each writer's changes
stop = threading.Event()                 # both writers are done
values = iter(range(2, 10**9))           # each write's own value
written = {1}
counts = dict(update=0, insert=0, delete=0, removerows=0, grow=0, select=0, select1=0, open=0,
              getcol=0, row=0, getcolnp=0, wgetcol=0)

def one_state(x, y, what):
    # Table A: X and Y equal on every row.  Table B: one value everywhere.
    x, y = np.asarray(x), np.asarray(y)
    assert len(x) == len(y) > 0, (what, len(x), len(y))
    torn = np.flatnonzero(x != y)
    assert len(torn) == 0, (what, torn[:5], x[torn[:5]], y[torn[:5]])
    if what[1] == B:
        assert (x == x[0]).all(), (what, sorted(set(x.tolist())))
    assert set(np.unique(x).tolist()) <= written, what

def until_writers_done():
    # A reader's rounds: at least one, then until both writers are done.
    yield
    while not stop.is_set():
        yield

def statements():
    for k in range(rounds):
        v = next(values); written.add(v)
        # Every third row: patched in place, beside the rows a read keeps.
        tb.taql("UPDATE %s SET X = %d, Y = %d WHERE rowid() %% 3 == %d" % (A, v, v, k % 3))
        counts["update"] += 1
        if k % 2 == 0:
            tb.taql("INSERT INTO %s SELECT X, Y FROM %s LIMIT 2" % (A, A)); counts["insert"] += 1
        else:
            tb.taql("DELETE FROM %s WHERE rowid() < 1" % A); counts["delete"] += 1

def handle_writer():
    w = tb.table(B, readonly=False)
    for k in range(rounds):
        v = next(values); written.add(v)
        if k % 3 != 2 or w.nrows() <= 12:
            w.addrows(2); counts["grow"] += 1
        else:
            w.removerows([0, 5, 6]); counts["removerows"] += 1
        n = w.nrows()
        w.putcol("X", np.full(n, v)); w.putcol("Y", np.full(n, v)); w.putcol("Z", np.full((n, 2), v))
        w.flush()

def writers():
    try:
        spawn(statements, handle_writer)
    finally:
        stop.set()

def selecter():
    for _ in until_writers_done():
        q = tb.taql("SELECT X, Y FROM %s" % A)
        one_state(q.getcol("X"), q.getcol("Y"), ("select", A)); counts["select"] += 1

def handle_reader(path, mode):
    # Opened before the threads start: a read-only open flushes the
    # directory's store, which would write B between a writer's calls.
    r = tb.table(path, readonly=True, lockoptions=mode)
    def run():
        for _ in until_writers_done():
            if path == B:
                q = tb.taql("SELECT X, Y, Z FROM $1", [r])
                z = q.getcol("Z")
                one_state(q.getcol("X"), z[:, 0], ("select $1 Z", path, mode))
                one_state(z[:, 1], q.getcol("Y"), ("select $1 Z", path, mode))
            else:
                q = tb.taql("SELECT X, Y FROM $1", [r])
                one_state(q.getcol("X"), q.getcol("Y"), ("select $1", path, mode))
            counts["select1"] += 1
            x = r.getcol("X")
            one_state(x, x, ("getcol", path, mode)); counts["getcol"] += 1
            row = r[1]
            one_state([row["X"]], [row["Y"]], ("row", path)); counts["row"] += 1
            if path == B:
                one_state(row["Z"], [row["X"]] * 2, ("row Z", path))
                z = r.getcol("Z")
                one_state(z[:, 0], z[:, 1], ("getcol Z", path))
            n = r.nrows()
            buf = np.zeros(n, dtype=np.int64)
            try:
                r.getcolnp("Y", buf, 0, n)
            except ValueError:
                pass   # refreshed by a flush between nrows and the read: fewer rows now
            else:
                one_state(buf, buf, ("getcolnp", path)); counts["getcolnp"] += 1
    return run

def opener():
    for _ in until_writers_done():
        o = tb.table(A, readonly=True, lockoptions="nolock")
        q = tb.taql("SELECT X, Y FROM $1", [o])
        one_state(q.getcol("X"), q.getcol("Y"), ("open", A)); counts["open"] += 1

w2 = tb.table(B, readonly=False)
def writable_reader():
    for _ in until_writers_done():
        # The shared store changes between the writer's calls (rows added,
        # removed, a column put before the other): each call reads it whole.
        x = w2.getcol("X")
        assert len(x) > 0 and set(x.tolist()) <= written | {0}, x
        counts["wgetcol"] += 1

spawn(writers, selecter, opener, writable_reader,
      handle_reader(A, "nolock"), handle_reader(A, "auto"), handle_reader(B, "nolock"), handle_reader(B, "auto"))
for p in (A, B):
    final = tb.table(p, readonly=True)
    one_state(final.getcol("X"), final.getcol("Y"), ("final", p))
print("iterations", counts, flush=True)
assert all(n > 0 for n in counts.values()), counts
"""


def test_reads_see_each_flush_of_their_process_whole(tmp_path):
    run_child(TORN_BODY, tmp_path, timeout=60)


# A statement through a handle reads the table as the handle sees it, its
# own last write included: each thread inserts through its handle and at
# once selects its rows through the same handle, beside the other threads'
# inserts (through writable handles sharing one store and through read-only
# handles) and UPDATEs by path that flush the directory in between.
OWN_INSERT_BODY = """
path = fresh("t", [tb.makescacoldesc("T", 0), tb.makescacoldesc("K", 0),
                   tb.makescacoldesc("Z", 0, datamanagertype="IncrementalStMan")], 1)
tb.taql("UPDATE %s SET T = -1" % path)
rounds = 120 * ITERS  # each thread's statements
done = {}
handles = {0: tb.table(path, readonly=False), 1: tb.table(path, readonly=False),
           2: tb.table(path, readonly=True, lockoptions="nolock"),
           3: tb.table(path, readonly=True, lockoptions="auto")}

def inserter(tid):
    def run():
        h = handles[tid]
        for k in range(rounds):
            tb.taql("INSERT INTO $1 (T, K) SELECT %d, %d FROM $1 LIMIT 1" % (tid, k), [h])
            mine = tb.taql("SELECT K FROM $1 WHERE T == %d" % tid, [h]).getcol("K")
            assert sorted(mine.tolist()) == list(range(k + 1)), (tid, k, sorted(mine.tolist())[-3:])
        done[tid] = rounds
    return run

def updater():
    for v in range(1, rounds + 1):
        tb.taql("UPDATE %s SET Z = %d" % (path, v))
    done["updates"] = rounds

spawn(updater, *[inserter(t) for t in handles])
final = tb.table(path, readonly=True)
t, k = final.getcol("T"), final.getcol("K")
for tid in handles:
    assert sorted(k[t == tid].tolist()) == list(range(done[tid])), tid
assert final.nrows() == 1 + sum(done[tid] for tid in handles)
print("iterations", done, flush=True)
assert all(n > 0 for n in done.values()), done
"""


def test_statement_through_a_handle_sees_its_own_insert(tmp_path):
    run_child(OWN_INSERT_BODY, tmp_path, timeout=60)


# A table created anew at a path replaces the table there: the store of the
# old one, kept with unflushed changes after its last handle went or still
# used by a handle in another thread, is never waited for and never writes
# its changes over the new table.

RECREATE_CASES = {
    "no handle left": """
        old = tb.table(path, readonly=False)
        old.putcell("V", 0, 5)  # unflushed: kept by the store after del
        del old
        new = tb.table(path, desc2, nrow=2)
    """,
    "live handle in another thread": """
        old = tb.table(path, readonly=False)
        old.putcell("V", 0, 5)
        changed, made = threading.Event(), threading.Event()
        refused = []
        def keeper():
            old.putcell("V", 1, 6)
            changed.set()
            made.wait(30)
            for call in (lambda: old.putcell("V", 2, 7), old.flush):
                try:
                    call()
                except RuntimeError as e:
                    refused.append(str(e))
        def creator():
            changed.wait(30)
            global new
            new = tb.table(path, desc2, nrow=2)
            made.set()
        spawn(keeper, creator)
        assert len(refused) == 2 and all("replaced" in m for m in refused), refused
    """,
    "old handle flushing meanwhile": """
        old = tb.table(path, readonly=False)
        stop = threading.Event()
        def flusher():
            v = 10
            while not stop.is_set():
                try:
                    old.putcell("V", v % 4, v)
                    old.flush()
                except RuntimeError as e:
                    assert "replaced" in str(e), e
                v += 1
        def creator():
            global new
            new = tb.table(path, desc2, nrow=2)
            stop.set()
        spawn(flusher, creator)
    """,
}


@pytest.mark.parametrize("case", list(RECREATE_CASES))
def test_creating_a_table_over_one_with_unflushed_changes(tmp_path, case):
    body = textwrap.indent(textwrap.dedent(RECREATE_CASES[case]), "        ")
    run_child(f"""
    desc2 = tb.maketabdesc([tb.makescacoldesc("V", 0), tb.makescacoldesc("W", 0.0)])
    for run in range(3 * ITERS):
        path = fresh("t%d" % run, [tb.makescacoldesc("V", 0)], 4)
{body}
        new.putcell("W", 1, 2.5)
        new.flush()
        del new
        import gc
        gc.collect()
        got = tb.table(path)
        assert got.colnames() == ["V", "W"] and got.nrows() == 2, (got.colnames(), got.nrows())
        assert list(got.getcol("V")) == [0, 0] and list(got.getcol("W")) == [0.0, 2.5]
    """, tmp_path, timeout=60)
    # What the exit flush of the child left: still the new table alone.
    import quorvel
    for run in range(3 * ITERS):
        got = quorvel.tables.table(str(tmp_path / ("t%d" % run)))
        assert got.nrows() == 2 and list(got.getcol("V")) == [0, 0], run


# ---------------------------------------------------------------------------
# A directory renamed while a thread flushes into it: the flush writes and
# commits where the directory is, or is rolled back there whole; nothing
# appears at the old path, and the renamed table reads one flush's state.
# Renamed back, the handle writes again what a refused flush held: a flush
# that was rolled back kept every cell it was asked to write.

@pytest.mark.parametrize("then", ["nothing", "a new table at the path", "renamed back"])
@pytest.mark.parametrize("shape", ["patch", "growth", "rewrite"])
def test_rename_racing_a_flushing_thread(tmp_path, shape, then):
    run_child(f"""
    import random, time
    seed = random.randrange(1 << 30)
    print("seed", seed, flush=True)
    rng = random.Random(seed)
    cols = [tb.makescacoldesc("X", 0), tb.makescacoldesc("Y", 0.0),
            tb.makearrcoldesc("A", 0, shape=[8])]
    for run in range(12 * ITERS):
        path = fresh("t%d" % run, cols, 40)
        moved = path + ".moved"
        w = tb.table(path, readonly=False)
        done = []      # values whose flush returned
        tried = []     # values whose flush was asked for
        stops = []     # the refusals the flusher met
        back = threading.Event()
        def put_all(k):
            n = w.nrows()
            w.putcol("X", np.full(n, k))
            w.putcol("Y", np.full(n, float(k)))
            w.putcol("A", np.full((n, 8), k))
            tried.append(k)
        def flusher():
            for k in range(1, 400):
                stage = "change"
                try:
                    if {shape!r} == "growth":
                        w.addrows(3)
                    elif {shape!r} == "rewrite" and w.nrows() > 10:
                        w.removerows([0])
                    put_all(k)
                    stage = "flush"
                    w.flush()
                    done.append(k)
                except RuntimeError as e:
                    stops.append((stage, str(e)))
                    if {then!r} != "renamed back":
                        # A new table made at the path is seen as one that
                        # replaced the table.
                        assert "renamed" in str(e) or "No such file" in str(e) or (
                            {then!r} == "a new table at the path" and "replaced by another table" in str(e)), e
                        return
                    # Back in place already, a step that read the table by
                    # its path may refuse in its own words: what counts is
                    # that nothing it was to write is lost.
                    back.wait()
                    # The cells of the refused flush are still held; a
                    # change refused half way is made again whole.
                    if stage == "change":
                        put_all(k)
                    w.flush()
                    done.append(tried[-1])
                    return
        def renamer():
            time.sleep(rng.random() * 0.03)
            os.rename(path, moved)
            if {then!r} == "a new table at the path":
                fresh("t%d" % run, [tb.makescacoldesc("N", 0)], 7)
            if {then!r} == "renamed back":
                time.sleep(rng.random() * 0.01)
                os.rename(moved, path)
                back.set()
        spawn(flusher, renamer)
        if {then!r} == "nothing":
            assert not os.path.exists(path), (sorted(os.listdir(path)), stops)
        elif {then!r} == "a new table at the path":
            # The new table is as made: no flush of the old one reached it.
            new = tb.table(path)
            assert new.colnames() == ["N"] and new.nrows() == 7 and (new.getcol("N") == 0).all()
            # Nor any file of it: the old table's array index, staged files.
            foreign = [n for n in os.listdir(path) if "quorvel" in n or n.endswith("i")]
            assert not foreign, os.listdir(path)
        table_now = path if {then!r} == "renamed back" else moved
        leftovers = [n for n in os.listdir(table_now) if "quorvel" in n]
        assert not leftovers, leftovers
        got = tb.table(table_now)
        x, y, a = got.getcol("X"), got.getcol("Y"), got.getcol("A")
        k = int(x[0])
        # One flush's state, whole: every column and row from the same one.
        assert (x == k).all() and (y == k).all() and (a == k).all(), (
            k, np.unique(x), np.unique(y), np.unique(a), done[-1:], tried[-1:], stops)
        assert not done or k >= done[-1], (k, done[-1:], stops)
        assert k == 0 or k in tried, (k, tried[-1:], stops)
        if {then!r} == "renamed back":
            # The last values asked for are all there: nothing was lost.
            assert k == tried[-1] and got.nrows() == w.nrows(), (k, tried[-1:], got.nrows(), w.nrows(), stops)
        elif {shape!r} == "growth":
            assert got.nrows() == 40 + 3 * (tried.index(k) + 1 if k else 0), (got.nrows(), k, stops)
    """, tmp_path, timeout=120)


# ---------------------------------------------------------------------------
# A thread whose own store holds the writer slot for an unflushed change
# and that then writes the same directory another way never waits for
# itself: the store is flushed first.

SELF_NEXT = {
    "read-only lock": "r.lock(write=True); r.unlock()",
    "read-only lock within attempts": "r.lock(write=True, nattempts=2); r.unlock()",
    "statement by path": "tb.taql('UPDATE %s SET map = map' % path)",
    "image putdata": "images.image(path).putdata(np.full((2, 3), 5.0))",
}


@pytest.mark.parametrize("next_", list(SELF_NEXT))
def test_a_thread_never_waits_for_its_own_store(tmp_path, next_):
    run_child(f"""
    images = quorvel.images
    path = os.path.join(TMP, "im")
    images.image(path, shape=[2, 3]).putdata(np.full((2, 3), 1.0))
    r = tb.table(path, readonly=True, lockoptions="user")
    w = tb.table(path, readonly=False)
    w.putkeyword("K", 3)  # unflushed: the store holds the slot
    {SELF_NEXT[next_]}
    got = tb.table(path)
    want = 5.0 if {next_!r} == "image putdata" else 1.0
    assert (got.getcell("map", 0) == want).all(), got.getcell("map", 0)
    assert got.getkeyword("K") == 3
    w.putkeyword("L", 4)  # the store goes on writing
    w.flush()
    assert tb.table(path).getkeyword("L") == 4
    """, tmp_path, timeout=30)


# ---------------------------------------------------------------------------
# Writable handles opened by path in a loop while another thread creates a
# new table there.  A handle opened on the old table (before the creation or
# while it ran) never writes into the new one: after the creation returned,
# each of its calls is refused as replaced (as are those of a handle that
# met the new table half made).  The new table holds, per row, the last
# write that was not refused.

def test_handles_opened_while_a_creation_runs_never_write_into_the_new_table(tmp_path):
    run_child("""
    import gc, json, random
    desc2 = tb.maketabdesc([tb.makescacoldesc("V", 0), tb.makescacoldesc("W", 0.0)])
    finals = {}
    for run in range(4 * ITERS):
        path = fresh("t%d" % run, [tb.makescacoldesc("OLD", 0)], 3)
        created = threading.Event()
        log = [[] for _ in range(3)]
        def writer(row):
            rng = random.Random(run * 10 + row)
            handles, tag, after_made = [], 0, 0
            while after_made < 40:
                opened_after = created.is_set()
                try:
                    h = tb.table(path, readonly=False)
                except (RuntimeError, OSError):
                    assert not opened_after  # only while the creation runs
                    continue
                try:
                    cols = h.colnames()
                except RuntimeError as e:
                    # Opened while the creation ran: of the table replaced.
                    assert not opened_after and "replaced by another table" in str(e), e
                    continue
                assert not opened_after or cols == ["V", "W"], cols
                handles = (handles + [(h, cols[0], opened_after)])[-4:]
                h, col, opened_after = rng.choice(handles)
                after = created.is_set()
                tag += 1
                try:
                    h.putcell(col, row, tag)
                    h.flush()
                    log[row].append((after, col, tag, None, opened_after))
                except RuntimeError as e:
                    log[row].append((after, col, tag, str(e), opened_after))
                after_made += after
            del h, handles
        def creator():
            global new
            threading.Event().wait(0.002 * run)
            new = tb.table(path, desc2, nrow=3)
            created.set()
        spawn(lambda: writer(0), lambda: writer(1), lambda: writer(2), creator)
        del new
        gc.collect()
        got = tb.table(path)
        assert got.colnames() == ["V", "W"] and got.nrows() == 3, (got.colnames(), got.nrows())
        expect = []
        for row in range(3):
            old_after = [w for w in log[row] if w[0] and w[1] == "OLD"]
            assert all(w[3] is not None and "replaced" in w[3] for w in old_after), old_after[:3]
            # A handle that saw the new table while the creation ran may
            # belong to a store read before the creation registered its own.
            bad = [w for w in log[row] if w[1] == "V" and w[3] is not None and (w[4] or "replaced" not in w[3])]
            assert not bad, bad[:3]
            ok = [w[2] for w in log[row] if w[1] == "V" and w[3] is None]
            expect.append(ok[-1] if ok else 0)
        assert list(got.getcol("V")) == expect and list(got.getcol("W")) == [0.0] * 3, (list(got.getcol("V")), expect)
        finals["t%d" % run] = expect
        del got
    with open(os.path.join(TMP, "finals.json"), "w") as f:
        json.dump(finals, f)
    """, tmp_path, timeout=90)
    # What the exit flush of the child left: still the last writes alone.
    import json
    import quorvel
    for name, expect in json.loads((tmp_path / "finals.json").read_text()).items():
        got = quorvel.tables.table(str(tmp_path / name))
        assert got.colnames() == ["V", "W"] and list(got.getcol("V")) == expect, name


# An image's and a coordinate system's own Python callbacks (an argument's
# __float__) calling the same object on the same thread: the call finishes,
# with the values the callback's own call left, and nothing waits for itself.

def test_callbacks_into_the_same_image_or_coordinates(tmp_path):
    run_child("""
    img = quorvel.images.image(os.path.join(TMP, "a.im"), shape=[1, 1, 8, 8])
    c = img.coordinates()
    calls = []
    class Back:
        def __init__(self, value, call):
            self.value, self.call = value, call
        def __float__(self):
            calls.append(self.call())
            return self.value
    want = img.toworld((0.0, 0.0, 3.0, 4.0))
    got = img.toworld((0.0, 0.0, Back(3.0, lambda: img.toworld((0.0, 0.0, 1.0, 1.0))), 4.0))
    assert got == want
    img.toworld((0.0, 0.0, Back(3.0, lambda: img.putdata(np.full((1, 1, 8, 8), 7.0))), 4.0))
    assert (img.getdata() == 7.0).all()
    before = c.get_referencevalue()
    c.set_referencevalue([Back(5.0, c.get_referencevalue), [9.0], [0.5, 0.25]])
    spectral, stokes, direction = c.get_referencevalue()
    assert (spectral, stokes.tolist(), direction.tolist()) == (5.0, [9.0], [0.5, 0.25])
    c.set_increment([Back(2.0, lambda: c.set_increment([3.0, [1.0], [-2.0, 2.0]])), [1.0], [-1.0, 1.0]])
    assert c.get_increment()[0] == 2.0 and c.get_increment()[2].tolist() == [-1.0, 1.0]
    assert len(calls) == 4 and calls[2][0] == before[0]
    """, tmp_path, timeout=30)
