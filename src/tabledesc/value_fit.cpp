// The value rule (see value_fit.h): scalars through a visit of the value's
// variant, arrays element type by element type with the bulk check first,
// and the messages of FitError.
#include "tabledesc/value_fit.h"

#include <cstdio>

#include "record/cell_text.h"
#include "record/layout.h"
#include "util/format.h"

namespace qv::tabledesc {

namespace {

using fit_detail::kIsBool;
using fit_detail::kIsComplex;
using fit_detail::kIsInteger;

// `s` in the representation of T, for a value that element_fits accepted.
template <class T, class S>
T convert_one(S s) {
  if constexpr (std::is_same_v<T, S>) {
    return s;
  } else if constexpr (kIsComplex<S> && !kIsComplex<T>) {
    return T{};  // never reached: element_fits refuses complex values for real types
  } else if constexpr (kIsBool<T>) {
    return static_cast<bool>(s);
  } else if constexpr (kIsBool<S>) {
    return static_cast<T>(static_cast<bool>(s) ? 1 : 0);
  } else if constexpr (kIsComplex<T>) {
    using V = typename T::value_type;
    if constexpr (kIsComplex<S>) {
      return T(static_cast<V>(s.real()), static_cast<V>(s.imag()));
    } else {
      return T(static_cast<V>(s), V(0));
    }
  } else if constexpr (std::is_floating_point_v<S> && kIsInteger<T>) {
    return static_cast<T>(std::trunc(s));
  } else {
    return static_cast<T>(s);
  }
}

// The element type of an ArrayData list for T (Bool is held as BoolElem).
template <class T>
using ListElem = std::conditional_t<std::is_same_v<T, bool>, BoolElem, T>;

// A number's text as TaQL writes it into a String cell: integral floats in
// the 64-bit range as integers, other floats in the shortest form that reads
// back the same.
template <class S>
std::string number_text(S s) {
  if constexpr (kIsBool<S>) {
    return static_cast<bool>(s) ? "true" : "false";
  } else if constexpr (kIsInteger<S>) {
    return std::to_string(s);
  } else if constexpr (kIsComplex<S>) {
    return fit_detail::value_text(s);
  } else {
    const double d = static_cast<double>(s);
    constexpr double kTwo63 = 9223372036854775808.0;
    if (std::isfinite(d) && std::trunc(d) == d && d >= -kTwo63 && d < kTwo63) {
      return std::to_string(static_cast<std::int64_t>(d));
    }
    return fit_detail::value_text(d);
  }
}

std::string quoted(const std::string& text) {
  constexpr std::size_t kShown = 40;
  if (text.size() <= kShown) return fmt::format("'{}'", text);
  return fmt::format("'{}...'", text.substr(0, kShown));
}

std::string shape_text(const std::vector<std::uint64_t>& shape) { return fmt::format("[{}]", fmt::join(shape, ", ")); }

// The error for a non-numeric value (text, record, subtable, array).
FitError kind_error(DataType target, const RecordValue& v) {
  switch (v.kind()) {
    case RecordValue::String: return fit_detail::make_error(FitErrorKind::WrongKind, target, quoted(*v.as_string()), "text");
    case RecordValue::Record: return fit_detail::make_error(FitErrorKind::WrongKind, target, {}, "record");
    case RecordValue::Table:
      return fit_detail::make_error(FitErrorKind::WrongKind, target, quoted(v.as_table()->path), "subtable reference");
    case RecordValue::Array: {
      const ArrayValue& a = *v.as_array();
      return fit_detail::make_error(FitErrorKind::WrongKind, target,
                                    fmt::format("of shape [{}]", fmt::join(a.shape, ", ")),
                                    fmt::format("{} array", a.data.element_type().name()));
    }
    default: {
      // A number or Bool: its text and kind, as a buffer element of it reads.
      FitError e = std::visit(
          [&](const auto& x) -> FitError {
            using S = std::decay_t<decltype(x)>;
            if constexpr (std::is_arithmetic_v<S> || kIsComplex<S>) {
              return element_error(DataType::Record, x, FitFrom{});
            } else {
              return fit_detail::make_error(FitErrorKind::WrongKind, DataType::Record, {}, "value");
            }
          },
          static_cast<const RecordValueVariant&>(v));
      e.target = target;
      return e;
    }
  }
}

// One numeric or Bool scalar S into `target`.
template <class S>
Result<RecordValue, FitError> fit_number(DataType target, S s, FitFrom from) {
  std::optional<Result<RecordValue, FitError>> out;
  const bool numeric = fit_detail::with_numeric_target(target, [&](auto tag) {
    using T = typename decltype(tag)::type;
    if (fit_detail::element_fits<T>(s, from)) {
      out.emplace(RecordValue(convert_one<T>(s)));
    } else {
      out.emplace(element_error(target, s, from));
    }
  });
  if (numeric) return std::move(*out);
  if (target == DataType::Char) {
    if (!fit_detail::char_fits(s, from)) return element_error(target, s, from);
    if constexpr (kIsComplex<S> || kIsBool<S>) {
      return element_error(target, s, from);
    } else {
      return RecordValue(static_cast<std::uint8_t>(static_cast<std::int16_t>(std::trunc(static_cast<double>(s)))));
    }
  }
  if (target == DataType::String && from.numbers_as_text && !kIsComplex<S>) {
    return RecordValue(std::in_place_type<std::string>, number_text(s));
  }
  return element_error(target, s, from);
}

// A list of S into `target`'s element list, every element fitted.
template <class S>
Result<ArrayData, FitError> fit_list(DataType target, std::vector<S> src, FitFrom from) {
  std::optional<Result<ArrayData, FitError>> out;
  const auto fail_at = [&](std::size_t idx) {
    FitError e = element_error(target, src[idx], from);
    e.element = idx;
    return e;
  };
  const bool numeric = fit_detail::with_numeric_target(target, [&](auto tag) {
    using T = typename decltype(tag)::type;
    using E = ListElem<T>;
    if constexpr (std::is_same_v<E, S>) {
      out.emplace(ArrayData(std::move(src)));
    } else {
      if (std::optional<std::size_t> bad = fit_detail::first_unfit_as<T, S>(std::span<const S>(src), from)) {
        out.emplace(fail_at(*bad));
        return;
      }
      std::vector<E> list;
      list.reserve(src.size());
      for (const S& s : src) list.push_back(E(convert_one<T>(s)));
      out.emplace(ArrayData(std::move(list)));
    }
  });
  if (numeric) return std::move(*out);
  if (target == DataType::Char) {
    if constexpr (std::is_same_v<S, std::uint8_t>) {
      return ArrayData(std::move(src));
    } else {
      std::vector<std::uint8_t> list;
      list.reserve(src.size());
      for (std::size_t i = 0; i < src.size(); ++i) {
        Result<RecordValue, FitError> byte = fit_number(target, src[i], from);
        if (!byte) return fail_at(i);
        list.push_back(*byte->template get_if<std::uint8_t>());
      }
      return ArrayData(std::move(list));
    }
  }
  if (target == DataType::String && from.numbers_as_text && !kIsComplex<S>) {
    std::vector<std::string> list;
    list.reserve(src.size());
    for (const S& s : src) list.push_back(number_text(s));
    return ArrayData(std::move(list));
  }
  if (src.empty()) {
    std::optional<ArrayData> empty = ArrayData::empty_of(target);
    if (empty) return std::move(*empty);
    return fit_detail::make_error(FitErrorKind::WrongKind, target, {}, "array");
  }
  return fail_at(0);
}

}  // namespace

namespace fit_detail {

// The shortest text that reads back as the same number, with ".0" on an
// integral value so that it reads as a float ("2147483648.0", "1e+20").
template <class F>
std::string float_text(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string text = fmt::format("{}", v);
  if (text.find_first_of(".e") == std::string::npos) {
    // An integral value: its exact digits, where the shortest form of a
    // float would pad it with zeros (2147483648, not 2147483600).
    text = fmt::format("{}.0", static_cast<double>(v));
  }
  return text;
}

std::string value_text(double v) { return float_text(v); }

std::string value_text(float v) { return float_text(v); }

// As Python writes a complex number: (1+2j), (1.5-0.5j), (nan+1j).
std::string value_text(std::complex<double> v) {
  const auto part = [](double x) {
    if (std::isnan(x)) return std::string("nan");
    if (std::isinf(x)) return std::string(x > 0 ? "inf" : "-inf");
    return fmt::format("{}", x);
  };
  return fmt::format("({}{}{}j)", part(v.real()), std::signbit(v.imag()) || std::isnan(v.imag()) ? "" : "+",
                     part(v.imag()));
}

std::string value_text(std::complex<float> v) {
  return value_text(std::complex<double>(v.real(), v.imag()));
}

std::string value_text(long double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return fmt::format("{}", v);
}

std::string value_text(std::complex<long double> v) {
  return fmt::format("({}{}{}j)", value_text(v.real()), std::signbit(v.imag()) ? "" : "+", value_text(v.imag()));
}

FitError make_error(FitErrorKind kind, DataType target, std::string value, std::string what) {
  FitError e;
  e.kind = kind;
  e.target = target;
  e.value = std::move(value);
  e.what = std::move(what);
  return e;
}

}  // namespace fit_detail

std::string integer_range_text(DataType type) {
  switch (type) {
    case DataType::UChar: return "0 to 255";
    case DataType::Short: return "-32768 to 32767";
    case DataType::UShort: return "0 to 65535";
    case DataType::Int: return "-2147483648 to 2147483647";
    case DataType::UInt: return "0 to 4294967295";
    case DataType::Int64: return "-9223372036854775808 to 9223372036854775807";
    default: return {};
  }
}

std::string FitError::message() const {
  const DataType elem_type = target.element_type();
  const std::string type_name =
      target.is_array() ? fmt::format("{} array", elem_type.name()) : std::string(target.name());
  const char first = type_name.empty() ? 'x' : type_name.front();
  // UChar, UShort and UInt are read "you-": a, not an.
  const bool vowel = first == 'A' || first == 'E' || first == 'I' || first == 'O';
  const std::string column = fmt::format("a{} {} column", vowel ? "n" : "", type_name);
  std::string text;
  if (untyped && kind != FitErrorKind::Shape && kind != FitErrorKind::WrongKind) {
    // No column or keyword type was asked for: only the value and the range
    // of the widest kind that could have held it.
    std::string range = integer_range_text(elem_type);
    if (range.empty()) range = "the range of Double";
    text = kind == FitErrorKind::Fraction ? fmt::format("cannot store {}: it has a fraction", value)
                                          : fmt::format("cannot store {}: outside {}", value, range);
    return element ? fmt::format("element {}: {}", *element, text) : text;
  }
  switch (kind) {
    case FitErrorKind::WrongKind:
      text = value.empty() ? fmt::format("cannot store a {} in {}", what, column)
                           : fmt::format("cannot store the {} {} in {}", what, value, column);
      break;
    case FitErrorKind::Fraction:
      text = fmt::format("cannot store {} in {}: it has a fraction", value, column);
      break;
    case FitErrorKind::NotFinite:
      text = fmt::format("cannot store {} in {}", value, column);
      break;
    case FitErrorKind::OutOfRange: {
      std::string range = integer_range_text(elem_type);
      if (elem_type == DataType::Char) range = "-128 to 255";
      if (range.empty()) {
        range = elem_type == DataType::Double || elem_type == DataType::DComplex ? "the range of Double"
                                                                                 : "the range of Float";
      }
      text = fmt::format("cannot store {} in {}: outside {}", value, column, range);
      break;
    }
    case FitErrorKind::TooLong:
      text = fmt::format("cannot store the text {}: it is {} bytes long, past the column's maxlen {}", value, bytes,
                         maxlen);
      break;
    case FitErrorKind::Shape:
      if (axes >= 0) {
        text = fmt::format("cannot store a cell of shape {} ({} ax{}) in a column of cells of {} ax{}",
                           shape_text(shape), shape.size(), shape.size() == 1 ? "is" : "es", axes,
                           axes == 1 ? "is" : "es");
        break;
      }
      text = fixed.empty() ? fmt::format("a cell of shape {} does not hold its {} elements", shape_text(shape), value)
                           : fmt::format("cannot store a cell of shape {} in a column of fixed shape {}",
                                         shape_text(shape), shape_text(fixed));
      break;
  }
  if (element) return fmt::format("element {}: {}", *element, text);
  return text;
}

Result<RecordValue, FitError> fit_scalar(DataType target, RecordValue v, FitFrom from) {
  switch (v.kind()) {
    case RecordValue::Bool: return fit_number(target, *v.get_if<bool>(), from);
    case RecordValue::UChar: return fit_number(target, *v.get_if<std::uint8_t>(), from);
    case RecordValue::Short: return fit_number(target, *v.get_if<std::int16_t>(), from);
    case RecordValue::UShort: return fit_number(target, *v.get_if<std::uint16_t>(), from);
    case RecordValue::Int: return fit_number(target, *v.get_if<std::int32_t>(), from);
    case RecordValue::UInt: return fit_number(target, *v.get_if<std::uint32_t>(), from);
    case RecordValue::Int64: return fit_number(target, *v.get_if<std::int64_t>(), from);
    case RecordValue::Float: return fit_number(target, *v.get_if<float>(), from);
    case RecordValue::Double: return fit_number(target, *v.get_if<double>(), from);
    case RecordValue::Complex: return fit_number(target, *v.get_if<std::complex<float>>(), from);
    case RecordValue::DComplex: return fit_number(target, *v.get_if<std::complex<double>>(), from);
    case RecordValue::String:
      if (target == DataType::String) return v;
      break;
    case RecordValue::Record:
      if (target == DataType::Record) return v;
      break;
    case RecordValue::Table:
      if (target == DataType::Table) return v;
      break;
    case RecordValue::Array:
      break;
  }
  return kind_error(target, v);
}

namespace {

// A zero given with its sign (a NumPy -0.0 of any width, Decimal("-0")):
// taken as the double -0.0, so that a float type keeps the sign.
bool negative_zero(const ExactNumber& number) {
  return number.int64 == 0 && number.nearest && *number.nearest == 0.0 && std::signbit(*number.nearest);
}

}  // namespace

Result<RecordValue, FitError> fit_exact(DataType target, const ExactNumber& number, FitFrom from) {
  if (negative_zero(number)) return fit_number(target, *number.nearest, from);
  if (number.int64) return fit_number(target, *number.int64, from);
  const bool integer_target = is_integer_type(target) || target == DataType::Char;
  if (integer_target) {
    return fit_detail::make_error(number.integral ? FitErrorKind::OutOfRange : FitErrorKind::Fraction, target,
                                  number.text, "number");
  }
  switch (target) {
    case DataType::Float: case DataType::Complex: {
      // Rounded once, from the exact value: the nearest double may lie
      // halfway between two Floats where the value does not.
      const std::optional<float> f = number.nearest ? nearest_float(*number.nearest, number.side) : std::nullopt;
      if (!f) return fit_detail::make_error(FitErrorKind::OutOfRange, target, number.text, "number");
      if (target == DataType::Float) return RecordValue(*f);
      return RecordValue(std::complex<float>(*f, 0.0F));
    }
    case DataType::Double: case DataType::DComplex:
      if (!number.nearest) return fit_detail::make_error(FitErrorKind::OutOfRange, target, number.text, "number");
      {
        Result<RecordValue, FitError> out = fit_number(target, *number.nearest, from);
        if (!out) out.error().value = number.text;
        return out;
      }
    default:
      return fit_detail::make_error(FitErrorKind::WrongKind, target, number.text, "number");
  }
}

std::optional<float> nearest_float(double nearest, int side) {
  if (!std::isfinite(nearest)) return static_cast<float>(nearest);
  // Every Float and every point halfway between two Floats is a double, so
  // the nearest double rounds to the value's Float except when it is such a
  // halfway point and the value is not; then the side decides.
  constexpr double kHalfPastMax = 0x1.ffffffp127;  // halfway from the largest Float to 2^128
  const double magnitude = std::fabs(nearest);
  const int outward = nearest < 0 ? -side : side;  // the value lies further from zero
  if (magnitude > kHalfPastMax || (magnitude == kHalfPastMax && outward >= 0)) return std::nullopt;
  if (magnitude == kHalfPastMax) return std::copysign(std::numeric_limits<float>::max(), static_cast<float>(nearest));
  const auto f = static_cast<float>(nearest);  // ties to even
  if (side == 0 || static_cast<double>(f) == nearest) return f;
  const float other = std::nextafter(f, static_cast<double>(f) < nearest ? std::numeric_limits<float>::infinity()
                                                                          : -std::numeric_limits<float>::infinity());
  if ((static_cast<double>(f) + static_cast<double>(other)) / 2 != nearest) return f;
  return side > 0 ? std::max(f, other) : std::min(f, other);
}

Result<RecordValue, FitError> exact_value(const ExactNumber& number) {
  if (negative_zero(number) && !number.integer_kind) return RecordValue(*number.nearest);
  if (number.int64 && (number.integer_kind || !number.nearest_exact)) {
    if (std::in_range<std::int32_t>(*number.int64)) return RecordValue(static_cast<std::int32_t>(*number.int64));
    return RecordValue(*number.int64);
  }
  if (number.nearest && !number.integer_kind && (number.nearest_exact || !number.integral)) {
    return RecordValue(*number.nearest);
  }
  // An integer past Int64 that Double does not hold exactly, or any value
  // past Double.
  FitError e = fit_detail::make_error(FitErrorKind::OutOfRange,
                                      number.nearest || number.integer_kind ? DataType::Int64 : DataType::Double,
                                      number.text, "number");
  e.untyped = true;
  return e;
}

Result<ArrayData, FitError> fit_array_data(DataType target, ArrayData data, FitFrom from) {
  return std::visit(
      [&](auto& list) -> Result<ArrayData, FitError> {
        using S = typename std::decay_t<decltype(list)>::value_type;
        if constexpr (std::is_same_v<S, std::string>) {
          if (target == DataType::String) return ArrayData(std::move(list));
          if (list.empty()) {
            if (std::optional<ArrayData> empty = ArrayData::empty_of(target)) return std::move(*empty);
          }
          FitError e = kind_error(target, RecordValue(std::in_place_type<std::string>, list.empty() ? "" : list.front()));
          if (!list.empty()) e.element = 0;
          return e;
        } else {
          return fit_list(target, std::move(list), from);
        }
      },
      static_cast<ArrayDataVariant&>(data));
}

namespace {

// Why a record cannot be a record cell whose stored text reads back as it:
// records nested deeper than every record reader accepts, or an array whose
// shape does not describe its elements.  `depth` counts the records open
// around `rec`, itself included.
std::optional<FitError> record_cell_fault(const TableRecord& rec, int depth) {
  if (depth > record::kMaxNesting) {
    return fit_detail::make_error(FitErrorKind::WrongKind, DataType::Record, {},
                                  fmt::format("record nested deeper than {} levels", record::kMaxNesting));
  }
  for (const RecordValue& value : rec.values) {
    if (const TableRecord* sub = value.as_record()) {
      if (std::optional<FitError> fault = record_cell_fault(*sub, depth + 1)) return fault;
    } else if (const ArrayValue* array = value.as_array()) {
      const std::optional<std::uint64_t> needed = shape_product(array->shape);
      if (!needed || *needed != array->size()) {
        FitError e = fit_detail::make_error(FitErrorKind::Shape, DataType::Record, std::to_string(array->size()), {});
        e.shape.assign(array->shape.begin(), array->shape.end());
        return e;
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Result<RecordValue, FitError> fit_cell(const ColumnDesc& column, RecordValue v, FitFrom from) {
  if (column.kind.is_scalar_record()) {
    const TableRecord* rec = v.as_record();
    if (rec == nullptr) return kind_error(DataType::Record, v);
    if (std::optional<FitError> fault = record_cell_fault(*rec, 1)) return std::move(*fault);
    if (!record::record_cell_text_fits(*rec)) {
      return fit_detail::make_error(FitErrorKind::WrongKind, DataType::Record, {},
                                    fmt::format("record whose text is longer than the {} bytes a cell holds",
                                                record::kMaxCellText));
    }
    return v;
  }
  if (!column.kind.is_array()) {
    Result<RecordValue, FitError> fitted = fit_scalar(column.data_type, std::move(v), from);
    if (!fitted || column.data_type != DataType::String || column.maxlen < 1) return fitted;
    // A String cell is maxlen bytes wide on disk: a longer text is refused
    // whole, never cut.
    const std::string& text = *fitted->as_string();
    if (text.size() <= static_cast<std::size_t>(column.maxlen)) return fitted;
    FitError e = fit_detail::make_error(FitErrorKind::TooLong, DataType::String, quoted(text), "text");
    e.bytes = text.size();
    e.maxlen = column.maxlen;
    return e;
  }
  const DataType array_type = column.data_type.array_type();
  ArrayValue* array = v.as_array();
  if (array == nullptr) {
    if (v.kind() <= RecordValue::DComplex) {
      FitError e = fit_detail::make_error(FitErrorKind::WrongKind, array_type, {}, "scalar");
      // The scalar's own text, whatever it is.
      Result<RecordValue, FitError> as_text = fit_scalar(DataType::String, v, FitFrom{false, true});
      if (as_text) e.value = *as_text->as_string();
      e.what = "scalar";
      return e;
    }
    return kind_error(array_type, v);
  }
  const std::optional<std::uint64_t> needed = shape_product(array->shape);
  if (!needed || *needed != array->size()) {
    FitError e = fit_detail::make_error(FitErrorKind::Shape, array_type, std::to_string(array->size()), {});
    e.shape.assign(array->shape.begin(), array->shape.end());
    return e;
  }
  if (column.ndim > 0 && column.fixed_shape() == nullptr &&
      array->shape.size() != static_cast<std::size_t>(column.ndim)) {
    // Every cell of a column has its declared number of axes: a reader of
    // the column builds one array of them.
    FitError e = fit_detail::make_error(FitErrorKind::Shape, array_type, std::to_string(array->size()), {});
    e.shape.assign(array->shape.begin(), array->shape.end());
    e.axes = column.ndim;
    return e;
  }
  if (const std::vector<std::int64_t>* fixed = column.fixed_shape()) {
    // The fixed shape is kept in stored (Fortran) order; cells in C order.
    std::vector<std::uint64_t> c_order;
    c_order.reserve(fixed->size());
    for (auto axis = fixed->rbegin(); axis != fixed->rend(); ++axis) {
      c_order.push_back(*axis < 1 ? 0 : static_cast<std::uint64_t>(*axis));
    }
    if (!std::equal(c_order.begin(), c_order.end(), array->shape.begin(), array->shape.end())) {
      FitError e = fit_detail::make_error(FitErrorKind::Shape, array_type, std::to_string(array->size()), {});
      e.shape.assign(array->shape.begin(), array->shape.end());
      e.fixed = std::move(c_order);
      return e;
    }
  }
  Result<ArrayData, FitError> data = fit_array_data(column.data_type, std::move(array->data), from);
  if (!data) {
    FitError e = std::move(data).error();
    e.target = array_type;
    return e;
  }
  array->data = std::move(*data);
  return v;
}

}  // namespace qv::tabledesc
