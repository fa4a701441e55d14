"""The values users hold, taken on every way in by the one value rule:
NumPy arrays of either byte order, numbers known by their exact value
(Decimal, Fraction, extended precision, ints past 64 bits), masked arrays,
cells of another number of axes than their column's, lists for keywords and
images, and the row a negative index names.  Expectations come from NumPy's
own casts and Python's exact arithmetic, never from hard-coded results."""
import decimal
import fractions
import os

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
images = quorvel.images

NROW = 3
MANAGERS = ["StandardStMan", "IncrementalStMan", "TiledColumnStMan", "TiledShapeStMan"]
COLUMN_TYPES = {"double": np.float64, "float": np.float32, "int": np.int32, "int64": np.int64,
                "short": np.int16, "dcomplex": np.complex128}
SOURCE_DTYPES = ["int8", "uint8", "int16", "uint16", "int32", "uint32", "int64", "uint64", "float16", "float32",
                 "float64", "longdouble", "complex64", "complex128"]
WAYS = ["putcol", "putcolnp", "putcell", "putvarcol", "putcolslice"]


def byte_orders(dtype):
    native = np.dtype(dtype)
    return [native, native.newbyteorder()] if native.itemsize > 1 else [native]


@pytest.fixture(scope="module")
def manager_tables(tmp_path_factory):
    """One table per manager with a scalar and a fixed-shape [2] array column
    of each column type (scalars of the tiled managers in StandardStMan)."""
    made = {}
    for manager in MANAGERS:
        scalars = manager if manager == "IncrementalStMan" else "StandardStMan"
        arrays = "StandardStMan" if manager == "IncrementalStMan" else manager
        descs = []
        for vt in COLUMN_TYPES:
            descs.append(tables.makescacoldesc(f"S_{vt}", 0, valuetype=vt, datamanagertype=scalars,
                                               datamanagergroup="g" + scalars))
            descs.append(tables.makearrcoldesc(f"A_{vt}", 0, shape=[2], valuetype=vt, datamanagertype=arrays,
                                               datamanagergroup=f"g{arrays}{vt}"))
        path = str(tmp_path_factory.mktemp("managers") / manager)
        tables.table(path, tables.maketabdesc(descs), nrow=NROW).close()
        made[manager] = path
    return made


def write(t, way, column, value, array_column):
    if way in ("putcol", "putcolnp"):
        getattr(t, way)(column, value)
    elif way == "putcell":
        for row in range(NROW):
            t.putcell(column, row, value[row] if array_column else value[row:row + 1].reshape(()))
    elif way == "putvarcol":
        t.putvarcol(column, {f"r{row}": value[row] if array_column else value[row:row + 1].reshape(())
                             for row in range(NROW)})
    else:
        t.putcolslice(column, value[:, 1:], [1], [1])


@pytest.mark.parametrize("way", WAYS)
@pytest.mark.parametrize("manager", MANAGERS)
def test_arrays_of_either_byte_order_and_every_numeric_dtype(manager_tables, manager, way):
    """Every numeric dtype in both byte orders, by every way in, into every
    column type: stored as NumPy casts the values (complex into a real column
    refused), read back the same after a flush and a fresh open."""
    t = tables.table(manager_tables[manager], readonly=False)
    expected = {}
    for vt, target in COLUMN_TYPES.items():
        for array_column in (False, True):
            if way == "putcolslice" and not array_column:
                continue
            column = f"{'A' if array_column else 'S'}_{vt}"
            for name in SOURCE_DTYPES:
                for dtype in byte_orders(name):
                    base = np.arange(1, 1 + 2 * NROW).reshape(NROW, 2) if array_column else np.arange(5, 5 + NROW)
                    value = base.astype(dtype)
                    before = t.getcol(column)
                    if value.dtype.kind == "c" and np.dtype(target).kind != "c":
                        with pytest.raises(TypeError, match=rf"^column {column}: row 0: .*(?i:complex)"):
                            write(t, way, column, value, array_column)
                        np.testing.assert_array_equal(t.getcol(column), before)
                        continue
                    write(t, way, column, value, array_column)
                    want = base.astype(target)
                    if way == "putcolslice":
                        want = before.copy()
                        want[:, 1] = base[:, 1].astype(target)
                    got = t.getcol(column)
                    assert got.dtype == target, (column, dtype, way)
                    np.testing.assert_array_equal(got, want, err_msg=f"{column} {dtype.str} {way}")
                    expected[column] = want
    t.flush()
    again = tables.table(t.name(), readonly=True)
    for column, want in expected.items():
        np.testing.assert_array_equal(again.getcol(column), want)


@pytest.mark.parametrize("dtype", ["float64", "float32", "int32", "int16", "complex128"])
def test_keywords_and_images_take_the_other_byte_order(tmp_path, dtype):
    value = np.arange(4).reshape(2, 2).astype(np.dtype(dtype).newbyteorder())
    t = tables.table(str(tmp_path / "k"), tables.maketabdesc([tables.makescacoldesc("x", 0.0)]), nrow=1)
    t.putkeyword("k", value)
    np.testing.assert_array_equal(t.getkeyword("k"), value)
    if value.dtype.kind == "f" or value.dtype.kind == "i":
        img = images.image(str(tmp_path / "im"), shape=[2, 2])
        img.putdata(value)
        np.testing.assert_array_equal(img.getdata(), value.astype(np.float64))


@pytest.fixture
def typed(tmp_path):
    descs = [tables.makescacoldesc(vt, 0, valuetype=vt) for vt in ("double", "float", "int", "int64", "dcomplex", "uchar")]
    descs.append(tables.makearrcoldesc("A", 0.0, shape=[2]))
    t = tables.table(str(tmp_path / "typed"), tables.maketabdesc(descs), nrow=NROW)
    yield t
    # A dirty store outlives its handles in the process; closing flushes it,
    # so that hundreds of cases do not keep hundreds of descriptors open.
    t.close()


FLOAT32_PAST_RANGE = fractions.Fraction(2**128 - 2**103)  # halfway from the largest float32 to 2**128


def nearest_float32(q):
    """The float32 nearest to the Fraction q, ties to the even neighbour,
    decided by exact arithmetic among the neighbours of a first guess; None
    past the range of float32."""
    if abs(q) >= FLOAT32_PAST_RANGE:
        return None
    with np.errstate(over="ignore"):
        guess = np.float32(float(q))
    if np.isinf(guess):
        guess = np.copysign(np.finfo(np.float32).max, guess)
    with np.errstate(over="ignore"):
        candidates = [c for c in (guess, np.nextafter(guess, np.float32(np.inf)),
                                  np.nextafter(guess, np.float32(-np.inf))) if np.isfinite(c)]
    return min(candidates, key=lambda c: (abs(fractions.Fraction(float(c)) - q),
                                          int(np.array(c).view(np.uint32)) & 1))


def exact_model(vt, e):
    """What the exact number e becomes in a column of type vt: the value (as
    Python's exact arithmetic rounds it into a float type), or None for a
    refusal."""
    if isinstance(e, np.floating) and not np.isfinite(e):
        return float(e) if vt in ("double", "float", "dcomplex") else None
    q = fractions.Fraction(*e.as_integer_ratio()) if not isinstance(e, int) else fractions.Fraction(e)
    if vt in ("double", "float", "dcomplex"):
        try:
            f = q.numerator / q.denominator
        except OverflowError:
            return None
        if vt == "float":
            return nearest_float32(q)
        target = {"double": np.float64, "dcomplex": np.complex128}[vt]
        with np.errstate(over="ignore"):
            out = target(f)
        return None if np.isinf(out) else out
    if q.denominator != 1:
        return None
    info = np.iinfo({"int": np.int32, "int64": np.int64, "uchar": np.uint8}[vt])
    return int(q) if info.min <= q <= info.max else None


EXACT = [decimal.Decimal("1e400"), decimal.Decimal("-1e400"), decimal.Decimal("0.1"), decimal.Decimal(2**53 + 1),
         decimal.Decimal("255"), decimal.Decimal("256"), decimal.Decimal("1e-400"), fractions.Fraction(2**53 + 1),
         fractions.Fraction(1, 3), fractions.Fraction(10**400, 3), np.longdouble("1e4000"), np.longdouble(2**53 + 1),
         np.longdouble("2.5"), np.longdouble("3.4e38"), np.longdouble("3.5e38"), 2**63, -(2**63) - 1, 2**64 + 1,
         10**400, -(10**400), 2**53 + 1]


@pytest.mark.parametrize("e", EXACT, ids=[repr(e)[:30] for e in EXACT])
@pytest.mark.parametrize("vt", ["double", "float", "int", "int64", "dcomplex", "uchar"])
@pytest.mark.parametrize("way", ["putcell", "putcol_list", "putvarcol", "row_dict", "object_array"])
def test_numbers_are_fitted_by_their_exact_value(typed, vt, e, way):
    t = typed
    want = exact_model(vt, e)
    before = t.getcol(vt)
    call = {"putcell": lambda: t.putcell(vt, 1, e),
            "putcol_list": lambda: t.putcol(vt, [e], 1),
            "putvarcol": lambda: t.putvarcol(vt, {"r0": e}, 1),
            "row_dict": lambda: t.putcol(vt, {"r1": e}),
            "object_array": lambda: t.putcol(vt, np.array([e], dtype=object), 1)}[way]
    if want is None:
        with pytest.raises((TypeError, ValueError)) as info:
            call()
        assert str(info.value).startswith(f"column {vt}: row 1: cannot store ")
        assert "inf" not in str(info.value).split(":")[-1] or "inf" in repr(e)
        np.testing.assert_array_equal(t.getcol(vt), before)
    else:
        call()
        got = t.getcell(vt, 1)
        if vt == "dcomplex":
            assert complex(*got) == complex(want)
        else:
            assert got == want and type(got) is type(np.asarray(want).item()) or got == want


@pytest.mark.parametrize("e, stored", [
    (decimal.Decimal("0.1"), 0.1), (fractions.Fraction(1, 4), 0.25), (decimal.Decimal(2**53 + 1), 2**53 + 1),
    (np.longdouble("2.5"), 2.5), (2**62, 2**62),
])
def test_exact_numbers_as_keywords(tmp_path, e, stored):
    t = tables.table(str(tmp_path / "k"), tables.maketabdesc([tables.makescacoldesc("x", 0.0)]), nrow=1)
    t.putkeyword("k", e)
    assert t.getkeyword("k") == stored and type(t.getkeyword("k")) is type(stored)


def protocol_object(name, **methods):
    """An object of a new class `name` offering only `methods`."""
    return type(name, (), methods)()


def raising(exc):
    def method(self):
        raise exc
    return method


# Objects known only by the number protocols they offer, and what each
# becomes in a Double column (None: refused as having no table kind).
PROTOCOL_OBJECTS = [
    (protocol_object("ByIndex", __index__=lambda self: 7), 7.0),
    (protocol_object("FailingIndex", __index__=raising(TypeError("no index")), __float__=lambda self: 2.5), 2.5),
    (protocol_object("ByFloat", __float__=lambda self: 1.25), 1.25),
    (protocol_object("FailingFloat", __float__=raising(ValueError("no float"))), None),
    (protocol_object("ByRatio", as_integer_ratio=lambda self: (3, 2)), 1.5),
    (protocol_object("NoRatio", as_integer_ratio=lambda self: "three halves", __float__=lambda self: 0.5), 0.5),
    (object(), None),
]


@pytest.mark.parametrize("obj, want", PROTOCOL_OBJECTS, ids=[type(o).__name__ for o, _ in PROTOCOL_OBJECTS])
@pytest.mark.parametrize("way", ["putcell", "putcol_list", "putvarcol", "row_dict", "object_array", "keyword"])
def test_objects_known_by_their_protocols_are_taken_alike_by_every_way(typed, obj, want, way):
    t = typed
    before = t.getcol("double")
    call = {"putcell": lambda: t.putcell("double", 1, obj),
            "putcol_list": lambda: t.putcol("double", [obj], 1),
            "putvarcol": lambda: t.putvarcol("double", {"r0": obj}, 1),
            "row_dict": lambda: t.putcol("double", {"r1": obj}),
            "object_array": lambda: t.putcol("double", np.array([obj, None], dtype=object)[:1], 1),
            "keyword": lambda: t.putkeyword("k", obj)}[way]
    if want is None:
        with pytest.raises(TypeError, match="(column double: row 1|keyword k): cannot store .* as a table value"):
            call()
        np.testing.assert_array_equal(t.getcol("double"), before)
        return
    call()
    got = t.getkeyword("k") if way == "keyword" else t.getcell("double", 1)
    if way == "keyword" and type(obj).__name__ == "ByIndex":
        want = 7  # a keyword takes the kind of the value: an integer
    assert got == want and type(got) is type(want)


@pytest.mark.parametrize("e", [decimal.Decimal("1e400"), 2**64 + 1, 10**400, np.longdouble("-1e4000")])
def test_exact_numbers_no_keyword_holds_are_refused(tmp_path, e):
    t = tables.table(str(tmp_path / "k"), tables.maketabdesc([tables.makescacoldesc("x", 0.0)]), nrow=1)
    with pytest.raises(ValueError, match=r"^keyword k: cannot store .*: outside "):
        t.putkeyword("k", e)
    assert "k" not in t.getkeywords()


def test_extended_precision_arrays_are_checked_before_they_are_rounded(typed):
    t = typed
    before = t.getcol("float")
    with pytest.raises(ValueError, match=r"^column float: row 1: cannot store 1e\+4000 in a Float column: outside"):
        t.putcol("float", np.array([1, "1e4000", 2], dtype=np.longdouble))
    np.testing.assert_array_equal(t.getcol("float"), before)
    t.putcol("int64", np.array([2**53 + 1, -(2**60) - 1, 7], dtype=np.longdouble))
    assert t.getcol("int64").tolist() == [2**53 + 1, -(2**60) - 1, 7]


def exact_fraction(e):
    return fractions.Fraction(e) if isinstance(e, int) else fractions.Fraction(*e.as_integer_ratio())


def halfway_cases(rng, count):
    """Numbers whose nearest double lies exactly halfway between two float32
    values while the number itself lies just above or below it: rounded
    through a double first they land on the even neighbour, rounded once
    on the neighbour of their own side.  As Fraction, Decimal, int (past
    2**100, where the halfway points are integers) and longdouble."""
    def halfway(exponent):
        """A point halfway between two float32 values, and the side (+1 or
        -1) of its odd neighbour, which the rounding through double misses."""
        f = np.float32(rng.uniform(1, 2) * 2.0 ** exponent)
        g = np.nextafter(f, np.float32(np.inf))
        return (fractions.Fraction(float(f)) + fractions.Fraction(float(g))) / 2, 1 if int(f.view(np.uint32)) % 2 == 0 else -1

    cases = []
    for _ in range(count):
        mid, side = halfway(int(rng.integers(-120, 120)))
        cases.append(mid + side * mid / 2**80)
        with decimal.localcontext() as ctx:
            ctx.prec = 400
            exact = decimal.Decimal(mid.numerator) / mid.denominator
            cases.append(exact + side * exact / 2**80)
        big, big_side = halfway(int(rng.integers(101, 127)))
        cases.append(int(big) + big_side)
        if np.finfo(np.longdouble).nmant >= 63:
            cases.append(np.longdouble(float(mid)) * (1 + side * np.longdouble(2) ** -60))
    return cases


@pytest.fixture
def float_columns(tmp_path):
    descs = [tables.makescacoldesc("f", 0, valuetype="float"), tables.makescacoldesc("c", 0, valuetype="complex"),
             tables.makearrcoldesc("af", 0, shape=[2], valuetype="float")]
    t = tables.table(str(tmp_path / "floats"), tables.maketabdesc(descs), nrow=NROW)
    yield t
    t.close()


def test_exact_numbers_round_once_into_float(float_columns):
    """Exact numbers into Float and Complex cells and Float array elements
    are rounded once, from their exact value, to the nearest float32 (ties
    to even), by every way that takes them; checked against Fraction
    arithmetic, with the numbers a rounding through double gets wrong."""
    seed = int.from_bytes(os.urandom(4), "little")
    print("seed", seed)
    rng = np.random.default_rng(seed)
    t = float_columns
    cases = halfway_cases(rng, 40)
    # Every halfway case must be one that a rounding through double gets wrong.
    twice = sum(nearest_float32(fractions.Fraction(float(exact_fraction(c)))) != nearest_float32(exact_fraction(c))
                for c in cases)
    assert twice == len(cases), (seed, twice, len(cases))
    cases += [decimal.Decimal(str(float(x))) for x in rng.normal(0, 1e30, 20)] + [fractions.Fraction(2**128 - 2**103),
              fractions.Fraction(2**128 - 2**103) - fractions.Fraction(1, 2**200), -(2**128 - 2**103) + 1]
    for e in cases:
        want = nearest_float32(exact_fraction(e))
        ways = [lambda: t.putcell("f", 1, e), lambda: t.putcol("f", [e], 1), lambda: t.putvarcol("f", {"r0": e}, 1),
                lambda: t.putcol("f", np.array([e], dtype=object), 1), lambda: t.putcell("c", 1, e),
                lambda: t.putcell("af", 1, [e, e]), lambda: t.putcol("af", np.array([[e, e]], dtype=object), 1)]
        if isinstance(e, np.longdouble):
            # Extended-precision arrays too, whose cast rounds once.
            ways += [lambda: t.putcol("f", np.array([e], dtype=np.longdouble), 1),
                     lambda: t.putcol("af", np.array([[e, e]], dtype=np.longdouble), 1)]
        for way in ways:
            if want is None:
                with pytest.raises(ValueError, match=r"^column (f|c|af): row 1: (element 0: )?cannot store .* outside"):
                    way()
            else:
                way()
        if want is not None:
            assert t.getcell("f", 1) == want, (seed, e)
            assert t.getcell("c", 1) == (want, 0.0), (seed, e)
            assert t.getcell("af", 1).tolist() == [want, want], (seed, e)
    for c in halfway_cases(rng, 5):
        if isinstance(c, np.longdouble):
            want = nearest_float32(exact_fraction(c))
            t.putcell("c", 1, np.clongdouble(c + 1j * c))
            assert t.getcell("c", 1) == (want, want), (seed, c)


MASKED = np.ma.masked_array([1.0, 2.0, 3.0], mask=[False, True, False])


@pytest.mark.parametrize("call", [
    lambda t: t.putcol("double", MASKED),
    lambda t: t.putcolnp("double", MASKED),
    lambda t: t.putcell("double", 0, MASKED[1]),
    lambda t: t.putcell("A", 0, np.ma.masked_array([1.0, 2.0], mask=[True, False])),
    lambda t: t.putvarcol("double", {"r0": np.ma.masked}),
    lambda t: t.putcol("A", np.ma.masked_array(np.ones((3, 2)), mask=[[False, False]] * 2 + [[False, True]])),
    lambda t: t.putcolslice("A", np.ma.masked_array(np.ones((3, 1)), mask=True), [0], [0]),
    lambda t: t.putcol("double", [1.0, np.ma.masked, 3.0]),
], ids=["putcol", "putcolnp", "putcell_element", "putcell_array", "putvarcol", "partly_masked", "putcolslice",
        "list_item"])
def test_masked_arrays_are_refused_naming_the_column(typed, call):
    t = typed
    before = {c: t.getcol(c) for c in ("double", "A")}
    with pytest.raises(TypeError, match=r"^column (double|A): (row \d+: )?cannot store a masked array: .*np\.ma\.filled"):
        call(t)
    for c, v in before.items():
        np.testing.assert_array_equal(t.getcol(c), v)


def test_masked_keywords_and_pixels_are_refused(tmp_path):
    t = tables.table(str(tmp_path / "k"), tables.maketabdesc([tables.makescacoldesc("x", 0.0)]), nrow=1)
    with pytest.raises(TypeError, match=r"^keyword k: cannot store a masked array: .*np\.ma\.filled"):
        t.putkeyword("k", MASKED)
    img = images.image(str(tmp_path / "im"), shape=[3])
    with pytest.raises(TypeError, match=r"^putdata: pixels: cannot store a masked array"):
        img.putdata(MASKED)
    assert img.getdata().tolist() == [0.0, 0.0, 0.0]


@pytest.fixture
def flags(tmp_path):
    t = tables.table(str(tmp_path / "flags"), tables.maketabdesc([tables.makearrcoldesc("FLAG", False, ndim=2)]),
                     nrow=2)
    t.putcol("FLAG", np.zeros((2, 3, 4), bool))
    t.flush()
    return t


@pytest.mark.parametrize("call, row, shape", [
    (lambda t: t.putcell("FLAG", 0, np.array([True, False])), 0, "[2] (1 axis)"),
    (lambda t: t.putcell("FLAG", 1, [True, False]), 1, "[2] (1 axis)"),
    (lambda t: t.putcell("FLAG", 1, np.ones((1, 2, 2), bool)), 1, "[1, 2, 2] (3 axes)"),
    (lambda t: t.putcol("FLAG", np.ones((2, 4), bool)), 0, "[4] (1 axis)"),
    (lambda t: t.putvarcol("FLAG", {"r0": np.ones(3, bool)}), 0, "[3] (1 axis)"),
    (lambda t: t.putcol("FLAG", {"r1": [True]}), 1, "[1] (1 axis)"),
    (lambda t: tables.taql("UPDATE $1 SET FLAG = array(TRUE)", [t]), 0, "[1] (1 axis)"),
])
def test_cells_of_another_number_of_axes_are_refused(flags, call, row, shape):
    t = flags
    with pytest.raises((TypeError, ValueError, RuntimeError)) as info:
        call(t)
    assert f"column FLAG: row {row}: cannot store a cell of shape {shape} in a column of cells of 2 axes" \
        in str(info.value)
    again = tables.table(t.name(), readonly=True)
    np.testing.assert_array_equal(again.getcol("FLAG"), np.zeros((2, 3, 4), bool))


def test_taql_insert_and_select_into_refuse_cells_of_another_number_of_axes(tmp_path, flags):
    src = tables.table(str(tmp_path / "src"), tables.maketabdesc([tables.makearrcoldesc("FLAG", False)]), nrow=2)
    src.putcell("FLAG", 0, np.zeros(2, bool))
    src.putcell("FLAG", 1, np.zeros((2, 3), bool))
    src.flush()
    with pytest.raises(RuntimeError, match=r"INSERT: column FLAG: row 2: cannot store a cell of shape \[2\] \(1 axis\)"):
        tables.taql("INSERT INTO $1 SELECT FLAG FROM $2", [flags, src])
    with pytest.raises(RuntimeError, match=r"column FLAG: row 1: cannot store a cell of shape \[2, 3\] \(2 axes\) "
                                           r"in a column of cells of 1 axis"):
        tables.taql(f"SELECT FLAG INTO {tmp_path}/sel FROM $1", [src])
    assert tables.table(flags.name(), readonly=True).nrows() == 2


@pytest.mark.parametrize("value, kind, shape", [
    ([1, 2.5], np.float64, (2,)),
    ([[1, 2], [3, 4]], np.int32, (2, 2)),
    ([1 + 2j, 3j], np.complex128, (2,)),
    ([2**40, 1], np.int64, (2,)),
    ([[1, 2.5], [3, 4j]], np.complex128, (2, 2)),
    ([[[1], [2]], [[3], [4]]], np.int32, (2, 2, 1)),
])
def test_keyword_lists_take_the_narrowest_exact_kind(tmp_path, value, kind, shape):
    t = tables.table(str(tmp_path / "k"), tables.maketabdesc([tables.makescacoldesc("x", 0.0)]), nrow=1)
    t.putkeyword("k", value)
    got = t.getkeyword("k")
    want = np.asarray(value).astype(kind)
    assert got.dtype == kind and got.shape == shape
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("value, message", [
    ([1, "a"], r"^keyword k: cannot store a list of numbers and texts as one array: element 1 is 'a'$"),
    (["a", 2.5], r"^keyword k: cannot store a list of texts and numbers as one array: element 1 is 2\.5$"),
    ([[1, 2], [3]], r"^keyword k: cannot store a nested list that is not rectangular"),
    ([0.5, 2**53 + 1], r"^keyword k: .*element 1 \(9007199254740993\) has no exact Double$"),
])
def test_keyword_lists_that_make_no_array_are_refused(tmp_path, value, message):
    t = tables.table(str(tmp_path / "k"), tables.maketabdesc([tables.makescacoldesc("x", 0.0)]), nrow=1)
    with pytest.raises((TypeError, ValueError), match=message):
        t.putkeyword("k", value)


@pytest.mark.parametrize("value", [[[1, 2], [3, 4]], ((1.5, 2), (3, 4)), np.array([[1.5, 2], [3, 4]], dtype=object)])
def test_putdata_takes_lists_as_numpy_makes_them(tmp_path, value):
    img = images.image(str(tmp_path / "im"), shape=[2, 2])
    img.putdata(value)
    np.testing.assert_array_equal(img.getdata(), np.asarray(value, dtype=np.float64))


def test_putdata_refuses_texts_speaking_of_pixels(tmp_path):
    img = images.image(str(tmp_path / "im"), shape=[2])
    with pytest.raises(TypeError, match=r"^putdata: pixels: element 0: cannot store a text in a Float array column$"):
        img.putdata(["a", "b"])


@pytest.mark.parametrize("value, message", [
    ("a\ud800", r"^column double: row 0: cannot store the text 'a\\ud800': it holds a lone surrogate"),
])
def test_lone_surrogates_are_refused_in_words(typed, value, message):
    with pytest.raises(ValueError, match=message):
        typed.putcell("double", 0, value)
    with pytest.raises(ValueError, match=message.replace("column double: row 0", "keyword s")):
        typed.putkeyword("s", value)


@pytest.mark.parametrize("value, what", [(np.array(5.0), "zero-axis array"), (True, "bool"), (1.5, "float")])
def test_putcol_of_a_single_value_says_so(typed, value, what):
    with pytest.raises(TypeError, match=rf"^column double: putcol takes one value per row .* not a single {what}"):
        typed.putcol("double", value)


@pytest.mark.parametrize("index", range(-NROW - 2, NROW))
def test_a_negative_row_counts_from_the_end(typed, index):
    t = typed
    t.putcol("int", list(range(10, 10 + NROW)))
    rows = list(range(10, 10 + NROW))
    if index < -NROW:
        with pytest.raises(IndexError, match=rf"^row {index} is out of range \(table has {NROW} rows\)$"):
            t[index]
    else:
        assert t[index]["int"] == rows[index]


@pytest.mark.parametrize("items", [
    [0.5 * k for k in range(1000)],
    list(range(-500, 500)),
])
@pytest.mark.parametrize("vt", ["double", "float", "int", "int64", "uchar"])
def test_lists_of_python_numbers_keep_the_python_rule(typed, items, vt):
    """The one-pass gathering of a list of floats or ints refuses exactly
    what the item-by-item rule refuses, at its row."""
    t = typed
    rows = NROW
    for start in range(0, len(items), rows):
        chunk = items[start:start + rows]
        want = [exact_model(vt, fractions.Fraction(x) if isinstance(x, float) else x) for x in chunk]
        bad = next((k for k, w in enumerate(want) if w is None), None)
        before = t.getcol(vt)
        if bad is None:
            t.putcol(vt, chunk)
            np.testing.assert_array_equal(t.getcol(vt)[:len(chunk)], want)
        else:
            with pytest.raises((TypeError, ValueError), match=rf"^column {vt}: row {bad}: cannot store "):
                t.putcol(vt, chunk)
            np.testing.assert_array_equal(t.getcol(vt), before)


@pytest.mark.parametrize("value", [5.0, np.float64(5), np.int16(5), "abc", np.datetime64("2020-01-01"), b"x"],
                         ids=repr)
def test_a_single_value_for_an_array_cell_is_refused_alike_by_every_way(typed, value):
    """A single value where an array cell is wanted: every way that takes
    one cell refuses it with the same words, naming column and row, and
    stores nothing."""
    t = typed
    before = t.getcol("A")
    ways = {"putcell": lambda: t.putcell("A", 1, value), "putvarcol": lambda: t.putvarcol("A", {"r0": value}, 1),
            "row_dict": lambda: t.putcol("A", {"r1": value}), "putcol_nrow": lambda: t.putcol("A", value, 1, 1)}
    messages = set()
    for way, call in ways.items():
        with pytest.raises(TypeError) as info:
            call()
        text = str(info.value)
        assert text.startswith("column A: row 1: cannot store "), (way, text)
        assert "dtype" not in text and "putcol:" not in text, (way, text)
        messages.add(text)
        np.testing.assert_array_equal(t.getcol("A"), before)
    assert len(messages) == 1, messages
