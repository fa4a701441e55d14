"""Read-only paths that copy straight from the stored bytes: String columns
built from their bytes, Bool cells unpacked a byte at a time, strided slices
copied per run, and a long StandardStMan index parsed on its first use.
Each must give what the general path (a writable handle, or getcell) gives."""
import os
import struct

import numpy as np
import pytest

import quorvel

tables = quorvel.tables

TEXTS = ["", "a", "é", "日本語", "", "eight ch", "nine char", "a longer text kept in string buckets",
         "ümlaut ö", "\U0001F600", "x" * 100, ""]


def make(path, desc, nrow, column, values):
    with tables.table(str(path), tables.maketabdesc([desc]), nrow=nrow) as w:
        w.putcol(column, values)
    return tables.table(str(path), readonly=True)


@pytest.mark.parametrize("maxlen", [0, 12])
@pytest.mark.parametrize("start, nrow, step", [(0, -1, 1), (1, 7, 1), (3, -1, 2), (11, 1, 1), (12, 0, 1)])
def test_string_columns_read_their_texts(tmp_path, maxlen, start, nrow, step):
    texts = [t.encode()[:maxlen].decode(errors="ignore") if maxlen else t for t in TEXTS] * 5
    t = make(tmp_path / "s", tables.makescacoldesc("S", "", maxlen=maxlen), len(texts), "S", texts)
    got = t.getcol("S", start, nrow, step)
    count = len(texts[start::step]) if nrow < 0 else nrow
    assert got == texts[start::step][:count]
    assert got == [t.getcell("S", start + k * step) for k in range(count)]


def test_string_bytes_that_are_not_utf8_read_as_getcell_reads_them(tmp_path):
    t = make(tmp_path / "s", tables.makescacoldesc("S", ""), 3, "S", ["ok", "QQQQQQ", "ok"])
    data = tmp_path / "s" / "table.f0"
    raw = data.read_bytes()
    assert raw.count(b"QQQQQQ") == 1
    data.write_bytes(raw.replace(b"QQQQQQ", b"\xff\xfeQ\xc3QQ"))
    t = tables.table(str(tmp_path / "s"), readonly=True)
    got = t.getcol("S")
    assert got[1] == t.getcell("S", 1) == "\ufffd\ufffdQ\ufffdQQ"
    assert got[0] == got[2] == "ok"


@pytest.mark.parametrize("nrow", [1, 7, 8, 9, 31, 32, 33, 65, 1027])
def test_standard_bool_cells_of_odd_lengths(tmp_path, nrow):
    bools = (np.arange(nrow) * 7 % 5) < 2
    t = make(tmp_path / "b", tables.makescacoldesc("B", False), nrow, "B", bools)
    assert np.array_equal(t.getcol("B"), bools)
    for start, step in [(1, 1), (nrow // 2, 1), (nrow - 1, 1), (0, 3), (5, 9)]:
        if start < nrow:
            assert np.array_equal(t.getcol("B", start, -1, step), bools[start::step])


@pytest.mark.parametrize("shape", [[3, 5], [64, 4], [1, 9]])
def test_tiled_bool_cells_of_odd_shapes(tmp_path, shape):
    nrow = 11
    bools = (np.arange(nrow * shape[0] * shape[1]).reshape(nrow, *shape) % 3) == 1
    desc = tables.makearrcoldesc("B", False, shape=shape, datamanagertype="TiledShapeStMan",
                                 datamanagergroup="T")
    t = make(tmp_path / "b", desc, nrow, "B", bools)
    assert np.array_equal(t.getcol("B"), bools)
    assert np.array_equal(t.getcol("B", 3, 4, 2), bools[3:11:2])


SLICED = [
    ("standard", lambda: tables.makearrcoldesc("A", 0.0, shape=[6, 4]), np.float64),
    ("direct", lambda: tables.makearrcoldesc("A", 0.0, shape=[6, 4], options=5), np.float64),
    ("tiled", lambda: tables.makearrcoldesc("A", 0.0, shape=[6, 4], datamanagertype="TiledShapeStMan",
                                            datamanagergroup="T"), np.float64),
    ("complex", lambda: tables.makearrcoldesc("A", 0j, shape=[6, 4], valuetype="complex"), np.complex64),
]
SLICES = [([0, 0], [5, 3], [2, 1]), ([1, 0], [5, 3], [2, 1]), ([0, 1], [5, 3], [1, 2]),
          ([5, 3], [5, 3], [1, 1]), ([0, 0], [5, 0], [3, 1]), ([2, 1], [4, 2], []), ([0, 0], [5, 3], [4, 3]),
          ([1, 0], [4, 3], [1, 1])]


@pytest.mark.parametrize("kind, desc, dtype", SLICED, ids=[s[0] for s in SLICED])
@pytest.mark.parametrize("blc, trc, inc", SLICES)
def test_strided_slices_are_numpy_slices_of_the_column(tmp_path, kind, desc, dtype, blc, trc, inc):
    nrow = 70
    data = (np.arange(nrow * 24).reshape(nrow, 6, 4) * (1 + 1j if kind == "complex" else 1)).astype(dtype)
    t = make(tmp_path / "a", desc(), nrow, "A", data)
    steps = [(inc[i] if i < len(inc) else 1) for i in range(2)]
    cut = tuple(slice(b, e + 1, s) for b, e, s in zip(blc, trc, steps))
    want = data[(slice(None), *cut)]
    got = t.getcolslice("A", blc, trc, inc)
    assert got.dtype == dtype and np.array_equal(got, want)
    assert np.array_equal(t.getcolslice("A", blc, trc, inc, 33, 10, 3), want[33:63:3])
    buf = np.zeros_like(want[1:40:2])
    t.getcolslicenp("A", buf, blc, trc, inc, 1, 20, 2)
    assert np.array_equal(buf, want[1:40:2])


def test_a_slice_past_the_cell_fails_as_the_general_path_fails(tmp_path):
    t = make(tmp_path / "a", tables.makearrcoldesc("A", 0.0, shape=[6, 4]), 3, "A", np.zeros((3, 6, 4)))
    with pytest.raises(RuntimeError, match=r"^slice \[0, 0\]\.\.\[6, 3\] does not fit the cell shape \[6, 4\]$"):
        t.getcolslice("A", [0, 0], [6, 3], [2, 1])


# A long table: its StandardStMan index (one 12-byte entry per 32 rows) is
# longer than what opening parses, so it is parsed on its first use.
LONG = 100_000


@pytest.fixture(scope="module")
def long_table(tmp_path_factory):
    path = tmp_path_factory.mktemp("long") / "t"
    desc = tables.maketabdesc([tables.makescacoldesc("I", 0), tables.makescacoldesc("B", False)])
    with tables.table(str(path), desc, nrow=LONG) as w:
        w.putcol("I", np.arange(LONG, dtype=np.int32))
        w.putcol("B", np.arange(LONG) % 3 == 0)
    return path


def test_a_long_index_is_parsed_on_first_use(long_table):
    t = tables.table(str(long_table), readonly=True)
    assert t.getcell("I", LONG - 1) == LONG - 1
    assert np.array_equal(t.getcol("I"), np.arange(LONG))
    assert np.array_equal(t.getcol("B", 5, 1000, 7), (np.arange(LONG) % 3 == 0)[5:7005:7])


def test_a_grown_long_table_reads_equal(long_table, tmp_path):
    path = tmp_path / "grown"
    tables.tablecopy(str(long_table), str(path))
    with tables.table(str(path)) as w:
        w.addrows(100)
        w.putcol("I", np.arange(LONG, LONG + 100, dtype=np.int32), LONG, 100)
    t = tables.table(str(path), readonly=True)
    assert np.array_equal(t.getcol("I"), np.arange(LONG + 100))
    assert t.getcell("I", LONG + 50) == LONG + 50


def test_a_corrupt_long_index_fails_on_first_read(long_table, tmp_path):
    path = tmp_path / "bad"
    tables.tablecopy(str(long_table), str(path))
    data = path / "table.f0"
    raw = data.read_bytes()
    assert raw.count(b"SSMIndex") >= 1
    data.write_bytes(raw.replace(b"SSMIndex", b"SSMIndeX"))
    t = tables.table(str(path), readonly=True)
    message = r'^unexpected object type "SSMIndeX", expected "SSMIndex"$'
    with pytest.raises(RuntimeError, match=message):
        t.getcol("I")
    with pytest.raises(RuntimeError, match=message):
        t.getcell("B", 3)
    with pytest.raises(RuntimeError, match=message):
        t.getcol("B")


def test_rows_past_a_long_index_fail_on_first_read(long_table, tmp_path):
    path = tmp_path / "rows"
    tables.tablecopy(str(long_table), str(path))
    if os.path.exists(path / "table.lock"):
        os.remove(path / "table.lock")
    dat = bytearray((path / "table.dat").read_bytes())
    assert struct.unpack_from(">II", dat, 17) == (2, LONG)
    struct.pack_into(">I", dat, 21, LONG + 1)
    (path / "table.dat").write_bytes(dat)
    t = tables.table(str(path), readonly=True)
    message = f"storage error: {path}: row count {LONG + 1} exceeds the {LONG} rows held by table.f0"
    for read in (lambda: t.getcol("I"), lambda: t.getcell("I", 0), lambda: t.getcol("B", 0, 10)):
        with pytest.raises(RuntimeError) as raised:
            read()
        assert str(raised.value) == message


TILED = ["TiledShapeStMan", "TiledColumnStMan", "TiledCellStMan"]


@pytest.mark.parametrize("dm", TILED)
@pytest.mark.parametrize("value, dtype, per_tile", [(False, np.bool_, 1024), (0.0, np.float64, 16),
                                                    (0j, np.complex64, 16)])
def test_tiled_cells_of_one_tile_read_as_one_block(tmp_path, dm, value, dtype, per_tile):
    # Cells of [64, 64] in tiles of 512 KiB: `per_tile` rows a tile, so
    # reads cross tiles.
    nrow = 2 * per_tile + 5
    n = nrow * 64 * 64
    complex_ = dtype == np.complex64
    data = (np.arange(n) % 7 == 2) if dtype == np.bool_ else np.arange(n) * (1 + 2j if complex_ else 1)
    data = data.astype(dtype).reshape(nrow, 64, 64)
    desc = tables.maketabdesc([tables.makearrcoldesc("T", value, shape=[64, 64], datamanagertype=dm,
                                                     datamanagergroup="G",
                                                     valuetype="complex" if complex_ else "")])
    with tables.table(str(tmp_path / "t"), desc, nrow=nrow, _dminfo=tables.makedminfo(desc)) as w:
        w.putcol("T", data)
    t = tables.table(str(tmp_path / "t"), readonly=True)
    assert np.array_equal(t.getcol("T"), data)
    for start, count, step in [(1, nrow - 1, 1), (per_tile - 1, 3, 1), (nrow - 1, 1, 1), (2, nrow // 3, 3),
                               (2 * per_tile - 1, 6, 1), (per_tile, per_tile, 1)]:
        assert np.array_equal(t.getcol("T", start, count, step), data[start::step][:count])
    assert np.array_equal(t.getcolslice("T", [1, 0], [60, 63], [3, 2]), data[:, 1:61:3, ::2])
