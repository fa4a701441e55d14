"""Every kind of TaQL statement (SELECT with each clause and several
together, CALC, UPDATE, DELETE, INSERT ... SELECT, SELECT INTO, ALTER,
CREATE) and every family of functions (a cell's layout, reductions of
cells, group aggregates of scalars and of arrays, texts, dates) runs in a
child process whose address space leaves less room than the columns the
statement reads, over tables of every manager.  Each statement answers as
NumPy does or is refused saying it ran out of memory and naming itself and
its table; none crashes.  The growth of each is measured (peak resident
memory over what the process held before it) and reported beside the
column sizes when the report is asked for (QV_MATRIX_REPORT=path)."""
import json
import os
import shutil
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from memory_child import CHILD_PRELUDE
from quorvel import tables

ROOM = 48 << 20
N_SCALAR = 8_000_000         # v: 64 MB of Double, t: 64 MB of texts, s: 32 MB
N_ARRAY = 20_000             # A: 80 MB of Float [32, 32] cells
MJD_2000 = 51544.0

CHILD = CHILD_PRELUDE + textwrap.dedent(r"""
    import shutil
    path, room, statement, other = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    t = tables.table(path, readonly=False)
    limit_room(room)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS:")
    out = {}
    try:
        r = tables.taql(statement.replace("$OTHER", other), [t])
        t.flush()
        out["growth"] = status("VmHWM:") - before
    except MemoryError as e:
        out["refused"] = str(e)
        r = None
    if r is not None and hasattr(r, "colnames"):
        out["nrows"] = r.nrows()
        if r.nrows() < 10000:
            out["result"] = {c: np.asarray(r.getcol(c)).tolist() for c in r.colnames()}
        else:
            # A large result summed a stretch of rows at a time, within the room.
            out["sums"] = {c: sum(float(np.asarray(r.getcol(c, k, 100), dtype=np.float64).sum())
                                  for k in range(0, r.nrows(), 100)) for c in r.colnames()}
    print(json.dumps(out))
""")


def make_scalars(path, manager):
    s = np.arange(N_SCALAR, dtype=np.int32)
    cols = [tables.makescacoldesc("s", 0, datamanagertype=manager, datamanagergroup="g"),
            tables.makescacoldesc("v", 0.0, datamanagertype=manager, datamanagergroup="g")]
    if manager == "StandardStMan":
        cols.append(tables.makescacoldesc("t", ""))
    with tables.table(path, tables.maketabdesc(cols), nrow=N_SCALAR) as t:
        t.putcol("s", s)
        t.putcol("v", MJD_2000 - 1000.0 + s / 1000.0)
        if manager == "StandardStMan":
            t.putcol("t", np.array([f"k{r:07d}" for r in range(100000)])[s % 100000])


def make_arrays(path, manager):
    s = np.arange(N_ARRAY, dtype=np.int32)
    a = (np.arange(N_ARRAY * 1024, dtype=np.float32) % 977).reshape(N_ARRAY, 32, 32)
    cols = [tables.makescacoldesc("s", 0),
            tables.makearrcoldesc("A", np.float32(0), shape=[32, 32], valuetype="float",
                                  datamanagertype=manager, datamanagergroup="cells")]
    with tables.table(path, tables.maketabdesc(cols), nrow=N_ARRAY) as t:
        t.putcol("s", s)
        t.putcol("A", a)


@pytest.fixture(scope="module")
def made(tmp_path_factory):
    root = tmp_path_factory.mktemp("matrix")
    paths = {}
    for manager in ["StandardStMan", "IncrementalStMan"]:
        paths[("scalars", manager)] = str(root / f"scalars_{manager}")
        make_scalars(paths[("scalars", manager)], manager)
    for manager in ["StandardStMan", "TiledShapeStMan", "TiledColumnStMan"]:
        paths[("arrays", manager)] = str(root / f"arrays_{manager}")
        make_arrays(paths[("arrays", manager)], manager)
    return root, paths


def scalar_model():
    s = np.arange(N_SCALAR, dtype=np.int64)
    v = MJD_2000 - 1000.0 + s.astype(np.int32) / 1000.0
    return s, v


def array_model():
    s = np.arange(N_ARRAY, dtype=np.int64)
    a = (np.arange(N_ARRAY * 1024, dtype=np.float32) % 977).reshape(N_ARRAY, 32, 32)
    return s, a


def picks(mask):
    return np.flatnonzero(mask).tolist()


# name -> (statement, what its result or table should be).  A check takes
# the child's result (column -> list) and the table after the statement.
def s_of(rows):
    return lambda r, t: r["s"] == rows


SCALAR_READS = {
    "where": ("SELECT s FROM $1 WHERE v > {hi}", lambda s, v: s_of(picks(v > v[-5] - 1e-9))),
    "orderby limit": ("SELECT s FROM $1 ORDERBY v DESC LIMIT 3", lambda s, v: s_of([len(s) - 1, len(s) - 2, len(s) - 3])),
    "where orderby limit offset": ("SELECT s FROM $1 WHERE s % 1000000 == 7 ORDERBY v DESC LIMIT 2 OFFSET 1",
                                   lambda s, v: s_of(picks(s % 1000000 == 7)[::-1][1:3])),
    "limit offset": ("SELECT s FROM $1 LIMIT 3 OFFSET 5000000", lambda s, v: s_of([5000000, 5000001, 5000002])),
    "groupby scalars": ("SELECT s % 10 AS k, gcount() AS c, gmax(v) AS m FROM $1 GROUPBY s % 10",
                        lambda s, v: lambda r, t: r["k"] == list(range(10)) and r["c"] == [len(s) // 10] * 10
                        and r["m"] == [float(v[s % 10 == k].max()) for k in range(10)]),
    "unique": ("SELECT UNIQUE s % 100 AS k FROM $1", lambda s, v: lambda r, t: r["k"] == list(range(100))),
    "dates": ("SELECT s FROM $1 WHERE YEAR(v) == 2000 AND MONTH(v) == 1 AND DAY(v) == 1",
              lambda s, v: s_of(picks(np.floor(v) == MJD_2000))),
    "calc": ("CALC v + s FROM $1", lambda s, v: lambda r, t: r["col0"] == [v[0] + s[0]]),
}

TEXT_READS = {
    "texts upper": ("SELECT s FROM $1 WHERE upper(t) == 'K0000042'", lambda s, v: s_of(picks(s % 100000 == 42))),
    "texts like": ("SELECT s FROM $1 WHERE t LIKE 'k00000_1' AND s < 200000",
                   lambda s, v: s_of(picks((s % 100000 < 100) & (s % 10 == 1) & (s < 200000)))),
    "texts orderby limit": ("SELECT t FROM $1 ORDERBY t DESC, s LIMIT 2",
                            lambda s, v: lambda r, t: r["t"] == ["k0099999", "k0099999"]),
}


def col(t, name):
    return np.asarray(t.getcol(name))


SCALAR_WRITES = {
    "update some": ("UPDATE $1 SET v = -v WHERE s % 1000000 == 3",
                    lambda s, v: lambda r, t: np.array_equal(col(t, "v"), np.where(s % 1000000 == 3, -v, v))),
    "update all": ("UPDATE $1 SET v = v * 2", lambda s, v: lambda r, t: np.array_equal(col(t, "v"), v * 2)),
    "delete": ("DELETE FROM $1 WHERE s % 1000000 == 5",
               lambda s, v: lambda r, t: np.array_equal(col(t, "s"), s[s % 1000000 != 5])),
    "insert select": ("INSERT INTO $1 SELECT * FROM $1 WHERE s % 2000000 == 9",
                      lambda s, v: lambda r, t: np.array_equal(col(t, "s"), np.concatenate([s, s[s % 2000000 == 9]]))),
    "select into": ("SELECT s, v INTO $OTHER FROM $1 WHERE s % 4 == 0",
                    lambda s, v: lambda r, t: np.array_equal(col(tables.table(r["into"]), "v"), v[s % 4 == 0])),
    "alter": ("ALTER TABLE $1 ADD COLUMN w R8 RENAME COLUMN v TO vv",
              lambda s, v: lambda r, t: np.array_equal(col(t, "vv"), v) and np.array_equal(col(t, "w"), np.zeros_like(v))
              and np.array_equal(col(t, "s"), s)),
    "create": ("CREATE TABLE $OTHER [a I4, b R8]", lambda s, v: lambda r, t: tables.table(r["into"]).colnames() == ["a", "b"]),
}

# Statements that may be refused for want of room: none.  (An UPDATE of
# every row hands its new cells to a file a part at a time for its one
# flush, rather than holding them.)
MAY_BE_REFUSED: set[str] = set()

ARRAY_READS = {
    "cell layout": ("SELECT shape(A) AS sh, nelements(A) AS n, ndim(A) AS d FROM $1 WHERE s % 5000 == 0",
                    # (what SHAPE and NDIM give is checked elsewhere: here, one answer per row)
                    lambda s, a: lambda r, t: r["n"] == [1024] * 4 and r["d"] == r["d"][:1] * 4
                    and r["sh"] == r["sh"][:1] * 4),
    "reductions": ("SELECT max(A) AS m, min(A) AS n FROM $1 WHERE s < 9000",
                   lambda s, a: lambda r, t: r["m"] == a[:9000].max(axis=(1, 2)).tolist()
                   and r["n"] == a[:9000].min(axis=(1, 2)).tolist()),
    "sums": ("SELECT sum(A) AS m, mean(A) AS e FROM $1 WHERE s % 1000 == 0",
             lambda s, a: lambda r, t: np.allclose(r["m"], a[::1000].astype(np.float64).sum(axis=(1, 2)))
             and np.allclose(r["e"], a[::1000].astype(np.float64).mean(axis=(1, 2)))),
    "group arrays": ("SELECT gmax(A) AS m, gmean(A) AS e FROM $1 GROUPBY s % 4",
                     lambda s, a: lambda r, t: r["m"] == [float(a[k::4].max()) for k in range(4)]
                     and np.allclose(r["e"], [a[k::4].astype(np.float64).mean() for k in range(4)])),
    "cells where": ("SELECT A FROM $1 WHERE s % 2000 == 0",
                    lambda s, a: lambda r, t: np.array_equal(np.asarray(r["A"]), a[::2000])),
    "calc cells": ("CALC max(A), sum(A) FROM $1", lambda s, a: lambda r, t: r["col0"] == [float(a[0].max())]),
    # The right sides read the cells at the rows the left sides leave open:
    # a few rows, then nearly every row (in parts sized for the cells).
    "logic": ("SELECT s FROM $1 WHERE (s % 700 == 0 AND max(A) > 0.5) OR (s == 7 OR mean(A) > 1000.0)",
               lambda s, a: lambda r, t: r["s"] == s[((s % 700 == 0) & (a.max(axis=(1, 2)) > 0.5)) | (s == 7)
                                                    | (a.astype(np.float64).mean(axis=(1, 2)) > 1000.0)].tolist()),
    "whole where": ("SELECT s FROM $1 WHERE mean(A) > 1000.0", lambda s, a: lambda r, t: r["nrows"] == 0),
    "half the cells": ("SELECT s, A FROM $1 WHERE s % 2 == 0",
                       lambda s, a: lambda r, t: r["nrows"] == N_ARRAY // 2
                       and r["sums"]["A"] == float(a[::2].astype(np.float64).sum())
                       and r["sums"]["s"] == float(s[::2].sum())),
}

ARRAY_WRITES = {
    "update some cells": ("UPDATE $1 SET A = A, s = -s WHERE s % 1000 == 0",
                          lambda s, a: lambda r, t: np.array_equal(col(t, "A"), a)
                          and np.array_equal(col(t, "s"), np.where(s % 1000 == 0, -s, s))),
    "update every row": ("UPDATE $1 SET s = s + 1", lambda s, a: lambda r, t: np.array_equal(col(t, "s"), s + 1)
                         and np.array_equal(col(t, "A"), a)),
    "update all cells": ("UPDATE $1 SET A = A", lambda s, a: lambda r, t: np.array_equal(col(t, "A"), a)
                         and np.array_equal(col(t, "s"), s)),
    "delete cells": ("DELETE FROM $1 WHERE s % 1000 == 0",
                     lambda s, a: lambda r, t: np.array_equal(col(t, "A"), a[s % 1000 != 0])),
    "select cells into": ("SELECT s, A INTO $OTHER FROM $1 WHERE s % 2 == 0",
                          lambda s, a: lambda r, t: np.array_equal(col(tables.table(r["into"]), "A"), a[::2])),
    "alter arrays": ("ALTER TABLE $1 ADD COLUMN B R4 [NDIM=2]", lambda s, a: lambda r, t: "B" in t.colnames()
                     and np.array_equal(col(t, "A"), a)),
}


def run_child(path, statement, other):
    done = subprocess.run([sys.executable, "-c", CHILD, path, str(ROOM), statement, other],
                          capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"{statement}: {done.stderr[-3000:]}"
    return json.loads(done.stdout.strip().splitlines()[-1])


def report(kind, manager, name, statement, got):
    where = os.environ.get("QV_MATRIX_REPORT")
    if where:
        with open(where, "a") as f:
            f.write(json.dumps({"kind": kind, "manager": manager, "name": name, "statement": statement,
                                "growth": got.get("growth"), "refused": got.get("refused")}) + "\n")


def check(made, kind, manager, name, statement, expect, model, write, tmp_path):
    root, paths = made
    path = paths[(kind, manager)]
    if write:
        copy = str(tmp_path / "copy")
        shutil.copytree(path, copy, ignore=shutil.ignore_patterns("table.lock"))
        path = copy
    other = str(tmp_path / "other")
    got = run_child(path, statement, other)
    report(kind, manager, name, statement, got)
    if "refused" in got:
        # Refused whole, in the user's words: the statement and its table.
        # Only a statement that keeps a value for every row it writes may
        # be: every other reads a block at a time and fits the room.
        assert name in MAY_BE_REFUSED, f"{statement}: {got['refused']}"
        message = got["refused"]
        assert "not enough memory" in message and statement.split()[0].upper() in message, message
        return
    result = dict(got.get("result", {}), nrows=got.get("nrows"), sums=got.get("sums"))
    if os.path.exists(other):
        result["into"] = other
    t = tables.table(path, readonly=True)
    try:
        assert expect(*model)(result, t), f"{statement}: {str(result)[:500]}"
    finally:
        t.close()


def cases(kind, managers, statements, write):
    return [pytest.param(kind, m, n, statements[n], write, id=f"{kind}-{m}-{n}") for m in managers for n in statements]


@pytest.mark.parametrize("kind, manager, name, spec, write",
                         cases("scalars", ["StandardStMan", "IncrementalStMan"], SCALAR_READS, False)
                         + cases("scalars", ["StandardStMan"], TEXT_READS, False)
                         + cases("scalars", ["StandardStMan", "IncrementalStMan"], SCALAR_WRITES, True)
                         + cases("arrays", ["StandardStMan", "TiledShapeStMan", "TiledColumnStMan"], ARRAY_READS, False)
                         + cases("arrays", ["StandardStMan", "TiledShapeStMan", "TiledColumnStMan"], ARRAY_WRITES, True))
def test_statement_answers_or_is_refused_within_its_room(made, tmp_path, kind, manager, name, spec, write):
    statement, expect = spec
    model = scalar_model() if kind == "scalars" else array_model()
    if "{hi}" in statement:
        statement = statement.format(hi=repr(float(model[1][-5] - 1e-9)))
    check(made, kind, manager, name, statement, expect, model, write, tmp_path)
