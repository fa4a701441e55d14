"""quorvel.images, the write side: new image tables, the coordinates class,
putdata, saveas, tofits and regrid."""
import os
import pathlib

import numpy as np
import pytest
from astropy.io import fits

from quorvel import images, tables

DEFAULT_KEYS = [
    "direction0", "pixelmap0", "stokes1", "pixelmap1", "spectral2", "pixelmap2",
    "worldmap0", "worldreplace0", "pixelreplace0", "worldmap1", "worldreplace1", "pixelreplace1",
    "worldmap2", "worldreplace2", "pixelreplace2",
    "telescope", "observer", "obsdate", "pointingcenter", "telescopeposition"]


@pytest.fixture
def new(tmp_path):
    """A new image table of a shape (default 1 x 1 x 64 x 64) in tmp_path."""
    def make(name="a.im", shape=(1, 1, 64, 64), **kwargs):
        return images.image(str(tmp_path / name), shape=list(shape), **kwargs)
    return make


def put_coords(path, coords):
    t = tables.table(path, readonly=False)
    t.putkeyword("coords", coords)
    t.close()


# ---------------------------------------------------------------------------
# Creating

def test_new_image_table(new, tmp_path):
    im = new()
    p = str(tmp_path / "a.im")
    assert im.shape() == (1, 1, 64, 64) and im.name() == p
    assert (im.unit(), im.miscinfo()) == ("", {})
    assert im.imageinfo() == {"imagetype": "Intensity", "objectname": ""}
    assert (tmp_path / "a.im" / "table.info").read_bytes() == b"Type = Image\nSubType = \n\n"
    t = tables.table(p, readonly=True)
    assert t.colnames() == ["map"]
    assert t.getdminfo()["*1"]["TYPE"] == "TiledShapeStMan"
    assert t.getkeyword("logtable") == "Table: %s/logtable" % p
    log = tables.table(p + "/logtable", readonly=True)
    assert log.colnames() == ["TIME", "PRIORITY", "MESSAGE", "LOCATION", "OBJECT_ID"]
    assert log.nrows() == 0
    assert (im.getdata() == 0).all() and im.getdata().dtype == np.float32
    with pytest.raises(RuntimeError) as info:
        images.image(p, shape=[1, 1, 64, 64], overwrite=False)
    assert str(info.value) == "file %s already exists and should not be overwritten" % p


@pytest.mark.parametrize("shape,keys", [
    ((), ["telescope", "observer", "obsdate", "pointingcenter", "telescopeposition"]),
    ((5,), ["spectral0", "pixelmap0", "worldmap0", "worldreplace0", "pixelreplace0"]),
    ((1, 1, 1, 1, 3, 4), ["direction0", "pixelmap0", "stokes1", "pixelmap1", "spectral2", "pixelmap2",
                          "linear3", "pixelmap3", "linear4", "pixelmap4"]),
])
def test_default_systems_by_axis_count(new, shape, keys):
    im = new(shape=shape)
    assert im.shape() == shape
    assert list(im.coordinates().dict())[:len(keys)] == keys


def test_replacing_keeps_open_readers_and_leaves_no_siblings(new, tmp_path):
    old = new()
    old.putdata(np.full((1, 1, 64, 64), 7.0))
    replaced = new(shape=(2, 3))
    assert replaced.shape() == (2, 3)
    assert (old.getdata() == 7.0).all()  # the old snapshot is still readable
    assert sorted(os.listdir(tmp_path)) == ["a.im"]


# What may stand at the path a new image table goes to.  Only an image table
# is replaced; whatever else is there is the user's and is refused untouched.
# A symbolic link is refused whatever it leads to (never followed into its
# target's files), and so is an empty directory (a directory that is no table).
def make_path_content(kind, target, elsewhere):
    if kind == "image":
        images.image(str(target), shape=[2, 3]).putdata(np.full((2, 3), 7.0))
    elif kind == "ms":
        tables.default_ms(str(target)).close()
    elif kind == "table":
        tables.table(str(target), tables.maketabdesc([tables.makescacoldesc("X", 0)]), nrow=1).close()
    elif kind == "file":
        target.write_bytes(b"precious")
    elif kind == "emptydir":
        target.mkdir()
    elif kind == "symlink":
        images.image(str(elsewhere), shape=[2, 3]).putdata(np.full((2, 3), 7.0))
        target.symlink_to(elsewhere)
    elif kind == "dangling":
        target.symlink_to(elsewhere)


def tree_state(root):
    """Every entry below root (links not followed): names, link targets and file bytes."""
    if not os.path.lexists(root):
        return None
    if os.path.islink(root):
        return ("link", os.readlink(root))
    if os.path.isfile(root):
        return ("file", pathlib.Path(root).read_bytes())
    state = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, root)
            if os.path.islink(full):
                state[rel] = ("link", os.readlink(full))
            elif os.path.isfile(full):
                state[rel] = ("file", pathlib.Path(full).read_bytes())
            else:
                state[rel] = ("dir",)
    return state


HOLDS = {"ms": "a table that is not an image", "table": "a table that is not an image",
         "file": "a file", "emptydir": "a directory that is not an image table",
         "symlink": "a symbolic link", "dangling": "a symbolic link"}


@pytest.mark.parametrize("action", ["new", "new_keep", "saveas"])
@pytest.mark.parametrize("kind", ["image", "ms", "table", "file", "emptydir", "symlink", "dangling"])
def test_only_an_image_table_is_replaced(tmp_path, kind, action):
    target = tmp_path / "target"
    elsewhere = tmp_path / "elsewhere.im"
    src = images.image(str(tmp_path / "src.im"), shape=[4, 5])
    src.putdata(np.arange(20.0).reshape(4, 5))
    make_path_content(kind, target, elsewhere)
    before, before_elsewhere = tree_state(target), tree_state(elsewhere)
    names = sorted(os.listdir(tmp_path))

    def act():
        if action == "saveas":
            src.saveas(str(target))
        else:
            images.image(str(target), shape=[4, 5], overwrite=(action == "new"))

    if action == "new_keep":
        message = "file %s already exists and should not be overwritten" % target
    elif kind != "image":
        message = "%s: cannot replace existing image: the path holds %s; only an image table is replaced" % (
            target, HOLDS[kind])
    else:
        message = None
    if message is None:
        act()
        img = images.image(str(target))
        assert img.shape() == (4, 5)
        want = np.arange(20.0).reshape(4, 5) if action == "saveas" else np.zeros((4, 5))
        assert (img.getdata() == want).all()
    else:
        with pytest.raises(RuntimeError) as info:
            act()
        assert str(info.value) == message
        assert tree_state(target) == before
    # What a link leads to is never touched, and no sibling is left behind.
    assert tree_state(elsewhere) == before_elsewhere
    assert sorted(os.listdir(tmp_path)) == names


def test_creating_with_edited_coordinates(new):
    c = new("src.im").coordinates()
    c.set_referencepixel([[10.0, 20.0]])
    im = new("dst.im", coordsys=c)
    assert im.coordinates().get_referencepixel()[-1].tolist() == [10.0, 20.0]
    assert im.toworld((0.0, 0.0, 20.0, 10.0))[2:] == (0.0, 0.0)


def test_creating_checks_coordsys(new, tmp_path):
    with pytest.raises(TypeError) as info:
        new(coordsys="not coordinates")
    assert str(info.value) == "expected coordinates, got str"
    assert not (tmp_path / "a.im").exists()


@pytest.mark.parametrize("shape,two_axis_coords,message", [
    ((1, 1, 64, 64), True, "the coordinate system has 2 axes, the shape 4"),
    ((2**31, 2**31), False, "image shape [2147483648, 2147483648] is too large"),
    ((2**32, 1), False, "image shape [4294967296, 1] is too large"),
])
def test_refused_creation_leaves_the_old_image(new, tmp_path, shape, two_axis_coords, message):
    old = new()
    old.putdata(np.ones((1, 1, 64, 64)))
    kwargs = {"coordsys": new("two.im", shape=(4, 4)).coordinates()} if two_axis_coords else {}
    with pytest.raises(RuntimeError) as info:
        new(shape=shape, **kwargs)
    assert str(info.value) == "%s: %s" % (tmp_path / "a.im", message)
    assert (images.image(str(tmp_path / "a.im")).getdata() == 1).all()
    assert sorted(os.listdir(tmp_path)) == ["a.im", "two.im"][:1 + two_axis_coords]


# ---------------------------------------------------------------------------
# The coordinates class

def test_coordinates_of_a_new_image(new):
    c = new().coordinates()
    got = c.get_referencepixel()
    assert got[0] == 1.0 and isinstance(got[0], float)
    assert got[1].tolist() == [0.0] and got[2].tolist() == [32.0, 32.0]
    d = c.dict()
    assert list(d) == DEFAULT_KEYS
    assert d["spectral2"]["wcs"]["ctype"] == "FREQ"  # no NUL padding reaches Python
    assert d["direction0"]["_image_axes"].tolist() == [2, 3]
    assert d["stokes1"]["stokes"] == ["I"] and d["stokes1"]["_image_axes"].tolist() == [1]
    assert c._csys.keys() == d.keys()
    assert [v.tolist() if hasattr(v, "tolist") else v for v in c.get_increment()] == [1000.0, [1.0], [-1.0, 1.0]]
    assert c.get_referencevalue()[0] == 1.415e9
    with pytest.raises(AttributeError) as info:
        c.nosuch
    assert str(info.value) == "nosuch"


def test_setters_apply_in_coordinate_order(new):
    c = new().coordinates()
    c.set_referencepixel([1.0, [10.0, 20.0]])  # Stokes, then direction
    assert c.dict()["direction0"]["crpix"].tolist() == [10.0, 20.0]
    assert c.dict()["stokes1"]["crpix"].tolist() == [1.0]
    with pytest.raises(ValueError, match="takes 2 values, not 3"):  # a direction takes two values
        c.set_increment([[1.0, 2.0, 3.0]])
    assert c.get_increment()[2].tolist() == [-1.0, 1.0]
    with pytest.raises(ValueError, match="4 items for 3 coordinates"):  # a surplus item is no one's
        c.set_referencevalue([7.0, 8.0, np.float32(9.0), (1.0, 2.0)])
    c.set_referencevalue([8.0, np.float32(9.0), (1.0, 2.0)])
    spectral, stokes, direction = c.get_referencevalue()
    assert (spectral, stokes.tolist(), direction.tolist()) == (8.0, [9.0], [1.0, 2.0])


def test_setters_keep_or_drop_the_kept_record(new, tmp_path):
    im = new()
    coords = im.coordinates().dict()
    coords["custom"] = "kept"
    put_coords(str(tmp_path / "a.im"), coords)
    c = images.image(str(tmp_path / "a.im")).coordinates()
    c.set_referencepixel(c.get_referencepixel())
    assert c.dict()["custom"] == "kept"
    c.set_referencepixel([[31.0, 32.0]])
    assert "custom" not in c.dict() and c.dict()["direction0"]["crpix"].tolist() == [31.0, 32.0]


@pytest.mark.parametrize("crval,crpix,cdelt,names", [
    ([5.0], [0.0], [1.0], ["S5"]), ([0.6], [0.0], [1.0], ["I"]), ([-1.5], [0.0], [1.0], ["LL"]), ([], [], [], ["I"]),
    ([5.0, 6.0], [0.0, 0.0], [1.0, 1.0], ["S5", "S6"]),
    ([1.0], [1.0], [-1.0], ["Q"]),     # plane 0 lies one step before the reference: code 2
    ([-5.0], [0.0], [-1.0], ["XX"])])
def test_generated_record_names_stokes_from_their_codes(new, tmp_path, crval, crpix, cdelt, names):
    p = str(tmp_path / "a.im")
    coords = new(shape=(1, 4, 4)).coordinates().dict()
    coords["stokes1"] = {"crval": np.array(crval), "crpix": np.array(crpix), "cdelt": np.array(cdelt)}
    put_coords(p, coords)
    c = images.image(p).coordinates()
    c.set_referencepixel([[1.0, 1.0]])  # drops the kept record
    stokes = c.dict()["stokes1"]
    assert stokes["stokes"] == names and stokes["axes"] == ["Stokes"] and stokes["pc"].tolist() == [[1.0]]


def test_generated_record_keeps_the_stokes_pc(new, tmp_path):
    p = str(tmp_path / "a.im")
    coords = new(shape=(3, 4, 4)).coordinates().dict()
    coords["stokes1"] = {"crval": np.array([1.0]), "crpix": np.array([0.0]), "cdelt": np.array([1.0]),
                         "pc": np.array([[-1.0]])}
    put_coords(p, coords)
    c = images.image(p).coordinates()
    c.set_referencepixel([[1.0, 1.0]])  # drops the kept record
    stokes = c.dict()["stokes1"]
    assert stokes["pc"].tolist() == [[-1.0]] and stokes["stokes"] == ["I"]
    copy = images.image(str(tmp_path / "b.im"), shape=[3, 4, 4], coordsys=c)
    # Planes 0, 1, 2 at codes 1, 0, -1: the pc counts in the copy as in the source.
    assert [copy.toworld((float(k), 0.0, 0.0))[0] for k in range(3)] == [1.0, 0.0, -1.0]


@pytest.mark.parametrize("value,message", [
    (5, "set_referencevalue: value is of type int, not a list; it takes a list of one item per coordinate, "
        "last coordinate first, each item one number or a flat sequence of numbers"),
    (["x"], "set_referencevalue: item 0 is the text 'x'; an item is one number or a flat sequence of numbers"),
    ([object()], "set_referencevalue: item 0 is of type object, not a number or a sequence of numbers"),
])
def test_setter_errors_change_nothing(new, value, message):
    c = new().coordinates()
    before = c.dict()
    with pytest.raises(TypeError) as info:
        c.set_referencevalue(value)
    assert str(info.value) == message
    assert c.dict().keys() == before.keys() and c.get_referencevalue()[0] == 1.415e9


def test_coordinates_are_independent_copies(new):
    im = new()
    a, b = im.coordinates(), im.coordinates()
    a.set_referencepixel([[1.0, 2.0]])
    assert b.get_referencepixel()[2].tolist() == [32.0, 32.0]
    assert im.coordinates().get_referencepixel()[2].tolist() == [32.0, 32.0]
    with pytest.raises(TypeError):
        images.coordinates()


# ---------------------------------------------------------------------------
# putdata

def test_putdata_stores_float_and_is_seen_by_others(new, tmp_path):
    im = new()
    data = np.arange(4096.0).reshape(1, 1, 64, 64)
    im.putdata(data)
    got = im.getdata()
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, data.astype(np.float32))
    np.testing.assert_array_equal(images.image(str(tmp_path / "a.im")).getdata(), got)
    im.putdata(np.full((1, 1, 64, 64), -3, dtype=np.int32))
    assert (im.getdata() == -3.0).all()


PIXEL_ARRAYS = {
    "uint8": lambda v: (v % 256).astype(np.uint8),
    "int16": lambda v: (v - 2000).astype(np.int16),
    "uint16": lambda v: (v * 16).astype(np.uint16),
    "int32": lambda v: (v * 70001 - 2**30).astype(np.int32),
    "uint32": lambda v: (v * 1048573).astype(np.uint32),
    "int64": lambda v: v * 3**33 + 1,  # beyond the 24 bits of a float's mantissa
    "float64": lambda v: v / 7.0 - 1e-9,
    "big-endian float32": lambda v: (v / 3.0).astype(">f4"),
    "fortran float32": lambda v: np.asfortranarray(v.astype(np.float32) * 0.5),
    "strided float64": lambda v: np.repeat(v * 1.5, 2, axis=3)[..., ::2],
}


@pytest.mark.parametrize("kind", PIXEL_ARRAYS)
def test_putdata_stores_numpy_pixels_as_numpy_casts_them(new, kind):
    im = new()
    data = PIXEL_ARRAYS[kind](np.arange(4096, dtype=np.int64).reshape(1, 1, 64, 64))
    im.putdata(data)
    got = im.getdata()
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, data.astype(np.float32))
    np.testing.assert_array_equal(images.image(im.name()).getdata(), got)


def double_image(tmp_path, shape=(3, 4), name="d.im"):
    """An image table whose raster column holds Double, as other programs
    write them: a table made by hand with the coords of a new image."""
    made = str(tmp_path / "f.im")
    images.image(made, shape=list(shape))
    path = str(tmp_path / name)
    t = tables.table(path, {"map": {"valueType": "double", "ndim": len(shape), "shape": list(shape)}}, 1)
    t.putkeywords({"coords": tables.table(made).getkeywords()["coords"]})
    t.close()
    with open(os.path.join(made, "table.info"), "rb") as f, open(os.path.join(path, "table.info"), "wb") as g:
        g.write(f.read())
    return images.image(path)


@pytest.mark.parametrize("given", ["ndarray", "strided", "list", "int64"])
def test_putdata_into_a_double_raster_keeps_float64_values(tmp_path, given):
    # a list converts to a one-axis array only
    shape = (12,) if given == "list" else (3, 4)
    im = double_image(tmp_path, shape)
    data = np.array([0.1, 1e300, -1e-310, np.nan, np.inf, -0.0, 2.0**60 + 1, 1 / 3, 3.4028235677973366e38,
                     -7.0, 5e-324, 0.2]).reshape(shape)
    if given == "strided":
        data = np.repeat(data, 2, axis=1)[:, ::2]
    if given == "int64":
        data = np.arange(12, dtype=np.int64).reshape(3, 4) * 3**33 + 1
    im.putdata(data.tolist() if given == "list" else data)
    for got in [im.getdata(), images.image(im.name()).getdata()]:
        assert got.dtype == np.float64
        np.testing.assert_array_equal(got, data.astype(np.float64))  # 0.1 stays 0.1, NaN stays NaN
    if given != "int64":
        assert im.getdata().flat[0] == 0.1


def float_target(new, given, values):
    """A new Float image and the pixels for it: a float64 array, or its list
    on a one-axis image (a list converts to a one-axis array only), or the
    array for the in-memory copy that regrid makes."""
    data = np.array(values, dtype=np.float64)
    if given != "list":
        data = data.reshape(2, -1)
    im = new(shape=data.shape)
    if given == "regridded":
        im = im.regrid([], im.coordinates())
    return im, data, data.tolist() if given == "list" else data


@pytest.mark.parametrize("given", ["ndarray", "list", "regridded"])
def test_putdata_refuses_values_beyond_a_float_raster(new, given):
    values = np.arange(20.0) / 7
    values[13] = -1e300
    im, _, pixels = float_target(new, given, values)
    with pytest.raises(RuntimeError) as info:
        im.putdata(pixels)
    message = str(info.value)
    pixel = "13" if given == "list" else "1, 3"  # element 13 of a 2 x 10 raster
    assert message.startswith(f"putdata: pixel [{pixel}]: cannot store -1e+300 in a Float image"), message
    assert (im.getdata() == 0).all()
    if given != "regridded":
        assert (images.image(im.name()).getdata() == 0).all()


@pytest.mark.parametrize("given", ["ndarray", "list", "regridded"])
def test_putdata_keeps_nan_and_infinities_and_rounds_to_float(new, given):
    im, data, pixels = float_target(new, given, [np.nan, np.inf, -np.inf, 0.1, 3.4028235e38, -1e-50])
    im.putdata(pixels)
    got = im.getdata()
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, data.astype(np.float32))


@pytest.mark.parametrize("data, want", [
    (np.array([[True, False, True], [False, False, True]]), [[1, 0, 1], [0, 0, 1]]),
    (np.array([[2**63 - 1, -2**63, 16777217], [1, 2, 3]], dtype=np.int64), None),
    (np.array([[-128, 127, 0], [1, 2, 3]], dtype=np.int8), None),
    (np.array([[1.5, -2.25, 6e4], [1, 2, 3]], dtype=np.float16), None),
])
def test_putdata_of_other_kinds_into_a_float_raster(new, data, want):
    im = new(shape=(2, 3))
    im.putdata(data)
    got = im.getdata()
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, np.array(want if want is not None else data.astype(np.float32),
                                                dtype=np.float32))


@pytest.mark.parametrize("data", [
    np.full((2, 3), 1 + 2j), np.zeros((2, 3), dtype=np.complex64), np.full((2, 3), 1.0 + 0j)])
def test_putdata_refuses_complex(new, data):
    im = new(shape=(2, 3))
    with pytest.raises(RuntimeError) as info:
        im.putdata(data)
    name = "Complex" if data.dtype == np.complex64 else "DComplex"
    assert str(info.value) == f"putdata: invalid data type Array<{name}> for an image that stores Float"
    assert (im.getdata() == 0).all()


def test_putdata_refusal_names_the_double_raster(tmp_path):
    im = double_image(tmp_path)
    with pytest.raises(TypeError) as info:
        im.putdata(np.array([["a"] * 4] * 3, dtype=object))
    assert str(info.value) == "putdata: pixels: element 0: cannot store the text 'a' in a Double array column"
    assert (im.getdata() == 0).all()


def test_saveas_of_a_double_raster(tmp_path):
    # A new image table stores Float: values past its range are refused
    # before anything is made; the rest round as NumPy's cast does.
    im = double_image(tmp_path)
    data = np.arange(12.0).reshape(3, 4) / 10
    im.putdata(data)
    im.saveas(str(tmp_path / "s.im"))
    saved = images.image(str(tmp_path / "s.im")).getdata()
    assert saved.dtype == np.float32
    np.testing.assert_array_equal(saved, data.astype(np.float32))
    data[1, 1] = 1e39
    im.putdata(data)
    with pytest.raises(RuntimeError) as info:
        im.saveas(str(tmp_path / "t.im"))
    assert str(info.value).startswith(f"saveas {tmp_path / 't.im'}: pixel [1, 1]: cannot store 1e+39 in a Float image")
    assert not os.path.lexists(tmp_path / "t.im")


@pytest.mark.parametrize("data,exc,message", [
    (np.zeros((4, 4)), RuntimeError, "putdata: array shape [4, 4] does not match the image [1, 1, 64, 64]"),
    (np.zeros((4, 4), dtype=bool), RuntimeError,
     "putdata: array shape [4, 4] does not match the image [1, 1, 64, 64]"),
    (3.0, ValueError, "putdata expects an array"),
])
def test_putdata_errors(new, data, exc, message):
    im = new()
    with pytest.raises(exc) as info:
        im.putdata(data)
    assert str(info.value) == message
    assert (im.getdata() == 0).all()


def test_putdata_into_fits_is_refused(new, tmp_path):
    f = str(tmp_path / "a.fits")
    new(shape=(2, 3)).tofits(f)
    with pytest.raises(RuntimeError) as info:
        images.image(f).putdata(np.zeros((2, 3)))
    assert str(info.value) == "cannot putdata into a FITS file"


def test_putdata_on_a_regridded_image_then_saveas(new, tmp_path):
    im = new(shape=(4, 5))
    r = im.regrid([], im.coordinates())
    r.putdata(np.ones((4, 5), dtype=np.int64))
    assert (r.getdata() == 1).all() and (im.getdata() == 0).all()
    r.saveas(str(tmp_path / "r.im"))
    assert (images.image(str(tmp_path / "r.im")).getdata() == 1).all()


# ---------------------------------------------------------------------------
# tofits

def header_cards(path):
    """The header's cards up to END."""
    raw = pathlib.Path(path).read_bytes()
    cards = [raw[i:i + 80].decode("latin-1") for i in range(0, len(raw), 80)]
    return cards[:[c.rstrip() for c in cards].index("END") + 1]


def test_tofits_bytes_and_readers(new, tmp_path):
    f = str(tmp_path / "q.fits")
    q = new("q.im", shape=(2, 3))
    q.putdata(np.arange(6.0).reshape(2, 3) - 2.5)
    q.tofits(f)
    assert os.path.getsize(f) == 5760
    cards = header_cards(f)
    assert cards[0].startswith("SIMPLE  =") and cards[0][29] == "T"
    assert cards[1] == "BITPIX  = %20s" % "-32" + " " * 50
    byname = {c[:8].strip(): c[10:].strip() for c in cards if "=" in c[:10]}
    assert byname["CTYPE1"] == "'RA---SIN'" and byname["CUNIT1"] == "'deg'"
    assert byname["CDELT1"] == "-1.666666667E-02" and byname["CRPIX1"] == "2.000000000E+00"
    back = images.image(f)
    assert back.shape() == (2, 3)
    np.testing.assert_array_equal(back.getdata(), q.getdata())
    assert back.toworld((1.0, 2.0)) == pytest.approx(q.toworld((1.0, 2.0)), rel=1e-9)  # 10 digits written
    with fits.open(f) as hdul:
        np.testing.assert_array_equal(hdul[0].data, q.getdata())
        h = hdul[0].header
        assert (h["CTYPE1"], h["CTYPE2"], h["CRPIX1"], h["CRPIX2"]) == ("RA---SIN", "DEC--SIN", 2.0, 2.0)
        assert h["CDELT1"] == pytest.approx(-1 / 60) and h["CUNIT2"] == "deg"


def test_tofits_axis_types_unit_and_beam(new, tmp_path):
    p = str(tmp_path / "five.im")
    new("five.im", shape=(3, 2, 1, 4, 4))
    t = tables.table(p, readonly=False)
    t.putkeyword("units", "O'Brien")
    t.putkeyword("imageinfo", {"restoringbeam": {"major": {"value": 3.6, "unit": "arcsec"},
                                                 "minor": {"value": 1, "unit": "arcsec"},
                                                 "positionangle": {"value": -30.0, "unit": "deg"}}})
    t.close()
    f = str(tmp_path / "five.fits")
    images.image(p).tofits(f)
    byname = {c[:8].strip(): c[10:].strip() for c in header_cards(f) if "=" in c[:10]}
    assert [byname["CTYPE%d" % k] for k in range(1, 6)] == \
        ["'RA---SIN'", "'DEC--SIN'", "'STOKES'", "'FREQ'", "'LINEAR4'"]
    assert [byname["CUNIT%d" % k] for k in range(3, 6)] == ["''", "'Hz'", "''"]
    assert (byname["CRVAL4"], byname["CRPIX4"]) == ("1.415000000E+09", "2.000000000E+00")
    assert byname["BUNIT"] == "'O''Brien'"
    assert (byname["BMAJ"], byname["BPA"]) == ("1.000000000E-03", "-3.000000000E+01")
    assert "BMIN" not in byname  # an Int value is not read
    assert images.image(f).unit() == "O'Brien"


def test_tofits_galactic_and_rotated(new, tmp_path):
    im = new("g.im", shape=(8, 8))
    coords = im.coordinates().dict()
    coords["direction0"]["system"] = "GALACTIC"
    coords["direction0"]["pc"] = np.array([[0.8, -0.6], [0.6, 0.8]])
    put_coords(str(tmp_path / "g.im"), coords)
    im = images.image(str(tmp_path / "g.im"))
    f = str(tmp_path / "g.fits")
    im.tofits(f)
    h = fits.getheader(f)
    assert (h["CTYPE1"], h["CTYPE2"]) == ("GLON-SIN", "GLAT-SIN")
    assert [h["PC1_1"], h["PC1_2"], h["PC2_1"], h["PC2_2"]] == [0.8, -0.6, 0.6, 0.8]
    back = images.image(f)
    for pixel in [(0.0, 0.0), (7.0, 2.5), (3.0, 6.0)]:
        assert back.toworld(pixel) == pytest.approx(im.toworld(pixel), abs=1e-12)
    new("plain.im", shape=(8, 8)).tofits(f)
    assert "PC1_1" not in fits.getheader(f)


def test_tofits_replaces_a_mapped_file_atomically(new, tmp_path):
    f = str(tmp_path / "m.fits")
    small = new("s.im", shape=(64, 64))
    small.putdata(np.full((64, 64), 5.0))
    small.tofits(f)
    mapped = images.image(f)
    new("t.im", shape=(1, 1)).tofits(f)  # far shorter than the mapped file
    assert (mapped.getdata() == 5.0).all()
    assert images.image(f).shape() == (1, 1)
    assert sorted(os.listdir(tmp_path)) == ["m.fits", "s.im", "t.im"]


@pytest.mark.parametrize("method", ["tofits", "saveas"])
def test_filename_must_be_str(new, tmp_path, method):
    with pytest.raises(TypeError) as info:
        getattr(new(shape=(2, 2)), method)(tmp_path / "x")
    assert str(info.value) == "argument 'filename': expected str, got PosixPath"


# ---------------------------------------------------------------------------
# saveas

def fits_cube(path):
    data = np.random.default_rng(5).standard_normal((2, 3, 6, 7)).astype(np.float32)
    hdu = fits.PrimaryHDU(data)
    for key, value in {"CTYPE1": "RA---SIN", "CTYPE2": "DEC--SIN", "CTYPE3": "FREQ", "CTYPE4": "STOKES",
                       "CRVAL1": 150.0, "CRVAL2": -30.0, "CRVAL3": 1.2e9, "CRVAL4": 1.0,
                       "CRPIX1": 4.0, "CRPIX2": 3.0, "CRPIX3": 2.0, "CRPIX4": 1.0,
                       "CDELT1": -0.01, "CDELT2": 0.01, "CDELT3": 2e6, "CDELT4": 1.0,
                       "BUNIT": "Jy/beam", "BMAJ": 0.001}.items():
        hdu.header[key] = value
    hdu.writeto(path)
    return data


def test_saveas_of_a_fits_cube_keeps_its_axes(tmp_path):
    f = str(tmp_path / "cube.fits")
    data = fits_cube(f)
    src = images.image(f)
    out = str(tmp_path / "cube.im")
    src.saveas(out)
    im = images.image(out)
    assert im.shape() == (2, 3, 6, 7)
    np.testing.assert_array_equal(im.getdata(), data)
    assert im.unit() == "Jy/beam"
    assert im.imageinfo()["restoringbeam"]["major"]["value"] == pytest.approx(3.6)
    coords = im.coordinates().dict()
    assert (coords["pixelmap1"].tolist(), coords["pixelmap2"].tolist()) == ([2], [3])
    assert "spectral1" in coords and coords["stokes2"]["stokes"] == ["I", "Q"]
    for pixel in [(0, 0, 0, 0), (1, 2, 5, 6), (1, 0.5, 2.25, 3.0), (0, 2, 1, 0)]:
        assert im.toworld(pixel) == pytest.approx(src.toworld(pixel), abs=1e-12)
    np.testing.assert_array_equal(src.getdata(), data)  # the object still reads its file


# ---------------------------------------------------------------------------
# regrid

def test_regrid_errors(new, tmp_path):
    im = new()
    p = str(tmp_path / "a.im")
    with pytest.raises(RuntimeError) as info:
        im.regrid([5], im.coordinates())
    assert str(info.value) == "regrid axis 5 is out of range (the image has 4 axes)"
    with pytest.raises(RuntimeError) as info:
        im.regrid([], im.coordinates(), [10, 20])
    assert str(info.value) == "%s: regrid outshape [10, 20] must have 4 axes" % p
    with pytest.raises(RuntimeError) as info:
        im.regrid([2, 3], new("two.im", shape=(64, 64)).coordinates())
    assert str(info.value) == "%s: regrid coordinate system has 2 axes, the image has 4" % p
    with pytest.raises(RuntimeError) as info:
        im.regrid([], im.coordinates(), [2**32, 1, 1, 1])
    assert str(info.value) == "%s: regrid outshape [4294967296, 1, 1, 1] is too large" % p
    with pytest.raises(TypeError) as info:
        im.regrid([2, 3], "c")
    assert str(info.value) == "expected coordinates, got str"


def test_regrid_onto_its_own_system(new):
    im = new()
    im.putdata(np.random.default_rng(1).standard_normal((1, 1, 64, 64)))
    r = im.regrid([2, 3], im.coordinates())
    assert repr(r) == "<image '' shape [1, 1, 64, 64]>" and r.name() == ""
    np.testing.assert_allclose(r.getdata(), im.getdata(), rtol=0, atol=1e-5)
    assert r.imageinfo() == im.imageinfo()


def bilinear(data, y, x):
    """NumPy bilinear gather of data at (y, x) with the edge rules of regrid:
    positions within half a pixel outside sample the edge, farther ones 0."""
    ny, nx = data.shape
    inside = (y >= -0.5) & (y <= ny - 0.5) & (x >= -0.5) & (x <= nx - 0.5)
    fy = np.clip(np.floor(y), 0, ny - 1)
    fx = np.clip(np.floor(x), 0, nx - 1)
    ty = np.clip(y - fy, 0, 1)
    tx = np.clip(x - fx, 0, 1)
    y0, x0 = fy.astype(int), fx.astype(int)
    y1, x1 = np.minimum(y0 + 1, ny - 1), np.minimum(x0 + 1, nx - 1)
    out = ((1 - ty) * (1 - tx) * data[y0, x0] + (1 - ty) * tx * data[y0, x1]
           + ty * (1 - tx) * data[y1, x0] + ty * tx * data[y1, x1])
    return np.where(inside, out, 0.0)


@pytest.mark.parametrize("shift", [(0.5, 0.25), (-3.0, 2.0), (10.75, -20.5)])
def test_regrid_shift_moves_the_data(new, shift):
    im = new(shape=(1, 1, 32, 40))
    yy, xx = np.mgrid[0:32, 0:40]
    ramp = (3.0 * yy + 0.5 * xx + 0.01 * (yy * xx)).astype(np.float32)
    im.putdata(ramp.reshape(1, 1, 32, 40))
    c = im.coordinates()
    ref = c.get_referencepixel()[2]
    c.set_referencepixel([[ref[0] + shift[1], ref[1] + shift[0]]])  # direction: (x, y)
    got = im.regrid([2, 3], c).getdata()[0, 0]
    # The same sky moved by the shift: output pixel p reads the source at p - shift.
    want = bilinear(ramp.astype(np.float64), yy - shift[0], xx - shift[1])
    np.testing.assert_allclose(got, want, rtol=0, atol=2e-3)
    assert not np.allclose(got, ramp, atol=0.1)


@pytest.mark.parametrize("edit", [
    lambda c: c.set_increment([[-48.0, 42.0]]),               # scaled: pixels map affinely
    lambda c: c.set_referencevalue([[180.0, -120.0]]),        # moved on the sky (arcmin): they do not
    lambda c: (c.set_referencevalue([[600.0, 400.0]]), c.set_referencepixel([[4.5, 30.0]])),
])
def test_regrid_reads_the_source_where_each_output_pixel_sees_the_sky(new, edit):
    # Pixels of one degree: across the field the projection bends the grid
    # by far more than the tolerance, so a mapping taken for affine shows.
    wide = new("wide0.im", shape=(1, 1, 24, 20)).coordinates()
    wide.set_increment([[-60.0, 60.0]])
    im = new(shape=(1, 1, 24, 20), coordsys=wide)
    yy, xx = np.mgrid[0:24, 0:20]
    ramp = (3.0 * yy + 0.5 * xx + 0.01 * (yy * xx)).astype(np.float32)
    im.putdata(ramp.reshape(1, 1, 24, 20))
    c = im.coordinates()
    edit(c)
    r = im.regrid([2, 3], c)
    got = r.getdata()[0, 0]
    # Where each output pixel's sky lies in the source, one pixel at a time
    # through the public conversions.
    pos = np.array([[im.topixel(r.toworld((0, 0, y, x)))[2:] for x in range(20)] for y in range(24)])
    want = bilinear(ramp.astype(np.float64), pos[..., 0], pos[..., 1])
    np.testing.assert_allclose(got, want, rtol=0, atol=2e-3)
    assert np.count_nonzero(want) > 40


def test_regrid_nearest_on_other_axes_and_new_shape(new):
    im = new(shape=(3, 4, 5))
    data = np.arange(60.0).reshape(3, 4, 5)
    im.putdata(data)
    r = im.regrid([1, 2, 2], im.coordinates(), outshape=[3, 2, 2])
    np.testing.assert_allclose(r.getdata(), data[:, :2, :2], atol=1e-5)
    assert r.shape() == (3, 2, 2)
    assert im.regrid([], im.coordinates(), [3, 0, 5]).getdata().shape == (3, 0, 5)


# ---------------------------------------------------------------------------
# The module

def test_write_side_registration():
    assert images.__all__ == ["image", "coordinates"]
    methods = ["getdata", "coordinates", "toworld", "topixel", "imageinfo", "miscinfo", "unit", "shape",
               "name", "putdata", "saveas", "tofits", "regrid"]
    assert [m for m in images.image.__dict__ if not m.startswith("_")] == methods
    sigs = {m: images.image.__dict__[m].__text_signature__ for m in ("putdata", "saveas", "regrid")}
    assert sigs == {"putdata": "($self, data)", "saveas": "($self, filename)",
                    "regrid": "($self, axes, coordsys, outshape=None)"}
    assert images.coordinates.set_increment.__text_signature__ == "($self, value)"


@pytest.mark.parametrize("call,message", [
    (lambda im, tmp: im.regrid([], im.coordinates()), "only numeric rasters regrid"),
    (lambda im, tmp: im.tofits(str(tmp / "i.fits")), "only numeric rasters export to FITS"),
])
def test_integer_rasters_neither_regrid_nor_export(new, tmp_path, call, message):
    coords = new("c.im", shape=(2, 3)).coordinates().dict()
    p = tmp_path / "i.im"
    t = tables.table(str(p), tables.maketabdesc([tables.makearrcoldesc("map", 0, shape=[2, 3], valuetype="int")]),
                     nrow=1)
    t.putcol("map", np.arange(6, dtype=np.int32).reshape(1, 2, 3))
    t.putkeyword("coords", coords)
    t.close()
    (p / "table.info").write_bytes(b"Type = Image\nSubType = \n\n")
    with pytest.raises(RuntimeError) as info:
        call(images.image(str(p)), tmp_path)
    assert str(info.value) == "%s: %s" % (p, message)
    assert not (tmp_path / "i.fits").exists()


# ---------------------------------------------------------------------------
# tofits keeps every value: Double rasters as BITPIX -64, Float as -32

DOUBLES = np.array([[1e300, 0.1, 1e39, 1.0], [np.nan, -np.inf, 5e-324, -0.0],
                    [2.0 ** 60 + 1, -1.7976931348623157e308, 1 / 3, 16777217.0]])


def double_fits(tmp_path, bitpix):
    """A FITS image whose pixels read as Double: float64 data, or scaled integers."""
    path = str(tmp_path / f"src{bitpix}.fits")
    if bitpix == -64:
        fits.PrimaryHDU(DOUBLES).writeto(path)
        return path, DOUBLES
    ints = np.arange(12, dtype=np.int16).reshape(3, 4) * 1000 - 6000
    hdu = fits.PrimaryHDU(ints)
    hdu.header["BSCALE"], hdu.header["BZERO"] = 0.1, 3.0
    hdu.writeto(path)
    return path, ints * 0.1 + 3.0


@pytest.mark.parametrize("source", ["table", "fits-64", "fits-16"])
def test_tofits_of_a_double_raster_reads_back_bit_exact(tmp_path, source):
    if source == "table":
        im = double_image(tmp_path)
        im.putdata(DOUBLES)
        want = DOUBLES
    else:
        path, want = double_fits(tmp_path, int(source.split("-")[1]) * (-1 if "64" in source else 1))
        im = images.image(path)
    assert im.getdata().dtype == np.float64
    out = str(tmp_path / "out.fits")
    im.tofits(out)
    assert header_cards(out)[1] == "BITPIX  = %20s" % "-64" + " " * 50
    with fits.open(out) as hdul:
        got = hdul[0].data
        assert got.dtype.kind == "f" and got.dtype.itemsize == 8
        assert got.astype("<f8").tobytes() == np.asarray(want, dtype="<f8").tobytes()
    back = images.image(out).getdata()
    assert back.dtype == np.float64 and back.tobytes() == np.asarray(want, dtype=np.float64).tobytes()


@pytest.mark.parametrize("shape", [(3, 700, 1000), (2, 2100000)])
def test_tofits_and_saveas_of_rasters_larger_than_a_piece(tmp_path, shape):
    # More pixels than one piece of the copy: every piece lands in its place,
    # from an image table and from a FITS file alike.
    data = np.random.default_rng(7).standard_normal(shape).astype(np.float32)
    im = images.image(str(tmp_path / "a.im"), shape=list(shape))
    im.putdata(data)
    first, second = str(tmp_path / "a.fits"), str(tmp_path / "b.fits")
    im.tofits(first)
    with fits.open(first) as hdul:
        assert hdul[0].header["BITPIX"] == -32
        assert np.array_equal(hdul[0].data, data)
    images.image(first).tofits(second)
    with fits.open(second) as hdul:
        assert np.array_equal(hdul[0].data, data)
    images.image(first).saveas(str(tmp_path / "c.im"))
    im.saveas(str(tmp_path / "d.im"))
    for name in ("c.im", "d.im"):
        assert np.array_equal(images.image(str(tmp_path / name)).getdata(), data)


def test_saveas_of_a_large_double_raster_refuses_a_pixel_float_cannot_hold(tmp_path):
    shape = (3, 700, 1000)
    im = double_image(tmp_path, shape=shape)
    data = np.random.default_rng(8).standard_normal(shape)
    data[2, 699, 998] = 1e39  # in the last piece
    im.putdata(data)
    with pytest.raises(RuntimeError) as info:
        im.saveas(str(tmp_path / "t.im"))
    assert str(info.value).startswith(f"saveas {tmp_path / 't.im'}: pixel [2, 699, 998]: cannot store 1e+39 in a "
                                      "Float image")
    assert sorted(os.listdir(tmp_path)) == ["d.im", "f.im"]
    data[2, 699, 998] = 0.5
    im.putdata(data)
    im.saveas(str(tmp_path / "t.im"))
    assert np.array_equal(images.image(str(tmp_path / "t.im")).getdata(), data.astype(np.float32))


# ---------------------------------------------------------------------------
# The spectral frame: FITS SPECSYS into the spectral coordinate's system and
# back out through tofits, directly and through an image table.

SPECSYS = {"TOPOCENT": "TOPO", "GEOCENTR": "GEO", "BARYCENT": "BARY", "LSRK": "LSRK", "LSRD": "LSRD",
           "GALACTOC": "GALACTO", "LOCALGRP": "LGROUP", "CMBDIPOL": "CMB", "SOURCE": "REST"}


def spectral_fits(path, specsys):
    hdu = fits.PrimaryHDU(np.zeros((3, 4, 5), dtype=np.float32))
    for key, value in {"CTYPE1": "RA---SIN", "CTYPE2": "DEC--SIN", "CTYPE3": "FREQ", "CRVAL3": 1.4e9,
                       "CDELT3": 1e6, "CRPIX3": 1.0, "CUNIT3": "Hz"}.items():
        hdu.header[key] = value
    if specsys is not None:
        hdu.header["SPECSYS"] = specsys
    hdu.writeto(path)


def spectral_system(im):
    record = im.coordinates().dict()
    return next(value["system"] for key, value in record.items() if key.startswith("spectral"))


@pytest.mark.parametrize("specsys", [*SPECSYS, None])
def test_specsys_round_trips(tmp_path, specsys):
    src = str(tmp_path / "src.fits")
    spectral_fits(src, specsys)
    im = images.image(src)
    # Without SPECSYS the completion default stays.
    assert spectral_system(im) == SPECSYS.get(specsys, "LSRK")
    direct, via_table = str(tmp_path / "direct.fits"), str(tmp_path / "via.fits")
    im.tofits(direct)
    im.saveas(str(tmp_path / "t.im"))
    table = images.image(str(tmp_path / "t.im"))
    assert spectral_system(table) == SPECSYS.get(specsys, "LSRK")
    table.tofits(via_table)
    with fits.open(direct) as hdul:
        assert hdul[0].header.get("SPECSYS") == specsys
    with fits.open(via_table) as hdul:
        # The table holds the default frame as its own, and says so.
        assert hdul[0].header.get("SPECSYS") == (specsys or "LSRK")


# ---------------------------------------------------------------------------
# regrid keeps the values: one grid maps onto itself exactly, a Double
# raster stays Double

def bright_pixels(shape, dtype, seed):
    """Noise with a pixel of 1e10 beside ordinary ones, a NaN and a -0.0."""
    rng = np.random.default_rng(seed)
    data = rng.standard_normal(shape).astype(dtype)
    flat = data.reshape(-1)
    flat[rng.integers(flat.size)] = 1e10
    flat[rng.integers(flat.size)] = np.nan
    flat[rng.integers(flat.size)] = -0.0
    return data


@pytest.mark.parametrize("source", ["float table", "double table", "fits"])
@pytest.mark.parametrize("axes", [[2, 3], [3], [], [0, 1, 2, 3], [1, 2]])
def test_regrid_onto_its_own_grid_returns_the_pixels_unchanged(tmp_path, source, axes):
    shape = (2, 1, 12, 10)
    if source == "float table":
        im = images.image(str(tmp_path / "a.im"), shape=list(shape))
        im.putdata(bright_pixels(shape, np.float32, len(axes)))
    elif source == "double table":
        im = double_image(tmp_path, shape)
        im.putdata(bright_pixels(shape, np.float64, len(axes)))
    else:
        path = str(tmp_path / "a.fits")
        fits.PrimaryHDU(bright_pixels(shape, np.float64, len(axes))).writeto(path)
        im = images.image(path)
    want = im.getdata()
    got = im.regrid(axes, im.coordinates()).getdata()
    assert got.dtype == want.dtype and got.shape == want.shape
    assert got.tobytes() == want.tobytes()  # bit for bit: no share of the 1e10 pixel leaks


@pytest.mark.parametrize("shift", [(0.5, 0.25), (-2.0, 1.75), (0.0, 0.0)])
def test_regrid_of_a_double_raster_keeps_values_past_float(tmp_path, shift):
    from scipy import ndimage
    ny, nx = 12, 10
    im = double_image(tmp_path, (1, 1, ny, nx))
    data = np.random.default_rng(9).standard_normal((ny, nx)) * 1e38
    data[4, 5], data[7, 2] = 1e39, -3e300
    im.putdata(data.reshape(1, 1, ny, nx))
    c = im.coordinates()
    ref = c.get_referencepixel()[2]
    c.set_referencepixel([[ref[0] + shift[1], ref[1] + shift[0]]])  # direction: (x, y)
    got = im.regrid([2, 3], c).getdata()
    assert got.dtype == np.float64 and np.isfinite(got).all()
    # Output pixel p reads the source at p - shift: scipy's linear
    # interpolation, edges extended half a pixel, zero beyond.
    yy, xx = np.mgrid[0:ny, 0:nx]
    y, x = yy - shift[0], xx - shift[1]
    inside = (y >= -0.5) & (y <= ny - 0.5) & (x >= -0.5) & (x <= nx - 0.5)
    want = np.where(inside, ndimage.map_coordinates(data, [y, x], order=1, mode="nearest"), 0.0)
    np.testing.assert_allclose(got[0, 0], want, rtol=1e-9, atol=0)
    # Saved as an image table (a Float raster) the values past Float's range
    # are refused, not stored as inf; FITS keeps them as doubles.
    r = im.regrid([2, 3], c)
    refused = r"^saveas .*r\.im: pixel \[0, 0, \d+, \d+\]: cannot store \S+ in a Float image: outside the range"
    with pytest.raises(RuntimeError, match=refused):
        r.saveas(str(tmp_path / "r.im"))
    assert not (tmp_path / "r.im").exists()
    r.tofits(str(tmp_path / "r.fits"))
    with fits.open(str(tmp_path / "r.fits")) as hdul:
        assert hdul[0].data.astype("<f8").tobytes() == got.astype("<f8").tobytes()
