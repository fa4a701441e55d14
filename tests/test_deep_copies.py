"""A deep copy holds its subtables and its table.info.

Whatever is copied deep (a MeasurementSet, a query result of one, which
names its source's subtables by absolute path, a TaQL SELECT result, a
table whose keyword names a table elsewhere by absolute path), the copy
holds every subtable its keywords name, names them inside itself (so that
it can be moved), and keeps the kind its source's table.info gives.  The
source is deleted before the copy is read back.
"""
import os
import shutil

import numpy as np
import pytest

import quorvel

tb = quorvel.tables

ANTENNAS = ["A0", "A1", "A2"]


def make_ms(path):
    ms = tb.default_ms(str(path))
    ms.addrows(4)
    ms.putcol("ANTENNA1", np.array([0, 1, 0, 2], dtype=np.int32))
    ms.putcol("TIME", np.array([1.0, 2.0, 3.0, 4.0]))
    ms.flush()
    ant = tb.table(str(path / "ANTENNA"), readonly=False)
    ant.addrows(len(ANTENNAS))
    ant.putcol("NAME", ANTENNAS)
    ant.close()
    return ms


def by_method_query(ms, target):
    ms.query("ANTENNA1 == 0").copy(str(target), deep=True)
    return [1.0, 3.0]


def by_tablecopy_of_query(ms, target):
    q = ms.query("ANTENNA1 == 0")
    tb.tablecopy(q.name(), str(target), deep=True)
    return [1.0, 3.0]


def by_taql_result(ms, target):
    tb.taql("SELECT * FROM $1 WHERE ANTENNA1 > 0", [ms]).copy(str(target), deep=True)
    return [2.0, 4.0]


def by_query_of_query(ms, target):
    ms.query("ANTENNA1 < 2").query("TIME > 1").copy(str(target), deep=True)
    return [2.0, 3.0]


def by_ms_itself(ms, target):
    ms.copy(str(target), deep=True)
    return [1.0, 2.0, 3.0, 4.0]


WAYS = [by_method_query, by_tablecopy_of_query, by_taql_result, by_query_of_query, by_ms_itself]


@pytest.mark.parametrize("way", WAYS, ids=lambda w: w.__name__)
def test_a_deep_copy_reads_its_subtables_after_the_source_is_gone(tmp_path, way):
    src = tmp_path / "src.ms"
    ms = make_ms(src)
    info = (src / "table.info").read_bytes()
    (tmp_path / "out").mkdir()
    target = tmp_path / "out" / "sub.ms"
    times = way(ms, target)
    ms.close()
    tb.tabledelete(str(src))
    assert not src.exists()
    # Moved elsewhere too: what it names lies inside it.
    moved = tmp_path / "moved.ms"
    os.rename(target, moved)
    copy = tb.table(str(moved))
    assert copy.getcol("TIME").tolist() == times
    assert (moved / "table.info").read_bytes() == info
    assert copy.getkeyword("ANTENNA") == f"Table: {moved / 'ANTENNA'}"
    for name, value in copy.getkeywords().items():
        if isinstance(value, str) and value.startswith("Table: "):
            assert value == f"Table: {moved / name}", name
            assert tb.tableexists(str(moved / name)), name
    assert tb.table(str(moved / "ANTENNA")).getcol("NAME") == ANTENNAS
    assert sorted(copy.getsubtables()) == sorted(str(moved / n) for n in copy.getkeywords()
                                                 if n != "MS_VERSION")
    assert os.listdir(tmp_path / "out") == []


def plain(path, nrow, keywords=()):
    t = tb.table(str(path), tb.maketabdesc([tb.makescacoldesc("v", 0.0)]), nrow=nrow)
    t.putcol("v", np.arange(nrow, dtype=float))
    for name, value in keywords:
        t.putkeyword(name, value)
    t.flush()
    return t


def test_absolute_references_elsewhere_are_copied_into_the_copy(tmp_path):
    """A table whose keywords name tables elsewhere by absolute path (neither
    inside it nor beside it): each is copied into the copy, numbered when
    its name is taken, one named twice is copied once, and the copy names
    them inside itself; what those name relatively beside themselves goes
    along beside them.  The tables named are left as they were."""
    far = tmp_path / "far"
    far.mkdir()
    (far / "b").mkdir()
    other = plain(far / "OTHER", 4)
    one = plain(far / "CAL", 2, [("NEXT", other)])  # stored "./OTHER", beside it
    two = plain(far / "b" / "CAL", 3)
    main = plain(tmp_path / "a" / "main", 1, [("CAL1", one), ("CAL2", two), ("AGAIN", one)])
    stored = main.getkeywords()
    for t in (other, one, two, main):
        t.close()
    target = tmp_path / "copy"
    tb.tablecopy(str(tmp_path / "a" / "main"), str(target), deep=True)
    shutil.rmtree(far)
    copy = tb.table(str(target))
    assert copy.getkeywords() == {"CAL1": f"Table: {target / 'CAL'}", "CAL2": f"Table: {target / 'CAL_1'}",
                                  "AGAIN": f"Table: {target / 'CAL'}"}
    assert tb.table(copy.getkeyword("CAL1")[7:]).nrows() == 2
    assert tb.table(copy.getkeyword("CAL2")[7:]).nrows() == 3
    # The subtable's own relative reference goes along, beside it.
    assert tb.table(str(target / "CAL")).getkeyword("NEXT") == f"Table: {target / 'OTHER'}"
    assert tb.table(str(target / "OTHER")).nrows() == 4
    assert sorted(n for n in os.listdir(target) if not n.startswith("table.")) == ["CAL", "CAL_1", "OTHER"]
    assert tb.table(str(tmp_path / "a" / "main")).getkeywords() == stored


def test_a_shallow_copy_of_a_query_still_names_the_source_subtables(tmp_path):
    ms = make_ms(tmp_path / "src.ms")
    ms.query("ANTENNA1 == 0").copy(str(tmp_path / "q"))
    assert sorted(os.listdir(tmp_path / "q")) == ["table.dat", "table.f0", "table.f0i", "table.info"]
    assert tb.table(str(tmp_path / "q")).getkeyword("ANTENNA") == f"Table: {tmp_path / 'src.ms' / 'ANTENNA'}"
