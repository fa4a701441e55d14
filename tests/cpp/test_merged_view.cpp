// The merged view of a shared store, where the binding cannot reach it: the
// saturating row arithmetic of its ranges, and the agreement between what
// the view shows of stored rows cut off and added again and what the flush
// then writes (both count stored rows by WritableTable::stored_rows), and
// the rule of what a tiled column's storage holds, which every way in asks
// before a put, agreeing with what the flush can write.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "lockfile/lock_mode.h"
#include "table/merged_view.h"
#include "table/store.h"
#include "table_columns.h"
#include "temp_dir.h"

namespace qv {
namespace {

using testing_columns::array_column;
using testing_columns::scalar_column;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(MergedView, RangeEndSaturatesInsteadOfWrapping) {
  EXPECT_EQ(table::range_end(3, 0, 7), 3u);
  EXPECT_EQ(table::range_end(3, 4, 1), 7u);
  EXPECT_EQ(table::range_end(3, 4, 2), 10u);  // rows 3, 5, 7, 9
  EXPECT_EQ(table::range_end(kMax - 2, 10, 1), kMax);
  EXPECT_EQ(table::range_end(5, kMax, 2), kMax);
  EXPECT_EQ(table::rows_below(3, 2, 10), 4u);
  EXPECT_EQ(table::rows_below(10, 1, 10), 0u);
  EXPECT_EQ(table::rows_below(0, kMax, 5), 1u);
}

// A negative row counts from the end, the most negative value included;
// one before the first row is none (never row 0).
TEST(MergedView, RowsFromTheEnd) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(table::row_from_end(0, 3), 0u);
  EXPECT_EQ(table::row_from_end(7, 3), 7u);  // past the end: the caller's range check names it
  EXPECT_EQ(table::row_from_end(-1, 3), 2u);
  EXPECT_EQ(table::row_from_end(-3, 3), 0u);
  EXPECT_EQ(table::row_from_end(-4, 3), std::nullopt);
  EXPECT_EQ(table::row_from_end(-1, 0), std::nullopt);
  EXPECT_EQ(table::row_from_end(kMin, kMax), kMax - (std::uint64_t{1} << 63));
  EXPECT_EQ(table::row_from_end(kMin, 5), std::nullopt);
}

std::vector<RecordValue> view_of(const table::WriteData& store) {
  const table::StoreView data = table::take_view_all(store);
  const std::uint64_t n = data.nrow;
  auto cells = table::merged_col(data, table::merged_range(data, 0, 0, n));
  EXPECT_TRUE(cells.has_value());
  // The block read agrees with the view cell by cell.
  for (std::uint64_t row = 0; row < n; ++row) {
    auto cell = table::merged_cell(data, 0, row);
    EXPECT_TRUE(cell.has_value());
    EXPECT_EQ(*cell, (*cells)[row]) << row;
  }
  return std::move(*cells);
}

TEST(MergedView, RowsCutOffAndAddedAgainReadAndFlushAsDefaults) {
  testing::TempDir dir;
  TableDesc desc;
  desc.columns.push_back(scalar_column("A", DataType::Int, RecordValue(std::int32_t{0})));
  auto made = table::create_writable(dir.path() / "t", desc, 6, LockOptions::no_lock());
  ASSERT_TRUE(made.has_value()) << made.error().message();
  table::Store& store = **made;
  table::WriteData& data = store.data;
  for (std::uint64_t row = 0; row < 6; ++row) {
    ASSERT_TRUE(data.writable.putcell(0, row, RecordValue(static_cast<std::int32_t>(row + 10))).has_value());
  }
  ASSERT_TRUE(table::flush_store_locked(data).has_value());
  ASSERT_EQ(table::take_view_all(data).disk_rows, 6u);

  // Cut to 3 rows, add 3 again and write one of the new rows.
  data.writable.set_nrow(3);
  ASSERT_TRUE(data.writable.add_rows(3).has_value());
  ASSERT_TRUE(data.writable.putcell(0, 4, RecordValue(std::int32_t{99})).has_value());
  EXPECT_EQ(data.writable.stored_rows(6), 3u);
  const table::StoreView cut = table::take_view_all(data);
  EXPECT_EQ(cut.disk_rows, 3u);

  const table::MergedRange whole = table::merged_range(cut, 0, 0, 6);
  EXPECT_EQ(whole.from_disk, 3u);
  EXPECT_FALSE(whole.all_stored());
  EXPECT_FALSE(table::stored_overlay(cut, 0, 0, 6).has_value());
  EXPECT_TRUE(table::raw_overlay(cut, 0, 0, 3).has_value());
  // Stepped: rows 1, 3, 5, of which only row 1 is stored.
  EXPECT_EQ(table::merged_range(cut, 0, 1, 3, 2).from_disk, 1u);

  const std::vector<RecordValue> expected = {RecordValue(std::int32_t{10}), RecordValue(std::int32_t{11}),
                                             RecordValue(std::int32_t{12}), RecordValue(std::int32_t{0}),
                                             RecordValue(std::int32_t{99}), RecordValue(std::int32_t{0})};
  EXPECT_EQ(view_of(data), expected);

  // The flush writes what the view showed.
  ASSERT_TRUE(table::flush_store_locked(data).has_value());
  const table::StoreView flushed = table::take_view_all(data);
  EXPECT_EQ(flushed.disk_rows, 6u);
  EXPECT_TRUE(table::merged_range(flushed, 0, 0, 6).all_stored());
  EXPECT_EQ(view_of(data), expected);
  auto stored = data.snapshot->getcol(0, 0, 6);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, expected);
}


// A cell of `n` doubles; 0 for a row left without a cell.
RecordValue doubles(std::uint32_t n) {
  return RecordValue(ArrayValue{{n}, ArrayData(std::vector<double>(n, 1.5))});
}

struct GapCase {
  const char* name;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> put;  // rows with their cells' lengths
  std::optional<std::uint64_t> refused_row;                  // none: accepted
};

// Rows 0-1 hold cells on disk and rows 2-3 were added without one: a
// TiledColumnStMan column without a fixed shape takes a put only when its
// cells stay a stretch from row 0 and of one shape; what it takes the flush
// writes, what it refuses no put stored.
TEST(MergedView, TiledColumnPutsThatNoFlushCouldWriteAreFaults) {
  const std::vector<GapCase> cases = {
      {"the next row", {{2, 2}}, std::nullopt},
      {"the next two rows", {{3, 2}, {2, 2}}, std::nullopt},
      {"every row, another shape", {{0, 3}, {1, 3}, {2, 3}, {3, 3}}, std::nullopt},
      {"the last cell taken away", {{1, 0}}, std::nullopt},
      {"after a row without a cell", {{3, 2}}, 3},
      {"a row without a cell before one", {{0, 0}}, 0},
      {"a row without a cell before a put one", {{2, 0}, {3, 2}}, 2},
      {"another shape beside kept cells", {{2, 3}}, 2},
  };
  for (const GapCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    TableDesc desc;
    ColumnDesc column = array_column("A", DataType::Double, std::nullopt);
    column.ndim = 1;
    column.data_manager_type = "TiledColumnStMan";
    column.data_manager_group = "G";
    desc.columns.push_back(column);
    auto made = table::create_writable(dir.path() / "t", desc, 2, LockOptions::no_lock());
    ASSERT_TRUE(made.has_value()) << made.error().message();
    table::WriteData& data = (**made).data;
    for (std::uint64_t row = 0; row < 2; ++row) ASSERT_TRUE(data.writable.putcell(0, row, doubles(2)).has_value());
    ASSERT_TRUE(table::flush_store_locked(data).has_value());
    ASSERT_TRUE(data.writable.add_rows(2).has_value());

    std::vector<RecordValue> values;
    for (const auto& [row, n] : c.put) values.push_back(doubles(n));
    std::vector<std::pair<std::uint64_t, const RecordValue*>> placed;
    for (std::size_t k = 0; k < values.size(); ++k) placed.emplace_back(c.put[k].first, &values[k]);
    const std::optional<table::CellFault> fault = table::storage_fault(table::put_target(data), 0, placed);
    ASSERT_EQ(fault.has_value(), c.refused_row.has_value()) << (fault ? fault->why : "");
    if (fault) {
      EXPECT_EQ(fault->row, *c.refused_row);
      continue;
    }
    for (std::size_t k = 0; k < values.size(); ++k) {
      ASSERT_TRUE(data.writable.putcell(0, c.put[k].first, values[k]).has_value());
    }
    auto flushed = table::flush_store_locked(data);
    EXPECT_TRUE(flushed.has_value()) << flushed.error().message();
  }
}

// A run of cells (a NumPy array put whole) is asked the same: after rows
// without a cell it is refused at its first row.
TEST(MergedView, TiledColumnRunsAfterRowsWithoutACellAreFaults) {
  testing::TempDir dir;
  TableDesc desc;
  ColumnDesc column = array_column("A", DataType::Double, std::nullopt);
  column.ndim = 1;
  column.data_manager_type = "TiledColumnStMan";
  desc.columns.push_back(column);
  auto made = table::create_writable(dir.path() / "t", desc, 4, LockOptions::no_lock());
  ASSERT_TRUE(made.has_value()) << made.error().message();
  const table::PutTarget target = table::put_target((**made).data);
  const std::optional<table::CellFault> fault = table::run_storage_fault(target, 0, 2, 2, {2});
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->row, 2u);
  EXPECT_EQ(fault->why, "rows without a cell (0-1) would come before the cell of row 2, which a TiledColumnStMan "
                        "cannot store (it holds cells from row 0 on, one row after another)");
  EXPECT_FALSE(table::run_storage_fault(target, 0, 0, 2, {2}).has_value());
}

}  // namespace
}  // namespace qv
