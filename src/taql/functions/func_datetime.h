// The date, time and angle functions of TaQL.  A date is a Modified Julian
// Date held as a Float (days since 1858-11-17 00:00, the fraction being the
// time of day), or a date string that `date_arg` reads; angles are radians.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "taql/error.h"
#include "taql/values/value.h"
#include "util/result.h"

namespace qv::taql {

/// The MJD of a date argument: an Int or a Float as it is (NaN and
/// infinities included), a Str as a date string ("2024-01-01",
/// "2024/1/1 12:30:15.25", "2024-01-01T12:30"; blanks around it and pieces
/// after the time are ignored).  Eval errors: "date/time on non-date {}" for
/// any other kind, "invalid date string {}" (with ": year", ": month", ...
/// where a field does not read) for a malformed or out-of-range text.
Result<double, TaqlError> date_arg(const TqValue& value);

/// An angle in radians as hours, "HHhMMmSS.SSS", wrapped into one day.  The
/// angle is rounded to the millisecond before it is split, so a second that
/// rounds up carries (23h59m59.9999 is 00h00m00.000).
std::string hms_str(double radians);
/// An angle in radians as signed degrees, "+DDDdMMmSS.SSS", rounded to the
/// milli-arcsecond before it is split, as hms_str.
std::string dms_str(double radians);

/// Whether `name` (upper-cased) is one of the functions `call_datetime_function` answers.
bool is_datetime_function(std::string_view name);

/// Calls the date, time or angle function `name` (upper-cased: MJD,
/// MJDTODATE, DATE, TIME, DATETIME, YEAR, MONTH, DAY, WEEK, WEEKDAY, DOW,
/// CDOW, CWEEKDAY, CMONTH, CDATE, CTIME, CDATETIME, CTOD, HMS, DMS, HDMS) on
/// `args`.  Nothing when `name` is none of these; otherwise the result or
/// the Eval failure of the call.  Every function but MJD, MJDTODATE and
/// DATETIME (the MJD itself) refuses an MJD outside the calendar (NaN, an
/// infinity, 2^50 days or more from MJD 0, quanta::kCalendarMjdLimit), and
/// HMS, DMS and HDMS an angle of NaN, an infinity or 2^50 degrees or more,
/// naming the function and the value.  CDATE shows the date CDATETIME
/// shows: a time that rounds up to midnight at the millisecond is the next
/// day's.
std::optional<Result<TqValue, TaqlError>> call_datetime_function(std::string_view name,
                                                                 std::span<const TqValue> args);

}  // namespace qv::taql
