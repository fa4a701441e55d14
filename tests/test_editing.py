"""Column and row editing of table handles (addcols, removecols, removecol,
addrows, removerows) through the shared writable store, and the copy
method."""
import inspect
import os

import numpy as np
import pytest

import quorvel

tables = quorvel.tables

NROW = 10
TIME = np.arange(NROW, dtype=np.float64)
DATA = (np.arange(NROW * 6).reshape(NROW, 2, 3) * (1 + 1j)).astype(np.complex64)


@pytest.fixture
def path(tmp_path):
    """A flushed 10-row table: TIME 0..9 and a complex [2, 3] DATA column."""
    p = str(tmp_path / "t")
    desc = tables.maketabdesc([tables.makescacoldesc("TIME", 0.0),
                               tables.makearrcoldesc("DATA", 0j, shape=[2, 3], valuetype="complex")])
    t = tables.table(p, desc, NROW)
    t.putcol("TIME", TIME)
    t.putcol("DATA", DATA)
    t.flush()
    return p


@pytest.fixture
def w(path):
    return tables.table(path)


def readonly(handle):
    handle.flush()
    return tables.table(handle.name(), readonly=True)


# ---------------------------------------------------------------------------
# Registration

@pytest.mark.parametrize("method, signature", [
    ("addcols", "(coldesc, dminfo=None)"),
    ("removecols", "(columns)"),
    ("removecol", "(column)"),
    ("addrows", "(n)"),
    ("removerows", "(rownrs)"),
    ("copy", "(new_table_name, deep=False, valuecopy=False, dminfo=None, _endian='aipsrc', "
             "_memorytable=False, _copynorows=False)"),
])
def test_signatures(w, method, signature):
    assert str(inspect.signature(getattr(w, method))) == signature


def test_methods_follow_the_class_order(w):
    names = [n for n in type(w).__dict__ if not n.startswith("__") or n in ("__enter__",)]
    at = names.index("addcols")
    assert names[at:at + 8] == ["addcols", "add_imaging_columns_impl", "remove_imaging_columns_impl",
                                "channel_selection_rows", "removecols", "removecol", "addrows",
                                "removerows"]
    assert names[names.index("getsubtables") + 1] == "copy"


# ---------------------------------------------------------------------------
# addcols

def test_addcols_three_forms(w):
    w.addcols(tables.makescacoldesc("X", 0))                                       # make*desc
    w.addcols(tables.maketabdesc([tables.makescacoldesc("Y", ""),
                                  tables.makearrcoldesc("Z", 0.0, shape=[4])]))    # maketabdesc
    w.addcols({**w.getcoldesc("DATA"), "name": "W"})                                # getcoldesc
    assert w.colnames() == ["TIME", "DATA", "X", "Y", "Z", "W"]
    assert w.getcoldesc("W")["valueType"] == "complex"
    assert w.getcoldesc("W")["shape"] == [2, 3]
    assert readonly(w).colnames() == ["TIME", "DATA", "X", "Y", "Z", "W"]


def test_copied_column_keeps_array_keywords(w):
    w.putcolkeywords("DATA", {"QuantumUnits": ["Jy", "Jy"], "REF": np.array([1.5, 2.5]),
                              "MEASINFO": {"type": "direction", "Ref": "J2000"}})
    w.addcols({**w.getcoldesc("DATA"), "name": "MODEL_DATA"})
    r = readonly(w)
    got = r.getcolkeywords("MODEL_DATA")
    assert got["QuantumUnits"] == ["Jy", "Jy"]
    assert got["REF"].tolist() == [1.5, 2.5]
    assert got["MEASINFO"] == {"type": "direction", "Ref": "J2000"}


def test_addcols_existing_rows_read_defaults(w):
    w.addcols(tables.maketabdesc([tables.makescacoldesc("I", 7),  # 7 gives the type only
                                  tables.makearrcoldesc("A", 0.0, shape=[2])]))
    for t in (w, readonly(w)):
        assert t.getcol("I").tolist() == [0] * NROW
        assert t.getcol("A").tolist() == [[0.0, 0.0]] * NROW
        assert t.getcol("TIME").tolist() == TIME.tolist()


def test_readded_column_does_not_bring_back_its_old_cells(w):
    w.removecol("TIME")
    w.addcols(tables.makescacoldesc("TIME", 0.0))
    assert w.getcol("TIME").tolist() == [0.0] * NROW
    assert readonly(w).getcol("TIME").tolist() == [0.0] * NROW


@pytest.mark.parametrize("dm_type, group, expected", [
    ("TiledShapeStMan", "datagroup", "model_data"),
    ("TiledShapeStMan", "", None),  # copied empty; the description reader fills it in
    ("StandardStMan", "datagroup", "datagroup"),
])
def test_getcoldesc_copy_group_rule(w, dm_type, group, expected):
    desc = {**w.getcoldesc("DATA"), "dataManagerType": dm_type, "dataManagerGroup": group}
    w.addcols({**desc, "name": "MODEL_DATA"})
    w.addcols({"PLAIN": desc})  # the same description without the rule
    got = w.getcoldesc("MODEL_DATA")["dataManagerGroup"]
    assert got == (w.getcoldesc("PLAIN")["dataManagerGroup"] if expected is None else expected)
    assert got != "model_data" or expected == "model_data"


def test_copy_of_tiled_data_gets_its_own_manager(tmp_path):
    desc = tables.maketabdesc([tables.makearrcoldesc(
        "DATA", 0j, shape=[8, 4], datamanagertype="TiledShapeStMan", datamanagergroup="data")])
    w = tables.table(str(tmp_path / "t"), desc, 3)
    w.addcols({**w.getcoldesc("DATA"), "name": "MODEL_DATA"})
    assert w.getcoldesc("MODEL_DATA")["dataManagerGroup"] == "model_data"
    w.putcol("MODEL_DATA", np.full((3, 8, 4), 2 + 1j))
    info = readonly(w).getdminfo()
    assert sorted((d["TYPE"], d["NAME"], d["COLUMNS"]) for d in info.values()) == [
        ("TiledShapeStMan", "data", ["DATA"]), ("TiledShapeStMan", "model_data", ["MODEL_DATA"])]
    assert readonly(w).getcol("MODEL_DATA").tolist() == np.full((3, 8, 4), 2 + 1j).tolist()


@pytest.mark.parametrize("coldesc, exc, message", [
    ({"name": 5, "desc": {}}, TypeError, "addcols: 'name' must be a string"),
    ({"name": "X", "comment": ""}, ValueError,
     "addcols: unrecognized descriptor form (expected a maketabdesc, make*desc or getcoldesc dict)"),
    ({"name": "X", "desc": {"valueType": "int"}, "more": 1}, ValueError,
     "addcols: unrecognized descriptor form (expected a maketabdesc, make*desc or getcoldesc dict)"),
    ({"name": "X", "valueType": "int", 3: 1}, TypeError, "expected str, got int"),
    ({1: {"valueType": "int"}}, TypeError, "keyword names must be strings: 1 is an int"),
    ({"X": {"valueType": "nonsense"}}, RuntimeError, "column X: bad valueType nonsense"),
    ({"X": {"valueType": "int"}, "TIME": {"valueType": "int"}}, ValueError,
     "addcols: column TIME already exists"),
    ([], TypeError, "argument 'coldesc': 'list' object cannot be cast as 'PyDict'"),
])
def test_addcols_refusals_change_nothing(w, coldesc, exc, message):
    with pytest.raises(exc) as info:
        w.addcols(coldesc)
    assert str(info.value) == message
    assert w.colnames() == ["TIME", "DATA"]


def test_addcols_on_a_readonly_handle(path):
    r = tables.table(path, readonly=True)
    for coldesc in ({"name": 5}, tables.makescacoldesc("X", 0)):
        with pytest.raises(ValueError, match="^table is not writable$"):
            r.addcols(coldesc)
    assert tables.table(path).colnames() == ["TIME", "DATA"]


def test_empty_coldesc_adds_nothing(w):
    assert w.addcols({}) is None
    assert w.colnames() == ["TIME", "DATA"]


NEW = tables.maketabdesc([tables.makescacoldesc("X", 0),
                          tables.makearrcoldesc("A", 0.0, shape=[3])])


def managers(t):
    return [(t.getcoldesc(c)["dataManagerType"], t.getcoldesc(c)["dataManagerGroup"])
            for c in ("X", "A")]


@pytest.mark.parametrize("dminfo, expected", [
    ({"TYPE": "StandardStMan", "NAME": "plain"},
     [("StandardStMan", "plain"), ("StandardStMan", "plain")]),
    ({"*1": {"TYPE": "TiledShapeStMan", "COLUMNS": ["A"]}},
     [("StandardStMan", "StandardStMan"), ("TiledShapeStMan", "*1")]),
    ({"*1": {"TYPE": "TiledColumnStMan", "NAME": "tiles", "COLUMNS": ("A",)},
      "*2": {"TYPE": "IncrementalStMan", "COLUMNS": ["X"]}},
     [("IncrementalStMan", "*2"), ("TiledColumnStMan", "tiles")]),
    ({"*1": {"SPEC": {"BUCKETSIZE": 4}}}, [("StandardStMan", "*1"), ("StandardStMan", "*1")]),
    ({}, [("StandardStMan", "StandardStMan"), ("StandardStMan", "StandardStMan")]),
    ({"TYPE": None, "NAME": "n", "COLUMNS": ["Q"]}, [("StandardStMan", "n"), ("StandardStMan", "n")]),
])
def test_dminfo_forms(w, dminfo, expected):
    w.addcols(NEW, dminfo)
    assert managers(w) == expected
    w.putcol("A", np.ones((NROW, 3)))
    r = readonly(w)
    assert managers(r) == expected
    assert r.getcol("A").tolist() == [[1.0] * 3] * NROW
    assert r.getcol("X").tolist() == [0] * NROW


def test_single_incremental_record_names_the_group_after_the_type(w):
    w.addcols(tables.maketabdesc([tables.makescacoldesc("X", 0), tables.makescacoldesc("Y", 1.5)]),
              {"TYPE": "IncrementalStMan"})
    assert [(w.getcoldesc(c)["dataManagerType"], w.getcoldesc(c)["dataManagerGroup"])
            for c in ("X", "Y")] == [("IncrementalStMan", "IncrementalStMan")] * 2
    w.putcell("Y", 3, 1.5)
    assert readonly(w).getcol("Y").tolist() == [0.0] * 3 + [1.5] + [0.0] * 6


@pytest.mark.parametrize("dminfo, exc, message", [
    ({"TYPE": "TiledCellStMan"}, ValueError,
     'unsupported data-manager type "TiledCellStMan" in dminfo; quorvel supports StandardStMan, '
     'IncrementalStMan, TiledColumnStMan, TiledShapeStMan'),
    ({"*1": {"TYPE": 'a"b'}}, ValueError,
     'unsupported data-manager type "a\\"b" in dminfo; quorvel supports StandardStMan, '
     'IncrementalStMan, TiledColumnStMan, TiledShapeStMan'),
    ({"*1": {"TYPE": "StandardStMan", "COLUMNS": ["A", "Q"]}}, KeyError,
     'dminfo names column "Q", which is not among the columns being added'),
    ({"*1": {"COLUMNS": "A"}}, TypeError, "expected a sequence, got str"),
    ([("TYPE", "StandardStMan")], TypeError, "dminfo must be a dict"),
    ({"*1": "StandardStMan"}, TypeError, "dminfo values must be dicts"),
    # Managers the table writer cannot store these columns with: accepting
    # them would make every later flush of the store fail.
    ({"TYPE": "TiledShapeStMan"}, ValueError,
     "addcols: column X cannot be stored by TiledShapeStMan: it stores only numeric or boolean "
     "arrays of a fixed shape without empty axes"),
    ({"*1": {"TYPE": "IncrementalStMan", "COLUMNS": ["A"]}}, ValueError,
     "addcols: column A cannot be stored by IncrementalStMan: it stores only scalar columns of "
     "types other than string"),
])
def test_dminfo_refusals_add_nothing(w, dminfo, exc, message):
    with pytest.raises(exc) as info:
        w.addcols(NEW, dminfo)
    assert info.value.args[0] == message
    assert w.colnames() == ["TIME", "DATA"]
    assert readonly(w).colnames() == ["TIME", "DATA"]


@pytest.mark.parametrize("desc", [
    tables.makescacoldesc("S", "", datamanagertype="IncrementalStMan"),
    tables.makearrcoldesc("V", 0.0, ndim=1, datamanagertype="TiledShapeStMan"),
    tables.makearrcoldesc("E", 0.0, shape=[0, 2], datamanagertype="TiledColumnStMan"),
    tables.makearrcoldesc("U", 0.0, shape=[2], datamanagertype="MemoryStMan"),
])
def test_unstorable_descriptions_are_refused(w, desc):
    with pytest.raises(ValueError, match=rf"^addcols: column {desc['name']} cannot be stored by "):
        w.addcols(desc)
    w.putcell("TIME", 0, 42.0)
    assert readonly(w).getcell("TIME", 0) == 42.0  # the store still flushes


# ---------------------------------------------------------------------------
# removecols and removecol

@pytest.mark.parametrize("remove", [
    lambda t: t.removecols(["DATA", "DATA"]),
    lambda t: t.removecols(("DATA",)),
    lambda t: t.removecols("DATA"),
    lambda t: t.removecol("DATA"),
])
def test_removecols_forms(w, remove):
    remove(w)
    assert w.colnames() == ["TIME"]
    r = readonly(w)
    assert r.colnames() == ["TIME"]
    assert r.getcol("TIME").tolist() == TIME.tolist()


def test_removecols_with_a_missing_name_removes_nothing(w):
    with pytest.raises(KeyError) as info:
        w.removecols(["DATA", "missing"])
    assert info.value.args[0] == "no such column: missing"
    assert w.colnames() == ["TIME", "DATA"]


def test_removecols_seen_by_a_second_writable_handle(path, w):
    other = tables.table(path)
    w.removecols(["TIME"])
    assert other.colnames() == ["DATA"]
    assert other.getcol("DATA").tolist() == DATA.tolist()
    assert tables.table(path, readonly=True).colnames() == ["DATA"]  # a read-only open flushes


def test_removecols_empty_list_and_readonly_handle(path, w):
    w.removecols([])
    assert w.colnames() == ["TIME", "DATA"]
    r = tables.table(path, readonly=True)
    with pytest.raises(KeyError):  # the name is checked before the handle
        r.removecols(["missing"])
    with pytest.raises(ValueError, match="^table is not writable$"):
        r.removecol("TIME")


@pytest.mark.parametrize("call, message", [
    (lambda t: t.removecol(5), "argument 'column': expected str, got int"),
    (lambda t: t.removecols(5), "'int' object cannot be cast as 'Sequence'"),
    (lambda t: t.removecols(["TIME", 3]), "expected str, got int"),
])
def test_removecols_argument_kinds(w, call, message):
    with pytest.raises(TypeError) as info:
        call(w)
    assert str(info.value) == message
    assert w.colnames() == ["TIME", "DATA"]


# ---------------------------------------------------------------------------
# addrows and removerows

KEPT = [0, 1, 3, 4, 6, 7, 8, 9]


@pytest.mark.parametrize("rows", [
    [5, 2, 5], (2, 5), np.array([5, 2], dtype=np.int64), range(2, 6, 3), {2, 5},
    (r for r in [5, 2]),
])
def test_removerows_closes_up(path, w, rows):
    w.removerows(rows)
    assert w.nrows() == 8
    for t in (w, readonly(w), tables.table(path)):
        assert t.nrows() == 8
        assert t.getcol("TIME").tolist() == KEPT
        assert t.getcol("DATA").tolist() == DATA[KEPT].tolist()


def test_removerows_across_data_managers(tmp_path):
    path = str(tmp_path / "m")
    desc = tables.maketabdesc([
        tables.makescacoldesc("T", 0.0, datamanagertype="IncrementalStMan"),
        tables.makearrcoldesc("D", 0.0, shape=[3], datamanagertype="TiledShapeStMan"),
        tables.makescacoldesc("S", ""),
    ])
    t = tables.table(path, desc, 5)
    t.putcol("T", np.arange(5.0))
    t.putcol("D", np.arange(15.0).reshape(5, 3))
    t.putcol("S", ["a", "b", "c", "d", "e"])
    t.flush()
    t.removerows([0, 3])
    r = readonly(t)
    assert r.getcol("T").tolist() == [1, 2, 4]
    assert r.getcol("D").tolist() == [[3, 4, 5], [6, 7, 8], [12, 13, 14]]
    assert r.getcol("S") == ["b", "c", "e"]


def test_removerows_keeps_written_and_added_rows(w):
    w.putcol("TIME", np.array([20.0, 30.0]), startrow=2, nrow=2)  # rows 2 and 3, unflushed
    w.addrows(2)
    w.putcell("TIME", 10, 99.0)
    w.removerows([2, 0])
    expected = [1.0, 30.0, 4, 5, 6, 7, 8, 9, 99.0, 0.0]
    assert w.getcol("TIME").tolist() == expected
    assert readonly(w).getcol("TIME").tolist() == expected
    assert readonly(w).getcol("DATA").tolist() == (
        DATA[[1, 3, 4, 5, 6, 7, 8, 9]].tolist() + [np.zeros((2, 3)).tolist()] * 2)


def test_removing_every_row_keeps_the_columns(w):
    w.removerows(range(NROW))
    r = readonly(w)
    assert (r.nrows(), r.colnames()) == (0, ["TIME", "DATA"])


@pytest.mark.parametrize("rows", [5, 2.0, [-1], "25", [1.5], [2**64], None])
def test_removerows_refuses_what_is_not_row_numbers(w, rows):
    with pytest.raises(TypeError, match=r"^rownrs must be a sequence of integers$"):
        w.removerows(rows)
    assert w.getcol("TIME").tolist() == TIME.tolist()


def test_removerows_out_of_range_removes_nothing(w):
    with pytest.raises(ValueError, match=r"^row 10 is out of range \(table has 10 rows\)$"):
        w.removerows([1, 10, 11])
    assert readonly(w).getcol("TIME").tolist() == TIME.tolist()


def test_removerows_empty_list_leaves_the_store_alone(w):
    dat = os.path.join(w.name(), "table.dat")
    before = os.stat(dat).st_mtime_ns
    assert w.removerows([]) is None
    w.flush()  # a clean store writes nothing
    assert os.stat(dat).st_mtime_ns == before
    assert w.nrows() == NROW


def test_addrows_appends_defaults_seen_by_every_writable_handle(path, w):
    other = tables.table(path)
    assert w.addrows(3) is None
    assert other.nrows() == 13
    assert other.getcol("TIME").tolist() == TIME.tolist() + [0.0] * 3
    r = readonly(w)
    assert r.nrows() == 13
    assert r.getcol("DATA")[NROW:].tolist() == np.zeros((3, 2, 3)).tolist()


def test_addrows_zero(w):
    w.addrows(0)
    assert readonly(w).nrows() == NROW


def test_addrows_then_putcol_grows_the_files_in_place(w):
    data_file = os.path.join(w.name(), "table.f0")
    inode = os.stat(data_file).st_ino
    w.addrows(5)
    w.putcol("TIME", np.arange(10.0, 15.0), startrow=NROW)
    r = readonly(w)
    assert r.getcol("TIME").tolist() == list(range(15))
    assert os.stat(data_file).st_ino == inode


@pytest.mark.parametrize("n, exc, message", [
    (-1, OverflowError, "argument 'n': can't convert negative int to unsigned"),
    ("3", TypeError, "argument 'n': 'str' object cannot be interpreted as an integer"),
    (2**64, OverflowError, "argument 'n': int too big to convert"),
    (2**64 - 1, ValueError, "cannot add 18446744073709551615 rows to a table of 10 rows"),
])
def test_addrows_refusals(w, n, exc, message):
    with pytest.raises(exc) as info:
        w.addrows(n)
    assert str(info.value) == message
    assert w.nrows() == NROW


def test_row_edits_on_a_readonly_handle(path):
    r = tables.table(path, readonly=True)
    with pytest.raises(TypeError, match="^rownrs must be a sequence"):  # converted first
        r.removerows("x")
    for call in (lambda: r.addrows(1), lambda: r.removerows([0])):
        with pytest.raises(ValueError, match="^table is not writable$"):
            call()
    assert tables.table(path, readonly=True).nrows() == NROW


# ---------------------------------------------------------------------------
# copy

def test_copy_reads_back_equal_with_unflushed_changes(path, w, tmp_path):
    w.putcell("TIME", 0, 100.0)  # not flushed: the copy holds what the handle shows
    target = str(tmp_path / "copy")
    assert w.copy(target, valuecopy=True) is None
    c = tables.table(target, readonly=True)
    assert c.colnames() == ["TIME", "DATA"]
    assert c.getcol("TIME").tolist() == [100.0] + TIME.tolist()[1:]
    assert c.getcol("DATA").tolist() == DATA.tolist()
    assert c.getdminfo() == tables.table(path, readonly=True).getdminfo()


def test_copy_errors(path, w, tmp_path):
    with pytest.raises(RuntimeError) as info:
        w.copy(path)
    assert str(info.value) == f"Table {path} already exists"
    with pytest.raises(TypeError, match=r"^argument 'deep': expected bool, got int$"):
        w.copy(str(tmp_path / "c"), deep=1)
    with pytest.raises(TypeError, match=r"^argument '_endian': expected str, got NoneType$"):
        w.copy(str(tmp_path / "c"), _endian=None)
    assert not os.path.exists(tmp_path / "c")


def test_copy_of_a_subtable_handle(tmp_path):
    main = str(tmp_path / "main")
    tables.table(main, tables.maketabdesc([tables.makescacoldesc("A", 0)]), 1).close()
    sub = tables.table(main + "/SUB", tables.maketabdesc([tables.makescacoldesc("B", 0)]), 2)
    sub.putcol("B", np.array([4, 5]))
    sub.close()
    handle = tables.table(main + "::SUB", readonly=True)
    handle.copy(str(tmp_path / "subcopy"))
    assert tables.table(str(tmp_path / "subcopy"), readonly=True).getcol("B").tolist() == [4, 5]


def subtable_tree(tmp_path):
    """main with SPECTRAL_WINDOW inside it and a keyword to OTHER beside it."""
    main = tables.table(str(tmp_path / "a" / "main"),
                        tables.maketabdesc([tables.makescacoldesc("A", 0)]), 1)
    for name in ("main/SPECTRAL_WINDOW", "OTHER"):
        sub = tables.table(str(tmp_path / "a" / name),
                           tables.maketabdesc([tables.makescacoldesc("N", 0)]), 2)
        sub.putcol("N", np.array([3, 4]))
        sub.close()
        main.putkeyword(name.split("/")[-1], sub)
    main.close()
    (tmp_path / "b").mkdir()
    return main


@pytest.mark.parametrize("deep", [False, True])
def test_copy_with_subtables(tmp_path, deep):
    main = subtable_tree(tmp_path)
    main.copy(str(tmp_path / "b" / "main"), deep=deep)
    assert sorted(os.listdir(tmp_path / "b")) == (["OTHER", "main"] if deep else ["main"])
    copied = tables.table(str(tmp_path / "b" / "main" / "SPECTRAL_WINDOW"), readonly=True)
    assert copied.getcol("N").tolist() == [3, 4]
    if deep:
        assert tables.table(str(tmp_path / "b" / "OTHER"), readonly=True).getcol("N").tolist() == [3, 4]


def test_tablecopy_tableexists_tabledelete_on_quorvel_tables(tmp_path):
    subtable_tree(tmp_path)
    src, dst = str(tmp_path / "a" / "main"), str(tmp_path / "b" / "main")
    tables.tablecopy(src, dst, deep=True)
    assert tables.tableexists(dst) and tables.tableexists(str(tmp_path / "b" / "OTHER"))
    tables.tabledelete(dst)
    assert not tables.tableexists(dst) and not os.path.exists(dst)
    assert tables.tableexists(src)
    with pytest.raises(ValueError, match=rf"^Table {tmp_path} does not exist$"):
        tables.tabledelete(str(tmp_path))  # a plain directory tree is never deleted
    assert tables.tableexists(src)
