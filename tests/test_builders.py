"""The description builders of quorvel.tables and makedminfo."""
import enum
import inspect

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
makescacoldesc = tables.makescacoldesc
makearrcoldesc = tables.makearrcoldesc
makecoldesc = tables.makecoldesc
maketabdesc = tables.maketabdesc
makedminfo = tables.makedminfo

SCALAR_KEYS = ["valueType", "dataManagerType", "dataManagerGroup", "option", "maxlen",
               "comment", "keywords"]
ARRAY_KEYS = ["valueType", "dataManagerType", "dataManagerGroup", "ndim", "shape", "_c_order",
              "option", "maxlen", "comment", "keywords"]


def items(d):
    """The dict as an ordered list, so that comparisons also check key order."""
    return list(d.items())


# ---------------------------------------------------------------------------
# Registration, signatures and docstrings

@pytest.mark.parametrize(
    "fn, signature, summary",
    [
        (makescacoldesc,
         '(columnname, value, datamanagertype="", datamanagergroup="", options=0, maxlen=0, '
         'comment="", valuetype="", keywords=None)',
         "Build the description dict of a scalar column."),
        (makearrcoldesc,
         '(columnname, value, ndim=0, shape=None, datamanagertype="", datamanagergroup="", '
         'options=0, maxlen=0, comment="", valuetype="", keywords=None)',
         "Build the description dict of an array column."),
        (makecoldesc, "(columnname, desc)",
         "Build a column description from another description dict."),
        (maketabdesc, "(descs=None)",
         "Merge column descriptions into a table description dict; a repeated column name "
         "raises ValueError."),
        (makedminfo, "(tabdesc, group_spec=None)",
         'Build a data-manager information dict from a table description by grouping the '
         'columns by "dataManagerGroup".'),
    ],
)
def test_signature_docstring_and_module(fn, signature, summary):
    assert fn.__text_signature__ == signature
    assert str(inspect.signature(fn)) == signature.replace('""', "''")
    assert fn.__doc__ == summary
    assert fn.__module__ == "tables"


# ---------------------------------------------------------------------------
# makescacoldesc and makearrcoldesc

def test_scalar_description_of_time():
    col = makescacoldesc("TIME", 0.0)
    assert list(col) == ["name", "desc"]
    assert col["name"] == "TIME"
    assert items(col["desc"]) == [
        ("valueType", "double"), ("dataManagerType", ""), ("dataManagerGroup", ""),
        ("option", 0), ("maxlen", 0), ("comment", ""), ("keywords", {})]


def test_scalar_description_takes_every_argument_by_keyword():
    kw = {"unit": "s"}
    col = makescacoldesc(columnname="T", value=1, datamanagertype="IncrementalStMan",
                         datamanagergroup="ISM", options=4, maxlen=16, comment="time",
                         keywords=kw)
    assert items(col["desc"]) == [
        ("valueType", "int"), ("dataManagerType", "IncrementalStMan"),
        ("dataManagerGroup", "ISM"), ("option", 4), ("maxlen", 16), ("comment", "time"),
        ("keywords", kw)]


class Flag(enum.IntEnum):
    ON = 1


class Text(str):
    pass


class Record(dict):
    pass


VALUE_TYPES = [
    (True, "boolean"), (False, "boolean"),
    (1, "int"), (-(2 ** 100), "int"), (Flag.ON, "int"),
    (0.0, "double"), (np.float64(2.5), "double"),
    (1j, "dcomplex"), (np.complex128(1), "dcomplex"),
    (np.int32(3), "int"), (np.bool_(True), "boolean"),  # NumPy scalars by their dtype
    ("", "string"), (Text("x"), "string"),
    ({}, "record"), (Record(a=1), "record"),
]


@pytest.mark.parametrize("builder", [makescacoldesc, makearrcoldesc])
@pytest.mark.parametrize("value, name", VALUE_TYPES)
def test_value_type_derived_from_the_sample_value(builder, value, name):
    desc = builder("C", value)["desc"]
    assert desc["valueType"] == name
    assert type(desc["valueType"]) is str


@pytest.mark.parametrize("builder", [makescacoldesc, makearrcoldesc])
@pytest.mark.parametrize("value, valuetype", [(None, "float"), (1, "string"), (None, "FLOAT"),
                                               (0.0, "no such type")])
def test_a_given_valuetype_wins_verbatim(builder, value, valuetype):
    assert builder("C", value, valuetype=valuetype)["desc"]["valueType"] == valuetype


@pytest.mark.parametrize("builder", [makescacoldesc, makearrcoldesc])
@pytest.mark.parametrize("value, shown", [(None, "None"), ([1, 2], "[1, 2]"), (b"x", "b'x'")])
def test_underivable_value_type(builder, value, shown):
    with pytest.raises(TypeError) as info:
        builder("C", value)
    assert str(info.value) == f"Value type could not be derived for {shown}"


@pytest.mark.parametrize(
    "kwargs, ndim, shape",
    [
        ({}, 0, []),
        ({"shape": None}, 0, []),
        ({"shape": [4, 64]}, 2, [4, 64]),
        ({"shape": (2, 3, 5)}, 3, [2, 3, 5]),
        ({"shape": np.array([4, 64])}, 2, [4, 64]),
        ({"shape": []}, 0, []),
        ({"ndim": 3, "shape": [2, 2]}, 3, [2, 2]),
        ({"ndim": 1}, 1, []),
        ({"ndim": -1}, -1, []),
        ({"ndim": -1, "shape": [5]}, 1, [5]),
        ({"ndim": 0, "shape": [-3, 2 ** 31 - 1]}, 2, [-3, 2 ** 31 - 1]),
    ],
)
def test_array_description_ndim_and_shape(kwargs, ndim, shape):
    desc = makearrcoldesc("DATA", 0j, **kwargs)["desc"]
    assert list(desc) == ARRAY_KEYS
    assert (desc["ndim"], desc["shape"], desc["_c_order"]) == (ndim, shape, True)
    assert all(type(length) is int for length in desc["shape"])


def test_array_description_of_data():
    col = makearrcoldesc("DATA", 0j, shape=[4, 64], datamanagertype="TiledShapeStMan",
                         datamanagergroup="TSM", comment="visibilities")
    assert col["name"] == "DATA"
    assert items(col["desc"]) == [
        ("valueType", "dcomplex"), ("dataManagerType", "TiledShapeStMan"),
        ("dataManagerGroup", "TSM"), ("ndim", 2), ("shape", [4, 64]), ("_c_order", True),
        ("option", 0), ("maxlen", 0), ("comment", "visibilities"), ("keywords", {})]


@pytest.mark.parametrize("builder", [makescacoldesc, makearrcoldesc])
def test_keywords_are_the_callers_dict(builder):
    kw = {"UNIT": "Jy"}
    desc = builder("C", 1.0, keywords=kw)["desc"]
    assert desc["keywords"] is kw
    kw["MEASINFO"] = {}
    assert list(desc["keywords"]) == ["UNIT", "MEASINFO"]
    # Without keywords every call gets a dict of its own.
    first, second = builder("C", 1.0)["desc"], builder("C", 1.0, keywords=None)["desc"]
    assert first["keywords"] == {} and first["keywords"] is not second["keywords"]


@pytest.mark.parametrize("builder", [makescacoldesc, makearrcoldesc])
@pytest.mark.parametrize("value", [2 ** 31 - 1, -(2 ** 31), True])
def test_options_and_maxlen_take_any_signed_32_bit_integer(builder, value):
    desc = builder("C", 1, options=value, maxlen=value)["desc"]
    assert (desc["option"], desc["maxlen"]) == (int(value), int(value))
    assert type(desc["option"]) is int


@pytest.mark.parametrize("builder", [makescacoldesc, makearrcoldesc])
@pytest.mark.parametrize("key", ["options", "maxlen"])
@pytest.mark.parametrize("value", [2 ** 31, -(2 ** 31) - 1, 2 ** 63 - 1])
def test_options_and_maxlen_past_32_bits_are_refused(builder, key, value):
    # Stored in 32 bits: a wider value would be kept as its low bits.
    name = "option" if key == "options" else key
    with pytest.raises(ValueError, match=f"^column C: {name} {value} does not fit 32 bits$"):
        builder("C", 1, **{key: value})


ARGUMENT_ERRORS = [
    (lambda: makescacoldesc(1, 0.0), TypeError, "argument 'columnname': expected str, got int"),
    (lambda: makecoldesc(b"C", 1), TypeError, "argument 'columnname': expected str, got bytes"),
    (lambda: makescacoldesc("C", 0.0, datamanagertype=None), TypeError,
     "argument 'datamanagertype': expected str, got NoneType"),
    (lambda: makearrcoldesc("C", 0.0, comment=1), TypeError,
     "argument 'comment': expected str, got int"),
    (lambda: makescacoldesc("C", 0.0, options=1.5), TypeError,
     "argument 'options': 'float' object cannot be interpreted as an integer"),
    (lambda: makescacoldesc("C", 0.0, maxlen=2 ** 63), OverflowError,
     "argument 'maxlen': int too big to convert"),
    (lambda: makearrcoldesc("C", 0.0, options=-(2 ** 63) - 1), OverflowError,
     "argument 'options': int too big to convert"),
    (lambda: makearrcoldesc("C", 0.0, ndim="2"), TypeError,
     "argument 'ndim': 'str' object cannot be interpreted as an integer"),
    (lambda: makescacoldesc("C", 0.0, keywords=[]), TypeError,
     "argument 'keywords': expected dict or None, got list"),
    (lambda: makearrcoldesc("C", 0.0, shape="ab"), TypeError,
     "argument 'shape': expected a sequence, got str"),
    (lambda: makearrcoldesc("C", 0.0, shape=4), TypeError,
     "argument 'shape': 'int' object cannot be cast as 'Sequence'"),
    (lambda: makearrcoldesc("C", 0.0, shape=[4, 2.0]), TypeError,
     "argument 'shape': 'float' object cannot be interpreted as an integer"),
    (lambda: makearrcoldesc("C", 0.0, shape=[2 ** 64]), OverflowError,
     "argument 'shape': int too big to convert"),
    (lambda: makedminfo([]), TypeError, "argument 'tabdesc': expected dict, got list"),
    (lambda: makedminfo(None), TypeError, "argument 'tabdesc': expected dict, got NoneType"),
    (lambda: makedminfo({}, group_spec=[]), TypeError,
     "argument 'group_spec': expected dict or None, got list"),
    # The binder's own wording for the call's shape.
    (lambda: makecoldesc("C"), TypeError, "makecoldesc() missing required argument 'desc' (pos 2)"),
    (lambda: maketabdesc(None, None), TypeError,
     "maketabdesc() takes at most 1 argument (2 given)"),
    (lambda: makescacoldesc("C", 1, unit="s"), TypeError,
     "'unit' is an invalid keyword argument for makescacoldesc()"),
    (lambda: makedminfo({}, tabdesc={}), TypeError,
     "argument for makedminfo() given by name ('tabdesc') and position (1)"),
]


@pytest.mark.parametrize("call, kind, message", ARGUMENT_ERRORS)
def test_argument_errors(call, kind, message):
    with pytest.raises(kind) as info:
        call()
    assert type(info.value) is kind
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# makecoldesc and maketabdesc

def test_makecoldesc_stores_the_description_unchecked():
    assert items(makecoldesc("C", 5)) == [("name", "C"), ("desc", 5)]
    desc = {"anything": [1]}
    assert makecoldesc(desc=desc, columnname="C")["desc"] is desc


# A column description shaped as getcoldesc gives it: no "name" key, "ndim",
# "shape" and "_c_order" between "comment" and "keywords" for an array column.
GETCOLDESC_ARRAY = {
    "valueType": "double", "dataManagerType": "TiledShapeStMan", "dataManagerGroup": "TSM",
    "option": 4, "maxlen": 0, "comment": "", "ndim": 2, "shape": [64, 4], "_c_order": True,
    "keywords": {"UNIT": "Jy"},
}
GETCOLDESC_SCALAR = {
    "valueType": "int", "dataManagerType": "StandardStMan", "dataManagerGroup": "StandardStMan",
    "option": 0, "maxlen": 0, "comment": "antenna", "keywords": {},
}


def test_makecoldesc_round_trips_getcoldesc_output():
    coldescs = [makecoldesc("DATA", GETCOLDESC_ARRAY), makecoldesc("ANTENNA1", GETCOLDESC_SCALAR)]
    tabdesc = maketabdesc(coldescs)
    assert items(tabdesc) == [("DATA", GETCOLDESC_ARRAY), ("ANTENNA1", GETCOLDESC_SCALAR)]
    # The very objects, in their own key order: what goes in comes out.
    assert tabdesc["DATA"] is GETCOLDESC_ARRAY
    assert list(tabdesc["DATA"]) == list(GETCOLDESC_ARRAY)
    assert [makecoldesc(name, desc) for name, desc in tabdesc.items()] == coldescs


def test_maketabdesc_of_several_columns():
    time = makescacoldesc("TIME", 0.0)
    data = makearrcoldesc("DATA", 0j, shape=[64, 4], datamanagertype="TiledShapeStMan")
    flag = makearrcoldesc("FLAG", True, ndim=2)
    name = makescacoldesc("NAME", "")
    tabdesc = maketabdesc([time, data, flag, name])
    assert list(tabdesc) == ["TIME", "DATA", "FLAG", "NAME"]
    for col in (time, data, flag, name):
        assert tabdesc[col["name"]] is col["desc"]
    assert [d["valueType"] for d in tabdesc.values()] == ["double", "dcomplex", "boolean",
                                                          "string"]
    assert maketabdesc(descs=(name, time)) == {"NAME": name["desc"], "TIME": time["desc"]}


@pytest.mark.parametrize("descs", [None, [], ()])
def test_maketabdesc_of_nothing(descs):
    assert maketabdesc(descs) == {}
    assert maketabdesc() == {}


@pytest.mark.parametrize("wrap", [lambda c: c, lambda c: Record(c)])
def test_maketabdesc_of_one_column_description_dict(wrap):
    col = makescacoldesc("TIME", 0.0)
    tabdesc = maketabdesc(wrap(col))
    assert list(tabdesc) == ["TIME"] and tabdesc["TIME"] is col["desc"]


def test_maketabdesc_refuses_a_repeated_name_before_looking_at_its_desc():
    first = makescacoldesc("A", 1)
    for second in (makescacoldesc("A", 2.0), {"name": "A"}):
        with pytest.raises(ValueError) as info:
            maketabdesc([first, makescacoldesc("B", 1), second])
        assert str(info.value) == "Column name A multiply used in table description"


@pytest.mark.parametrize(
    "descs, kind, message",
    [
        ("A", TypeError, "maketabdesc expects a dict or a list of column descriptions"),
        (5, TypeError, "maketabdesc expects a dict or a list of column descriptions"),
        ({"A": 1}.keys(), TypeError, "maketabdesc expects a dict or a list of column descriptions"),
        ([{"desc": {}}], KeyError, "'name'"),
        ([{"name": "A"}], KeyError, "'desc'"),
        ([5], TypeError, "'int' object is not subscriptable"),
        ([{"name": 1, "desc": {}}], TypeError, "expected str, got int"),
    ],
)
def test_maketabdesc_errors(descs, kind, message):
    with pytest.raises(kind) as info:
        maketabdesc(descs)
    assert type(info.value) is kind
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# makedminfo

def entry(columns, type_, name, seqnr, spec=None):
    return [("COLUMNS", columns), ("TYPE", type_), ("NAME", name),
            ("SPEC", {} if spec is None else spec), ("SEQNR", seqnr)]


@pytest.mark.parametrize("tabdesc", [
    {},
    {"_keywords_": {}, "_private_keywords_": {}, "_define_hypercolumn_": {}},
    {"A": [1], 5: {"dataManagerGroup": "G"}, "B": None},
])
def test_makedminfo_without_columns(tabdesc):
    assert makedminfo(tabdesc) == {}


def test_makedminfo_of_builder_defaults():
    tabdesc = maketabdesc([makescacoldesc("TIME", 0.0), makearrcoldesc("DATA", 0j, ndim=2),
                           makescacoldesc("NAME", "")])
    tabdesc["_keywords_"] = {"dataManagerGroup": "not a column"}
    dminfo = makedminfo(tabdesc)
    assert list(dminfo) == ["*1"]
    assert items(dminfo["*1"]) == entry(["TIME", "DATA", "NAME"], "StandardStMan",
                                        "StandardStMan", 0)


def test_makedminfo_groups_in_order_of_first_appearance():
    tabdesc = maketabdesc([
        makescacoldesc("A", 1),
        makearrcoldesc("B", 0.0, datamanagertype="TiledShapeStMan", datamanagergroup="G"),
        makescacoldesc("C", 1, datamanagertype="IncrementalStMan", datamanagergroup="ISM"),
        makescacoldesc("D", 1, datamanagergroup="StandardStMan"),
        makearrcoldesc("E", 0.0, datamanagertype="TiledShapeStMan", datamanagergroup="G"),
    ])
    dminfo = makedminfo(tabdesc)
    assert list(dminfo) == ["*1", "*2", "*3"]
    assert items(dminfo["*1"]) == entry(["A", "D"], "StandardStMan", "StandardStMan", 0)
    assert items(dminfo["*2"]) == entry(["B", "E"], "TiledShapeStMan", "G", 1)
    assert items(dminfo["*3"]) == entry(["C"], "IncrementalStMan", "ISM", 2)


def test_makedminfo_numbers_ten_groups_in_numeric_order():
    tabdesc = {f"C{i}": {"dataManagerGroup": f"G{i}"} for i in range(10)}
    dminfo = makedminfo(tabdesc)
    assert list(dminfo) == [f"*{i}" for i in range(1, 11)]
    assert [e["NAME"] for e in dminfo.values()] == [f"G{i}" for i in range(10)]
    assert [e["SEQNR"] for e in dminfo.values()] == list(range(10))


def test_makedminfo_refuses_two_types_in_one_group():
    tabdesc = maketabdesc([
        makearrcoldesc("B", 0.0, datamanagertype="TiledShapeStMan", datamanagergroup="G"),
        makearrcoldesc("C", 0.0, datamanagertype="StandardStMan", datamanagergroup="G"),
    ])
    with pytest.raises(ValueError) as info:
        makedminfo(tabdesc)
    assert str(info.value) == ("Mismatched dataManagerType 'StandardStMan' for dataManagerGroup "
                               "'G' Previously, the type was 'TiledShapeStMan'")
    # The comparison is exact: a different case is a different type.
    tabdesc["C"]["dataManagerType"] = "tiledshapestman"
    with pytest.raises(ValueError, match="^Mismatched dataManagerType 'tiledshapestman'"):
        makedminfo(tabdesc)


def test_makedminfo_attaches_the_callers_specs():
    spec = {"DEFAULTTILESHAPE": [4, 64, 32]}
    tabdesc = maketabdesc([
        makescacoldesc("A", 1),
        makearrcoldesc("B", 0.0, datamanagertype="TiledShapeStMan", datamanagergroup="G"),
    ])
    dminfo = makedminfo(tabdesc, group_spec={"G": spec, "other": {}})
    assert dminfo["*2"]["SPEC"] is spec
    assert dminfo["*1"]["SPEC"] == {}
    assert makedminfo(tabdesc)["*2"]["SPEC"] == {}
    # Two results without specs share no dict.
    assert makedminfo(tabdesc)["*1"]["SPEC"] is not dminfo["*1"]["SPEC"]


@pytest.mark.parametrize(
    "coldesc, group, type_",
    [
        ({"dataManagerGroup": 7, "dataManagerType": "IncrementalStMan"}, "StandardStMan",
         "IncrementalStMan"),
        ({"dataManagerGroup": "", "dataManagerType": ""}, "StandardStMan", "StandardStMan"),
        ({"dataManagerGroup": "G", "dataManagerType": None}, "G", "StandardStMan"),
        ({"dataManagerGroup": Text("G"), "dataManagerType": Text("TiledColumnStMan")}, "G",
         "TiledColumnStMan"),
        (Record(dataManagerGroup="G"), "G", "StandardStMan"),
        ({}, "StandardStMan", "StandardStMan"),
    ],
)
def test_makedminfo_falls_back_to_standardstman(coldesc, group, type_):
    dminfo = makedminfo({"A": coldesc})
    assert items(dminfo["*1"]) == entry(["A"], type_, group, 0)
    assert type(dminfo["*1"]["NAME"]) is str and type(dminfo["*1"]["TYPE"]) is str


def test_table_built_from_builders_has_the_dminfo_managers(tmp_path):
    """Builder output creates a real table whose managers follow makedminfo's
    groups and whose cells read back as written."""
    tables = quorvel.tables
    desc = tables.maketabdesc([
        tables.makescacoldesc("TIME", 0.0),
        tables.makescacoldesc("ANTENNA1", 0, datamanagertype="IncrementalStMan",
                              datamanagergroup="ISMData"),
        tables.makearrcoldesc("UVW", 0.0, shape=[3]),
        tables.makearrcoldesc("DATA", 0j, shape=[8, 4], datamanagertype="TiledShapeStMan",
                              datamanagergroup="TiledData"),
        tables.makearrcoldesc("FLAG", False, shape=[8, 4], datamanagertype="TiledShapeStMan",
                              datamanagergroup="TiledFlag"),
    ])
    nrow = 50
    rng = np.random.default_rng(7)
    values = {
        "TIME": rng.normal(size=nrow),
        "ANTENNA1": (np.arange(nrow) // 5).astype(np.int32),
        "UVW": rng.normal(size=(nrow, 3)),
        "DATA": rng.normal(size=(nrow, 8, 4)) + 1j * rng.normal(size=(nrow, 8, 4)),
        "FLAG": rng.random((nrow, 8, 4)) < 0.3,
    }
    path = str(tmp_path / "built.ms")
    with tables.table(path, desc, nrow=nrow, _dminfo=tables.makedminfo(desc)) as t:
        for name, value in values.items():
            t.putcol(name, value)

    r = tables.table(path)
    managers = {(dm["TYPE"], tuple(dm["COLUMNS"])) for dm in r.getdminfo().values()}
    assert managers == {
        ("StandardStMan", ("TIME", "UVW")),
        ("IncrementalStMan", ("ANTENNA1",)),
        ("TiledShapeStMan", ("DATA",)),
        ("TiledShapeStMan", ("FLAG",)),
    }
    names = {dm["NAME"] for dm in r.getdminfo().values() if dm["TYPE"] == "TiledShapeStMan"}
    assert names == {"TiledData", "TiledFlag"}
    for name, value in values.items():
        np.testing.assert_array_equal(r.getcol(name), value, err_msg=name)


@pytest.mark.parametrize("manager", ["TiledShapeStMan", "TiledColumnStMan"])
@pytest.mark.parametrize("shape", [[4, 0], [0, 3], [0]])
def test_tiled_column_with_an_empty_axis_reopens_and_grows(tmp_path, manager, shape):
    """A cell axis of length 0 still gives tile axes of at least 1, which the
    reader accepts: the table reopens, reads empty cells and grows."""
    desc = tables.maketabdesc([
        tables.makearrcoldesc("A", 0.0, shape=shape, datamanagertype=manager,
                              datamanagergroup="G"),
        tables.makescacoldesc("N", 0),
    ])
    path = str(tmp_path / "t")
    with tables.table(path, desc, nrow=3, _dminfo=tables.makedminfo(desc)) as t:
        t.putcol("N", np.arange(3, dtype=np.int32))
    r = tables.table(path)
    assert r.getcol("A").shape == (3, *shape)
    assert r.getcell("A", 2).shape == tuple(shape)
    with tables.table(path, readonly=False) as w:
        w.addrows(2)
        w.putcell("N", 4, 9)
    r = tables.table(path)
    assert r.getcol("A").shape == (5, *shape)
    assert r.getcol("N").tolist() == [0, 1, 2, 0, 9]
