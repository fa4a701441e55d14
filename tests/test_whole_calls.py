"""Calls that take all of what the user wrote or refuse it whole: putcol's
nrow against the rows its value brings, tofits over a path that holds
something else, TaQL's SHAPE alone, dotted keyword names and negative
literals, copy's dminfo, and masked arrays that mask nothing.  Every value is
read back after flush, close and reopen; every refusal leaves the table (or
file) as it was and names the column, keyword or path and the counts."""
import os

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
images = quorvel.images
taql = tables.taql

NROW = 6


def reopen(t):
    """Flush, close and open the table again, readonly."""
    path = t.name()
    t.flush()
    t.close()
    return tables.table(path, readonly=True)


@pytest.fixture
def table(tmp_path):
    """X Double scalar [0..5], A Double [2] arrays, S String scalar."""
    desc = tables.maketabdesc([
        tables.makescacoldesc("X", 0.0),
        tables.makearrcoldesc("A", 0.0, shape=[2]),
        tables.makescacoldesc("S", ""),
    ])
    t = tables.table(str(tmp_path / "t"), desc, nrow=NROW)
    t.putcol("X", np.arange(NROW, dtype=float))
    t.putcol("A", np.arange(2 * NROW, dtype=float).reshape(NROW, 2))
    t.putcol("S", [f"s{k}" for k in range(NROW)])
    t.flush()
    yield t
    t.close()


def contents(t):
    return t.getcol("X").tolist(), t.getcol("A").tolist(), list(t.getcol("S"))


# ---------------------------------------------------------------------------
# putcol, putcolnp and putvarcol with nrow

def rows_of(column, kind, n, fill):
    """A value of `n` rows for `column` as `kind` says."""
    if column == "X":
        values = [float(fill)] * n
    elif column == "S":
        values = [f"v{fill}"] * n
    else:
        values = [[float(fill), float(fill)]] * n
    if kind == "list":
        return values
    if kind == "tuple":
        return tuple(values)
    return np.array(values)


@pytest.mark.parametrize("method", ["putcol", "putcolnp"])
@pytest.mark.parametrize("column", ["X", "A", "S"])
@pytest.mark.parametrize("kind", ["list", "tuple", "array"])
@pytest.mark.parametrize("given, nrow", [(5, 6), (3, 2), (1, 4), (0, 2)])
def test_a_value_of_other_rows_than_nrow_is_refused(table, method, column, kind, given, nrow):
    before = contents(table)
    value = rows_of(column, kind, given, -1)
    with pytest.raises(ValueError) as info:
        getattr(table, method)(column, value, 0, nrow)
    assert str(info.value) == f"column {column}: the value gives {given} rows, but nrow asks for {nrow}"
    assert contents(table) == before
    assert contents(reopen(table)) == before


@pytest.mark.parametrize("method", ["putcol", "putcolnp"])
@pytest.mark.parametrize("column", ["X", "A", "S"])
@pytest.mark.parametrize("kind", ["list", "tuple", "array"])
@pytest.mark.parametrize("start, n", [(0, NROW), (2, 3), (5, 1)])
def test_a_value_of_nrow_rows_is_written_whole(table, method, column, kind, start, n):
    expect = list(contents(table))
    index = ["X", "A", "S"].index(column)
    getattr(table, method)(column, rows_of(column, kind, n, -3), start, n)
    written = rows_of(column, "list", n, -3)
    expect[index][start:start + n] = written
    assert contents(reopen(table)) == tuple(expect)


@pytest.mark.parametrize("column, value, stored", [
    ("X", -7.5, -7.5),
    ("X", np.float64(-2.0), -2.0),
    ("X", np.array(4.0), 4.0),
    ("S", "text", "text"),
])
def test_a_single_value_fills_nrow_rows(table, column, value, stored):
    expect = list(contents(table))
    index = ["X", "A", "S"].index(column)
    table.putcol(column, value, 1, 3)
    expect[index][1:4] = [stored] * 3
    assert contents(reopen(table)) == tuple(expect)


@pytest.mark.parametrize("rows, nrow, refused", [
    ({"r0": np.array([9.0, 9.0]), "r1": np.array([8.0, 8.0])}, 3, True),
    ({"r0": np.array([9.0, 9.0]), "r1": np.array([8.0, 8.0]), "r2": np.array([7.0, 7.0])}, 2, True),
    ({"r0": np.array([9.0, 9.0]), "r1": np.array([8.0, 8.0])}, 2, False),
    ({"r0": np.array([9.0, 9.0]), "r1": np.array([8.0, 8.0])}, -1, False),
])
def test_putvarcol_takes_exactly_nrow_rows(table, rows, nrow, refused):
    expect = list(contents(table))
    if refused:
        with pytest.raises(ValueError) as info:
            table.putvarcol("A", rows, 1, nrow)
        assert str(info.value) == f"column A: the value gives {len(rows)} rows, but nrow asks for {nrow}"
    else:
        table.putvarcol("A", rows, 1, nrow)
        expect[1][1:1 + len(rows)] = [v.tolist() for v in rows.values()]
    assert contents(reopen(table)) == tuple(expect)


# ---------------------------------------------------------------------------
# tofits over what a path holds

@pytest.fixture
def image(tmp_path):
    im = images.image(str(tmp_path / "a.im"), shape=[3, 4])
    im.putdata(np.arange(12, dtype=np.float32).reshape(3, 4))
    return im


def make_text(path):
    path.write_text("my notes\n")


def make_short(path):
    path.write_bytes(b"SIMPL")


def make_other_binary(path):
    path.write_bytes(b"\x00" * 2880)


def make_dir(path):
    path.mkdir()
    (path / "inside").write_text("kept")


def make_table(path):
    tables.table(str(path), tables.maketabdesc([tables.makescacoldesc("c", 0)]), nrow=1).close()


def snapshot(path):
    """What a path holds, to compare before and after."""
    if path.is_dir():
        return sorted((p.relative_to(path).as_posix(), p.read_bytes() if p.is_file() else None)
                      for p in path.rglob("*"))
    return path.read_bytes()


@pytest.mark.parametrize("make, what", [
    (make_text, "a file that is not FITS"),
    (make_short, "a file that is not FITS"),
    (make_other_binary, "a file that is not FITS"),
    (make_dir, "a directory"),
    (make_table, "a directory"),
])
def test_tofits_refuses_a_path_holding_something_else(image, tmp_path, make, what):
    target = tmp_path / "notes.txt"
    make(target)
    before = snapshot(target)
    with pytest.raises(RuntimeError) as info:
        image.tofits(str(target))
    assert str(info.value) == (f"{target}: cannot create FITS: the path holds {what}; only a FITS file is "
                               "overwritten")
    assert snapshot(target) == before


def test_tofits_refuses_a_symbolic_link(image, tmp_path):
    (tmp_path / "real.fits").write_text("elsewhere")
    link = tmp_path / "link.fits"
    link.symlink_to(tmp_path / "real.fits")
    with pytest.raises(RuntimeError, match="the path holds a symbolic link"):
        image.tofits(str(link))
    assert link.is_symlink() and (tmp_path / "real.fits").read_text() == "elsewhere"


@pytest.mark.parametrize("before", ["nothing", "empty", "fits"])
def test_tofits_writes_where_nothing_or_a_fits_file_is(image, tmp_path, before):
    target = tmp_path / "out.fits"
    if before == "empty":
        target.write_bytes(b"")
    elif before == "fits":
        images.image(str(tmp_path / "b.im"), shape=[2, 2]).tofits(str(target))
        assert target.read_bytes().startswith(b"SIMPLE  =")
    image.tofits(str(target))
    back = images.image(str(target))
    assert back.shape() == (3, 4)
    assert back.getdata().tolist() == np.arange(12, dtype=np.float32).reshape(3, 4).tolist()


# ---------------------------------------------------------------------------
# TaQL: SHAPE alone, dotted keyword names, negative literals

@pytest.mark.parametrize("spec, ndim, shape", [
    ("V R8 [SHAPE=[3]]", 1, [3]),
    ("V R8 SHAPE=[2, 3]", 2, [2, 3]),
    ("V I4 [SHAPE=[4], COMMENT='x']", 1, [4]),
    ("V R8 [NDIM=1, SHAPE=[3]]", 1, [3]),
    ("V R8 [SHAPE=[0]]", 1, [0]),  # cells without elements, as an array column may hold
])
@pytest.mark.parametrize("way", ["create", "alter"])
def test_shape_alone_makes_an_array_column(tmp_path, spec, ndim, shape, way):
    path = str(tmp_path / "q")
    if way == "create":
        taql(f"CREATE TABLE '{path}' [{spec}] LIMIT 2").close()
    else:
        taql(f"CREATE TABLE '{path}' [k int] LIMIT 2").close()
        taql(f"ALTER TABLE '{path}' ADD {spec}")
    r = tables.table(path, readonly=True)
    desc = r.getcoldesc("V")
    assert desc["ndim"] == ndim and list(desc["shape"]) == shape
    assert r.getcol("V").shape == (2, *shape) and not r.getcol("V").any()
    r.close()


@pytest.fixture
def keyed(tmp_path):
    """A table whose keywords are r {a: 1, b: 'x', sub: {c: 2}}, k 3 and a
    keyword named "d.e" itself."""
    t = tables.table(str(tmp_path / "k"), tables.maketabdesc([tables.makescacoldesc("c", 0)]), nrow=1)
    t.putkeyword("r", {"a": 1, "b": "x", "sub": {"c": 2}})
    t.putkeyword("k", 3)
    t.putkeywords({"d.e": 4})
    t.close()
    return str(tmp_path / "k")


def keywords_of(path):
    r = tables.table(path, readonly=True)
    out = r.getkeywords()
    r.close()
    return out


BASE = {"r": {"a": 1, "b": "x", "sub": {"c": 2}}, "k": 3, "d.e": 4}


@pytest.mark.parametrize("subcommands, changed", [
    ("SET r.a = 5", {"r": {"a": 5, "b": "x", "sub": {"c": 2}}}),
    ("SET r.sub.c = -2.5", {"r": {"a": 1, "b": "x", "sub": {"c": -2.5}}}),
    ("SET r.new = 'y'", {"r": {"a": 1, "b": "x", "sub": {"c": 2}, "new": "y"}}),
    ("SET r.more.deep = 1", {"r": {"a": 1, "b": "x", "sub": {"c": 2}, "more": {"deep": 1}}}),
    ("SET fresh.a = 7", {"fresh": {"a": 7}}),
    ("REMOVE r.b", {"r": {"a": 1, "sub": {"c": 2}}}),
    ("REMOVE r.sub.c", {"r": {"a": 1, "b": "x", "sub": {}}}),
    ("REMOVE r.none.c REMOVE none.c", {}),
    ("SET d.e = 9", {"d.e": 9}),  # a keyword named so itself
    ("SET k = -1", {"k": -1}),
    ("SET k = -2.5", {"k": -2.5}),
    ("SET k = --4", {"k": 4}),
    ("SET r.a = -9223372036854775807", {"r": {"a": -9223372036854775807, "b": "x", "sub": {"c": 2}}}),
])
def test_alter_set_reaches_record_fields_and_takes_negative_literals(keyed, subcommands, changed):
    taql(f"ALTER TABLE '{keyed}' {subcommands}")
    assert keywords_of(keyed) == dict(BASE, **changed)


@pytest.mark.parametrize("subcommands, message", [
    ("SET k.a = 1", "TaQL error: ALTER SET k.a: keyword k is not a record"),
    ("SET r.a.b = 1", "TaQL error: ALTER SET r.a.b: keyword r.a is not a record"),
    ("REMOVE k.a", "TaQL error: ALTER REMOVE k.a: keyword k is not a record"),
    ("SET x = -'a'", "TaQL error: expected a literal value in SET keyword"),
])
def test_alter_set_refuses_a_field_of_what_is_no_record(keyed, subcommands, message):
    with pytest.raises(RuntimeError) as info:
        taql(f"ALTER TABLE '{keyed}' {subcommands}")
    assert str(info.value) == message
    assert keywords_of(keyed) == BASE


@pytest.mark.parametrize("literal, value", [
    ("-1", -1), ("-2.5", -2.5), ("-2147483648", -2147483648), ("-3000000000", -3000000000), ("-0", 0),
])
def test_create_keywords_take_negative_literals(tmp_path, literal, value):
    path = str(tmp_path / "q")
    taql(f"CREATE TABLE '{path}' [a int] KEYWORDS n={literal}").close()
    got = keywords_of(path)["n"]
    assert got == value and type(got) is type(value)


@pytest.mark.parametrize("clause, message", [
    ("LIMIT -3", "TaQL parse error: LIMIT must not be negative, found -3"),
    ("OFFSET -1", "TaQL parse error: OFFSET must not be negative, found -1"),
    ("LIMIT -1.5", "TaQL parse error: LIMIT must not be negative, found -1.5"),
])
def test_a_negative_select_count_is_refused_by_name(table, clause, message):
    # (CREATE TABLE's negative counts: test_taql_ddl.py.)
    with pytest.raises(RuntimeError) as info:
        taql(f"SELECT * FROM $1 {clause}", [table])
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# copy with dminfo

DMINFO = {"*1": {"TYPE": "IncrementalStMan", "NAME": "ism", "SPEC": {}, "COLUMNS": ["X"]}}


@pytest.mark.parametrize("way", ["method", "function"])
@pytest.mark.parametrize("dminfo", [DMINFO, DMINFO["*1"], {"any": 1}])
def test_copy_refuses_a_dminfo_it_cannot_apply(table, tmp_path, way, dminfo):
    target = str(tmp_path / "copy")
    with pytest.raises(ValueError) as info:
        if way == "method":
            table.copy(target, valuecopy=True, dminfo=dminfo)
        else:
            tables.tablecopy(table.name(), target, valuecopy=True, dminfo=dminfo)
    assert str(info.value) == (f"copy of table {table.name()} to {target}: dminfo cannot be applied: the copy "
                               "keeps the data managers of the table's files; copy without dminfo")
    assert not os.path.exists(target)


@pytest.mark.parametrize("way", ["method", "function"])
@pytest.mark.parametrize("dminfo", [None, {}])
def test_copy_without_dminfo_copies(table, tmp_path, way, dminfo):
    target = str(tmp_path / "copy")
    table.flush()
    if way == "method":
        table.copy(target, valuecopy=True, dminfo=dminfo)
    else:
        tables.tablecopy(table.name(), target, valuecopy=True, dminfo=dminfo)
    copied = tables.table(target, readonly=True)
    assert contents(copied) == contents(table)
    copied.close()


# ---------------------------------------------------------------------------
# masked arrays that mask nothing are their data

def unmasked(values, explicit):
    """A masked array of `values` masking none: with a mask of all False, or
    with no mask at all."""
    data = np.array(values, dtype=float)
    return np.ma.array(data, mask=np.zeros(data.shape, bool)) if explicit else np.ma.array(data)


UNMASKED_WAYS = {
    # way: (write, read back, expected)
    "putcol scalar": (lambda t, m: t.putcol("X", m([9.0, 8.0, 7.0, 6.0, 5.0, 4.0])),
                      lambda t: t.getcol("X").tolist(), [9.0, 8.0, 7.0, 6.0, 5.0, 4.0]),
    "putcol array": (lambda t, m: t.putcol("A", m([[1.5, 2.5]] * NROW)),
                     lambda t: t.getcol("A").tolist(), [[1.5, 2.5]] * NROW),
    "putcol list of them": (lambda t, m: t.putcol("A", [m([3.0, 4.0])] * NROW),
                            lambda t: t.getcol("A").tolist(), [[3.0, 4.0]] * NROW),
    "putcol with nrow": (lambda t, m: t.putcol("X", m([1.0, 2.0]), 4, 2),
                         lambda t: t.getcol("X").tolist(), [0.0, 1.0, 2.0, 3.0, 1.0, 2.0]),
    "putcell": (lambda t, m: t.putcell("A", 2, m([-1.0, -2.0])),
                lambda t: t.getcell("A", 2).tolist(), [-1.0, -2.0]),
    "putvarcol": (lambda t, m: t.putvarcol("A", {"r0": m([6.0, 7.0])}, 1),
                  lambda t: t.getcell("A", 1).tolist(), [6.0, 7.0]),
    "putcolslice": (lambda t, m: t.putcolslice("A", m([[5.0]] * NROW), [1], [1]),
                    lambda t: t.getcol("A")[:, 1].tolist(), [5.0] * NROW),
    "putkeyword": (lambda t, m: t.putkeyword("k", m([1.0, 2.0])),
                   lambda t: t.getkeyword("k").tolist(), [1.0, 2.0]),
    "putkeywords nested": (lambda t, m: t.putkeywords({"k": {"inner": m([3.0])}}),
                           lambda t: t.getkeyword("k")["inner"].tolist(), [3.0]),
    "putcolkeyword": (lambda t, m: t.putcolkeyword("X", "k", m([4.0, 5.0])),
                      lambda t: t.getcolkeywords("X")["k"].tolist(), [4.0, 5.0]),
}


@pytest.mark.parametrize("explicit", [True, False], ids=["all-false mask", "no mask"])
@pytest.mark.parametrize("way", UNMASKED_WAYS)
def test_a_masked_array_masking_nothing_is_taken_as_its_data(table, way, explicit):
    write, read, expected = UNMASKED_WAYS[way]
    write(table, lambda values: unmasked(values, explicit))
    assert read(reopen(table)) == expected


@pytest.mark.parametrize("explicit", [True, False], ids=["all-false mask", "no mask"])
def test_putdata_takes_a_masked_array_masking_nothing(tmp_path, explicit):
    path = str(tmp_path / "a.im")
    im = images.image(path, shape=[2, 2])
    im.putdata(unmasked([[1.0, 2.0], [3.0, 4.0]], explicit))
    assert images.image(path).getdata().tolist() == [[1.0, 2.0], [3.0, 4.0]]


def test_one_masked_element_is_still_refused(table):
    before = contents(table)
    partly = np.ma.array([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], mask=[0, 0, 0, 0, 0, 1])
    with pytest.raises(TypeError, match="column X: .*its masked elements have no value"):
        table.putcol("X", partly)
    assert contents(reopen(table)) == before
