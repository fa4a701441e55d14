"""Stokes axis names: each plane named from its own code (the world value
toworld gives it, rounded), by the FITS convention, for FITS files read, the
default system, the completed coords record, image tables written by saveas,
and tofits, which never writes codes that contradict the stored names.
astropy.wcs is the reference for the codes."""
import math
import os

import numpy as np
import pytest

pytest.importorskip("astropy")
from astropy import wcs  # noqa: E402
from astropy.io import fits  # noqa: E402

from quorvel import images, tables  # noqa: E402

# Greisen & Calabretta, Paper I, table 7.
FITS_STOKES = {1: "I", 2: "Q", 3: "U", 4: "V", -1: "RR", -2: "LL", -3: "RL", -4: "LR",
               -5: "XX", -6: "YY", -7: "XY", -8: "YX"}


def name_of(code):
    return FITS_STOKES.get(code, "S%d" % code)


def nearest(value):
    """Rounded to the nearest integer, halves away from zero."""
    return int(math.copysign(math.floor(abs(value) + 0.5), value))


def stokes_cube(path, planes, stokes_cards):
    """A RA/DEC/FREQ/STOKES cube of `planes` Stokes planes, written by
    astropy, plane p filled with p."""
    data = np.broadcast_to(np.arange(planes, dtype=np.float32)[:, None, None, None], (planes, 1, 3, 4)).copy()
    hdu = fits.PrimaryHDU(data)
    cards = {"CTYPE1": "RA---SIN", "CTYPE2": "DEC--SIN", "CTYPE3": "FREQ", "CTYPE4": "STOKES",
             "CRVAL1": 10.0, "CRVAL2": -40.0, "CRVAL3": 1.4e9, "CRPIX1": 2.0, "CRPIX2": 2.0,
             "CRPIX3": 1.0, "CDELT1": -0.01, "CDELT2": 0.01, "CDELT3": 1e6}
    cards.update(stokes_cards)
    for key, value in cards.items():
        hdu.header[key] = value
    hdu.writeto(path)
    return str(path)


def astropy_codes(path):
    """The code of each Stokes plane by astropy.wcs: the world value of FITS
    axis 4 at each plane, rounded."""
    header = fits.getheader(path)
    reference = wcs.WCS(header)
    planes = header["NAXIS4"]
    world = reference.pixel_to_world_values(np.zeros(planes), np.zeros(planes), np.zeros(planes),
                                            np.arange(planes, dtype=float))
    return [nearest(v) for v in world[3]]


def header_codes(path):
    """The codes CRVAL4 + CDELT4 x (pixel - CRPIX4) give, from the cards
    alone (CRPIX4 0 and CDELT4 1 when absent)."""
    h = fits.getheader(path)
    return [nearest(h["CRVAL4"] + h.get("CDELT4", 1.0) * (p + 1 - h.get("CRPIX4", 0.0)))
            for p in range(h["NAXIS4"])]


def stokes_names(img):
    coords = img.coordinates().dict()
    [key] = [k for k in coords if k.startswith("stokes")]
    return coords[key]["stokes"]


def quorvel_codes(img):
    """The world value toworld gives each Stokes plane (NumPy axis 0)."""
    return [img.toworld((float(p), 0.0, 0.0, 0.0))[0] for p in range(img.shape()[0])]


# The cubes of the issue, and one whose world values fall between codes.
CUBES = [
    ({"CRVAL4": -5.0, "CDELT4": -1.0, "CRPIX4": 1.0}, 2, [-5, -6], ["XX", "YY"]),
    ({"CRVAL4": -1.0, "CDELT4": -1.0, "CRPIX4": 1.0}, 4, [-1, -2, -3, -4], ["RR", "LL", "RL", "LR"]),
    ({"CRVAL4": 1.0, "CDELT4": 1.0, "CRPIX4": 2.0}, 4, [0, 1, 2, 3], ["S0", "I", "Q", "U"]),
    ({"CRVAL4": 1.0, "CDELT4": 1.0}, 4, [2, 3, 4, 5], ["Q", "U", "V", "S5"]),
    ({"CRVAL4": -5.0, "CDELT4": -1.0, "CRPIX4": 1.3}, 2, [-5, -6], ["XX", "YY"]),
]
CUBE_IDS = ["linear feeds", "circular feeds", "crpix 2", "no crpix", "between codes"]


@pytest.mark.parametrize("cards,planes,codes,names", CUBES, ids=CUBE_IDS)
def test_fits_stokes_names_follow_each_planes_code(tmp_path, cards, planes, codes, names):
    path = stokes_cube(tmp_path / "cube.fits", planes, cards)
    assert astropy_codes(path) == codes
    img = images.image(path)
    world = quorvel_codes(img)
    reference = wcs.WCS(fits.getheader(path)).pixel_to_world_values(
        np.zeros(planes), np.zeros(planes), np.zeros(planes), np.arange(planes, dtype=float))[3]
    assert world == pytest.approx(list(reference), rel=1e-12, abs=1e-12)
    assert stokes_names(img) == names == [name_of(c) for c in codes]


@pytest.mark.parametrize("cards,planes,codes,names", CUBES, ids=CUBE_IDS)
def test_saveas_and_tofits_keep_names_and_codes(tmp_path, cards, planes, codes, names):
    src = stokes_cube(tmp_path / "cube.fits", planes, cards)
    table = str(tmp_path / "cube.im")
    images.image(src).saveas(table)
    stored = tables.table(table, readonly=True).getkeyword("coords")
    [key] = [k for k in stored if k.startswith("stokes")]
    assert stored[key]["stokes"] == names
    im = images.image(table)
    assert stokes_names(im) == names
    assert [nearest(v) for v in quorvel_codes(im)] == codes
    np.testing.assert_array_equal(im.getdata()[:, 0, 0, 0], np.arange(planes))
    out = str(tmp_path / "back.fits")
    im.tofits(out)
    assert astropy_codes(out) == header_codes(out) == codes
    assert stokes_names(images.image(out)) == names


def test_random_stokes_axes_agree_with_astropy(tmp_path):
    rng = np.random.default_rng(50)
    for case in range(30):
        planes = int(rng.integers(1, 6))
        cards = {"CRVAL4": float(rng.integers(-9, 7)), "CDELT4": float(rng.choice([-2.0, -1.0, 1.0, 2.0])),
                 "CRPIX4": float(np.round(rng.uniform(-2, 4), 2))}
        path = stokes_cube(tmp_path / ("c%d.fits" % case), planes, cards)
        codes = astropy_codes(path)
        img = images.image(path)
        assert [nearest(v) for v in quorvel_codes(img)] == codes, cards
        assert stokes_names(img) == [name_of(c) for c in codes], cards
        out = str(tmp_path / ("o%d.fits" % case))
        img.tofits(out)
        assert astropy_codes(out) == codes, cards


@pytest.mark.parametrize("planes,names", [
    (1, ["I"]), (4, ["I", "Q", "U", "V"]), (6, ["I", "Q", "U", "V", "S5", "S6"]), (0, ["I"])])
def test_default_system_names_every_plane(tmp_path, planes, names):
    im = images.image(str(tmp_path / "a.im"), shape=[1, planes, 4, 4])
    assert stokes_names(im) == names
    if planes:
        assert [name_of(nearest(v)) for v in
                [im.toworld((0.0, float(p), 0.0, 0.0))[1] for p in range(planes)]] == names


# ---------------------------------------------------------------------------
# Image tables whose names are stored: read as they are, written to FITS
# with the codes of the names, or refused.

def table_with_names(path, planes, names, crval=1.0, crpix=0.0, cdelt=1.0):
    """An image table of `planes` Stokes planes (NumPy axis 1) whose coords
    record names them `names` over the codes crval, crpix, cdelt give."""
    im = images.image(path, shape=[1, planes, 4, 4])
    coords = im.coordinates().dict()
    coords["stokes1"].update({"stokes": names, "crval": np.array([crval]), "crpix": np.array([crpix]),
                              "cdelt": np.array([cdelt])})
    t = tables.table(path, readonly=False)
    t.putkeyword("coords", coords)
    t.close()
    return images.image(path)


def fits_plane_codes(path):
    """The Stokes codes astropy gives the planes of the NumPy axis 1 of a
    4-axis file written by tofits (FITS axis 3)."""
    header = fits.getheader(path)
    planes = header["NAXIS3"]
    world = wcs.WCS(header).pixel_to_world_values(np.zeros(planes), np.zeros(planes),
                                                  np.arange(planes, dtype=float), np.zeros(planes))
    return [nearest(v) for v in world[2]]


@pytest.mark.parametrize("planes,names,crval,crpix,cdelt,codes", [
    (2, ["I", "V"], 1.0, 0.0, 1.0, [1, 4]),        # codes 1, 2 under the names I, V
    (2, ["XX", "YY"], 1.0, 0.0, 1.0, [-5, -6]),
    (1, ["V"], 1.0, 0.0, 1.0, [4]),
    (3, ["U", "Q", "I"], 1.0, 0.0, 1.0, [3, 2, 1]),
    (2, ["S7", "S-5"], 1.0, 0.0, 1.0, [7, -5]),   # "S" and a number stand for that number
    (4, ["I"], 1.0, 0.0, 1.0, [1, 2, 3, 4]),      # fewer names, agreeing: the codes as stored
    (2, ["RR", "LL"], -1.0, 0.0, -1.0, [-1, -2]),  # agreeing: as stored
])
def test_tofits_writes_the_codes_of_stored_names(tmp_path, planes, names, crval, crpix, cdelt, codes):
    im = table_with_names(str(tmp_path / "a.im"), planes, names, crval, crpix, cdelt)
    assert stokes_names(im) == names  # read as stored
    out = str(tmp_path / "a.fits")
    im.tofits(out)
    assert fits_plane_codes(out) == codes
    assert stokes_names(images.image(out)) == [name_of(c) for c in codes]


@pytest.mark.parametrize("planes,names,reason", [
    (3, ["I", "Q", "V"], "its names I, Q, V (codes 1, 2, 4) are not one step of codes, the only form FITS holds"),
    (2, ["I", "I"], "its names I, I (codes 1, 1) are not one step of codes, the only form FITS holds"),
    (2, ["I", "Foo"], "its name 'Foo' is no Stokes code"),
    (1, ["PP"], "its name 'PP' is no Stokes code"),
    (2, ["XX"], "its names XX name 1 of its 2 planes and contradict their codes 1"),
])
def test_tofits_refuses_names_fits_cannot_hold(tmp_path, planes, names, reason):
    path = str(tmp_path / "a.im")
    im = table_with_names(path, planes, names)
    out = str(tmp_path / "a.fits")
    with pytest.raises(RuntimeError) as info:
        im.tofits(out)
    assert str(info.value) == "%s: the Stokes axis cannot be written to FITS: %s" % (path, reason)
    assert not os.path.exists(out)
