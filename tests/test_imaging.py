"""The MeasurementSet imaging columns: add_imaging_columns_impl,
remove_imaging_columns_impl, channel_selection_rows and the module
functions addImagingColumns and removeImagingColumns."""
import inspect

import numpy as np
import pytest

import quorvel

tables = quorvel.tables

IMAGING = ["MODEL_DATA", "CORRECTED_DATA", "IMAGING_WEIGHT"]


def make_ms(path, dm_type="TiledShapeStMan", shape=(64, 4), num_chan=(64, 64, 128),
            window_columns=("NUM_CHAN",)):
    """A main table with TIME and a complex DATA column, and, unless
    num_chan is None, a SPECTRAL_WINDOW subtable with one row per window."""
    data = (tables.makearrcoldesc("DATA", 0j, shape=list(shape), datamanagertype=dm_type,
                                  datamanagergroup="data", valuetype="complex")
            if shape is not None else
            tables.makearrcoldesc("DATA", 0j, ndim=2, valuetype="complex"))
    main = tables.table(str(path), tables.maketabdesc([tables.makescacoldesc("TIME", 0.0), data]), 2)
    main.putcolkeyword("DATA", "QuantumUnits", ["Jy"])
    if num_chan is not None:
        spw = tables.table(str(path / "SPECTRAL_WINDOW"),
                           tables.maketabdesc([tables.makescacoldesc(c, 0) for c in window_columns]),
                           len(num_chan))
        if "NUM_CHAN" in window_columns and num_chan:
            spw.putcol("NUM_CHAN", np.array(num_chan, dtype=np.int32))
        spw.close()
        main.putkeyword("SPECTRAL_WINDOW", spw)
    main.close()
    return str(path)


def desc_of(t, column):
    d = t.getcoldesc(column)
    return d["dataManagerType"], d["dataManagerGroup"], d["comment"]


def test_add_imaging_columns(tmp_path):
    ms = make_ms(tmp_path / "ms")
    early = tables.table(ms)  # opened before the call: sees the columns at once
    t = tables.table(ms)
    assert t.add_imaging_columns_impl() == IMAGING
    assert early.colnames() == ["TIME", "DATA"] + IMAGING
    r = tables.table(ms, readonly=True)  # flushed by the call
    assert r.colnames() == ["TIME", "DATA"] + IMAGING
    assert desc_of(r, "MODEL_DATA") == ("TiledShapeStMan", "model_data", "The model data column")
    assert desc_of(r, "CORRECTED_DATA") == ("TiledShapeStMan", "corrected_data",
                                            "The corrected data column")
    assert desc_of(r, "IMAGING_WEIGHT") == ("TiledShapeStMan", "imagingweight", "")
    model = r.getcoldesc("MODEL_DATA")
    assert (model["valueType"], model["shape"]) == ("complex", [64, 4])
    weight = r.getcoldesc("IMAGING_WEIGHT")
    assert (weight["valueType"], weight["ndim"], weight["shape"]) == ("float", 1, [64])
    keywords = r.getcolkeywords("MODEL_DATA")
    assert list(keywords) == ["CHANNEL_SELECTION"]  # DATA's own keywords stay behind
    selection = keywords["CHANNEL_SELECTION"]
    assert selection.dtype == np.int32
    assert selection.tolist() == [[0, 64], [0, 64], [0, 128]]
    assert r.getcolkeywords("CORRECTED_DATA") == {}
    assert sorted(d["NAME"] for d in r.getdminfo().values() if d["TYPE"] == "TiledShapeStMan") == [
        "corrected_data", "data", "imagingweight", "model_data"]
    # A second call adds nothing.
    assert t.add_imaging_columns_impl() == []
    assert tables.table(ms, readonly=True).colnames() == ["TIME", "DATA"] + IMAGING


def test_imaging_columns_hold_data(tmp_path):
    ms = make_ms(tmp_path / "ms")
    t = tables.table(ms)
    t.add_imaging_columns_impl()
    t.putcol("MODEL_DATA", np.full((2, 64, 4), 1 - 2j, dtype=np.complex64))
    t.putcol("IMAGING_WEIGHT", np.ones((2, 64), dtype=np.float32))
    r = tables.table(ms, readonly=True)
    assert r.getcol("MODEL_DATA").tolist() == np.full((2, 64, 4), 1 - 2j).tolist()
    assert r.getcol("IMAGING_WEIGHT").tolist() == np.ones((2, 64)).tolist()


@pytest.mark.parametrize("dm_type, expected", [
    ("TiledShapeStMan", "TiledShapeStMan"),
    ("TiledColumnStMan", "TiledColumnStMan"),
    ("StandardStMan", "TiledShapeStMan"),
])
def test_copies_follow_a_tiled_data_column(tmp_path, dm_type, expected):
    t = tables.table(make_ms(tmp_path / "ms", dm_type=dm_type))
    t.add_imaging_columns_impl()
    assert desc_of(t, "MODEL_DATA")[:2] == (expected, "model_data")
    assert desc_of(t, "CORRECTED_DATA")[:2] == (expected, "corrected_data")


@pytest.mark.parametrize("kwargs", [
    {"num_chan": None},                                  # no SPECTRAL_WINDOW
    {"window_columns": ("REF_FREQUENCY",)},               # no NUM_CHAN
    {"num_chan": ()},                                     # no windows
])
def test_channel_selection_without_windows(tmp_path, kwargs):
    t = tables.table(make_ms(tmp_path / "ms", **kwargs))
    rows = t.channel_selection_rows()
    assert (rows.dtype, rows.tolist()) == (np.int32, [[0, 0]])
    t.add_imaging_columns_impl()
    assert t.getcolkeywords("MODEL_DATA")["CHANNEL_SELECTION"].tolist() == [[0, 0]]


def test_channel_selection_rows_of_a_readonly_handle(tmp_path):
    r = tables.table(make_ms(tmp_path / "ms"), readonly=True)
    rows = r.channel_selection_rows()
    assert (rows.dtype, rows.shape, rows.tolist()) == (np.int32, (3, 2), [[0, 64], [0, 64], [0, 128]])


def test_existing_model_data_keeps_its_keywords(tmp_path):
    ms = make_ms(tmp_path / "ms")
    t = tables.table(ms)
    t.addcols({**t.getcoldesc("DATA"), "name": "MODEL_DATA"})
    t.putcolkeyword("MODEL_DATA", "MINE", 1)
    assert t.add_imaging_columns_impl() == ["CORRECTED_DATA", "IMAGING_WEIGHT"]
    assert tables.table(ms, readonly=True).getcolkeywords("MODEL_DATA") == {
        "QuantumUnits": ["Jy"], "MINE": 1}


def test_without_data_nothing_changes(tmp_path):
    path = str(tmp_path / "t")
    tables.table(path, tables.maketabdesc([tables.makescacoldesc("TIME", 0.0)]), 1).close()
    t = tables.table(path)
    with pytest.raises(ValueError, match="^Column DATA does not exist$"):
        t.add_imaging_columns_impl()
    assert tables.table(path, readonly=True).colnames() == ["TIME"]


def test_weights_of_a_variable_shape_data_column_have_a_variable_shape(tmp_path):
    # A fixed shape [0] could hold no weight at all.
    t = tables.table(make_ms(tmp_path / "ms", shape=None))
    t.add_imaging_columns_impl()
    weight = t.getcoldesc("IMAGING_WEIGHT")
    assert (weight["ndim"], "shape" in weight) == (1, False)
    t.putcol("IMAGING_WEIGHT", np.arange(10, dtype=np.float32).reshape(2, 5))
    r = tables.table(t.name(), readonly=True)
    assert r.getcell("IMAGING_WEIGHT", 1).tolist() == [5, 6, 7, 8, 9]


def test_remove_imaging_columns(tmp_path):
    ms = make_ms(tmp_path / "ms")
    t = tables.table(ms)
    assert t.remove_imaging_columns_impl() == []
    assert tables.table(ms, readonly=True).remove_imaging_columns_impl() == []
    t.add_imaging_columns_impl()
    t.removecol("CORRECTED_DATA")
    assert t.remove_imaging_columns_impl() == ["MODEL_DATA", "IMAGING_WEIGHT"]
    assert tables.table(ms, readonly=True).colnames() == ["TIME", "DATA"]  # flushed


def test_readonly_handles_cannot_change_the_columns(tmp_path):
    ms = make_ms(tmp_path / "ms")
    r = tables.table(ms, readonly=True)
    with pytest.raises(ValueError, match="^table is not writable$"):
        r.add_imaging_columns_impl()
    tables.table(ms).add_imaging_columns_impl()
    with pytest.raises(ValueError, match="^table is not writable$"):
        tables.table(ms, readonly=True).remove_imaging_columns_impl()
    assert tables.table(ms, readonly=True).colnames() == ["TIME", "DATA"] + IMAGING


# ---------------------------------------------------------------------------
# Module functions

@pytest.mark.parametrize("fn, signature", [
    ("addImagingColumns", "(msname, ack=True)"),
    ("removeImagingColumns", "(msname)"),
])
def test_function_signatures(fn, signature):
    assert str(inspect.signature(getattr(tables, fn))) == signature


def test_add_and_remove_by_name(tmp_path, capsys):
    ms = make_ms(tmp_path / "ms")
    early = tables.table(ms)
    assert tables.addImagingColumns(tmp_path / "ms") == IMAGING  # os.PathLike
    assert capsys.readouterr().out == "".join(f"added column {c}\n" for c in IMAGING)
    assert early.colnames() == ["TIME", "DATA"] + IMAGING
    assert tables.addImagingColumns(ms) == []
    assert capsys.readouterr().out == ""
    assert tables.removeImagingColumns(ms) == IMAGING
    assert early.colnames() == ["TIME", "DATA"]
    assert tables.removeImagingColumns(ms) == []
    assert tables.addImagingColumns(ms, ack=False) == IMAGING
    assert capsys.readouterr().out == ""


def test_module_function_errors(tmp_path):
    with pytest.raises(TypeError, match=r"^argument 'ack': expected bool, got int$"):
        tables.addImagingColumns(str(tmp_path), ack=1)
    with pytest.raises(TypeError, match=r"^expected a str or os\.PathLike$"):
        tables.removeImagingColumns(3)
    path = str(tmp_path / "t")
    tables.table(path, tables.maketabdesc([tables.makescacoldesc("TIME", 0.0)]), 1).close()
    with pytest.raises(ValueError, match="^Column DATA does not exist$"):
        tables.addImagingColumns(path)
    with pytest.raises(RuntimeError):
        tables.addImagingColumns(str(tmp_path / "missing"))
