"""Writes over stored cells cost the cells changed, not the file they lie in.

Random sequences of putcol and putcell over the rows of StandardStMan array
columns as makearrcoldesc makes them (cells in the array file), flushed and
read back against a NumPy model: cells of every element kind, a column of
changing shape, and cells larger than the buffer the records are made
through, rewritten in place (a few cells) and through a new file (most of
it).  Child processes measure the peak memory of overwriting a column's
cells, also under an address-space limit.
"""
import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorvel

tables = quorvel.tables

# name -> (NumPy cell shape, dtype, value type of the description)
FIXED = {
    "D": ((3, 5), np.float64, "double"),
    "B": ((7,), bool, "boolean"),
    "C": ((2, 3), np.complex64, "complex"),
    "I": ((4,), np.int16, "short"),
    # A record longer than the 4 MiB buffer it is made through.
    "L": ((520, 1024), np.float64, "double"),
}
ROWS = 6


def describe():
    # Each column a manager (an array file) of its own.
    cols = [tables.makearrcoldesc(name, np.zeros(1, dtype)[0].item(), shape=list(shape), valuetype=valuetype,
                                  datamanagergroup=f"g{name}")
            for name, (shape, dtype, valuetype) in FIXED.items()]
    cols.append(tables.makearrcoldesc("V", 0.0, ndim=2, datamanagergroup="gV"))
    return tables.maketabdesc(cols)


def random_cells(rng, name, count):
    shape, dtype, _ = FIXED[name]
    if dtype == bool:
        return rng.random((count,) + shape) < 0.5
    if dtype == np.complex64:
        return (rng.standard_normal((count,) + shape) + 1j * rng.standard_normal((count,) + shape)).astype(dtype)
    if dtype == np.int16:
        return rng.integers(-30000, 30000, (count,) + shape).astype(dtype)
    return rng.standard_normal((count,) + shape)


def check(path, model, var):
    with tables.table(path) as t:
        for name, cells in model.items():
            got = t.getcol(name)
            assert got.dtype == cells.dtype and np.array_equal(got, cells), name
        for row, cell in enumerate(var):
            assert np.array_equal(t.getcell("V", row), cell), row


@pytest.mark.parametrize("seed", range(3))
def test_random_overwrites_of_array_cells_match_the_model(tmp_path, seed):
    rng = np.random.default_rng(seed)
    path = str(tmp_path / "t")
    model = {name: random_cells(rng, name, ROWS) for name in FIXED}
    var = [rng.standard_normal((2, 3)) for _ in range(ROWS)]
    with tables.table(path, describe(), nrow=ROWS, readonly=False) as t:
        for name, cells in model.items():
            t.putcol(name, cells)
        for row, cell in enumerate(var):
            t.putcell("V", row, cell)
    check(path, model, var)
    t = tables.table(path, readonly=False)
    for _ in range(12):
        name = str(rng.choice(list(FIXED) + ["V"]))
        what = rng.integers(0, 3)
        if name == "V":
            row = int(rng.integers(0, ROWS))
            # The same shape is written over the old record, another one
            # appended.
            shape = var[row].shape if rng.random() < 0.6 else (int(rng.integers(1, 4)), 2)
            var[row] = rng.standard_normal(shape)
            t.putcell("V", row, var[row])
        elif what == 0:  # one cell: written in place
            row = int(rng.integers(0, ROWS))
            model[name][row] = random_cells(rng, name, 1)[0]
            t.putcell(name, row, model[name][row])
        else:  # a range, most or all of the file: a new file is streamed
            start = int(rng.integers(0, ROWS // 2))
            n = int(rng.integers(ROWS // 2, ROWS - start + 1))
            model[name][start:start + n] = random_cells(rng, name, n)
            t.putcol(name, model[name][start:start + n], startrow=start, nrow=n)
        if rng.random() < 0.5:
            t.flush()
            check(path, model, var)
    t.close()
    check(path, model, var)


# What every child starts with: its imports and its memory figures.
CHILD_PRELUDE = textwrap.dedent(r"""
    import json, os, resource, sys
    import numpy as np
    import quorvel
    tables = quorvel.tables

    def status(key):
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        raise RuntimeError(key)
""")


def run_child(code, *args, timeout=300):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), OPENBLAS_NUM_THREADS="1")
    done = subprocess.run([sys.executable, "-c", CHILD_PRELUDE + code, *map(str, args)], capture_output=True,
                          text=True, timeout=timeout, env=env)
    assert done.returncode == 0, done.stderr[-3000:]
    return json.loads(done.stdout.splitlines()[0]) if done.stdout.strip() else None


CHILD = textwrap.dedent(r"""
    step, path, rows, limit_mib = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    shape = (64, 256)
    if step == "make":
        desc = tables.maketabdesc([tables.makescacoldesc("TIME", 0.0),
                                   tables.makearrcoldesc("DATA", 0.0, shape=list(shape))])
        with tables.table(path, desc, nrow=rows) as t:
            t.putcol("TIME", np.arange(rows, dtype=float))
            t.putcol("DATA", np.ones((rows,) + shape))
        sys.exit(0)
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    if limit_mib:
        limit = status("VmSize") + limit_mib * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    data = np.arange(rows * shape[0] * shape[1], dtype=float).reshape((rows,) + shape)
    t = tables.table(path, readonly=False)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")  # the peak starts again from here
    before = status("VmRSS")
    t.putcol("DATA", data)
    t.flush()
    growth = status("VmHWM") - before
    t.close()
    # The limit is on the overwrite; the check below holds the values given,
    # the column read back and the file's mapping at once.
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    with tables.table(path) as t:
        same = bool(np.array_equal(t.getcol("DATA"), data)) and bool(
            np.array_equal(t.getcol("TIME"), np.arange(rows, dtype=float)))
    print(json.dumps({"growth": growth, "same": same}))
""")


# The cells changed are held once (the putcol's copy); their records are
# made from it through a fixed buffer as they are written.  Under an
# address-space limit the table's own files do not fit beside the values.
@pytest.mark.parametrize("limit_mib", [0, 300], ids=["unlimited", "address-space-limit"])
def test_overwriting_array_cells_holds_the_changed_cells_once(tmp_path, limit_mib):
    rows = 768  # 96 MiB of cells of 128 KiB
    path = tmp_path / "t"
    run_child(CHILD, "make", path, rows, 0)
    out = run_child(CHILD, "flush", path, rows, limit_mib)
    assert out["same"]
    changed = rows * 64 * 256 * 8
    assert out["growth"] < 1.2 * changed + (16 << 20), (out, changed)


def text_of(rng):
    # Inline (at most 8 bytes), in one string bucket, or over several.
    n = int(rng.choice([0, 3, 8, 9, 40, 700, 3000]))
    return "".join(rng.choice(list("abcxyz\u00e9\u4e2d"), n))


@pytest.mark.parametrize("seed", range(3))
def test_random_text_changes_match_the_model(tmp_path, seed):
    # A manager of texts beside numbers and fixed-shape arrays: a changed
    # text rebuilds it, the other columns' cells carried over.
    rng = np.random.default_rng(seed)
    path = str(tmp_path / "t")
    rows = 200
    desc = tables.maketabdesc([tables.makescacoldesc("S", ""), tables.makescacoldesc("N", 0),
                               tables.makearrcoldesc("A", 0.0, shape=[3]),
                               tables.makearrcoldesc("T", "", ndim=1)])
    texts = [text_of(rng) for _ in range(rows)]
    numbers = rng.integers(-1000, 1000, rows).astype(np.int32)
    arrays = rng.standard_normal((rows, 3))
    lists = {}
    with tables.table(path, desc, nrow=rows, readonly=False) as t:
        t.putcol("S", texts)
        t.putcol("N", numbers)
        t.putcol("A", arrays)
    t = tables.table(path, readonly=False)
    for _ in range(8):
        for _ in range(int(rng.integers(1, 4))):
            row = int(rng.integers(0, rows))
            kind = rng.integers(0, 3)
            if kind == 0:
                texts[row] = text_of(rng)
                t.putcell("S", row, texts[row])
            elif kind == 1:
                lists[row] = [text_of(rng) for _ in range(int(rng.integers(0, 4)))]
                t.putcell("T", row, np.array(lists[row], dtype=str) if lists[row] else np.array([], dtype=str))
            else:
                numbers[row] = int(rng.integers(-1000, 1000))
                t.putcell("N", row, int(numbers[row]))
        t.flush()
        with tables.table(path) as r:
            assert r.getcol("S") == texts
            assert np.array_equal(r.getcol("N"), numbers)
            assert np.array_equal(r.getcol("A"), arrays)
            for row, cell in lists.items():
                assert list(r.getcell("T", row)) == cell, row
    t.close()


TEXT_CHILD = textwrap.dedent(r"""
    step, path, rows, limit_mib = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    forms = ["short", "source_name_number_%d", "", "target_field_number_%d_of_the_run"]
    def text(row):
        form = forms[row % 4]
        return form % row if "%" in form else form
    if step == "make":
        desc = tables.maketabdesc([tables.makescacoldesc("S", "")])
        with tables.table(path, desc, nrow=rows) as t:
            for at in range(0, rows, 500_000):
                n = min(500_000, rows - at)
                t.putcol("S", [text(r) for r in range(at, at + n)], startrow=at, nrow=n)
        sys.exit(0)
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    if limit_mib:
        limit = status("VmSize") + limit_mib * 2**20
        resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    t = tables.table(path, readonly=False)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    t.putcell("S", rows // 2, "changed")
    t.flush()
    growth = status("VmHWM") - before
    t.close()
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    with tables.table(path) as t:
        got = t.getcol("S")
    same = len(got) == rows and all(got[r] == (text(r) if r != rows // 2 else "changed") for r in range(rows))
    print(json.dumps({"growth": growth, "same": same}))
""")


@pytest.fixture(scope="module")
def text_table(tmp_path_factory):
    # 5M rows, about 150 MB: texts inline in their slots and in string
    # buckets.
    rows = 5_000_000
    path = tmp_path_factory.mktemp("texts") / "t"
    run_child(TEXT_CHILD, "make", path, rows, 0)
    return path, rows


# The texts and their slots are made again a stretch of rows at a time as
# the new files are written: what stays is fixed buffers, not the 12 bytes
# of slot of every row (57 MiB here) nor the texts, however long the table.
# The limit leaves room for the files mapped in windows, not for a copy of
# them; the two windows last read (the slots' and the texts') stay mapped.
@pytest.mark.parametrize("limit_mib", [0, 200], ids=["unlimited", "address-space-limit"])
def test_changing_one_text_holds_no_copy_of_the_texts(text_table, limit_mib):
    path, rows = text_table
    table = sum(os.path.getsize(path / f) for f in os.listdir(path) if f.startswith("table.f"))
    assert table > 140e6
    out = run_child(TEXT_CHILD, "flush", path, rows, limit_mib, timeout=120)
    assert out["same"]
    windows = (32 << 20) if limit_mib else 0
    assert out["growth"] < (32 << 20) + windows, (out, table)


PUT_TEXTS_CHILD = textwrap.dedent(r"""
    import gc
    path, rows = sys.argv[1], int(sys.argv[2])
    desc = tables.maketabdesc([tables.makescacoldesc("S", "")])
    t = tables.table(path, desc, nrow=rows, readonly=False)
    texts = ["t%07d" % r for r in range(rows)]
    gc.collect()
    before = status("VmRSS")
    t.putcol("S", texts)
    kept = status("VmRSS") - before
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    t.flush()
    flushed = status("VmHWM") - before
    same = t.getcol("S") == texts
    t.close()
    with tables.table(path) as t:
        same = same and t.getcol("S") == texts
    print(json.dumps({"kept": kept / rows, "flush": flushed / rows, "same": same}))
""")


def test_buffered_texts_cost_their_bytes_and_a_small_constant(tmp_path):
    # Texts of 8 bytes: buffered, each costs its bytes and a row, a place
    # and a length (not a value of its own); the flush makes the files a
    # stretch at a time.
    rows = 1_000_000
    out = run_child(PUT_TEXTS_CHILD, tmp_path / "t", rows)
    assert out["same"]
    assert out["kept"] < 8 + 56, out
    assert out["flush"] < 32, out


DEFAULT_CHILD = textwrap.dedent(r"""
    how, path, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
    if how != "create":
        tables.taql(f"CREATE TABLE {path} [b int] LIMIT 2")
    if how == "addcols":
        t = tables.table(path, readonly=False)
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    before = status("VmRSS")
    if how == "create":
        tables.taql(f"CREATE TABLE {path} [a int [NDIM=1, SHAPE=[{n}]]] LIMIT 2")
    elif how == "alter":
        tables.taql(f"ALTER TABLE {path} ADD COLUMN a int [NDIM=1, SHAPE=[{n}]]")
    else:
        t.addcols(tables.makearrcoldesc("a", 0, shape=[n]))
        t.flush()
    growth = status("VmHWM") - before
    zero = True
    with tables.table(path) as t:
        for row in range(t.nrows()):
            for at in range(0, n, 1 << 24):
                piece = t.getcellslice("a", row, [at], [min(n, at + (1 << 24)) - 1])
                zero = zero and piece.dtype == np.int32 and piece.size == min(n, at + (1 << 24)) - at and not piece.any()
    print(json.dumps({"growth": growth, "zero": zero}))
""")


# A default cell of any size goes out through a fixed buffer: its record is a
# head and a count of zeros, never a value.
@pytest.mark.parametrize("how", ["create", "alter", "addcols"])
def test_a_huge_default_cell_is_written_through_a_fixed_buffer(tmp_path, how):
    n = 50_000_000  # 200 MB a cell, two rows
    out = run_child(DEFAULT_CHILD, how, tmp_path / "t", n)
    assert out["zero"]
    assert out["growth"] < 32 << 20, out


LIMIT_CHILD = textwrap.dedent(r"""
    path = sys.argv[1]
    t = tables.table(path, readonly=False)
    # Less room than the rewrite's 4 MiB buffer: 8 MiB now serve, as a file
    # read in windows maps only what a read needs when room is short.
    limit = status("VmSize") + (2 << 20)
    hard = resource.getrlimit(resource.RLIMIT_AS)[1]
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    try:
        t.putcell("S", 3, "changed")
        t.flush()
        print(json.dumps({"error": None}))
    except (RuntimeError, MemoryError) as e:
        print(json.dumps({"error": str(e), "type": type(e).__name__}))
    resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
    t.close()
""")


def test_a_refusal_for_want_of_memory_says_so(tmp_path):
    # A flush left too little address space to map the table's files: the
    # message names the table and what ran out, not a fault of a file.
    path = tmp_path / "t"
    rows = 300_000
    with tables.table(str(path), tables.maketabdesc([tables.makescacoldesc("S", "")]), nrow=rows,
                      readonly=False) as t:
        t.putcol("S", ["text number %d of the column" % r for r in range(rows)])
    error = run_child(LIMIT_CHILD, path, timeout=120)["error"]
    assert error is not None
    assert str(path) in error and "memory" in error, error
    assert "Cannot allocate memory" not in error, error
    assert "the process may use" in error, error
    # The refused flush kept the change in memory; the child's close, with
    # its room back, wrote it, and nothing else.
    with tables.table(str(path)) as t:
        texts = t.getcol("S")
        assert texts[3] == "changed"
        assert texts[:3] + texts[4:] == ["text number %d of the column" % r for r in range(rows) if r != 3]
