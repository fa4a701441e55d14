"""The setters of quorvel.images.coordinates: one item per coordinate, last
coordinate first, each item exactly the values of its coordinate; every
other list is refused, naming the setter and the lengths, and leaves the
system as it was.  Checked against a model of the system and, through
image.toworld / image.topixel, against astropy.wcs."""
import math
import random
import warnings

import numpy as np
import pytest
from astropy.wcs import WCS

from quorvel import images, tables

SETTERS = {"set_referencepixel": "get_referencepixel",
           "set_referencevalue": "get_referencevalue",
           "set_increment": "get_increment"}
ARCMIN = math.pi / 180 / 60


@pytest.fixture
def new(tmp_path):
    def make(shape, name="a.im", **kwargs):
        return images.image(str(tmp_path / name), shape=list(shape), **kwargs)
    return make


def state(c):
    """What the getters give, as lists of floats, plus the coords record."""
    got = {g: [np.atleast_1d(v).astype(float).tolist() for v in getattr(c, g)()] for g in SETTERS.values()}
    return got, c.dict()


def same_state(a, b):
    (ga, da), (gb, db) = a, b
    np.testing.assert_equal(ga, gb)
    assert da.keys() == db.keys()
    for key in da:
        np.testing.assert_equal(da[key], db[key])


# ---------------------------------------------------------------------------
# The cases and a table of refusals

@pytest.mark.parametrize("setter,value,message", [
    # A spectral value and a Stokes value, the direction forgotten: the 1.0
    # would have been the direction's item.
    ("set_referencevalue", [9e9, 1.0],
     "set_referencevalue: item 1 is for coordinate direction0, which takes 2 values, not 1 (the items are "
     "for spectral2, stokes1, direction0, in that order; a shorter list sets the last of them)"),
    ("set_referencevalue", [1, 2, 3, 4, 5],
     "set_referencevalue: 5 items for 3 coordinates (spectral2, stokes1, direction0); give at most one item "
     "per coordinate, in that order"),
    ("set_referencevalue", [8e9, [2.0], [5.0]],
     "set_referencevalue: item 2 is for coordinate direction0, which takes 2 values, not 1 (the items are "
     "for spectral2, stokes1, direction0, in that order; a shorter list sets the last of them)"),
    ("set_increment", [[1.0, 2.0, 3.0]],
     "set_increment: item 0 is for coordinate direction0, which takes 2 values, not 3 (the items are "
     "for spectral2, stokes1, direction0, in that order; a shorter list sets the last of them)"),
    ("set_referencepixel", [[1.0, 2.0], 0.0, [3.0, 4.0]],
     "set_referencepixel: item 0 is for coordinate spectral2, which takes 1 value, not 2 (the items are "
     "for spectral2, stokes1, direction0, in that order; a shorter list sets the last of them)"),
    ("set_referencepixel", [1.0, [], [3.0, 4.0]],
     "set_referencepixel: item 1 is for coordinate stokes1, which takes 1 value, not 0 (the items are "
     "for spectral2, stokes1, direction0, in that order; a shorter list sets the last of them)"),
    ("set_increment", [7.0, 8.0, np.float32(9.0), (1.0, 2.0)],
     "set_increment: 4 items for 3 coordinates (spectral2, stokes1, direction0); give at most one item "
     "per coordinate, in that order"),
])
def test_wrong_lengths_are_refused_and_change_nothing(new, setter, value, message):
    c = new((2, 1, 8, 8)).coordinates()
    before = state(c)
    with pytest.raises(ValueError) as info:
        getattr(c, setter)(value)
    assert str(info.value) == message
    same_state(state(c), before)


@pytest.mark.parametrize("item,message", [
    (1 + 2j, "set_referencevalue: item 0 holds the complex number (1+2j); coordinate values are real"),
    (np.complex64(3), "set_referencevalue: item 0 holds the complex number np.complex64(3+0j); "
                      "coordinate values are real"),
    (np.array([1.0, 2.0]) + 0j, "set_referencevalue: item 0 holds the complex number np.complex128(1+0j); "
                                "coordinate values are real"),
    (np.ma.masked, "set_referencevalue: item 0 holds a masked value; fill it first (np.ma.filled)"),
    (np.ma.array([1.0, 2.0], mask=[0, 1]), "set_referencevalue: item 0 holds a masked value; "
                                           "fill it first (np.ma.filled)"),
    ([1.0, np.ma.masked], "set_referencevalue: item 0 holds a masked value; fill it first (np.ma.filled)"),
    ([[1.0, 2.0]], "set_referencevalue: item 0 holds the sequence [1.0, 2.0]; an item is one number or a "
                   "flat sequence of numbers"),
    (np.array([[1.0], [2.0]]), "set_referencevalue: item 0 holds the sequence array([1.]); an item is one "
                               "number or a flat sequence of numbers"),
    (b"ab", "set_referencevalue: item 0 is a bytes object, not a number or a sequence of numbers"),
    ("ab", "set_referencevalue: item 0 is the text 'ab'; an item is one number or a flat sequence of numbers"),
    (None, "set_referencevalue: item 0 is of type NoneType, not a number or a sequence of numbers"),
    ({"a": 1.0}, "set_referencevalue: item 0 is of type dict, not a number or a sequence of numbers"),
])
def test_items_of_the_wrong_form_are_refused(new, item, message):
    c = new((2, 1, 8, 8)).coordinates()
    before = state(c)
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # a complex number is refused, not cut to its real part
        with pytest.raises(TypeError) as info:
            c.set_referencevalue([item])
    assert str(info.value) == message
    same_state(state(c), before)


@pytest.mark.parametrize("value,want", [
    # Every accepted form of one item: numbers of any kind, sequences of one.
    ([5.0, [2.0], [0.5, 0.25]], [[5.0], [2.0], [0.5, 0.25]]),
    ([np.float32(0.1), np.array([3]), (1, 2)], [[float(np.float32(0.1))], [3.0], [1.0, 2.0]]),
    ([np.array(7.5), [True], range(2)], [[7.5], [1.0], [0.0, 1.0]]),
    ([[4e9], np.int64(-2), np.array([1.5, 2.5], dtype=np.float32)], [[4e9], [-2.0], [1.5, 2.5]]),
    # Shorter lists set the last coordinates of the getters' order.
    ([[0.5, 0.25]], [[1.415e9], [1.0], [0.5, 0.25]]),
    ([3.0, [0.5, 0.25]], [[1.415e9], [3.0], [0.5, 0.25]]),
    ([], [[1.415e9], [1.0], [0.0, 0.0]]),
])
def test_accepted_forms(new, value, want):
    c = new((2, 1, 8, 8)).coordinates()
    c.set_referencevalue(value)
    assert state(c)[0]["get_referencevalue"] == want


# ---------------------------------------------------------------------------
# Random sequences against a model

SHAPES = [(2, 1, 8, 8), (3, 6, 5), (6, 5), (5,), (2, 2, 1, 6, 5)]


def item_forms(rng, values):
    """Ways to write the item `values` that the setters take."""
    forms = [list(values), tuple(values), np.array(values), np.array(values, dtype=np.float64)]
    if len(values) == 1:
        forms += [values[0], np.float64(values[0])]
    return forms


def wrong_item(rng, values):
    """An item of another length than `values`: refused."""
    n = len(values)
    other = rng.choice([k for k in range(0, 4) if k != n])
    return [rng.uniform(-5, 5) for _ in range(other)] if other != 1 else rng.uniform(-5, 5)


def random_values(rng, getter, name, n):
    if getter == "get_referencepixel":
        return [float(rng.randint(-3, 9)) + rng.choice([0.0, 0.5]) for _ in range(n)]
    if name.startswith("direction"):
        if getter == "get_referencevalue":  # arc minutes: longitude anywhere, latitude within 70 degrees
            return [rng.uniform(-720 * 60, 720 * 60), rng.uniform(-70 * 60, 70 * 60)]
        return [rng.choice([-1, 1]) * rng.uniform(0.5, 6.0), rng.choice([-1, 1]) * rng.uniform(0.5, 6.0)]
    if name.startswith("spectral"):
        return [rng.uniform(1e8, 1e10)] if getter == "get_referencevalue" else [rng.uniform(-1e6, 1e6) or 1.0]
    return [float(rng.randint(-8, 4))] if getter == "get_referencevalue" else [rng.choice([-1.0, 1.0, 2.0])]


def names_in_getter_order(c):
    keys = [k for k in c.dict() if k.startswith(("direction", "stokes", "spectral", "linear"))
            and isinstance(c.dict()[k], dict)]
    # The record lists coordinates first to last; the getters last to first.
    return sorted(keys, key=lambda k: int(k.lstrip("directionstokespectralin")))[::-1]


def astropy_wcs(model, names, shape):
    """The system of the model as astropy sees it: FITS axis k is pixel
    axis k - 1 (the last NumPy axis first)."""
    naxes = len(shape)
    w = WCS(naxis=naxes)
    ctype, crval, crpix, cdelt, cunit = [""] * naxes, [0.0] * naxes, [0.0] * naxes, [1.0] * naxes, [""] * naxes
    for pos, name in enumerate(names):
        value = model["get_referencevalue"][pos]
        pixel = model["get_referencepixel"][pos]
        step = model["get_increment"][pos]
        if name.startswith("direction"):
            for axis, kind in ((0, "RA---SIN"), (1, "DEC--SIN")):
                ctype[axis], cunit[axis] = kind, "deg"
                crval[axis], cdelt[axis] = value[axis] / 60, step[axis] / 60
                crpix[axis] = pixel[axis] + 1
            continue
        axis = {"stokes1": 2, "spectral2": 3, "spectral0": 0, "linear3": 4}[name]
        ctype[axis] = {"stokes": "STOKES", "spectral": "FREQ", "linear": "LINEAR"}[name.rstrip("0123456789")]
        cunit[axis] = "Hz" if name.startswith("spectral") else ""
        crval[axis], crpix[axis], cdelt[axis] = value[0], pixel[0] + 1, step[0]
    w.wcs.ctype, w.wcs.crval, w.wcs.crpix, w.wcs.cdelt, w.wcs.cunit = ctype, crval, crpix, cdelt, cunit
    w.wcs.set()
    return w


def check_conversions(rng, new, c, model, names, shape, tag):
    im = new(shape, name="%s.im" % tag, coordsys=c)
    w = astropy_wcs(model, names, shape)
    direction = any(n.startswith("direction") for n in names)
    for _ in range(3):
        pixel = [rng.uniform(-2, n + 1) for n in shape]  # NumPy order
        world = np.array(im.toworld(tuple(pixel)))
        ref = np.array(w.all_pix2world([pixel[::-1]], 0)[0][::-1])  # back to NumPy order
        if direction:  # radians here, degrees there; the longitude is not wrapped here
            lon, lat = len(shape) - 1, len(shape) - 2
            ref[[lon, lat]] = np.radians(ref[[lon, lat]])
            world[lon] = ref[lon] + math.remainder(world[lon] - ref[lon], 2 * math.pi)
        np.testing.assert_allclose(world, ref, rtol=1e-9, atol=1e-9)
        back = np.array(im.topixel(tuple(im.toworld(tuple(pixel)))))
        np.testing.assert_allclose(back, pixel, rtol=0, atol=1e-6)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("shape", SHAPES)
def test_random_edits_against_a_model(new, shape, seed):
    rng = random.Random(seed * 100 + len(shape))
    c = new(shape).coordinates()
    names = names_in_getter_order(c)
    model = state(c)[0]
    n = len(names)
    refused = accepted = 0
    for step in range(40):
        setter = rng.choice(sorted(SETTERS))
        getter = SETTERS[setter]
        count = rng.choice([n] * 3 + list(range(0, n + 3)))  # mostly whole lists
        k = min(count, n)  # the items that reach a coordinate: the last k of the getters' order
        wanted = [random_values(rng, getter, names[n - k + j], len(model[getter][n - k + j])) for j in range(k)]
        items = [rng.choice(item_forms(rng, v)) for v in wanted]
        bad = count > n or (count > 0 and rng.random() < 0.25)
        if count > n:
            items = [rng.uniform(0, 1) for _ in range(count - n)] + items
        elif bad:
            j = rng.randrange(count)
            items[j] = wrong_item(rng, wanted[j])
        before = state(c)
        if bad:
            with pytest.raises(ValueError) as info:
                getattr(c, setter)(items)
            assert str(info.value).startswith(setter + ": ")
            same_state(state(c), before)
            refused += 1
        else:
            getattr(c, setter)(items)
            for j, v in enumerate(wanted):
                model[getter][n - k + j] = [float(x) for x in v]
            assert state(c)[0] == model, (step, setter, items)
            accepted += 1
        if step % 10 == 9 and n > 0:
            check_conversions(rng, new, c, model, names, shape, "s%d" % step)
    assert refused > 3 and accepted > 10


# ---------------------------------------------------------------------------
# The units the docstrings state, read back through toworld

def test_direction_values_are_kept_in_arcmin_and_toworld_gives_radians(new):
    im = new((1, 1, 8, 8))
    c = im.coordinates()
    assert c.dict()["direction0"]["units"] == ["'", "'"]
    ra, dec = 1.4597, -0.5  # radians, given in the units the system keeps
    c.set_referencevalue([[ra * 180 / math.pi * 60, dec * 180 / math.pi * 60]])
    c.set_increment([[-2.0, 2.0]])
    c.set_referencepixel([[4.0, 3.0]])  # longitude axis (the last NumPy axis), then latitude
    made = new((1, 1, 8, 8), name="b.im", coordsys=c)
    # NumPy order: latitude before longitude; radians.
    world = made.toworld((0.0, 0.0, 3.0, 4.0))
    assert world[2:] == pytest.approx((dec, ra), rel=0, abs=1e-12)
    one_pixel = made.toworld((0.0, 0.0, 4.0, 4.0))[2] - dec
    assert one_pixel == pytest.approx(2 * ARCMIN, rel=1e-6)
    # The tester's slip: the value in radians read as arc minutes.
    c.set_referencevalue([[ra, dec]])
    wrong = new((1, 1, 8, 8), name="c.im", coordsys=c).toworld((0.0, 0.0, 3.0, 4.0))
    assert math.degrees(wrong[3]) == pytest.approx(ra / 60, rel=1e-12)
    for method in ("set_referencevalue", "set_increment", "set_referencepixel", "get_referencevalue"):
        doc = getattr(images.coordinates, method).__doc__
        assert "direction" in doc and ("arc minutes" in doc or "0-based" in doc or "units" in doc), method
    assert "radians" in images.coordinates.set_referencevalue.__doc__
    assert "latitude before longitude" in images.coordinates.set_referencevalue.__doc__
    assert "1.4597 * 180 / pi * 60" in images.coordinates.set_referencevalue.__doc__


def test_spectral_and_stokes_values_are_in_their_own_units(new):
    c = new((2, 3, 8, 8)).coordinates()
    c.set_referencevalue([1.0e9, 2.0, c.get_referencevalue()[2]])
    c.set_increment([2.5e6, 1.0, c.get_increment()[2]])
    c.set_referencepixel([0.0, 0.0, c.get_referencepixel()[2]])
    im = new((2, 3, 8, 8), name="b.im", coordsys=c)
    assert im.toworld((1.0, 2.0, 0.0, 0.0))[:2] == (1.0e9 + 2.5e6, 4.0)  # Hz; Stokes codes Q, U, V
    # The planes' names follow their codes, in the edited copy and in the image made with it.
    assert c.dict()["stokes1"]["stokes"] == im.coordinates().dict()["stokes1"]["stokes"] == ["Q", "U", "V"]
    c.set_increment([2.5e6, -1.0, c.get_increment()[2]])
    assert c.dict()["stokes1"]["stokes"] == ["Q", "I", "S0"]


def test_a_coordinate_of_two_axes_takes_one_value_per_axis(new, tmp_path):
    # A linear coordinate on NumPy axes 0 and 1, as another writer's coords record may hold one.
    coords = new((3, 4, 6, 5)).coordinates().dict()
    for key in list(coords):
        if key[-1] in "12" and key.rstrip("12") in ("stokes", "spectral", "pixelmap", "worldmap",
                                                     "worldreplace", "pixelreplace"):
            del coords[key]
    coords["linear1"] = {"crval": np.array([1.0, 2.0]), "crpix": np.array([0.0, 1.0]),
                         "cdelt": np.array([0.5, 2.0]), "pc": np.eye(2), "axes": ["A", "B"], "units": ["", ""]}
    coords["pixelmap1"] = coords["worldmap1"] = np.array([2, 3], dtype=np.int32)
    t = tables.table(str(tmp_path / "a.im"), readonly=False)
    t.putkeyword("coords", coords)
    t.close()
    c = images.image(str(tmp_path / "a.im")).coordinates()
    before = state(c)
    for value, message in [([5.0, [1.0, 2.0]], "item 0 is for coordinate linear1, which takes 2 values, not 1"),
                           ([[5.0, 6.0, 7.0], [1.0, 2.0]], "takes 2 values, not 3")]:
        with pytest.raises(ValueError, match=message):
            c.set_referencevalue(value)
        same_state(state(c), before)
    c.set_referencevalue([np.array([5.0, 6.0]), c.get_referencevalue()[1]])
    c.set_increment([(0.25, -3.0), c.get_increment()[1]])
    im = new((3, 4, 6, 5), name="b.im", coordsys=c)
    crval, crpix, cdelt = np.array([5.0, 6.0]), np.array([0.0, 1.0]), np.array([0.25, -3.0])
    for pixel in [(0.0, 0.0), (2.0, 3.0), (1.5, -1.0)]:
        # Stored axis order: the first linear axis is NumPy axis 1.
        want = (np.array(pixel[::-1]) - crpix) * cdelt + crval
        assert im.toworld(pixel + (2.0, 2.0))[:2] == tuple(want[::-1])
