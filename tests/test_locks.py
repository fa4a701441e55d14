"""Lock options, locks, automatic refresh, flush, close and `with`; the
cross-process cases run a second Python process that talks over a pipe."""
import os
import select
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import quorvel

tables = quorvel.tables
table = tables.table

UNKNOWN = ("'{}' is an unknown lock option; valid are "
           "default,auto,autonoread,user,usernoread,permanent,permanentwait")


def desc():
    return tables.maketabdesc([tables.makescacoldesc("A", 0)])


@pytest.fixture
def made(tmp_path):
    path = tmp_path / "t.tab"
    table(str(path), desc(), nrow=10).flush()
    return path


class Child:
    """A second process running `body` with `path` bound; it reports lines
    on its stdout and reads lines from its stdin."""

    def __init__(self, path, body):
        script = "import sys, quorvel\ntable = quorvel.tables.table\npath = sys.argv[1]\n"
        script += textwrap.dedent(body)
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        self.proc = subprocess.Popen([sys.executable, "-c", script, str(path)], env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def expect(self, line, timeout=20):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        assert ready, f"no {line!r} from the child within {timeout} s"
        assert self.proc.stdout.readline().strip() == line

    def poll_line(self):
        """The next line when one is ready now, else None."""
        ready, _, _ = select.select([self.proc.stdout], [], [], 0)
        return self.proc.stdout.readline().strip() if ready else None

    def say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def finish(self):
        try:
            assert self.proc.wait(timeout=20) == 0
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()


# ---------------------------------------------------------------------------
# Lock options

@pytest.mark.parametrize(
    "given, expected",
    [
        (None, {"option": "default", "interval": 5, "maxwait": 0}),
        ("auto", {"option": "auto", "interval": 5, "maxwait": 0}),
        ("nolock", {"option": "nolock", "interval": 5, "maxwait": 0}),
        ({"option": "user", "interval": 2.2}, {"option": "user", "interval": 3, "maxwait": 0}),
        ({"interval": -1}, {"option": "default", "interval": 0, "maxwait": 0}),
        ({"interval": 3}, {"option": "default", "interval": 3, "maxwait": 0}),
        ({"interval": float("nan")}, {"option": "default", "interval": 0, "maxwait": 0}),
        ({"interval": float("inf")}, {"option": "default", "interval": 4294967295, "maxwait": 0}),
        ({"maxwait": 4294967295, "other": 1},
         {"option": "default", "interval": 5, "maxwait": 4294967295}),
        ({"option": "autonoread", "interval": 0.0, "maxwait": 7},
         {"option": "autonoread", "interval": 0, "maxwait": 7}),
    ],
)
def test_lockoptions_forms(made, given, expected):
    t = table(str(made), readonly=True, lockoptions=given)
    assert list(t.lockoptions().items()) == list(expected.items())


@pytest.mark.parametrize(
    "given, message",
    [
        ("Auto", UNKNOWN.format("Auto")),
        (" auto", UNKNOWN.format(" auto")),
        ({"option": "PERMANENT"}, UNKNOWN.format("PERMANENT")),
        (5, "lockoptions must be a string or a dict"),
        (["auto"], "lockoptions must be a string or a dict"),
        ({"option": 5}, "TypeError: expected str, got int"),
        ({"interval": "5"}, "TypeError: must be real number, not str"),
        ({"maxwait": -1}, "OverflowError: can't convert negative int to unsigned"),
        ({"maxwait": 2**32}, "OverflowError: int too large for an unsigned 32-bit integer"),
        ({"maxwait": 1.0}, "TypeError: 'float' object cannot be interpreted as an integer"),
    ],
)
def test_lockoptions_errors(made, given, message):
    with pytest.raises(RuntimeError) as info:
        table(str(made), readonly=True, lockoptions=given)
    assert type(info.value) is RuntimeError
    assert str(info.value) == message


def test_lockoptions_checked_after_the_description(tmp_path):
    with pytest.raises(TypeError, match="^tabledesc must be a dict$"):
        table(str(tmp_path / "x"), [1], lockoptions=5)


# ---------------------------------------------------------------------------
# Locks within one process

def test_read_only_handle_locks(made):
    t = table(str(made), readonly=True, lockoptions="user")
    assert not t.haslock(False)
    t.lock(write=False)
    assert t.haslock(False) and not t.haslock(True)
    t.unlock()
    assert not t.haslock(False)
    t.lock(write=True)
    assert t.haslock(False) and t.haslock(True)
    t.unlock()  # also gives back the write lock this handle took
    assert not t.haslock(True)


@pytest.mark.parametrize("mode", ["default", "auto", "permanent", "user"])
def test_repeated_locks_keep_the_lock(made, mode):
    t = table(str(made), readonly=True, lockoptions=mode)
    for write in (False, False, True, False, True):
        t.lock(write)
        assert t.haslock(False) and t.haslock(True) == (write or t.haslock(True))
        assert t.nrows() == 10
    assert t.haslock(True)
    t.unlock()
    assert not t.haslock(True) and not t.haslock(False)
    assert t.nrows() == 10
    # The refreshing modes read through a snapshot of their own options again.
    assert t.haslock(False) == (mode in ("default", "auto"))


def test_default_mode_holds_the_read_lock(made):
    t = table(str(made), readonly=True)
    assert t.haslock(False) and not t.haslock(True)
    t.lock(False)  # keeps the read lock it held
    assert t.haslock(False)
    t.close()
    assert not t.haslock(False)
    assert t.nrows() == 10  # still usable after close


def test_writable_handle_locks(made):
    t = table(str(made))
    assert not t.haslock()
    t.lock()
    assert t.haslock() and t.haslock(False)
    t.flush()
    assert t.haslock()  # a flush keeps a held write lock
    t.unlock()
    assert not t.haslock()


def test_permanent_writer_holds_the_lock_from_the_start(made):
    t = table(str(made), lockoptions="permanent")
    assert t.haslock()
    t.unlock()
    assert not t.haslock()


def test_nolock_handle(made):
    t = table(str(made), readonly=True, lockoptions="nolock")
    t.lock()
    assert not t.haslock() and not t.haslock(False)
    t.unlock()
    assert not t.ismultiused()


def test_lock_argument_errors(made):
    t = table(str(made), readonly=True)
    with pytest.raises(TypeError, match=r"^argument 'write': expected bool, got int$"):
        t.lock(1)
    with pytest.raises(OverflowError, match=r"^argument 'nattempts': "):
        t.lock(True, -1)
    with pytest.raises(TypeError, match=r"^lock\(\) takes at most 2 arguments \(3 given\)$"):
        t.lock(True, 1, 2)


def test_not_multiused_alone(made):
    t = table(str(made), readonly=True)
    assert not t.ismultiused()
    assert not table(str(made)).ismultiused()
    assert t.haslock(False)  # the test left this process's locks in place


# What another process sees of this process's lock on table.lock's main
# byte (F_GETLK: the lock it would conflict with, and whose it is).
HELD_KIND = textwrap.dedent("""
    import fcntl, struct, sys
    with open(sys.argv[1], "r+b") as f:
        asked = struct.pack("hhqqi", fcntl.F_WRLCK, 0, 0, 1, 0)
        kind, _, _, _, pid = struct.unpack("hhqqi", fcntl.fcntl(f, fcntl.F_GETLK, asked))
    print({fcntl.F_UNLCK: "none", fcntl.F_RDLCK: "read", fcntl.F_WRLCK: "write"}[kind], pid)
""")


def held_kind(path):
    """The lock this process holds on the table, as another process sees it."""
    out = subprocess.run([sys.executable, "-c", HELD_KIND, str(path / "table.lock")],
                         capture_output=True, text=True, timeout=20, check=True).stdout.split()
    assert out[0] == "none" or int(out[1]) == os.getpid(), out
    return out[0]


# Handles opened (name, lock mode, read-only), steps on them, and the lock
# the process then holds; haslock of every handle must say the same.
HASLOCK_CASES = [
    ([("a", "auto", False)], [], "none"),
    ([("a", "auto", False)], ["a put"], "write"),  # the automatic mode's lock for a change
    ([("a", "default", False)], ["a put", "a flush"], "none"),
    ([("a", "auto", False)], ["a put", "a getcell"], "write"),
    ([("a", "user", False)], ["a put"], "none"),  # the user mode locks only to flush
    ([("a", "user", False)], ["a lock"], "write"),
    ([("a", "user", False)], ["a lockread"], "read"),
    ([("a", "user", False)], ["a lock", "a unlock"], "none"),
    ([("a", "permanent", False)], [], "write"),
    ([("a", "permanent", False)], ["a close"], "none"),
    ([("a", "permanent", False)], ["a close", "a getcell"], "write"),
    ([("a", "permanent", True)], [], "read"),
    ([("a", "default", True)], [], "read"),
    ([("a", "autonoread", True)], [], "none"),
    ([("a", "user", True)], ["a lock"], "write"),
    ([("a", "default", True), ("b", "auto", False)], [], "read"),  # the process's, through any handle
    ([("a", "default", True), ("b", "auto", False)], ["b put"], "write"),
    ([("a", "default", True), ("b", "auto", False)], ["b put", "b flush"], "read"),
    ([("a", "user", True), ("b", "user", False)], ["a lock", "b put"], "write"),
]


@pytest.mark.parametrize("opens, steps, kind", HASLOCK_CASES)
def test_haslock_says_what_another_process_sees(made, opens, steps, kind):
    handles = {name: table(str(made), readonly=readonly, lockoptions=mode) for name, mode, readonly in opens}
    for step in steps:
        name, what = step.split()
        h = handles[name]
        {"put": lambda: h.putcell("A", 2, 9), "flush": h.flush, "close": h.close, "unlock": h.unlock,
         "lock": lambda: h.lock(True), "lockread": lambda: h.lock(False),
         "getcell": lambda: h.getcell("A", 2)}[what]()
    assert held_kind(made) == kind
    for name, h in handles.items():
        assert (h.haslock(True), h.haslock(False)) == (kind == "write", kind != "none"), name


# ---------------------------------------------------------------------------
# flush, close, with

def test_with_block_returns_the_handle_and_lets_errors_through(made):
    t = table(str(made))
    with t as inside:
        assert inside is t
    with pytest.raises(KeyError):
        with t:
            raise KeyError("x")
    assert t.__exit__(None, None, None) is None
    with pytest.raises(TypeError):
        t.__exit__(None, None)


def test_flush_and_close_on_both_kinds(made):
    for t in (table(str(made)), table(str(made), readonly=True)):
        assert t.flush() is None
        assert t.close() is None
        assert t.nrows() == 10


def test_setmaxcachesize(made):
    t = table(str(made), readonly=True)
    assert t.setmaxcachesize("A", 1000) is None
    with pytest.raises(TypeError, match=r"^argument '_size': "):
        t.setmaxcachesize("A", "big")


# ---------------------------------------------------------------------------
# Another process

def test_another_process_holding_the_write_lock(made):
    child = Child(made, """
        t = table(path, lockoptions="permanent")
        print("locked", flush=True)
        sys.stdin.readline()
        print("multiused", t.ismultiused(), flush=True)
        sys.stdin.readline()
    """)
    try:
        child.expect("locked")
        t = table(str(made), readonly=True, lockoptions="autonoread")
        assert t.ismultiused()
        assert t.ismultiused()  # asking left this process's own in-use lock alone
        child.say("ask")
        child.expect("multiused True")  # so the other process still sees this one
        message = ("Error (gave up acquiring the lock) when acquiring read-lock on "
                   + str(made))
        start = time.monotonic()
        with pytest.raises(RuntimeError) as info:
            t.lock(write=False, nattempts=1)
        assert str(info.value) == message
        assert time.monotonic() - start < 0.5
        start = time.monotonic()
        with pytest.raises(RuntimeError, match="^Error \\(gave up"):
            t.lock(write=False, nattempts=3)
        assert 1.5 < time.monotonic() - start < 3.5
        # The wait runs without the interpreter lock: another thread goes on.
        ticks = []
        waiter = threading.Thread(
            target=lambda: pytest.raises(RuntimeError, t.lock, False, 2))
        waiter.start()
        while waiter.is_alive():
            ticks.append(1)
            time.sleep(0.01)
        waiter.join()
        assert len(ticks) > 20
        w = table(str(made), lockoptions="autonoread")
        with pytest.raises(RuntimeError) as info:
            w.lock(write=True, nattempts=1)
        assert str(info.value) == ("storage error: Error (gave up acquiring the lock) when "
                                   "acquiring write-lock on " + str(made))
        child.say("done")
    finally:
        child.finish()
    t.lock(write=False, nattempts=1)  # free again once the other process has gone
    assert t.haslock(False)


def test_auto_mode_gives_up_its_read_lock(made):
    t = table(str(made), readonly=True, lockoptions={"option": "auto", "interval": 0})
    assert t.haslock(False)
    child = Child(made, """
        t = table(path)
        print("writing", flush=True)
        t.lock(write=True)  # waits for the other process's read lock
        t.addrows(15)
        t.putcell("A", 24, 5)
        t.unlock()
        print("done", flush=True)
    """)
    try:
        child.expect("writing")
        deadline = time.monotonic() + 20
        while child.poll_line() != "done":
            assert time.monotonic() < deadline, "the writer never got the lock"
            assert t.nrows() in (10, 25)
            time.sleep(0.05)
    finally:
        child.finish()
    assert t.nrows() == 25  # reopened with its own options: locked, current
    assert t.haslock(False)
    assert t.getcell("A", 24) == 5


def test_lock_after_the_refresh_gave_up_the_read_lock(made):
    t = table(str(made), readonly=True, lockoptions={"option": "auto", "interval": 0})
    child = Child(made, """
        t = table(path)
        t.lock(write=True)  # waits until the other process lets its read lock go
        print("locked", flush=True)
        sys.stdin.readline()
        t.unlock()
    """)
    try:
        deadline = time.monotonic() + 20
        line = None
        reads = []
        while line != "locked":
            assert time.monotonic() < deadline, "the writer never got the lock"
            # The refresh check notices the waiting writer, gives the read
            # lock up and takes it again for this read once the writer is
            # done: the read waits (without the interpreter lock).
            reader = threading.Thread(target=lambda: reads.append(t.nrows()))
            reader.start()
            reader.join(0.05)
            line = child.poll_line()
            if reader.is_alive():
                break
        if line != "locked":
            child.expect("locked")
        assert reader.is_alive()  # waiting for the writer
        child.say("release")
        reader.join(20)
        assert reads[-1] == 10 and t.haslock(False)
        t.lock(write=False)  # holds the read lock it took again
        assert t.haslock(False)
    finally:
        child.finish()


def test_refresh_without_a_lock_file(made):
    (made / "table.lock").unlink()
    t = table(str(made), readonly=True, lockoptions={"option": "auto", "interval": 0})
    assert [t.nrows() for _ in range(3)] == [10, 10, 10]


def test_refresh_inspects_on_the_26th_read_with_an_interval(made):
    t = table(str(made), readonly=True)  # default options: interval 5
    child = Child(made, """
        t = table(path)
        print("asking", flush=True)
        t.lock(write=True)
        print("locked", flush=True)
        sys.stdin.readline()
        t.unlock()
    """)
    try:
        child.expect("asking")
        time.sleep(1)  # the writer is now on the request list
        for _ in range(25):
            t.nrows()
        time.sleep(1)
        assert child.poll_line() is None  # 25 checks only counted
        # The 26th inspects and lets the read lock go, then waits for it.
        reader = threading.Thread(target=t.nrows)
        reader.start()
        child.expect("locked")
        assert reader.is_alive()
        child.say("release")
        reader.join(20)
        assert not reader.is_alive() and t.haslock(False)
    finally:
        child.finish()


def test_issue_39_permanent_refuses_at_once_and_permanentwait_waits(tmp_path):
    # The table is made by the other process, so this one holds no store of
    # it: the writable open reads the directory itself.
    path = tmp_path / "held.tab"
    child = Child(path, """
        tables = quorvel.tables
        t = table(path, tables.maketabdesc([tables.makescacoldesc("A", 0)]), nrow=3,
                  lockoptions="permanent")
        t.putcell("A", 1, 7)
        t.flush()
        print("locked", flush=True)
        sys.stdin.readline()
    """)
    try:
        child.expect("locked")
        message = f"Permanent lock on table {path} could not be acquired"
        for readonly, expected in [(False, message), (True, "storage error: " + message)]:
            start = time.monotonic()
            with pytest.raises(RuntimeError) as info:
                table(str(path), readonly=readonly, lockoptions="permanent")
            assert time.monotonic() - start < 1.0
            assert str(info.value) == expected
        opened = []
        waiter = threading.Thread(
            target=lambda: opened.append(table(str(path), lockoptions="permanentwait")))
        waiter.start()
        waiter.join(1.5)
        assert waiter.is_alive() and opened == []  # waits while the other holds the lock
        child.say("release")
    finally:
        child.finish()
    waiter.join(10)
    assert not waiter.is_alive()
    t = opened[0]
    assert t.haslock(True)
    assert list(t.getcol("A")) == [0, 7, 0]
    t.putcell("A", 2, 9)
    t.flush()
    t.unlock()
    assert list(table(str(path), readonly=True).getcol("A")) == [0, 7, 9]


def wait_for_a_request(path):
    """Returns once a process is listed as waiting in table.lock.  Asked in
    another process: closing a descriptor of table.lock here would drop this
    process's own locks on it."""
    subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import sys, time
        while True:
            with open(sys.argv[1], "rb") as f:
                if int.from_bytes(f.read(4), "big"):
                    break
            time.sleep(0.01)
    """), str(path / "table.lock")], timeout=10, check=True)


def test_issue_39_new_readers_give_way_to_a_queued_writer(made):
    # This process holds a read lock; a writer queues behind it; a reader
    # that comes after the writer must not slip in beside the lock already
    # held: it waits until the writer has had its turn.
    holder = table(str(made), readonly=True)  # holds the read lock
    assert holder.haslock(False)
    writer = Child(made, """
        import time
        t = table(path, lockoptions="user")
        print("queueing", flush=True)
        t.lock(write=True)
        print("locked", time.monotonic(), flush=True)
        time.sleep(0.5)
        t.putcell("A", 0, 5)
        t.unlock()
    """)
    reader = None
    try:
        writer.expect("queueing")
        wait_for_a_request(made)  # the writer waits behind this process's lock
        reader = Child(made, """
            import time
            r = table(path, readonly=True)
            print("reading", time.monotonic(), r.getcell("A", 0), flush=True)
        """)
        time.sleep(0.5)  # the reader has started and must be waiting by now
        assert reader.poll_line() is None
        holder.unlock()  # the writer's turn
        word, locked_at = writer.proc.stdout.readline().split()
        assert word == "locked"
        word, read_at, value = reader.proc.stdout.readline().split()
        assert word == "reading"
        assert float(read_at) > float(locked_at) + 0.4  # after the writer's hold
        assert value == "5"  # and it reads what the writer wrote
    finally:
        writer.finish()
        if reader is not None:
            reader.finish()


READ_AGAIN_AND_AGAIN = """
    print("reading", flush=True)
    while True:
        r = table(path, readonly=True)
        r.getcol("A")
        r.close()
"""


def test_issue_39_writer_progresses_while_readers_keep_reading(made):
    readers = [Child(made, READ_AGAIN_AND_AGAIN) for _ in range(4)]
    try:
        for r in readers:
            r.expect("reading")
        t = table(str(made))
        longest = 0.0
        start = time.monotonic()
        for change in range(40):
            began = time.monotonic()
            t.putcell("A", change % 10, change)
            t.flush()
            longest = max(longest, time.monotonic() - began)
        took = time.monotonic() - start
    finally:
        for r in readers:
            r.proc.kill()
            r.proc.wait()
    assert longest < 2.5 and took < 15, (longest, took)
    assert table(str(made), readonly=True).getcell("A", 9) == 39


@pytest.mark.parametrize("statement", ["UPDATE {p} SET i = 1", "DELETE FROM {p} WHERE i == 9",
                                       "INSERT INTO {p} SELECT * FROM {p}"])
def test_a_write_statement_by_path_leaves_no_lock_behind(tmp_path, statement):
    # A writable handle with a change of its own keeps table.lock open through
    # the statement; the statement's write lock must still go with it, or
    # every other process waits for this one for as long as the file is open.
    path = str(tmp_path / "t")
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("i", 0)]), nrow=3)
    t.putcell("i", 0, 3)
    tables.taql(statement.format(p=path))
    probe = textwrap.dedent(f"""
        from quorvel import tables
        t = tables.table({path!r}, lockoptions={{"option": "user"}})
        t.lock(write=True, nattempts=1)
        print("locked")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, timeout=30, env=env)
    assert out.stdout.strip() == "locked", out.stderr
    t.close()
