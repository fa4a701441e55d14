"""Issue 40: every array cell reads back as it was written.  Cells of one
variable-shape column that differ in shape, cells never written, Record
columns, and the array columns of an IncrementalStMan written by another
program (which this system does not read) each give their own value or a
clear error, never a plausible wrong value."""
import os
import struct

import numpy as np
import pytest

import quorvel

tables = quorvel.tables


def make(path, columns, nrow, dminfo=False):
    desc = tables.maketabdesc(columns)
    if dminfo:
        return tables.table(str(path), desc, nrow=nrow, _dminfo=tables.makedminfo(desc))
    return tables.table(str(path), desc, nrow=nrow)


def differing_message(column, first, other):
    return (f"column {column} has cells of differing shapes {first} and {other}; "
            "read it with getvarcol")


# ---------------------------------------------------------------------------
# Cells of differing shapes

# Cells put into rows 0 and 1 of a 3-row column; row 2 is never written.
SHAPED = [
    pytest.param((1, [np.array([1.0, 2.0]), np.array([10.0, 20.0, 30.0])], "(2,)", "(3,)"), id="ndim1"),
    pytest.param((2, [np.arange(6.0).reshape(2, 3), np.arange(4.0).reshape(4, 1)], "(2, 3)", "(4, 1)"),
                 id="ndim2"),
]


@pytest.fixture(params=SHAPED)
def shaped(tmp_path, request):
    ndim, cells, first, other = request.param
    path = tmp_path / "v.tab"
    with make(path, [tables.makearrcoldesc("V", 0.0, ndim=ndim), tables.makescacoldesc("A", 0)], 3) as t:
        for row, cell in enumerate(cells):
            t.putcell("V", row, cell)
    return path, ndim, cells, first, other


def check_shaped(t, ndim, cells, first, other):
    for row, cell in enumerate(cells):
        got = t.getcell("V", row)
        assert got.shape == cell.shape and (got == cell).all()
    empty = t.getcell("V", 2)
    assert empty.shape == (0,) * ndim and empty.dtype == np.float64
    rows = t.getvarcol("V")
    assert [rows[f"r{k + 1}"].tolist() for k in range(2)] == [c.tolist() for c in cells]
    assert rows["r3"].shape == (0,) * ndim
    with pytest.raises(ValueError) as info:
        t.getcol("V")
    assert str(info.value) == differing_message("V", first, other)
    with pytest.raises(ValueError) as info:
        t.getcolnp("V", np.zeros(30))
    assert str(info.value) == differing_message("V", first, other)
    with pytest.raises(ValueError) as info:
        t.getcolslice("V", [], [], nrow=2)  # empty corners: whole cells
    assert str(info.value) == differing_message("V", first, other)
    # Rows of one shape still read as one array.
    assert t.getcol("V", 0, 1).shape == (1,) + cells[0].shape


@pytest.mark.parametrize("readonly", [True, False], ids=["read-only", "writable"])
def test_differing_shapes_read_back_cell_by_cell(shaped, readonly):
    path, ndim, cells, first, other = shaped
    check_shaped(tables.table(str(path), readonly=readonly), ndim, cells, first, other)


def test_differing_shapes_survive_copy_taql_and_an_unrelated_flush(shaped, tmp_path):
    path, ndim, cells, first, other = shaped
    copy = tmp_path / "copy.tab"
    tables.tablecopy(str(path), str(copy))
    check_shaped(tables.table(str(copy), readonly=True), ndim, cells, first, other)
    with tables.table(str(path)) as t:
        t.putcell("A", 1, 7)
    t = tables.table(str(path), readonly=True)
    assert t.getcol("A").tolist() == [0, 7, 0]
    check_shaped(t, ndim, cells, first, other)
    selected = tables.taql("SELECT V FROM $1", tables=[t]).getvarcol("V")
    assert [selected[f"r{k + 1}"].size for k in range(3)] == [cells[0].size, cells[1].size, 0]
    assert tables.taql("SELECT ISDEFINED(V) AS d FROM $1", tables=[t]).getcol("d").tolist() == [True, True,
                                                                                                 False]


def test_slices_of_one_shape_over_differing_cells_make_one_array(shaped):
    path, ndim, cells, first, other = shaped
    t = tables.table(str(path), readonly=True)
    corner = [0] * ndim
    cut = t.getcolslice("V", corner, corner, nrow=2)
    assert cut.shape == (2,) + (1,) * ndim
    assert cut.ravel().tolist() == [cells[0].ravel()[0], cells[1].ravel()[0]]


@pytest.mark.parametrize("query, column, first, other", [
    ("SELECT V FROM $1", "V", None, None),
    ("SELECT GROWID() AS g FROM $1 GROUPBY A", "g", "(2,)", "(1,)"),
    ("SELECT GAGGR(A) AS g FROM $1 GROUPBY A", "g", "(2,)", "(1,)"),
], ids=["select", "growid", "gaggr"])
def test_taql_result_of_differing_shapes_reads_back(tmp_path, query, column, first, other):
    path = tmp_path / "q.tab"
    with make(path, [tables.makearrcoldesc("V", 0.0, ndim=1), tables.makescacoldesc("A", 0)], 3) as t:
        t.putcell("V", 0, np.array([1.0, 2.0]))
        t.putcell("V", 1, np.array([10.0, 20.0, 30.0]))
        t.putcol("A", np.array([0, 0, 1], dtype=np.int32))  # groups: rows 0 and 1, row 2
    result = tables.taql(query, tables=[tables.table(str(path), readonly=True)])
    rows = result.getvarcol(column)
    if first is None:
        assert [rows[f"r{k + 1}"].tolist() for k in range(3)] == [[1.0, 2.0], [10.0, 20.0, 30.0], []]
        first, other = "(2,)", "(3,)"
    with pytest.raises(ValueError) as info:
        result.getcol(column)
    assert str(info.value) == differing_message(column, first, other)


# ---------------------------------------------------------------------------
# Cells never written

DTYPES = [(True, np.bool_), (0, np.int32), (0.0, np.float64), (0j, np.complex128), ("", None)]


@pytest.mark.parametrize("value, dtype", DTYPES, ids=["bool", "int", "double", "dcomplex", "string"])
@pytest.mark.parametrize("ndim", [1, 2, 3])
@pytest.mark.parametrize("manager", ["StandardStMan", "TiledShapeStMan"])
def test_never_written_cells_are_empty_arrays(tmp_path, manager, value, dtype, ndim):
    if manager == "TiledShapeStMan" and dtype is None:
        pytest.skip("the tiled writer stores no String cells")
    path = tmp_path / "n.tab"
    column = tables.makearrcoldesc("V", value, ndim=ndim, datamanagertype=manager, datamanagergroup="G")
    with make(path, [column, tables.makescacoldesc("A", 0)], 3, dminfo=True) as t:
        t.putcell("A", 0, 1)
        writable = t.getcell("V", 1)
    t = tables.table(str(path), readonly=True)
    for cell in (writable, t.getcell("V", 1), t.getvarcol("V")["r3"]):
        if dtype is None:  # a String array: a list for one axis, else a string-array dict
            assert cell == ([] if ndim == 1 else {"shape": [0] * ndim, "array": []})
        else:
            assert cell.shape == (0,) * ndim and cell.dtype == dtype
    assert tables.taql("SELECT ISDEFINED(V) AS d FROM $1", tables=[t]).getcol("d").tolist() == [False] * 3
    # What the flush stored reads back the same after a later flush.
    with tables.table(str(path)) as w:
        w.putcell("A", 2, 5)
    again = tables.table(str(path), readonly=True).getcell("V", 0)
    if dtype is not None:
        assert again.shape == (0,) * ndim and again.dtype == dtype


@pytest.mark.parametrize("option, manager", [(5, "StandardStMan"), (0, "StandardStMan"),
                                             (0, "TiledShapeStMan")], ids=["direct", "indirect", "tiled"])
def test_never_written_cells_of_a_fixed_shape_are_zeros(tmp_path, option, manager):
    path = tmp_path / "f.tab"
    column = tables.makearrcoldesc("V", 0.0, shape=[2, 3], options=option, datamanagertype=manager,
                                   datamanagergroup="G")
    with make(path, [column, tables.makescacoldesc("A", 0)], 3, dminfo=True) as t:
        t.putcell("V", 0, np.ones((2, 3)))
    t = tables.table(str(path), readonly=True)
    assert t.getcol("V").tolist() == [np.ones((2, 3)).tolist()] + [np.zeros((2, 3)).tolist()] * 2
    assert tables.taql("SELECT ISDEFINED(V) AS d FROM $1", tables=[t]).getcol("d").tolist() == [True] * 3


def zero_reference_table(path):
    """A variable-shape Int column whose row 1 holds the array reference 0
    (the no-array marker another writer leaves), patched into table.f0."""
    with make(path, [tables.makearrcoldesc("V", 0, ndim=1)], 2) as t:
        t.putcell("V", 0, np.array([4, 5], dtype=np.int32))
        t.putcell("V", 1, np.array([6], dtype=np.int32))
    data = bytearray((path / "table.f0").read_bytes())
    refs = [at for at in range(512, len(data) - 7, 8) if struct.unpack_from("<Q", data, at)[0] in (16, 32)]
    second = max(refs, key=lambda at: struct.unpack_from("<Q", data, at)[0])
    struct.pack_into("<Q", data, second, 0)
    (path / "table.f0").write_bytes(data)


def test_a_zero_array_reference_reads_as_an_empty_array(tmp_path):
    path = tmp_path / "z.tab"
    zero_reference_table(path)
    t = tables.table(str(path), readonly=True)
    assert t.getcell("V", 0).tolist() == [4, 5]
    empty = t.getcell("V", 1)
    assert empty.shape == (0,) and empty.dtype == np.int32
    assert tables.taql("SELECT ISDEFINED(V) AS d FROM $1", tables=[t]).getcol("d").tolist() == [True, False]


# ---------------------------------------------------------------------------
# Record columns

@pytest.mark.parametrize("readonly", [True, False], ids=["read-only", "writable"])
def test_record_column_reads_as_a_list_of_dicts(tmp_path, readonly):
    path = tmp_path / "r.tab"
    with make(path, [tables.makescacoldesc("R", {"a": 1})], 3) as t:
        t.putcell("R", 0, {"a": 1})
        t.putcell("R", 2, {"b": "x", "c": [1.5, 2.5]})
    t = tables.table(str(path), readonly=readonly)
    got = t.getcol("R")
    assert isinstance(got, list) and len(got) == 3
    assert got[0] == {"a": 1} and got[1] == {} and got[2]["b"] == "x"
    assert got[2]["c"].tolist() == [1.5, 2.5]
    assert t.getcol("R", 1, 2)[0] == t.getcell("R", 1) == {}


# ---------------------------------------------------------------------------
# TaQL writes into a variable-shape column

@pytest.fixture
def varint(tmp_path):
    path = tmp_path / "u.tab"
    with make(path, [tables.makearrcoldesc("v", 0, ndim=1), tables.makearrcoldesc("f", 0, shape=[2])], 2) as t:
        t.putcell("v", 0, np.array([1, 2], dtype=np.int32))
        t.putcell("v", 1, np.array([10, 20, 30], dtype=np.int32))
    return path


def cells(path, column):
    rows = tables.table(str(path), readonly=True).getvarcol(column)
    return [rows[f"r{k + 1}"].tolist() for k in range(len(rows))]


@pytest.mark.parametrize("statement, expected", [
    ("UPDATE $1 SET v = ARRAY(7)", [[7], [7]]),
    ("UPDATE $1 SET v = v", [[1, 2], [10, 20, 30]]),
    ("UPDATE $1 SET v = v WHERE ROWID() == 1", [[1, 2], [10, 20, 30]]),
    ("INSERT INTO $1 SELECT * FROM $1", [[1, 2], [10, 20, 30], [1, 2], [10, 20, 30]]),
])
def test_update_and_insert_keep_each_value_s_shape(varint, statement, expected):
    tables.taql(statement, tables=[tables.table(str(varint), readonly=True)])
    assert cells(varint, "v") == expected


@pytest.mark.parametrize("statement, message", [
    ("UPDATE $1 SET v = 7", "TaQL error: UPDATE: column v: row 0: cannot store the scalar 7 in an Int array column"),
    ("UPDATE $1 SET f = ARRAY(1, 2, 3)", "TaQL error: UPDATE: column f: row 0: 3 values do not fit the cell shape [2]"),
])
def test_update_refuses_what_the_column_cannot_hold(varint, statement, message):
    before = cells(varint, "v")
    with pytest.raises(RuntimeError) as info:
        tables.taql(statement, tables=[tables.table(str(varint), readonly=True)])
    assert str(info.value) == message
    assert cells(varint, "v") == before


@pytest.fixture
def planes(tmp_path):
    path = tmp_path / "p.tab"
    with make(path, [tables.makearrcoldesc("m", 0.0, ndim=2), tables.makearrcoldesc("g", 0.0, shape=[2, 3]),
                     tables.makearrcoldesc("h", 0.0, shape=[3, 2])], 2) as t:
        t.putcell("m", 0, np.zeros((3, 2)))
        t.putcell("m", 1, np.zeros((6, 1)))
        t.putcol("g", np.arange(12.0).reshape(2, 2, 3))
    return path


def test_a_cell_of_more_axes_keeps_its_shape_or_is_refused(planes):
    # Another column's cell is no list: it is stored in its own shape where
    # the cell it replaces holds as many elements in another, and refused by
    # a fixed shape it does not match, the table left as it was.
    tables.taql("UPDATE $1 SET m = g", tables=[tables.table(str(planes), readonly=True)])
    t = tables.table(str(planes), readonly=True)
    for row in range(2):
        assert t.getcell("m", row).shape == (2, 3)
        np.testing.assert_array_equal(t.getcell("m", row), t.getcell("g", row))
    with pytest.raises(RuntimeError, match=r"UPDATE: column h: row 0: a cell of shape \[2, 3\] does not fit the "
                                           r"cell shape \[3, 2\]"):
        tables.taql("UPDATE $1 SET h = g", tables=[tables.table(str(planes), readonly=True)])
    np.testing.assert_array_equal(tables.table(str(planes), readonly=True).getcol("h"), np.zeros((2, 3, 2)))


def test_create_table_array_column_without_shape_reads_empty_arrays(tmp_path):
    path = tmp_path / "c.tab"
    tables.taql(f"CREATE TABLE {path} [time r8, flag b NDIM=1] LIMIT 3")
    t = tables.table(str(path), readonly=True)
    assert t.getcol("time").tolist() == [0.0] * 3
    for row in range(3):
        flag = t.getcell("flag", row)
        assert flag.shape == (0,) and flag.dtype == np.bool_


@pytest.mark.parametrize("limit", ["", " LIMIT 2"], ids=["no-rows", "rows"])
def test_create_table_with_a_cell_too_large_fails_clearly(tmp_path, limit):
    path = tmp_path / "big.tab"
    with pytest.raises(RuntimeError) as info:
        tables.taql(f"CREATE TABLE {path} [a c8 [NDIM=2, SHAPE=[2000000000, 2000000000]]]{limit}")
    # with rows or without, the cell itself is what cannot be
    assert str(info.value) == ("TaQL error: CREATE TABLE: column a: a cell of shape "
                               "[2000000000, 2000000000] is too large")
    assert not path.exists()


def test_added_rows_of_a_cell_too_large_fail_clearly(tmp_path):
    path = tmp_path / "big.tab"
    column = tables.makearrcoldesc("a", 0j, shape=[300000, 300000])
    t = make(path, [column], 0)
    # Rows whose cells could never be stored are refused when added.
    with pytest.raises(ValueError) as info:
        t.addrows(1)
    message = "column a: a cell of shape [300000, 300000] is too large"
    assert str(info.value) == f"cannot add 1 rows to a table of 0 rows: {message}"
    assert t.nrows() == 0
    with pytest.raises(ValueError) as info:
        t.getcell("a", 0)
    assert str(info.value) == "column a: row 0 is out of range (table has 0 rows)"
    t.flush()
    assert tables.table(str(path), readonly=True).nrows() == 0


# ---------------------------------------------------------------------------
# Missing paths

def test_missing_table_and_subtable_name_their_path(tmp_path):
    for missing in (tmp_path / "nothing", tmp_path / "nothing" / "ANTENNA"):
        with pytest.raises(RuntimeError) as info:
            tables.table(str(missing))
        assert str(info.value) == f"{missing}: No such file or directory"
    os.mkdir(tmp_path / "empty")
    with pytest.raises(RuntimeError) as info:
        tables.table(str(tmp_path / "empty"))
    assert str(info.value) == f"{tmp_path / 'empty' / 'table.dat'}: No such file or directory"


# ---------------------------------------------------------------------------
# IncrementalStMan array columns of another writer

def ism_array_table(path, fixed_shape=()):
    """The table another writer leaves: one IncrementalStMan holding the Int
    column A and the Double array column V (ndim 2; the fixed shape in stored
    order, none when empty), whose
    bucket values are byte offsets of array records in table.f0i (row 2: 0,
    no array), and a StandardStMan Int column S.

    Made by writing V as an Int64 scalar column holding those offsets, then
    rewriting V's description in table.dat into an array column and adding
    table.f0i, all little-endian as the table's flag says."""
    columns = [tables.makescacoldesc("A", 0, datamanagertype="IncrementalStMan", datamanagergroup="ISMData"),
               tables.makescacoldesc("V", 0, valuetype="int64", datamanagertype="IncrementalStMan",
                                     datamanagergroup="ISMData"),
               tables.makescacoldesc("S", 0)]
    # table.f0i: 16-byte head (u32 0, u64 used length, 4 zero bytes), then
    # records of u32 ndim, the axes in stored order and the elements.
    first = struct.pack("<3I", 2, 3, 2) + struct.pack("<6d", *range(6))  # C shape (2, 3)
    second = struct.pack("<3I", 2, 1, 1) + struct.pack("<d", 80.0)       # C shape (1, 1)
    records = first + second
    offsets = [16, 16 + len(first), 0]
    with make(path, columns, 3, dminfo=True) as t:
        t.putcol("A", np.arange(3, dtype=np.int32))
        t.putcol("V", np.array(offsets, dtype=np.int64))
        t.putcol("S", np.array([5, 6, 7], dtype=np.int32))
    (path / "table.f0i").write_bytes(struct.pack("<IQI", 0, 16 + len(records), 0) + records)

    dat = bytearray((path / "table.dat").read_bytes())
    axes = struct.pack(f">I{len(fixed_shape)}i", len(fixed_shape), *fixed_shape)
    iposition = struct.pack(">I", 4 + 13 + 4 + len(axes)) + struct.pack(">I", 9) + b"IPosition" + \
        struct.pack(">I", 1) + axes

    def string_end(at):
        return at + 4 + struct.unpack_from(">I", dat, at)[0]

    # The description: class name, base version, four strings, then data
    # type, option and ndim; the shape follows ndim; maxlen, the keyword
    # record (an object whose length word counts itself), class version and
    # the class part (an 8-byte default for the scalar, one byte for an array).
    old_class, new_class = b"ScalarColumnDesc<Int64   ", b"ArrayColumnDesc<double  "
    at = dat.index(old_class) - 4
    dat[at:at + 4 + len(old_class)] = struct.pack(">I", len(new_class)) + new_class
    at = string_end(at) + 4
    for _ in range(4):
        at = string_end(at)
    assert struct.unpack_from(">iii", dat, at) == (29, 0, -1)
    struct.pack_into(">iii", dat, at, 8, 0, 2)  # Double, ndim 2
    at += 12
    dat[at:at] = iposition
    at += len(iposition) + 4
    at += struct.unpack_from(">I", dat, at)[0] + 4
    assert dat[at:at + 8] == bytes(8)
    dat[at:at + 8] = b"\0"
    desc_delta = len(new_class) - len(old_class) + len(iposition) - 7

    # The column set entry of V: class version 2, name, data version 1, the
    # manager's sequence number 0, then for an array column a shape flag and
    # the shape.
    entry = struct.pack(">II", 2, 1) + b"V" + struct.pack(">II", 1, 0)
    at = dat.index(entry) + len(entry)
    dat[at:at] = b"\1" + iposition

    # The lengths of the enclosing Table and TableDesc objects.
    desc_at = dat.index(b"\0\0\0\x09TableDesc") - 4
    struct.pack_into(">I", dat, desc_at, struct.unpack_from(">I", dat, desc_at)[0] + desc_delta)
    struct.pack_into(">I", dat, 4, struct.unpack_from(">I", dat, 4)[0] + desc_delta + 1 + len(iposition))
    (path / "table.dat").write_bytes(bytes(dat))


NOT_SCALAR = "column V is not a scalar IncrementalStMan column"


def data_files(path):
    return {name: (path / name).read_bytes() for name in sorted(os.listdir(path)) if name.startswith("table.f")}


@pytest.fixture(params=[(), (3, 2)], ids=["variable", "fixed"])
def ism_array(tmp_path, request):
    path = tmp_path / "ism.tab"
    ism_array_table(path, request.param)
    return path


@pytest.mark.parametrize("fixed_shape, c_shape", [((), None), ((3, 2), [2, 3])], ids=["variable", "fixed"])
def test_ism_array_fixture_describes_an_array_column(tmp_path, fixed_shape, c_shape):
    ism_array_table(tmp_path / "ism.tab", fixed_shape)
    t = tables.table(str(tmp_path / "ism.tab"), readonly=True)
    desc = t.getcoldesc("V")
    assert (desc["valueType"], desc["ndim"], desc["dataManagerType"]) == ("double", 2, "IncrementalStMan")
    assert desc.get("shape") == c_shape
    assert t.getcol("A").tolist() == [0, 1, 2] and t.getcol("S").tolist() == [5, 6, 7]


@pytest.mark.parametrize("read", [
    lambda t: t.getcell("V", 0),
    lambda t: t.getcell("V", 2),
    lambda t: t.getcol("V"),
    lambda t: t.getcolnp("V", np.zeros((3, 2, 3))),
    lambda t: t.getcolslice("V", [0, 0], [0, 0]),
    lambda t: t.getcellslice("V", 1, [0, 0], [0, 0]),
    lambda t: t.getvarcol("V"),
    lambda t: t["V"],
    lambda t: t[1],
], ids=["getcell", "getcell-no-array", "getcol", "getcolnp", "getcolslice", "getcellslice", "getvarcol",
        "item-column", "item-row"])
@pytest.mark.parametrize("readonly", [True, False], ids=["read-only", "writable"])
def test_ism_array_column_reads_raise_not_scalar(ism_array, read, readonly):
    t = tables.table(str(ism_array), readonly=readonly)
    with pytest.raises(RuntimeError) as info:
        read(t)
    assert str(info.value) == NOT_SCALAR
    assert t.getcol("A").tolist() == [0, 1, 2]


@pytest.mark.parametrize("query", ["SELECT V FROM $1", "SELECT NELEMENTS(V) AS n FROM $1"])
def test_ism_array_column_in_taql_raises_not_scalar(ism_array, query):
    t = tables.table(str(ism_array), readonly=True)
    with pytest.raises(RuntimeError) as info:
        tables.taql(query, tables=[t])
    assert NOT_SCALAR in str(info.value)
    assert tables.taql("SELECT A FROM $1 WHERE A > 0", tables=[t]).getcol("A").tolist() == [1, 2]


def test_flush_that_leaves_the_manager_alone_goes_on(ism_array):
    before = {name: data for name, data in data_files(ism_array).items() if name.startswith("table.f0")}
    with tables.table(str(ism_array)) as t:
        t.putcell("S", 1, 60)
    t = tables.table(str(ism_array), readonly=True)
    assert t.getcol("S").tolist() == [5, 60, 7]
    after = data_files(ism_array)
    assert {name: after[name] for name in before} == before


@pytest.mark.parametrize("change, refused_by", [
    (lambda t: t.putcell("A", 1, 10), "flush"),
    (lambda t: t.addrows(1), "flush"),
    (lambda t: t.removerows([0]), "flush"),  # it reads no cell: the rewrite does
], ids=["same-manager", "rows-added", "rows-removed"])
def test_flush_that_would_rebuild_the_manager_refuses(ism_array, change, refused_by):
    before = data_files(ism_array)
    t = tables.table(str(ism_array))
    with pytest.raises(RuntimeError) as info:
        change(t)
        assert refused_by == "flush"
        t.flush()
    prefix = f"storage error: {ism_array}: " if refused_by == "flush" else ""
    assert str(info.value) == prefix + NOT_SCALAR
    assert data_files(ism_array) == before
    # A new table in the directory takes the refused store's place, so that
    # it is not tried again at exit.
    tables.tabledelete(str(ism_array))
    make(ism_array, [tables.makescacoldesc("A", 0)], 1)


def test_copy_keeps_the_files_as_they_are(ism_array, tmp_path):
    copy = tmp_path / "copy.tab"
    tables.tablecopy(str(ism_array), str(copy))
    assert data_files(copy) == data_files(ism_array)
    t = tables.table(str(copy), readonly=True)
    assert t.getcol("A").tolist() == [0, 1, 2]
    with pytest.raises(RuntimeError) as info:
        t.getcol("V")
    assert str(info.value) == NOT_SCALAR


@pytest.mark.parametrize("manager", ["TiledShapeStMan", "TiledColumnStMan"])
@pytest.mark.parametrize("cell", [np.arange(6.0).reshape(2, 3), np.arange(6).reshape(2, 3) % 2 == 0],
                         ids=["double", "bool"])
@pytest.mark.parametrize("step", ["build", "patch", "grow"])
def test_tiled_cell_of_another_shape_with_as_many_elements_is_refused(tmp_path, manager, cell, step):
    # A (3, 2) cell has the bytes of a (2, 3) one; stored in the tiles it
    # would read back with the column's shape, its values misplaced.  It is
    # refused at the put, before any flush, whether the column's shape comes
    # from a buffered cell or from the stored ones.
    path = tmp_path / "t.tab"
    column = tables.makearrcoldesc("A", cell.flat[0].item(), ndim=2, datamanagertype=manager)
    t = make(path, [column], 0)
    t.addrows(2)
    t.putcell("A", 0, cell)
    before = None
    if step == "build":
        row = 1
    else:
        t.putcell("A", 1, cell)
        t.flush()
        before = data_files(path)
        row = 1 if step == "patch" else 2
        if step == "grow":
            t.addrows(1)
    with pytest.raises(ValueError) as info:
        t.putcell("A", row, cell.reshape(3, 2))
    assert str(info.value) == (f"column A: row {row}: cannot store a cell of shape [3, 2]: the column's tiles "
                               "hold cells of one shape, [2, 3]")
    if before is not None:
        assert data_files(path) == before
    # Put right, the same handle flushes.
    t.putcell("A", row, cell)
    t.flush()
    stored = tables.table(str(path), readonly=True)
    assert [stored.getcell("A", r).tolist() for r in range(stored.nrows())] == [cell.tolist()] * stored.nrows()


def test_tiled_cells_of_differing_shapes_are_refused_at_the_put(tmp_path):
    path = tmp_path / "t.tab"
    column = tables.makearrcoldesc("V", 0.0, ndim=1, datamanagertype="TiledShapeStMan", datamanagergroup="G")
    with make(path, [column], 2, dminfo=True) as t:
        t.putcol("V", np.ones((2, 2)))
    before = data_files(path)
    t = tables.table(str(path))
    # One hypercube holds one cell shape: the refusal names the column, the
    # row and both shapes, and changes nothing.
    with pytest.raises(ValueError) as info:
        t.putcell("V", 1, np.arange(3.0))
    assert str(info.value) == ("column V: row 1: cannot store a cell of shape [3]: the column's tiles hold cells "
                               "of one shape, [2]")
    t.flush()
    assert data_files(path) == before
    assert tables.table(str(path), readonly=True).getcol("V").tolist() == [[1.0, 1.0]] * 2


@pytest.mark.parametrize("manager", ["TiledShapeStMan", "TiledColumnStMan"])
@pytest.mark.parametrize("dtype", [np.float64, np.int32, np.complex64, np.bool_])
def test_cells_of_differing_shapes_are_refused_and_the_others_stay_buffered(tmp_path, manager, dtype):
    path = tmp_path / "t.tab"
    column = tables.makearrcoldesc("SPEC", dtype(0).item(), ndim=2, datamanagertype=manager)
    t = make(path, [column], 0)
    t.addrows(3)
    cells = [np.arange(6).reshape(2, 3).astype(dtype), np.ones((2, 3), dtype), np.ones((1, 4), dtype)]
    for row, cell in enumerate(cells[:2]):
        t.putcell("SPEC", row, cell)
    with pytest.raises(ValueError) as info:
        t.putcell("SPEC", 2, cells[2])
    assert str(info.value) == ("column SPEC: row 2: cannot store a cell of shape [1, 4]: the column's tiles hold "
                               "cells of one shape, [2, 3]")
    # The changes before stay buffered: the same handle writes them all.
    t.putcell("SPEC", 2, np.zeros((2, 3), dtype))
    t.flush()
    stored = tables.table(str(path), readonly=True).getcol("SPEC")
    assert stored.tolist() == [cells[0].tolist(), cells[1].tolist(), np.zeros((2, 3), dtype).tolist()]
