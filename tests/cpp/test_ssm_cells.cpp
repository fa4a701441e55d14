// StandardStMan cells: locators, Direct geometry, string buckets, the array
// file and the decoders, against hand-built files.
#include <gtest/gtest.h>

#include "ssm/standard_stman.h"
#include "ssm/cells.h"
#include "ssm/encode.h"
#include "ssm_fixture.h"
#include "temp_dir.h"

namespace qv::testing {
namespace {

ColumnDesc scalar_column(const std::string& name, DataType type, std::int32_t maxlen = 0) {
  ColumnDesc c;
  c.name = name;
  c.data_type = type;
  c.maxlen = maxlen;
  return c;
}

// In these tests option 1 with a shape makes a Direct column, whose cells can lie in the data
// bucket itself, and option 0 one whose cells are references into the array file.
ColumnDesc array_column(const std::string& name, DataType type, std::int32_t option,
                        std::optional<std::vector<std::int64_t>> shape) {
  ColumnDesc c;
  c.name = name;
  c.data_type = type;
  c.option = option;
  c.shape = std::move(shape);
  c.kind = ColumnKind::array();
  return c;
}

// A data manager laid out by hand: `data_buckets` data buckets of S bytes
// covered by one index of 32 rows per bucket, the index in the bucket after
// them, then `string_buckets` string buckets; optionally an array file.
struct Layout {
  // Set the sizes and byte order first, then call build(), then put cells, then open(): build()
  // replaces the file bytes, so cells put earlier would be lost. array_file is used only by open()
  // and may change at any time before it. The defaults give 6 buckets behind a 512-byte header:
  // data in 0 to 2, index in 3, strings in 4 and 5.
  bool big_endian = false;
  std::uint32_t bucket_size = 1024;
  std::uint32_t data_buckets = 3;
  std::uint64_t rows = 70;
  std::uint32_t string_buckets = 2;
  Bytes file;
  std::optional<Bytes> array_file;

  std::uint32_t index_bucket() const { return data_buckets; }
  std::uint32_t first_string_bucket() const { return data_buckets + 1; }

  void build() {
    std::vector<std::uint64_t> last_rows;
    std::vector<std::uint32_t> buckets;
    for (std::uint32_t b = 0; b < data_buckets; ++b) {
      // The index names the last row of each bucket. With 70 rows these are 31, 63 and 69, the
      // last bucket holding 6 rows. rows must not be 0, as the subtraction would wrap.
      last_rows.push_back(std::min<std::uint64_t>(rows, 32 * (b + 1)) - 1);
      buckets.push_back(b);
    }
    const Bytes index = index_object(big_endian, 1, 32, 4, last_rows, buckets);
    HeaderFields h;
    h.endian_byte = big_endian ? 1 : 0;
    h.bucket_size = bucket_size;
    h.bucket_count = data_buckets + 1 + string_buckets;
    h.index_bucket_count = 1;
    h.first_index_bucket = static_cast<std::int32_t>(index_bucket());
    h.index_length = static_cast<std::uint32_t>(index.size());
    h.index_count = 1;
    file = data_file(header_object(h, big_endian), bucket_size, h.bucket_count);
    put_index_chain(file, bucket_size, {index_bucket()}, index);
    for (std::uint32_t k = 0; k < string_buckets; ++k) {
      std::uint8_t* b = bucket_at(file, bucket_size, first_string_bucket() + k);
      // A string bucket starts with a 16-byte header whose words are big-endian in either kind of
      // file. Here the word at 8 gets the size of the data area, 1008 of 1024 bytes, and the word
      // at 12 gets -1 for no following bucket; the used length at byte 4 is set by put_string().
      store_be<std::uint32_t>(b + 8, bucket_size - 16);
      store_be<std::int32_t>(b + 12, -1);
    }
  }
  std::uint8_t* at(std::uint32_t bucket, std::uint64_t offset) {
    return bucket_at(file, bucket_size, bucket) + offset;
  }
  template <class T>
  void put(std::uint32_t bucket, std::uint64_t offset, T v) {
    // The last argument of store asks for little-endian, hence the negation.
    store<T>(at(bucket, offset), v, !big_endian);
  }
  // Stores `content` in string bucket `bucket` at `offset` of its data area
  // with used length `used`, continuing into `next` when it does not fit.
  void put_string(std::uint32_t bucket, std::uint32_t offset, std::uint32_t used,
                  const Bytes& content, std::int32_t next = -1, std::uint32_t next_used = 0) {
    std::uint8_t* b = at(bucket, 0);
    store_be<std::uint32_t>(b + 4, used);
    store_be<std::int32_t>(b + 12, next);
    // offset must not exceed used, or the unsigned difference wraps. With offset 30, used 80 and
    // 100 bytes of content, 50 go here and 50 to the start of the next bucket's data area. Without
    // a next bucket the remainder is dropped.
    const std::size_t here = std::min<std::size_t>(content.size(), used - offset);
    std::copy(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(here), b + 16 + offset);
    if (next >= 0) {
      std::uint8_t* n = at(static_cast<std::uint32_t>(next), 0);
      store_be<std::uint32_t>(n + 4, next_used);
      std::copy(content.begin() + static_cast<std::ptrdiff_t>(here), content.end(), n + 16);
    }
  }
  Result<ssm::StandardStManFile, SsmError> open(const TempDir& dir) const {
    write_file(dir.path() / "table.f0", file);
    // Without array_file no table.f0i is written, which is how the tests get a manager whose array
    // file is missing.
    if (array_file) write_file(dir.path() / "table.f0i", *array_file);
    return ssm::StandardStManFile::open(dir.path(), 0, big_endian);
  }
};

Bytes text_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// --- Scalar cells -------------------------------------------------------------

class SsmScalarCells : public ::testing::TestWithParam<bool> {};

TEST_P(SsmScalarCells, IntBoolAndStringCellsInEitherByteOrder) {
  Layout l;
  l.big_endian = GetParam();
  l.build();
  // Slots: Int at 0 (128 bytes), Bool at 128 (4 bytes), String maxlen 0 at 132.
  const ssm::StandardStMan blob{"SSM", {0, 128, 132}, {0, 0, 0}};
  // 32 rows share a bucket, so row 69 lies in bucket 2 at r = 5, byte 20, with the value 690. The
  // Int area takes 32 * 4 = 128 bytes and the Bool area 32 bits = 4 bytes, which gives the offsets
  // 128 and 132.
  for (std::uint64_t row = 0; row < 70; ++row) {
    l.put<std::int32_t>(static_cast<std::uint32_t>(row / 32), (row % 32) * 4,
                        static_cast<std::int32_t>(row * 10));
  }
  l.at(1, 128 + 1)[0] = 0x04;  // row 42: r = 10 -> byte 1, bit 2
  // A text that fits the first 8 bytes stands in the slot itself, and its length follows at byte
  // 8. The slot of row 69 starts at 132 + 60 = 192.
  std::copy_n("abc", 3, l.at(2, 132 + 12 * 5));  // row 69: r = 5
  l.put<std::uint32_t>(2, 132 + 12 * 5 + 8, 3);
  TempDir dir;
  auto file = l.open(dir);
  ASSERT_TRUE(file) << file.error().message();

  const ColumnDesc int_col = scalar_column("I", DataType::Int);
  // The rows sit at the edges: first and last of bucket 0, first of bucket 1 and the last row of
  // all. Row 70 below is the first that no bucket covers.
  for (std::uint64_t row : {0u, 31u, 32u, 69u}) {
    auto raw = file->scalar_cell_raw(blob, 0, 0, DataType::Int, row);
    ASSERT_TRUE(raw) << raw.error().message();
    EXPECT_EQ(raw->bytes.size(), 4u);
    EXPECT_EQ(*ssm::decode_scalar(raw->bytes, int_col, l.big_endian),
              RecordValue(static_cast<std::int32_t>(row * 10)));
  }
  auto past = file->scalar_cell_raw(blob, 0, 0, DataType::Int, 70);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "row 70 not covered by any indexed bucket");

  // A width of 0 asks for a Bool cell: the result is the one byte that holds it plus the number of
  // the bit.
  auto bit = file->cell_bytes(0, 128, 42, 0);
  ASSERT_TRUE(bit);
  // Comparing addresses shows that the cell is a view into the file's bytes and not a copy:
  // header, bucket 0, the column's offset, then byte 1.
  EXPECT_EQ(bit->bytes.data(), file->data().data() + 512 + 1024 + 128 + 1);
  EXPECT_EQ(bit->bytes.size(), 1u);
  EXPECT_EQ(bit->bit, 2u);
  auto raw_bool = file->scalar_cell_raw(blob, 1, 0, DataType::Bool, 42);
  ASSERT_TRUE(raw_bool);
  EXPECT_EQ(raw_bool->bytes.data(), bit->bytes.data());

  auto slot = file->scalar_cell_raw(blob, 2, 0, DataType::String, 69);
  ASSERT_TRUE(slot);
  const Bytes le_slot = {0x61, 0x62, 0x63, 0, 0, 0, 0, 0, 3, 0, 0, 0};
  const Bytes be_slot = {0x61, 0x62, 0x63, 0, 0, 0, 0, 0, 0, 0, 0, 3};
  EXPECT_EQ(Bytes(slot->bytes.begin(), slot->bytes.end()), l.big_endian ? be_slot : le_slot);
  EXPECT_EQ(*ssm::decode_scalar(slot->bytes, scalar_column("S", DataType::String), l.big_endian),
            RecordValue(std::string("abc")));
}

INSTANTIATE_TEST_SUITE_P(ByteOrder, SsmScalarCells, ::testing::Bool());

// The default layout with nothing stored, opened.
class SsmPlainFile : public ::testing::Test {
 protected:
  void SetUp() override {
    layout_.build();
    // An ASSERT that fails in SetUp keeps the test body from running, so the tests may use file_
    // without checking that it is set.
    auto opened = layout_.open(dir_);
    ASSERT_TRUE(opened) << opened.error().message();
    file_.emplace(std::move(opened).value());
  }
  Layout layout_;
  // Declared before file_, so that the directory outlives the opened file: members are destroyed
  // in reverse order.
  TempDir dir_;
  std::optional<ssm::StandardStManFile> file_;
};

TEST_F(SsmPlainFile, IndexAndSlotErrors) {
  auto& file = file_;
  const ssm::StandardStMan short_offsets{"SSM", {0}, {0, 0}};
  const ssm::StandardStMan bad_index{"SSM", {0}, {1}};
  // One wording covers three causes. Column 1 has an index entry but no offset; bad_index sends
  // column 0 to index 1 of a file with one index; column 2 is past both lists. The count is that
  // of the list that came up short, and the 2 in the last message shows that the index map is
  // looked at first.
  auto a = file->scalar_cell_raw(short_offsets, 1, 0, DataType::Int, 0);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "index 1 not found (file holds 1)");
  auto b = file->scalar_cell_raw(bad_index, 0, 0, DataType::Int, 0);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "index 1 not found (file holds 1)");
  auto c = file->scalar_cell_raw(short_offsets, 2, 0, DataType::Int, 0);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "index 2 not found (file holds 2)");
}

TEST_F(SsmPlainFile, CellsAreCheckedAgainstTheFileEndOnly) {
  auto& file = file_;
  // Reaching into the next bucket is allowed; past the file's end is not.
  auto spill = file->cell_bytes(0, 1020, 0, 8);
  ASSERT_TRUE(spill);
  EXPECT_EQ(spill->bytes.size(), 8u);
  const std::uint64_t last_bucket_offset = 512 + 5 * 1024;
  EXPECT_EQ(file->data().size(), last_bucket_offset + 1024);
  // Row 69 has r = 5, so the cell starts at 4294967280 + 80, past 32 bits. Cut to 32 bits the sum
  // would be 64, a valid place, so it has to be formed in 64 bits.
  auto outside = file->cell_bytes(0, 0xFFFFFFF0u, 69, 16);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(),
            "cell at offset " + std::to_string(0xFFFFFFF0ull + 5 * 16) + " (len 16) falls outside bucket 2");
  // A huge width overflows nothing: it is refused.
  EXPECT_FALSE(file->cell_bytes(0, 0, 69, ~std::uint64_t{0} / 4));
  // Here even the first bit, 5 * (2^64 - 1), does not fit 64 bits.
  EXPECT_FALSE(file->cell_bits(0, 0, 69, ~std::uint64_t{0}));
}

TEST_F(SsmPlainFile, CellBitsGiveTheFirstBitAndByteCount) {
  auto& file = file_;
  // 15 bits per cell: row 33 (r = 1) starts at bit 15 = byte 1, bit 7, and
  // spans bytes 1..3.
  auto cell = file->cell_bits(0, 64, 33, 15);
  ASSERT_TRUE(cell);
  EXPECT_EQ(cell->bytes.data(), file->data().data() + 512 + 1024 + 64 + 1);
  EXPECT_EQ(cell->bit, 7u);
  EXPECT_EQ(cell->bytes.size(), 3u);
}

// --- Long strings ---------------------------------------------------------------

TEST(SsmStrings, LongTextContinuesInTheNextBucketOfTheChain) {
  Layout l;
  l.build();
  std::string text;
  for (int i = 0; i < 100; ++i) text += static_cast<char>('a' + i % 26);
  const std::uint32_t s0 = l.first_string_bucket();
  l.put_string(s0, 30, 80, text_bytes(text), static_cast<std::int32_t>(s0 + 1), 50);
  // A 9-byte text in a slot: not inline.
  const std::uint64_t slot_at = 132;
  // A slot that refers to a string bucket holds three words in the file's byte order: bucket,
  // offset and length. A length above 8 marks it as a reference, so the characters are not looked
  // for in the slot.
  l.put<std::int32_t>(0, slot_at, static_cast<std::int32_t>(s0));
  l.put<std::int32_t>(0, slot_at + 4, 30);
  l.put<std::int32_t>(0, slot_at + 8, 9);
  TempDir dir;
  auto file = l.open(dir);
  ASSERT_TRUE(file);
  auto long_text = file->read_long_string(static_cast<std::int32_t>(s0), 30, 100);
  ASSERT_TRUE(long_text) << long_text.error().message();
  EXPECT_EQ(*long_text, text);

  auto slot = file->cell_bytes(0, slot_at, 0, 12);
  ASSERT_TRUE(slot);
  // decode_scalar() sees only the 12 slot bytes and cannot follow the reference, so it fails and
  // names the target; read_long_string() on the file is the way to the text.
  auto decoded = ssm::decode_scalar(slot->bytes, scalar_column("S", DataType::String), false);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().message(),
            "string data stored in string buckets (bucket nr " + std::to_string(s0) +
                ", len 9) is not supported yet");
  EXPECT_EQ(*file->read_long_string(static_cast<std::int32_t>(s0), 30, 9), text.substr(0, 9));
}

TEST(SsmStrings, CorruptReferencesAndChainsFail) {
  Layout l;
  l.build();
  const std::uint32_t s0 = l.first_string_bucket();
  const auto b0 = static_cast<std::int32_t>(s0);
  const auto b1 = static_cast<std::int32_t>(s0 + 1);
  l.put_string(s0, 0, 40, text_bytes(std::string(40, 'x')), b1, 0);  // next bucket unused
  TempDir dir;
  auto file = l.open(dir);
  ASSERT_TRUE(file);
  struct Case { std::int32_t bucket, offset; std::uint32_t length; std::string message; };
  // b0 uses 40 bytes and b1 none. Offset 40 is therefore already past the used part, and bucket b1
  // + 1 = 6 is past the last of the 6 buckets. Length 40 from offset 10 takes 30 bytes and then
  // fails in b1 with the 10 still wanted. The huge length is refused in b0 with its full value,
  // before the chain is followed.
  const Case cases[] = {
      {-1, 0, 5, "bad string reference: bucket -1, offset 0, length 5"},
      {b0, -1, 5, "bad string reference: bucket " + std::to_string(b0) + ", offset -1, length 5"},
      {b0, 40, 5, "bad string reference: bucket " + std::to_string(b0) + ", offset 40, length 5"},
      {b1 + 1, 0, 5,
       "index says bucket " + std::to_string(b1 + 1) + " but the file has no such bucket: it is cut short or damaged"},
      {b0, 10, 40, "bad string reference: bucket " + std::to_string(b1) + ", offset 0, length 10"},
      {b1, 0, 1, "bad string reference: bucket " + std::to_string(b1) + ", offset 0, length 1"},
      {b0, 0, 0xFFFFFFF0u,
       "bad string reference: bucket " + std::to_string(b0) + ", offset 0, length 4294967280"},
  };
  for (const Case& c : cases) {
    auto text = file->read_long_string(c.bucket, c.offset, c.length);
    ASSERT_FALSE(text) << c.message;
    EXPECT_EQ(text.error().message(), c.message);
  }
}

TEST(SsmStrings, FirstBucketWithoutNextFailsWithTheReference) {
  Layout l;
  l.build();
  const std::uint32_t s0 = l.first_string_bucket();
  l.put_string(s0, 0, 20, text_bytes(std::string(20, 'y')));
  TempDir dir;
  auto file = l.open(dir);
  ASSERT_TRUE(file);
  // 15 characters can be had from offset 5, but the chain ends there; the message gives the
  // reference as asked for, not the 15 still missing.
  auto text = file->read_long_string(static_cast<std::int32_t>(s0), 5, 30);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(),
            "bad string reference: bucket " + std::to_string(s0) + ", offset 5, length 30");
}

TEST(SsmStrings, StringArrayContentAcrossAChainIsReadable) {
  // The content of a String-array cell that the builder continued into a
  // second string bucket.
  Layout l;
  l.bucket_size = 160;  // capacity 144
  l.build();
  const ArrayValue texts{{2}, std::vector<std::string>{std::string(100, 'p'), std::string(60, 'q')}};
  const Bytes content = *ssm::encode_string_array_content(texts);
  // Guards the setup: content that fits one bucket would not test the chain, and the subtraction
  // below would wrap.
  ASSERT_GT(content.size(), 144u);
  const std::uint32_t s0 = l.first_string_bucket();
  l.put_string(s0, 0, 144, content, static_cast<std::int32_t>(s0 + 1),
               static_cast<std::uint32_t>(content.size() - 144));
  TempDir dir;
  auto file = l.open(dir);
  ASSERT_TRUE(file);
  auto value = file->read_string_array(static_cast<std::int32_t>(s0), 0,
                                       static_cast<std::uint32_t>(content.size()));
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(*value, RecordValue(texts));
}

// --- Arrays ---------------------------------------------------------------------

// An array file with head word `head` and, from offset 16, records of Int
// arrays with stored axes [3, 2] and [] (and the extra word when head != 0).
Bytes array_file(bool big_endian, std::uint32_t head) {
  // The first 16 bytes are the head, so the record starts at 16: axis count 2, axes 3 and 2, then
  // the values 1 to 6. That makes 52 bytes with head word 0. A head word other than 0 puts one
  // more word before the axis count, 56 bytes in all.
  ByteWriter w(!big_endian);
  w.put<std::uint32_t>(head);
  w.put<std::uint64_t>(0);
  w.put<std::uint32_t>(0);
  if (head != 0) w.put<std::uint32_t>(1);
  w.put<std::uint32_t>(2);
  w.put<std::uint32_t>(3);
  w.put<std::uint32_t>(2);
  for (std::int32_t v = 1; v <= 6; ++v) w.put<std::int32_t>(v);
  return w.take();
}

TEST(SsmArrays, IndirectRecordsAndTheirErrors) {
  for (bool be : {false, true}) {
    for (std::uint32_t head : {0u, 1u}) {
      Layout l;
      l.big_endian = be;
      l.array_file = array_file(be, head);
      l.build();
      l.put<std::uint64_t>(0, 0, 16);                        // row 0: the record
      l.put<std::uint64_t>(0, 8, 0);                         // row 1: reference 0
      l.put<std::uint64_t>(0, 16, l.array_file->size());     // row 2: past the file
      l.put<std::uint64_t>(0, 24, ~std::uint64_t{0});        // row 3: negative
      TempDir dir;
      auto file = l.open(dir);
      ASSERT_TRUE(file);
      const ssm::StandardStMan blob{"SSM", {0}, {0}};
      const ColumnDesc col = array_column("A", DataType::Int, 0, std::nullopt);
      auto region = file->array_cell_region(blob, 0, col, 0);
      ASSERT_TRUE(region) << region.error().message();
      // Stored axes [3, 2] come back as [2, 3]: the axis order is reversed while the elements keep
      // their stored order.
      EXPECT_EQ(region->shape, (std::vector<std::uint32_t>{2, 3}));
      EXPECT_EQ(region->element_count, 6u);
      auto value = ssm::decode_array_elements(be, DataType::Int, region->shape,
                                              region->element_count, region->bytes);
      ASSERT_TRUE(value);
      EXPECT_EQ(*value, RecordValue(ArrayValue{{2, 3}, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}}));

      // Reference 0 points at the head: with head word 0 an empty array.
      auto at_head = file->array_cell_region(blob, 0, col, 1);
      // The zero head word is then read as an axis count of 0, which gives 0 elements and not 1.
      // With another head word the result is left open here.
      if (head == 0) {
        ASSERT_TRUE(at_head);
        EXPECT_TRUE(at_head->shape.empty());
        EXPECT_EQ(at_head->element_count, 0u);
      }
      // Row 2's reference equals the file's length, the first value that is outside. Row 3 has all
      // bits set and is reported as -1, so the message shows references as signed numbers.
      const std::string len = std::to_string(l.array_file->size());
      // The array file is named, as one cut short or damaged.
      const std::string array_file = (dir.path() / "table.f0i").string();
      auto past = file->array_cell_region(blob, 0, col, 2);
      ASSERT_FALSE(past);
      EXPECT_EQ(past.error().message(), array_file + ": array reference " + len + " falls outside the array file (len " +
                                            len + "): it is cut short or damaged");
      auto negative = file->array_cell_region(blob, 0, col, 3);
      ASSERT_FALSE(negative);
      EXPECT_EQ(negative.error().message(), array_file + ": array reference -1 falls outside the array file (len " +
                                                len + "): it is cut short or damaged");
    }
  }
}

TEST(SsmArrays, MissingOrShortArrayFile) {
  Layout l;
  l.build();
  l.put<std::uint64_t>(0, 0, 16);
  const ssm::StandardStMan blob{"SSM", {0}, {0}};
  const ColumnDesc col = array_column("A", DataType::Double, 0, std::nullopt);
  {
    TempDir dir;
    auto file = l.open(dir);
    ASSERT_TRUE(file);
    auto region = file->array_cell_region(blob, 0, col, 0);
    ASSERT_FALSE(region);
    // The missing file is named by its path.
    EXPECT_EQ(region.error().message(), "array column A needs the " + (dir.path() / "table.f0i").string() +
                                            " array index file, which is missing");
  }
  {
    // Axis lengths promising more elements than the file holds.
    Bytes af = array_file(false, 0);
    // Byte 20 is the first axis. 1000 * 2 Double elements need 16000 bytes, while 24 follow the
    // axes.
    store<std::uint32_t>(af.data() + 20, 1000, true);
    l.array_file = af;
    TempDir dir;
    auto file = l.open(dir);
    ASSERT_TRUE(file);
    auto region = file->array_cell_region(blob, 0, col, 0);
    ASSERT_FALSE(region);
    EXPECT_EQ(region.error().kind, SsmErrorKind::ArrayReferenceOutside);
  }
  {
    // An axis count running past the end.
    Bytes af = array_file(false, 0);
    // Byte 16 is the axis count. Axes are read from byte 20 on, the values being taken for axes
    // too, until the read at 52, the file's length, fails.
    store<std::uint32_t>(af.data() + 16, 0xFFFFFFFFu, true);
    l.array_file = af;
    TempDir dir;
    auto file = l.open(dir);
    ASSERT_TRUE(file);
    auto region = file->array_cell_region(blob, 0, col, 0);
    ASSERT_FALSE(region);
    EXPECT_EQ(region.error().message(), "cell at offset 52 (len 4) falls outside bucket 0");
  }
  {
    // A reference into an array file too short for its head word.
    l.array_file = Bytes{0, 0};
    // Reference 1 is inside the 2-byte file, so it passes the range check, and the read of the
    // 4-byte head word is what fails.
    l.put<std::uint64_t>(0, 0, 1);
    TempDir dir;
    auto file = l.open(dir);
    ASSERT_TRUE(file);
    auto region = file->array_cell_region(blob, 0, col, 0);
    ASSERT_FALSE(region);
    EXPECT_EQ(region.error().message(), "cell at offset 0 (len 4) falls outside bucket 0");
  }
}

TEST(SsmDirect, GeometryOfDirectColumns) {
  // Bool elements count as 1 bit, so 3 * 5 gives 15 bits; two Complex elements take 2 * 64 bits.
  // Without a shape the width is 0.
  EXPECT_EQ(ssm::direct_cell_bits(array_column("B", DataType::Bool, 1, {{3, 5}})), 15u);
  EXPECT_EQ(ssm::direct_cell_bits(array_column("C", DataType::Complex, 1, {{2}})), 128u);
  EXPECT_EQ(ssm::direct_cell_bits(array_column("D", DataType::Double, 1, std::nullopt)), 0u);
  // A column is Direct when it is an array with option 1, a shape with at least one axis and no
  // axis of 0, and a type other than String. The refusals below each break at least one of these.
  EXPECT_TRUE(ssm::is_direct_array(array_column("D", DataType::Double, 1, {{4}})));
  EXPECT_FALSE(ssm::is_direct_array(array_column("D", DataType::Double, 0, {{4}})));
  EXPECT_FALSE(ssm::is_direct_array(array_column("D", DataType::Double, 1, {{4, 0}})));
  EXPECT_FALSE(ssm::is_direct_array(array_column("D", DataType::Double, 1, {{}})));
  EXPECT_FALSE(ssm::is_direct_array(array_column("S", DataType::String, 1, {{4}})));
  EXPECT_FALSE(ssm::is_direct_array(scalar_column("I", DataType::Int)));
  EXPECT_EQ(ssm::direct_nelem(array_column("D", DataType::Double, 1, {{3, 4}})), 12u);
}

TEST(SsmDirect, InlineOrReferenceLayout) {
  const ColumnDesc four = array_column("D4", DataType::Double, 1, {{4}});
  const ColumnDesc one = array_column("D1", DataType::Double, 1, {{1}});
  // Direct cells may lie in the bucket or be references to the array file, and the area up to the
  // next column's offset tells which. Four doubles need 32 * 32 = 1024 bytes inline, references 32
  // * 8 = 256. With shape [1] both come to 256, so row 0 decides: 16 points at the record, 8 into
  // the head before it, and the bits of 1.0 are a value far past the file's end. Without an array
  // file the cells are inline.
  struct Case {
    const char* what;
    ColumnDesc column;
    std::vector<std::uint32_t> offsets;  // slot 0 is the column
    bool with_array_file;
    std::uint64_t row0;                  // value of row 0's first 8 bytes
    bool inline_cells;
  };
  const Case cases[] = {
      {"area of 1024 bytes", four, {0, 1024}, true, 0, true},
      {"area of 256 bytes, head word 0", four, {0, 256}, true, 0, false},
      {"no array file", four, {0, 256}, false, 0, true},
      {"shape [1]: row 0 holds a reference", one, {0, 256}, true, 16, false},
      {"shape [1]: row 0 holds a value", one, {0, 256}, true, 0x3FF0000000000000ull, true},
      {"shape [1]: row 0 holds 8", one, {0, 256}, true, 8, true},
  };
  for (const Case& c : cases) {
    Layout l;
    l.bucket_size = 2048;
    if (c.with_array_file) l.array_file = array_file(false, 0);
    l.build();
    l.put<std::uint64_t>(0, 0, c.row0);
    TempDir dir;
    auto file = l.open(dir);
    ASSERT_TRUE(file);
    const ssm::StandardStMan blob{"SSM", c.offsets, {0, 0}};
    EXPECT_EQ(file->direct_cells_inline(blob, 0, c.column), c.inline_cells) << c.what;
  }
}

TEST(SsmDirect, InlineCellRegionAndBoolBits) {
  Layout l;
  l.build();
  // 32 rows of 32 bytes fill bucket 0 completely. The Bool byte set below at 1008 falls into row
  // 31's cell, which the test does not read back; row 3 holds 12 to 15.
  for (std::uint64_t row = 0; row < 32; ++row) {
    for (std::uint64_t k = 0; k < 4; ++k) {
      l.put<double>(0, row * 32 + k * 8, static_cast<double>(row * 4 + k));
    }
  }
  // Bool Direct cells of 3 bits at offset 1024 - 16: row 1 holds T F T.
  l.at(0, 1008)[0] = 0x28;  // bits 3 and 5
  TempDir dir;
  auto file = l.open(dir);
  ASSERT_TRUE(file);
  const ssm::StandardStMan blob{"SSM", {0, 1008}, {0, 0}};
  const ColumnDesc doubles = array_column("D", DataType::Double, 1, {{2, 2}});
  auto region = file->array_cell_region(blob, 0, doubles, 3);
  ASSERT_TRUE(region) << region.error().message();
  EXPECT_EQ(region->shape, (std::vector<std::uint32_t>{2, 2}));
  EXPECT_EQ(*ssm::decode_array_elements(false, DataType::Double, region->shape,
                                        region->element_count, region->bytes),
            RecordValue(ArrayValue{{2, 2}, std::vector<double>{12, 13, 14, 15}}));

  const ColumnDesc bools = array_column("B", DataType::Bool, 1, {{3}});
  // array_cell_region() refuses a Bool Direct cell, which may start in the middle of a byte. Such
  // cells are read in two steps instead: cell_bits() gives the bytes and first bit, and
  // read_array_cell() unpacks them.
  auto refused = file->array_cell_region(blob, 1, bools, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "array columns are not supported yet (column B)");
  auto bits = file->cell_bits(0, 1008, 1, 3);
  ASSERT_TRUE(bits);
  EXPECT_EQ(*ssm::read_array_cell(*bits, 3, bools),
            RecordValue(ArrayValue{{3}, std::vector<BoolElem>{true, false, true}}));
  // The view holds 1 byte, enough for bits 3 to 5; 20 bits from bit 3 would need 3 bytes.
  EXPECT_EQ(ssm::read_array_cell(*bits, 20, bools).error().kind, SsmErrorKind::ArrayTruncated);
}

// --- Decoders -------------------------------------------------------------------

TEST(SsmDecode, ScalarsByType) {
  struct Case { const char* what; DataType type; std::int32_t maxlen; bool be; Bytes bytes; RecordValue want; };
  // 0xFE has its lowest bit clear and so reads as false although other bits are set. A
  // fixed-length text stops at its first zero byte, so the 0x63 behind it is ignored, or fills
  // maxlen with no zero at all. A byte that is not UTF-8 becomes U+FFFD, three bytes in the
  // result.
  const Case cases[] = {
      {"Bool lowest bit", DataType::Bool, 0, false, {0xFE}, RecordValue(false)},
      {"Char as UChar", DataType::Char, 0, false, {0x41}, RecordValue(std::uint8_t{0x41})},
      {"Short BE", DataType::Short, 0, true, {0xFF, 0xFE}, RecordValue(std::int16_t{-2})},
      {"UInt LE", DataType::UInt, 0, false, {1, 0, 0, 0x80}, RecordValue(std::uint32_t{0x80000001u})},
      {"Int64 BE", DataType::Int64, 0, true, {0, 0, 0, 0, 0, 0, 1, 0}, RecordValue(std::int64_t{256})},
      {"Float BE", DataType::Float, 0, true, {0x3F, 0x80, 0, 0}, RecordValue(1.0f)},
      {"Complex BE", DataType::Complex, 0, true, {0x3F, 0x80, 0, 0, 0xC0, 0, 0, 0},
       RecordValue(std::complex<float>(1.0f, -2.0f))},
      {"String to the first zero", DataType::String, 6, false, {0x61, 0x62, 0, 0x63, 0, 0},
       RecordValue(std::string("ab"))},
      {"String filling maxlen", DataType::String, 2, false, {0x61, 0x62}, RecordValue(std::string("ab"))},
      {"invalid UTF-8 replaced", DataType::String, 2, false, {0x61, 0xFF},
       RecordValue(std::string("a\xEF\xBF\xBD"))},
      {"empty slot", DataType::String, 0, false, Bytes(12, 0), RecordValue(std::string())},
  };
  for (const Case& c : cases) {
    auto v = ssm::decode_scalar(c.bytes, scalar_column("X", c.type, c.maxlen), c.be);
    ASSERT_TRUE(v) << c.what << ": " << v.error().message();
    EXPECT_EQ(*v, c.want) << c.what;
  }
}

TEST(SsmDecode, ScalarErrors) {
  struct Case { DataType type; std::int32_t maxlen; Bytes bytes; std::string message; };
  // A complex value is read as two numbers, so 12 bytes give the first half of a DComplex and fail
  // at offset 8. A String slot with maxlen 0 needs its length word at byte 8, which 8 bytes do not
  // reach.
  const Case cases[] = {
      {DataType::Int, 0, {1, 2}, "buffer too short: need 4 bytes at offset 0, have 2"},
      {DataType::DComplex, 0, Bytes(12, 0), "buffer too short: need 8 bytes at offset 8, have 12"},
      {DataType::Complex, 0, Bytes(6, 0), "buffer too short: need 4 bytes at offset 4, have 6"},
      {DataType::String, 0, Bytes(8, 0), "buffer too short: need 4 bytes at offset 8, have 8"},
      {DataType::Table, 0, Bytes(8, 0), "array columns are not supported yet (column Table (T))"},
  };
  for (const Case& c : cases) {
    auto v = ssm::decode_scalar(c.bytes, scalar_column("T", c.type, c.maxlen), false);
    ASSERT_FALSE(v) << c.message;
    EXPECT_EQ(v.error().message(), c.message);
  }
}

TEST(SsmDecode, ArrayElements) {
  auto truncated = ssm::decode_array_elements(false, DataType::Int, {3}, 3, Bytes(10, 0));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message(),
            "array element region is truncated: 3 elements promised, 2 present");
  // Bits are taken from the lowest up: 0x0D gives true, false, true, true and four times false,
  // and the ninth element is the lowest bit of the second byte.
  EXPECT_EQ(*ssm::decode_array_elements(false, DataType::Bool, {9}, 9, Bytes{0x0D, 0x01}),
            RecordValue(ArrayValue{{9}, std::vector<BoolElem>{true, false, true, true, false,
                                                              false, false, false, true}}));
  EXPECT_EQ(ssm::decode_array_elements(false, DataType::Bool, {9}, 9, Bytes{0x0D}).error().kind,
            SsmErrorKind::ArrayTruncated);
  EXPECT_EQ(*ssm::decode_array_elements(true, DataType::Char, {2}, 2, Bytes{7, 8}),
            RecordValue(ArrayValue{{2}, std::vector<std::uint8_t>{7, 8}}));
  EXPECT_EQ(*ssm::decode_array_elements(true, DataType::DComplex, {1}, 1,
                                        *ssm::encode_array_data(true, ArrayValue{{1}, std::vector<std::complex<double>>{{1.5, -2.5}}})),
            RecordValue(ArrayValue{{1}, std::vector<std::complex<double>>{{1.5, -2.5}}}));
  auto strings = ssm::decode_array_elements(false, DataType::String, {1}, 1, Bytes(8, 0));
  ASSERT_FALSE(strings);
  EXPECT_EQ(strings.error().message(),
            "array elements of type String are not supported in the array index file yet");
}

TEST(SsmDecode, ElementRoundTripsInBothOrders) {
  const ArrayValue values[] = {
      {{2}, std::vector<std::int16_t>{-1, 2}},  {{2}, std::vector<std::uint16_t>{1, 65535}},
      {{2}, std::vector<std::int32_t>{-5, 7}},  {{1}, std::vector<std::uint32_t>{4000000000u}},
      {{2}, std::vector<std::int64_t>{-1, 1}},  {{2}, std::vector<float>{0.5f, -1.0f}},
      {{3}, std::vector<double>{1, 2, 3}},      {{1}, std::vector<std::complex<float>>{{1, 2}}},
  };
  for (bool be : {false, true}) {
    for (const ArrayValue& v : values) {
      auto bytes = ssm::encode_array_data(be, v);
      ASSERT_TRUE(bytes);
      auto back = ssm::decode_array_elements(be, v.data.element_type(), v.shape, v.size(), *bytes);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, RecordValue(v));
    }
  }
}

TEST(SsmDecode, StringArrayRecords) {
  // The empty text in the middle must keep its place, or the later ones would move up.
  const ArrayValue texts{{2, 3}, std::vector<std::string>{"a", "bb", "", "ccc", "d", "e"}};
  EXPECT_EQ(*ssm::decode_string_array_content(*ssm::encode_string_array_content(texts)),
            RecordValue(texts));
  const Bytes no_axes = {0, 0, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(*ssm::decode_string_array_content(no_axes),
            RecordValue(ArrayValue{{}, std::vector<std::string>{}}));

  struct Case { Bytes bytes; std::string message; };
  // The decoder gets bytes without their place in the file, so the messages give bucket 0 and the
  // position reached in the content. The words are big-endian: axis count, the axes, one more
  // word, then each text as length and bytes. A count or axis with its top bit set is refused. The
  // last case promises (2^31 - 1)^2 texts and must fail at byte 16, where the first length is
  // missing, without making room for them first.
  const Case cases[] = {
      {{0, 0, 0}, "bad string reference: bucket 0, offset 0, length 0"},
      {{0x80, 0, 0, 0}, "bad string reference: bucket 0, offset 4, length 0"},
      {{0, 0, 0, 1, 0, 0}, "bad string reference: bucket 0, offset 4, length 0"},
      {{0, 0, 0, 1, 0x80, 0, 0, 1}, "bad string reference: bucket 0, offset 8, length 0"},
      {{0, 0, 0, 1, 0, 0, 0, 1}, "bad string reference: bucket 0, offset 8, length 0"},
      {{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, "bad string reference: bucket 0, offset 12, length 0"},
      {{0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 5, 0x61},
       "bad string reference: bucket 0, offset 16, length 5"},
      // An axis product far beyond the bytes: fails when they run out.
      {{0, 0, 0, 2, 0x7F, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1},
       "bad string reference: bucket 0, offset 16, length 0"},
  };
  for (const Case& c : cases) {
    auto v = ssm::decode_string_array_content(c.bytes);
    ASSERT_FALSE(v) << c.message;
    EXPECT_EQ(v.error().message(), c.message);
  }
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

// --- Record cells ---------------------------------------------------------------

TableRecord sample_record() {
  TableRecord sub;
  // EXPECT and not ASSERT, because an ASSERT returns without a value and this function has to
  // return one.
  EXPECT_TRUE(sub.set("d", RecordValue(2.5)));
  TableRecord rec;
  EXPECT_TRUE(rec.set("a", RecordValue(std::int32_t{1})));
  EXPECT_TRUE(rec.set("s", RecordValue(std::string("x\ny"))));
  EXPECT_TRUE(rec.set("arr", RecordValue(ArrayValue{{2, 3}, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}})));
  EXPECT_TRUE(rec.set("none", RecordValue(ArrayValue{{}, std::vector<std::string>{}})));
  EXPECT_TRUE(rec.set("sub", RecordValue(sub)));
  return rec;
}

TEST(SsmRecordCells, TextReadsBackAndRewritesToTheSameText) {
  const TableRecord rec = sample_record();
  const std::string text = rec.to_json_string_ctx(std::nullopt);
  auto back = ssm::record_from_cell_text(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->to_json_string_ctx(std::nullopt), text);
  const RecordValue* arr = back->get("arr");
  ASSERT_NE(arr, nullptr);
  EXPECT_EQ(*arr, RecordValue(ArrayValue{{2, 3}, std::vector<std::int32_t>{1, 2, 3, 4, 5, 6}}));
  // In the text an array is an object with the members shape and array; reading turns it back into
  // an array value, which is why field 2 has kind ArrayInt and not a record kind.
  EXPECT_EQ(back->desc.fields[2].data_type, DataType::ArrayInt);
  const RecordValue* sub = back->get("sub");
  ASSERT_NE(sub, nullptr);
  ASSERT_NE(sub->as_record(), nullptr);
  EXPECT_EQ(*sub->as_record()->get("d"), RecordValue(2.5));
  // A second round keeps the text: arrays do not nest deeper each time.
  EXPECT_EQ(ssm::record_from_cell_text(back->to_json_string_ctx(std::nullopt))
                ->to_json_string_ctx(std::nullopt),
            text);
}

TEST(SsmRecordCells, SubRecordsThatAreNotArrayFormsStayRecords) {
  // Only an object whose array fits its shape is taken for an array. r has 1 element for a shape
  // of 2 and q has no array, so both remain sub-records.
  auto rec = ssm::record_from_cell_text(R"({"r":{"shape":[2],"array":[1]},"q":{"shape":1}})");
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_NE(rec->get("r")->as_record(), nullptr);  // 1 element for a shape of 2
  EXPECT_NE(rec->get("q")->as_record(), nullptr);
}

TEST(SsmRecordCells, BadTextFailsWithTheParserMessage) {
  auto rec = ssm::record_from_cell_text("{\"a\":1;}");
  ASSERT_FALSE(rec);
  // 59 is the byte value of the semicolon after the 1.
  EXPECT_EQ(rec.error().message(),
            "record cell text: JSON: expected `,` or `}` in object, found Some(59)");
}

TEST(SsmRecordCells, CellSlotsAreReadFromStringBuckets) {
  Layout l;
  l.build();
  const std::string text = sample_record().to_json_string_ctx(std::nullopt);
  const std::uint32_t s0 = l.first_string_bucket();
  l.put_string(s0, 0, static_cast<std::uint32_t>(text.size()), text_bytes(text));
  l.put<std::int32_t>(0, 0, static_cast<std::int32_t>(s0));
  l.put<std::int32_t>(0, 4, 0);
  l.put<std::uint32_t>(0, 8, static_cast<std::uint32_t>(text.size()));
  TempDir dir;
  auto file = l.open(dir);
  ASSERT_TRUE(file);
  auto slot = file->cell_bytes(0, 0, 0, 12);
  ASSERT_TRUE(slot);
  auto rec = file->read_record_cell(slot->bytes);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_EQ(rec->to_json_string_ctx(std::nullopt), text);
  // Row 1's slot was left at zero: length 0 reads as an empty record and not as an error. A slot
  // of 4 bytes, too short for the three words, is an error.
  auto empty_slot = file->cell_bytes(0, 0, 1, 12);
  ASSERT_TRUE(empty_slot);
  EXPECT_EQ(*file->read_record_cell(empty_slot->bytes), TableRecord{});
  EXPECT_EQ(file->read_record_cell(Bytes(4, 0)).error().kind, SsmErrorKind::CellOutsideBucket);
}

}  // namespace
}  // namespace qv::testing

namespace qv::testing {
namespace {

TEST(SsmDecode, EveryTruncatedStringArrayRecordFails) {
  const ArrayValue texts{{3}, std::vector<std::string>{"ab", "", "cde"}};
  const Bytes content = *ssm::encode_string_array_content(texts);
  // The last text ends on the last byte, so no shorter prefix is complete; a cut inside a length,
  // an axis or a text must give the same kind of error.
  for (std::size_t cut = 0; cut < content.size(); ++cut) {
    auto v = ssm::decode_string_array_content(std::span(content).first(cut));
    ASSERT_FALSE(v) << "cut " << cut;
    EXPECT_EQ(v.error().kind, SsmErrorKind::BadStringReference);
  }
}

TEST(SsmArrays, EveryTruncatedArrayFileFailsInsideTheFile) {
  const Bytes full = array_file(false, 0);
  const ssm::StandardStMan blob{"SSM", {0}, {0}};
  const ColumnDesc col = array_column("A", DataType::Int, 0, std::nullopt);
  // At cut 0 an empty array file is still written. Up to cut 16 the reference itself is out of
  // range; from 17 on the record is incomplete, at 51 by one byte.
  for (std::size_t cut = 0; cut < full.size(); ++cut) {
    Layout l;
    l.array_file = Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(cut));
    l.build();
    l.put<std::uint64_t>(0, 0, 16);
    TempDir dir;
    auto file = l.open(dir);
    ASSERT_TRUE(file);
    auto region = file->array_cell_region(blob, 0, col, 0);
    EXPECT_FALSE(region) << "cut " << cut;
  }
}

}  // namespace
}  // namespace qv::testing
