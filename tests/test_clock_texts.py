"""Clock and angle texts are rounded as a whole before their fields are
split: a second that rounds up carries into the minutes, hours (or degrees)
and, for a date and time, into the day, month and year, so no text shows
60 seconds.  TaQL's CTIME, CDATETIME, CTOD, HMS and DMS (three decimals) and
the quanta texts `to_time`, `to_angle` and `formatted` (whole seconds) are
checked against astropy's formatting, against an exact rational model of
the rounding, and at values just below every boundary.  What no text can
show is refused by one rule: an MJD that is NaN, an infinity or 2^50 days
or more from MJD 0 (where the calendar stops giving every day its own
date), and an angle of NaN, an infinity or 2^50 degrees or more, fail the
call naming the function, the value and the row; MJD, MJDTODATE and
DATETIME give the MJD itself.  CDATE shows the date CDATETIME shows."""
import datetime
import math
import random
import re
from fractions import Fraction

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
qa = quorvel.quanta
taql = tables.taql

astropy_time = pytest.importorskip("astropy.time")
units = pytest.importorskip("astropy.units")
coordinates = pytest.importorskip("astropy.coordinates")


@pytest.fixture(scope="module")
def mjds(tmp_path_factory):
    """A table of one Double column whose rows the texts are asked of."""
    path = str(tmp_path_factory.mktemp("clock") / "t")
    t = tables.table(path, tables.maketabdesc([tables.makescacoldesc("x", 0.0)]), nrow=0)
    t.close()
    return path


def texts(path, values, function):
    """`function`(x) of every value, one statement over a table of them."""
    t = tables.table(path, readonly=False)
    t.removerows(list(range(t.nrows())))
    t.addrows(len(values))
    t.putcol("x", np.asarray(values, dtype=np.float64))
    t.flush()
    try:
        return list(taql(f"SELECT {function}(x) AS v FROM $1", [t]).getcol("v"))
    finally:
        t.close()


def round_half_away(q):
    """The integer nearest to a Fraction, halves away from zero."""
    return math.floor(q + Fraction(1, 2)) if q >= 0 else -math.floor(-q + Fraction(1, 2))


def near_tie(q):
    """Whether a Fraction of ticks lies within a millionth of a half tick, where
    the double product the module rounds may fall on the other side."""
    return abs(q - math.floor(q) - Fraction(1, 2)) < Fraction(1, 10**6)


def away_from_ties(values, got, model):
    """(value, text, model's text) of the values whose model is clear of a tie."""
    out = []
    for value, text in zip(values, got):
        want, tie = model(value)
        if not tie:
            out.append((value, text, want))
    return out


def fields(ticks, per_second, whole_width):
    """Whole units, minutes and seconds (with their decimals) of a count of ticks."""
    decimals = len(str(per_second)) - 1
    seconds, fraction = divmod(ticks, per_second)
    whole, rest = divmod(seconds, 3600)
    text = f"{whole:0{whole_width}}", f"{rest // 60:02}", f"{rest % 60:02}"
    return text if decimals == 0 else (*text[:2], f"{text[2]}.{fraction:0{decimals}}")


def day_fraction(mjd):
    """The day fraction exactly as the module computes it in doubles."""
    f = math.fmod(mjd - math.trunc(mjd), 1.0)
    return f + 1.0 if f < 0 else f


def model_datetime(mjd):
    """CDATETIME of an MJD by the model: the day's milliseconds rounded once,
    a rounding up to midnight moving the date (astropy gives the date)."""
    ticks = Fraction(day_fraction(mjd)) * 86400000
    day = math.floor(mjd)
    ms = round_half_away(ticks)
    if ms == 86400000:
        day, ms = day + 1, 0
    date = astropy_time.Time(day, format="mjd", scale="tai").datetime
    h, m, s = fields(ms, 1000, 2)
    return f"{date.year:04}/{date.month:02}/{date.day:02}/{h}:{m}:{s}", near_tie(ticks)


def astropy_datetime(mjd, precision=3):
    iso = astropy_time.Time(mjd, format="mjd", scale="tai", precision=precision).iso
    return iso.replace("-", "/").replace(" ", "/")


# ---------------------------------------------------------------------------
# TaQL dates and times

def boundary_mjds():
    """MJDs a little below the end of a second, minute, hour, day, month and
    year (leap days included): 0.1 ms below rounds up, 0.6 ms below does not."""
    ends = []
    for y, mo, d in [(2020, 5, 31), (2020, 2, 28), (2020, 2, 29), (2021, 2, 28), (1999, 12, 31), (2023, 12, 31),
                     (1900, 2, 28), (2000, 2, 29), (1858, 11, 16), (2024, 6, 30)]:
        day = astropy_time.Time(f"{y:04}-{mo:02}-{d:02}", scale="tai").mjd
        for seconds in (86400, 46800, 43260, 43201, 3600, 60, 1):
            ends.append((day, seconds))
    out = []
    for day, seconds in ends:
        for below in (1e-4, 4e-4, 6e-4, 1.2e-3):
            out.append(day + (seconds - below) / 86400)
    return out


def test_the_issue_example_shows_thirteen_hours(mjds):
    assert texts(mjds, [59000.5 + 1 / 24], "CDATETIME") == ["2020/05/31/13:00:00.000"]
    assert texts(mjds, [40588 - 1e-4 / 86400], "CTIME") == ["00:00:00.000"]
    assert texts(mjds, [40588 - 1e-4 / 86400], "CTOD") == ["1970/01/02/00:00:00.000"]


def test_boundaries_round_then_carry_into_the_date(mjds):
    values = boundary_mjds()
    got = texts(mjds, values, "CDATETIME")
    times = texts(mjds, values, "CTIME")
    assert texts(mjds, values, "CTOD") == got
    for mjd, text, clock in zip(values, got, times):
        want, _ = model_datetime(mjd)
        assert text == want == astropy_datetime(mjd), mjd
        assert clock == text[11:] and ":60" not in text, mjd


def test_random_dates_and_times_match_astropy(mjds):
    rng = np.random.default_rng(9)
    # Years 1600 to 2400 (astropy's calendar is the Gregorian one there too),
    # times anywhere in the day and times a hair below a whole second.
    days = rng.integers(-94000, 198000, 3000).astype(float)
    values = list(days + rng.uniform(0, 1, 3000))
    values += list(days[:1500] + (rng.integers(1, 86401, 1500) - rng.uniform(1e-6, 9e-4, 1500)) / 86400)
    checked = away_from_ties(values, texts(mjds, values, "CDATETIME"), model_datetime)
    for mjd, text, want in checked:
        assert text == want == astropy_datetime(mjd), mjd
    assert len(checked) > 4000


# ---------------------------------------------------------------------------
# TaQL angles

def model_hms(x):
    turns = x / (2 * math.pi)
    ticks = Fraction(turns - math.floor(turns)) * 86400000
    h, m, s = fields(round_half_away(ticks) % 86400000, 1000, 2)
    return f"{h}h{m}m{s}", near_tie(ticks)


def model_dms(x):
    degrees = x * 180.0 / math.pi
    ticks = Fraction(abs(degrees)) * 3600000
    d, m, s = fields(round_half_away(ticks), 1000, 3)
    return f"{'-' if degrees < 0 else '+'}{d}d{m}m{s}", near_tie(ticks)


def astropy_fields(text):
    """Sign, whole units, minutes and seconds of an astropy sexagesimal text."""
    sign = "-" if text.startswith("-") else "+"
    body = text.lstrip("+-")
    whole, rest = body.split("d" if "d" in body else "h")
    minute, second = rest.rstrip("s").split("m")
    return sign, int(whole), int(minute), second


def ours_fields(text):
    return astropy_fields(text if text[0] in "+-" else "+" + text)


def angles():
    rng = np.random.default_rng(11)
    values = list(rng.uniform(-4 * math.pi, 4 * math.pi, 3000))
    # A hair below a whole arcsecond, arcminute, degree, second, minute and hour.
    for step in (math.pi / 180 / 3600, math.pi / 180 / 60, math.pi / 180,
                 math.pi / 43200, math.pi / 720, math.pi / 12):
        k = rng.integers(-3000, 3000, 200)
        values += list(k * step - np.sign(k) * step * rng.uniform(1e-9, 2e-7, 200))
    return values + [0.0, -0.0, math.pi, -math.pi / 2, 2 * math.pi - 1e-12, -1e-12]


@pytest.mark.parametrize("function, model", [("HMS", model_hms), ("DMS", model_dms)])
def test_random_angles_round_then_carry(mjds, function, model):
    values = angles()
    checked = away_from_ties(values, texts(mjds, values, function), model)
    for x, text, want in checked:
        assert text == want and "m60" not in text, x
    assert len(checked) > 4000


def test_angles_match_astropy(mjds):
    values = [x for x in angles() if x >= 0][:1500]
    hms = texts(mjds, values, "HMS")
    dms = texts(mjds, values, "DMS")
    for x, h, d in zip(values, hms, dms):
        if model_hms(x)[1] or model_dms(x)[1]:
            continue
        angle = coordinates.Angle(x, units.rad)
        ref_h = angle.wrap_at(360 * units.deg).to_string(unit=units.hourangle, sep="hms", precision=3, pad=True)
        ref_d = angle.to_string(unit=units.deg, sep="dms", precision=3, pad=True, alwayssign=True)
        ref_h = astropy_fields(ref_h)
        # A whole turn is 0h: astropy writes 24h00m00.000s.
        if ref_h[1:] == ("+", 24, 0, "00.000")[1:]:
            ref_h = ("+", 0, 0, "00.000")
        assert ours_fields(h) == ref_h, x
        assert ours_fields(d) == astropy_fields(ref_d), x


@pytest.mark.parametrize("radians, text", [
    (-0.5 * math.pi / 180 / 3600 * 1e-4, "-000d00m00.000"),  # rounds to zero, keeps its sign
    (-(1 - 1e-10) * math.pi / 180, "-001d00m00.000"),
    (-(59.9999 / 3600) * math.pi / 180, "-000d01m00.000"),
    (2 * math.pi - 1e-12, "+360d00m00.000"),
])
def test_negative_and_whole_degree_angles(mjds, radians, text):
    assert texts(mjds, [radians], "DMS") == [text]


def test_hms_of_nearly_a_whole_turn_is_midnight(mjds):
    assert texts(mjds, [2 * math.pi - 1e-12, -1e-12], "HMS") == ["00h00m00.000", "00h00m00.000"]


# ---------------------------------------------------------------------------
# quanta texts

def model_clock(seconds):
    f = Fraction(day_fraction(seconds / 86400.0)) * 86400
    h, m, s = fields(round_half_away(f) % 86400, 1, 2)
    return f"{h}:{m}:{s}", near_tie(f)


def model_angle(degrees):
    f = Fraction(abs(degrees)) * 3600
    d, m, s = fields(round_half_away(f), 1, 3)
    return f"{'-' if degrees < 0 else '+'}{d}.{m}.{s}", near_tie(f)


def test_quanta_texts_round_then_carry():
    rng = np.random.default_rng(12)
    seconds = np.concatenate([rng.uniform(-2e5, 2e5, 1500),
                              rng.integers(1, 200000, 1500) - rng.uniform(1e-6, 0.49, 1500)])
    for value in seconds:
        want, tie = model_clock(float(value))
        if not tie:
            q = qa.quantity(float(value), "s")
            assert q.to_time() == want == q.formatted(), value
    degrees = np.concatenate([rng.uniform(-720, 720, 1500), rng.integers(-720, 720, 1500) + rng.uniform(-1e-7, 1e-7, 1500)])
    for value in degrees:
        want, tie = model_angle(float(value))
        if not tie:
            q = qa.quantity(float(value), "deg")
            assert q.to_angle() == want == q.formatted(), value


def test_quanta_clock_matches_astropy():
    rng = np.random.default_rng(13)
    for mjd in np.concatenate([rng.uniform(50000, 60000, 500), rng.integers(50000, 60000, 500) - rng.uniform(1e-9, 5e-6, 500)]):
        if model_clock(float(mjd) * 86400.0)[1]:
            continue
        want = astropy_time.Time(float(mjd), format="mjd", scale="tai", precision=0).iso[11:]
        assert qa.quantity(float(mjd), "d").to_time() == want, mjd


# ---------------------------------------------------------------------------
# Values no text can show, and CDATE beside CDATETIME

DATE_FUNCTIONS = ["CDATETIME", "CTOD", "CDATE", "CTIME", "TIME", "DATE", "YEAR", "MONTH", "DAY", "WEEK", "WEEKDAY",
                  "DOW", "CDOW", "CWEEKDAY", "CMONTH"]
ANGLE_FUNCTIONS = ["HMS", "DMS", "HDMS"]
LIMIT = 2.0 ** 50
OUTSIDE = [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf"), (1e30, "1e+30"), (1e300, "1e+300"),
           (-1e300, "-1e+300"), (LIMIT, "1125899906842624"), (-LIMIT, "-1125899906842624")]
MJD_1858 = datetime.datetime(1858, 11, 17)


ANGLES_OUTSIDE = OUTSIDE[:6] + [(2 * LIMIT * math.pi / 180, ""), (-2 * LIMIT * math.pi / 180, "")]
REFUSALS = ([(f, v, f"{f}: MJD {shown} lies outside the calendar, which reaches 2^50 days either side of MJD 0")
             for f in DATE_FUNCTIONS for v, shown in OUTSIDE] +
            [(f, v, f"{f}: the angle {shown}") for f in ANGLE_FUNCTIONS for v, shown in ANGLES_OUTSIDE])


@pytest.mark.parametrize("function, value, text", REFUSALS)
def test_what_no_text_shows_is_refused_naming_the_row(mjds, function, value, text):
    with pytest.raises(RuntimeError) as info:
        texts(mjds, [1.0, value], function)
    message = str(info.value)
    assert message.startswith("TaQL error: v: row 1: ") and text in message, message
    if function in ANGLE_FUNCTIONS:
        assert message.endswith(" rad lies outside what the text shows, 2^50 degrees either side of 0")


@pytest.mark.parametrize("function, pattern", [("HMS", r"\d\dh\d\dm\d\d\.\d{3}"),
                                               ("DMS", r"[+-]56294995342\d{4}d\d\dm\d\d\.\d{3}")])
def test_an_angle_inside_the_bound_is_shown(mjds, function, pattern):
    got = texts(mjds, [2.0 ** 49 * math.pi / 180], function)[0]  # some 2^49 degrees
    assert re.fullmatch(pattern, got), got


@pytest.mark.parametrize("value", [v for v, _ in OUTSIDE])
@pytest.mark.parametrize("function", ["MJD", "MJDTODATE", "DATETIME"])
def test_the_mjd_functions_give_the_value_itself(mjds, function, value):
    got = texts(mjds, [value], function)[0]
    assert (math.isnan(got) and math.isnan(value)) or got == value


@pytest.mark.parametrize("sign", [1, -1])
def test_the_last_days_inside_the_bound_have_dates(mjds, sign):
    inside = sign * (LIMIT - 1)
    years = texts(mjds, [inside, inside - sign], "YEAR")
    assert abs(years[0]) > 3e12 and abs(years[0] - years[1]) <= 1
    assert len(texts(mjds, [inside], "CDATETIME")[0].split("/")) == 4


def rounded_ms(mjd):
    """The day's milliseconds of an MJD, rounded once (halves up), with the day
    they belong to; None near a tie, where the double product may go either way."""
    ticks = Fraction(day_fraction(mjd)) * 86400000
    if near_tie(ticks):
        return None
    day, ms = math.floor(mjd), round_half_away(ticks)
    if ms == 86400000:
        day, ms = day + 1, 0
    return day, ms


def model(function, mjd):
    """What `function` shows for an MJD, from Python's datetime."""
    day, ms = rounded_ms(mjd)
    shown = MJD_1858 + datetime.timedelta(days=day, milliseconds=ms)
    plain = MJD_1858 + datetime.timedelta(days=math.floor(mjd))  # the day as the number functions take it
    clock = f"{shown:%H:%M:%S}.{ms % 1000:03}"
    return {
        "CDATETIME": f"{shown.year:04}/{shown.month:02}/{shown.day:02}/{clock}",
        "CTOD": f"{shown.year:04}/{shown.month:02}/{shown.day:02}/{clock}",
        "CDATE": f"{shown.day:02}-{shown:%b}-{shown.year:04}",
        "CTIME": clock,
        "DATE": float(math.floor(mjd)),
        "YEAR": plain.year, "MONTH": plain.month, "DAY": plain.day,
        "WEEKDAY": plain.isoweekday(), "DOW": plain.isoweekday(),
        "CDOW": f"{plain:%a}", "CWEEKDAY": f"{plain:%a}", "CMONTH": f"{plain:%b}",
    }[function]


def ordinary_mjds():
    """Fixed random MJDs from 1583 to 9998 (Gregorian dates Python's datetime
    shows), and times a little before and after midnight, some of them
    rounding up to it (0.1 and 0.4 ms before) and some not (0.6 ms before)."""
    rng = random.Random(5)
    out = [rng.uniform(-100000, 2900000) for _ in range(60)]
    for day in (40587, 59000, 51544, 58849, -100000):  # 1970-01-01, 2020-05-31, 2000-01-01, 2019-12-31
        out += [day - below / 86_400_000 for below in (0.1, 0.4, 0.6, 1.2)] + [day + 0.4 / 86_400_000]
    return [m for m in out if rounded_ms(m) is not None]


@pytest.mark.parametrize("function", ["CDATETIME", "CTOD", "CDATE", "CTIME", "DATE", "YEAR", "MONTH", "DAY",
                                      "WEEKDAY", "DOW", "CDOW", "CWEEKDAY", "CMONTH"])
def test_ordinary_mjds_against_python_datetime(mjds, function):
    values = ordinary_mjds()
    got = texts(mjds, values, function)
    want = [model(function, m) for m in values]
    assert [(m, g) for m, g, w in zip(values, got, want) if g != w] == []


def test_time_is_the_day_fraction_in_radians(mjds):
    values = ordinary_mjds()
    got = texts(mjds, values, "TIME")
    np.testing.assert_allclose(got, [2 * math.pi * day_fraction(m) for m in values], rtol=1e-15, atol=1e-12)


@pytest.mark.parametrize("below_ms, next_day", [(0.1, True), (0.4, True), (0.6, False)])
def test_cdate_and_cdatetime_agree_just_before_midnight(mjds, below_ms, next_day):
    mjd = 40588 - below_ms / 86_400_000
    date, stamp, clock = (texts(mjds, [mjd], f)[0] for f in ("CDATE", "CDATETIME", "CTIME"))
    assert date == ("02-Jan-1970" if next_day else "01-Jan-1970")
    assert stamp == ("1970/01/02/00:00:00.000" if next_day else "1970/01/01/23:59:59.999")
    assert clock == stamp.split("/")[3]
