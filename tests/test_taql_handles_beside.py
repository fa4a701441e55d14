"""Statements through $1 beside other calls on the same handles.

A statement that only reads (SELECT, COUNT, CALC) holds its handles while it
takes its view of them, as a column read does: other calls on those handles
(small reads, other statements, changes and flushes) run beside it in other
threads, and it reads the table as one whole state.  Each scenario runs in a
child interpreter under the watchdog of test_threads.
"""
import pytest

from test_threads import run_child

# A scan of a few tenths of a second: a row-by-row condition over 120,000
# rows that keeps none of them, so that writing the result costs nothing.
WHERE = "WHERE iif(X > 2, 1, 0) + iif(X > 3, 1, 0) + iif(X > 4, 1, 0) == 3"
LONG = {
    "taql SELECT": f"tb.taql('SELECT S FROM $1 {WHERE}', [t])",
    "method taql": f"t.taql('SELECT S FROM $1 {WHERE}')",
    "taql COUNT": f"tb.taql('COUNT S FROM $1 {WHERE}', [t])",
}

# Each returns the same value whenever it runs.
SMALL = [
    ("t.getcell('S', 3)", 3),
    ("t.nrows()", 120000),
    ("t.colnames()", ['S', 'X']),
    ("t.getkeywords()['k']", 5),
    ("tb.taql('SELECT S FROM $1 WHERE rowid() == 7', [t]).getcell('S', 0)", 7),
]


@pytest.mark.parametrize("writable", [False, True], ids=["read-only", "writable"])
@pytest.mark.parametrize("long", sorted(LONG))
def test_small_calls_complete_during_a_long_statement(tmp_path, long, writable):
    # Before, every small call on `t` waited for the whole statement: none
    # ended in its first half.
    out = run_child(f"""
    import time
    sys.setswitchinterval(0.0005)
    n = 120000
    path = fresh("t", [tb.makescacoldesc("S", 0), tb.makescacoldesc("X", 0.0)], n)
    w = tb.table(path, readonly=False)
    w.putcol('S', np.arange(n))
    w.putcol('X', np.linspace(0, 1, n))
    w.putkeyword('k', 5)
    w.close()
    del w
    t = tb.table(path, readonly={not writable})
    small = {SMALL!r}
    for call, want in small:
        assert eval(call) == want, call
    spans = []
    ends = []
    stop = threading.Event()
    def long_statements():
        try:
            for _ in range(3):
                t0 = time.perf_counter()
                {LONG[long]}
                spans.append((t0, time.perf_counter()))
        finally:
            stop.set()
    def small_calls():
        k = 0
        while not stop.is_set():
            call, want = small[k % len(small)]
            k += 1
            begun = time.perf_counter()
            assert eval(call) == want, call
            ends.append((begun, time.perf_counter()))
    spawn(long_statements, small_calls)
    lengths = [round(t1 - t0, 3) for t0, t1 in spans]
    # Calls begun and ended in the first half of each statement.
    halves = [sum(1 for begun, ended in ends if t0 <= begun and ended <= (t0 + t1) / 2) for t0, t1 in spans]
    print('LENGTHS', lengths, 'HALVES', halves, flush=True)
    assert min(lengths) > 0.1, lengths
    # Waiting for the statement leaves none in any first half; a loaded
    # machine may leave one statement's first half none at all.
    assert sum(halves) >= 20, (halves, lengths)
    """, tmp_path, timeout=60)
    print(long, "writable" if writable else "read-only", next(line for line in out.splitlines()
                                                              if line.startswith("LENGTHS")))


def test_statements_beside_writes_of_their_handle_read_whole_states(tmp_path):
    # The writer puts column S whole to k and flushes, round after round,
    # through the handle the statements read as $1: each statement sees
    # one round, never a mix of two, and the rounds it sees only grow.
    run_child("""
    n = 20000
    path = fresh("t", [tb.makescacoldesc("S", 0), tb.makescacoldesc("X", 0.0)], n)
    t = tb.table(path, readonly=False)
    t.putcol('X', np.linspace(0, 1, n))
    t.flush()
    rounds = 40 * ITERS
    stop = threading.Event()
    seen = {}
    def writer():
        try:
            for k in range(1, rounds + 1):
                t.putcol('S', np.full(n, k))
                if k % 2:
                    t.flush()
        finally:
            stop.set()
    def statements():
        mine = seen.setdefault(threading.get_ident(), [])
        while not stop.is_set():
            got = tb.taql('SELECT S FROM $1 WHERE sin(X) < 2', [t]).getcol('S')
            assert len(got) == n and got.min() == got.max(), (got.min(), got.max())
            # A whole round or none of it.
            counted = int(tb.taql('COUNT FROM $1 WHERE S == %d' % got[0], [t]).getcol('count')[0])
            assert counted in (0, n), counted
            mine.append(int(got[0]))
    spawn(writer, statements, statements)
    t.flush()
    for mine in seen.values():
        assert mine and mine == sorted(mine) and all(0 <= k <= rounds for k in mine), mine
    assert list(tb.table(path, readonly=True).getcol('S')) == [rounds] * n
    """, tmp_path, timeout=90)
