"""Tables whose names take up to the whole of a directory entry's 255 bytes:
every name the module makes beside such a table (a file replaced through a
sibling, a directory moved aside before its removal, an image built aside)
fits the limit, so the table can be created, written, copied, replaced,
deleted and dropped like any other."""
import os

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
images = quorvel.images

# (name, its length in bytes): plain text at and below the limit, and one
# whose cut would fall inside a two-byte character.
NAMES = [
    ("a" * 200, 200),
    ("b" * 235, 235),
    ("c" * 255, 255),
    ("\u00e9" * 127 + "d", 255),
]


def desc():
    return tables.maketabdesc([tables.makescacoldesc("A", 0),
                               tables.makearrcoldesc("D", 0.0, shape=[3])])


def entries(directory):
    return sorted(os.listdir(directory))


@pytest.mark.parametrize("name, length", NAMES)
def test_long_named_table_lives_its_whole_life(tmp_path, name, length):
    assert len(name.encode()) == length
    first, second = tmp_path / "1", tmp_path / "2"
    first.mkdir()
    second.mkdir()
    path = first / name
    t = tables.table(str(path), desc(), nrow=3)
    t.putcol("A", np.arange(3, dtype=np.int32))
    t.flush()
    t.addrows(2)                      # a growth, then a change of every cell
    t.putcol("D", np.ones((5, 3)))
    t.flush()
    t.addcols(tables.maketabdesc([tables.makescacoldesc("S", "x")]))
    t.flush()
    del t
    assert list(tables.table(str(path), readonly=True).getcol("A")) == [0, 1, 2, 0, 0]
    tables.tablecopy(str(path), str(second / name))
    copy = tables.table(str(second / name), readonly=True)
    np.testing.assert_array_equal(copy.getcol("D"), np.ones((5, 3)))
    del copy
    # A table made again at the path replaces the old one.
    tables.table(str(path), desc(), nrow=1).close()
    assert tables.table(str(path), readonly=True).nrows() == 1
    tables.tabledelete(str(path))
    assert entries(first) == []
    quorvel.tables.taql(f"DROPTABLE '{second / name}'")
    assert entries(second) == []


@pytest.mark.parametrize("name, length", NAMES)
def test_long_named_image_is_written_and_replaced(tmp_path, name, length):
    path = tmp_path / name
    images.image(str(path), shape=[2, 3]).putdata(np.full((2, 3), 7.0))
    images.image(str(path), shape=[2, 3], overwrite=True).putdata(np.full((2, 3), 8.0))
    np.testing.assert_array_equal(images.image(str(path)).getdata(), np.full((2, 3), 8.0))
    assert entries(tmp_path) == [name]
