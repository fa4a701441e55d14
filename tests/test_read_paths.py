"""Read-only paths that copy straight from the stored bytes: String columns
built from their bytes, Bool cells unpacked a byte at a time, strided slices
copied per run, and a long StandardStMan index parsed on its first use.
Each must give what the general path (a writable handle, or getcell) gives."""
import os
import struct

import numpy as np
import pytest

import quorvel
from tiled_cell_tables import make_tiled_cell_table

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


# Stored bytes of two neighbouring cells, inline (up to 8 bytes) or in the
# string buckets: a sequence cut by the cells' bound, valid texts beyond
# ASCII, a cut three-byte sequence.
NEIGHBOUR_TEXTS = [
    (b"ab\xc3", b"\xa9cd"),
    (b"\xc3\xa9t\xc3\xa9", b"na\xc3\xafve"),
    (b"0123456789\xc3", b"\xa9abcdefghij"),
    (b"\xe2\x82", b"\xacxyz"),
    (b"long text \xe2\x82\xac", b"\xe2\x82\xac and more"),
]


@pytest.mark.parametrize("first, second", NEIGHBOUR_TEXTS, ids=range(len(NEIGHBOUR_TEXTS)))
def test_neighbouring_texts_are_decoded_each_by_itself(tmp_path, first, second):
    # Placeholders of the same byte lengths, then the stored bytes changed.
    marks = ["QWERTYUIOPASDFGH"[:len(first)], "ZXCVBNMLKJHGFDSA"[:len(second)]]
    t = make(tmp_path / "s", tables.makescacoldesc("S", ""), 4, "S", ["ok", *marks, "end"])
    data = tmp_path / "s" / "table.f0"
    raw = data.read_bytes()
    for mark, stored in zip(marks, (first, second)):
        assert raw.count(mark.encode()) == 1
        raw = raw.replace(mark.encode(), stored)
    data.write_bytes(raw)
    t = tables.table(str(tmp_path / "s"), readonly=True)
    want = ["ok", first.decode(errors="replace"), second.decode(errors="replace"), "end"]
    assert t.getcol("S") == want == [t.getcell("S", row) for row in range(4)]
    assert t.getcol("S", 1, 2) == want[1:3]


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
    with pytest.raises(RuntimeError, match=r"^column A: row 0: slice \[0, 0\]\.\.\[6, 3\] does not fit the cell shape "
                                           r"\[6, 4\] \(axis 0: 0\.\.6 is not within 0\.\.5\)$"):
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
    if dm == "TiledCellStMan":  # never written by this module: built by hand, a hypercube a cell
        make_tiled_cell_table(tmp_path / "t", data, column="T")
    else:
        desc = tables.maketabdesc([tables.makearrcoldesc("T", value, shape=[64, 64], datamanagertype=dm,
                                                         datamanagergroup="G",
                                                         valuetype="complex" if complex_ else "")])
        with tables.table(str(tmp_path / "t"), desc, nrow=nrow, _dminfo=tables.makedminfo(desc)) as w:
            w.putcol("T", data)
    t = tables.table(str(tmp_path / "t"), readonly=True)
    assert t.getdminfo()["*1"]["TYPE"] == dm
    assert np.array_equal(t.getcol("T"), data)
    for start, count, step in [(1, nrow - 1, 1), (per_tile - 1, 3, 1), (nrow - 1, 1, 1), (2, nrow // 3, 3),
                               (2 * per_tile - 1, 6, 1), (per_tile, per_tile, 1)]:
        assert np.array_equal(t.getcol("T", start, count, step), data[start::step][:count])
    assert np.array_equal(t.getcolslice("T", [1, 0], [60, 63], [3, 2]), data[:, 1:61:3, ::2])


# Bool arrays of a StandardStMan: records of packed bits in the array file
# (the default manager's indirect arrays) or bits inline in the buckets
# (Direct arrays), unpacked straight into the result.
BOOL_KINDS = {"indirect": {}, "direct": {"options": 5}}
BOOL_SHAPES = [[64, 4], [3, 5], [1, 9], [7]]


def random_slice(rng, shape):
    blc = [int(rng.integers(0, n)) for n in shape]
    trc = [int(rng.integers(b, n)) for b, n in zip(blc, shape)]
    inc = [int(rng.integers(1, 4)) for _ in shape]
    return blc, trc, inc, tuple(slice(b, e + 1, s) for b, e, s in zip(blc, trc, inc))


@pytest.mark.parametrize("kind", BOOL_KINDS)
@pytest.mark.parametrize("shape", BOOL_SHAPES, ids=str)
def test_standard_bool_arrays_read_as_the_bits_put(tmp_path, kind, shape):
    nrow = 83  # more than two buckets of 32 rows
    rng = np.random.default_rng(len(shape) * 100 + shape[0])
    flags = rng.random((nrow, *shape)) < 0.4
    t = make(tmp_path / "f", tables.makearrcoldesc("F", False, shape=shape, **BOOL_KINDS[kind]), nrow, "F", flags)
    assert t.getdminfo()["*1"]["TYPE"] == "StandardStMan"
    got = t.getcol("F")
    assert got.dtype == np.bool_ and np.array_equal(got, flags)
    for start, count, step in [(1, nrow - 1, 1), (31, 3, 1), (nrow - 1, 1, 1), (2, 20, 4)]:
        assert np.array_equal(t.getcol("F", start, count, step), flags[start::step][:count])
    assert all(np.array_equal(t.getcell("F", row), flags[row]) for row in (0, 32, nrow - 1))
    buf = np.empty_like(flags[5:45])
    t.getcolnp("F", buf, 5, 40)
    assert np.array_equal(buf, flags[5:45])
    for _ in range(6):
        blc, trc, inc, cut = random_slice(rng, shape)
        want = flags[(slice(None), *cut)]
        assert np.array_equal(t.getcolslice("F", blc, trc, inc), want), (blc, trc, inc)
        assert np.array_equal(t.getcolslice("F", blc, trc, inc, 3, 30, 2), want[3:63:2])
        out = np.ones_like(want[7:20])
        t.getcolslicenp("F", out, blc, trc, inc, 7, 13)
        assert np.array_equal(out, want[7:20])
    picked = tables.taql("SELECT F FROM $1 WHERE ROWID() % 3 == 1", tables=[t])
    assert np.array_equal(picked.getcol("F"), flags[1::3])


@pytest.mark.parametrize("kind", BOOL_KINDS)
def test_standard_bool_array_cells_never_written_read_false(tmp_path, kind):
    path = str(tmp_path / "f")
    desc = tables.maketabdesc([tables.makearrcoldesc("F", False, shape=[3, 5], **BOOL_KINDS[kind])])
    with tables.table(path, desc, nrow=40) as w:
        w.putcell("F", 33, np.ones((3, 5), dtype=bool))
    with tables.table(path, readonly=False) as w:
        w.addrows(9)
    want = np.zeros((49, 3, 5), dtype=bool)
    want[33] = True
    t = tables.table(path, readonly=True)
    assert np.array_equal(t.getcol("F"), want)
    assert np.array_equal(t.getcolslice("F", [0, 1], [2, 4], [2, 3]), want[:, ::2, 1::3])
    buf = np.ones((10, 3, 5), dtype=bool)
    t.getcolnp("F", buf, 39, 10)
    assert np.array_equal(buf, want[39:])
    assert np.array_equal(tables.taql("SELECT F FROM $1 WHERE ROWID() >= 30", tables=[t]).getcol("F"), want[30:])


def test_standard_bool_array_edits_read_back_as_a_numpy_model(tmp_path):
    # Random puts, row additions and removals, each flushed, then a random
    # read of the read-only table compared with the model.
    rng = np.random.default_rng(51)
    shape = (5, 3)
    path = str(tmp_path / "f")
    model = rng.random((40, *shape)) < 0.5
    make(tmp_path / "f", tables.makearrcoldesc("F", False, shape=list(shape)), len(model), "F", model)
    for _ in range(80):
        with tables.table(path, readonly=False) as w:
            edit = rng.integers(0, 4)
            if edit == 0:
                row = int(rng.integers(0, len(model)))
                model[row] = rng.random(shape) < 0.5
                w.putcell("F", row, model[row])
            elif edit == 1:
                start = int(rng.integers(0, len(model)))
                count = int(rng.integers(1, len(model) - start + 1))
                model[start:start + count] = rng.random((count, *shape)) < 0.5
                w.putcol("F", model[start:start + count], start, count)
            elif edit == 2:
                added = int(rng.integers(1, 40))
                w.addrows(added)
                model = np.concatenate([model, np.zeros((added, *shape), dtype=bool)])
            elif len(model) > 1:
                row = int(rng.integers(0, len(model)))
                w.removerows([row])
                model = np.delete(model, row, axis=0)
        t = tables.table(path, readonly=True)
        start = int(rng.integers(0, len(model)))
        step = int(rng.integers(1, 4))
        count = int(rng.integers(1, len(model[start::step]) + 1))
        assert np.array_equal(t.getcol("F", start, count, step), model[start::step][:count])
        blc, trc, inc, cut = random_slice(rng, shape)
        assert np.array_equal(t.getcolslice("F", blc, trc, inc), model[(slice(None), *cut)])


# An image as images.image(path, shape=...) makes it (a TiledShapeStMan
# whose one tile holds the plane), with its tile shape then cut to `tile`
# (NumPy order): the hypercube's tile shape in table.f0 is an IPosition,
# big-endian i32 count 3 and the axes x, y and the row axis; the tile file
# holds the tiles x fastest, each tile's pixels x fastest, the parts of the
# last tiles past the plane zero.
def cut_into_tiles(path, raster, tile):
    height, width = raster.shape
    header_path = os.path.join(path, "table.f0")
    header = open(header_path, "rb").read()
    cube = header.index(struct.pack(">4i", 3, width, height, 1))
    at = header.index(struct.pack(">i", 3), cube + 16)  # the tile shape, right after the cube shape
    header = header[:at] + struct.pack(">4i", 3, tile[1], tile[0], 1) + header[at + 16:]
    open(header_path, "wb").write(header)
    ny, nx = -(-height // tile[0]), -(-width // tile[1])
    tiles = np.zeros((ny, nx, *tile), dtype=np.float32)
    for qy in range(ny):
        for qx in range(nx):
            part = raster[qy * tile[0]:(qy + 1) * tile[0], qx * tile[1]:(qx + 1) * tile[1]]
            tiles[qy, qx, :part.shape[0], :part.shape[1]] = part
    [tile_file] = [f for f in os.listdir(path) if f.startswith("table.f0_TSM")]
    tiles.tofile(os.path.join(path, tile_file))


@pytest.mark.parametrize("tile", [(16, 16), (37, 8), (5, 50), (37, 50)], ids=str)
def test_tiled_images_read_and_write_tiles_smaller_than_the_plane(tmp_path, tile):
    path = str(tmp_path / "im")
    raster = np.random.default_rng(tile[0]).standard_normal((37, 50)).astype(np.float32)
    img = quorvel.images.image(path, shape=list(raster.shape))
    img.putdata(raster)
    del img
    cut_into_tiles(path, raster, tile)
    cube = tables.table(path).getdminfo()["*1"]["SPEC"]["HYPERCUBES"]["*2"]
    assert cube["TileShape"] == [tile[1], tile[0], 1] and cube["CubeShape"] == [50, 37, 1]
    img = quorvel.images.image(path)
    assert np.array_equal(img.getdata(), raster)
    assert np.array_equal(img.getdata(), raster)  # the pages given back are read again
    t = tables.table(path, readonly=True)
    assert np.array_equal(t.getcol("map")[0], raster)
    assert np.array_equal(t.getcolslice("map", [3, 1], [36, 48], [4, 3])[0], raster[3::4, 1:49:3])
    again = -2 * raster + 1
    img.putdata(again)
    assert np.array_equal(img.getdata(), again)
    assert np.array_equal(quorvel.images.image(path).getdata(), again)


# ---------------------------------------------------------------------------
# Cells read alone: getcell, getcellslice and getcolslice of one row copy
# only what the slice covers.  Random slices of random cells, against
# NumPy's slicing of what was put, in every manager, on a read-only handle
# and on a writable one (its buffered cells cut from memory).

CELL_MANAGERS = {
    "indirect": {},
    "direct": {"options": 5},
    "TiledShapeStMan": {"datamanagertype": "TiledShapeStMan", "datamanagergroup": "G"},
    "TiledColumnStMan": {"datamanagertype": "TiledColumnStMan", "datamanagergroup": "G"},
    # Built by hand (this module never writes one), each cell cut into tiles.
    "TiledCellStMan": None,
}
CELL_TYPES = [(0.0, "", np.float64), (0j, "complex", np.complex64), (False, "", np.bool_),
              (0, "short", np.int16)]
CELL_SHAPE = (4, 6, 5)


def random_cells(rng, dtype, count, shape=CELL_SHAPE):
    values = rng.integers(-500, 500, (count, *shape))
    if dtype == np.bool_:
        return values % 3 == 0
    if dtype == np.complex64:
        return (values + 1j * rng.integers(-9, 9, values.shape)).astype(dtype)
    return values.astype(dtype)


def check_random_cell_reads(rng, t, model, reads=60):
    """getcell, getcellslice (blc..trc) and one-row getcolslice (with
    strides) of random rows against the NumPy model of the column."""
    nrow = len(model)
    for _ in range(reads):
        row = int(rng.integers(0, nrow))
        blc, trc, inc, cut = random_slice(rng, model.shape[1:])
        whole = model[row]
        got = t.getcell("A", row)
        assert got.dtype == model.dtype and np.array_equal(got, whole), row
        got = t.getcellslice("A", row, blc, trc)
        want = whole[tuple(slice(b, e + 1) for b, e in zip(blc, trc))]
        assert got.dtype == model.dtype and got.shape == want.shape and np.array_equal(got, want), (row, blc, trc)
        got = t.getcolslice("A", blc, trc, inc, row, 1)
        assert got.shape == (1, *whole[cut].shape) and np.array_equal(got[0], whole[cut]), (row, blc, trc, inc)
    # Negative or no corners mean the whole cell.
    row = int(rng.integers(0, nrow))
    assert np.array_equal(t.getcellslice("A", row, [-1, 0, 0], [2, 2, 2]), model[row])
    assert np.array_equal(t.getcellslice("A", row, [], []), model[row])


@pytest.mark.parametrize("value, valuetype, dtype", CELL_TYPES, ids=["double", "complex", "bool", "short"])
@pytest.mark.parametrize("manager", CELL_MANAGERS)
def test_random_slices_of_random_cells_are_numpy_slices(tmp_path, manager, value, valuetype, dtype):
    rng = np.random.default_rng(abs(hash((manager, dtype.__name__))) % 2**32)
    nrow, written = 9, 6  # the last rows are never written: zeros
    model = np.zeros((nrow, *CELL_SHAPE), dtype=dtype)
    model[:written] = random_cells(rng, dtype, written)
    path = str(tmp_path / "t")
    if CELL_MANAGERS[manager] is None:
        make_tiled_cell_table(path, model, tile=(3, 4, 2))
    else:
        desc = tables.maketabdesc([tables.makearrcoldesc("A", value, shape=list(CELL_SHAPE), valuetype=valuetype,
                                                         **CELL_MANAGERS[manager])])
        with tables.table(path, desc, nrow=nrow, _dminfo=tables.makedminfo(desc)) as w:
            w.putcol("A", model[:written], 0, written)
    assert tables.table(path).getdminfo()["*1"]["TYPE"] == {"indirect": "StandardStMan",
                                                            "direct": "StandardStMan"}.get(manager, manager)
    check_random_cell_reads(rng, tables.table(path, readonly=True), model)
    # A writable handle: the stored cells read from the files, the buffered
    # ones (a stored row, a row never written) from memory.
    w = tables.table(path, readonly=False)
    check_random_cell_reads(rng, w, model, reads=20)
    for row in (1, nrow - 1):
        model[row] = random_cells(rng, dtype, 1)[0]
        w.putcell("A", row, model[row])
    check_random_cell_reads(rng, w, model)
    w.close()
    check_random_cell_reads(rng, tables.table(path, readonly=True), model, reads=20)


def test_a_slice_of_one_cell_past_the_cell_fails_as_the_general_path_fails(tmp_path):
    t = make(tmp_path / "a", tables.makearrcoldesc("A", 0.0, shape=[6, 4]), 3, "A", np.zeros((3, 6, 4)))
    w = tables.table(str(tmp_path / "a"), readonly=False)
    for handle in (t, w):
        with pytest.raises(RuntimeError, match=r"^column A: row 1: slice \[0, 0\]\.\.\[6, 3\] does not fit the cell "
                                               r"shape \[6, 4\] \(axis 0: 0\.\.6 is not within 0\.\.5\)$"):
            handle.getcellslice("A", 1, [0, 0], [6, 3])
    # A row past the end: both handles refuse it in the readers' words, not
    # the storage manager's.
    for handle in (t, w):
        with pytest.raises(ValueError, match=r"^column A: row 3 is out of range \(table has 3 rows\)$"):
            handle.getcellslice("A", 3, [0, 0], [1, 1])


# Cells cut over several tiles: a TiledShapeStMan column of `cells` (NumPy
# order [row, z, y, x]) whose hypercube's tiles are then cut to `tile`
# ([z, y, x], one row a tile), the tiles x fastest, each tile's elements x
# fastest (Bool elements packed into bits), the parts of the last tiles
# past the cell zero.
def cut_cells_into_tiles(path, cells, tile):
    nrow, *shape = cells.shape
    header_path = os.path.join(path, "table.f0")
    header = open(header_path, "rb").read()
    cube = header.index(struct.pack(">5i", 4, *shape[::-1], nrow))
    at = header.index(struct.pack(">i", 4), cube + 20)  # the tile shape, right after the cube shape
    header = header[:at] + struct.pack(">5i", 4, *tile[::-1], 1) + header[at + 20:]
    open(header_path, "wb").write(header)
    grid = [-(-n // k) for n, k in zip(shape, tile)]
    padded = np.zeros((nrow, *[g * k for g, k in zip(grid, tile)]), dtype=cells.dtype)
    padded[:, :shape[0], :shape[1], :shape[2]] = cells
    tiles = padded.reshape(nrow, grid[0], tile[0], grid[1], tile[1], grid[2], tile[2]).transpose(0, 1, 3, 5, 2, 4, 6)
    tiles = np.ascontiguousarray(tiles)
    if cells.dtype == np.bool_:  # each tile's bits packed, lowest bit first, into whole bytes
        tiles = np.packbits(tiles.reshape(*tiles.shape[:4], -1), axis=-1, bitorder="little")
    [tile_file] = [f for f in os.listdir(path) if f.startswith("table.f0_TSM")]
    tiles.tofile(os.path.join(path, tile_file))


@pytest.mark.parametrize("tile", [(2, 3, 4), (1, 6, 5), (4, 1, 1), (3, 4, 2)], ids=str)
@pytest.mark.parametrize("dtype, value, valuetype", [(np.float32, 0.0, "float"), (np.complex128, 0j, "dcomplex"),
                                                     (np.bool_, False, "")])
def test_random_slices_of_cells_cut_over_several_tiles(tmp_path, tile, dtype, value, valuetype):
    rng = np.random.default_rng(sum(tile))
    nrow = 5
    model = random_cells(rng, dtype, nrow)
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makearrcoldesc("A", value, shape=list(CELL_SHAPE), valuetype=valuetype,
                                                     **CELL_MANAGERS["TiledShapeStMan"])])
    with tables.table(path, desc, nrow=nrow, _dminfo=tables.makedminfo(desc)) as w:
        w.putcol("A", model)
    del w  # the files change behind the store's back
    cut_cells_into_tiles(path, model, tile)
    t = tables.table(path, readonly=True)
    cube = t.getdminfo()["*1"]["SPEC"]["HYPERCUBES"]["*2"]
    assert cube["TileShape"] == [*tile[::-1], 1]
    assert np.array_equal(t.getcol("A"), model)
    check_random_cell_reads(rng, t, model)
    check_random_cell_reads(rng, tables.table(path, readonly=False), model, reads=20)
    assert np.array_equal(t.getcolslice("A", [1, 0, 2], [3, 5, 4], [2, 3, 1], 1, 3), model[1:4, 1:4:2, ::3, 2:])


# Columns without a fixed shape: each stored cell is cut by its own shape.
@pytest.mark.parametrize("value, valuetype, dtype", CELL_TYPES, ids=["double", "complex", "bool", "short"])
def test_random_slices_of_cells_of_differing_shapes(tmp_path, value, valuetype, dtype):
    rng = np.random.default_rng(len(dtype.__name__))
    nrow = 8
    cells = [random_cells(rng, dtype, 1, tuple(int(n) for n in rng.integers(1, 7, 3)))[0] for _ in range(nrow - 2)]
    path = str(tmp_path / "v")
    desc = tables.maketabdesc([tables.makearrcoldesc("A", value, ndim=3, valuetype=valuetype)])
    with tables.table(path, desc, nrow=nrow) as w:
        for row, cell in enumerate(cells):
            w.putcell("A", row, cell)
    del w

    def check(t, reads):
        for _ in range(reads):
            row = int(rng.integers(0, nrow))
            if row >= len(cells):  # never written: an empty array
                assert t.getcell("A", row).shape == (0, 0, 0)
                continue
            cell = cells[row]
            blc, trc, inc, cut = random_slice(rng, cell.shape)
            got = t.getcellslice("A", row, blc, trc)
            assert got.dtype == dtype and np.array_equal(got, cell[tuple(slice(b, e + 1) for b, e in zip(blc, trc))])
            got = t.getcolslice("A", blc, trc, inc, row, 1)
            assert got.dtype == dtype and np.array_equal(got[0], cell[cut])
            got = t.getcell("A", row)
            assert got.dtype == dtype and got.shape == cell.shape and np.array_equal(got, cell)

    check(tables.table(path, readonly=True), 80)
    w = tables.table(path, readonly=False)
    check(w, 30)
    cells[2] = random_cells(rng, dtype, 1, (2, 5, 3))[0]
    w.putcell("A", 2, cells[2])  # buffered: cut from memory
    check(w, 60)


@pytest.mark.parametrize("readonly", [True, False], ids=["read-only", "writable"])
def test_random_slices_of_a_tiled_column_without_a_fixed_shape(tmp_path, readonly):
    rng = np.random.default_rng(7)
    nrow = 6
    model = random_cells(rng, np.float64, nrow)
    path = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makearrcoldesc("A", 0.0, ndim=3, **CELL_MANAGERS["TiledShapeStMan"])])
    with tables.table(path, desc, nrow=nrow, _dminfo=tables.makedminfo(desc)) as w:
        w.putcol("A", model)
    del w
    check_random_cell_reads(rng, tables.table(path, readonly=readonly), model)


@pytest.mark.parametrize("readonly", [True, False], ids=["read-only", "writable"])
def test_strided_slices_of_large_cells_of_differing_shapes(tmp_path, readonly):
    # Cells of tens of kilobytes: getcolslice's rows are cut while they are
    # copied from the stored records.
    rng = np.random.default_rng(11)
    shapes = [(3, 40, 30), (2, 50, 41), (4, 33, 29), (3, 40, 30)]
    cells = [rng.standard_normal(shape) for shape in shapes]
    path = str(tmp_path / "v")
    with tables.table(path, tables.maketabdesc([tables.makearrcoldesc("A", 0.0, ndim=3)]), nrow=len(cells)) as w:
        for row, cell in enumerate(cells):
            w.putcell("A", row, cell)
    del w
    t = tables.table(path, readonly=readonly)
    for _ in range(40):
        row = int(rng.integers(0, len(cells)))
        blc, trc, inc, cut = random_slice(rng, np.min(shapes, axis=0))
        assert np.array_equal(t.getcolslice("A", blc, trc, inc, row, 1)[0], cells[row][cut])
    # Rows 0 and 3 share a shape: one array of both.
    blc, trc, inc, cut = random_slice(rng, shapes[0])
    assert np.array_equal(t.getcolslice("A", blc, trc, inc, 0, 2, 3), np.stack([cells[0][cut], cells[3][cut]]))
