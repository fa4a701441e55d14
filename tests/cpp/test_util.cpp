/*
 * Checks the small helpers that other code builds on: error passing, bounded byte reads and
 * writes, Unicode properties, number arithmetic and text, quoting, refused allocations and bit
 * counting. Most cases compare one call with a fixed result at the edge of its range, where
 * wrapping, saturating and checked variants of an operation part ways. The error test runs through
 * a two-step chain of small functions, and the writer test is read back through the reader. Bit
 * counting is compared with an unpacked copy of random bits over many offsets and lengths.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "util/alloc_refusal.h"
#include "util/bits.h"
#include "util/bytes.h"
#include "util/result.h"

namespace {

struct InnerError { int code; };
// The constructor is left implicit so that an InnerError can turn into an OuterError on its way
// out of quarter.
struct OuterError {
  OuterError(InnerError e) : inner(e.code) {}
  int inner;
};

// Fails on an odd value and carries that value in the error, which lets a test see which of two
// halvings failed.
qv::Result<int, InnerError> half(int v) {
  if (v % 2 != 0) return InnerError{v};
  return v / 2;
}

// Each step either binds the value or leaves quarter with the error converted to OuterError. The
// second halving runs only if the first one succeeded.
qv::Result<int, OuterError> quarter(int v) {
  QV_ASSIGN_OR_RETURN(int h, half(v));
  QV_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}

TEST(Result, PassesValuesAndWrapsErrors) {
  auto ok = quarter(12);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  auto bad = quarter(6);  // 6 -> 3, then 3 is odd
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().inner, 3);
}

TEST(ByteReader, ChecksEveryReadAndKeepsByteOrder) {
  const std::uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  qv::ByteReader be(bytes, sizeof bytes, false);
  EXPECT_EQ(*be.u32(), 0x01020304u);
  // Three of the seven bytes remain after the first read. The error reports what was asked for
  // (4), where (4) and the total length (7), not the remaining length.
  auto shortread = be.u32();
  ASSERT_FALSE(shortread);
  EXPECT_EQ(shortread.error().needed, 4u);
  EXPECT_EQ(shortread.error().offset, 4u);
  EXPECT_EQ(shortread.error().len, 7u);
  EXPECT_EQ(be.pos(), 4u);  // a failed read does not move the cursor
  qv::ByteReader le(bytes, sizeof bytes, true);
  EXPECT_EQ(*le.u16(), 0x0201u);
}

TEST(ByteWriter, AppendsAndPatchesInItsOrder) {
  qv::ByteWriter w(true);
  // Reserves four bytes whose value is filled in later by patch, the usual way to write a length
  // before its content is known. The patch must leave the double behind it unchanged, which the
  // read at f64 confirms.
  w.put<std::uint32_t>(0);
  w.put<double>(1.5);
  w.patch<std::uint32_t>(0, 0xAABBCCDDu);
  qv::ByteReader r(w.bytes(), true);
  EXPECT_EQ(*r.u32(), 0xAABBCCDDu);
  EXPECT_EQ(*r.f64(), 1.5);
  EXPECT_EQ(w.bytes()[0], 0xDD);
}

}  // namespace

#include "util/numeric.h"
#include "util/unicode.h"

TEST(Unicode, PropertiesFromTheCommittedTables) {
  EXPECT_TRUE(qv::unicode::is_alphabetic(U'a'));
  EXPECT_TRUE(qv::unicode::is_alphabetic(U'\u00B5'));   // micro sign
  EXPECT_TRUE(qv::unicode::is_alphabetic(U'\u03BC'));   // Greek mu
  EXPECT_FALSE(qv::unicode::is_alphabetic(U'\u00A9'));  // copyright sign
  EXPECT_FALSE(qv::unicode::is_alphabetic(U'1'));
  EXPECT_TRUE(qv::unicode::is_white_space(U'\u00A0'));
  EXPECT_TRUE(qv::unicode::is_white_space(U'\u3000'));
  EXPECT_FALSE(qv::unicode::is_white_space(U'\u200B'));  // zero-width space is no White_Space
  EXPECT_TRUE(qv::unicode::is_grapheme_extend(U'\u0301'));
  EXPECT_FALSE(qv::unicode::is_grapheme_extend(U'e'));
  EXPECT_TRUE(qv::unicode::is_printable(U' '));
  EXPECT_TRUE(qv::unicode::is_printable(U'\u00E9'));
  EXPECT_FALSE(qv::unicode::is_printable(U'\u0001'));
  EXPECT_FALSE(qv::unicode::is_printable(U'\u00A0'));
  EXPECT_FALSE(qv::unicode::is_printable(U'\U0010FFFF'));
}

TEST(Numeric, ArithmeticNeverTraps) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(qv::numeric::wrapping_add(kMax, 1), kMin);
  // The true product is 2^63, one past kMax, and wraps back to kMin. The same overflow is behind
  // the division by -1 below, which traps on some processors if left to the plain operator.
  EXPECT_EQ(qv::numeric::wrapping_mul(kMin, -1), kMin);
  EXPECT_EQ(qv::numeric::div_euclid(kMin, -1), kMin);
  EXPECT_EQ(qv::numeric::rem_trunc(kMin, -1), 0);
  // Euclidean division keeps the remainder at zero or above: -7 = 2 * -4 + 1 and 7 = -2 * -3 + 1.
  // rem_trunc instead takes the sign of the dividend, so -7 by 2 leaves -1; the two do not form a
  // pair.
  EXPECT_EQ(qv::numeric::div_euclid(-7, 2), -4);
  EXPECT_EQ(qv::numeric::div_euclid(7, -2), -3);
  EXPECT_EQ(qv::numeric::rem_trunc(-7, 2), -1);
  EXPECT_EQ(qv::numeric::saturating_to_i64(std::nan("")), 0);
  EXPECT_EQ(qv::numeric::saturating_to_i64(1e300), kMax);
  EXPECT_EQ(qv::numeric::saturating_to_i64(-1e300), kMin);
  EXPECT_EQ(qv::numeric::saturating_to_i64(-2.9), -2);
  EXPECT_EQ(qv::numeric::saturating_to_i32(1e10), 2147483647);
  EXPECT_EQ(qv::numeric::checked_add(kMax, 1), std::nullopt);
  EXPECT_EQ(qv::numeric::checked_add(kMax, -1), kMax - 1);
  EXPECT_EQ(qv::numeric::checked_sub(kMin, 1), std::nullopt);
  EXPECT_EQ(qv::numeric::checked_mul(kMin, -1), std::nullopt);
  // 3037000499 is the largest integer whose square fits in 64 signed bits, so a check that is too
  // cautious would fail here.
  EXPECT_EQ(qv::numeric::checked_mul(3037000499, 3037000499), 9223372030926249001);
  EXPECT_EQ(qv::numeric::checked_neg(kMin), std::nullopt);
  EXPECT_EQ(qv::numeric::checked_abs(kMin + 1), kMax);
  EXPECT_EQ(qv::numeric::checked_div_euclid(kMin, -1), std::nullopt);
  EXPECT_EQ(qv::numeric::checked_div_euclid(-7, 2), -4);
  EXPECT_EQ(qv::numeric::checked_to_i64(std::nan("")), std::nullopt);
  EXPECT_EQ(qv::numeric::checked_to_i64(std::numeric_limits<double>::infinity()), std::nullopt);
  // 2^63 is a double but not an int64, and kMax itself rounds up to 2^63 as a double. A test of v
  // <= kMax would let it through; -2^63 is exact and must pass.
  EXPECT_EQ(qv::numeric::checked_to_i64(9223372036854775808.0), std::nullopt);
  EXPECT_EQ(qv::numeric::checked_to_i64(-9223372036854775808.0), kMin);
  EXPECT_EQ(qv::numeric::checked_to_i64(-2.9), -2);
  EXPECT_EQ(qv::numeric::shortest_text(0.1), "0.1");
  EXPECT_EQ(qv::numeric::shortest_text(-std::numeric_limits<double>::infinity()), "-inf");
}

// Whole numbers keep a ".0", and the exponent form starts below 1e-4 and at 1e16. 0.0001 and
// 9999999999999998.0 are the neighbours that stay plain. The sign of -0.0 is kept.
TEST(Numeric, DebugFloatText) {
  const std::pair<double, const char*> cases[] = {
      {1.0, "1.0"},         {-0.0, "-0.0"},        {0.0, "0.0"},
      {1.2, "1.2"},         {0.0001, "0.0001"},    {0.00009, "9e-5"},
      {2.5e-5, "2.5e-5"},   {1e15, "1000000000000000.0"}, {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},       {1e21, "1e21"},        {-1.5e300, "-1.5e300"},
      {5e-324, "5e-324"},   {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(qv::numeric::debug_float_text(v), text);
}

#include "util/quote.h"

TEST(Quote, DebugForms) {
  EXPECT_EQ(qv::debug_quote_text("a\"b\\c\t\r\n"), R"("a\"b\\c\t\r\n")");
  // The explicit length 3 is needed because the text starts with a zero byte, where a plain C
  // string would end.
  EXPECT_EQ(qv::debug_quote_text(std::string("\0\x01\x7f", 3)), R"("\0\u{1}\u{7f}")");
  // Non-ASCII stays, combining marks and non-printables are escaped, the
  // single quote needs no escape between double quotes.
  EXPECT_EQ(qv::debug_quote_text("caf\u00e9 e\u0301 \u00a0 '"), "\"caf\u00e9 e\\u{301} \\u{a0} '\"");
  EXPECT_EQ(qv::debug_quote_text("\xff"), R"("\xff")");
  // Between single quotes the escaping is the other way round: the single quote is escaped and the
  // double quote is not. Of a longer text just the first character is shown, so "x leaves no trace
  // of the x.
  EXPECT_EQ(qv::debug_char_text("'"), R"('\'')");
  EXPECT_EQ(qv::debug_char_text("\"x"), "'\"'");
  EXPECT_EQ(qv::debug_char_text("\u00e9"), "'\u00e9'");
}

namespace {
// Keeps an allocation observable, so that the compiler cannot leave it out.
void* volatile kept_allocation = nullptr;
}  // namespace

TEST(AllocationRefused, NamesTheBytesAskedFor) {
  // All sizes are below the longest byte vector, so reserve reaches the allocator instead of
  // failing with length_error. They are also multiples of 8, which makes n / 8 words ask for
  // exactly n bytes.
  for (const std::size_t n : {std::size_t{1} << 62, (std::size_t{1} << 61) + 24, std::size_t{3} << 60}) {
    std::vector<std::uint8_t> list;
    try {
      list.reserve(n);
      kept_allocation = list.data();
      ADD_FAILURE() << "a reservation of " << n << " bytes was not refused";
    } catch (const std::bad_alloc& refused) {
      EXPECT_EQ(qv::refused_bytes(refused), n);
    }
    // The array form of new must report its size as the vector's allocation does. Had it
    // succeeded, the block is deleted before the failure is recorded.
    try {
      auto* words = new std::uint64_t[n / 8];
      kept_allocation = words;
      delete[] words;
      ADD_FAILURE() << "an array of " << n << " bytes was not refused";
    } catch (const std::bad_alloc& refused) {
      EXPECT_EQ(qv::refused_bytes(refused), n / 8 * 8);
    }
  }
  // A refusal from elsewhere does not say.
  EXPECT_EQ(qv::refused_bytes(std::bad_alloc()), 0u);
  // What this operator new gives is released by the standard delete.
  std::vector<std::uint8_t> given(1 << 20, 7);
  kept_allocation = given.data();
  EXPECT_EQ(given[12345], 7);
}

// count_bits against the unpacked values: every start bit in a word, lengths
// about the byte, word and four-word steps, every stop.  A stop may end the
// count early but must decide its truth as the exact count does.
TEST(CountBits, CountsAsUnpackedAtAnyOffsetAndStop) {
  using qv::BitStop;
  using qv::count_bits;
  using qv::pack_bits;
  using qv::unpack_bits;
  // A fixed seed makes a failure repeat with the same bits.
  std::mt19937_64 rng(81);
  const std::vector<std::uint64_t> lengths = {0, 1, 7, 8, 9, 63, 64, 65, 255, 256, 257, 511, 513, 1000};
  // 0.0 and 1.0 give runs that a stop cannot cut short; 0.02 and 0.98 place rare odd bits at
  // varying depths.
  for (const double density : {0.0, 0.02, 0.5, 0.98, 1.0}) {
    std::bernoulli_distribution truth(density);
    // The furthest read ends at bit 63 + 1000 = 1063, inside the 1164 values. The byte buffer
    // below needs the extra byte because 1164 / 8 leaves 4 bits over.
    std::vector<std::uint8_t> values(1100 + 64);
    for (std::uint8_t& v : values) v = truth(rng) ? 1 : 0;
    std::vector<std::uint8_t> bytes(values.size() / 8 + 1, 0);
    pack_bits(values.data(), values.size(), bytes.data(), 0);
    for (std::uint64_t start = 0; start < 64; ++start) {
      for (const std::uint64_t n : lengths) {
        std::vector<std::uint8_t> unpacked(n);
        unpack_bits(bytes.data(), start, n, unpacked.data());
        std::uint64_t want = 0;
        for (std::uint8_t v : unpacked) want += v;
        ASSERT_EQ(count_bits(bytes.data(), start, n), want) << start << " " << n << " " << density;
        // With a stop only the yes-or-no answer is compared, since the count itself may be
        // partial: above zero means some bit is true, and equal to n below means all are. For n =
        // 0 these give no and yes.
        ASSERT_EQ(count_bits(bytes.data(), start, n, BitStop::at_true) > 0, want > 0) << start << " " << n;
        ASSERT_EQ(count_bits(bytes.data(), start, n, BitStop::at_false) == n, want == n) << start << " " << n;
      }
    }
  }
}
