// The TaQL function library (see functions.h).
#include "taql/functions/functions.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "taql/functions/func_array.h"
#include "taql/functions/func_datetime.h"
#include "taql/functions/stats.h"
#include "taql/values/brief.h"
#include "util/ascii.h"
#include "util/format.h"
#include "util/numeric.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace qv::taql {

namespace {

// The order matters: is_real_math_function tests whether a value lies between Sqrt and Tanh. An
// enumerator put inside that span counts as a one-number maths function with a Float result,
// unless it is excluded there by name as Atan2 is.
enum class Fn : std::uint8_t {
  C, E, Pi,
  Abs, Sqr, Cube, Sqrt, Cbrt, Exp, Log, Log10, Sin, Cos, Tan, Asin, Acos, Atan, Atan2, Sinh, Cosh, Tanh,
  Pow, Fmod, Floor, Ceil, Round, Sign, Int, Norm, IsNan, IsInf, IsFinite, IsNull, IsDefined,
  Real, Imag, Conj, Arg, Ampl, Complex,
  Len, Upper, Lower, Capitalize, Reverse, Trim, LTrim, RTrim, Substr, Replace, Str,
  Iif, Regex, Pattern, SqlPattern,
  Stat,
};

// Several names may share one Fn, as LOG and LN do. The handlers get the name as well as the Fn,
// so that most messages can show the spelling the caller used.
struct Entry {
  std::string_view name;
  Fn fn;
};

// The names answered here; the statistics are found through kStatNames, the
// dates and list functions through their own files.
constexpr Entry kFunctions[] = {
    {"C", Fn::C}, {"E", Fn::E}, {"PI", Fn::Pi},
    {"ABS", Fn::Abs}, {"SQR", Fn::Sqr}, {"SQUARE", Fn::Sqr}, {"CUBE", Fn::Cube}, {"SQRT", Fn::Sqrt},
    {"CBRT", Fn::Cbrt}, {"EXP", Fn::Exp}, {"LOG", Fn::Log}, {"LN", Fn::Log}, {"LOG10", Fn::Log10},
    {"SIN", Fn::Sin}, {"COS", Fn::Cos}, {"TAN", Fn::Tan}, {"ASIN", Fn::Asin}, {"ACOS", Fn::Acos},
    {"ATAN", Fn::Atan}, {"ATAN2", Fn::Atan2}, {"SINH", Fn::Sinh}, {"COSH", Fn::Cosh}, {"TANH", Fn::Tanh},
    {"POW", Fn::Pow}, {"FMOD", Fn::Fmod}, {"FLOOR", Fn::Floor}, {"CEIL", Fn::Ceil}, {"ROUND", Fn::Round},
    {"SIGN", Fn::Sign}, {"INT", Fn::Int}, {"INTEGER", Fn::Int}, {"NORM", Fn::Norm}, {"ISNAN", Fn::IsNan},
    {"ISINF", Fn::IsInf}, {"ISFINITE", Fn::IsFinite}, {"ISNULL", Fn::IsNull}, {"ISDEFINED", Fn::IsDefined},
    {"REAL", Fn::Real}, {"IMAG", Fn::Imag}, {"CONJ", Fn::Conj}, {"ARG", Fn::Arg}, {"PHASE", Fn::Arg},
    {"AMPL", Fn::Ampl}, {"AMPLITUDE", Fn::Ampl}, {"COMPLEX", Fn::Complex}, {"FORMCOMPLEX", Fn::Complex},
    {"LEN", Fn::Len}, {"STRLENGTH", Fn::Len}, {"UPCASE", Fn::Upper}, {"UPPER", Fn::Upper},
    {"TOUPPER", Fn::Upper}, {"TO_UPPER", Fn::Upper}, {"LOWER", Fn::Lower}, {"TOLOWER", Fn::Lower},
    {"TO_LOWER", Fn::Lower}, {"DOWNCASE", Fn::Lower}, {"CAPITALIZE", Fn::Capitalize},
    {"REVERSESTRING", Fn::Reverse}, {"SREVERSE", Fn::Reverse}, {"TRIM", Fn::Trim}, {"LTRIM", Fn::LTrim},
    {"RTRIM", Fn::RTrim}, {"SUBSTR", Fn::Substr}, {"SUBSTRING", Fn::Substr}, {"REPLACE", Fn::Replace},
    {"STR", Fn::Str}, {"STRING", Fn::Str}, {"IIF", Fn::Iif}, {"REGEX", Fn::Regex}, {"PATTERN", Fn::Pattern},
    {"SQLPATTERN", Fn::SqlPattern},
};

// All statistics collapse into the one value Fn::Stat, so whoever acts on it still needs the name
// to tell them apart. The table is searched first and would win over a statistic of the same name.
std::optional<Fn> lookup(std::string_view name) {
  for (const Entry& e : kFunctions) {
    if (e.name.size() == name.size() && e.name == name) return e.fn;
  }
  if (is_stat_name(name)) return Fn::Stat;
  return std::nullopt;
}

}  // namespace

// Works on the enum order, so aliases follow their Fn: LN answers as LOG does. Atan2 lies inside
// the span but takes two arguments. SQR and CUBE lie before it, since they keep an Int an Int and
// can overflow.
bool is_real_math_function(std::string_view name) {
  const std::optional<Fn> fn = lookup(name);
  return fn && *fn >= Fn::Sqrt && *fn <= Fn::Tanh && *fn != Fn::Atan2;
}

namespace {

using Args = std::span<const TqValue>;

// The characters of a text, each a view of its bytes; a byte that does not
// start well-formed UTF-8 counts as one character.
std::vector<std::string_view> chars_of(std::string_view text) {
  // The views point into the bytes of `text`, so the text must outlive the returned vector.
  std::vector<std::string_view> out;
  // The byte count is an upper bound, as each character takes at least one byte.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Where the decoder gives length 0 the step is still one byte. Without that minimum the loop
    // would not move on.
    const std::size_t len = std::max<std::size_t>(unicode::decode_utf8(text, pos).second, 1);
    out.push_back(text.substr(pos, len));
    pos += len;
  }
  return out;
}

bool is_white_space_char(std::string_view ch) {
  const auto [cp, len] = unicode::decode_utf8(ch, 0);
  // A length of 0 means nothing was decoded, so such a byte does not count as white space and
  // trimming stops at it.
  return len != 0 && unicode::is_white_space(cp);
}

// Call this before indexing `args`, since a span does not promise a bounds check. QV_TRY hands the
// failure on to the caller.
Result<void, TaqlError> want_count(std::string_view name, Args args, std::size_t n) {
  if (args.size() == n) return {};
  return TaqlError::eval(fmt::format("{} expects {} argument(s), got {}", name, n, args.size()));
}

// For functions with one optional last argument: lo = 2 accepts two or three.
Result<void, TaqlError> want_range(std::string_view name, Args args, std::size_t lo) {
  if (args.size() == lo || args.size() == lo + 1) return {};
  return TaqlError::eval(fmt::format("{} expects {} or {} arguments, got {}", name, lo, lo + 1, args.size()));
}

// Reads through as_f, so a Bool passes as 0 or 1 and a large Int may lose its last digits.
Result<double, TaqlError> number_arg(std::string_view name, const TqValue& v) {
  if (std::optional<double> d = as_f(v)) return *d;
  return TaqlError::eval(fmt::format("{} on non-number {}", name, brief_text(v)));
}

// Gives a pointer into the argument, not a copy, so it is good only as long as the argument lives.
Result<const std::string*, TaqlError> string_arg(std::string_view name, const TqValue& v) {
  if (const std::string* s = v.get_if<std::string>()) return s;
  return TaqlError::eval(fmt::format("{} on non-string {}", name, brief_text(v)));
}

// A Float is refused even when it is whole, such as 2.0, while a Bool counts as 0 or 1. `which`
// names the argument in the message.
Result<std::int64_t, TaqlError> position_arg(std::string_view name, const TqValue& v, std::string_view which) {
  if (const std::int64_t* i = v.get_if<std::int64_t>()) return *i;
  if (const bool* b = v.get_if<bool>()) return std::int64_t{*b ? 1 : 0};
  return TaqlError::eval(fmt::format("{}: {} must be an integer", name, which));
}

// |i|, whose only failure is the least Int64 (its magnitude is past the
// greatest).
Result<TqValue, TaqlError> int_abs(std::string_view name, std::int64_t i) {
  if (std::optional<std::int64_t> a = numeric::checked_abs(i)) return TqValue(*a);
  return TaqlError::integer_overflow(fmt::format("{}({})", ascii_lower(name), i));
}

// The Int case of INT has to come before number_arg, which turns the value into a double. A Bool
// does go through the double, so INT of true is 1.
Result<TqValue, TaqlError> unary_math(Fn fn, std::string_view name, Args args) {
  QV_TRY(want_count(name, args, 1));
  // An integer is its own INT, also past 2^53 where its double is not exact.
  if (const std::int64_t* i = args[0].get_if<std::int64_t>(); i != nullptr && fn == Fn::Int) return TqValue(*i);
  QV_ASSIGN_OR_RETURN(const double x, number_arg(name, args[0]));
  switch (fn) {
    // Arguments outside the domain are not Eval errors here: SQRT(-1) gives NaN and LOG(0) minus
    // infinity, as the C++ library returns them.
    case Fn::Sqrt: return TqValue(std::sqrt(x));
    case Fn::Cbrt: return TqValue(std::cbrt(x));
    case Fn::Exp: return TqValue(std::exp(x));
    case Fn::Log: return TqValue(std::log(x));
    case Fn::Log10: return TqValue(std::log10(x));
    case Fn::Sin: return TqValue(std::sin(x));
    case Fn::Cos: return TqValue(std::cos(x));
    case Fn::Tan: return TqValue(std::tan(x));
    case Fn::Asin: return TqValue(std::asin(x));
    case Fn::Acos: return TqValue(std::acos(x));
    case Fn::Atan: return TqValue(std::atan(x));
    case Fn::Sinh: return TqValue(std::sinh(x));
    case Fn::Cosh: return TqValue(std::cosh(x));
    case Fn::Tanh: return TqValue(std::tanh(x));
    default:  // INT: the integer toward zero; NaN, the infinities and values past the range have none
      if (std::optional<std::int64_t> i = numeric::checked_to_i64(x)) return TqValue(*i);
      return TaqlError::integer_overflow(fmt::format("{}({})", ascii_lower(name), numeric::debug_float_text(x)));
  }
}

// Both arguments are read first but tested inside each case, so that the message can carry the
// function's own form. The result is a Float even for two Ints: POW(2, 3) is 8.0.
Result<TqValue, TaqlError> binary_math(Fn fn, std::string_view name, Args args) {
  QV_TRY(want_count(name, args, 2));
  const std::optional<double> a = as_f(args[0]);
  const std::optional<double> b = as_f(args[1]);
  switch (fn) {
    case Fn::Atan2:
      if (!a || !b) return TaqlError::eval("atan2(a,b)");
      return TqValue(std::atan2(*a, *b));
    case Fn::Pow:
      if (!a || !b) return TaqlError::eval("pow(a,b)");
      return TqValue(std::pow(*a, *b));
    default:
      if (!a || !b) return TaqlError::eval("fmod(a,b)");
      // The remainder takes the sign of the first argument: FMOD(-7, 3) is -1.
      return TqValue(std::fmod(*a, *b));
  }
}

// ABS, FLOOR, CEIL, ROUND, SQR and CUBE: Int stays Int.
Result<TqValue, TaqlError> int_preserving(Fn fn, std::string_view name, Args args) {
  QV_TRY(want_count(name, args, 1));
  const TqValue& v = args[0];
  const std::int64_t* i = v.get_if<std::int64_t>();
  const double* d = v.get_if<double>();
  // ABS, FLOOR, CEIL and ROUND look for an Int or a Float alone, so a Bool is an error for them.
  // SQR and CUBE fall back on as_f, where true squared is the Float 1.0.
  switch (fn) {
    case Fn::Abs:
      if (i != nullptr) return int_abs(name, *i);
      if (d != nullptr) return TqValue(std::fabs(*d));
      return TaqlError::eval(fmt::format("abs({})", brief_text(v)));
    case Fn::Floor:
    case Fn::Ceil:
    case Fn::Round:
      if (i != nullptr) return v;
      if (d != nullptr) {
        // std::round takes halves away from zero: 2.5 becomes 3 and -2.5 becomes -3. The result
        // stays a Float, so values past the Int64 range and NaN need no error.
        return TqValue(fn == Fn::Floor ? std::floor(*d) : fn == Fn::Ceil ? std::ceil(*d) : std::round(*d));
      }
      return TaqlError::eval(fmt::format("{}({})", ascii_lower(name), brief_text(v)));
    case Fn::Sqr:
      if (i != nullptr) {
        // The largest Int with a square in range is 3037000499; 3037000500 already gives the
        // overflow error instead of a wrapped value.
        if (std::optional<std::int64_t> sq = numeric::checked_mul(*i, *i)) return TqValue(*sq);
        return TaqlError::integer_overflow(fmt::format("square({})", *i));
      }
      if (std::optional<double> x = as_f(v)) return TqValue(*x * *x);
      return TaqlError::eval(fmt::format("square({})", brief_text(v)));
    default:  // CUBE
      if (i != nullptr) {
        // Two checked steps, the square and then the cube. 2097151 passes; 2097152 cubed is 2^63
        // and fails at the second step, while -2097152 gives exactly the least Int64 and passes.
        // The first step refuses nothing whose cube would fit, as the cube is at least as large in
        // magnitude.
        const std::optional<std::int64_t> sq = numeric::checked_mul(*i, *i);
        if (std::optional<std::int64_t> cube = sq ? numeric::checked_mul(*sq, *i) : std::nullopt) return TqValue(*cube);
        return TaqlError::integer_overflow(fmt::format("cube({})", *i));
      }
      if (std::optional<double> x = as_f(v)) return TqValue(*x * *x * *x);
      return TaqlError::eval(fmt::format("cube({})", brief_text(v)));
  }
}

// The complex number an argument holds.  A text, a list that is not one
// pair of numbers (an array cell, say) or a sub-query result holds none,
// and an answer of 0 for it would pass for data.
Result<std::pair<double, double>, TaqlError> complex_arg(std::string_view name, const TqValue& v) {
  if (std::optional<std::pair<double, double>> parts = complex_parts(v)) return *parts;
  return TaqlError::eval(fmt::format("{} on non-complex {}: {}", name, kind_word(v), brief_text(v)));
}

// COMPLEX builds a pair from two numbers; the other functions here take one value and read it as a
// pair through complex_arg, so a plain number works as one with imaginary part 0.
Result<TqValue, TaqlError> complex_fn(Fn fn, std::string_view name, Args args) {
  if (fn == Fn::Complex) {
    QV_TRY(want_count(name, args, 2));
    double parts[2] = {0.0, 0.0};
    for (std::size_t k = 0; k < 2; ++k) {
      std::optional<double> x = as_f(args[k]);
      if (!x) return TaqlError::eval(fmt::format("{}(a,b): non-number {}", name, brief_text(args[k])));
      parts[k] = *x;
    }
    // A complex value has no kind of its own: it is a list of two Floats, the form complex_parts
    // reads back. AMPL of COMPLEX(3, 4) is therefore 5.
    return TqValue(std::vector<TqValue>{TqValue(parts[0]), TqValue(parts[1])});
  }
  QV_TRY(want_count(name, args, 1));
  QV_ASSIGN_OR_RETURN(const auto parts, complex_arg(name, args[0]));
  const auto [re, im] = parts;
  switch (fn) {
    case Fn::Real: return TqValue(re);
    case Fn::Imag: return TqValue(im);
    // std::hypot avoids the overflow that squaring large parts by hand could cause.
    case Fn::Ampl: return TqValue(std::hypot(re, im));
    // The imaginary part goes first. Using both signs gives the right quadrant, so a plain -1 has
    // the angle pi.
    case Fn::Arg: return TqValue(std::atan2(im, re));
    // The result is a pair even for a plain number, whose imaginary part becomes -0.0. That sign
    // shows in the angle: ARG(-1) is pi, but ARG(CONJ(-1)) is -pi.
    default: return TqValue(std::vector<TqValue>{TqValue(re), TqValue(-im)});  // CONJ
  }
}

std::string replace_all(const std::string& text, const std::string& from, const std::string& to) {
  std::string out;
  // An empty search text matches around every character: "ab" with "-" becomes "-a-b-", and an
  // empty text becomes `to` alone. It needs its own branch, as the loop below would find it again
  // at the same place without end.
  if (from.empty()) {
    for (const std::string_view ch : chars_of(text)) {
      out += to;
      out += ch;
    }
    return out + to;
  }
  std::size_t pos = 0;
  // The search goes on behind each match in the source, so inserted text is not searched again:
  // "aaa" with "aa" replaced by "a" gives "aa".
  for (std::size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, pos)) {
    out.append(text, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(text, pos);
  return out;
}

// The first switch holds the functions that check their own argument count. The others break out
// of it and share the reading of one text before the second switch.
Result<TqValue, TaqlError> string_fn(Fn fn, std::string_view name, Args args) {
  switch (fn) {
    case Fn::Trim:
    case Fn::LTrim:
    case Fn::RTrim: {
      QV_TRY(want_range(name, args, 1));
      QV_ASSIGN_OR_RETURN(const std::string* text, string_arg(name, args[0]));
      // With one argument the set stays empty, which makes str_trim remove white space; an empty
      // second argument has the same effect.
      std::string_view set;
      if (args.size() == 2) {
        QV_ASSIGN_OR_RETURN(const std::string* s, string_arg(name, args[1]));
        set = *s;
      }
      const TrimMode mode = fn == Fn::Trim ? TrimMode::Both : fn == Fn::LTrim ? TrimMode::Left : TrimMode::Right;
      return TqValue(str_trim(*text, mode, set));
    }
    case Fn::Substr: {
      QV_TRY(want_range(name, args, 2));
      QV_ASSIGN_OR_RETURN(const std::string* text, string_arg(name, args[0]));
      QV_ASSIGN_OR_RETURN(const std::int64_t start, position_arg(name, args[1], "start"));
      // The third argument is the last position, included, not a length: positions 1 to 3 of
      // "hello" give "ell". Left unset, it means up to the end.
      std::optional<std::int64_t> end;
      if (args.size() == 3) {
        QV_ASSIGN_OR_RETURN(end, position_arg(name, args[2], "end"));
      }
      return TqValue(substr_of(*text, start, end));
    }
    case Fn::Replace: {
      QV_TRY(want_count(name, args, 3));
      QV_ASSIGN_OR_RETURN(const std::string* text, string_arg(name, args[0]));
      QV_ASSIGN_OR_RETURN(const std::string* from, string_arg(name, args[1]));
      QV_ASSIGN_OR_RETURN(const std::string* to, string_arg(name, args[2]));
      return TqValue(replace_all(*text, *from, *to));
    }
    case Fn::Str:
      QV_TRY(want_count(name, args, 1));
      // Any kind of value is accepted, so this case must not go through string_arg.
      return TqValue(stringify(args[0]));
    default: break;
  }
  // LEN, the case functions, CAPITALIZE and the reversal read the first argument only.
  if (args.empty()) return TaqlError::eval(fmt::format("{} expects 1 argument(s), got 0", name));
  QV_ASSIGN_OR_RETURN(const std::string* text, string_arg(name, args[0]));
  switch (fn) {
    case Fn::Len: {
      // Steps through the text just as chars_of does, but without building the vector. The two
      // must agree, or LEN would not fit the positions SUBSTR counts.
      std::int64_t n = 0;
      for (std::size_t pos = 0; pos < text->size(); ++n) {
        pos += std::max<std::size_t>(unicode::decode_utf8(*text, pos).second, 1);
      }
      return TqValue(n);
    }
    case Fn::Upper: return TqValue(ascii_upper(*text));
    case Fn::Lower: return TqValue(ascii_lower(*text));
    case Fn::Capitalize: {
      std::string out = ascii_lower(*text);
      // Only the first character of the whole text is raised, not that of each word, and only if
      // it is an ASCII letter. The bytes of a multi-byte character fall outside a to z and stay as
      // they are.
      if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
      return TqValue(std::move(out));
    }
    // Reverses whole characters, not bytes, so that a multi-byte character keeps its bytes in
    // order.
    default: {  // the reversal
      std::vector<std::string_view> chars = chars_of(*text);
      std::string out;
      out.reserve(text->size());
      for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
      return TqValue(std::move(out));
    }
  }
}

// Pairs the text with the syntax it is written in. The text is not checked here, so this function
// reports no error for a malformed pattern.
Result<TqValue, TaqlError> pattern_fn(Fn fn, std::string_view name, Args args) {
  QV_TRY(want_count(name, args, 1));
  const std::string* text = args[0].get_if<std::string>();
  if (text == nullptr) {
    return TaqlError::eval(fmt::format("{} expects a string pattern, got {}", name, brief_text(args[0])));
  }
  const MatchKind kind = fn == Fn::Regex ? MatchKind::Regex : fn == Fn::Pattern ? MatchKind::Pattern
                                                                                : MatchKind::SqlPattern;
  return TqValue(RegexValue{kind, *text});
}

// False for a missing argument and for anything that is not a Float, so ISNAN and ISINF answer
// false rather than fail on a text or an Int.
bool is_float_where(Args args, bool (*test)(double)) {
  if (args.empty()) return false;
  const double* d = args[0].get_if<double>();
  return d != nullptr && test(*d);
}

// Each handler relies on the grouping here, as its default branch stands for the one function not
// named in its switch. A function routed to the wrong group would silently be computed as that
// one.
Result<TqValue, TaqlError> call(Fn fn, std::string_view name, Args args) {
  switch (fn) {
    // The three constants do not look at `args`, so extra arguments raise no error.
    case Fn::C: return TqValue(299792458.0);
    case Fn::E: return TqValue(2.718281828459045);
    case Fn::Pi: return TqValue(3.141592653589793);
    case Fn::Sqrt: case Fn::Cbrt: case Fn::Exp: case Fn::Log: case Fn::Log10: case Fn::Sin: case Fn::Cos:
    case Fn::Tan: case Fn::Asin: case Fn::Acos: case Fn::Atan: case Fn::Sinh: case Fn::Cosh: case Fn::Tanh:
    case Fn::Int:
      return unary_math(fn, name, args);
    case Fn::Atan2: case Fn::Pow: case Fn::Fmod: return binary_math(fn, name, args);
    case Fn::Abs: case Fn::Floor: case Fn::Ceil: case Fn::Round: case Fn::Sqr: case Fn::Cube:
      return int_preserving(fn, name, args);
    case Fn::Sign: {
      QV_TRY(want_count(name, args, 1));
      // The Int is compared directly, without a double in between; the two comparisons give 1, 0
      // or -1.
      if (const std::int64_t* i = args[0].get_if<std::int64_t>()) return TqValue(std::int64_t{(*i > 0) - (*i < 0)});
      // A NaN has no sign, and the integer result no NaN to give: 0 would
      // pass for the sign of a zero.  The same for a value with no number.
      QV_ASSIGN_OR_RETURN(const double x, number_arg(name, args[0]));
      if (std::isnan(x)) return TaqlError::eval("SIGN of NaN: a NaN has no sign, and SIGN gives an integer");
      return TqValue(std::int64_t{x > 0 ? 1 : x < 0 ? -1 : 0});
    }
    case Fn::Norm: {
      QV_TRY(want_count(name, args, 1));
      // An Int keeps its kind: NORM(-5) is the Int 5, while AMPL(-5) is the Float 5.0. Any other
      // value gives the magnitude itself, not its square: the pair (3, 4) gives 5.
      if (const std::int64_t* i = args[0].get_if<std::int64_t>()) return int_abs(name, *i);
      QV_ASSIGN_OR_RETURN(const auto parts, complex_arg(name, args[0]));
      return TqValue(std::hypot(parts.first, parts.second));
    }
    case Fn::IsNan: return TqValue(is_float_where(args, [](double d) { return std::isnan(d); }));
    case Fn::IsInf: return TqValue(is_float_where(args, [](double d) { return std::isinf(d); }));
    // The test is negated twice so that only a NaN or infinite Float gives false. An Int, a text
    // or a missing argument counts as finite, which a direct test through is_float_where would
    // deny.
    case Fn::IsFinite: return TqValue(!is_float_where(args, [](double d) { return !std::isfinite(d); }));
    case Fn::IsNull: return TqValue(false);
    case Fn::IsDefined: {
      // A cell that holds no array (never written, or a zero array reference
      // in the file) reads as an array without elements: that is the one
      // undefined value a table cell has.
      const std::vector<TqValue>* list = args.empty() ? nullptr : args[0].get_if<std::vector<TqValue>>();
      // Everything but an empty list is defined, a call without arguments included.
      return TqValue(list == nullptr || !list->empty());
    }
    case Fn::Real: case Fn::Imag: case Fn::Conj: case Fn::Arg: case Fn::Ampl: case Fn::Complex:
      return complex_fn(fn, name, args);
    case Fn::Len: case Fn::Upper: case Fn::Lower: case Fn::Capitalize: case Fn::Reverse: case Fn::Trim:
    case Fn::LTrim: case Fn::RTrim: case Fn::Substr: case Fn::Replace: case Fn::Str:
      return string_fn(fn, name, args);
    case Fn::Iif: {
      QV_TRY(want_count(name, args, 3));
      QV_ASSIGN_OR_RETURN(const bool truth, condition_truth(args[0], "the condition of IIF"));
      // Both branches were evaluated before the call, so this picks a value and does not keep the
      // other branch from being computed.
      return truth ? args[1] : args[2];
    }
    case Fn::Regex: case Fn::Pattern: case Fn::SqlPattern: return pattern_fn(fn, name, args);
    case Fn::Stat: return stats(name, args);
  }
  // Each enumerator has a case above that returns. There is no default label, so a compiler that
  // warns about unhandled enumerators can point at a new one left out.
  return TaqlError::unknown_name(std::string(name));
}

constexpr std::string_view kRunning = "RUNNING";
constexpr std::string_view kBoxed = "BOXED";

// The statistic after a RUNNING or BOXED prefix, when the rest names one
// (FRACTILE has no running form).
std::optional<std::string_view> running_stem(std::string_view name) {
  for (const std::string_view prefix : {kRunning, kBoxed}) {
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = name.substr(prefix.size());
    // The result is a view into `name`, past the prefix: RUNNINGMEAN gives MEAN. A statistic name
    // shorter than 3 or longer than 14 characters would not be found here.
    if (rest.size() >= 3 && rest.size() <= 14 && rest != "FRACTILE" && is_stat_name(rest)) return rest;
  }
  return std::nullopt;
}

// A statistic name followed by S (SUMS, MEANS, FRACTILES, ...).
bool is_per_element_name(std::string_view name) {
  // The bounds are the 3 to 14 of running_stem plus the S. The length test also has to come first,
  // as back() on an empty name is undefined.
  return name.size() >= 4 && name.size() <= 15 && name.back() == 'S' && is_stat_name(name.substr(0, name.size() - 1));
}

}  // namespace

// Must accept the same names as scalar_func, so a new family of functions has to be added in both.
// The order of the tests does not change the answer here.
bool is_function_name(std::string_view name) {
  return !name.empty() && (is_per_element_name(name) || running_stem(name) || lookup(name) ||
                           is_datetime_function(name) || is_array_function(name));
}

// A helper that returns an empty optional leaves the name to the next step. One that returns a
// failure has answered, and the error goes to the caller without trying the rest.
Result<TqValue, TaqlError> scalar_func(std::string_view name, std::span<const TqValue> args) {
  if (name.empty()) return TaqlError::unknown_name("");
  if (is_per_element_name(name)) {
    if (auto done = per_element_stat(name, name.substr(0, name.size() - 1), args)) return std::move(*done);
  }
  if (const std::optional<std::string_view> stem = running_stem(name)) {
    if (auto done = running_stat(name, *stem, args)) return std::move(*done);
  }
  // A name found in the table ends the search, whatever the call returns, so the date and list
  // functions see only names that lookup does not know.
  if (const std::optional<Fn> fn = lookup(name)) return call(*fn, name, args);
  if (auto done = call_datetime_function(name, args)) return std::move(*done);
  if (auto done = call_array_function(name, args)) return std::move(*done);
  return TaqlError::unknown_name(std::string(name));
}

// Past 2^53 neighbouring Ints can share a double: 9007199254740993 reads as 9007199254740992. Code
// that needs exact integers must test for Int before calling this. A text is not parsed, even if
// it looks like a number.
std::optional<double> as_f(const TqValue& value) {
  switch (value.kind()) {
    case TqValue::Kind::Bool: return std::get<bool>(value) ? 1.0 : 0.0;
    case TqValue::Kind::Int: return static_cast<double>(std::get<std::int64_t>(value));
    case TqValue::Kind::Float: return std::get<double>(value);
    default: return std::nullopt;
  }
}

// The test goes by shape alone, so any list of two numbers reads as a complex number. Nested lists
// fail, since as_f gives nothing for a list.
std::optional<std::pair<double, double>> complex_parts(const TqValue& value) {
  if (const auto* list = value.get_if<std::vector<TqValue>>()) {
    if (list->size() != 2) return std::nullopt;
    const std::optional<double> re = as_f((*list)[0]);
    const std::optional<double> im = as_f((*list)[1]);
    if (!re || !im) return std::nullopt;
    return std::pair{*re, *im};
  }
  if (const std::optional<double> x = as_f(value)) return std::pair{*x, 0.0};
  return std::nullopt;
}

std::string substr_of(std::string_view text, std::int64_t start, std::optional<std::int64_t> end) {
  const std::vector<std::string_view> chars = chars_of(text);
  const auto n = static_cast<std::int64_t>(chars.size());
  // Has to come before `place`: with n = 0 the upper bound would be -1, below the lower bound 0,
  // and std::clamp is undefined for that.
  if (n == 0) return {};
  // For five characters -1 becomes 4, -9 becomes -4 and then 0, and 9 becomes 4. Adding n cannot
  // overflow, as it is done only for negative positions.
  const auto place = [n](std::int64_t pos) { return std::clamp<std::int64_t>(pos < 0 ? pos + n : pos, 0, n - 1); };
  const std::int64_t from = place(start);
  const std::int64_t to = end ? place(*end) : n - 1;
  std::string out;
  // If the end falls before the start the loop does not run and the result is empty: positions 3
  // to 1 of "hello" give no characters.
  for (std::int64_t k = from; k <= to; ++k) out += chars[static_cast<std::size_t>(k)];
  return out;
}

// Narrows a half-open range of whole characters from the ends and copies what is left. The set is
// a collection of characters, not a prefix: "xyxabc" trimmed on the left with "xy" gives "abc".
std::string str_trim(std::string_view text, TrimMode mode, std::string_view set) {
  const std::vector<std::string_view> chars = chars_of(text);
  const std::vector<std::string_view> members = chars_of(set);
  const auto trimmed = [&members](std::string_view ch) {
    if (members.empty()) return is_white_space_char(ch);
    return std::find(members.begin(), members.end(), ch) != members.end();
  };
  std::size_t left = 0;
  std::size_t right = chars.size();
  if (mode != TrimMode::Right) {
    while (left < right && trimmed(chars[left])) ++left;
  }
  // Stops at `left`, so a text made up of trimmed characters alone ends as an empty range and
  // `right` does not pass below it.
  if (mode != TrimMode::Left) {
    while (right > left && trimmed(chars[right - 1])) --right;
  }
  std::string out;
  for (std::size_t k = left; k < right; ++k) out += chars[k];
  return out;
}

}  // namespace qv::taql
