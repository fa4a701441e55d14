// The IncrementalStMan file builder: layout of new files, and every row read
// back through the reader.
#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <fstream>
#include <vector>

#include "ism/encode.h"
#include "ism/file.h"
#include "ssm/cells.h"
#include "ism/builder.h"
#include "temp_dir.h"
#include "util/bytes.h"

namespace {

using qv::ColumnDesc;
using qv::ColumnKind;
using qv::DataType;
using qv::RecordValue;
using qv::TableDesc;

// Describes a scalar column for the tests. Both strings and the default value are taken by value
// and moved into the result, so callers can pass temporaries. Kind and data type are set
// independently here, so the caller has to pass a default whose C++ type matches type, as with Int
// and std::int32_t.
ColumnDesc scalar(std::string name, DataType type, RecordValue default_value) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_manager_type = "IncrementalStMan";
  c.data_type = type;
  c.kind = ColumnKind::scalar(std::move(default_value));
  return c;
}

// Writes the built bytes as table.f0 and opens them.
class IsmBuilderTest : public ::testing::Test {
 protected:
  // Takes the complete file image that build_ism_data returned. The 0 passed to open matches the
  // suffix of table.f0, and false selects little-endian, the order in which the tests then load
  // the cells.
  qv::ism::IsmFile open_built(const std::vector<std::uint8_t>& bytes) {
    {
      // The inner scope destroys the stream, which flushes and closes it before open reads the
      // file. Without it the reader could see a file cut short.
      std::ofstream out(dir_.path() / "table.f0", std::ios::binary);
      out.write(reinterpret_cast<const char*>(bytes.data()),
                static_cast<std::streamsize>(bytes.size()));
    }
    auto file = qv::ism::IsmFile::open(dir_.path(), 0, false);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and so do
    // not compile in a function that returns one.
    EXPECT_TRUE(file) << file.error().message();
    return std::move(file).value();
  }

  // Built anew with the fixture for each test. It outlives the IsmFile objects, which are locals
  // of the test bodies.
  qv::testing::TempDir dir_;
};

TEST_F(IsmBuilderTest, OneIntColumnOfTenThousandRows) {
  TableDesc desc;
  desc.name = "t";
  desc.columns = {scalar("ANTENNA1", DataType::Int, RecordValue(std::int32_t{0}))};
  // One inner vector per column of desc, each with one value per row.
  std::vector<std::vector<RecordValue>> values(1);
  const std::uint64_t nrow = 10000;
  // Changes every 1000 rows, so across bucket boundaries too.
  for (std::uint64_t row = 0; row < nrow; ++row) {
    // Integer division gives runs of equal values: rows 0 to 999 hold 0, rows 1000 to 1999 hold 1,
    // and so on up to 9.
    values[0].emplace_back(static_cast<std::int32_t>(row / 1000));
  }
  // The last argument lists which columns of desc to store; the place in that list becomes the
  // slot number used for reading.
  auto bytes = qv::ism::build_ism_data(nrow, desc, values, {0});
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto file = open_built(*bytes);
  // Four buckets, because one Int column gets (32768 - 8) / 12 = 2730 rows per bucket: three full
  // buckets cover 8190 rows and the fourth takes the remaining 1810.
  EXPECT_EQ(file.header(), (qv::IsmHeader{.version = 5, .bucket_size = 32768, .num_buckets = 4,
                                          .persistent_cache_size = 0, .unique_number = 0,
                                          .num_free_buckets = 0, .first_free_bucket = -1,
                                          .big_endian = false}));
  // There is one more start row than there are buckets. The last entry is the total row count, so
  // bucket i covers start_rows[i] up to but not including start_rows[i + 1].
  EXPECT_EQ(file.index().start_rows, (std::vector<std::uint64_t>{0, 2730, 5460, 8190, 10000}));
  EXPECT_EQ(file.index().bucket_numbers, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  // Slot 0 with cells of 4 bytes, the width of an Int. One cursor is kept for the whole loop, so
  // it also has to move from bucket to bucket correctly.
  qv::ism::CellCursor cursor(file, 0, 4);
  for (std::uint64_t row = 0; row < nrow; ++row) {
    auto cell = cursor.at(row);
    ASSERT_TRUE(cell) << row;
    ASSERT_EQ(qv::load<std::int32_t>(cell->data(), true), static_cast<std::int32_t>(row / 1000))
        << row;
  }
  // A value that changes rarely is stored where it changes and at each
  // bucket's start: bucket 1 holds rows 2730..5459, changes at 3000, 4000, 5000.
  auto entries = file.column_index(1, 0);
  // Entry rows count from the start of the bucket: 3000 - 2730 = 270, then 1270 and 2270. The
  // leading 0 repeats the value 2 that was already current at row 2730, so a bucket can be read
  // without the one before it.
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->rows, (std::vector<std::uint64_t>{0, 270, 1270, 2270}));
}

TEST_F(IsmBuilderTest, DoubleAndBoolColumnsTakeRowsPerBucketFromBothWidths) {
  TableDesc desc;
  desc.columns = {scalar("TIME", DataType::Double, RecordValue(0.0)),
                  scalar("FLAG_ROW", DataType::Bool, RecordValue(false))};
  const std::uint64_t nrow = 2621;  // two full buckets of 1310 and one row
  std::vector<std::vector<RecordValue>> values(2);
  for (std::uint64_t row = 0; row < nrow; ++row) {
    values[0].emplace_back(static_cast<double>(row) * 0.5);  // changes every row
    values[1].emplace_back(true);                           // never changes
  }
  auto bytes = qv::ism::build_ism_data(nrow, desc, values, {0, 1});
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto file = open_built(*bytes);
  // Each row is budgeted at 8 + 1 bytes of values plus 8 bytes of index per column, 25 in all, so
  // (32768 - 12) / 25 = 1310 rows fit. Rows 0 to 2619 fill two buckets and row 2620 sits alone in
  // the third.
  EXPECT_EQ(file.index().start_rows, (std::vector<std::uint64_t>{0, 1310, 2620, 2621}));
  qv::ism::CellCursor time(file, 0, 8);
  qv::ism::CellCursor flag(file, 1, 1);
  for (std::uint64_t row = 0; row < nrow; ++row) {
    auto t = time.at(row);
    auto f = flag.at(row);
    ASSERT_TRUE(t && f) << row;
    ASSERT_EQ(qv::load<double>(t->data(), true), static_cast<double>(row) * 0.5);
    // A Bool cell is one whole byte here, holding 1 for true.
    ASSERT_EQ((*f)[0], 1);
  }
  // Every value of the changing column, one of the constant one, per bucket.
  auto first = file.column_index(0, 0);
  auto constant = file.column_index(0, 1);
  ASSERT_TRUE(first && constant);
  // Consecutive multiples of 0.5 differ, so each of the 1310 rows in bucket 0 needs its own entry.
  EXPECT_EQ(first->rows.size(), 1310u);
  EXPECT_EQ(constant->rows, (std::vector<std::uint64_t>{0}));
}

TEST_F(IsmBuilderTest, ZeroRowsGiveHeaderAndEmptyIndex) {
  TableDesc desc;
  desc.columns = {scalar("A", DataType::Int, RecordValue(std::int32_t{0}))};
  // One column with an empty value list, which agrees with the row count of 0.
  auto bytes = qv::ism::build_ism_data(0, desc, {{}}, {0});
  ASSERT_TRUE(bytes);
  auto file = open_built(*bytes);
  EXPECT_EQ(file.header().num_buckets, 0u);
  // Only the closing entry is left, and it equals the row count of 0.
  EXPECT_EQ(file.index().start_rows, (std::vector<std::uint64_t>{0}));
  EXPECT_TRUE(file.index().bucket_numbers.empty());
  // With no buckets in between, the index follows directly after the 512 bytes reserved for the
  // header.
  EXPECT_EQ(bytes->size(), 512u + qv::ism::encode_ism_index(false, std::vector<std::uint64_t>{0}, {}).size());
}

TEST_F(IsmBuilderTest, PositionsSelectAndOrderTheColumns) {
  TableDesc desc;
  desc.columns = {scalar("A", DataType::Short, RecordValue(std::int16_t{0})),
                  scalar("B", DataType::Int64, RecordValue(std::int64_t{0})),
                  scalar("C", DataType::Float, RecordValue(0.0f))};
  std::vector<std::vector<RecordValue>> values = {
      {RecordValue(std::int16_t{1}), RecordValue(std::int16_t{2})},
      {RecordValue(std::int64_t{-5}), RecordValue(std::int64_t{-5})},
      {RecordValue(1.5f), RecordValue(2.5f)},
  };
  // Slot 0 becomes C and slot 1 becomes A. The values stay indexed by position in desc, not by
  // slot, so values[2] feeds slot 0.
  auto bytes = qv::ism::build_ism_data(2, desc, values, {2, 0});
  ASSERT_TRUE(bytes);
  auto file = open_built(*bytes);
  // The widths follow the slots, not the order of desc: 4 bytes for C's Float and 2 for A's Short.
  qv::ism::CellCursor slot0(file, 0, 4);
  qv::ism::CellCursor slot1(file, 1, 2);
  auto c = slot0.at(1);
  auto a = slot1.at(1);
  ASSERT_TRUE(c && a);
  EXPECT_EQ(qv::load<float>(c->data(), true), 2.5f);
  EXPECT_EQ(qv::load<std::int16_t>(a->data(), true), 2);
  // C's value comes first in the data area, then A's; B is not stored, and
  // the zero bytes after the two column entries read as no entries.
  auto bucket = file.bucket_bytes(0);
  ASSERT_TRUE(bucket);
  // The bucket opens with a 4-byte index word, so the data starts at byte 4. C's row 0 takes bytes
  // 4 to 7 and A's row 0 bytes 8 and 9; the values of row 1 come after both.
  EXPECT_EQ(qv::load<float>(bucket->bytes.data() + 4, true), 1.5f);
  EXPECT_EQ(qv::load<std::int16_t>(bucket->bytes.data() + 8, true), 1);
  auto third = file.column_index(0, 2);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->rows.empty());
}

TEST_F(IsmBuilderTest, EveryScalarTypeReadsBackEqual) {
  // One column per type, all in one manager; values change every third row.
  using C = std::complex<float>;
  using Z = std::complex<double>;
  // Pairs each type with a function from row to value. The lambdas capture nothing, so they
  // convert to plain function pointers. With 500 rows r / 3 reaches at most 166, which fits even
  // the one-byte type, so neighbouring runs of three rows always differ.
  const std::vector<std::pair<DataType, RecordValue (*)(std::uint64_t)>> types = {
      {DataType::Bool, [](std::uint64_t r) { return RecordValue((r / 3) % 2 == 1); }},
      {DataType::UChar, [](std::uint64_t r) { return RecordValue(static_cast<std::uint8_t>(r / 3)); }},
      {DataType::Short, [](std::uint64_t r) { return RecordValue(static_cast<std::int16_t>(-(r / 3))); }},
      {DataType::UShort, [](std::uint64_t r) { return RecordValue(static_cast<std::uint16_t>(r / 3)); }},
      {DataType::Int, [](std::uint64_t r) { return RecordValue(static_cast<std::int32_t>(r / 3) - 7); }},
      {DataType::UInt, [](std::uint64_t r) { return RecordValue(static_cast<std::uint32_t>(r / 3) << 20); }},
      {DataType::Int64, [](std::uint64_t r) { return RecordValue(static_cast<std::int64_t>(r / 3) << 40); }},
      {DataType::Float, [](std::uint64_t r) { return RecordValue(static_cast<float>(r / 3) / 4); }},
      {DataType::Double, [](std::uint64_t r) { return RecordValue(static_cast<double>(r / 3) * 1e10); }},
      {DataType::Complex, [](std::uint64_t r) { return RecordValue(C(static_cast<float>(r / 3), -1)); }},
      {DataType::DComplex, [](std::uint64_t r) { return RecordValue(Z(2, static_cast<double>(r / 3))); }},
  };
  const std::uint64_t nrow = 500;  // several buckets: 62 bytes a row
  TableDesc desc;
  std::vector<std::vector<RecordValue>> values;
  std::vector<std::size_t> positions;
  for (const auto& [type, value_of] : types) {
    // Taken before the push_back, so it is the index the new column is about to get. Slot, desc
    // position and values index therefore agree in the loops below.
    positions.push_back(desc.columns.size());
    desc.columns.push_back(scalar(std::string(type.name()), type, value_of(0)));
    values.emplace_back();
    for (std::uint64_t row = 0; row < nrow; ++row) values.back().push_back(value_of(row));
  }
  auto bytes = qv::ism::build_ism_data(nrow, desc, values, positions);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto file = open_built(*bytes);
  // More than one bucket is required so that the loop below also reads cells across a bucket
  // boundary.
  ASSERT_GT(file.header().num_buckets, 1u);
  for (std::size_t slot = 0; slot < types.size(); ++slot) {
    const auto& column = desc.columns[slot];
    qv::ism::CellCursor cursor(file, slot, qv::ism::cell_width(column.data_type));
    for (std::uint64_t row = 0; row < nrow; ++row) {
      auto cell = cursor.at(row);
      ASSERT_TRUE(cell) << column.name << " " << row;
      // Decoding with the column description turns the raw cell bytes back into a RecordValue, so
      // the comparison covers the type's encoding as well as the bytes.
      auto value = qv::ssm::decode_scalar(*cell, column, false);
      ASSERT_TRUE(value) << value.error().message();
      ASSERT_EQ(*value, values[slot][row]) << column.name << " " << row;
    }
  }
}

TEST(IsmBuilder, RefusesWhatItCannotStore) {
  TableDesc desc;
  desc.name = "t";
  desc.columns = {scalar("NAME", DataType::String, RecordValue(std::string())),
                  scalar("A", DataType::Int, RecordValue(std::int32_t{0}))};
  ColumnDesc array;
  array.name = "UVW";
  array.data_type = DataType::Double;
  array.kind = ColumnKind::array();
  desc.columns.push_back(array);
  // Indexed like desc.columns: only A has a value, and NAME and UVW have none.
  std::vector<std::vector<RecordValue>> values = {{}, {RecordValue(std::int32_t{1})}, {}};
  struct Case {
    std::uint64_t nrow;
    std::vector<std::size_t> positions;
    std::string message;
  };
  // The first two cases ask for zero rows, so the column checks must fire even when there is no
  // cell to store. In the second, A is acceptable and UVW, later in the list, still causes the
  // refusal. The third asks for two rows where A has one value.
  const Case cases[] = {
      {0, {0}, "IncrementalStMan string column NAME is not writable yet"},
      {0, {1, 2}, "column UVW is not a scalar column (array columns are not writable yet)"},
      {2, {1}, "value count 1 does not match row count 2 for column A"},
  };
  for (const auto& c : cases) {
    auto bytes = qv::ism::build_ism_data(c.nrow, desc, values, c.positions);
    // ASSERT stops here on unexpected success, before error() is called on a result that holds
    // none.
    ASSERT_FALSE(bytes) << c.message;
    EXPECT_EQ(bytes.error().message(), c.message);
  }
}

TEST(IsmBuilder, TooManyColumnsForOneRowFail) {
  TableDesc desc;
  std::vector<std::size_t> positions;
  for (std::size_t i = 0; i < 8192; ++i) {
    desc.columns.push_back(scalar("C" + std::to_string(i), DataType::Bool, RecordValue(false)));
    positions.push_back(i);
  }
  // One row needs 4 bytes for the index word, 8192 bytes of values and 12 index bytes per column,
  // 4 + 8192 + 98304 = 106500 in all, far above a bucket of 32768.
  std::vector<std::vector<RecordValue>> values(8192, {RecordValue(true)});
  // rows_per_bucket still answers 1 for this many columns, so the failure has to come from filling
  // the bucket and not from the sizing.
  auto bytes = qv::ism::build_ism_data(1, desc, values, positions);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(), "an ISM bucket of rows_per_bucket rows always fits");
  // Without rows there is no bucket to fill.
  EXPECT_TRUE(qv::ism::build_ism_data(0, desc, values, positions));
}

}  // namespace
