// Appending rows to a StandardStMan table: the flush grows the files in
// place, so its cost follows the rows appended, not the rows already there.
// Prints the flush time of appending 1000 rows (each with a written cell) to
// tables of 10^4, 10^5 and 10^6 rows; the times should stay about flat.
//
//   cmake -S . -B build/bench -G Ninja -DQV_BUILD_BENCH=ON
//   cmake --build build/bench --target bench_grow_append
//   build/bench/bench_grow_append [directory for the scratch tables]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "table/create.h"
#include "table/table.h"
#include "table/writable.h"

namespace {

namespace fs = std::filesystem;
using qv::RecordValue;

constexpr std::uint64_t kAppended = 1000;
constexpr int kRounds = 5;

qv::ColumnDesc scalar(const char* name, qv::DataType type, RecordValue def) {
  qv::ColumnDesc c;
  c.name = name;
  c.data_manager_type = "StandardStMan";
  c.data_type = type;
  c.kind = qv::ColumnKind::scalar(std::move(def));
  return c;
}

// Milliseconds of each flush that appends kAppended rows, kRounds times.
std::vector<double> time_appends(const fs::path& dir, std::uint64_t rows) {
  qv::TableDesc desc;
  desc.name = "bench";
  desc.columns.push_back(scalar("TIME", qv::DataType::Double, RecordValue(0.0)));
  desc.columns.push_back(scalar("ANTENNA", qv::DataType::Int, RecordValue(std::int32_t{-1})));
  std::vector<std::vector<RecordValue>> values(2);
  for (std::uint64_t r = 0; r < rows; ++r) {
    values[0].emplace_back(static_cast<double>(r));
    values[1].emplace_back(static_cast<std::int32_t>(r % 64));
  }
  if (auto made = qv::table::create_table(dir, desc, values); !made) {
    std::fprintf(stderr, "create: %s\n", made.error().message().c_str());
    std::exit(1);
  }
  values.clear();

  std::vector<double> ms;
  std::uint64_t nrow = rows;
  for (int round = 0; round < kRounds; ++round) {
    auto t = qv::WritableTable::create_with_lock(dir, desc, qv::LockOptions::no_lock());
    if (!t) std::exit(1);
    t->load_nrow(nrow);
    t->set_nrow(nrow + kAppended);
    for (std::uint64_t r = nrow; r < nrow + kAppended; ++r) {
      if (!t->putcell(0, r, RecordValue(static_cast<double>(r)))) std::exit(1);
    }
    const auto start = std::chrono::steady_clock::now();
    auto flushed = t->flush();
    const auto stop = std::chrono::steady_clock::now();
    if (!flushed || t->rewrite_count() != 0) {
      std::fprintf(stderr, "flush did not grow in place\n");
      std::exit(1);
    }
    ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    nrow += kAppended;
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  std::string pattern = ((argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path()) / "qv-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  const fs::path root = pattern;
  std::printf("%10s  %12s  %12s\n", "rows", "median ms", "min ms");
  for (std::uint64_t rows : {10000u, 100000u, 1000000u}) {
    const fs::path dir = root / std::to_string(rows);
    std::vector<double> ms = time_appends(dir, rows);
    std::sort(ms.begin(), ms.end());
    std::printf("%10llu  %12.3f  %12.3f\n", static_cast<unsigned long long>(rows), ms[ms.size() / 2], ms.front());
    fs::remove_all(dir);
  }
  fs::remove_all(root);
  return 0;
}
