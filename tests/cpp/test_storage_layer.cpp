// The neutral pieces below the formats: the fixed-width scalar decoder both
// IncrementalStMan and StandardStMan read with (it must give back what the
// shared encoder wrote, in either byte order, and refuse too few bytes), a
// parsed blob kept opaque (parsed, written back and
// compared through its format), and a format's error carried by its text.
#include <gtest/gtest.h>

#include <complex>
#include <string>
#include <vector>

#include "record/cell_bytes.h"
#include "ssm/cells.h"
#include "ism/error.h"
#include "ssm/standard_stman.h"
#include "storage/cell_reads.h"
#include "table/storage_manager.h"
#include "table/writable.h"
#include "tsm/tsm_file.h"

namespace qv {
namespace {

struct Case {
  DataType type;
  RecordValue value;
};

class FixedCellDecoder : public testing::TestWithParam<bool> {};

TEST_P(FixedCellDecoder, DecodesWhatTheEncoderWrote) {
  const bool big_endian = GetParam();
  const std::vector<Case> cases = {
      {DataType::Bool, RecordValue(true)},
      {DataType::UChar, RecordValue(std::uint8_t{200})},
      {DataType::Short, RecordValue(std::int16_t{-12345})},
      {DataType::UShort, RecordValue(std::uint16_t{54321})},
      {DataType::Int, RecordValue(std::int32_t{-7654321})},
      {DataType::UInt, RecordValue(std::uint32_t{3000000000u})},
      {DataType::Int64, RecordValue(std::int64_t{-(std::int64_t{1} << 40) - 3})},
      {DataType::Float, RecordValue(1.5f)},
      {DataType::Double, RecordValue(-2.25e300)},
      {DataType::Complex, RecordValue(std::complex<float>(1.25f, -3.5f))},
      {DataType::DComplex, RecordValue(std::complex<double>(-1e-300, 7.0))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{}", c.type));
    auto bytes = record::encode_fixed_cell(big_endian, c.type, c.value);
    ASSERT_TRUE(bytes) << bytes.error().message();
    ColumnDesc column;
    column.name = "C";
    column.data_type = c.type;
    auto reference = ssm::decode_scalar(*bytes, column, big_endian);
    ASSERT_TRUE(reference) << reference.error().message();
    const std::optional<RecordValue> decoded = storage::decode_fixed_cell(*bytes, c.type, big_endian);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, *reference);
    EXPECT_EQ(*decoded, c.value);
    // One byte short is refused, never read past.
    const std::vector<std::uint8_t> cut(bytes->begin(), bytes->end() - 1);
    EXPECT_FALSE(storage::decode_fixed_cell(cut, c.type, big_endian).has_value());
  }
  EXPECT_FALSE(storage::decode_fixed_cell(std::vector<std::uint8_t>(16, 0), DataType::String, big_endian));
  EXPECT_FALSE(storage::decode_fixed_cell(std::vector<std::uint8_t>(16, 0), DataType::Record, big_endian));
}

INSTANTIATE_TEST_SUITE_P(ByteOrders, FixedCellDecoder, testing::Values(false, true));

TEST(ParsedBlob, KeptOpaqueAndWrittenBackByItsFormat) {
  const ssm::StandardStMan blob{"SSM", {0, 8, 24}, {0, 0, 1}};
  const std::vector<std::uint8_t> bytes = ssm::write_standard_stman(blob);
  const table::StorageManagerOps* ops = table::find_storage_manager("StandardStMan");
  ASSERT_NE(ops, nullptr);
  ASSERT_NE(ops->parse_blob, nullptr);
  auto parsed = ops->parse_blob(bytes, "StandardStMan");
  ASSERT_TRUE(parsed) << parsed.error().message();

  storage::DataManager dm{"StandardStMan", 3, *parsed};
  ASSERT_NE(dm.standard_stman(), nullptr);
  EXPECT_EQ(*dm.standard_stman(), blob);
  EXPECT_EQ(storage::blob_bytes(dm.blob), bytes);

  // Equal by content, not by the object holding it.
  auto again = ops->parse_blob(bytes, "StandardStMan");
  ASSERT_TRUE(again);
  EXPECT_EQ(dm, (storage::DataManager{"StandardStMan", 3, *again}));
  const ssm::StandardStMan other{"SSM", {0, 8, 32}, {0, 0, 1}};
  auto changed = ops->parse_blob(ssm::write_standard_stman(other), "StandardStMan");
  ASSERT_TRUE(changed);
  EXPECT_NE(dm, (storage::DataManager{"StandardStMan", 3, *changed}));

  // Bytes of a manager that keeps no parsed form are neither a StandardStMan
  // blob nor equal to one.
  const storage::DataManager raw{"StandardStMan", 3, bytes};
  EXPECT_EQ(raw.standard_stman(), nullptr);
  EXPECT_EQ(storage::blob_bytes(raw.blob), bytes);
  EXPECT_NE(raw, dm);
  for (const table::StorageManagerOps& entry : table::storage_managers()) {
    if (entry.type_name != "StandardStMan") {
      EXPECT_EQ(entry.parse_blob, nullptr) << entry.type_name;
    }
  }
}

TEST(FormatError, CarriedByItsTextUnchanged) {
  const SsmError ssm_error = SsmError::index_missing(4, 2);
  const TableReadError read = ssm_error;
  EXPECT_EQ(read.kind, TableReadError::Kind::Storage);
  EXPECT_EQ(read.message(), ssm_error.message());
  const TsmError tsm_error = TsmError::row_out_of_range(9, 3);
  const WriteTableError write = WriteTableError::storage(tsm_error, "/t");
  EXPECT_EQ(write.message(), "storage error: /t: " + tsm_error.message());
  const WriteTableError by_entry = storage::StorageError{ism::IsmError::strings_unsupported().message()};
  EXPECT_EQ(by_entry.message(), "storage error: IncrementalStMan strings are not supported yet");
  const TableDatError opened = storage::StorageError{"no such file"};
  EXPECT_EQ(opened.message(), "storage error: no such file");
}

}  // namespace
}  // namespace qv
