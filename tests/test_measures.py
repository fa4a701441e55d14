"""quorvel.measures: measure dicts, the frame, direction conversions between
J2000/ICRS and AZEL/AZELGEO, epoch and position conversions, position angles."""
import inspect
import math
import sys

import pytest

import quorvel
import quorvel.measures as qm
import quorvel.quanta as qa

VLA = ("WGS84", {"value": -107.6184, "unit": "deg"}, {"value": 34.0784, "unit": "deg"},
       {"value": 2124, "unit": "m"})
ARCSEC = math.pi / 648000


def day(mjd):
    return {"value": mjd, "unit": "d"}


@pytest.fixture
def m():
    return qm.measures()


def framed(mjd, position=VLA):
    m = qm.measures()
    m.do_frame(m.position(*position))
    m.do_frame(m.epoch("UTC", day(mjd)))
    return m


def components(d):
    return [d[k]["value"] for k in ("m0", "m1", "m2") if k in d]


# --- module ------------------------------------------------------------------

def test_submodule_registration_and_signatures():
    assert sys.modules["quorvel.measures"] is qm
    assert "measures" in quorvel.__all__
    assert quorvel.__all__.index("measures") == quorvel.__all__.index("quanta") + 1
    assert inspect.signature(qm.measures) == inspect.Signature()
    assert qm.measures.__text_signature__ == "()"
    assert qm.measures.do_frame.__text_signature__ == "($self, m)"
    assert qm.measures.position.__text_signature__ == "($self, refer, v0, v1, v2)"
    assert qm.is_measure.__text_signature__ == "(v)"
    with pytest.raises(TypeError):
        qm.measures(1)


@pytest.mark.parametrize("v, expected", [({"type": 1}, True), ({}, False), ("direction", False),
                                         (type("D", (dict,), {})(type="x"), True)])
def test_is_measure(v, expected):
    assert qm.is_measure(v) is expected


# --- building measure dicts ----------------------------------------------------

def test_direction_dict(m):
    assert m.direction("j2000", 0.1, 0.2) == {
        "type": "direction", "refer": "J2000",
        "m0": {"value": 0.1, "unit": "rad"}, "m1": {"value": 0.2, "unit": "rad"}}
    d = m.direction("Azel", {"value": 90, "unit": "deg"}, qa.quantity(-30, "deg"))
    assert d["refer"] == "AZEL"
    assert d["m0"]["value"] == pytest.approx(math.pi / 2, abs=1e-15)
    assert d["m1"]["value"] == pytest.approx(-math.pi / 6, abs=1e-15)
    assert m.direction("azelgeo", 0, 0)["refer"] == "AZELGEO"


def test_epoch_and_position_dicts(m):
    assert m.epoch("utc", day(59000)) == {"type": "epoch", "refer": "UTC",
                                          "m0": {"value": 59000.0, "unit": "d"}}
    assert m.epoch("TAI", qa.quantity(1, "h"))["m0"]["value"] == pytest.approx(1 / 24)
    p = m.position("itrf", *[{"value": v, "unit": "km"} for v in (1, 2, 3)])
    assert p == {"type": "position", "refer": "ITRF", "m0": {"value": 1000.0, "unit": "m"},
                 "m1": {"value": 2000.0, "unit": "m"}, "m2": {"value": 3000.0, "unit": "m"}}
    w = m.position("wgs84", 0.1, 0.5, {"value": 10, "unit": "m"})
    assert w["refer"] == "WGS84" and [w[k]["unit"] for k in ("m0", "m1", "m2")] == ["rad", "rad", "m"]


@pytest.mark.parametrize("call, exc, message", [
    (lambda m: m.direction("fk5", 0, 0), ValueError, "bad reference type: FK5"),
    (lambda m: m.direction("", 0, 0), ValueError, "bad reference type: "),
    (lambda m: m.direction("J2000", day(1), 0), ValueError, "quantity error: unit rad is not conforming to d"),
    (lambda m: m.epoch("UTC", 59000.0), ValueError, "quantity error: unit d is not conforming to rad"),
    # The unit is checked before the name.
    (lambda m: m.epoch("nonsense", 59000.0), ValueError, "quantity error: unit d is not conforming to rad"),
    (lambda m: m.epoch("gps", day(1)), ValueError, "bad reference type: GPS"),
    (lambda m: m.position("WGS84", 0.1, 0.5, 0), ValueError, "quantity error: unit m is not conforming to rad"),
    (lambda m: m.position("GEO", 0.1, 0.5, {"value": 0, "unit": "m"}), ValueError, "bad reference type: GEO"),
    (lambda m: m.direction("J2000", {"unit": "rad"}, 0), ValueError, "quantity dict has no 'value'"),
    (lambda m: m.direction("J2000", {"value": 1, "unit": "furlong"}, 0), RuntimeError, 'unknown unit "furlong"'),
    (lambda m: m.direction("J2000", {"value": 1, "unit": 5}, 0), TypeError, None),
    (lambda m: m.direction("J2000", [1], 0), TypeError, "expected a Quantity, dict or number"),
    (lambda m: m.direction(5, 0, 0), TypeError, "refer"),
])
def test_constructor_errors(m, call, exc, message):
    with pytest.raises(exc) as info:
        call(m)
    if message is not None:
        assert message in str(info.value)
        if exc is not TypeError:
            assert str(info.value) == message


# --- reading measure dicts -------------------------------------------------------

@pytest.mark.parametrize("bad, exc, message", [
    ({"refer": "J2000", "type": "galaxy"}, ValueError, "bad measure type galaxy"),
    ({"m0": 5}, ValueError, "measure dict has no 'type'"),
    ({"type": "direction"}, ValueError, "measure dict has no 'refer'"),
    ({"type": "direction", "refer": "J2000", "m0": {"unit": "rad"}}, ValueError,
     "measure component has no 'value'"),
    ({"type": 1, "refer": "J2000"}, TypeError, None),
    ({"type": "direction", "refer": None}, TypeError, None),
    ({"type": "direction", "refer": "J2000", "m1": 0.5}, TypeError, None),
    ({"type": "direction", "refer": "J2000", "m1": {"value": "north"}}, TypeError, None),
])
def test_bad_measure_dicts_raise_and_leave_the_frame(bad, exc, message):
    m = framed(41000.25)
    j = m.direction("J2000", 1.0, 0.5)
    before = m.measure(j, "AZEL")
    for call in (m.do_frame, m.doframe, lambda d: m.measure(d, "AZEL"), m.get_value,
                 lambda d: m.posangle(d, j)):
        with pytest.raises(exc) as info:
            call(bad)
        if message is not None:
            assert str(info.value) == message
    assert m.measure(j, "AZEL") == before


def test_frame_is_held_while_do_frame_reads_its_dict(m):
    j = m.direction("J2000", 1.0, 0.5)

    class Reentrant:
        def __float__(self):
            m.measure(j, "AZEL")
            return 0.0

    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        m.do_frame({"type": "epoch", "refer": "UTC", "m0": {"value": Reentrant()}})
    assert m.do_frame(m.epoch("UTC", day(1))) is True  # released again


def test_missing_components_read_as_zero(m):
    got = m.measure({"type": "direction", "refer": "J2000"}, "j2000")
    assert got == {"type": "direction", "refer": "J2000", "m0": {"value": 0.0, "unit": "rad"},
                   "m1": {"value": 0.0, "unit": "rad"}}
    # A component's unit is not read: the value is taken in the measure's own unit.
    assert m.get_value({"type": "epoch", "refer": "UTC", "m0": {"value": 3, "unit": "s"}})[0].get_value() == 3


def test_arguments_must_be_dicts_and_str(m):
    j = m.direction("J2000", 0, 0)
    for call in (lambda: m.measure([j], "AZEL"), lambda: m.measure(j, 5), lambda: m.do_frame(None),
                 lambda: m.posangle(j, "J2000"), lambda: m.get_value(1)):
        with pytest.raises(TypeError):
            call()


# --- direction conversions -------------------------------------------------------

@pytest.mark.parametrize("setup, direction, target, exc, message", [
    ([], ("J2000", 1, 0.5), "AZEL", RuntimeError, "missing frame information: position frame required for AZEL"),
    (["pos"], ("J2000", 1, 0.5), "AZEL", RuntimeError, "missing frame information: epoch frame required for AZEL"),
    (["epoch"], ("AZEL", 1, 0.5), "J2000", RuntimeError,
     "missing frame information: position frame required for AZEL"),
    (["pos", "epoch"], ("J2000", 1, 0.5), "GALACTIC", RuntimeError,
     "conversion error: direction J2000 -> GALACTIC is not in the supported subset"),
    (["pos", "epoch"], ("B1950", 1, 0.5), "AZEL", RuntimeError,
     "conversion error: B1950 -> AZEL: only J2000/ICRS direction inputs are supported"),
    (["pos", "epoch"], ("AZELGEO", 1, 0.5), "galactic", RuntimeError,
     "conversion error: AZEL -> GALACTIC: only J2000/ICRS direction outputs are supported"),
    (["pos", "epoch"], ("J2000", 1, 0.5), "ICRS", RuntimeError,
     "conversion error: direction J2000 -> ICRS is not in the supported subset"),
    (["pos", "epoch"], ("J2000", 1, 0.5), "fk4", ValueError, "bad reference type: FK4"),
    (["lowerpos", "epoch"], ("J2000", 1, 0.5), "AZEL", ValueError, "bad reference type: wgs84"),
    (["pos", "farepoch"], ("J2000", 1, 0.5), "AZEL", RuntimeError,
     "conversion error: time scale conversion failed (status -1)"),
    (["pos", "farepoch"], ("AZEL", 1, 0.5), "ICRS", RuntimeError,
     "conversion error: time scale conversion failed (status -1)"),
])
def test_direction_conversion_errors(m, setup, direction, target, exc, message):
    frames = {
        "pos": m.position(*VLA),
        "lowerpos": {"type": "position", "refer": "wgs84", "m0": {"value": 0}},
        "epoch": m.epoch("UTC", day(59000)),
        "farepoch": m.epoch("UTC", day(-3e6)),
    }
    for name in setup:
        assert m.do_frame(frames[name]) is True
    with pytest.raises(exc) as info:
        m.measure(m.direction(*direction), target)
    assert str(info.value) == message


def test_lower_case_stored_refer_is_compared_exactly():
    m = framed(59000)
    stored = {"type": "direction", "refer": "j2000", "m0": {"value": 1.0}, "m1": {"value": 0.5}}
    with pytest.raises(RuntimeError, match="^conversion error: j2000 -> AZEL: only J2000/ICRS direction inputs"):
        m.measure(stored, "azel")


@pytest.mark.parametrize("refer, target", [("B1950", "b1950"), ("J2000", "j2000"), ("GALACTIC", "Galactic")])
def test_conversion_to_own_reference_is_an_exact_copy(m, refer, target):
    d = m.direction(refer, 0.25, -0.75)
    assert m.measure(d, target) == d


def test_known_azel_outside_the_table():
    m = framed(41000.25)
    j = m.direction("J2000", 1.0, 0.5)
    azel = m.measure(j, "AZEL")
    geo = m.measure(j, "azelgeo")
    assert azel["refer"] == "AZEL" and geo["refer"] == "AZELGEO"
    assert components(azel) == pytest.approx([-1.278544322, 0.500220506], abs=1e-6)
    assert components(geo) == components(azel)
    for target in ("J2000", "ICRS"):
        back = m.measure(azel, target)
        assert back["refer"] == target
        assert components(back) == pytest.approx([1.0, 0.5], abs=1e-9)
    assert m.measure(j, "AZEL") == azel  # no state between calls


def test_itrf_site_gives_the_same_azel():
    lon, lat, h = math.radians(-107.6184), math.radians(34.0784), 2124.0
    # Geodetic to geocentric on WGS84.
    a, e2 = 6378137.0, 0.0066943799901413165
    n = a / math.sqrt(1 - e2 * math.sin(lat) ** 2)
    xyz = ((n + h) * math.cos(lat) * math.cos(lon), (n + h) * math.cos(lat) * math.sin(lon),
           (n * (1 - e2) + h) * math.sin(lat))
    wgs = framed(59000.3)
    itrf = framed(59000.3, ("ITRF", *[{"value": v, "unit": "m"} for v in xyz]))
    j = wgs.direction("J2000", 2.0, -0.3)
    assert components(itrf.measure(j, "AZEL")) == pytest.approx(components(wgs.measure(j, "AZEL")), abs=1e-11)


@pytest.fixture(scope="module")
def astropy_azel():
    pytest.importorskip("astropy")
    from astropy.utils import iers

    iers.conf.auto_download = False
    import astropy.units as u
    from astropy.coordinates import AltAz, EarthLocation, SkyCoord
    from astropy.time import Time

    location = EarthLocation.from_geodetic(-107.6184 * u.deg, 34.0784 * u.deg, 2124 * u.m)

    def azel(mjd, ra, dec):
        frame = AltAz(obstime=Time(mjd, format="mjd", scale="utc"), location=location, pressure=0 * u.hPa)
        out = SkyCoord(ra * u.rad, dec * u.rad, frame="icrs").transform_to(frame)
        return out.az.rad, out.alt.rad

    return azel


@pytest.mark.parametrize("mjd, ra, dec", [(59000.3, 1.0, 0.5), (45000.7, 4.0, -0.2), (60500.05, 0.1, 1.2)])
def test_agrees_with_astropy_inside_the_table(astropy_azel, mjd, ra, dec):
    m = framed(mjd)
    az, el = components(m.measure(m.direction("ICRS", ra, dec), "AZEL"))
    ref_az, ref_el = astropy_azel(mjd, ra, dec)
    assert el == pytest.approx(ref_el, abs=0.1 * ARCSEC)
    assert math.remainder(az - ref_az, 2 * math.pi) * math.cos(el) == pytest.approx(0, abs=0.1 * ARCSEC)


def test_azimuth_wraps_into_minus_pi_to_pi():
    m = framed(59000.3)
    # A ring of sources at one declination spans every azimuth.
    samples = [components(m.measure(m.direction("J2000", ra / 8, 0.3), "AZEL"))[0] for ra in range(50)]
    assert all(-math.pi < az <= math.pi for az in samples)
    assert min(samples) < -1 and max(samples) > 1


# --- epochs and positions ----------------------------------------------------------

@pytest.mark.parametrize("refer, mjd, target, offset_s, tol_s", [
    ("UTC", 58849.0, "TAI", 37.0, 1e-6),       # 2020: 37 leap seconds
    ("TAI", 58849.0, "utc", -37.0, 1e-6),
    ("UTC", 41000.0, "TAI", 9.0705779, 1e-6),  # 1970: the drift before 1972
    ("UTC", 59000.0, "UT1", -0.2540943, 1e-5),  # UT1-UTC of the table's row
    ("TAI", 59000.0, "UT1", -37.2540943, 1e-5),
    ("UT1", 59000.0, "UT2", 0.0302053, 1e-6),  # the seasonal term
    ("UTC", 40000.0, "UT1", 0.807841, 1e-6),   # before the table
])
def test_epoch_conversions_apply_the_real_offsets(m, refer, mjd, target, offset_s, tol_s):
    e = m.epoch(refer, day(mjd))
    got = m.measure(e, target)
    assert got["type"] == "epoch" and got["refer"] == target.upper() and set(got) == {"type", "refer", "m0"}
    assert (got["m0"]["value"] - mjd) * 86400 == pytest.approx(offset_s, abs=tol_s)
    back = m.measure(got, refer)
    assert back["m0"]["value"] == pytest.approx(mjd, abs=1e-10)


# The UTC days before two leap seconds (2016-12-31, 1998-12-31): UT1-UTC steps
# by a second there, UT1-TAI does not.
LEAP_DAYS = [57753 + 23 / 24, 57753.9999, 57753.5, 51178 + 0.5, 51178 + 23.9 / 24]


@pytest.fixture(scope="module")
def astropy_ut1():
    pytest.importorskip("astropy")
    from astropy.utils import iers

    iers.conf.auto_download = False
    from astropy.time import Time

    return lambda mjd: Time(mjd, format="mjd", scale="utc").ut1.mjd


@pytest.mark.parametrize("mjd", LEAP_DAYS)
def test_ut1_across_leap_seconds_agrees_with_astropy(m, astropy_ut1, mjd):
    got = m.measure(m.epoch("UTC", day(mjd)), "UT1")["m0"]["value"]
    assert (got - astropy_ut1(mjd)) * 86400 == pytest.approx(0, abs=1e-3)
    assert abs(got - mjd) * 86400 < 1.0  # the day is 86401 s long: UT1 lags at most |UT1-UTC| + 1 s
    back = m.measure(m.epoch("UT1", day(got)), "UTC")["m0"]["value"]
    assert (back - mjd) * 86400 == pytest.approx(0, abs=1e-5)


@pytest.mark.parametrize("mjd", LEAP_DAYS)
def test_azel_across_leap_seconds_agrees_with_astropy(astropy_azel, mjd):
    m = framed(mjd)
    for ra, dec in [(1.0, 0.5), (4.0, -0.2)]:
        az, el = components(m.measure(m.direction("J2000", ra, dec), "AZEL"))
        ref_az, ref_el = astropy_azel(mjd, ra, dec)
        assert el == pytest.approx(ref_el, abs=0.1 * ARCSEC)
        assert math.remainder(az - ref_az, 2 * math.pi) * math.cos(el) == pytest.approx(0, abs=0.1 * ARCSEC)


NO_SIDEREAL = ("sidereal times (GMST, GAST, LAST, LMST, GMST1) are not computed here, whatever the frame holds "
               "(a position set with do_frame does not help); epochs convert between UTC, TAI, UT1 and UT2")


@pytest.mark.parametrize("epoch, target, exc, message", [
    (("UTC", 59000), "GMST", RuntimeError, "conversion error: epoch UTC to GMST: " + NO_SIDEREAL),
    (("LAST", 59000), "gmst1", RuntimeError, "conversion error: epoch LAST to GMST1: " + NO_SIDEREAL),
    (("TDB", 59000), "UTC", ValueError, "bad reference type: UTC"),
    (("UTC", 59000), "TDB", ValueError, "bad reference type: TDB"),
    (("UTC", -3e6), "TAI", RuntimeError, "conversion error: time scale conversion failed (status -1)"),
])
def test_epoch_conversion_errors(epoch, target, exc, message):
    m = framed(59000)  # a position in the frame does not help the sidereal times
    with pytest.raises(exc) as info:
        m.measure(m.epoch(epoch[0], day(epoch[1])), target)
    assert str(info.value) == message


def test_epoch_identity_and_positions(m):
    e = m.epoch("TDB", day(59000.5))
    assert m.measure(e, "tdb") == e
    p = m.position("ITRF", *[{"value": v, "unit": "m"} for v in (1.0, 2.0, 3.0)])
    assert m.measure(p, "itrf") == p
    with pytest.raises(ValueError, match="^bad reference type: ITRF$"):
        m.measure(m.position(*VLA), "ITRF")


# --- frame, posangle, get_value ----------------------------------------------------

def test_do_frame_keeps_one_measure_per_kind():
    m = framed(41000.25)
    j = m.direction("J2000", 1.0, 0.5)
    first = m.measure(j, "AZEL")
    assert m.doframe(m.epoch("UTC", day(59000.3))) is True
    assert m.measure(j, "AZEL") != first
    m.do_frame(m.position("ITRF", *[{"value": v, "unit": "m"} for v in (6378137.0, 0.0, 0.0)]))
    m.do_frame(m.epoch("UTC", day(41000.25)))
    assert m.measure(j, "AZEL") != first  # the new site replaced the old one


@pytest.mark.parametrize("lon1, lat1, expected_deg", [(0.0, 0.1, 0.0), (1e-4, 0.0, 90.0), (0.0, -0.1, 180.0),
                                                      (-1e-4, 0.0, -90.0)])
def test_posangle(m, lon1, lat1, expected_deg):
    pa = m.posangle(m.direction("J2000", 0, 0), m.direction("J2000", lon1, lat1))
    assert isinstance(pa, qa.Quantity) and pa.get_unit() == "deg"
    assert pa.get_value() == pytest.approx(expected_deg, abs=1e-6)


def test_posangle_converts_the_second_direction():
    m = framed(59000.3)
    j0 = m.direction("J2000", 1.0, 0.5)
    j1 = m.direction("J2000", 1.0, 0.6)
    via_azel = m.posangle(j0, m.measure(j1, "AZEL"))
    assert via_azel.get_value() == pytest.approx(0.0, abs=1e-5)
    with pytest.raises(RuntimeError, match="^missing frame information: position frame required for AZEL$"):
        qm.measures().posangle(j0, m.measure(j1, "AZEL"))


@pytest.mark.parametrize("first", [True, False])
def test_posangle_of_an_epoch(m, first):
    pair = [m.epoch("UTC", day(1)), m.direction("J2000", 0, 0)]
    with pytest.raises(RuntimeError, match="^conversion error: posangle takes direction measures$"):
        m.posangle(*(pair if first else pair[::-1]))


@pytest.mark.parametrize("measure, expected", [
    (("epoch", "UTC", 59000.5), [(59000.5, "d")]),
    (("direction", "J2000", 0.1, 0.2), [(0.1, "rad"), (0.2, "rad")]),
    (("position", "ITRF", 1.0, 2.0, 3.0), [(1.0, "m"), (2.0, "m"), (3.0, "m")]),
    (("position", "WGS84", 0.1, 0.2, 3.0), [(0.1, "rad"), (0.2, "rad"), (3.0, "m")]),
])
def test_get_value(m, measure, expected):
    kind, refer, *values = measure
    d = {"type": kind, "refer": refer, **{f"m{i}": {"value": v} for i, v in enumerate(values)}}
    got = m.get_value(d)
    assert all(isinstance(q, qa.Quantity) for q in got)
    assert [(q.get_value(), q.get_unit()) for q in got] == expected
