// The merged view of a shared store, where the binding cannot reach it: the
// saturating row arithmetic of its ranges, and the agreement between what
// the view shows of stored rows cut off and added again and what the flush
// then writes (both count stored rows by WritableTable::stored_rows).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "lockfile/lock_mode.h"
#include "table/merged_view.h"
#include "table/store.h"
#include "table_columns.h"
#include "temp_dir.h"

namespace qv {
namespace {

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

}  // namespace
}  // namespace qv
