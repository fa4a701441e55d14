// Buffered cells that a read holds while a writer goes on: a copy of a
// column (what a read keeps) never changes, the writer's changes go to its
// own copy, and no byte of a run is copied for them.  Against a plain model
// of every copy's cells, over random sequences of puts, range puts, erases,
// row removals, copies taken and copies dropped.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include "lockfile/lock_mode.h"
#include "table/merged_view.h"
#include "table/store.h"
#include "table_columns.h"
#include "tabledesc/cell_edits.h"
#include "temp_dir.h"

namespace qv {
namespace {

using testing_columns::scalar_column;
using Model = std::map<std::uint64_t, std::int32_t>;

std::vector<std::uint8_t> ints(const std::vector<std::int32_t>& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(std::int32_t));
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// Every cell of `cells` as the model has it, through the chunks, the
// lookups and the iterator alike.
void expect_cells(const BufferedCells& cells, const Model& model) {
  ASSERT_EQ(cells.size(), model.size());
  Model chunks;
  cells.for_each_chunk(0, UINT64_MAX, [&](const CellChunk& chunk) {
    for (std::uint64_t k = 0; k < chunk.count; ++k) {
      std::int32_t v = 0;
      std::memcpy(&v, chunk.bytes + k * sizeof v, sizeof v);
      EXPECT_TRUE(chunks.emplace(chunk.row + k, v).second) << "row twice: " << chunk.row + k;
    }
  });
  EXPECT_EQ(chunks, model);
  Model iterated;
  for (const auto& [row, value] : cells) iterated.emplace(row, *value->get_if<std::int32_t>());
  EXPECT_EQ(iterated, model);
  for (const auto& [row, value] : model) EXPECT_EQ(cells.get(row), RecordValue(value)) << row;
}

// Where row `row`'s bytes lie.
const std::uint8_t* cell_address(const BufferedCells& cells, std::uint64_t row) {
  const std::uint8_t* at = nullptr;
  cells.for_each_chunk(row, row + 1, [&](const CellChunk& chunk) { at = chunk.bytes; });
  return at;
}

TEST(SharedReads, ACellPutBesideAReadSplitsTheRunInsteadOfCopyingIt) {
  const ColumnDesc column = scalar_column("A", DataType::Int, RecordValue(std::int32_t{0}));
  BufferedCells writer(column);
  std::vector<std::int32_t> values(100000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::int32_t>(i);
  ASSERT_TRUE(writer.put_cells(0, values.size(), ints(values), {}));
  writer.settle();
  const BufferedCells read = writer;  // what a read keeps
  const std::uint8_t* before = cell_address(read, 70000);
  ASSERT_EQ(cell_address(writer, 70000), before);  // the copy shares the bytes

  writer.put(500, RecordValue(std::int32_t{-1}));
  writer.put(501, RecordValue(std::int32_t{-2}));  // in row order: joins the cell before it
  writer.erase(90000, 90010);
  ASSERT_TRUE(writer.put_cells(60000, 2, ints({-3, -4}), {}));

  EXPECT_EQ(read.get(500), RecordValue(std::int32_t{500}));
  EXPECT_EQ(read.get(90005), RecordValue(std::int32_t{90005}));
  EXPECT_EQ(read.get(60001), RecordValue(std::int32_t{60001}));
  EXPECT_EQ(read.size(), values.size());
  EXPECT_EQ(writer.get(500), RecordValue(std::int32_t{-1}));
  EXPECT_EQ(writer.get(501), RecordValue(std::int32_t{-2}));
  EXPECT_FALSE(writer.contains(90005));
  EXPECT_EQ(writer.get(60001), RecordValue(std::int32_t{-4}));
  // The cells the writer did not change are still the read's bytes.
  EXPECT_EQ(cell_address(writer, 70000), before);
  EXPECT_EQ(cell_address(writer, 499), cell_address(read, 499));
}

// Cells kept one value each (arrays of differing shapes) are shared by a
// copy as well: the read keeps the values, the writer replaces its own.
TEST(SharedReads, ACopyOfPerCellValuesSharesThem) {
  const ColumnDesc column = testing_columns::array_column("V", DataType::Double, std::nullopt);
  BufferedCells writer(column);
  writer.put(0, RecordValue(ArrayValue{{3}, ArrayData(std::vector<double>{1, 2, 3})}));
  writer.put(1, RecordValue(ArrayValue{{2}, ArrayData(std::vector<double>{4, 5})}));
  ASSERT_FALSE(writer.columnar());
  writer.settle();
  const BufferedCells read = writer;
  EXPECT_EQ((*read.begin()).second, (*writer.begin()).second);  // one value, not a copy
  writer.put(0, RecordValue(ArrayValue{{1}, ArrayData(std::vector<double>{9})}));
  EXPECT_EQ(read.get(0), RecordValue(ArrayValue{{3}, ArrayData(std::vector<double>{1, 2, 3})}));
  EXPECT_EQ(writer.get(0), RecordValue(ArrayValue{{1}, ArrayData(std::vector<double>{9})}));
  EXPECT_EQ(read.get(1), writer.get(1));
}

TEST(SharedReads, CopiesOfAColumnKeepTheirCellsThroughRandomChanges) {
  const ColumnDesc column = scalar_column("A", DataType::Int, RecordValue(std::int32_t{0}));
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  auto pick = [&](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  constexpr std::uint64_t kRows = 400;

  BufferedCells writer(column);
  Model model;
  struct Held {
    BufferedCells cells;
    Model model;
  };
  std::vector<std::unique_ptr<Held>> reads;
  std::int32_t next = 1;
  for (int step = 0; step < 4000; ++step) {
    switch (pick(8)) {
      case 0:
      case 1: {  // one cell
        const std::uint64_t row = pick(kRows);
        writer.put(row, RecordValue(next));
        model[row] = next++;
        break;
      }
      case 2: {  // a run of cells
        const std::uint64_t row = pick(kRows);
        const std::uint64_t count = 1 + pick(60);
        std::vector<std::int32_t> run;
        for (std::uint64_t k = 0; k < count; ++k) {
          run.push_back(next);
          model[row + k] = next++;
        }
        ASSERT_TRUE(writer.put_cells(row, count, ints(run), {}));
        break;
      }
      case 3: {  // rows in order, as a putcell loop puts them
        const std::uint64_t row = pick(kRows);
        for (std::uint64_t k = 0; k < 40; ++k) {
          writer.put(row + k, RecordValue(next));
          model[row + k] = next++;
        }
        break;
      }
      case 4: {  // an erased range
        const std::uint64_t from = pick(kRows);
        const std::uint64_t to = from + pick(80);
        writer.erase(from, to);
        model.erase(model.lower_bound(from), model.lower_bound(to));
        break;
      }
      case 5: {  // rows removed
        std::vector<std::uint64_t> gone = {pick(kRows), pick(kRows)};
        std::sort(gone.begin(), gone.end());
        gone.erase(std::unique(gone.begin(), gone.end()), gone.end());
        writer.remove_rows(gone);
        Model moved;
        for (const auto& [row, value] : model) {
          if (std::binary_search(gone.begin(), gone.end(), row)) continue;
          const auto below = static_cast<std::uint64_t>(std::lower_bound(gone.begin(), gone.end(), row) - gone.begin());
          moved[row - below] = value;
        }
        model = std::move(moved);
        break;
      }
      case 6: {  // a read takes the column as it is now
        writer.settle();
        reads.push_back(std::make_unique<Held>(Held{writer, model}));
        break;
      }
      case 7:  // a read ends
        if (!reads.empty()) reads.erase(reads.begin() + static_cast<std::ptrdiff_t>(pick(reads.size())));
        break;
    }
    if (step % 50 == 0) {
      for (const auto& held : reads) ASSERT_NO_FATAL_FAILURE(expect_cells(held->cells, held->model));
    }
  }
  ASSERT_NO_FATAL_FAILURE(expect_cells(writer, model));
  for (const auto& held : reads) ASSERT_NO_FATAL_FAILURE(expect_cells(held->cells, held->model));
}

// A view of a store taken for a read reads the store as it was when taken,
// whatever the writer puts, cuts or flushes afterwards; a view taken after
// reads the changes.
TEST(SharedReads, AStoreViewReadsTheStateItWasTakenIn) {
  testing::TempDir dir;
  TableDesc desc;
  desc.columns.push_back(scalar_column("A", DataType::Int, RecordValue(std::int32_t{0})));
  auto made = table::create_writable(dir.path() / "t", desc, 8, LockOptions::no_lock());
  ASSERT_TRUE(made.has_value()) << made.error().message();
  table::WriteData& data = (*made)->data;
  for (std::uint64_t row = 0; row < 8; ++row) {
    ASSERT_TRUE(data.writable.putcell(0, row, RecordValue(static_cast<std::int32_t>(row))).has_value());
  }
  ASSERT_TRUE(table::flush_store_locked(data).has_value());
  ASSERT_TRUE(data.writable.putcell(0, 2, RecordValue(std::int32_t{20})).has_value());

  const std::uint64_t cols[] = {0};
  const table::StoreView before = table::take_view(data, cols);
  ASSERT_TRUE(before.detached());
  const auto read = [](const table::StoreView& view) {
    auto cells = table::merged_col(view, table::merged_range(view, 0, 0, view.nrow));
    EXPECT_TRUE(cells.has_value());
    std::vector<std::int32_t> out;
    for (const RecordValue& cell : *cells) out.push_back(*cell.get_if<std::int32_t>());
    return out;
  };
  const std::vector<std::int32_t> was = {0, 1, 20, 3, 4, 5, 6, 7};
  ASSERT_EQ(read(before), was);

  // (A flush waits for the reads under way, which hold the directory's
  // gate: it never patches the files under a view.)
  ASSERT_TRUE(data.writable.putcell(0, 2, RecordValue(std::int32_t{-2})).has_value());
  ASSERT_TRUE(data.writable.putcol_cells(0, 4, 2, ints({-4, -5}), {}).value());
  data.writable.set_nrow(6);
  data.writable.drop_rows({0}, data.snapshot->nrow());
  EXPECT_EQ(read(before), was);
  EXPECT_EQ(table::merged_cell(before, 0, 7).value(), RecordValue(std::int32_t{7}));

  ASSERT_TRUE(table::flush_store_locked(data).has_value());
  const std::vector<std::int32_t> now = {1, -2, 3, -4, -5};
  const table::StoreView after = table::take_view(data, cols);
  ASSERT_TRUE(after.detached());
  EXPECT_EQ(read(after), now);
}

}  // namespace
}  // namespace qv
