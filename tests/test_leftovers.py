"""What a process of this module leaves behind when it is killed is removed
by the next writer at the same path, and nothing else ever is.

Killed at random moments, workers leave hidden siblings of the tables they
make over others (SELECT INTO, the table factory), files staged inside a
table they rewrite (ALTER TABLE ADD/DROP COLUMN, addcols, removecols), a
half-made destination (SELECT INTO a new path) and scratch directories of
query results (ended by SIGTERM or os._exit).  After the kills, the next
creation, open for writing, write statement or tabledelete at the path leaves
nothing but the table, which reads back as one whole state, and the next
import of the module removes the scratch directories.  The workers are forks
of one child that imported the module once, so that a kill costs a fork.

What is only like a leftover stays: an item of a live process, one whose
lock a live process holds (its pid in another namespace), a name of another
form, a symbolic link, a file where a directory is expected and the other
way round, a file of the journal, another user's entry.
"""
import fcntl
import gc
import os
import random
import shutil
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

ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}

# The forking child: imports the module once, then for each line "kind
# args..." (tab-separated) forks a worker that runs WORK[kind], prints the
# worker's pid and, at the next line, reaps it and prints its wait status.
ZYGOTE = textwrap.dedent(r"""
    import os, sys
    import numpy as np
    import quorvel
    tables = quorvel.tables

    def select_into(dst, *sources):
        opened = [tables.table(s) for s in sources]
        for i in range(1_000_000):
            tables.taql(f"SELECT * INTO '{dst}' FROM $1", [opened[i % len(opened)]])

    def select_into_once(dst, source):
        tables.taql(f"SELECT * INTO '{dst}' FROM $1", [tables.table(source)])

    def factory_once(dst, source):
        desc = tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makescacoldesc("v", 0.0)])
        tables.table(dst, desc, nrow=tables.table(source).nrows()).close()

    def factory(dst, nrow):
        descs = [tables.maketabdesc([tables.makescacoldesc("x", 0), tables.makearrcoldesc("a", 0.0, shape=[64])]),
                 tables.maketabdesc([tables.makescacoldesc("y", 0.0), tables.makearrcoldesc("b", 0, shape=[32])])]
        for i in range(1_000_000):
            tables.table(dst, descs[i % 2], nrow=int(nrow)).close()

    def alter(path):
        # Each edit undoes the one before; an edit a kill left done is undone.
        for i in range(1_000_000):
            if i % 2 == 0:
                has = "c2" in tables.table(path, readonly=True).colnames()
                tables.taql(f"ALTER TABLE '{path}' DROP COLUMN c2" if has else
                            f"ALTER TABLE '{path}' ADD COLUMN c2 double")
            else:
                t = tables.table(path, readonly=False)
                if "c3" in t.colnames():
                    t.removecols(["c3"])
                else:
                    t.addcols(tables.maketabdesc([tables.makescacoldesc("c3", 0)]))
                t.close()

    def results(source, count):
        t = tables.table(source)
        kept = []
        for i in range(int(count)):
            kept.append(t.query("k >= 0"))

    WORK = {"select_into": select_into, "select_into_once": select_into_once, "factory": factory,
            "factory_once": factory_once, "alter": alter, "results": results}
    print("ready", flush=True)
    while line := sys.stdin.readline():
        kind, *args = line.rstrip("\n").split("\t")
        pid = os.fork()
        if pid == 0:
            code = 0
            try:
                WORK[kind](*args)
            except BaseException as e:
                print(repr(e), file=sys.stderr, flush=True)
                code = 1
            os._exit(code)
        print(pid, flush=True)
        # Reaped only when asked: until then its pid is no other process's.
        sys.stdin.readline()
        _, status = os.waitpid(pid, 0)
        print(status, flush=True)
""")


class Zygote:
    """The forking child, with a watchdog that ends it on a hang."""

    # The watchdog guards against a hang only: a loop of 100 kills waits up
    # to twice the operation's time before each, and an operation timed on
    # a loaded machine (every core running tests) can take seconds.
    def __init__(self, env=ENV, limit=600.0):
        self.proc = subprocess.Popen([sys.executable, "-c", ZYGOTE], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, env=env)
        self.watchdog = threading.Timer(limit, self.proc.kill)
        self.watchdog.daemon = True
        self.watchdog.start()
        assert self.proc.stdout.readline().strip() == "ready"

    def run(self, kind, *args, after=None, sig=signal.SIGKILL):
        """Forks a worker of `kind`; kills it with `sig` `after` seconds in
        (never: lets it end by itself).  Returns its pid and wait status."""
        self.proc.stdin.write("\t".join([kind, *map(str, args)]) + "\n")
        self.proc.stdin.flush()
        pid = int(self.proc.stdout.readline())
        if after is not None:
            time.sleep(after)
            os.kill(pid, sig)  # a worker that ended is a zombie until reaped
        self.proc.stdin.write("reap\n")
        self.proc.stdin.flush()
        status = int(self.proc.stdout.readline())  # reaped: its pid is gone
        return pid, status

    def close(self):
        self.watchdog.cancel()
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


@pytest.fixture
def zygote():
    z = Zygote()
    yield z
    z.close()


def hidden(path):
    """Every hidden entry at or below `path`."""
    out = []
    for root, dirs, files in os.walk(path):
        out += [os.path.join(root, n) for n in dirs + files if n.startswith(".")]
    return out


def size(path):
    """The bytes of the files at or below `path` (links not followed)."""
    if not os.path.isdir(path):
        return os.lstat(path).st_size
    total = 0
    for root, _, files in os.walk(path):
        total += sum(os.lstat(os.path.join(root, f)).st_size for f in files)
    return total


def table_bytes(path):
    """The bytes of what a table is made of: its own files and subtables."""
    total = 0
    for name in os.listdir(path):
        assert not name.startswith("."), name
        assert name.startswith("table.") or os.path.isdir(os.path.join(path, name)), name
        total += size(os.path.join(path, name))
    return total


def assert_only_tables(parent):
    """Nothing hidden in `parent` or its tables, and its bytes are the tables'."""
    assert hidden(parent) == []
    assert size(parent) == sum(table_bytes(os.path.join(parent, n)) for n in os.listdir(parent))


def timed(fn):
    start = time.monotonic()
    fn()
    return time.monotonic() - start


def dead_pid():
    pid = 4_000_000
    while os.path.exists(f"/proc/{pid}"):
        pid += 1
    return pid


def make_source(path, seed, nrow=250_000):
    """A table of a few MB of random cells."""
    rng = np.random.default_rng(seed)
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makescacoldesc("v", 0.0)]),
                     nrow=nrow)
    k, v = np.arange(nrow, dtype=np.int32), rng.standard_normal(nrow)
    t.putcol("k", k)
    t.putcol("v", v)
    t.close()
    return {"k": k, "v": v}


def reads_as(path, states):
    """The index of the state in `states` (dicts of columns) the table holds."""
    t = tables.table(path, readonly=True)
    cols = set(t.colnames())
    for i, state in enumerate(states):
        if cols == set(state) and all(np.array_equal(t.getcol(c), state[c]) for c in state):
            return i
    pytest.fail(f"{path} holds no whole state: {sorted(cols)}")


def kill_loop(zygote, kills, seed, kind, args, op_time, check):
    """`kills` workers of `kind` killed at random moments; `check()` after
    each.  Returns how many left something hidden and the most bytes of it."""
    rng = random.Random(seed)
    left, most = 0, 0
    for _ in range(kills):
        _, status = zygote.run(kind, *args, after=rng.uniform(0.0, op_time))
        assert os.WIFSIGNALED(status), status  # never ended by a failure of its own
        found = check()
        left += found > 0
        most = max(most, found)
    return left, most


def hidden_bytes(parent):
    return sum(size(p) for p in hidden(parent))


# ---------------------------------------------------------------------------
# Kills, then the next writer


def test_select_into_over_a_table(tmp_path, zygote):
    src, out = tmp_path / "src", tmp_path / "out"
    src.mkdir()
    out.mkdir()
    states = [make_source(str(src / "a"), 1), make_source(str(src / "b"), 2)]
    dst = str(out / "dst")
    op = lambda i: tables.taql(f"SELECT * INTO '{dst}' FROM $1", [tables.table(str(src / "ab"[i]))])
    op_time = 2 * max(timed(lambda: op(0)), timed(lambda: op(1)))

    def check():
        reads_as(dst, states)
        return hidden_bytes(str(out))

    left, most = kill_loop(zygote, 100, 11, "select_into", [dst, src / "a", src / "b"], op_time, check)
    print(f"select into over a table: 100 kills, {left} left {most} bytes at most")
    assert left > 0  # the kills did land inside the writes
    # The next creation at the path.
    op(0)
    assert reads_as(dst, states) == 0
    assert_only_tables(str(out))


NEW_PATH_MAKERS = {
    "select_into_once": lambda dst, src: tables.taql(f"SELECT * INTO '{dst}' FROM $1", [tables.table(src)]),
    "factory_once": lambda dst, src: tables.table(
        dst, tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makescacoldesc("v", 0.0)]),
        nrow=tables.table(src).nrows()).close(),
}


@pytest.mark.parametrize("maker", sorted(NEW_PATH_MAKERS))
def test_a_creation_at_a_new_path_is_retried(tmp_path, zygote, maker):
    src, out = tmp_path / "src", tmp_path / "out"
    src.mkdir()
    out.mkdir()
    source = str(src / "a")
    make = lambda dst: NEW_PATH_MAKERS[maker](dst, source)
    state = make_source(source, 3)
    if maker == "factory_once":
        state = {c: np.zeros_like(v) for c, v in state.items()}  # the factory's rows hold default cells
    op_time = timed(lambda: make(str(out / "probe")))
    tables.tabledelete(str(out / "probe"))
    rng = random.Random(12)
    half_made = left_beside = 0
    for i in range(100):
        dst = str(out / f"new{i}")
        _, status = zygote.run(maker, dst, source, after=rng.uniform(0.0, 1.5 * op_time))
        killed = os.WIFSIGNALED(status)
        # The table is built aside and renamed into place whole: a kill
        # leaves its build beside the path, never a half-made table at it.
        half_made += killed and os.path.isdir(dst) and not os.path.exists(os.path.join(dst, "table.info"))
        left_beside += killed and any(n.startswith(f".new{i}.") for n in os.listdir(out))
        # The retry removes what the kill left.
        make(dst)
        assert reads_as(dst, [state]) == 0
        assert hidden(dst) == []
        assert not any(n.startswith(f".new{i}.") for n in os.listdir(out))
    print(f"{maker} at a new path: 100 kills, {left_beside} left a build beside the path, {half_made} a half-made table")
    assert half_made == 0
    assert left_beside > 0  # the kills did land inside the creations
    assert_only_tables(str(out))


FACTORY_NROW = 10_000


def factory_states():
    return [{"x": np.zeros(FACTORY_NROW, np.int32), "a": np.zeros((FACTORY_NROW, 64))},
            {"y": np.zeros(FACTORY_NROW), "b": np.zeros((FACTORY_NROW, 32), np.int32)}]


def test_factory_over_a_table(tmp_path, zygote):
    out = tmp_path / "out"
    out.mkdir()
    dst = str(out / "dst")
    states = factory_states()
    desc = tables.maketabdesc([tables.makescacoldesc("x", 0), tables.makearrcoldesc("a", 0.0, shape=[64])])
    op = lambda: tables.table(dst, desc, nrow=FACTORY_NROW).close()
    op()
    op_time = 2 * timed(op)

    def check():
        reads_as(dst, states)
        return hidden_bytes(str(out))

    left, most = kill_loop(zygote, 100, 13, "factory", [dst, FACTORY_NROW], op_time, check)
    print(f"factory over a table: 100 kills, {left} left {most} bytes at most")
    assert left > 0
    op()
    assert reads_as(dst, states) == 0
    assert_only_tables(str(out))


def test_alter_beside_large_cells(tmp_path, zygote):
    out = tmp_path / "out"
    out.mkdir()
    path = str(out / "t")
    # 4 MB of cells beside two scalar columns.
    rng = np.random.default_rng(5)
    nrow = 2000
    whole = {"k": np.arange(nrow, dtype=np.int32), "v": rng.standard_normal(nrow),
             "big": rng.standard_normal((nrow, 256))}
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("k", 0), tables.makescacoldesc("v", 0.0),
                                               tables.makearrcoldesc("big", 0.0, shape=[256])]), nrow=nrow)
    for c, v in whole.items():
        t.putcol(c, v)
    t.close()

    def alter_once():
        tables.taql(f"ALTER TABLE '{path}' ADD COLUMN c2 double")
        tables.taql(f"ALTER TABLE '{path}' DROP COLUMN c2")

    op_time = timed(alter_once)

    def check():
        t = tables.table(path, readonly=True)
        assert set(t.colnames()) - {"c2", "c3"} == set(whole)
        for c in ("k", "v"):
            assert np.array_equal(t.getcol(c), whole[c])
        assert np.array_equal(t.getcol("big", 0, 16), whole["big"][:16])
        return hidden_bytes(str(out))

    left, most = kill_loop(zygote, 100, 14, "alter", [path], op_time, check)
    print(f"alter beside large cells: 100 kills, {left} left {most} bytes at most")
    assert left > 0
    # The next open for writing.
    tables.table(path, readonly=False).close()
    assert hidden(str(out)) == []
    assert_only_tables(str(out))
    t = tables.table(path, readonly=True)
    assert np.array_equal(t.getcol("big"), whole["big"]) and np.array_equal(t.getcol("v"), whole["v"])


def scratch_env(scratch):
    return {**ENV, "TMPDIR": str(scratch)}


def scratch_dirs(scratch):
    return sorted(n for n in os.listdir(scratch) if n.startswith("quorvel-taql-"))


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL], ids=["SIGTERM", "SIGKILL"])
def test_scratch_of_ended_processes_goes_at_the_next_import(tmp_path, sig):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    source = str(tmp_path / "s")
    make_source(source, 6, nrow=20_000)
    z = Zygote(env=scratch_env(scratch))
    try:
        start = time.monotonic()
        z.run("results", source, 1)
        op_time = time.monotonic() - start
        rng = random.Random(15)
        most = 0
        for _ in range(100):
            z.run("results", source, 20, after=rng.uniform(0.0, 5 * op_time), sig=sig)
            # (A worker sweeps too, at its first result.)
            most = max(most, len(scratch_dirs(scratch)))
        assert most > 0
    finally:
        z.close()
    left = scratch_dirs(scratch)
    subprocess.run([sys.executable, "-c", "import quorvel"], env=scratch_env(scratch), check=True, timeout=60)
    print(f"scratch, {signal.Signals(sig).name}: 50 workers ended, up to {most} directories left, "
          f"{len(left)} at the end, removed at import")
    assert scratch_dirs(scratch) == []


def test_a_live_result_holds_the_lock_of_its_directory(tmp_path):
    # What tells a live process's directory from a dead one's where pids do
    # not (another pid namespace, a pid used again).
    source = str(tmp_path / "s")
    make_source(source, 8, nrow=100)
    r = tables.table(source).query("k > 5")
    name = r.name()
    fd = os.open(name, os.O_RDONLY)
    try:
        with pytest.raises(BlockingIOError):
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        del r
        gc.collect()
        assert not os.path.exists(name)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)  # let go with the directory
    finally:
        os.close(fd)


def test_a_result_of_a_process_ended_by_os_exit_goes_at_the_next_import(tmp_path):
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    source = str(tmp_path / "s")
    make_source(source, 7, nrow=1000)
    code = ("import os, sys, quorvel; t = quorvel.tables.table(sys.argv[1]); r = t.query('k > 5');"
            "print(r.name(), flush=True); os._exit(0)")
    made = subprocess.run([sys.executable, "-c", code, source], env=scratch_env(scratch), capture_output=True,
                          text=True, check=True, timeout=60).stdout.strip()
    assert os.path.isdir(made) and os.path.basename(made) in scratch_dirs(scratch)
    subprocess.run([sys.executable, "-c", "import quorvel"], env=scratch_env(scratch), check=True, timeout=60)
    assert not os.path.exists(made)


# ---------------------------------------------------------------------------
# Each way in removes what a killed creation left


def killed_creation(zygote, dst, rng, op_time):
    """Kills factory workers at `dst` until one left a hidden sibling."""
    for _ in range(40):
        zygote.run("factory", dst, FACTORY_NROW, after=rng.uniform(0.0, op_time))
        if hidden(os.path.dirname(dst)):
            return
    pytest.fail("no kill left a sibling")


WAYS_IN = {
    "factory": lambda dst: tables.table(dst, tables.maketabdesc([tables.makescacoldesc("x", 0)]), nrow=3).close(),
    "open for writing": lambda dst: tables.table(dst, readonly=False).close(),
    "write statement": lambda dst: tables.taql(f"DELETE FROM '{dst}' WHERE rowid < 0"),
    "tabledelete": lambda dst: tables.tabledelete(dst),
    "create table": lambda dst: tables.taql(f"CREATE TABLE '{dst}' [x int] LIMIT 3"),
}


@pytest.mark.parametrize("way", sorted(WAYS_IN))
def test_each_way_in_removes_a_killed_creation(tmp_path, zygote, way):
    out = tmp_path / "out"
    out.mkdir()
    dst = str(out / "dst")
    desc = tables.maketabdesc([tables.makescacoldesc("x", 0), tables.makearrcoldesc("a", 0.0, shape=[64])])
    op = lambda: tables.table(dst, desc, nrow=FACTORY_NROW).close()
    op()
    op_time = 2 * timed(op)
    killed_creation(zygote, dst, random.Random(16), op_time)
    WAYS_IN[way](dst)
    assert hidden(str(out)) == []
    if way == "tabledelete":
        assert os.listdir(out) == []
    else:
        assert_only_tables(str(out))


# ---------------------------------------------------------------------------
# What stays

# A live holder: flocks each path given (its pid then being another
# namespace's), prints "held", and sleeps until its input closes.
HOLDER = textwrap.dedent(r"""
    import fcntl, os, sys
    fds = []
    for p in sys.argv[1:]:
        fd = os.open(p, os.O_RDONLY)
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fds.append(fd)
    print("held", flush=True)
    sys.stdin.read()
""")


class Holder:
    def __init__(self, paths):
        self.proc = subprocess.Popen([sys.executable, "-c", HOLDER, *map(str, paths)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.watchdog = threading.Timer(60.0, self.proc.kill)
        self.watchdog.daemon = True
        self.watchdog.start()
        assert self.proc.stdout.readline().strip() == "held"
        self.pid = self.proc.pid

    def close(self):
        self.watchdog.cancel()
        self.proc.stdin.close()
        self.proc.wait(timeout=30)


def plant(root, spec, outside):
    """Makes the entries of `spec` (name: kind) under `root`."""
    for name, kind in spec.items():
        p = root / name
        if kind in ("dir", "held dir", "foreign dir"):
            p.mkdir()
            (p / "table.dat").write_bytes(b"x" * 100)
        elif kind in ("file", "held file", "foreign file"):
            p.write_bytes(b"y" * 100)
        elif kind == "link":
            p.symlink_to(outside)
        if kind.startswith("foreign"):
            os.chown(p, 54321, 54321)


def parent_spec(dead, live):
    """Entries beside the table `t`: name -> (kind, removed)."""
    return {
        f".t.quorvel-new-{dead}-20": ("dir", True),
        f".t.quorvel-del-{dead}-21": ("dir", True),
        f".t.quorvel-old-{dead}-22": ("dir", True),            # a table is at t again
        f".t.quorvel-new-{live}-1": ("dir", False),            # a live process's
        f".t.quorvel-new-{dead}-2": ("held dir", False),       # its lock held
        f".t.quorvel-new-{dead}-3": ("file", False),           # a file where a directory is made
        f".t.quorvel-new-{dead}-4": ("link", False),
        f".t.quorvel-new-{dead}": ("dir", False),              # other forms
        f".t.quorvel-xyz-{dead}-5": ("dir", False),
        f".t.quorvel-new-{dead}-6x": ("dir", False),
        f".t.quorvel-new-99999999999-7": ("dir", False),       # no 32-bit pid
        f".t.quorvel-tmp-{dead}-8": ("dir", False),            # a file's role
        f".u.quorvel-new-{dead}-9": ("dir", False),            # another path's
        f"t.quorvel-new-{dead}-10": ("dir", False),            # not hidden
        f".t.quorvel-new-{dead}-11": ("foreign dir", False),   # another user's
    }


def inside_spec(dead, live):
    """Entries inside the table `t`: name -> (kind, removed)."""
    return {
        f".table.f0.quorvel-new-{dead}-1": ("file", True),
        f"..table.f0.quorvel-new-{dead}-1.quorvel-tmp-{dead}-2": ("file", True),
        f".table.dat.quorvel-tmp-{dead}-3": ("file", True),
        f".SUB.quorvel-new-{dead}-4": ("dir", True),           # a subtable's sibling
        f".table.journal.quorvel-tmp-{dead}-5": ("file", True),   # a renewal's
        f".table.journal.quorvel-new-{dead}-12": ("file", False),
        f".notes.quorvel-new-{dead}-6": ("file", False),        # no file of a table
        f".table.f1.quorvel-new-{dead}-7": ("link", False),
        f".table.f2.quorvel-new-{live}-8": ("file", False),
        f".table.f3.quorvel-new-{dead}-9": ("held file", False),
        f".table.f4.quorvel-new-{dead}-10": ("dir", False),    # a directory where a file is staged
        f".table.f5.quorvel-new-{dead}-11": ("foreign file", False),
    }


KEEP_THE_TABLE = {"open for writing", "write statement"}


@pytest.mark.parametrize("way", sorted(WAYS_IN))
def test_only_what_dead_processes_of_ours_left_is_removed(tmp_path, way):
    root = os.geteuid() == 0  # another user's entry is made by giving it away
    base = tmp_path / "base"
    base.mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep").write_bytes(b"k")
    dst = base / "t"
    tables.table(str(dst), tables.maketabdesc([tables.makescacoldesc("x", 0)]), nrow=3).close()
    dead = dead_pid()
    sleeper = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE)
    holder = None
    try:
        specs = {base: parent_spec(dead, sleeper.pid), dst: inside_spec(dead, sleeper.pid)}
        for where, spec in specs.items():
            plant(where, {n: k for n, (k, _) in spec.items() if root or not k.startswith("foreign")}, outside)
        held = [where / n for where, spec in specs.items() for n, (k, _) in spec.items() if k.startswith("held")]
        holder = Holder(held)
        WAYS_IN[way](str(dst))
        for where, spec in specs.items():
            if where == dst and way not in KEEP_THE_TABLE:
                continue  # went with the table
            for name, (kind, removed) in spec.items():
                if kind.startswith("foreign") and not root:
                    continue
                assert os.path.lexists(where / name) != removed, (way, name)
        assert (outside / "keep").read_bytes() == b"k"
    finally:
        if holder:
            holder.close()
        sleeper.stdin.close()
        sleeper.wait(timeout=30)


# Destinations with no table.dat: what they hold ("{dead}" and "{live}" stand
# for pids), and what stays after a creation there (None: it is made).
DESTINATIONS = [
    # Killed while staging: nothing of a table yet.
    ({".table.f0.quorvel-new-{dead}-1": "file", "..table.f0.quorvel-new-{dead}-1.quorvel-tmp-{dead}-2": "file",
      ".table.dat.quorvel-tmp-{dead}-3": "file", "table.lock": "file"}, None),
    # Killed between the renames: data files beside its staged table.dat.
    ({".table.dat.quorvel-new-{dead}-2": "file", "table.f0": "file", "table.f0i": "file", "table.lock": "file"}, None),
    # A live process's staged file: the creation is refused.
    ({".table.f0.quorvel-new-{dead}-1": "file", ".table.dat.quorvel-tmp-{live}-3": "file"},
     [".table.dat.quorvel-tmp-{live}-3"]),
    ({".table.dat.quorvel-new-{live}-2": "file", "table.f0": "file"}, [".table.dat.quorvel-new-{live}-2", "table.f0"]),
    # Data files without a staged table.dat, or beside a journal: a table
    # that lost its table.dat, never a creation's.
    ({"table.f0": "file", "table.lock": "file"}, ["table.f0", "table.lock"]),
    ({".table.dat.quorvel-new-{dead}-2": "file", "table.f0": "file", "table.journal": "file"},
     ["table.f0", "table.journal"]),
]


@pytest.mark.parametrize("held, stays", DESTINATIONS, ids=["killed staging", "killed renaming", "live staging",
                                                          "live renaming", "no table.dat", "journal"])
def test_a_destination_holding_what_a_creation_left(tmp_path, held, stays):
    dst = tmp_path / "dst"
    dst.mkdir()
    dead = dead_pid()
    sleeper = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE)
    name = lambda n: n.format(dead=dead, live=sleeper.pid)
    try:
        plant(dst, {name(n): kind for n, kind in held.items()}, None)
        if "table.lock" in held:
            (dst / "table.lock").write_bytes(b"")
        make = lambda: tables.table(str(dst), tables.maketabdesc([tables.makescacoldesc("x", 0)]), nrow=2).close()
        if stays is None:
            make()
            assert hidden(str(dst)) == [] and tables.table(str(dst)).nrows() == 2
            assert_only_tables(str(tmp_path))
        else:
            with pytest.raises(RuntimeError, match="not empty and holds no table"):
                make()
            assert sorted(os.listdir(dst)) == sorted(map(name, stays))
    finally:
        sleeper.stdin.close()
        sleeper.wait(timeout=30)


def test_scratch_directories_that_stay(tmp_path):
    root = os.geteuid() == 0
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    dead = dead_pid()
    sleeper = subprocess.Popen([sys.executable, "-c", "import sys; sys.stdin.read()"], stdin=subprocess.PIPE)
    spec = {
        f"quorvel-taql-{dead}-1": ("dir", True),
        f"quorvel-taql-{sleeper.pid}-2": ("dir", False),
        f"quorvel-taql-{dead}-3": ("held dir", False),
        f"quorvel-taql-{dead}-4": ("link", False),
        f"quorvel-taql-{dead}-5": ("file", False),
        f"quorvel-taql-{dead}-6-x": ("dir", False),
        f"quorvel-taql-99999999999-7": ("dir", False),
        f"quorvel-taql-{dead}-8": ("foreign dir", False),
    }
    if not root:
        spec = {n: v for n, v in spec.items() if not v[0].startswith("foreign")}
    holder = None
    try:
        plant(scratch, {n: k for n, (k, _) in spec.items()}, outside)
        holder = Holder([scratch / n for n, (k, _) in spec.items() if k.startswith("held")])
        subprocess.run([sys.executable, "-c", "import quorvel"], env=scratch_env(scratch), check=True, timeout=60)
        for name, (_, removed) in spec.items():
            assert os.path.lexists(scratch / name) != removed, name
    finally:
        if holder:
            holder.close()
        sleeper.stdin.close()
        sleeper.wait(timeout=30)
