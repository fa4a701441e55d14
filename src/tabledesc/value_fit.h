// The one rule for a value entering a cell or a keyword of a given type.
//
// Every way a value reaches a table (the Python methods, TaQL's writes, ASCII
// text, images) asks here whether the type holds it and, when it does, gets
// the value back in the type's own representation.  The rule, per target:
//
//   integers (UChar, Short, UShort, Int, UInt, Int64): integers in the
//     type's range and Bool as 0/1; a float when finite and in range after
//     truncation toward zero, its fraction truncated or refused as FitFrom
//     says.  NaN, infinities, values out of range, negatives into an
//     unsigned type: refused.
//   Float, Double: every integer (nearest, as NumPy's casts round), Bool as
//     0/1, every float; a finite double whose Float would overflow to an
//     infinity is refused (NaN and the infinities themselves are floats).
//   Complex, DComplex: reals (imaginary 0) and complex values; a DComplex
//     whose finite part overflows Float is refused from Complex.
//   Bool: only Bool, and where FitFrom says so the integers 0 and 1 (TaQL,
//     whose TRUE and FALSE are those integers).  String: only text, or, where FitFrom says so, a
//     number's text form.  Char: integers from -128 to 255 (held as bytes).
//   Complex values into real types, text into numbers, arrays into scalar
//     cells, scalars into array cells, records into non-record cells and the
//     reverse, cells of another shape than a column's fixed one, and cells of
//     another number of axes than a column's declared ndim: refused.
//
// Nothing here throws or allocates beyond the values it returns.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tabledesc/tabledesc.h"
#include "types/data_type.h"
#include "types/value.h"
#include "util/bytes.h"
#include "util/numeric.h"
#include "util/result.h"

namespace qv::tabledesc {

/// How a value reached the cell: the two points where the ways in differ.
struct FitFrom {
  bool truncate_fractions = false;  // NumPy buffers, TaQL: 2.7 -> 2 into an integer type; else refused
  bool numbers_as_text = false;     // TaQL: a number into a String cell takes its text form; else refused
  bool integers_as_bool = false;    // TaQL (no Boolean literal): the integers 0 and 1 into Bool; else refused
};

enum class FitErrorKind : std::uint8_t {
  WrongKind,   // a kind the type never holds: text into a number, complex into a real, a number into Bool ...
  Fraction,    // a float with a fraction into an integer type, where fractions are not truncated
  NotFinite,   // NaN or an infinity into an integer type
  OutOfRange,  // past the type's range: integers, negatives into unsigned types, finite values past Float
  Shape,       // a cell whose shape is not the column's fixed shape, or does not describe its elements
  TooLong,     // a text longer, in UTF-8 bytes, than its String column's maxlen
};

/// Why a value cannot be stored.  The caller adds where (column or keyword,
/// row, line and field) in front of message().
struct FitError {
  FitErrorKind kind = FitErrorKind::WrongKind;
  DataType target;                      // the cell or keyword type (an array column's array type)
  std::string value;                    // the offending value, printable: "NaN", "300", "'abc'", "(1+2j)"
  std::string what;                     // WrongKind: the value's kind, "text", "complex value", "array" ...
  std::optional<std::uint64_t> element; // an array cell's element at fault, in C order
  std::vector<std::uint64_t> shape;     // Shape: the cell's shape, C order
  std::vector<std::uint64_t> fixed;     // Shape: the column's fixed shape, C order
  std::int32_t axes = -1;               // Shape: the column's declared number of axes, when that is at fault
  std::uint64_t bytes = 0;              // TooLong: the text's length in UTF-8 bytes
  std::int32_t maxlen = 0;              // TooLong: the column's maxlen
  bool untyped = false;                 // no type was asked for (a keyword, a record field): `target` is
                                        // only the widest kind that could have held the value

  /// A wrong kind rather than a wrong value: Python raises TypeError for
  /// these (and for a refused fraction, as it always has), ValueError for
  /// the rest.
  bool is_kind_error() const { return kind == FitErrorKind::WrongKind || kind == FitErrorKind::Fraction; }

  ///   WrongKind   "cannot store the {what} {value} in a{n} {target} column"
  ///   Fraction    "cannot store {value} in a{n} {target} column: it has a fraction"
  ///   NotFinite   "cannot store {value} in a{n} {target} column"
  ///   OutOfRange  "cannot store {value} in a{n} {target} column: outside {range}"
  ///   Shape       "cannot store a cell of shape [..] in a column of fixed shape [..]"
  ///               "cannot store a cell of shape [..] (1 axis) in a column of cells of 2 axes"
  ///   TooLong     "cannot store the text {value}: it is {n} bytes long, past the column's maxlen {m}"
  /// Untyped, no column is named: "cannot store {value}: outside {range}".
  /// An array element is named first: "element {i}: ...".
  std::string message() const;
};

/// One scalar value as an element of `target` (a scalar column or keyword
/// type, or an array column's element type): the value in the type's own
/// variant, or why not.
Result<RecordValue, FitError> fit_scalar(DataType target, RecordValue v, FitFrom from);

/// A whole cell for `column`: for a record column a record nested no deeper
/// than record::kMaxNesting whose arrays describe their elements and whose
/// stored text a cell holds (record/cell_text.h); for a String scalar column
/// a text of at most `maxlen` UTF-8 bytes when maxlen is 1 or more (its cells
/// are that wide on disk, and a longer text would be cut, possibly inside a
/// character); for an array
/// column an array whose shape describes its elements, of the column's fixed
/// shape when it has one, with every element fitted to the element type; for
/// a scalar column fit_scalar.  An array given in the column's element type
/// is moved through without an element loop.
Result<RecordValue, FitError> fit_cell(const ColumnDesc& column, RecordValue v, FitFrom from);

/// Array data as data of `target`'s element type, every element fitted; the
/// error names the first element that does not fit.
Result<ArrayData, FitError> fit_array_data(DataType target, ArrayData data, FitFrom from);

/// A number known by its exact value that no machine type holds as given: a
/// Python int past 64 bits, a Decimal, a Fraction, an extended-precision
/// float.  The way in works these facts out; the rule below decides.
struct ExactNumber {
  bool integral = false;
  std::optional<std::int64_t> int64;  // integral and within Int64
  std::optional<double> nearest;      // the nearest double (-0.0 for a zero given negative); nothing past
                                      // the range of Double
  bool nearest_exact = false;         // the nearest double is the value itself
  std::int8_t side = 0;               // the sign of (value - nearest): where the value lies from it
  bool integer_kind = false;          // given as an integer (a Python int), not as a real number
  std::string text;                   // as the user wrote it, for messages
};

/// The exact number as a value of `target`: an integer type takes an
/// integer in its range (a fraction is refused, past the range refused);
/// Float, Double, Complex and DComplex take the nearest value within their
/// range (past it refused, never an infinity); every other type refuses it.
Result<RecordValue, FitError> fit_exact(DataType target, const ExactNumber& number, FitFrom from);

/// The Float nearest to a value whose nearest double is `nearest` and which
/// lies on the side `side` of it (the sign of value - nearest), ties to
/// even: the value rounded once, as if from its exact digits.  Nothing past
/// the range of Float (a finite value that would round to an infinity).
std::optional<float> nearest_float(double nearest, int side);

/// The exact number where no type is given (a keyword): an integer given as
/// one stays an integer (Int or Int64; past Int64 refused); a real number is
/// a Double when the nearest double is the value or the value has a
/// fraction, Int or Int64 for an integer that Double does not hold; past
/// both ranges refused.
Result<RecordValue, FitError> exact_value(const ExactNumber& number);

/// Whether `type` is one of the integer types UChar, Short, UShort, Int,
/// UInt and Int64 (Char, held as bytes, is not).
inline bool is_integer_type(DataType type) {
  switch (type) {
    case DataType::UChar: case DataType::Short: case DataType::UShort: case DataType::Int: case DataType::UInt:
    case DataType::Int64:
      return true;
    default:
      return false;
  }
}

/// The range of an integer type as text, "-2147483648 to 2147483647"; empty
/// for every other type.
std::string integer_range_text(DataType type);

// ---------------------------------------------------------------------------
// Typed buffers, checked in bulk.  S is one of bool, BoolElem, the fixed-width
// integers of 8 to 64 bits, float, double and their complex forms.

namespace fit_detail {

template <class S>
inline constexpr bool kIsComplex = false;
template <class T>
inline constexpr bool kIsComplex<std::complex<T>> = true;

template <class S>
inline constexpr bool kIsBool = std::is_same_v<S, bool> || std::is_same_v<S, BoolElem>;

template <class S>
inline constexpr bool kIsInteger = std::is_integral_v<S> && !kIsBool<S>;

// A float as an element of the integer type T: finite and in T's range
// after truncation toward zero (numeric::fits_integer), and without a
// fraction unless fractions are truncated.
template <class T, class F>
bool float_fits_integer(F x, bool truncate) {
  return numeric::fits_integer<T>(x) && (truncate || std::trunc(x) == x);
}

// A finite value whose R (a narrower float) is an infinity.
template <class R, class F>
bool overflows_as(F x) {
  if constexpr (sizeof(R) >= sizeof(F)) {
    return false;
  } else {
    return std::isfinite(x) && std::isinf(static_cast<R>(x));
  }
}

template <class T>
struct Tag {
  using type = T;
};

// Calls f(Tag<T>{}) with T the element type of the numeric or Bool type
// `target`; false when the type has none (String, Char, the rest).
template <class F>
bool with_numeric_target(DataType target, F&& f) {
  switch (target) {
    case DataType::Bool: f(Tag<bool>{}); return true;
    case DataType::UChar: f(Tag<std::uint8_t>{}); return true;
    case DataType::Short: f(Tag<std::int16_t>{}); return true;
    case DataType::UShort: f(Tag<std::uint16_t>{}); return true;
    case DataType::Int: f(Tag<std::int32_t>{}); return true;
    case DataType::UInt: f(Tag<std::uint32_t>{}); return true;
    case DataType::Int64: f(Tag<std::int64_t>{}); return true;
    case DataType::Float: f(Tag<float>{}); return true;
    case DataType::Double: f(Tag<double>{}); return true;
    case DataType::Complex: f(Tag<std::complex<float>>{}); return true;
    case DataType::DComplex: f(Tag<std::complex<double>>{}); return true;
    default: return false;
  }
}

/// Whether every value of S is a value of T (no element needs a look).
template <class T, class S>
constexpr bool always_fits() {
  if constexpr (std::is_same_v<T, S>) {
    return true;
  } else if constexpr (kIsBool<T>) {
    return kIsBool<S>;
  } else if constexpr (kIsBool<S>) {
    return true;
  } else if constexpr (kIsComplex<S>) {
    return kIsComplex<T> && sizeof(T) >= sizeof(S);
  } else if constexpr (kIsComplex<T>) {
    return kIsInteger<S> || sizeof(typename T::value_type) >= sizeof(S);
  } else if constexpr (std::is_floating_point_v<T>) {
    return kIsInteger<S> || sizeof(T) >= sizeof(S);
  } else if constexpr (std::is_floating_point_v<S>) {
    return false;
  } else {
    // integer into integer: the whole range of S lies inside T's
    return std::cmp_greater_equal(std::numeric_limits<S>::min(), std::numeric_limits<T>::min()) &&
           std::cmp_less_equal(std::numeric_limits<S>::max(), std::numeric_limits<T>::max());
  }
}

/// Whether the element `s` is a value of T under `from`.
template <class T, class S>
bool element_fits(S s, FitFrom from) {
  if constexpr (always_fits<T, S>()) {
    return true;
  } else if constexpr (kIsBool<T> && kIsInteger<S>) {
    return from.integers_as_bool && (s == 0 || s == 1);
  } else if constexpr (kIsBool<T> || (kIsComplex<S> && !kIsComplex<T>)) {
    return false;  // a kind the type never holds
  } else if constexpr (kIsComplex<S>) {
    using R = typename PartOf<T>::type;
    return !overflows_as<R>(s.real()) && !overflows_as<R>(s.imag());
  } else if constexpr (kIsComplex<T> || std::is_floating_point_v<T>) {
    return !overflows_as<typename PartOf<T>::type>(s);
  } else if constexpr (std::is_floating_point_v<S>) {
    return float_fits_integer<T>(s, from.truncate_fractions);
  } else {
    return std::in_range<T>(s);
  }
}

// Char cells are held as bytes: integers from -128 to 255.
template <class S>
bool char_fits(S s, FitFrom from) {
  if constexpr (kIsBool<S> || kIsComplex<S>) {
    return false;
  } else if constexpr (std::is_floating_point_v<S>) {
    return float_fits_integer<std::int16_t>(s, from.truncate_fractions) && std::trunc(s) >= -128 &&
           std::trunc(s) <= 255;
  } else {
    return std::cmp_greater_equal(s, -128) && std::cmp_less_equal(s, 255);
  }
}

// The index of the first element of `src` for which `fits` is false.  Each
// block is tested into one flag, with no early exit inside it, so the common
// case (everything fits) is one plain pass the compiler can vectorise; only
// a failing block is walked again for the index.
template <class S, class Fits>
std::optional<std::size_t> first_false(std::span<const S> src, Fits fits) {
  constexpr std::size_t kBlock = 4096;
  for (std::size_t from = 0; from < src.size(); from += kBlock) {
    const std::size_t to = std::min(src.size(), from + kBlock);
    bool all = true;
    for (std::size_t at = from; at < to; ++at) all &= fits(src[at]);
    if (all) continue;
    for (std::size_t at = from; at < to; ++at) {
      if (!fits(src[at])) return at;
    }
  }
  return std::nullopt;
}

template <class T, class S>
std::optional<std::size_t> first_unfit_as(std::span<const S> src, FitFrom from) {
  if constexpr (always_fits<T, S>()) {
    return std::nullopt;
  } else if constexpr (std::is_floating_point_v<S> && kIsInteger<T>) {
    // The way in is fixed for the whole buffer: choose the test once.
    if (from.truncate_fractions) return first_false(src, [](S x) { return numeric::fits_integer<T>(x); });
    return first_false(src, [](S x) { return float_fits_integer<T>(x, false); });
  } else {
    return first_false(src, [from](S x) { return element_fits<T>(x, from); });
  }
}

}  // namespace fit_detail

/// Whether every value of S is a value of `target`, so that a buffer of S
/// needs no look at its elements.
template <class S>
bool always_fits(DataType target) {
  bool out = false;
  fit_detail::with_numeric_target(target, [&](auto tag) {
    using T = typename decltype(tag)::type;
    out = fit_detail::always_fits<T, S>();
  });
  return out;
}

/// The index of the first element of `src` that `target` (a scalar or
/// element type) cannot hold; nothing when every element fits.  No element
/// is looked at when every value of S fits; otherwise one compare loop.  A
/// target without numeric elements (String, Char, ...) holds none of them
/// unless `from.numbers_as_text` lets String take their text.
template <class S>
std::optional<std::size_t> first_unfit(DataType target, std::span<const S> src, FitFrom from) {
  std::optional<std::size_t> found;
  const bool numeric = fit_detail::with_numeric_target(target, [&](auto tag) {
    using T = typename decltype(tag)::type;
    found = fit_detail::first_unfit_as<T, S>(src, from);
  });
  if (numeric) return found;
  if (target == DataType::String && from.numbers_as_text && !fit_detail::kIsComplex<S>) return std::nullopt;
  if (target == DataType::Char) {
    for (std::size_t i = 0; i < src.size(); ++i) {
      if (!fit_detail::char_fits(src[i], from)) return i;
    }
    return std::nullopt;
  }
  if (src.empty()) return std::nullopt;
  return 0;
}

namespace fit_detail {
// The printable forms of offending values.
std::string value_text(double v);
std::string value_text(float v);
std::string value_text(std::complex<double> v);
std::string value_text(std::complex<float> v);
std::string value_text(long double v);
std::string value_text(std::complex<long double> v);
FitError make_error(FitErrorKind kind, DataType target, std::string value, std::string what);
}  // namespace fit_detail

/// Why the element `s` of a typed buffer does not fit `target` (for the
/// index first_unfit returned; an element that fits gives a WrongKind error
/// that no caller asks for).
template <class S>
FitError element_error(DataType target, S s, FitFrom from) {
  using namespace fit_detail;
  std::string text;
  std::string what;
  if constexpr (kIsBool<S>) {
    text = static_cast<bool>(s) ? "True" : "False";
    what = "Bool value";
  } else if constexpr (kIsInteger<S>) {
    text = std::to_string(s);
    what = "number";
  } else {
    text = value_text(s);
    what = kIsComplex<S> ? "complex value" : "number";
  }
  const bool integer_target = is_integer_type(target) || target == DataType::Char;
  if constexpr (std::is_floating_point_v<S>) {
    if (integer_target) {
      if (!std::isfinite(s)) return make_error(FitErrorKind::NotFinite, target, std::move(text), std::move(what));
      if (std::trunc(s) != s && !from.truncate_fractions) {
        return make_error(FitErrorKind::Fraction, target, std::move(text), std::move(what));
      }
      return make_error(FitErrorKind::OutOfRange, target, std::move(text), std::move(what));
    }
    if (target == DataType::Float || target == DataType::Complex ||
        (sizeof(S) > sizeof(double) && (target == DataType::Double || target == DataType::DComplex))) {
      return make_error(FitErrorKind::OutOfRange, target, std::move(text), std::move(what));
    }
  } else if constexpr (kIsComplex<S>) {
    if (target == DataType::Complex ||
        (sizeof(S) > sizeof(std::complex<double>) && target == DataType::DComplex)) {
      return make_error(FitErrorKind::OutOfRange, target, std::move(text), std::move(what));
    }
  } else if constexpr (kIsInteger<S>) {
    if (integer_target) return make_error(FitErrorKind::OutOfRange, target, std::move(text), std::move(what));
  }
  return make_error(FitErrorKind::WrongKind, target, std::move(text), std::move(what));
}

}  // namespace qv::tabledesc
