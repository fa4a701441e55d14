"""ASCII table text: tablefromascii (import) and table.toascii (export)."""
import os
import pathlib

import numpy as np
import pytest

import quorvel

tables = quorvel.tables


def import_text(tmp_path, text, name="t"):
    src = tmp_path / "in.txt"
    src.write_bytes(text.encode() if isinstance(text, str) else text)
    return tables.tablefromascii(str(tmp_path / name), str(src))


def make_table(tmp_path, columns, nrow, name="src"):
    """A new writable table of scalar columns given as (name, valuetype, values)."""
    desc = tables.maketabdesc(
        [tables.makescacoldesc(col, 0, valuetype=vtype) for col, vtype, _ in columns])
    handle = tables.table(str(tmp_path / name), desc, nrow)
    for col, _, values in columns:
        if nrow:
            handle.putcol(col, values)
    handle.flush()
    return handle


def exported(handle, tmp_path, *args):
    out = tmp_path / "out.txt"
    handle.toascii(str(out), *args)
    return out.read_text()


def same_bits(got, want):
    """Equal dtype and bits; any NaN matches any NaN (the text form has one NaN)."""
    assert got.dtype == want.dtype
    if got.dtype.kind in "fc":
        got, want = got.view(got.real.dtype), want.view(want.real.dtype)
        nan = np.isnan(got)
        assert (nan == np.isnan(want)).all()
        got, want = got[~nan], want[~nan]
    assert got.tobytes() == want.tobytes()


# ---------------------------------------------------------------------------
# tablefromascii

def test_import_types_and_descriptions(tmp_path):
    t = import_text(tmp_path, "A B C\nI X S\n1 2.5 -1 x\n")
    assert t.iswritable()
    a = t.getcol("A")
    assert a.dtype == np.int32 and a.tolist() == [1]
    b = t.getcol("B")
    assert b.dtype == np.complex128 and b.tolist() == [2.5 - 1j]
    assert t.getcol("C") == ["x"]
    assert t.getcoldesc("B") == {
        "valueType": "dcomplex", "dataManagerType": "StandardStMan",
        "dataManagerGroup": "StandardStMan", "option": 0, "maxlen": 0, "comment": "",
        "keywords": {}}
    on_disk = tables.table(str(tmp_path / "t"), readonly=True)
    assert on_disk.nrows() == 1 and on_disk.getcol("C") == ["x"]


@pytest.mark.parametrize("text, message", [
    ("", "empty ascii table"),
    (" \n\t\r\n\u3000\n", "empty ascii table"),
    ("\n  A B\n\n", "missing type line"),
    ("A B\nI\n1 2\n", "header/type column count mismatch"),
    ("A\nd\n1\n", "unknown ascii type d"),
    ("A B C\nI qz Dx\n", "unknown ascii type qz"),
    ("A B\nX S\n1 2 x\n1 2\n", "ascii row 1 has 2 tokens, 3 needed"),
    ("A B\nI S\n\n1\n", "ascii row 0 has 1 tokens, 2 needed"),
])
def test_import_refusals_leave_nothing(tmp_path, text, message):
    with pytest.raises(ValueError) as info:
        import_text(tmp_path, text)
    assert str(info.value) == message
    assert not os.path.lexists(tmp_path / "t")


def test_line_ends_tabs_and_blank_lines_change_nothing(tmp_path):
    plain = "A B\nD S\n1 x\n2 y\n"
    noisy = ("\r\n \t\r\nA\tB\r\n\u00a0\r\nD  S \r\n\r\n1\u3000x\r\n  \t\n2\t\ty")
    t1 = import_text(tmp_path, plain, "plain")
    t2 = import_text(tmp_path, noisy, "noisy")
    assert t2.colnames() == ["A", "B"]
    assert t2.getcol("A").tolist() == t1.getcol("A").tolist() == [1.0, 2.0]
    assert t2.getcol("B") == t1.getcol("B") == ["x", "y"]


def test_header_and_types_only_gives_no_rows(tmp_path):
    t = import_text(tmp_path, "A B C D E F G\nD Double D8 R I S X\n")
    assert t.nrows() == 0
    assert t.colnames() == list("ABCDEFG")
    types = [t.getcoldesc(c)["valueType"] for c in "ABCDEFG"]
    assert types == ["double", "double", "double", "float", "int", "string", "dcomplex"]
    assert tables.table(str(tmp_path / "t"), readonly=True).nrows() == 0


@pytest.mark.filterwarnings("ignore:overflow encountered in cast:RuntimeWarning")
@pytest.mark.parametrize("letter, token, want", [
    ("I", "1.5", np.int32(0)),
    ("I", "3000000000", np.int32(0)),
    ("I", "2147483648", np.int32(0)),
    ("I", "2147483647", np.int32(2147483647)),
    ("I", "-2147483648", np.int32(-2147483648)),
    ("I", "+7", np.int32(7)),
    ("I", "1_000", np.int32(0)),
    ("I", "1,000", np.int32(0)),
    ("I", "-", np.int32(0)),
    ("D", "abc", np.float64(0.0)),
    ("D", "1e", np.float64(0.0)),
    ("D", "+-1", np.float64(0.0)),
    ("D", "0x10", np.float64(0.0)),
    ("D", "nan(1)", np.float64(0.0)),
    ("D", ".5", np.float64(0.5)),
    ("D", "5.", np.float64(5.0)),
    ("D", "-1E+2", np.float64(-100.0)),
    ("D", "1e400", np.float64(np.inf)),
    ("D", "-1e-400", np.float64(-0.0)),
    ("D", "4.9e-324", np.float64(5e-324)),
    ("D", "INFINITY", np.float64(np.inf)),
    ("D", "-Inf", np.float64(-np.inf)),
    ("D", "NaN", np.float64(np.nan)),
    ("R", "0.1", np.float32(0.1)),
])
def test_token_values(tmp_path, letter, token, want):
    t = import_text(tmp_path, f"V\n{letter}\n{token}\n")
    same_bits(t.getcol("V"), np.array([want]))


def test_a_value_past_float_range_is_refused(tmp_path):
    with pytest.raises(ValueError, match=r"cannot store 1e\+39 in a Float column: outside the range of Float"):
        import_text(tmp_path, "V\nR\n1e39\n")



def test_complex_parts_parse_separately_and_extra_tokens_are_dropped(tmp_path):
    t = import_text(tmp_path, "X I\nX I\n1.5 oops 7 extra 9\nbad -2 x\n")
    assert t.getcol("X").tolist() == [1.5 + 0j, 0 - 2j]
    assert t.getcol("I").tolist() == [7, 0]


def test_repeated_name_keeps_first_place_with_later_type(tmp_path):
    t = import_text(tmp_path, "A B A\nI S D\n1 x 2.5\n")
    assert t.colnames() == ["A", "B"]
    assert t.getcoldesc("A")["valueType"] == "double"
    assert t.getcol("A").tolist() == [2.5]


def test_import_arguments(tmp_path):
    src = tmp_path / "in.txt"
    src.write_text("A\nS\nx\n")
    t = tables.tablefromascii(path=tmp_path / "t", ascii_file=src, ack=False)
    assert t.getcol("A") == ["x"]
    assert tables.tablefromascii.__text_signature__ == "(path, ascii_file, ack=True)"
    with pytest.raises(TypeError, match=r"^argument 'ack': expected bool, got int$"):
        tables.tablefromascii(str(tmp_path / "u"), str(src), 1)
    for args in [(5, str(src)), (str(tmp_path / "u"), None)]:
        with pytest.raises(TypeError, match=r"^expected a str or os\.PathLike$"):
            tables.tablefromascii(*args)
    assert not (tmp_path / "u").exists()


@pytest.mark.parametrize("content, detail", [
    (None, "No such file or directory"),
    (b"A\nS\n\xff\n", "the file is not valid UTF-8"),
])
def test_unreadable_file(tmp_path, content, detail):
    src = tmp_path / "in.txt"
    if content is not None:
        src.write_bytes(content)
    with pytest.raises(ValueError) as info:
        tables.tablefromascii(str(tmp_path / "t"), str(src))
    assert str(info.value) == f"cannot read {src}: {detail}"
    assert not (tmp_path / "t").exists()


# ---------------------------------------------------------------------------
# toascii

def test_float_and_double_text(tmp_path):
    t = make_table(tmp_path, [("F", "float", [0.1]), ("D", "double", [1e-7])], 1)
    assert exported(t, tmp_path) == "F D\nR D\n0.1 0.0000001\n"


@pytest.mark.parametrize("value, text", [
    (1e20, "100000000000000000000"),
    (1e23, "1" + "0" * 23),
    (-0.0, "-0"),
    (1.0, "1"),
    (np.nan, "NaN"),
    (-np.inf, "-inf"),
    (np.inf, "inf"),
    (-123.456, "-123.456"),
    (5e-324, "0." + "0" * 323 + "5"),
    (1.7976931348623157e308, "17976931348623157" + "0" * 292),
])
def test_double_text(tmp_path, value, text):
    t = make_table(tmp_path, [("V", "double", [value])], 1)
    assert exported(t, tmp_path) == f"V\nD\n{text}\n"


@pytest.mark.parametrize("vtype, value, letter, text", [
    ("short", 5, "S", "Short(5)"),
    ("short", -3, "S", "Short(-3)"),
    ("uint", 7, "S", "UInt(7)"),
    ("bool", True, "S", "1"),
    ("bool", False, "S", "0"),
    ("uchar", 200, "I", "200"),
    ("ushort", 65000, "I", "65000"),
    ("int", -5, "I", "-5"),
    ("int64", -2**63, "I", "-9223372036854775808"),
    ("float", 1e-7, "R", "0.0000001"),
    ("float", 3e38, "R", "300000000000000000000000000000000000000"),
    ("complex", 1.5 - 2j, "X", "1.5 -2"),
    ("dcomplex", 0.1 + 1e20j, "X", "0.1 100000000000000000000"),
    ("string", "a b", "S", "a b"),
    ("string", "", "S", ""),
])
def test_cell_text_by_kind(tmp_path, vtype, value, letter, text):
    t = tables.table(str(tmp_path / "t"), tables.maketabdesc(
        [tables.makescacoldesc("V", 0, valuetype=vtype)]), 1)
    dtypes = {"short": np.int16, "uint": np.uint32, "bool": np.bool_, "uchar": np.uint8,
              "ushort": np.uint16, "int": np.int32, "int64": np.int64, "float": np.float32,
              "complex": np.complex64, "dcomplex": np.complex128}
    t.putcol("V", np.array([value], dtype=dtypes[vtype]) if vtype in dtypes else [value])
    assert exported(t, tmp_path) == f"V\n{letter}\n{text}\n"


def test_array_and_record_cells_are_one_line_diagnostics(tmp_path):
    desc = tables.maketabdesc([
        tables.makearrcoldesc("A", 0, shape=[2], valuetype="int"),
        tables.makescacoldesc("R", {}, valuetype="record")])
    t = tables.table(str(tmp_path / "t"), desc, 1)
    t.putcol("A", np.array([[1, 2]], dtype=np.int32))
    t.putcell("R", 0, {"a": 1, "b": "x\ny"})
    lines = exported(t, tmp_path).split("\n")
    assert lines[:2] == ["A R", "S S"] and lines[3:] == [""]
    assert lines[2].startswith("Array(") and 'Record("a": Int(1), "b": String("x\\ny"))' in lines[2]


def test_empty_table_gives_names_and_letters_only(tmp_path):
    t = make_table(tmp_path, [("V", "double", [])], 0)
    assert exported(t, tmp_path) == "V\nS\n"


@pytest.mark.parametrize("rows, columns, text", [
    (0, [], "\n\n"),
    (2, [], "\n\n\n\n"),
    (0, ["W", "V"], "W V\nS S\n"),
    (2, ["W", "V"], "W V\nI I\n3 1\n4 2\n"),
    (2, ("V", "V"), "V V\nI I\n1 1\n2 2\n"),
])
def test_column_lists(tmp_path, rows, columns, text):
    t = make_table(tmp_path, [("V", "int", [1, 2]), ("W", "int", [3, 4])], rows)
    assert exported(t, tmp_path, columns) == text


def test_pending_cells_are_exported(tmp_path):
    t = make_table(tmp_path, [("V", "int", [1, 2])], 2)
    t.putcell("V", 1, 9)  # not flushed
    assert exported(t, tmp_path) == "V\nI\n1\n9\n"


def test_export_errors_write_nothing(tmp_path):
    t = make_table(tmp_path, [("V", "int", [1])], 1)
    out = tmp_path / "out.txt"
    with pytest.raises(KeyError) as info:
        t.toascii(str(out), ["V", "NOPE"])
    assert info.value.args == ("no such column: NOPE",)
    with pytest.raises(TypeError):
        t.toascii(str(out), "V")
    with pytest.raises(TypeError, match=r"^expected a str or os\.PathLike$"):
        t.toascii(3)
    assert not out.exists()
    assert type(t).toascii.__text_signature__ == "($self, filename, columnnames=None)"


def test_export_replaces_the_file_whole(tmp_path):
    t = make_table(tmp_path, [("V", "int", [1])], 1)
    out = tmp_path / "out.txt"
    out.write_text("old contents that are longer than the new text\n")
    t.toascii(pathlib.Path(out))
    assert out.read_text() == "V\nI\n1\n"
    # A target that cannot be replaced: the write fails, the directory stays
    # as it was and no temporary sibling is left behind.
    blocker = tmp_path / "dir"
    (blocker / "inside").mkdir(parents=True)
    with pytest.raises(ValueError) as info:
        t.toascii(str(blocker))
    assert str(info.value) == f"cannot write {blocker}: Is a directory"
    with pytest.raises(ValueError) as info:
        t.toascii(str(tmp_path / "missing" / "out.txt"))
    assert str(info.value) == f"cannot write {tmp_path / 'missing' / 'out.txt'}: No such file or directory"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dir", "out.txt", "src"]
    assert [p.name for p in blocker.iterdir()] == ["inside"]


def test_export_import_round_trip(tmp_path):
    doubles = [0.0, -0.0, 0.1, -1e-7, 1e20, 5e-324, 1.7976931348623157e308, np.inf, -np.inf,
               np.nan, 2.0**-1074 * 3]
    n = len(doubles)
    floats = np.array([0.1, -0.0, 1e-45, 3.4028235e38, np.inf, np.nan, 1e-7, 2.5, -7, 1e10, 3],
                      dtype=np.float32)
    ints = np.array([0, 1, -1, 2**31 - 1, -2**31, 42, -42, 7, 100, 10**9, -10**9],
                    dtype=np.int32)
    strings = ["x", "äö€", "Short(5)", "-0", "NaN", "1e5", "a,b", "\"q\"", "\\", "ß", "z"]
    dcomplex = np.empty(n, np.complex128)
    dcomplex.real, dcomplex.imag = doubles, doubles[::-1]
    fcomplex = np.empty(n, np.complex64)
    fcomplex.real, fcomplex.imag = floats, floats[::-1]
    src = make_table(tmp_path, [("D", "double", np.array(doubles)), ("R", "float", floats),
                                ("I", "int", ints), ("S", "string", strings),
                                ("X", "dcomplex", dcomplex), ("C", "complex", fcomplex)], n)
    out = tmp_path / "out.txt"
    src.toascii(str(out))
    back = tables.tablefromascii(str(tmp_path / "back"), str(out))
    assert back.colnames() == ["D", "R", "I", "S", "X", "C"]
    assert back.nrows() == n
    for col in ["D", "R", "I", "X"]:
        same_bits(back.getcol(col), src.getcol(col))
    assert back.getcol("S") == strings
    assert back.getcoldesc("C")["valueType"] == "dcomplex"
    # Complex goes out as the shortest float text, so it reads back as the
    # nearest double of that text and narrows back to the same float.
    same_bits(back.getcol("C").astype(np.complex64), src.getcol("C"))
