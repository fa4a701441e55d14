// The state a flush carries for one manager from step to step: what a step
// kept there is used by the next only while the file is unchanged.  A file
// replaced in between (another writer, a rewrite) is judged anew.
#include <gtest/gtest.h>

#include <any>
#include <filesystem>
#include <string>
#include <vector>

#include "datafile/datafile.h"
#include "ism/builder.h"
#include "ism/file.h"
#include "ism/update.h"
#include "table_columns.h"
#include "temp_dir.h"
#include "tsm/builder.h"
#include "tsm/grow.h"
#include "tsm/tsm_file.h"
#include "util/bytes.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

const std::vector<ColumnDesc> kIsmColumns{
    testing_columns::scalar_column("A", DataType::Int, RecordValue(std::int32_t{5}), "IncrementalStMan")};

// An IncrementalStMan file of `rows` rows, row r holding r + shift.
void build_ism(const fs::path& dir, std::uint64_t rows, std::int32_t shift) {
  TableDesc desc;
  desc.columns = kIsmColumns;
  std::vector<std::vector<RecordValue>> values(1);
  for (std::uint64_t r = 0; r < rows; ++r) values[0].emplace_back(static_cast<std::int32_t>(r) + shift);
  auto bytes = ism::build_ism_data(rows, desc, values, {0});
  ASSERT_TRUE(bytes) << bytes.error().message();
  ASSERT_TRUE(datafile::write_atomic(dir / "table.f0", *bytes));
}

std::int32_t ism_value(const fs::path& dir, std::uint64_t row) {
  auto file = ism::IsmFile::open(dir, 0, false);
  EXPECT_TRUE(file) << file.error().message();
  ism::CellCursor cursor(*file, 0, 4);
  auto cell = cursor.at(row);
  EXPECT_TRUE(cell) << cell.error().message();
  return load<std::int32_t>(cell->data(), true);
}

Result<bool, ism::IsmError> ism_update(const fs::path& dir, std::uint64_t from, std::uint64_t to,
                                       const ism::PendingCells& pending, bool check_only, std::any& kept) {
  journal::FlushWriter writer(dir, /*journaled=*/false);
  return ism::ism_update(dir, 0, false, kIsmColumns, from, to, pending, check_only, kept, writer);
}

TEST(FlushCarry, IsmApplyJudgesAFileReplacedAfterTheCheck) {
  testing::TempDir tmp;
  build_ism(tmp.path(), 100, 0);
  std::any kept;
  auto checked = ism_update(tmp.path(), 100, 105, {}, true, kept);
  ASSERT_TRUE(checked) << checked.error().message();
  ASSERT_TRUE(*checked);
  // Another writer leaves 50 rows: the kept file of 100 rows must not serve.
  build_ism(tmp.path(), 50, 0);
  const Bytes before = *datafile::read_file(tmp.path() / "table.f0");
  auto applied = ism_update(tmp.path(), 100, 105, {}, false, kept);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_FALSE(*applied);
  EXPECT_EQ(*datafile::read_file(tmp.path() / "table.f0"), before);
}

TEST(FlushCarry, IsmRepeatedUpdateWritesAgainOnceTheFileChanged) {
  testing::TempDir tmp;
  build_ism(tmp.path(), 100, 0);
  Bytes cell(4);
  store<std::int32_t>(cell.data(), -1, true);
  const ism::PendingCells pending{{{104, cell}}};
  std::any kept;
  auto grown = ism_update(tmp.path(), 100, 105, pending, false, kept);
  ASSERT_TRUE(grown) << grown.error().message();
  ASSERT_TRUE(*grown);
  EXPECT_EQ(ism_value(tmp.path(), 104), -1);
  // Unchanged: the same cells again are found stored.
  auto repeated = ism_update(tmp.path(), 105, 105, pending, false, kept);
  ASSERT_TRUE(repeated && *repeated);
  EXPECT_EQ(ism_value(tmp.path(), 104), -1);
  // Replaced with row 104 holding 111: the carried record of the update no
  // longer describes the file, and the cell is written again.
  build_ism(tmp.path(), 105, 7);
  auto again = ism_update(tmp.path(), 105, 105, pending, false, kept);
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_TRUE(*again);
  EXPECT_EQ(ism_value(tmp.path(), 104), -1);
  EXPECT_EQ(ism_value(tmp.path(), 103), 110);
}

TEST(FlushCarry, TsmGrowJudgesAHeaderReplacedAfterTheCheck) {
  testing::TempDir tmp;
  ColumnDesc column;
  column.name = "DATA";
  column.data_manager_type = "TiledColumnStMan";
  column.data_type = DataType::Float;
  column.shape = std::vector<std::int64_t>{4, 64};
  column.ndim = 2;
  column.kind = ColumnKind::array();
  const auto build = [&](std::uint64_t rows) {
    TableDesc desc;
    desc.columns.push_back(column);
    std::vector<std::vector<RecordValue>> values(1);
    for (std::uint64_t r = 0; r < rows; ++r) {
      values[0].emplace_back(ArrayValue{{64, 4}, ArrayData(std::vector<float>(256, 1.0f))});
    }
    auto built = tsm::build_tsm_data(column.data_manager_type, 0, "HC", desc, values, {0}, false);
    ASSERT_TRUE(built) << built.error().message();
    ASSERT_TRUE(datafile::write_atomic(tmp.path() / "table.f0", built->header));
    ASSERT_TRUE(datafile::write_atomic(tmp.path() / "table.f0_TSM0", built->tile_data.bytes()));
  };
  build(1000);
  std::any kept;
  journal::FlushWriter writer(tmp.path(), /*journaled=*/false);
  auto checked = tsm::tsm_grow(tmp.path(), 0, false, column.data_manager_type, column, 1000, 1500,
                               std::nullopt, true, kept, writer);
  ASSERT_TRUE(checked) << checked.error().message();
  ASSERT_TRUE(*checked);
  // Another writer leaves 600 rows: the kept header of 1000 rows must not serve.
  build(600);
  const auto tile_bytes = fs::file_size(tmp.path() / "table.f0_TSM0");
  auto grown = tsm::tsm_grow(tmp.path(), 0, false, column.data_manager_type, column, 1000, 1500,
                             std::nullopt, false, kept, writer);
  ASSERT_TRUE(grown) << grown.error().message();
  EXPECT_FALSE(*grown);
  EXPECT_EQ(fs::file_size(tmp.path() / "table.f0_TSM0"), tile_bytes);
  auto file = tsm::TsmFile::open(tmp.path(), 0, false);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->header().row_count, 600u);
}

}  // namespace
}  // namespace qv
