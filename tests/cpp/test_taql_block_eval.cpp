// The block evaluation of items and conditions against the row evaluation:
// wherever it gives an answer, every cell is the row evaluation's value bit
// for bit (over blocks of several shapes, rows in any order and repeated);
// wherever a row would fail or its value is not one clear number (an index
// outside a cell or NaN, an integer 0 divisor, an overflow, cells of
// differing shapes in one block, an array as a condition), it gives none,
// so that the row evaluation answers or reports.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "table/create.h"
#include "table/table.h"
#include "taql/eval/block_eval.h"
#include "taql/eval/column_rows.h"
#include "taql/eval/eval.h"
#include "taql/parser/statement.h"
#include "table_columns.h"
#include "temp_dir.h"

namespace qv {
namespace {

using testing::TempDir;
using testing_columns::array_column;
using testing_columns::scalar_column;

// Past one block of the column without a fixed shape (4 MiB of 1 KiB cells
// assumed), whose cells hold 3 elements in the first block and 4 after it.
constexpr std::uint64_t kRows = 9000;
constexpr std::uint64_t kShapeChange = 4096;

class BlockEval : public ::testing::Test {
 protected:
  void SetUp() override {
    TableDesc desc;
    desc.name = "t";
    desc.columns.push_back(scalar_column("D", DataType::Double, RecordValue(0.0)));
    desc.columns.push_back(scalar_column("K", DataType::Int, RecordValue(std::int32_t{0})));
    desc.columns.push_back(scalar_column("B", DataType::Bool, RecordValue(false)));
    desc.columns.push_back(scalar_column("L", DataType::Int64, RecordValue(std::int64_t{0})));
    desc.columns.push_back(array_column("A", DataType::Int, std::vector<std::int64_t>{3}));
    desc.columns.push_back(array_column("F", DataType::Float, std::vector<std::int64_t>{2, 2}, 5));
    desc.columns.push_back(array_column("V", DataType::Double, std::nullopt));
    desc.columns.back().ndim = 1;
    desc.columns.push_back(array_column("C", DataType::Complex, std::vector<std::int64_t>{2}));
    desc.columns.push_back(array_column("G", DataType::Bool, std::vector<std::int64_t>{5}));
    std::mt19937_64 rng(62);
    std::normal_distribution<double> normal;
    std::vector<std::vector<RecordValue>> values(desc.columns.size());
    for (std::uint64_t r = 0; r < kRows; ++r) {
      const double d = r % 97 == 3 ? std::nan("") : normal(rng);
      values[0].emplace_back(d);
      values[1].emplace_back(static_cast<std::int32_t>(rng() % 13) - 4);
      values[2].emplace_back(rng() % 2 == 0);
      values[3].emplace_back(static_cast<std::int64_t>(rng() % 1000) * 1000000007LL);
      std::vector<std::int32_t> a(3);
      for (std::int32_t& x : a) x = static_cast<std::int32_t>(rng() % 11) - 5;
      values[4].emplace_back(ArrayValue{{3}, ArrayData(a)});
      std::vector<float> f(4);
      for (float& x : f) x = static_cast<float>(normal(rng));
      if (r % 101 == 7) f[2] = -0.0F;
      values[5].emplace_back(ArrayValue{{2, 2}, ArrayData(f)});
      std::vector<double> v(r < kShapeChange ? 3 : 4);
      for (double& x : v) x = normal(rng);
      if (r % 89 == 1) v[0] = std::nan("");
      values[6].emplace_back(ArrayValue{{static_cast<std::uint32_t>(v.size())}, ArrayData(v)});
      std::vector<std::complex<float>> c{{static_cast<float>(normal(rng)), static_cast<float>(normal(rng))},
                                         {static_cast<float>(normal(rng)), 1.0F}};
      values[7].emplace_back(ArrayValue{{2}, ArrayData(c)});
      std::vector<BoolElem> g(5);
      for (BoolElem& x : g) x = rng() % 3 == 0;
      values[8].emplace_back(ArrayValue{{5}, ArrayData(g)});
    }
    auto made = table::create_table(dir_.path(), desc, values);
    ASSERT_TRUE(made) << made.error().message();
    auto opened = table::Table::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    table_.emplace(std::move(*opened));
  }

  // The first result item of "SELECT <text> FROM t".
  static taql::Select parsed(const std::string& text) {
    auto p = taql::parse_statement("SELECT " + text + " FROM t");
    EXPECT_TRUE(p) << text;
    return std::move(*p->select);
  }

  std::vector<std::uint64_t> every_row() const {
    std::vector<std::uint64_t> rows(kRows);
    for (std::uint64_t r = 0; r < kRows; ++r) rows[r] = r;
    return rows;
  }

  // Rows in random order, some repeated, all of the first block's shapes.
  static std::vector<std::uint64_t> shuffled_rows(std::uint64_t count, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::vector<std::uint64_t> rows(count);
    for (std::uint64_t& r : rows) r = rng() % kShapeChange;
    return rows;
  }

  TempDir dir_;
  std::optional<table::Table> table_;
};

// The same value, NaNs and zeros by their bits.
bool same_cell(const RecordValue& a, const RecordValue& b) {
  if (const double* x = a.get_if<double>()) {
    const double* y = b.get_if<double>();
    return y != nullptr && std::bit_cast<std::uint64_t>(*x) == std::bit_cast<std::uint64_t>(*y);
  }
  if (const ArrayValue* x = a.as_array()) {
    const ArrayValue* y = b.as_array();
    const auto* xs = x->data.get_if<double>();
    const auto* ys = y == nullptr ? nullptr : y->data.get_if<double>();
    if (xs == nullptr || ys == nullptr || x->shape != y->shape || xs->size() != ys->size()) return a == b;
    return std::memcmp(xs->data(), ys->data(), xs->size() * sizeof(double)) == 0;
  }
  return a == b;
}

// Items the block evaluation answers, each checked cell by cell against
// the row evaluation.
const char* const kItems[] = {
    "A[0]", "A[-1]", "A[K % 3 + 2 - 2]", "A[K * 0 + 1.9]", "F[3]", "F[-4] * 2", "V[2]", "V[-1] + D",
    "G[4]", "NOT G[1]", "C[1]", "C[0][1]", "C[-1][-2]", "real(C[0])", "imag(C[1])", "ampl(C[0])", "arg(C[1])",
    "sqrt(A[0]*A[0] + A[1]*A[1])", "sum(A)", "sum(F)", "sum(V)", "sumsqr(A)", "product(A)", "product(F)",
    "min(V)", "max(F)", "mean(F)", "avg(A)", "variance(V)", "samplevariance(F)", "stddev(A)",
    "samplestddev(V)", "avdev(F)", "rms(V)", "median(F)", "median(A)", "any(G)", "all(G)", "ntrue(G)",
    "nfalse(G)", "ntrue(F)", "any(A)", "sum(G)", "max(G)", "mean(G)", "sum(A) + mean(F) * 2", "K / 2",
    "K % 3", "-K", "-D", "K * L", "L + 1", "B + B", "D / 0", "D % 0.5", "A[0] / 2", "A[1] == K",
    "F[0] < D", "D >= K", "K != D", "D == D", "B AND K", "D OR B", "NOT D", "rowid()", "rowid * 2",
    "abs(K)", "abs(D)", "sqr(F[1])", "sqr(B)", "cube(K)", "floor(D)", "ceil(F[0])", "round(V[0])",
    "exp(F[2])", "log(A[0])", "sin(D)", "atan(K)", "pow(D, 2)", "atan2(K, D)", "fmod(D, K)", "1 + 2",
    "3.5", "K > 2 AND mean(F) < 0 OR NOT any(G)", "any(C)", "ntrue(C)", "nelements(V)", "count(A)",
    "nelements(C)", "sum(ntrue(G))", "mean(max(F))", "nfalse(K)", "V[0] + sum(V)",
};

TEST_F(BlockEval, ItemsAreTheRowEvaluationsValues) {
  const table::Table& t = *table_;
  const std::vector<std::vector<std::uint64_t>> row_lists = {every_row(), shuffled_rows(5000, 1),
                                                             shuffled_rows(17, 2)};
  for (const char* text : kItems) {
    const taql::Select select = parsed(text);
    const taql::Expr& expr = *(*select.columns)[0].expr;
    for (const std::vector<std::uint64_t>& rows : row_lists) {
      taql::EvalCtx ctx(t, {});
      const std::optional<taql::TypedCells> cells = taql::item_cells(ctx, expr, rows);
      ASSERT_TRUE(cells) << text << " over " << rows.size() << " rows";
      ASSERT_EQ(cells->count, rows.size()) << text;
      const std::vector<RecordValue> got = taql::boxed_cells(*cells);
      taql::EvalCtx row_ctx(t, {});
      for (std::size_t k = 0; k < rows.size(); ++k) {
        auto value = row_ctx.eval_row(expr, rows[k]);
        ASSERT_TRUE(value) << text << " at row " << rows[k];
        auto want = value->to_record();
        ASSERT_TRUE(want);
        ASSERT_TRUE(same_cell(got[k], *want)) << text << " at row " << rows[k];
      }
    }
  }
}

TEST_F(BlockEval, ConditionsAreTheRowEvaluationsTruth) {
  const table::Table& t = *table_;
  const char* const conditions[] = {"A[0] > 0", "mean(F) < D", "any(G) AND NOT all(G)", "D", "K", "B",
                                    "V[-1] >= 0.5 OR K == 3", "ntrue(G) == K", "C[0][0] > C[1][0]"};
  for (const char* text : conditions) {
    const taql::Select select = parsed(text);
    const taql::Expr& expr = *(*select.columns)[0].expr;
    taql::EvalCtx ctx(t, {});
    // Appended after what the list held.
    std::vector<std::uint64_t> rows = {7};
    ASSERT_TRUE(taql::condition_rows(ctx, expr, rows)) << text;
    std::vector<std::uint64_t> want = {7};
    taql::EvalCtx row_ctx(t, {});
    for (std::uint64_t row = 0; row < kRows; ++row) {
      auto value = row_ctx.eval_row(expr, row);
      ASSERT_TRUE(value) << text;
      if (value->truthy()) want.push_back(row);
    }
    ASSERT_EQ(rows, want) << text;
  }
}

// (expression, rows): the block evaluation gives no answer, and the row
// evaluation decides.
struct Deferred {
  const char* text;
  std::vector<std::uint64_t> rows;
};

TEST_F(BlockEval, WhatARowWouldFailOnIsLeftToTheRowEvaluation) {
  const table::Table& t = *table_;
  const std::vector<std::uint64_t> all = every_row();
  const Deferred cases[] = {
      {"A[3]", all},                          // past the cell
      {"A[-4]", all},                         // before its start
      {"A[K]", all},                          // some rows past the cell
      {"A[D]", all},                          // a NaN index in some rows
      {"A[B]", all},                          // a Bool is no index
      {"V[3]", all},                          // past the cells of 3 elements only
      {"V[3]", {kShapeChange + 1, 0}},        // past the first shape's cells only
      {"K / (K - K)", all},                   // an integer 0 divisor
      {"K % 0", all},
      {"L * L * L", all},                     // past 64 bits
      {"-(L - L - 9223372036854775807 - 1)", all},
      {"sumsqr(A) * 9223372036854775807", all},
      {"A", all},                             // an array is no cell of a scalar column
      {"A + 1", all},
      {"A < 1", all},
      {"C[0] + 1", all},                      // a complex element is no number
      {"sum(C)", all},
      {"-B", all},
      {"abs(B)", all},
      {"'a' + 1", all},
      {"K IN [1, 2]", all},
      {"sum(A, F)", all},
      {"fractile(F, 0.5)", all},
      {"sums(A)", all},
      {"iif(B, 1, 2)", all},
      {"nosuch + 1", all},
      {"A[0] + F", all},
  };
  for (const Deferred& c : cases) {
    const taql::Select select = parsed(c.text);
    taql::EvalCtx ctx(t, {});
    const std::optional<taql::TypedCells> cells = taql::item_cells(ctx, *(*select.columns)[0].expr, c.rows);
    EXPECT_FALSE(cells) << c.text;
  }
  const char* const conditions[] = {"A", "G", "C[0]", "A[5] > 0", "V[3] > 0", "K / 0 > 1", "F == F"};
  for (const char* text : conditions) {
    const taql::Select select = parsed(text);
    taql::EvalCtx ctx(t, {});
    std::vector<std::uint64_t> rows = {3, 1};
    EXPECT_FALSE(taql::condition_rows(ctx, *(*select.columns)[0].expr, rows)) << text;
    EXPECT_EQ(rows, (std::vector<std::uint64_t>{3, 1})) << text;  // left as it was
  }
}

// What a statement evaluated row by row keeps of an array column: every
// cell as getcell reads it, cells of two shapes (the column without a fixed
// shape) and of one alike.
TEST_F(BlockEval, PackedCellsAreTheStoredCells) {
  const table::Table& t = *table_;
  // A, F, V, C and G, by their places in the description.
  for (const std::uint64_t col : {4U, 5U, 6U, 7U, 8U}) {
    const std::string& name = t.desc().columns[col].name;
    const std::optional<taql::PackedCells> packed = taql::PackedCells::read(t, col);
    ASSERT_TRUE(packed) << name;
    ASSERT_EQ(packed->size(), kRows);
    for (std::uint64_t row = 0; row < kRows; row += 7) {
      auto want = t.getcell(col, row);
      ASSERT_TRUE(want);
      ASSERT_TRUE(same_cell(packed->record(row), *want)) << name << " row " << row;
    }
  }
  EXPECT_FALSE(taql::PackedCells::read(t, 0));  // D, a scalar column
}

}  // namespace
}  // namespace qv
