"""One rule for every value entering a cell or a keyword: it is stored as the
column type holds it, converted in one of the named ways (a fraction
truncated toward zero from NumPy buffers and TaQL, an integer rounded into
Float/Double as NumPy casts it, a number's text in a String cell written by
TaQL), or the whole call is refused and nothing is stored, which a flush and
a fresh open confirm for every cell of the table.

The table of cases is every way in x every dangerous value kind x every
column type (scalar and fixed-shape array), where the way applies to that
column; its size is len(CASES): 5679 cases (15 ways, 23 value kinds, 12
types as scalar and as fixed-shape [2] array columns), plus 58 keyword
cases and 46 reproducer cases below (5783 in all).  The expectation of each
case comes from the model in value_rule_model.py, never from a hard-coded
answer."""
import contextlib
import decimal
import math
import os
import pathlib
import re
import shutil
import tempfile

import numpy as np
import pytest

import quorvel
from value_rule_model import (GOOD, INTEGER, NROW, TYPES, Pristine, Refused, assert_column, cell,
                              as_numpy, element, expected_column, initial_cells, limits, normalise, read_all,
                              scratch_base, taql_literal)

tables = quorvel.tables
taql = tables.taql
images = quorvel.images

REFUSALS = (RuntimeError, TypeError, ValueError)


# ---------------------------------------------------------------------------
# The value kinds: each gives the bad element for a column type.

def _past_max(vt):
    if vt in INTEGER or vt == "boolean":
        return limits(vt)[1] + 1
    return 2**53 + 1 if vt != "string" else 2**31


def _past_min(vt):
    if vt in INTEGER or vt == "boolean":
        return limits(vt)[0] - 1
    return -(2**63) if vt != "string" else -(2**31) - 1


KINDS = {
    "good": lambda vt: GOOD[vt],
    "nan": lambda vt: float("nan"),
    "inf": lambda vt: float("inf"),
    "-inf": lambda vt: float("-inf"),
    "past_max": _past_max,
    "past_min": _past_min,
    "1e30": lambda vt: 1e30,
    "1e300": lambda vt: 1e300,
    "minus_one": lambda vt: -1,
    "text": lambda vt: "abc",
    "digits_text": lambda vt: "5",
    "table_text": lambda vt: "Table: notes",
    "number": lambda vt: 3,
    "bool": lambda vt: True,
    "fraction": lambda vt: 2.5,
    "neg_fraction": lambda vt: -2.5,
    "complex": lambda vt: 1 + 2j,
    "datetime64": lambda vt: np.datetime64("2020-01-01"),
    "timedelta64": lambda vt: np.timedelta64(5, "s"),
    "bytes": lambda vt: b"ab",
    "object": lambda vt: object(),
    "none": lambda vt: None,
    # A list where a scalar cell belongs; in a fixed-shape [2] array column
    # a cell of three elements (bad_cell).
    "array_or_shape": lambda vt: [GOOD[vt]] * 2,
}


def bad_cell(kind, vt, array_column):
    g = GOOD[vt]
    if kind == "array_or_shape" and array_column:
        return [g, g, g]
    e = KINDS[kind](vt)
    return [g, e] if array_column else e


def good_cell(vt, array_column):
    return [GOOD[vt]] * 2 if array_column else GOOD[vt]


def taql_cell(kind, vt, array_column):
    """(TaQL expression, the cell value it stands for) or None."""
    g = GOOD[vt]
    if kind == "array_or_shape":
        n = 3 if array_column else 2
        return f"array({', '.join([taql_literal(g)] * n)})", [g] * n
    e = KINDS[kind](vt)
    text = taql_literal(e)
    if text is None:
        return None
    if array_column:
        return f"array({text}, {text})", [e, e]
    return text, e


# ---------------------------------------------------------------------------
# The ways in.  A case writes three cells (or one, for putcell), the bad one
# second, and the model gives the column it expects, or None for a refusal.

PYTHON_WAYS = ["putcell", "putcol_list", "putcol_array", "putcolnp", "putvarcol", "row_dict",
               "putcolslice", "putcol_array+copy", "putcol_array+select_into"]
TAQL_WAYS = ["update", "insert", "create+insert", "alter_add+update"]
OTHER_WAYS = ["tablefromascii", "images.putdata"]


def applies(way, vt, array_column, kind):
    if way == "putcolslice":
        return array_column and kind != "array_or_shape"
    if way.startswith("putcol_array+"):
        # A copy carries what was stored; a refused value is putcol_array's case.
        g = good_cell(vt, array_column)
        arr = as_numpy([g, bad_cell(kind, vt, array_column), g])
        return _or_none(rows_model, vt, array_column, np_cells(arr, array_column), "np") is not None
    if way in ("create+insert", "alter_add+update") and vt == "ushort":
        return False  # TaQL's column definitions have no UShort type
    if way in TAQL_WAYS:
        tc = taql_cell(kind, vt, array_column)
        if tc is None:
            return False
        # TaQL's complex values into complex array cells: not part of the rule.
        return not (array_column and vt in ("complex", "dcomplex") and isinstance(tc[1][0], complex))
    if way == "tablefromascii":
        return not array_column and TYPES[vt][2] is not None and ascii_token(kind, vt) is not None
    if way == "images.putdata":
        return array_column and vt in ("float", "double") and kind != "array_or_shape"
    return True


def rows_model(vt, array_column, cells, family):
    return [cell(vt, c, family, array_column) for c in cells]


def list_family(array_column):
    # Lists of cells for an array column are read as NumPy makes them, so a
    # fraction is truncated there; a Python scalar's fraction is refused.
    return "list" if array_column else "py"


def np_cells(arr, array_column):
    return [list(arr[i]) for i in range(len(arr))] if array_column else [arr[i] for i in range(len(arr))]


def python_way(way, t, vt, array_column, kind):
    """(the model's stored column or None for a refusal, the write itself)."""
    g, b = good_cell(vt, array_column), bad_cell(kind, vt, array_column)
    cells = [g, b, g]
    before = list(initial_cells(vt, array_column))
    if way == "putcell":
        try:
            want = before[:1] + [cell(vt, b, "py", array_column)] + before[2:]
        except Refused:
            want = None
        return want, lambda: t.putcell("cval", 1, b)
    if way == "putcol_list":
        want = _or_none(rows_model, vt, array_column, cells, list_family(array_column))
        return want, lambda: t.putcol("cval", cells)
    if way in ("putvarcol", "row_dict"):
        want = _or_none(rows_model, vt, array_column, cells, list_family(array_column))
        value = {f"r{i}": c for i, c in enumerate(cells)}
        return want, lambda: (t.putvarcol if way == "putvarcol" else t.putcol)("cval", value)
    if way == "putcolslice":
        arr = as_numpy([[c[1]] for c in cells])
        try:
            # The value is cut as putcol cuts it: each element by the rule for NumPy buffers.
            family = "py" if arr.dtype == object else "np"  # an object array's elements are Python values
            want = [[before[i][0], element(vt, arr[i][0], family)] for i in range(NROW)]
        except Refused:
            want = None
        return want, lambda: t.putcolslice("cval", arr, [1], [1])
    # The NumPy array ways.
    arr = as_numpy(cells)
    want = _or_none(rows_model, vt, array_column, np_cells(arr, array_column), "np")
    return want, lambda: (t.putcolnp if way == "putcolnp" else t.putcol)("cval", arr)


def _or_none(f, *args):
    try:
        return f(*args)
    except Refused:
        return None


def ascii_token(kind, vt):
    e = KINDS[kind](vt)
    if isinstance(e, str):
        return None if " " in e else (f"{e} 0" if vt == "dcomplex" else e)
    if isinstance(e, bool):
        return None
    if isinstance(e, complex):
        return f"{e.real!r} {e.imag!r}" if vt == "dcomplex" else None
    if isinstance(e, (int, float)):
        text = repr(e)
        return f"{text} 0" if vt == "dcomplex" else text
    return None


def ascii_model(token, vt):
    """What a token becomes in a column of vt's letter."""
    if vt == "string":
        return token
    if vt == "dcomplex":
        re_, im = token.split()
        try:
            return element(vt, complex(float(re_), float(im)), "ascii")
        except ValueError:
            raise Refused("not a number") from None
    try:
        value = int(token)
    except ValueError:
        try:
            value = float(token)
        except ValueError:
            raise Refused("not a number") from None
    return element(vt, value, "ascii")


# ---------------------------------------------------------------------------
# The table of cases.

def _cases():
    out = []
    for vt in TYPES:
        for array_column in (False, True):
            for way in PYTHON_WAYS + TAQL_WAYS + OTHER_WAYS:
                for kind in KINDS:
                    if applies(way, vt, array_column, kind):
                        out.append(pytest.param(way, vt, array_column, kind,
                                                id=f"{way}-{vt}-{'array' if array_column else 'scalar'}-{kind}"))
    return out


CASES = _cases()


@pytest.fixture(scope="module")
def scratch():
    base = scratch_base()
    yield base
    shutil.rmtree(base, ignore_errors=True)


@pytest.fixture(scope="module")
def pristine(scratch):
    os.mkdir(os.path.join(scratch, "pristine"))
    return Pristine(os.path.join(scratch, "pristine"))


@pytest.fixture
def workdir(scratch, request):
    """A fresh directory per case (removed after it)."""
    path = pathlib.Path(tempfile.mkdtemp(dir=scratch))
    yield path
    shutil.rmtree(path, ignore_errors=True)


# Words of the interpreter or of the binding's inner workings, never of a
# refusal the user reads.
INTERNAL_WORDS = ["function takes", "len()", "has no len", "object of type", "PyObject", "NoneType", "Traceback",
                  "unsupported operand", "codec", "argument", "nullptr", "RecordValue", "ArrayData", "std::",
                  "Array<", "putcol:", "unsupported array data"]


def assert_refusal_speaks_plainly(text, *names):
    """A refusal names what it is given to name (column or keyword, row) and
    holds no interpreter- or binding-internal text."""
    for name in names:
        assert name in text, f"message {text!r} does not name {name!r}"
    for word in INTERNAL_WORDS:
        assert word not in text, f"message {text!r} holds the internal words {word!r}"


def refusal_names(info, *names):
    text = str(info.value)
    for name in names:
        assert name in text, f"message {text!r} does not name {name!r}"


@contextlib.contextmanager
def described(what):
    """Prefixes `what` to an assertion failure, to tell a failure's cause."""
    try:
        yield
    except AssertionError as e:
        raise AssertionError(f"{what}: {e}") from None


def check_table(path, vt, want_cval, want_nb, nrow, array_column=False):
    got, got_nrow = read_all(path, ["cval", "nb"])
    assert got_nrow == nrow
    with described("after flush and reopen the column differs from the model"):
        assert_column(vt, got["cval"], expected_column(vt, want_cval, array_column))
    np.testing.assert_array_equal(got["nb"], np.array(want_nb, np.int32))
    assert got["nb"].dtype == np.int32


@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::DeprecationWarning")
@pytest.mark.parametrize("way, vt, array_column, kind", CASES)
def test_value_rule(workdir, pristine, way, vt, array_column, kind):
    if way == "tablefromascii":
        return check_ascii(workdir, vt, kind)
    if way == "images.putdata":
        return check_putdata(workdir, vt, kind)
    path = str(workdir / "t")
    before = list(initial_cells(vt, array_column))
    nb = [10, 20, 30]
    if way == "create+insert":
        shape = " NDIM=1 SHAPE=[2]" if array_column else ""
        taql(f"CREATE TABLE '{path}' [cval {TYPES[vt][1]}{shape}, nb int]")
        before, nb = [], []
    else:
        pristine.copy(vt, array_column, path)
    t = tables.table(path, readonly=False)
    try:
        _check_way(workdir, pristine, t, path, way, vt, array_column, kind, before, nb)
    finally:
        t.close()


def _check_way(workdir, pristine, t, path, way, vt, array_column, kind, before, nb):
    column = "cval"
    if way == "alter_add+update":
        shape = " NDIM=1 SHAPE=[2]" if array_column else ""
        taql(f"ALTER TABLE $1 ADD c2 {TYPES[vt][1]}{shape}", [t])
        column = "c2"
        before = list(normalise(vt, t.getcol("c2")))
    if way in PYTHON_WAYS:
        want, action = python_way(way.split("+")[0], t, vt, array_column, kind)
        raised = _raised(action)
        want_nb, want_nrow = nb, NROW
    else:
        expr, value = taql_cell(kind, vt, array_column)
        stored = _or_none(cell, vt, value, "taql", array_column)
        if way in ("update", "alter_add+update"):
            statement = f"UPDATE $1 SET nb = 99, {column} = {expr}"
            want = None if stored is None else [stored] * NROW
            want_nb, want_nrow = [99] * NROW, NROW
        else:
            statement = f"INSERT INTO $1 (nb, cval) SELECT 99, {expr} FROM $2 LIMIT 1"
            want = None if stored is None else before + [stored]
            want_nb, want_nrow = nb + [99], len(before) + 1
        source = tables.table(pristine.path(vt, array_column))
        raised = _raised(lambda: taql(statement, [t, source]))
    if want is None:
        assert raised is not None, f"stored a value the column cannot hold: {t.getcol(column)!r}"
        assert isinstance(raised, REFUSALS), repr(raised)
        # A literal TaQL cannot read fails to parse, before any column is known.
        unreadable = way in TAQL_WAYS and "parse error: invalid number" in str(raised)
        assert column in str(raised) or unreadable, f"message {str(raised)!r} does not name the column"
        if way in PYTHON_WAYS:
            # The row of the first value refused (the bad cell is row 1, but a
            # NumPy array of it may hold a good cell the column refuses too).
            assert_refusal_speaks_plainly(str(raised), f"column {column}")
            assert re.search(rf"column {column}: row [0-{NROW - 1}]: ", str(raised)), f"no row in {str(raised)!r}"
        elif not unreadable:
            assert_refusal_speaks_plainly(str(raised), column)
        want, want_nb, want_nrow = before, nb, len(before)
        # The writable handle sees no pending change either.
        with described("refused, but part of the call was stored"):
            assert_column(vt, t.getcol(column) if want_nrow else expected_column(vt, [], array_column),
                          expected_column(vt, want, array_column))
    else:
        assert raised is None, f"refused a value the model stores: {raised!r}"
    t.flush()
    t.close()
    if column == "c2":
        got, _ = read_all(path, ["c2"])
        with described("after flush and reopen the column differs from the model"):
            assert_column(vt, got["c2"], expected_column(vt, want, array_column))
        want = list(initial_cells(vt, array_column))
    check_table(path, vt, want, want_nb, want_nrow, array_column)
    if way.endswith("+copy") or way.endswith("+select_into"):
        copy = str(workdir / "copy")
        if way.endswith("+copy"):
            tables.table(path).copy(copy, deep=True)
        else:
            taql(f"SELECT * INTO '{copy}' FROM $1", [tables.table(path)])
        check_table(copy, vt, want, want_nb, want_nrow, array_column)


def _raised(f):
    """The exception f() raised, or None."""
    try:
        f()
    except Exception as e:  # noqa: BLE001 - the case decides what is acceptable
        return e
    return None


def check_ascii(tmp_path, vt, kind):
    letter = TYPES[vt][2]
    token = ascii_token(kind, vt)
    good = ascii_token("good", vt)
    src = tmp_path / "in.txt"
    src.write_text(f"nb cval\nI {letter}\n1 {good}\n2 {token}\n3 {good}\n")
    path = str(tmp_path / "t")
    try:
        want = [ascii_model(good, vt), ascii_model(token, vt), ascii_model(good, vt)]
    except Refused:
        want = None
    if want is None:
        with pytest.raises(REFUSALS) as info:
            tables.tablefromascii(path, str(src))
        refusal_names(info, "cval")
        assert "line 4" in str(info.value).lower(), f"message {str(info.value)!r} does not name line 4"
        assert not os.path.lexists(path)
        return
    tables.tablefromascii(path, str(src)).close()
    check_table(path, vt, want, [1, 2, 3], 3)


IMAGE_SHAPE = (2, 3)


def make_image(tmp_path, vt):
    """An image of IMAGE_SHAPE whose raster column holds vt (Double as other
    programs write them), filled with 1.0."""
    made = str(tmp_path / "f.im")
    images.image(made, shape=list(IMAGE_SHAPE))
    if vt == "float":
        im = images.image(made)
    else:
        path = str(tmp_path / "d.im")
        t = tables.table(path, {"map": {"valueType": "double", "ndim": 2, "shape": list(IMAGE_SHAPE)}}, 1)
        t.putkeywords({"coords": tables.table(made).getkeywords()["coords"]})
        t.close()
        with open(os.path.join(made, "table.info"), "rb") as f, \
                open(os.path.join(path, "table.info"), "wb") as g:
            g.write(f.read())
        im = images.image(path)
    im.putdata(np.ones(IMAGE_SHAPE))
    return im


def check_putdata(tmp_path, vt, kind):
    im = make_image(tmp_path, vt)
    name = im.name()
    dtype = TYPES[vt][0]
    flat = [0.1, KINDS[kind](vt)] + [-0.75] * (math.prod(IMAGE_SHAPE) - 2)
    data = as_numpy(flat).reshape(IMAGE_SHAPE)
    try:
        want = np.array([element(vt, e, "np") for e in data.ravel()], dtype).reshape(IMAGE_SHAPE)
    except Refused:
        want = None
    before = im.getdata()
    if want is None:
        with pytest.raises(REFUSALS):
            im.putdata(data)
        want = before
    else:
        im.putdata(data)
    del im
    got = images.image(name).getdata()
    assert got.dtype == dtype
    np.testing.assert_array_equal(got, want)
    # saveas writes the pixels into the new image's raster type by the same
    # rule: exactly, or refused where that type cannot hold them.
    out = str(tmp_path / "saved.im")
    saved_type = {np.dtype(np.float32): "float", np.dtype(np.float64): "double"}
    try:
        images.image(name).saveas(out)
    except REFUSALS:
        assert not os.path.lexists(out)
        assert any(not np.isfinite(np.float32(v)) for v in want.ravel() if np.isfinite(v))
        return
    saved = images.image(out).getdata()
    assert saved.dtype in saved_type
    target = saved_type[saved.dtype]
    np.testing.assert_array_equal(saved, np.reshape([element(target, v, "np") for v in want.ravel()], want.shape))


# ---------------------------------------------------------------------------
# Keywords: a value keeps its kind, arrays their dtype, or it is refused.

NUMERIC_DTYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64",
                  "float16", "float32", "float64", "complex64", "complex128", "bool", "str"]
# dtypes without a table element type: refused, or kept as an array of
# the same kind that holds the values exactly.
NO_TABLE_KIND = {"int8", "uint64", "float16"}


def _kw_values():
    out = []
    for name in NUMERIC_DTYPES:
        values = {"str": ["a", "bc"], "bool": [True, False]}.get(name, [1, 255 if name != "int8" else -1])
        if name.startswith("complex"):
            values = [1 + 2j, -0.5j]
        out.append(pytest.param(np.array(values, dtype=name), "array", id=f"array-{name}"))
    out += [
        pytest.param(float("nan"), "scalar", id="nan"),
        pytest.param(float("-inf"), "scalar", id="-inf"),
        pytest.param(1e300, "scalar", id="1e300"),
        pytest.param(2**63 - 1, "scalar", id="int64_max"),
        pytest.param(-(2**63), "scalar", id="int64_min"),
        pytest.param(1 + 2j, "scalar", id="complex"),
        # In a keyword this text refers to the subtable "notes" of the table
        # (in a String cell it is only text).
        pytest.param("Table: notes", "subtable", id="table_text"),
        pytest.param(2**63, "refused", id="past_int64"),
        pytest.param(10**400, "refused", id="past_double"),
        pytest.param(decimal.Decimal("-1e400"), "refused", id="decimal_past_double"),
        pytest.param(np.datetime64("2020-01-01"), "refused", id="datetime64"),
        pytest.param(np.timedelta64(5, "s"), "refused", id="timedelta64"),
        pytest.param(b"ab", "refused", id="bytes"),
        pytest.param(object(), "refused", id="object"),
        pytest.param(np.array([object(), 1], dtype=object), "refused", id="object_array"),
        pytest.param(np.array([np.datetime64("2020-01-01")]), "refused", id="datetime64_array"),
        pytest.param({"f": {"g": b"x"}}, "refused", id="record_field_bytes"),
        pytest.param({1: 2}, "refused", id="record_key_int"),
        pytest.param(np.ma.masked_array([1.0, 2.0], mask=[True, False]), "refused", id="masked"),
        pytest.param(np.array([2**64 - 1], dtype=np.uint64), "refused", id="uint64_past_int64"),
    ]
    return out


@pytest.mark.parametrize("where", ["table", "column"])
@pytest.mark.parametrize("value, expect", _kw_values())
def test_keyword_values(workdir, pristine, where, value, expect):
    path = pristine.copy("double", False, str(workdir / "t"))
    t = tables.table(path, readonly=False)
    try:
        stored = _put_keyword(t, where, value, expect)
        t.flush()
    finally:
        t.close()
    again = tables.table(path)
    kws = again.getkeywords() if where == "table" else again.getcolkeywords("cval")
    assert kws["kw_first"] == 7
    if not stored:
        assert "kw_x" not in kws
        return
    got = kws["kw_x"]
    if expect == "array" and value.dtype.kind == "U":
        # A keyword of texts reads back as a list of str.
        assert isinstance(got, list) and all(type(x) is str for x in got), f"stored {got!r}"
        assert got == value.tolist()
    elif expect == "array":
        assert isinstance(got, np.ndarray), f"stored {got!r} instead of an array"
        if value.dtype.name in NO_TABLE_KIND:
            assert got.dtype.kind == value.dtype.kind or {got.dtype.kind, value.dtype.kind} <= set("iu")
        else:
            assert got.dtype == value.dtype
        np.testing.assert_array_equal(got, value)
    elif expect == "subtable":
        # Table keywords read it back with the subtable's full path.
        assert got in ("Table: " + os.path.join(path, "notes"), value)
    elif isinstance(value, complex):
        assert tuple(got) == (value.real, value.imag)  # a complex keyword reads as (real, imag)
    else:
        assert type(got) is type(value)
        np.testing.assert_array_equal(got, value)


def shown_value(value):
    """A part of the value as a refusal must show it."""
    if isinstance(value, dict):
        return "field f: field g: cannot store b'x'" if "f" in value else "keyword names must be strings: 1 is an int"
    if isinstance(value, np.ma.MaskedArray):
        return "np.ma.filled"
    if isinstance(value, np.ndarray):
        return {"O": "<object object", "M": "datetime64", "u": str(value[0])}[value.dtype.kind]
    if isinstance(value, decimal.Decimal):
        return str(value)
    if isinstance(value, int):
        return str(value)[:20]
    return repr(value)[:12]


def _put_keyword(t, where, value, expect):
    """Puts kw_first and then kw_x; whether kw_x was stored."""
    put = t.putkeyword if where == "table" else (lambda k, v: t.putcolkeyword("cval", k, v))
    put("kw_first", 7)
    if expect == "refused" or (expect == "array" and value.dtype.name in NO_TABLE_KIND):
        try:
            put("kw_x", value)
        except REFUSALS as e:
            text = str(e)
            # The keyword named, and its column where it has one; never a
            # column where there is none.
            names = ["keyword kw_x"] + (["column cval: keyword kw_x"] if where == "column" else [])
            assert_refusal_speaks_plainly(text, *names, shown_value(value))
            assert "column" not in text.replace("column cval:", ""), f"message {text!r} speaks of a column"
            return False
        assert expect != "refused", "a value of no table kind was stored"
        return True
    put("kw_x", value)
    return True


# ---------------------------------------------------------------------------
# The reproducers of the report, each with its sound answer.

REPRO_COLUMNS = {"uc": "uchar", "ui": "uint", "i": "int", "b": "boolean", "x": "double", "f": "float",
                 "s": "string", "dc": "dcomplex"}
REPRO_ARRAYS = {"ai": "int", "as": "string"}


@pytest.fixture
def repro(workdir):
    """Two rows: uc, ui, i, b, x (= [NaN, 1e30]), f, s, dc and the fixed-shape
    [2] array columns ai (Int) and as (String)."""
    descs = [tables.makescacoldesc(n, GOOD[vt], valuetype=vt) for n, vt in REPRO_COLUMNS.items()]
    descs += [tables.makearrcoldesc(n, GOOD[vt], shape=[2], valuetype=vt) for n, vt in REPRO_ARRAYS.items()]
    path = str(workdir / "r")
    t = tables.table(path, tables.maketabdesc(descs), nrow=2)
    for n, vt in REPRO_COLUMNS.items():
        t.putcol(n, np.array([GOOD[vt]] * 2, TYPES[vt][0]) if vt != "string" else ["p", "q"])
    t.putcol("x", np.array([np.nan, 1e30]))
    t.putcol("ai", np.array([[1, 2], [3, 4]], np.int32))
    t.putcol("as", {"shape": [2, 2], "array": ["a", "b", "c", "d"]})
    t.flush()
    yield t
    t.close()


def _snapshot(path):
    t = tables.table(path, readonly=True)
    return {n: t.getcol(n) for n in t.colnames()}, t.nrows()


def _same(a, b):
    assert a[1] == b[1]
    for n, col in a[0].items():
        other = b[0][n]
        if isinstance(col, np.ndarray):
            assert other.dtype == col.dtype
            np.testing.assert_array_equal(other, col)
        else:
            assert other == col, n


REFUSED_CALLS = {
    "object int64 300, -1 into UChar": lambda t: t.putcol("uc", np.array([np.int64(300), np.int64(-1)], dtype=object)),
    "int8 -1 and float32 NaN into UInt": lambda t: t.putcol("ui", np.array([np.int8(-1), np.float32("nan")], dtype=object)),
    "2-D array into a scalar Int column": lambda t: t.putcol("i", np.array([[1, 2], [3, 4]])),
    "row dict list into scalar Int": lambda t: t.putcol("i", {"r0": [1, 2]}),
    "putvarcol list into scalar Int": lambda t: t.putvarcol("i", {"r0": [1, 2]}),
    "complex array into Int": lambda t: t.putcol("i", np.array([1 + 2j, 3])),
    "datetime64 into Int": lambda t: t.putcol("i", np.array(["2020-01-01", "2020-01-02"], "datetime64[D]")),
    "datetime64 into Bool": lambda t: t.putcol("b", np.array(["2020-01-01", "2020-01-02"], "datetime64[D]")),
    "None in an object array into Double": lambda t: t.putcol("x", np.array([None, 1.0], dtype=object)),
    "numbers into String array cells": lambda t: t.putcol("as", [[1, 2]]),
    "int8 array into String": lambda t: t.putcol("s", np.array([1, 2], np.int8)),
    "1e300 into Float": lambda t: t.putcol("f", [1e300, 1.0]),
    "fraction after a good int": lambda t: t.putcol("i", [7, 2.5]),
    "row dict fraction then text into Double": lambda t: t.putcol("x", {"r0": 1.5, "r1": "a"}),
    "putvarcol bad second cell": lambda t: t.putvarcol("ai", {"r0": [5, 6], "r1": [7, 8, 9]}),
    "UPDATE NaN and 1e30 into Int": "UPDATE $1 SET i = x",
    "UPDATE 300 into UChar": "UPDATE $1 SET uc = 300",
    "UPDATE -1 into UInt": "UPDATE $1 SET ui = -1",
    "UPDATE 2147483648 into Int": "UPDATE $1 SET i = 2147483648",
    "UPDATE NaN into Bool": "UPDATE $1 SET b = 0.0/0",
    "UPDATE text into Int": "UPDATE $1 SET i = '5'",
    "UPDATE text into Double": "UPDATE $1 SET x = 'abc'",
    "UPDATE array into Int": "UPDATE $1 SET i = array(1, 2)",
    "UPDATE array into String": "UPDATE $1 SET s = array(1, 2)",
    "UPDATE complex into DComplex": "UPDATE $1 SET dc = complex(1, 2)",
    "INSERT -1 into UChar and NaN into Int": "INSERT INTO $1 (uc, i) SELECT -1, x FROM $1",
    "UPDATE NaN and 1e30 into an Int array": "UPDATE $1 SET ai = array(0.0/0, 1e30)",
}


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
@pytest.mark.parametrize("call", REFUSED_CALLS.values(), ids=REFUSED_CALLS.keys())
def test_reproducer_is_refused_and_nothing_is_stored(repro, call):
    """`call` is a write on the table, or a TaQL statement run on it."""
    before = _snapshot(repro.name())
    with pytest.raises(REFUSALS):
        taql(call, [repro]) if isinstance(call, str) else call(repro)
    repro.flush()
    _same(before, _snapshot(repro.name()))


def test_reproducer_complex_refusal_says_taql_carries_complex_as_lists(repro):
    with pytest.raises(RuntimeError) as info:
        taql("UPDATE $1 SET dc = complex(1, 2)", [repro])
    assert "dc" in str(info.value) and "list" in str(info.value)


def test_reproducer_table_text_into_a_string_cell_is_stored(repro):
    repro.putcell("s", 0, "Table: notes")
    repro.flush()
    assert tables.table(repro.name(), readonly=True).getcol("s") == ["Table: notes", "q"]


@pytest.mark.parametrize("token", ["3000000000", "2.7", "nan"])
def test_reproducer_ascii_int_tokens_are_refused(workdir, token):
    src = workdir / "in.txt"
    src.write_text(f"I\nI\n1\n{token}\n")
    with pytest.raises(REFUSALS) as info:
        tables.tablefromascii(str(workdir / "t"), str(src))
    assert "line 4" in str(info.value).lower()
    assert not os.path.lexists(workdir / "t")


@pytest.mark.parametrize("letter, token", [("D", "abc"), ("R", "1e300")])
def test_reproducer_ascii_tokens_the_type_cannot_hold_are_refused(workdir, letter, token):
    src = workdir / "in.txt"
    src.write_text(f"V\n{letter}\n{token}\n")
    with pytest.raises(REFUSALS) as info:
        tables.tablefromascii(str(workdir / "t"), str(src))
    assert "V" in str(info.value) and "line 3" in str(info.value).lower()


@pytest.mark.parametrize("expr, exact", [
    ("9223372036854775807 + 1", 2**63),
    ("-9223372036854775807 - 2", -(2**63) - 1),
    ("4611686018427387904 * 2", 2**63),
    ("-(-9223372036854775807 - 1)", 2**63),
    ("9223372036854775807 + 0", 2**63 - 1),  # the edge itself is fine
    ("-9223372036854775807 - 1", -(2**63)),
])
def test_taql_integer_arithmetic_leaving_64_bits_fails(repro, expr, exact):
    # Python's exact integers say whether the result leaves the int64 range.
    if -(2**63) <= exact < 2**63:
        assert taql(f"CALC {expr} FROM $1", [repro]).getcol("col0")[0] == exact
        return
    with pytest.raises(RuntimeError) as info:
        taql(f"CALC {expr} FROM $1", [repro])
    assert "overflow" in str(info.value).lower()


@pytest.mark.parametrize("arg", ["0.0/0", "1.0/0", "-1.0/0", "1e300"])
def test_taql_int_of_nan_or_infinity_fails(repro, arg):
    with pytest.raises(RuntimeError):
        taql(f"CALC int({arg}) FROM $1", [repro])


@pytest.mark.parametrize("sign", [1.0, -1.0], ids=["positive_nan", "negative_nan"])
def test_group_and_array_min_max_with_nan_give_nan_as_numpy_does(workdir, sign):
    nan = np.copysign(np.nan, sign)
    desc = tables.maketabdesc([tables.makescacoldesc("g", 0, valuetype="int"),
                               tables.makescacoldesc("x", 0.0, valuetype="double"),
                               tables.makearrcoldesc("a", 0.0, shape=[3], valuetype="double")])
    t = tables.table(str(workdir / "m"), desc, nrow=4)
    x = np.array([nan, 1.0, 2.0, nan])
    a = np.array([[nan, 1.0, 2.0], [1.0, nan, 0.5], [3.0, 1.0, 2.0], [1.0, 2.0, nan]])
    t.putcol("g", np.array([0, 0, 1, 1], np.int32))
    t.putcol("x", x)
    t.putcol("a", a)
    t.flush()
    groups = taql("SELECT gmin(x) AS lo, gmax(x) AS hi FROM $1 GROUPBY g", [t])
    want = [x[:2], x[2:]]
    np.testing.assert_array_equal(groups.getcol("lo"), [np.min(w) for w in want])
    np.testing.assert_array_equal(groups.getcol("hi"), [np.max(w) for w in want])
    rows = taql("SELECT min(a) AS lo, max(a) AS hi FROM $1", [t])
    np.testing.assert_array_equal(rows.getcol("lo"), np.min(a, axis=1))
    np.testing.assert_array_equal(rows.getcol("hi"), np.max(a, axis=1))
    t.close()
