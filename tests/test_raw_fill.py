"""Raw NumPy fills: getcol on read-only handles copies cell bytes straight
from the mapped storage-manager files; getcolnp and getcolslicenp fill
caller buffers, through the raw fill when the handle, the column and the
buffer allow it and through the cell readers otherwise."""
import threading

import numpy as np
import pytest

import quorvel

tables = quorvel.tables

NROW = 600  # past the 512 rows after which a fill gives the page cache back

COLUMNS = [
    # (name, description maker, dtype, cell shape as read)
    ("D", lambda: tables.makescacoldesc("D", 0.0), np.float64, ()),
    ("I", lambda: tables.makescacoldesc("I", 0, datamanagertype="IncrementalStMan",
                                        datamanagergroup="ISM"), np.int32, ()),
    ("B", lambda: tables.makescacoldesc("B", False, datamanagertype="IncrementalStMan",
                                        datamanagergroup="ISM"), np.bool_, ()),
    ("C", lambda: tables.makearrcoldesc("C", 0j, shape=[4, 64], valuetype="complex",
                                        datamanagertype="TiledShapeStMan",
                                        datamanagergroup="TSM"), np.complex64, (4, 64)),
    ("F", lambda: tables.makearrcoldesc("F", False, shape=[3, 5],
                                        datamanagertype="TiledShapeStMan",
                                        datamanagergroup="TSMB"), np.bool_, (3, 5)),
]


@pytest.fixture
def handles(tmp_path):
    """A flushed table of the columns above; a read-only and a writable
    handle on it."""
    path = str(tmp_path / "raw")
    w = tables.table(path, tables.maketabdesc([make() for _, make, _, _ in COLUMNS]), nrow=NROW)
    w.flush()
    return tables.table(path, readonly=True), w


@pytest.mark.parametrize("name, dtype, cell", [(n, d, c) for n, _, d, c in COLUMNS])
def test_raw_getcol_matches_the_general_path(handles, name, dtype, cell):
    r, w = handles
    raw = r.getcol(name)
    assert raw.dtype == dtype and raw.shape == (NROW, *cell)
    assert np.array_equal(raw, w.getcol(name))
    buf = np.full((NROW, *cell), 1, dtype=dtype)
    assert r.getcolnp(name, buf) is None
    assert np.array_equal(buf, raw)


def test_a_buffer_of_another_dtype_is_filled_by_the_general_path(handles):
    r, _ = handles
    buf = np.full(NROW, 7, dtype=np.float32)
    r.getcolnp("D", buf)
    assert np.array_equal(buf, r.getcol("D").astype(np.float32))
    # One element too many: the raw fill declines, the general path fills
    # what the cells reach and leaves the rest.
    longer = np.full(NROW + 1, 7.0)
    r.getcolnp("D", longer)
    assert longer[-1] == 7.0 and np.array_equal(longer[:-1], r.getcol("D"))


@pytest.mark.parametrize("buf, error, message", [
    (np.empty(2 * NROW)[::2], ValueError, "getcolnp: non-contiguous buffer"),
    (np.empty(NROW, dtype=np.int8), TypeError, "getcolnp: unsupported buffer dtype int8"),
])
def test_unusable_buffers(handles, buf, error, message):
    r, w = handles
    for handle in (r, w):
        with pytest.raises(error) as e:
            handle.getcolnp("D", buf)
        assert e.value.args[0] == message


def test_a_read_only_buffer_is_refused_before_anything_is_written(handles):
    r, _ = handles
    buf = np.full(NROW, 3.0)
    buf.flags.writeable = False
    with pytest.raises(ValueError) as e:
        r.getcolnp("D", buf)
    assert e.value.args[0] == "getcolnp: buffer is not writeable"
    assert np.all(buf == 3.0)


def test_empty_ranges_write_nothing(handles):
    r, _ = handles
    buf = np.empty(0)
    r.getcolnp("D", buf, 0, 0)
    r.getcolslicenp("C", np.empty((0, 4, 64), np.complex64), [0, 0], [3, 63], None, 0, 0)


def test_getcolslicenp_whole_and_partial_cells(handles):
    r, w = handles
    whole = np.empty((NROW, 4, 64), np.complex64)
    r.getcolslicenp("C", whole, [0, 0], [3, 63])
    assert np.array_equal(whole, r.getcol("C"))
    part = np.full((NROW, 2, 32), 5, np.complex64)
    r.getcolslicenp("C", part, [1, 0], [2, 31])
    assert np.array_equal(part, w.getcolslice("C", [1, 0], [2, 31]))


# ---------------------------------------------------------------------------
# Tables with values in every kind of storage manager

BIG = 100_000
CELL = (4, 8)


def _values(dtype, rows, cell=()):
    rng = np.random.default_rng(abs(hash((np.dtype(dtype).name, cell))) % 2**32)
    shape = (rows, *cell)
    if dtype == np.bool_:
        return rng.integers(0, 2, shape).astype(bool)
    if np.issubdtype(dtype, np.complexfloating):
        return (rng.normal(size=shape) + 1j * rng.normal(size=shape)).astype(dtype)
    if np.issubdtype(dtype, np.integer):
        info = np.iinfo(dtype)
        return rng.integers(info.min, info.max, shape, dtype=dtype, endpoint=True)
    return rng.normal(size=shape).astype(dtype)


def _ism(name, value):
    return tables.makescacoldesc(name, value, datamanagertype="IncrementalStMan",
                                 datamanagergroup="ISM")


def _tsm(name, value, valuetype=None):
    kw = {"valuetype": valuetype} if valuetype else {}
    return tables.makearrcoldesc(name, value, shape=list(CELL), datamanagertype="TiledShapeStMan",
                                 datamanagergroup="TSM_" + name, **kw)


FILLED = [
    # (name, description, dtype, cell shape)
    ("SD", tables.makescacoldesc("SD", 0.0), np.float64, ()),
    ("SI", tables.makescacoldesc("SI", 0), np.int32, ()),
    ("SL", tables.makescacoldesc("SL", 0, valuetype="int64"), np.int64, ()),
    ("SC", tables.makescacoldesc("SC", 0j, valuetype="complex"), np.complex64, ()),
    ("SB", tables.makescacoldesc("SB", False), np.bool_, ()),
    ("SA", tables.makearrcoldesc("SA", 0j, shape=list(CELL), valuetype="complex"), np.complex64, CELL),
    ("ID", _ism("ID", 0.0), np.float64, ()),
    ("II", _ism("II", 0), np.int32, ()),
    ("IL", tables.makescacoldesc("IL", 0, valuetype="int64", datamanagertype="IncrementalStMan",
                                 datamanagergroup="ISM"), np.int64, ()),
    ("IC", tables.makescacoldesc("IC", 0j, valuetype="complex", datamanagertype="IncrementalStMan",
                                 datamanagergroup="ISM"), np.complex64, ()),
    ("IB", _ism("IB", False), np.bool_, ()),
    ("TC", _tsm("TC", 0j, "complex"), np.complex64, CELL),
    ("TD", _tsm("TD", 0.0), np.float64, CELL),
    ("TB", _tsm("TB", False), np.bool_, CELL),
]


@pytest.fixture(scope="module")
def filled(tmp_path_factory):
    """100,000 rows of values in every column of FILLED, flushed; a read-only
    and a writable handle, and the values written."""
    path = str(tmp_path_factory.mktemp("filled") / "t")
    w = tables.table(path, tables.maketabdesc([d for _, d, _, _ in FILLED]), nrow=BIG)
    written = {}
    for name, _, dtype, cell in FILLED:
        written[name] = _values(dtype, BIG, cell)
        # IncrementalStMan keeps a value where it changes: give it runs.
        if name.startswith("I"):
            written[name] = np.repeat(written[name][:BIG // 50], 50, axis=0)
        w.putcol(name, written[name])
    w.flush()
    return tables.table(path, readonly=True), w, written


@pytest.mark.parametrize("name, dtype, cell", [(n, d, c) for n, _, d, c in FILLED])
def test_raw_and_general_paths_read_what_was_written(filled, name, dtype, cell):
    r, w, written = filled
    raw = r.getcol(name)
    assert raw.dtype == dtype and raw.shape == (BIG, *cell)
    assert np.array_equal(raw, written[name])
    assert np.array_equal(w.getcol(name), raw)
    buf = np.zeros((BIG, *cell), dtype)
    r.getcolnp(name, buf)
    assert np.array_equal(buf, raw)
    part = np.zeros((1000, *cell), dtype)
    r.getcolnp(name, part, 51_234, 1000)
    assert np.array_equal(part, written[name][51_234:52_234])


def test_a_writable_handle_fills_buffered_cells(handles):
    _, w = handles
    w.putcol("D", np.arange(NROW, dtype=np.float64))
    buf = np.zeros(NROW)
    w.getcolnp("D", buf)
    assert np.array_equal(buf, np.arange(NROW))
    cells = np.zeros((2, 4, 64), np.complex64)
    w.putcol("C", np.full((2, 4, 64), 3 + 4j, np.complex64), 7)
    w.getcolslicenp("C", cells, [], [], None, 7, 2)
    assert np.all(cells == 3 + 4j)


def test_row_ranges_of_the_buffer_fills(filled):
    r, _, written = filled
    last = np.zeros(10)
    r.getcolnp("SD", last, -10)
    assert np.array_equal(last, written["SD"][-10:])
    from_end = np.zeros(10)
    r.getcolslicenp("SD", from_end, [], [], None, -10, 10)
    assert np.array_equal(from_end, written["SD"][-10:])
    fifth = np.zeros(10)
    r.getcolslicenp("SD", fifth, [], [], None, 0, 10, 5)
    assert np.array_equal(fifth, written["SD"][0:50:5])


@pytest.mark.parametrize("startrow, nrow, step", [(3, -1, 7), (51_234, 1000, 3), (BIG - 1, -1, 2)])
@pytest.mark.parametrize("name, dtype, cell", [(n, d, c) for n, _, d, c in FILLED])
def test_row_steps_on_the_raw_and_general_paths(filled, name, dtype, cell, startrow, nrow, step):
    r, w, written = filled
    want = written[name][startrow::step]
    if nrow >= 0:
        want = want[:nrow]
    raw = r.getcol(name, startrow, nrow, step)
    assert raw.dtype == dtype and raw.shape == want.shape
    assert np.array_equal(raw, want)
    assert np.array_equal(w.getcol(name, startrow, nrow, step), want)
    for handle in (r, w):
        buf = np.zeros_like(want)
        handle.getcolslicenp(name, buf, [], [], None, startrow, nrow, step)
        assert np.array_equal(buf, want)


def test_a_fortran_ordered_buffer_is_filled_in_memory_order(filled):
    r, _, written = filled
    buf = np.zeros((10, *CELL), np.complex64, order="F")
    r.getcolnp("TC", buf, 0, 10)
    assert np.array_equal(buf.ravel(order="K"), written["TC"][:10].ravel())


def test_raw_fills_do_not_pass_the_end_of_the_table(filled):
    r, _, _ = filled
    buf = np.zeros((3, *CELL), np.complex64)
    # Refused before any fill, in the readers' words, the buffer untouched.
    with pytest.raises(ValueError) as e:
        r.getcolnp("TC", buf, BIG - 2, 3)
    assert e.value.args[0] == f"column TC: row range {BIG - 2}..{BIG + 1} is outside the table ({BIG} rows)"
    assert not buf.any()


def test_slices_of_filled_cells(filled):
    r, _, written = filled
    whole = np.zeros((100, *CELL), np.complex64)
    r.getcolslicenp("TC", whole, [0, 0], [-1, -1], None, 7, 100)
    assert np.array_equal(whole, written["TC"][7:107])
    part = np.zeros((100, 2, 3), np.complex64)
    r.getcolslicenp("TC", part, [1, 2], [2, 6], [1, 2], 7, 100)
    assert np.array_equal(part, written["TC"][7:107, 1:3, 2:7:2])


def test_four_threads_read_what_one_thread_reads(filled):
    r, _, _ = filled
    names = ["SD", "SA", "IC", "TC"]
    alone = {n: r.getcol(n) for n in names}
    together = {}

    def read(name):
        together[name] = r.getcol(name)

    workers = [threading.Thread(target=read, args=(n,)) for n in names]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    for n in names:
        assert np.array_equal(together[n], alone[n]), n


@pytest.mark.parametrize("start, count, step", [(0, -1, 1), (3, 9001, 1), (5, 1000, 7), (19_999, 1, 1)])
def test_standard_bool_cells_unpack_across_buckets(tmp_path, start, count, step):
    rows = 20_000
    path = str(tmp_path / "bools")
    desc = tables.maketabdesc([tables.makescacoldesc("D", 0.0), tables.makescacoldesc("B", False)])
    w = tables.table(path, desc, nrow=rows)
    bools = (np.arange(rows) % 3 == 0) ^ (np.arange(rows) % 7 == 1)
    w.putcol("B", bools)
    w.putcol("D", np.arange(rows, dtype=np.float64))
    w.flush()
    r = tables.table(path, readonly=True)
    want = bools[start::step][:count if count >= 0 else None]
    got = r.getcol("B", start, count, step)
    assert got.dtype == np.bool_ and np.array_equal(got, want)
    assert np.array_equal(got, w.getcol("B", start, count, step))
    run = bools[start:][:count if count >= 0 else None]
    buf = np.zeros(run.size, dtype=np.bool_)
    r.getcolnp("B", buf, start, run.size)
    assert np.array_equal(buf, run)


@pytest.mark.parametrize("start, count, step", [(0, -1, 1), (499, 2003, 1), (7, 5000, 3), (49_999, 1, 1)])
def test_incremental_runs_fill_every_row(tmp_path, start, count, step):
    rows = 50_000
    path = str(tmp_path / "runs")
    w = tables.table(path, tables.maketabdesc([_ism("I", 0), _ism("B", False)]), nrow=rows)
    # Runs of uneven lengths, single rows among them.
    ints = np.repeat(np.arange(400, dtype=np.int32), np.arange(400) % 5 * 50 + 1)[:rows]
    ints = np.concatenate([ints, np.full(rows - ints.size, -3, np.int32)])
    w.putcol("I", ints)
    w.putcol("B", ints % 2 == 1)
    w.flush()
    r = tables.table(path, readonly=True)
    for name, values in (("I", ints), ("B", ints % 2 == 1)):
        want = values[start::step][:count if count >= 0 else None]
        got = r.getcol(name, start, count, step)
        assert got.dtype == values.dtype and np.array_equal(got, want), name
        assert np.array_equal(got, w.getcol(name, start, count, step)), name


# ---------------------------------------------------------------------------
# Writable handles: the raw fill of the disk cells with the buffered cells
# laid over it

OVER_ROWS = 2_000


@pytest.fixture
def overlaid(tmp_path):
    """A flushed table of every FILLED column plus a String column, then
    unflushed writes through a writable handle: single cells, a run of rows
    and one cell written twice.  The handle, and what each column must read."""
    path = str(tmp_path / "over")
    descs = [d for _, d, _, _ in FILLED] + [tables.makescacoldesc("S", "")]
    w = tables.table(path, tables.maketabdesc(descs), nrow=OVER_ROWS)
    want = {}
    for name, _, dtype, cell in FILLED:
        want[name] = _values(dtype, OVER_ROWS, cell)
        w.putcol(name, want[name])
    want["S"] = [f"text {i % 37}" for i in range(OVER_ROWS)]
    w.putcol("S", want["S"])
    w.close()
    w = tables.table(path, readonly=False)
    for name, _, dtype, cell in FILLED:
        fresh = _values(dtype, 60, cell)[::-1].copy()
        for k, row in enumerate((0, 5, 999, OVER_ROWS - 1)):
            w.putcol(name, fresh[k:k + 1], row, 1)
            want[name][row] = fresh[k]
        w.putcol(name, fresh[10:60], 1200, 50)
        want[name][1200:1250] = fresh[10:60]
        w.putcol(name, fresh[4:5], 1210, 1)
        want[name][1210] = fresh[4]
    for row in (0, 5, 999, 1210, OVER_ROWS - 1):
        w.putcell("S", row, f"written at {row}" * (row % 3))
        want["S"][row] = f"written at {row}" * (row % 3)
    w.putcol("S", ["run"] * 50, 1200, 50)
    want["S"][1200:1250] = ["run"] * 50
    return w, want


@pytest.mark.parametrize("name, dtype, cell", [(n, d, c) for n, _, d, c in FILLED])
def test_writable_getcolnp_lays_buffered_cells_over_the_disk_cells(overlaid, name, dtype, cell):
    w, want = overlaid
    buf = np.zeros((OVER_ROWS, *cell), dtype)
    w.getcolnp(name, buf)
    assert np.array_equal(buf, want[name])
    part = np.zeros((300, *cell), dtype)
    w.getcolnp(name, part, 1100, 300)
    assert np.array_equal(part, want[name][1100:1400])
    assert np.array_equal(w.getcol(name, 3, -1, 7), want[name][3::7])


@pytest.mark.parametrize("startrow, nrow, step", [(0, -1, 1), (5, 400, 3), (1199, 60, 11)])
def test_writable_getcolslice_cuts_the_buffered_cells_too(overlaid, startrow, nrow, step):
    w, want = overlaid
    expect = want["TC"][startrow::step][:nrow if nrow >= 0 else None, 1:3, 2:7:2]
    got = w.getcolslice("TC", [1, 2], [2, 6], [1, 2], startrow, nrow, step)
    assert np.array_equal(got, expect)
    assert np.array_equal(w.getcolslice("SA", [0, 0], [3, 0], [], startrow, nrow, step),
                          want["SA"][startrow::step][:nrow if nrow >= 0 else None, :, :1])


@pytest.mark.parametrize("startrow, nrow, step", [(0, -1, 1), (1195, 20, 1), (0, -1, 5)])
def test_writable_string_getcol_puts_written_texts_in_place(overlaid, startrow, nrow, step):
    w, want = overlaid
    expect = want["S"][startrow::step]
    if nrow >= 0:
        expect = expect[:nrow]
    assert w.getcol("S", startrow, nrow, step) == expect


def test_writable_reads_past_the_disk_rows_take_the_general_path(overlaid):
    w, want = overlaid
    w.addrows(3)
    w.putcell("SD", OVER_ROWS + 1, 2.5)
    buf = np.full(OVER_ROWS + 3, 9.0)
    w.getcolnp("SD", buf)
    assert np.array_equal(buf[:OVER_ROWS], want["SD"]) and list(buf[OVER_ROWS:]) == [0.0, 2.5, 0.0]
    assert w.getcol("S")[-3:] == ["", "", ""] and w.getcol("S")[:OVER_ROWS] == want["S"]
