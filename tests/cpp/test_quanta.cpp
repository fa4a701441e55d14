// The calendar day count for inputs Python cannot reach (dates texts carry
// four-digit years and one- or two-digit months and days).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "quanta/calendar.h"

namespace qv::quanta {
namespace {

TEST(CivilDays, KnownDatesAndRollover) {
  EXPECT_EQ(civil_days(1970, 1, 1), 0);
  EXPECT_EQ(civil_days(1858, 11, 17), -40587);
  EXPECT_EQ(civil_days(2000, 3, 1), 11017);
  EXPECT_EQ(civil_days(1969, 12, 31), -1);
  EXPECT_EQ(civil_days(-1, 3, 1), civil_days(0, 3, 1) - 366);  // year 0 is a leap year
  EXPECT_EQ(civil_days(2020, 13, 1), civil_days(2021, 1, 1));
  EXPECT_EQ(civil_days(2020, 0, 1), civil_days(2019, 12, 1));
  EXPECT_EQ(civil_days(2020, 3, 0), civil_days(2020, 2, 29));
  EXPECT_EQ(civil_days(2020, 1, 400), civil_days(2020, 1, 1) + 399);
}

TEST(CivilDays, HugeYearsKeepTheCalendarsPeriod) {
  // A 400-year era has 146097 days wherever it lies.
  for (std::int64_t year : {std::int64_t{1} << 40, -(std::int64_t{1} << 40)}) {
    EXPECT_EQ(civil_days(year + 400, 5, 17) - civil_days(year, 5, 17), 146097);
  }
}

TEST(CivilDays, ExtremeInputsWrapInsteadOfOverflowing) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Neighbouring days stay neighbours in two's complement at the limits.
  const auto next_day = [](std::int64_t y, std::int64_t m, std::int64_t d) {
    return static_cast<std::uint64_t>(civil_days(y, m, d + 1)) -
           static_cast<std::uint64_t>(civil_days(y, m, d));
  };
  EXPECT_EQ(next_day(kMax, 6, 1), 1u);
  EXPECT_EQ(next_day(kMin, 6, 1), 1u);
  EXPECT_EQ(next_day(2020, kMax, 1), 1u);
  EXPECT_EQ(next_day(2020, kMin, 1), 1u);
  EXPECT_EQ(next_day(2020, 6, kMax - 1), 1u);
}

}  // namespace
}  // namespace qv::quanta
