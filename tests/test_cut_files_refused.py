"""A data file cut short is never written over.

Each storage manager's data files are checked against the lengths their own
headers and indices give them before anything is written: the writable open,
and every flush (a patch of cells in place, a growth by appended rows, a
rewrite after removed rows) refuse a table one of whose files holds fewer
bytes, naming the file, and leave every file as it was.  A read-only read of
the cut cells fails as well; nothing reads or writes them as zeros.

The writers here open the table before its file is cut (so that the flush,
not the open, meets the cut file) and run in a child process bounded in
time: a file cut under a mapping of it must not take the test run down
should anything read past the cut.
"""
import hashlib
import json
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorvel

tables = quorvel.tables

ROWS = 3000


def make_table(path, kind):
    """A table whose one column `c` lies in the manager of `kind`; returns the
    name of the file that is cut."""
    if kind in ("TiledShapeStMan", "TiledColumnStMan"):
        col = tables.makearrcoldesc("c", 0.0, shape=[4], datamanagertype=kind)
        values = np.arange(ROWS * 4, dtype=np.float64).reshape(ROWS, 4) + 1
    elif kind == "StandardStMan-array":
        col = tables.makearrcoldesc("c", 0.0, ndim=1, datamanagertype="StandardStMan")
        values = None
    elif kind == "IncrementalStMan":
        col = tables.makescacoldesc("c", 0.0, datamanagertype="IncrementalStMan")
        values = np.arange(ROWS, dtype=np.float64) + 1
    else:
        col = tables.makescacoldesc("c", 0.0, datamanagertype="StandardStMan")
        values = np.arange(ROWS, dtype=np.float64) + 1
    t = tables.table(path, tables.maketabdesc([col]), nrow=ROWS)
    if values is None:
        for row in range(ROWS):
            t.putcell("c", row, np.full(1 + row % 5, row + 1.0))
    else:
        t.putcol("c", values)
    t.close()
    names = sorted(os.listdir(path))
    if kind.startswith("Tiled"):
        return max((n for n in names if "_TSM" in n), key=lambda n: os.path.getsize(os.path.join(path, n)))
    return "table.f0i" if kind == "StandardStMan-array" else "table.f0"


KINDS = ["StandardStMan", "StandardStMan-array", "IncrementalStMan", "TiledShapeStMan", "TiledColumnStMan"]


# The table's own files (table.dat and the data files) by content: one
# source for this process and the child's.
HASHES = textwrap.dedent("""
    def table_hashes(path):
        out = {}
        for name in sorted(os.listdir(path)):
            if name == "table.dat" or name.startswith("table.f"):
                with open(os.path.join(path, name), "rb") as f:
                    out[name] = hashlib.sha256(f.read()).hexdigest()
        return out
""")
exec(HASHES)


# The child: opens the table writable (op != "open"), cuts the file to 83 % of
# its length, prints the hashes of the table's files, then does `op` and
# prints the refusal (or "accepted").
CHILD = textwrap.dedent("""
    import hashlib, json, os, sys
    import numpy as np
    import quorvel
    tables = quorvel.tables
    path, cut, op = sys.argv[1:4]
""") + HASHES + textwrap.dedent("""
    t = tables.table(path, readonly=False) if op != "open" else None
    file = os.path.join(path, cut)
    os.truncate(file, os.path.getsize(file) * 83 // 100)
    print(json.dumps(table_hashes(path)), flush=True)
    try:
        if op == "open":
            tables.table(path, readonly=False)
        elif op == "growth":
            t.addrows(1)
            t.flush()
        elif op == "patch":
            value = np.full(4, 7.0) if "_TSM" in cut else (np.full(2, 7.0) if cut.endswith("i") else 7.0)
            t.putcell("c", 0, value)
            t.flush()
        elif op == "rewrite":
            t.removerows([0])
            t.flush()
        print("accepted")
    except RuntimeError as e:
        print("refused:" + str(e))
""")


def run_child(path, cut, op):
    done = subprocess.run([sys.executable, "-c", CHILD, str(path), cut, op], capture_output=True, text=True,
                          timeout=60, env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    return json.loads(lines[0]), lines[1]


@pytest.mark.parametrize("op", ["open", "growth", "patch", "rewrite"])
@pytest.mark.parametrize("kind", KINDS)
def test_writes_to_a_cut_file_are_refused_and_write_nothing(tmp_path, kind, op):
    path = tmp_path / "t"
    cut = make_table(str(path), kind)
    before, outcome = run_child(path, cut, op)
    assert outcome.startswith("refused:"), outcome
    # The refusal names the cut file, and nothing of the table changed.
    assert str(path / cut) in outcome, outcome
    assert table_hashes(path) == before


@pytest.mark.parametrize("kind", KINDS)
def test_a_read_of_a_cut_file_fails_instead_of_giving_zeros(tmp_path, kind):
    path = tmp_path / "t"
    cut = make_table(str(path), kind)
    file = path / cut
    os.truncate(file, os.path.getsize(file) * 83 // 100)
    with pytest.raises(RuntimeError):
        t = tables.table(str(path))
        t.getcol("c")


@pytest.mark.parametrize("kind", KINDS)
def test_an_intact_table_takes_every_write(tmp_path, kind):
    # The check refuses only what is cut: the same table whole takes a patch,
    # a growth and a rewrite, and reads back what was written.
    path = tmp_path / "t"
    make_table(str(path), kind)
    t = tables.table(str(path), readonly=False)
    first = t.getcell("c", 1)
    t.addrows(2)
    t.removerows([0])
    t.flush()
    t.close()
    t = tables.table(str(path))
    assert t.nrows() == ROWS + 1
    assert np.array_equal(np.asarray(t.getcell("c", 0)), np.asarray(first))


def test_a_damaged_tile_header_placing_tiles_past_the_file_is_refused(tmp_path):
    # Not the file but its header is wrong: a hypercube's tiles made longer
    # along the rows, so that its tiles end past the tile file's end, which a
    # flush must not fill with zeros.
    path = tmp_path / "t"
    cut = make_table(str(path), "TiledColumnStMan")
    size = os.path.getsize(path / cut)
    tile = tables.table(str(path)).getdminfo()["*1"]["SPEC"]["DEFAULTTILESHAPE"]
    header = (path / "table.f0").read_bytes()
    # The tile shape as stored: an IPosition, its length and axes as
    # big-endian i32, right after the cube shape.
    stored = struct.pack(">3i", len(tile), *tile)
    assert header.count(stored) == 1
    (path / "table.f0").write_bytes(header.replace(stored, struct.pack(">3i", len(tile), tile[0], tile[1] * 4)))
    with pytest.raises(RuntimeError) as info:
        tables.table(str(path), readonly=False)
    assert str(path / cut) in str(info.value)
    assert "holds %d" % size in str(info.value)
