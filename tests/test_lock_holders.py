"""Holders of one table's lock in one process, side by side.

An explicit lock holder, write statements, image writers and writable
handles interleave without refusing each other's flushes; a read by other
means never writes a change still under its holder's explicit lock; a long
read of a table leaves its other reads free.  Each scenario runs in a child
interpreter under the watchdog of test_threads and is checked against a
model of every write that returned, in the child and again from this
process once the child has gone.  QV_THREAD_ITERS scales the rounds.
"""
import os

import numpy as np
import pytest

import quorvel
from test_threads import HEAD, run_child

tb = quorvel.tables

STATEMENTS = {
    "INSERT by path": "tb.taql('INSERT INTO %s SELECT * FROM %s LIMIT 1' % (path, path)); model['rows'] += 1",
    "UPDATE through $1": "tb.taql('UPDATE $1 SET K = %d WHERE rowid() == 0' % n, [s]); model['K'] = n",
    "ALTER by path": "tb.taql(\"ALTER TABLE '%s' SET k = %d\" % (path, n)); model['k'] = n",
}

WRITERS = {
    "putcell": "w.putcell('W', 1, n); w.flush(); model['W'] = n",
    "putkeyword": "w.putkeyword('q', n); w.flush(); model['q'] = n",
}


@pytest.mark.parametrize("writer", sorted(WRITERS))
@pytest.mark.parametrize("statement", sorted(STATEMENTS))
@pytest.mark.parametrize("mode", ["user", "auto", "permanent"])
def test_lock_holder_beside_statements_and_writers(tmp_path, mode, statement, writer):
    # Before, the writer's flushes failed for good after a few rounds
    # ("another writer changed the table since this handle read it").
    run_child(f"""
    path = fresh("t", [tb.makescacoldesc("W", 0), tb.makescacoldesc("K", 0)], 4)
    model = {{'rows': 4, 'W': 0, 'K': 0, 'k': None, 'q': None}}
    stop = threading.Event()
    def holder():
        h = tb.table(path, readonly=False, lockoptions={mode!r})
        while not stop.is_set():
            h.lock(write=True)
            h.unlock()
    def statement():
        s = tb.table(path, readonly=False)
        n = 0
        while not stop.is_set():
            n += 1
            {STATEMENTS[statement]}
    def writer():
        w = tb.table(path, readonly=False)
        try:
            for n in range(1, 25 * ITERS + 1):
                {WRITERS[writer]}
        finally:
            stop.set()
    spawn(holder, statement, writer)
    r = tb.table(path, readonly=True)
    got = {{'rows': r.nrows(), 'W': r.getcell('W', 1), 'K': r.getcell('K', 0),
           'k': r.getkeywords().get('k'), 'q': r.getkeywords().get('q')}}
    assert got == model, (got, model)
    print('MODEL', repr(model))
    """, tmp_path)
    # What the child reported written is on disk after it ended.
    r = tb.table(str(tmp_path / "t"), readonly=True)
    assert r.nrows() >= 4 and r.getcell("W", 1) == (25 * int(os.environ.get("QV_THREAD_ITERS", "1"))
                                                     if writer == "putcell" else 0)


@pytest.mark.parametrize("mode", ["user", "auto", "permanent"])
def test_lock_holder_beside_image_writer_alter_and_keywords(tmp_path, mode):
    # Before, the process deadlocked: ALTER flushed the idle store and waited
    # for the image writer's slot while holding a reading side that the
    # image writer's flush waited for.
    run_child(f"""
    images = quorvel.images
    path = os.path.join(TMP, "a.im")
    images.image(path, shape=[8, 8]).putdata(np.zeros((8, 8)))
    model = {{'pixel': 0.0, 'k': None, 'q': None}}
    stop = threading.Event()
    def holder():
        h = tb.table(path, readonly=False, lockoptions={mode!r})
        while not stop.is_set():
            h.lock(write=True)
            h.unlock()
    def alter():
        n = 0
        while not stop.is_set():
            n += 1
            tb.taql("ALTER TABLE '%s' SET k = %d" % (path, n))
            model['k'] = n
    def keywords():
        t = tb.table(path, readonly=False)
        n = 0
        while not stop.is_set():
            n += 1
            t.putkeyword('q', n)
            t.flush()
            model['q'] = n
    def image_writer():
        try:
            img = images.image(path)
            for n in range(1, 20 * ITERS + 1):
                img.putdata(np.full((8, 8), float(n)))
                model['pixel'] = float(n)
        finally:
            stop.set()
    spawn(holder, alter, keywords, image_writer)
    data = images.image(path).getdata()
    assert np.all(data == model['pixel']), (data[0, 0], model)
    kw = tb.table(path, readonly=True).getkeywords()
    assert (kw.get('k'), kw.get('q')) == (model['k'], model['q']), (kw, model)
    """, tmp_path)


READERS = {
    "read-only open": "pair = tuple(tb.table(path, readonly=True).getcol('A'))",
    "statement by path": "pair = tuple(tb.taql('SELECT A FROM %s' % path).getcol('A'))",
    "statement through $1": "pair = tuple(tb.taql('SELECT A FROM $1', [o]).getcol('A'))",
    "getdminfo": "o.getdminfo(); pair = tuple(tb.table(path, readonly=True).getcol('A'))",
}


@pytest.mark.parametrize("reader", sorted(READERS))
def test_reads_by_other_means_leave_a_locked_change_unwritten(tmp_path, reader):
    # Rows 0 and 1 of A are equal on disk: the writer changes both, one
    # call each, under its explicit lock and flushes at unlock; each read
    # gets both in one call.  Before, a read-only open, a statement or a
    # data-manager query in between wrote row 0 alone.
    run_child(f"""
    import time
    path = fresh("t", [tb.makescacoldesc("A", 0)], 2)
    stop = threading.Event()
    rounds = 40 * ITERS
    def writer():
        w = tb.table(path, readonly=False)
        try:
            for n in range(1, rounds + 1):
                w.lock(write=True)
                w.putcell('A', 0, n)
                time.sleep(0.001)
                w.putcell('A', 1, n)
                w.unlock()
        finally:
            stop.set()
    seen = []
    def reader():
        o = tb.table(path, readonly=False)
        while not stop.is_set():
            {READERS[reader]}
            assert pair[0] == pair[1], pair
            seen.append(pair[0])
    spawn(writer, reader)
    assert seen and sorted(seen) == seen, seen[:20]
    assert tuple(tb.table(path, readonly=True).getcol('A')) == (rounds, rounds)
    # Half a change under the lock, a read by other means, then the process
    # dies: the disk keeps the last whole change.
    w = tb.table(path, readonly=False)
    w.lock(write=True)
    w.putcell('A', 0, -1)
    o = tb.table(path, readonly=False)
    {READERS[reader]}
    assert pair == (rounds, rounds), pair
    print('OK', flush=True)
    os._exit(0)
    """, tmp_path)
    rounds = 40 * int(os.environ.get("QV_THREAD_ITERS", "1"))
    assert tuple(tb.table(str(tmp_path / "t"), readonly=True).getcol("A")) == (rounds, rounds)


SMALL_CALLS = {
    "getcell of another handle": "b.getcell('S', 3)",
    "new writable open": "tb.table(path, readonly=False).getcell('S', 3)",
    "new read-only open": "tb.table(path, readonly=True).getcell('S', 3)",
}


@pytest.mark.parametrize("call", sorted(SMALL_CALLS))
def test_small_calls_complete_during_a_long_read(tmp_path, call):
    # Two writable handles of the default options share one store.  Before,
    # a long getcol held the store for its whole length: in most long reads
    # no small call ended in the first half (the calls that waited end in a
    # burst once the read is over, which the short switch interval keeps
    # out of that half).
    run_child(f"""
    import time
    sys.setswitchinterval(0.0005)
    n = 3000
    path = fresh("t", [tb.makescacoldesc("S", 0), tb.makearrcoldesc("A", 0.0, shape=[64, 96])], n)
    model = np.broadcast_to(np.arange(n, dtype=float)[:, None, None], (n, 64, 96))
    t = tb.table(path, readonly=False)
    t.putcol('A', model)
    t.putcol('S', np.arange(n))
    t.close()
    a = tb.table(path, readonly=False)
    b = tb.table(path, readonly=False)
    reads = []
    ends = []
    stop = threading.Event()
    def long_reads():
        try:
            for _ in range(4):
                t0 = time.perf_counter()
                got = a.getcol('A')
                reads.append((t0, time.perf_counter()))
                assert np.array_equal(got, model)
                del got
        finally:
            stop.set()
    def small_calls():
        while not stop.is_set():
            begun = time.perf_counter()
            assert {SMALL_CALLS[call]} == 3
            ends.append((begun, time.perf_counter()))
    spawn(long_reads, small_calls)
    halves = [sum(1 for begun, ended in ends if t0 <= begun and ended <= (t0 + t1) / 2) for t0, t1 in reads]
    assert sum(1 for count in halves if count >= 5) >= 3, halves
    """, tmp_path)


# A flush that cannot write (the file-size limit lowered while a large tiled
# cell is flushed) leaves a store dirty without the writer slot; the writes
# of this process below then land first.  Each updates the model of the
# disk; `o` is a read-only handle.
OWN_WRITES = {
    "INSERT by path": ("tb.taql('INSERT INTO %s (W, K) SELECT W, K FROM %s LIMIT 1' % (path, path))",
                       "disk['W'].append(disk['W'][0]); disk['K'].append(disk['K'][0])"),
    "UPDATE by path": ("tb.taql('UPDATE %s SET K = %d WHERE rowid() == %d' % (path, n, r))",
                       "disk['K'][r] = n"),
    "UPDATE through $1": ("tb.taql('UPDATE $1 SET K = %d WHERE rowid() == %d' % (n, r), [o])",
                          "disk['K'][r] = n"),
    "ALTER by path": ("tb.taql(\"ALTER TABLE '%s' SET k = %d\" % (path, n))", "disk['k'] = n"),
    "under a lock holder": ("h.lock(write=True); tb.taql('UPDATE %s SET W = %d WHERE rowid() == %d' % (path, n, r)); "
                            "h.unlock()", "disk['W'][r] = n"),
}

RECOVERY_HEAD = """
import random, resource
SOFT, HARD = resource.getrlimit(resource.RLIMIT_FSIZE)
def files_max(path):
    return max(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path))
def failed_flush(w, path, n):
    # A tiled cell larger than the file-size limit now allows.
    largest = files_max(path)
    resource.setrlimit(resource.RLIMIT_FSIZE, (largest + 65536, HARD))
    w.putcell('V', 0, np.full((largest + 131072) // 8, float(n)))
    try:
        w.flush()
    except RuntimeError as e:
        assert 'File too large' in str(e), e
    else:
        raise AssertionError('the flush was not refused')
def fresh_vw(name):
    return fresh(name, [tb.makescacoldesc('W', 0), tb.makescacoldesc('K', 0),
                        tb.makearrcoldesc('V', 0.0, ndim=1, datamanagertype='TiledShapeStMan')], 4)
def on_disk(path):
    r = tb.table(path, readonly=True)
    return {'W': list(r.getcol('W')), 'K': list(r.getcol('K')), 'k': r.getkeywords().get('k'),
            'q': r.getkeywords().get('q'), 'V': (list(set(r.getcell('V', 0))) or [None])[0]}
"""


@pytest.mark.parametrize("mode", ["auto", "user", "permanent"])
def test_store_refused_once_recovers_after_writes_of_this_process(tmp_path, mode):
    # Random rounds: the store's flush fails with changes buffered (a cell,
    # a keyword, the large tiled cell), writes of this process land, the
    # limit goes back, and the store's next change or flush writes its
    # changes over theirs.  Before, every later flush was refused ("another
    # writer changed the table since this handle read it") and the changes
    # were lost at exit.
    seed = int(os.environ.get("QV_SEED") or int.from_bytes(os.urandom(4), "little"))
    print("seed", seed)
    kinds = sorted(OWN_WRITES)
    writes = "\n".join(f"            {'el' if i else ''}if kind == {k!r}:\n                {OWN_WRITES[k][0]}\n"
                       f"                {OWN_WRITES[k][1]}" for i, k in enumerate(kinds))
    out = run_child(f"""
    rng = random.Random({seed})
    path = fresh_vw('t')
    disk = on_disk(path)
    w = tb.table(path, readonly=False, lockoptions={mode!r})
    o = tb.table(path, readonly=True)
    h = tb.table(path, readonly=True)
    n = 0
    for step in range(8 * ITERS):
        n += 1
        mine = {{'W': {{}}, 'q': None}}
        for _ in range(rng.randrange(1, 4)):
            r = rng.randrange(len(disk['W']))
            mine['W'][r] = n * 10 + r
            w.putcell('W', r, n * 10 + r)
        if rng.random() < 0.5:
            mine['q'] = n
            w.putkeyword('q', n)
        vn = n
        failed_flush(w, path, vn)
        for kind in rng.sample({kinds!r}, rng.randrange(1, 4)):
            n += 1
            r = rng.randrange(len(disk['W']))
{writes}
        assert on_disk(path) == disk, (kind, on_disk(path), disk)
        resource.setrlimit(resource.RLIMIT_FSIZE, (SOFT, HARD))
        if rng.random() < 0.5:
            # The next change catches up (the automatic modes) or the flush.
            w.putcell('W', 0, -n)
            mine['W'][0] = -n
        w.flush()
        for r, v in mine['W'].items():
            disk['W'][r] = v
        if mine['q'] is not None:
            disk['q'] = mine['q']
        disk['V'] = float(vn)
        got = on_disk(path)
        assert got == disk, (got, disk)
        assert w.nrows() == len(disk['W']) and list(w.getcol('W')) == disk['W']
    print('MODEL', repr(disk))
    """, tmp_path, head=HEAD + RECOVERY_HEAD)
    model = eval(out.split("MODEL ", 1)[1].split("\n", 1)[0])
    r = tb.table(str(tmp_path / "t"), readonly=True)
    assert list(r.getcol("W")) == model["W"] and list(r.getcol("K")) == model["K"]
    assert (r.getkeywords().get("k"), r.getkeywords().get("q")) == (model["k"], model["q"])


@pytest.mark.parametrize("mode", ["auto", "user"])
def test_store_stays_refused_after_a_change_by_another_process(tmp_path, mode):
    # Only this process's own writes are caught up with: a change of
    # another process in between keeps the refusal, whatever this process
    # wrote after it, and the buffered changes stay readable in the store.
    run_child(f"""
    import subprocess
    path = fresh_vw('t')
    w = tb.table(path, readonly=False, lockoptions={mode!r})
    w.putcell('W', 1, 11)
    failed_flush(w, path, 1)
    resource.setrlimit(resource.RLIMIT_FSIZE, (SOFT, HARD))
    other = "import quorvel; quorvel.tables.taql(\\"ALTER TABLE '%s' SET k = 5\\")" % path
    subprocess.run([sys.executable, '-c', other], check=True, timeout=60)
    tb.taql('UPDATE %s SET K = 3 WHERE rowid() == 0' % path)
    for attempt in range(2):
        try:
            w.flush()
        except RuntimeError as e:
            assert 'another writer changed the table since this handle read it' in str(e), e
            assert path in str(e) and 'reopen the table in a new process' in str(e), e
        else:
            raise AssertionError('flushed over another process change')
    assert w.getcell('W', 1) == 11 and len(w.getcell('V', 0)) > 0
    got = on_disk(path)
    assert got == {{'W': [0] * 4, 'K': [3, 0, 0, 0], 'k': 5, 'q': None, 'V': None}}, got
    print('OK', flush=True)
    os._exit(0)
    """, tmp_path, head=HEAD + RECOVERY_HEAD)


UNPLACEABLE = {
    "rows added here and by INSERT": ("w.addrows(1); w.putcell('W', 4, 9); kept = ('W', 4)",
                                      "tb.taql('INSERT INTO %s (W, K) SELECT W, K FROM %s LIMIT 1' % (path, path))"),
    "rows moved by DELETE": ("w.putcell('W', 2, 9); kept = ('W', 2)",
                             "tb.taql('DELETE FROM %s WHERE rowid() == 0' % path)"),
    "column with cells dropped": ("w.putcell('K', 1, 9); kept = ('K', 1)",
                                  "tb.taql(\"ALTER TABLE '%s' DROP COLUMN K\" % path)"),
}


@pytest.mark.parametrize("case", sorted(UNPLACEABLE))
def test_store_stays_refused_where_its_changes_would_land_elsewhere(tmp_path, case):
    # A change of this process that moved the rows or columns the buffered
    # cells were made for: writing them would put values in other cells, so
    # the refusal stays, the cells stay readable, and the disk keeps that
    # change alone.
    change, statement = UNPLACEABLE[case]
    run_child(f"""
    path = fresh_vw('t')
    w = tb.table(path, readonly=False, lockoptions='user')
    {change}
    failed_flush(w, path, 1)
    {statement}
    before = sorted(os.listdir(path)), tb.table(path, readonly=True).nrows()
    resource.setrlimit(resource.RLIMIT_FSIZE, (SOFT, HARD))
    try:
        w.flush()
    except RuntimeError as e:
        assert 'another writer changed the table since this handle read it' in str(e), e
    else:
        raise AssertionError('flushed')
    assert w.getcell(*kept) == 9
    assert (sorted(os.listdir(path)), tb.table(path, readonly=True).nrows()) == before
    assert 9 not in [v for c in tb.table(path, readonly=True).colnames() if c != 'V'
                     for v in tb.table(path, readonly=True).getcol(c)]
    print('OK', flush=True)
    os._exit(0)
    """, tmp_path, head=HEAD + RECOVERY_HEAD)


LONG_READS = {
    "getcol": "a.getcol('A')",
    "getcolslice": "a.getcolslice('A', [0, 0], [63, 95])",
}


@pytest.mark.parametrize("long_read", sorted(LONG_READS))
@pytest.mark.parametrize("state", ["dirty", "clean"])
def test_reads_beside_a_long_read_of_a_store_see_whole_writes(tmp_path, state, long_read):
    # One thread reads a large column through handle a, others read cells
    # through handle b (the same store) and, for a dirty store, two writers
    # put whole blocks of rows through their own handles.  Every value read
    # is checked against the writes that returned: each block of rows (one
    # write) reads as one value, at least the last one written before the
    # read began and one begun before it ended.  The small reads that end in
    # the first half of each long read are counted.  Before, a long read of
    # a dirty store held the store: none ended there.
    out = run_child(f"""
    import itertools, random, time
    sys.setswitchinterval(0.0005)
    n, block, cell = 3000, 10, (64, 96)
    seed = random.randrange(1 << 30)
    print('seed', seed, flush=True)
    rng = random.Random(seed)
    path = fresh("t", [tb.makescacoldesc("S", 0), tb.makearrcoldesc("A", 0.0, shape=list(cell))], n)
    t = tb.table(path, readonly=False)
    t.putcol('S', np.zeros(n, dtype=np.int32))
    t.putcol('A', np.zeros((n,) + cell))
    t.flush()
    # Per block of rows: the writes of it as [begun, returned, value].
    history = [[(0.0, 0.0, 0)] for _ in range(n // block)]
    if {state!r} == "dirty":
        # The whole column buffered, not flushed: the long reads read it.
        t.putcol('A', np.ones((n,) + cell))
        t.putcol('S', np.ones(n, dtype=np.int32))
        history = [[(0.0, 0.0, 1)] for _ in range(n // block)]
    a = tb.table(path, readonly=False)
    b = tb.table(path, readonly=False)
    stop = threading.Event()
    reads, ends, seen = [], [], []

    def check(blk, value, t0, t1):
        done = [v for begun, returned, v in history[blk] if returned <= t0]
        begun = [v for began, returned, v in history[blk] if began <= t1]
        assert max(done) <= value and value in begun, (blk, value, history[blk][-3:])

    def long_reads():
        try:
            for _ in range(4):
                t0 = time.perf_counter()
                got = {LONG_READS[long_read]}
                t1 = time.perf_counter()
                reads.append((t0, t1))
                assert got.shape == (n,) + cell
                flat = got.reshape(n // block, -1)
                firsts = flat[:, 0].copy()
                # Every block whole: one write or none of it.
                assert (flat == firsts[:, None]).all()
                seen.append((t0, t1, firsts))
                del got, flat
        finally:
            stop.set()

    def small_reads():
        while not stop.is_set():
            row = rng.randrange(n)
            begun = time.perf_counter()
            cell_read = b.getcell('A', row)
            s = b.getcell('S', row)
            ended = time.perf_counter()
            assert cell_read.shape == cell and (cell_read == cell_read.flat[0]).all()
            check(row // block, int(cell_read.flat[0]), begun, ended)
            check(row // block, s, begun, ended)
            ends.append((begun, ended))

    def writer(k):
        w = tb.table(path, readonly=False)
        value = itertools.count(2)
        while not stop.is_set():
            blk = rng.randrange(k, n // block, 2)  # writers own alternate blocks
            v = next(value)
            entry = [time.perf_counter(), float('inf'), v]  # noted before it may be seen
            history[blk].append(entry)
            w.putcol('A', np.full((block,) + cell, float(v)), startrow=blk * block, nrow=block)
            w.putcol('S', np.full(block, v, dtype=np.int32), startrow=blk * block, nrow=block)
            entry[1] = time.perf_counter()

    writers = [lambda: writer(0), lambda: writer(1)] if {state!r} == "dirty" else []
    spawn(long_reads, small_reads, *writers)
    for t0, t1, firsts in seen:
        for blk, value in enumerate(firsts):
            check(blk, int(value), t0, t1)
    halves = [sum(1 for begun, ended in ends if t0 <= begun and ended <= (t0 + t1) / 2) for t0, t1 in reads]
    print('small reads in the first halves', halves, 'of', len(ends), 'writes',
          sum(len(h) - 1 for h in history), flush=True)
    assert sum(1 for count in halves if count >= 5) >= 3, halves
    # The writers serialised: after a flush every block holds its last write.
    a.flush()
    r = tb.table(path, readonly=True)
    last = np.repeat([h[-1][2] for h in history], block)
    np.testing.assert_array_equal(r.getcol('S'), last)
    np.testing.assert_array_equal(r.getcol('A')[:, 0, 0], last)
    import shutil
    shutil.rmtree(path)  # 147 MB each
    """, tmp_path)
    print(out)
