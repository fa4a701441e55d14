// A power cut at any moment of a flush leaves the old table or the new one,
// whole, once the next process has opened it (rolling back the journal).
//
// The flush's file operations are recorded as the datafile layer performs
// them.  Replayed against a model of a disk, every point between two of them
// gives the states a power cut may leave: everything synced so far, plus any
// subset of the writes not yet synced, 512-byte sector by sector, each
// length change not yet synced done or not, and each directory change
// (creation, rename, link, removal) not yet synced done or not.  Each state
// is written out, opened as the next process would open it, and read whole.
// Where a point has too many states they are sampled.  The test is bounded
// in time, each point with its share of the budget, so that the last points
// (the commit and the journal's cut-back after it) are reached however slow
// the machine; it prints how many states it checked.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "datafile/op_recorder.h"
#include "journal/journal.h"
#include "table/create.h"
#include "table/table.h"
#include "table/writable.h"
#include "table_columns.h"
#include "temp_dir.h"
#include "util/format.h"

namespace {

namespace fs = std::filesystem;
using qv::ArrayData;
using qv::ArrayValue;
using qv::DataType;
using qv::LockMode;
using qv::LockOptions;
using qv::RecordValue;
using qv::TableDesc;
using qv::WritableTable;
using qv::datafile::FileOp;
using qv::datafile::FileOpKind;
using qv::testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t kRows = 400;
constexpr std::uint64_t kSector = 512;
// Per kind of change: the states checked are sampled to stay within this.
constexpr auto kBudget = std::chrono::milliseconds(4500);
constexpr std::size_t kExhaustiveUnits = 6;  // up to 2^6 states at a point: all of them

// ------------------------------------------------------------ the table

TableDesc table_desc() {
  using namespace qv::testing_columns;
  TableDesc d;
  d.name = "crash";
  d.columns.push_back(scalar_column("A", DataType::Double, RecordValue(0.0)));
  d.columns.push_back(scalar_column("B", DataType::Int, RecordValue(std::int32_t{0})));
  d.columns.push_back(scalar_column("S", DataType::String, RecordValue(std::string())));
  d.columns.push_back(scalar_column("I", DataType::Int, RecordValue(std::int32_t{0}), "IncrementalStMan", "ISM"));
  qv::ColumnDesc t = array_column("T", DataType::Float, std::vector<std::int64_t>{4}, /*FixedShape=*/4);
  t.data_manager_type = "TiledColumnStMan";
  t.data_manager_group = "TSM";
  d.columns.push_back(t);
  return d;
}

RecordValue floats(float v) { return RecordValue(ArrayValue{{4}, ArrayData(std::vector<float>(4, v))}); }

void make_table(const fs::path& dir) {
  std::vector<std::vector<RecordValue>> values(5);
  for (std::uint64_t row = 0; row < kRows; ++row) {
    values[0].emplace_back(static_cast<double>(row));
    values[1].emplace_back(static_cast<std::int32_t>(row));
    values[2].emplace_back(std::string(fmt::format("b{:06}", row)));
    values[3].emplace_back(std::int32_t{0});
    values[4].push_back(floats(0.0f));
  }
  auto created = qv::table::create_table(dir, table_desc(), values);
  ASSERT_TRUE(created) << created.error().message();
}

WritableTable writer_of(const fs::path& dir) {
  auto snap = qv::table::Table::open(dir);
  EXPECT_TRUE(snap) << snap.error().message();
  auto t = WritableTable::create_with_lock(dir, snap->desc(), LockOptions{5, 0, LockMode::Auto, 1});
  EXPECT_TRUE(t) << t.error().message();
  t->load_nrow(snap->nrow());
  return std::move(*t);
}

// What a reader sees of a table: the column names and every cell.
struct Content {
  std::vector<std::string> names;
  std::vector<std::vector<RecordValue>> columns;
  bool operator==(const Content&) const = default;
};

std::optional<Content> read_content(const fs::path& dir, std::string& why) {
  auto snap = qv::table::Table::open(dir);
  if (!snap) {
    why = snap.error().message();
    return std::nullopt;
  }
  Content out;
  for (std::size_t col = 0; col < snap->desc().columns.size(); ++col) {
    out.names.push_back(snap->desc().columns[col].name);
    auto cells = snap->getcol(col, 0, snap->nrow());
    if (!cells) {
      why = cells.error().message();
      return std::nullopt;
    }
    out.columns.push_back(std::move(*cells));
  }
  return out;
}

std::uint64_t column_of(const WritableTable& t, const std::string& name) {
  for (std::size_t col = 0; col < t.desc().columns.size(); ++col) {
    if (t.desc().columns[col].name == name) return col;
  }
  ADD_FAILURE() << "no column " << name;
  return 0;
}

void put(WritableTable& t, const std::string& name, std::uint64_t row, RecordValue v) {
  auto done = t.putcell(column_of(t, name), row, std::move(v));
  ASSERT_TRUE(done) << done.error().message();
}

std::vector<std::uint64_t> patched_rows() {
  std::vector<std::uint64_t> rows;
  for (std::uint64_t row = 0; row < kRows; row += 37) rows.push_back(row);
  return rows;
}

// One kind of change: what it buffers before the flush that is cut.
struct Change {
  const char* name;
  void (*edit)(WritableTable&, const fs::path&);
  bool warm = true;  // an earlier flush made the journal file; else this one creates it
};

void patches(WritableTable& t, const fs::path&) {
  for (std::uint64_t row : patched_rows()) {
    put(t, "A", row, RecordValue(1e6 + static_cast<double>(row)));
    put(t, "B", row, RecordValue(std::int32_t{7}));
    put(t, "S", row, RecordValue(std::string(fmt::format("p{:06}", row))));
  }
}

void longer_strings(WritableTable& t, const fs::path&) {
  for (std::uint64_t row : patched_rows()) {
    put(t, "S", row, RecordValue(std::string(40, 'x')));
    put(t, "A", row, RecordValue(-1.0));
  }
}

void appends(WritableTable& t, const fs::path&) {
  const std::uint64_t n = t.nrow();
  t.set_nrow(n + 50);
  for (std::uint64_t row = n; row < n + 50; ++row) {
    put(t, "A", row, RecordValue(2.5));
    put(t, "S", row, RecordValue(std::string("appended")));
  }
  put(t, "A", 0, RecordValue(1e6));
}

void removed_rows(WritableTable& t, const fs::path& dir) {
  auto snap = qv::table::Table::open(dir);
  ASSERT_TRUE(snap);
  for (std::size_t col = 0; col < snap->desc().columns.size(); ++col) {
    auto cells = snap->getcol(col, 0, snap->nrow());
    ASSERT_TRUE(cells);
    for (std::uint64_t row = 0; row < cells->size(); ++row) {
      ASSERT_TRUE(t.load_cell(col, row, (*cells)[static_cast<std::size_t>(row)]));
    }
  }
  t.drop_rows({0});
}

void added_column(WritableTable& t, const fs::path&) {
  t.addcol(qv::testing_columns::scalar_column("C", DataType::Int, RecordValue(std::int32_t{0})));
  for (std::uint64_t row = 0; row < t.nrow(); ++row) put(t, "C", row, RecordValue(std::int32_t{3}));
  put(t, "A", 0, RecordValue(1e6));
}

void removed_column(WritableTable& t, const fs::path&) {
  t.removecol(column_of(t, "B"));
  put(t, "A", 0, RecordValue(1e6));
}

// Two names swapped and a cell patched: table.dat and one data file change
// in one flush.
void renamed_columns(WritableTable& t, const fs::path&) {
  ASSERT_TRUE(t.renamecol("A", "X"));
  ASSERT_TRUE(t.renamecol("B", "A"));
  ASSERT_TRUE(t.renamecol("X", "B"));
  put(t, "S", 0, RecordValue(std::string("p000000")));
}

void full_rewrite(WritableTable& t, const fs::path&) {
  const std::uint64_t n = t.nrow();
  t.set_nrow(n - 1);
  t.set_nrow(n);
  put(t, "A", n - 1, RecordValue(9.0));
  put(t, "B", n - 1, RecordValue(std::int32_t{9}));
  put(t, "S", n - 1, RecordValue(std::string("rewritten")));
}

void ism_tiled_growth(WritableTable& t, const fs::path&) {
  const std::uint64_t n = t.nrow();
  t.set_nrow(n + 50);
  for (std::uint64_t row = n; row < n + 50; ++row) {
    put(t, "I", row, RecordValue(std::int32_t{1}));
    put(t, "T", row, floats(1.0f));
  }
}

void ism_patches(WritableTable& t, const fs::path&) {
  for (std::uint64_t row : patched_rows()) put(t, "I", row, RecordValue(static_cast<std::int32_t>(1000 + row)));
}

// ------------------------------------------------------------ the disk model

struct Recorder final : qv::datafile::OpRecorder {
  std::vector<FileOp> ops;
  void record(const FileOp& op) override { ops.push_back(op); }
};

// A change of a file's bytes that is not on disk until the file is synced.
struct PendingData {
  bool set_length = false;
  std::uint64_t offset = 0;  // of a write
  std::uint64_t length = 0;  // the new length
  Bytes bytes;
};

struct Disk {
  std::map<std::uint64_t, Bytes> durable;                      // by inode
  std::map<std::uint64_t, std::vector<PendingData>> pending;   // by inode
  std::map<std::string, std::uint64_t> names;                   // durable directory
  std::vector<FileOp> dir_pending;                              // directory changes not synced
  std::map<std::string, std::uint64_t> live;                    // the directory as the program sees it
  std::uint64_t next_unknown = 1ull << 62;                      // inodes for files the record never named
};

void apply_data(Bytes& file, const PendingData& p) {
  if (p.set_length) {
    file.resize(static_cast<std::size_t>(p.length), 0);
    return;
  }
  const std::uint64_t end = p.offset + p.bytes.size();
  if (file.size() < end) file.resize(static_cast<std::size_t>(end), 0);
  std::copy(p.bytes.begin(), p.bytes.end(), file.begin() + static_cast<std::ptrdiff_t>(p.offset));
}

void apply_dir(std::map<std::string, std::uint64_t>& names, const FileOp& op) {
  const std::string from = op.path.filename().string();
  const std::string to = op.to.filename().string();
  switch (op.kind) {
    case FileOpKind::Create:
      names[from] = op.file;
      break;
    case FileOpKind::Rename:
      if (auto it = names.find(from); it != names.end()) {
        const std::uint64_t ino = it->second;
        names.erase(it);
        names[to] = ino;
      }
      break;
    case FileOpKind::Link:
      if (auto it = names.find(from); it != names.end()) names[to] = it->second;
      break;
    case FileOpKind::Remove:
      names.erase(from);
      break;
    default:
      break;
  }
}

void step(Disk& disk, const FileOp& op) {
  switch (op.kind) {
    case FileOpKind::Write:
      disk.pending[op.file].push_back({false, op.offset, 0, op.bytes});
      break;
    case FileOpKind::SetLength:
      disk.pending[op.file].push_back({true, 0, op.length, {}});
      break;
    case FileOpKind::Sync: {
      Bytes& file = disk.durable[op.file];
      for (const PendingData& p : disk.pending[op.file]) apply_data(file, p);
      disk.pending.erase(op.file);
      break;
    }
    case FileOpKind::SyncDir:
      for (const FileOp& d : disk.dir_pending) apply_dir(disk.names, d);
      disk.dir_pending.clear();
      break;
    case FileOpKind::Create:
      disk.durable.emplace(op.file, Bytes());
      [[fallthrough]];
    case FileOpKind::Rename:
    case FileOpKind::Link:
    case FileOpKind::Remove:
      apply_dir(disk.live, op);
      disk.dir_pending.push_back(op);
      break;
  }
}

// One choice a power cut makes: a sector of a pending write, a pending
// length change, or a pending directory change, each done or not.
struct Unit {
  std::uint64_t ino = 0;
  std::size_t pending = 0;     // index into disk.pending[ino], or into dir_pending
  bool dir = false;
  std::uint64_t from = 0, to = 0;  // the sector's bytes within the write
};

std::vector<Unit> units_of(const Disk& disk) {
  std::vector<Unit> units;
  for (const auto& [ino, list] : disk.pending) {
    for (std::size_t k = 0; k < list.size(); ++k) {
      const PendingData& p = list[k];
      if (p.set_length) {
        units.push_back({ino, k, false, 0, 0});
        continue;
      }
      for (std::uint64_t at = p.offset; at < p.offset + p.bytes.size();) {
        const std::uint64_t end = std::min<std::uint64_t>((at / kSector + 1) * kSector, p.offset + p.bytes.size());
        units.push_back({ino, k, false, at - p.offset, end - p.offset});
        at = end;
      }
    }
  }
  for (std::size_t k = 0; k < disk.dir_pending.size(); ++k) units.push_back({0, k, true, 0, 0});
  return units;
}

// The files of the directory in the state where the units marked in `done`
// reached the disk.
std::map<std::string, Bytes> state_of(const Disk& disk, const std::vector<Unit>& units,
                                      const std::vector<bool>& done) {
  std::map<std::string, std::uint64_t> names = disk.names;
  std::map<std::uint64_t, Bytes> files = disk.durable;
  std::map<std::uint64_t, std::vector<PendingData>> chosen;
  for (std::size_t u = 0; u < units.size(); ++u) {
    if (!done[u] || units[u].dir) continue;
    const PendingData& p = disk.pending.at(units[u].ino)[units[u].pending];
    PendingData piece = p;
    if (!p.set_length) {
      piece.offset = p.offset + units[u].from;
      piece.bytes.assign(p.bytes.begin() + static_cast<std::ptrdiff_t>(units[u].from),
                         p.bytes.begin() + static_cast<std::ptrdiff_t>(units[u].to));
    }
    chosen[units[u].ino].push_back(std::move(piece));
  }
  for (const auto& [ino, list] : chosen) {
    for (const PendingData& p : list) apply_data(files[ino], p);
  }
  for (std::size_t u = 0; u < units.size(); ++u) {
    if (done[u] && units[u].dir) apply_dir(names, disk.dir_pending[units[u].pending]);
  }
  std::map<std::string, Bytes> out;
  for (const auto& [name, ino] : names) out[name] = files[ino];
  return out;
}

void write_state(const fs::path& dir, const std::map<std::string, Bytes>& files) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  for (const auto& [name, bytes] : files) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
}

struct Outcome {
  std::size_t states = 0;
  std::size_t points = 0;
  std::vector<std::string> failures;
};

// Replays `ops` from the directory `before` held, checking the states at
// every point against the old and the new content.
Outcome check_states(const std::map<std::string, std::pair<std::uint64_t, Bytes>>& before,
                     const std::vector<FileOp>& ops, const Content& old_content, const Content& new_content,
                     const fs::path& scratch) {
  Disk disk;
  for (const auto& [name, file] : before) {
    disk.names[name] = file.first;
    disk.live[name] = file.first;
    disk.durable[file.first] = file.second;
  }
  Outcome outcome;
  std::mt19937_64 rng(45);
  // The states at a point before a write are also states at the point after
  // it (that write not done): of a run of writes, every fourth point is
  // checked, and the last.
  std::vector<std::size_t> points;
  for (std::size_t point = 0; point <= ops.size(); ++point) {
    if (point > 0 && point < ops.size() && ops[point].kind == ops[point - 1].kind &&
        ops[point].kind == FileOpKind::Write && point % 4 != 0) {
      continue;
    }
    points.push_back(point);
  }
  // Points spread over the whole flush, each with a share of the budget, so
  // that the last ones (the commit and what follows it) are reached however
  // slowly the states of the first are checked: a sample of states at each,
  // all of them where they are few.
  const std::size_t per_point = std::max<std::size_t>(4, 1200 / points.size());
  const auto start = std::chrono::steady_clock::now();
  std::size_t next = 0;  // into points
  for (std::size_t point = 0; point <= ops.size(); ++point) {
    if (point > 0) step(disk, ops[point - 1]);
    if (next == points.size() || points[next] != point) continue;
    ++next;
    const auto share_end = start + kBudget * static_cast<std::int64_t>(next) / static_cast<std::int64_t>(points.size());
    ++outcome.points;
    const std::vector<Unit> units = units_of(disk);
    // Nothing of what is pending done and all of it first, at every point.
    std::vector<std::vector<bool>> choices;
    choices.emplace_back(units.size(), false);
    if (!units.empty()) choices.emplace_back(units.size(), true);
    if (units.size() <= kExhaustiveUnits) {
      for (std::uint64_t mask = 1; mask + 1 < (1ull << units.size()); ++mask) {
        std::vector<bool> done(units.size());
        for (std::size_t u = 0; u < units.size(); ++u) done[u] = ((mask >> u) & 1) != 0;
        choices.push_back(std::move(done));
      }
    } else {
      for (std::size_t k = 0; k < per_point; ++k) {
        std::vector<bool> done(units.size());
        for (std::size_t u = 0; u < units.size(); ++u) done[u] = (rng() & 1) != 0;
        choices.push_back(std::move(done));
      }
    }
    for (std::size_t c = 0; c < choices.size(); ++c) {
      // The point's share of the budget spent: its first two states are
      // checked all the same.
      if (c >= 2 && std::chrono::steady_clock::now() > share_end) break;
      const std::vector<bool>& done = choices[c];
      write_state(scratch, state_of(disk, units, done));
      auto recovered = qv::journal::recover_abandoned_journal(scratch);
      std::string why;
      std::optional<Content> seen;
      if (!recovered) {
        why = recovered.error().message();
      } else if (qv::journal::journal_hot(scratch)) {
        why = "the journal is still hot after recovery";
      } else {
        seen = read_content(scratch, why);
      }
      ++outcome.states;
      if (seen && (*seen == old_content || *seen == new_content)) continue;
      if (seen) {
        why = "a mix of the old table and the new one";
        for (std::size_t col = 0; col < seen->columns.size() && col < old_content.columns.size(); ++col) {
          const auto& a = seen->columns[col];
          const auto& b = old_content.columns[col];
          if (a.size() != b.size()) {
            why += fmt::format(" (column {} has {} rows, the old one {})", seen->names[col], a.size(), b.size());
            break;
          }
          for (std::size_t row = 0; row < a.size(); ++row) {
            if (!(a[row] == b[row])) {
              why += fmt::format(" (column {} row {} differs from the old table)", seen->names[col], row);
              break;
            }
          }
        }
      }
      if (outcome.failures.size() < 5) {
        std::string what = point < ops.size() ? std::to_string(static_cast<int>(ops[point].kind)) : "end";
        outcome.failures.push_back(fmt::format("before operation {} of {} (kind {}), {} pending units: {}",
                                                   point, ops.size(), what, units.size(), why));
      }
    }
  }
  return outcome;
}

std::map<std::string, std::pair<std::uint64_t, Bytes>> directory_files(const fs::path& dir) {
  std::map<std::string, std::pair<std::uint64_t, Bytes>> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    const auto ino = qv::datafile::file_stamp(entry.path())->ino;
    out[entry.path().filename().string()] = {ino, qv::testing::file_bytes(entry.path())};
  }
  return out;
}

class PowerCut : public ::testing::TestWithParam<Change> {};

// The flush recorded follows, as a rule, an earlier flush that overwrote
// something, so that the journal file exists as on a table flushed before;
// a kind without that warm-up checks the creation of the journal file.
TEST_P(PowerCut, EveryStateIsTheOldTableOrTheNewOne) {
  const Change change = GetParam();
  TempDir tmp;
  const fs::path dir = tmp.path() / "t";
  make_table(dir);
  if (change.warm) {
    // An earlier flush that overwrote something: the journal file exists.
    WritableTable warm = writer_of(dir);
    put(warm, "B", 1, RecordValue(std::int32_t{1}));
    ASSERT_TRUE(warm.flush());
  }
  WritableTable t = writer_of(dir);
  change.edit(t, dir);
  std::string why;
  const std::optional<Content> old_content = read_content(dir, why);
  ASSERT_TRUE(old_content) << why;
  const auto before = directory_files(dir);
  Recorder recorder;
  t.record_flush_ops(&recorder);
  auto flushed = t.flush();
  t.record_flush_ops(nullptr);
  ASSERT_TRUE(flushed) << flushed.error().message();
  const std::optional<Content> new_content = read_content(dir, why);
  ASSERT_TRUE(new_content) << why;
  ASSERT_NE(*old_content, *new_content);
  // The committed journal is cut back to a head of zeros: none of the bytes
  // the flush overwrote stay in it.
  if (fs::exists(dir / "table.journal")) {
    const Bytes journal = qv::testing::file_bytes(dir / "table.journal");
    EXPECT_LE(journal.size(), qv::journal::kKeptBytes);
    EXPECT_TRUE(std::all_of(journal.begin(), journal.end(), [](std::uint8_t b) { return b == 0; }));
  }

  // The states are written where syncs cost nothing, when there is such a
  // place: the rollback of each syncs what it restores.
  std::optional<TempDir> shm;
  if (fs::is_directory("/dev/shm")) shm.emplace(fs::path("/dev/shm"));
  const fs::path scratch = (shm ? shm->path() : tmp.path()) / "state";
  const Outcome outcome = check_states(before, recorder.ops, *old_content, *new_content, scratch);
  std::printf("[ power cut ] %s: %zu states at %zu points of %zu file operations\n", change.name, outcome.states,
              outcome.points, recorder.ops.size());
  RecordProperty("states", static_cast<int>(outcome.states));
  EXPECT_GT(outcome.states, 10u);
  for (const std::string& f : outcome.failures) ADD_FAILURE() << change.name << ": " << f;
}

// The journal is synced once for all the overwrites of a step, before the
// first of them: an IncrementalStMan update that rewrites a bucket and the
// header takes one journal sync, and the commit's clearing the other; the
// cut-back after the commit zeroes the journal's entries without a sync.
TEST(JournalSyncs, OneForTheOverwritesOfAStepBeforeTheFirst) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "t";
  make_table(dir);
  {
    WritableTable warm = writer_of(dir);
    put(warm, "B", 1, RecordValue(std::int32_t{1}));
    ASSERT_TRUE(warm.flush());
  }
  WritableTable t = writer_of(dir);
  put(t, "I", 0, RecordValue(std::int32_t{-1}));
  put(t, "I", kRows - 1, RecordValue(std::int32_t{-2}));
  const auto before = directory_files(dir);
  const std::uint64_t journal = before.at("table.journal").first;
  const std::uint64_t data = before.at("table.f1").first;
  Recorder recorder;
  t.record_flush_ops(&recorder);
  ASSERT_TRUE(t.flush());
  t.record_flush_ops(nullptr);
  std::vector<std::string> seen;  // J: journal written, S: journal synced, D: table.f1 overwritten
  for (const FileOp& op : recorder.ops) {
    if (op.kind == FileOpKind::Write && op.file == journal && (seen.empty() || seen.back() != "J")) seen.push_back("J");
    if (op.kind == FileOpKind::Sync && op.file == journal) seen.push_back("S");
    if (op.kind == FileOpKind::Write && op.file == data) seen.push_back("D");
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"J", "S", "D", "D", "D", "J", "S", "J"}));
}

// Renames the table's directory away at the directory sync that ends a
// full rewrite (after table.dat is switched, before the flush checks its
// directory): the flush is then refused, as for a rename by another
// program at that moment.
struct MoveAfterRewrite final : qv::datafile::OpRecorder {
  fs::path dir;
  fs::path away;
  bool switched = false;
  bool moved = false;
  void record(const FileOp& op) override {
    if (op.kind == FileOpKind::Rename && op.to.filename() == "table.dat") {
      switched = true;
    } else if (switched && !moved && op.kind == FileOpKind::SyncDir) {
      fs::rename(dir, away);
      moved = true;
    }
  }
};

// A rewrite refused after it wrote its files keeps every change it was to
// write: with the directory back, the next flush rolls the refused one back
// and writes the same table that a flush without the rename writes.
class RefusedRewrite : public ::testing::TestWithParam<Change> {};

TEST_P(RefusedRewrite, KeepsWhatItWasToWrite) {
  const Change change = GetParam();
  TempDir tmp;
  const fs::path dir = tmp.path() / "t";
  const fs::path ref = tmp.path() / "ref";
  make_table(dir);
  fs::copy(dir, ref, fs::copy_options::recursive);
  {
    WritableTable plain = writer_of(ref);
    change.edit(plain, ref);
    ASSERT_TRUE(plain.flush());
  }
  WritableTable t = writer_of(dir);
  change.edit(t, dir);
  MoveAfterRewrite recorder;
  recorder.dir = dir;
  recorder.away = tmp.path() / "away";
  t.record_flush_ops(&recorder);
  auto refused = t.flush();
  t.record_flush_ops(nullptr);
  ASSERT_TRUE(recorder.moved);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("renamed"), std::string::npos) << refused.error().message();
  fs::rename(recorder.away, dir);
  auto flushed = t.flush();
  ASSERT_TRUE(flushed) << flushed.error().message();
  std::string why;
  const std::optional<Content> got = read_content(dir, why);
  ASSERT_TRUE(got) << why;
  const std::optional<Content> want = read_content(ref, why);
  ASSERT_TRUE(want) << why;
  EXPECT_TRUE(*got == *want);
  EXPECT_FALSE(qv::journal::journal_hot(dir));
}

INSTANTIATE_TEST_SUITE_P(Changes, RefusedRewrite,
                         ::testing::Values(Change{"removed_rows", removed_rows},
                                           Change{"full_rewrite", full_rewrite},
                                           Change{"added_column", added_column}),
                         [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Changes, PowerCut,
                         ::testing::Values(Change{"patches", patches},
                                           Change{"patches_new_journal", patches, false},
                                           Change{"longer_strings", longer_strings},
                                           Change{"appends", appends}, Change{"removed_rows", removed_rows},
                                           Change{"added_column", added_column},
                                           Change{"removed_column", removed_column},
                                           Change{"renamed_columns", renamed_columns},
                                           Change{"full_rewrite", full_rewrite},
                                           Change{"ism_tiled_growth", ism_tiled_growth},
                                           Change{"ism_patches", ism_patches}),
                         [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

}  // namespace
