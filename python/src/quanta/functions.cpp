// The functions of quorvel.quanta: quantity, is_quantity, from_dict, and the
// eighteen mathematical functions, each a thin wrapper over the core.
#include "quanta/functions.h"

#include <string>
#include <utility>

#include "core/binding.h"
#include "core/methods.h"
#include "quanta/calendar.h"
#include "quanta/operations.h"
#include "quanta/text_forms.h"
#include "core/quantity.h"
#include "util/quote.h"

namespace qv::python::quanta {

namespace core = qv::quanta;

namespace {

// A number through the interpreter's float conversion (ints and bools work,
// a str does not); nothing, with no error left pending, otherwise.
std::optional<double> number_of(PyObject* obj) {
  // Callers use this as a plain test as well as a conversion, so the pending error has to go: each
  // raises its own TypeError afterwards, and an exception left over from the conversion would
  // otherwise still be set.
  std::optional<double> value = to_f64(obj);
  if (!value) PyErr_Clear();
  return value;
}

// ---------------------------------------------------------------------------
// quantity, is_quantity, from_dict

constexpr Signature kQuantitySig{"quantity", {"value", "unit"}, 1};

// A text: a calendar date (an MJD in days), else a number followed by a unit.
PyObject* quantity_from_text(std::string_view text) {
  // Dates are tried before the number and unit split, so a text that reads as a date never reaches
  // the second parser. For example "2020-01-01" becomes 58849 with unit "d".
  if (std::optional<double> mjd = core::date_text_mjd(text)) {
    return wrap_result(Quantity::make(*mjd, "d"));
  }
  // "1.5Jy" splits into 1.5 and "Jy". The split does not settle whether the unit is known;
  // Quantity::make judges that, and wrap_result reports its error.
  std::optional<std::pair<double, std::string_view>> split = core::split_quantity_string(text);
  if (!split) return value_error("invalid quantity string " + quote_text(text));
  return wrap_result(Quantity::make(split->first, split->second));
}

// Two call forms share this entry. With a unit, the value must convert to a number; without one,
// it must be a text that carries its own unit or is a date. Each failure returns nullptr with a
// Python error set, as the calling convention requires.
PyObject* quantity(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kQuantitySig, args, nargs, kwnames);
  if (!bound) return nullptr;
  PyObject* value = bound->get(0);
  PyObject* unit = bound->get(1);
  // An explicit None counts the same as leaving the unit out, so quantity("1.5Jy", None) still
  // takes the text path.
  if (unit != nullptr && unit != Py_None) {
    // A str value fails here even if it looks numeric: quantity("1.5", "Jy") is a TypeError,
    // because number_of does not parse text. The value is checked before the unit, so a call with
    // both wrong reports the value.
    std::optional<double> number = number_of(value);
    if (!number) return type_error("quantity: value must be a number or string");
    if (!PyUnicode_Check(unit)) return type_error("quantity: unit must be a string");
    std::optional<std::string_view> unit_text = to_str(unit);
    // Passing the type check does not guarantee a view of the text; when to_str yields nothing,
    // its own error is passed on unchanged.
    if (!unit_text) return nullptr;
    return wrap_result(Quantity::make(*number, *unit_text));
  }
  if (!PyUnicode_Check(value)) {
    // The conversion serves only to choose the message: quantity(5) is told that a unit is
    // missing, while quantity([]) is told that its value has the wrong type.
    if (number_of(value)) return type_error("quantity: a unit is required");
    return type_error("quantity: value must be a number or string");
  }
  std::optional<std::string_view> text = to_str(value);
  if (!text) return nullptr;
  return quantity_from_text(*text);
}

constexpr Signature kIsQuantitySig{"is_quantity", {"obj"}, 1};

// An object of another type is a normal False answer here, not an error; only a failed binding
// returns nullptr.
PyObject* is_quantity_fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kIsQuantitySig, args, nargs, kwnames);
  if (!bound) return nullptr;
  return PyBool_FromLong(is_quantity(bound->get(0)));
}

constexpr Signature kFromDictSig{"from_dict", {"d"}, 1};

// Reads the two keys in a fixed order, value before unit, so a dict lacking both reports 'value'.
// Missing keys give a ValueError and wrongly typed entries a TypeError. Other keys are ignored.
PyObject* from_dict(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kFromDictSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  PyObject* dict = bound->dict(0);  // borrowed
  if (dict == nullptr) return nullptr;
  PyObject* value = PyDict_GetItemString(dict, "value");  // borrowed
  if (value == nullptr) return value_error("from_dict: missing 'value'");
  // The borrowed value is turned into a C++ double at once, so nothing later depends on the dict
  // still holding it.
  std::optional<double> number = number_of(value);
  if (!number) return type_error("from_dict: 'value' must be a number");
  PyObject* unit = PyDict_GetItemString(dict, "unit");  // borrowed
  if (unit == nullptr) return value_error("from_dict: missing 'unit'");
  if (!PyUnicode_Check(unit)) return type_error("from_dict: 'unit' must be a string");
  std::optional<std::string_view> unit_text = to_str(unit);
  if (!unit_text) return nullptr;
  return wrap_result(Quantity::make(*number, *unit_text));
}

// ---------------------------------------------------------------------------
// Functions of one quantity


template <const char* Name>
constexpr Signature kOneQuantitySig{Name, {"q"}, 1};

// Binds the one parameter q and hands its quantity to `impl`.
template <const Signature& Sig, PyObject* (*Impl)(const Quantity&)>
PyObject* of_one(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Sig and Impl are template arguments, so each pair yields a separate plain function that fits a
  // method table row without any runtime lookup. The quantity lives in this frame, so Impl must
  // not keep the reference beyond the call.
  std::optional<Args> bound = bind(Sig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<Quantity> q = get_core(bound->get(0));
  if (!q) return nullptr;
  return Impl(*q);
}

// Fixing F at compile time gives each mathematical function the signature of_one expects of its
// Impl. Errors from core::apply, such as a unit the function does not accept, travel through
// wrap_result.
template <core::MathFunction F>
PyObject* math_impl(const Quantity& q) {
  return wrap_result(core::apply(F, q));
}

// core::abs hands back a plain quantity with no error to unpack, hence wrap here and wrap_result
// in its neighbours.
PyObject* abs_impl(const Quantity& q) { return wrap(core::abs(q)); }
PyObject* ceil_impl(const Quantity& q) { return wrap_result(core::ceil(q)); }
PyObject* floor_impl(const Quantity& q) { return wrap_result(core::floor(q)); }
// The same Quantity::root that the two-argument root function calls, with the index fixed at 2.
PyObject* sqrt_impl(const Quantity& q) { return wrap_result(q.root(2)); }

// ---------------------------------------------------------------------------
// Functions of two quantities, and of a quantity and an integer

// The quantities of parameters a and b, a first.
std::optional<std::pair<Quantity, Quantity>> quantities_ab(const Args& args) {
  // Converting a before b fixes which error is seen when both are wrong. An empty result means
  // get_core has already set the error, so callers just return nullptr.
  std::optional<Quantity> a = get_core(args.get(0));
  if (!a) return std::nullopt;
  std::optional<Quantity> b = get_core(args.get(1));
  if (!b) return std::nullopt;
  return std::pair{std::move(*a), std::move(*b)};
}

constexpr Signature kAtan2Sig{"atan2", {"a", "b"}, 2};

PyObject* atan2(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kAtan2Sig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::optional<std::pair<Quantity, Quantity>> ab = quantities_ab(*bound);
  if (!ab) return nullptr;
  // The core:: qualifier is needed: plain atan2 would name this wrapper. The same holds for pow
  // below.
  return wrap_result(core::atan2(ab->first, ab->second));
}

// The trailing number is the count of required parameters. closeness reads it to tell the two
// functions apart: 2 makes prec optional for near, 3 makes it mandatory for nearabs.
constexpr Signature kNearSig{"near", {"a", "b", "prec"}, 2};
constexpr Signature kNearabsSig{"nearabs", {"a", "b", "prec"}, 3};

// The tolerance first (its TypeError names "prec"), then the two quantities.
template <const Signature& Sig, bool (*Test)(const core::Quantity&, const core::Quantity&, double)>
PyObject* closeness(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(Sig, args, nargs, kwnames);
  if (!bound) return nullptr;
  double prec = 1e-13;  // near's default, for an omitted or None tolerance
  // Only near can take the default. nearabs(a, b, None) has required equal to 3, so None goes on
  // to the float conversion like any other argument.
  const bool default_prec = Sig.required < 3 && bound->get(2) == Py_None;
  if (!default_prec && !convert_arg(*bound, 2, to_f64, prec)) return nullptr;
  std::optional<std::pair<Quantity, Quantity>> ab = quantities_ab(*bound);
  if (!ab) return nullptr;
  // Both quantities and prec are plain C++ values by now, so Test returns a bare bool and has no
  // way to report an error.
  return PyBool_FromLong(Test(ab->first, ab->second, prec));
}

constexpr Signature kPowSig{"pow", {"q", "n"}, 2};
constexpr Signature kRootSig{"root", {"q", "n"}, 2};

// The exponent is converted before the quantity, so a bad n is reported ahead of a bad q. It is
// held as a 32-bit integer; zero and negative values are passed to core::pow.
PyObject* pow(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kPowSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::int32_t n = 0;
  if (!convert_arg(*bound, 1, to_i32, n)) return nullptr;
  std::optional<Quantity> q = get_core(bound->get(0));
  if (!q) return nullptr;
  return wrap_result(core::pow(*q, n));
}

PyObject* root(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  std::optional<Args> bound = bind(kRootSig, args, nargs, kwnames);
  if (!bound) return nullptr;
  std::int32_t n = 0;
  if (!convert_arg(*bound, 1, to_i32, n)) return nullptr;
  // Zero is refused before q is looked at, so root(x, 0) gives this ValueError whatever x is.
  // Negative indices go on to Quantity::root.
  if (n == 0) return value_error("root: zero index");
  std::optional<Quantity> q = get_core(bound->get(0));
  if (!q) return nullptr;
  return wrap_result(q->root(n));
}

// ---------------------------------------------------------------------------
// The method table, in the order the submodule adds the functions.

constexpr char kSin[] = "sin", kCos[] = "cos", kTan[] = "tan", kAsin[] = "asin", kAcos[] = "acos",
               kAtan[] = "atan", kExp[] = "exp", kLog[] = "log", kLog10[] = "log10",
               kAbs[] = "abs", kCeil[] = "ceil", kFloor[] = "floor", kSqrt[] = "sqrt";

// The row of the function of one quantity named Name.
template <const char* Name, PyObject* (*Impl)(const Quantity&)>
PyMethodDef of_one_method(const char* doc) {
  // One Name feeds both the binding signature and the table row, so the two cannot drift apart. It
  // must be a named array such as kSin, since a string literal cannot be a template argument.
  return method<&of_one<kOneQuantitySig<Name>, Impl>>(Name, doc);
}

// CPython function objects keep a pointer to their row, so the table must have static storage. In
// each doc, the text before "\n--\n\n" is what CPython exposes as the signature, so it must start
// with the function's name.
PyMethodDef function_defs[] = {
    method<&quantity>("quantity",
        "quantity(value, unit=None)\n--\n\n"
        "A Quantity from a number and a unit string, from a text such as '1.5Jy', or from a "
        "calendar date text ('2020-01-01', '2020/01/01/12:00:00') as an MJD in days."),
    method<&is_quantity_fn>("is_quantity", "is_quantity(obj)\n--\n\nWhether obj is a Quantity."),
    method<&closeness<kNearSig, core::near>>("near",
        "near(a, b, prec=None)\n--\n\n"
        "Relative closeness of two conforming quantities (default tolerance 1e-13)."),
    method<&closeness<kNearabsSig, core::nearabs>>("nearabs",
        "nearabs(a, b, prec)\n--\n\nAbsolute closeness of the SI values."),
    method<&from_dict>("from_dict",
        "from_dict(d)\n--\n\nA Quantity from a dict {'value': number, 'unit': str}."),
    method<&pow>("pow", "pow(q, n)\n--\n\nInteger power of a quantity."),
    method<&root>("root", "root(q, n)\n--\n\nInteger root of a quantity."),
    of_one_method<kSqrt, sqrt_impl>("sqrt(q)\n--\n\nSquare root of a quantity."),
    of_one_method<kAbs, abs_impl>("abs(q)\n--\n\nAbsolute value, unit kept."),
    of_one_method<kSin, math_impl<core::MathFunction::Sin>>(
        "sin(q)\n--\n\nSine of an angle or a dimensionless quantity."),
    of_one_method<kCos, math_impl<core::MathFunction::Cos>>(
        "cos(q)\n--\n\nCosine of an angle or a dimensionless quantity."),
    of_one_method<kTan, math_impl<core::MathFunction::Tan>>(
        "tan(q)\n--\n\nTangent of an angle or a dimensionless quantity."),
    of_one_method<kAsin, math_impl<core::MathFunction::Asin>>(
        "asin(q)\n--\n\nArc sine, in radians as a dimensionless quantity."),
    of_one_method<kAcos, math_impl<core::MathFunction::Acos>>(
        "acos(q)\n--\n\nArc cosine, in radians as a dimensionless quantity."),
    of_one_method<kAtan, math_impl<core::MathFunction::Atan>>(
        "atan(q)\n--\n\nArc tangent, in radians as a dimensionless quantity."),
    method<&atan2>("atan2",
        "atan2(a, b)\n--\n\nArc tangent of a/b for conforming quantities, in radians."),
    of_one_method<kExp, math_impl<core::MathFunction::Exp>>(
        "exp(q)\n--\n\nExponential of a dimensionless quantity only."),
    of_one_method<kLog, math_impl<core::MathFunction::Log>>(
        "log(q)\n--\n\nNatural logarithm of a dimensionless quantity only."),
    of_one_method<kLog10, math_impl<core::MathFunction::Log10>>(
        "log10(q)\n--\n\nDecimal logarithm of a dimensionless quantity only."),
    of_one_method<kCeil, ceil_impl>("ceil(q)\n--\n\nCeiling of the value; the unit is kept."),
    of_one_method<kFloor, floor_impl>("floor(q)\n--\n\nFloor of the value; the unit is kept."),
};

}  // namespace

// The span takes its length from the array, which has no null row at its end. A new row is picked
// up without a count to update, but the data must not be handed to an API that looks for a
// terminator.
std::span<PyMethodDef> functions() { return function_defs; }

}  // namespace qv::python::quanta
