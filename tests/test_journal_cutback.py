"""After a flush commits, its journal keeps none of the bytes the flush
overwrote and is cut back to a small head of zeros; copies of a table leave
the journal out, and a table whose flush did not finish is rolled back
before it is copied (or, where that cannot be done and the flush had
changed files, not copied at all)."""
import os
import subprocess
import sys

import numpy as np
import pytest

import quorvel
from test_flush_kill import LOCK_HOLDER, hot, journal_bytes, make

tables = quorvel.tables
KEPT_AT_MOST = 1 << 20
ROWS = 3_000_000  # a Double column of 24 MB


def occurs(haystack, values):
    """Whether any of the float64 `values` occurs, as its 8 bytes, at any
    offset of `haystack`."""
    data = np.frombuffer(haystack, np.uint8)
    if data.size < 8:
        return False
    windows = np.ascontiguousarray(np.lib.stride_tricks.sliding_window_view(data, 8))
    return bool(np.isin(windows.view("<u8").ravel(), values.view("<u8")).any())


@pytest.fixture(scope="module")
def big(tmp_path_factory):
    """A table with one 24 MB Double column of values unlike any other bytes."""
    path = tmp_path_factory.mktemp("big") / "t.tab"
    old = np.random.default_rng(49).standard_normal(ROWS) + 1000.0
    t = tables.table(str(path), tables.maketabdesc([tables.makescacoldesc("D", 0.0)]), nrow=ROWS)
    t.putcol("D", old)
    t.close()
    return path, old


def patch_block(t, old):
    start, n = ROWS // 3, ROWS * 3 // 10  # 30% of the column, 7.2 MB
    t.putcol("D", old[start:start + n] + 1.0, startrow=start, nrow=n)
    return np.arange(start, start + n)


def patch_cells(t, old):
    rows = np.arange(5, ROWS, ROWS // 7)
    for r in rows.tolist():
        t.putcell("D", r, old[r] + 1.0)
    return rows


def append(t, old):
    t.addrows(1000)
    t.putcell("D", 17, old[17] + 1.0)  # an old row patched beside the growth
    return np.array([17])


@pytest.mark.parametrize("change", [patch_block, patch_cells, append])
def test_committed_journal_is_small_and_holds_no_old_cells(big, tmp_path, change):
    src, old = big
    path = tmp_path / "t.tab"
    tables.tablecopy(str(src), str(path))
    t = tables.table(str(path), readonly=False)
    rows = change(t, old)
    t.flush()
    journal = (path / "table.journal").read_bytes()
    size = len(journal)
    print(f"{change.__name__}: journal of {size} bytes after the flush")
    assert size <= KEPT_AT_MOST
    assert not occurs(journal, old[rows])
    assert journal == bytes(size)  # nothing but zeros
    # A flush of the same kind again reuses the head and cuts it back again.
    t.putcell("D", int(rows[0]), old[rows[0]] + 2.0)
    t.flush()
    assert len((path / "table.journal").read_bytes()) <= KEPT_AT_MOST
    t.close()
    expect = old.copy()
    expect[rows] += 1.0
    expect[rows[0]] += 1.0
    got = tables.table(str(path), readonly=True).getcol("D")
    assert np.array_equal(got[:ROWS], expect)


@pytest.mark.parametrize("stale", [100 << 10, 3 << 20])
def test_stale_entries_behind_a_cleared_head_are_cut_too(tmp_path, stale):
    """A journal that a writer left with entries behind its cleared head (it
    stopped between its commit and its cut-back, or it never cut) is zeroed
    and cut back by the next commit that uses it."""
    path = tmp_path / "t.tab"
    make(path)
    (path / "table.journal").write_bytes(bytes(8) + os.urandom(stale))
    t = tables.table(str(path), readonly=False)
    t.putcell("A", 5, -5.0)
    t.flush()
    t.close()
    journal = (path / "table.journal").read_bytes()
    assert len(journal) <= min(8 + stale, KEPT_AT_MOST)
    assert journal == bytes(len(journal))
    assert tables.table(str(path), readonly=True).getcell("A", 5) == -5.0


def copy_with(how, source, target):
    if how == "tablecopy":
        tables.tablecopy(str(source), str(target))
    elif how == "tablecopy deep":
        tables.tablecopy(str(source), str(target), deep=True)
    else:
        t = tables.table(str(source), readonly=True)
        t.copy(str(target), deep=how == "method deep")
        t.close()


HOWS = ["tablecopy", "tablecopy deep", "method", "method deep"]


@pytest.mark.parametrize("how", HOWS)
def test_copies_leave_the_journal_out(tmp_path, how):
    path = tmp_path / "t.tab"
    make(path)
    with tables.table(str(path), readonly=False) as t:
        t.putcell("A", 3, -3.0)
    assert (path / "table.journal").exists()
    # A file the journal keeps under a link while a flush runs.
    (path / "table.journal.keep0").write_bytes(b"old table.dat")
    target = tmp_path / "copy.tab"
    copy_with(how, path, target)
    assert not [n for n in os.listdir(target) if n.startswith("table.journal")]
    assert np.array_equal(tables.table(str(target), readonly=True).getcol("A"),
                          tables.table(str(path), readonly=True).getcol("A"))
    # The copy flushes with a journal of its own.
    with tables.table(str(target), readonly=False) as t:
        t.putcell("A", 4, -4.0)
    assert tables.table(str(target), readonly=True).getcell("A", 4) == -4.0


def half_written(path):
    """The state a flush killed after overwriting 8 bytes of table.f0
    leaves: the journal holding the old bytes, the file the new ones.
    Returns the old bytes."""
    data = (path / "table.f0").read_bytes()
    old = bytes(b ^ 0xFF for b in data[4096:4104])
    (path / "table.journal").write_bytes(journal_bytes(path, b"table.f0", 4096, old))
    return old


@pytest.mark.parametrize("inside", [False, True])
@pytest.mark.parametrize("how", HOWS)
def test_copy_rolls_back_a_flush_that_did_not_finish(tmp_path, how, inside):
    """The table copied, or a subtable inside its directory, holds the
    journal of a flush that was killed: it is rolled back before the copy."""
    top = tmp_path / "t.tab"
    make(top)
    path = top / "SUB" if inside else top
    if inside:
        make(path)
    old = half_written(path)
    target = tmp_path / "copy.tab"
    copy_with(how, top, target)
    copied = target / "SUB" if inside else target
    assert not (path / "table.journal").exists()
    assert (path / "table.f0").read_bytes()[4096:4104] == old
    assert (copied / "table.f0").read_bytes()[4096:4104] == old
    assert not (copied / "table.journal").exists()


@pytest.mark.parametrize("changed", [False, True])
def test_copy_of_a_half_written_table_that_cannot_be_rolled_back(tmp_path, changed):
    """Another process keeps the read lock: the journal stays.  A copy is made
    when the interrupted flush had changed nothing yet, and refused, with
    nothing created, when it had."""
    path = tmp_path / "t.tab"
    make(path)
    if changed:
        half_written(path)
    else:
        data = (path / "table.f0").read_bytes()
        (path / "table.journal").write_bytes(journal_bytes(path, b"table.f0", 4096, data[4096:4104]))
    target = tmp_path / "copy.tab"
    holder = subprocess.Popen([sys.executable, "-c", LOCK_HOLDER, str(path)], text=True,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        assert holder.stdout.readline().strip() == "held"
        if changed:
            with pytest.raises(RuntimeError) as raised:
                tables.tablecopy(str(path), str(target))
            assert str(raised.value) == (
                f"cannot copy {path}: a flush that did not finish left the table half written, "
                "and it cannot be rolled back here (no write access, or another process holds "
                "the table's lock)")
            assert not target.exists()
        else:
            tables.tablecopy(str(path), str(target))
            assert not (target / "table.journal").exists()
            assert (target / "table.f0").read_bytes() == (path / "table.f0").read_bytes()
        assert hot(path)
    finally:
        holder.communicate("done\n", timeout=30)
