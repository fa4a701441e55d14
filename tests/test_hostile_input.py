"""Hostile input outside TaQL: text and files built to exhaust the stack, the
memory or the time of the code that reads them must give a clear exception or
the right answer, in time in proportion to their size (issue 39)."""
import os
import re
import shutil
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

from quorvel import images
from quorvel import measures as qm
from quorvel import quanta as qa
from quorvel import tables as T

DEEP = 10000  # far past any stack a recursive descent could use per level


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


class bounded:
    """Fails the test when the block takes longer than `seconds`."""

    def __init__(self, seconds):
        self.seconds = seconds

    def __enter__(self):
        self.start = time.monotonic()
        return self

    def __exit__(self, *exc):
        self.elapsed = time.monotonic() - self.start
        assert self.elapsed < self.seconds, f"took {self.elapsed:.2f} s"
        return False


# ---------------------------------------------------------------------------
# Unit texts: the parser keeps open parentheses on a stack of its own

OPEN = "(" * DEEP + "km"
UNIT_ENTRY_POINTS = {
    "quantity(value, unit)": lambda u: qa.quantity(1.0, u),
    "quantity(text)": lambda u: qa.quantity("1 " + u),
    "get_value(unit)": lambda u: qa.quantity(1.0, "m").get_value(u),
    "from_dict": lambda u: qa.from_dict({"value": 1.0, "unit": u}),
    "measure dict unit": lambda u: qm.measures().direction("J2000", {"value": 1.0, "unit": u}, "0deg"),
}


@pytest.mark.parametrize("entry", UNIT_ENTRY_POINTS, ids=list(UNIT_ENTRY_POINTS))
def test_unclosed_deep_parentheses_are_unbalanced(entry):
    with bounded(5), raises(RuntimeError, "unbalanced parentheses in unit"):
        UNIT_ENTRY_POINTS[entry](OPEN)


@pytest.mark.parametrize("depth", [1, 2, DEEP, 100 * DEEP])
def test_closed_deep_parentheses_parse(depth):
    unit = "(" * depth + "km" + ")" * depth
    with bounded(10):
        q = qa.quantity(2.0, unit)
        assert q.get_unit() == unit
        assert q.get_value("m") == 2000.0
        # The exponent after the innermost ")" squares everything inside it.
        squared = qa.quantity(1.0, "(" * depth + "km)2" + ")" * (depth - 1))
        assert squared.get_value("m2") == 1e6


@pytest.mark.parametrize("unit, message", [
    ("(" * DEEP + "m" + ")" * (DEEP - 1), "unbalanced parentheses in unit"),
    ("(" * DEEP + "m" + ")" * (DEEP + 1), 'invalid unit string "{}"'.format(
        "(" * DEEP + "m" + ")" * (DEEP + 1))),
    ("(" * DEEP + "m/", 'expected a unit name, found ""'),
    ("(" * DEEP + ")", 'expected a unit name, found ")"'),
    ("((m)s)", "unbalanced parentheses in unit"),
    ("(m)(s)", 'invalid unit string "(m)(s)"'),
])
def test_deep_parentheses_fail_as_shallow_ones_do(unit, message):
    with bounded(5), raises(RuntimeError, message):
        qa.quantity(1.0, unit)


def test_nested_units_keep_their_meaning():
    # Each parenthesis level applies its exponent to everything inside it.
    q = qa.quantity(1.0, "((m/s)2.kg)-1")
    assert q.canonical() == qa.quantity(1.0, "m-2.kg-1.s2").canonical()
    assert qa.quantity(1.0, "J/(mol.K)").get_value("kg.m2/(s2.mol.K)") == 1.0
    assert qa.quantity(1.0, "((km))2").get_value("m2") == 1e6


# ---------------------------------------------------------------------------
# Records: a Python value nested deeper than any record reader accepts is
# refused when it is converted, before it can reach a file

def nested_dict(levels):
    value = {}
    for _ in range(levels - 1):
        value = {"a": value}
    return value


def nested_list(levels):
    value = []
    for _ in range(levels - 1):
        value = [value]
    return value


@pytest.fixture
def scratch(tmp_path):
    t = T.table(str(tmp_path / "t.tab"), {"c": {"valueType": "record"}}, 1)
    yield t
    t.close()


PUTS = {
    "putkeyword": lambda t, v: t.putkeyword("k", v),
    "putkeywords": lambda t, v: t.putkeywords({"k": v}),
    "putcolkeyword": lambda t, v: t.putcolkeyword("c", "k", v),
    "putcell": lambda t, v: t.putcell("c", 0, v),
}


@pytest.mark.parametrize("put", PUTS, ids=list(PUTS))
@pytest.mark.parametrize("build, levels", [
    (nested_dict, 101),     # one record level past the readers' 100
    (nested_dict, 200000),
    (nested_list, 102),     # a list inside the 100th level is an array of it
    (nested_list, 200000),
], ids=["dicts-101", "dicts-200000", "lists-102", "lists-200000"])
def test_too_deep_values_are_refused_unwritten(scratch, put, build, levels):
    value = build(levels)
    before = scratch.getkeywords()
    # The refusal names what refused: the keyword k or the column c.
    where = {"putcell": "column c: row 0", "putcolkeyword": "column c: keyword k"}.get(put, "keyword k")
    with bounded(5), raises(ValueError, f"{where}: record nesting deeper than 100 levels"):
        PUTS[put](scratch, value)
    scratch.flush()
    assert scratch.getkeywords() == before


@pytest.mark.parametrize("innermost", [{}, {"x": [1, 2]}, {"x": np.zeros((2, 3))}],
                         ids=["empty", "list", "ndarray"])
def test_deepest_accepted_record_round_trips(tmp_path, innermost):
    # A record cell is stored as JSON text, where an array is an object
    # holding an array: two more levels than the record has.
    value = innermost
    for _ in range(99):
        value = {"a": value}
    path = str(tmp_path / "deep.tab")
    t = T.table(path, {"c": {"valueType": "record"}}, 1)
    t.putkeyword("k", value)
    t.putcell("c", 0, value)
    t.close()
    r = T.table(path)
    for back in (r.getkeyword("k"), r.getcell("c", 0)):
        for _ in range(99):
            back = back["a"]
        assert back.keys() == innermost.keys()
        if innermost:
            assert np.array_equal(back["x"], innermost["x"])


# ---------------------------------------------------------------------------
# Shapes read from files: one flipped bit must not make a cell of 256 floats
# report (or size a buffer by) another shape

PIXELS = np.arange(256, dtype=np.float32).reshape(1, 1, 16, 16)


def shape_message(c_shape, fixed=(1, 1, 16, 16), column="map"):
    return "column {}: a stored cell has the shape [{}], not the column's fixed shape [{}]".format(
        column, ", ".join(map(str, c_shape)), ", ".join(map(str, fixed)))


@pytest.fixture(scope="module")
def tiled_image(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("img") / "tiled.img")
    img = images.image(path, shape=list(PIXELS.shape))
    img.putdata(PIXELS)
    del img
    return path


@pytest.fixture(scope="module")
def ssm_image(tiled_image, tmp_path_factory):
    """The same image with its pixels as an indirect array of a StandardStMan:
    table.f0i holds a 16-byte head (u32 head word 0, u64 length), then the
    cell's record: u32 axis count 4, the axes 16 16 1 1 (stored order), the
    256 floats; little-endian."""
    path = str(tmp_path_factory.mktemp("img") / "ssm.img")
    keywords = T.table(tiled_image).getkeywords()
    t = T.table(path, {"map": {"valueType": "float", "ndim": 4, "shape": list(PIXELS.shape)}}, 1)
    t.putkeywords(keywords)
    t.putcell("map", 0, PIXELS)
    t.close()
    shutil.copy(os.path.join(tiled_image, "table.info"), os.path.join(path, "table.info"))
    head = open(os.path.join(path, "table.f0i"), "rb").read()[:36]
    assert head[16:36] == struct.pack("<5I", 4, 16, 16, 1, 1)
    assert images.image(path).shape() == PIXELS.shape
    return path


def flipped(tmp_path, source, name, byte, bit):
    target = str(tmp_path / os.path.basename(source))
    shutil.copytree(source, target)
    data = bytearray(open(os.path.join(target, name), "rb").read())
    data[byte] ^= 1 << bit
    open(os.path.join(target, name), "wb").write(bytes(data))
    return target


# (byte, bit) of table.f0i and the shape the cell then claims, in C order.
ARRAY_FILE_FLIPS = {
    # The head word becomes non-zero: every record is read 4 bytes on, so the
    # axis count is the first axis (16) and the axes run into the floats.
    "head word": (1, 7, None),
    "axis count 4 -> 12": (16, 3, None),
    "axis count 4 -> 0": (16, 2, ()),
    "first stored axis 16 -> 0": (20, 4, (1, 1, 16, 0)),
    "last stored axis 1 -> 3": (32, 1, (3, 1, 16, 16)),
}


@pytest.mark.parametrize("flip", ARRAY_FILE_FLIPS, ids=list(ARRAY_FILE_FLIPS))
def test_flipped_bit_in_array_file_is_refused(ssm_image, tmp_path, flip):
    byte, bit, c_shape = ARRAY_FILE_FLIPS[flip]
    path = flipped(tmp_path, ssm_image, "table.f0i", byte, bit)
    if c_shape is None:
        pattern = re.escape("column map: a stored cell has the shape [") + r"[0-9, ]+" + \
            re.escape("], not the column's fixed shape [1, 1, 16, 16]")
    else:
        pattern = re.escape(shape_message(c_shape))
    with bounded(5):
        with pytest.raises(RuntimeError, match="^" + pattern + "$"):
            images.image(path)
        t = T.table(path)
        for read in (lambda: t.getcell("map", 0), lambda: t.getcol("map"),
                     lambda: t.getcellslice("map", 0, [0, 0, 0, 0], [0, 0, 1, 1])):
            with pytest.raises(RuntimeError, match="^" + pattern + "$"):
                read()


def test_flipped_bit_in_tiled_header_is_refused(tiled_image, tmp_path):
    # The hypercube's shape in table.f0 is an IPosition: u32 count 5, then
    # five big-endian i32 axes, the cell axes 16 16 1 1 and the row axis 1.
    header = open(os.path.join(tiled_image, "table.f0"), "rb").read()
    at = header.index(struct.pack(">6i", 5, 16, 16, 1, 1, 1))
    path = flipped(tmp_path, tiled_image, "table.f0", at + 11, 4)  # second axis 16 -> 0
    message = "storage error: {}: {}".format(path, shape_message((1, 1, 0, 16)))
    with bounded(5):
        with raises(RuntimeError, message):
            images.image(path)
        with raises(RuntimeError, message):
            T.table(path)


def test_variable_shape_cell_whose_empty_shape_outgrows_its_file(tmp_path):
    # A cell of no elements (an axis 0) whose other axes claim a billion
    # elements: no file of a few hundred bytes holds such a cell.
    path = str(tmp_path / "var.tab")
    t = T.table(path, {"v": {"valueType": "double", "ndim": 2}}, 1)
    t.putcell("v", 0, np.zeros((2, 3)))
    t.close()
    name = os.path.join(path, "table.f0i")
    data = bytearray(open(name, "rb").read())
    assert data[16:28] == struct.pack("<3I", 2, 3, 2)
    data[20:28] = struct.pack("<2I", 1 << 30, 0)
    open(name, "wb").write(bytes(data))
    message = ("column v: a stored cell has the shape [0, 1073741824], more elements than its "
               "file of {} bytes holds".format(len(data)))
    with bounded(5), raises(RuntimeError, message):
        T.table(path).getcell("v", 0)


def test_good_images_still_read(ssm_image, tiled_image):
    for path in (ssm_image, tiled_image):
        img = images.image(path)
        assert img.shape() == PIXELS.shape
        assert np.array_equal(img.getdata(), PIXELS)


# ---------------------------------------------------------------------------
# ASCII: a header of many columns costs time in proportion to it

def test_wide_ascii_header_is_read_in_linear_time(tmp_path):
    ncol = 100000
    text = tmp_path / "wide.txt"
    text.write_text(" ".join(f"C{i}" for i in range(ncol)) + "\n" + " ".join("IDS"[i % 3] for i in range(ncol))
                    + "\n" + " ".join(str(i) for i in range(ncol)) + "\n")
    with bounded(20):  # 113 s before; about 1.5 s here
        t = T.tablefromascii(str(tmp_path / "wide.tab"), str(text))
        t.close()
        r = T.table(str(tmp_path / "wide.tab"))
        names = r.colnames()
    assert len(names) == ncol and names[0] == "C0" and names[-1] == f"C{ncol - 1}"
    assert [r.getcell(f"C{i}", 0) for i in (0, 1, 2, ncol - 1)] == [0, 1.0, "2", ncol - 1]
    # Every way a flush writes such a table, and the export, are linear too.
    with bounded(20):
        w = T.table(str(tmp_path / "wide.tab"), readonly=False)
        w.putcol("C0", np.array([7], np.int32))
        w.flush()                 # patched in place
        w.addrows(1)
        w.flush()                 # grown
        w.removerows([1])
        w.flush()                 # rewritten
        w.close()
        T.table(str(tmp_path / "wide.tab")).toascii(str(tmp_path / "back.txt"))
    back = (tmp_path / "back.txt").read_text().split("\n")
    assert back[0] == " ".join(names)
    assert back[2].split()[:3] == ["7", "1", "2"] and back[3:] == [""]


# ---------------------------------------------------------------------------
# Sizes from the caller: too large is MemoryError, with nothing written

CHILD_LIMIT = """
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
import os, quorvel
path = sys.argv[1]
try:
    quorvel.images.image(path, shape=[100000, 100000, 100])
    print("created")
except RuntimeError as e:
    print("RuntimeError", "bytes free" in str(e), os.path.exists(path))
"""


def test_too_large_image_is_refused_with_nothing_written_in_a_limited_process(tmp_path):
    # The zero raster is written out, not held: 4 TB of it are refused for
    # want of disk space before anything is written.
    path = str(tmp_path / "huge.img")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", CHILD_LIMIT, path], capture_output=True, text=True,
                          timeout=60, env=env)
    assert (done.returncode, done.stdout.strip()) == (0, "RuntimeError True False"), done.stderr


CHILD_ROWS = """
import resource, sys
resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))
import os, quorvel
T = quorvel.tables
path = sys.argv[1]
try:
    T.table(path, T.maketabdesc([T.makescacoldesc("a", 0.0)]), nrow=2**40)
    print("created")
except MemoryError:
    print("refused", sorted(os.listdir(path)) if os.path.isdir(path) else None)
except RuntimeError as e:  # refused before anything of that size is allocated
    assert "too many rows" in str(e) or "bytes on disk" in str(e), e
    print("refused", sorted(os.listdir(path)) if os.path.isdir(path) else None)
"""


@pytest.mark.parametrize("existing", [False, True], ids=["new directory", "empty directory"])
def test_too_many_rows_at_creation_leave_the_path_as_it_was(tmp_path, existing):
    # The empty table is written before the rows are appended to it: a
    # refusal takes that away too.
    path = tmp_path / "rows.tab"
    if existing:
        path.mkdir()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", CHILD_ROWS, str(path)], capture_output=True, text=True,
                          timeout=60, env=env)
    assert (done.returncode, done.stdout.strip()) == (0, "refused " + ("[]" if existing else "None")), \
        done.stderr
