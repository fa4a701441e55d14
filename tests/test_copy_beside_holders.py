"""Copies of a table beside a holder of its write lock.

A copy (tablecopy, deep or not, and the method copy of any handle) flushes
the changes this process's writers hold unflushed first, except those of a
writer that keeps the write lock across flushes (lock(write=True), the
permanent modes): its change may be half made, so the copy holds the table
as committed on disk, and nothing of the change reaches the source either,
whichever handle or thread copies, the holder's own included.  Every
scenario runs in child processes under a watchdog; the source and every
copy are read again from this process against a model of what was
committed.  QV_THREAD_ITERS scales the rounds.
"""
import json
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import quorvel
from test_flush_kill import N, journal_bytes, make
from test_threads import HEAD, ITERS, run_child

tb = quorvel.tables


def pair_of(path):
    return tuple(int(v) for v in tb.table(str(path), readonly=True).getcol("A"))


# ---------------------------------------------------------------------------
# Which changes a copy writes: a table of cases

# How the writer `h` is opened and locked before its half change, and
# whether it then holds the write lock across flushes.
SETUPS = {
    "user, lock(write=True)": ("h = tb.table(path, readonly=False, lockoptions='user'); h.lock(write=True)", True),
    "auto, lock(write=True)": ("h = tb.table(path, readonly=False, lockoptions='auto'); h.lock(write=True)", True),
    "default, lock(write=True)": ("h = tb.table(path, readonly=False); h.lock(write=True)", True),
    "permanent": ("h = tb.table(path, readonly=False, lockoptions='permanent')", True),
    "permanentwait": ("h = tb.table(path, readonly=False, lockoptions='permanentwait')", True),
    "auto, no lock()": ("h = tb.table(path, readonly=False, lockoptions='auto')", False),
    "user, no lock()": ("h = tb.table(path, readonly=False, lockoptions='user')", False),
    "user, lock(write=False)": ("h = tb.table(path, readonly=False, lockoptions='user'); h.lock(write=False)",
                                False),
}

# Each copies the table at `top` (or, for the holder, its own table) to
# `q`; `inner` is where the copy of the changed table lies in `q`.
COPIERS = {
    "tablecopy": "tb.tablecopy(top, q)",
    "tablecopy deep": "tb.tablecopy(top, q, deep=True)",
    "read-only handle": "tb.table(top, readonly=True).copy(q)",
    "other writable handle": "tb.table(top, readonly=False).copy(q)",
    "the holder": "h.copy(q); inner = ''",
    "another thread": "spawn(lambda: tb.tablecopy(top, q))",
}


@pytest.mark.parametrize("where", ["table", "subtable"])
@pytest.mark.parametrize("setup", sorted(SETUPS))
def test_copy_writes_only_changes_not_under_a_held_lock(tmp_path, setup, where):
    # A holds 0 and 0; the writer puts 1 in row 0 (half its change).  Before,
    # every copy flushed that half change into the source and the copy.
    code, held = SETUPS[setup]
    copiers = "\n".join(f"    q = os.path.join(TMP, {name!r}); inner = INNER; {COPIERS[name]}; "
                        f"copies[{name!r}] = os.path.join(q, inner)" for name in sorted(COPIERS))
    out = run_child(f"""
    import json
    top = fresh("t", [tb.makescacoldesc("A", 0)], 2)
    INNER = ""
    if {where!r} == "subtable":
        path = fresh("t/SUB", [tb.makescacoldesc("A", 0)], 2)
        t = tb.table(top, readonly=False)
        t.putkeyword("SUB", tb.table(path))
        t.close()
        INNER = "SUB"
    else:
        path = top
    {code}
    h.putcell("A", 0, 1)
    copies = {{}}
{copiers}
    # Committed by the holder's own flush: in the copies from then on.
    h.putcell("A", 1, 1)
    h.flush()
    q = os.path.join(TMP, "after"); tb.tablecopy(top, q); copies["after"] = os.path.join(q, INNER)
    h.putcell("A", 0, 2)  # half a change again, and the process dies with it
    print("COPIES", json.dumps(copies), flush=True)
    print("OK", flush=True)
    os._exit(0)
    """, tmp_path)
    copies = json.loads(next(line for line in out.splitlines() if line.startswith("COPIES "))[7:])
    expected = (0, 0) if held else (1, 0)
    assert {name: pair_of(q) for name, q in copies.items() if name != "after"} == \
        {name: expected for name in COPIERS}
    assert pair_of(copies["after"]) == (1, 1)
    assert pair_of(tmp_path / "t" / ("SUB" if where == "subtable" else "")) == (1, 1)


# ---------------------------------------------------------------------------
# Copies beside a holder's rounds of changes, in threads and another process

# mode: (open options, what starts a change, what commits it)
MODES = {
    "user": ("lockoptions='user'", "h.lock(write=True)", "h.unlock()"),
    "auto with lock()": ("lockoptions='auto'", "h.lock(write=True)", "h.unlock()"),
    "default with lock()": ("", "h.lock(write=True)", "h.flush(); h.unlock()"),
    "permanent": ("lockoptions='permanent'", "pass", "h.flush()"),
    "permanentwait": ("lockoptions='permanentwait'", "pass", "h.flush()"),
}

HOLDER = """
import json, time
path = fresh("t", [tb.makescacoldesc("A", 0)], 2)
open(os.path.join(TMP, "ready"), "w").close()
rounds = 60 * ITERS
# The last change committed, and the one under way (whose commit a read
# may see before the holder returns from it).
state = {{'committed': 0, 'round': 0}}
log = []  # (copy, least value, greatest value) it may hold
stop = threading.Event()
counter = iter(range(10**9))
def fresh_name(kind):
    return os.path.join(TMP, "copies", "%s%d" % (kind, next(counter)))
def holder():
    h = tb.table(path, readonly=False{opts})
    try:
        for n in range(1, rounds + 1):
            state['round'] = n
            {start}
            h.putcell('A', 0, n)
            if n % 6 == 0:
                q = fresh_name("own")
                h.copy(q)  # the holder's own copy, mid-change
                log.append((q, state['committed'], state['committed']))
            time.sleep(0.002)
            h.putcell('A', 1, n)
            {commit}
            state['committed'] = n
    finally:
        stop.set()
COPIES = {{
    "path": lambda q: tb.tablecopy(path, q),
    "deep": lambda q: tb.tablecopy(path, q, deep=True),
    "ro": lambda q: tb.table(path, readonly=True).copy(q),
    "rw": lambda q: tb.table(path, readonly=False).copy(q),
}}
def copier(kind):
    def run():
        while not stop.is_set():
            q = fresh_name(kind)
            lo = state['committed']
            COPIES[kind](q)
            log.append((q, lo, state['round']))
            time.sleep(0.003)
    return run
reads = [0]
def reader():
    seen = []
    while not stop.is_set():
        got = tuple(tb.table(path, readonly=True).getcol('A'))
        assert got[0] == got[1] and got[0] <= state['round'], got
        seen.append(got[0])
        reads[0] += 1
    assert seen == sorted(seen), seen
spawn(holder, reader, *(copier(kind) for kind in sorted(COPIES)))
# The other process ends first: its reads would wait for the lock held below.
open(os.path.join(TMP, "stop"), "w").close()
deadline = time.monotonic() + 30
while not os.path.exists(os.path.join(TMP, "other-done")) and time.monotonic() < deadline:
    time.sleep(0.01)
# Half a change under the lock at the end; copies of every kind beside it,
# then the process dies holding it.
h = tb.table(path, readonly=False{opts})
{start}
h.putcell('A', 0, -1)
for kind in sorted(COPIES):
    q = fresh_name(kind)
    COPIES[kind](q)
    log.append((q, rounds, rounds))
q = fresh_name("own")
h.copy(q)
log.append((q, rounds, rounds))
json.dump({{'log': log, 'rounds': rounds, 'reads': reads[0]}}, open(os.path.join(TMP, "holder.json"), "w"))
print("OK", flush=True)
os._exit(0)
"""

# Another process reads the source while the holder works, and with
# `copies` copies it too.
OTHER = """
import json, time
while not os.path.exists(os.path.join(TMP, "ready")):
    time.sleep(0.005)
path = os.path.join(TMP, "t")
made, seen, n = [], [], 0
while not os.path.exists(os.path.join(TMP, "stop")):
    q = os.path.join(TMP, "copies", "other%d" % n)
    n += 1
    if {copies}:
        tb.tablecopy(path, q, deep=n % 2 == 0)
        made.append(q)
    try:
        got = tuple(tb.table(path, readonly=True, lockoptions='nolock').getcol('A'))
    except RuntimeError as e:  # a read without a lock that a flush may have shown through
        assert "another process changed the table" in str(e), e
        continue
    assert got[0] == got[1] and got[0] >= 0, got
    seen.append(got[0])
    time.sleep(0.01)
assert seen == sorted(seen), seen
json.dump(made, open(os.path.join(TMP, "other.json"), "w"))
open(os.path.join(TMP, "other-done"), "w").close()
print("OK", flush=True)
"""


def run_children(codes, tmp_path, timeout):
    """Runs each body after HEAD in its own interpreter, side by side; a
    child that fails or hangs ends them all and fails the test."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    procs = [subprocess.Popen([sys.executable, "-c", HEAD + textwrap.dedent(code), str(ITERS), str(tmp_path)],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for code in codes]
    deadline = time.monotonic() + timeout * ITERS
    try:
        while any(p.poll() is None for p in procs):
            failed = [p for p in procs if p.poll() not in (None, 0)]
            if failed or time.monotonic() > deadline:
                for p in procs:
                    p.kill()
                outs = [p.communicate() for p in procs]
                pytest.fail(f"a child failed or hung: {[(p.returncode, e[-3000:]) for p, (o, e) in zip(procs, outs)]}")
            time.sleep(0.05)
        outs = [p.communicate() for p in procs]
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
    for proc, (out, err) in zip(procs, outs):
        assert proc.returncode == 0 and out.strip().endswith("OK"), (proc.returncode, out[-2000:], err[-4000:])


@pytest.mark.parametrize("other_copies", [False, True], ids=["other process reads", "other process copies"])
@pytest.mark.parametrize("mode", sorted(MODES))
def test_copies_beside_a_holder_hold_only_whole_committed_changes(tmp_path, mode, other_copies):
    # The holder changes rows 0 and 1 of A to n, one call each, under its
    # lock, and commits; copies of every kind run beside it in threads of
    # its process (and in another process).  Before, a copy in between
    # wrote row 0 alone into the source and the copy.
    opts, start, commit = MODES[mode]
    (tmp_path / "copies").mkdir()
    holder = HOLDER.format(opts=", " + opts if opts else "", start=start, commit=commit)
    run_children([holder, OTHER.replace("{copies}", str(other_copies))], tmp_path, timeout=90)
    report = json.load(open(tmp_path / "holder.json"))
    rounds = report["rounds"]
    # The source holds the last whole change; the half change died with
    # the holder.
    assert pair_of(tmp_path / "t") == (rounds, rounds)
    # No copy holds half a change, nor a change not yet made.
    older = []
    for q, lo, hi in report["log"]:
        got = pair_of(q)
        assert got[0] == got[1] and got[0] <= hi, (q, got, lo, hi)
        if got[0] < lo:
            older.append((q, got, lo))
    other = json.load(open(tmp_path / "other.json"))
    values = [pair_of(q) for q in other]
    assert all(a == b and 0 <= a <= rounds for a, b in values), values
    assert [a for a, _ in values] == sorted(a for a, _ in values)
    assert len(report["log"]) > rounds // 6 and report["reads"] > 0 and (other or not other_copies)
    # Nor one older than what was committed when it began: before, the
    # check that no other process flushed during the copy read table.lock
    # through a descriptor of its own, whose close dropped the holder's
    # lock, and another process then rolled back the holder's journal.
    assert not older, (len(older), older[:3])
    print(f"{mode}: {rounds} rounds, {len(report['log'])} copies in the holder's process, "
          f"{len(other)} in the other, {report['reads']} reads")


# ---------------------------------------------------------------------------
# A copy beside another process's flush under way: the journal is hot and
# that process holds the write lock.  The copy waits for the lock as a
# reader does, for a bounded time, and copies only what was committed:
# the flush's new bytes once it committed, the old ones once its process
# died (the journal rolled back).  When the lock is not let go in time, the
# refusal says so, naming the table; before, it said that the flush had
# left the table half written, which is untrue while its writer is alive.

# Holds table.lock's write lock as a writer does during its flush; then
# commits (clears the journal's head) and lets go, dies, or keeps holding.
FLUSHING_WRITER = r"""
import fcntl, os, sys, time
path, end = sys.argv[1], sys.argv[2]
lock = open(os.path.join(path, "table.lock"), "r+b")
fcntl.lockf(lock, fcntl.LOCK_EX, 1, 0)
print("held", flush=True)
if end != "holds":
    time.sleep(1.0)
    if end == "dies":
        os._exit(1)
    with open(os.path.join(path, "table.journal"), "r+b") as journal:
        journal.write(bytes(8))  # the commit point: magic and salt cleared
    fcntl.lockf(lock, fcntl.LOCK_UN, 1, 0)
sys.stdin.readline()
"""

# Each copies `src` to `q`; `h` is a handle of `src` opened before the flush
# began, which holds no lock.
FLUSH_COPIERS = {
    "tablecopy": lambda src, q, h: tb.tablecopy(src, q),
    "tablecopy deep": lambda src, q, h: tb.tablecopy(src, q, deep=True),
    "handle": lambda src, q, h: h.copy(q),
}


@pytest.mark.parametrize("copier", sorted(FLUSH_COPIERS))
@pytest.mark.parametrize("end", ["commits", "dies", "holds"])
def test_a_copy_beside_a_flush_under_way_waits_for_its_writer(tmp_path, end, copier):
    path = tmp_path / "t.tab"
    make(path)
    new = (path / "table.f0").read_bytes()[4096:4104]
    old = bytes(b ^ 0xFF for b in new)
    handle = tb.table(str(path), readonly=True, lockoptions="user")
    # The flush overwrote 8 bytes of table.f0; the journal holds the old ones.
    (path / "table.journal").write_bytes(journal_bytes(path, b"table.f0", 4096, old))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    writer = subprocess.Popen([sys.executable, "-c", FLUSHING_WRITER, str(path), end], env=env, text=True,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert writer.stdout.readline().strip() == "held"
        start = time.monotonic()
        if end == "holds":
            with pytest.raises(RuntimeError) as info:
                FLUSH_COPIERS[copier](str(path), str(tmp_path / "q"), handle)
            assert str(info.value) == (
                f"cannot copy {path}: another process is writing the table (flushing it) "
                "and did not let go of its lock within 5 seconds")
            assert 4.5 < time.monotonic() - start < 20
            assert not (tmp_path / "q").exists()
            assert (path / "table.f0").read_bytes()[4096:4104] == new  # the writer's, untouched
        else:
            FLUSH_COPIERS[copier](str(path), str(tmp_path / "q"), handle)
            assert 0.9 < time.monotonic() - start < 20  # it waited for the writer
            committed = new if end == "commits" else old
            assert (tmp_path / "q" / "table.f0").read_bytes()[4096:4104] == committed
            assert (path / "table.f0").read_bytes()[4096:4104] == committed
            assert tb.table(str(tmp_path / "q"), readonly=True).getcol("B").tolist() == list(range(N))
    finally:
        writer.communicate("done\n", timeout=30)
