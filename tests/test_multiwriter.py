"""Several processes writing one table: every append that a process flushed
is on disk afterwards, under every locking discipline, and no writer is
refused or left waiting for good."""
import os
import shutil
import subprocess
import sys
import textwrap
import time

import pytest

import quorvel

tables = quorvel.tables
table = tables.table

HEAD = "import sys, quorvel\ntable = quorvel.tables.table\npath = sys.argv[1]\n"


@pytest.fixture
def made(tmp_path):
    path = tmp_path / "t.tab"
    table(str(path), tables.maketabdesc([tables.makescacoldesc("A", 0)])).flush()
    return path


def start(body, path, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", HEAD + textwrap.dedent(body), str(path),
                             *map(str, args)], env=env, text=True, stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)


def finish(proc, timeout=60):
    if proc.stdin is not None:
        if not proc.stdin.closed:
            proc.stdin.close()
        proc.stdin = None
    try:
        out, errs = proc.communicate(timeout=timeout)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0 and errs == "", errs
    return out


def wait_for_request(path, limit=20.0):
    """Until a process is listed as waiting for the lock (the request count,
    the first word of table.lock, is not 0)."""
    deadline = time.monotonic() + limit
    while (path / "table.lock").read_bytes()[:4] == bytes(4):
        assert time.monotonic() < deadline, "no process waits for the lock"
        time.sleep(0.01)


def column(path):
    return list(table(str(path), readonly=True, lockoptions="nolock").getcol("A"))


# One turn per line read from stdin: append the number given, report "done".
TURNS = {
    "lock": """
        t = table(path)
        for line in sys.stdin:
            t.lock()
            t.addrows(1)
            t.putcell("A", t.nrows() - 1, int(line))
            t.unlock()
            print("done", flush=True)
    """,
    "default": """
        t = table(path)
        for line in sys.stdin:
            t.addrows(1)
            t.putcell("A", t.nrows() - 1, int(line))
            t.flush()
            print("done", flush=True)
    """,
}


@pytest.mark.parametrize("discipline", sorted(TURNS))
def test_two_writers_taking_turns(made, discipline):
    writers = [start(TURNS[discipline], made) for _ in range(2)]
    try:
        for value in range(1, 8):
            w = writers[value % 2]
            w.stdin.write(f"{value}\n")
            w.stdin.flush()
            assert w.stdout.readline().strip() == "done"
        for w in writers:
            w.stdin.close()
    finally:
        for w in writers:
            finish(w)
    assert column(made) == list(range(1, 8))


def test_holder_gives_the_lock_up_at_its_next_operation(made):
    # Interval 0: every operation checks for waiting processes (with the
    # default interval only every 26th does, at most every 5 s).
    holder = start("""
        t = table(path, lockoptions={"option": "auto", "interval": 0})
        t.addrows(1)
        t.putcell("A", 0, 1)
        print("holding", flush=True)
        sys.stdin.readline()
        print(t.nrows(), flush=True)
        sys.stdin.readline()
        t.addrows(1)
        t.putcell("A", t.nrows() - 1, 3)
    """, made)
    waiter = None
    try:
        assert holder.stdout.readline().strip() == "holding"
        waiter = start("""
            t = table(path)
            t.addrows(1)
            t.putcell("A", t.nrows() - 1, 2)
            t.flush()
            print(t.nrows(), flush=True)
        """, made)
        wait_for_request(made)
        holder.stdin.write("\n")
        holder.stdin.flush()
        assert holder.stdout.readline().strip() == "1"
        assert finish(waiter).strip() == "2"
        holder.stdin.write("\n")
        holder.stdin.flush()
    finally:
        holder.stdin.close()
        finish(holder)
        if waiter is not None and waiter.poll() is None:
            waiter.kill()
    # The holder's exit flush appended after the waiter's row.
    assert column(made) == [1, 2, 3]


APPENDERS = {
    "default": """
        t = table(path)
        for i in range(N):
            t.addrows(1)
            t.putcell("A", t.nrows() - 1, W * 1000 + i + 1)
            t.flush()
    """,
    "lock": """
        t = table(path)
        for i in range(N):
            t.lock()
            t.addrows(1)
            t.putcell("A", t.nrows() - 1, W * 1000 + i + 1)
            t.unlock()
    """,
    "held": """
        t = table(path)
        for block in range(0, N, 10):
            t.lock()
            for i in range(block, block + 10):
                t.addrows(1)
                t.putcell("A", t.nrows() - 1, W * 1000 + i + 1)
            t.unlock()
    """,
}


@pytest.mark.parametrize("discipline", sorted(APPENDERS))
def test_four_appenders(made, discipline):
    body = "W = int(sys.argv[2])\nN = 200\n" + textwrap.dedent(APPENDERS[discipline])
    writers = [start(body, made, w) for w in range(1, 5)]
    for w in writers:
        w.stdin.close()
    for w in writers:
        finish(w, timeout=90)
    values = column(made)
    assert len(values) == 800
    assert sorted(values) == sorted(w * 1000 + i + 1 for w in range(1, 5) for i in range(200))


# ---------------------------------------------------------------------------
# A store writes only into the directory it loaded

GONE = ("the table was deleted, renamed or replaced since this writer loaded it; "
        "its buffered changes are not written")


@pytest.mark.parametrize("replaced", [False, True])
def test_exit_flush_leaves_a_deleted_or_replaced_table_alone(made, replaced):
    writer = start("""
        t = table(path)
        t.addrows(3)
        t.putcell("A", 2, 42)
        print("ready", flush=True)
        sys.stdin.readline()
    """, made)
    try:
        assert writer.stdout.readline().strip() == "ready"
        shutil.rmtree(made)
        if replaced:
            table(str(made), tables.maketabdesc([tables.makescacoldesc("A", 0)]), nrow=1,
                  lockoptions="nolock").putcell("A", 0, 5)
        writer.stdin.write("\n")
        writer.stdin.flush()
        _, errs = writer.communicate(timeout=30)
    finally:
        if writer.poll() is None:
            writer.kill()
            writer.wait()
    assert errs == (f"quorvel: buffered changes of {made} could not be written at exit: "
                    f"storage error: {made}: {GONE}\n")
    if replaced:
        assert column(made) == [5]
    else:
        assert not made.exists()


def test_flush_after_tabledelete_refuses(made):
    t = table(str(made))
    t.addrows(1)
    tables.tabledelete(str(made))
    with pytest.raises(RuntimeError) as raised:
        t.flush()
    assert str(raised.value) == f"storage error: {made}: {GONE}"
    assert not made.exists()
    # A new table in the directory takes the registry's place, so the refused
    # store is not tried again at exit.
    table(str(made), tables.maketabdesc([tables.makescacoldesc("A", 0)]), nrow=1)


def test_creation_refuses_a_directory_that_is_not_a_table(tmp_path):
    where = tmp_path / "mine"
    where.mkdir()
    (where / "table.f0").write_bytes(b"keep")
    (where / "notes.txt").write_text("keep")
    with pytest.raises(RuntimeError) as raised:
        table(str(where), tables.maketabdesc([tables.makescacoldesc("A", 0)]), nrow=2)
    assert str(raised.value) == (f"{where}: the directory is not empty and holds no table; "
                                 "no table is created in it")
    assert (where / "table.f0").read_bytes() == b"keep"
    assert (where / "notes.txt").read_text() == "keep"


def test_a_data_file_truncated_under_a_reader_raises(tmp_path):
    # In a child process: before the guard, the interpreter died of SIGBUS.
    done = subprocess.run([sys.executable, "-c", HEAD + textwrap.dedent("""
        import glob, os
        import numpy as np
        tables = quorvel.tables
        w = table(path, tables.maketabdesc([tables.makescacoldesc("A", 0.0)]), nrow=200000)
        w.putcol("A", np.arange(200000.0))
        w.flush()
        del w
        r = table(path, readonly=True)
        assert r.getcol("A")[199999] == 199999.0
        os.truncate(max(glob.glob(os.path.join(path, "table.f*")), key=os.path.getsize), 0)
        try:
            r.getcol("A")
        except RuntimeError as e:
            print(e)
    """), str(tmp_path / "t.tab")], env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
        text=True, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    cut = os.path.realpath(tmp_path / "t.tab" / "table.f0")
    assert done.stdout == (f"{cut}: the file is cut short: it holds fewer bytes than when it was opened "
                           "(another program truncated it), so what lay past its new end cannot be read\n")


def test_every_read_path_raises_on_a_truncated_data_file(tmp_path):
    # One handle opened before the truncation; every read after it raises,
    # a second read of the same pages too (they no longer fault).
    done = subprocess.run([sys.executable, "-c", HEAD + textwrap.dedent("""
        import glob, os
        import numpy as np
        tables = quorvel.tables
        n = 50000
        w = table(path, tables.maketabdesc([tables.makescacoldesc("A", 0.0),
                                            tables.makearrcoldesc("D", 0.0, shape=[4])]), nrow=n)
        w.putcol("A", np.arange(n, dtype=float))
        w.putcol("D", np.ones((n, 4)))
        w.flush()
        del w
        r = table(path, readonly=True)
        assert r.getcol("A")[n - 1] == n - 1
        for f in glob.glob(os.path.join(path, "table.f*")):
            os.truncate(f, 0)
        reads = {
            "getcol": lambda: r.getcol("A"),
            "getcol again": lambda: r.getcol("A"),
            "item column": lambda: r["A"],
            "item row": lambda: r[n - 7],
            "getcell": lambda: r.getcell("A", n - 7),
            "getvarcol": lambda: r.getvarcol("A", n - 100, 50),
            "getcolnp": lambda: r.getcolnp("A", np.empty(n)),
            "getcolslice": lambda: r.getcolslice("D", [1], [2]),
            "getcolslicenp": lambda: r.getcolslicenp("D", np.empty((n, 2)), [1], [2]),
            "getcellslice": lambda: r.getcellslice("D", n - 7, [1], [2]),
            "taql": lambda: tables.taql("SELECT A FROM $1 WHERE A > 5", tables=[r]),
            "query": lambda: r.query("A > 5"),
        }
        for name, read in reads.items():
            try:
                read()
                print(name, "returned")
            except RuntimeError as e:
                print(name, "raised", "shrank" if "is cut short: it holds fewer bytes than when it was opened" in str(e)
                      else e)
    """), str(tmp_path / "t.tab")], env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)),
        text=True, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    # query opens the table afresh and meets the short file at once.
    assert [line for line in lines if not line.startswith("query")] == [
        f"{name} raised shrank" for name in (
            "getcol", "getcol again", "item column", "item row", "getcell", "getvarcol",
            "getcolnp", "getcolslice", "getcolslicenp", "getcellslice", "taql")]
    assert lines[-1].startswith("query raised"), lines[-1]
