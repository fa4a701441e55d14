"""The bytes this system writes stay the same across refactorings: a fixed set
of tables of every storage manager, built by creation, patches, growth, a full
rewrite and column edits, hashed file by file against a list recorded once
(tests/data/written_bytes.json).  A change of an on-disk format shows here
first.  After a deliberate format change, record the list again with
QV_RECORD_WRITTEN_BYTES=1 and say why in the commit.
"""
import hashlib
import json
import os
import pathlib

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
RECORD = pathlib.Path(__file__).parent / "data" / "written_bytes.json"
NROW = 40


def desc():
    return tables.maketabdesc([
        tables.makescacoldesc("TIME", 0.0),
        tables.makescacoldesc("FLAG_ROW", False),
        tables.makescacoldesc("NAME", ""),
        tables.makescacoldesc("I64", np.int64(0), valuetype="int64"),
        tables.makescacoldesc("ANTENNA1", 0, datamanagertype="IncrementalStMan",
                              datamanagergroup="ISMData"),
        tables.makescacoldesc("SCAN", 0.0, datamanagertype="IncrementalStMan",
                              datamanagergroup="ISMData"),
        tables.makearrcoldesc("UVW", 0.0, shape=[3]),
        tables.makearrcoldesc("VAR", 0, ndim=1),
        tables.makearrcoldesc("NAMES", "", ndim=1),
        tables.makearrcoldesc("DATA", 0j, shape=[8, 4], datamanagertype="TiledShapeStMan",
                              datamanagergroup="TiledData"),
        tables.makearrcoldesc("FLAG", False, shape=[8, 4], datamanagertype="TiledShapeStMan",
                              datamanagergroup="TiledFlag"),
        tables.makearrcoldesc("WEIGHT", 0.0, shape=[4], datamanagertype="TiledColumnStMan",
                              datamanagergroup="TiledWeight"),
    ])


def values(rows, seed):
    rng = np.random.default_rng(seed)
    n = len(rows)
    return {
        "TIME": rng.normal(size=n),
        "FLAG_ROW": rng.random(n) < 0.5,
        "NAME": [f"src{r}" * (r % 4) for r in rows],
        "I64": np.array([r * 10**12 for r in rows], np.int64),
        "ANTENNA1": np.array([r // 7 for r in rows], np.int32),
        "SCAN": np.array([float(r // 11) for r in rows]),
        "UVW": rng.normal(size=(n, 3)),
        "DATA": rng.normal(size=(n, 8, 4)) + 1j * rng.normal(size=(n, 8, 4)),
        "FLAG": rng.random((n, 8, 4)) < 0.3,
        "WEIGHT": rng.random((n, 4)),
    }


def put(t, start, vals):
    for name, value in vals.items():
        t.putcol(name, value, startrow=start)
    n = len(vals["TIME"])
    for i in range(n):
        t.putcell("VAR", start + i, np.arange((start + i) % 5, dtype=np.int32))
        t.putcell("NAMES", start + i, {"shape": [2], "array": [f"a{start + i}", "b"]})


def hashes(path):
    out = {}
    for f in sorted(pathlib.Path(path).iterdir()):
        # table.lock holds process ids and counters of whoever wrote last.
        if not f.is_file() or f.name == "table.lock":
            continue
        if f.name == "table.journal":
            # A cleared journal is a head of zeros as long as the flushes
            # before it needed: only whether it is cleared is fixed.
            out[f.name] = "hot" if f.read_bytes()[:4] == b"QVJ1" else "cleared"
            continue
        out[f.name] = hashlib.sha256(f.read_bytes()).hexdigest()
    return out


def build(path):
    """Every step's hashes, in order."""
    steps = {}
    with tables.table(path, desc(), nrow=NROW, _dminfo=tables.makedminfo(desc())) as t:
        put(t, 0, values(range(NROW), 1))
        t.putkeyword("OBSERVER", "someone")
        t.putcolkeyword("TIME", "UNIT", "s")
    steps["create"] = hashes(path)

    with tables.table(path, readonly=False) as t:
        t.putcell("TIME", 3, 99.5)
        t.putcell("NAME", 5, "a much longer name than before")
        t.putcell("ANTENNA1", 20, 77)
        t.putcol("DATA", np.full((1, 8, 4), 1 + 2j), startrow=7, nrow=1)
        t.putcol("FLAG", np.ones((1, 8, 4), bool), startrow=9, nrow=1)
        t.putcol("WEIGHT", np.full((1, 4), 0.25), startrow=11, nrow=1)
        t.putcell("VAR", 2, np.arange(9, dtype=np.int32))
    steps["patch"] = hashes(path)

    with tables.table(path, readonly=False) as t:
        t.addrows(15)
        put(t, NROW, values(range(NROW, NROW + 15), 2))
    steps["grow"] = hashes(path)

    with tables.table(path, readonly=False) as t:
        t.removerows([0, 13, 41])
    steps["rewrite"] = hashes(path)

    with tables.table(path, readonly=False) as t:
        t.addcols(tables.makescacoldesc("EXTRA", 1.5))
        t.putcol("EXTRA", np.linspace(0, 1, t.nrows()))
        t.removecols(["SCAN"])
    steps["columns"] = hashes(path)
    return steps


def test_written_bytes_do_not_change(tmp_path):
    got = build(str(tmp_path / "t"))
    if os.environ.get("QV_RECORD_WRITTEN_BYTES") == "1":
        RECORD.write_text(json.dumps(got, indent=1) + "\n")
    want = json.loads(RECORD.read_text())
    assert list(got) == list(want)
    for step in want:
        assert got[step] == want[step], f"bytes written by step {step!r} changed"


def test_written_bytes_do_not_depend_on_the_path(tmp_path):
    assert build(str(tmp_path / "a")) == build(str(tmp_path / "deeper" / "b.ms"))
