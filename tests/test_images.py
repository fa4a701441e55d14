"""quorvel.images: opening FITS primary images and image tables, their
pixels, unit and records, and pixel <-> world conversion."""
import math
import pathlib
import struct
import sys

import numpy as np
import pytest

import quorvel
from quorvel import images, tables

BLOCK = 2880


def card(key, value=None):
    """One 80-byte card: `key = value` (value already in FITS text form)."""
    text = key.ljust(8) if value is None else "%-8s= %s" % (key, value)
    assert len(text) <= 80
    return text.ljust(80).encode()


def fits_bytes(cards, data=b"", pad_data=True):
    """A FITS file: the cards (bytes or (key, value) pairs), END, blank padding
    to a block, then `data` zero-padded to a block."""
    head = b"".join(c if isinstance(c, bytes) else card(*c) for c in cards) + card("END")
    head += b" " * (-len(head) % BLOCK)
    if pad_data:
        data += b"\0" * (-len(data) % BLOCK)
    return head + data


def primary(bitpix, *dims, extra=()):
    return [("SIMPLE", "T"), ("BITPIX", str(bitpix)), ("NAXIS", str(len(dims)))] + [
        ("NAXIS%d" % (k + 1), str(n)) for k, n in enumerate(dims)] + list(extra)


@pytest.fixture
def write(tmp_path):
    """Writes bytes to a fresh file and returns its absolute path text."""
    count = [0]

    def put(content):
        count[0] += 1
        path = tmp_path / ("f%d.fits" % count[0])
        path.write_bytes(content)
        return str(path)
    return put


# ---------------------------------------------------------------------------
# Pixels

PIXEL_CASES = [
    # (bitpix, scaling cards, stored values (big-endian format), dtype, expected)
    (16, [("BSCALE", "2"), ("BZERO", "10")], (">i2", [-1, -1]), np.float64, [8.0, 8.0]),
    (8, [], (">u1", [255, 0]), np.float64, [255.0, 0.0]),
    (32, [("BZERO", "-1.5")], (">i4", [-2**31, 7]), np.float64, [-2**31 - 1.5, 5.5]),
    (64, [], (">i8", [2**40, -3]), np.float64, [2.0**40, -3.0]),
    (-32, [], (">f4", [1.5, -np.inf]), np.float32, [1.5, -np.inf]),
    (-32, [("BSCALE", "1"), ("BZERO", "0")], (">f4", [0.1, 2]), np.float32, [np.float32(0.1), 2]),
    (-32, [("BSCALE", "2"), ("BZERO", "1")], (">f4", [0.5, -1]), np.float64, [2.0, -1.0]),
    (-64, [], (">f8", [1e300, -0.25]), np.float64, [1e300, -0.25]),
    (-64, [("BZERO", "1")], (">f8", [1e-3, 2]), np.float64, [1.001, 3.0]),
]


@pytest.mark.parametrize("bitpix,scaling,stored,dtype,expected", PIXEL_CASES)
def test_pixels_decode_with_scaling(write, bitpix, scaling, stored, dtype, expected):
    data = np.array(stored[1], dtype=stored[0]).tobytes()
    img = images.image(write(fits_bytes(primary(bitpix, 2, 1, extra=scaling), data)))
    got = img.getdata()
    assert got.dtype == dtype and got.shape == (1, 2)
    np.testing.assert_array_equal(got, np.array([expected], dtype=dtype))


def test_shape_is_numpy_order_and_all_pixels_scale(write):
    data = np.full(64 * 32, -1, dtype=">i2").tobytes()
    cards = primary(16, 64, 32, extra=[("BSCALE", "2"), ("BZERO", "10")])
    img = images.image(write(fits_bytes(cards, data)))
    assert img.shape() == (32, 64)
    got = img.getdata()
    assert got.shape == (32, 64) and got.dtype == np.float64 and (got == 8.0).all()


def test_pixels_keep_file_order(write):
    data = np.arange(24, dtype=">f4")
    img = images.image(write(fits_bytes(primary(-32, 4, 3, 2), data.tobytes())))
    np.testing.assert_array_equal(img.getdata(), data.astype(np.float32).reshape(2, 3, 4))


NO_IMAGE = "the primary HDU holds no image (NAXIS = 0); image extensions are not read"


@pytest.mark.parametrize("content", [
    fits_bytes(primary(-32)),                                   # a bare header
    fits_bytes(primary(-32), struct.pack(">f", 2.5)),
    fits_bytes(primary(8, extra=[("EXTEND", "T")]))             # an image extension follows
    + fits_bytes([("XTENSION", "'IMAGE   '"), ("BITPIX", "-32"), ("NAXIS", "1"), ("NAXIS1", "1")],
                 struct.pack(">f", 2.5)),
])
def test_naxis_zero_primary_is_refused(write, content):
    path = write(content)
    with pytest.raises(RuntimeError) as info:
        images.image(path)
    assert str(info.value) == "%s: %s" % (path, NO_IMAGE)


# ---------------------------------------------------------------------------
# Errors

def header_end_at_36th_card():
    cards = primary(8, 1)
    cards += [("C%d" % k, "1") for k in range(36 - 1 - len(cards))]
    return fits_bytes(cards)[:BLOCK]


ERROR_CASES = [
    ("bad integer", fits_bytes([("SIMPLE", "T"), ("NAXIS1", "1x")]),
     'malformed card at byte 80: bad integer "1x"'),
    ("bad float", fits_bytes(primary(8) + [("BSCALE", "1.5.5")]),
     'malformed card at byte 240: bad float "1.5.5"'),
    ("bad float as read", fits_bytes(primary(8) + [("BZERO", "1D0x")]),
     'malformed card at byte 240: bad float "1D0x"'),
    ("integer past 64 bits", fits_bytes(primary(8) + [("PCOUNT", "9223372036854775808")]),
     'malformed card at byte 240: bad integer "9223372036854775808"'),
    ("region past end", header_end_at_36th_card(), "data region 2880..2881 exceeds file length 2880"),
    ("region unpadded", fits_bytes(primary(16, 3), b"\0" * 5, pad_data=False),
     "data region 2880..2886 exceeds file length 2885"),
    ("junk", b"\x01" * 100, "not a FITS file (no SIMPLE card)"),
    ("short", b"SIMPLE  =" + b" " * 71, "not a FITS file (no END card)"),
    ("no END", fits_bytes(primary(8))[:BLOCK].replace(b"END     ", b"NOEND   "),
     "not a FITS file (no END card)"),
    ("SIMPLE F", fits_bytes([("SIMPLE", "F"), ("NAXIS", "0")]), "unsupported FITS feature: SIMPLE is not T"),
    ("groups", fits_bytes(primary(12) + [("GROUPS", "T")]),
     "unsupported FITS feature: random-groups records"),
    ("extension", fits_bytes(primary(8) + [("XTENSION", "'IMAGE   '")]),
     "unsupported FITS feature: extension HDUs"),
    ("NAXIS 21", fits_bytes([("SIMPLE", "T"), ("NAXIS", "21")]), "unsupported FITS feature: missing/absurd NAXIS"),
    ("lower-case naxis", fits_bytes([("SIMPLE", "T"), ("naxis", "2")]),
     "unsupported FITS feature: missing/absurd NAXIS"),
    ("BITPIX 12", fits_bytes(primary(12, 1)), "unsupported FITS feature: BITPIX 12"),
    ("size overflow", fits_bytes(primary(8, 2**32, 2**32)),
     "data region 2880..18446744073709551615 exceeds file length 2880"),
    ("offset overflow", fits_bytes(primary(8, 2**63 - 1440, 2)),
     "data region 2880..18446744073709551615 exceeds file length 2880"),
]


@pytest.mark.parametrize("content,message", [c[1:] for c in ERROR_CASES],
                         ids=[c[0] for c in ERROR_CASES])
def test_open_errors(write, content, message):
    path = write(content)
    with pytest.raises(RuntimeError) as info:
        images.image(path)
    assert str(info.value) == "%s: %s" % (path, message)


@pytest.mark.parametrize("bitpix,extra,decoded,expected", [
    (16, [("GCOUNT", "2")], 12, 6),
    (-32, [("PCOUNT", "1")], 7, 6),
    (-64, [("GCOUNT", "3")], 18, 6),
])
def test_surplus_values_are_refused_when_read(write, bitpix, extra, decoded, expected):
    path = write(fits_bytes(primary(bitpix, 3, 2, extra=extra), b"\0" * 200))
    img = images.image(path)
    with pytest.raises(RuntimeError) as info:
        img.getdata()
    assert str(info.value) == "%s: decoded %d pixels, expected %d" % (path, decoded, expected)


def test_missing_path_and_non_images(tmp_path):
    plain_table = tmp_path / "plain"
    t = tables.table(str(plain_table), tables.maketabdesc([tables.makescacoldesc("X", 0)]), nrow=1)
    t.close()
    info_dir = tmp_path / "infodir"
    info_dir.mkdir()
    (info_dir / "table.info").mkdir()
    for path in (tmp_path / "missing", plain_table, info_dir):
        with pytest.raises(RuntimeError) as info:
            images.image(str(path))
        assert str(info.value) == \
            "%s: no such image (not an image table directory or a FITS file)" % path


@pytest.mark.parametrize("kwargs,exc,message", [
    ({}, ValueError, "image() needs a path (or imagename= + shape=)"),
    ({"shape": [4, 4]}, ValueError, "image() needs a path (or imagename= + shape=)"),
    ({"imagename": "x", "shape": "abc"}, TypeError, "argument 'shape': expected a sequence, got str"),
    ({"imagename": "x", "overwrite": None}, TypeError, "argument 'overwrite': expected bool, got NoneType"),
    ({"imagename": 42}, AttributeError, "'int' object has no attribute '__fspath__'"),
])
def test_constructor_argument_errors(kwargs, exc, message):
    with pytest.raises(exc) as info:
        images.image(**kwargs)
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Cards

@pytest.mark.parametrize("cards,unit", [
    ([("BUNIT", "'Jy/beam'")], "Jy/beam"),        # the string value, without its quotes
    ([], ""),
    ([("BUNIT", "'O''HARA'  / name")], "O'HARA"),
    ([("BUNIT", "'  K   ")], "  K"),              # no closing quote: to the end, right-trimmed
    ([("BUNIT", "'mJy'"), ("BUNIT", "'Jy'")], "Jy"),  # a later card replaces an earlier one
    ([("BUNIT", "'Jy'"), ("BUNIT", "/ only a comment")], ""),
    ([("BUNIT", "5")], ""),
    ([b"BUNIT   = 'K\0\0'".ljust(80)], "K"),          # NUL padding is not text
    ([("BUNIT", "'''K'''")], "'K'"),               # quotes inside the value stay
])
def test_unit_cards(write, cards, unit):
    assert images.image(write(fits_bytes(primary(8, 1, extra=cards), b"\0"))).unit() == unit


@pytest.mark.parametrize("cards,expected", [
    ([("BSCALE", "1.5D0")], 3.0),
    ([("BSCALE", "15d-1")], 3.0),
    ([("BSCALE", "+.5E+1")], 10.0),
    ([("BZERO", "-7")], -5.0),
])
def test_float_and_integer_cards(write, cards, expected):
    img = images.image(write(fits_bytes(primary(16, 1, extra=cards), struct.pack(">h", 2))))
    assert img.getdata()[0] == expected


def test_duplicate_and_float_structure_cards(write):
    cards = [("SIMPLE", "T  / conforms"), ("BITPIX", "-32"), ("NAXIS", "2"), ("NAXIS1", "3"),
             ("NAXIS2", "2.0"), ("BITPIX", "16"), card("COMMENT", None) + b"",
             card("HISTORY"), b"CONTINUE  'x'".ljust(80)]
    img = images.image(write(fits_bytes(cards, np.arange(6, dtype=">i2").tobytes())))
    assert img.shape() == (2, 3)
    np.testing.assert_array_equal(img.getdata(), np.arange(6.0).reshape(2, 3))


def test_imageinfo_and_miscinfo_of_fits(write):
    path = write(fits_bytes(primary(8, 1, extra=[("BMAJ", "0.001")]), b"\0"))
    img = images.image(path)
    assert img.imageinfo() == {"imagetype": "Intensity", "objectname": "",
                               "restoringbeam": {"major": {"value": 3.6, "unit": "arcsec"}}}
    assert img.miscinfo() == {}
    full = images.image(write(fits_bytes(
        primary(8, 1, extra=[("BPA", "-30"), ("BMIN", "1E-3"), ("BMAJ", "2")]), b"\0")))
    assert full.imageinfo()["restoringbeam"] == {
        "major": {"value": 7200.0, "unit": "arcsec"},
        "minor": {"value": 3.6, "unit": "arcsec"},
        "positionangle": {"value": -30.0, "unit": "deg"}}
    assert images.image(write(fits_bytes(primary(8, 1), b"\0"))).imageinfo() == {
        "imagetype": "Intensity", "objectname": ""}


def test_repr_name_and_pathlike(write, tmp_path, monkeypatch):
    path = write(fits_bytes(primary(8, 64, 32), b"\0" * 2048))
    img = images.image(path)
    assert repr(img) == "<image '%s' shape [32, 64]>" % path
    assert img.name() == path
    monkeypatch.chdir(tmp_path)
    relative = pathlib.Path("sub", "..", pathlib.Path(path).name)
    assert images.image(relative).name() == path
    assert images.image(imagename="./" + str(relative)).name() == path


# ---------------------------------------------------------------------------
# World coordinates

ARCMIN = 1.0 / 60


def sky_cards(ctype1="RA---SIN", ctype2="DEC--SIN", cdelt=(-ARCMIN, ARCMIN), extra=()):
    return primary(-32, 101, 101, extra=[
        ("CTYPE1", "'%s'" % ctype1), ("CTYPE2", "'%s'" % ctype2),
        ("CRVAL1", "0.0"), ("CRVAL2", "0.0"), ("CRPIX1", "51"), ("CRPIX2", "51"),
        ("CDELT1", repr(cdelt[0])), ("CDELT2", repr(cdelt[1]))] + list(extra))


SKY_ZEROS = b"\0" * (101 * 101 * 4)


@pytest.fixture
def sky(write):
    return images.image(write(fits_bytes(sky_cards(), SKY_ZEROS)))


def test_toworld_through_sin(sky):
    lat, lon = sky.toworld((50.0, 49.0))
    assert lat == 0.0 and abs(lon - 2.9088821276801875e-4) <= 1e-15
    assert sky.toworld((50, np.float32(50))) == (0.0, 0.0)


@pytest.mark.parametrize("pixel", [(50.0, 50.0), (0.0, 0.0), (100.0, 3.5), (12.25, 87.0)])
def test_topixel_inverts_toworld(sky, pixel):
    back = sky.topixel(sky.toworld(pixel))
    assert back == pytest.approx(pixel, abs=1e-9)


def test_latitude_first_axis_is_still_longitude(write):
    img = images.image(write(fits_bytes(sky_cards("DEC--SIN", "RA---SIN", (ARCMIN, ARCMIN)), SKY_ZEROS)))
    lat, lon = img.toworld((50.0, 51.0))
    assert lat == 0.0 and lon == pytest.approx(ARCMIN * math.pi / 180, rel=1e-6)


def test_spectral_and_stokes_axes(write):
    cards = primary(-32, 8, 8, 3, 4, extra=[
        ("CTYPE1", "'RA---SIN'"), ("CTYPE2", "'DEC--SIN'"), ("CRPIX1", "5"), ("CRPIX2", "5"),
        ("CDELT1", "-0.01"), ("CDELT2", "0.01"), ("CRVAL1", "10"), ("CRVAL2", "20"),
        ("CTYPE3", "'FREQ'"), ("CRVAL3", "1.4E9"), ("CRPIX3", "2"), ("CDELT3", "1E6"),
        ("CTYPE4", "'STOKES'"), ("CRVAL4", "1"), ("CRPIX4", "1"), ("CDELT4", "1")])
    img = images.image(write(fits_bytes(cards, b"\0" * (8 * 8 * 3 * 4 * 4))))
    stokes, freq, lat, lon = img.toworld((3.0, 0.0, 4.0, 4.0))
    assert (stokes, freq) == (4.0, 1.4e9 - 1e6)
    assert (lat, lon) == pytest.approx((20 * math.pi / 180, 10 * math.pi / 180), abs=1e-15)
    assert img.topixel((stokes, freq, lat, lon)) == pytest.approx((3.0, 0.0, 4.0, 4.0), abs=1e-9)


@pytest.mark.parametrize("method,arg,exc,message", [
    ("toworld", (), RuntimeError, "pixel/world vector length 0, image has 2 axes"),
    ("topixel", (1.0, 2.0, 3.0), RuntimeError, "pixel/world vector length 3, image has 2 axes"),
    ("toworld", (50.0, 50.0 + 10000.0),  RuntimeError,
     "world coordinate is outside the projection hemisphere (r = %.6f)"
     % (10000 * (-ARCMIN * math.pi / 180) * -1)),
    ("topixel", (0.0, math.pi), RuntimeError,
     "world coordinate is outside the projection hemisphere (r = 0.000000)"),
    ("topixel", [0.0, 0.0], TypeError, "argument 'world': expected tuple, got list"),
    ("toworld", ("a", 0.0), TypeError, "must be real number, not str"),
])
def test_conversion_errors(sky, method, arg, exc, message):
    with pytest.raises(exc) as info:
        getattr(sky, method)(arg)
    assert str(info.value) == message


# ---------------------------------------------------------------------------
# Files from an independent FITS writer

def test_astropy_written_cube_matches(tmp_path):
    from astropy import wcs
    from astropy.io import fits
    data = np.random.default_rng(3).standard_normal((2, 5, 7)).astype(np.float32)
    hdu = fits.PrimaryHDU(data)
    header = {"CTYPE1": "RA---SIN", "CTYPE2": "DEC--SIN", "CTYPE3": "FREQ",
              "CRVAL1": 150.0, "CRVAL2": -30.0, "CRVAL3": 1.2e9, "CRPIX1": 4.0,
              "CRPIX2": 3.0, "CRPIX3": 1.0, "CDELT1": -0.5, "CDELT2": 0.5, "CDELT3": 2e6,
              "BUNIT": "Jy/beam", "BMAJ": 0.01, "BMIN": 0.005, "BPA": 45.0}
    for key, value in header.items():
        hdu.header[key] = value
    path = tmp_path / "cube.fits"
    hdu.writeto(path)
    img = images.image(str(path))
    assert img.shape() == (2, 5, 7)
    got = img.getdata()
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, data)
    assert img.unit() == "Jy/beam"
    assert img.imageinfo()["restoringbeam"]["positionangle"] == {"value": 45.0, "unit": "deg"}
    reference = wcs.WCS(hdu.header)
    for pixel in [(0, 0, 0), (1, 4, 6), (0, 2.5, 1.25)]:
        freq, lat, lon = img.toworld(pixel)
        ra, dec, f = reference.all_pix2world([pixel[::-1]], 0)[0]
        assert (math.degrees(lon) % 360, math.degrees(lat), freq) == \
            pytest.approx((ra, dec, f), rel=1e-12)


def test_astropy_scaled_integers_match(tmp_path):
    from astropy.io import fits
    values = np.linspace(-3.0, 5.0, 40).reshape(5, 8)
    hdu = fits.PrimaryHDU(values)
    hdu.scale("int16", bscale=0.25, bzero=1.0)
    path = tmp_path / "scaled.fits"
    hdu.writeto(path)
    expected = fits.getdata(path)
    got = images.image(str(path)).getdata()
    assert got.dtype == np.float64
    np.testing.assert_allclose(got, expected, rtol=0, atol=1e-6)


# ---------------------------------------------------------------------------
# Image tables

COORDS = {
    "direction0": {"system": "J2000", "projection": "SIN", "units": ["'", "'"],
                   "crval": np.array([0.0, 0.0]), "crpix": np.array([2.0, 1.0]),
                   "cdelt": np.array([-1.0, 1.0]), "pc": np.array([1.0, 0.0, 0.0, 1.0])},
    "pixelmap0": np.array([0, 1], dtype=np.int32),
    "spectral1": {"wcs": {"crval": 1.415e9, "crpix": 1.0, "cdelt": 1000.0, "pc": 1.0}},
    "pixelmap1": np.array([2], dtype=np.int32),
    "telescope": "UNKNOWN",
}


STORAGE = {
    "fixed": {},
    "tiled": {"datamanagertype": "TiledShapeStMan", "datamanagergroup": "TSM"},
    "variable": None,  # no fixed shape: the cell is written with putvarcol
}


def make_image_table(path, raster, keywords=None, storage="fixed"):
    """An image table made with the table engine: an array column "map"
    holding the raster in row 0, keywords, and table.info."""
    value_type = "double" if raster.dtype == np.float64 else "float"
    options = STORAGE[storage]
    if options is None:
        desc = tables.makearrcoldesc("map", 0.0, ndim=raster.ndim, valuetype=value_type)
    else:
        desc = tables.makearrcoldesc("map", 0.0, shape=list(raster.shape), valuetype=value_type,
                                     **options)
    t = tables.table(str(path), tables.maketabdesc([desc]), nrow=1)
    if options is None:
        t.putvarcol("map", {"r1": raster})
    else:
        t.putcol("map", raster[np.newaxis])
    for key, value in (keywords if keywords is not None else
                       {"coords": COORDS, "imageinfo": {"imagetype": "Intensity", "objectname": "M31"},
                        "units": "Jy/beam", "miscinfo": {"observer": "me", "n": 3}}).items():
        t.putkeyword(key, value)
    t.close()
    (path / "table.info").write_text("Type = Image\nSubType = \n")
    return str(path)


@pytest.fixture
def raster():
    return np.arange(4 * 3 * 5, dtype=np.float32).reshape(4, 3, 5)


@pytest.mark.parametrize("storage", STORAGE)
def test_image_table_reads(tmp_path, raster, storage):
    path = make_image_table(tmp_path / "t.im", raster, storage=storage)
    img = images.image(path)
    assert repr(img) == "<image '%s' shape [4, 3, 5]>" % path
    assert img.shape() == (4, 3, 5)
    got = img.getdata()
    assert got.dtype == np.float32
    np.testing.assert_array_equal(got, raster)
    assert img.unit() == "Jy/beam"
    assert img.miscinfo() == {"observer": "me", "n": 3}
    assert img.imageinfo() == {"imagetype": "Intensity", "objectname": "M31"}
    freq, lat, lon = img.toworld((3.0, 1.0, 2.0))
    assert (freq, lat, lon) == (1.415e9 + 2000.0, 0.0, 0.0)
    back = img.topixel(img.toworld((0.0, 2.0, 4.0)))
    assert back == pytest.approx((0.0, 2.0, 4.0), abs=1e-9)


def test_first_array_column_is_the_raster(tmp_path):
    raster = np.arange(6.0).reshape(2, 3)
    extra = [tables.makescacoldesc("FLAG", 0),
             tables.makearrcoldesc("other", 0, shape=[2], valuetype="int")]
    path = tmp_path / "t.im"
    descs = extra + [tables.makearrcoldesc("pixels", 0.0, shape=[2, 3], valuetype="double")]
    t = tables.table(str(path), tables.maketabdesc(descs), nrow=1)
    t.putcol("other", np.array([[7, 8]], dtype=np.int32))
    t.putcol("pixels", raster[np.newaxis])
    t.putkeyword("coords", {"linear0": {"crval": [0.0], "cdelt": [1.0]}})
    t.close()
    (path / "table.info").write_text("Type = Image\n")
    img = images.image(str(path))
    np.testing.assert_array_equal(img.getdata(), np.array([7, 8], dtype=np.int32))
    assert (img.unit(), img.miscinfo(), img.imageinfo()) == ("", {}, {})


@pytest.mark.parametrize("storage", STORAGE)
def test_double_raster(tmp_path, storage):
    raster = np.linspace(0, 1, 6).reshape(2, 3)
    img = images.image(make_image_table(tmp_path / "d.im", raster, storage=storage))
    got = img.getdata()
    assert got.dtype == np.float64
    np.testing.assert_array_equal(got, raster)


@pytest.mark.parametrize("keywords,message", [
    ({"coords": "not a record"}, "{path}: the image table has no coords keyword"),
    ({}, "{path}: the image table has no coords keyword"),
    ({"coords": {"direction0": {"crval": [0.0, 0.0], "cdelt": [1.0, 1.0], "projection": "TAN"}}},
     'unsupported direction projection "TAN" (SIN is implemented)'),
    ({"coords": {"direction0": {"cdelt": [1.0, 1.0]}}},
     "coordinate record field direction0.crval: expected a numeric array"),
    ({"coords": {"direction0": {"crval": [0.0, 0.0], "cdelt": [1.0, 1.0], "projection_parameters": [0.0, 0.1, 0.2]}}},
     "coordinate record field direction0.projection_parameters: expected two values (xi, eta)"),
])
def test_image_table_errors(tmp_path, raster, keywords, message):
    path = make_image_table(tmp_path / "e.im", raster, keywords=keywords)
    with pytest.raises(RuntimeError) as info:
        images.image(path)
    assert str(info.value) == message.format(path=path)


@pytest.mark.parametrize("units,unit", [("K", "K"), (7, ""), ("'", "'"), ("'Jy'", "'Jy'"), ("Jy\0\0", "Jy")])
def test_image_table_units(tmp_path, raster, units, unit):
    path = make_image_table(tmp_path / "u.im", raster, keywords={"coords": {}, "units": units})
    assert images.image(path).unit() == unit


def test_table_without_array_column(tmp_path):
    path = tmp_path / "s.im"
    t = tables.table(str(path), tables.maketabdesc([tables.makescacoldesc("X", 0)]), nrow=1)
    t.putkeyword("coords", {})
    t.close()
    (path / "table.info").write_text("Type = Image\n")
    with pytest.raises(RuntimeError) as info:
        images.image(str(path))
    assert str(info.value) == "%s: no raster (array) column in the image table" % path


# ---------------------------------------------------------------------------
# The module

def test_submodule_registration():
    assert sys.modules["quorvel.images"] is quorvel.images
    assert images.__all__[0] == "image"
    assert "images" in quorvel.__all__
    assert images.image.__text_signature__ == \
        "(imagename=None, shape=None, coordsys=None, overwrite=True)"
    from quorvel.images import image
    assert image is images.image
    assert [images.image.__dict__[m].__text_signature__ for m in ("toworld", "topixel", "name")] == \
        ["($self, pixel)", "($self, world)", "($self)"]
