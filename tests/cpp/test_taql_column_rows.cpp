// Cells of a column at lists of rows that no statement makes from Python:
// rows repeated and in any order, dense and sparse, through the typed
// buffers and the values alike, against getcell of each row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "table/create.h"
#include "table/table.h"
#include "taql/eval/column_rows.h"
#include "table_columns.h"
#include "temp_dir.h"

namespace qv {
namespace {

using testing::TempDir;
using testing_columns::array_column;
using testing_columns::scalar_column;

constexpr std::uint64_t kRows = 700;

class ColumnRows : public ::testing::Test {
 protected:
  void SetUp() override {
    TableDesc desc;
    desc.name = "t";
    desc.columns.push_back(scalar_column("D", DataType::Double, RecordValue(0.0)));
    desc.columns.push_back(scalar_column("S", DataType::Short, RecordValue(std::int16_t{0})));
    desc.columns.push_back(scalar_column("B", DataType::Bool, RecordValue(false)));
    desc.columns.push_back(array_column("A", DataType::Int, std::vector<std::int64_t>{3, 2}));
    desc.columns.push_back(scalar_column("T", DataType::String, RecordValue(std::string())));
    std::vector<std::vector<RecordValue>> values(desc.columns.size());
    for (std::uint64_t r = 0; r < kRows; ++r) {
      values[0].emplace_back(static_cast<double>(r) * 0.5 - 3);
      values[1].emplace_back(static_cast<std::int16_t>(static_cast<int>(r * 37) % 2000 - 1000));
      values[2].emplace_back(r % 3 == 1);
      std::vector<std::int32_t> cell(6);
      for (std::uint64_t k = 0; k < 6; ++k) cell[k] = static_cast<std::int32_t>(r * 10 + k);
      values[3].emplace_back(ArrayValue{{2, 3}, ArrayData(cell)});
      values[4].emplace_back("row " + std::to_string(r));
    }
    auto made = table::create_table(dir_.path(), desc, values);
    ASSERT_TRUE(made) << made.error().message();
    auto opened = table::Table::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    table_.emplace(std::move(*opened));
  }

  TempDir dir_;
  std::optional<table::Table> table_;
};

// Row lists: (count, largest row + 1); fewer rows than a quarter of the
// table are read in runs, more through the whole column.
struct Shape {
  std::uint64_t count;
  std::uint64_t span;
};

TEST_F(ColumnRows, RepeatedRowsInAnyOrderMatchGetcell) {
  const table::Table& t = *table_;
  std::mt19937_64 rng(51);
  const Shape shapes[] = {{1, kRows}, {9, kRows}, {40, 60}, {150, kRows}, {600, kRows}, {2000, kRows}, {300, 20}};
  for (const Shape& shape : shapes) {
    for (int round = 0; round < 4; ++round) {
      std::vector<std::uint64_t> rows(shape.count);
      for (std::uint64_t& row : rows) row = rng() % shape.span;
      if (round == 1) std::sort(rows.begin(), rows.end());
      if (round == 2) std::sort(rows.rbegin(), rows.rend());
      for (std::uint64_t col = 0; col < t.desc().columns.size(); ++col) {
        auto cells = taql::cells_at_rows(t, col, rows);
        ASSERT_TRUE(cells) << cells.error().message();
        ASSERT_EQ(cells->size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
          auto want = t.getcell(col, rows[i]);
          ASSERT_TRUE(want);
          ASSERT_EQ((*cells)[i], *want) << "column " << col << ", row " << rows[i];
        }
        const std::optional<taql::TypedCells> typed = taql::typed_cells_at_rows(t, col, rows);
        // Every column but the String one is fixed-width numbers.
        ASSERT_EQ(typed.has_value(), col != 4) << "column " << col;
        if (typed) {
          EXPECT_EQ(typed->count, rows.size());
          EXPECT_EQ(taql::boxed_cells(*typed), *cells) << "column " << col;
        }
      }
    }
  }
}

TEST_F(ColumnRows, EveryRowInOrderIsTheStoredColumn) {
  const table::Table& t = *table_;
  std::vector<std::uint64_t> rows(kRows);
  for (std::uint64_t r = 0; r < kRows; ++r) rows[r] = r;
  for (std::uint64_t col = 0; col < 4; ++col) {
    const auto known = taql::typed_cells_at_rows(t, col, rows, taql::RowList::EveryRowInOrder);
    const auto looked = taql::typed_cells_at_rows(t, col, rows);
    ASSERT_TRUE(known && looked);
    EXPECT_EQ(known->bytes, looked->bytes);
    auto whole = t.getcol(col, 0, kRows);
    ASSERT_TRUE(whole);
    EXPECT_EQ(taql::boxed_cells(*known), *whole);
  }
}

}  // namespace
}  // namespace qv
