"""Record cells keep what they hold: every value a record cell takes reads
back as it was put, in value, type and bits, after flush, close and reopen,
exactly as the same dict does as a keyword, whichever way it was written
(putcell, putcol, putvarcol, TaQL SELECT ... INTO).  Cells that earlier
builds wrote as plain JSON text are still read (also the floats those builds
could not read back themselves), and a stored cell that
cannot be read fails only the reads of that cell, naming column and row:
flushes, its overwrite and the writes of other cells go on."""
import glob
import math
import os
import struct

import numpy as np
import pytest

import quorvel

tables = quorvel.tables

# Random records per way of writing; QV_RECORD_CELLS raises it.
CELLS = int(os.environ.get("QV_RECORD_CELLS", "60"))

ARRAY_DTYPES = ["?", "u1", "i2", "u2", "i4", "u4", "i8", "f4", "f8", "c8", "c16", "i1", "f2"]
# The element types the table keeps for NumPy types it has none of its own for.
WIDENED = {"i1": "i2", "f2": "f4"}
TEXT_PIECES = ["a", "Z", " ", '"', "\\", "\n", "\r", "\t", "\x00", "\x01", "\x1f", "\x7f", "\x80", "\x9f",
               "é", "€", "\U0001F600", "{", "}", ",", ":", "(", ")", "[", "]", "Record", "nan", "u00"]


def f64(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


SPECIAL_FLOATS = [0.0, -0.0, 1.0, 3.0, -2.0, 0.1, 1e20, 1e21, 1e-7, 1e300, -1e300, 5e-324, 2.2250738585072014e-308,
                  1.7976931348623157e308, math.inf, -math.inf, math.nan, f64(0xFFF8000000000000),
                  f64(0x7FF0000000000001), f64(0x7FF80000DEADBEEF)]
SPECIAL_INTS = [0, 1, -1, 2**31 - 1, -2**31, 2**31, -2**31 - 1, 2**63 - 1, -2**63, 2**53 + 1]


def random_text(rng):
    return "".join(rng.choice(TEXT_PIECES) for _ in range(int(rng.integers(0, 12))))


def random_float(rng):
    if rng.random() < 0.5:
        return SPECIAL_FLOATS[int(rng.integers(len(SPECIAL_FLOATS)))]
    return f64(int(rng.integers(0, 2**64, dtype=np.uint64)))


def random_array(rng):
    dtype = np.dtype(ARRAY_DTYPES[int(rng.integers(len(ARRAY_DTYPES)))])
    if dtype.itemsize > 1 and rng.random() < 0.5:
        dtype = dtype.newbyteorder(">")
    shape = tuple(int(n) for n in rng.integers(0, 4, size=int(rng.integers(1, 4))))
    count = int(np.prod(shape))
    if dtype.kind == "b":
        return rng.random(count).reshape(shape) < 0.5
    # Every bit pattern of the element type: NaNs with payloads, subnormals,
    # both zeros and the integer extremes among them.
    raw = rng.integers(0, 256, size=count * dtype.itemsize, dtype=np.uint8)
    return np.frombuffer(raw.tobytes(), dtype=dtype).reshape(shape).copy()


def random_value(rng, depth):
    kind = int(rng.integers(0, 10 if depth < 3 else 9))
    if kind == 0:
        return bool(rng.random() < 0.5)
    if kind == 1:
        if rng.random() < 0.5:
            return SPECIAL_INTS[int(rng.integers(len(SPECIAL_INTS)))]
        return int(rng.integers(-2**63, 2**63 - 1, dtype=np.int64))
    if kind == 2:
        return random_float(rng)
    if kind == 3:
        return complex(random_float(rng), random_float(rng))
    if kind == 4:
        return random_text(rng)
    if kind in (5, 6, 7):
        return random_array(rng)
    if kind == 8:
        texts = [random_text(rng) for _ in range(int(rng.integers(1, 4)))]
        return np.array(texts, dtype=object).astype(str)
    return random_record(rng, depth + 1)


def random_record(rng, depth=0):
    names = {random_text(rng) + str(i) for i in range(int(rng.integers(0, 6)))}
    return {name: random_value(rng, depth) for name in sorted(names)}


def bits(x):
    return struct.pack("<d", x)


def check_same(put, got, where):
    """got is what a table gives back for the value put: the same value of the
    same kind, bit for bit."""
    if isinstance(put, dict):
        assert isinstance(got, dict), where
        assert list(got) == list(put), where
        for name in put:
            check_same(put[name], got[name], f"{where}.{name!r}")
    elif isinstance(put, np.ndarray) and put.dtype.kind == "U":
        # Text arrays come back as a list (one axis) or a shape and a list.
        flat = [str(s) for s in put.ravel()]
        want = flat if put.ndim == 1 else {"shape": list(put.shape), "array": flat}
        assert got == want, where
    elif isinstance(put, np.ndarray):
        dtype = np.dtype(WIDENED.get(put.dtype.newbyteorder("=").str[1:], put.dtype.newbyteorder("=")))
        want = put.astype(dtype)
        assert isinstance(got, np.ndarray), where
        assert got.dtype == dtype and got.shape == put.shape, (where, got.dtype, got.shape)
        if put.dtype.kind in "iub" or put.dtype.itemsize == dtype.itemsize:
            assert np.ascontiguousarray(got).tobytes() == np.ascontiguousarray(want).tobytes(), where
        else:  # a widened float: its value (the cast itself may quiet a NaN)
            np.testing.assert_array_equal(got, want, err_msg=where)
    elif isinstance(put, bool):
        assert got is put, where
    elif isinstance(put, int):
        assert type(got) is int and got == put, where
    elif isinstance(put, float):
        assert type(got) is float and bits(got) == bits(put), (where, got, put)
    elif isinstance(put, complex):
        assert isinstance(got, tuple) and [bits(x) for x in got] == [bits(put.real), bits(put.imag)], where
    elif isinstance(put, (tuple, list)):
        # A complex number or a text array as a table gives it back.
        assert type(got) is type(put) and len(got) == len(put), where
        for i, (a, b) in enumerate(zip(put, got)):
            check_same(a, b, f"{where}[{i}]")
    else:
        assert type(got) is type(put) and got == put, where


def write_cells(t, how, cells, tmp_path):
    """Writes the records `cells` into column r of t, one per row, as `how`
    says; returns the table that holds them (another one for SELECT INTO)."""
    if how == "putcell":
        for row, cell in enumerate(cells):
            t.putcell("r", row, cell)
    elif how == "putcol":
        t.putcol("r", cells)
    elif how == "putvarcol":
        t.putvarcol("r", {f"r{row + 1}": cell for row, cell in enumerate(cells)})
    else:
        # The cells go in by putcell, then through SELECT ... INTO, reversed.
        for row, cell in enumerate(cells):
            t.putcell("r", row, cell)
        t.flush()
        out = str(tmp_path / "into")
        tables.taql(f"SELECT r INTO '{out}' FROM $1 ORDERBY k DESC", [t])
        t.close()
        return out, cells[::-1]
    t.close()
    return t.name(), cells


@pytest.mark.parametrize("how", ["putcell", "putcol", "putvarcol", "select_into"])
def test_random_records_read_back_as_put_and_as_keywords(tmp_path, how):
    seed = int(np.random.SeedSequence().entropy % 2**32)
    print(f"seed {seed}, {CELLS} cells")
    rng = np.random.default_rng(seed)
    cells = [random_record(rng) for _ in range(CELLS)]
    path = str(tmp_path / "t")
    t = tables.table(path, {"r": {"valueType": "record"}, "k": {"valueType": "int"}}, len(cells))
    t.putcol("k", np.arange(len(cells), dtype=np.int32))
    for row, cell in enumerate(cells):
        t.putkeyword(f"k{row}", cell)
    held, expected = write_cells(t, how, cells, tmp_path)
    keywords = tables.table(path)
    reopened = tables.table(held)
    got = reopened.getcol("r")
    assert len(got) == len(expected)
    for row, cell in enumerate(expected):
        where = f"seed {seed} row {row}"
        check_same(cell, got[row], where)
        check_same(cell, reopened.getcell("r", row), where)
        # The same dict as a keyword comes back the same way.
        source_row = row if how != "select_into" else len(cells) - 1 - row
        check_same(keywords.getkeyword(f"k{source_row}"), got[row], where)


def test_extreme_values_of_every_kind(tmp_path):
    """The values earlier builds stored as text they could not read back, or
    changed in kind, one field each."""
    cell = {"f": 3.0, "z": -0.0, "big": 1e20, "huge": 1e300, "tiny": 5e-324, "nan": math.nan, "inf": math.inf,
            "minf": -math.inf, "c": 1 + 2j, "ca": np.array([1 + 2j, -0.0 - 1j]), "fa": np.array([1.0, 2.5]),
            "u8": np.array([1, 255], np.uint8), "f32": np.array([np.float32(0.1), -np.inf], np.float32),
            "mixed": {"deep": {"e": np.zeros((2, 0, 3), np.complex64), "s": 'q"\\\n\x00\x7f\u0085é'}}}
    path = str(tmp_path / "t")
    t = tables.table(path, {"r": {"valueType": "record"}}, 1)
    t.putcell("r", 0, cell)
    t.close()
    check_same(cell, tables.table(path).getcell("r", 0), "cell")


def record_table(path, nrow=3):
    return tables.table(path, {"r": {"valueType": "record"}, "s": {"valueType": "string"},
                               "x": {"valueType": "int"}}, nrow)


# A record written first, whose stored text the fixtures below replace with
# the bytes another text takes in the files of earlier builds.
PLACEHOLDER = {"p": "x" * 400}


def replace_stored_text(path, new_text):
    """Replaces the stored text of PLACEHOLDER (row 0) by new_text, blank-
    padded to the same length (the plain JSON form allows trailing blanks)."""
    files = [f for f in glob.glob(os.path.join(path, "table.f*")) if b"x" * 400 in open(f, "rb").read()]
    assert len(files) == 1
    data = bytearray(open(files[0], "rb").read())
    start = data.index(b'"' + b"x" * 400) - len(b'Record{"p":String(')
    end = data.index(b")}", start) + 2
    assert len(new_text) <= end - start
    data[start:end] = new_text.ljust(end - start)
    with open(files[0], "wb") as f:
        f.write(data)


@pytest.mark.parametrize("text, want", [
    (b'{}', {}),
    (b'{"a":1,"b":3000000000,"c":1.5,"d":"x\\n\\u00e9","e":true,"f":null}',
     {"a": 1, "b": 3000000000, "c": 1.5, "d": "x\né", "e": True, "f": ""}),
    (b'{"v":{"shape":[2,3],"array":[1,2,3,4,5,6]},"w":{"shape":[2],"array":[0.5,-1.25]}}',
     {"v": np.arange(1, 7, dtype=np.int32).reshape(2, 3), "w": np.array([0.5, -1.25])}),
    (b'{"n":{"m":{"shape":[1],"array":["t"]},"k":-7},"b":{"shape":[2],"array":[true,false]}}',
     {"n": {"m": np.array(["t"]), "k": -7}, "b": np.array([True, False])}),
    (b'{"e":{"shape":[],"array":[]},"big":{"shape":[1],"array":[5000000000]}}',
     {"e": np.array([], dtype=str), "big": np.array([5000000000])}),
    # Floats earlier builds wrote and could not read back themselves: past
    # 64 bits as integers, infinities, NaN, -0, integral floats in arrays.
    (b'{"a":1' + b"0" * 300 + b',"b":100000000000000000000,"z":-0,"i":inf,"m":-inf,"n":NaN}',
     {"a": 1e300, "b": 1e20, "z": -0.0, "i": math.inf, "m": -math.inf, "n": math.nan}),
    (b'{"f":{"shape":[4],"array":[1,2.5,-0,1' + b"0" * 25 + b']},"g":{"shape":[2],"array":[NaN,-3]}}',
     {"f": np.array([1.0, 2.5, -0.0, 1e25]), "g": np.array([math.nan, -3.0])}),
])
def test_cells_in_the_old_json_text_still_read(tmp_path, text, want):
    path = str(tmp_path / "t")
    t = record_table(path)
    t.putcell("r", 0, PLACEHOLDER)
    t.close()
    replace_stored_text(path, text)
    got = tables.table(path).getcell("r", 0)
    assert list(got) == list(want)
    for name, value in want.items():
        if isinstance(value, np.ndarray) and value.dtype.kind == "U":
            assert list(got[name]) == list(value)
        elif isinstance(value, np.ndarray):
            assert got[name].dtype == value.dtype and got[name].tobytes() == value.tobytes()
        elif isinstance(value, dict):
            assert list(got[name]) == list(value)
        elif isinstance(value, float):
            assert type(got[name]) is float and bits(got[name]) == bits(value)
        else:
            assert type(got[name]) is type(value) and got[name] == value


# Damaged texts of either form.
UNREADABLE = [b'{"a":1e}', b'{"a":[1,"x"]}', b'{"a":1', b'Record{"a":Double(1', b'Record{"a":Nothing(1)}',
              b"\xff\xfe garbage"]


@pytest.mark.parametrize("text", UNREADABLE, ids=range(len(UNREADABLE)))
def test_an_unreadable_cell_fails_only_its_own_reads(tmp_path, text):
    path = str(tmp_path / "t")
    t = record_table(path, 3)
    t.putcell("r", 0, PLACEHOLDER)
    t.putcell("r", 1, {"b": 2.5})
    t.close()
    replace_stored_text(path, text)

    def unreadable(table, row=0):
        with pytest.raises(RuntimeError, match=f"record cell of column r in row {row} cannot be read"):
            table.getcell("r", row)

    w = tables.table(path, readonly=False)
    unreadable(w)
    with pytest.raises(RuntimeError, match="column r in row 0"):
        w.getcol("r")
    assert w.getcell("r", 1) == {"b": 2.5}
    # Writes of other cells: the record column's manager is rebuilt (a
    # record cell and a long text), grown (new rows) and rewritten whole
    # (a removed row); the unreadable cell goes along unchanged each time.
    w.putcell("r", 2, {"c": -0.0})
    w.putcell("s", 1, "a text longer than a slot holds")
    w.putcell("x", 0, 7)
    w.flush()
    r = tables.table(path)
    unreadable(r)
    assert r.getcell("r", 1) == {"b": 2.5} and bits(r.getcell("r", 2)["c"]) == bits(-0.0)
    assert r.getcell("s", 1) == "a text longer than a slot holds" and r.getcell("x", 0) == 7
    w.addrows(40)
    w.putcell("r", 42, {"g": 1})
    w.flush()
    unreadable(tables.table(path))
    w.removerows([1])
    w.flush()
    r = tables.table(path)
    assert r.nrows() == 42
    unreadable(r)
    assert bits(r.getcell("r", 1)["c"]) == bits(-0.0) and r.getcell("r", 41) == {"g": 1}
    # A TaQL selection that leaves the column out reads the other cells.
    assert list(tables.taql("SELECT x FROM $1", [r]).getcol("x")) == [7] + [0] * 41
    # The cell is overwritten like any other, and the column reads whole.
    w.putcell("r", 0, {"fixed": np.array([1.5])})
    w.close()
    got = tables.table(path).getcol("r")
    assert got[0]["fixed"].tolist() == [1.5] and got[41] == {"g": 1}
