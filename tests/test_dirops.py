"""Directory-level table operations: tableexists, tabledelete and tablecopy.

The tables here are built byte by byte: a table.dat with no columns and no
data managers, whose keywords may hold subtable references, and a table.lock
holding only a synchronisation record with a row count.
"""
import inspect
import os
import pathlib
import stat
import struct

import numpy as np
import pytest

import quorvel

tables = quorvel.tables

MAGIC = b"\xbe\xbe\xbe\xbe"


# ---------------------------------------------------------------------------
# Hand-built table files

def u32(v):
    return struct.pack(">I", v)


def i32(v):
    return struct.pack(">i", v)


def text(s):
    b = s.encode()
    return u32(len(b)) + b


def aips_object(type_name, version, body, magic=False):
    inner = text(type_name) + u32(version) + body
    framed = u32(4 + len(inner)) + inner
    return MAGIC + framed if magic else framed


def record_desc(fields):
    body = u32(len(fields))
    for name, value in fields:
        if isinstance(value, dict):
            body += text(name) + i32(25) + record_desc(list(value.items())) + text("")
        elif isinstance(value, int):
            body += text(name) + i32(5) + text("")
        else:  # a subtable reference
            body += text(name) + i32(12) + text("") + text("")
    return aips_object("RecordDesc", 2, body)


def record_values(fields):
    out = b""
    for _, value in fields:
        if isinstance(value, dict):
            sub = list(value.items())
            out += record_values(sub) if sub else table_record(sub)
        elif isinstance(value, int):
            out += i32(value)
        else:
            out += text(value)
    return out


def table_record(fields):
    """A keyword record: str values are subtable references, ints Int
    values, dicts sub-records."""
    return aips_object("TableRecord", 1, record_desc(fields) + i32(0) + record_values(fields))


def table_dat(nrow, version=2, keywords=(), private=()):
    count = u32(nrow) if version == 2 else struct.pack(">Q", nrow)
    desc = aips_object("TableDesc", 2, text("t") + text("") + text("")
                       + table_record(list(keywords)) + table_record(list(private)) + u32(0))
    column_set = i32(-2) + u32(nrow & 0xFFFFFFFF) + u32(0) + u32(0)
    return aips_object("Table", version, count + u32(1) + text("PlainTable") + desc + column_set,
                       magic=True)


def sync_lock(nrow, version=1):
    """A table.lock whose only content is a synchronisation record."""
    count = u32(nrow) if version == 1 else struct.pack(">Q", nrow)
    return bytes(8) + u32(4) + b"sync" + u32(version) + count + bytes(16)


def make_table(path, nrow=3, version=2, lock_nrow=None, lock_version=1, keywords=(),
               private=()):
    path = pathlib.Path(path)
    path.mkdir(parents=True)
    (path / "table.dat").write_bytes(table_dat(nrow, version, keywords, private))
    if lock_nrow is not None:
        (path / "table.lock").write_bytes(sync_lock(lock_nrow, lock_version))
    return path


def root_row_count(path):
    """The row count in the root object of a table.dat."""
    data = (pathlib.Path(path) / "table.dat").read_bytes()
    version = struct.unpack_from(">I", data, 17)[0]
    return struct.unpack_from(">I" if version == 2 else ">Q", data, 21)[0]


def tree(path):
    """Every entry below `path`, relative, as sorted text."""
    path = pathlib.Path(path)
    return sorted(str(p.relative_to(path)) for p in path.rglob("*"))


# ---------------------------------------------------------------------------
# Registration

def test_functions_follow_the_builders_in_the_tables_module():
    names = tables.__all__
    at = names.index("makedminfo")
    assert names[at + 1:at + 4] == ["tableexists", "tabledelete", "tablecopy"]


@pytest.mark.parametrize("fn, signature", [
    ("tableexists", "(name)"),
    ("tabledelete", "(tablename, checksubtables=False, ack=True)"),
    ("tablecopy", '(tablename, newtablename, deep=False, valuecopy=False, dminfo=None, '
                  '_endian="aipsrc", _memorytable=False, _copynorows=False)'),
])
def test_text_signatures(fn, signature):
    f = getattr(tables, fn)
    assert f.__text_signature__ == signature
    assert str(inspect.signature(f)) == signature.replace('"', "'")
    assert f.__doc__.strip()


# ---------------------------------------------------------------------------
# tableexists

def test_tableexists_true_for_a_table_and_a_link_to_one(tmp_path):
    t = make_table(tmp_path / "t")
    (tmp_path / "link").symlink_to(t)
    assert tables.tableexists(str(t)) is True
    assert tables.tableexists(t) is True  # os.PathLike
    assert tables.tableexists(str(tmp_path / "link")) is True


def test_tableexists_false_cases(tmp_path):
    (tmp_path / "file").write_bytes(b"x")
    (tmp_path / "plain").mkdir()
    (tmp_path / "dat_is_dir" / "table.dat").mkdir(parents=True)
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    for name in ["file", "plain", "dat_is_dir", "dangling", "missing"]:
        assert tables.tableexists(str(tmp_path / name)) is False, name


def test_tableexists_path_argument_kind():
    with pytest.raises(TypeError, match=r"^expected a str or os\.PathLike$"):
        tables.tableexists(3)


# ---------------------------------------------------------------------------
# tabledelete

def test_tabledelete_removes_the_table_but_not_what_its_links_point_at(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep").write_bytes(b"keep")
    t = make_table(tmp_path / "t", lock_nrow=3)
    (t / "sub").mkdir()
    (t / "sub" / "data").write_bytes(b"1")
    (t / "sub" / "to_outside").symlink_to(outside)
    (t / "to_file").symlink_to(outside / "keep")
    assert tables.tabledelete(str(t)) is None
    assert not os.path.lexists(t)
    assert (outside / "keep").read_bytes() == b"keep"


@pytest.mark.parametrize("suffix", ["", "/", "//"])
def test_tabledelete_of_a_link_to_a_table_removes_only_the_link(tmp_path, suffix):
    t = make_table(tmp_path / "t")
    link = tmp_path / "link"
    link.symlink_to(t)
    tables.tabledelete(str(link) + suffix)
    assert not os.path.lexists(link)
    assert tree(t) == ["table.dat"]


def test_tabledelete_by_a_dot_name(tmp_path, monkeypatch):
    make_table(tmp_path / "t" / "sub")
    monkeypatch.chdir(tmp_path / "t" / "sub")
    tables.tabledelete(".")
    assert tree(tmp_path) == ["t"]


@pytest.mark.parametrize("name", ["missing", "dangling", "plain"])
def test_tabledelete_refuses_what_is_not_a_table(tmp_path, name):
    (tmp_path / "dangling").symlink_to(tmp_path / "nowhere")
    (tmp_path / "plain").mkdir()
    (tmp_path / "plain" / "precious").write_bytes(b"p")
    before = tree(tmp_path)
    path = str(tmp_path / name)
    with pytest.raises(ValueError, match=rf"^Table {path} does not exist$"):
        tables.tabledelete(path)
    assert tree(tmp_path) == before


def test_tabledelete_of_a_regular_file(tmp_path):
    f = tmp_path / "file"
    f.write_bytes(b"x")
    with pytest.raises(RuntimeError, match=rf"^cannot delete {f}: Not a directory$"):
        tables.tabledelete(str(f))
    assert f.exists()


@pytest.mark.parametrize("kw", [{"checksubtables": 1}, {"ack": "yes"}])
def test_tabledelete_flags_must_be_bool_and_are_checked_first(kw):
    name = next(iter(kw))
    kind = type(kw[name]).__name__
    with pytest.raises(TypeError, match=rf"^argument '{name}': expected bool, got {kind}$"):
        tables.tabledelete(3, **kw)


# ---------------------------------------------------------------------------
# tablecopy

def test_tablecopy_copies_the_tree_without_locks_hidden_entries_or_links(tmp_path):
    src = make_table(tmp_path / "src", nrow=3, lock_nrow=5)
    (src / "table.f0").write_bytes(bytes(range(256)) * 100)
    os.chmod(src / "table.f0", 0o640)
    (src / ".hidden").write_bytes(b"h")
    (src / "x.lock").write_bytes(b"l")
    (src / ".lock").write_bytes(b"l")  # hidden, and shorter than 5 bytes before ".lock"
    (src / "lock").write_bytes(b"kept")
    (src / "link").symlink_to(src / "table.f0")
    (src / "dirlink").symlink_to(tmp_path)
    make_table(src / "SUB", nrow=1, lock_nrow=7)
    (src / "SUB" / "data").write_bytes(b"d")
    dst = tmp_path / "dst"
    assert tables.tablecopy(str(src), str(dst)) is None
    assert tree(dst) == ["SUB", "SUB/data", "SUB/table.dat", "lock", "table.dat", "table.f0"]
    assert (dst / "table.f0").read_bytes() == (src / "table.f0").read_bytes()
    assert stat.S_IMODE(os.stat(dst / "table.f0").st_mode) == 0o640
    # The copy reports the counts its source reports, though table.lock stayed behind.
    assert root_row_count(dst) == 5
    assert root_row_count(dst / "SUB") == 7
    # Nothing else in table.dat changed, and the source is untouched.
    old, new = (src / "table.dat").read_bytes(), (dst / "table.dat").read_bytes()
    assert len(old) == len(new) and old[:21] == new[:21] and old[25:] == new[25:]
    assert root_row_count(src) == 3


@pytest.mark.parametrize("version, lock_version, lock_nrow, expected", [
    (2, 1, 9, 9),
    (3, 1, 9, 9),
    (3, 2, 2**32 + 5, 2**32 + 5),
    (2, 2, 2**32 + 5, 5),  # a version-2 file gets the low 32 bits
])
def test_tablecopy_row_count_field_widths(tmp_path, version, lock_version, lock_nrow, expected):
    src = make_table(tmp_path / "src", nrow=1, version=version, lock_nrow=lock_nrow,
                     lock_version=lock_version)
    tables.tablecopy(src, tmp_path / "dst")
    assert root_row_count(tmp_path / "dst") == expected


def test_tablecopy_keeps_a_table_dat_that_does_not_open(tmp_path):
    src = make_table(tmp_path / "src", lock_nrow=8)
    bad = (src / "table.dat").read_bytes()[:40]
    (src / "table.dat").write_bytes(bad)
    tables.tablecopy(str(src), str(tmp_path / "dst"))
    assert (tmp_path / "dst" / "table.dat").read_bytes() == bad


@pytest.mark.parametrize("make", ["empty_dir", "file", "dangling", "table"])
def test_tablecopy_onto_anything_existing_creates_nothing(tmp_path, make):
    src = make_table(tmp_path / "src")
    target = tmp_path / "target"
    if make == "empty_dir":
        target.mkdir()
    elif make == "file":
        target.write_bytes(b"x")
    elif make == "dangling":
        target.symlink_to(tmp_path / "nowhere")
    else:
        make_table(target)
    before = tree(tmp_path)
    with pytest.raises(RuntimeError, match=rf"^Table {target} already exists$"):
        tables.tablecopy(str(src), str(target))
    assert tree(tmp_path) == before
    assert not (tmp_path / "nowhere").exists()


@pytest.mark.parametrize("source", ["missing", "plain", "file"])
def test_tablecopy_source_must_be_a_table(tmp_path, source):
    (tmp_path / "plain").mkdir()
    (tmp_path / "file").write_bytes(b"x")
    path = str(tmp_path / source)
    with pytest.raises(ValueError, match=rf"^Table {path} does not exist$"):
        tables.tablecopy(path, str(tmp_path / "dst"))
    assert not (tmp_path / "dst").exists()


@pytest.mark.parametrize("target", ["src/inner", "src/a/b", "src", "via_link/inner"])
def test_tablecopy_into_itself_is_refused(tmp_path, target):
    src = make_table(tmp_path / "src")
    (tmp_path / "via_link").symlink_to(src)
    before = tree(tmp_path)
    dst = str(tmp_path / target)
    if target == "src":
        with pytest.raises(RuntimeError, match="already exists"):
            tables.tablecopy(str(src), dst)
    else:
        with pytest.raises(ValueError, match=rf"^cannot copy {src} into {dst}: the target lies "
                                             rf"inside the source$"):
            tables.tablecopy(str(src), dst)
    assert tree(tmp_path) == before


@pytest.mark.parametrize("name, shown", [
    ("dst", "dst"),
    ('d\t"q\\\x1b\u00e9', 'd\\t\\"q\\\\\\u{1b}\u00e9'),  # quoted form
])
def test_tablecopy_cannot_create_target(tmp_path, name, shown):
    src = make_table(tmp_path / "src")
    (tmp_path / "file").write_bytes(b"x")
    dst = tmp_path / "file" / name
    expected = f'cannot create "{tmp_path}/file/{shown}": Not a directory'
    with pytest.raises(RuntimeError) as info:
        tables.tablecopy(str(src), str(dst))
    assert str(info.value) == expected


@pytest.mark.parametrize("kw, message", [
    ({"deep": 1}, "argument 'deep': expected bool, got int"),
    ({"valuecopy": 1}, "argument 'valuecopy': expected bool, got int"),
    ({"_endian": 1}, "argument '_endian': expected str, got int"),
    ({"_memorytable": None}, "argument '_memorytable': expected bool, got NoneType"),
    ({"_copynorows": 0}, "argument '_copynorows': expected bool, got int"),
    ({"newtablename": 5}, "expected a str or os.PathLike"),
])
def test_tablecopy_argument_kinds(tmp_path, kw, message):
    src = make_table(tmp_path / "src")
    args = {"newtablename": str(tmp_path / "dst"), **kw}
    with pytest.raises(TypeError, match=f"^{message}$"):
        tables.tablecopy(str(src), **args)
    assert not (tmp_path / "dst").exists()


def test_tablecopy_ignores_the_unused_options_and_refuses_a_dminfo(tmp_path):
    src = make_table(tmp_path / "src")
    with pytest.raises(ValueError, match="dminfo cannot be applied"):
        tables.tablecopy(src, tmp_path / "dst", False, True, object(), "big", True, True)
    assert not (tmp_path / "dst").exists()
    tables.tablecopy(src, tmp_path / "dst", False, True, None, "big", True, True)
    assert tables.tableexists(str(tmp_path / "dst"))


# ---------------------------------------------------------------------------
# Deep copies

def test_deep_copy_follows_references_transitively(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    make_table(a / "third", nrow=2, lock_nrow=4)
    make_table(a / "other", nrow=1, keywords=[("NEXT", "./third")])
    make_table(a / "x" / "inner", nrow=1)
    make_table(a / "main", keywords=[("N", 7), ("OTHER", "./other"), ("ABS", str(a / "other"))],
               private=[("R", {"deeper": "./x/inner", "empty": {}})])
    make_table(a / "unreferenced")
    b.mkdir()
    tables.tablecopy(str(a / "main"), str(b / "main2"), deep=True)
    assert sorted(os.listdir(b)) == ["main2", "other", "third", "x"]
    assert tree(b / "x") == ["inner", "inner/table.dat"]
    assert root_row_count(b / "third") == 4


def test_shallow_copy_and_same_directory_deep_copy_copy_only_the_table(tmp_path):
    make_table(tmp_path / "other")
    make_table(tmp_path / "main", keywords=[("OTHER", "./other")])
    tables.tablecopy(str(tmp_path / "main"), str(tmp_path / "deep"), deep=True)
    (tmp_path / "b").mkdir()
    tables.tablecopy(str(tmp_path / "main"), str(tmp_path / "b" / "shallow"))
    assert sorted(os.listdir(tmp_path)) == ["b", "deep", "main", "other"]
    assert os.listdir(tmp_path / "b") == ["shallow"]


def test_deep_copy_skips_references_into_copied_trees_and_non_tables(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    (a / "plain").mkdir(parents=True)
    make_table(a / "main" / "SUB")
    (a / "main" / "table.dat").write_bytes(
        table_dat(1, keywords=[("IN", "main/SUB"), ("P", "./plain"), ("GONE", "./gone")]))
    b.mkdir()
    tables.tablecopy(str(a / "main"), str(b / "copy"), deep=True)
    assert os.listdir(b) == ["copy"]


@pytest.mark.parametrize("ref", ["../elsewhere", "./x/../../elsewhere", ".", "./"])
def test_deep_copy_refuses_references_out_of_the_parent(tmp_path, ref):
    a, b = tmp_path / "a", tmp_path / "c" / "b"  # so that ".." maps elsewhere
    make_table(tmp_path / "elsewhere")
    make_table(a / "main", keywords=[("OUT", ref)])
    (a / "table.dat").write_bytes(table_dat(1))  # so that "." names a table
    (a / "x").mkdir()
    b.mkdir(parents=True)
    with pytest.raises(RuntimeError,
                       match=rf"^cannot copy {a / 'main'}: subtable reference {ref} leads "
                             rf"outside {a}$"):
        tables.tablecopy(str(a / "main"), str(b / "copy"), deep=True)
    assert os.listdir(b) == []


def test_deep_copy_refuses_an_existing_subtable_target(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    make_table(a / "other")
    make_table(a / "main", keywords=[("OTHER", "./other")])
    (b / "other").mkdir(parents=True)
    with pytest.raises(RuntimeError, match=rf"^Table {b / 'other'} already exists$"):
        tables.tablecopy(str(a / "main"), str(b / "copy"), deep=True)
    assert os.listdir(b) == ["other"]


def test_deep_copy_refuses_a_subtable_target_inside_its_source(tmp_path):
    # main's copy goes into a/x, and main references a/x itself: copying a/x
    # to a/x/x would copy it into itself.
    a = tmp_path / "a"
    make_table(a / "x")
    make_table(a / "main", keywords=[("X", "./x")])
    with pytest.raises(ValueError, match="the target lies inside the source"):
        tables.tablecopy(str(a / "main"), str(a / "x" / "copy"), deep=True)
    assert tree(a / "x") == ["table.dat"]


# ---------------------------------------------------------------------------
# Tables made by quorvel itself

def test_copy_of_a_created_table_opens_with_the_count_its_source_reports(tmp_path):
    src, dst = tmp_path / "src", tmp_path / "dst"
    desc = tables.maketabdesc([tables.makescacoldesc("TIME", 0.0),
                               tables.makearrcoldesc("DATA", 0j, shape=[2, 3])])
    t = tables.table(str(src), desc, 4)
    t.putcell("TIME", 0, 1.0)  # a flush under the table's lock writes its count into table.lock
    t.close()
    # Leave the source's table.dat behind its table.lock, as an appending
    # writer may: the source reports the count of table.lock.
    data = bytearray((src / "table.dat").read_bytes())
    struct.pack_into(">I", data, 21, 1)
    (src / "table.dat").write_bytes(data)
    assert tables.table(str(src), readonly=True).nrows() == 4
    tables.tablecopy(str(src), str(dst))
    # Neither the lock file nor the flush journal travels.
    assert "table.lock" not in os.listdir(dst)
    assert "table.journal" not in os.listdir(dst)
    assert root_row_count(dst) == 4
    copy = tables.table(str(dst), readonly=True)
    assert copy.nrows() == 4
    assert copy.getdminfo() == tables.table(str(src), readonly=True).getdminfo()
    for name in os.listdir(src):
        if name not in ("table.dat", "table.lock", "table.journal"):
            assert (dst / name).read_bytes() == (src / name).read_bytes(), name


def test_deep_copy_of_tables_made_by_quorvel_reads_back_equal(tmp_path):
    a, b = tmp_path / "a", tmp_path / "b"
    a.mkdir()
    b.mkdir()
    desc = tables.maketabdesc([tables.makescacoldesc("TIME", 0.0),
                               tables.makearrcoldesc("DATA", 0j, shape=[2, 3])])
    data = np.arange(18).reshape(3, 2, 3) * (1 + 2j)
    other = tables.table(str(a / "other"), desc, 2)
    other.putcol("TIME", np.array([5.0, 6.0]))
    other.flush()
    main = tables.table(str(a / "main"), desc, 3)
    main.putcol("TIME", np.arange(3.0))
    main.putcol("DATA", data)
    main.putkeyword("OTHER", other)  # stored as "./other", beside main
    main.flush()
    tables.tablecopy(a / "main", b / "main2", deep=True)
    assert sorted(os.listdir(b)) == ["main2", "other"]
    copy = tables.table(str(b / "main2"), readonly=True)
    assert np.array_equal(copy.getcol("TIME"), [0.0, 1.0, 2.0])
    assert np.array_equal(copy.getcol("DATA"), data)
    assert copy.getkeyword("OTHER") == f"Table: {b / 'other'}"
    assert np.array_equal(tables.table(str(b / "other"), readonly=True).getcol("TIME"), [5.0, 6.0])



# ---------------------------------------------------------------------------
# A copy holds what the handles of this process show, unflushed changes too

def edit_cells(t):
    t.putcol("x", np.array([7.0, 8.0, -0.0]))
    t.putcell("s", 1, "changed")


def edit_rows(t):
    t.addrows(2)
    t.putcol("x", np.array([1.5, 2.5]), 3, 2)


def edit_columns(t):
    t.addcols(tables.makescacoldesc("n", 0, valuetype="int64"))
    t.putcol("n", np.array([2**40, -1, 3], np.int64))
    t.removecols("s")


def edit_keywords(t):
    t.putkeyword("KW", 1.25)
    t.putcolkeyword("x", "UNIT", "Jy")


def snapshot(t):
    """What a handle shows: columns with their cells, and keywords."""
    cols = {c: t.getcol(c) for c in t.colnames()}
    return ({c: v.tolist() if hasattr(v, "tolist") else v for c, v in cols.items()},
            t.getkeywords(), {c: t.getcolkeywords(c) for c in t.colnames()})


def small_table(path):
    t = tables.table(str(path), tables.maketabdesc([tables.makescacoldesc("x", 0.0),
                                                    tables.makescacoldesc("s", "")]), nrow=3)
    t.putcol("s", ["a", "b", "c"])
    t.flush()
    return t


@pytest.mark.parametrize("edit", [edit_cells, edit_rows, edit_columns, edit_keywords])
@pytest.mark.parametrize("way", ["method", "tablecopy", "tablecopy_deep", "tablecopy_by_link"])
def test_copy_holds_the_unflushed_changes_of_this_process(tmp_path, edit, way):
    t = small_table(tmp_path / "src")
    edit(t)
    shown = snapshot(t)
    target = tmp_path / "copy"
    if way == "method":
        t.copy(str(target))
    elif way == "tablecopy_by_link":
        os.symlink(tmp_path / "src", tmp_path / "link")
        tables.tablecopy(str(tmp_path / "link"), target)
    else:
        tables.tablecopy(str(tmp_path / "src"), target, deep=way == "tablecopy_deep")
    t.close()
    c = tables.table(str(target), readonly=True)
    assert snapshot(c) == shown
    # The source itself was flushed, not changed otherwise.
    assert snapshot(tables.table(str(tmp_path / "src"), readonly=True)) == shown


def test_deep_copy_holds_a_subtables_unflushed_changes(tmp_path):
    main = small_table(tmp_path / "a" / "main")
    sub = small_table(tmp_path / "a" / "other")
    main.putkeyword("OTHER", sub)  # a reference not yet on disk either
    sub.putcell("x", 2, 42.0)
    (tmp_path / "b").mkdir()
    tables.tablecopy(str(tmp_path / "a" / "main"), str(tmp_path / "b" / "main"), deep=True)
    copied = tables.table(str(tmp_path / "b" / "other"), readonly=True)
    assert copied.getcol("x").tolist() == [0.0, 0.0, 42.0]


COPY_CHILD = r"""
import resource, signal, sys
import numpy as np
from quorvel import tables
src, dst = sys.argv[1], sys.argv[2]
t = tables.table(src, tables.maketabdesc([tables.makescacoldesc("x", 0.0)]), nrow=4)
t.putcol("x", np.arange(4.0))
t.flush()
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))
t.addrows(1 << 18)  # 2 MiB of cells more than the files may grow by
try:
    tables.tablecopy(src, dst)
except RuntimeError as e:
    print("refused:", e)
"""


def test_copy_whose_flush_fails_is_refused_and_makes_nothing(tmp_path):
    import subprocess
    import sys
    src, dst = tmp_path / "src", tmp_path / "dst"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", COPY_CHILD, str(src), str(dst)], capture_output=True, text=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(f"refused: cannot copy {src}: the changes not yet written to {src} could not "
                                  "be flushed first: "), done.stdout
    assert not dst.exists()
    assert tables.table(str(src), readonly=True).getcol("x").tolist() == [0.0, 1.0, 2.0, 3.0]
