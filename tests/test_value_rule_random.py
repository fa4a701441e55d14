"""Random values of every kind and NumPy dtype sent through random ways into
the cells of a table of every column type (scalar and fixed-shape array),
each write checked against the Python model of the value rule in
value_rule_model.py (Python's int and float and NumPy's casts and
iinfo/finfo are its references): the column holds what the model says after
every write, and after a flush a fresh open holds every column of the model.
A String column with a maxlen refuses longer texts; zeros keep their sign
from every scalar kind; zero-size cells are refused by the fixed shape; a
negative start row counts from the end, and one before the first row is
refused.

The run makes WRITES random writes (about a third of which the model
refuses; some 3 seconds on a loaded 8-core machine); the seed is printed
with any failure and can be set with QV_VALUE_RULE_SEED to replay it."""
import decimal
import fractions
import math
import os
import shutil
import time

import numpy as np
import pytest

import quorvel
from value_rule_model import (INTEGER, NROW, SHAPE, TYPES, Refused, as_numpy, assert_column, cell,
                              column_desc, element, expected_column, initial_cells, limits, scratch_base,
                              taql_literal, taql_text, within_maxlen)

tables = quorvel.tables
taql = tables.taql

WRITES = 3500
REFUSALS = (RuntimeError, TypeError, ValueError)
COLUMNS = {f"{vt}_{'a' if arr else 's'}": (vt, arr) for vt in TYPES for arr in (False, True)}
COLUMNS["string_m"] = ("string", False)
MAXLEN = {"string_m": 3}  # UTF-8 bytes
DTYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float16", "float32",
          "float64", "complex64", "complex128", "bool", "str", "object", "datetime64[D]"]
WAYS = ["putcell", "putcol_list", "putcol_array", "putcolnp", "putvarcol", "row_dict", "putcolslice",
        "update", "zero_size"]
F32_MAX = float(np.finfo(np.float32).max)


def python_pool(vt):
    """Python values worth trying against a column of type vt."""
    ints = [0, 1, -1, 2, 7, -7, 255, 256, 2**15, 2**16, 2**31 - 1, 2**31, -(2**31) - 1, 2**32, 2**53 + 1,
            2**63 - 1, -(2**63)]
    # Past 64 bits too: rounded into Float and Double, refused past their range.
    ints += [2**63, -(2**63) - 1, 2**64, 2**64 + 1, 10**400]
    if vt in INTEGER or vt == "boolean":
        lo, hi = limits(vt)
        ints += [lo, hi, lo - 1, hi + 1]
    # Numbers known by their exact value.
    ints += [decimal.Decimal("0.1"), decimal.Decimal("1e400"), decimal.Decimal(2**53 + 1), decimal.Decimal("-7"),
             decimal.Decimal("NaN"), fractions.Fraction(1, 3), fractions.Fraction(2**53 + 1),
             np.longdouble("1e4000"), np.longdouble(2**53 + 1), np.longdouble("2.5"),
             np.clongdouble(np.longdouble("1e4000")) + 1j]
    # Zeros given negative by every kind that has one.
    ints += [decimal.Decimal("-0"), np.longdouble("-0.0"), np.clongdouble(complex(-0.0, -0.0))]
    floats = [0.0, -0.0, 0.5, -2.5, 1.0, 3.0, 0.1, float("nan"), float("inf"), float("-inf"), 1e30, 1e300,
              F32_MAX, -F32_MAX, 1e39, 2.0**31, 2.0**63, 65535.0, -1.0]
    return (ints + floats + [1 + 2j, 0.5 + 0j, -2j, complex(-0.0, 1), True, False, "abc", "5", "", "Table: x",
                             "a\u00e9", "abcd", "\u00e9\u00e9", None, b"ab",
                             np.datetime64("2020-01-01"), np.timedelta64(3, "s"), object()])


def numpy_scalar(rng, e):
    """e as a NumPy scalar of a random dtype that holds it, or e itself."""
    if isinstance(e, bool):
        return np.bool_(e)
    if isinstance(e, (int, float, complex)) and not isinstance(e, bool):
        for name in rng.permutation(DTYPES[:13]):
            dt = np.dtype(name)
            try:
                with np.errstate(all="ignore"), np.testing.suppress_warnings() as sup:
                    sup.filter(RuntimeWarning)
                    sup.filter(DeprecationWarning)
                    v = dt.type(e)
            except (OverflowError, TypeError, ValueError):
                continue
            same = (v == e) if not (isinstance(e, float) and math.isnan(e)) else bool(np.isnan(v))
            if same:
                return v
    return e


def random_element(rng, vt, pool):
    """Mostly a value the column holds (so that a call of several values is
    not nearly always refused), now and then any value at all."""
    if rng.random() < 0.85:
        pool = fitting(vt)
    e = pool[rng.integers(len(pool))]
    return numpy_scalar(rng, e) if rng.random() < 0.3 else e


_FITTING = {}


def fitting(vt):
    if vt not in _FITTING:
        def fits(e):
            try:
                element(vt, e, "py")
                return True
            except Refused:
                return False
        _FITTING[vt] = [e for e in python_pool(vt) if fits(e)]
    return _FITTING[vt]


def random_array(rng, vt, shape):
    """A NumPy array of a random dtype holding random values, or None when
    NumPy cannot make that dtype from them."""
    dt = DTYPES[rng.integers(len(DTYPES))]
    pool = python_pool(vt)
    n = math.prod(shape)
    if dt == "object":
        arr = np.empty(n, dtype=object)
        arr[:] = [pool[rng.integers(len(pool))] for _ in range(n)]
        return arr.reshape(shape)
    if dt.startswith("datetime"):
        return np.array(["2020-01-01"] * n, dtype=dt).reshape(shape)
    if dt == "str":
        texts = ["abc", "5", "x", "", "1.5", "a\u00e9", "abcd"]
        return np.array([texts[rng.integers(len(texts))] for _ in range(n)]).reshape(shape)
    values = []
    for _ in range(n):
        e = pool[rng.integers(len(pool))]
        if not isinstance(e, (int, float, complex)):
            e = 1
        values.append(e)
    try:
        with np.errstate(all="ignore"), np.testing.suppress_warnings() as sup:
            sup.filter(RuntimeWarning)
            sup.filter(DeprecationWarning)
            return np.array(values, dtype=object).astype(dt).reshape(shape)
    except (OverflowError, TypeError, ValueError):
        return None


def random_cell(rng, vt, array_column, pool):
    if not array_column:
        if rng.random() < 0.03:
            return [random_element(rng, vt, pool) for _ in range(2)]  # a list where a scalar belongs
        return random_element(rng, vt, pool)
    n = 2 if rng.random() > 0.05 else 3  # now and then the wrong cell shape
    return [random_element(rng, vt, pool) for _ in range(n)]


class AsGiven(list):
    """Items fitted one by one as Python gave them (the Python rule)."""


def as_promoted(cells, vt=None):
    """Lists for array columns are made one NumPy array: where NumPy promotes
    their numbers to float64 or complex (ints with floats, int64 with uint64), each
    number is that float, and where to uint64 (uint64 with bools or small ints),
    that integer; but for an integer column a float of 2**53 or
    more, which need not hold the integer given, sends the items to be fitted
    as Python gave them."""
    try:
        with np.errstate(all="ignore"):
            promoted = np.asarray(cells)
    except (ValueError, TypeError, OverflowError):
        return cells
    if promoted.dtype == object:
        return AsGiven(cells)  # an object array's items are the Python values given
    if (vt in INTEGER and promoted.dtype == np.float64
            and np.any(np.abs(promoted) >= 2.0**53)):
        return AsGiven(cells)
    # A uint64 buffer casts as NumPy does: its numbers are plain integers.
    return promoted.tolist() if promoted.dtype.kind in "fc" or promoted.dtype == np.uint64 else cells


def family_of(c, family):
    return "py" if isinstance(c, AsGiven) else family


class Run:
    """A table of every column type and its model, written at random."""

    def __init__(self, path, rng):
        self.rng = rng
        self.path = path
        desc = tables.maketabdesc([column_desc(name, vt, arr, MAXLEN.get(name, 0))
                                   for name, (vt, arr) in COLUMNS.items()])
        t = tables.table(path, desc, nrow=NROW)
        self.model = {}
        for name, (vt, arr) in COLUMNS.items():
            cells = initial_cells(vt, arr)
            t.putcol(name, cells)
            self.model[name] = [list(c) if arr else c for c in cells]
        t.close()
        self.t = tables.table(path, readonly=False)
        self.writes = 0
        self.refused = 0

    def step(self):
        rng = self.rng
        name = list(COLUMNS)[rng.integers(len(COLUMNS))]
        vt, arr = COLUMNS[name]
        way = WAYS[rng.integers(len(WAYS))]
        if way == "putcolslice" and not arr:
            way = "putcol_array"
        start = int(rng.integers(NROW))
        n = int(rng.integers(1, NROW - start + 1))
        # The start row as given: now and then counted from the end, or
        # before the first row (refused).
        given = start
        if rng.random() < 0.3:
            given = start - NROW
        elif rng.random() < 0.03:
            given = -NROW - 1 - int(rng.integers(3))
        want, action, what = self.plan(way, name, vt, arr, start, n, given)
        if given < -NROW and way != "update":
            want = None
        if want is not None and not within_maxlen(want, MAXLEN.get(name, 0)):
            want = None
        try:
            action()
            raised = None
        except Exception as e:  # noqa: BLE001 - the model decides what was right
            raised = e
        self.writes += 1
        where = f"{way} into {name} ({vt}) from row {start} (given {given}): {what!r}"
        if want is None:
            assert raised is not None, f"stored what the model refuses: {where}"
            # A literal TaQL cannot read fails to parse, before any column is known.
            unreadable = way == "update" and "parse error: invalid number" in str(raised)
            assert isinstance(raised, REFUSALS) and (name in str(raised) or unreadable), f"{where}: {raised!r}"
            self.refused += 1
        else:
            assert raised is None, f"refused what the model stores: {where}: {raised!r}"
            self.model[name] = want
        assert_column(vt, self.t.getcol(name), expected_column(vt, self.model[name]))

    def plan(self, way, name, vt, arr, start, n, given):
        """(the model's new column or None for a refusal, the write, its
        value); the calls are given the start row `given`."""
        rng, t, old = self.rng, self.t, self.model[name]
        pool = python_pool(vt)

        def put_rows(cells, family, each=False):
            if family == "list" and arr:
                # putcol makes one array of all its cells; a dict's cells are one each.
                if each:
                    cells = [as_promoted(c, vt) for c in cells]
                else:
                    promoted = as_promoted(cells, vt)
                    cells = [AsGiven(c) for c in promoted] if isinstance(promoted, AsGiven) else promoted
            try:
                # A dict's lone NumPy value is one value, as a Python one is.
                stored = [cell(vt, c, family_of(c, family), arr) for c in cells]
            except Refused:
                return None
            new = list(old)
            new[start:start + len(stored)] = stored
            return new

        family = "list" if arr else "py"
        if way == "putcell":
            c = random_cell(rng, vt, arr, pool)
            try:
                stored = cell(vt, as_promoted(c, vt) if arr else c, "py", arr)
                want = old[:start] + [stored] + old[start + 1:]
            except Refused:
                want = None
            return want, lambda: t.putcell(name, given, c), c
        if way == "putcol_list":
            cells = [random_cell(rng, vt, arr, pool) for _ in range(n)]
            return put_rows(cells, family), lambda: t.putcol(name, cells, given), cells
        if way in ("putvarcol", "row_dict"):
            cells = [random_cell(rng, vt, arr, pool) for _ in range(n)]
            value = {f"r{i}": c for i, c in enumerate(cells)}
            call = (lambda: t.putvarcol(name, value, given)) if way == "putvarcol" else \
                (lambda: t.putcol(name, value, given))
            return put_rows(cells, family, each=True), call, value
        if way == "update":
            e = random_element(rng, vt, pool)
            literal = taql_literal(e)
            if literal is None:
                return self.plan("putcell", name, vt, arr, start, n, start)
            value = [e] * SHAPE[0] if arr else e
            expr = f"array({literal}, {literal})" if arr else literal
            try:
                stored = cell(vt, value, "taql", arr)
                if arr and isinstance(e, (complex, np.complexfloating)):
                    return self.plan("putcell", name, vt, arr, start, n, start)
                want = [stored] * NROW
            except Refused:
                want = None
            return want, lambda: taql(f"UPDATE $1 SET {name} = {expr}", [t]), expr
        if way == "putcolslice":
            k = int(rng.integers(SHAPE[0]))
            value = random_array(rng, vt, (n, 1))
            if value is None:
                return self.plan("putcell", name, vt, arr, start, n, given)
            try:
                # The value is cut as putcol cuts it: each element by the rule for NumPy buffers.
                new = [list(c) for c in old]
                for i in range(n):
                    # An object array's elements are Python values.
                    new[start + i][k] = element(vt, value[i, 0], "py" if value.dtype == object else "np")
                want = new
            except Refused:
                want = None
            return want, lambda: t.putcolslice(name, value, [k], [k], given, n), value
        if way == "zero_size":
            # Cells without elements: never the column's shape (a scalar, or
            # SHAPE), refused whatever their count.
            value = np.zeros((n, 0), dtype=DTYPES[rng.integers(13)])
            if rng.random() < 0.5:
                return None, lambda: t.putcell(name, given, value[0]), value[0]
            return None, lambda: t.putcol(name, value, given), value
        # NumPy arrays, of a random dtype, one row per cell.
        value = random_array(rng, vt, (n,) + (SHAPE if arr else ()))
        if value is None:
            value = as_numpy([random_cell(rng, vt, arr, pool) for _ in range(n)])
        cells = [list(value[i]) for i in range(n)] if arr and value.ndim == 2 else list(value)
        method = t.putcolnp if way == "putcolnp" else t.putcol
        # An object array holds Python values: their fractions are refused.
        family = "py" if value.dtype == object else "np"
        return put_rows(cells, family), lambda: method(name, value, given, n), value

    def check_on_disk(self):
        self.t.flush()
        again = tables.table(self.path, readonly=True)
        for name, (vt, _) in COLUMNS.items():
            assert_column(vt, again.getcol(name), expected_column(vt, self.model[name]))


@pytest.fixture
def scratch():
    base = scratch_base()
    yield base
    shutil.rmtree(base, ignore_errors=True)


def test_taql_text_of_numbers_matches_the_model(scratch):
    # The model's text form of numbers in String cells, against TaQL itself
    # (the form TaQL gives numbers today).
    t = tables.table(os.path.join(scratch, "s"),
                     tables.maketabdesc([tables.makescacoldesc("s", "", valuetype="string")]), nrow=1)
    for e in [3 / 2.5, 5, 1e30, 1e-5, -0.0, 0.1, 123456789.125, float("nan"), float("-inf"), -7]:
        taql(f"UPDATE $1 SET s = {taql_literal(e)}", [t])
        assert t.getcell("s", 0) == taql_text(e), e
    t.close()


@pytest.mark.filterwarnings("ignore::RuntimeWarning", "ignore::DeprecationWarning")
def test_random_values_through_random_ways_follow_the_model(scratch):
    seed = int(os.environ.get("QV_VALUE_RULE_SEED", time.time_ns() % 2**32))
    run = Run(os.path.join(scratch, "t"), np.random.default_rng(seed))
    try:
        while run.writes < WRITES:
            run.step()
            if run.writes % 50 == 0:
                run.check_on_disk()
        run.check_on_disk()
    except AssertionError as e:
        raise AssertionError(f"seed {seed} (QV_VALUE_RULE_SEED), write {run.writes}: {e}") from None
    finally:
        run.t.close()
    print(f"value rule: {run.writes} random writes, {run.refused} refused, seed {seed}")
    assert 0 < run.refused < run.writes
