// StandardStMan encoders: bytes checked against hand-built layouts, and
// round trips through the readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <complex>
#include <numeric>
#include <string>
#include <span>
#include <vector>

#include "datafile/datafile.h"
#include "ssm/builder.h"
#include "ssm/encode.h"
#include "ssm/file.h"
#include "ssm_fixture.h"
#include "table_columns.h"
#include "temp_dir.h"
#include "util/bytes.h"

namespace qv::testing {
namespace {

// Seventy rows at 32 per bucket end at rows 31, 63 and 69, so the last entry covers a bucket
// holding only six rows. The layout is compared with one assembled by hand in index_object, and
// the size is pinned on its own.
TEST(SsmEncodeIndex, NewIndexOfSeventyRows) {
  auto index = ssm::build_index_stream(70, 32, 3);
  ASSERT_TRUE(index);
  EXPECT_EQ(index->size(), 142u);
  EXPECT_EQ(*index, index_object(false, 1, 32, 3, {31, 63, 69}, {0, 1, 2}));
}

TEST(SsmEncodeIndex, BoundariesOfTheNewIndex) {
  // No rows gives an index without entries rather than an error.
  EXPECT_EQ(*ssm::build_index_stream(0, 32, 1), index_object(false, 1, 32, 1, {}, {}));
  EXPECT_EQ(*ssm::build_index_stream(32, 32, 1), index_object(false, 1, 32, 1, {31}, {0}));
  // Row 32 is the first that does not fit the full bucket, so a second entry appears for a single
  // row.
  EXPECT_EQ(*ssm::build_index_stream(33, 32, 1), index_object(false, 1, 32, 1, {31, 32}, {0, 1}));
  // Zero rows per bucket leaves no way to divide the rows, so the result carries an error instead
  // of a stream.
  EXPECT_FALSE(ssm::build_index_stream(10, 0, 1));
}

TEST(SsmEncodeIndex, LastRowPast32BitsWritesVersionTwo) {
  const std::vector<std::uint32_t> buckets = {0, 1};
  // 4294967296 is 2^32, the first row number that 32 bits cannot hold; the narrow list ends one
  // below it. The two lists differ in nothing else, so the version can only follow from the last
  // row.
  const std::vector<std::uint64_t> wide = {31, 4294967296ull};
  const std::vector<std::uint64_t> narrow = {31, 4294967295ull};
  EXPECT_EQ(ssm::encode_ssm_index(true, 32, 2, wide, buckets),
            index_object(true, 2, 32, 2, wide, buckets));
  EXPECT_EQ(ssm::encode_ssm_index(true, 32, 2, narrow, buckets),
            index_object(true, 1, 32, 2, narrow, buckets));
  EXPECT_EQ(ssm::encode_ssm_index(false, 32, 2, {}, {}), index_object(false, 1, 32, 2, {}, {}));
}

// A grown index built from the old object's bytes equals the index encoded
// whole, in both byte orders and widths; the bytes it says it shares with the
// old object are the old object's; an object laid out otherwise is refused.
TEST(SsmEncodeIndex, GrownIndexEqualsTheWholeEncoding) {
  for (const bool big : {false, true}) {
    // A base of 2^33 puts every row number past 32 bits, so both index versions go through the
    // same steps.
    for (const std::uint64_t base : {std::uint64_t{0}, std::uint64_t{1} << 33}) {
      std::vector<std::uint64_t> rows;
      std::vector<std::uint32_t> buckets;
      for (std::uint32_t i = 0; i < 300; ++i) {
        rows.push_back(base + 32 * i + 31);
        // Bucket numbers 1, 4, 7 and so on are neither consecutive nor equal to the entry's
        // position, so mixing up the two would show.
        buckets.push_back(i * 3 + 1);
      }
      // The old last bucket was not full; growth filled it.
      const std::size_t old_n = 200;
      std::vector<std::uint64_t> old_rows(rows.begin(), rows.begin() + old_n);
      // With base 0, entry 199 ends at row 6399 in the grown index but at 6394 in the old one.
      // This entry therefore has to be rewritten, not copied from the old object.
      old_rows.back() -= 5;
      const auto old_object = ssm::encode_ssm_index(big, 32, 3, old_rows, std::span(buckets).first(old_n));
      // The buffer starts with bytes in it, so finding it empty after the call shows that the call
      // used it up or cleared it.
      std::vector<std::uint8_t> memory(16, 7);
      auto grown = ssm::encode_grown_ssm_index(big, 32, 3, rows, buckets, old_object, old_n, memory);
      ASSERT_TRUE(grown);
      EXPECT_TRUE(memory.empty());
      EXPECT_EQ(grown->bytes, ssm::encode_ssm_index(big, 32, 3, rows, buckets));
      // The shared range is half open and must hold at least one byte. An empty range would let
      // the comparison below pass without comparing anything.
      ASSERT_LT(grown->same_from, grown->same_to);
      EXPECT_TRUE(std::equal(old_object.begin() + static_cast<std::ptrdiff_t>(grown->same_from),
                             old_object.begin() + static_cast<std::ptrdiff_t>(grown->same_to),
                             grown->bytes.begin() + static_cast<std::ptrdiff_t>(grown->same_from)));
      // Another rows-per-bucket, or fewer old entries than the object holds.
      std::vector<std::uint8_t> none;
      // Both refusals start from an object encoded with 32 rows per bucket and 200 entries: the
      // first call claims 64 rows, the second 199 entries.
      EXPECT_FALSE(ssm::encode_grown_ssm_index(big, 64, 3, rows, buckets, old_object, old_n, none));
      EXPECT_FALSE(ssm::encode_grown_ssm_index(big, 32, 3, rows, buckets, old_object, old_n - 1, none));
    }
  }
}

// The expected counts imply that 8 bytes of each index bucket are not available to the index. A
// 64-byte bucket thus carries 56: 56 bytes fit in one, 57 need two, and 100 need two. A bucket of
// 8 bytes has no room left, so there is no count at all.
TEST(SsmEncodeIndex, IndexBucketCount) {
  EXPECT_EQ(ssm::index_bucket_count(0, 64), 0u);
  EXPECT_EQ(ssm::index_bucket_count(100, 64), 2u);
  EXPECT_EQ(ssm::index_bucket_count(56, 64), 1u);
  EXPECT_EQ(ssm::index_bucket_count(57, 64), 2u);
  EXPECT_EQ(ssm::index_bucket_count(10, 8), std::nullopt);
}

TEST(SsmEncodeHeader, SizesAndLayout) {
  // The values belong together: data buckets 0 to 2, then the index of 142 bytes in bucket 3, four
  // buckets in all. It is the index that the seventy-row test above builds.
  SsmHeader h;
  h.bucket_size = 384;
  h.bucket_count = 4;
  h.index_bucket_count = 1;
  h.first_index_bucket = 3;
  h.index_bucket_offset = 8;
  h.index_length = 142;
  h.index_count = 1;
  const auto v3 = ssm::encode_ssm_header(h);
  EXPECT_EQ(v3.size(), 74u);
  // The length stored at offset 4 is 70: the 74 bytes of the object less the four that come before
  // this field.
  EXPECT_EQ(load<std::uint32_t>(v3.data() + 4, true), 70u);

  // The same values go into the fixture's own struct, so the expected bytes do not come from the
  // encoder under test. A value changed in one block has to be changed in the other.
  HeaderFields f;
  f.bucket_size = 384;
  f.bucket_count = 4;
  f.index_bucket_count = 1;
  f.first_index_bucket = 3;
  f.index_bucket_offset = 8;
  f.index_length = 142;
  f.index_count = 1;
  EXPECT_EQ(v3, header_object(f, false));

  // Only the version changes here, and the object becomes one byte shorter.
  h.version = 2;
  EXPECT_EQ(ssm::encode_ssm_header(h).size(), 73u);
}

// An encoded header and index, placed in a file, open to the same values.
class SsmEncodeRoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(SsmEncodeRoundTrip, HeaderAndIndexOpenBack) {
  const bool be = GetParam();
  // The rows end at 99, so the last bucket holds four rows, 96 to 99. The bucket numbers are out
  // of order to show that the reader keeps the stored mapping and does not assume bucket i for
  // entry i.
  const std::vector<std::uint64_t> last_rows = {31, 63, 95, 99};
  const std::vector<std::uint32_t> buckets = {0, 2, 1, 3};
  const auto index = ssm::encode_ssm_index(be, 32, 4, last_rows, buckets);
  // Buckets this small force the index to spread over two of them, which the assertion on
  // index_bucket_count below makes sure of. A larger size would leave the chain between index
  // buckets untested.
  constexpr std::uint32_t kS = 96;
  SsmHeader h;
  h.big_endian = be;
  h.bucket_size = kS;
  h.bucket_count = 6;
  h.index_bucket_count = static_cast<std::uint32_t>(*ssm::index_bucket_count(index.size(), kS));
  // Data buckets take numbers 0 to 3, so the index goes into 4 and 5, the last two of the six.
  // These numbers must agree with the chain handed to put_index_chain.
  h.first_index_bucket = 4;
  h.index_length = static_cast<std::uint32_t>(index.size());
  h.index_count = 1;
  ASSERT_EQ(h.index_bucket_count, 2u);
  Bytes file = data_file(ssm::encode_ssm_header(h), kS, 6);
  put_index_chain(file, kS, {4, 5}, index);
  TempDir dir;
  // The suffix of the file name and the number 2 passed to open have to match, or the reader would
  // look for another file.
  write_file(dir.path() / "table.f2", file);
  auto opened = ssm::StandardStManFile::open(dir.path(), 2, be);
  ASSERT_TRUE(opened) << opened.error().message();
  // The whole header is compared, so fields left at their defaults above must survive the trip
  // too.
  EXPECT_EQ(opened->header(), h);
  ASSERT_EQ(opened->indices().size(), 1u);
  EXPECT_EQ(opened->indices()[0], (ssm::SsmIndex{last_rows, buckets, 32, 4}));
}

// Bool() runs the test with false and true, that is in little-endian and big-endian order. The
// leading colons are needed because a plain testing:: inside this namespace means qv::testing, not
// GoogleTest.
INSTANTIATE_TEST_SUITE_P(ByteOrder, SsmEncodeRoundTrip, ::testing::Bool());

TEST(SsmEncodeScalar, CellsByType) {
  // One row of the table: the arguments of encode_scalar_cell and the bytes it must return. The
  // text in what is printed when a row fails.
  struct Case {
    const char* what;
    bool big_endian;
    std::int32_t maxlen;
    DataType type;
    RecordValue value;
    Bytes want;
  };
  // With maxlen 0 a String cell is a 12-byte slot: up to 8 bytes of text, zero padded, then a
  // 4-byte length in the file's byte order. With a positive maxlen it is exactly that many bytes,
  // without a length. Some mismatched values give zeros rather than an error: an Int into a String
  // or a Bool cell does, while a UChar of 5 into Bool counts as true.
  const Case cases[] = {
      {"Int BE", true, 0, DataType::Int, RecordValue(std::int32_t{1}), {0, 0, 0, 1}},
      {"Int LE", false, 0, DataType::Int, RecordValue(std::int32_t{1}), {1, 0, 0, 0}},
      {"String cut at maxlen", false, 4, DataType::String, RecordValue(std::string("abcdef")),
       {0x61, 0x62, 0x63, 0x64}},
      {"String padded to maxlen", false, 6, DataType::String, RecordValue(std::string("ab")),
       {0x61, 0x62, 0, 0, 0, 0}},
      {"String inline slot", false, 0, DataType::String, RecordValue(std::string("abc")),
       {0x61, 0x62, 0x63, 0, 0, 0, 0, 0, 3, 0, 0, 0}},
      {"String of 8 bytes BE", true, 0, DataType::String, RecordValue(std::string("abcdefgh")),
       {0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0, 0, 0, 8}},
      {"non-String into String", false, 3, DataType::String, RecordValue(std::int32_t{7}),
       {0, 0, 0}},
      {"Bool", false, 0, DataType::Bool, RecordValue(true), {1}},
      {"UChar into Bool", false, 0, DataType::Bool, RecordValue(std::uint8_t{5}), {1}},
      {"Int into Bool", false, 0, DataType::Bool, RecordValue(std::int32_t{5}), {0}},
      {"Short BE", true, 0, DataType::Short, RecordValue(std::int16_t{-2}), {0xFF, 0xFE}},
      {"Int64 BE", true, 0, DataType::Int64, RecordValue(std::int64_t{258}),
       {0, 0, 0, 0, 0, 0, 1, 2}},
      {"Complex BE", true, 0, DataType::Complex, RecordValue(std::complex<float>(1.0f, -2.0f)),
       {0x3F, 0x80, 0, 0, 0xC0, 0, 0, 0}},
      {"Record has no cell", false, 0, DataType::Record, RecordValue(TableRecord{}), {}},
  };
  for (const Case& c : cases) {
    auto cell = ssm::encode_scalar_cell(c.big_endian, c.maxlen, c.type, c.value);
    // An empty cell, as for Record, is still a success, so it is told apart from an error here.
    ASSERT_TRUE(cell) << c.what;
    EXPECT_EQ(*cell, c.want) << c.what;
  }
}

TEST(SsmEncodeScalar, RefusesValuesWithoutConversion) {
  // A zeroed cell in place of the caller's value would be silent data loss.
  auto cell = ssm::encode_scalar_cell(false, 0, DataType::Int, RecordValue(1.5));
  ASSERT_FALSE(cell);
  // The kind is what callers can branch on; the text is checked only in part, so the type names in
  // it may change.
  EXPECT_EQ(cell.error().kind, SsmErrorKind::CellValue);
  EXPECT_NE(cell.error().message().find("cannot write a value of type"), std::string::npos)
      << cell.error().message();
}

TEST(SsmEncodeScalar, LongTextNeedsStringBuckets) {
  // Nine bytes is one more than the inline slot holds. The single-cell encoder has no string
  // bucket to put them in, so it refuses; build_ssm_data, which the tests below give longer texts,
  // does write them.
  auto cell = ssm::encode_scalar_cell(false, 0, DataType::String, RecordValue(std::string(9, 'x')));
  ASSERT_FALSE(cell);
  EXPECT_EQ(cell.error().message(),
            "string data stored in string buckets (bucket nr 0, len 9) is not supported yet");
}

TEST(SsmEncodeArray, ElementsByType) {
  const ArrayValue bools{{9}, std::vector<BoolElem>{true, false, true, true, false, false, false,
                                                    false, true}};
  // Bits fill each byte from the lowest up: elements 0, 2 and 3 give 1 + 4 + 8 = 0x0D, and the
  // ninth element starts a second byte as 0x01.
  EXPECT_EQ(*ssm::encode_array_data(false, bools), (Bytes{0x0D, 0x01}));
  const ArrayValue shorts{{2}, std::vector<std::int16_t>{1, -1}};
  // Only the element 1 shows the byte order, since -1 is 0xFF 0xFF either way.
  EXPECT_EQ(*ssm::encode_array_data(true, shorts), (Bytes{0, 1, 0xFF, 0xFF}));
  EXPECT_EQ(*ssm::encode_array_data(false, shorts), (Bytes{1, 0, 0xFF, 0xFF}));
  const ArrayValue dcomplex{{1}, std::vector<std::complex<double>>{{1.0, 2.0}}};
  const auto dc = *ssm::encode_array_data(true, dcomplex);
  // The real part comes first, each half a big-endian double: 1.0 is 0x3FF0 and 2.0 is 0x4000,
  // followed by zeros.
  EXPECT_EQ(dc, (Bytes{0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0, 0, 0, 0, 0}));
  // An array without elements is valid and encodes to no bytes.
  EXPECT_TRUE(ssm::encode_array_data(false, ArrayValue{{0}, std::vector<double>{}})->empty());
  auto strings = ssm::encode_array_data(false, ArrayValue{{1}, std::vector<std::string>{"a"}});
  ASSERT_FALSE(strings);
  EXPECT_EQ(strings.error().message(),
            "array elements of type String are not supported in the array index file yet");
}

TEST(SsmEncodeArray, ArrayFileRecordStoresTheShapeReversed) {
  const ArrayValue ints{{2, 3}, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}};
  auto record = ssm::encode_array_record(false, DataType::Int, ints);
  ASSERT_TRUE(record);
  // The record starts with the number of axes, 2, then the shape {2, 3} written as 3, 2. The
  // elements follow in their given order, which makes 12 + 24 = 36 bytes.
  Bytes want = {2, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0};
  for (std::uint8_t v = 1; v <= 6; ++v) want.insert(want.end(), {v, 0, 0, 0});
  EXPECT_EQ(*record, want);
  // The type passed in decides the refusal, although the array itself holds integers.
  auto strings = ssm::encode_array_record(false, DataType::String, ints);
  ASSERT_FALSE(strings);
  EXPECT_EQ(strings.error().kind, SsmErrorKind::ArrayTypeUnsupported);
}

TEST(SsmEncodeArray, StringArrayContentIsBigEndian) {
  const ArrayValue texts{{1, 2}, std::vector<std::string>{"ab", ""}};
  auto content = ssm::encode_string_array_content(texts);
  ASSERT_TRUE(content);
  // The words are the number of axes 2, the reversed shape 2, 1, and a word of 1. Each text then
  // follows as its length and its bytes without padding, so the empty one is just a zero length.
  // The encoder takes no byte order argument.
  EXPECT_EQ(*content, (Bytes{0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0x61,
                             0x62, 0, 0, 0, 0}));
  EXPECT_FALSE(ssm::encode_string_array_content(ArrayValue{{1}, std::vector<double>{1.0}}));
}

// Cells handed over already encoded land where the encoder would put them
// (Bool cells a byte each, packed to bits); a stream of the wrong length is
// refused.
TEST(SsmBuildEncoded, EncodedCellsGiveTheSameFileAndMisfitsAreRefused) {
  constexpr std::uint64_t kRows = 40;  // two data buckets
  TableDesc desc;
  desc.name = "t";
  desc.columns.push_back(testing_columns::scalar_column("A", DataType::Int, RecordValue(std::int32_t{0})));
  desc.columns.push_back(testing_columns::scalar_column("F", DataType::Bool, RecordValue(false)));
  // Values are held by column: values[c][row], with the columns in the order of the description.
  std::vector<std::vector<RecordValue>> values(2);
  std::vector<std::uint8_t> a_cells(kRows * 4);
  for (std::uint64_t row = 0; row < kRows; ++row) {
    // The row is unsigned, so the subtraction wraps for rows 0 to 14; the cast to 32 bits brings
    // back the negative number, -100 for row 0.
    const auto v = static_cast<std::int32_t>(row * 7 - 100);
    values[0].emplace_back(v);
    values[1].emplace_back(row % 3 == 0);
    store<std::int32_t>(a_cells.data() + row * 4, v, /*little_endian=*/true);
  }
  auto from_values = ssm::build_ssm_data(kRows, "StandardStMan", desc, values, {0, 1});
  ASSERT_TRUE(from_values) << from_values.error().message();

  // Each column's entry is optional. Only A gets cells here, and F, left empty, is still taken
  // from its values.
  EncodedColumns encoded(2);
  encoded[0] = a_cells;
  auto from_cells = ssm::build_ssm_data(kRows, "StandardStMan", desc, values, {0, 1}, &encoded);
  ASSERT_TRUE(from_cells) << from_cells.error().message();
  EXPECT_EQ(from_cells->data_file.bytes(), from_values->data_file.bytes());

  // 40 rows of 4 bytes make 160; one byte less must be refused, with the table, the column and
  // both sizes named.
  encoded[0]->pop_back();
  auto short_stream = ssm::build_ssm_data(kRows, "StandardStMan", desc, values, {0, 1}, &encoded);
  ASSERT_FALSE(short_stream);
  EXPECT_NE(short_stream.error().message().find("t.A: 159 bytes of encoded cells do not fit 40 rows"),
            std::string::npos)
      << short_stream.error().message();

  // A returns to its values, so that the misfit stream left from above does not fail this build as
  // well.
  encoded[0].reset();
  encoded[1] = std::vector<std::uint8_t>(kRows);
  for (std::uint64_t row = 0; row < kRows; ++row) (*encoded[1])[row] = row % 3 == 0 ? 1 : 0;
  auto bits = ssm::build_ssm_data(kRows, "StandardStMan", desc, values, {0, 1}, &encoded);
  ASSERT_TRUE(bits) << bits.error().message();
  EXPECT_EQ(bits->data_file.bytes(), from_values->data_file.bytes());
  // A stream that is too long is refused too, not cut: 41 bytes for 40 one-byte cells.
  encoded[1]->push_back(0);
  auto long_bits = ssm::build_ssm_data(kRows, "StandardStMan", desc, values, {0, 1}, &encoded);
  ASSERT_FALSE(long_bits);
  EXPECT_NE(long_bits.error().message().find("t.F: 41 bytes of encoded cells do not fit 40 rows"), std::string::npos)
      << long_bits.error().message();
}

// Bool array cells handed over a byte per element: the same bucket and
// array files as from values, in the array file and in the buckets alike.
TEST(SsmBuildEncoded, BoolArrayCellsArePackedAsFromValues) {
  constexpr std::uint64_t kRows = 40;
  TableDesc desc;
  desc.name = "t";
  desc.columns.push_back(testing_columns::array_column("B", DataType::Bool, std::vector<std::int64_t>{3, 3}));
  // The trailing 1 marks the column as Direct, so R is kept in the data buckets while B goes to
  // the array file.
  desc.columns.push_back(testing_columns::array_column("R", DataType::Bool, std::vector<std::int64_t>{5}, 1));
  std::vector<std::vector<RecordValue>> values(2);
  EncodedColumns encoded(2);
  // The entries must exist before the loop appends to them, as they are empty optionals until
  // then.
  encoded[0].emplace();
  encoded[1].emplace();
  for (std::uint64_t row = 0; row < kRows; ++row) {
    // Nine and five elements do not fill whole bytes, so the packing has to deal with partly used
    // ones.
    std::vector<BoolElem> b(9);
    std::vector<BoolElem> r(5);
    for (std::uint64_t k = 0; k < 9; ++k) {
      // The pattern shifts from row to row, so cells put in the wrong row would change the file:
      // row 0 starts true, true, true, false and row 1 starts true, false, false, false.
      b[k] = BoolElem((row * 9 + k) % 7 < 3);
      encoded[0]->push_back(b[k] ? 1 : 0);
    }
    for (std::uint64_t k = 0; k < 5; ++k) {
      r[k] = BoolElem((row + k) % 4 == 1);
      encoded[1]->push_back(r[k] ? 1 : 0);
    }
    values[0].emplace_back(ArrayValue{{3, 3}, ArrayData(b)});
    values[1].emplace_back(ArrayValue{{5}, ArrayData(r)});
  }
  auto from_values = ssm::build_ssm_data(kRows, "StandardStMan", desc, values, {0, 1});
  ASSERT_TRUE(from_values) << from_values.error().message();
  auto from_cells = ssm::build_ssm_data(kRows, "StandardStMan", desc, values, {0, 1}, &encoded);
  ASSERT_TRUE(from_cells) << from_cells.error().message();
  EXPECT_EQ(from_cells->data_file.bytes(), from_values->data_file.bytes());
  // The array file is optional in the result, so it is checked before its bytes are read.
  ASSERT_TRUE(from_cells->array_file && from_values->array_file);
  EXPECT_EQ(from_cells->array_file->bytes(), from_values->array_file->bytes());
  // 40 rows of five elements, one byte each, make 200 bytes; 199 are left.
  encoded[1]->pop_back();
  auto short_stream = ssm::build_ssm_data(kRows, "StandardStMan", desc, values, {0, 1}, &encoded);
  ASSERT_FALSE(short_stream);
  EXPECT_NE(short_stream.error().message().find("t.R: 199 bytes of encoded cells do not fit 40 rows"),
            std::string::npos)
      << short_stream.error().message();
}

// Fixed-shape array cells handed over as their elements: the same bucket
// and array files as from values, whether the cells live in the array file
// or in the buckets (Direct); a misfit or a column of axes only is refused.
TEST(SsmBuildEncoded, FixedShapeArrayCellsGiveTheSameFiles) {
  constexpr std::uint64_t kRows = 40;
  TableDesc desc;
  desc.name = "t";
  // The column is declared as {3, 2} while its cells below carry {2, 3}: the two list the axes in
  // opposite order. A change of shape has to be made in both places.
  desc.columns.push_back(testing_columns::array_column("D", DataType::Double, std::vector<std::int64_t>{3, 2}));
  desc.columns.push_back(testing_columns::array_column("S", DataType::Short, std::vector<std::int64_t>{4}, 1));
  desc.columns.push_back(testing_columns::array_column("V", DataType::Double, std::nullopt));
  std::vector<std::vector<RecordValue>> values(3);
  EncodedColumns encoded(3);
  encoded[0].emplace();
  encoded[1].emplace();
  for (std::uint64_t row = 0; row < kRows; ++row) {
    std::vector<double> d(6);
    std::vector<std::int16_t> s(4);
    for (std::uint64_t k = 0; k < 6; ++k) {
      d[k] = static_cast<double>(row) * 10 + static_cast<double>(k) / 4;
      // The stream grows by one element, which is then stored at its end in little-endian order.
      // The pointer is taken after the resize, because growing may move the buffer.
      encoded[0]->resize(encoded[0]->size() + 8);
      store<double>(encoded[0]->data() + encoded[0]->size() - 8, d[k], /*little_endian=*/true);
    }
    for (std::uint64_t k = 0; k < 4; ++k) {
      // The cast to int comes before the subtraction, so the first elements are plain negative
      // numbers, from -50 on.
      s[k] = static_cast<std::int16_t>(static_cast<int>(row * 4 + k) - 50);
      encoded[1]->resize(encoded[1]->size() + 2);
      store<std::int16_t>(encoded[1]->data() + encoded[1]->size() - 2, s[k], /*little_endian=*/true);
    }
    values[0].emplace_back(ArrayValue{{2, 3}, ArrayData(d)});
    values[1].emplace_back(ArrayValue{{4}, ArrayData(s)});
    values[2].emplace_back(ArrayValue{{1}, ArrayData(std::vector<double>{1.5})});
  }
  auto from_values = ssm::build_ssm_data(kRows, "StandardStMan", desc, values, {0, 1, 2});
  ASSERT_TRUE(from_values) << from_values.error().message();
  // The entry for V is empty, so its cells come from the values while D and S come from the
  // streams.
  auto from_cells = ssm::build_ssm_data(kRows, "StandardStMan", desc, values, {0, 1, 2}, &encoded);
  ASSERT_TRUE(from_cells) << from_cells.error().message();
  EXPECT_EQ(from_cells->data_file.bytes(), from_values->data_file.bytes());
  ASSERT_TRUE(from_cells->array_file && from_values->array_file);
  EXPECT_EQ(from_cells->array_file->bytes(), from_values->array_file->bytes());

  EXPECT_TRUE(ssm::takes_encoded_cells(desc.columns[0]));
  EXPECT_TRUE(ssm::takes_encoded_cells(desc.columns[1]));
  EXPECT_TRUE(ssm::takes_encoded_cells(desc.columns[2]));  // with the shape of its cells
  // 40 cells of six doubles make 1920 bytes; dropping one double leaves 1912.
  encoded[0]->resize(encoded[0]->size() - 8);
  auto short_stream = ssm::build_ssm_data(kRows, "StandardStMan", desc, values, {0, 1, 2}, &encoded);
  ASSERT_FALSE(short_stream);
  EXPECT_NE(short_stream.error().message().find("t.D: 1912 bytes of encoded cells do not fit 40 rows"),
            std::string::npos)
      << short_stream.error().message();
  encoded[0].reset();
  // 320 bytes are just right for one double per row, yet without a shape nothing says how the
  // bytes divide into cells, so the stream is refused as a misfit.
  encoded[2] = std::vector<std::uint8_t>(kRows * 8, 0);
  auto axes_only = ssm::build_ssm_data(kRows, "StandardStMan", desc, values, {0, 1, 2}, &encoded);
  ASSERT_FALSE(axes_only);
  EXPECT_NE(axes_only.error().message().find("t.V: 320 bytes of encoded cells do not fit 40 rows"),
            std::string::npos)
      << axes_only.error().message();
  // Given with their one shape, the cells of a column of axes only make
  // the files its values make; a shape of other axes is refused.
  encoded[2] = EncodedCells(std::vector<std::uint8_t>(kRows * 8), {1});
  // Every row gets 1.5, the value that V has in the lists, so the files must match those built
  // from values.
  for (std::uint64_t row = 0; row < kRows; ++row) store<double>(encoded[2]->data() + row * 8, 1.5, true);
  auto with_shape = ssm::build_ssm_data(kRows, "StandardStMan", desc, values, {0, 1, 2}, &encoded);
  ASSERT_TRUE(with_shape) << with_shape.error().message();
  EXPECT_EQ(with_shape->data_file.bytes(), from_values->data_file.bytes());
  ASSERT_TRUE(with_shape->array_file);
  EXPECT_EQ(with_shape->array_file->bytes(), from_values->array_file->bytes());
  // The bytes stay at 320, while cells of 2 by 1 doubles would need 640, and the number of axes no
  // longer matches the one the column's values have.
  encoded[2]->shape = {2, 1};
  EXPECT_FALSE(ssm::build_ssm_data(kRows, "StandardStMan", desc, values, {0, 1, 2}, &encoded));
}

// Cells made on request as values (numbers, a Direct array, texts, Bools)
// and lists cut short (the rest the columns' defaults) give the files that
// full lists give, whole and streamed out in pieces.
TEST(SsmBuildStreamed, ValueFillsAndShortListsGiveTheFilesOfFullLists) {
  constexpr std::uint64_t kRows = 30'000;  // many data buckets
  // 17003 is 8 * 2125 + 3, so the listed Bool cells stop partway through a group of eight.
  constexpr std::uint64_t kListed = 17'003;
  TableDesc desc;
  desc.name = "t";
  desc.columns.push_back(testing_columns::scalar_column("I", DataType::Int, RecordValue(std::int32_t{0})));
  desc.columns.push_back(testing_columns::scalar_column("X", DataType::Double, RecordValue(0.0)));
  desc.columns.push_back(testing_columns::scalar_column("B", DataType::Bool, RecordValue(false)));
  desc.columns.push_back(testing_columns::scalar_column("S", DataType::String, RecordValue(std::string())));
  desc.columns.push_back(testing_columns::array_column("A", DataType::Short, std::vector<std::int64_t>{4}, 1));
  desc.columns.push_back(
      testing_columns::scalar_column("C", DataType::DComplex, RecordValue(std::complex<double>(0, 0))));
  const std::vector<std::size_t> positions{0, 1, 2, 3, 4, 5};
  std::vector<std::vector<RecordValue>> full(6), listed(6);
  for (std::uint64_t row = 0; row < kRows; ++row) {
    // From row 17003 on, every cell holds its column's default. The full lists thus spell out what
    // the short ones leave to the builder.
    const bool set = row < kListed;
    const auto r = static_cast<std::int32_t>(row);
    std::vector<std::int16_t> a(4, 0);
    if (set) std::iota(a.begin(), a.end(), static_cast<std::int16_t>(row % 1000));
    // The cells must stand in the order of the columns added above, since the loop below hands
    // cell c to column c. Every 13th text has 20 characters and does not fit the 8-byte inline
    // slot; the other listed ones, with three, do.
    const std::vector<RecordValue> cells{RecordValue(set ? r * 3 - 7 : 0), RecordValue(set ? r / 7.0 : 0.0),
                                         RecordValue(set && row % 3 == 1),
                                         RecordValue(set ? std::string(row % 13 == 0 ? 20 : 3, static_cast<char>('a' + r % 26)) : ""),
                                         RecordValue(ArrayValue{{4}, ArrayData(a)}),
                                         RecordValue(std::complex<double>(set ? r : 0, set ? -r : 0))};
    for (std::size_t c = 0; c < cells.size(); ++c) {
      full[c].push_back(cells[c]);
      if (set) listed[c].push_back(cells[c]);
    }
  }
  auto reference = ssm::build_ssm_data(kRows, "StandardStMan", desc, full, positions);
  ASSERT_TRUE(reference) << reference.error().message();
  const std::vector<std::uint8_t> whole = reference->data_file.bytes();

  auto cut_short = ssm::build_ssm_data(kRows, "StandardStMan", desc, listed, positions);
  ASSERT_TRUE(cut_short) << cut_short.error().message();
  EXPECT_EQ(cut_short->data_file.bytes(), whole);

  StreamedColumns fills(6);
  for (std::size_t c = 0; c < fills.size(); ++c) {
    // The lists are captured by reference and must outlive each call of the fill; the column
    // number is captured by value, as it changes with the loop.
    fills[c] = ValueFill{[&full, c](std::uint64_t first, std::uint64_t count, std::vector<RecordValue>& out) {
      // A request past the last row is answered with an error, because copying it would read
      // beyond the list.
      if (first + count > full[c].size()) return std::make_error_code(std::errc::invalid_argument);
      // The cells are appended to what out already holds, in row order.
      out.insert(out.end(), full[c].begin() + static_cast<std::ptrdiff_t>(first),
                 full[c].begin() + static_cast<std::ptrdiff_t>(first + count));
      return std::error_code{};
    }};
  }
  // Empty lists alone would give columns of defaults, as the short lists show, so equal files
  // prove that the cells came from the fills.
  const std::vector<std::vector<RecordValue>> none(6);
  auto made = ssm::build_ssm_data(kRows, "StandardStMan", desc, none, positions, nullptr, &fills);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->data_file.bytes(), whole);
  testing::TempDir dir;
  const auto path = dir.path() / "table.f0";
  // Both results go to the same path in turn, so the second write also replaces an existing file.
  for (const auto* built : {&*cut_short, &*made}) {
    auto written = datafile::write_atomic_with(
        path, [&](const datafile::FileOut& out) { return built->data_file.write_to(out); },
        datafile::Durability::Unsynced);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(testing::file_bytes(path), whole);
  }
}

}  // namespace
// The data file streamed out in pieces is the file assembled whole, across
// piece boundaries that fall inside the data, index and string buckets.
TEST(SsmBuildStreamed, StreamedFileIsTheWholeImage) {
  // Each row takes 8 bytes for the double and 12 for the string slot, 8 MB in all; the long texts
  // in the string buckets add about 2.5 MB.
  constexpr std::uint64_t kRows = 400'000;  // about 10 MB: several pieces
  TableDesc desc;
  desc.name = "t";
  desc.columns.push_back(testing_columns::scalar_column("X", DataType::Double, RecordValue(0.0)));
  desc.columns.push_back(testing_columns::scalar_column("S", DataType::String, RecordValue(std::string())));
  std::vector<std::vector<RecordValue>> values(2);
  for (std::uint64_t row = 0; row < kRows; ++row) {
    values[0].emplace_back(static_cast<double>(row) / 3);
    // Every seventh text is 20 to 69 characters long and goes to the string buckets; the others
    // fit inline. The varying lengths keep the texts from lining up evenly with the bucket ends.
    values[1].emplace_back(row % 7 == 0 ? std::string(20 + row % 50, static_cast<char>('a' + row % 26))
                                        : std::string("s"));
  }
  auto built = ssm::build_ssm_data(kRows, "StandardStMan", desc, values, {0, 1});
  ASSERT_TRUE(built) << built.error().message();
  const std::vector<std::uint8_t> whole = built->data_file.bytes();
  // The size reported without assembling the file must agree with the assembled bytes.
  ASSERT_EQ(whole.size(), built->data_file.size());
  // This guards the test itself: with a file much smaller than this, the streaming might not cross
  // any piece boundary and would prove little.
  ASSERT_GT(whole.size(), std::uint64_t{8} << 20);

  testing::TempDir dir;
  const auto path = dir.path() / "table.f0";
  for (const bool synced : {true, false}) {  // large pieces, and small ones for a scratch file
    auto written = datafile::write_atomic_with(
        path, [&](const datafile::FileOut& out) { return built->data_file.write_to(out); },
        synced ? datafile::Durability::Synced : datafile::Durability::Unsynced);
    ASSERT_TRUE(written) << written.error().message();
    // The flag is printed on failure to tell which of the two piece sizes went wrong.
    EXPECT_EQ(testing::file_bytes(path), whole) << synced;
  }
}

}  // namespace qv::testing
