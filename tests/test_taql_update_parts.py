"""UPDATEs whose new cells come to more than a part (8 MiB) hand them to a
file a part at a time for their one flush: the answers are NumPy's, on
every manager, whatever the order of the assignments, and a statement that
fails at a late row leaves the table as it was."""
import numpy as np
import pytest

from memory_child import CHILD_PRELUDE
from quorvel import tables

N = 2_300_000          # v: 18 MB of Double, s: 9 MB of Int: three windows of rows
N_CELLS = 12_000       # A: 12 MB of Float [16, 16]


def make_scalars(path, manager):
    kw = {} if manager == "StandardStMan" else {"datamanagertype": manager}
    desc = tables.maketabdesc([tables.makescacoldesc("s", 0, **kw), tables.makescacoldesc("v", 0.0, **kw),
                               tables.makescacoldesc("f", 0.0, valuetype="float", **kw)])
    rng = np.random.default_rng(7)
    cols = {"s": np.arange(N, dtype=np.int32), "v": rng.standard_normal(N),
            "f": rng.standard_normal(N).astype(np.float32)}
    t = tables.table(path, desc, nrow=N)
    for name, values in cols.items():
        t.putcol(name, values)
    t.flush()
    t.close()
    return cols


def columns(path):
    t = tables.table(path, readonly=True)
    try:
        return {name: t.getcol(name) for name in t.colnames()}
    finally:
        t.close()


def update(path, statement):
    t = tables.table(path)
    try:
        tables.taql(statement, [t])
    finally:
        t.close()


@pytest.fixture(scope="module", params=["StandardStMan", "IncrementalStMan"])
def scalar_table(request, tmp_path_factory):
    path = str(tmp_path_factory.mktemp("parts") / "t")
    return path, make_scalars(path, request.param)


# (statement, the same on NumPy arrays): every row, several columns, one
# column set twice (the later wins; each value reads the table as it was),
# and a WHERE of half the rows.
STEPS = [
    ("UPDATE $1 SET v = v * 2 + s", lambda c: {"v": c["v"] * 2 + c["s"]}),
    ("UPDATE $1 SET v = -v, f = v, s = s + 1, v = v + 0.5",
     lambda c: {"v": c["v"] + 0.5, "f": c["v"].astype(np.float32), "s": c["s"] + 1}),
    ("UPDATE $1 SET f = f * 3, v = s WHERE s % 2 == 1",
     lambda c: {"f": np.where(c["s"] % 2 == 1, c["f"] * np.float32(3), c["f"]),
                "v": np.where(c["s"] % 2 == 1, c["s"].astype(np.float64), c["v"])}),
]


def test_updates_of_long_columns_answer_as_numpy(scalar_table):
    path, cols = scalar_table
    model = {name: values.copy() for name, values in cols.items()}
    for statement, step in STEPS:
        model.update(step(model))
        update(path, statement)
        got = columns(path)
        for name in model:
            np.testing.assert_array_equal(got[name], model[name], err_msg=f"{statement}: column {name}")


# A value that fails at a row of the last window: the statement is
# refused whole, and no part of it reaches the table.
@pytest.mark.parametrize("statement, words", [
    ("UPDATE $1 SET v = v + 1, s = 100 / (rowid() - 2200000)", "division by zero"),
    ("UPDATE $1 SET v = -v, s = iif(rowid() == 2299999, 3000000000.0, s)", "row 2299999"),
])
def test_a_late_failure_leaves_the_table_as_it_was(scalar_table, statement, words):
    path, _ = scalar_table
    before = columns(path)
    with pytest.raises(RuntimeError, match=words):
        update(path, statement)
    after = columns(path)
    for name in before:
        np.testing.assert_array_equal(after[name], before[name], err_msg=f"{statement}: column {name}")


@pytest.mark.parametrize("manager", ["StandardStMan", "TiledShapeStMan", "TiledColumnStMan"])
def test_array_cells_of_every_row(tmp_path, manager):
    path = str(tmp_path / "a")
    kw = {} if manager == "StandardStMan" else {"datamanagertype": manager}
    desc = tables.maketabdesc([tables.makescacoldesc("s", 0),
                               tables.makearrcoldesc("A", 0.0, shape=[16, 16], valuetype="float", **kw),
                               tables.makearrcoldesc("B", 0.0, shape=[16, 16], valuetype="float", **kw)])
    rng = np.random.default_rng(3)
    a = rng.standard_normal((N_CELLS, 16, 16)).astype(np.float32)
    t = tables.table(path, desc, nrow=N_CELLS)
    t.putcol("s", np.arange(N_CELLS, dtype=np.int32))
    t.putcol("A", a)
    t.putcol("B", np.zeros_like(a))
    t.flush()
    t.close()
    # B takes A's cells, A takes B's zeros: each reads the table as it was.
    update(path, "UPDATE $1 SET B = A, A = B, s = -s")
    got = columns(path)
    np.testing.assert_array_equal(got["B"], a)
    np.testing.assert_array_equal(got["A"], np.zeros_like(a))
    np.testing.assert_array_equal(got["s"], -np.arange(N_CELLS, dtype=np.int32))


# ---- texts: a String column of StandardStMan hands its new texts to the
# file a part at a time too, and the flush's rewrite of the column lays
# them in as it goes.

N_TEXT = 500_000  # about 17 MB of texts and their places a statement: parts


def random_texts(rng, n):
    alphabet = np.array(list("abcAB xyé€0"))
    lengths = rng.integers(0, 31, n)
    chars = rng.choice(alphabet, int(lengths.sum()))
    ends = np.cumsum(lengths)
    return ["".join(chars[e - m:e]) for e, m in zip(ends.tolist(), lengths.tolist())]


def ascii_upper(text):
    return text.encode().upper().decode()


@pytest.fixture
def text_table(tmp_path):
    path = str(tmp_path / "texts")
    desc = tables.maketabdesc([tables.makescacoldesc("s", ""), tables.makescacoldesc("k", 0)])
    rng = np.random.default_rng(5)
    texts = random_texts(rng, N_TEXT)
    k = np.arange(N_TEXT, dtype=np.int32)
    t = tables.table(path, desc, nrow=N_TEXT)
    t.putcol("s", texts)
    t.putcol("k", k)
    t.flush()
    t.close()
    return path, texts, k


# (statement, the same on Python lists): every row, a third of the rows
# (texts growing past a slot's 8 bytes), the column set twice (the later
# wins) beside a number, and empty texts at scattered rows of a part of the
# table.
TEXT_STEPS = [
    ("UPDATE $1 SET s = upper(s)", lambda s, k: ([ascii_upper(x) for x in s], k)),
    ("UPDATE $1 SET s = replace(s, 'A', 'xyzw') WHERE k % 3 == 0",
     lambda s, k: ([x.replace("A", "xyzw") if v % 3 == 0 else x for x, v in zip(s, k.tolist())], k)),
    ("UPDATE $1 SET s = str(k), k = -k, s = reversestring(s)", lambda s, k: ([x[::-1] for x in s], -k)),
    ("UPDATE $1 SET s = iif(k % 5 == 0, '', s) WHERE k > -400000",
     lambda s, k: (["" if v % 5 == 0 and v > -400000 else x for x, v in zip(s, k.tolist())], k)),
]


def test_updates_of_long_text_columns_answer_as_a_model(text_table):
    path, texts, k = text_table
    for statement, step in TEXT_STEPS:
        texts, k = step(texts, k)
        update(path, statement)
        got = columns(path)
        assert got["s"] == texts, statement
        np.testing.assert_array_equal(got["k"], k, err_msg=statement)


def test_texts_put_before_an_update_stay_beside_its_parts(text_table):
    # Cells the handle was given before the statement go to the file with
    # its parts: the rows it does not set keep them, and the handle reads
    # every new text after it.
    path, texts, k = text_table
    t = tables.table(path)
    try:
        t.putcell("s", 1, "mine, one")
        t.putcell("s", N_TEXT - 1, "mine, the last")
        tables.taql(f"UPDATE $1 SET s = upper(s) WHERE rowid() > 1 AND rowid() < {N_TEXT - 1}", [t])
        want = [texts[0], "mine, one"] + [ascii_upper(x) for x in texts[2:-1]] + ["mine, the last"]
        assert t.getcol("s") == want
    finally:
        t.close()
    assert columns(path)["s"] == want


def test_a_late_failure_of_a_text_update_leaves_the_table_as_it_was(text_table):
    path, texts, k = text_table
    with pytest.raises(RuntimeError, match="division by zero"):
        update(path, "UPDATE $1 SET s = upper(s), k = 100 / (rowid() - 450000)")
    got = columns(path)
    assert got["s"] == texts
    np.testing.assert_array_equal(got["k"], k)


MEMORY_CHILD = CHILD_PRELUDE + r'''
path, statement = sys.argv[1], sys.argv[2]
t = tables.table(path)
before = status("VmRSS:")
tables.taql(statement, [t])
print(json.dumps({"growth": status("VmHWM:") - before}))
'''


def growth_of(path, statement):
    """The peak growth of a child process running `statement` on the table."""
    import json
    import subprocess
    import sys

    out = subprocess.run([sys.executable, "-c", MEMORY_CHILD, path, statement], capture_output=True, text=True,
                         timeout=300)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.splitlines()[-1])["growth"]


def test_an_update_of_every_text_holds_a_part_of_them(tmp_path):
    # 3M texts of 16 bytes: 48 MB of texts, whose new copies a writer holding
    # them until the flush would keep with 20 bytes a row beside (about 3x
    # the texts).  Staged, the statement holds a part of them, its window of
    # rows and the rewrite's buffers: less than the texts and 32 MB.
    n = 3_000_000
    path = str(tmp_path / "m")
    desc = tables.maketabdesc([tables.makescacoldesc("s", "")])
    texts = np.char.add("text-", np.char.zfill(np.arange(n).astype(str), 11))
    t = tables.table(path, desc, nrow=n)
    t.putcol("s", texts)
    t.flush()
    t.close()
    growth = growth_of(path, "UPDATE $1 SET s = upper(s)")
    print(f"UPDATE of {n} texts of 16 bytes: +{growth / 1e6:.1f} MB")
    assert growth < 16 * n + 32e6, f"the UPDATE grew by {growth / 1e6:.1f} MB for {16 * n / 1e6:.0f} MB of texts"
    got = columns(path)["s"]
    assert got[0] == "TEXT-00000000000" and got[-1] == f"TEXT-{n - 1:011d}"
    assert got == [ascii_upper(x) for x in texts.tolist()]


# ---- arrays of changing shape (StandardStMan): staged a part at a time
# as values, each cell's shape and elements.

N_SHAPES = 60_000  # A: about 38 MB of cells; table.f0 past the 1 MiB a file is replaced from


def shaped_cells(rng, n, width):
    return [rng.standard_normal((m, width)) for m in rng.integers(1, 41, n).tolist()]


def put_shaped(path, columns_cells, n):
    desc = tables.maketabdesc([tables.makearrcoldesc(name, 0.0, ndim=2)
                               for name, cells in columns_cells.items()] + [tables.makescacoldesc("k", 0)])
    t = tables.table(path, desc, nrow=n)
    for name, cells in columns_cells.items():
        for row, cell in enumerate(cells):
            t.putcell(name, row, cell)
    t.putcol("k", np.arange(n, dtype=np.int32))
    t.flush()
    t.close()


def read_shaped(path, name):
    t = tables.table(path, readonly=True)
    try:
        return [t.getcell(name, row) for row in range(t.nrows())]
    finally:
        t.close()


# (statement, the same on lists of arrays): a third of the rows (patched
# part by part), two columns swapped over every row (the files written
# anew), a column set to itself where a clause picks rows.
SHAPE_STEPS = [
    ("UPDATE $1 SET A = B WHERE k % 3 == 0", lambda a, b: ([y if r % 3 == 0 else x for r, (x, y) in enumerate(zip(a, b))], b)),
    ("UPDATE $1 SET B = A, A = B", lambda a, b: (b, a)),
    ("UPDATE $1 SET A = A WHERE k > 100", lambda a, b: (a, b)),
]


def test_updates_of_arrays_of_changing_shape_answer_as_a_model(tmp_path):
    path = str(tmp_path / "shapes")
    rng = np.random.default_rng(17)
    a, b = shaped_cells(rng, N_SHAPES, 4), shaped_cells(rng, N_SHAPES, 2)
    put_shaped(path, {"A": a, "B": b}, N_SHAPES)
    for statement, step in SHAPE_STEPS:
        a, b = step(a, b)
        update(path, statement)
        for name, want in (("A", a), ("B", b)):
            got = read_shaped(path, name)
            bad = [row for row, (x, y) in enumerate(zip(got, want)) if x.shape != y.shape or not np.array_equal(x, y)]
            assert not bad, f"{statement}: column {name}, rows {bad[:5]} of {len(bad)}"


def test_an_update_of_arrays_of_changing_shape_holds_a_part_of_them(tmp_path):
    # 80,000 Double cells of [1..40, 16]: about 210 MB, which a writer
    # holding them until the flush would keep whole, with a value each (2x
    # the cells).  Staged, the statement holds a part, one batch of cells and
    # what the patch of a part holds, whatever the number of cells (and the
    # heap keeps some of what they freed).
    n = 80_000
    path = str(tmp_path / "m")
    rng = np.random.default_rng(19)
    a = shaped_cells(rng, n, 16)
    put_shaped(path, {"A": a}, n)
    cells_bytes = sum(cell.nbytes for cell in a)
    growth = growth_of(path, "UPDATE $1 SET A = A")
    print(f"UPDATE of {cells_bytes / 1e6:.0f} MB of arrays of changing shape: +{growth / 1e6:.1f} MB")
    assert growth < min(96e6, cells_bytes / 2), f"the UPDATE grew by {growth / 1e6:.1f} MB"
    got = read_shaped(path, "A")
    assert all(x.shape == y.shape and np.array_equal(x, y) for x, y in zip(got, a))


# ---- records (StandardStMan): staged as values; their column is always
# written anew, its string buckets never patched in place.

N_RECORDS = 30_000  # about 27 MB of records and what each value holds beside them: parts


def record_table(path, n, seed):
    rng = np.random.default_rng(seed)
    records = [{"a": row, "x": rng.standard_normal(int(rng.integers(1, 100))), "s": f"row {row}"}
               for row in range(n)]
    t = tables.table(path, {"r": {"valueType": "record"}, "q": {"valueType": "record"}, "k": {"valueType": "int"}}, n)
    t.putcol("r", records)
    t.putcol("k", np.arange(n, dtype=np.int32))
    t.flush()
    t.close()
    return records


def same_records(got, want):
    """The rows whose records differ, fields compared as NumPy arrays."""
    return [row for row, (a, b) in enumerate(zip(got, want))
            if a.keys() != b.keys() or not all(np.array_equal(a[key], b[key]) for key in a)]


def test_updates_of_record_columns_answer_as_a_model(tmp_path):
    path = str(tmp_path / "records")
    r = record_table(path, N_RECORDS, 29)
    q = [{} for _ in range(N_RECORDS)]
    steps = [
        ("UPDATE $1 SET q = r WHERE k % 2 == 0", lambda r, q: (r, [x if row % 2 == 0 else y
                                                                   for row, (x, y) in enumerate(zip(r, q))])),
        ("UPDATE $1 SET r = q, q = r", lambda r, q: (q, r)),
    ]
    for statement, step in steps:
        r, q = step(r, q)
        update(path, statement)
        got = columns(path)
        for name, want in (("r", r), ("q", q)):
            bad = same_records(got[name], want)
            assert not bad, f"{statement}: column {name}, rows {bad[:5]} of {len(bad)}"


def test_an_update_of_records_holds_a_part_of_them(tmp_path):
    # 60,000 records of up to 100 Doubles, stored as about 120 MB of texts,
    # which a writer holding them until the flush would keep whole (2x
    # those).  Staged, the statement holds a part, a batch of cells, and
    # the rewrite's stretch of stored texts, each page given back once read.
    path = str(tmp_path / "m")
    record_table(path, 60_000, 31)
    growth = growth_of(path, "UPDATE $1 SET q = r")
    print(f"UPDATE of 60,000 records: +{growth / 1e6:.1f} MB")
    assert growth < 80e6, f"the UPDATE grew by {growth / 1e6:.1f} MB"
    got = columns(path)
    assert not same_records(got["q"], got["r"])


KILL_CHILD = r'''
import sys
from quorvel import tables
print("ready", flush=True)
while True:
    t = tables.table(sys.argv[1])
    tables.taql(sys.argv[2], [t])
    t.close()
    print("done", flush=True)
'''


def numbers_for_kills(path, n, manager):
    kw = {} if manager == "StandardStMan" else {"datamanagertype": manager}
    desc = tables.maketabdesc([tables.makescacoldesc("s", 0, **kw), tables.makescacoldesc("v", 0.0, **kw)])
    t = tables.table(path, desc, nrow=n)
    t.putcol("s", np.arange(n, dtype=np.int32))
    t.putcol("v", np.arange(n, dtype=np.float64))
    t.flush()
    t.close()


def numbers_step(t, n):
    v, s = t.getcol("v"), t.getcol("s")
    step = int(v[0])
    assert np.array_equal(v, np.arange(n) + step), "v is a mix of two tables"
    assert np.array_equal(s, np.arange(n, dtype=np.int32) + np.int32(step)), "s and v differ in their step"
    return step


def texts_for_kills(path, n, _):
    desc = tables.maketabdesc([tables.makescacoldesc("s", ""), tables.makescacoldesc("k", 0)])
    t = tables.table(path, desc, nrow=n)
    t.putcol("k", np.arange(n, dtype=np.int32))
    t.putcol("s", [str(v) for v in range(n)])
    t.flush()
    t.close()


def texts_step(t, n):
    k, s = t.getcol("k"), t.getcol("s")
    step = int(k[0])
    assert np.array_equal(k, np.arange(n) + step), "k is a mix of two tables"
    assert s == [str(v) for v in range(step, n + step)], "s and k differ in their step"
    return step


# (rows, the table, the statement a child repeats, the step a table read
# back shows, checked whole): 14 MB of new numbers a statement, or 16 MB of
# new texts and their places: parts, and cells held beside them.
KILLS = {
    "StandardStMan": (1_200_000, numbers_for_kills, "UPDATE $1 SET v = v + 1, s = s + 1", numbers_step),
    "IncrementalStMan": (1_200_000, numbers_for_kills, "UPDATE $1 SET v = v + 1, s = s + 1", numbers_step),
    "texts": (600_000, texts_for_kills, "UPDATE $1 SET k = k + 1, s = str(k + 1)", texts_step),
}


@pytest.mark.parametrize("case", list(KILLS))
def test_a_killed_update_leaves_the_old_table_or_the_new_one(tmp_path, case):
    import random
    import subprocess
    import sys
    import time

    n, make, statement, step_of = KILLS[case]
    path = str(tmp_path / "k")
    make(path, n, case)
    rng = random.Random(11)
    steps = []
    for round in range(5):
        child = subprocess.Popen([sys.executable, "-c", KILL_CHILD, path, statement], stdout=subprocess.PIPE,
                                 text=True)
        assert child.stdout.readline().strip() == "ready"
        if round % 2 == 1:
            # A statement through first, however slow the machine is now.
            assert child.stdout.readline().strip() == "done"
        time.sleep(rng.uniform(0.05, 1.2))
        child.kill()
        child.wait(timeout=60)
        # The next writable open rolls back what the killed flush left.
        t = tables.table(path)
        try:
            steps.append(step_of(t, n))
        finally:
            t.close()
    # The children got statements through between the kills.
    assert steps[-1] > 0, steps
