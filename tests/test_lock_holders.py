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
from test_threads import run_child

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
