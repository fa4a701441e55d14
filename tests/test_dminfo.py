"""Data-manager information of a table as the dminfo dict."""
import math

import pytest

import quorvel

tables = quorvel.tables
table = tables.table


@pytest.fixture
def mixed(tmp_path):
    """100 rows: two scalar columns in a StandardStMan, a Complex column of
    cell shape [4, 64] (C order [64, 4]) in a TiledShapeStMan."""
    desc = tables.maketabdesc([
        tables.makescacoldesc("TIME", 0.0),
        tables.makearrcoldesc("DATA", 0j, shape=[64, 4], valuetype="complex",
                              datamanagertype="TiledShapeStMan", datamanagergroup="TiledData"),
        tables.makescacoldesc("ANTENNA1", 0),
    ])
    path = tmp_path / "t.tab"
    table(str(path), desc, nrow=100).flush()
    return path


def test_standard_and_tiled_shape_managers(mixed):
    info = table(str(mixed), readonly=True).getdminfo()
    assert list(info) == ["*1", "*2"]
    ssm, tsm = info["*1"], info["*2"]
    assert list(ssm) == ["TYPE", "NAME", "SEQNR", "SPEC", "COLUMNS"]
    assert (ssm["TYPE"], ssm["SEQNR"], ssm["COLUMNS"]) == ("StandardStMan", 0,
                                                          ["ANTENNA1", "TIME"])
    assert list(ssm["SPEC"]) == ["MaxCacheSize", "BUCKETSIZE", "PERSCACHESIZE", "IndexLength"]
    assert ssm["SPEC"]["MaxCacheSize"] == ssm["SPEC"]["PERSCACHESIZE"]
    assert ssm["SPEC"]["BUCKETSIZE"] > 0

    assert (tsm["TYPE"], tsm["NAME"], tsm["SEQNR"], tsm["COLUMNS"]) == (
        "TiledShapeStMan", "TiledData", 1, ["DATA"])
    spec = tsm["SPEC"]
    assert list(spec) == ["MaxCacheSize", "DEFAULTTILESHAPE", "MAXIMUMCACHESIZE", "HYPERCUBES",
                          "SEQNR", "IndexSize"]
    assert (spec["MaxCacheSize"], spec["MAXIMUMCACHESIZE"]) == (0, 0)
    assert spec["IndexSize"] == len(spec["HYPERCUBES"])
    keys = list(spec["HYPERCUBES"])
    assert keys == [f"*{n}" for n in range(1, len(keys) + 1)]
    cube = [c for c in spec["HYPERCUBES"].values() if c["CubeShape"]][-1]
    assert list(cube) == ["CubeShape", "TileShape", "CellShape", "BucketSize", "ID"]
    assert cube["CubeShape"] == [4, 64, 100]  # stored axis order, rows last
    assert cube["CellShape"] == [4, 64]
    assert cube["BucketSize"] == math.prod(cube["TileShape"]) * 8  # Complex: 8 bytes
    assert cube["ID"] == {}


def test_writable_handle_and_keys_in_byte_order(tmp_path):
    cols = [tables.makescacoldesc(f"C{n}", 0, datamanagergroup=f"G{n}") for n in range(11)]
    path = tmp_path / "many.tab"
    t = table(str(path), tables.maketabdesc(cols), nrow=3)
    info = t.getdminfo()
    assert list(info) == ["*1", "*10", "*11", "*2", "*3", "*4", "*5", "*6", "*7", "*8", "*9"]
    assert info["*10"]["COLUMNS"] == ["C9"]
    assert info["*10"]["NAME"] == "G9"


def test_unreadable_data_file(mixed):
    t = table(str(mixed), readonly=True)
    (mixed / "table.f0").unlink()
    with pytest.raises(RuntimeError, match=r"^storage error: "):
        t.getdminfo()


# Managers this module reads but does not write, and names of none at all:
# a description asking for one is refused by name before anything is
# written, not given another manager quietly.
WRITABLE = "StandardStMan, IncrementalStMan, TiledColumnStMan, TiledShapeStMan"


@pytest.mark.parametrize("manager", ["TiledCellStMan", "TSMExpStMan", "TiledShapeStman", "NoSuchStMan"])
def test_a_manager_new_tables_are_not_written_with_is_refused_by_name(tmp_path, manager):
    column = tables.makearrcoldesc("D", 0.0, shape=[4], datamanagertype=manager, datamanagergroup="G")
    desc = tables.maketabdesc([tables.makescacoldesc("I", 0), column])
    path = tmp_path / "new"
    with pytest.raises(RuntimeError) as raised:
        table(str(path), desc, nrow=3, _dminfo=tables.makedminfo(desc))
    assert str(raised.value) == (f"column D: data-manager type {manager} cannot be written to a new table; "
                                 f"new tables are written with {WRITABLE}")
    assert not (path / "table.dat").exists()
    # Added to an existing table: the table keeps its columns and files.
    t = table(str(tmp_path / "old"), tables.maketabdesc([tables.makescacoldesc("I", 0)]), nrow=3)
    t.putcol("I", [1, 2, 3])
    t.flush()
    files = {f.name: f.read_bytes() for f in (tmp_path / "old").iterdir()}
    with pytest.raises(ValueError) as raised:
        t.addcols(column)
    assert str(raised.value) == f"addcols: column D cannot be stored by {manager}: new tables are written with {WRITABLE}"
    assert t.colnames() == ["I"]
    t.close()
    assert {f.name: f.read_bytes() for f in (tmp_path / "old").iterdir()} == files
    assert list(table(str(tmp_path / "old")).getcol("I")) == [1, 2, 3]
