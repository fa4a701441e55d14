"""Adding, dropping and renaming columns beside large cells hold none of the
cells, whatever the process did with the table before (opened it writable
and closed it, or keeps it open): the store a writable open leaves behind is
reloaded after a statement without copying the table into memory.  A rename
writes what names the column (table.dat) and leaves every data file as it
was, byte for byte, and a rename killed at any moment leaves the old or the
new table.  The edits run in child processes under an address-space limit
(RLIMIT_AS) smaller than what the old path held, and the tables are read
back against NumPy; a random sequence of statements and handle edits is
checked against a Python model of the columns."""
import glob
import hashlib
import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from memory_child import CHILD_PRELUDE
from quorvel import tables

ELEMS = 4_000_000  # doubles in a large cell: 32 MB
MB = 2**20
ROOM = 128 * MB  # address space beyond what the child maps before the edit

CHILD = CHILD_PRELUDE + textwrap.dedent(r"""
    path, op, prior, room = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    held = None
    if prior in ("closed", "open"):
        held = tables.table(path, readonly=False)
        held.nrows()
        if prior == "closed":
            held.close()
    if room:
        limit_room(room)
    before = status("VmRSS:")
    if op == "alter add":
        tables.taql(f"ALTER TABLE {path} ADD COLUMN k2 int")
    elif op == "alter drop":
        tables.taql(f"ALTER TABLE {path} DROP COLUMN k")
    elif op == "alter rename":
        tables.taql(f"ALTER TABLE {path} RENAME COLUMN b TO renamed")
    elif op == "addcols":
        t = held if prior == "open" else tables.table(path, readonly=False)
        t.addcols(tables.maketabdesc([tables.makescacoldesc("k2", 0)]))
        t.flush()
    elif op == "removecols":
        t = held if prior == "open" else tables.table(path, readonly=False)
        t.removecols(["k"])
        t.flush()
    growth = status("VmHWM:") - before
    # A handle kept open sees the edit.
    names = held.colnames() if prior == "open" else None
    print(json.dumps({"growth": growth, "names": names}))
""")


def make_table(path, manager):
    """Two large Double cells (the second random) beside a scalar column,
    made as users make them: CREATE TABLE (StandardStMan, its array file) or
    a tiled column of the table builder."""
    n = ELEMS
    cell = np.random.default_rng(len(manager)).standard_normal(n)
    if manager == "StandardStMan":
        tables.taql(f"CREATE TABLE {path} [k int, b double [NDIM=1, SHAPE=[{n}]]] LIMIT 2")
        t = tables.table(path, readonly=False)
    else:
        desc = tables.maketabdesc([tables.makescacoldesc("k", 0),
                                   tables.makearrcoldesc("b", 0.0, shape=[n], datamanagertype=manager,
                                                         datamanagergroup="tiled")])
        t = tables.table(path, desc)
        t.addrows(2)
    with t:
        t.putcol("k", np.array([7, -3], dtype=np.int32))
        t.putcell("b", 1, cell)
    return cell


def data_hashes(path):
    """Each data file's bytes (sha256) and inode."""
    out = {}
    for f in sorted(glob.glob(os.path.join(path, "table.f*"))):
        with open(f, "rb") as fh:
            out[os.path.basename(f)] = (hashlib.file_digest(fh, "sha256").hexdigest(), os.stat(f).st_ino)
    return out


def run_child(*args):
    done = subprocess.run([sys.executable, "-c", CHILD, *map(str, args)], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout)


OPS = ["alter add", "alter drop", "alter rename", "addcols", "removecols"]


@pytest.mark.parametrize("manager", ["StandardStMan", "TiledShapeStMan"])
@pytest.mark.parametrize("prior", ["closed", "open"])
@pytest.mark.parametrize("op", OPS)
def test_column_edit_after_a_writable_open_holds_no_cell(tmp_path, op, prior, manager):
    path = str(tmp_path / "t")
    cell = make_table(path, manager)
    hashes = data_hashes(path)
    # Two cells are 64 MB; the reload after the statement copied both into
    # memory before (and a rename rewrote the whole table): under this
    # limit it grew by more than 16 MB, or the edit was refused.
    got = run_child(path, op, prior, ROOM)
    assert got["growth"] < 16 * MB, got["growth"]
    want = {"alter add": ["k", "b", "k2"], "addcols": ["k", "b", "k2"], "alter drop": ["b"],
            "removecols": ["b"], "alter rename": ["k", "renamed"]}[op]
    assert got["names"] in (None, want)
    t = tables.table(path, readonly=True)
    assert t.colnames() == want
    b = "renamed" if op == "alter rename" else "b"
    if "k" in want:
        assert t.getcol("k").tolist() == [7, -3]
    if "k2" in want:
        assert t.getcol("k2").tolist() == [0, 0]
    assert np.array_equal(t.getcell(b, 1), cell) and not t.getcell(b, 0).any()
    if op == "alter rename":
        assert data_hashes(path) == hashes


def test_rename_in_one_statement_with_cells_and_keywords(tmp_path):
    # Renames that swap two names, a keyword set and the handle's buffered
    # cells: one flush, the data files patched where cells were written.
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("a", 0), tables.makescacoldesc("b", 0.0),
                               tables.makearrcoldesc("c", 0.0, shape=[3], datamanagertype="TiledShapeStMan",
                                                     datamanagergroup="tiled")])
    a, b = np.arange(5, dtype=np.int32), np.linspace(0, 1, 5)
    c = np.arange(15.0).reshape(5, 3)
    with tables.table(path, desc, nrow=5) as t:
        t.putcol("a", a)
        t.putcol("b", b)
        t.putcol("c", c)
    hashes = data_hashes(path)
    w = tables.table(path, readonly=False)
    tables.taql(f"ALTER TABLE {path} RENAME a TO x RENAME c TO a RENAME x TO c SET version = 2")
    assert data_hashes(path) == hashes
    # The open handle was reloaded: it sees the new names, and writes by them.
    assert w.colnames() == ["c", "b", "a"]
    np.testing.assert_array_equal(w.getcol("a"), c)
    w.putcell("c", 2, 40)
    w.flush()
    r = tables.table(path, readonly=True)
    assert r.colnames() == ["c", "b", "a"] and r.getkeyword("version") == 2
    a[2] = 40
    np.testing.assert_array_equal(r.getcol("c"), a)
    np.testing.assert_array_equal(r.getcol("b"), b)
    np.testing.assert_array_equal(r.getcol("a"), c)


TYPES = {"int": (np.int32, 0), "double": (np.float64, 0.0)}


def check_model(t, model):
    assert t.colnames() == [name for name, _ in model]
    for name, values in model:
        np.testing.assert_array_equal(t.getcol(name), values, err_msg=name)


@pytest.mark.parametrize("seed", range(4))
def test_random_column_edits_against_a_model(tmp_path, seed):
    """ALTER statements of one to three sub-commands (ADD, DROP, RENAME),
    addcols, removecols and cell writes through a writable handle kept open,
    in random order, against a list of (name, values) in column order."""
    rng = random.Random(seed)
    nrow = 6
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("c0", 0), tables.makescacoldesc("c1", 0.0)])
    w = tables.table(path, desc, nrow=nrow)
    model = [["c0", np.zeros(nrow, np.int32)], ["c1", np.zeros(nrow)]]
    w.flush()
    counter = iter(range(1000))
    used = {"c0", "c1"}

    def fresh():
        # A name used before and gone now (dropped, renamed away) names a
        # new column: it must not get the old one's cells.
        gone = sorted(used - {name for name, _ in model})
        name = rng.choice(gone) if gone and rng.random() < 0.4 else f"n{next(counter)}"
        used.add(name)
        return name

    for _ in range(60):
        kind = rng.choice(["alter", "alter", "put", "addcols", "removecols"])
        names = [name for name, _ in model]
        if kind == "put" and model:
            col = rng.randrange(len(model))
            row = rng.randrange(nrow)
            value = rng.randrange(-50, 50)
            w.putcell(model[col][0], row, value)
            model[col][1][row] = value
        elif kind == "addcols":
            name, typ = fresh(), rng.choice(list(TYPES))
            w.addcols(tables.maketabdesc([tables.makescacoldesc(name, TYPES[typ][1])]))
            model.append([name, np.zeros(nrow, TYPES[typ][0])])
        elif kind == "removecols" and len(model) > 1:
            name = rng.choice(names)
            w.removecols([name])
            model = [m for m in model if m[0] != name]
        elif kind == "alter":
            subs = []
            for _ in range(rng.randint(1, 3)):
                names = [name for name, _ in model]
                choice = rng.choice(["add", "drop", "rename", "rename"])
                if choice == "add" or len(model) < 2:
                    name, typ = fresh(), rng.choice(list(TYPES))
                    subs.append(f"ADD COLUMN {name} {typ}")
                    model.append([name, np.zeros(nrow, TYPES[typ][0])])
                elif choice == "drop":
                    name = rng.choice(names)
                    subs.append(f"DROP COLUMN {name}")
                    model = [m for m in model if m[0] != name]
                else:
                    old, new = rng.choice(names), fresh()
                    subs.append(f"RENAME COLUMN {old} TO {new}")
                    model[names.index(old)][0] = new
            # The handle's buffered cells are written before the statement.
            tables.taql(f"ALTER TABLE $1 {' '.join(subs)}", [w])
        check_model(w, model)
        if rng.random() < 0.3:
            w.flush()
            check_model(tables.table(path, readonly=True), model)
    w.flush()
    check_model(tables.table(path, readonly=True), model)


KILL_CHILD = textwrap.dedent(r"""
    import sys
    from quorvel import tables
    path = sys.argv[1]
    names = ("b", "renamed")
    k = names.index(tables.table(path, readonly=True).colnames()[1])
    print("ready", flush=True)
    while True:
        tables.taql(f"ALTER TABLE {path} RENAME COLUMN {names[k % 2]} TO {names[(k + 1) % 2]}")
        k += 1
""")
KILLS = 18  # children killed, each at a random moment of its renames


def test_rename_killed_at_any_moment_leaves_the_old_or_the_new_table(tmp_path):
    path = str(tmp_path / "t")
    cell = make_table(path, "StandardStMan")
    hashes = data_hashes(path)
    rng = random.Random(5)
    seen = set()
    for _ in range(KILLS):
        child = subprocess.Popen([sys.executable, "-c", KILL_CHILD, path], stdout=subprocess.PIPE, text=True)
        try:
            assert child.stdout.readline().strip() == "ready"
            time.sleep(rng.uniform(0, 0.15))
        finally:
            alive = child.poll() is None
            child.send_signal(signal.SIGKILL)
            child.wait(timeout=30)
            child.stdout.close()
        assert alive, "the renaming child stopped before it was killed"
        # A reader rolls back what the killed statement left half done.
        t = tables.table(path, readonly=True)
        names = t.colnames()
        assert names in (["k", "b"], ["k", "renamed"]), names
        seen.add(names[1])
        assert t.getcol("k").tolist() == [7, -3]
        assert np.array_equal(t.getcell(names[1], 1), cell) and not t.getcell(names[1], 0).any()
        del t
        assert data_hashes(path) == hashes
    assert seen == {"b", "renamed"}, seen
    # Writable again: a rename goes through.
    tables.taql(f"ALTER TABLE {path} RENAME COLUMN {names[1]} TO z")
    assert tables.table(path, readonly=True).colnames() == ["k", "z"]
