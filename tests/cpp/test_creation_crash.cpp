// A power cut at any moment of a table's creation leaves at its path the
// table that was there or the new one, whole: every cell, keyword, column
// name and subtable of one of them, never a mix, a half-made table, nor
// nothing where a table was.  A path that held no table may hold none.
//
// The creations covered are those that are not a flush of a writable table:
// a table made through a site (table::NewTableSite) over a table and where
// none was, with and without a subtable; TaQL's SELECT ... INTO over a table
// and into a new path; and the table factory (table::create_writable) at a
// new path and over a table.  Each is recorded alone and twice in a row at
// one path (the second over the first).  The file operations are recorded
// with the directories made, exchanged and removed, and replayed against
// the model of a disk of crash_states.h for the tree under the table's
// parent directory: every state is written out, opened as the next process
// would open it (an abandoned journal rolled back first) and read whole.
// The replay is bounded in time; the test prints how many states it checked.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "crash_states.h"
#include "journal/journal.h"
#include "table/create.h"
#include "table/store.h"
#include "table/table.h"
#include "taql/statements/select.h"
#include "table_columns.h"
#include "temp_dir.h"
#include "util/format.h"

namespace {

namespace fs = std::filesystem;
using qv::DataType;
using qv::LockOptions;
using qv::RecordValue;
using qv::TableDesc;
using qv::TableRecord;
using qv::TableRef;
using qv::testing::TempDir;
using qv::testing::crash::Outcome;
using qv::testing::crash::Recorder;
using qv::testing::crash::Tree;

// Per case: the states checked are sampled to stay within this.
constexpr auto kBudget = std::chrono::milliseconds(2500);

// ------------------------------------------------------------ the tables

// The table of generation `gen` (1, 2, ...): its columns, keywords, row
// count and cells all tell it from the others.
TableDesc table_desc(int gen, bool subtable) {
  using namespace qv::testing_columns;
  TableDesc d;
  d.columns.push_back(scalar_column("A", DataType::Double, RecordValue(0.0)));
  d.columns.push_back(scalar_column("S", DataType::String, RecordValue(std::string())));
  d.columns.push_back(scalar_column("I", DataType::Int, RecordValue(std::int32_t{0}), "IncrementalStMan", "ISM"));
  if (gen % 2 == 0) d.columns.push_back(scalar_column("C", DataType::Int, RecordValue(std::int32_t{gen})));
  d.columns[0].keywords.set("unit", RecordValue(std::string(fmt::format("u{}", gen)))).value();
  d.keywords.set("generation", RecordValue(std::int32_t{gen})).value();
  if (subtable) d.keywords.set("SUB", RecordValue(TableRef{"././SUB"})).value();
  return d;
}

std::uint64_t rows_of(int gen) { return 40 + 7 * static_cast<std::uint64_t>(gen); }

std::vector<std::vector<RecordValue>> table_values(int gen, const TableDesc& desc) {
  std::vector<std::vector<RecordValue>> values(desc.columns.size());
  for (std::uint64_t row = 0; row < rows_of(gen); ++row) {
    values[0].emplace_back(static_cast<double>(row) + 1000.0 * gen);
    values[1].emplace_back(std::string(fmt::format("g{}r{:04}", gen, row)));
    values[2].emplace_back(static_cast<std::int32_t>(gen * 10 + static_cast<int>(row / 16)));
    if (values.size() > 3) values[3].emplace_back(static_cast<std::int32_t>(row) * gen);
  }
  return values;
}

TableDesc subtable_desc(int gen) {
  using namespace qv::testing_columns;
  TableDesc d;
  d.columns.push_back(scalar_column("NAME", DataType::String, RecordValue(std::string())));
  d.keywords.set("of", RecordValue(std::int32_t{gen})).value();
  return d;
}

// Writes the table of generation `gen` into `dir` (a site's build
// directory), with its subtable when asked.
void write_table(const fs::path& dir, int gen, bool subtable, Recorder* recorder) {
  const TableDesc desc = table_desc(gen, subtable);
  auto created = qv::table::create_table(dir, desc, table_values(gen, desc), rows_of(gen),
                                         qv::datafile::Durability::Synced, recorder);
  ASSERT_TRUE(created) << created.error().message();
  if (!subtable) return;
  auto sub = qv::table::NewTableSite::at(dir / "SUB", recorder);
  ASSERT_TRUE(sub) << sub.error().message();
  std::vector<std::vector<RecordValue>> names(1);
  for (int k = 0; k < gen + 2; ++k) names[0].emplace_back(std::string(fmt::format("sub{}.{}", gen, k)));
  auto made = qv::table::create_table(sub->build_dir(), subtable_desc(gen), names, names[0].size(),
                                      qv::datafile::Durability::Synced, recorder);
  ASSERT_TRUE(made) << made.error().message();
  auto finished = sub->finish("");
  ASSERT_TRUE(finished) << finished.error().message();
}

// ------------------------------------------------------------ what a reader sees

// The keywords with each table reference told by its last name alone (it
// is resolved to where the table is read).
std::string keyword_text(const TableRecord& keywords) {
  TableRecord shown = keywords;
  for (RecordValue& v : shown.values) {
    if (const TableRef* ref = v.as_table()) v = RecordValue(std::string("table " + fs::path(ref->path).filename().string()));
  }
  return shown.to_json_string_ctx(std::nullopt);
}

// A table as a reader sees it: its keywords, the names and keywords of its
// columns, every cell, and its subtables the same way.
struct Content {
  std::string name;  // of a subtable
  std::string keywords;
  std::vector<std::string> columns;
  std::vector<std::vector<RecordValue>> cells;
  std::vector<Content> subtables;
  bool operator==(const Content&) const = default;
};

std::optional<Content> read_content(const fs::path& dir, std::string& why, int depth = 0) {
  auto snap = qv::table::Table::open(dir);
  if (!snap) {
    why = snap.error().message();
    return std::nullopt;
  }
  Content out;
  out.name = dir.filename().string();
  out.keywords = keyword_text(snap->desc().keywords);
  for (std::size_t col = 0; col < snap->desc().columns.size(); ++col) {
    const qv::ColumnDesc& column = snap->desc().columns[col];
    out.columns.push_back(column.name + " " + keyword_text(column.keywords));
    auto cells = snap->getcol(col, 0, snap->nrow());
    if (!cells) {
      why = cells.error().message();
      return std::nullopt;
    }
    out.cells.push_back(std::move(*cells));
  }
  for (const RecordValue& v : snap->desc().keywords.values) {
    const TableRef* ref = v.as_table();
    if (ref == nullptr || depth > 2) continue;
    const fs::path sub = dir / fs::path(ref->path).filename();
    std::optional<Content> inner = read_content(sub, why, depth + 1);
    if (!inner) {
      why = "subtable " + sub.filename().string() + ": " + why;
      return std::nullopt;
    }
    out.subtables.push_back(std::move(*inner));
  }
  return out;
}

// What a path holds: a table, or none (nothing there, or a directory
// without table.dat).
std::optional<Content> table_at(const fs::path& dir, std::string& why, bool& none) {
  none = false;
  std::error_code ec;
  if (!fs::is_regular_file(dir / "table.dat", ec)) {
    none = true;
    return std::nullopt;
  }
  for (const fs::path& d : {dir, dir / "SUB"}) {
    if (!fs::is_directory(d, ec)) continue;
    auto recovered = qv::journal::recover_abandoned_journal(d);
    if (!recovered) {
      why = recovered.error().message();
      return std::nullopt;
    }
  }
  return read_content(dir, why);
}

// ------------------------------------------------------------ the creations

// One way of making a table at a path: `make` makes the table of
// generation `gen` at `path`, its file operations told to `recorder`.
struct Creation {
  const char* name;
  bool over_table;  // the path holds a table (generation 0) before
  void (*make)(const fs::path& path, int gen, Recorder* recorder);
};

void site_made(const fs::path& path, int gen, bool subtable, Recorder* recorder) {
  auto site = qv::table::NewTableSite::at(path, recorder);
  ASSERT_TRUE(site) << site.error().message();
  write_table(site->build_dir(), gen, subtable, recorder);
  auto finished = site->finish("");
  ASSERT_TRUE(finished) << finished.error().message();
}

void site_plain(const fs::path& path, int gen, Recorder* recorder) { site_made(path, gen, false, recorder); }
void site_subtable(const fs::path& path, int gen, Recorder* recorder) { site_made(path, gen, true, recorder); }

// The source table of generation `gen` for SELECT ... INTO, beside the path.
fs::path source_of(const fs::path& path, int gen) { return path.parent_path() / fmt::format("src{}", gen); }

void select_into(const fs::path& path, int gen, Recorder* recorder) {
  qv::table::NewTableSite::record_new_sites(recorder);
  qv::taql::TouchedPaths touched;
  auto ran = qv::taql::execute_into(qv::table::StoresHeld(),
                                    fmt::format("SELECT * INTO {} FROM {}", path.string(), source_of(path, gen).string()),
                                    {}, touched);
  qv::table::NewTableSite::record_new_sites(nullptr);
  ASSERT_TRUE(ran) << ran.error().message();
}

void factory(const fs::path& path, int gen, Recorder* recorder) {
  qv::table::NewTableSite::record_new_sites(recorder);
  auto made = qv::table::create_writable(path, table_desc(gen, false), rows_of(gen), LockOptions{});
  qv::table::NewTableSite::record_new_sites(nullptr);
  ASSERT_TRUE(made) << made.error().message();
}

struct Case {
  Creation creation;
  int count;  // creations in a row at the path
};

std::string case_name(const Case& c) { return fmt::format("{}_x{}", c.creation.name, c.count); }

class CreationPowerCut : public ::testing::TestWithParam<Case> {};

TEST_P(CreationPowerCut, EveryStateIsTheOldTableOrTheNewOne) {
  const Case c = GetParam();
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const fs::path path = root / "t";
  fs::create_directories(root);
  // The sources SELECT ... INTO reads, made before the record starts.
  if (c.creation.make == select_into) {
    for (int gen = 0; gen <= c.count; ++gen) {
      ASSERT_NO_FATAL_FAILURE(site_plain(source_of(path, gen), gen + 10, nullptr));
    }
  }
  if (c.creation.over_table) {
    ASSERT_NO_FATAL_FAILURE(c.creation.make(path, 0, nullptr));
  }

  // contents[g]: what the path holds after creation g (contents[0]: before).
  std::vector<std::optional<Content>> contents;
  std::string why;
  bool none = false;
  contents.push_back(table_at(path, why, none));
  ASSERT_EQ(none, !c.creation.over_table) << why;
  ASSERT_TRUE(none || contents[0]) << why;
  const Tree before = qv::testing::crash::tree_files(root);
  Recorder recorder;
  std::vector<std::size_t> ends;  // the operations recorded at the end of each creation
  for (int gen = 1; gen <= c.count; ++gen) {
    ASSERT_NO_FATAL_FAILURE(c.creation.make(path, gen, &recorder));
    ends.push_back(recorder.ops.size());
    contents.push_back(table_at(path, why, none));
    ASSERT_TRUE(contents.back()) << why;
    ASSERT_NE(contents.back(), contents[contents.size() - 2]);
  }

  const auto check = [&](std::size_t point, const fs::path& at) -> std::optional<std::string> {
    // A point of creation g may leave what was there before it or its table.
    std::size_t g = 0;
    while (g + 1 < ends.size() && point > ends[g]) ++g;
    std::string failed;
    bool nothing = false;
    const std::optional<Content> seen = table_at(at / "t", failed, nothing);
    if (nothing) {
      if (!contents[g]) return std::nullopt;
      return fmt::format("no table where the table of creation {} was", g);
    }
    if (!seen) return "a table that cannot be read: " + failed;
    if (*seen == contents[g + 1] || (contents[g] && *seen == *contents[g])) return std::nullopt;
    return fmt::format("neither the table before creation {} nor after it", g + 1);
  };
  std::optional<TempDir> shm;
  if (fs::is_directory("/dev/shm")) shm.emplace(fs::path("/dev/shm"));
  const fs::path scratch = (shm ? shm->path() : tmp.path()) / "state";
  const Outcome outcome = qv::testing::crash::replay_tree(before, root, recorder.ops, check, scratch, kBudget);
  std::printf("[ power cut ] %s: %zu states at %zu points of %zu file operations\n", case_name(c).c_str(),
              outcome.states, outcome.points, recorder.ops.size());
  RecordProperty("states", static_cast<int>(outcome.states));
  EXPECT_GT(outcome.states, 10u);
  for (const std::string& f : outcome.failures) ADD_FAILURE() << case_name(c) << ": " << f;
}

constexpr Creation kSiteOver{"site_over_table", true, site_plain};
constexpr Creation kSiteOverSub{"site_over_table_subtable", true, site_subtable};
constexpr Creation kSiteNew{"site_new_path", false, site_plain};
// Built aside and renamed into place whole: never without its subtables.
constexpr Creation kSiteNewSub{"site_new_path_subtable", false, site_subtable};
constexpr Creation kSelectOver{"select_into_table", true, select_into};
constexpr Creation kSelectNew{"select_into_new_path", false, select_into};
// Flushed empty, then with its rows, aside: never the empty table at the path.
constexpr Creation kFactoryNew{"factory_new_path", false, factory};
constexpr Creation kFactoryOver{"factory_over_table", true, factory};

INSTANTIATE_TEST_SUITE_P(Creations, CreationPowerCut,
                         ::testing::Values(Case{kSiteOver, 1}, Case{kSiteOver, 2}, Case{kSiteOverSub, 1},
                                           Case{kSiteOverSub, 2}, Case{kSiteNew, 1}, Case{kSiteNew, 2},
                                           Case{kSiteNewSub, 1}, Case{kSiteNewSub, 2}, Case{kSelectOver, 1}, Case{kSelectOver, 2},
                                           Case{kSelectNew, 1}, Case{kSelectNew, 2}, Case{kFactoryNew, 1},
                                           Case{kFactoryNew, 2}, Case{kFactoryOver, 1}, Case{kFactoryOver, 2}),
                         [](const ::testing::TestParamInfo<Case>& info) { return case_name(info.param); });

}  // namespace
