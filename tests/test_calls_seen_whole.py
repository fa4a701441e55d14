"""Every write call is seen whole: a reader of another thread through the
same handle, a fresh read-only open in the same process (which flushes the
writer's store first) and a reader in another process (whose lock request
makes the writer flush) each see all of one putcolslice, putcol or
putvarcol over 200 rows or none of it, never some rows new and others old.
Each case runs a fixed number of reads in a new interpreter under a
watchdog, the writer calling until they are made; every read is checked
against the model of the states the calls leave.  So are reads beside
calls that remove and add rows.  Two slice writers of other parts of the same cells keep
each other's writes.

A read-only open beside a lock holder of the same process sees the table
as it is on disk, not the holder's unflushed change, in every lock mode."""
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import quorvel

tables = quorvel.tables

CHILD = textwrap.dedent(r'''
    import json, os, subprocess, sys, threading, time
    import numpy as np
    import quorvel
    tb = quorvel.tables
    manager, call, reader, path = sys.argv[1:5]
    ROWS, CALLS, READS = 200, 5000, 40
    SHAPE = (4, 3)
    if manager == "StandardStMan-varshape":
        desc = tb.makearrcoldesc("A", 0.0, ndim=2, datamanagertype="StandardStMan")
    else:
        desc = tb.makearrcoldesc("A", 0.0, shape=list(SHAPE), datamanagertype=manager)
    # The writer looks for another process's lock request at every change
    # (interval 0), so that the peer's reads fall among its calls.
    t = tb.table(path, tb.maketabdesc([desc]), nrow=ROWS, lockoptions={"option": "auto", "interval": 0})
    # Every element of the table its own value: a read that mixes rows of
    # two states, or elements of one cell, shows.
    base = -1.0 - np.arange(ROWS * 12, dtype=np.float64).reshape((ROWS,) + SHAPE)
    t.putcol("A", base)
    t.flush()

    def state_of(arr):
        """The call whose state `arr` is (0: none yet); None when it is no
        state a whole call leaves."""
        arr = np.asarray(arr)
        if arr.shape != (ROWS,) + SHAPE or not np.array_equal(arr[:, 2:, :], base[:, 2:, :]):
            return None
        head = arr[:, :2, :]
        if np.array_equal(head, base[:, :2, :]):
            return 0
        k = head.flat[0]
        if k != int(k) or not 1 <= k <= CALLS or not np.all(head == k):
            return None
        return int(k)

    def write(k):
        if call == "putcolslice":
            t.putcolslice("A", np.full((ROWS, 2, 3), float(k)), [0, 0], [1, 2])
        else:
            cells = base.copy()
            cells[:, :2, :] = k
            if call == "putcol":
                t.putcol("A", cells)
            else:
                t.putvarcol("A", {"r%d" % r: cells[r] for r in range(ROWS)})

    go = threading.Barrier(2, timeout=60)
    seen = []

    def read_here(fresh):
        go.wait()
        for _ in range(READS):
            if fresh:
                r = tb.table(path, readonly=True, ack=False)
                seen.append(state_of(r.getcol("A")))
                r.close()
            else:
                seen.append(state_of(t.getcol("A")))

    # The writer calls until the reader has made its reads (at most CALLS
    # calls, the watchdog's bound), so that the reads fall among the calls.
    k = 0
    if reader == "process":
        out = path + ".reads.npy"
        peer = subprocess.Popen([sys.executable, "-c", PEER, path, str(READS), out], stdout=subprocess.PIPE,
                                text=True)
        peer.stdout.readline()          # the peer has opened the table once: it reads now
        while peer.poll() is None and k < CALLS:
            k += 1
            write(k)
        t.flush()                       # the automatic mode's write lock goes only with a flush
        peer.communicate(timeout=120)
        assert peer.returncode == 0
        seen.extend(state_of(arr) for arr in np.load(out))
    else:
        th = threading.Thread(target=read_here, args=(reader == "fresh",))
        th.start()
        go.wait()
        while th.is_alive() and k < CALLS:
            k += 1
            write(k)
        th.join(120)
        assert not th.is_alive()
    t.flush()
    final = state_of(tb.table(path, readonly=True, ack=False).getcol("A"))
    # Each reader sees the calls in the order made: no state after a later one.
    order = all(a is None or b is None or a <= b for a, b in zip(seen, seen[1:]))
    print(json.dumps({"calls": k, "reads": len(seen), "half": sum(s is None for s in seen), "ordered": order,
                      "between": sum(s not in (None, 0, k) for s in seen), "final": final == k}))
''')

PEER = textwrap.dedent(r'''
    import sys
    import quorvel
    tb = quorvel.tables
    import numpy as np
    path, reads, out = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    tb.table(path, readonly=True, ack=False).close()
    print("ready", flush=True)
    seen = []
    for _ in range(reads):
        r = tb.table(path, readonly=True, ack=False)
        seen.append(r.getcol("A"))
        r.close()
    np.save(out, np.stack(seen))
''')

MANAGERS = ["StandardStMan", "TiledShapeStMan", "TiledColumnStMan", "StandardStMan-varshape"]


def run_case(tmp_path, manager, call, reader):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    code = CHILD.replace("PEER", repr(PEER))
    proc = subprocess.run([sys.executable, "-c", code, manager, call, reader, str(tmp_path / "t.tab")],
                          env=env, capture_output=True, text=True, timeout=240)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("reader", ["handle", "fresh", "process"])
@pytest.mark.parametrize("manager", MANAGERS)
@pytest.mark.parametrize("call", ["putcolslice", "putcol", "putvarcol"])
def test_a_write_call_is_seen_whole(tmp_path, manager, call, reader):
    got = run_case(tmp_path, manager, call, reader)
    print(manager, call, reader, got)
    assert got["reads"] == 40
    assert got["half"] == 0, got
    assert got["ordered"], got
    assert got["final"], got


# ---------------------------------------------------------------------------
# Calls that remove and add rows

def row_calls(n):
    """A fixed sequence of row calls and the states (lists of X) each leaves,
    from 64 rows holding their numbers: every fourth call removes every
    other row, the others add rows or fill the added ones."""
    x = list(range(64))
    calls, states = [], [list(x)]
    for i in range(n):
        if i % 3 == 0:
            gone = list(range(0, len(x), 2))
            calls.append(("removerows", gone))
            x = [v for j, v in enumerate(x) if j % 2 == 1]
        elif i % 3 == 1:
            calls.append(("addrows", 40))
            x = x + [0] * 40
        else:
            calls.append(("putcol", len(x) - 40, [1000 + i] * 40))
            x = x[:-40] + [1000 + i] * 40
        states.append(list(x))
    return calls, states


@pytest.mark.parametrize("reader", ["handle", "fresh"])
def test_row_calls_are_seen_whole(tmp_path, reader):
    path = str(tmp_path / "t.tab")
    calls, states = row_calls(60)
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("X", 0)]), nrow=64, ack=False)
    t.putcol("X", np.arange(64))
    t.flush()
    go = threading.Barrier(2, timeout=60)
    seen = []

    def read():
        go.wait()
        for _ in range(60):
            if reader == "fresh":
                r = tables.table(path, readonly=True, ack=False)
                seen.append(r.getcol("X").tolist())
                r.close()
            else:
                seen.append(t.getcol("X").tolist())
            time.sleep(0.001)  # the reads spread over the calls

    th = threading.Thread(target=read)
    th.start()
    go.wait()
    for call in calls:
        if call[0] == "removerows":
            t.removerows(call[1])
        elif call[0] == "addrows":
            t.addrows(call[1])
        else:
            t.putcol("X", np.array(call[2]), startrow=call[1])
        time.sleep(0.001)
    th.join(120)
    assert not th.is_alive()
    # Each read is a state a whole call left, in the order of the calls.
    at = [next((i for i, state in enumerate(states) if state == got), None) for got in seen]
    print(reader, "reads:", len(seen), "of no whole state:", at.count(None), "states seen:", len(set(at)))
    assert len(seen) == 60 and None not in at, [got for got, i in zip(seen, at) if i is None][:2]
    assert at == sorted(at)
    assert t.getcol("X").tolist() == states[-1]
    t.close()


# ---------------------------------------------------------------------------
# Two slice writers of one cell

@pytest.mark.parametrize("manager", MANAGERS)
def test_slice_writers_of_other_parts_of_the_cells_keep_each_other(tmp_path, manager):
    """Two threads write the two halves of every cell, call after call: no
    call reads a cell, leaves it to the other's write and stores it back
    over that write, and a reader sees each half of one call."""
    rows, calls = 50, 30
    if manager == "StandardStMan-varshape":
        desc = tables.makearrcoldesc("A", 0.0, ndim=2, datamanagertype="StandardStMan")
    else:
        desc = tables.makearrcoldesc("A", 0.0, shape=[4, 3], datamanagertype=manager)
    t = tables.table(str(tmp_path / "t.tab"), tables.maketabdesc([desc]), nrow=rows, ack=False)
    t.putcol("A", np.zeros((rows, 4, 3)))
    t.flush()
    go = threading.Barrier(3, timeout=60)
    seen = []

    def write(half):
        go.wait()
        for k in range(1, calls + 1):
            t.putcolslice("A", np.full((rows, 2, 3), float(k)), [2 * half, 0], [2 * half + 1, 2])

    def read():
        go.wait()
        for _ in range(calls):
            arr = t.getcol("A")
            seen.append((np.unique(arr[:, :2, :]).size, np.unique(arr[:, 2:, :]).size))

    threads = [threading.Thread(target=write, args=(h,)) for h in (0, 1)] + [threading.Thread(target=read)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(120)
    assert not any(th.is_alive() for th in threads)
    assert seen == [(1, 1)] * calls
    assert np.array_equal(t.getcol("A"), np.full((rows, 4, 3), float(calls)))
    t.close()


# ---------------------------------------------------------------------------
# A read-only open beside a lock holder's unfinished change

@pytest.mark.parametrize("mode", ["user", "auto", "permanent"])
def test_a_read_only_open_beside_a_write_lock_sees_the_disk(tmp_path, mode):
    """One thread holds the write lock and changes the table, call after
    call; beside it, read-only opens and queries by path see the table as
    committed (all 0), and a handle opened without readonly, which shares
    the writer's store, sees one whole call at a time."""
    path = str(tmp_path / "t.tab")
    rows, calls, reads = 4, 40, 40
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("V", 0)]), nrow=rows, ack=False)
    t.close()
    a = tables.table(path, readonly=False, lockoptions=mode, ack=False)
    a.lock(write=True)
    go = threading.Barrier(3, timeout=60)
    disk, shared = [], []

    def write():
        go.wait()
        for k in range(1, calls + 1):
            a.putcol("V", np.full(rows, k))

    def read():
        go.wait()
        for i in range(reads):
            r = tables.table(path, readonly=True, ack=False)
            disk.append(r.getcol("V").tolist())
            r.close()
            if i % 4 == 0:
                q = tables.taql(f"SELECT V FROM '{path}'")
                disk.append(q.getcol("V").tolist())
                q.close()
            w = tables.table(path, ack=False)
            shared.append(w.getcol("V").tolist())
            del w  # (closing it would flush the store, the holder's change with it)

    threads = [threading.Thread(target=write), threading.Thread(target=read)]
    try:
        for th in threads:
            th.start()
        go.wait()
        for th in threads:
            th.join(120)
        assert not any(th.is_alive() for th in threads)
        print(mode, "reads of the disk:", len(disk), "of the shared store:", len(shared))
        assert len(disk) == reads + reads // 4 and len(shared) == reads
        assert disk == [[0] * rows] * len(disk), [d for d in disk if d != [0] * rows][:3]
        assert all(len(set(v)) == 1 for v in shared), [v for v in shared if len(set(v)) != 1][:3]
        assert a.getcol("V").tolist() == [calls] * rows
    finally:
        a.unlock()
    # The change is committed at the unlock, and read-only opens see it then.
    r = tables.table(path, readonly=True, ack=False)
    assert r.getcol("V").tolist() == [calls] * rows
    r.close()
    a.close()
