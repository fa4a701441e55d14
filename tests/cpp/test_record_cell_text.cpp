// The stored text of record cells: random records of every value kind read
// back bit for bit (compared through their binary keyword form), damaged
// texts fail with a message instead of a crash, and the value rule refuses
// the records whose text could not read back.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "aipsio/writer.h"
#include "record/binary.h"
#include "record/cell_text.h"
#include "record/layout.h"
#include "tabledesc/value_fit.h"

namespace {

using namespace qv;

// The binary keyword form of a record: equal bytes mean equal kinds and
// equal bits (NaN payloads and the sign of zero included).
std::vector<std::uint8_t> binary_form(const TableRecord& rec) {
  aipsio::Writer out;
  EXPECT_TRUE(record::write_table_record(out, rec).has_value());
  return out.take();
}

// Draws random records from one generator: record() names the fields, value() picks a kind for
// each, and a nested record goes back to record() one level deeper. All draws come from rng_, so
// the same seed on the same build gives the same records, and an added or dropped draw changes
// what follows it.
class Maker {
 public:
  explicit Maker(std::uint32_t seed) : rng_(seed) {}

  TableRecord record(int depth) {
    TableRecord rec;
    const int fields = pick(0, 5);
    for (int i = 0; i < fields; ++i) {
      // The index at the end keeps the names distinct: with at most 5 fields it is one digit from
      // 0 to 4, so two names differ in their last byte even when text() returns the same string
      // twice.
      EXPECT_TRUE(rec.set(text() + std::to_string(i), value(depth)).has_value());
    }
    return rec;
  }

 private:
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  template <class T>
  T bits() {
    std::uint64_t raw = rng_();
    // One draw in four becomes a special pattern, which random bits would rarely hit. For a 4-byte
    // type the shift below takes either the upper half, giving the float NaN 0x7FF80000 or the -0
    // pattern 0x80000000, or the lower half, giving zero. The 1- and 2-byte types keep the low
    // bits and so get zero.
    if (pick(0, 3) == 0) raw = pick(0, 1) ? 0x7FF8000000000000ULL : 0x8000000000000000ULL;  // NaN, -0
    if constexpr (sizeof(T) == 4) {
      return std::bit_cast<T>(static_cast<std::uint32_t>(raw >> (pick(0, 1) ? 32 : 0)));
    } else if constexpr (sizeof(T) == 8) {
      return std::bit_cast<T>(raw);
    } else {
      return static_cast<T>(raw);
    }
  }
  std::string text() {
    // The pieces are what a text format can trip over: quotes, backslashes, control bytes, the
    // format's own brackets and words, an escape spelled out as plain text, and a byte 0xFF that
    // is not valid UTF-8.
    static const char* const kPieces[] = {"a", "\"", "\\", "\n", "\x01", "\x7f", "\xc2\x85", "\xc3\xa9", "(",
                                          ")", ",", "{", "}", "Record", "nan", "\xff", "\\u0041", ""};
    std::string out;
    const int n = pick(0, 6);
    for (int i = 0; i < n; ++i) out += kPieces[pick(0, static_cast<int>(std::size(kPieces)) - 1)];
    return out;
  }
  template <class T>
  ArrayData elements(std::uint64_t n) {
    std::vector<T> v;
    for (std::uint64_t i = 0; i < n; ++i) {
      if constexpr (std::is_same_v<T, BoolElem>) {
        v.push_back(BoolElem(pick(0, 1) == 1));
      } else if constexpr (std::is_same_v<T, std::string>) {
        v.push_back(text());
      } else if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>) {
        using F = typename T::value_type;
        v.emplace_back(bits<F>(), bits<F>());
      } else {
        v.push_back(bits<T>());
      }
    }
    return ArrayData(std::move(v));
  }
  ArrayValue array() {
    ArrayValue a;
    const int axes = pick(0, 3);
    // n is the product of the axis lengths, so shape and element count agree. A shape [2, 3] gives
    // 6 elements, one axis of 0 gives none, and no axes at all leave n at 1: one element under an
    // empty shape.
    std::uint64_t n = 1;
    for (int i = 0; i < axes; ++i) {
      a.shape.push_back(static_cast<std::uint32_t>(pick(0, 3)));
      n *= a.shape.back();
    }
    switch (pick(0, 11)) {
      case 0: a.data = elements<BoolElem>(n); break;
      case 1: a.data = elements<std::uint8_t>(n); break;
      case 2: a.data = elements<std::int16_t>(n); break;
      case 3: a.data = elements<std::uint16_t>(n); break;
      case 4: a.data = elements<std::int32_t>(n); break;
      case 5: a.data = elements<std::uint32_t>(n); break;
      case 6: a.data = elements<std::int64_t>(n); break;
      case 7: a.data = elements<float>(n); break;
      case 8: a.data = elements<double>(n); break;
      case 9: a.data = elements<std::complex<float>>(n); break;
      case 10: a.data = elements<std::complex<double>>(n); break;
      default: a.data = elements<std::string>(n); break;
    }
    return a;
  }
  RecordValue value(int depth) {
    // Only depths below 3 can draw 14, the nested record, and this ends the recursion: the outer
    // record has depth 0 and its deepest descendant depth 3, four levels in all.
    switch (pick(0, depth < 3 ? 14 : 13)) {
      case 0: return RecordValue(pick(0, 1) == 1);
      case 1: return RecordValue(bits<std::uint8_t>());
      case 2: return RecordValue(bits<std::int16_t>());
      case 3: return RecordValue(bits<std::uint16_t>());
      case 4: return RecordValue(bits<std::int32_t>());
      case 5: return RecordValue(bits<std::uint32_t>());
      case 6: return RecordValue(bits<std::int64_t>());
      case 7: return RecordValue(bits<float>());
      case 8: return RecordValue(bits<double>());
      case 9: return RecordValue(std::complex<float>(bits<float>(), bits<float>()));
      case 10: return RecordValue(std::complex<double>(bits<double>(), bits<double>()));
      case 11: return RecordValue(std::in_place_type<std::string>, text());
      case 12: return RecordValue(TableRef{text()});
      case 13: return RecordValue(array());
      default: return RecordValue(record(depth + 1));
    }
  }

  // A 64-bit engine, because bits() takes one draw as all 8 bytes of a double.
  std::mt19937_64 rng_;
};

TEST(RecordCellText, RandomRecordsReadBackBitForBit) {
  const auto seed = std::random_device{}();
  std::printf("seed %u, 3000 records\n", seed);
  Maker maker(seed);
  for (int i = 0; i < 3000; ++i) {
    const TableRecord rec = maker.record(0);
    const std::string text = record::record_cell_text(rec);
    auto back = record::record_from_cell_text(text);
    ASSERT_TRUE(back.has_value()) << "seed " << seed << ": " << back.error().message() << "\n" << text;
    ASSERT_EQ(binary_form(*back), binary_form(rec)) << "seed " << seed << "\n" << text;
    // Writing the read record again must give the same text, so a record does not drift as it is
    // read and rewritten.
    ASSERT_EQ(record::record_cell_text(*back), text) << "seed " << seed;
  }
}

TEST(RecordCellText, ExtremesKeepTheirKindAndBits) {
  TableRecord rec;
  // 3.0 and 1e20 are whole numbers that must not come back as integers, 5e-324 is the smallest
  // subnormal double, and the two bit patterns are NaNs that differ in sign and payload.
  const double values[] = {3.0, -0.0, 1e20, 1e300, 5e-324, std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                           std::bit_cast<double>(0x7FF0000000000001ULL), std::bit_cast<double>(0xFFF8000000000000ULL)};
  for (std::size_t i = 0; i < std::size(values); ++i) ASSERT_TRUE(rec.set("d" + std::to_string(i), values[i]));
  ASSERT_TRUE(rec.set("f", std::numeric_limits<float>::denorm_min()));
  ASSERT_TRUE(rec.set("fn", std::bit_cast<float>(0xFFC00001U)));
  ASSERT_TRUE(rec.set("i64", std::numeric_limits<std::int64_t>::min()));
  ASSERT_TRUE(rec.set("u32", std::numeric_limits<std::uint32_t>::max()));
  const std::string text = record::record_cell_text(rec);
  auto back = record::record_from_cell_text(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(binary_form(*back), binary_form(rec)) << text;
  EXPECT_EQ(back->desc.fields[0].data_type, DataType(DataType::Double));
  // The ten doubles d0 to d9 take fields 0 to 9, so field 10 is the float f.
  EXPECT_EQ(back->desc.fields[10].data_type, DataType(DataType::Float));
}

TEST(RecordCellText, DamagedTextsFailWithAMessage) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Messages are matched as parts of the real one. Byte positions count from 0: in
  // Record{"a":Double(1} the first word ends at byte 5, the value kind starts at 11 and the stray
  // } stands at 19. The three axes of 4294967295 multiply to more than 64 bits hold, which must
  // not pass for a small count. A text that starts with { gets its error from the JSON reader
  // instead.
  const Case cases[] = {
      {"Record", "expected `{` at byte 6"},
      {"Record{\"a\":Double(1}", "expected `)` at byte 19"},
      {"Record{\"a\":Nothing(1)}", "unknown value kind `Nothing` at byte 11"},
      {"Record{\"a\":Int(3000000000)}", "bad integer `3000000000`"},
      {"Record{\"a\":UChar(-1)}", "bad integer `-1`"},
      {"Record{\"a\":Double(1e999)}", "bad number `1e999`"},
      {"Record{\"a\":Double(+1)}", "bad number `+1`"},
      {"Record{\"a\":Float(nan:7ff)}", "bad number `nan:7ff`"},
      {"Record{\"a\":ArrayInt([2],[1])}", "an array of shape [2] with 1 elements"},
      {"Record{\"a\":ArrayInt([4294967295,4294967295,4294967295],[])}", "with 0 elements"},
      {"Record{\"a\":String(\"\\q\")}", "bad escape in string"},
      {"Record{\"a\":String(\"abc", "unterminated string"},
      {"Record{}x", "unexpected text after the record at byte 8"},
      {"{\"a\":1e}", "JSON: bad float"},
      {"\xff", "expected `Record` at byte 0"},
  };
  for (const Case& c : cases) {
    auto read = record::record_from_cell_text(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_NE(read.error().message().find(c.message), std::string::npos) << c.text << ": " << read.error().message();
  }
  // Nesting past what the readers accept fails instead of recursing on.
  std::string deep = "Record";
  // The text is never closed and would fail at its end anyway; what counts is that 10000 levels
  // return an error and do not use up the stack.
  for (int i = 0; i < 10000; ++i) deep += "{\"a\":Record";
  EXPECT_FALSE(record::record_from_cell_text(deep).has_value());
  // Every cut of a full text fails cleanly (or, cut at a field's end, is
  // not taken for the whole).
  Maker maker(7);
  TableRecord rec;
  while (rec.size() < 4) rec = maker.record(0);
  const std::string text = record::record_cell_text(rec);
  for (std::size_t cut = 0; cut < text.size(); ++cut) {
    EXPECT_FALSE(record::record_from_cell_text(text.substr(0, cut)).has_value()) << cut;
  }
}

TEST(RecordCellText, ValueRuleRefusesRecordsThatWouldNotReadBack) {
  ColumnDesc col;
  col.name = "r";
  col.data_type = DataType::Record;
  col.kind = ColumnKind::scalar_record();
  // Nested one level past the limit: refused; at the limit: stored.
  const auto nested = [](int levels) {
    TableRecord rec;
    // levels counts the innermost empty record as well: nested(1) is that record alone and
    // nested(3) wraps it twice.
    for (int i = 1; i < levels; ++i) {
      TableRecord outer;
      EXPECT_TRUE(outer.set("n", RecordValue(std::move(rec))));
      rec = std::move(outer);
    }
    return rec;
  };
  EXPECT_TRUE(tabledesc::fit_cell(col, RecordValue(nested(record::kMaxNesting)), {}).has_value());
  auto deep = tabledesc::fit_cell(col, RecordValue(nested(record::kMaxNesting + 1)), {});
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(deep.error().message().find("nested deeper than 100 levels"), std::string::npos) << deep.error().message();
  // An array whose shape does not describe its elements (as a binary
  // record from another writer may hold one).
  TableRecord odd;
  // 2 x 2 asks for 4 elements but 3 are given. Placed one level down in sub, the array is found
  // only if the check descends into nested records.
  ASSERT_TRUE(odd.set("a", RecordValue(ArrayValue{{2, 2}, ArrayData(std::vector<double>{1, 2, 3})})));
  TableRecord outer;
  ASSERT_TRUE(outer.set("sub", RecordValue(odd)));
  auto refused = tabledesc::fit_cell(col, RecordValue(outer), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("shape [2, 2] does not hold its 3 elements"), std::string::npos)
      << refused.error().message();
}

TEST(RecordCellText, ValueRuleRefusesTextsPastWhatASlotHolds) {
  ColumnDesc col;
  col.name = "r";
  col.data_type = DataType::Record;
  col.kind = ColumnKind::scalar_record();
  // Bool elements are written "false," (6 bytes): their bound (52 bytes
  // each) passes the limit long before their text does.
  const auto bools = [](std::uint64_t n) {
    TableRecord rec;
    EXPECT_TRUE(rec.set("b", RecordValue(ArrayValue{{static_cast<std::uint32_t>(n)},
                                                    ArrayData(std::vector<BoolElem>(n, BoolElem(false)))})));
    return RecordValue(std::move(rec));
  };
  // About 41.3 million elements: at 52 bytes each the bound exceeds the limit, yet the text is
  // near 248 million bytes, so the cell must be accepted.
  EXPECT_TRUE(tabledesc::fit_cell(col, bools(record::kMaxCellText / 52 + 1000), {}).has_value());
  // About 357.9 million elements: at 6 bytes each the text is roughly 6000 bytes over the limit.
  // The vector alone takes at least one byte of memory per element.
  auto refused = tabledesc::fit_cell(col, bools(record::kMaxCellText / 6 + 1000), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("longer than the 2147483647 bytes a cell holds"), std::string::npos)
      << refused.error().message();
}

}  // namespace
