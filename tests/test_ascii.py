"""ASCII table text: tablefromascii (import) and table.toascii (export)."""
import math
import os
import pathlib
import re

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


LETTERS = "(the type letters are D double, R float, I int, S string and X dcomplex)"


@pytest.mark.parametrize("text, message", [
    ("", "empty ascii table"),
    (" \n\t\r\n\u3000\n", "empty ascii table"),
    ("\n  A B\n\n", "missing type line"),
    ("A B\nI\n1 2\n", "ascii lines 1 and 2: header/type column count mismatch (2 names, 1 types)"),
    ("A\nd\n1\n", f"ascii line 2, column A: unknown ascii type d {LETTERS}"),
    ("A B C\n\nI qz Dx\n", f"ascii line 3, column B: unknown ascii type qz {LETTERS}"),
    ("A B\nX S\n1 2 x\n1 2\n", "ascii line 4 has 2 tokens, its columns take 3"),
    ("A B\nI S\n\n1\n", "ascii line 4 has 1 tokens, its columns take 2"),
    # a row shifted by a text with a space, or by one token too many
    ("a b\nI I\n1 2 3\n", "ascii line 3 has 3 tokens, its columns take 2"),
    ("N S V\nI S D\n1 Cyg A 2.5\n", "ascii line 3 has 4 tokens, its columns take 3"),
    ("A X\nS X\nq 1 2\nr 1 2 3\n", "ascii line 4 has 4 tokens, its columns take 3"),
    # a repeated name would drop a column
    ("a a\nI D\n1 2.5\n", "ascii line 1: column name a is repeated"),
    ("\n\nb a c a\nI I I I\n", "ascii line 3: column name a is repeated"),
    # the format has no comments: a line starting with "#" anywhere
    ("# made by hand\nA\nI\n1\n", "ascii line 1: a comment line (#), which ascii table text does not have"),
    ("A\n  #x\nI\n1\n", "ascii line 2: a comment line (#x), which ascii table text does not have"),
    ("A\nI\n1\n\n#2\n3\n", "ascii line 5: a comment line (#2), which ascii table text does not have"),
    # a bad row far into a long file (past the first stretch the reader
    # holds) still leaves nothing behind; LONG stands for 300000 rows of "7"
    ("A\nI\nLONG#end\n", "ascii line 300003: a comment line (#end), which ascii table text does not have"),
    ("A\nI\nLONG8 9\n", "ascii line 300003 has 2 tokens, its columns take 1"),
    ("A\nI\nLONGx\n", "ascii line 300003, column A: field 'x': cannot store the text 'x' in an Int column"),
    # a mark anywhere but at the start is a character like any other
    ("A\ufeff\nI I\n", "ascii lines 1 and 2: header/type column count mismatch (1 names, 2 types)"),
])
def test_import_refusals_leave_nothing(tmp_path, text, message):
    with pytest.raises(ValueError) as info:
        import_text(tmp_path, text.replace("LONG", "7\n" * 300000))
    assert str(info.value) == message
    assert not os.path.lexists(tmp_path / "t")


def test_refusal_leaves_an_existing_table_alone(tmp_path):
    old = make_table(tmp_path, [("V", "int", [1, 2])], 2, name="t")
    old.close()
    with pytest.raises(ValueError):
        import_text(tmp_path, "A\nI\n" + "1\n" * 300000 + "1 2\n")
    assert tables.table(str(tmp_path / "t"), readonly=True).getcol("V").tolist() == [1, 2]


@pytest.mark.parametrize("text", ["\ufeffA B\nI S\n1 x\n", "\ufeff\n\nA B\r\nI S\r\n1 x\r\n"])
def test_a_leading_byte_order_mark_is_read_as_none(tmp_path, text):
    t = import_text(tmp_path, text)
    assert t.colnames() == ["A", "B"]
    assert t.getcol("A").tolist() == [1] and t.getcol("B") == ["x"]


def test_long_files_are_stored_a_stretch_at_a_time(tmp_path):
    # More rows than one stretch holds: every row arrives, in order.
    n = 300001
    values = np.arange(n, dtype=np.int64) * 7 - 10**6
    text = "A B S\nI D S\n" + "".join(f"{v} {v / 8} s{v % 13}\n" for v in values.tolist())
    t = import_text(tmp_path, text)
    assert t.nrows() == n
    assert (t.getcol("A") == values).all()
    assert (t.getcol("B") == values / 8).all()
    assert t.getcol("S")[-3:] == [f"s{v % 13}" for v in values[-3:].tolist()]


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


# The model of a field: the exact value its text denotes, stored only where
# the column's type holds it (Python's int and float parsing and NumPy's
# float32 limits are the reference).
INT_TOKEN = re.compile(r"[+-]?[0-9]+\Z")
FLOAT_TOKEN = re.compile(r"[+-]?(?:(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?|inf|infinity|nan)\Z",
                         re.IGNORECASE)
TYPE_NAMES = {"I": "Int", "D": "Double", "R": "Float", "X": "Double"}
INT32 = np.iinfo(np.int32)


def model_double(token):
    """The float64 a D token gives, or None when it is refused."""
    if not FLOAT_TOKEN.match(token):
        return None
    value = float(token)
    if math.isinf(value) and "inf" not in token.lower():
        return None  # a decimal past the largest double names no double
    return value


def model_field(letter, token):
    """The value a field of one token stores (numpy scalar), or None: refused."""
    if letter == "S":
        return token
    if letter == "I":
        if INT_TOKEN.match(token):
            value = int(token)
        else:
            number = model_double(token)
            if number is None or not math.isfinite(number) or number != int(number):
                return None
            value = int(number)
        return np.int32(value) if INT32.min <= value <= INT32.max else None
    number = model_double(token)
    if number is None:
        return None
    if letter == "R":
        with np.errstate(over="ignore"):
            narrowed = np.float32(number)
        if math.isfinite(number) and not np.isfinite(narrowed):
            return None  # beyond Float's range: refused, never stored as inf
        return narrowed
    return np.float64(number)


def assert_refused(tmp_path, info, line, column, token, letter):
    message = str(info.value)
    prefix = f"ascii line {line}, column {column}: field '{token}': cannot store "
    assert message.startswith(prefix), message
    name = TYPE_NAMES[letter]
    assert f" a{'n' if name[0] in 'AEIOU' else ''} {name} column" in message, message
    assert not os.path.lexists(tmp_path / "t")


FIELD_CASES = [
    # reproducers: fractions, out of range, NaN and text are refused, not stored as 0
    ("I", "2.7"), ("I", "3000000000"), ("I", "nan"), ("D", "abc"), ("R", "1e300"),
    ("I", "1.5"), ("I", "2147483648"), ("I", "-2147483649"), ("I", "2147483647"), ("I", "-2147483648"),
    ("I", "+7"), ("I", "-0"), ("I", "2.0"), ("I", "-3e2"), ("I", "1e10"), ("I", "inf"), ("I", "-Infinity"),
    ("I", "99999999999999999999999"), ("I", "1_000"), ("I", "1,000"), ("I", "-"), ("I", "x"),
    ("I", "0x10"), ("I", "2147483647.0"), ("I", "2147483647.5"), ("I", "-2147483648.9"),
    ("D", "1e"), ("D", "+-1"), ("D", "0x10"), ("D", "nan(1)"), ("D", ".5"), ("D", "5."), ("D", "-1E+2"),
    ("D", "1e400"), ("D", "-1e400"), ("D", "-1e-400"), ("D", "4.9e-324"), ("D", "INFINITY"), ("D", "-Inf"),
    ("D", "NaN"), ("D", "1.7976931348623157e308"), ("D", "1.7976931348623159e308"),
    ("D", "9007199254740993"), ("D", "True"), ("D", "1_0"),
    ("R", "0.1"), ("R", "1e39"), ("R", "-1e39"), ("R", "3.4028235e38"), ("R", "3.4028235677973366e38"),
    ("R", "3.402823669e38"), ("R", "1e-50"), ("R", "inf"), ("R", "-nan"), ("R", "16777217"), ("R", "y"),
    ("S", "1.5"), ("S", "nan"), ("S", "äö"), ("S", "[1,2]"),
]


@pytest.mark.parametrize("letter, token", FIELD_CASES)
def test_field_cases_against_the_model(tmp_path, letter, token):
    want = model_field(letter, token)
    text = f"\nV\n{letter}\n\n{token}\n"
    if want is None:
        with pytest.raises(ValueError) as info:
            import_text(tmp_path, text)
        assert_refused(tmp_path, info, 5, "V", token, letter)
        return
    got = import_text(tmp_path, text).getcol("V")
    if letter == "S":
        assert got == [want]
    else:
        same_bits(got, np.array([want]))


@pytest.mark.parametrize("text, line, column, token", [
    # the first refused field, row by row and left to right, with the file's line
    ("A B\nI D\n1 2\n\n3 x\n4.5 y\n", 5, "B", "x"),
    ("A B\r\nI D\r\n1 2\r\n 4.5 y\r\n", 4, "A", "4.5"),
    ("A X\nS X\nq 1 2\nr 1 oops\n", 4, "X", "oops"),
    ("A X\nS X\nq 1e999 2\n", 3, "X", "1e999"),
    ("A B\nI R\n1 2\n2 1e300\n", 4, "B", "1e300"),
])
def test_the_first_refused_field_is_named_and_nothing_is_made(tmp_path, text, line, column, token):
    with pytest.raises(ValueError) as info:
        import_text(tmp_path, text)
    letters = dict(zip(*[ln.split() for ln in text.splitlines()[:2]]))
    assert_refused(tmp_path, info, line, column, token, letters[column])


@pytest.mark.parametrize("letter", ["B", "b", "A", "C", "[I]"])
def test_letters_the_format_has_not(tmp_path, letter):
    # Bool, array and record columns have no letter: such a file is refused whole.
    with pytest.raises(ValueError) as info:
        import_text(tmp_path, f"V\n{letter}\n1\n")
    assert str(info.value) == f"ascii line 2, column V: unknown ascii type {letter} {LETTERS}"
    assert not os.path.lexists(tmp_path / "t")


def random_token(rng):
    pick = rng.integers(12)
    digits = "".join(rng.choice(list("0123456789"), rng.integers(1, 25)))
    sign = rng.choice(["", "+", "-"])
    if pick == 0:
        return sign + digits
    if pick == 1:
        return f"{sign}{int(rng.integers(-2**31 - 3, 2**31 + 3))}".replace("+-", "-")
    if pick == 2:
        return sign + digits[: rng.integers(1, 4)] + "." + digits[: rng.integers(0, 4)]
    if pick == 3:
        return f"{sign}{digits[:3]}e{rng.choice(['', '+', '-'])}{rng.integers(0, 400)}"
    if pick == 4:
        return repr(float(rng.choice([-1, 1]) * 3.4028235e38 * (1 + rng.uniform(-1e-7, 1e-7))))
    if pick == 5:
        return rng.choice(["inf", "-INF", "Infinity", "nan", "NaN", "-nan", "infinit", "na"])
    if pick == 6:
        return repr(float(rng.integers(-2**31 - 3, 2**31 + 3)) + rng.choice([0.0, 0.5, 0.25]))
    if pick == 7:
        return "".join(rng.choice(list("abe.+-0123456789_x"), rng.integers(1, 6)))
    if pick == 8:
        return repr(float(rng.standard_normal()) * 10.0 ** int(rng.integers(-320, 309)))
    if pick == 9:
        return sign + "." + digits[:5]
    if pick == 10:
        return f"{digits[:2]}E{rng.integers(-60, 60)}"
    return str(int(rng.integers(-2**31 - 3, 2**31 + 3)))


def test_random_fields_against_the_model(tmp_path):
    """Random tokens in every number column: the valid ones stored as the
    model reads them (one file), each refused one refusing its whole file
    with its line and column (a sample, one file each)."""
    rng = np.random.default_rng(56)
    cases = 0
    for letter in "IDR":
        tokens = [random_token(rng) for _ in range(1500)]
        good = [(t, model_field(letter, t)) for t in tokens if model_field(letter, t) is not None]
        bad = [t for t in tokens if model_field(letter, t) is None]
        assert good and bad
        rows = "\n".join(f"{i} {t}" for i, (t, _) in enumerate(good))
        got = import_text(tmp_path, f"N V\nI {letter}\n{rows}\n", f"good{letter}").getcol("V")
        same_bits(got, np.array([w for _, w in good]))
        cases += len(good)
        for token in bad[:60]:
            at = int(rng.integers(0, 4))
            lines = ["N V", f"I {letter}"] + [f"{k} 1" for k in range(at)] + [f"{at} {token}", "9 2"]
            with pytest.raises(ValueError) as info:
                import_text(tmp_path, "\n".join(lines) + "\n")
            assert_refused(tmp_path, info, 3 + at, "V", token, letter)
            cases += 1
    assert cases > 1000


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


DTYPES = {"short": np.int16, "uint": np.uint32, "bool": np.bool_, "uchar": np.uint8,
          "ushort": np.uint16, "int": np.int32, "int64": np.int64, "float": np.float32,
          "complex": np.complex64, "dcomplex": np.complex128}


def one_cell_table(tmp_path, vtype, value):
    t = tables.table(str(tmp_path / "t"), tables.maketabdesc(
        [tables.makescacoldesc("V", 0, valuetype=vtype)]), 1)
    t.putcol("V", np.array([value], dtype=DTYPES[vtype]) if vtype in DTYPES else [value])
    return t


@pytest.mark.parametrize("vtype, value, letter, text", [
    ("short", 5, "I", "5"),
    ("short", -3, "I", "-3"),
    ("uint", 7, "I", "7"),
    ("uint", 2**31 - 1, "I", "2147483647"),
    ("uchar", 200, "I", "200"),
    ("ushort", 65000, "I", "65000"),
    ("int", -5, "I", "-5"),
    ("int64", -2**31, "I", "-2147483648"),
    ("float", 1e-7, "R", "0.0000001"),
    ("float", 3e38, "R", "300000000000000000000000000000000000000"),
    ("dcomplex", 0.1 + 1e20j, "X", "0.1 100000000000000000000"),
    ("string", "a", "S", "a"),
])
def test_cell_text_by_kind(tmp_path, vtype, value, letter, text):
    assert exported(one_cell_table(tmp_path, vtype, value), tmp_path) == f"V\n{letter}\n{text}\n"


@pytest.mark.parametrize("vtype, value, why", [
    ("uint", 2**31, "2147483648 is outside the range of the letter I (Int, -2147483648 to 2147483647)"),
    ("uint", 4294967295, "4294967295 is outside the range of the letter I (Int, -2147483648 to 2147483647)"),
    ("int64", -2**63, "-9223372036854775808 is outside the range of the letter I (Int, -2147483648 to "
                      "2147483647)"),
    ("bool", True, "Bool values have no letter in ascii table text"),
    ("complex", 1.5 - 2j, "Complex values have no letter in ascii table text"),
    ("string", "a b", 'the text "a b" holds white space, which splits it on reading'),
    ("string", "Cyg\u00a0A", 'the text "Cyg\u00a0A" holds white space, which splits it on reading'),
    ("string", "x\ny", 'the text "x\\ny" holds white space, which splits it on reading'),
    ("string", "", "an empty text, which reading skips"),
    ("string", "#1", "the text \"#1\" starts a line with '#', which reading refuses as a comment"),
])
def test_cells_the_text_cannot_carry_back_are_refused(tmp_path, vtype, value, why):
    t = one_cell_table(tmp_path, vtype, value)
    out = tmp_path / "out.txt"
    with pytest.raises(ValueError) as info:
        t.toascii(str(out))
    assert str(info.value) == f"toascii: column V, row 0: {why}"
    assert not out.exists()


def test_array_and_record_columns_are_refused(tmp_path):
    desc = tables.maketabdesc([
        tables.makescacoldesc("I", 0, valuetype="int"),
        tables.makearrcoldesc("A", 0, shape=[2], valuetype="int"),
        tables.makescacoldesc("R", {}, valuetype="record")])
    t = tables.table(str(tmp_path / "t"), desc, 2)
    t.putcol("A", np.array([[1, 2], [3, 4]], dtype=np.int32))
    t.putcell("R", 0, {"a": 1, "b": "x\ny"})
    out = tmp_path / "out.txt"
    for columns, name, kind in [(None, "A", "Array"), (["I", "R"], "R", "Record")]:
        with pytest.raises(ValueError) as info:
            t.toascii(str(out), columns)
        assert str(info.value) == f"toascii: column {name}, row 0: {kind} values have no letter in ascii table text"
    assert not out.exists()
    assert exported(t, tmp_path, ["I"]) == "I\nI\n0\n0\n"


def test_a_later_row_is_named(tmp_path):
    t = make_table(tmp_path, [("N", "int", [1, 2, 3]), ("S", "string", ["a", "b", "c d"])], 3)
    with pytest.raises(ValueError) as info:
        t.toascii(str(tmp_path / "out.txt"))
    assert str(info.value) == 'toascii: column S, row 2: the text "c d" holds white space, which splits it on reading'
    # "#" only starts a comment at the start of a line
    t.putcell("S", 2, "#c")
    assert exported(t, tmp_path) == "N S\nI S\n1 a\n2 b\n3 #c\n"


@pytest.mark.parametrize("columns, why", [
    (("V", "V"), ('"V"', "it is repeated")),
    (["V", "W", "V"], ('"V"', "it is repeated")),
])
def test_names_the_text_cannot_carry_back(tmp_path, columns, why):
    t = make_table(tmp_path, [("V", "int", [1, 2]), ("W", "int", [3, 4])], 2)
    with pytest.raises(ValueError) as info:
        t.toascii(str(tmp_path / "out.txt"), columns)
    assert str(info.value) == "toascii: column name %s: %s" % why
    assert not (tmp_path / "out.txt").exists()


@pytest.mark.parametrize("name, why", [
    ("a b", 'the text "a b" holds white space, which splits it on reading'),
    ("#a", "the text \"#a\" starts a line with '#', which reading refuses as a comment"),
    ("\ufeffa", "it starts with a byte-order mark, which reading drops"),
])
def test_column_names_the_text_cannot_carry_back(tmp_path, name, why):
    t = make_table(tmp_path, [(name, "int", [1])], 1)
    with pytest.raises(ValueError) as info:
        t.toascii(str(tmp_path / "out.txt"))
    assert str(info.value) == "toascii: column name %s: %s" % ('"%s"' % name, why)


def test_empty_table_gives_names_and_letters_only(tmp_path):
    t = make_table(tmp_path, [("V", "double", [])], 0)
    assert exported(t, tmp_path) == "V\nS\n"


@pytest.mark.parametrize("rows, columns, text", [
    (0, [], "\n\n"),
    (2, [], "\n\n\n\n"),
    (0, ["W", "V"], "W V\nS S\n"),
    (2, ["W", "V"], "W V\nI I\n3 1\n4 2\n"),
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
    src = make_table(tmp_path, [("D", "double", np.array(doubles)), ("R", "float", floats),
                                ("I", "int", ints), ("S", "string", strings),
                                ("X", "dcomplex", dcomplex)], n)
    out = tmp_path / "out.txt"
    src.toascii(str(out))
    back = tables.tablefromascii(str(tmp_path / "back"), str(out))
    assert back.colnames() == ["D", "R", "I", "S", "X"]
    assert back.nrows() == n
    for col in ["D", "R", "I", "X"]:
        same_bits(back.getcol(col), src.getcol(col))
    assert back.getcol("S") == strings


def test_round_trip_of_float_extremes(tmp_path):
    # A Float column keeps its extremes, infinities and NaN.
    src = make_table(tmp_path, [("R", "float", np.array([3.4028235e38, -np.inf, np.nan], dtype=np.float32))], 3)
    out = tmp_path / "out.txt"
    src.toascii(str(out))
    back = tables.tablefromascii(str(tmp_path / "back"), str(out))
    same_bits(back.getcol("R"), src.getcol("R"))


# ---------------------------------------------------------------------------
# Random round trips: toascii then tablefromascii gives every value back
# exactly, or toascii refuses the first cell that would not come back, before
# anything is written.

WHITE_SPACE = set(map(chr, [*range(0x9, 0xE), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028, 0x2029,
                            0x202F, 0x205F, 0x3000]))
TEXT_PIECES = ["a", "Cyg", "äö€", "1e5", "-0", "NaN", "\x1c", "\u200b", "#", "x", "\\", "\"", "ß", "\ufeff"]
INT_DTYPES = {"uchar": np.uint8, "short": np.int16, "ushort": np.uint16, "int": np.int32, "uint": np.uint32,
              "int64": np.int64}


def random_text(rng):
    if rng.random() < 0.1:
        return ""
    pieces = [str(rng.choice(TEXT_PIECES)) for _ in range(rng.integers(1, 4))]
    if rng.random() < 0.15:
        pieces.insert(int(rng.integers(0, len(pieces) + 1)), str(rng.choice(sorted(WHITE_SPACE))))
    return "".join(pieces)


def random_floats(rng, n, dtype):
    info = np.finfo(dtype)
    special = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, info.max, -info.max, info.tiny,
                        info.smallest_subnormal, info.eps], dtype=dtype)
    with np.errstate(over="ignore"):
        values = (rng.standard_normal(n) * 10.0 ** rng.integers(-40, 38, n)).astype(dtype)
    pick = rng.random(n) < 0.3
    values[pick] = rng.choice(special, int(pick.sum()))
    return values


def random_column(rng, vtype, n):
    if vtype in INT_DTYPES:
        info = np.iinfo(INT_DTYPES[vtype])
        values = rng.integers(-1000, 1000, n)
        values = np.clip(values, info.min, info.max)
        for row in np.flatnonzero(rng.random(n) < 0.3):
            values[row] = rng.choice([info.min, info.max, 2**31 - 1, -2**31, 2**31, -2**31 - 1,
                                      int(rng.integers(info.min, info.max, endpoint=True))])
        return np.clip(values, info.min, info.max).astype(INT_DTYPES[vtype])
    if vtype in ("float", "double"):
        return random_floats(rng, n, np.float32 if vtype == "float" else np.float64)
    if vtype in ("dcomplex", "complex"):
        part = np.float64 if vtype == "dcomplex" else np.float32
        values = np.empty(n, np.complex128 if vtype == "dcomplex" else np.complex64)
        values.real, values.imag = random_floats(rng, n, part), random_floats(rng, n, part)
        return values
    if vtype == "bool":
        return rng.random(n) < 0.5
    return [random_text(rng) for _ in range(n)]


def model_refusal(columns, nrow):
    """(column, row) of the first cell toascii must refuse, or None."""
    for col_idx, (name, vtype, values) in enumerate(columns):
        for row in range(nrow):
            value = values[row]
            if vtype in ("bool", "complex"):
                return name, row
            if vtype in INT_DTYPES and not -2**31 <= int(value) < 2**31:
                return name, row
            if vtype == "string" and (value == "" or WHITE_SPACE & set(value)
                                      or (col_idx == 0 and value.startswith("#"))):
                return name, row
    return None


def test_random_round_trips(tmp_path):
    rng = np.random.default_rng(64)
    vtypes = list(INT_DTYPES) + ["float", "double", "dcomplex", "string", "bool", "complex"]
    written = refused = 0
    for trial in range(300):
        nrow = int(rng.integers(0, 6))
        ncol = int(rng.integers(1, 5))
        # Refusable types are rarer, so most tables make it through.
        columns = [(f"C{k}", str(rng.choice(vtypes, p=[0.09] * 6 + [0.1, 0.1, 0.08, 0.12, 0.03, 0.03])), None)
                   for k in range(ncol)]
        columns = [(name, vtype, random_column(rng, vtype, nrow)) for name, vtype, _ in columns]
        src = make_table(tmp_path, columns, nrow, name=f"src{trial}")
        out = tmp_path / f"out{trial}.txt"
        want_refusal = model_refusal(columns, nrow)
        if want_refusal is not None:
            with pytest.raises(ValueError) as info:
                src.toascii(str(out))
            assert str(info.value).startswith("toascii: column %s, row %d: " % want_refusal), str(info.value)
            assert not out.exists()
            refused += 1
            continue
        src.toascii(str(out))
        back = tables.tablefromascii(str(tmp_path / f"back{trial}"), str(out))
        assert back.colnames() == [name for name, _, _ in columns] and back.nrows() == nrow
        for name, vtype, values in columns:
            got = back.getcol(name)
            if vtype == "string" or nrow == 0:
                assert list(got) == list(values)
            elif vtype in INT_DTYPES:
                assert got.dtype == np.int32 and got.tolist() == [int(v) for v in values]
            else:
                same_bits(got, np.asarray(values))
        written += 1
    assert written > 25 and refused > 10
