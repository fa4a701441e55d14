"""A table made over another replaces it whole, all or nothing.

Every way of making a table at a path (the table factory, default_ms and
default_ms_subtable, TaQL's CREATE TABLE and SELECT INTO, tablefromascii, a new
image and an image's saveas) made over every kind of table (a plain table with
a subtable, a MeasurementSet, an image) leaves exactly what a fresh creation at
a new path leaves: the same files and folders, the same table.info, nothing of
the old table and nothing beside it.  An image is made only over an image, and
a copy never over anything: those refuse and leave the old table untouched.
A process killed while it makes the new table leaves the old one whole, or the
new one whole.
"""
import hashlib
import os
import random
import signal
import stat
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
images = quorvel.images


def tree(path):
    """Every file and folder below `path`, relative, with the files' bytes
    for table.info (the rest differ by content between two creations)."""
    out = {}
    for root, dirs, files in os.walk(path):
        rel = os.path.relpath(root, path)
        for d in dirs:
            out[os.path.normpath(os.path.join(rel, d)) + "/"] = None
        for f in files:
            p = os.path.join(root, f)
            out[os.path.normpath(os.path.join(rel, f))] = open(p, "rb").read() if f == "table.info" else None
    return out


def contents(path):
    """Every file below `path` with a hash of its bytes."""
    out = {}
    for root, _, files in os.walk(path):
        for f in files:
            p = os.path.join(root, f)
            out[os.path.relpath(p, path)] = hashlib.sha256(open(p, "rb").read()).hexdigest()
    return out


def source_table(base):
    src = os.path.join(base, "source")
    if not os.path.exists(src):
        t = tables.table(src, tables.maketabdesc([tables.makescacoldesc("x", 0)]), nrow=3)
        t.putcol("x", np.array([4, 5, 6], dtype=np.int32))
        t.close()
    return src


def source_image(base):
    src = os.path.join(base, "source.im")
    if not os.path.exists(src):
        images.image(src, shape=[3, 3])
    return src


def ascii_file(base):
    p = os.path.join(base, "rows.txt")
    with open(p, "w") as f:
        f.write("a b\nI D\n1 2.5\n3 4.5\n")
    return p


# Each way in: makes a table of its kind at `path` (siblings in `base` serve
# as sources).
MAKERS = {
    "table": lambda path, base: tables.table(
        path, tables.maketabdesc([tables.makescacoldesc("x", 0), tables.makearrcoldesc("y", 0.0, shape=[2])]),
        nrow=2).close(),
    "default_ms": lambda path, base: tables.default_ms(path).close(),
    "default_ms_subtable": lambda path, base: tables.default_ms_subtable("ANTENNA", path).close(),
    "taql_create": lambda path, base: tables.taql("CREATE TABLE '%s' [a int, b double] LIMIT 2" % path),
    "select_into": lambda path, base: tables.taql("SELECT x INTO '%s' FROM $1" % path,
                                                  [tables.table(source_table(base))]),
    "tablefromascii": lambda path, base: tables.tablefromascii(path, ascii_file(base)).close(),
    "image": lambda path, base: images.image(path, shape=[4, 4]),
    "image_saveas": lambda path, base: images.image(source_image(base)).saveas(path),
}
IMAGE_MAKERS = {"image", "image_saveas"}


def old_plain(path):
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("old", 0.0)]), nrow=5)
    sub = tables.table(os.path.join(path, "SUB"), tables.maketabdesc([tables.makescacoldesc("s", 0)]), nrow=1)
    sub.close()
    t.putkeyword("SUB", "Table: " + os.path.join(path, "SUB"))
    t.close()


OLD = {
    "plain": old_plain,
    "ms": lambda path: tables.default_ms(path).close(),
    "image": lambda path: images.image(path, shape=[5, 5]),
}


@pytest.fixture(scope="module")
def fresh(tmp_path_factory):
    """What each way in leaves at a new path."""
    base = str(tmp_path_factory.mktemp("fresh"))
    out = {}
    for name, make in MAKERS.items():
        path = os.path.join(base, name)
        make(path, base)
        out[name] = tree(path)
    return out


@pytest.mark.parametrize("maker", sorted(MAKERS))
@pytest.mark.parametrize("old", sorted(OLD))
def test_a_table_made_over_another_keeps_nothing_of_it(tmp_path, fresh, old, maker):
    base = str(tmp_path)
    path = os.path.join(base, "t")
    OLD[old](path)
    before = contents(path)
    siblings = set(os.listdir(base))
    if maker in IMAGE_MAKERS and old != "image":
        # An image replaces an image only; a table of another kind is the
        # user's and stays as it was.
        with pytest.raises(RuntimeError, match="cannot replace existing image"):
            MAKERS[maker](path, base)
        assert contents(path) == before
        return
    MAKERS[maker](path, base)
    assert tree(path) == fresh[maker]
    # Nothing of the old table is left beside the new one either.
    assert {n for n in os.listdir(base) if n.startswith(".")} == set()
    assert set(os.listdir(base)) - siblings <= {"source", "source.im", "rows.txt"}
    if maker in IMAGE_MAKERS:
        assert images.image(path).shape() == ((4, 4) if maker == "image" else (3, 3))
    else:
        t = tables.table(path)
        assert "old" not in t.colnames() and "SUB" not in t.getkeywords()


@pytest.mark.parametrize("old", sorted(OLD))
def test_the_factory_over_a_table_registers_the_new_one(tmp_path, old):
    # A handle made over a table reads and writes the new table, and a table
    # opened through the old store's path before sees the new one on its next
    # open.
    path = str(tmp_path / "t")
    OLD[old](path)
    desc = tables.maketabdesc([tables.makescacoldesc("x", 0)])
    t = tables.table(path, desc, nrow=3)
    t.putcol("x", np.array([1, 2, 3], dtype=np.int32))
    t.flush()
    assert list(tables.table(path).getcol("x")) == [1, 2, 3]
    assert open(os.path.join(path, "table.info"), "rb").read() == b"Type = \nSubType = \n\n"
    t.close()


@pytest.mark.parametrize("target", ["file", "directory"])
@pytest.mark.parametrize("maker", sorted(MAKERS))
def test_what_is_no_table_is_never_made_a_table(tmp_path, maker, target):
    base = str(tmp_path)
    path = os.path.join(base, "t")
    if target == "file":
        with open(path, "w") as f:
            f.write("user data")
    else:
        os.mkdir(path)
        with open(os.path.join(path, "notes.txt"), "w") as f:
            f.write("user data")
    def at_path(found):
        return {k: v for k, v in found.items() if k == "t" or k.startswith("t" + os.sep)}

    before = at_path(contents(base))
    # (The MeasurementSet functions raise ValueError for what their core refuses.)
    with pytest.raises((RuntimeError, ValueError)):
        MAKERS[maker](path, base)
    assert at_path(contents(base)) == before


@pytest.mark.parametrize("copy", ["tablecopy", "method"])
@pytest.mark.parametrize("old", sorted(OLD))
def test_a_copy_is_never_made_over_a_table(tmp_path, old, copy):
    base = str(tmp_path)
    path = os.path.join(base, "t")
    OLD[old](path)
    before = contents(path)
    src = source_table(base)
    with pytest.raises(RuntimeError, match="already exists"):
        if copy == "tablecopy":
            tables.tablecopy(src, path)
        else:
            tables.table(src).copy(path)
    assert contents(path) == before


def test_a_subtable_made_before_its_parent_is_kept(tmp_path):
    # A directory holding only a subtable is no table yet: the parent is made
    # in it, beside the subtable, which stays.
    path = str(tmp_path / "t")
    tables.table(os.path.join(path, "SUB"), tables.maketabdesc([tables.makescacoldesc("s", 0)]), nrow=2).close()
    sub = contents(os.path.join(path, "SUB"))
    tables.table(path, tables.maketabdesc([tables.makescacoldesc("x", 0)]), nrow=1).close()
    assert contents(os.path.join(path, "SUB")) == sub
    assert tables.table(path).nrows() == 1


# The child of the kill test: makes a MeasurementSet over the image at its path
# again and again, until it is killed.
KILLED = textwrap.dedent("""
    import sys
    import quorvel
    path = sys.argv[1]
    print("ready", flush=True)
    while True:
        quorvel.tables.default_ms(path).close()
""")


def test_a_creation_killed_part_way_leaves_the_old_table_or_the_new_one_whole(tmp_path):
    base = str(tmp_path)
    path = os.path.join(base, "t")
    ms = os.path.join(base, "fresh.ms")
    tables.default_ms(ms).close()
    new_tree = tree(ms)
    rng = random.Random(80)
    seen = set()
    for attempt in range(12):
        if os.path.exists(path):
            tables.tabledelete(path)
        images.image(path, shape=[4, 4])
        old_tree, old_contents = tree(path), contents(path)
        child = subprocess.Popen([sys.executable, "-c", KILLED, path], stdout=subprocess.PIPE, text=True,
                                 env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
        try:
            assert child.stdout.readline().strip() == "ready"
            time.sleep(rng.uniform(0.0, 0.15))  # about one creation: most kills land inside the first
        finally:
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=30)
        now = tree(path)
        if now == old_tree:
            assert contents(path) == old_contents
            seen.add("old")
        else:
            assert now == new_tree
            assert len(tables.table(path).colnames()) == len(tables.table(ms).colnames())
            seen.add("new")
    assert seen


@pytest.mark.parametrize("mode", [0o700, 0o750, 0o755])
def test_a_table_made_in_an_empty_directory_keeps_its_permissions(tmp_path, mode):
    # The table is built aside and renamed over the empty directory: the
    # directory the user made (a private one, say) keeps its permissions.
    path = tmp_path / "t"
    path.mkdir()
    os.chmod(path, mode)
    desc = tables.maketabdesc([tables.makescacoldesc("A", 0.0)])
    tables.table(str(path), desc, nrow=3).close()
    assert stat.S_IMODE(os.lstat(path).st_mode) == mode
    assert tables.table(str(path)).nrows() == 3
