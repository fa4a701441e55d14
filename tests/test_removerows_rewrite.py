"""The flush that rewrites a table after removerows, against a NumPy model:
random sequences of removerows, addrows, putcell, putcol and flush on every
storage manager, with scalar columns, fixed-shape array columns (Bool,
Complex, a Direct one of cells large enough that the rewrite makes them in
several stretches) and a column of changing shape whose cells are not all
written; the table is reopened after each flush and read whole.  Reads
between a removal and its flush go through the writer's map of the stored
rows.  The rewrite's files of String, String array, record and
changing-shape columns are compared byte for byte with those SELECT ...
INTO writes from the same cells as values.  TaQL's DELETE removes rows the
same way, with the handle's own changes pending.  Child processes check
that the flush after removerows, and DELETE, stays within a bound of memory, on a table of a few million
rows of scalars and on one of texts and changing-shape cells."""
import json
import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorvel
from tiled_cell_tables import make_two_shape_table

tables = quorvel.tables

BIG = (32, 64)   # the large fixed-shape cells (NumPy order), 16 KiB each
FLAGS = 5        # elements of a Bool array cell
PAIR = 3         # elements of a Complex array cell
# (manager of the scalars, manager of the fixed-shape arrays)
LAYOUTS = [
    ("StandardStMan", "StandardStMan"),
    ("IncrementalStMan", "TiledShapeStMan"),
    ("StandardStMan", "TiledColumnStMan"),
]
LAYOUT_IDS = [f"{s}-{a}" for s, a in LAYOUTS]


def describe(scalar_dm, array_dm):
    direct = 1 if array_dm == "StandardStMan" else 0  # cells inline in the buckets
    return tables.maketabdesc([
        tables.makescacoldesc("I", 0, datamanagertype=scalar_dm, datamanagergroup="scalars"),
        tables.makescacoldesc("F", 0.0, datamanagertype=scalar_dm, datamanagergroup="scalars"),
        tables.makescacoldesc("B", False, datamanagertype=scalar_dm, datamanagergroup="scalars"),
        tables.makescacoldesc("S", "", datamanagertype="StandardStMan", datamanagergroup="texts"),
        tables.makearrcoldesc("X", 0.0, shape=list(BIG), options=direct, datamanagertype=array_dm,
                              datamanagergroup="big"),
        tables.makearrcoldesc("Q", False, shape=[FLAGS], datamanagertype=array_dm, datamanagergroup="flags"),
        tables.makearrcoldesc("C", 0j, shape=[PAIR], valuetype="complex", datamanagertype=array_dm,
                              datamanagergroup="pairs"),
        tables.makearrcoldesc("V", 0.0, ndim=2, datamanagertype="StandardStMan", datamanagergroup="var"),
    ])


FIXED = {"I": ((), np.int32), "F": ((), np.float64), "B": ((), bool), "X": (BIG, np.float64),
         "Q": ((FLAGS,), bool), "C": ((PAIR,), np.complex64)}


class Model:
    """The table as NumPy arrays; S a list of texts, V a list of arrays or
    None for a cell never written."""

    def __init__(self):
        self.cols = {name: np.zeros((0,) + shape, dtype) for name, (shape, dtype) in FIXED.items()}
        self.texts = []
        self.var = []

    @property
    def nrow(self):
        return len(self.texts)

    def addrows(self, n):
        for name, (shape, dtype) in FIXED.items():
            self.cols[name] = np.concatenate([self.cols[name], np.zeros((n,) + shape, dtype)])
        self.texts += [""] * n
        self.var += [None] * n

    def removerows(self, rows):
        gone = sorted(set(rows))
        for name in self.cols:
            self.cols[name] = np.delete(self.cols[name], gone, axis=0)
        self.texts = [s for r, s in enumerate(self.texts) if r not in gone]
        self.var = [v for r, v in enumerate(self.var) if r not in gone]


def random_cells(rng, name, count):
    shape, dtype = FIXED[name]
    if dtype == bool:
        return rng.integers(2, size=(count,) + shape).astype(bool)
    if dtype == np.complex64:
        return (rng.normal(size=(count,) + shape) + 1j * rng.normal(size=(count,) + shape)).astype(np.complex64)
    if dtype == np.int32:
        return rng.integers(-2**31, 2**31, size=count).astype(np.int32)
    return rng.normal(size=(count,) + shape)


def random_step(rng, t, model):
    op = str(rng.choice(["putcell", "putcol", "addrows", "removerows", "flush"], p=[0.25, 0.2, 0.15, 0.25, 0.15]))
    n = model.nrow
    if op in ("putcell", "putcol", "removerows") and n == 0:
        op = "addrows"
    if op == "putcell":
        row = int(rng.integers(n))
        name = str(rng.choice(list(FIXED) + ["S", "V"]))
        if name == "S":
            value = "t%d" % rng.integers(1000)
            model.texts[row] = value
        elif name == "V":
            value = rng.normal(size=tuple(int(k) for k in rng.integers(1, 4, size=2)))
            model.var[row] = value
        else:
            value = random_cells(rng, name, 1)[0]
            model.cols[name][row] = value
        t.putcell(name, row, value)
    elif op == "putcol":
        start = int(rng.integers(n))
        count = int(rng.integers(1, n - start + 1))
        name = str(rng.choice(list(FIXED)))
        values = random_cells(rng, name, count)
        t.putcol(name, values, startrow=start, nrow=count)
        model.cols[name][start:start + count] = values
    elif op == "addrows":
        k = int(rng.integers(0, 40))
        t.addrows(k)
        model.addrows(k)
    elif op == "removerows":
        if rng.random() < 0.3:  # a block, as users cut a range
            first = int(rng.integers(n))
            rows = list(range(first, min(n, first + int(rng.integers(1, 30)))))
        else:
            rows = [int(r) for r in rng.integers(n, size=int(rng.integers(1, 4)))]
        if rng.random() < 0.3:  # the same removal as a statement, the handle's changes pending
            tables.taql("DELETE FROM $1 WHERE rowid() IN [%s]" % ",".join(map(str, rows)), [t])
            op = "delete"
        else:
            t.removerows(rows)
        model.removerows(rows)
    return op


def same(got, expected, dtype):
    return np.array_equal(np.asarray(got, dtype=dtype).reshape(np.shape(expected)), expected)


def check_all(t, model, ctx):
    """Every cell of every column, read whole."""
    assert t.nrows() == model.nrow, ctx
    if model.nrow == 0:
        return
    for name, (shape, dtype) in FIXED.items():
        assert same(t.getcol(name), model.cols[name], dtype), (ctx, name)
    assert list(t.getcol("S")) == model.texts, ctx
    for row, cell in enumerate(model.var):
        got = np.asarray(t.getcell("V", row))
        if cell is None:
            assert got.size == 0, (ctx, row)  # never written
        else:
            assert np.array_equal(got, cell), (ctx, row)


def check_some(rng, t, model, ctx):
    """A few reads through the writable handle before the flush: a cell, a
    stepped range and a slice of each fixed column."""
    n = model.nrow
    if n == 0:
        return
    row = int(rng.integers(n))
    start = int(rng.integers(n))
    step = int(rng.integers(1, 4))
    for name, (shape, dtype) in FIXED.items():
        assert same(t.getcell(name, row), model.cols[name][row], dtype), (ctx, name, row)
        got = t.getcol(name, start, -1, step)
        assert same(got, model.cols[name][start::step], dtype), (ctx, name, start, step)
    cut = t.getcolslice("X", [1, 2], [7, 20], [2, 3], start, -1, step)
    assert np.array_equal(cut, model.cols["X"][start::step, 1:8:2, 2:21:3]), (ctx, start, step)
    assert t.getcell("S", row) == model.texts[row], (ctx, row)


def make(path, layout, rng):
    model = Model()
    model.addrows(int(rng.integers(80, 300)))
    t = tables.table(path, describe(*layout), nrow=model.nrow)
    for name in FIXED:
        model.cols[name][:] = random_cells(rng, name, model.nrow)
        t.putcol(name, model.cols[name])
    model.texts = ["s%d" % r for r in range(model.nrow)]
    t.putcol("S", model.texts)
    for row in range(0, model.nrow, 3):  # the others stay never written
        model.var[row] = np.full((1 + row % 3, 2), float(row))
        t.putcell("V", row, model.var[row])
    t.close()
    return model


SEQUENCES = 28  # per layout


def random_removal(rng, nrow, step, run, scattered):
    """Rows to remove: every third step a run of up to `run` rows, otherwise
    up to `scattered` rows anywhere."""
    if step % 3 == 0:
        first = int(rng.integers(nrow - run))
        return list(range(first, first + int(rng.integers(1, run))))
    return sorted(set(rng.integers(0, nrow, int(rng.integers(1, scattered))).tolist()))


@pytest.mark.parametrize("layout", LAYOUTS, ids=LAYOUT_IDS)
def test_random_removals_and_flushes_match_the_model(tmp_path, layout):
    rng = np.random.default_rng(5800 + LAYOUTS.index(layout))
    for sequence in range(SEQUENCES):
        path = str(tmp_path / f"t{sequence}")
        model = make(path, layout, rng)
        t = tables.table(path, readonly=False)
        steps = []
        for _ in range(int(rng.integers(5, 12))):
            steps.append(random_step(rng, t, model))
            check_some(rng, t, model, steps)
            if steps[-1] == "flush":
                t.close()
                check_all(tables.table(path, readonly=True), model, steps)
                t = tables.table(path, readonly=False)
        t.close()
        check_all(tables.table(path, readonly=True), model, steps + ["closed"])
        assert tables.table(path).getdminfo()  # still a table every manager opens


# ---------------------------------------------------------------------------
# Memory


TEXTS = ["", "src", "a_longer_source_name", "target_of_24_characters"]

# Makes the table (a process of its own, so that its peak is not the
# flush's) or removes row 5, flushes and prints the growth of the peak.
CHILD = textwrap.dedent(r"""
    import json, resource, sys
    import numpy as np
    import quorvel
    tables = quorvel.tables
    step, kind, path, rows, texts = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), json.loads(sys.argv[5])
    if step == "make" and kind == "scalars":
        desc = tables.maketabdesc([tables.makescacoldesc("I", 0), tables.makescacoldesc("F", 0.0),
                                   tables.makescacoldesc("B", False)])
        t = tables.table(path, desc, nrow=rows)
        t.putcol("I", np.arange(rows, dtype=np.int32))
        t.putcol("F", np.arange(rows) * 0.5)
        t.putcol("B", np.arange(rows) % 3 == 0)
        t.close()
    elif step == "make" and kind == "gaps":
        # Rows 300-399 of every 1000 never get a cell.
        desc = tables.maketabdesc([tables.makearrcoldesc("D", 0.0, ndim=1, datamanagertype="TiledShapeStMan")])
        t = tables.table(path, desc, nrow=rows)
        for first in range(0, rows, 1000):
            for a, b in ((first, first + 300), (first + 400, first + 1000)):
                t.putcol("D", np.arange(a * 4, b * 4, dtype=np.float64).reshape(b - a, 4), startrow=a, nrow=b - a)
        t.close()
    elif step == "make":
        desc = tables.maketabdesc([tables.makescacoldesc("S", ""), tables.makearrcoldesc("DATA", 0j, ndim=2)])
        t = tables.table(path, desc, nrow=rows)
        t.putcol("S", [texts[r % len(texts)] for r in range(rows)])
        t.putcol("DATA", np.arange(rows * 16, dtype=np.complex128).reshape(rows, 4, 4))
        t.close()
    elif step == "delete":
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        tables.taql(f"DELETE FROM '{path}' WHERE rowid() == 5")
        growth = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
        print(json.dumps({"growth": growth}))
    else:
        t = tables.table(path, readonly=False, ack=False)
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        t.removerows([5])
        t.flush()
        growth = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before
        t.close()
        print(json.dumps({"growth": growth}))
""")


def table_bytes(path):
    return sum(os.path.getsize(os.path.join(path, f)) for f in os.listdir(path) if f.startswith("table.f"))


def check_scalars(t, rows, texts):
    assert np.array_equal(t.getcol("I"), np.delete(np.arange(rows, dtype=np.int32), 5))
    assert np.array_equal(t.getcol("F"), np.delete(np.arange(rows) * 0.5, 5))
    assert np.array_equal(t.getcol("B"), np.delete(np.arange(rows) % 3 == 0, 5))


def check_texts(t, rows, texts):
    kept = np.delete(np.arange(rows), 5)
    assert list(t.getcol("S")) == [texts[r % len(texts)] for r in kept]
    expected = np.delete(np.arange(rows * 16, dtype=np.complex128).reshape(rows, 4, 4), 5, axis=0)
    for start in (0, 4, rows // 2, rows - 3):  # across the removed row and the stretches
        assert np.array_equal(t.getcol("DATA", start, 2), expected[start:start + 2]), start


def check_gaps(t, rows, texts):
    kept = np.delete(np.arange(rows), 5)
    for at in (0, 295, 399, rows // 2 + 290, rows - 700):  # across the removed row and rows without a cell
        for row in range(at, at + 12):
            got = np.asarray(t.getcell("D", row))
            if (kept[row] // 100) % 10 == 3:
                assert got.size == 0, row
            else:
                assert np.array_equal(got, np.arange(kept[row] * 4, kept[row] * 4 + 4)), row


# Scalars of a few million rows; texts and changing-shape cells (whose
# rewrite also holds the references and text slots of every row, 20 bytes
# each) of a few hundred thousand, short texts or long ones whose string
# buckets are most of the table.
@pytest.mark.parametrize("kind, rows, texts, check", [
    ("scalars", 3_000_000, TEXTS, check_scalars),
    ("texts", 300_000, TEXTS, check_texts),
    ("texts", 300_000, [text + "z" * 400 for text in TEXTS], check_texts),
    ("gaps", 2_000_000, TEXTS, check_gaps),
], ids=["scalars", "texts", "long-texts", "tiled-rows-without-a-cell"])
@pytest.mark.parametrize("removal", ["flush", "delete"], ids=["removerows", "DELETE"])
def test_flush_after_removerows_stays_within_a_memory_bound(tmp_path, kind, rows, texts, check, removal):
    path = str(tmp_path / kind)
    for step in ("make", removal):
        done = subprocess.run([sys.executable, "-c", CHILD, step, kind, path, str(rows), json.dumps(texts)],
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr[-2000:]
    growth = json.loads(done.stdout)["growth"]
    # A tenth of the table plus the fixed buffers of the writes (the
    # assembly buffer, the stretches of cells made, the index); moving the
    # cells as values takes several to some hundred times this.
    assert growth < table_bytes(path) // 10 + (24 << 20), (growth, table_bytes(path))
    t = tables.table(path, readonly=True)
    assert t.nrows() == rows - 1
    check(t, rows, texts)


def var_desc():
    return tables.maketabdesc([
        tables.makescacoldesc("K", 0),
        tables.makescacoldesc("S", ""),
        tables.makearrcoldesc("V", 0j, ndim=2, valuetype="complex"),
        tables.makearrcoldesc("T", "", ndim=1),
        tables.makearrcoldesc("Q", False, ndim=1),
        tables.makescacoldesc("R", {}, valuetype="record"),
    ])


@pytest.mark.parametrize("removal", ["one", "block", "scattered"])
def test_streamed_rewrite_writes_the_bytes_of_the_same_cells_given_as_values(tmp_path, removal):
    """The files the rewrite after removerows makes a stretch at a time are
    those SELECT ... INTO writes from the same cells as values (texts,
    arrays of texts, Bool and Complex arrays of changing shape, records);
    cells never written included, rows enough for several stretches."""
    rng = np.random.default_rng({"one": 1, "block": 2, "scattered": 3}[removal])
    n = 9000
    path, copy = tmp_path / "t", tmp_path / "copy"
    t = tables.table(str(path), var_desc(), nrow=n)
    t.putcol("K", np.arange(n, dtype=np.int32))
    # Texts of every length, some continued over several string buckets.
    t.putcol("S", [TEXTS[k] + "x" * int(k) + ("long" * 800 if r % 97 == 0 else "")
                   for r, k in enumerate(rng.integers(0, len(TEXTS), n))])
    for r in range(0, n, 3):
        t.putcell("V", r, (rng.normal(size=(int(rng.integers(1, 3)), 1 + r % 4)) + 1j).astype(np.complex64))
    for r in range(0, n, 4):
        t.putcell("T", r, ["ab" * (r % 7), "c"])
    for r in range(1, n, 5):
        t.putcell("Q", r, rng.random(1 + r % 9) < 0.5)
    for r in range(2, n, 6):
        t.putcell("R", r, {"row": r, "name": "x" * (r % 11)})
    t.close()
    gone = {"one": [5], "block": list(range(100, 4300)),
            "scattered": sorted(set(rng.integers(0, n, 50).tolist()))}[removal]
    source = tables.table(str(path))
    tables.taql(f"SELECT * INTO '{copy}' FROM $1 WHERE !(K IN {gone})", [source])
    source.close()
    w = tables.table(str(path), readonly=False)
    w.removerows(gone)
    w.close()
    names = sorted(f for f in os.listdir(path) if f.startswith("table.f"))
    assert names == sorted(f for f in os.listdir(copy) if f.startswith("table.f"))
    for name in names:
        assert (path / name).read_bytes() == (copy / name).read_bytes(), name
    assert tables.table(str(path)).nrows() == n - len(gone)


FAILING = textwrap.dedent(r"""
    import os, sys
    import numpy as np
    import quorvel
    tables = quorvel.tables
    path, lost = sys.argv[1], sys.argv[2]
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("I", 0), tables.makescacoldesc("D", 0.0),
                                               tables.makescacoldesc("S", ""),
                                               tables.makearrcoldesc("V", 0.0, ndim=1)]), nrow=100_000)
    t.putcol("I", np.arange(100_000, dtype=np.int32))
    t.putcol("S", ["text number %d" % r for r in range(100_000)])
    t.putcol("V", np.ones((100_000, 3)))
    t.close()
    w = tables.table(path, readonly=False, ack=False)
    w.removerows([3])
    data = os.path.join(path, lost)
    files = {f: open(os.path.join(path, f), "rb").read() for f in os.listdir(path) if f.startswith("table.")}
    before = sorted(os.listdir(path))
    with open(data, "r+b") as f:  # the stored cells the rewrite reads are gone
        f.truncate(os.path.getsize(data) // 2)
    try:
        w.flush()
        print("flushed")
    except RuntimeError as e:
        files[lost] = open(data, "rb").read()  # as truncated
        print("refused", sorted(os.listdir(path)) == before and all(
            open(os.path.join(path, f), "rb").read() == b for f, b in files.items()))
    os._exit(0)  # the close at exit would try the flush again
""")


# The data file holds the numbers and the texts, the array file the
# changing-shape cells.
@pytest.mark.parametrize("lost", ["table.f0", "table.f0i"])
def test_a_rewrite_whose_stored_cells_cannot_be_read_writes_nothing(tmp_path, lost):
    done = subprocess.run([sys.executable, "-c", FAILING, str(tmp_path / "t"), lost], capture_output=True,
                          text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["refused", "True"]


# Tiled columns described by ndim only, as a MeasurementSet's DATA often is.
# (NumPy cell shape, value type, make cells)
SHAPED_KINDS = {
    "double": ((3, 2), "double", lambda rng, n: rng.normal(size=(n, 3, 2))),
    "complex": ((4,), "complex", lambda rng, n: (rng.normal(size=(n, 4)) + 1j).astype(np.complex64)),
    "bool": ((2, 5), "boolean", lambda rng, n: rng.random((n, 2, 5)) < 0.5),
    "int": ((7,), "int", lambda rng, n: rng.integers(-2**31, 2**31, size=(n, 7)).astype(np.int32)),
}
SHAPED_SAMPLES = {"double": 0.0, "complex": 0j, "bool": False, "int": 0}


@pytest.mark.parametrize("manager", ["TiledShapeStMan", "TiledColumnStMan"])
@pytest.mark.parametrize("kind", list(SHAPED_KINDS))
def test_tiled_cells_of_one_shape_without_a_fixed_one_follow_the_model(tmp_path, manager, kind):
    """A tiled column given ndim only, every row a cell of one shape: random
    removals, cell and column writes of that shape, and rows added and
    written, each flushed and read back against np.delete of a NumPy model;
    the last state's tile file is the one a new table of the same cells
    writes.  Stretches of rows sized to span several fills."""
    shape, valuetype, cells = SHAPED_KINDS[kind]
    rng = np.random.default_rng(sorted(SHAPED_KINDS).index(kind) * 2 + (manager == "TiledShapeStMan"))
    n = 40_000 // int(np.prod(shape))
    path = tmp_path / "t"
    desc = tables.maketabdesc([
        tables.makescacoldesc("K", 0),
        tables.makearrcoldesc("D", SHAPED_SAMPLES[kind], ndim=len(shape), valuetype=valuetype,
                              datamanagertype=manager),
    ])
    t = tables.table(str(path), desc, nrow=n)
    keys, model = np.arange(n, dtype=np.int32), cells(rng, n)
    t.putcol("K", keys)
    t.putcol("D", model)
    t.close()
    for step in range(6):
        w = tables.table(str(path), readonly=False, ack=False)
        nrow = len(keys)
        gone = random_removal(rng, nrow, step, 200, 20)
        w.removerows(gone)
        keys, model = np.delete(keys, gone), np.delete(model, gone, axis=0)
        if step == 1:  # a cell written between the removal and its flush
            row = int(rng.integers(len(keys)))
            model[row] = cells(rng, 1)[0]
            w.putcell("D", row, model[row])
        if step == 2:  # a stretch of cells written
            start = int(rng.integers(len(keys) - 50))
            model[start:start + 50] = cells(rng, 50)
            w.putcol("D", model[start:start + 50], startrow=start, nrow=50)
        if step == 4:  # rows added, every one given a cell
            more = int(rng.integers(1, 30))
            w.addrows(more)
            fresh = cells(rng, more)
            w.putcol("D", fresh, startrow=len(keys), nrow=more)
            w.putcol("K", np.arange(more, dtype=np.int32) + n + step * 1000, startrow=len(keys), nrow=more)
            keys = np.concatenate([keys, np.arange(more, dtype=np.int32) + n + step * 1000])
            model = np.concatenate([model, fresh])
        w.close()
        r = tables.table(str(path), ack=False)
        assert r.nrows() == len(keys), step
        assert np.array_equal(r.getcol("K"), keys), step
        assert np.array_equal(r.getcol("D"), model), step
        r.close()
    copy = tmp_path / "copy"
    t = tables.table(str(copy), desc, nrow=len(keys))
    t.putcol("K", keys)
    t.putcol("D", model)
    t.close()

    def tiles(where):
        (name,) = [f for f in os.listdir(where) if "_TSM" in f]
        return (where / name).read_bytes()

    assert tiles(path) == tiles(copy)


@pytest.mark.parametrize("manager", ["TiledShapeStMan", "TiledColumnStMan"])
def test_tiled_rows_without_a_cell_stay_without_one_after_removerows(tmp_path, manager):
    """Rows never written of a tiled column given ndim only (the last ones,
    which either manager can leave so) read back as no cell after a
    removal; the others keep theirs."""
    n, written = 3000, 2000
    path = tmp_path / "t"
    desc = tables.maketabdesc([tables.makearrcoldesc("D", 0.0, ndim=1, datamanagertype=manager)])
    t = tables.table(str(path), desc, nrow=n)
    cells = np.arange(written * 3, dtype=np.float64).reshape(written, 3)
    t.putcol("D", cells, startrow=0, nrow=written)
    t.close()
    w = tables.table(str(path), readonly=False, ack=False)
    w.removerows([5, 1999, 2500])
    w.close()
    model = np.delete(cells, [5, 1999], axis=0)
    r = tables.table(str(path), ack=False)
    assert r.nrows() == n - 3
    assert np.array_equal(r.getcol("D", 0, len(model)), model)
    for row in (len(model), n - 4):
        assert np.asarray(r.getcell("D", row)).size == 0, row


def runs_of(mask):
    """The runs [first, end) of True in a 1-d mask."""
    edges = np.flatnonzero(np.diff(np.concatenate([[0], mask.astype(np.int8), [0]])))
    return list(zip(edges[::2].tolist(), edges[1::2].tolist()))


def random_mask(rng, n, stretches):
    """Rows holding a cell: runs of random lengths, about two thirds of n."""
    mask = np.zeros(n, dtype=bool)
    for _ in range(stretches):
        first = int(rng.integers(n))
        mask[first:first + int(rng.integers(1, max(2, n // stretches * 2)))] = True
    return mask


def stored_layout(t, where):
    """A tiled manager's tile file, hypercubes and row map (the three
    "Block" objects of u32 at the end of its header)."""
    spec = t.getdminfo()["*1"]
    [tiles] = [(where / f).read_bytes() for f in os.listdir(where) if "_TSM" in f]
    header = (where / f"table.f{spec['SEQNR']}").read_bytes()
    name = struct.pack(">I", 5) + b"Block"
    blocks = []
    at = header.find(name)
    while at >= 0:
        count = struct.unpack_from(">I", header, at + len(name) + 4)[0]
        blocks.append(struct.unpack_from(f">{count}I", header, at + len(name) + 8))
        at = header.find(name, at + 1)
    return tiles, spec["SPEC"].get("HYPERCUBES"), blocks


def check_cells(t, cells, mask, ctx):
    assert t.nrows() == len(mask), ctx
    for first, end in runs_of(mask):
        assert np.array_equal(t.getcol("D", first, end - first), cells[first:end]), (ctx, first, end)
    for first, end in runs_of(~mask):
        for row in {first, end - 1}:
            assert np.asarray(t.getcell("D", row)).size == 0, (ctx, row)


@pytest.mark.parametrize("manager", ["TiledShapeStMan", "TiledColumnStMan"])
@pytest.mark.parametrize("kind", ["double", "bool", "complex"])
def test_tiled_cells_of_one_shape_with_rows_without_one_follow_the_model(tmp_path, manager, kind):
    """A tiled column given ndim only whose rows do not all hold a cell:
    rows never written among the written ones (the last ones only in a
    TiledColumnStMan, which cannot store others), cells written over rows
    without one, rows added in the flush, some written and some not.
    Random removals against np.delete of the cells and of the mask of rows
    holding one, each flushed and read back; after each flush the table's
    files are those a new table of the same cells writes."""
    shape, valuetype, make_cells = SHAPED_KINDS[kind]
    seed = 6100 + sorted(SHAPED_KINDS).index(kind) * 2 + (manager == "TiledShapeStMan")
    rng = np.random.default_rng(seed)
    print("seed", seed)
    shaped = manager == "TiledShapeStMan"
    n = 60_000 // int(np.prod(shape))
    desc = tables.maketabdesc([
        tables.makearrcoldesc("D", SHAPED_SAMPLES[kind], ndim=len(shape), valuetype=valuetype,
                              datamanagertype=manager),
    ])
    cells = make_cells(rng, n)
    mask = random_mask(rng, n, 12) if shaped else np.arange(n) < int(rng.integers(n // 2, n))
    path = tmp_path / "t"

    def write_new(where, cells, mask):
        t = tables.table(str(where), desc, nrow=len(mask))
        for first, end in runs_of(mask):
            t.putcol("D", cells[first:end], startrow=first, nrow=end - first)
        t.close()

    write_new(path, cells, mask)
    for step in range(8):
        w = tables.table(str(path), readonly=False, ack=False)
        nrow = len(mask)
        gone = random_removal(rng, nrow, step, 300, 25)
        w.removerows(gone)
        cells, mask = np.delete(cells, gone, axis=0), np.delete(mask, gone)
        if step in (1, 5):  # cells written over rows with one and, in a TiledShapeStMan, rows without
            holds = np.flatnonzero(mask if not shaped else np.ones_like(mask))
            for row in rng.choice(holds, size=4, replace=False).tolist():
                cells[row] = make_cells(rng, 1)[0]
                mask[row] = True
                w.putcell("D", row, cells[row])
        if step in (2, 6):  # rows added; written ones (a TiledShapeStMan) among unwritten ones
            more = int(rng.integers(5, 60))
            w.addrows(more)
            fresh = make_cells(rng, more)
            added = np.zeros(more, dtype=bool)
            if shaped:
                added[int(rng.integers(more)):] = True
                added[:int(rng.integers(more))] = False
                for first, end in runs_of(added):
                    w.putcol("D", fresh[first:end], startrow=nrow - len(gone) + first, nrow=end - first)
            cells, mask = np.concatenate([cells, fresh]), np.concatenate([mask, added])
        w.close()
        check_cells(tables.table(str(path), ack=False), cells, mask, (seed, step))
        # The tiles, hypercubes and row map a new table of the same cells
        # writes (the manager's number and name come from how each table
        # was first made).
        copy = tmp_path / f"copy{step}"
        write_new(copy, cells, mask)
        stored = [stored_layout(tables.table(str(where), ack=False), where) for where in (path, copy)]
        assert len(stored[0][2]) == (3 if shaped else 0), (seed, step)
        assert stored[0] == stored[1], (seed, step)


def test_tiled_cells_of_several_shapes_are_refused_by_the_rewrite_and_kept(tmp_path):
    """A TiledShapeStMan of two hypercubes of different cell shapes (as
    other writers make one) reads every cell; the tables this module writes
    hold one cell shape per tiled column, so the rewrite after removerows
    refuses naming the rows and shapes, and leaves every file as it was."""
    first, second = np.arange(15.0).reshape(5, 3), np.arange(8.0).reshape(4, 2) + 100
    path = tmp_path / "t"
    make_two_shape_table(path, first, second)
    t = tables.table(str(path), ack=False)
    cells = list(first) + list(second)
    assert all(np.array_equal(t.getcell("D", r), cell) for r, cell in enumerate(cells))
    t.close()
    files = {f: (path / f).read_bytes() for f in os.listdir(path) if f.startswith("table.")}
    # The writer in a process of its own, left without the flush at exit.
    child = textwrap.dedent("""
        import os, sys
        import quorvel
        w = quorvel.tables.table(sys.argv[1], readonly=False, ack=False)
        w.removerows([1])
        try:
            w.flush()
            print("flushed")
        except RuntimeError as e:
            print(e)
        os._exit(0)
    """)
    done = subprocess.run([sys.executable, "-c", child, str(path)], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.strip() == ("column D: a tiled column stores cells of one shape; row 0 has shape [3], "
                                   "row 4 has shape [2]")
    assert {f: (path / f).read_bytes() for f in os.listdir(path) if f.startswith("table.")} == files
    t = tables.table(str(path), ack=False)
    assert all(np.array_equal(t.getcell("D", r), cell) for r, cell in enumerate(cells))
