"""quorvel.images against astropy.wcs: FITS world coordinates read as the
standard defines them (the PC/CDELT order, CD, CROTA2, defaults, CTYPE, the
frame), only SIN converted and every other projection refused, tofits
writing back what it read, and the FITS reader's handling of BLANK and of
malformed cards it does not use."""
import glob
import math
import os
import warnings

import numpy as np
import pytest

astropy = pytest.importorskip("astropy")
from astropy import wcs  # noqa: E402
from astropy.io import fits  # noqa: E402

from quorvel import images, tables  # noqa: E402

ARCSEC = math.pi / 648000
ASTROPY_DATA = os.path.dirname(astropy.__file__)


def write_fits(path, cards, shape, data=None):
    """A primary image of `shape` (NumPy order) with the header `cards`,
    written by astropy."""
    data = np.zeros(shape, dtype=np.float32) if data is None else data
    hdu = fits.PrimaryHDU(data)
    for key, value in cards.items():
        hdu.header[key] = value
    hdu.writeto(path)
    return str(path)


def sky_distance(lon1, lat1, lon2, lat2):
    """The angle between two directions (radians), by the chord: exact for
    tiny angles, unlike the arc cosine."""
    a = np.array([math.cos(lat1) * math.cos(lon1), math.cos(lat1) * math.sin(lon1), math.sin(lat1)])
    b = np.array([math.cos(lat2) * math.cos(lon2), math.cos(lat2) * math.sin(lon2), math.sin(lat2)])
    return 2 * math.asin(np.linalg.norm(a - b) / 2)


def probe_pixels(shape):
    """Corners and centre, NumPy order."""
    corners = [[]]
    for n in shape:
        corners = [c + [v] for c in corners for v in (0.0, n - 1.0)]
    return [tuple(c) for c in corners] + [tuple((n - 1) / 2 for n in shape)]


def assert_agrees(img, reference, shape, tol_arcsec=1e-6):
    """toworld of quorvel equals astropy's pix2world at the probe pixels
    (celestial axes within `tol_arcsec`, others to 1e-12), and topixel of
    astropy's world gives the pixel back."""
    lon_axis, lat_axis = reference.wcs.lng, reference.wcs.lat  # FITS order, -1 when none
    for pixel in probe_pixels(shape):
        ref = reference.all_pix2world([pixel[::-1]], 0)[0]  # FITS order
        got = img.toworld(pixel)[::-1]                      # FITS order
        for k in range(len(ref)):
            if k in (lon_axis, lat_axis):
                continue
            assert got[k] == pytest.approx(ref[k], rel=1e-12, abs=1e-12)
        if lon_axis >= 0:
            d = sky_distance(got[lon_axis], got[lat_axis], math.radians(ref[lon_axis]), math.radians(ref[lat_axis]))
            assert d < tol_arcsec * ARCSEC, (pixel, d / ARCSEC)
        world = list(ref)
        if lon_axis >= 0:
            world[lon_axis], world[lat_axis] = math.radians(ref[lon_axis]), math.radians(ref[lat_axis])
        back = img.topixel(tuple(world[::-1]))
        assert back == pytest.approx(pixel, abs=1e-7)


SKY = {"CTYPE1": "RA---SIN", "CTYPE2": "DEC--SIN", "CRVAL1": 30.0, "CRVAL2": 45.0,
       "CRPIX1": 51.0, "CRPIX2": 41.0, "CDELT1": -0.01, "CDELT2": 0.01}
COS30, SIN30 = math.cos(math.radians(30)), math.sin(math.radians(30))


def sky(**changes):
    cards = {k: v for k, v in SKY.items() if changes.get(k, 0) is not None}
    cards.update({k: v for k, v in changes.items() if v is not None})
    return cards


AGREEING = [
    ("rotated PC, CDELT1 = -CDELT2", sky(PC1_1=COS30, PC1_2=-SIN30, PC2_1=SIN30, PC2_2=COS30), (90, 110)),
    ("CD matrix", sky(CDELT1=None, CDELT2=None, CD1_1=-0.01 * COS30, CD1_2=0.02 * SIN30,
                      CD2_1=-0.01 * SIN30, CD2_2=0.02 * COS30), (90, 110)),
    ("CD matrix of a cube", sky(CDELT1=None, CDELT2=None, CD1_1=-0.01, CD1_2=0.001, CD2_2=0.01,
                                CTYPE3="FREQ", CRVAL3=1e9, CDELT3=5.0), (3, 90, 110)),
    ("CROTA2", sky(CDELT2=0.02, CROTA2=30.0), (90, 110)),
    ("missing CRPIX", sky(CRPIX1=None, CRPIX2=None), (40, 50)),
    ("DEC on the first axis", sky(CTYPE1="DEC--SIN", CTYPE2="RA---SIN", CRVAL1=45.0, CRVAL2=30.0), (90, 110)),
    ("galactic SIN", sky(CTYPE1="GLON-SIN", CTYPE2="GLAT-SIN", CRVAL1=120.0, CRVAL2=-5.0), (90, 110)),
    ("RADESYS FK4", sky(RADESYS="FK4", EQUINOX=1950.0), (90, 110)),
    ("SIN with PV terms", sky(PV2_1=0.1, PV2_2=-0.2), (90, 110)),
    ("NCP", sky(CTYPE1="RA---NCP", CTYPE2="DEC--NCP", CRVAL2=60.0), (90, 110)),
    ("reference on the pole", sky(CRVAL2=90.0), (90, 110)),
    ("LONPOLE", sky(LONPOLE=150.0), (90, 110)),
    ("arcsec units", sky(CUNIT1="arcsec", CUNIT2="arcsec", CRVAL1=108000.0, CRVAL2=162000.0,
                         CDELT1=-36.0, CDELT2=36.0), (90, 110)),
    ("VRAD cube", sky(CTYPE3="VRAD", CUNIT3="m/s", CRVAL3=-5000.0, CDELT3=250.0, CRPIX3=3.0,
                      RESTFRQ=1.420405752e9, SPECSYS="LSRK"), (7, 20, 30)),
    ("frequency, Stokes and a scaled axis", sky(CTYPE3="FREQ", CRVAL3=1.4e9, CDELT3=1e6, CRPIX3=1.0,
                                                CTYPE4="STOKES", CRVAL4=1.0, CDELT4=1.0, CRPIX4=1.0,
                                                PC3_3=2.0), (2, 3, 20, 30)),
]


@pytest.mark.parametrize("cards,shape", [c[1:] for c in AGREEING], ids=[c[0] for c in AGREEING])
def test_headers_agree_with_astropy(tmp_path, cards, shape):
    path = write_fits(tmp_path / "h.fits", cards, shape)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        reference = wcs.WCS(fits.getheader(path))
    assert_agrees(images.image(path), reference, shape)


def test_rotated_header_of_the_issue(tmp_path):
    # CRVAL 30/45, CRPIX 51/41, CDELT -0.01/0.01, PC rotated by 30 degrees.
    path = write_fits(tmp_path / "r.fits", AGREEING[0][1], (90, 110))
    lat, lon = images.image(path).toworld((0.0, 0.0))
    assert (math.degrees(lon), math.degrees(lat)) == pytest.approx((30.326, 44.403), abs=1e-3)


@pytest.mark.parametrize("cards,system", [
    (sky(), "ICRS"),
    (sky(RADESYS="FK5"), "J2000"),
    (sky(EQUINOX=2000.0), "J2000"),
    (sky(RADESYS="FK4", EQUINOX=1950.0), "B1950"),
    (sky(EQUINOX=1950.0), "B1950"),
    (sky(CTYPE1="GLON-SIN", CTYPE2="GLAT-SIN"), "GALACTIC"),
    (sky(CTYPE1="ELON-SIN", CTYPE2="ELAT-SIN"), "ECLIPTIC"),
])
def test_frame_follows_the_header(tmp_path, cards, system):
    path = write_fits(tmp_path / "f.fits", cards, (4, 4))
    assert images.image(path).coordinates().dict()["direction0"]["system"] == system


def unsupported(text):
    return "unsupported world coordinate system: " + text


REFUSED = [
    ("GLON-CAR", sky(CTYPE1="GLON-CAR", CTYPE2="GLAT-CAR"),
     'unsupported direction projection "CAR" (SIN is implemented)'),
    ("RA---TAN", sky(CTYPE1="RA---TAN", CTYPE2="DEC--TAN"),
     'unsupported direction projection "TAN" (SIN is implemented)'),
    ("no projection code", sky(CTYPE1="RA", CTYPE2="DEC"), 'unsupported direction projection "" (SIN is implemented)'),
    ("FK5 at another equinox", sky(RADESYS="FK5", EQUINOX=1975.0),
     unsupported("RADESYS 'FK5' with EQUINOX 1975")),
    ("FK4-NO-E", sky(RADESYS="FK4-NO-E"), unsupported("RADESYS 'FK4-NO-E' with EQUINOX 1950")),
    ("lone RA", {"CTYPE1": "RA---SIN", "CTYPE2": "FREQ"},
     unsupported("celestial axes that do not form one pair (CTYPE1 'RA---SIN')")),
    ("two frames", sky(CTYPE2="GLAT-SIN"),
     unsupported("celestial axes that do not form one pair (CTYPE1 'RA---SIN', CTYPE2 'GLAT-SIN')")),
    ("SIN with a PV card of the longitude axis", sky(PV1_1=5.0), unsupported("PV1_1 of a SIN projection")),
    ("NCP on the equator", sky(CTYPE1="RA---NCP", CTYPE2="DEC--NCP", CRVAL2=0.0),
     unsupported("NCP projection with its reference point on the equator")),
    ("non-linear spectral axis", sky(CTYPE3="VOPT-F2W", CRVAL3=1000.0),
     unsupported("CTYPE3 'VOPT-F2W' is not linear in the pixel")),
    ("axes coupled across coordinates", sky(CTYPE3="FREQ", PC1_3=0.5),
     unsupported("PC matrix element (1, 3) couples two coordinates")),
]


@pytest.mark.parametrize("cards,message", [c[1:] for c in REFUSED], ids=[c[0] for c in REFUSED])
def test_headers_refused(tmp_path, cards, message):
    shape = (3, 4, 5) if any(k.endswith("3") for k in cards) else (4, 5)
    path = write_fits(tmp_path / "u.fits", cards, shape)
    img = images.image(path)  # opens and reads
    assert img.shape() == shape and (img.getdata() == 0).all()
    zero = (0.0,) * len(shape)
    for call in (lambda: img.toworld(zero), lambda: img.topixel(zero),
                 lambda: img.regrid([0], img.coordinates()),
                 lambda: img.saveas(str(tmp_path / "u.im"))):
        with pytest.raises(RuntimeError) as info:
            call()
        assert str(info.value) == message
    assert not os.path.exists(tmp_path / "u.im")


# ---------------------------------------------------------------------------
# Real headers: the 1904-66 maps of 27 projections (astropy's test data)

MAPS = sorted(glob.glob(os.path.join(ASTROPY_DATA, "wcs", "tests", "data", "maps", "1904-66_*.hdr")))


def fits_from_hdr(hdr_path, out_path):
    """A FITS file from a header-only card file (no END card in it), with
    zero pixels."""
    raw = open(hdr_path, "rb").read()
    cards = [raw[i:i + 80] for i in range(0, len(raw), 80)]
    cards = [c for c in cards if c[:8] != b"END     "] + [b"END".ljust(80)]
    head = b"".join(cards)
    head += b" " * (-len(head) % 2880)
    header = fits.Header.fromstring(head.decode("ascii"))
    n = header["NAXIS1"] * header["NAXIS2"] * 4
    open(out_path, "wb").write(head + b"\0" * (n + (-n % 2880)))
    return str(out_path), header


@pytest.mark.skipif(not MAPS, reason="astropy's projection test maps are not installed")
@pytest.mark.parametrize("hdr", MAPS, ids=[os.path.basename(m)[8:11] for m in MAPS])
def test_projection_maps_agree_or_are_refused(tmp_path, hdr):
    path, header = fits_from_hdr(hdr, tmp_path / "m.fits")
    img = images.image(path)
    projection = os.path.basename(hdr)[8:11]
    shape = (header["NAXIS2"], header["NAXIS1"])
    assert img.unit() == header["BUNIT"]
    if projection in ("SIN", "NCP"):  # the NCP map is written as SIN with its PV terms
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            assert_agrees(img, wcs.WCS(header), shape)
        return
    with pytest.raises(RuntimeError) as info:
        img.toworld((0.0, 0.0))
    assert str(info.value) == 'unsupported direction projection "%s" (SIN is implemented)' % projection


@pytest.mark.skipif(not MAPS, reason="astropy's projection test maps are not installed")
@pytest.mark.parametrize("projection", ["BON", "COD", "COE", "COO", "COP", "ZPN", "AZP", "SIN"])
def test_tofits_writes_back_the_projection_cards(tmp_path, projection):
    hdr = os.path.join(ASTROPY_DATA, "wcs", "tests", "data", "maps", "1904-66_%s.hdr" % projection)
    if not os.path.exists(hdr):
        pytest.skip("no %s map" % projection)
    path, header = fits_from_hdr(hdr, tmp_path / "m.fits")
    out = str(tmp_path / "w.fits")
    images.image(path).tofits(out)
    written = fits.getheader(out)
    assert (written["CTYPE1"], written["CTYPE2"]) == (header["CTYPE1"], header["CTYPE2"])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        original, copy = wcs.WCS(header), wcs.WCS(written)
    pixels = np.array([p[::-1] for p in probe_pixels((header["NAXIS2"], header["NAXIS1"]))])
    a, b = original.all_pix2world(pixels, 0), copy.all_pix2world(pixels, 0)
    for (ra1, dec1), (ra2, dec2) in zip(a, b):
        if np.isfinite(ra1):
            # Cards carry ten significant digits.
            assert sky_distance(*map(math.radians, (ra1, dec1, ra2, dec2))) < 1e-3 * ARCSEC


# ---------------------------------------------------------------------------
# tofits of image tables, read back by astropy

def image_table(tmp_path, name, direction, shape=(40, 50)):
    path = str(tmp_path / name)
    images.image(path, shape=list(shape))
    t = tables.table(path, readonly=False)
    coords = t.getkeyword("coords")
    coords["direction0"].update(direction)
    t.putkeyword("coords", coords)
    t.close()
    return images.image(path)


TABLE_DIRECTIONS = [
    ("rotated", {"crval": np.array([1.0, 0.5]), "cdelt": np.array([-0.001, 0.001]), "units": ["rad", "rad"],
                 "pc": np.array([[0.8, -0.6], [0.6, 0.8]]), "system": "J2000"}, "FK5"),
    ("galactic", {"crval": np.array([2.0, -0.3]), "cdelt": np.array([-0.002, 0.001]), "units": ["rad", "rad"],
                  "pc": np.array([[0.8, -0.6], [0.6, 0.8]]), "system": "GALACTIC"}, None),
    ("slant SIN", {"crval": np.array([0.5, 0.9]), "cdelt": np.array([-0.001, 0.001]), "units": ["rad", "rad"],
                   "projection_parameters": np.array([0.05, -0.1]), "system": "ICRS"}, "ICRS"),
]


@pytest.mark.parametrize("direction,radesys", [c[1:] for c in TABLE_DIRECTIONS], ids=[c[0] for c in TABLE_DIRECTIONS])
def test_tofits_of_image_tables_reads_back_in_astropy(tmp_path, direction, radesys):
    img = image_table(tmp_path, "t.im", direction)
    out = str(tmp_path / "t.fits")
    img.tofits(out)
    header = fits.getheader(out)
    assert header.get("RADESYS") == radesys
    if direction["system"] == "GALACTIC":
        assert (header["CTYPE1"], header["CTYPE2"]) == ("GLON-SIN", "GLAT-SIN")
    reference = wcs.WCS(header)
    for pixel in probe_pixels((40, 50)):
        ra, dec = reference.all_pix2world([pixel[::-1]], 0)[0]
        lat, lon = img.toworld(pixel)
        # Ten significant digits in the cards.
        assert sky_distance(lon, lat, math.radians(ra), math.radians(dec)) < 1e-3 * ARCSEC
    # The file reads back to the table's coordinates.
    back = images.image(out)
    for pixel in probe_pixels((40, 50)):
        assert back.toworld(pixel) == pytest.approx(img.toworld(pixel), abs=1e-9)


def test_spectral_kind_and_unit_survive_saveas_and_tofits(tmp_path):
    cards = sky(CTYPE3="VRAD", CUNIT3="m/s", CRVAL3=-5000.0, CDELT3=250.0, CRPIX3=3.0, RESTFRQ=1.420405752e9)
    path = write_fits(tmp_path / "v.fits", cards, (7, 4, 5))
    img = images.image(path)
    assert img.toworld((4.0, 0.0, 0.0))[0] == -4500.0  # m/s, as the axis is
    table = str(tmp_path / "v.im")
    img.saveas(table)
    saved = images.image(table)
    coords = saved.coordinates().dict()
    spectral = next(v for k, v in coords.items() if k.startswith("spectral"))
    assert (spectral["wcs"]["ctype"], spectral["unit"], spectral["restfreq"]) == ("VRAD", "m/s", 1.420405752e9)
    assert saved.toworld((4.0, 0.0, 0.0))[0] == -4500.0
    out = str(tmp_path / "v2.fits")
    saved.tofits(out)
    header = fits.getheader(out)
    assert (header["CTYPE3"], header["CUNIT3"], header["RESTFRQ"]) == ("VRAD", "m/s", 1.420405752e9)
    assert wcs.WCS(header).all_pix2world([[0, 0, 4]], 0)[0][2] == pytest.approx(-4500.0)


@pytest.mark.parametrize("ctype,unit,written", [
    ("FREQ", "GHz", ("FREQ", "Hz")),     # a frequency record's values are Hz whatever unit it names
    ("VOPT", "km/s", ("VOPT", "km/s")),
    ("VRAD\0\0\0\0\0", None, ("VRAD", "m/s")),
])
def test_spectral_type_and_unit_of_image_tables(tmp_path, ctype, unit, written):
    path = str(tmp_path / "s.im")
    images.image(path, shape=[3, 1, 4, 4])
    t = tables.table(path, readonly=False)
    coords = t.getkeyword("coords")
    coords["spectral2"]["wcs"]["ctype"] = ctype
    if unit is None:
        del coords["spectral2"]["unit"]
    else:
        coords["spectral2"]["unit"] = unit
    t.putkeyword("coords", coords)
    t.close()
    out = str(tmp_path / "s.fits")
    images.image(path).tofits(out)
    header = fits.getheader(out)
    assert (header["CTYPE4"], header["CUNIT4"]) == written


def test_frame_written_back_by_tofits(tmp_path):
    path = write_fits(tmp_path / "b.fits", sky(RADESYS="FK4", EQUINOX=1950.0), (4, 5))
    table = str(tmp_path / "b.im")
    images.image(path).saveas(table)
    assert images.image(table).coordinates().dict()["direction0"]["system"] == "B1950"
    out = str(tmp_path / "b2.fits")
    images.image(table).tofits(out)
    header = fits.getheader(out)
    assert (header["RADESYS"], header["EQUINOX"]) == ("FK4", 1950.0)


def test_tofits_keeps_cards_it_does_not_interpret(tmp_path):
    cards = sky(RADESYS="FK5", EQUINOX=1975.0, CTYPE1="RA---TAN", CTYPE2="DEC--TAN", LONPOLE=170.0, LATPOLE=30.0)
    img = images.image(write_fits(tmp_path / "k.fits", cards, (4, 5)))
    out = str(tmp_path / "k2.fits")
    img.tofits(out)
    header = fits.getheader(out)
    assert [header[k] for k in ("CTYPE1", "RADESYS", "EQUINOX", "LONPOLE", "LATPOLE")] == \
        ["RA---TAN", "FK5", 1975.0, 170.0, 30.0]


def test_tofits_writes_a_galactic_car_back_as_read(tmp_path):
    cards = sky(CTYPE1="GLON-CAR", CTYPE2="GLAT-CAR", CRVAL2=0.0, LATPOLE=90.0)
    path = write_fits(tmp_path / "g.fits", cards, (20, 30))
    out = str(tmp_path / "g2.fits")
    images.image(path).tofits(out)
    header = fits.getheader(out)
    assert (header["CTYPE1"], header["CTYPE2"], header["LATPOLE"]) == ("GLON-CAR", "GLAT-CAR", 90.0)
    pixels = [p[::-1] for p in probe_pixels((20, 30))]
    np.testing.assert_allclose(wcs.WCS(header).all_pix2world(pixels, 0),
                               wcs.WCS(fits.getheader(path)).all_pix2world(pixels, 0), rtol=1e-9)


def test_tofits_refuses_what_it_cannot_write_back(tmp_path):
    path = write_fits(tmp_path / "c.fits", sky(CTYPE3="FREQ", PC1_3=0.5), (3, 4, 5))
    with pytest.raises(RuntimeError) as info:
        images.image(path).tofits(str(tmp_path / "c2.fits"))
    assert str(info.value) == "%s: the world coordinates cannot be written to FITS as read: " \
        "PC matrix element (1, 3) couples two coordinates" % path
    assert not os.path.exists(tmp_path / "c2.fits")


@pytest.mark.parametrize("frame", ["AZEL", "JMEAN", "APP"])
def test_tofits_refuses_a_frame_fits_has_no_name_for(tmp_path, frame):
    # Written as RA/DEC it would be read back as another place on the sky.
    img = image_table(tmp_path, "f.im", {"system": frame})
    out = tmp_path / "f.fits"
    with pytest.raises(RuntimeError) as info:
        img.tofits(str(out))
    assert str(info.value) == "%s: the world coordinates cannot be written to FITS as read: " \
        "FITS has no name for the direction frame '%s'" % (img.name(), frame)
    assert not out.exists()


# ---------------------------------------------------------------------------
# The reader: BLANK, malformed cards, astropy's own files

def card(key, value):
    return ("%-8s= %s" % (key, value)).ljust(80).encode()


def raw_fits(cards, data):
    head = b"".join(card(k, v) for k, v in cards) + b"END".ljust(80)
    head += b" " * (-len(head) % 2880)
    return head + data + b"\0" * (-len(data) % 2880)


@pytest.mark.parametrize("bitpix,dtype,blank,scaling", [
    (16, ">i2", -32768, [("BSCALE", "2.0"), ("BZERO", "1.0")]),
    (32, ">i4", 7, []),
    (8, ">u1", 255, [("BSCALE", "0.5")]),
])
def test_blank_pixels_are_nan(tmp_path, bitpix, dtype, blank, scaling):
    stored = np.array([[blank, 3, 4], [5, blank, 6]], dtype=dtype)
    path = tmp_path / "b.fits"
    path.write_bytes(raw_fits([("SIMPLE", "T"), ("BITPIX", bitpix), ("NAXIS", 2), ("NAXIS1", 3), ("NAXIS2", 2),
                               ("BLANK", blank)] + scaling, stored.tobytes()))
    got = images.image(str(path)).getdata()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        expected = fits.getdata(path)
    assert np.isnan(got).tolist() == [[True, False, False], [False, True, False]]
    np.testing.assert_allclose(got, expected, rtol=1e-6, equal_nan=True)


BASE = [("SIMPLE", "T"), ("BITPIX", -32), ("NAXIS", 2), ("NAXIS1", 3), ("NAXIS2", 2),
        ("CTYPE1", "'RA---SIN'"), ("CTYPE2", "'DEC--SIN'"), ("CRVAL1", "10.0"), ("CDELT1", "-0.1"),
        ("CDELT2", "0.1")]


@pytest.mark.parametrize("extra,message", [
    ([("SKEW", "-1.38, -1.69")], None),        # a plate's malformed card the reader does not use
    ([("DATE", "1.2.3"), ("OBSRA", "12 30 00")], None),
    ([("CRVAL2", "1.2.3")], 'malformed card at byte 800: bad float "1.2.3"'),
    ([("SKEW", "-1.38, -1.69"), ("PC1_2", "0.5x")], 'malformed card at byte 880: bad float "0.5x"'),
    ([("BMAJ", "12x")], 'malformed card at byte 800: bad integer "12x"'),
])
def test_malformed_cards(tmp_path, extra, message):
    path = tmp_path / "m.fits"
    data = np.arange(6, dtype=">f4")
    path.write_bytes(raw_fits(BASE + extra, data.tobytes()))
    if message is None:
        img = images.image(str(path))
        np.testing.assert_array_equal(img.getdata(), data.reshape(2, 3))
        assert img.toworld((0.0, -1.0))[1] == math.radians(10.0)  # CRPIX defaults to 0 (1-based)
        return
    with pytest.raises(RuntimeError) as info:
        images.image(str(path))
    assert str(info.value) == "%s: %s" % (path, message)


ASTROPY_FILES = [os.path.join(ASTROPY_DATA, *p) for p in [
    ("io", "fits", "tests", "data", "arange.fits"),
    ("io", "fits", "tests", "data", "blank.fits"),
    ("io", "fits", "tests", "data", "scale.fits"),
    ("io", "fits", "tests", "data", "fixed-1890.fits"),
    ("io", "fits", "tests", "data", "checksum.fits"),
    ("modeling", "tests", "data", "1904-66_AZP.fits"),
    ("nddata", "tests", "data", "sip-wcs.fits"),
]]


@pytest.mark.parametrize("path", ASTROPY_FILES, ids=[os.path.basename(p) for p in ASTROPY_FILES])
def test_astropy_files_read_as_astropy_reads_them(path):
    if not os.path.exists(path):
        pytest.skip("%s is not installed" % path)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        with fits.open(path) as hdul:
            expected = np.array(hdul[0].data)
            header = hdul[0].header
            reference = wcs.WCS(header)
    img = images.image(path)
    got = img.getdata()
    assert got.shape == expected.shape
    np.testing.assert_allclose(got, expected, rtol=1e-6, equal_nan=True)
    pixel = (0.0,) * got.ndim
    if reference.wcs.lng < 0 or "SIN" in header.get("CTYPE1", "SIN"):
        assert_agrees(img, reference, got.shape)
    else:
        with pytest.raises(RuntimeError) as info:
            img.toworld(pixel)
        assert str(info.value).startswith("unsupported direction projection ")


def test_astropy_files_without_a_primary_image_are_refused():
    path = os.path.join(ASTROPY_DATA, "io", "fits", "tests", "data", "test0.fits")
    if not os.path.exists(path):
        pytest.skip("test0.fits is not installed")
    with pytest.raises(RuntimeError) as info:
        images.image(path)
    assert str(info.value) == \
        "%s: the primary HDU holds no image (NAXIS = 0); image extensions are not read" % path
