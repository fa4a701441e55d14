// The TaQL function library: one dispatch, `scalar_func`, from an
// upper-cased function name and evaluated arguments to a value.  The order
// of the dispatch: per-element statistics (a statistic name followed by S),
// running statistics (RUNNING or BOXED followed by a statistic name), then
// the whole name in the function table; any other name is unknown.  The row
// functions (ROWID, ISCOLUMN, ...) need the row or the table and are
// answered by the evaluation context before it gets here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "taql/error.h"
#include "taql/values/value.h"
#include "util/result.h"

namespace qv::taql {

/// The function `name` (already upper-cased) applied to `args`.  UnknownName
/// holding the name when no function has it.
Result<TqValue, TaqlError> scalar_func(std::string_view name, std::span<const TqValue> args);

/// Whether `scalar_func` knows the function `name` (upper-cased), by the
/// same dispatch: per-element and running statistics, the function table,
/// the date and the list functions.
bool is_function_name(std::string_view name);

/// Whether `name` (upper-cased) is a maths function of one number that
/// `scalar_func` answers with a Float for every Int or Float and fails on
/// none (SQRT, EXP, LOG, SIN, ..., TANH: NaN or an infinity where the maths
/// has no finite answer).
bool is_real_math_function(std::string_view name);

/// The numeric reading of a value: Bool 0/1, Int as the nearest double,
/// Float itself; nothing for the other kinds.
std::optional<double> as_f(const TqValue& value);

/// The complex reading (real, imaginary): a two-element list of numbers
/// (Float, Int, Bool) reads its elements, a lone Int, Float or Bool is
/// (value, 0.0); every other value (a text, an array cell, a list of another
/// length or with other elements) holds no one complex number: nothing.
std::optional<std::pair<double, double>> complex_parts(const TqValue& value);

/// The characters start..end (both included) of `text`; negative positions
/// count from the end, then both are clamped into the text, so a start past
/// the end gives the last character.  Without end, to the end.
std::string substr_of(std::string_view text, std::int64_t start, std::optional<std::int64_t> end);

/// How `str_trim` trims.
enum class TrimMode : std::uint8_t { Both = 1, Left = 2, Right = 3 };

/// `text` without the characters of `set` at its ends (White_Space when
/// `set` is empty).
std::string str_trim(std::string_view text, TrimMode mode, std::string_view set);

}  // namespace qv::taql
