import math
import re
import sys

import numpy as np
import pytest

import quorvel
from quorvel import quanta as qa


def q(value, unit):
    return qa.quantity(value, unit)


def raises(exc, text):
    return pytest.raises(exc, match="^" + re.escape(text) + "$")


# ---------------------------------------------------------------------------
# The submodule

def test_submodule_registration():
    assert sys.modules["quorvel.quanta"] is qa
    assert quorvel.quanta is qa
    assert quorvel.__all__.index("quanta") == quorvel.__all__.index("tables") + 1
    assert qa.__name__ == "quanta"
    assert qa.__all__ == ["Quantity", "quantity", "is_quantity", "near", "nearabs", "from_dict",
                          "pow", "root", "sqrt", "abs", "sin", "cos", "tan", "asin", "acos",
                          "atan", "atan2", "exp", "log", "log10", "ceil", "floor", "constants",
                          "prefixes", "units"]
    assert (len(qa.constants), len(qa.prefixes), len(qa.units)) == (13, 21, 38)


def test_dicts():
    assert str(qa.constants["c"]) == "2.9979e+08 m/s"
    assert qa.constants["R"].get_unit() == "J/(mol.K)"
    assert list(qa.prefixes)[:2] == ["da", "Y"]
    assert qa.prefixes["da"][0] == "deca"
    assert qa.prefixes["u"][0] == qa.prefixes["\u00b5"][0] == "micro"
    assert qa.prefixes["k"][1].get_value() == 1000 and qa.prefixes["k"][1].get_unit() == ""
    assert list(qa.units)[:3] == ["m", "km", "cm"] and list(qa.units)[-1] == "%"
    name, km = qa.units["km"]
    assert (name, km.get_value(), km.get_unit()) == ("kilometer", 1000, "m")
    assert qa.units["Jy"][1].get_unit() == "kg.s-2" and qa.units["Jy"][1].get_value() == 1e-26
    assert qa.units["deg"][1].get_value() == 0.017453292519943295
    assert (qa.units["%"][1].get_value(), qa.units["%"][1].get_unit()) == (0.01, "")


@pytest.mark.parametrize("fn, signature", [
    (qa.quantity, "(value, unit=None)"), (qa.is_quantity, "(obj)"), (qa.from_dict, "(d)"),
    (qa.near, "(a, b, prec=None)"), (qa.nearabs, "(a, b, prec)"), (qa.pow, "(q, n)"),
    (qa.root, "(q, n)"), (qa.sin, "(q)"), (qa.atan2, "(a, b)"), (qa.log10, "(q)"),
    (qa.Quantity.get_value, "($self, target=None)"), (qa.Quantity.convert, "($self, other)"),
    (qa.Quantity.to_time, "($self)"),
])
def test_text_signatures(fn, signature):
    assert fn.__text_signature__ == signature


def test_class_surface():
    with raises(TypeError, "cannot create 'quorvel.quanta.Quantity' instances"):
        qa.Quantity()
    assert qa.Quantity.__doc__ == "A value with an attached unit."
    assert [m for m in vars(qa.Quantity) if not m.startswith("_")] == [
        "get_value", "get_unit", "set_value", "to_string", "formatted", "canonical", "get",
        "conforms", "convert", "to_dict", "to_unix_time", "to_angle", "to_time", "norm"]
    with pytest.raises(TypeError):
        hash(q(1, "m"))
    with raises(TypeError, "bad operand type for abs(): 'quorvel.quanta.Quantity'"):
        abs(q(1, "m"))


# ---------------------------------------------------------------------------
# Unit parsing and conversion

@pytest.mark.parametrize("unit, si_unit, factor", [
    ("", "", 1.0), ("   ", "", 1.0), ("  km/s ", "m.s-1", 1000.0),
    ("m/s.kg", "m.kg.s-1", 1.0), ("J/(mol.K)", "m2.kg.s-2.K-1.mol-1", 1.0),
    ("kg.m2/s2", "m2.kg.s-2", 1.0), ("kg.m^2.s^-2", "m2.kg.s-2", 1.0), ("J", "m2.kg.s-2", 1.0),
    ("(m/s)^-2", "m-2.s2", 1.0), ("(km)2", "m2", 1e6), ("dam", "m", 10.0), ("dm", "m", 0.1),
    ("cd", "cd", 1.0), ("min", "s", 60.0), ("ms", "s", 0.001), ("mas", "rad", 4.8481368110953594e-09),
    ("hPa", "m-1.kg.s-2", 100.0), ("Gyr", "s", 31557600.0e9), ("kpc", "m", 3.085677581491367e+19),
    ("\u00b5m", "m", 1e-6), ("m^", "m", 1.0), ("m-", "m", 1.0), ("F", "m-2.kg-1.s4.A2", 1.0),
    ("%", "", 0.01), ("\u2003km\u3000", "m", 1000.0),
])
def test_parse_unit(unit, si_unit, factor):
    got = q(1, unit)
    assert got.get_unit() == unit.strip(" \u2003\u3000")
    assert got.canonical().split(" ", 1)[1] == si_unit
    assert got.get_value(si_unit) == pytest.approx(factor, rel=1e-15)


@pytest.mark.parametrize("unit, message", [
    ("m s", 'invalid unit string "m s"'),
    ("m*", 'expected a unit name, found ""'),
    ("2m", 'expected a unit name, found "2"'),
    ("(m/s", "unbalanced parentheses in unit"),
    ("(m/s]", "unbalanced parentheses in unit"),
    ("foo", 'unknown unit "foo"'),
    ("\u03bcm", 'unknown unit "\u03bcm"'),      # Greek mu, not the micro sign
    ("\u00c5m", 'unknown unit "\u00c5m"'),      # alphabetic, so part of the name
    ("m\u20ac", 'invalid unit string "m\u20ac"'),  # not alphabetic: ends the name
    ('m"', 'invalid unit string "m\\""'),
])
def test_parse_unit_errors(unit, message):
    with raises(RuntimeError, message):
        q(1, unit)


@pytest.mark.parametrize("value, unit, target, expected", [
    (1, "km", "m", 1000.0), (90, "deg", "rad", math.pi / 2), (1, "km", "  m ", 1000.0),
])
def test_get_value_in_unit(value, unit, target, expected):
    assert q(value, unit).get_value(target) == pytest.approx(expected, rel=1e-15)


@pytest.mark.parametrize("value, unit, target, message", [
    (1, "km", "s", "unit s is not conforming to km"),
    (1, "m", "s", "unit s is not conforming to m"),
    (1, "m", "xx", 'unknown unit "xx"'),
])
def test_get_value_errors(value, unit, target, message):
    with raises(RuntimeError, message):
        q(value, unit).get_value(target)


def test_get_value_with_quantity():
    assert q(1, "km").get_value() == 1
    assert q(1, "km").get_value(q(5, "cm")) == pytest.approx(100000.0)
    with raises(RuntimeError, "non-conforming unit type"):
        q(1, "km").get_value(q(1, "s"))
    with raises(TypeError, "'int' object cannot be cast as 'Quantity'"):
        q(1, "km").get_value(3)


@pytest.mark.parametrize("unit", ["m99999999999", "m2147483648", "(m1000000000)3", "m2147483647.m"])
def test_huge_unit_exponents_are_refused(unit):
    with raises(RuntimeError, f'unit exponent out of range in "{unit}"'):
        q(1, unit)


def test_extreme_exponents_within_range():
    assert q(1, "m-2147483648").canonical() == "1 m-2147483648"
    assert q(1, "m2147483647/m").canonical() == "1 m2147483646"


# ---------------------------------------------------------------------------
# Text forms

@pytest.mark.parametrize("value, five, six", [
    (1234.5678, "1234.6", "1234.57"), (123456, "1.2346e+05", "123456"),
    (99999.5, "1e+05", "99999.5"), (0.00001, "0.00001", "0.00001"), (0.000001, "1e-06", "0.000001"), (1e-7, "1e-07", "1e-07"),
    (0.000123456, "0.00012346", "0.000123456"), (299792458, "2.9979e+08", "2.99792e+08"),
    (6.67408e-11, "6.6741e-11", "6.67408e-11"), (2 / 3, "0.66667", "0.666667"),
    (-2.5, "-2.5", "-2.5"), (100, "100", "100"), (1e100, "1e+100", "1e+100"),
    (0.0, "0", "0"), (-0.0, "0", "0"), (12345.5, "12346", "12345.5"), (100000, "1e+05", "100000"),
    (float("nan"), "NaN", "NaN"), (float("inf"), "inf", "inf"), (float("-inf"), "-inf", "-inf"),
    (1e-310, "1e-310", "1e-310"), (1.7976931348623157e308, "1.7977e+308", "1.79769e+308"),
])
def test_number_format(value, five, six):
    assert str(q(value, "")) == five + " "
    assert q(value, "").to_string() == six + " "
    assert repr(q(value, "")) == six + " "


@pytest.mark.parametrize("value, unit, display, diagnostic", [
    (1.5, "Jy", "1.5 Jy", "1.5 Jy"), (2, "", "2 ", "2 "), (1.5, "km/s", "1.5 km/s", "1.5 km/s"),
    (0.5, "d", "0.5 d", "12:00:00"), (1, "rad", "1 rad", "+057.17.45"),
    (2.123456, "s2", "2.1235 s2", "2.12346 s2"), (2.123456, "rad2", "2.1235 rad2", "2.12346 rad2"),
])
def test_display_and_diagnostic(value, unit, display, diagnostic):
    assert str(q(value, unit)) == display
    assert repr(q(value, unit)) == diagnostic


@pytest.mark.parametrize("value, unit, clock", [
    (0.5, "d", "12:00:00"), (1.5, "d", "12:00:00"), (-0.25, "d", "18:00:00"),
    (43200, "s", "12:00:00"), (0, "d", "00:00:00"), (59000.5, "d", "12:00:00"), (12, "h", "12:00:00"),
    (1e300, "d", "00:00:00"), (float("nan"), "d", "00:00:00"), (float("inf"), "s", "00:00:00"),
    # seconds that round to 60 carry into the minutes, hours and the next day
    (59.9999, "s", "00:01:00"), (59.4999, "s", "00:00:59"), (3599.9999, "s", "01:00:00"),
    (86399.9999, "s", "00:00:00"), (-0.0001, "s", "00:00:00"), (7199.5, "s", "02:00:00"),
])
def test_clock_form(value, unit, clock):
    assert q(value, unit).to_time() == clock


@pytest.mark.parametrize("value, unit, angle", [
    (45.5, "deg", "+045.30.00"), (-12.25, "deg", "-012.15.00"), (400, "deg", "+400.00.00"),
    (math.pi, "rad", "+180.00.00"), (1, "rad", "+057.17.45"), (-0.0, "rad", "+000.00.00"),
    (1e300, "deg", "+" + ".".join(["9223372036854775807"] * 3)),
    (float("-inf"), "deg", "-" + ".".join(["9223372036854775807"] * 3)),
    (float("nan"), "deg", "+000.00.00"),
    # arcseconds that round to 60 carry into the arcminutes and degrees
    (10.9999999, "deg", "+011.00.00"), (-10.9999999, "deg", "-011.00.00"), (359.99999999, "deg", "+360.00.00"),
    (10 + 59.99999 / 60, "deg", "+011.00.00"), (10 + 59.4 / 3600, "deg", "+010.00.59"),
])
def test_angle_form(value, unit, angle):
    assert q(value, unit).to_angle() == angle


def sexagesimal(total, width):
    """The fields of a whole number of seconds: whole units, minutes, seconds."""
    return f"{total // 3600:0{width}}", f"{total // 60 % 60:02}", f"{total % 60:02}"


def test_random_clock_and_angle_forms_carry_like_rounding_the_whole_seconds():
    rng = np.random.default_rng(64)
    for value in np.concatenate([rng.uniform(0, 86400, 2000), np.arange(1, 1440) * 60 - rng.uniform(0, 4e-4, 1439)]):
        total = math.floor(value + 0.5) % 86400
        assert q(float(value), "s").to_time() == ":".join(sexagesimal(total, 2)), value
    for value in np.concatenate([rng.uniform(-720, 720, 2000), np.arange(-720, 720) + rng.uniform(-1e-6, 1e-6, 1440)]):
        total = math.floor(abs(value) * 3600 + 0.5)
        assert q(float(value), "deg").to_angle() == ("-" if value < 0 else "+") + ".".join(sexagesimal(total, 3)), value


def test_formatted_and_canonical():
    assert q(12, "h").formatted() == "12:00:00"
    assert q(1, "rad").formatted() == "+057.17.45"
    assert q(1.5, "Jy").formatted() == "1.5 Jy"
    assert q(1, "km/s").canonical() == "1000 m.s-1"
    assert q(90, "deg").canonical() == "1.5708 rad"
    assert q(45, "deg").get() == "0.7854 rad"
    assert q(0.5, "").canonical() == "0.5 "
    assert q(2.5, "km").to_string() == "2.5 km"


def test_time_and_angle_conversion_errors():
    with raises(RuntimeError, "unit d is not conforming to m"):
        q(1, "m").to_time()
    with raises(RuntimeError, "unit rad is not conforming to m"):
        q(1, "m").to_angle()
    with raises(RuntimeError, "unit d is not conforming to m"):
        q(1, "m").to_unix_time()
    assert q(40588, "d").to_unix_time() == 86400.0


# ---------------------------------------------------------------------------
# quantity(), from_dict(), is_quantity()

@pytest.mark.parametrize("text, value, unit", [
    ("1.5Jy", 1.5, "Jy"), ("  10 km ", 10, "km"), ("42", 42, ""), ("  -3 km ", -3, "km"),
    ("1e5 Hz", 100000, "Hz"), (".5 m", 0.5, "m"), ("+2 s", 2, "s"),
    ("2020-01-01", 58849, "d"), ("2020/01/01/12:00:00", 58849.5, "d"),
    ("2020-01-01T06:00:00", 58849.25, "d"), ("2020-01-01 6:30:0", 58849.270833333336, "d"),
    ("1858-11-17", 0, "d"), ("2020-13-01", 59215, "d"), ("2020-03-00", 58908, "d"),
    ("2020-01-01 1:2:3:4", 58849 + (2 * 60 + 3600 + 3) / 86400, "d"),
    ("2020-+1--1", 58847, "d"), (" 1970-01-01 ", 40587, "d"),
])
def test_quantity_from_text(text, value, unit):
    got = qa.quantity(text)
    assert (got.get_value(), got.get_unit()) == (value, unit)


@pytest.mark.parametrize("text", ["abc", "1.5e-3 m", "3xm", "+", "", "-km"])
def test_quantity_invalid_text(text):
    with raises(ValueError, f'invalid quantity string "{text}"'):
        qa.quantity(text)


@pytest.mark.parametrize("text, message", [
    ("2020-01/01", 'expected a unit name, found "-"'),
    ("2020-01-01T12:00", 'expected a unit name, found "-"'),
])
def test_near_dates_fall_through_to_units(text, message):
    with raises(RuntimeError, message):
        qa.quantity(text)


@pytest.mark.parametrize("args, exc, message", [
    ((5,), TypeError, "quantity: a unit is required"),
    (("5", "m"), TypeError, "quantity: value must be a number or string"),
    ((None,), TypeError, "quantity: value must be a number or string"),
    ((5, 3), TypeError, "quantity: unit must be a string"),
    ((5, "foo"), RuntimeError, 'unknown unit "foo"'),
])
def test_quantity_argument_errors(args, exc, message):
    with raises(exc, message):
        qa.quantity(*args)


def test_quantity_from_number():
    assert (q(5, "m").get_value(), q(5, "m").get_unit()) == (5, "m")
    assert q(True, "m").get_value() == 1
    with raises(TypeError, "quantity: a unit is required"):
        qa.quantity(5, None)


def test_from_dict_round_trip():
    d = q(2, "km").to_dict()
    assert d == {"value": 2.0, "unit": "km"} and list(d) == ["value", "unit"]
    back = qa.from_dict({"value": 2, "unit": "km", "other": 1})
    assert back == q(2, "km") and back.get_unit() == "km"


@pytest.mark.parametrize("arg, exc, message", [
    ({"unit": "km"}, ValueError, "from_dict: missing 'value'"),
    ({"value": 2}, ValueError, "from_dict: missing 'unit'"),
    ({"value": "2", "unit": "km"}, TypeError, "from_dict: 'value' must be a number"),
    ({"value": 2, "unit": 3}, TypeError, "from_dict: 'unit' must be a string"),
    ({"value": 2, "unit": "foo"}, RuntimeError, 'unknown unit "foo"'),
    ([1], TypeError, "argument 'd': 'list' object cannot be cast as 'PyDict'"),
])
def test_from_dict_errors(arg, exc, message):
    with raises(exc, message):
        qa.from_dict(arg)


def test_is_quantity():
    assert qa.is_quantity(q(1, "m")) and qa.is_quantity(qa.constants["pi"])
    assert not any(qa.is_quantity(x) for x in (5, None, {"value": 1, "unit": "m"}))


# ---------------------------------------------------------------------------
# Operators and methods

def test_arithmetic():
    s = q(1, "km") + q(500, "m")
    assert (s.get_value(), s.get_unit()) == (1.5, "km")
    assert (q(500, "m") + q(1, "km")).get_value() == 1500
    d = q(1, "km") - q(500, "m")
    assert (d.get_value(), d.get_unit()) == (0.5, "km")
    assert (q(2, "m") * q(3, "s")).get_unit() == "m.s"
    assert (q(2, "") * q(3, "s")).get_unit() == "s"
    assert str(q(6, "m") / q(3, "s")) == "2 m/(s)"
    assert (q(6, "m") / q(3, "")).get_unit() == "m"
    n = -q(2, "Jy")
    assert (n.get_value(), n.get_unit()) == (-2, "Jy")
    assert (q(2, "km") * q(3, "km")).get_value("m2") == pytest.approx(6e6)


@pytest.mark.parametrize("op, message", [
    (lambda a, b: a + b, "cannot add quantities of different dimensions"),
    (lambda a, b: a - b, "cannot subtract quantities of different dimensions"),
])
def test_arithmetic_dimension_errors(op, message):
    with raises(RuntimeError, message):
        op(q(1, "m"), q(1, "s"))


@pytest.mark.parametrize("op, type_name", [
    (lambda x: x * 2, "int"), (lambda x: x + 2, "int"), (lambda x: x - 2.0, "float"),
    (lambda x: x / 2, "int"), (lambda x: x == 1, "int"), (lambda x: 1 == x, "int"),
    (lambda x: x != None, "NoneType"),  # noqa: E711
])
def test_no_arithmetic_or_equality_with_numbers(op, type_name):
    with raises(TypeError, f"'{type_name}' object cannot be cast as 'Quantity'"):
        op(q(1, "m"))


def test_number_on_the_left_is_unsupported():
    with pytest.raises(TypeError, match="unsupported operand type"):
        2 * q(1, "m")


def test_ordering_is_unsupported():
    with pytest.raises(TypeError, match="'<' not supported"):
        q(1, "m") < q(2, "m")  # noqa: B015
    x = q(1, "m")
    with pytest.raises(TypeError):
        x < x  # noqa: B015


@pytest.mark.parametrize("a, b, equal", [
    (q(1000, "m"), q(1, "km"), True), (q(1, "m"), q(1, "s"), False),
    (q(1e6, "m"), q(1e6 + 1e-7, "m"), True), (q(1e6, "m"), q(1e6 + 1e-5, "m"), False),
    (q(0, "m"), q(1e-13, "m"), True), (q(0, "m"), q(1e-11, "m"), False),
    (q(float("nan"), "m"), q(float("nan"), "m"), False),
])
def test_equality(a, b, equal):
    assert (a == b) is equal
    assert (a != b) is (not equal)


def test_convert_and_set_value():
    x = q(1, "km")
    assert x.convert(q(3, "m")) is None
    assert (x.get_value(), x.get_unit()) == (1000, "m")
    with raises(RuntimeError, "Quantum::assure non-conforming unit type"):
        x.convert(q(1, "s"))
    assert (x.get_value(), x.get_unit()) == (1000, "m")
    with raises(RuntimeError, "Already mutably borrowed"):
        x.convert(x)
    with raises(RuntimeError, "Already mutably borrowed"):
        x.set_value(x)
    assert (x.get_value(), x.get_unit()) == (1000, "m")
    y = q(1, "km")
    y.set_value(q(250, "m"))
    assert (y.get_value(), y.get_unit()) == (0.25, "km")
    with raises(RuntimeError, "Quantum::assure non-conforming unit type"):
        y.set_value(q(1, "s"))
    with raises(TypeError, "'float' object cannot be cast as 'Quantity'"):
        y.set_value(1.0)


def test_small_methods():
    x = q(-3, "km")
    assert x.norm() == 3 and x.get_unit() == "km"
    assert x.conforms(q(1, "m")) and not x.conforms(q(1, "s"))
    with raises(TypeError, "'str' object cannot be cast as 'Quantity'"):
        x.conforms("m")
    with raises(TypeError, "get_value() takes at most 1 argument (2 given)"):
        x.get_value("m", "m")
    with raises(TypeError, "convert() missing required argument 'other' (pos 1)"):
        x.convert()


# ---------------------------------------------------------------------------
# The mathematical functions

@pytest.mark.parametrize("fn, value, unit, expected", [
    (qa.sin, 90, "deg", 1.0), (qa.sin, 0.5, "", 0.479425538604203), (qa.sin, 50, "%", math.sin(50)),
    (qa.cos, 0, "", 1.0), (qa.tan, 45, "deg", 1.0), (qa.asin, 1, "", 1.5707963267948966),
    (qa.acos, 1, "", 0.0), (qa.atan, 1, "", math.pi / 4), (qa.exp, 1, "", 2.718281828459045),
    (qa.log, 0, "", -math.inf), (qa.log10, 1000, "", 3.0),
])
def test_math_functions(fn, value, unit, expected):
    got = fn(q(value, unit))
    assert got.get_unit() == ""
    assert got.get_value() == pytest.approx(expected, rel=1e-15, abs=1e-15)


@pytest.mark.parametrize("fn, unit, message", [
    (qa.sin, "m", "Quantum::sin illegal unit type 'm'"),
    (qa.acos, "s", "Quantum::acos illegal unit type 's'"),
    (qa.sin, "rad/s", "unit rad is not conforming to rad/s"),
    (qa.exp, "rad", "Quantum::exp illegal unit type 'rad'"),
    (qa.log10, "m", "Quantum::log10 illegal unit type 'm'"),
])
def test_math_function_unit_errors(fn, unit, message):
    with raises(RuntimeError, message):
        fn(q(1, unit))


def test_atan2():
    assert qa.atan2(q(1, ""), q(1, "")).get_value() == 0.7853981633974483
    assert qa.atan2(q(1, "deg"), q(1, "rad")).get_value() == math.atan2(0.017453292519943295, 1)
    with raises(RuntimeError, "atan2: quantities must conform"):
        qa.atan2(q(1, "m"), q(1, "s"))
    with raises(RuntimeError, "Quantum::atan2 illegal unit type 'm'"):
        qa.atan2(q(1, "m"), q(1, "m"))


def test_abs_ceil_floor():
    assert str(qa.abs(q(-2, "km"))) == "2 km"
    assert str(qa.ceil(q(1.2, "km"))) == "2 km"
    assert str(qa.floor(q(-1.2, "km"))) == "-2 km"
    with raises(TypeError, "'int' object cannot be cast as 'Quantity'"):
        qa.abs(3)


@pytest.mark.parametrize("value, unit, n, result, text, si_unit", [
    (2, "m", 3, 8, "(m)3", "m3"), (2, "km", 2, 4, "(km)2", "m2"), (2, "m", -1, 0.5, "(m)-1", "m-1"),
    (2, "m", 0, 1, "(m)0", ""), (3, "", 2, 9, "", ""),
])
def test_pow(value, unit, n, result, text, si_unit):
    got = qa.pow(q(value, unit), n)
    assert (got.get_value(), got.get_unit()) == (result, text)
    assert got.canonical().split(" ", 1)[1] == si_unit
    assert qa.from_dict(got.to_dict()) == got
    assert qa.pow(q=q(value, unit), n=n) == got


def test_pow_factor_and_errors():
    assert qa.pow(q(2, "km"), 2).get_value("m2") == 4e6
    with raises(TypeError, "argument 'n': 'float' object cannot be interpreted as an integer"):
        qa.pow(q(2, "m"), 2.5)
    with raises(OverflowError, "argument 'n': Python int too large to convert to C int"):
        qa.pow(q(2, "m"), 2**31)
    with raises(RuntimeError, 'unit exponent out of range in "m2"'):
        qa.pow(q(2, "m2"), 2**31 - 1)


@pytest.mark.parametrize("value, unit, n, result, text", [
    (9, "m2", 2, 3, "m"), (4, "Hz", -1, 0.25, "s"), (8, "cm3", 3, 0.02, "m"),
    (4, "km2", 2, 2000, "m"), (16, "%", 2, 0.4, ""), (27, "m3.s-3", 3, 3, "m.s-1"),
])
def test_root_text_matches_value(value, unit, n, result, text):
    got = qa.root(q(value, unit), n)
    assert got.get_unit() == text
    assert got.get_value() == pytest.approx(result, rel=1e-15)
    # The text names the scale of the value: the SI value survives a round trip.
    assert qa.from_dict(got.to_dict()) == got
    # And it is the true root of the SI value.
    given = q(value, unit)
    assert got.get_value() ** n == pytest.approx(given.get_value(given.canonical().split(" ", 1)[1]))


def test_sqrt():
    got = qa.sqrt(q(4, "m2"))
    assert (got.get_value(), got.get_unit()) == (2, "m")
    with raises(RuntimeError, 'root 2 of unit "m" would have fractional exponents'):
        qa.sqrt(q(4, "m"))


@pytest.mark.parametrize("unit, n", [("m3", 2), ("m2.s", 2), ("m4", 3), ("m", -2)])
def test_root_refuses_fractional_exponents(unit, n):
    with raises(RuntimeError, f'root {n} of unit "{unit}" would have fractional exponents'):
        qa.root(q(1, unit), n)


def test_root_zero_index():
    with raises(ValueError, "root: zero index"):
        qa.root(q(1, "m"), 0)
    with raises(ValueError, "root: zero index"):
        qa.root(5, 0)


@pytest.mark.parametrize("a, b, prec, close", [
    (q(1, "km"), q(1000.00000000005, "m"), None, True),
    (q(1, "km"), q(1000.0000000001, "m"), None, False),
    (q(1, "m"), q(1, "s"), None, False),
    (q(1, "m"), q(1.1, "m"), 0.1, True),
    (q(0, ""), q(1e-310, ""), None, False),
    (q(0, ""), q(0, ""), None, True),
    (q(float("nan"), ""), q(1, ""), 1.0, False),
])
def test_near(a, b, prec, close):
    assert qa.near(a, b, prec) is close


@pytest.mark.parametrize("a, b, prec, close", [
    (q(1, "km"), q(999.5, "m"), 1, True), (q(1, "m"), q(1, "s"), 0.5, True),
    (q(1, "km"), q(998, "m"), 1, False),
])
def test_nearabs(a, b, prec, close):
    assert qa.nearabs(a, b, prec) is close


def test_near_argument_errors():
    with raises(TypeError, "nearabs() missing required argument 'prec' (pos 3)"):
        qa.nearabs(q(1, "m"), q(1, "m"))
    with raises(TypeError, "argument 'prec': must be real number, not str"):
        qa.near(q(1, "m"), q(1, "m"), "x")
    with raises(TypeError, "argument 'prec': must be real number, not NoneType"):
        qa.nearabs(q(1, "m"), q(1, "m"), None)


# ---------------------------------------------------------------------------
# Quotients with an empty left unit text

def test_reciprocal_quotient_text_parses():
    r = q(1, "") / q(2, "m")
    assert (r.get_value(), r.get_unit(), str(r)) == (0.5, "(m)-1", "0.5 (m)-1")
    assert qa.from_dict(r.to_dict()) == r
    assert qa.ceil(r).get_unit() == "(m)-1" and qa.floor(r).get_value() == 0
    x = q(3, "km-1")
    x.convert(r)
    assert (x.get_value(), x.get_unit()) == (pytest.approx(0.003), "(m)-1")
    assert (q(1, "") / q(4, "km/s")).get_value("s/m") == pytest.approx(0.25e-3)
