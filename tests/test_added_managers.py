"""Columns added in data managers of their own are written beside the stored
files, which stay as they were, byte for byte and file for file: adding
MODEL_DATA to a large MeasurementSet writes MODEL_DATA's files alone, not a
copy of the table.  What is read back, by handles opened before and after,
is what a NumPy model says; later writes, row additions and removals go on
as on any table."""
import numpy as np
import pytest

from quorvel import tables
from test_column_edits_after_open import data_hashes as data_files

N = 300


def make_table(path):
    rng = np.random.default_rng(3)
    model = {"s": np.arange(N, dtype=np.int32), "v": rng.standard_normal(N),
             "D": (rng.standard_normal((N, 4, 2)) + 1j).astype(np.complex64), "i": np.arange(N, dtype=np.int32) // 50}
    cols = [tables.makescacoldesc("s", 0), tables.makescacoldesc("v", 0.0),
            tables.makearrcoldesc("D", 0j, shape=[4, 2], valuetype="complex", datamanagertype="TiledShapeStMan",
                                  datamanagergroup="data"),
            tables.makescacoldesc("i", 0, datamanagertype="IncrementalStMan", datamanagergroup="steps")]
    with tables.table(path, tables.maketabdesc(cols), nrow=N) as t:
        for name, values in model.items():
            t.putcol(name, values)
    return model


# The added column, its cells before any is written (the value a column
# description is made from gives its type alone) as NumPy holds them, and a
# value for its rows.
ADDED = {
    "scalar, StandardStMan": (tables.makescacoldesc("C", 7, datamanagertype="StandardStMan",
                                                    datamanagergroup="own"), np.zeros(N, np.int32),
                              lambda n: np.arange(n, dtype=np.int32) * 3),
    "scalar, IncrementalStMan": (tables.makescacoldesc("C", 1.5, datamanagertype="IncrementalStMan",
                                                       datamanagergroup="own"), np.zeros(N),
                                 lambda n: np.repeat([2.0, -1.0], [n // 2, n - n // 2])),
    "Bool, StandardStMan": (tables.makescacoldesc("C", True, datamanagergroup="own"), np.zeros(N, bool),
                            lambda n: np.arange(n) % 3 == 1),
    "DComplex, StandardStMan": (tables.makescacoldesc("C", 1j, datamanagergroup="own"), np.zeros(N, np.complex128),
                                lambda n: np.arange(n) * (2 - 1j)),
    "texts": (tables.makescacoldesc("C", "none", datamanagergroup="own"), np.array([""] * N),
              lambda n: np.array([f"t{r}" for r in range(n)])),
    "TiledShapeStMan": (tables.makearrcoldesc("C", 0j, shape=[4, 2], valuetype="complex",
                                              datamanagertype="TiledShapeStMan", datamanagergroup="model"),
                        np.zeros((N, 4, 2), np.complex64),
                        lambda n: (np.arange(n * 8).reshape(n, 4, 2) * (1 - 1j)).astype(np.complex64)),
    "TiledColumnStMan": (tables.makearrcoldesc("C", 0.0, shape=[3], valuetype="float",
                                               datamanagertype="TiledColumnStMan", datamanagergroup="weights"),
                         np.zeros((N, 3), np.float32), lambda n: np.arange(n * 3, dtype=np.float32).reshape(n, 3)),
    "StandardStMan array": (tables.makearrcoldesc("C", False, shape=[5], valuetype="bool", datamanagergroup="own"),
                            np.zeros((N, 5), bool), lambda n: (np.arange(n * 5) % 3 == 0).reshape(n, 5)),
}


def check(t, model):
    assert t.colnames() == list(model)
    for name, values in model.items():
        got = t.getcol(name)
        if values.dtype.kind == "U":
            assert list(got) == values.tolist(), name
        else:
            assert np.array_equal(np.asarray(got), values), name


@pytest.mark.parametrize("kind", sorted(ADDED))
def test_a_column_in_a_manager_of_its_own_leaves_the_stored_files_as_they_were(tmp_path, kind):
    path = str(tmp_path / "t")
    model = make_table(path)
    before = data_files(path)
    desc, default, values = ADDED[kind]
    reader = tables.table(path)
    t = tables.table(path, readonly=False)
    t.addcols(tables.maketabdesc([desc]))
    t.flush()
    after = data_files(path)
    # The stored files untouched; the new manager's beside them.
    assert {f: after[f] for f in before} == before
    assert len(after) > len(before)
    model["C"] = default
    check(t, model)
    check(tables.table(path), model)
    assert reader.colnames() == ["s", "v", "D", "i"] or reader.colnames() == list(model)
    # The new column takes writes as any other, before and after rows move.
    model["C"] = values(N)
    t.putcol("C", model["C"])
    t.flush()
    check(tables.table(path), model)
    t.addrows(10)
    t.putcol("C", values(10), N, 10)
    t.removerows([0, 5, N + 2])
    t.close()
    keep = np.setdiff1d(np.arange(N + 10), [0, 5, N + 2])
    extended = {}
    for name, stored in model.items():
        if name == "C":
            more = values(10)
        elif stored.dtype.kind == "U":
            more = np.array([""] * 10)
        else:
            more = np.zeros((10,) + stored.shape[1:], stored.dtype)
        extended[name] = np.concatenate([stored, more])[keep]
    extended["i"][-7:] = 0
    got = tables.table(path)
    check(got, extended)


def test_a_column_that_joins_a_stored_manager_rewrites_the_table_as_before(tmp_path):
    # A column of the stored StandardStMan's group goes into its files: the
    # table is written anew, and reads back the same.
    path = str(tmp_path / "t")
    model = make_table(path)
    t = tables.table(path, readonly=False)
    t.addcols(tables.maketabdesc([tables.makescacoldesc("C", 2), tables.makescacoldesc("B", True),
                                  tables.makearrcoldesc("E", 0.0, shape=[3], options=4)]))
    t.close()
    model.update(C=np.zeros(N, np.int32), B=np.zeros(N, bool), E=np.zeros((N, 3)))
    check(tables.table(path), model)
    # Written again with cells put in some rows, the others as they were.
    t = tables.table(path, readonly=False)
    t.addcols(tables.maketabdesc([tables.makescacoldesc("F", 0.0)]))
    rows = np.arange(7, N, 11)
    model["v"][rows] = -model["v"][rows]
    model["E"][rows] = np.arange(len(rows) * 3).reshape(-1, 3)
    t.putcol("v", model["v"])
    for r in rows:
        t.putcell("E", int(r), model["E"][r])
    t.close()
    model["F"] = np.zeros(N)
    check(tables.table(path), model)


def test_two_added_managers_and_a_keyword_in_one_flush(tmp_path):
    path = str(tmp_path / "t")
    model = make_table(path)
    before = data_files(path)
    t = tables.table(path, readonly=False)
    t.addcols(tables.maketabdesc([tables.makescacoldesc("A", 1.0, datamanagertype="IncrementalStMan",
                                                        datamanagergroup="a"),
                                  tables.makearrcoldesc("B", 0, shape=[2], valuetype="int",
                                                        datamanagertype="TiledShapeStMan", datamanagergroup="b")]))
    t.putkeyword("added", "yes")
    t.close()
    after = data_files(path)
    assert {f: after[f] for f in before} == before
    model["A"] = np.zeros(N)
    model["B"] = np.zeros((N, 2), np.int32)
    got = tables.table(path)
    check(got, model)
    assert got.getkeyword("added") == "yes"
