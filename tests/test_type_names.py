import pytest

import quorvel

# (accepted table type names, NumPy dtype name, canonical table type name)
TYPE_NAMES = [
    (["BOOL", "BOOLEAN"], "bool", "BOOL"),
    (["BYTE", "UCHAR"], "uint8", "BYTE"),
    (["SHORT", "SMALLINT"], "int16", "SHORT"),
    (["USHORT", "USMALLINT"], "uint16", "USHORT"),
    (["INT", "INTEGER"], "int32", "INT"),
    (["UINT", "UINTEGER"], "uint32", "UINT"),
    (["INT64"], "int64", "INT64"),
    (["FLOAT"], "float32", "FLOAT"),
    (["DOUBLE"], "float64", "DOUBLE"),
    (["COMPLEX", "FCOMPLEX"], "complex64", "COMPLEX"),
    (["DCOMPLEX"], "complex128", "DCOMPLEX"),
    (["STRING"], "object", "STRING"),
    (["RECORD"], "record", "RECORD"),
]

ALIASES = [(alias, dtype) for names, dtype, _ in TYPE_NAMES for alias in names]


@pytest.mark.parametrize("alias, dtype", ALIASES)
def test_numpy_dtype_of_every_alias_in_any_case(alias, dtype):
    assert quorvel.numpy_dtype(alias) == dtype
    assert quorvel.numpy_dtype(alias.lower()) == dtype
    assert quorvel.numpy_dtype(alias.capitalize()) == dtype


@pytest.mark.parametrize("alias, canonical",
                         [(alias, canonical) for names, _, canonical in TYPE_NAMES
                          for alias in names])
def test_table_type_of_numpy_dtype_gives_the_canonical_name(alias, canonical):
    assert quorvel.table_type(quorvel.numpy_dtype(alias)) == canonical


def test_table_type_of_every_dtype_name():
    assert [quorvel.table_type(dtype) for _, dtype, _ in TYPE_NAMES] == \
        [canonical for _, _, canonical in TYPE_NAMES]


@pytest.mark.parametrize(
    "name, shown",
    [
        ("INT32", '"INT32"'),
        ("float64", '"float64"'),
        ("", '""'),
        ("\u0131nt", '"\u0131nt"'),  # upper-cases to "INT" in Unicode, not in ASCII
        ('a"b\\c\n\t\x01', '"a\\"b\\\\c\\n\\t\\x01"'),
    ],
)
def test_numpy_dtype_rejects_unknown_names(name, shown):
    with pytest.raises(ValueError) as info:
        quorvel.numpy_dtype(name)
    assert str(info.value) == "unknown table value type name: " + shown


@pytest.mark.parametrize(
    "name, shown",
    [
        ("Float64", '"Float64"'),
        ("float", '"float"'),
        ("FLOAT64", '"FLOAT64"'),
        ("f8", '"f8"'),
        ("<U5", '"<U5"'),
        ("", '""'),
        ("int32 ", '"int32 "'),
    ],
)
def test_table_type_rejects_other_dtype_spellings(name, shown):
    with pytest.raises(ValueError) as info:
        quorvel.table_type(name)
    assert str(info.value) == "unknown numpy dtype: " + shown
