"""Files written in a table directory are never written through a symbolic
link planted in their place (issue 39), and a refused creation leaves the
path as it found it."""
import os

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
table = tables.table

LINK = "is a symbolic link, which no table file is written through"


def desc():
    return tables.maketabdesc([
        tables.makescacoldesc("A", 0),
        tables.makescacoldesc("D", 0.0, datamanagertype="IncrementalStMan", datamanagergroup="I"),
    ])


@pytest.fixture
def made(tmp_path):
    """A table whose flushes so far left every file behind: one patch flush
    made its journal too."""
    path = tmp_path / "t.tab"
    t = table(str(path), desc(), nrow=50)
    t.putcol("A", np.arange(50))
    t.flush()
    t.putcell("A", 3, 9)
    t.flush()
    t.close()
    assert (path / "table.journal").exists()
    return path


def plant_link(path, name, tmp_path):
    """Replaces `name` by a link to an outside copy of its bytes; returns
    the copy's path and bytes."""
    victim = path / name
    outside = tmp_path / f"outside-{name}"
    outside.write_bytes(victim.read_bytes())
    victim.unlink()
    victim.symlink_to(outside)
    return outside, outside.read_bytes()


def change_and_flush(path, grow):
    t = table(str(path))
    if grow:
        t.addrows(40)  # growth patches table.dat's row count in place
    t.putcell("A", 4, 11)
    t.putcell("D", 4, 11.0)
    t.flush()


@pytest.mark.parametrize("name, grow", [
    ("table.lock", False),    # written by writers
    ("table.f0", False),      # StandardStMan data, patched in place
    ("table.f1", False),      # IncrementalStMan data, updated in place
    ("table.journal", False),  # the journal kept from flush to flush
    ("table.dat", True),      # its row count patched by growth
])
def test_no_write_through_a_planted_link(made, tmp_path, name, grow):
    outside, before = plant_link(made, name, tmp_path)
    with pytest.raises(RuntimeError) as raised:
        change_and_flush(made, grow)
    assert f"{made / name}: {LINK}" in str(raised.value)
    assert outside.read_bytes() == before
    assert os.path.islink(made / name)
    if name == "table.lock":
        return  # no open got as far as a store
    # The refused flush kept its changes: with the file back in place they
    # are written.
    (made / name).unlink()
    os.replace(outside, made / name)
    table(str(made)).flush()
    r = table(str(made), readonly=True)
    assert (r.getcell("A", 4), r.getcell("D", 4), r.nrows()) == (11, 11.0, 90 if grow else 50)


@pytest.mark.parametrize("lockoptions", ["default", "user", "permanent", "permanentwait"])
def test_a_linked_lock_file_is_read_never_written(made, tmp_path, lockoptions):
    outside, before = plant_link(made, "table.lock", tmp_path)
    # A reader takes its read lock and writes nothing.
    r = table(str(made), readonly=True, lockoptions=lockoptions)
    assert r.getcell("A", 3) == 9
    r.lock(write=False)
    r.unlock()
    del r
    # A writer would write its record there: refused, naming the link.
    with pytest.raises(RuntimeError) as raised:
        table(str(made), lockoptions=lockoptions)
    assert str(raised.value) == f"{made / 'table.lock'}: {LINK}"
    assert outside.read_bytes() == before


def test_a_linked_table_directory_is_still_followed(made, tmp_path):
    # Only links inside the directory are refused; the path to it may hold one.
    alias = tmp_path / "alias.tab"
    alias.symlink_to(made)
    t = table(str(alias))
    t.putcell("A", 5, 12)
    t.flush()
    assert table(str(made), readonly=True).getcell("A", 5) == 12


def test_two_spellings_of_one_directory_share_one_store(made, tmp_path):
    # Writers of one directory see each other's buffered cells whichever path
    # they came by, and one flush writes them all.
    alias = tmp_path / "alias.tab"
    alias.symlink_to(made)
    direct = table(str(made))
    linked = table(str(alias))
    direct.putcell("A", 5, 12)
    assert linked.getcell("A", 5) == 12
    linked.putcell("A", 6, 13)
    direct.flush()
    reread = table(str(made), readonly=True)
    assert [reread.getcell("A", 5), reread.getcell("A", 6)] == [12, 13]


def listing(path):
    return sorted((p.relative_to(path).as_posix(), p.is_dir()) for p in path.rglob("*"))


@pytest.mark.parametrize("where, why", [
    # A directory that holds something other than a table.
    ("mine", "{}: the directory is not empty and holds no table; no table is created in it"),
    # Directories the creation would make, then refused by its flush.
    ("new/deeper", "column T: data-manager type NoSuchStMan cannot be written to a new table; new tables are "
                   "written with StandardStMan, IncrementalStMan, TiledColumnStMan, TiledShapeStMan"),
])
def test_refused_creation_leaves_the_path_as_it_was(tmp_path, where, why):
    target = tmp_path / where
    column_desc = desc()
    if where == "mine":
        target.mkdir()
        (target / "notes.txt").write_text("keep")
    else:
        column_desc = tables.maketabdesc([tables.makearrcoldesc(
            "T", 0.0, shape=[2], datamanagertype="NoSuchStMan", datamanagergroup="T")])
    before = listing(tmp_path)
    with pytest.raises(RuntimeError) as raised:
        table(str(target), column_desc, nrow=2)
    assert str(raised.value) == why.format(target)
    assert listing(tmp_path) == before
