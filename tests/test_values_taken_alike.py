"""A value one way in takes, the others take for the same kind of cell: an
image's putdata converts its pixels as putcol converts a cell of an array
column of the raster's type (exact numbers, ints past 64 bits, uint64
arrays), a tuple of arrays is a list of arrays, the description builders
take NumPy scalars as samples, and None is named as None when refused.
Values are checked against NumPy's own casts and read back after close and
reopen."""
import decimal
import fractions
import re

import numpy as np
import pytest

import quorvel
from test_images_write import double_image

tables = quorvel.tables
images = quorvel.images


def raster(tmp_path, kind, shape):
    if kind == "double":
        return double_image(tmp_path, shape)
    return images.image(str(tmp_path / "a.im"), shape=list(shape))


def column_table(tmp_path, kind, shape):
    desc = tables.maketabdesc([tables.makearrcoldesc("a", 0.0, shape=list(shape), valuetype=kind)])
    return tables.table(str(tmp_path / "t"), desc, nrow=1)


NEAR_2_64 = np.array([2**64 - 1, 2**63, 1, 0], dtype=np.uint64)
PIXELS = {
    "decimals": [decimal.Decimal("0.5"), 1, decimal.Decimal("-2.25"), fractions.Fraction(1, 3)],
    "ints past 64 bits": [2**64, 1, -(2**70), 3],
    "uint64 near 2^64": NEAR_2_64,
    "tuple": (0.1, 2, 3.5, decimal.Decimal("1e10")),
    "uint64 as objects": NEAR_2_64.astype(object),
}


def exact(values, kind):
    """The values as NumPy rounds their exact value into the type."""
    dtype = np.float32 if kind == "float" else np.float64
    return np.array([dtype(float(fractions.Fraction(v))) if not isinstance(v, np.generic) else dtype(v)
                     for v in values], dtype=dtype)


@pytest.mark.parametrize("kind", ["float", "double"])
@pytest.mark.parametrize("name", PIXELS)
def test_putdata_takes_what_putcol_takes(tmp_path, kind, name):
    given = PIXELS[name]
    im = raster(tmp_path, kind, [4])
    im.putdata(given)
    t = column_table(tmp_path, kind, [4])
    t.putcell("a", 0, given)
    want = exact(list(given), kind)
    for got in [im.getdata(), images.image(im.name()).getdata(), np.asarray(t.getcell("a", 0))]:
        np.testing.assert_array_equal(got, want)
        assert got.dtype == want.dtype


REFUSED = {
    "text": ["a", 1.0, 2.0, 3.0],
    "past Float": [1e300, 1.0, 2.0, 3.0],
    "past Double": [decimal.Decimal("1e400"), 1, 2, 3],
    "int past Double": [10**400, 1, 2, 3],
}
REFUSALS = {
    "text": "element 0: cannot store (a text|the text 'a') in a {} (array )?column",
    "past Float": r"element 0: cannot store 1e\+300 in a Float (array )?column",
    "past Double": r"element 0: cannot store 1E\+400 in a {} (array )?column",
    "int past Double": r"element 0: cannot store 10000.*\(401 characters\) in a {} (array )?column",
}


@pytest.mark.parametrize("kind", ["float", "double"])
@pytest.mark.parametrize("name", REFUSED)
def test_putdata_refuses_what_putcol_refuses(tmp_path, kind, name):
    given = REFUSED[name]
    im = raster(tmp_path, kind, [4])
    t = column_table(tmp_path, kind, [4])
    if name == "past Float" and kind == "double":
        im.putdata(given)  # a Double raster holds it, as a Double column does
        t.putcell("a", 0, given)
        np.testing.assert_array_equal(im.getdata(), np.asarray(t.getcell("a", 0)))
        return
    with pytest.raises((TypeError, ValueError, RuntimeError)) as by_image:
        im.putdata(given)
    with pytest.raises((TypeError, ValueError)) as by_column:
        t.putcell("a", 0, given)
    want = REFUSALS[name].format(kind.capitalize())
    # The image names the pixel by its position, and the raster as an image's.
    want_of_image = want.replace("element 0", r"(element 0|pixel \[0\])").replace("(array )?column",
                                                                                 "((array )?column|image)")
    assert re.search(want_of_image, str(by_image.value)), str(by_image.value)
    assert re.search(want, str(by_column.value)), str(by_column.value)
    assert (im.getdata() == 0).all() and (images.image(im.name()).getdata() == 0).all()


@pytest.mark.parametrize("column, arrays", [
    ("a", lambda: (np.arange(3.0), np.arange(3.0) + 3)),
    ("a", lambda: (np.arange(3), [6, 7, 8])),
    ("s", lambda: (1.5, 2.5)),
])
def test_a_tuple_of_arrays_is_a_list_of_arrays(tmp_path, column, arrays):
    desc = tables.maketabdesc([tables.makearrcoldesc("a", 0.0, shape=[3]), tables.makescacoldesc("s", 0.0)])
    by_tuple = tables.table(str(tmp_path / "t"), desc, nrow=2)
    by_list = tables.table(str(tmp_path / "u"), desc, nrow=2)
    by_tuple.putcol(column, arrays())
    by_list.putcol(column, list(arrays()))
    by_tuple.close()
    by_list.close()
    np.testing.assert_array_equal(tables.table(str(tmp_path / "t")).getcol(column),
                                  tables.table(str(tmp_path / "u")).getcol(column))


SAMPLES = [
    (np.float16(1), "float"), (np.float32(1), "float"), (np.float64(1), "double"), (np.longdouble(1), "double"),
    (np.int8(1), "short"), (np.int16(1), "short"), (np.int32(1), "int"), (np.int64(1), "int64"),
    (np.uint8(1), "uchar"), (np.uint16(1), "ushort"), (np.uint32(1), "uint"), (np.uint64(1), "int64"),
    (np.complex64(1), "complex"), (np.complex128(1), "dcomplex"), (np.clongdouble(1), "dcomplex"),
    (np.bool_(True), "boolean"), (np.str_("x"), "string"), (True, "boolean"), (1, "int"), (1.0, "double"),
]


@pytest.mark.parametrize("sample, name", SAMPLES, ids=[repr(s[0]) for s in SAMPLES])
def test_builders_take_numpy_scalars_by_their_dtype(tmp_path, sample, name):
    sca = tables.makescacoldesc("x", sample)
    arr = tables.makearrcoldesc("y", sample, shape=[2])
    assert sca["desc"]["valueType"] == name and arr["desc"]["valueType"] == name
    t = tables.table(str(tmp_path / "t"), tables.maketabdesc([sca, arr]), nrow=1)
    t.putcell("x", 0, sample)
    t.close()
    again = tables.table(str(tmp_path / "t"))
    assert again.getcoldesc("x")["valueType"] == name and again.getcoldesc("y")["valueType"] == name
    got = again.getcell("x", 0)
    assert (complex(*got) if isinstance(got, tuple) else got) == sample


@pytest.mark.parametrize("sample, error, text", [
    (np.uint64(2**64 - 1), ValueError, "cannot store 18446744073709551615 in an Int64 column"),
    (np.datetime64("2020-01-01"), TypeError, "Value type could not be derived for .*datetime64.*no column type holds"),
    (np.bytes_(b"x"), TypeError, "Value type could not be derived for np.bytes_|Value type could not be derived"),
    (None, TypeError, "Value type could not be derived for None"),
])
def test_builders_refuse_what_no_column_type_holds(sample, error, text):
    for build in [tables.makescacoldesc, tables.makearrcoldesc]:
        with pytest.raises(error, match=text):
            build("x", sample)


@pytest.mark.parametrize("column, type_name", [("d", "Double"), ("i", "Int"), ("b", "Bool")])
@pytest.mark.parametrize("way", ["putcell", "putcol", "row dict"])
def test_none_is_named_as_none(tmp_path, column, type_name, way):
    desc = tables.maketabdesc([tables.makescacoldesc("d", 0.0), tables.makescacoldesc("i", 0),
                               tables.makescacoldesc("b", True), tables.makescacoldesc("s", "")])
    t = tables.table(str(tmp_path / "t"), desc, nrow=2)
    t.putcell("s", 0, "x")
    with pytest.raises(TypeError, match=rf"^column {column}: row 1: cannot store the value None in an? "
                                        rf"{type_name} column$"):
        if way == "putcell":
            t.putcell(column, 1, None)
        elif way == "putcol":
            t.putcol(column, [None], 1)
        else:
            t.putcol(column, {"r1": None})
    t.putcell("s", 0, None)  # a text column takes None as the empty text
    t.close()
    again = tables.table(str(tmp_path / "t"))
    assert again.getcol("s") == ["", ""]
    assert again.getcol(column).tolist() == [0, 0]
