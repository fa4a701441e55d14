"""A small Python model of what a value entering a cell of a given column
type becomes: the value itself (as the column type holds it), a named
conversion (a fraction truncated toward zero from NumPy buffers and TaQL,
an integer rounded into Float/Double as NumPy casts it, a number's text in a
String cell written by TaQL), or a refusal of the whole call.

Shared by test_value_rule.py (a table of cases) and
test_value_rule_random.py (random values against the same model)."""
import decimal
import fractions
import math
import os
import shutil
import tempfile

import numpy as np

import quorvel

tables = quorvel.tables

# Column value type -> (NumPy dtype, TaQL type name, ASCII type letter).
TYPES = {
    "boolean": (np.bool_, "bool", None),
    "uchar": (np.uint8, "uchar", None),
    "short": (np.int16, "short", None),
    "ushort": (np.uint16, "ushort", None),
    "int": (np.int32, "int", "I"),
    "uint": (np.uint32, "uint", None),
    "int64": (np.int64, "int64", None),
    "float": (np.float32, "float", "R"),
    "double": (np.float64, "double", "D"),
    "complex": (np.complex64, "complex", None),
    "dcomplex": (np.complex128, "dcomplex", "X"),
    "string": (object, "string", "S"),
}
INTEGER = ("uchar", "short", "ushort", "int", "uint", "int64")
COMPLEX = ("complex", "dcomplex")
REAL = ("float", "double")

# A value each column type holds exactly (the untouched cells of a case).
GOOD = {"boolean": True, "uchar": 7, "short": -7, "ushort": 7, "int": -7, "uint": 7, "int64": -7,
        "float": 1.5, "double": 0.1, "complex": 1.5 - 0.5j, "dcomplex": 0.1 + 0.2j, "string": "x"}
# What a new table's cells hold before anything is written: distinct per row.
INITIAL = {"boolean": [False, True, False], "uchar": [1, 2, 3], "short": [-1, 2, -3],
           "ushort": [1, 2, 3], "int": [-1, 2, -3], "uint": [1, 2, 3], "int64": [-1, 2, -3],
           "float": [0.25, 0.5, -0.75], "double": [0.3, -0.6, 0.9],
           "complex": [1j, 2 + 0j, -1 - 1j], "dcomplex": [0.5j, -0.5 + 0j, 1 + 1j],
           "string": ["p", "q", "r"]}
NROW = 3
SHAPE = (2,)  # the fixed cell shape of the array columns


class Refused(Exception):
    """The model's answer: the whole call is refused, nothing stored."""


def limits(vt):
    if vt == "boolean":
        return 0, 1
    info = np.iinfo(TYPES[vt][0])
    return int(info.min), int(info.max)


def _text_kind(e):
    return isinstance(e, (str, np.str_))


def _int_kind(e):
    return isinstance(e, (int, np.integer)) and not isinstance(e, (bool, np.bool_, np.timedelta64))


def _float_kind(e):
    return isinstance(e, (float, np.floating))


def _complex_kind(e):
    return isinstance(e, (complex, np.complexfloating))


def element(vt, e, family):
    """What the element `e` becomes in a cell of type `vt` when it comes by
    `family`: "py" (Python scalars and lists of them), "np" (NumPy buffers,
    object arrays, nested lists made into arrays), "taql", "ascii" (the
    token already parsed as the column letter reads it).  Returns the stored
    element as the column's NumPy scalar (str for String) or raises Refused."""
    dtype = TYPES[vt][0]
    if family == "taql" and isinstance(e, (bool, np.bool_)):
        e = int(e)  # TaQL's TRUE and FALSE are the integers 1 and 0
    if isinstance(e, (bool, np.bool_)):
        # A bool is held exactly by every number type (as NumPy's safe casts
        # say), and is text only where TaQL writes a String cell.
        if vt == "boolean":
            return np.bool_(e)
        if vt == "string":
            if family == "taql":
                return "true" if e else "false"
            raise Refused("a bool into a String cell")
        return dtype(int(e))
    if family == "taql" and _int_kind(e) and not abs(int(e)) < 2**63:
        # A literal past the 64-bit range does not parse ("invalid number");
        # its minus sign is an operator, so -2**63 does not either.
        raise Refused("TaQL cannot read the literal")
    if _exact_kind(e):
        return _exact(vt, e, family)
    if e is None and vt == "string":
        return ""  # the binding reads None as the empty text
    if e is None or isinstance(e, (bytes, np.bytes_, np.datetime64, np.timedelta64)):
        raise Refused("no table kind")
    if _text_kind(e):
        if vt == "string":
            return str(e)
        raise Refused("text into a number column")
    if not (_int_kind(e) or _float_kind(e) or _complex_kind(e)):
        raise Refused("no table kind")
    # A number.
    if vt == "string":
        if family == "taql" and not _complex_kind(e):
            return taql_text(e)
        raise Refused("a number into a String cell")
    if _complex_kind(e):
        if vt not in COMPLEX:
            raise Refused("complex into a real column")
        if family == "taql":
            raise Refused("TaQL carries complex values as lists")
        return _rounded(dtype, complex(e))
    if vt in REAL or vt in COMPLEX:
        return _rounded(dtype, int(e) if _int_kind(e) else float(e))
    # Integer and Bool columns.
    if _float_kind(e):
        v = float(e)
        if not math.isfinite(v):
            raise Refused("NaN or infinity into an integer or Bool column")
        if v != int(v):
            if family in ("py", "ascii") or vt == "boolean":
                raise Refused("a fraction")
        v = int(v)  # truncated toward zero
    else:
        v = int(e)
    if vt == "boolean":
        # Only TaQL's integers (its TRUE and FALSE are 1 and 0) carry 0 and
        # 1 as Bool; every other number is refused.
        if v in (0, 1) and family == "taql" and _int_kind(e):
            return np.bool_(v)
        raise Refused("a number into a Bool column")
    lo, hi = limits(vt)
    if not lo <= v <= hi:
        raise Refused("outside the column type's range")
    return dtype(v)


def _exact_kind(e):
    """A number known by its exact value: Decimal, Fraction, NumPy's
    extended precision."""
    return isinstance(e, (decimal.Decimal, fractions.Fraction)) or (
        isinstance(e, (np.floating, np.complexfloating)) and e.dtype.itemsize > (8 if isinstance(e, np.floating) else 16))


def _exact(vt, e, family):
    """What an exact number becomes: its exact value rounded to nearest into
    Float/Double/Complex/DComplex within their range, in an integer column
    itself (a fraction refused, but truncated from an extended-precision
    NumPy buffer), refused everywhere else."""
    dtype = TYPES[vt][0]
    if isinstance(e, np.complexfloating):
        if vt not in COMPLEX:
            raise Refused("complex into a real column")
        parts = [_exact("double", p, family) for p in (e.real, e.imag)]
        return _rounded(dtype, complex(float(parts[0]), float(parts[1])))
    finite = not (isinstance(e, decimal.Decimal) and not e.is_finite()) and \
        not (isinstance(e, np.floating) and not np.isfinite(e))
    if not finite:
        return element(vt, float(e), family)
    q = fractions.Fraction(*e.as_integer_ratio())
    if vt == "string" or vt == "boolean":
        raise Refused("a number into a String or Bool cell")
    if vt in REAL or vt in COMPLEX:
        try:
            f = q.numerator / q.denominator  # rounded to nearest by Python
        except OverflowError:
            raise Refused("outside the range of Double") from None
        if q == 0:
            f = math.copysign(0.0, float(e))  # a zero keeps its sign (Decimal("-0"), NumPy's -0.0)
        return _rounded(dtype, f)
    if q.denominator != 1:
        if family in ("py", "ascii") or not isinstance(e, np.floating):
            raise Refused("a fraction")
        q = fractions.Fraction(int(q))  # a NumPy buffer: truncated toward zero
    lo, hi = limits(vt)
    if not lo <= int(q) <= hi:
        raise Refused("outside the column type's range")
    return dtype(int(q))


def _rounded(dtype, v):
    """v rounded into a Float/Double/Complex/DComplex element as NumPy casts
    it; a finite value that leaves the type's range is refused."""
    try:
        with np.errstate(over="ignore"):
            out = dtype(v)
    except OverflowError:  # a Python int past float64's range
        raise Refused("outside the column type's range") from None
    parts = (v.real, v.imag) if isinstance(v, complex) else (v,)
    outs = (out.real, out.imag) if isinstance(v, complex) else (out,)
    for p, o in zip(parts, outs):
        if math.isfinite(p) and not math.isfinite(o):
            raise Refused("outside the column type's range")
    return out


def taql_text(e):
    """The text a number takes in a String cell written by TaQL."""
    if _int_kind(e):
        return str(int(e))
    v = float(e)
    if math.isnan(v):
        return "NaN"
    if math.isinf(v):
        return "inf" if v > 0 else "-inf"
    if v == int(v) and -(2**63) <= v < 2**63:
        return str(int(v))  # an integral float in the 64-bit range reads as the integer
    text = np.format_float_positional(v, trim="-")
    return "0" if text == "-0" else text


def taql_literal(e):
    """e as a TaQL literal (NaN and infinities as divisions), or None."""
    if isinstance(e, (np.datetime64, np.timedelta64)) or _exact_kind(e):  # timedelta64 is a NumPy integer
        return None  # no literal: an exact number's text would be read as a Double
    if isinstance(e, (bool, np.bool_)):
        return "TRUE" if e else "FALSE"
    if isinstance(e, (str, np.str_)):
        return f"'{e}'"
    if isinstance(e, (int, np.integer)):
        return str(int(e))
    if isinstance(e, (float, np.floating)):
        v = float(e)
        if math.isnan(v):
            return "0.0/0"
        if math.isinf(v):
            return "1.0/0" if v > 0 else "-1.0/0"
        return repr(v)
    if isinstance(e, (complex, np.complexfloating)):
        return f"complex({taql_literal(float(e.real))}, {taql_literal(float(e.imag))})"
    return None


def cell(vt, value, family, array_column):
    """The stored cell (an element, or a list of SHAPE elements) for one cell
    value, or Refused."""
    if not array_column:
        if isinstance(value, (list, tuple, np.ndarray)) and np.ndim(value) > 0 \
                or isinstance(value, dict):
            raise Refused("an array into a scalar column")
        if isinstance(value, np.ndarray):
            value = value.item() if value.dtype != object else value[()]
        return element(vt, value, family)
    if not isinstance(value, (list, tuple, np.ndarray)) or np.shape(value) != SHAPE:
        raise Refused("a cell whose shape differs from the column's")
    return [element(vt, e, family) for e in list(value)]


def as_numpy(values):
    """values (a list of cells) as NumPy makes them into one array; where
    NumPy refuses a mixture, or would turn numbers, bytes or objects into
    text, an object array holding the values themselves."""
    flat = [e for v in values for e in (v if isinstance(v, (list, tuple)) else [v])]
    try:
        with np.errstate(all="ignore"):
            arr = np.array(values)
    except (ValueError, TypeError, OverflowError):
        arr = None
    if arr is None or arr.dtype == object or (arr.dtype.kind in "US" and not all(map(_text_kind, flat))):
        arr = np.empty(len(values), dtype=object)
        arr[:] = [v if not isinstance(v, (list, tuple)) else _object_row(v) for v in values]
        if all(isinstance(v, (list, tuple)) and len(v) == len(values[0]) for v in values):
            arr = np.array([_object_row(v) for v in values], dtype=object)
    return arr


def _object_row(v):
    row = np.empty(len(v), dtype=object)
    row[:] = list(v)
    return row


def column_desc(name, vt, array_column, maxlen=0):
    if array_column:
        return tables.makearrcoldesc(name, GOOD[vt], shape=list(SHAPE), valuetype=vt, maxlen=maxlen)
    return tables.makescacoldesc(name, GOOD[vt], valuetype=vt, maxlen=maxlen)


def within_maxlen(cells, maxlen):
    """Whether every text of a String column's cells fits `maxlen` UTF-8
    bytes (no limit below 1): a longer one is refused, never cut."""
    return maxlen < 1 or all(len(c.encode()) <= maxlen for c in cells)


def initial_cells(vt, array_column):
    dtype = TYPES[vt][0]
    if not array_column:
        return INITIAL[vt] if vt == "string" else np.array(INITIAL[vt], dtype)
    cells = [[x, INITIAL[vt][(i + 1) % NROW]] for i, x in enumerate(INITIAL[vt])]
    return cells if vt == "string" else np.array(cells, dtype)


def expected_column(vt, cells, array_column=False):
    """A column as getcol returns it, from a list of cells."""
    if vt == "string":
        return [list(c) if isinstance(c, (list, np.ndarray)) else c for c in cells]
    if not cells and array_column:
        return np.empty((0,) + SHAPE, TYPES[vt][0])
    return np.array(cells, TYPES[vt][0])


def normalise(vt, got):
    if isinstance(got, dict):  # a String array column: {"shape", "array"}
        rows, flat = got["shape"][0], got["array"]
        n = len(flat) // rows if rows else 0
        return [list(flat[i * n:(i + 1) * n]) for i in range(rows)]
    if vt == "string":
        return [list(c) if isinstance(c, (list, np.ndarray)) else c for c in got]
    return got


def assert_column(vt, got, want):
    """Same type and values, a zero's sign included; NaN matches NaN of
    either sign."""
    if vt == "string":
        assert normalise(vt, got) == normalise(vt, want), (got, want)
        return
    assert isinstance(got, np.ndarray) and got.dtype == want.dtype, (got, want)
    np.testing.assert_array_equal(got, want)
    if got.dtype.kind in "fc":
        for g, w in ((got.real, want.real), (got.imag, want.imag)):
            numbers = ~np.isnan(g)
            np.testing.assert_array_equal(np.signbit(g[numbers]), np.signbit(w[numbers]), err_msg="sign of zero")


def read_all(path, columns):
    """{name: column} read through a fresh read-only open."""
    t = tables.table(path, readonly=True)
    return {name: t.getcol(name) for name in columns}, t.nrows()


class Pristine:
    """Closed two-column tables (the target "cval" of one type and kind, and
    an Int neighbour "nb"), built once and copied for each case."""

    def __init__(self, base):
        self.base = base
        self.made = {}

    def path(self, vt, array_column):
        key = (vt, array_column)
        if key not in self.made:
            path = os.path.join(self.base, f"{vt}_{'a' if array_column else 's'}")
            desc = tables.maketabdesc([column_desc("cval", vt, array_column),
                                       tables.makescacoldesc("nb", 0, valuetype="int")])
            t = tables.table(path, desc, nrow=NROW)
            t.putcol("cval", initial_cells(vt, array_column))
            t.putcol("nb", np.array([10, 20, 30], np.int32))
            t.close()
            self.made[key] = path
        return self.made[key]

    def copy(self, vt, array_column, dest):
        shutil.copytree(self.path(vt, array_column), dest)
        return dest


def scratch_base():
    """A directory for the cases' tables: in memory where the machine has
    /dev/shm, since each case flushes and thousands of synced flushes to a
    disk would cost minutes; the files and the calls are the same."""
    shm = "/dev/shm"
    where = shm if os.path.isdir(shm) and os.access(shm, os.W_OK) else None
    return tempfile.mkdtemp(prefix="qv_value_rule_", dir=where)
