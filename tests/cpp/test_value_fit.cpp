// The value rule: which values each column type holds, in what form, and
// which it refuses with what kind of error; the typed-buffer check against
// the scalar rule; whole cells (kinds, fixed shapes, array elements).
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <optional>
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tabledesc/value_fit.h"

namespace {

using qv::ArrayData;
using qv::ArrayValue;
using qv::ColumnDesc;
using qv::ColumnKind;
using qv::DataType;
using qv::RecordValue;
using qv::TableRecord;
using qv::tabledesc::FitErrorKind;
using qv::tabledesc::FitFrom;
using qv::tabledesc::fit_cell;
using qv::tabledesc::fit_scalar;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// kStrict refuses any fraction. kTruncate drops it toward zero but relaxes nothing else tested
// here.
constexpr FitFrom kStrict{};
constexpr FitFrom kTruncate{true, false};
// Besides dropping fractions, this way in turns numbers and Booleans into text for String columns
// and takes the integers 0 and 1 for Bool.
constexpr FitFrom kTaql{true, true, true};

// Names the string alternative outright, so the choice among the value types is not left to
// conversions.
RecordValue text(std::string s) { return RecordValue(std::in_place_type<std::string>, std::move(s)); }

// One case: a value into a type from a way in; either the stored value or
// the kind of refusal.
struct Case {
  DataType target;
  RecordValue value;
  FitFrom from;
  std::optional<RecordValue> stored;  // none: refused
  // Read only when stored is empty; cases made by ok leave the default in place and it has no
  // meaning there.
  FitErrorKind refusal = FitErrorKind::WrongKind;
};

// Shorthand for a case that must be stored as want. The way in comes last and is strict unless
// given, so entries in the table name it only where it matters.
Case ok(DataType t, RecordValue v, RecordValue want, FitFrom from = kStrict) { return {t, std::move(v), from, std::move(want)}; }
// The counterpart for a refusal: it leaves stored empty, which is how ScalarTable tells the two
// sorts of case apart.
Case no(DataType t, RecordValue v, FitErrorKind why, FitFrom from = kStrict) {
  return {t, std::move(v), from, std::nullopt, why};
}

std::vector<Case> cases() {
  using K = FitErrorKind;
  // Range is judged after the fraction is dropped: 2147483647.9 becomes 2147483647 and fits Int,
  // and -0.5 becomes 0 and fits UChar, while a strict -1.0 does not. Loss of precision is accepted
  // in floating targets, so 2^53 + 1 is stored as 2^53 in Double and 2^24 + 1 as 2^24 in Float.
  // Overflow is not: 1e300 is refused for Float, yet an infinity that was given stays one. Char
  // takes -1 as the byte 255 but refuses 256.
  return {
      // integers: in range stored, past it refused
      ok(DataType::UChar, RecordValue(std::int32_t{255}), RecordValue(std::uint8_t{255})),
      no(DataType::UChar, RecordValue(std::int32_t{300}), K::OutOfRange),
      no(DataType::UChar, RecordValue(std::int32_t{-1}), K::OutOfRange),
      no(DataType::UInt, RecordValue(std::int64_t{-1}), K::OutOfRange),
      ok(DataType::UInt, RecordValue(std::int64_t{4294967295}), RecordValue(std::uint32_t{4294967295U})),
      no(DataType::Int, RecordValue(std::int64_t{2147483648}), K::OutOfRange),
      ok(DataType::Int, RecordValue(std::int64_t{-2147483648}), RecordValue(std::int32_t{-2147483647 - 1})),
      ok(DataType::Short, RecordValue(std::uint8_t{200}), RecordValue(std::int16_t{200})),
      no(DataType::Short, RecordValue(std::int32_t{32768}), K::OutOfRange),
      no(DataType::UShort, RecordValue(std::int16_t{-1}), K::OutOfRange),
      ok(DataType::Int64, RecordValue(std::uint32_t{7}), RecordValue(std::int64_t{7})),
      ok(DataType::Int, RecordValue(true), RecordValue(std::int32_t{1})),
      // floats into integers
      ok(DataType::Int, RecordValue(2.0), RecordValue(std::int32_t{2})),
      no(DataType::Int, RecordValue(2.5), K::Fraction),
      ok(DataType::Int, RecordValue(2.7), RecordValue(std::int32_t{2}), kTruncate),
      ok(DataType::Int, RecordValue(-2.7), RecordValue(std::int32_t{-2}), kTruncate),
      no(DataType::Int, RecordValue(kNaN), K::NotFinite, kTruncate),
      no(DataType::Int, RecordValue(-kInf), K::NotFinite),
      no(DataType::Int, RecordValue(1e30), K::OutOfRange, kTruncate),
      no(DataType::Int, RecordValue(2147483648.0), K::OutOfRange),
      ok(DataType::Int, RecordValue(2147483647.9), RecordValue(std::int32_t{2147483647}), kTruncate),
      no(DataType::UChar, RecordValue(-1.0), K::OutOfRange),
      ok(DataType::UChar, RecordValue(-0.5), RecordValue(std::uint8_t{0}), kTruncate),
      no(DataType::Int64, RecordValue(9223372036854775808.0), K::OutOfRange),
      ok(DataType::Int64, RecordValue(-9223372036854775808.0),
         RecordValue(std::numeric_limits<std::int64_t>::min())),
      no(DataType::UInt, RecordValue(std::numeric_limits<float>::quiet_NaN()), K::NotFinite, kTruncate),
      // floating targets
      ok(DataType::Double, RecordValue(std::int64_t{9007199254740993}), RecordValue(9007199254740992.0)),
      ok(DataType::Float, RecordValue(std::int32_t{16777217}), RecordValue(16777216.0F)),
      ok(DataType::Float, RecordValue(0.1), RecordValue(0.1F)),
      no(DataType::Float, RecordValue(1e300), K::OutOfRange),
      no(DataType::Float, RecordValue(-1e39), K::OutOfRange),
      ok(DataType::Float, RecordValue(kInf), RecordValue(std::numeric_limits<float>::infinity())),
      ok(DataType::Double, RecordValue(false), RecordValue(0.0)),
      no(DataType::Double, RecordValue(std::complex<double>(1, 0)), K::WrongKind),
      no(DataType::Int, RecordValue(std::complex<double>(1, 2)), K::WrongKind, kTaql),
      // complex targets
      ok(DataType::DComplex, RecordValue(std::int32_t{3}), RecordValue(std::complex<double>(3, 0))),
      ok(DataType::Complex, RecordValue(std::complex<double>(1, 2)), RecordValue(std::complex<float>(1, 2))),
      no(DataType::Complex, RecordValue(std::complex<double>(1, 1e300)), K::OutOfRange),
      ok(DataType::DComplex, RecordValue(std::complex<float>(1, 2)), RecordValue(std::complex<double>(1, 2))),
      // Bool only from Bool
      ok(DataType::Bool, RecordValue(true), RecordValue(true)),
      no(DataType::Bool, RecordValue(std::int32_t{1}), K::WrongKind),
      no(DataType::Bool, RecordValue(kNaN), K::WrongKind, kTaql),
      no(DataType::Bool, text("true"), K::WrongKind),
      // text
      ok(DataType::String, text("Table: notes"), text("Table: notes")),
      no(DataType::String, RecordValue(std::int32_t{3}), K::WrongKind),
      ok(DataType::String, RecordValue(std::int32_t{3}), text("3"), kTaql),
      ok(DataType::String, RecordValue(2.0), text("2"), kTaql),
      ok(DataType::String, RecordValue(2.5), text("2.5"), kTaql),
      ok(DataType::String, RecordValue(true), text("true"), kTaql),
      no(DataType::Int, text("5"), K::WrongKind, kTaql),
      no(DataType::Double, text("abc"), K::WrongKind),
      // arrays and records are no scalars
      no(DataType::Int, RecordValue(ArrayValue{{2}, ArrayData(std::vector<std::int32_t>{1, 2})}), K::WrongKind),
      no(DataType::String, RecordValue(ArrayValue{{2}, ArrayData(std::vector<std::int32_t>{1, 2})}), K::WrongKind,
         kTaql),
      no(DataType::Double, RecordValue(TableRecord{}), K::WrongKind),
      ok(DataType::Record, RecordValue(TableRecord{}), RecordValue(TableRecord{})),
      // Char cells are bytes
      ok(DataType::Char, RecordValue(std::int32_t{-1}), RecordValue(std::uint8_t{255})),
      no(DataType::Char, RecordValue(std::int32_t{256}), K::OutOfRange),
  };
}

TEST(ValueFit, ScalarTable) {
  std::size_t index = 0;
  for (const Case& c : cases()) {
    // Adds the running number and target type to any failure in this pass. The number is the
    // position in the table, counted from 0; inserting a case shifts those after it.
    SCOPED_TRACE(::testing::Message() << "case " << index++ << ": into " << c.target.name());
    auto got = fit_scalar(c.target, c.value, c.from);
    if (c.stored) {
      ASSERT_TRUE(got) << got.error().message();
      // The type of the stored value is checked on its own, since the column needs the exact form:
      // 2.0 into Int must come back as an int32, not as the double it was.
      EXPECT_EQ(got->kind(), c.stored->kind());
      EXPECT_EQ(*got, *c.stored);
    } else {
      ASSERT_FALSE(got);
      // The message is printed on a mismatch but not compared; Messages covers the wording.
      EXPECT_EQ(got.error().kind, c.refusal) << got.error().message();
    }
  }
}

TEST(ValueFit, Messages) {
  // Dropping fractions is allowed here, yet NaN has no integer to become and is still refused,
  // with a text of its own instead of a range.
  auto e = fit_scalar(DataType::Int, RecordValue(kNaN), kTruncate);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "cannot store NaN in an Int column");
  e = fit_scalar(DataType::UChar, RecordValue(std::int32_t{300}), kStrict);
  EXPECT_EQ(e.error().message(), "cannot store 300 in a UChar column: outside 0 to 255");
  // Distinguishes two groups of refusal: a value of the right sort that is too large is no kind
  // error, whereas a fraction offered to an integer column is one.
  EXPECT_FALSE(e.error().is_kind_error());
  e = fit_scalar(DataType::Int, RecordValue(2.5), kStrict);
  EXPECT_EQ(e.error().message(), "cannot store 2.5 in an Int column: it has a fraction");
  EXPECT_TRUE(e.error().is_kind_error());
  e = fit_scalar(DataType::Double, text("abc"), kStrict);
  EXPECT_EQ(e.error().message(), "cannot store the text 'abc' in a Double column");
  e = fit_scalar(DataType::Float, RecordValue(1e300), kStrict);
  EXPECT_EQ(e.error().message(), "cannot store 1e+300 in a Float column: outside the range of Float");
  e = fit_scalar(DataType::Int, RecordValue(std::complex<double>(1, 2)), kStrict);
  // Complex values are written in Python's form with j, and the reason is left out because no
  // complex value goes into an Int column.
  EXPECT_EQ(e.error().message(), "cannot store the complex value (1+2j) in an Int column");
}

// Builds a minimal column description. Without a shape the column takes arrays of any shape; a
// shape passed here is in stored order, the reverse of the C order used in cell values. Record
// columns need their kind replaced afterwards, as Cells does.
ColumnDesc column(DataType type, bool array, std::optional<std::vector<std::int64_t>> shape = std::nullopt) {
  ColumnDesc c;
  c.name = "c";
  c.data_type = type;
  c.kind = array ? ColumnKind::array() : ColumnKind::scalar(RecordValue());
  c.shape = std::move(shape);
  return c;
}

// The shape is in C order and is not checked against the number of elements, which lets a test
// build a cell that contradicts itself.
RecordValue array_of(std::vector<std::uint32_t> shape, ArrayData data) {
  return RecordValue(ArrayValue{std::move(shape), std::move(data)});
}

TEST(ValueFit, Cells) {
  // Elements fitted one by one; the first that does not fit is named.
  const ColumnDesc ints = column(DataType::Int, true);
  auto got = fit_cell(ints, array_of({3}, ArrayData(std::vector<double>{1.0, 2.0, 3.0})), kStrict);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, array_of({3}, ArrayData(std::vector<std::int32_t>{1, 2, 3})));
  // Both elements are bad, for different reasons. The error must name element 0, so fitting stops
  // at the first refusal and does not report the last or the worst.
  got = fit_cell(ints, array_of({2}, ArrayData(std::vector<double>{kNaN, 1e30})), kTruncate);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "element 0: cannot store NaN in an Int array column");
  got = fit_cell(ints, array_of({2}, ArrayData(std::vector<double>{1.0, 1e30})), kTruncate);
  ASSERT_FALSE(got);
  // The position is also available as a number, not just in the message. Element 0 fits here, so
  // the index has to move on to 1.
  EXPECT_EQ(*got.error().element, 1U);
  // A scalar into an array column and an array into a scalar column.
  got = fit_cell(ints, RecordValue(std::int32_t{1}), kStrict);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "cannot store the scalar 1 in an Int array column");
  got = fit_cell(column(DataType::Int, false), array_of({2}, ArrayData(std::vector<std::int32_t>{1, 2})), kStrict);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FitErrorKind::WrongKind);
  // Text into a number array and numbers into a String array.
  got = fit_cell(column(DataType::String, true), array_of({2}, ArrayData(std::vector<std::int32_t>{1, 2})), kStrict);
  ASSERT_FALSE(got);
  // The same cell that was refused under kStrict is stored here, because the way in applies to
  // each element just as it does to a scalar.
  got = fit_cell(column(DataType::String, true), array_of({2}, ArrayData(std::vector<std::int32_t>{1, 2})), kTaql);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, array_of({2}, ArrayData(std::vector<std::string>{"1", "2"})));
  got = fit_cell(column(DataType::Double, true), array_of({1}, ArrayData(std::vector<std::string>{"a"})), kStrict);
  ASSERT_FALSE(got);
  // Fixed shapes are kept in stored order: [3, 2] stored is [2, 3] in C order.
  const ColumnDesc fixed = column(DataType::Double, true, std::vector<std::int64_t>{3, 2});
  got = fit_cell(fixed, array_of({2, 3}, ArrayData(std::vector<double>(6, 1.0))), kStrict);
  EXPECT_TRUE(got);
  // The message gives both shapes in C order, so the column's stored [3, 2] appears as [2, 3].
  // Both hold 6 elements; the match is by axis, not by total size.
  got = fit_cell(fixed, array_of({3, 2}, ArrayData(std::vector<double>(6, 1.0))), kStrict);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "cannot store a cell of shape [3, 2] in a column of fixed shape [2, 3]");
  // The column fixes no shape, but 2 * 2 = 4 elements are claimed and 3 are present. The cell is
  // refused for its own inconsistency.
  got = fit_cell(column(DataType::Double, true), array_of({2, 2}, ArrayData(std::vector<double>(3, 1.0))), kStrict);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, FitErrorKind::Shape);
  // Records only into record columns.
  ColumnDesc rec = column(DataType::Record, false);
  // The helper made an ordinary scalar column; a record column has its own kind, so setting the
  // data type alone is not enough.
  rec.kind = ColumnKind::scalar_record();
  EXPECT_TRUE(fit_cell(rec, RecordValue(TableRecord{}), kStrict));
  EXPECT_FALSE(fit_cell(rec, RecordValue(1.0), kStrict));
  EXPECT_FALSE(fit_cell(column(DataType::Double, false), RecordValue(TableRecord{}), kStrict));
}

// The bulk check agrees with the scalar rule on random values of every
// source type into every target, both ways in.
template <class S>
void check_against_scalar(std::mt19937_64& rng, const std::vector<S>& values) {
  // Covers integer, floating, complex, Bool, text and byte targets. Sources that can go nowhere in
  // a target are useful too: there the first refusal should be at index 0 in both ways of
  // checking.
  const DataType targets[] = {DataType::Bool,  DataType::UChar, DataType::Short,   DataType::UShort,
                              DataType::Int,   DataType::UInt,  DataType::Int64,   DataType::Float,
                              DataType::Double, DataType::Complex, DataType::DComplex, DataType::String,
                              DataType::Char};
  for (DataType target : targets) {
    for (FitFrom from : {kStrict, kTruncate, kTaql}) {
      // Shuffling a copy moves the first refused value to a new place each time. With a fixed
      // order the values after that first refusal would hardly be tested.
      std::vector<S> shuffled = values;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      // Stays empty when all values fit, which is also what first_unfit must return in that case.
      std::optional<std::size_t> first;
      for (std::size_t i = 0; i < shuffled.size() && !first; ++i) {
        // Wraps each value as an array of one, so the answer comes from the element path and is
        // independent of the bulk check it is compared with. The loop ends at the first refusal.
        auto as_cell = qv::tabledesc::fit_array_data(target, ArrayData(std::vector<S>{shuffled[i]}), from);
        if (!as_cell) first = i;
      }
      EXPECT_EQ(qv::tabledesc::first_unfit(target, std::span<const S>(shuffled), from), first)
          << "into " << target.name();
    }
  }
}

TEST(ValueFit, BulkAgreesWithElements) {
  std::mt19937_64 rng(56);
  // Values on either side of the limits, such as 255 and 256 for UChar, 3.5e38 just past the
  // largest float, and 9.3e18 just past int64, together with both zeros, NaN and the infinities.
  std::vector<double> doubles = {0.0, -0.0, 2.5, -2.5, 255.0, 256.0, -1.0, 1e30, -1e30, kNaN, kInf, -kInf,
                                 2147483647.5, 4294967295.0, 9.3e18, 3.5e38, 1e39};
  std::uniform_real_distribution<double> wide(-1e10, 1e10);
  // Every third number is whole; the others are quarters, so they end in .0, .25, .5 or .75. These
  // are exact in a double, which gives a mix of real fractions and whole values for the strict
  // check.
  for (int i = 0; i < 200; ++i) doubles.push_back(std::trunc(wide(rng)) / (i % 3 == 0 ? 1.0 : 4.0));
  std::vector<std::int64_t> int64s = {0, -1, 255, 256, 65535, 65536, 2147483648, -2147483649,
                                      std::numeric_limits<std::int64_t>::max(),
                                      std::numeric_limits<std::int64_t>::min()};
  std::uniform_int_distribution<std::int64_t> any;
  // Shifting right by 0 to 59 bits spreads the magnitudes from the full 64 bits down to a few, and
  // keeps the sign. Unshifted numbers would nearly all be too large for the narrow targets.
  for (int i = 0; i < 200; ++i) int64s.push_back(any(rng) >> (i % 60));
  std::vector<std::int32_t> int32s;
  // The casts keep the low 32 bits, so 2147483648 becomes -2147483648. The list is merely a supply
  // of int32 values and need not match its source.
  for (std::int64_t v : int64s) int32s.push_back(static_cast<std::int32_t>(v));
  std::vector<float> floats;
  for (double v : doubles) floats.push_back(static_cast<float>(v));
  // 1e300 fits DComplex but is past the range of Complex, which separates the two targets.
  std::vector<std::complex<double>> complexes = {{1, 0}, {1, 2}, {1e300, 0}, {kNaN, 0}};
  // A vector of BoolElem has the contiguous elements that std::span needs; std::vector<bool> packs
  // its bits and has none.
  std::vector<qv::BoolElem> bools = {true, false};
  std::vector<std::uint8_t> bytes = {0, 1, 127, 128, 255};
  // The generator is passed by reference and moves on, so each round sees other orders of the same
  // values.
  for (int round = 0; round < 5; ++round) {
    check_against_scalar(rng, doubles);
    check_against_scalar(rng, floats);
    check_against_scalar(rng, int64s);
    check_against_scalar(rng, int32s);
    check_against_scalar(rng, complexes);
    check_against_scalar(rng, bools);
    check_against_scalar(rng, bytes);
  }
}

// TaQL has no Boolean literal: exactly the integers 0 and 1 go into Bool,
// and only where the way in says so.
TEST(ValueFit, IntegersAsBool) {
  EXPECT_EQ(*fit_scalar(DataType::Bool, RecordValue(std::int64_t{1}), kTaql), RecordValue(true));
  EXPECT_EQ(*fit_scalar(DataType::Bool, RecordValue(std::int64_t{0}), kTaql), RecordValue(false));
  // 1.0 is refused although it is whole and equal to 1: the rule looks at the type of the source,
  // not just its value. 2 and -1 are refused as WrongKind, not as out of range.
  for (const RecordValue& v : {RecordValue(std::int64_t{2}), RecordValue(std::int64_t{-1}), RecordValue(0.5),
                               RecordValue(1.0), RecordValue(kNaN)}) {
    auto got = fit_scalar(DataType::Bool, v, kTaql);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FitErrorKind::WrongKind);
  }
  EXPECT_FALSE(fit_scalar(DataType::Bool, RecordValue(std::int64_t{1}), kTruncate));
  // The same buffer gives two answers. Under kTaql the first three integers pass and 2 at index 3
  // is named; under kTruncate the very first integer is already refused.
  const std::vector<std::int64_t> src = {1, 0, 1, 2};
  EXPECT_EQ(qv::tabledesc::first_unfit(DataType::Bool, std::span<const std::int64_t>(src), kTaql), 3U);
  EXPECT_EQ(qv::tabledesc::first_unfit(DataType::Bool, std::span<const std::int64_t>(src), kTruncate), 0U);
}

// A String cell is maxlen bytes wide on disk: a text that fits is taken
// whole, a longer one refused (by its UTF-8 bytes, never cut inside a
// character), from every way in; maxlen 0 sets no limit.
TEST(ValueFit, TextsPastMaxlen) {
  ColumnDesc s = column(DataType::String, false);
  s.maxlen = 3;
  for (const FitFrom from : {kStrict, kTaql}) {
    // The last text is two characters but three bytes, a plus the two bytes of e with an acute
    // accent, so it fills maxlen 3 exactly. Inside the loop the name text is the literal and hides
    // the helper function.
    for (const char* text : {"", "abc", "a\xc3\xa9"}) {
      auto got = fit_cell(s, RecordValue(std::string(text)), from);
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(*got->as_string(), text);
    }
    // One more letter makes 4 bytes while the count of characters is only 3, so a limit counted in
    // characters would accept it.
    auto got = fit_cell(s, RecordValue(std::string("a\xc3\xa9x")), from);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, FitErrorKind::TooLong);
    EXPECT_FALSE(got.error().is_kind_error());
    EXPECT_EQ(got.error().message(), "cannot store the text 'a\xc3\xa9x': it is 4 bytes long, past the column's maxlen 3");
  }
  // A number's TaQL text counts as the text it becomes.
  EXPECT_FALSE(fit_cell(s, RecordValue(std::int64_t{12345}), kTaql));
  EXPECT_TRUE(fit_cell(s, RecordValue(std::int64_t{123}), kTaql));
  s.maxlen = 0;
  EXPECT_TRUE(fit_cell(s, RecordValue(std::string(100, 'x')), kStrict));
}

// A zero known by its exact value but given negative (nearest -0.0) keeps
// its sign in every float type; integer types take 0.
TEST(ValueFit, NegativeExactZero) {
  // An int64 has no negative zero, so the sign is held by nearest alone while integral and int64
  // say that the value is exactly 0. Float targets must therefore read the zero from nearest.
  qv::tabledesc::ExactNumber zero;
  zero.integral = true;
  zero.int64 = 0;
  zero.nearest = -0.0;
  zero.nearest_exact = true;
  zero.text = "-0";
  for (const DataType t : {DataType::Float, DataType::Double}) {
    auto got = qv::tabledesc::fit_exact(t, zero, kStrict);
    ASSERT_TRUE(got);
    const double v = t == DataType::Float ? *got->get_if<float>() : *got->get_if<double>();
    // -0.0 == 0.0 is true, so the comparison alone would pass with the sign lost; signbit is what
    // tells them apart.
    EXPECT_TRUE(v == 0.0 && std::signbit(v));
  }
  auto complex = qv::tabledesc::fit_exact(DataType::DComplex, zero, kStrict);
  ASSERT_TRUE(complex);
  EXPECT_TRUE(std::signbit(complex->get_if<std::complex<double>>()->real()));
  EXPECT_EQ(*qv::tabledesc::fit_exact(DataType::Int, zero, kStrict), RecordValue(std::int32_t{0}));
  // Although the number is marked integral, the free value comes back as a double, because an
  // integer result would drop the sign.
  auto keyword = qv::tabledesc::exact_value(zero);
  ASSERT_TRUE(keyword && keyword->get_if<double>() != nullptr);
  EXPECT_TRUE(std::signbit(*keyword->get_if<double>()));
  // Changes nearest and leaves the text at "-0". The stored zero is now positive, which shows that
  // the sign is taken from the number and not from its text.
  zero.nearest = 0.0;
  EXPECT_FALSE(std::signbit(*qv::tabledesc::fit_exact(DataType::Double, zero, kStrict)->get_if<double>()));
}

// Sources of NumPy types the value variants lack (int8, uint64) go through
// the same check.
TEST(ValueFit, BulkOtherWidths) {
  // -1 at index 1 is the only one of these that UChar cannot hold, and Short holds all three, so
  // the result there is empty.
  const std::vector<std::int8_t> i8 = {0, -1, 127};
  EXPECT_EQ(qv::tabledesc::first_unfit(DataType::UChar, std::span<const std::int8_t>(i8), kStrict), 1U);
  EXPECT_EQ(qv::tabledesc::first_unfit(DataType::Short, std::span<const std::int8_t>(i8), kStrict), std::nullopt);
  // The last value is 2^63, one past the largest int64. Cast to int64 before the check it would
  // turn into the smallest int64 and seem to fit.
  const std::vector<std::uint64_t> u64 = {0, 9223372036854775807ULL, 9223372036854775808ULL};
  EXPECT_EQ(qv::tabledesc::first_unfit(DataType::Int64, std::span<const std::uint64_t>(u64), kStrict), 2U);
  // Builds the error for a single element after the bulk check has found its index. The message
  // must show the unsigned value as it was given, not its wrapped form.
  const auto e = qv::tabledesc::element_error(DataType::Int64, u64[2], kStrict);
  EXPECT_EQ(e.message(),
            "cannot store 9223372036854775808 in an Int64 column: outside -9223372036854775808 to 9223372036854775807");
}

}  // namespace
