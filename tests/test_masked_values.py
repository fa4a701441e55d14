"""A masked array has no value for its masked elements: anywhere inside a
value (a list of masked arrays, np.ma.masked in a list, a dict or tuple
holding one, an object array of them) it is refused as a masked array given
alone is, through every way in, and the table (cells and keywords) is left
as it was, read back after flush, close and reopen."""
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
images = quorvel.images
MESSAGE = r"cannot store a masked array: its masked elements have no value; fill them first, with np\.ma\.filled"

M = np.ma.array([1.0, 2.0], mask=[0, 1])


def object_array_of(*items):
    out = np.empty(len(items), dtype=object)
    for k, item in enumerate(items):
        out[k] = item
    return out


WAYS = {
    "putcol array": lambda t: t.putcol("a", M.reshape(1, 2)),
    "putcol list of masked": lambda t: t.putcol("a", [M, M]),
    "putcol tuple of masked": lambda t: t.putcol("a", (M, M)),
    "putcol object array": lambda t: t.putcol("a", object_array_of(M, M)),
    "putcol strided object array": lambda t: t.putcol("a", object_array_of(M, 1.0, M)[::2]),
    "putcol row dict": lambda t: t.putcol("a", {"r0": M}),
    "putcol scalar list": lambda t: t.putcol("d", [1.0, np.ma.masked]),
    "putcol nested list": lambda t: t.putcol("a", [[1.0, 2.0], [3.0, np.ma.masked]]),
    "putcell list": lambda t: t.putcell("a", 0, [1.0, np.ma.masked]),
    "putcell masked": lambda t: t.putcell("d", 0, np.ma.masked),
    "putcell masked array": lambda t: t.putcell("a", 0, M),
    "putvarcol list": lambda t: t.putvarcol("a", {"r1": list(M)}),
    "putvarcol masked": lambda t: t.putvarcol("a", {"r0": np.ones(2), "r1": M}),
    "putcolslice": lambda t: t.putcolslice("a", M.reshape(1, 1, 2)[:, :, 1:], [1], [1], 0, 1),
    "putkeyword": lambda t: t.putkeyword("k", [1.0, np.ma.masked]),
    "putkeyword masked": lambda t: t.putkeyword("k", M),
    "putkeywords": lambda t: t.putkeywords({"k": {"inner": [M]}}),
    "putcolkeyword": lambda t: t.putcolkeyword("d", "k", (1.0, np.ma.masked)),
    "record cell": lambda t: t.putcell("r", 0, {"x": [M]}),
}


@pytest.fixture
def table(tmp_path):
    desc = tables.maketabdesc([
        tables.makescacoldesc("d", 0.0),
        tables.makearrcoldesc("a", 0.0, ndim=1),
        tables.makescacoldesc("r", {}),
    ])
    t = tables.table(str(tmp_path / "t"), desc, nrow=2)
    t.putcol("d", [1.0, 2.0])
    t.putvarcol("a", {"r0": np.array([5.0, 6.0]), "r1": np.array([7.0, 8.0])})
    t.putkeyword("k", 1)
    t.putcolkeyword("d", "k", 2)
    t.flush()
    yield t
    t.close()


def state(t):
    return (t.getcol("d").tolist(), [t.getcell("a", row).tolist() for row in range(2)], t.getkeyword("k"),
            t.getcolkeywords("d").get("k"), [t.getcell("r", row) for row in range(2)])


@pytest.mark.parametrize("way", WAYS)
def test_a_masked_value_anywhere_is_refused(table, way):
    before = state(table)
    with pytest.raises(TypeError, match=MESSAGE):
        WAYS[way](table)
    assert state(table) == before
    path = table.name()
    table.close()
    again = tables.table(path, readonly=False)
    assert state(again) == before
    again.close()


@pytest.mark.parametrize("given", [
    lambda: [[1.0, 2.0], [3.0, np.ma.masked]],
    lambda: [M.reshape(1, 2)[0], M.reshape(1, 2)[0]],
    lambda: object_array_of(M, M),
])
def test_putdata_refuses_masked_values_inside(tmp_path, given):
    im = images.image(str(tmp_path / "a.im"), shape=[2, 2])
    with pytest.raises(TypeError, match=MESSAGE):
        im.putdata(given())
    assert (im.getdata() == 0).all()
    assert (images.image(str(tmp_path / "a.im")).getdata() == 0).all()


def test_values_without_a_mask_still_go_in(table):
    filled = np.ma.filled(M, -1.0)
    table.putcol("a", [filled, filled])
    table.putcell("d", 0, float(np.ma.filled(np.ma.masked_array([3.0], mask=[0]))[0]))
    table.putkeyword("k", [1.0, 2.0])
    path = table.name()
    table.close()
    again = tables.table(path)
    assert [again.getcell("a", row).tolist() for row in range(2)] == [[1.0, -1.0]] * 2
    assert again.getcol("d").tolist() == [3.0, 2.0]
    assert again.getkeyword("k").tolist() == [1.0, 2.0]
    again.close()


def test_the_search_for_masks_walks_each_list_once(tmp_path):
    # A list holding one list twice, 120 deep, and a list holding itself:
    # walked item by item they would take 2^120 steps, or never end.  Refused
    # (nested too deep) in a child bounded in time.
    child = textwrap.dedent("""
        import sys
        import quorvel
        t = quorvel.tables.table(sys.argv[1], {"d": {"valueType": "double"}}, nrow=1)
        tree = [1.0]
        for _ in range(120):
            tree = [tree, tree]
        loop = [1.0]
        loop.append(loop)
        loop.append(loop)
        for value in (tree, loop):
            try:
                t.putkeyword("k", value)
            except (TypeError, ValueError) as e:
                print(type(e).__name__)
    """)
    done = subprocess.run([sys.executable, "-c", child, str(tmp_path / "t")], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.split() == ["ValueError", "ValueError"], done.stdout
