"""The calendar and clock functions of TaQL under one rule: an MJD that is
NaN, an infinity or 2^50 days or more from MJD 0 (where the calendar stops
giving every day its own date), and an angle of NaN, an infinity or 2^50
degrees or more, has no text to show, so the call fails naming the
function, the value and the row; MJD, MJDTODATE and DATETIME give the MJD
itself.  CDATE shows the date CDATETIME shows, a time that rounds up to
midnight at the millisecond being the next day's.  Ordinary values are
checked against Python's datetime."""
import datetime
import math
import random
import re
from fractions import Fraction

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
taql = tables.taql

DATE_FUNCTIONS = ["CDATETIME", "CTOD", "CDATE", "CTIME", "TIME", "DATE", "YEAR", "MONTH", "DAY", "WEEK", "WEEKDAY",
                  "DOW", "CDOW", "CWEEKDAY", "CMONTH"]
ANGLE_FUNCTIONS = ["HMS", "DMS", "HDMS"]
LIMIT = 2.0 ** 50
OUTSIDE = [(math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf"), (1e30, "1e+30"), (1e300, "1e+300"),
           (-1e300, "-1e+300"), (LIMIT, "1125899906842624"), (-LIMIT, "-1125899906842624")]
MJD_1858 = datetime.datetime(1858, 11, 17)


@pytest.fixture(scope="module")
def path(tmp_path_factory):
    p = str(tmp_path_factory.mktemp("datebounds") / "t")
    tables.table(p, tables.maketabdesc([tables.makescacoldesc("x", 0.0)]), nrow=0).close()
    return p


def evaluate(path, values, function):
    """`function`(x) of every value, one statement over a table that holds them."""
    t = tables.table(path, readonly=False)
    t.removerows(list(range(t.nrows())))
    t.addrows(len(values))
    t.putcol("x", np.asarray(values, dtype=np.float64))
    t.flush()
    try:
        return list(taql(f"SELECT {function}(x) AS v FROM $1", [t]).getcol("v"))
    finally:
        t.close()


@pytest.mark.parametrize("value, shown", OUTSIDE)
@pytest.mark.parametrize("function", DATE_FUNCTIONS)
def test_an_mjd_outside_the_calendar_is_refused_naming_the_row(path, function, value, shown):
    with pytest.raises(RuntimeError) as info:
        evaluate(path, [59000.5, value], function)
    text = str(info.value)
    assert re.search(r"\brow 1\b", text), text
    assert f"{function}: MJD {shown} lies outside the calendar, which reaches 2^50 days either side of MJD 0" in text


ANGLES_OUTSIDE = OUTSIDE[:6] + [(2 * LIMIT * math.pi / 180, None), (-2 * LIMIT * math.pi / 180, None)]


@pytest.mark.parametrize("value, shown", ANGLES_OUTSIDE)
@pytest.mark.parametrize("function", ANGLE_FUNCTIONS)
def test_an_angle_past_the_texts_is_refused_naming_the_row(path, function, value, shown):
    with pytest.raises(RuntimeError) as info:
        evaluate(path, [1.0, value], function)
    text = str(info.value)
    assert re.search(r"\brow 1\b", text), text
    assert f"{function}: the angle {shown or ''}" in text
    assert " rad lies outside what the text shows, 2^50 degrees either side of 0" in text


@pytest.mark.parametrize("function, pattern", [("HMS", r"\d\dh\d\dm\d\d\.\d{3}"),
                                               ("DMS", r"[+-]56294995342\d{4}d\d\dm\d\d\.\d{3}")])
def test_an_angle_inside_the_bound_is_shown(path, function, pattern):
    got = evaluate(path, [2.0 ** 49 * math.pi / 180], function)[0]  # some 2^49 degrees
    assert re.fullmatch(pattern, got), got


@pytest.mark.parametrize("value", [v for v, _ in OUTSIDE])
@pytest.mark.parametrize("function", ["MJD", "MJDTODATE", "DATETIME"])
def test_the_mjd_functions_give_the_value_itself(path, function, value):
    got = evaluate(path, [value], function)[0]
    assert (math.isnan(got) and math.isnan(value)) or got == value


@pytest.mark.parametrize("sign", [1, -1])
def test_the_last_days_inside_the_bound_have_dates(path, sign):
    inside = sign * (LIMIT - 1)
    years = evaluate(path, [inside, inside - sign], "YEAR")
    assert abs(years[0]) > 3e12 and abs(years[0] - years[1]) <= 1
    assert len(evaluate(path, [inside], "CDATETIME")[0].split("/")) == 4


def day_fraction(mjd):
    f = math.fmod(mjd - math.trunc(mjd), 1.0)
    return f + 1.0 if f < 0 else f


def rounded_ms(mjd):
    """The day's milliseconds of an MJD, rounded once (halves up), with the day
    they belong to; None near a tie, where the double product may go either way."""
    ticks = Fraction(day_fraction(mjd)) * 86400000
    if abs(ticks - math.floor(ticks) - Fraction(1, 2)) < Fraction(1, 10**6):
        return None
    day, ms = math.floor(mjd), math.floor(ticks + Fraction(1, 2))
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
def test_ordinary_mjds_against_python_datetime(path, function):
    mjds = ordinary_mjds()
    got = evaluate(path, mjds, function)
    want = [model(function, m) for m in mjds]
    assert [(m, g) for m, g, w in zip(mjds, got, want) if g != w] == []


def test_time_is_the_day_fraction_in_radians(path):
    mjds = ordinary_mjds()
    got = evaluate(path, mjds, "TIME")
    np.testing.assert_allclose(got, [2 * math.pi * day_fraction(m) for m in mjds], rtol=1e-15, atol=1e-12)


@pytest.mark.parametrize("below_ms, next_day", [(0.1, True), (0.4, True), (0.6, False)])
def test_cdate_and_cdatetime_agree_just_before_midnight(path, below_ms, next_day):
    mjd = 40588 - below_ms / 86_400_000
    date, stamp, clock = (evaluate(path, [mjd], f)[0] for f in ("CDATE", "CDATETIME", "CTIME"))
    assert date == ("02-Jan-1970" if next_day else "01-Jan-1970")
    assert stamp == ("1970/01/02/00:00:00.000" if next_day else "1970/01/01/23:59:59.999")
    assert clock == stamp.split("/")[3]
