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

#include <sys/wait.h>
#include <unistd.h>

#include "crash_states.h"
#include "datafile/op_recorder.h"
#include "journal/journal.h"
#include "table/create.h"
#include "table/staged_cells.h"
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
// Per kind of change: the states checked are sampled to stay within this.
constexpr auto kBudget = std::chrono::milliseconds(4500);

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
  // Indirect fixed-shape arrays of StandardStMan, into which slices are
  // written in place.
  d.columns.push_back(array_column("D", DataType::Double, std::vector<std::int64_t>{8}, /*FixedShape=*/4));
  return d;
}

RecordValue floats(float v) { return RecordValue(ArrayValue{{4}, ArrayData(std::vector<float>(4, v))}); }

void make_table(const fs::path& dir) {
  std::vector<std::vector<RecordValue>> values(6);
  for (std::uint64_t row = 0; row < kRows; ++row) {
    values[0].emplace_back(static_cast<double>(row));
    values[1].emplace_back(static_cast<std::int32_t>(row));
    values[2].emplace_back(std::string(fmt::format("b{:06}", row)));
    values[3].emplace_back(std::int32_t{0});
    values[4].push_back(floats(0.0f));
    values[5].push_back(RecordValue(ArrayValue{{8}, ArrayData(std::vector<double>(8, static_cast<double>(row)))}));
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

// What a reader sees of a table: the column names, the table's and the
// columns' keywords, and every cell.
struct Content {
  std::vector<std::string> names;
  qv::TableRecord keywords;
  std::vector<qv::TableRecord> column_keywords;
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
  out.keywords = snap->desc().keywords;
  for (std::size_t col = 0; col < snap->desc().columns.size(); ++col) {
    out.names.push_back(snap->desc().columns[col].name);
    out.column_keywords.push_back(snap->desc().columns[col].keywords);
    auto cells = snap->getcol(col, 0, snap->nrow());
    if (!cells) {
      why = cells.error().message();
      return std::nullopt;
    }
    out.columns.push_back(std::move(*cells));
  }
  return out;
}

// Where `seen` first differs from `want`, in words.
std::string difference(const Content& seen, const Content& want) {
  if (seen.names != want.names) return "the column names differ";
  if (!(seen.keywords == want.keywords)) return "the table keywords differ";
  for (std::size_t col = 0; col < seen.columns.size(); ++col) {
    if (!(seen.column_keywords[col] == want.column_keywords[col])) {
      return fmt::format("the keywords of column {} differ", seen.names[col]);
    }
    const auto& a = seen.columns[col];
    const auto& b = want.columns[col];
    if (a.size() != b.size()) return fmt::format("column {} has {} rows, not {}", seen.names[col], a.size(), b.size());
    for (std::size_t row = 0; row < a.size(); ++row) {
      if (!(a[row] == b[row])) return fmt::format("column {} row {} differs", seen.names[col], row);
    }
  }
  return "no difference";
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
  // A second flush recorded right after the first, in the same record.
  void (*then)(WritableTable&, const fs::path&) = nullptr;
  // The journal file left long by an earlier large flush (cold): the first
  // flush's commit puts a new head in its place.
  bool long_journal = false;
  // The handle holds a permanent lock, and the record goes on to its
  // release, as when the last handle of a table is closed.
  bool last_handle = false;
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

// Columns in managers of their own, with no cell written: their files are
// written beside the stored ones, which stay as they are.
void added_managers(WritableTable& t, const fs::path&) {
  t.addcol(qv::testing_columns::scalar_column("C", DataType::Int, RecordValue(std::int32_t{4}), "StandardStMan", "own"));
  t.addcol(qv::testing_columns::scalar_column("E", DataType::Double, RecordValue(2.5), "IncrementalStMan", "steps"));
}

// Then cells of the added columns and of a stored one, patched in place.
void added_then_written(WritableTable& t, const fs::path&) {
  put(t, "C", 3, RecordValue(std::int32_t{-3}));
  put(t, "E", 7, RecordValue(-7.0));
  put(t, "A", 1, RecordValue(1e5));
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

// Slices written into stored cells, held as slices and written in place
// where they lie: two elements of D (StandardStMan) and one of T (tiled)
// in every patched row, with a table keyword changed in the same flush.
void slices_with_keyword(WritableTable& t, const fs::path& dir, double value) {
  auto snap = qv::table::Table::open(dir);
  ASSERT_TRUE(snap) << snap.error().message();
  const auto stored = std::make_shared<const qv::table::Table>(std::move(*snap));
  for (std::uint64_t row : patched_rows()) {
    qv::CellSlice d{{2}, {2}, ArrayData(std::vector<double>{value, -value})};
    auto put_d = t.put_slice(column_of(t, "D"), row, std::move(d), stored);
    ASSERT_TRUE(put_d && *put_d);
    qv::CellSlice f{{1}, {1}, ArrayData(std::vector<float>{static_cast<float>(value)})};
    auto put_f = t.put_slice(column_of(t, "T"), row, std::move(f), stored);
    ASSERT_TRUE(put_f && *put_f);
  }
  t.putkeyword("step", RecordValue(value));
}

void slices_first(WritableTable& t, const fs::path& dir) { slices_with_keyword(t, dir, 3.0); }
void slices_second(WritableTable& t, const fs::path& dir) { slices_with_keyword(t, dir, 4.0); }

// Every row of A and of I changed: their files are replaced whole, not
// patched.
void every_row(WritableTable& t, const fs::path&) {
  for (std::uint64_t row = 0; row < t.nrow(); ++row) {
    put(t, "A", row, RecordValue(-static_cast<double>(row)));
    put(t, "I", row, RecordValue(static_cast<std::int32_t>(row % 3)));
  }
}

// Cells handed to a file a part at a time for the flush (as a long UPDATE
// does): A over every row in two parts, I (IncrementalStMan) and B at
// scattered rows, T (tiled) at some rows, then cells put after the parts
// (the later cell of a row wins).  The flush writes each part as a step of
// its own under one journal.
std::optional<qv::table::StagedCells> g_staged;

void take(WritableTable& t, const std::string& name) {
  auto took = g_staged->take(t, column_of(t, name));
  ASSERT_TRUE(took) << took.error().message();
  ASSERT_TRUE(*took);
}

void staged_parts(WritableTable& t, const fs::path& dir) {
  g_staged.emplace(dir);
  const std::uint64_t n = t.nrow();
  for (std::uint64_t row = 0; row < n / 2; ++row) put(t, "A", row, RecordValue(-1.0 - static_cast<double>(row)));
  take(t, "A");
  for (std::uint64_t row = n / 2; row < n; ++row) put(t, "A", row, RecordValue(-1.0 - static_cast<double>(row)));
  for (std::uint64_t row = 0; row < n; row += 3) {
    put(t, "I", row, RecordValue(static_cast<std::int32_t>(row % 5)));
    put(t, "B", row, RecordValue(static_cast<std::int32_t>(-static_cast<std::int64_t>(row))));
  }
  for (std::uint64_t row : patched_rows()) put(t, "T", row, floats(static_cast<float>(row)));
  take(t, "A");
  take(t, "I");
  take(t, "B");
  take(t, "T");
  // A second part of I over rows of the first: it wins where they meet.
  for (std::uint64_t row = 0; row < n; row += 4) put(t, "I", row, RecordValue(std::int32_t{9}));
  take(t, "I");
  put(t, "A", 5, RecordValue(55.5));
  put(t, "I", 6, RecordValue(std::int32_t{66}));
}

// Texts staged a part at a time, as a long UPDATE of a String column hands
// them over: S over every row in two parts (texts past a slot's 8 bytes,
// short ones and empty ones), A at some rows beside them, a third part of S
// over rows of the first two (it wins where they meet), then texts put
// after the parts.  `put_cell` and `take_col` apply them to a writer, or to
// a model of what the table should read.
template <class Put, class Take>
void staged_text_steps(std::uint64_t n, Put put_cell, Take take_col) {
  for (std::uint64_t row = 0; row < n / 2; ++row) {
    put_cell("S", row, RecordValue(fmt::format("a staged text of row {:04}, in the first part", row)));
  }
  take_col("S");
  for (std::uint64_t row = n / 2; row < n; ++row) {
    put_cell("S", row, RecordValue(row % 7 == 0 ? std::string() : fmt::format("t{}", row)));
  }
  for (std::uint64_t row = 0; row < n; row += 5) put_cell("A", row, RecordValue(0.25 * static_cast<double>(row)));
  take_col("S");
  take_col("A");
  for (std::uint64_t row = 1; row < n; row += 9) put_cell("S", row, RecordValue(std::string("the third part")));
  take_col("S");
  put_cell("S", 3, RecordValue(std::string("put after the parts")));
  put_cell("S", n - 1, RecordValue(std::string("é")));
}

void staged_texts(WritableTable& t, const fs::path& dir) {
  g_staged.emplace(dir);
  staged_text_steps(
      t.nrow(), [&](const std::string& name, std::uint64_t row, RecordValue v) { put(t, name, row, std::move(v)); },
      [&](const std::string& name) { take(t, name); });
}

// table.dat replaced (a keyword and a renamed column), a cell patched.
void keyword_and_rename(WritableTable& t, const fs::path&) {
  t.putkeyword("step", RecordValue(1.0));
  ASSERT_TRUE(t.renamecol("B", "B2"));
  put(t, "A", 5, RecordValue(5.5));
}

void patches_again(WritableTable& t, const fs::path&) {
  for (std::uint64_t row : patched_rows()) {
    put(t, "A", row, RecordValue(-2.0 - static_cast<double>(row)));
    put(t, "B", row, RecordValue(std::int32_t{-7}));
  }
}

// ------------------------------------------------------------ the states

using qv::testing::crash::Files;
using qv::testing::crash::Outcome;
using qv::testing::crash::Recorder;

// The states of a record whose first `first_ops` operations are one flush
// and the rest another: during the first flush, the old content or the one
// between (`mid`); once it returned, `mid`; during the second, `mid` or the
// new one.  One flush: `mid` is the new content and `first_ops` the whole
// record.
Outcome check_states(const Files& before, const std::vector<FileOp>& ops, std::size_t first_ops,
                     const Content& old_content, const Content& mid_content, const Content& new_content,
                     const fs::path& scratch) {
  auto check = [&](std::size_t point, const fs::path& state) -> std::optional<std::string> {
    auto recovered = qv::journal::recover_abandoned_journal(state);
    if (!recovered) return recovered.error().message();
    if (qv::journal::journal_hot(state)) return "the journal is still hot after recovery";
    std::string why;
    const std::optional<Content> seen = read_content(state, why);
    if (!seen) return why;
    const Content& older = point < first_ops ? old_content : mid_content;
    const Content& newer = point <= first_ops ? mid_content : new_content;
    if (*seen == older || *seen == newer) return std::nullopt;
    return "a mix of two tables (" + difference(*seen, older) + ")";
  };
  const auto budget = first_ops < ops.size() ? 2 * kBudget : kBudget;
  return qv::testing::crash::replay(before, ops, check, scratch, budget);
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
  if (change.long_journal) {
    // As an earlier flush of many overwrites leaves it: long, and cold.
    std::error_code ec;
    fs::resize_file(dir / "table.journal", std::uint64_t{9} << 20, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  std::string why;
  const std::optional<Content> old_content = read_content(dir, why);
  ASSERT_TRUE(old_content) << why;
  const Files before = qv::testing::crash::directory_files(dir);
  Recorder recorder;
  std::optional<Content> mid_content;
  std::size_t first_ops = 0;
  {
    WritableTable t = writer_of(dir);
    if (change.last_handle) {
      ASSERT_TRUE(t.lock(true, 1));
    }
    change.edit(t, dir);
    t.record_flush_ops(&recorder);
    auto flushed = g_staged ? t.flush(*g_staged) : t.flush();
    g_staged.reset();
    ASSERT_TRUE(flushed) << flushed.error().message();
    if (change.last_handle) t.unlock();
    t.record_flush_ops(nullptr);
    first_ops = recorder.ops.size();
    mid_content = read_content(dir, why);
    ASSERT_TRUE(mid_content) << why;
    ASSERT_NE(*old_content, *mid_content);
    if (change.then != nullptr) {
      change.then(t, dir);
      t.record_flush_ops(&recorder);
      auto again = t.flush();
      t.record_flush_ops(nullptr);
      ASSERT_TRUE(again) << again.error().message();
    }
  }
  const std::optional<Content> new_content = read_content(dir, why);
  ASSERT_TRUE(new_content) << why;
  if (change.then != nullptr) {
    ASSERT_NE(*mid_content, *new_content);
  }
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
  const Outcome outcome =
      check_states(before, recorder.ops, first_ops, *old_content, *mid_content, *new_content, scratch);
  std::printf("[ power cut ] %s: %zu states at %zu points of %zu file operations\n", change.name, outcome.states,
              outcome.points, recorder.ops.size());
  RecordProperty("states", static_cast<int>(outcome.states));
  EXPECT_GT(outcome.states, 10u);
  for (const std::string& f : outcome.failures) ADD_FAILURE() << change.name << ": " << f;
}

// Three rows added to the writer and to the model `want`, so that the flush
// grows the files.
void grow_three_rows(WritableTable& t, Content& want) {
  t.set_nrow(kRows + 3);
  for (std::uint64_t row = kRows; row < kRows + 3; ++row) {
    const std::vector<RecordValue> cells{RecordValue(0.5),          RecordValue(std::int32_t{1}),
                                         RecordValue(std::string("grown")), RecordValue(std::int32_t{2}),
                                         floats(3.0f), RecordValue(ArrayValue{{8}, ArrayData(std::vector<double>(8, 4.0))})};
    for (std::size_t col = 0; col < cells.size(); ++col) {
      auto done = t.putcell(col, row, cells[col]);
      ASSERT_TRUE(done) << done.error().message();
      want.columns[col].push_back(cells[col]);
    }
  }
}

// What staged_parts leaves a table reading, in `want`.
void staged_parts_model(Content& want) {
  for (std::uint64_t row = 0; row < want.columns[0].size(); ++row) {
    want.columns[0][row] = RecordValue(row == 5 ? 55.5 : -1.0 - static_cast<double>(row));
    if (row % 3 == 0) {
      want.columns[3][row] = RecordValue(static_cast<std::int32_t>(row % 5));
      want.columns[1][row] = RecordValue(static_cast<std::int32_t>(-static_cast<std::int64_t>(row)));
    }
    if (row % 4 == 0) want.columns[3][row] = RecordValue(std::int32_t{9});
  }
  want.columns[3][6] = RecordValue(std::int32_t{66});
  for (std::uint64_t row : patched_rows()) want.columns[4][row] = floats(static_cast<float>(row));
}

// What staged_texts leaves a table reading, in `want`.
void staged_texts_model(Content& want) {
  staged_text_steps(
      want.columns[0].size(),
      [&](const std::string& name, std::uint64_t row, RecordValue v) {
        want.columns[name == "S" ? 2 : 0][row] = std::move(v);
      },
      [](const std::string&) {});
}

// The staged parts and the cells put after them land as the puts made
// them, on the patch path and on the path that grows the files (which
// lays the parts into the writer first); staged texts on the patch path
// with the StandardStMan file written anew, the parts laid in as it goes.
TEST(StagedParts, WriteWhatWasPutInTheOrderItWasPut) {
  struct Case {
    const char* name;
    void (*edit)(WritableTable&, const fs::path&);
    void (*model)(Content&);
  };
  for (const Case& c : {Case{"cells", staged_parts, staged_parts_model}, Case{"texts", staged_texts, staged_texts_model}}) {
    for (const bool grow : {false, true}) {
      TempDir tmp;
      const fs::path dir = tmp.path() / "t";
      make_table(dir);
      std::string why;
      std::optional<Content> want = read_content(dir, why);
      ASSERT_TRUE(want) << why;
      {
        WritableTable t = writer_of(dir);
        if (grow) grow_three_rows(t, *want);
        c.edit(t, dir);
        auto flushed = t.flush(*g_staged);
        g_staged.reset();
        ASSERT_TRUE(flushed) << c.name << ": " << flushed.error().message();
      }
      c.model(*want);
      const std::optional<Content> seen = read_content(dir, why);
      ASSERT_TRUE(seen) << why;
      EXPECT_EQ(*seen, *want) << c.name << (grow ? ", grown: " : ", patched: ") << difference(*seen, *want);
    }
  }
}

// The flush of the parts staged in g_staged, its file operations recorded.
void flush_staged_recorded(WritableTable& t, Recorder& recorder) {
  t.record_flush_ops(&recorder);
  auto flushed = t.flush(*g_staged);
  t.record_flush_ops(nullptr);
  g_staged.reset();
  ASSERT_TRUE(flushed) << flushed.error().message();
}

// Whether a flush's operations replaced a file by a rename.
bool renames(const std::vector<FileOp>& ops) {
  return std::any_of(ops.begin(), ops.end(), [](const FileOp& op) { return op.kind == FileOpKind::Rename; });
}

// Every state a power cut during `ops` (one flush, from the files `before`)
// leaves reads as `old_content` or `new_content`.
void expect_old_or_new(const Files& before, const std::vector<FileOp>& ops, const Content& old_content,
                       const Content& new_content, const TempDir& tmp, const char* name) {
  std::optional<TempDir> shm;
  if (fs::is_directory("/dev/shm")) shm.emplace(fs::path("/dev/shm"));
  const fs::path scratch = (shm ? shm->path() : tmp.path()) / "state";
  const Outcome outcome = check_states(before, ops, ops.size(), old_content, new_content, new_content, scratch);
  std::printf("[ power cut ] %s: %zu states at %zu points of %zu file operations\n", name, outcome.states,
              outcome.points, ops.size());
  EXPECT_GT(outcome.states, 10u);
  for (const std::string& f : outcome.failures) ADD_FAILURE() << name << ": " << f;
}

// Parts that cover most of a manager's rows go in through a new file
// written in one stream (the parts laid in as it goes), not part by part:
// a power cut leaves the old table or the new one there too.
TEST(StagedParts, APowerCutDuringTheStreamedRewriteLeavesOneTable) {
  constexpr std::uint64_t kLong = 150000;  // 1.8 MB of A and B: past the size a file is replaced from
  TempDir tmp;
  const fs::path dir = tmp.path() / "t";
  {
    using namespace qv::testing_columns;
    TableDesc d;
    d.name = "long";
    d.columns.push_back(scalar_column("A", DataType::Double, RecordValue(0.0)));
    d.columns.push_back(scalar_column("B", DataType::Int, RecordValue(std::int32_t{0})));
    std::vector<std::vector<RecordValue>> values(2);
    for (std::uint64_t row = 0; row < kLong; ++row) {
      values[0].emplace_back(static_cast<double>(row));
      values[1].emplace_back(static_cast<std::int32_t>(row));
    }
    auto created = qv::table::create_table(dir, d, values);
    ASSERT_TRUE(created) << created.error().message();
    WritableTable warm = writer_of(dir);
    put(warm, "B", 1, RecordValue(std::int32_t{1}));
    ASSERT_TRUE(warm.flush());
  }
  std::string why;
  const std::optional<Content> old_content = read_content(dir, why);
  ASSERT_TRUE(old_content) << why;
  const Files before = qv::testing::crash::directory_files(dir);
  Recorder recorder;
  {
    WritableTable t = writer_of(dir);
    g_staged.emplace(dir);
    for (std::uint64_t row = 0; row < kLong; ++row) {
      put(t, "A", row, RecordValue(-static_cast<double>(row)));
      if (row == kLong / 2) take(t, "A");
    }
    take(t, "A");
    put(t, "A", 7, RecordValue(77.0));
    flush_staged_recorded(t, recorder);
  }
  const std::optional<Content> new_content = read_content(dir, why);
  ASSERT_TRUE(new_content) << why;
  Content want = *old_content;
  for (std::uint64_t row = 0; row < kLong; ++row) want.columns[0][row] = RecordValue(row == 7 ? 77.0 : -static_cast<double>(row));
  ASSERT_EQ(*new_content, want) << difference(*new_content, want);
  // Written through a new file: no old bytes of A's file went to the journal.
  EXPECT_TRUE(renames(recorder.ops));
  expect_old_or_new(before, recorder.ops, *old_content, *new_content, tmp, "staged rewrite");
}

// Arrays of changing shape staged a part at a time (as an UPDATE of a
// column of them hands them over) land as they were put: patched part by
// part into a short table, and in a long one (a StandardStMan file past the
// size files are replaced from) with the files written anew and the parts
// laid in; a power cut leaves the old table or the new one.
class StagedArrays : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(StagedArrays, LandAsPutAndAPowerCutLeavesOneTable) {
  const std::uint64_t kCells = GetParam();
  TempDir tmp;
  const fs::path dir = tmp.path() / "t";
  const auto cell = [](std::uint64_t row, double scale) {
    const std::uint32_t n = 1 + static_cast<std::uint32_t>(row % 3);
    std::vector<double> v(n * 3);
    for (std::size_t k = 0; k < v.size(); ++k) v[k] = scale * static_cast<double>(row) + static_cast<double>(k);
    return RecordValue(ArrayValue{{n, 3}, ArrayData(std::move(v))});
  };
  {
    using namespace qv::testing_columns;
    TableDesc d;
    d.name = "shapes";
    d.columns.push_back(array_column("V", DataType::Double, std::nullopt));
    d.columns.push_back(scalar_column("K", DataType::Int, RecordValue(std::int32_t{0})));
    std::vector<std::vector<RecordValue>> values(2);
    for (std::uint64_t row = 0; row < kCells; ++row) {
      values[0].push_back(cell(row, 1.0));
      values[1].emplace_back(static_cast<std::int32_t>(row));
    }
    auto created = qv::table::create_table(dir, d, values);
    ASSERT_TRUE(created) << created.error().message();
    WritableTable warm = writer_of(dir);
    put(warm, "K", 1, RecordValue(std::int32_t{-1}));
    ASSERT_TRUE(warm.flush());
  }
  std::string why;
  const std::optional<Content> old_content = read_content(dir, why);
  ASSERT_TRUE(old_content) << why;
  Content want = *old_content;
  const Files before = qv::testing::crash::directory_files(dir);
  Recorder recorder;
  {
    WritableTable t = writer_of(dir);
    g_staged.emplace(dir);
    const auto set = [&](std::uint64_t row, RecordValue v) {
      want.columns[0][row] = v;
      put(t, "V", row, std::move(v));
    };
    // Every row in two parts, then a third over every fifth row (it wins),
    // then cells put after the parts.
    for (std::uint64_t row = 0; row < kCells; ++row) {
      set(row, cell(row, -2.0));
      if (row == kCells / 2) take(t, "V");
    }
    take(t, "V");
    for (std::uint64_t row = 0; row < kCells; row += 5) set(row, cell(row + 3, 10.0));
    take(t, "V");
    set(7, cell(70, 0.5));
    ASSERT_EQ(g_staged->kind(column_of(t, "V")), qv::table::StagedCells::Kind::Values);
    flush_staged_recorded(t, recorder);
  }
  const std::optional<Content> new_content = read_content(dir, why);
  ASSERT_TRUE(new_content) << why;
  ASSERT_EQ(*new_content, want) << difference(*new_content, want);
  // The long table's file was replaced, not patched: no old bytes of its
  // cells went to the journal.
  const bool replaced = renames(recorder.ops);
  EXPECT_EQ(replaced, kCells > 1000);
  // The states of the patches; the replaced files' are the streamed
  // rewrite's above, whose states of several MB each the replay would hold
  // by the thousand.
  if (!replaced) expect_old_or_new(before, recorder.ops, *old_content, *new_content, tmp, "staged arrays");
}

INSTANTIATE_TEST_SUITE_P(Rows, StagedArrays, ::testing::Values(600, 100000));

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
  const Files before = qv::testing::crash::directory_files(dir);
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

// Stops the process at the commit's first sync of a data file: every held
// write is done and the journal, synced, holds the old bytes of each.
struct ExitAtCommit final : qv::datafile::OpRecorder {
  std::uint64_t journal = 0;
  std::size_t journal_writes = 0;
  void record(const FileOp& op) override {
    if (op.kind == FileOpKind::Write && op.file == journal) ++journal_writes;
    if (op.kind == FileOpKind::Sync && op.file != journal && journal_writes > 0) _exit(3);
  }
};

// A writer killed in the flush of many slices leaves a journal of an entry
// for each: the next open rolls it back in about the time the writer took
// to write them, not a sync per entry.
TEST(Recovery, AKilledFlushOfManySlicesIsRolledBackQuickly) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "t";
  constexpr std::uint64_t kSliceRows = 4000;
  {
    using namespace qv::testing_columns;
    TableDesc d;
    d.name = "slices";
    d.columns.push_back(array_column("V", DataType::Float, std::vector<std::int64_t>{4, 64}, /*FixedShape=*/4));
    std::vector<std::vector<RecordValue>> values(1);
    for (std::uint64_t row = 0; row < kSliceRows; ++row) {
      values[0].push_back(RecordValue(ArrayValue{{64, 4}, ArrayData(std::vector<float>(256, 1.0f))}));
    }
    ASSERT_TRUE(qv::table::create_table(dir, d, values));
  }
  {
    // The journal file exists, as on a table flushed before.
    WritableTable warm = writer_of(dir);
    qv::CellSlice one{{0, 0}, {1, 1}, ArrayData(std::vector<float>{1.0f})};
    auto stored = std::make_shared<const qv::table::Table>(std::move(*qv::table::Table::open(dir)));
    ASSERT_TRUE(warm.put_slice(0, 0, std::move(one), stored));
    auto flushed = warm.flush();
    ASSERT_TRUE(flushed) << flushed.error().message();
  }
  std::string why;
  const std::optional<Content> old_content = read_content(dir, why);
  ASSERT_TRUE(old_content) << why;
  const auto started = std::chrono::steady_clock::now();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    WritableTable t = writer_of(dir);
    auto stored = std::make_shared<const qv::table::Table>(std::move(*qv::table::Table::open(dir)));
    // Every other row: the slices' stretches are not one region.
    for (std::uint64_t row = 0; row < kSliceRows; row += 1) {
      qv::CellSlice part{{row % 60, 1}, {4, 2}, ArrayData(std::vector<float>(8, -2.0f))};
      if (!t.put_slice(0, row, std::move(part), stored)) _exit(1);
    }
    ExitAtCommit stop;
    stop.journal = qv::datafile::file_stamp(dir / "table.journal")->ino;
    t.record_flush_ops(&stop);
    (void)t.flush();
    _exit(2);  // the commit was never reached
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  const double wrote_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 3) << "the flush did not reach its commit's syncs";
  ASSERT_TRUE(qv::journal::journal_hot(dir));
  const auto recovering = std::chrono::steady_clock::now();
  auto recovered = qv::journal::recover_abandoned_journal(dir);
  const double recovery_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - recovering).count();
  ASSERT_TRUE(recovered) << recovered.error().message();
  EXPECT_FALSE(qv::journal::journal_hot(dir));
  const std::optional<Content> seen = read_content(dir, why);
  ASSERT_TRUE(seen) << why;
  EXPECT_TRUE(*seen == *old_content) << difference(*seen, *old_content);
  std::printf("[ recovery ] %llu slices: written and killed in %.3f s, rolled back in %.3f s\n",
              static_cast<unsigned long long>(kSliceRows), wrote_s, recovery_s);
  EXPECT_LT(recovery_s, std::max(1.0, 2 * wrote_s));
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
                                           Change{"added_managers", added_managers},
                                           Change{"added_managers_then_cells", added_managers, true,
                                                  added_then_written},
                                           Change{"removed_column", removed_column},
                                           Change{"renamed_columns", renamed_columns},
                                           Change{"full_rewrite", full_rewrite},
                                           Change{"ism_tiled_growth", ism_tiled_growth},
                                           Change{"ism_patches", ism_patches},
                                           Change{"staged_parts", staged_parts},
                                           Change{"staged_texts", staged_texts},
                                           Change{"slices", slices_first},
                                           Change{"slices_twice", slices_first, true, slices_second},
                                           Change{"replaced_twice", keyword_and_rename, true, every_row},
                                           Change{"every_row_twice", every_row, true, removed_column},
                                           Change{"renewed_journal", patches, true, patches_again, true},
                                           Change{"last_handle", slices_first, true, nullptr, false, true}),
                         [](const ::testing::TestParamInfo<Change>& info) { return std::string(info.param.name); });

}  // namespace
