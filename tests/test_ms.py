"""MeasurementSets from the built-in schema: required_ms_desc, complete_ms_desc,
default_ms and default_ms_subtable, and the imaging columns on a
MeasurementSet they made."""
import math
import pathlib

import numpy as np
import pytest

import quorvel

tables = quorvel.tables

TABLES = ["ANTENNA", "DATA_DESCRIPTION", "DOPPLER", "FEED", "FIELD", "FLAG_CMD",
          "FREQ_OFFSET", "HISTORY", "MS", "OBSERVATION", "POINTING", "POLARIZATION",
          "PROCESSOR", "SOURCE", "SPECTRAL_WINDOW", "STATE", "SYSCAL", "WEATHER"]
SAME_IN_BOTH_SETS = {"DOPPLER", "FLAG_CMD", "FREQ_OFFSET", "HISTORY", "OBSERVATION",
                     "POLARIZATION", "STATE"}
STANDARD_SUBTABLES = ["ANTENNA", "DATA_DESCRIPTION", "FEED", "FIELD", "FLAG_CMD", "HISTORY",
                      "OBSERVATION", "POINTING", "POLARIZATION", "PROCESSOR",
                      "SPECTRAL_WINDOW", "STATE"]
FREQ_REF_TYPES = ["REST", "LSRK", "LSRD", "BARY", "GEO", "TOPO", "GALACTO", "LGROUP", "CMB",
                  "Undefined"]
MISSING = "descriptor for {} could not be read from the vendored schema"


def columns(desc):
    return [name for name in desc if not name.startswith("_")]


def plain(value):
    """A description value with NumPy arrays as lists, so that == compares them."""
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, np.ndarray):
        return value.tolist()
    return value


def data_desc(shape=(64, 4)):
    return tables.maketabdesc(tables.makearrcoldesc("DATA", 0j, shape=list(shape)))


# ---------------------------------------------------------------------------
# The schema

@pytest.mark.parametrize("fn, name, count", [
    (tables.complete_ms_desc, None, 39),
    (tables.required_ms_desc, None, 21),
    (tables.required_ms_desc, "ANTENNA", 8),
    (tables.complete_ms_desc, "ANTENNA", 11),
    (tables.required_ms_desc, "WEATHER", 3),
    (tables.complete_ms_desc, "WEATHER", 19),
    (tables.complete_ms_desc, "SYSCAL", 25),
])
def test_column_counts(fn, name, count):
    assert len(columns(fn(name))) == count


@pytest.mark.parametrize("fn", [tables.required_ms_desc, tables.complete_ms_desc])
@pytest.mark.parametrize("name", TABLES)
def test_every_description_parses_with_standard_storage(fn, name):
    desc = fn(name)
    assert desc["_keywords_"] == ({"MS_VERSION": 2.0} if name == "MS" else {})
    assert desc["_private_keywords_"] == desc["_define_hypercolumn_"] == {}
    for column in columns(desc):
        d = desc[column]
        assert (d["dataManagerType"], d["dataManagerGroup"], d["maxlen"]) == \
            ("StandardStMan", "StandardStMan", 0), column
        assert d["option"] == (5 if "shape" in d else 0), column
        assert d["comment"], column


@pytest.mark.parametrize("name", TABLES)
def test_complete_set_extends_the_required_set(name):
    required = plain(tables.required_ms_desc(name))
    complete = plain(tables.complete_ms_desc(name))
    req_cols = columns(required)
    assert columns(complete)[:len(req_cols)] == req_cols
    for column in req_cols:
        if (name, column) != ("MS", "FLAG_CATEGORY"):
            assert complete[column] == required[column], column
    assert (len(columns(complete)) == len(req_cols)) == (name in SAME_IN_BOTH_SETS)


def test_flag_category_keywords_differ_between_the_sets():
    assert tables.required_ms_desc()["FLAG_CATEGORY"]["keywords"] == {}
    assert plain(tables.complete_ms_desc()["FLAG_CATEGORY"]["keywords"]) == {"CATEGORY": []}


def test_antenna_columns():
    required = tables.required_ms_desc("ANTENNA")
    assert columns(required)[:2] == ["OFFSET", "POSITION"]
    for column in ("OFFSET", "POSITION"):
        d = required[column]
        assert (d["valueType"], d["shape"], d["option"], d["ndim"]) == ("double", [3], 5, 1)
        assert plain(d["keywords"]) == {"QuantumUnits": ["m", "m", "m"],
                                        "MEASINFO": {"type": "position", "Ref": "ITRF"}}
    assert columns(tables.complete_ms_desc("ANTENNA"))[-3:] == \
        ["MEAN_ORBIT", "ORBIT_ID", "PHASED_ARRAY_ID"]


def test_main_table_columns():
    desc = tables.required_ms_desc()
    assert columns(desc)[:3] == ["UVW", "FLAG", "FLAG_CATEGORY"]
    assert columns(desc)[-2:] == ["TIME", "TIME_CENTROID"]
    assert desc["TIME"]["comment"] == "Modified Julian Day"
    assert plain(desc["TIME"]["keywords"]) == {"QuantumUnits": ["s"],
                                               "MEASINFO": {"type": "epoch", "Ref": "UTC"}}
    assert (desc["FLAG"]["ndim"], "shape" in desc["FLAG"]) == (2, False)
    assert tables.complete_ms_desc()["DATA"]["ndim"] == -1


@pytest.mark.parametrize("fn", [tables.required_ms_desc, tables.complete_ms_desc])
@pytest.mark.parametrize("column", ["CHAN_FREQ", "REF_FREQUENCY"])
def test_frequency_measinfo_refers_to_the_reference_column(fn, column):
    measinfo = fn("SPECTRAL_WINDOW")[column]["keywords"]["MEASINFO"]
    assert list(measinfo) == ["type", "VarRefCol", "TabRefTypes", "TabRefCodes"]
    assert (measinfo["type"], measinfo["VarRefCol"]) == ("frequency", "MEAS_FREQ_REF")
    assert list(measinfo["TabRefTypes"]) == FREQ_REF_TYPES
    assert list(measinfo["TabRefCodes"]) == [0, 1, 2, 3, 4, 5, 6, 7, 8, 64]


@pytest.mark.parametrize("fn", [tables.required_ms_desc, tables.complete_ms_desc])
@pytest.mark.parametrize("name", ["main", "MAIN", "Main", "MS"])
def test_main_names(fn, name):
    assert plain(fn(name)) == plain(fn())


@pytest.mark.parametrize("fn", [tables.required_ms_desc, tables.complete_ms_desc])
@pytest.mark.parametrize("name", ["antenna", "mains", "MS ", "", "Ms"])
def test_unknown_names(fn, name):
    with pytest.raises(ValueError) as info:
        fn(name)
    assert str(info.value) == MISSING.format(name)


def test_name_must_be_a_str():
    with pytest.raises(TypeError, match=r"^argument 'name': expected str, got int$"):
        tables.required_ms_desc(3)


# ---------------------------------------------------------------------------
# default_ms

@pytest.fixture(scope="module")
def plain_ms(tmp_path_factory):
    path = tmp_path_factory.mktemp("ms") / "plain.ms"
    t = tables.default_ms(str(path))
    assert (t.nrows(), len(t.colnames())) == (0, 21)
    t.close()
    return path


def test_default_ms_main_table(plain_ms):
    t = tables.table(str(plain_ms), readonly=True)
    assert t.colnames() == columns(tables.required_ms_desc())
    assert t.nrows() == 0
    assert list(t.getkeywords()) == ["MS_VERSION"] + STANDARD_SUBTABLES
    assert t.getkeyword("MS_VERSION") == 2.0
    antenna = t.getkeyword("ANTENNA")
    assert antenna.startswith("Table: ") and antenna.endswith("/ANTENNA")
    assert plain(t.getcoldesc("UVW")) == plain(tables.required_ms_desc()["UVW"])


def test_default_ms_stores_relative_references_in_order(plain_ms):
    dat = (plain_ms / "table.dat").read_bytes()
    at = [dat.find(b"././" + name.encode()) for name in STANDARD_SUBTABLES]
    assert -1 not in at and at == sorted(at)


@pytest.mark.parametrize("name", STANDARD_SUBTABLES)
def test_default_ms_subtables(plain_ms, name):
    sub = tables.table(str(plain_ms / name), readonly=True)
    expected = plain(tables.required_ms_desc(name))
    assert sub.nrows() == 0
    assert sub.colnames() == columns(expected)
    assert sub.getkeywords() == {}
    # Array keywords (units, reference tables) stay arrays.
    for column in columns(expected):
        assert plain(sub.getcoldesc(column)) == expected[column], column


def test_only_the_standard_subtables_are_made(plain_ms):
    assert sorted(p.name for p in plain_ms.iterdir() if p.is_dir()) == sorted(STANDARD_SUBTABLES)


def test_default_ms_with_a_data_column(tmp_path):
    with tables.default_ms(tmp_path / "data.ms", data_desc()) as t:
        names = t.colnames()
        assert (len(names), names[-1]) == (22, "DATA")
        assert t.getcoldesc("DATA")["shape"] == [64, 4]


def test_caller_column_replaces_in_place_and_table_keywords_are_ignored(tmp_path):
    tabdesc = tables.maketabdesc(tables.makescacoldesc("TIME", 0.0, comment="mine"))
    tabdesc["_keywords_"] = {"EXTRA": 1}
    t = tables.default_ms(str(tmp_path / "time.ms"), tabdesc)
    assert t.colnames() == columns(tables.required_ms_desc())
    assert t.getcoldesc("TIME")["comment"] == "mine"
    assert t.getcoldesc("TIME")["keywords"] == {}
    assert list(t.getkeywords()) == ["MS_VERSION"] + STANDARD_SUBTABLES


@pytest.mark.parametrize("make_first, make_again, expected", [
    (lambda p: tables.default_ms(p), lambda p: tables.default_ms(p, data_desc()),
     columns(tables.required_ms_desc()) + ["DATA"]),
    (lambda p: tables.default_ms_subtable("WEATHER", p),
     lambda p: tables.default_ms_subtable("STATE", p), columns(tables.required_ms_desc("STATE"))),
])
def test_making_again_replaces_the_table_under_live_handles(tmp_path, make_first, make_again, expected):
    # The handle of the table replaced serves nothing more; a new one
    # serves the new table.
    path = str(tmp_path / "again")
    first = make_first(path)
    again = make_again(path)
    assert again.colnames() == tables.table(path).colnames() == expected
    with pytest.raises(RuntimeError, match=f"^table {path}: it was replaced by another table"):
        first.colnames()


def test_tabdesc_none_is_as_if_omitted(tmp_path):
    t = tables.default_ms(str(tmp_path / "none.ms"), None, None)
    assert t.colnames() == columns(tables.required_ms_desc())


def test_caller_keyword_values_are_kept(tmp_path):
    """Values the JSON text of the description would refuse (NaN, an array of
    floats of which one is integral) or turn into records (arrays) arrive as
    given."""
    col = tables.makearrcoldesc("DATA", 0j, shape=[2, 2], keywords={
        "nan": float("nan"), "mixed": np.array([1.5, 2.0]), "QuantumUnits": ["Jy"]})
    t = tables.default_ms(str(tmp_path / "kw.ms"), tables.maketabdesc(col))
    kw = t.getcolkeywords("DATA")
    assert math.isnan(kw["nan"])
    assert kw["mixed"].tolist() == [1.5, 2.0]
    assert kw["QuantumUnits"] == ["Jy"]


@pytest.mark.parametrize("tabdesc, exc, message", [
    ([1], ValueError, "tabdesc must be a dict"),
    ("DATA", ValueError, "tabdesc must be a dict"),
    ({"X": {"valueType": "nonsense"}}, ValueError, "column X: bad valueType nonsense"),
    ({"X": 1}, ValueError, "column X: expected a desc dict, got Int(1)"),
    ({"X": {"comment": "c"}}, ValueError, "column X: missing string valueType (None)"),
    ({1: {"valueType": "int"}}, TypeError, "keyword names must be strings: 1 is an int"),
])
def test_bad_tabdesc(tmp_path, tabdesc, exc, message):
    path = tmp_path / "bad.ms"
    with pytest.raises(exc) as info:
        tables.default_ms(str(path), tabdesc)
    assert str(info.value) == message
    assert not path.exists()


@pytest.mark.parametrize("path, message", [
    (3, "expected a str or os.PathLike"),
    (None, "expected a str or os.PathLike"),
])
def test_bad_path(path, message):
    with pytest.raises(TypeError) as info:
        tables.default_ms(path)
    assert str(info.value) == message


def test_write_failure_is_a_value_error(tmp_path):
    blocker = tmp_path / "file"
    blocker.write_text("not a directory")
    with pytest.raises(ValueError, match=r"Not a directory$"):
        tables.default_ms(str(blocker / "x.ms"))


def test_text_signatures():
    assert tables.default_ms.__text_signature__ == "(path, tabdesc=None, dminfo=None)"
    assert tables.default_ms_subtable.__text_signature__ == \
        "(name, path, tabdesc=None, dminfo=None)"
    assert tables.required_ms_desc.__text_signature__ == "(name=None)"
    assert tables.complete_ms_desc.__text_signature__ == "(name=None)"


# ---------------------------------------------------------------------------
# default_ms_subtable

@pytest.mark.parametrize("name, table", [("WEATHER", "WEATHER"), ("SPECTRAL_WINDOW",
                                          "SPECTRAL_WINDOW"), ("main", "MS")])
def test_default_ms_subtable_from_the_schema(tmp_path, name, table):
    t = tables.default_ms_subtable(name, pathlib.Path(tmp_path / "sub"))
    expected = plain(tables.required_ms_desc(table))
    assert (t.nrows(), t.colnames()) == (0, columns(expected))
    for column in columns(expected):
        assert plain(t.getcoldesc(column)) == expected[column], column


def test_default_ms_subtable_uses_the_callers_description(tmp_path):
    tabdesc = tables.maketabdesc(tables.makescacoldesc("X", 0))
    t = tables.default_ms_subtable("no such table", str(tmp_path / "sub"), tabdesc)
    assert t.colnames() == ["X"]


def test_default_ms_subtable_errors(tmp_path):
    with pytest.raises(ValueError) as info:
        tables.default_ms_subtable("weather", str(tmp_path / "w"))
    assert str(info.value) == MISSING.format("weather")
    assert not (tmp_path / "w").exists()
    with pytest.raises(TypeError, match=r"^argument 'name': expected str, got int$"):
        tables.default_ms_subtable(1, str(tmp_path / "w"))


# ---------------------------------------------------------------------------
# Imaging columns on a MeasurementSet made by default_ms

def test_imaging_columns(tmp_path, capsys):
    path = str(tmp_path / "img.ms")
    tables.default_ms(path, data_desc()).close()
    imaging = ["MODEL_DATA", "CORRECTED_DATA", "IMAGING_WEIGHT"]
    assert tables.addImagingColumns(path) == imaging
    assert capsys.readouterr().out == "".join(f"added column {n}\n" for n in imaging)
    assert tables.addImagingColumns(path) == []
    assert capsys.readouterr().out == ""
    assert tables.table(path, readonly=True).colnames()[-4:] == ["DATA"] + imaging
    assert tables.removeImagingColumns(path) == imaging
    assert tables.removeImagingColumns(path) == []
    assert tables.table(path, readonly=True).colnames()[-1] == "DATA"
    assert capsys.readouterr().out == ""


# ---------------------------------------------------------------------------
# A filled MeasurementSet through every read path

NROW = 10_000
CELL = (8, 4)


@pytest.fixture(scope="module")
def filled_ms(tmp_path_factory):
    path = str(tmp_path_factory.mktemp("ms") / "filled.ms")
    rng = np.random.default_rng(33)
    values = {
        "ANTENNA1": rng.integers(0, 27, NROW, dtype=np.int32),
        "ANTENNA2": rng.integers(0, 27, NROW, dtype=np.int32),
        "TIME": 4.9e9 + np.arange(NROW, dtype=np.float64),
        "UVW": rng.normal(size=(NROW, 3)),
        "DATA": (rng.normal(size=(NROW,) + CELL) + 1j * rng.normal(size=(NROW,) + CELL)),
        "FLAG": rng.random((NROW,) + CELL) < 0.1,
        "WEIGHT": rng.random((NROW, CELL[1]), dtype=np.float32),
    }
    t = tables.default_ms(path, data_desc(CELL))
    t.addrows(NROW)
    for column, value in values.items():
        t.putcol(column, value)
    t.close()
    return tables.table(path, readonly=True), values


def test_filled_ms_getcol(filled_ms):
    t, values = filled_ms
    assert t.nrows() == NROW
    for column, value in values.items():
        got = t.getcol(column)
        assert got.dtype == value.dtype, column
        np.testing.assert_array_equal(got, value, err_msg=column)
    np.testing.assert_array_equal(t.getcol("ANTENNA1", 9_990, 10), values["ANTENNA1"][9_990:])
    # Columns never written read as their zero.
    assert not t.getcol("SCAN_NUMBER").any()


@pytest.mark.parametrize("column, dtype", [("DATA", np.complex128), ("TIME", np.float64),
                                           ("ANTENNA2", np.int32)])
def test_filled_ms_getcolnp(filled_ms, column, dtype):
    t, values = filled_ms
    buf = np.empty_like(values[column][100:300])
    t.getcolnp(column, buf, 100, 200)
    np.testing.assert_array_equal(buf, values[column][100:300])


def test_filled_ms_getcolslice_and_getcell(filled_ms):
    t, values = filled_ms
    np.testing.assert_array_equal(t.getcolslice("DATA", [1, 2], [6, 3]),
                                  values["DATA"][:, 1:7, 2:4])
    np.testing.assert_array_equal(t.getcolslice("UVW", [2], [2], startrow=5_000, nrow=3),
                                  values["UVW"][5_000:5_003, 2:3])
    for row in (0, 4_321, NROW - 1):
        np.testing.assert_array_equal(t.getcell("DATA", row), values["DATA"][row])
        np.testing.assert_array_equal(t.getcell("FLAG", row), values["FLAG"][row])
        assert t.getcell("ANTENNA1", row) == values["ANTENNA1"][row]
        assert t.getcell("TIME", row) == values["TIME"][row]


def test_filled_ms_getvarcol(filled_ms):
    t, values = filled_ms
    rows = t.getvarcol("WEIGHT", 9_000, 5)
    assert list(rows) == [f"r{n}" for n in range(1, 6)]
    for n, cell in enumerate(rows.values()):
        np.testing.assert_array_equal(cell, values["WEIGHT"][9_000 + n])



# ---------------------------------------------------------------------------
# Grouped queries over a MeasurementSet

def test_grouped_query_matches_numpy(tmp_path):
    n = 10_000
    rng = np.random.default_rng(11)
    ant1 = rng.integers(0, 7, n).astype(np.int32)
    time = rng.normal(5e9, 1e3, n)
    data = (rng.normal(size=(n, 4, 2)) + 1j * rng.normal(size=(n, 4, 2))).astype(np.complex64)
    t = tables.default_ms(str(tmp_path / "g.ms"), data_desc((4, 2)))
    t.addrows(n)
    t.putcol("ANTENNA1", ant1)
    t.putcol("TIME", time)
    t.putcol("DATA", data)
    flag = rng.random(n) < 0.3
    t.putcol("FLAG_ROW", flag)
    t.flush()
    r = tables.taql("SELECT ANTENNA1, gcount() AS n, gsum(TIME) AS s, gmedian(TIME) AS m, "
                    "gmax(ANTENNA1) AS a, gsum(FLAG_ROW) AS f, AMPL(DATA[0]) AS d FROM $1 GROUPBY ANTENNA1", [t])
    # groups in the order of their first rows
    keys, first = np.unique(ant1, return_index=True)
    order = np.argsort(first)
    keys, first = keys[order], first[order]
    assert list(r.getcol("ANTENNA1")) == list(keys)
    assert list(r.getcol("n")) == [int(np.sum(ant1 == k)) for k in keys]
    np.testing.assert_allclose(r.getcol("s"), [np.sum(time[ant1 == k]) for k in keys], rtol=1e-12)
    assert list(r.getcol("m")) == [np.median(time[ant1 == k]) for k in keys]
    assert list(r.getcol("a")) == list(keys) and r.getcol("a").dtype == np.int64
    assert list(r.getcol("f")) == [int(np.sum(flag[ant1 == k])) for k in keys]
    assert r.getcol("f").dtype == np.int64
    # a row expression in a group is taken at the group's first row
    np.testing.assert_allclose(r.getcol("d"), np.abs(data[first, 0, 0]), rtol=1e-6)
    # a complex cell is a list of (real, imaginary) pairs: not numbers
    with pytest.raises(RuntimeError, match=r"^TaQL error: GSUM on non-number \[-?[0-9]"):
        tables.taql("SELECT gsum(DATA) FROM $1 GROUPBY ANTENNA1", [t])
