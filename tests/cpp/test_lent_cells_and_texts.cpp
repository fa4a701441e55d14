// Cells lent to a BufferedCells are held where they lie until something
// changes them, and then copied first, never written through; a result's
// texts held in blocks read back as they were appended, across blocks and
// for a text larger than a block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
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
  const auto add = [&](std::string text) {
    texts.append(text);
    model.push_back(std::move(text));
  };
  // Texts that end a 64 KiB block exactly, or one byte short of it, then
  // empty texts: a text that ends at the block's size is its last.
  for (const std::size_t fill : {std::size_t{65535}, std::size_t{65536}, std::size_t{65534}}) {
    add(std::string(fill, 'f'));
    add("");
    add("");
    add("x");
  }
  for (int i = 0; i < 60000; ++i) {
    // Mostly short texts, some empty (many in a row, more than a block's
    // lookup stretch), a few of a block's size or past it.
    const std::uint64_t pick = rng() % 1000;
    const std::size_t length = pick < 3    ? (std::size_t{1} << 16) - 1 + rng() % 3
                               : pick < 6  ? (std::size_t{100} << 10) + rng() % 100
                               : pick < 50 ? 0
                                           : rng() % 300;
    std::string text(length, static_cast<char>('a' + rng() % 26));
    if (!text.empty()) text[rng() % text.size()] = static_cast<char>('A' + i % 26);
    add(std::move(text));
    if (i == 30000) {
      for (int e = 0; e < 5000; ++e) add("");
    }
  }
  texts.shrink_to_fit();
  ASSERT_EQ(texts.size(), model.size());
  for (std::size_t k = 0; k < model.size(); ++k) ASSERT_EQ(texts.at(k), model[k]) << "seed " << seed << " cell " << k;
  // Shown in another order, then a selection of that order with repeats.
  std::vector<std::uint32_t> order(model.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = static_cast<std::uint32_t>(k);
  std::shuffle(order.begin(), order.end(), rng);
  texts.select(order);
  for (std::size_t k = 0; k < order.size(); ++k) ASSERT_EQ(texts.at(k), model[order[k]]) << "shown cell " << k;
  std::vector<std::uint32_t> pick(1000);
  for (std::uint32_t& k : pick) k = static_cast<std::uint32_t>(rng() % order.size());
  texts.select(pick);
  ASSERT_EQ(texts.size(), pick.size());
  for (std::size_t k = 0; k < pick.size(); ++k) ASSERT_EQ(texts.at(k), model[order[pick[k]]]) << "picked cell " << k;
  // A copy holds the texts of its own, shown in the same order, and
  // outlives the original.
  std::optional<taql::TextBlocks> original(std::move(texts));
  const taql::TextBlocks copy = *original;
  original.reset();
  ASSERT_EQ(copy.size(), pick.size());
  for (std::size_t k = 0; k < pick.size(); ++k) ASSERT_EQ(copy.at(k), model[order[pick[k]]]) << "copied cell " << k;
}

}  // namespace
}  // namespace qv
