"""TaQL date, time and angle functions, the list functions and the
per-element and running statistics, evaluated through `taql` on one row of
a small table."""
import math

import numpy as np
import pytest

import quorvel

tables = quorvel.tables
taql = tables.taql


@pytest.fixture(scope="module")
def t(tmp_path_factory):
    desc = tables.maketabdesc([tables.makescacoldesc("x", 0.0)])
    tab = tables.table(str(tmp_path_factory.mktemp("taqldt") / "t"), desc, nrow=2)
    tab.putcol("x", np.array([1.0, 2.0]))
    tab.flush()
    return tab


def calc(t, expr):
    """The value of one expression for row 0: a number, a text, a NumPy array
    (numeric lists) or a list of texts."""
    return taql(f"SELECT {expr} AS v FROM $1 LIMIT 1", [t]).getcell("v", 0)


def fails(t, expr):
    with pytest.raises(RuntimeError) as info:
        calc(t, expr)
    return str(info.value)


# ---------------------------------------------------------------------------
# Dates and times

@pytest.mark.parametrize("expr, expect", [
    ("MJD('1970-01-01')", 40587.0),
    ("MJD('1970-01-01 12:00')", 40587.5),
    ("MJD('  1970-01-01 06:00 UTC ')", 40587.25),    # blanks around, a third piece ignored
    ("MJD('2024-02-31')", 60371.0),                  # the day runs on into March
    ("MJD('2024-03-02')", 60371.0),
    ("MJD('2024/1/1T12:30')", 60310.520833333336),
    ("mjd('1970-01-01 00:00:30.5')", 40587 + 30.5 / 86400),
    ("MJD('+1970-01-01 06')", 40587.25),
    ("MJD(40587)", 40587.0),
    ("MJDTODATE(1.5)", 1.5),
    ("DATETIME(-2.25)", -2.25),
    ("DATE('1970-01-01 18:00')", 40587.0),
    ("DATE(-0.5)", -1.0),
    ("TIME(40587.75)", 4.71238898038469),
    ("TIME(-0.25)", 4.71238898038469),
    ("CDATETIME(40587.75)", "1970/01/01/18:00:00.000"),
    ("CTOD(40587.75)", "1970/01/01/18:00:00.000"),
    ("CTIME(40587.5)", "12:00:00.000"),
    ("CTIME(40588 - 0.0000001/86400*1000)", "00:00:00.000"),  # rounded first, then carried
    ("CDATETIME(40588 - 0.0000001/86400*1000)", "1970/01/02/00:00:00.000"),
    ("CDATE(40587)", "01-Jan-1970"),
    ("CDATE(-695000)", "15-Jan--044"),  # sign-aware zero fill
    ("CMONTH(40587)", "Jan"),
    ("CDOW(40587)", "Thu"),
    ("CWEEKDAY(0)", "Wed"),
    ("DOW(0)", 3),
    ("WEEKDAY(40587)", 4),
    ("DOW(-1)", 2),
    ("YEAR(40587) * 10000 + MONTH(40587) * 100 + DAY(40587)", 19700101),
    ("YEAR('1582-10-15') * 10000 + MONTH('1582-10-15') * 100 + DAY('1582-10-15')", 15821015),
    ("YEAR('1582-10-04') * 10000 + MONTH('1582-10-04') * 100 + DAY('1582-10-04')", 15820924),
    ("YEAR('9999999999-07-04')", 9999999999),
    ("MONTH('9999999999-07-04') * 100 + DAY('9999999999-07-04')", 704),
])
def test_date_functions(t, expr, expect):
    got = calc(t, expr)
    if isinstance(expect, float):
        assert got == pytest.approx(expect, rel=1e-15, abs=1e-12)
    else:
        assert got == expect


@pytest.mark.parametrize("date, week", [
    ("2024-01-01", 1), ("2021-01-01", 0), ("2021-01-03", 0), ("2021-01-04", 1),
    ("2020-12-31", 53), ("2024-12-30", 53), ("1858-11-17", 46),
])
def test_week_has_no_year_boundary_correction(t, date, week):
    assert calc(t, f"WEEK('{date}')") == week


@pytest.mark.parametrize("expr, message", [
    ("MJD('2024-13-01')", 'TaQL error: invalid date string "2024-13-01"'),
    ("MJD('2024-1x-01')", 'TaQL error: invalid date string "2024-1x-01": month'),
    ("MJD('x-01-01')", 'TaQL error: invalid date string "x-01-01": year'),
    ("MJD('2024-01-')", 'TaQL error: invalid date string "2024-01-": day'),
    ("MJD('2024-00-01')", 'TaQL error: invalid date string "2024-00-01"'),
    ("MJD('2024-01-32')", 'TaQL error: invalid date string "2024-01-32"'),
    ("MJD('12:00')", 'TaQL error: invalid date string "12:00"'),
    ("MJD('-2024-01-01')", 'TaQL error: invalid date string "-2024-01-01"'),
    ("MJD('   ')", 'TaQL error: invalid date string "   "'),
    ("MJD('2024-01-01t12:00')", 'TaQL error: invalid date string "2024-01-01t12:00": day'),
    ("MJD('2024-01-01\t12:00')", 'TaQL error: invalid date string "2024-01-01\\t12:00": day'),
    ("MJD('2024-01-01 x')", 'TaQL error: invalid date string "2024-01-01 x": hour'),
    ("MJD('2024-01-01 10::00')", 'TaQL error: invalid date string "2024-01-01 10::00": minute'),
    ("MJD('2024-01-01 10:00:x')", 'TaQL error: invalid date string "2024-01-01 10:00:x"'),
    ("MJD('2024-01-01 1:2:3:4')", 'TaQL error: invalid date string "2024-01-01 1:2:3:4"'),
    ("MJD('2024-01-01 25:00')", 'TaQL error: invalid date string "2024-01-01 25:00"'),
    ("MJD('2024-01-01 24:00')", 'TaQL error: invalid date string "2024-01-01 24:00"'),
    ("MJD('2024-01-01 12:60')", 'TaQL error: invalid date string "2024-01-01 12:60"'),
    ("MJD('2024-01-01 12:30:60')", 'TaQL error: invalid date string "2024-01-01 12:30:60"'),
    ("MJD('99999999999999999999-01-01')",
     'TaQL error: invalid date string "99999999999999999999-01-01": year'),
    # A year whose day count would no longer be exact is refused, not wrapped.
    ("MJD('9223372036854775807-01-01')",
     'TaQL error: invalid date string "9223372036854775807-01-01": year'),
    ("MJD(1=1)", "TaQL error: date/time on non-date true"),
    ("YEAR(ARRAY(1))", "TaQL error: date/time on non-date [1]"),
    ("MJD()", "TaQL error: MJD expects 1 argument(s), got 0"),
    ("cdate(1, 2)", "TaQL error: CDATE expects 1 argument(s), got 2"),
])
def test_date_errors(t, expr, message):
    assert fails(t, expr) == message


@pytest.mark.parametrize("mjd", ["1e18", "-1e18", "1e300"])
def test_far_away_mjds_never_fail_abnormally(t, mjd):
    # Past the calendar every date function refuses the MJD, naming itself.
    for fn in ["CMONTH", "CDATE", "CDATETIME", "YEAR", "WEEK", "CDOW"]:
        assert fails(t, f"{fn}({mjd})").startswith(f"TaQL error: v: row 0: {fn}: MJD ")


# ---------------------------------------------------------------------------
# Angles

@pytest.mark.parametrize("expr, expect", [
    ("HMS(1)", "03h49m10.987"),
    ("HMS(PI())", "12h00m00.000"),
    ("HMS(-PI()/2)", "18h00m00.000"),
    ("HMS(true)", "03h49m10.987"),
    ("DMS(1)", "+057d17m44.806"),
    ("DMS(PI()/4)", "+045d00m00.000"),
    ("DMS(-0.5*PI()/180)", "-000d30m00.000"),
    ("DMS(-0.0)", "+000d00m00.000"),
    ("DMS(20*PI())", "+3600d00m00.000"),
])
def test_angle_texts(t, expr, expect):
    assert calc(t, expr) == expect


@pytest.mark.parametrize("expr, expect", [
    ("HDMS(ARRAY(0, PI()/4))", ["+000d00m00.000", "+045d00m00.000"]),
    ("HDMS(0)", ["+000d00m00.000"]),
])
def test_hdms_gives_a_list_of_texts(t, expr, expect):
    assert calc(t, expr) == expect


@pytest.mark.parametrize("expr, message", [
    ("HMS('x')", "TaQL error: HMS on non-number"),
    ("DMS(ARRAY(1))", "TaQL error: DMS on non-number"),
    ("HDMS(ARRAY('a'))", "TaQL error: hdms on non-number"),
    ("HDMS('a')", "TaQL error: hdms on non-number"),
    ("HMS(1, 2)", "TaQL error: HMS expects 1 argument(s), got 2"),
    ("HDMS()", "TaQL error: HDMS expects 1 argument(s), got 0"),
])
def test_angle_errors(t, expr, message):
    assert fails(t, expr) == message


# ---------------------------------------------------------------------------
# Lists

@pytest.mark.parametrize("expr, expect", [
    ("ARRAY(1, 2)", [1, 2]),
    ("SHAPE(ARRAY(ARRAY(1, 2), ARRAY(3, 4)))", [2]),
    ("NDIM(ARRAY(ARRAY(1)))", 1), ("NDIM(5)", 0), ("NDIM()", 0),
    ("COUNT('abc')", 3), ("COUNT('h\u00e9llo')", 5), ("COUNT(5)", 1),
    ("NELEMENTS(ARRAY(1, ARRAY(2, 3)))", 3), ("COUNT()", 0),  # the elements of inner lists count
    ("TRANSPOSE(ARRAY(1, 2))", [1, 2]), ("TRANSPOSE()", 0),
    ("REVERSEARRAY(ARRAY(1, 2, 3))", [3, 2, 1]), ("AREVERSE(5)", 5), ("AREVERSE()", 0),
    ("FLATTEN(ARRAY(1, 2), 3, ARRAY(4))", [1, 2, 3, 4]), ("ARRAYFLATTEN(1)", [1]),
    ("SUMS(ARRAY(1, 2), ARRAY(10, 20))", [11, 22]),
    ("SUMS(ARRAY(1, 2, 3), 10)", [11, 12, 13]),
    ("SUMS(5)", [5]),
    ("MAXS(ARRAY(1, 5), ARRAY(4, 2.5))", [4.0, 5.0]),
    ("FRACTILES(ARRAY(1, 2, 3), 0.5)", [1.0, 2.0, 3.0]),
    ("NTRUES(ARRAY(0, 1), ARRAY(0, 2))", [0, 2]),
    ("RUNNINGSUM(ARRAY(1, 2, 3))", [1, 3, 6]),
    ("RUNNINGSUM(1, 2, 3)", [1, 3, 6]),
    ("BOXEDSUM(ARRAY(1), 2, ARRAY(3))", [1, 3, 6]),
    ("RUNNINGMEAN(ARRAY(1, 2, 6))", [1.0, 1.5, 3.0]),
    ("runningmin(ARRAY(3, 1, 2))", [3, 1, 1]),
    ("BOXEDSAMPLEVARIANCE(ARRAY(1, 3))", [0.0, 2.0]),
])
def test_list_functions(t, expr, expect):
    got = calc(t, expr)
    if isinstance(expect, list):
        assert isinstance(got, np.ndarray) and got.tolist() == expect
    else:
        assert got == expect


@pytest.mark.parametrize("expr, nrows", [("SUMS()", 0), ("SUMS(ARRAY())", 0), ("RUNNINGSUM()", 0),
                                         ("ARRAY()", 0), ("FLATTEN()", 0), ("SHAPE(5)", 0)])
def test_empty_list_results(t, expr, nrows):
    assert len(calc(t, expr)) == nrows


@pytest.mark.parametrize("expr, message", [
    ("SUMS(ARRAY(1,2), ARRAY(1,2,3))", "TaQL error: SUMS: argument 1 has 2 elements, expected 3"),
    ("MEANS(ARRAY(), ARRAY(1,2))", "TaQL error: MEANS: argument 1 has 0 elements, expected 2"),
    ("SUMS(ARRAY('a'))", "TaQL error: SUM on non-number 'a'"),
    ("RUNNINGMEAN(ARRAY(1,'a'))", "TaQL error: MEAN on non-number 'a'"),
    ("BOXEDSUM(ARRAY(ARRAY(1, 2)))", "TaQL error: SUM on non-number [1, 2]"),
    ("RUNNINGFRACTILE(1)", "TaQL error: no column or function named RUNNINGFRACTILE"),
    ("BOXEDS(1)", "TaQL error: no column or function named BOXEDS"),
    ("RUNNINGSUMS(1)", "TaQL error: no column or function named RUNNINGSUMS"),
])
def test_list_errors(t, expr, message):
    assert fails(t, expr) == message
