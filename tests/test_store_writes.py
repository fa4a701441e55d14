"""Buffered writes in the shared writable store: who sees them, and when they
reach disk (flush, close, unlock, `with`, getdminfo, a read-only open, the
interpreter's exit).  What is on disk is checked from a second process, which
has no store of its own."""
import os
import subprocess
import sys
import textwrap

import pytest

import quorvel

tables = quorvel.tables
table = tables.table


@pytest.fixture
def made(tmp_path):
    path = tmp_path / "t.tab"
    desc = tables.maketabdesc([tables.makescacoldesc("A", 0)])
    table(str(path), desc, nrow=10).flush()
    return path


def run_python(body, path):
    """Runs `body` in a fresh interpreter with `path` bound; its result."""
    script = "import sys, quorvel\ntable = quorvel.tables.table\npath = sys.argv[1]\n"
    script += textwrap.dedent(body)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.run([sys.executable, "-c", script, str(path)], env=env, text=True,
                          capture_output=True, timeout=60)


def on_disk(path, row=3):
    """Cell A[row] as another process reads it from the files."""
    # Without a lock: a dirty store holds the write lock until it flushes.
    done = run_python(f"print(table(path, readonly=True, lockoptions='nolock').getcell('A', {row}))",
                      path)
    assert done.returncode == 0, done.stderr
    return int(done.stdout)


def test_writable_handles_share_buffered_writes(made):
    first, second = table(str(made)), table(str(made))
    first.putcell("A", 3, 42)
    assert second.getcell("A", 3) == 42
    assert on_disk(made) == 0  # nothing flushed yet


def test_read_only_open_flushes_the_store_first(made):
    t = table(str(made))
    t.putcell("A", 3, 42)
    assert table(str(made), readonly=True).getcell("A", 3) == 42
    assert on_disk(made) == 42


def test_dropped_store_keeps_its_writes(made):
    t = table(str(made))
    t.putcell("A", 3, 42)
    del t
    assert table(str(made)).getcell("A", 3) == 42


@pytest.mark.parametrize("finish", [
    lambda t: t.flush(),
    lambda t: t.close(),
    lambda t: t.unlock(),
    lambda t: t.getdminfo(),
    lambda t: t.__exit__(None, None, None),
])
def test_writes_reach_disk(made, finish):
    t = table(str(made))
    t.putcell("A", 3, 42)
    finish(t)
    assert on_disk(made) == 42
    assert t.getcell("A", 3) == 42  # the handle goes on working


def test_with_block_flushes_when_the_block_raises(made):
    with pytest.raises(ValueError):
        with table(str(made)) as t:
            t.putcell("A", 3, 42)
            raise ValueError("stop")
    assert on_disk(made) == 42


def test_writes_then_unlock_then_reads(made):
    t = table(str(made))
    t.lock()
    t.putcell("A", 3, 42)
    t.unlock()
    assert not t.haslock()
    assert t.getcell("A", 3) == 42
    t.putcell("A", 4, 43)
    t.flush()
    assert (on_disk(made, 3), on_disk(made, 4)) == (42, 43)


def test_buffered_writes_are_written_at_exit(made):
    done = run_python("""
        t = table(path)
        t.putcell("A", 3, 42)
    """, made)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert on_disk(made) == 42


def test_a_failed_flush_at_exit_is_reported(made):
    done = run_python("""
        import os, shutil
        t = table(path)
        t.putcell("A", 3, 42)
        shutil.rmtree(path)
        open(path, "w").close()  # the directory is now a plain file
    """, made)
    assert done.returncode == 0
    assert done.stderr.startswith(
        f"quorvel: buffered changes of {made} could not be written at exit: ")


def recreate_elsewhere(path, nrow):
    """Another process writes the table's files anew, in place, with `nrow`
    rows: it adds rows and removes one, which rewrites every file.  (A table
    made anew over it would be another directory, which the stores of this
    process no longer take for theirs.)"""
    done = run_python(f"""
        t = table(path, readonly=False)
        t.addrows({nrow} + 1 - t.nrows())
        t.removerows([0])
        t.flush()
    """, path)
    assert done.returncode == 0, done.stderr


def test_clean_store_reloaded_when_another_process_added_rows(made):
    t = table(str(made))
    recreate_elsewhere(made, 25)
    again = table(str(made))
    assert again.nrows() == 25 == t.nrows()  # the one store, reloaded
    again.putcell("A", 24, 7)
    again.flush()
    assert on_disk(made, 24) == 7


def test_dirty_store_never_reloaded(made):
    # In the user mode a change takes no lock, so another process can
    # rewrite the table under a dirty store.
    t = table(str(made), tables.maketabdesc([tables.makescacoldesc("A", 0)]), nrow=10,
              lockoptions="user")
    t.putcell("A", 3, 42)
    recreate_elsewhere(made, 25)
    again = table(str(made))
    assert again.getcell("A", 3) == 42  # the buffered write survived
    assert again.nrows() == 10
    # The writer refuses to cut off the other process's rows: that process
    # wrote the table anew since this writer read it.
    with pytest.raises(RuntimeError, match="^storage error: .*: another writer changed the table since "
                                           "this handle read it; the changes buffered here are kept, "
                                           "not written"):
        again.flush()
    assert again.getcell("A", 3) == 42  # still buffered after the refusal
    # A new table in the directory takes the registry's place, so the refused
    # store is not tried again at exit.
    table(str(made), tables.maketabdesc([tables.makescacoldesc("A", 0)]), nrow=1)


def test_unlock_reads_the_table_as_written(made):
    t = table(str(made))
    t.addrows(5)
    t.putcell("A", 12, 9)
    t.unlock()
    assert t.nrows() == 15
    assert t.getcell("A", 12) == 9
    assert list(t.getcol("A")[10:]) == [0, 0, 9, 0, 0]
    t.removerows([0])
    t.unlock()
    assert t.nrows() == 14
    assert t.getcell("A", 11) == 9
    assert on_disk(made, 11) == 9


def test_dropped_handles_of_clean_stores_leave_no_descriptors(tmp_path):
    """A process that opens, writes, flushes and drops many tables keeps no
    descriptor per table once its handles are gone."""
    def count():
        return len(os.listdir("/proc/self/fd"))
    before = count()
    for i in range(40):
        t = tables.table(str(tmp_path / f"t{i}"), tables.maketabdesc([tables.makescacoldesc("A", 0)]), nrow=3)
        t.putcell("A", 1, i)
        t.flush()
        del t
        assert tables.table(str(tmp_path / f"t{i}")).getcell("A", 1) == i
    assert count() - before < 8
