"""What a flush lets go of after its commit point (the old files it replaced,
the length of a long journal) is let go without the flush waiting for it:
the names go at once, the storage soon after.  A flush killed at any moment,
also between its commit point and that letting go, leaves the table old or
new, never a mix, and the next flush clears what the killed one left."""
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
KILLS = 10  # random kills, per kind

# Two kinds of flush, each from state k to state k + 1:
#   replace: every cell of a 2.4 MB column changes, so its file is replaced
#            by a new one and the old kept under a link until the commit;
#   journal: 40 % of a 24 MB column changes in place, so the journal holds
#            9.6 MB of old bytes, more than a committed journal keeps.
KINDS = {"replace": (300_000, 300_000), "journal": (3_000_000, 1_200_000)}

CHILD = textwrap.dedent(r'''
    import sys
    import numpy as np
    import quorvel
    tables = quorvel.tables
    path, rows, changed = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    t = tables.table(path, readonly=False)
    d = t.getcol("D") - np.arange(rows, dtype=np.float64)
    k = int(d[0])
    assert np.all(d[:changed] == k) and np.all(d[changed:] == 0), "not a whole state"
    print("ready", k, flush=True)
    while True:
        k += 1
        t.putcol("D", np.arange(changed, dtype=np.float64) + k, 0, changed)
        t.flush()
        print("flushed", k, flush=True)
''')


def make(path, rows):
    t = tables.table(str(path), tables.maketabdesc([tables.makescacoldesc("D", 0.0)]), nrow=rows)
    t.putcol("D", np.arange(rows, dtype=np.float64))
    t.close()


def start(path, kind):
    """A child stepping `path` from state to state; a watchdog kills it
    should it hang."""
    rows, changed = KINDS[kind]
    proc = subprocess.Popen([sys.executable, "-c", CHILD, str(path), str(rows), str(changed)], text=True,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    watchdog = threading.Timer(60.0, proc.kill)
    watchdog.daemon = True
    watchdog.start()
    return proc


def ready(proc):
    line = proc.stdout.readline()
    if not line.startswith("ready"):
        proc.kill()
        _, errs = proc.communicate(timeout=30)
        pytest.fail(f"the reopened table is not a whole state: {line!r} {errs}")
    return int(line.split()[1])


def leftovers(path):
    """What a flush has about besides the table: kept old files, files
    staged or being written, a journal of a flush under way."""
    names = sorted(n for n in os.listdir(path) if ".keep" in n or ".quorvel-" in n)
    journal = path / "table.journal"
    if journal.exists() and journal.read_bytes()[:4] == b"QVJ1":
        names.append("hot table.journal")
    return names


def expect_state(path, kind, k):
    rows, changed = KINDS[kind]
    want = np.arange(rows, dtype=np.float64)
    want[:changed] += k
    assert np.array_equal(tables.table(str(path), readonly=True).getcol("D"), want)


def deleted_descriptors(path):
    """This process's descriptors of files of `path` whose names are gone."""
    out = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            target = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if target.startswith(str(path) + "/") and target.endswith(" (deleted)"):
            out.append(target)
    return out


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_killed_flush_is_old_or_new_and_the_next_clears_up(tmp_path, kind):
    """Children flush from state to state until killed at a random moment
    (stopped first, so that the moment falls anywhere in a flush, its commit
    and what follows it included); the next child finds a whole state no
    older than the last one flushed."""
    path = tmp_path / "t.tab"
    make(path, KINDS[kind][0])
    rng = random.Random(kind)
    last, in_flush = 0, 0
    for _ in range(KILLS):
        proc = start(path, kind)
        try:
            k = ready(proc)
            assert k >= last, "a state once flushed was lost"
            time.sleep(rng.uniform(0.0, 0.3))
            os.kill(proc.pid, signal.SIGSTOP)
            os.waitpid(proc.pid, os.WUNTRACED)
            in_flush += bool(leftovers(path))
            proc.kill()
            proc.wait(timeout=30)
            flushed = [int(w) for w in proc.stdout.read().split()[1::2]]
            last = max([k] + flushed)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait(timeout=30)
    # What the last kill left is one whole state, read without a writer ...
    table = tables.table(str(path), readonly=True)
    got = int(table.getcell("D", 0))
    del table
    assert got in (last, last + 1)
    expect_state(path, kind, got)
    # ... and the next flush leaves nothing of the killed ones behind.
    t = tables.table(str(path), readonly=False)
    t.putcell("D", 0, float(got + 1))
    t.flush()
    t.close()
    assert leftovers(path) == []
    journal = (path / "table.journal").read_bytes() if (path / "table.journal").exists() else b""
    assert len(journal) <= 1 << 20 and journal == bytes(len(journal))
    print(f"{kind}: {KILLS} kills ({in_flush} with a flush's files about), last state {last}")


def stale_keeps(path):
    """The state a flush killed after its commit point, before it removed
    the old files it kept under links, leaves: those links."""
    for n in (0, 3):
        os.link(path / "table.f0", path / f"table.journal.keep{n}")


NEXT = {
    "cell patched": lambda t: t.putcell("D", 7, -7.0),
    "column replaced": lambda t: t.putcol("D", -np.arange(t.nrows(), dtype=np.float64)),
    "rows added": lambda t: t.addrows(10),
}


@pytest.mark.parametrize("next_flush", sorted(NEXT))
def test_keeps_left_after_a_commit_are_cleared_by_the_next_flush(tmp_path, next_flush):
    path = tmp_path / "t.tab"
    rows = 200_000
    make(path, rows)
    stale_keeps(path)
    before = np.arange(rows, dtype=np.float64)
    assert np.array_equal(tables.table(str(path), readonly=True).getcol("D"), before)
    t = tables.table(str(path), readonly=False)
    NEXT[next_flush](t)
    want = t.getcol("D")
    t.flush()
    t.close()
    assert leftovers(path) == []
    assert np.array_equal(tables.table(str(path), readonly=True).getcol("D"), want)


@pytest.mark.parametrize("kind", sorted(KINDS))
def test_what_a_flush_lets_go_is_freed_soon_after(tmp_path, kind):
    """The names of the replaced file (or of the long journal) are gone when
    the flush returns; the process keeps no descriptor of them for long."""
    path = tmp_path / "t.tab"
    rows, changed = KINDS[kind]
    make(path, rows)
    t = tables.table(str(path), readonly=False)
    for k in (1, 2):
        t.putcol("D", np.arange(changed, dtype=np.float64) + k, 0, changed)
        t.flush()
        assert leftovers(path) == []
        journal = (path / "table.journal").read_bytes()
        assert len(journal) <= 1 << 20 and journal == bytes(len(journal))
    t.close()
    deadline = time.monotonic() + 20
    while deleted_descriptors(path) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert deleted_descriptors(path) == []
    expect_state(path, kind, 2)
