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


def test_four_threads_read_what_one_thread_reads(handles):
    r, _ = handles
    names = [n for n, _, _, _ in COLUMNS]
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
