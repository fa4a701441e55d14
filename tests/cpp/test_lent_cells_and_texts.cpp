// Cells lent to a BufferedCells are held where they lie until something
// changes them, and then copied first, never written through; a result's
// texts held in blocks read back as they were appended, across blocks and
// for a text larger than a block.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tabledesc/cell_edits.h"
#include "taql/result.h"

namespace qv {
namespace {

ColumnDesc double_column() {
  ColumnDesc c;
  c.name = "D";
  c.data_type = DataType::Double;
  c.kind.tag = ColumnKind::Scalar;
  return c;
}

std::vector<std::uint8_t> doubles(std::initializer_list<double> values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(double));
  std::size_t at = 0;
  for (double v : values) {
    std::memcpy(out.data() + at, &v, sizeof v);
    at += sizeof v;
  }
  return out;
}

double cell_at(const BufferedCells& cells, std::uint64_t row) {
  std::optional<RecordValue> v = cells.get(row);
  EXPECT_TRUE(v.has_value());
  return v ? *v->get_if<double>() : -1.0;
}

TEST(LentCells, AreHeldWhereTheyLie) {
  const std::vector<std::uint8_t> caller = doubles({1.0, 2.0, 3.0, 4.0});
  BufferedCells cells(double_column());
  ASSERT_TRUE(cells.put_cells(10, 4, RunBytes::lent(caller), {}));
  int chunks = 0;
  cells.for_each_chunk(0, 100, [&](const CellChunk& c) {
    ++chunks;
    EXPECT_EQ(c.row, 10u);
    EXPECT_EQ(c.count, 4u);
    EXPECT_EQ(c.bytes, caller.data());  // no copy
  });
  EXPECT_EQ(chunks, 1);
  EXPECT_EQ(cell_at(cells, 12), 3.0);
}

// (what changes the lent run, the cells expected after it)
struct Change {
  const char* name;
  void (*apply)(BufferedCells&);
  std::vector<std::pair<std::uint64_t, double>> after;
};

TEST(LentCells, AChangeCopiesThemAndLeavesTheCallersBytesAlone) {
  const std::vector<Change> changes = {
      {"put inside", [](BufferedCells& c) { c.put(11, RecordValue(9.0)); }, {{10, 1}, {11, 9}, {12, 3}, {13, 4}}},
      {"put after", [](BufferedCells& c) { c.put(14, RecordValue(5.0)); }, {{10, 1}, {11, 2}, {12, 3}, {13, 4}, {14, 5}}},
      {"erase the tail", [](BufferedCells& c) { c.erase(12, 20); }, {{10, 1}, {11, 2}}},
      {"erase the head", [](BufferedCells& c) { c.erase(0, 11); }, {{11, 2}, {12, 3}, {13, 4}}},
      {"remove a row", [](BufferedCells& c) { c.remove_rows(std::vector<std::uint64_t>{11}); }, {{10, 1}, {11, 3}, {12, 4}}},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    const std::vector<std::uint8_t> caller = doubles({1.0, 2.0, 3.0, 4.0});
    const std::vector<std::uint8_t> kept = caller;
    BufferedCells cells(double_column());
    ASSERT_TRUE(cells.put_cells(10, 4, RunBytes::lent(caller), {}));
    change.apply(cells);
    EXPECT_EQ(caller, kept);
    EXPECT_EQ(cells.size(), change.after.size());
    for (const auto& [row, value] : change.after) EXPECT_EQ(cell_at(cells, row), value) << row;
  }
}

TEST(TextBlocks, RandomTextsReadBackAcrossBlocks) {
  const unsigned seed = 7201;
  std::mt19937_64 rng(seed);
  std::vector<std::string> model;
  taql::TextBlocks texts;
  for (int i = 0; i < 60000; ++i) {
    // Mostly short texts, some empty, a few past a block's 4 MiB.
    const std::uint64_t pick = rng() % 1000;
    const std::size_t length = pick == 0 ? (std::size_t{5} << 20) + rng() % 100 : pick < 50 ? 0 : rng() % 300;
    std::string text(length, static_cast<char>('a' + rng() % 26));
    if (!text.empty()) text[rng() % text.size()] = static_cast<char>('A' + i % 26);
    texts.append(text);
    model.push_back(std::move(text));
  }
  texts.shrink_to_fit();
  ASSERT_EQ(texts.size(), model.size());
  for (std::size_t k = 0; k < model.size(); ++k) ASSERT_EQ(texts.at(k), model[k]) << "seed " << seed << " cell " << k;
}

}  // namespace
}  // namespace qv
