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
#include "tsm_fixture.h"
#include "util/bytes.h"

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

// A tiled column without a declared shape whose files were built by hand:
// rows 0-5 hold cells of 3 elements (one hypercube), rows 8-11 cells of 2
// (another), rows 6 and 7 were never written.  Rows of one shape are read
// as one typed buffer; rows of two shapes, or a row never written, are not,
// and the values read then are getcell's.
TEST(ColumnRowsTiled, CellsOfOneHypercubeShapeAreTyped) {
  TempDir dir;
  TableDesc desc;
  desc.name = "t";
  desc.columns.push_back(scalar_column("K", DataType::Int, RecordValue(std::int32_t{0})));
  ColumnDesc v = array_column("V", DataType::Float, std::nullopt);
  v.ndim = 1;
  v.data_manager_type = "TiledShapeStMan";
  v.data_manager_group = "TV";
  desc.columns.push_back(v);
  constexpr std::uint64_t kTiledRows = 12;
  std::vector<std::vector<RecordValue>> values(2);
  for (std::uint64_t r = 0; r < kTiledRows; ++r) {
    values[0].emplace_back(static_cast<std::int32_t>(r));
    values[1].emplace_back(ArrayValue{{3}, ArrayData(std::vector<float>(3, 1.0F))});
  }
  auto made = table::create_table(dir.path(), desc, values);
  ASSERT_TRUE(made) << made.error().message();
  // The tile file: cube 0 (3 x 6) from byte 0, cube 1 (2 x 4) after it, each
  // one tile, the row axis last; element i of row r is 10 r + i (+ 100 in
  // cube 1).
  std::vector<std::uint8_t> tiles;
  auto put = [&](float x) {
    tiles.resize(tiles.size() + 4);
    store<float>(tiles.data() + tiles.size() - 4, x, /*little_endian=*/true);
  };
  for (int r = 0; r < 6; ++r) {
    for (int i = 0; i < 3; ++i) put(static_cast<float>(10 * r + i));
  }
  for (int r = 0; r < 4; ++r) {
    for (int i = 0; i < 2; ++i) put(static_cast<float>(100 + 10 * r + i));
  }
  tsm_test::HeaderSpec h;
  h.type_name = "TiledShapeStMan";
  h.seq = 1;
  h.rows = kTiledRows;
  h.type_codes = {7};  // Float
  h.hypercolumn = "TV";
  h.default_tile = {3, 6};
  h.files = {{true, 0, tiles.size(), 1}};
  h.cubes = {{{3, 6}, {3, 6}}, {{2, 4}, {2, 4}}};
  h.cubes[1].offset = 72;
  h.used = 2;
  h.last_rows = {5, 11};
  h.cube_numbers = {0, 1};
  h.positions = {5, 3};  // row 8 is position 0 of cube 1: rows 6 and 7 have none
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    if (entry.path().filename().string().rfind("table.f1_TSM", 0) == 0) std::filesystem::remove(entry.path());
  }
  testing::write_file(dir.path() / "table.f1", tsm_test::build_header(h));
  testing::write_file(dir.path() / "table.f1_TSM0", tiles);
  auto opened = table::Table::open(dir.path());
  ASSERT_TRUE(opened) << opened.error().message();
  const table::Table& t = *opened;

  struct Case {
    std::vector<std::uint64_t> rows;
    std::vector<std::uint32_t> typed_shape;  // empty: not typed
  };
  const Case cases[] = {{{0, 2, 5, 1, 2}, {3}}, {{11, 8, 9}, {2}}, {{0, 8}, {}}, {{5, 6}, {}}, {{7}, {}},
                        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {}}};
  for (const Case& c : cases) {
    auto cells = taql::cells_at_rows(t, 1, c.rows);
    ASSERT_TRUE(cells) << cells.error().message();
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      auto want = t.getcell(1, c.rows[i]);
      ASSERT_TRUE(want) << want.error().message();
      ASSERT_EQ((*cells)[i], *want) << "row " << c.rows[i];
    }
    const std::optional<taql::TypedCells> typed = taql::typed_cells_at_rows(t, 1, c.rows);
    ASSERT_EQ(typed.has_value(), !c.typed_shape.empty()) << "first row " << c.rows.front();
    if (typed) {
      EXPECT_EQ(typed->shape, c.typed_shape);
      EXPECT_EQ(taql::boxed_cells(*typed), *cells);
    }
  }
  auto first = t.getcell(1, 9);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, RecordValue(ArrayValue{{2}, ArrayData(std::vector<float>{110.0F, 111.0F})}));
}

}  // namespace
}  // namespace qv
