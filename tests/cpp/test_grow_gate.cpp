// Every grower waits for the directory's flush gate before it switches a
// manager's files over, so a reader of this process that holds the gate
// shared never sees the files change under it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "datafile/datafile.h"
#include "flushgate/flushgate.h"
#include "ism/update.h"
#include "ssm/grow.h"
#include "tsm/grow.h"
#include "table/create.h"
#include "table/table_dat.h"
#include "table_columns.h"
#include "temp_dir.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Grower = std::function<Result<bool, std::string>(const fs::path&)>;

// A table of one column in manager `dm` and 10 rows, and the call that grows
// it to 2000 rows.
// The growers' own error types, reduced to their texts.
template <class E>
Result<bool, std::string> as_text(Result<bool, E> r) {
  if (!r) return r.error().message();
  return *r;
}

Grower make_table(const fs::path& dir, const std::string& dm) {
  TableDesc desc;
  desc.name = "t";
  std::vector<std::vector<RecordValue>> values(1);
  if (dm == "TiledColumnStMan") {
    ColumnDesc c = testing_columns::array_column("D", DataType::Float, std::vector<std::int64_t>{4});
    c.data_manager_type = dm;
    desc.columns.push_back(c);
    for (int r = 0; r < 10; ++r) values[0].emplace_back(ArrayValue{{4}, ArrayData(std::vector<float>(4, 1.0f))});
  } else {
    desc.columns.push_back(testing_columns::scalar_column("A", DataType::Int, RecordValue(std::int32_t{0}), dm));
    for (int r = 0; r < 10; ++r) values[0].emplace_back(std::int32_t{r});
  }
  auto made = table::create_table(dir, desc, values);
  EXPECT_TRUE(made) << made.error().message();
  auto dat = table::parse_table_dat(datafile::read_file(dir / "table.dat").value());
  EXPECT_TRUE(dat);
  const ColumnDesc column = desc.columns[0];
  if (dm == "StandardStMan") {
    const ssm::StandardStMan blob = *dat->column_set.data_managers[0].standard_stman();
    return [=](const fs::path& d) {
      return as_text(ssm::ssm_grow(d, 0, false, blob, std::span(&column, 1), 10, 2000, false));
    };
  }
  if (dm == "IncrementalStMan") {
    return [=](const fs::path& d) {
      return as_text(ism::ism_update(d, 0, false, std::span(&column, 1), 10, 2000, {}, false));
    };
  }
  return [=](const fs::path& d) {
    return as_text(tsm::tsm_grow(d, 0, false, dm, column, 10, 2000, std::nullopt, false));
  };
}

TEST(GrowGate, GrowersWaitForReadersHoldingTheGate) {
  for (const std::string dm : {"StandardStMan", "IncrementalStMan", "TiledColumnStMan"}) {
    SCOPED_TRACE(dm);
    testing::TempDir tmp;
    const fs::path dir = tmp.path() / "t";
    const Grower grow_it = make_table(dir, dm);
    const auto header_before = datafile::read_file(dir / "table.f0").value();

    auto gate = flushgate::gate(dir);
    auto reading = gate->read();
    ASSERT_TRUE(reading);
    std::atomic<bool> done{false};
    Result<bool, std::string> answer = false;
    std::thread grower([&] {
      answer = grow_it(dir);
      done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(done);
    // New buckets may already lie past the old end; what the old header
    // reaches is unchanged.
    auto during = datafile::read_file(dir / "table.f0").value();
    during.resize(std::min(during.size(), header_before.size()));
    EXPECT_EQ(during, header_before);
    reading->unlock();
    grower.join();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(*answer);
    EXPECT_NE(datafile::read_file(dir / "table.f0").value(), header_before);
  }
}

}  // namespace
}  // namespace qv
