"""Growth and patches write what changed: appended rows read back equal (also
through a read-only reopen) while the files grow by what the new rows need,
and a one-cell IncrementalStMan patch changes one bucket and the header."""
import os
import subprocess
import sys

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
CELL = (2, 3)
APPEND = 700


def desc():
    return tables.maketabdesc([
        tables.makescacoldesc("TIME", 0.0),
        tables.makescacoldesc("A", 0),
        tables.makescacoldesc("SCAN", 0, datamanagertype="IncrementalStMan",
                              datamanagergroup="ISMData"),
        tables.makearrcoldesc("DATA", 0.0, valuetype="float", shape=list(CELL),
                              datamanagertype="TiledShapeStMan", datamanagergroup="TiledData"),
    ])


def block(first, n):
    rows = np.arange(first, first + n)
    return {
        "TIME": rows * 0.5,
        "A": rows.astype(np.int32) * 3,
        "SCAN": (rows // 97).astype(np.int32),
        "DATA": np.broadcast_to(rows[:, None, None], (n,) + CELL).astype(np.float32),
    }


def make(path, rows):
    """A table of `rows` rows holding block(0, rows); grown from no rows."""
    t = tables.table(path, desc(), nrow=0)
    t.flush()
    t.addrows(rows)
    for name, value in block(0, rows).items():
        t.putcol(name, value)
    t.flush()
    return t


def sizes(path):
    return {f: os.path.getsize(os.path.join(path, f)) for f in os.listdir(path)
            if f.startswith("table.f")}


def check_equal(t, rows):
    for name, value in block(0, rows).items():
        np.testing.assert_array_equal(t.getcol(name), value, err_msg=name)


@pytest.mark.parametrize("rows", [0, 31, 5000, 60000])
def test_append_reads_back_and_grows_by_what_it_adds(tmp_path, rows):
    path = str(tmp_path / "t")
    t = make(path, rows)
    before = sizes(path)
    t.addrows(APPEND)
    for name, value in block(rows, APPEND).items():
        t.putcol(name, value, startrow=rows, nrow=APPEND)
    t.flush()
    check_equal(t, rows + APPEND)
    after = sizes(path)
    t.close()
    with tables.table(path) as ro:
        assert ro.nrows() == rows + APPEND
        check_equal(ro, rows + APPEND)
    # table.f0 StandardStMan (TIME, A: 12 bytes a row, 32 rows a bucket, the
    # index 12 bytes a bucket), table.f1 IncrementalStMan (32768-byte
    # buckets), table.f2_TSM1 the tiles: each grows by about what the new
    # rows take, whatever the table held.
    assert after["table.f0"] - before["table.f0"] <= 12 * (APPEND + 64) + 2 * 512
    assert after["table.f1"] - before["table.f1"] <= 32768 + 64
    assert after["table.f2_TSM1"] - before["table.f2_TSM1"] <= 4 * 6 * APPEND + 524288


def changed_at(old, new):
    """The offsets where two byte strings of equal length differ."""
    return np.nonzero(np.frombuffer(old, np.uint8) != np.frombuffer(new, np.uint8))[0]


@pytest.mark.parametrize("rows", [3000, 60000])
def test_ism_patch_rewrites_one_bucket_and_the_header(tmp_path, rows):
    path = str(tmp_path / "t")
    make(path, rows).close()
    ism = os.path.join(path, "table.f1")
    old = open(ism, "rb").read()
    row = rows - 1234
    with tables.table(path, readonly=False) as t:
        t.putcell("SCAN", row, 4242)
    new = open(ism, "rb").read()
    assert len(new) == len(old)
    # 512 header bytes, then 32768-byte buckets: the header (offset 0) and
    # the bucket of the row alone change.
    blocks = {0 if i < 512 else 1 + (i - 512) // 32768 for i in changed_at(old, new)}
    assert len(blocks - {0}) == 1
    want = block(0, rows)["SCAN"]
    want[row] = 4242
    with tables.table(path) as ro:
        np.testing.assert_array_equal(ro.getcol("SCAN"), want)


def test_ism_patch_with_the_stored_value_writes_nothing(tmp_path):
    path = str(tmp_path / "t")
    make(path, 3000).close()
    ism = os.path.join(path, "table.f1")
    stamp = os.stat(ism).st_mtime_ns, open(ism, "rb").read()
    with tables.table(path, readonly=False) as t:
        t.putcell("SCAN", 500, int(block(0, 3000)["SCAN"][500]))
    assert (os.stat(ism).st_mtime_ns, open(ism, "rb").read()) == stamp


def test_ssm_growth_keeps_old_buckets_and_reuses_the_index_chain(tmp_path):
    path = str(tmp_path / "t")
    t = make(path, 60000)
    f0 = os.path.join(path, "table.f0")
    old = open(f0, "rb").read()
    t.addrows(APPEND)
    for name, value in block(60000, APPEND).items():
        t.putcol(name, value, startrow=60000, nrow=APPEND)
    t.flush()
    new = open(f0, "rb").read()
    # Only the header, the last data bucket and the index pieces after the
    # unchanged start of the index differ in the old part of the file: far
    # less than the old index (1875 buckets of 12 bytes each entry).
    changed = changed_at(old, new[:len(old)])
    assert len(changed) < 1875 * 12 // 2
    # The new part holds the new rows' buckets and at most a few new index
    # buckets, not a whole new index.
    assert len(new) - len(old) <= 12 * (APPEND + 64) + 2 * 384
    check_equal(t, 60000 + APPEND)
    t.close()


OTHER_WRITER = r'''
import sys
import numpy as np
import quorvel
with quorvel.tables.table(sys.argv[1], readonly=False) as t:
    if sys.argv[2] == "rewrite":
        t.removerows(list(range(10)))
    n = t.nrows()
    t.addrows(50)
    t.putcol("TIME", np.arange(n + 50) * 7.0)
'''


@pytest.mark.parametrize("other", ["grow", "rewrite"])
def test_index_known_from_a_flush_is_not_used_after_another_process_wrote(tmp_path, other):
    """A writer keeps the long index it wrote, to skip parsing it again; the
    table rewritten and grown by another process must be read from its own
    index."""
    path = str(tmp_path / "t")
    rows = 100_000  # an index longer than those parsed at open
    t = make(path, rows)
    t.addrows(APPEND)
    for name, value in block(rows, APPEND).items():
        t.putcol(name, value, startrow=rows, nrow=APPEND)
    t.flush()
    check_equal(t, rows + APPEND)
    t.close()
    subprocess.run([sys.executable, "-c", OTHER_WRITER, path, other], check=True, timeout=120,
                   env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    removed = 10 if other == "rewrite" else 0
    n = rows + APPEND - removed + 50
    with tables.table(path, readonly=False) as t:
        assert t.nrows() == n
        np.testing.assert_array_equal(t.getcol("TIME"), np.arange(n) * 7.0)
        np.testing.assert_array_equal(t.getcol("A")[:5], np.arange(removed, removed + 5, dtype=np.int32) * 3)
        t.addrows(APPEND)
        t.putcol("TIME", np.full(APPEND, -1.0), startrow=n, nrow=APPEND)
    with tables.table(path) as t:
        got = t.getcol("TIME")
        np.testing.assert_array_equal(got[:n], np.arange(n) * 7.0)
        assert (got[n:] == -1.0).all()


def test_long_index_growth_journals_little_and_reuses_the_buckets_it_frees(tmp_path):
    """Growing a table whose index is long: the changed index pieces go to
    buckets nothing reaches instead of being copied into the journal first,
    the buckets they leave are taken by the next growth, and a process that
    never saw the writer's memory reads the same table."""
    path = str(tmp_path / "t")
    rows = 600_000  # an index of about 150 kB, half of it shifted by growth
    t = make(path, rows)
    first = sizes(path)["table.f0"]
    for step in range(8):
        n = t.nrows()
        t.addrows(APPEND)
        for name, value in block(n, APPEND).items():
            t.putcol(name, value, startrow=n, nrow=APPEND)
        t.flush()
    n = t.nrows()
    check_equal(t, n)
    t.close()
    # The journal holds the few bytes overwritten in place, not the index.
    assert os.path.getsize(os.path.join(path, "table.journal")) < 64 * 1024
    # The file grows by the new rows and at most one moved copy of the
    # index's changed part (about 12 * rows / 32 / 2 bytes), not by one such
    # copy per growth.
    grown = sizes(path)["table.f0"] - first
    assert grown <= 8 * 12 * (APPEND + 64) + 12 * rows // 32 // 2 + 64 * 1024
    reader = ("import sys, numpy as np, quorvel\n"
              "t = quorvel.tables.table(sys.argv[1])\n"
              "print(t.nrows(), float(t.getcol('TIME').sum()), int(t.getcol('A').sum()))\n")
    done = subprocess.run([sys.executable, "-c", reader, path], capture_output=True, text=True,
                          timeout=120, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    assert done.returncode == 0, done.stderr
    want = block(0, n)
    assert done.stdout.split() == [str(n), str(float(want["TIME"].sum())), str(int(want["A"].sum()))]


# A MeasurementSet as users make one: every column StandardStMan, DATA a
# fixed-shape array kept in the array file.
MS_CELL = (4, 8)


def ms_with_data(path):
    return tables.default_ms(path, tables.maketabdesc([
        tables.makearrcoldesc("DATA", 0j, shape=list(MS_CELL), valuetype="complex")]))


@pytest.mark.parametrize("seed", range(6))
def test_ms_growth_with_some_new_data_cells_written_matches_numpy(tmp_path, seed):
    """Rows added in steps, each step's DATA and UVW cells written in part
    (chunks by putcol, single cells by putcell, older rows too) and FLAG
    written whole in chunks of random order, then flushed: unwritten new
    cells read back as zeros, written ones as put."""
    rng = np.random.default_rng(seed)
    path = str(tmp_path / "ms")
    model = {"DATA": np.zeros((0,) + MS_CELL, np.complex64), "UVW": np.zeros((0, 3)),
             "FLAG": np.zeros((0,) + MS_CELL, bool)}

    def random_cells(name, n):
        shape = (n,) + model[name].shape[1:]
        if name == "FLAG":
            return rng.random(shape) < 0.3
        return rng.normal(size=shape).astype(model[name].dtype)

    t = ms_with_data(path)
    for _ in range(3):
        old = t.nrows()
        added = int(rng.integers(1, 300))
        t.addrows(added)
        for name in model:
            model[name] = np.concatenate([model[name], np.zeros((added,) + model[name].shape[1:],
                                                                model[name].dtype)])
        for name in ("DATA", "UVW"):
            for _ in range(int(rng.integers(0, 4))):
                start = int(rng.integers(max(0, old - 40), old + added))
                n = int(rng.integers(1, old + added - start + 1))
                values = random_cells(name, n)
                t.putcol(name, values, start, n)
                model[name][start:start + n] = values
            for row in rng.choice(np.arange(old, old + added), size=min(added, 3), replace=False):
                value = random_cells(name, 1)[0]
                t.putcell(name, int(row), value)
                model[name][row] = value
        cuts = np.sort(rng.choice(np.arange(old + 1, old + added), size=min(added - 1, 4), replace=False))
        pieces = list(zip(np.r_[old, cuts], np.r_[cuts, old + added]))
        for k in rng.permutation(len(pieces)):
            start, end = (int(v) for v in pieces[k])
            values = random_cells("FLAG", end - start)
            t.putcol("FLAG", values, start, end - start)
            model["FLAG"][start:end] = values
        t.flush()
        reread = tables.table(path, readonly=True)
        for name, want in model.items():
            np.testing.assert_array_equal(t.getcol(name), want, err_msg=name)
            np.testing.assert_array_equal(reread.getcol(name), want, err_msg=name)
        reread.close()
    t.close()


def bytes_written():
    with open("/proc/self/io") as f:
        return int(next(line for line in f if line.startswith("wchar:")).split()[1])


@pytest.mark.skipif(not os.path.exists("/proc/self/io"), reason="needs /proc/self/io")
def test_ms_growth_writes_the_array_file_once(tmp_path):
    """New rows whose DATA cells the flush writes get no default record first:
    the flush writes the array file once (the data file, a fifth of the
    bytes here, goes out twice: grown, then patched), not twice."""
    path = str(tmp_path / "ms")
    rows = 3000
    t = ms_with_data(path)
    t.addrows(rows)
    data = (np.arange(rows * 32).reshape((rows,) + MS_CELL) * (1 + 1j)).astype(np.complex64)
    for start in range(0, rows, 1000):
        t.putcol("DATA", data[start:start + 1000], start, 1000)
    before = bytes_written()
    t.flush()
    written = bytes_written() - before
    stored = sum(sizes(path).values())
    assert os.path.getsize(os.path.join(path, "table.f0i")) > rows * data[0].nbytes
    assert written < 1.5 * stored, (written, stored)
    np.testing.assert_array_equal(tables.table(path, readonly=True).getcol("DATA"), data)
    t.close()
