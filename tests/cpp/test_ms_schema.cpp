// The rows of the built-in MeasurementSet schema table, which Python sees
// only through look-ups by name: their order, their sets, and that each
// text is one JSON object without whitespace that parses as a description.
#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string_view>

#include "ms/schema.h"

namespace qv {
namespace {

constexpr std::array<std::string_view, 18> kOrder = {
    "ANTENNA",     "DATA_DESCRIPTION", "DOPPLER",      "FEED",      "FIELD",  "FLAG_CMD",
    "FREQ_OFFSET", "HISTORY",          "MS",           "OBSERVATION", "POINTING", "POLARIZATION",
    "PROCESSOR",   "SOURCE",           "SPECTRAL_WINDOW", "STATE",  "SYSCAL", "WEATHER"};

// Whether `json` has whitespace between its tokens (inside string literals
// it may have any).
bool whitespace_between_tokens(std::string_view json) {
  bool in_string = false;
  for (std::size_t pos = 0; pos < json.size(); ++pos) {
    const char c = json[pos];
    if (in_string) {
      if (c == '\\') ++pos;
      if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return true;
    }
  }
  return false;
}

TEST(MsSchema, CompleteRowsThenRequiredRowsInTableOrder) {
  for (std::size_t row_idx = 0; row_idx < ms::kSchemaCount; ++row_idx) {
    const ms::SchemaEntry& row = ms::SCHEMAS[row_idx];
    EXPECT_EQ(row.name, kOrder[row_idx % kOrder.size()]) << row_idx;
    EXPECT_EQ(row.complete, row_idx < kOrder.size() ? 1 : 0) << row_idx;
  }
}

TEST(MsSchema, EveryTextParsesAndTwentyNineAreDistinct) {
  std::set<std::string_view> distinct;
  for (const ms::SchemaEntry& row : ms::SCHEMAS) {
    distinct.insert(row.json);
    EXPECT_FALSE(whitespace_between_tokens(row.json)) << row.name;
    auto desc = TableDesc::from_desc_json(row.json);
    ASSERT_TRUE(desc) << row.name << ": " << desc.error().message();
    EXPECT_FALSE(desc->columns.empty()) << row.name;
  }
  EXPECT_EQ(distinct.size(), 29u);
}

}  // namespace
}  // namespace qv
