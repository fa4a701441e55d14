// The layout of BufferedCells, which Python sees only through values: runs
// made from consecutive single puts, runs cut by erases and range puts,
// rows removed, the fall-back to per-cell values.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "tabledesc/cell_edits.h"

namespace qv {
namespace {

ColumnDesc double_column(bool array) {
  ColumnDesc c;
  c.name = "D";
  c.data_type = DataType::Double;
  c.kind.tag = array ? ColumnKind::Array : ColumnKind::Scalar;
  return c;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks(const BufferedCells& cells) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  cells.for_each_chunk(0, UINT64_MAX, [&](const CellChunk& c) { out.emplace_back(c.row, c.count); });
  return out;
}

std::vector<std::uint8_t> doubles(std::initializer_list<double> values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(double));
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

using Chunks = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(BufferedCells, ConsecutiveSinglePutsBecomeOneRun) {
  BufferedCells cells(double_column(false));
  ASSERT_TRUE(cells.columnar());
  for (std::uint64_t row = 0; row < 100; ++row) cells.put(row, RecordValue(static_cast<double>(row)));
  EXPECT_EQ(cells.size(), 100u);
  EXPECT_EQ(chunks(cells), (Chunks{{0, 100}}));
  cells.erase(10, 20);
  EXPECT_EQ(chunks(cells), (Chunks{{0, 10}, {20, 80}}));
  ASSERT_TRUE(cells.put_cells(5, 3, doubles({-1, -2, -3}), {}));
  EXPECT_EQ(chunks(cells), (Chunks{{0, 5}, {5, 3}, {8, 2}, {20, 80}}));
  EXPECT_EQ(cells.get(6), RecordValue(-2.0));
  EXPECT_EQ(cells.get(9), RecordValue(9.0));
  EXPECT_FALSE(cells.get(15));
  EXPECT_EQ(cells.size(), 90u);
}

TEST(BufferedCells, ScatteredPutsKeepTheLastValueInRowOrder) {
  BufferedCells cells(double_column(false));
  cells.put(9, RecordValue(1.0));
  cells.put(3, RecordValue(2.0));
  cells.put(9, RecordValue(3.0));
  std::vector<std::pair<std::uint64_t, RecordValue>> seen;
  for (const auto& [row, value] : cells) seen.emplace_back(row, *value);
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, RecordValue>>{{3, RecordValue(2.0)}, {9, RecordValue(3.0)}}));
  // A run put over a scattered cell replaces it; one beside a run joins it.
  ASSERT_TRUE(cells.put_cells(8, 2, doubles({5, 6}), {}));
  cells.put(10, RecordValue(7.0));
  EXPECT_EQ(chunks(cells), (Chunks{{3, 1}, {8, 3}}));
  EXPECT_EQ(cells.get(9), RecordValue(6.0));
}

// Puts in any order, lookups between them and range puts over them: every
// read matches a map of the last value put per row.
TEST(BufferedCells, RandomPutsAndLookupsMatchAMap) {
  BufferedCells cells(double_column(false));
  std::map<std::uint64_t, double> model;
  std::mt19937_64 gen(11);
  for (int step = 0; step < 3000; ++step) {
    const std::uint64_t row = gen() % 700;
    const auto value = static_cast<double>(step);
    if (step % 500 == 499) {
      ASSERT_TRUE(cells.put_cells(row, 3, doubles({value, value + 0.25, value + 0.5}), {}));
      for (std::uint64_t k = 0; k < 3; ++k) model[row + k] = value + 0.25 * static_cast<double>(k);
    } else {
      cells.put(row, RecordValue(value));
      model[row] = value;
    }
    const std::uint64_t probe = gen() % 700;
    const auto found = model.find(probe);
    if (found == model.end()) {
      ASSERT_FALSE(cells.contains(probe)) << step;
    } else {
      ASSERT_EQ(cells.get(probe), RecordValue(found->second)) << step;
    }
  }
  EXPECT_EQ(cells.size(), model.size());
  auto expect = model.begin();
  for (const auto& [row, value] : cells) {
    ASSERT_NE(expect, model.end());
    EXPECT_EQ(row, expect->first);
    EXPECT_EQ(*value, RecordValue(expect->second));
    ++expect;
  }
  EXPECT_EQ(expect, model.end());
}

// Array cells below and at the size that makes each cell a run of its own:
// puts in and out of row order, cells changed where they lie, copies of the
// column (which keep the cells they saw) and erases, against a map.
TEST(BufferedCells, RandomArrayPutsAndChangesInPlaceMatchAMap) {
  for (const std::uint32_t elems : {512u, 131072u}) {  // 4 KiB and 1 MiB cells
    BufferedCells cells(double_column(true));
    std::map<std::uint64_t, std::vector<double>> model;
    std::mt19937_64 gen(elems);
    std::optional<BufferedCells> copy;
    std::map<std::uint64_t, std::vector<double>> copied;
    const auto cell_of = [&](std::uint64_t row) { return cells.get(row)->as_array()->data; };
    for (int step = 0; step < 400; ++step) {
      const std::uint64_t row = step < 40 ? static_cast<std::uint64_t>(step) : gen() % 48;
      const int action = static_cast<int>(gen() % 10);
      if (action < 5) {
        std::vector<double> cell(elems, static_cast<double>(step));
        cells.put(row, RecordValue(ArrayValue{{elems}, ArrayData(cell)}));
        model[row] = std::move(cell);
      } else if (action < 8) {
        const std::uint64_t at = gen() % elems;
        std::uint8_t* bytes = cells.cell_to_change(row);
        if (!model.contains(row)) {
          ASSERT_EQ(bytes, nullptr) << step;
          continue;
        }
        if (bytes == nullptr) {
          // Only a run a copy shares is refused.
          ASSERT_TRUE(copy.has_value()) << step;
          continue;
        }
        const double value = -static_cast<double>(step);
        std::memcpy(bytes + at * sizeof(double), &value, sizeof(double));
        model[row][at] = value;
      } else if (action < 9) {
        copy.emplace(cells);
        copied = model;
      } else {
        cells.erase(row, row + 2);
        model.erase(row);
        model.erase(row + 1);
      }
      const std::uint64_t probe = gen() % 48;
      ASSERT_EQ(cells.contains(probe), model.contains(probe)) << step;
      if (model.contains(probe)) {
        ASSERT_EQ(cell_of(probe), ArrayData(model[probe])) << step;
      }
    }
    ASSERT_EQ(cells.size(), model.size());
    for (const auto& [row, cell] : model) ASSERT_EQ(cell_of(row), ArrayData(cell)) << row;
    ASSERT_TRUE(copy.has_value());
    ASSERT_EQ(copy->size(), copied.size());
    for (const auto& [row, cell] : copied) ASSERT_EQ(copy->get(row)->as_array()->data, ArrayData(cell)) << row;
  }
}

// What per-cell values hold is counted as they are put, replaced, erased
// and removed: random edits of arrays of changing shape against a model of
// the elements held (each value counted with what it holds beside them).
TEST(BufferedCells, HeldValueBytesFollowRandomEdits) {
  BufferedCells cells(double_column(true));
  std::map<std::uint64_t, std::uint64_t> model;  // row -> elements
  std::mt19937_64 gen(23);
  const auto elements = [&] {
    std::uint64_t n = 0;
    for (const auto& [row, count] : model) n += count;
    return n;
  };
  for (int step = 0; step < 3000; ++step) {
    const std::uint64_t row = gen() % 200;
    const int action = static_cast<int>(gen() % 20);
    if (action < 14) {
      const auto n = static_cast<std::uint32_t>(1 + gen() % 64);
      const std::uint32_t width = step % 2 == 0 ? 1u : 2u;  // shapes differ: the cells are values
      cells.put(row, RecordValue(ArrayValue{{n, width}, ArrayData(std::vector<double>(std::size_t{n} * width, 1.0))}));
      model[row] = std::uint64_t{n} * width;
    } else if (action < 18) {
      const std::uint64_t to = row + gen() % 8;
      cells.erase(row, to);
      model.erase(model.lower_bound(row), model.lower_bound(to));
    } else if (action < 19) {
      const std::vector<std::uint64_t> gone{row, row + 3};
      cells.remove_rows(gone);
      std::map<std::uint64_t, std::uint64_t> moved;
      for (const auto& [r, count] : model) {
        if (r == row || r == row + 3) continue;
        moved[r - static_cast<std::uint64_t>(r > row) - static_cast<std::uint64_t>(r > row + 3)] = count;
      }
      model = std::move(moved);
    } else {
      cells.clear();
      model.clear();
    }
    ASSERT_EQ(cells.size(), model.size()) << step;
    if (cells.columnar()) {
      ASSERT_EQ(cells.held_value_bytes(), 0u);  // cells of one shape so far lie in runs
      continue;
    }
    // Each value's elements and at most a fixed allowance beside them.
    const std::uint64_t held = cells.held_value_bytes();
    ASSERT_GE(held, elements() * 8) << step;
    ASSERT_LE(held, elements() * 8 + model.size() * 256) << step;
  }
}

TEST(BufferedCells, RemovedRowsMoveLaterCellsDown) {
  BufferedCells cells(double_column(false));
  ASSERT_TRUE(cells.put_cells(0, 5, doubles({0, 1, 2, 3, 4}), {}));
  cells.put(8, RecordValue(8.0));
  const std::vector<std::uint64_t> gone{1, 3, 6};
  cells.remove_rows(gone);
  EXPECT_EQ(chunks(cells), (Chunks{{0, 3}, {5, 1}}));
  EXPECT_EQ(cells.get(1), RecordValue(2.0));
  EXPECT_EQ(cells.get(2), RecordValue(4.0));
  EXPECT_EQ(cells.get(5), RecordValue(8.0));
}

TEST(BufferedCells, ArrayCellsOfAnotherShapeFallBackToValues) {
  BufferedCells cells(double_column(true));
  const RecordValue two(ArrayValue{{2}, ArrayData(std::vector<double>{1, 2})});
  const RecordValue three(ArrayValue{{3}, ArrayData(std::vector<double>{3, 4, 5})});
  cells.put(0, two);
  EXPECT_TRUE(cells.columnar());
  EXPECT_FALSE(cells.put_cells(1, 1, doubles({1, 2, 3}), {3}));
  cells.put(1, three);
  EXPECT_FALSE(cells.columnar());
  EXPECT_EQ(cells.get(0), two);
  EXPECT_EQ(cells.get(1), three);
  EXPECT_EQ(cells.size(), 2u);
}

ColumnDesc string_column() {
  ColumnDesc c;
  c.name = "S";
  c.data_type = DataType::String;
  c.kind.tag = ColumnKind::Scalar;
  return c;
}

void expect_same_texts(const BufferedCells& cells, const std::map<std::uint64_t, std::string>& model, int step) {
  ASSERT_EQ(cells.size(), model.size()) << step;
  auto expect = model.begin();
  for (const auto& [row, value] : cells) {
    ASSERT_NE(expect, model.end()) << step;
    ASSERT_EQ(row, expect->first) << step;
    ASSERT_EQ(*value, RecordValue(expect->second)) << step;
    ++expect;
  }
  ASSERT_EQ(expect, model.end()) << step;
}

// Texts put in and out of row order, put again (long ones, so that the
// block of texts is compacted several times), erased and removed, against a
// map; a value that is not a text then turns the column into values.
TEST(BufferedCells, RandomTextPutsErasesAndRemovalsMatchAMap) {
  for (const unsigned seed : {1u, 2u, 3u}) {
    BufferedCells cells(string_column());
    std::map<std::uint64_t, std::string> model;
    std::mt19937_64 gen(seed);
    const auto text_of = [&](int step) {
      const std::size_t n = std::array<std::size_t, 5>{0, 3, 9, 700, 20000}[gen() % 5];
      std::string t(n, static_cast<char>('a' + step % 26));
      if (n > 0) t.back() = static_cast<char>('0' + step % 10);
      return t;
    };
    for (int step = 0; step < 4000; ++step) {
      const std::uint64_t row = gen() % 600;
      const std::uint64_t what = gen() % 100;
      if (what < 70) {
        const std::string t = text_of(step);
        cells.put(row, RecordValue(t));
        model[row] = t;
      } else if (what < 85) {
        // A stretch of consecutive rows, as a putcol gives them.
        for (std::uint64_t k = 0; k < 40; ++k) {
          const std::string t = text_of(step);
          cells.put(row + k, RecordValue(t));
          model[row + k] = t;
        }
      } else if (what < 95) {
        const std::uint64_t to = row + gen() % 50;
        cells.erase(row, to);
        model.erase(model.lower_bound(row), model.lower_bound(to));
      } else {
        std::vector<std::uint64_t> gone{row, row + 1 + gen() % 5, row + 10};
        cells.remove_rows(gone);
        std::map<std::uint64_t, std::string> moved;
        for (auto& [r, t] : model) {
          if (std::binary_search(gone.begin(), gone.end(), r)) continue;
          const auto shift = static_cast<std::uint64_t>(std::lower_bound(gone.begin(), gone.end(), r) - gone.begin());
          moved[r - shift] = std::move(t);
        }
        model = std::move(moved);
      }
      const std::uint64_t probe = gen() % 640;
      const auto found = model.find(probe);
      if (found == model.end()) {
        ASSERT_FALSE(cells.contains(probe)) << seed << " " << step;
        ASSERT_FALSE(cells.get(probe)) << seed << " " << step;
      } else {
        ASSERT_EQ(cells.get(probe), RecordValue(found->second)) << seed << " " << step;
      }
      if (step % 400 == 0) expect_same_texts(cells, model, step);
    }
    expect_same_texts(cells, model, -1);
    EXPECT_FALSE(cells.columnar());
    // Not a text: the column keeps one value per cell from now on.
    cells.put(1000, RecordValue(std::int32_t{5}));
    model.erase(1000);
    EXPECT_EQ(cells.get(1000), RecordValue(std::int32_t{5}));
    EXPECT_EQ(cells.size(), model.size() + 1);
    for (const auto& [row, text] : model) ASSERT_EQ(cells.get(row), RecordValue(text)) << row;
  }
}

}  // namespace
}  // namespace qv
