"""Table handles: the factory, names, creation and row counts, the shared
writable store of a directory."""
import inspect
import os
import pathlib
import shutil

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
table = tables.table


def desc():
    return tables.maketabdesc([tables.makescacoldesc("A", 0),
                               tables.makescacoldesc("B", "text")])


@pytest.fixture
def made(tmp_path):
    """A table of 10 rows, created and closed."""
    path = tmp_path / "t.tab"
    table(str(path), desc(), nrow=10).flush()
    return path


# ---------------------------------------------------------------------------
# Registration

def test_factory_replaces_the_class():
    assert tables.__all__[:2] == ["table", "table"]
    assert callable(table) and not isinstance(table, type)
    assert table.__module__ == "quorvel.tables"
    assert str(inspect.signature(table)) == (
        "(name, tabledesc=None, nrow=0, _dminfo=None, readonly=False, _ack=True, "
        "lockoptions=None, *_args, **_kwargs)")


def test_class_of_a_handle(made):
    t = table(str(made), readonly=True)
    cls = type(t)
    assert (cls.__name__, repr(cls)) == ("table", "<class 'table'>")
    assert cls.nrows.__text_signature__ == "($self)"
    assert str(inspect.signature(cls.lock)) == "(self, /, write=True, nattempts=0)"
    with pytest.raises(TypeError, match=r"^cannot create 'table' instances$"):
        cls()


# ---------------------------------------------------------------------------
# Creation and counts

@pytest.mark.parametrize("nrow, expected", [(10, 10), (1, 1), (0, 0), (-3, 0)])
def test_created_rows(tmp_path, nrow, expected):
    path = tmp_path / "t.tab"
    t = table(str(path), desc(), nrow=nrow)
    assert t.nrows() == expected == len(t)
    assert t.iswritable()
    again = table(str(path), readonly=True)
    assert again.nrows() == expected == len(again)
    assert not again.iswritable()


def test_nrow_ignored_when_opening(made):
    assert table(str(made), nrow=99).nrows() == 10
    assert table(str(made), None, 99, readonly=True).nrows() == 10


def test_readonly_creation_gives_a_store_backed_handle(tmp_path):
    path = tmp_path / "t.tab"
    t = table(str(path), desc(), nrow=4, readonly=True)
    assert not t.iswritable()
    t.lock()  # a store-backed handle: the writer's lock, flag shared with writers
    assert t.haslock(write=True)
    assert table(str(path)).haslock()
    t.unlock()
    assert table(str(path), readonly=True).nrows() == 4


def test_table_without_columns(tmp_path):
    path = tmp_path / "empty.tab"
    t = table(str(path), {}, nrow=5)
    assert t.nrows() == 0 == len(t)


def test_created_keywords_keep_their_values(tmp_path):
    # Floats JSON text cannot carry, and an array, in table and column keywords.
    keywords = {"nan": float("nan"), "big": 1e21, "inf": float("-inf"),
                "arr": np.array([1.0, 2.5])}
    tabledesc = tables.maketabdesc([tables.makescacoldesc("A", 0, keywords=keywords)])
    tabledesc["_keywords_"] = keywords
    path = str(tmp_path / "t.tab")
    t = table(path, tabledesc, nrow=1)
    for handle in (t, table(path, readonly=True)):
        for got in (handle.getkeywords(), handle.getcolkeywords("A")):
            assert list(got) == ["nan", "big", "inf", "arr"]
            assert np.isnan(got["nan"]) and got["big"] == 1e21 and got["inf"] == float("-inf")
            assert isinstance(got["arr"], np.ndarray) and got["arr"].dtype == np.float64
            assert got["arr"].tolist() == [1.0, 2.5]


# ---------------------------------------------------------------------------
# Names

def test_names_are_absolute_and_normalised(made, monkeypatch):
    monkeypatch.chdir(made.parent)
    t = table("Table: t.tab", readonly=True)
    assert t.name() == str(made)
    assert table("./x/../t.tab", readonly=True).name() == str(made)
    assert table(pathlib.Path("t.tab"), readonly=True).name() == str(made)


def test_prefix_removed_once(made):
    with pytest.raises(RuntimeError):
        table("Table: Table: " + str(made), readonly=True)


def test_subtable_names(tmp_path):
    ms = tmp_path / "x.ms"
    table(str(ms), desc(), nrow=2).flush()
    table(str(ms / "ANTENNA"), desc(), nrow=3).flush()
    sub = table(str(ms) + "::ANTENNA", readonly=True)
    assert sub.name() == str(ms) + "::ANTENNA"
    assert sub.nrows() == 3
    dotted = table(str(ms) + "/./ANTENNA")
    plain = table(str(ms) + "/ANTENNA")
    assert dotted.name() == plain.name() == str(ms / "ANTENNA")
    dotted.lock()
    assert plain.haslock()  # one shared store
    dotted.unlock()


# ---------------------------------------------------------------------------
# Argument handling

@pytest.mark.parametrize(
    "call, kind, message",
    [
        (lambda p: table(123), TypeError, "expected a str or os.PathLike"),
        (lambda p: table(b"x"), TypeError, "expected a str or os.PathLike"),
        (lambda p: table(str(p), [1]), TypeError, "tabledesc must be a dict"),
        (lambda p: table(str(p), {1: {}}), TypeError, "keyword names must be strings: 1 is an int"),
        (lambda p: table(str(p), {"X": {"valueType": "nonsense"}}), RuntimeError,
         "column X: bad valueType nonsense"),
        (lambda p: table(str(p), {}, _ack=1), TypeError, "argument '_ack': expected bool, got int"),
        (lambda p: table(str(p), {}, readonly="yes"), TypeError,
         "argument 'readonly': expected bool, got str"),
        (lambda p: table(str(p), {}, nrow=1.5), TypeError,
         "argument 'nrow': 'float' object cannot be interpreted as an integer"),
        (lambda p: table(), TypeError, "table() missing required argument 'name' (pos 1)"),
        (lambda p: table(str(p), name=str(p)), TypeError,
         "argument for table() given by name ('name') and position (1)"),
    ],
)
def test_argument_errors_create_nothing(tmp_path, call, kind, message):
    path = tmp_path / "never"
    with pytest.raises(kind) as info:
        call(path)
    assert type(info.value) is kind
    assert str(info.value) == message
    assert not path.exists()


def test_extra_arguments_are_ignored(made):
    t = table(str(made), None, 0, {"anything": 1}, True, np.True_, None, "extra", 7,
              other=1, more="x")
    assert t.nrows() == 10 and not t.iswritable()


def test_missing_table(tmp_path):
    with pytest.raises(RuntimeError):
        table(str(tmp_path / "none"), readonly=True)
    with pytest.raises(RuntimeError):
        table(str(tmp_path / "none"))


# ---------------------------------------------------------------------------
# The shared store

def test_writable_handles_share_one_store(made):
    first = table(str(made))
    second = table(os.fspath(made))
    first.lock(write=True)
    assert second.haslock(write=True)
    second.unlock()
    assert not first.haslock()


def test_store_survives_its_handles(made):
    t = table(str(made))
    t.lock()
    del t
    assert table(str(made)).haslock()  # the same store, kept by the registry
    table(str(made)).unlock()


def test_replaced_directory_gets_a_new_store(made, tmp_path):
    held = table(str(made))
    held.lock()
    copy = tmp_path / "copy.tab"
    shutil.copytree(made, copy)
    made.rename(tmp_path / "old.tab")
    copy.rename(made)  # same path, another directory
    fresh = table(str(made))
    assert not fresh.haslock()
    assert held.haslock()  # the old store stays with the handles that hold it
    held.unlock()
