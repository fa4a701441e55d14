// The grouping of one numeric key column by ranges of keys, against a model
// of the groups in the order of their first rows: keys of many groups
// (more than the key index takes), spread, skewed (one value on many rows,
// a cluster of few values on many rows), wide (Int64, Double) and Float
// keys with NaNs of several bit patterns and both zeros, over every row and
// over a row list, with ranges small enough that every kind of range is
// taken (many ranges, a count split again, a range of one key value past
// the bound) and with the default bound (one range).  The aggregates must
// add each group's values in row order: a mean of reals is compared bit
// for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "table/create.h"
#include "table/table.h"
#include "taql/eval/eval.h"
#include "taql/eval/key_groups.h"
#include "table_columns.h"
#include "temp_dir.h"

namespace qv {
namespace {

using testing::TempDir;
using testing_columns::scalar_column;

// More distinct keys than the key index takes (65,536 groups).
constexpr std::uint64_t kRows = 200000;

// The key identity of the grouping: an integer's value, a real's bits with
// every NaN one.
std::uint64_t identity(const RecordValue& v) {
  if (const auto* i = v.get_if<std::int32_t>()) return static_cast<std::uint64_t>(static_cast<std::int64_t>(*i));
  if (const auto* l = v.get_if<std::int64_t>()) return static_cast<std::uint64_t>(*l);
  if (const auto* f = v.get_if<float>()) {
    return std::bit_cast<std::uint32_t>(std::isnan(*f) ? std::numeric_limits<float>::quiet_NaN() : *f);
  }
  const double d = *v.get_if<double>();
  return std::bit_cast<std::uint64_t>(std::isnan(d) ? std::numeric_limits<double>::quiet_NaN() : d);
}

struct ModelGroup {
  std::uint64_t first = 0;
  std::uint64_t size = 0;
  std::int64_t sum_x = 0;
  std::int64_t min_x = std::numeric_limits<std::int64_t>::max();
  double max_y = -std::numeric_limits<double>::infinity();
  double sum_y = -0.0;
};

class KeyGroupsByRanges : public ::testing::Test {
 protected:
  void SetUp() override {
    TableDesc desc;
    desc.name = "t";
    desc.columns.push_back(scalar_column("SPREAD", DataType::Int, RecordValue(std::int32_t{0})));
    desc.columns.push_back(scalar_column("SKEWED", DataType::Int, RecordValue(std::int32_t{0})));
    desc.columns.push_back(scalar_column("WIDE", DataType::Int64, RecordValue(std::int64_t{0})));
    desc.columns.push_back(scalar_column("F", DataType::Float, RecordValue(0.0F)));
    desc.columns.push_back(scalar_column("D", DataType::Double, RecordValue(0.0)));
    desc.columns.push_back(scalar_column("X", DataType::Int, RecordValue(std::int32_t{0})));
    desc.columns.push_back(scalar_column("Y", DataType::Double, RecordValue(0.0)));
    std::mt19937_64 rng(89);
    std::normal_distribution<double> normal;
    const float nans[] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::quiet_NaN(),
                          std::bit_cast<float>(0x7fc00123U), std::bit_cast<float>(0xffbfffffU)};
    values_.assign(desc.columns.size(), {});
    for (std::uint64_t r = 0; r < kRows; ++r) {
      const std::uint64_t pick = rng() % 20;
      values_[0].emplace_back(static_cast<std::int32_t>(rng()));
      // 30 % one value, 10 % a hundred values, the rest spread.
      const std::int32_t skewed = pick < 6    ? -7
                                  : pick < 8 ? static_cast<std::int32_t>(1000 + rng() % 100)
                                              : static_cast<std::int32_t>(rng());
      values_[1].emplace_back(skewed);
      values_[2].emplace_back(pick < 3 ? std::numeric_limits<std::int64_t>::min() + static_cast<std::int64_t>(pick)
                                       : static_cast<std::int64_t>(rng()));
      float f = static_cast<float>(normal(rng) * std::pow(10.0, static_cast<double>(rng() % 20) - 10.0));
      if (pick == 0) f = nans[rng() % 4];
      if (pick == 1) f = rng() % 2 == 0 ? 0.0F : -0.0F;
      values_[3].emplace_back(f);
      double d = normal(rng) * std::pow(10.0, static_cast<double>(rng() % 200) - 100.0);
      if (pick == 0) d = rng() % 2 == 0 ? std::nan("") : -std::nan("7");
      if (pick == 1) d = rng() % 2 == 0 ? 0.0 : -0.0;
      values_[4].emplace_back(d);
      values_[5].emplace_back(static_cast<std::int32_t>(rng() % 2001) - 1000);
      values_[6].emplace_back(normal(rng));
    }
    auto made = table::create_table(dir_.path(), desc, values_);
    ASSERT_TRUE(made) << made.error().message();
    auto opened = table::Table::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    table_.emplace(std::move(*opened));
  }

  // The groups of column `key` over `rows`, in the order of their first rows.
  std::vector<ModelGroup> model(std::uint64_t key, const std::vector<std::uint64_t>& rows) const {
    std::vector<ModelGroup> groups;
    std::unordered_map<std::uint64_t, std::size_t> index;
    for (const std::uint64_t r : rows) {
      const auto [at, fresh] = index.try_emplace(identity(values_[key][r]), groups.size());
      if (fresh) groups.push_back(ModelGroup{r});
      ModelGroup& g = groups[at->second];
      const std::int64_t x = *values_[5][r].get_if<std::int32_t>();
      const double y = *values_[6][r].get_if<double>();
      ++g.size;
      g.sum_x += x;
      g.min_x = std::min(g.min_x, x);
      g.max_y = std::max(g.max_y, y);
      g.sum_y += y;
    }
    return groups;
  }

  TempDir dir_;
  std::vector<std::vector<RecordValue>> values_;
  std::optional<table::Table> table_;
};

TEST_F(KeyGroupsByRanges, GroupsAndAggregatesMatchTheModelWhateverTheRanges) {
  const std::vector<taql::OnePassCall> calls = {{"SUM", 5}, {"MIN", 5}, {"MAX", 6}, {"MEAN", 6}};
  std::vector<std::uint64_t> every(kRows);
  std::vector<std::uint64_t> listed;
  for (std::uint64_t r = 0; r < kRows; ++r) {
    every[r] = r;
    if (r % 3 != 1) listed.push_back(r);
  }
  for (const std::uint64_t key : {0U, 1U, 2U, 3U, 4U}) {
    for (const bool list : {false, true}) {
      const std::vector<std::uint64_t>& rows = list ? listed : every;
      const std::vector<ModelGroup> want = model(key, rows);
      ASSERT_GT(want.size(), 65536U) << key;
      for (const std::uint64_t part : {std::uint64_t{1} << 16, std::uint64_t{1} << 19, taql::kKeyRangeBytes}) {
        SCOPED_TRACE("key column " + std::to_string(key) + (list ? ", listed rows" : ", every row") +
                     ", ranges of " + std::to_string(part) + " bytes");
        taql::EvalCtx ctx(*table_, {});
        taql::GroupRows taken;
        if (list) taken.list = std::span<const std::uint64_t>(listed);
        std::optional<taql::KeyGroups> got = taql::group_by_key_column(ctx, key, calls, taken, part);
        ASSERT_TRUE(got);
        ASSERT_EQ(got->first_rows.size(), want.size());
        ASSERT_EQ(got->sizes.size(), want.size());
        ASSERT_EQ(got->aggregates.size(), calls.size());
        for (std::size_t g = 0; g < want.size(); ++g) {
          ASSERT_EQ(got->first_rows[g], want[g].first) << g;
          ASSERT_EQ(got->sizes[g], want[g].size) << g;
          ASSERT_EQ(got->aggregates[0].at(g), taql::TqValue(want[g].sum_x)) << g;
          ASSERT_EQ(got->aggregates[1].at(g), taql::TqValue(want[g].min_x)) << g;
          const taql::TqValue max_value = got->aggregates[2].at(g);
          const taql::TqValue mean_value = got->aggregates[3].at(g);
          const double* max_y = max_value.get_if<double>();
          const double* mean_y = mean_value.get_if<double>();
          ASSERT_TRUE(max_y != nullptr && mean_y != nullptr);
          ASSERT_EQ(*max_y, want[g].max_y) << g;
          const double mean = want[g].sum_y / static_cast<double>(want[g].size);
          ASSERT_EQ(std::bit_cast<std::uint64_t>(*mean_y), std::bit_cast<std::uint64_t>(mean)) << g;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qv
