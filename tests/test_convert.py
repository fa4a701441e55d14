"""Conversions between Python objects and table values, through the internal
test entry points of the extension:

- _convert_to_value_repr(obj, kind=None): the debug text of the table value
  made from obj (pyobject_to_record; with a kind, a value of that type);
- _convert_roundtrip(obj, kind=None): that value converted back to Python;
- _convert_column(cells): the column result of (kind, obj) cells;
- _convert_fill(buffer, cells, per_cell): cells copied into a NumPy buffer;
- _convert_record(fields, table_dir=None): the dict of a record of
  (name, kind, obj) fields;
- _convert_flat_repr(obj): the flat elements of a NumPy array, or None;
- _convert_zeros(kind, shape): the zero-filled array for a column type.
"""
import decimal
import threading

import numpy as np
import pytest

import quorvel

to_repr = quorvel._convert_to_value_repr
roundtrip = quorvel._convert_roundtrip


class FloatSub(float):
    pass


class Indexable:
    def __index__(self):
        return 12


def test_hooks_are_internal():
    for name in ["_convert_roundtrip", "_convert_to_value_repr", "_convert_column", "_convert_fill",
                 "_convert_record", "_convert_flat_repr", "_convert_zeros"]:
        assert callable(getattr(quorvel, name))
        assert name not in quorvel.__all__
        assert "Internal" in getattr(quorvel, name).__doc__


# ---------------------------------------------------------------------------
# Python objects to table values


@pytest.mark.parametrize("obj, expected", [
    (None, 'String("")'),
    (True, "Bool(true)"),
    (False, "Bool(false)"),
    ("abc", 'String("abc")'),
    ("h\u00e9", 'String("h\u00e9")'),
    (0, "Int(0)"),
    (2147483647, "Int(2147483647)"),
    (-2147483648, "Int(-2147483648)"),
    (2147483648, "Int64(2147483648)"),
    (-2147483649, "Int64(-2147483649)"),
    (2**63 - 1, "Int64(9223372036854775807)"),
    (Indexable(), "Int(12)"),
    (1.5, "Double(1.5)"),
    (FloatSub(2.5), "Double(2.5)"),
    (1 + 2j, "DComplex(1.0, 2.0)"),
    (decimal.Decimal("2.5"), "Double(2.5)"),
    # NumPy scalars: integers through the index protocol, floats through the
    # float protocol, complex scalars with both parts.
    (np.int64(7), "Int(7)"),
    (np.int64(2**40), "Int64(1099511627776)"),
    (np.uint8(200), "Int(200)"),
    (np.int8(-3), "Int(-3)"),
    (np.float32(1.5), "Double(1.5)"),
    (np.float64(0.25), "Double(0.25)"),
    (np.float16(1.5), "Double(1.5)"),
    (np.complex128(1 - 2j), "DComplex(1.0, -2.0)"),
    (np.complex64(1 + 2j), "DComplex(1.0, 2.0)"),
    (np.array(5), "Int(5)"),
    (np.array(1.5), "Double(1.5)"),
])
def test_scalars(obj, expected):
    assert to_repr(obj) == expected


def test_integer_beyond_64_bits_is_refused():
    with pytest.raises(ValueError, match=r"^cannot store 9223372036854775808: outside -9223372036854775808 to "):
        to_repr(2**63)
    with pytest.raises(ValueError):
        to_repr(-(2**63) - 1)


def test_unencodable_str_is_refused_naming_the_text():
    with pytest.raises(ValueError, match=r"^cannot store the text '\\ud800': it holds a lone surrogate"):
        to_repr("\ud800")


@pytest.mark.parametrize("obj, name", [
    (b"ab", "bytes"),
    (object, "type"),
    (np.datetime64("2020-01-01"), "numpy.datetime64"),
    (np.timedelta64(3, "D"), "numpy.timedelta64"),
    (np.bytes_(b"x"), "numpy.bytes_"),
])
def test_objects_of_no_table_kind_are_refused(obj, name):
    with pytest.raises(TypeError) as info:
        to_repr(obj)
    assert str(info.value) == f"cannot store {obj!r} (a {name} object) as a table value"


def test_the_printed_text_of_an_object_is_never_taken():
    class Bad:
        def __str__(self):
            raise AssertionError("str() was called")

    with pytest.raises(TypeError, match=r"^cannot store <test_convert\..* \(a Bad object\) as a table value$"):
        to_repr(Bad())


@pytest.mark.parametrize("obj, expected", [
    ([], "Array(Int, [0], [])"),
    ([1, 2], "Array(Int, [2], [1, 2])"),
    # An item beyond 32 bits keeps the whole array at 64 bits.
    ([1, 2**40], "Array(Int64, [2], [1, 1099511627776])"),
    ([1.0, 2.5], "Array(Double, [2], [1.0, 2.5])"),
    (["a", None], 'Array(String, [2], ["a", ""])'),
    ((True, False), "Array(Bool, [2], [true, false])"),
    ((1, 2, 3), "Array(Int, [3], [1, 2, 3])"),
])
def test_lists_and_tuples(obj, expected):
    assert to_repr(obj) == expected


@pytest.mark.parametrize("obj, expected", [
    # Numbers take the narrowest kind that holds every one exactly.
    ([1.0, 2], "Array(Double, [2], [1.0, 2.0])"),
    ([1j], "Array(DComplex, [1], [0.0, 1.0])"),
    ([1, 2.5, 3j], "Array(DComplex, [3], [1.0, 0.0, 2.5, 0.0, 0.0, 3.0])"),
    ([[1], [2]], "Array(Int, [2, 1], [1, 2])"),
    ([[1, 2.5], [3, 4]], "Array(Double, [2, 2], [1.0, 2.5, 3.0, 4.0])"),
])
def test_lists_of_numbers_take_the_narrowest_exact_kind(obj, expected):
    assert to_repr(obj) == expected


@pytest.mark.parametrize("obj, error, message", [
    ([True, 1], TypeError, "^cannot store a list of Bool values and numbers as one array: element 1 is 1$"),
    ([{"a": 1}], TypeError, "^cannot store a list of values of no array kind as one array: element 0 is a dict$"),
    (["a", 1], TypeError, "^cannot store a list of texts and numbers as one array: element 1 is 1$"),
    ([0.5, 2**53 + 1], ValueError, r"element 1 \(9007199254740993\) has no exact Double$"),
    ([[1], 2], ValueError, "^cannot store a nested list that is not rectangular as one array: element 1 is a single"),
    ([1, [2]], TypeError, "^cannot store a list mixing arrays and single values as one array: element 1"),
    ([[1], [2, 3]], ValueError, r"not rectangular as one array: element 1 has shape \[2\], element 0 \[1\]$"),
])
def test_mixed_lists_are_refused(obj, error, message):
    with pytest.raises(error, match=message):
        to_repr(obj)


def test_dict_becomes_record_in_key_order():
    value = {"z": 1, "a": [1.0, 2.0], "m": {"x": "y", "n": None}}
    assert to_repr(value) == (
        'Record(z=Int(1), a=Array(Double, [2], [1.0, 2.0]), m=Record(x=String("y"), n=String("")))')
    back = roundtrip(value)
    assert list(back) == ["z", "a", "m"]
    assert back["z"] == 1
    np.testing.assert_array_equal(back["a"], [1.0, 2.0])
    assert back["m"] == {"x": "y", "n": ""}


@pytest.mark.parametrize("obj", [{1: "x"}, {"a": {("t",): 1}}])
def test_dict_keys_must_be_strings(obj):
    with pytest.raises(TypeError, match=r"^(field a: )?keyword names must be strings: (1 is an int|\('t',\) is a tuple)$"):
        to_repr(obj)


def test_dict_changed_while_converting():
    d = {"a": 1}

    class Grows:
        def __index__(self):
            d["b"] = 2
            return 1

    d["x"] = Grows()
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        to_repr(d)


def test_dict_value_error_is_passed_on():
    with pytest.raises(TypeError, match="texts"):
        to_repr({"a": [1, "b"]})


@pytest.mark.parametrize("obj, expected", [
    ({"shape": [2], "array": ["x", "y"]}, 'Array(String, [2], ["x", "y"])'),
    ({"shape": [2, 1], "array": ["x", "y"]}, 'Array(String, [2, 1], ["x", "y"])'),
    ({"shape": [0], "array": []}, "Array(String, [0], [])"),
    # Not candidates: the "array" entry holds no str first, or is no list.
    ({"shape": [2], "array": [1, 2]},
     "Record(shape=Array(Int, [1], [2]), array=Array(Int, [2], [1, 2]))"),
    ({"shape": [1], "array": "x"}, 'Record(shape=Array(Int, [1], [1]), array=String("x"))'),
    ({"shape": [1]}, "Record(shape=Array(Int, [1], [1]))"),
    # Candidates whose conversion fails become records.
    ({"shape": [2], "array": ["x"]},
     'Record(shape=Array(Int, [1], [2]), array=Array(String, [1], ["x"]))'),
    ({"shape": "ab", "array": ["x"]}, 'Record(shape=String("ab"), array=Array(String, [1], ["x"]))'),
])
def test_string_array_dict_candidates(obj, expected):
    assert to_repr(obj) == expected


@pytest.mark.parametrize("dtype, expected", [
    (np.int32, "Array(Int, [2, 2], [1, 2, 3, 4])"),
    (np.int64, "Array(Int64, [2, 2], [1, 2, 3, 4])"),
    (np.float64, "Array(Double, [2, 2], [1.0, 2.0, 3.0, 4.0])"),
    (np.float32, "Array(Float, [2, 2], [1.0, 2.0, 3.0, 4.0])"),
    (np.bool_, "Array(Bool, [2, 2], [true, true, true, true])"),
])
def test_numpy_arrays_of_accepted_dtypes(dtype, expected):
    assert to_repr(np.array([[1, 2], [3, 4]], dtype=dtype)) == expected


def test_float32_elements_keep_their_type():
    arr = np.array([0.1, 1e-40], dtype=np.float32)
    value = roundtrip(arr)
    assert value.dtype == np.float32
    np.testing.assert_array_equal(value, arr)


def test_int64_array_keeps_64_bits():
    arr = np.array([1, 2**32 + 5, -(2**40)], dtype=np.int64)
    assert to_repr(arr) == "Array(Int64, [3], [1, 4294967301, -1099511627776])"
    np.testing.assert_array_equal(roundtrip(arr), arr)


LAYOUTS = [
    ("transpose", lambda a: a.T),
    ("fortran", lambda a: np.asfortranarray(a)),
    ("reversed", lambda a: a[::-1, ::-1]),
    ("strided", lambda a: a[:, ::2]),
]


@pytest.mark.parametrize("dtype", [np.int32, np.int64, np.float64, np.float32, np.bool_])
@pytest.mark.parametrize("name, layout", LAYOUTS)
def test_numpy_arrays_any_layout_in_logical_order(dtype, name, layout):
    base = (np.arange(12).reshape(3, 4) % 5).astype(dtype)
    view = layout(base)
    back = roundtrip(view)
    assert back.shape == view.shape
    np.testing.assert_array_equal(back, view)


def test_object_array_of_texts_becomes_strings():
    arr = np.array(["a", None, "b"], dtype=object)
    assert to_repr(arr) == 'Array(String, [3], ["a", "", "b"])'
    assert to_repr(arr.reshape(3, 1)[::-1]) == 'Array(String, [3, 1], ["b", "", "a"])'
    with pytest.raises(TypeError, match=r"^cannot store an object array holding 3 \(an int\) as a table value$"):
        to_repr(np.array(["a", 3], dtype=object))
    with pytest.raises(ValueError, match=r"^cannot store the text '\\ud800': it holds a lone surrogate"):
        to_repr(np.array(["\ud800"], dtype=object))


@pytest.mark.parametrize("arr, expected", [
    (np.array([1 + 2j], dtype=np.complex128), "Array(DComplex, [1], [1.0, 2.0])"),
    (np.array([1 + 2j], dtype=np.complex64), "Array(Complex, [1], [1.0, 2.0])"),
    (np.array([1, -2], dtype=np.int8), "Array(Short, [2], [1, -2])"),
    (np.array([1, 2], dtype=np.int16), "Array(Short, [2], [1, 2])"),
    (np.array([1, 255], dtype=np.uint8), "Array(UChar, [2], [1, 255])"),
    (np.array([1, 65535], dtype=np.uint16), "Array(UShort, [2], [1, 65535])"),
    (np.array([1, 2**32 - 1], dtype=np.uint32), "Array(UInt, [2], [1, 4294967295])"),
    (np.array([1, 2], dtype=np.uint64), "Array(Int64, [2], [1, 2])"),
    (np.array([1.5, 2.0], dtype=np.float16), "Array(Float, [2], [1.5, 2.0])"),
    (np.array([1.0, 2.0], dtype=">f8"), "Array(Double, [2], [1.0, 2.0])"),
    (np.array([1, 2], dtype=">i2"), "Array(Short, [2], [1, 2])"),
    (np.array(["ab", "c"]), 'Array(String, [2], ["ab", "c"])'),
])
def test_numpy_arrays_of_every_dtype_keep_their_kind(arr, expected):
    assert to_repr(arr) == expected


@pytest.mark.parametrize("arr, error, message", [
    (np.array([1, 2**63], dtype=np.uint64), ValueError,
     "element 1: cannot store 9223372036854775808: outside -9223372036854775808 to 9223372036854775807"),
    (np.array(["2020-01-01"], dtype="datetime64[D]"), TypeError,
     "cannot store a NumPy datetime64[D] array as a table value"),
    (np.array([1], dtype="timedelta64[s]"), TypeError, "cannot store a NumPy timedelta64[s] array as a table value"),
    (np.array([b"ab"]), TypeError, "cannot store a NumPy |S2 array as a table value"),
])
def test_numpy_arrays_of_no_table_kind_are_refused(arr, error, message):
    with pytest.raises(error) as info:
        to_repr(arr)
    assert str(info.value) == message


def test_empty_and_zero_dimensional_arrays():
    assert to_repr(np.zeros((2, 0))) == "Array(Double, [2, 0], [])"
    assert roundtrip(np.zeros((2, 0))).shape == (2, 0)
    # A zero-axis array is its one element, of its own kind.
    assert to_repr(np.array(True)) == "Bool(true)"
    assert to_repr(np.array(7, dtype=np.int16)) == "Int(7)"
    assert to_repr(np.array(1 + 2j, dtype=np.complex64)) == "DComplex(1.0, 2.0)"


# ---------------------------------------------------------------------------
# Table values to Python objects


@pytest.mark.parametrize("obj, kind, expected", [
    (True, "Bool", True),
    (200, "UChar", 200),
    (-7, "Short", -7),
    (65535, "UShort", 65535),
    (-5, "Int", -5),
    (4000000000, "UInt", 4000000000),
    (-(2**40), "Int64", -(2**40)),
    (0.1, "Float", float(np.float32(0.1))),
    (0.1, "Double", 0.1),
    (1.5 - 2j, "Complex", (1.5, -2.0)),
    (1.5 - 2j, "DComplex", (1.5, -2.0)),
    ("text", "String", "text"),
    ("sub/table", "Table", "sub/table"),
])
def test_scalar_kinds_to_python(obj, kind, expected):
    value = roundtrip(obj, kind)
    assert value == expected
    assert type(value) is type(expected)


def test_complex_scalars_are_tuples_of_floats():
    assert roundtrip(1 + 2j) == (1.0, 2.0)
    assert roundtrip(np.float64(3.0), "Complex") == (3.0, 0.0)


ARRAY_KINDS = [
    ("ArrayBool", np.bool_, np.bool_),
    ("ArrayUChar", np.uint8, np.uint8),
    ("ArrayShort", np.int32, np.int16),
    ("ArrayUShort", np.uint16, np.uint16),
    ("ArrayInt", np.int32, np.int32),
    ("ArrayUInt", np.int32, np.uint32),
    ("ArrayInt64", np.int64, np.int64),
    ("ArrayFloat", np.float32, np.float32),
    ("ArrayDouble", np.float64, np.float64),
    ("ArrayComplex", np.complex64, np.complex64),
    ("ArrayDComplex", np.complex128, np.complex128),
]


@pytest.mark.parametrize("kind, source, dtype", ARRAY_KINDS)
@pytest.mark.parametrize("shape", [(2, 3), (0,), ()])
def test_arrays_to_numpy_of_each_element_type(kind, source, dtype, shape):
    data = (np.arange(int(np.prod(shape))) % 3).astype(source).reshape(shape)
    value = roundtrip(data, kind)
    assert value.dtype == dtype
    assert value.shape == shape
    np.testing.assert_array_equal(value, data.astype(dtype))


def test_array_hands_its_memory_to_numpy():
    value = roundtrip(np.arange(6.0).reshape(2, 3))
    assert not value.flags["OWNDATA"] and value.flags["WRITEABLE"]
    value[0, 0] = 9.0  # the memory is the array's own
    assert value[0, 0] == 9.0


@pytest.mark.parametrize("shape, texts, expected", [
    ([3], ["a", "b", "c"], ["a", "b", "c"]),
    ([], ["x"], ["x"]),
    ([2, 2], ["a", "b", "c", "d"], {"shape": [2, 2], "array": ["a", "b", "c", "d"]}),
    ([1, 2, 1], ["a", "b"], {"shape": [1, 2, 1], "array": ["a", "b"]}),
])
def test_string_arrays_to_python(shape, texts, expected):
    value = roundtrip({"shape": shape, "array": texts}, "ArrayString")
    assert value == expected
    if isinstance(value, dict):
        assert list(value) == ["shape", "array"]


@pytest.mark.parametrize("obj, error, message", [
    ({"array": ["x"]}, ValueError, "^missing 'shape'$"),
    ({"shape": [1]}, ValueError, "^missing 'array'$"),
    (["x"], ValueError, r"^expected a string \{shape,array\} dict$"),
    (np.array(["x"]), ValueError, r"^expected a string \{shape,array\} dict$"),
    ({"shape": "2", "array": ["x"]}, TypeError, "^expected a sequence, got str$"),
    ({"shape": 2, "array": ["x"]}, TypeError, "^'int' object cannot be cast as 'Sequence'$"),
    ({"shape": [1.0], "array": ["x"]}, TypeError, "cannot be interpreted as an integer"),
    ({"shape": [-1], "array": ["x"]}, OverflowError, "^can't convert negative int to unsigned$"),
    ({"shape": [2**32], "array": ["x"]}, OverflowError,
     "^int too large for an unsigned 32-bit integer$"),
    ({"shape": [1], "array": "x"}, TypeError, "^expected a sequence, got str$"),
    ({"shape": [1], "array": [1]}, TypeError, "^expected str, got int$"),
    ({"shape": [2], "array": ["x", "y", "z"]}, ValueError,
     r"^string array of shape \[2\] needs 2 strings, got 3$"),
])
def test_string_array_errors(obj, error, message):
    with pytest.raises(error, match=message):
        to_repr(obj, "ArrayString")


def test_string_array_from_object_array():
    arr = np.array([["a", None], [3, "d"]], dtype=object)
    assert to_repr(arr, "ArrayString") == 'Array(String, [2, 2], ["a", "", "", "d"])'
    letters = np.array([["a", "b"], ["c", "d"]], dtype=object)
    assert to_repr(letters.T, "ArrayString") == 'Array(String, [2, 2], ["a", "c", "b", "d"])'


def test_record_fields_in_order_and_nested():
    fields = [("b", "Int", 1), ("a", "Record", [("x", "Complex", 1j), ("y", "ArrayInt",
                                                                         np.array([1, 2], np.int32))])]
    value = quorvel._convert_record(fields)
    assert list(value) == ["b", "a"]
    assert value["a"]["x"] == (0.0, 1.0)
    np.testing.assert_array_equal(value["a"]["y"], [1, 2])


def test_record_table_fields_resolved_against_the_table_directory():
    fields = [("SUB", "Table", "/data/ms/ANTENNA"), ("rel", "Table", "././FIELD"),
              ("nested", "Record", [("t", "Table", "SPW")]), ("s", "String", "Table: x")]
    assert quorvel._convert_record(fields, "/data/ms") == {
        "SUB": "Table: /data/ms/ANTENNA", "rel": "Table: /data/ms/FIELD",
        "nested": {"t": "Table: /data/ms/SPW"}, "s": "Table: x"}
    # Without a directory, and through cell_to_py, the stored text unchanged.
    assert quorvel._convert_record(fields)["rel"] == "././FIELD"
    assert roundtrip([("r", "Table", "./x")], "Record") == {"r": "./x"}


def test_record_later_field_of_same_name_wins():
    assert quorvel._convert_record([("a", "Int", 1), ("a", "String", "x")]) == {"a": "x"}


# ---------------------------------------------------------------------------
# The scalar cast to a column type


@pytest.mark.parametrize("obj, kind, expected", [
    (300, "UChar", "UChar(44)"),
    (-1, "UChar", "UChar(255)"),
    (2**40 + 7, "UChar", "UChar(7)"),
    (70000, "Short", "Short(4464)"),
    (-1, "UShort", "UShort(65535)"),
    (2**32 + 5, "Int", "Int(5)"),
    (-1, "UInt", "UInt(4294967295)"),
    (-5, "Int64", "Int64(-5)"),
    (2**40, "Int64", "Int64(1099511627776)"),
    (3, "Float", "Float(3.0)"),
    (0.1, "Float", f"Float({float(np.float32(0.1))})"),
    (3, "Double", "Double(3.0)"),
    (2**40, "Double", "Double(1099511627776.0)"),
    (2, "Complex", "Complex(2.0, 0.0)"),
    (0.5, "Complex", "Complex(0.5, 0.0)"),
    (0.1 + 0.2j, "Complex", f"Complex({float(np.float32(0.1))}, {float(np.float32(0.2))})"),
    (1.0, "DComplex", "DComplex(1.0, 0.0)"),
    (7, "DComplex", "DComplex(7.0, 0.0)"),
    (True, "Bool", "Bool(true)"),
    # Left unchanged: no float to integer, no complex to real, nothing into
    # Bool, and non-numeric targets.
    (2.5, "Int", "Double(2.5)"),
    (2.5, "UChar", "Double(2.5)"),
    (1 + 2j, "Double", "DComplex(1.0, 2.0)"),
    (True, "Int", "Bool(true)"),
    (1, "Bool", "Int(1)"),
    ("x", "Int", 'String("x")'),
    (5, "String", "Int(5)"),
    (5, "Char", "Int(5)"),
])
def test_cast_scalar_to(obj, kind, expected):
    assert to_repr(obj, kind) == expected


def test_cast_to_single_precision_rounds():
    assert roundtrip(0.1, "Float") == float(np.float32(0.1))
    assert roundtrip(0.1 + 0.2j, "Complex") == (float(np.float32(0.1)), float(np.float32(0.2)))
    assert roundtrip(2**40 + 1, "Float") == float(np.float32(2**40 + 1))


# ---------------------------------------------------------------------------
# Column results


def column(*cells):
    return quorvel._convert_column(list(cells))


def test_array_cells_of_differing_shapes_fill_their_slots():
    result = column(("ArrayDouble", np.ones((4, 8))), ("ArrayDouble", np.full((2, 8), 2.0)))
    assert result.dtype == np.float64 and result.shape == (2, 4, 8)
    assert (result[0] == 1).all()
    assert (result[1, :2] == 2).all() and (result[1, 2:] == 0).all()
    longer = column(("ArrayInt", np.array([1, 2], np.int32)), ("ArrayInt", np.array([3, 4, 5], np.int32)))
    assert longer.tolist() == [[1, 2], [3, 4]]


@pytest.mark.parametrize("first, later, dtype, expected", [
    (("ArrayDouble", np.array([1.0])), ("ArrayFloat", np.array([0.5], np.float32)), np.float64, 0.5),
    (("ArrayDouble", np.array([1.0])), ("ArrayInt", np.array([-3], np.int32)), np.float64, -3),
    (("ArrayFloat", np.array([1.0], np.float32)), ("ArrayInt", np.array([7], np.int32)), np.float32, 0),
    (("ArrayFloat", np.array([1.0], np.float32)), ("ArrayDouble", np.array([0.1])), np.float32,
     np.float32(0.1)),
    (("ArrayInt64", np.array([1])), ("ArrayBool", np.array([True])), np.int64, 0),
    (("ArrayInt64", np.array([1])), ("ArrayShort", np.array([-2], np.int32)), np.int64, -2),
    (("ArrayInt", np.array([1], np.int32)), ("ArrayBool", np.array([True])), np.int32, 1),
    (("ArrayInt", np.array([1], np.int32)), ("ArrayInt64", np.array([2**32 + 9])), np.int32, 9),
    (("ArrayBool", np.array([False])), ("ArrayUChar", np.array([7], np.uint8)), np.bool_, True),
    (("ArrayShort", np.array([1], np.int32)), ("ArrayInt", np.array([70000], np.int32)), np.int16,
     4464),
    (("ArrayUShort", np.array([1], np.uint16)), ("ArrayUChar", np.array([200], np.uint8)),
     np.uint16, 200),
    (("ArrayUInt", np.array([1], np.int32)), ("ArrayInt", np.array([-1], np.int32)), np.uint32,
     4294967295),
    (("ArrayUChar", np.array([1], np.uint8)), ("ArrayInt", np.array([5], np.int32)), np.uint8, 0),
    (("ArrayComplex", np.array([1j], np.complex64)), ("ArrayDComplex", np.array([0.5 + 2j])),
     np.complex64, 0.5 + 2j),
    (("ArrayDComplex", np.array([1j])), ("ArrayComplex", np.array([0.5j], np.complex64)),
     np.complex128, 0.5j),
])
def test_array_cells_convert_into_the_first_element_type(first, later, dtype, expected):
    result = column(first, later)
    assert result.dtype == dtype and result.shape == (2, 1)
    assert result[1, 0] == expected


def test_non_array_cells_among_array_cells_leave_zeros():
    result = column(("String", "x"), ("ArrayDouble", np.array([1.0, 2.0])), ("Int", 5))
    assert result.dtype == np.float64
    assert result.tolist() == [[0, 0], [1, 2], [0, 0]]


def test_array_cells_with_an_empty_axis():
    result = column(("ArrayDouble", np.zeros((0, 3))), ("ArrayDouble", np.ones(2)))
    assert result.shape == (2, 0, 3)


def test_string_array_cells_give_a_dict():
    abc = {"shape": [3], "array": ["a", "b", "c"]}
    result = column(("ArrayString", abc), ("ArrayString", {"shape": [2], "array": ["d", "e"]}),
                    ("Int", 1))
    assert result == {"shape": [3, 3], "array": ["a", "b", "c", "d", "e", "", "", "", ""]}
    assert list(result) == ["shape", "array"]


def test_text_cells_give_a_list_of_str():
    assert column(("String", "a"), ("Table", "sub"), ("Int", 5), (None, {"k": 1.5})) == [
        "a", "sub", "5", '{"k":1.5}']


def test_empty_column_is_an_empty_int32_array():
    result = column()
    assert result.dtype == np.int32 and result.shape == (0,)


@pytest.mark.parametrize("cells, dtype, expected", [
    ([("Int", 1), ("Int64", 2**40 + 3)], np.int32, [1, 3]),
    ([("Double", 1.5), ("Int", 2)], np.float64, [1.5, 0.0]),
    ([("Double", 1.5), ("Float", 0.5)], np.float64, [1.5, 0.5]),
    ([("Float", 1.5), ("Double", 2.5)], np.float32, [1.5, 0.0]),
    ([("UChar", 200), ("Int", 1)], np.uint8, [200, 0]),
    ([("UInt", 1), ("Int", -1)], np.uint32, [1, 4294967295]),
    ([("Bool", True), ("Int", 1)], np.bool_, [True, False]),
    ([("Short", 1), ("Int", 70000), ("UChar", 3)], np.int16, [1, 4464, 0]),
    ([("UShort", 1), ("Int", 2)], np.uint16, [1, 0]),
    ([("Int64", 1), ("UChar", 200), ("Int", -2), ("Double", 1.0)], np.int64, [1, 200, -2, 0]),
    ([("Complex", 1 + 2j), ("DComplex", 3 + 4j)], np.complex64, [1 + 2j, 0]),
    ([("DComplex", 3 + 4j), ("Complex", 1 + 2j)], np.complex128, [3 + 4j, 1 + 2j]),
])
def test_scalar_cells(cells, dtype, expected):
    result = column(*cells)
    assert result.dtype == dtype and result.shape == (len(cells),)
    assert result.tolist() == expected


def test_record_cells_give_one_dict_per_row():
    # Issue 40: a Record column read whole is a list of dicts, as a String
    # column is a list of str; no cell becomes a number.
    result = column(("Record", [("a", "Int", 1)]), ("Record", []), ("Record", [("b", "String", "x")]))
    assert result == [{"a": 1}, {}, {"b": "x"}]


@pytest.mark.parametrize("kind, dtype", [
    ("Bool", np.bool_), ("UChar", np.uint8), ("Short", np.int16), ("UShort", np.uint16),
    ("Int", np.int32), ("UInt", np.uint32), ("Int64", np.int64), ("Float", np.float32),
    ("Double", np.float64), ("Complex", np.complex64), ("DComplex", np.complex128),
])
def test_zeros_for_column(kind, dtype):
    zeros = quorvel._convert_zeros(kind, [3, 2])
    assert zeros.dtype == dtype and zeros.shape == (3, 2) and not zeros.any()
    assert zeros.flags["C_CONTIGUOUS"]


@pytest.mark.parametrize("kind", ["String", "Char", "Table", "Record", "ArrayDouble"])
def test_zeros_for_column_without_dtype(kind):
    assert quorvel._convert_zeros(kind, [3]) is None


# ---------------------------------------------------------------------------
# Cells into NumPy buffers

fill = quorvel._convert_fill


@pytest.mark.parametrize("dtype, cells, expected", [
    # Scalar cells, one element each.
    (np.float64, [("Bool", True), ("Int", 2), ("Float", 0.5), ("Double", 1.5), ("Short", 3)],
     [1, 2, 0.5, 1.5, 0]),
    (np.float32, [("Bool", True), ("Int", 2), ("Double", 0.25)], [0, 2, 0.25]),
    (np.int64, [("Bool", True), ("UChar", 7), ("Int", -2), ("Int64", 2**40), ("Short", 5)],
     [1, 7, -2, 2**40, 0]),
    (np.int32, [("Bool", True), ("UChar", 7), ("Short", -3), ("Int", 4), ("Int64", 2**32 + 5),
                ("UInt", 9)], [1, 7, -3, 4, 5, 0]),
    (np.int16, [("UChar", 7), ("Short", -3), ("Int", 70000), ("Bool", True)], [7, -3, 4464, 0]),
    (np.uint64, [("Int", -1), ("UInt", 4000000000), ("Int64", 5)], [2**64 - 1, 4000000000, 0]),
    (np.uint32, [("Int", -1), ("UInt", 7), ("UChar", 1)], [4294967295, 7, 0]),
    (np.uint16, [("UChar", 7), ("UShort", 65535), ("Int", 65537), ("Short", 1)], [7, 65535, 1, 0]),
    (np.uint8, [("Bool", True), ("UChar", 200), ("Int", 1)], [1, 200, 0]),
    (np.bool_, [("Bool", True), ("UChar", 7), ("Int", 2), ("Double", 1.0)], [True, True, True, False]),
    (np.complex128, [("Complex", 1 + 2j), ("DComplex", 3j), ("Double", 1.0)], [1 + 2j, 3j, 0]),
    (np.complex64, [("Complex", 1 + 2j), ("DComplex", 3j)], [1 + 2j, 3j]),
])
def test_fill_scalar_cells(dtype, cells, expected):
    buffer = np.full(len(cells), 99, dtype=dtype)
    fill(buffer, cells, 1)
    assert buffer.tolist() == expected
    buffer[:] = 99
    fill(buffer, cells, 0)  # all scalars: the same places
    assert buffer.tolist() == expected


@pytest.mark.parametrize("dtype, kind, source, expected", [
    (np.float64, "ArrayInt", np.int32, [1, -2]),
    (np.float32, "ArrayDouble", np.float64, [1, -2]),
    (np.int64, "ArrayShort", np.int32, [1, -2]),
    (np.int32, "ArrayBool", np.bool_, [1, 1]),
    (np.int16, "ArrayInt", np.int32, [1, -2]),
    (np.uint64, "ArrayInt", np.int32, [1, 2**64 - 2]),
    (np.uint32, "ArrayUInt", np.int32, [1, 4294967294]),
    (np.uint16, "ArrayUChar", np.uint8, [1, 254]),
    (np.bool_, "ArrayUChar", np.uint8, [True, True]),
    (np.complex64, "ArrayDComplex", np.complex128, [1, -2]),
    # Element types without a conversion are written as zero.
    (np.int64, "ArrayBool", np.bool_, [0, 0]),
    (np.float32, "ArrayInt", np.int32, [0, 0]),
    (np.int16, "ArrayUChar", np.uint8, [0, 0]),
])
def test_fill_array_cells(dtype, kind, source, expected):
    buffer = np.full(2, 7, dtype=dtype)
    fill(buffer, [(kind, np.array([1, -2]).astype(source))], 2)
    assert buffer.tolist() == expected


def test_fill_places_cells_in_memory_order():
    buffer = np.full((3, 2), -1.0)
    fill(buffer, [("ArrayDouble", np.array([1.0])), ("ArrayDouble", np.array([2.0, 3.0, 4.0])),
                  ("ArrayDouble", np.array([5.0, 6.0])), ("ArrayDouble", np.array([7.0]))], 2)
    # A short cell leaves the rest of its row; a long one is cut; cells past
    # the buffer are skipped.
    assert buffer.tolist() == [[1, -1], [2, 3], [5, 6]]
    fortran = np.asfortranarray(np.zeros((2, 2)))
    fill(fortran, [("ArrayDouble", np.array([1.0, 2.0, 3.0, 4.0]))], 4)
    assert fortran.ravel(order="K").tolist() == [1, 2, 3, 4]
    scalars = np.zeros(2)
    fill(scalars, [("Double", 1.0), ("ArrayDouble", np.array([9.0])), ("Double", 3.0)], 0)
    assert scalars.tolist() == [1, 0]
    untouched = np.arange(3.0)
    fill(untouched, [], 1)
    assert untouched.tolist() == [0, 1, 2]


@pytest.mark.parametrize("buffer, error, message", [
    (np.zeros(4)[::2], ValueError, "^getcolnp: non-contiguous buffer$"),
    (np.zeros(2, np.int8), TypeError, "^getcolnp: unsupported buffer dtype int8$"),
    (np.zeros(2, ">f8"), TypeError, "^getcolnp: unsupported buffer dtype >f8$"),
    ([0.0, 0.0], AttributeError, "dtype"),
])
def test_fill_refusals(buffer, error, message):
    with pytest.raises(error, match=message):
        fill(buffer, [("Double", 1.0)], 1)


def test_fill_refuses_a_read_only_buffer():
    buffer = np.zeros(2)
    buffer.flags.writeable = False
    with pytest.raises(ValueError, match="^getcolnp: buffer is not writeable$"):
        fill(buffer, [("Double", 1.0)], 1)
    assert buffer.tolist() == [0, 0]


def test_buffer_being_filled_cannot_be_read_or_filled():
    # While one thread fills a buffer with the interpreter lock released,
    # another finds it borrowed, through any view of the same memory.
    buffer = np.zeros(1_000_000)
    cell = [("ArrayDouble", np.ones(1_000_000))]
    errors = set()
    done = threading.Event()

    def writer():
        while not done.is_set():
            fill(buffer, cell, 1_000_000)

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        for _ in range(2000):
            try:
                to_repr(buffer[::1000])
            except ValueError as e:
                errors.add(str(e))
            try:
                fill(buffer[:10], [("Double", 1.0)], 1)
            except ValueError as e:
                errors.add(str(e))
            if len(errors) == 2:
                break
    finally:
        done.set()
        thread.join()
    assert errors == {"array is being written elsewhere", "array is in use elsewhere"}
    assert to_repr(buffer[:1]) == "Array(Double, [1], [1.0])"  # free again afterwards


# ---------------------------------------------------------------------------
# NumPy arrays to flat element vectors

flat = quorvel._convert_flat_repr


@pytest.mark.parametrize("dtype, expected", [
    (np.float64, "Double(1.0)"), (np.float32, "Float(1.0)"), (np.int64, "Int64(1)"),
    (np.int32, "Int(1)"), (np.uint8, "UChar(1)"), (np.uint16, "UShort(1)"), (np.bool_, "Bool(true)"),
    (np.complex128, "DComplex(1.0, 0.0)"), (np.complex64, "Complex(1.0, 0.0)"),
    (np.int8, "Short(1)"), (np.int16, "Short(1)"), (np.uint32, "UInt(1)"), (np.uint64, "Int64(1)"),
    (np.float16, "Float(1.0)"),
])
def test_flat_element_types(dtype, expected):
    assert flat(np.array([1], dtype=dtype)) == [expected]


def test_flat_values_keep_their_precision():
    assert flat(np.array([0.1], np.float32)) == [f"Float({float(np.float32(0.1))})"]  # not Double
    assert flat(np.array([2**40], np.int64)) == ["Int64(1099511627776)"]


def test_flat_logical_order():
    a = np.arange(6.0).reshape(2, 3)
    assert flat(a) == [f"Double({v}.0)" for v in range(6)]
    assert flat(a.T) == [f"Double({v}.0)" for v in (0, 3, 1, 4, 2, 5)]
    assert flat(a[::-1, ::-1]) == [f"Double({v}.0)" for v in (5, 4, 3, 2, 1, 0)]
    assert flat(np.asfortranarray(a)) == flat(a)
    assert flat(np.array(4.0)) == ["Double(4.0)"]
    assert flat(np.zeros((3, 0))) == []


@pytest.mark.parametrize("obj", [
    np.array([2**64 - 1], np.uint64), np.array(["2020-01-01"], "M8[D]"), np.array(["a"], object), np.array(["a"]),
    np.array([1.0], ">f8"), [1.0, 2.0], np.float64(1.0), 1.0,
])
def test_flat_not_handled(obj):
    assert flat(obj) is None
