// WritableTable in memory (edits, the check of values at the put boundary,
// subtable paths), the writer's lock handling and synchronisation record,
// the row-count patch of table.lock, and the array-file appender.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "aipsio/writer.h"
#include "ssm/array_file.h"
#include "lockfile/lock_nrrow.h"
#include "lock_holder.h"
#include "lockfile/layout.h"
#include "lockfile/lock_file.h"
#include "table/writable.h"
#include "temp_dir.h"
#include "util/bytes.h"

namespace {

namespace fs = std::filesystem;
using qv::ArrayData;
using qv::ArrayValue;
using qv::ColumnDesc;
using qv::ColumnKind;
using qv::DataType;
using qv::LockMode;
using qv::RecordValue;
using qv::TableDesc;
using qv::TableRef;
using qv::TableSyncData;
using qv::WritableTable;
using qv::WriteTableError;
using qv::testing::TempDir;
using qv::testing::file_bytes;
using qv::testing::write_file;

// Builds a scalar column whose default is def. Nothing here checks that def fits type, so callers
// pass matching pairs such as DataType::Int with a std::int32_t. The data manager type and group
// decide which columns share a manager.
ColumnDesc scalar_column(std::string name, DataType type, RecordValue def,
                         std::string dm = "StandardStMan", std::string group = "") {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = type;
  c.data_manager_type = std::move(dm);
  c.data_manager_group = std::move(group);
  c.kind = ColumnKind::scalar(std::move(def));
  return c;
}

// An array column has one axis here and, unlike a scalar column, no default value.
ColumnDesc array_column(std::string name, DataType type) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = type;
  c.data_manager_type = "StandardStMan";
  c.ndim = 1;
  c.kind = ColumnKind::array();
  return c;
}

// Tests address columns by position: 0 is the Int column A, 1 is the Double column B, and 2 is the
// first index without a column.
TableDesc two_columns() {
  TableDesc d;
  d.columns.push_back(scalar_column("A", DataType::Int, RecordValue(std::int32_t{0})));
  d.columns.push_back(scalar_column("B", DataType::Double, RecordValue(0.0)));
  return d;
}

// The buffered cell of a row, written or loaded.
RecordValue buffered(const WritableTable& t, std::uint64_t col, std::uint64_t row) {
  const qv::PendingColumn* pending = t.pending(col);
  // The written cell is asked for first because it takes precedence over a loaded one. A row in
  // neither gives a default RecordValue. The column must exist, since the pointer from pending is
  // used directly.
  if (auto written = pending->written.get(row)) return *written;
  return pending->loaded.get(row).value_or(RecordValue());
}

// Lists only the written rows, as pending_cells gives them. Cells that were merely loaded do not
// appear.
std::vector<std::uint64_t> pending_rows(const WritableTable& t, std::uint64_t col) {
  std::vector<std::uint64_t> rows;
  for (const auto& [row, value] : t.pending_cells(col)) rows.push_back(row);
  return rows;
}

// ------------------------------------------------------------------ edits

TEST(WritableEdit, PutcellChecksTheRowAndTheColumn) {
  WritableTable t = WritableTable::create("/tmp/x.tab", two_columns());
  // With 5 rows the valid indices are 0 to 4, so row 5 below is the first one refused. The refused
  // put leaves nothing pending.
  t.set_nrow(5);
  auto past = t.putcell(0, 5, RecordValue(std::int32_t{1}));
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "row 5 is out of range (table has 5 rows)");
  EXPECT_EQ(t.dirty(0), 0);
  auto no_col = t.putcell(2, 0, RecordValue(std::int32_t{1}));
  ASSERT_FALSE(no_col);
  // The message has two blanks in a row: an index without a column has no name to print.
  EXPECT_EQ(no_col.error().message(), "column  does not exist");
  t.set_nrow(6);
  ASSERT_TRUE(t.putcell(0, 5, RecordValue(std::int32_t{7})));
  // A second put to the same cell replaces the first, so one pending cell remains, holding 8.
  ASSERT_TRUE(t.putcell(0, 5, RecordValue(std::int32_t{8})));
  EXPECT_EQ(t.dirty(0), 1);
  EXPECT_EQ(t.dirty(1), 0);
  ASSERT_EQ(t.pending_cells(0).size(), 1u);
  EXPECT_EQ(buffered(t, 0, 5), RecordValue(std::int32_t{8}));
  // An unknown column has no pending cells, which is an empty result and not an error.
  EXPECT_TRUE(t.pending_cells(9).empty());
}

TEST(WritableEdit, PutcolStopsAtTheFirstErrorAndKeepsWhatWasPut) {
  WritableTable t = WritableTable::create("/tmp/x.tab", two_columns());
  t.set_nrow(5);
  std::vector<RecordValue> values(3, RecordValue(2.5));
  // Three values starting at row 4 of a 5-row table: row 4 is accepted and row 5 is refused. There
  // is no rollback, so 2.5 stays pending in row 4. A caller that needs all or nothing has to check
  // the range first.
  auto put = t.putcol(1, 4, values);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "row 5 is out of range (table has 5 rows)");
  EXPECT_EQ(pending_rows(t, 1), (std::vector<std::uint64_t>{4}));
}

TEST(WritableEdit, LoadedCellsAreNotWrittenCellsAndNeverReplaceThem) {
  WritableTable t = WritableTable::create("/tmp/x.tab", two_columns());
  t.set_nrow(3);
  ASSERT_TRUE(t.putcell(0, 1, RecordValue(std::int32_t{5})));
  // Row 1 already has a written 5, so loading 9 must not hide it. Row 2 has no written cell and
  // takes the loaded 9. The buffer thus holds 2 cells, but only row 1 counts as an edit.
  ASSERT_TRUE(t.load_cell(0, 1, RecordValue(std::int32_t{9})));
  ASSERT_TRUE(t.load_cell(0, 2, RecordValue(std::int32_t{9})));
  EXPECT_EQ(pending_rows(t, 0), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(t.pending(0)->size(), 2u);
  EXPECT_EQ(buffered(t, 0, 1), RecordValue(std::int32_t{5}));
}

TEST(WritableEdit, DropRowsShiftsPendingCellsAndIgnoresRowsPastTheEnd) {
  WritableTable t = WritableTable::create("/tmp/x.tab", two_columns());
  t.set_nrow(10);
  for (std::uint64_t row : {1ULL, 2ULL, 3ULL, 8ULL}) {
    ASSERT_TRUE(t.putcell(0, row, RecordValue(static_cast<std::int32_t>(row))));
  }
  // The list is unsorted, repeats 2 and names row 99, which does not exist. What counts is the set
  // {2, 7}, so 10 rows become 8. Pending row 1 stays, row 2 goes, row 3 becomes 2, and row 8
  // becomes 6 because two dropped rows lay before it.
  t.drop_rows({7, 2, 2, 99});
  EXPECT_EQ(t.nrow(), 8u);
  ASSERT_EQ(pending_rows(t, 0), (std::vector<std::uint64_t>{1, 2, 6}));
  EXPECT_EQ(buffered(t, 0, 2), RecordValue(std::int32_t{3}));
  EXPECT_EQ(buffered(t, 0, 6), RecordValue(std::int32_t{8}));

  t.drop_rows({});
  EXPECT_EQ(t.nrow(), 8u);
  // A table without columns keeps its row count when rows are dropped: it stays at 4.
  WritableTable empty = WritableTable::create("/tmp/x.tab", TableDesc{});
  empty.set_nrow(4);
  empty.drop_rows({0, 1});
  EXPECT_EQ(empty.nrow(), 4u);
}

TEST(WritableEdit, ColumnsAreAddedRemovedAndRenamedWithTheirCells) {
  WritableTable t = WritableTable::create("/tmp/x.tab", two_columns());
  t.set_nrow(2);
  ASSERT_TRUE(t.putcell(1, 0, RecordValue(1.0)));
  // addcol accepts a name that is already in use, so there are now two columns A, at 0 and 2. The
  // new one starts without pending cells.
  t.addcol(scalar_column("A", DataType::Int, RecordValue(std::int32_t{0})));
  ASSERT_EQ(t.desc().columns.size(), 3u);
  EXPECT_EQ(t.dirty(2), 0);
  ASSERT_TRUE(t.renamecol("A", "C"));
  EXPECT_EQ(t.desc().columns[0].name, "C");
  EXPECT_EQ(t.desc().columns[2].name, "A");  // only the first of that name
  auto missing = t.renamecol("Z", "Y");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "column Z does not exist");
  t.removecol(7);  // past the columns: nothing, no report
  EXPECT_EQ(t.desc().columns.size(), 3u);
  // B moves from index 1 to 0, and its pending cell must move with it. If the cells stayed behind,
  // the 1.0 put into row 0 would belong to no column or to the wrong one.
  t.removecol(0);
  EXPECT_EQ(t.desc().columns[0].name, "B");
  EXPECT_EQ(pending_rows(t, 0), (std::vector<std::uint64_t>{0}));
  EXPECT_EQ(t.dirty(0), 1);
}

TEST(WritableEdit, RemovingAnAbsentColumnKeywordStillMarksTheDescription) {
  WritableTable t = WritableTable::create("/tmp/x.tab", two_columns());
  EXPECT_FALSE(t.desc_changed());
  // Column 1 has no keyword UNIT, yet the call succeeds and sets the flag. desc_changed therefore
  // says that the description may differ, not that it does.
  ASSERT_TRUE(t.removecolkeyword(1, "UNIT"));
  EXPECT_TRUE(t.desc_changed());
  auto bad = t.removecolkeyword(2, "UNIT");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "column  does not exist");
}

TEST(WritableEdit, TableKeywordsGetRelativeSubtablePaths) {
  WritableTable t = WritableTable::create("/data/obs.ms", two_columns());
  // putkeyword rewrites the absolute path before storing it. A stored absolute path would no
  // longer match once the table directory was moved.
  t.putkeyword("ANTENNA", RecordValue(TableRef{"/data/obs.ms/ANTENNA"}));
  const RecordValue* kw = t.desc().keywords.get("ANTENNA");
  ASSERT_NE(kw, nullptr);
  EXPECT_EQ(*kw, RecordValue(TableRef{"././ANTENNA"}));
}

TEST(WritableEdit, SubtablePathsAreRelativisedAgainstTheTableAndItsParent) {
  struct Case {
    std::string path, dir, want;
  };
  // A path inside the table gets the prefix "././", and one beside it, under the same parent, gets
  // "./". Everything else stays as it is, including a path that is already relative. For example,
  // /data/cal.tab is not below /data/obs.ms but is below /data, so it becomes ./cal.tab. The last
  // two cases cover the root: a table at "/" leaves /x alone, and the parent "/" of /x turns /y
  // into ./y.
  const std::vector<Case> cases = {
      {"/data/obs.ms/ANTENNA", "/data/obs.ms", "././ANTENNA"},
      {"/data/obs.ms/SUB/X", "/data/obs.ms", "././SUB/X"},
      {"/data/cal.tab", "/data/obs.ms", "./cal.tab"},
      {"/other/x.tab", "/data/obs.ms", "/other/x.tab"},
      {"SOURCE", "/data/obs.ms", "SOURCE"},
      {"/x", "/", "/x"},
      {"/y", "/x", "./y"},
  };
  for (const Case& c : cases) {
    RecordValue got = qv::table::relativize_subtables(RecordValue(TableRef{c.path}), c.dir);
    EXPECT_EQ(got, RecordValue(TableRef{c.want})) << c.path << " against " << c.dir;
  }
  // Records are walked; no directory leaves everything alone.
  qv::TableRecord rec;
  ASSERT_TRUE(rec.set("T", RecordValue(TableRef{"/data/obs.ms/A"})));
  RecordValue nested = qv::table::relativize_subtables(RecordValue(rec), "/data/obs.ms");
  EXPECT_EQ(*nested.as_record()->get("T"), RecordValue(TableRef{"././A"}));
  EXPECT_EQ(qv::table::relativize_subtables(RecordValue(TableRef{"/a/b"}), std::nullopt),
            RecordValue(TableRef{"/a/b"}));
}

// ------------------------------------------------- values at the put boundary

TEST(WritablePut, ValuesAreConvertedToTheColumnTypeOrRefused) {
  TableDesc d;
  d.columns.push_back(scalar_column("I", DataType::Int, RecordValue(std::int32_t{0})));
  d.columns.push_back(scalar_column("D", DataType::Double, RecordValue(0.0)));
  d.columns.push_back(scalar_column("U", DataType::UChar, RecordValue(std::uint8_t{0})));
  d.columns.push_back(scalar_column("S", DataType::String, RecordValue(std::string())));
  d.columns.push_back(scalar_column("C", DataType::Complex, RecordValue(std::complex<float>())));
  d.columns.push_back(array_column("F", DataType::Float));
  WritableTable t = WritableTable::create("/tmp/x.tab", d);
  t.set_nrow(1);

  struct Case {
    std::uint64_t col;
    RecordValue in;
    std::optional<RecordValue> stored;  // none: refused with `message`
    std::string message;
  };
  // A number is converted when its value survives: 2.0 becomes the Int 2, but 1.5 has a fraction
  // and 2^40 is out of range. Text and numbers do not convert into each other. A real number put
  // into a complex column gets a zero imaginary part. Arrays are converted element by element, and
  // the error names the element that failed.
  const std::vector<Case> cases = {
      {0, RecordValue(std::int64_t{7}), RecordValue(std::int32_t{7}), ""},
      {0, RecordValue(std::int64_t{1} << 40), std::nullopt,
       "column I: row 0: cannot store 1099511627776 in an Int column: outside -2147483648 to 2147483647"},
      {0, RecordValue(1.5), std::nullopt, "column I: row 0: cannot store 1.5 in an Int column: it has a fraction"},
      {0, RecordValue(2.0), RecordValue(std::int32_t{2}), ""},
      {1, RecordValue(std::int32_t{3}), RecordValue(3.0), ""},
      {1, RecordValue(2.5F), RecordValue(2.5), ""},
      {1, RecordValue(std::string("x")), std::nullopt,
       "column D: row 0: cannot store the text 'x' in a Double column"},
      {2, RecordValue(std::int32_t{255}), RecordValue(std::uint8_t{255}), ""},
      {2, RecordValue(std::int32_t{256}), std::nullopt,
       "column U: row 0: cannot store 256 in a UChar column: outside 0 to 255"},
      {3, RecordValue(std::int32_t{1}), std::nullopt,
       "column S: row 0: cannot store the number 1 in a String column"},
      {4, RecordValue(2.0), RecordValue(std::complex<float>(2.0F, 0.0F)), ""},
      {5, RecordValue(1.0F), std::nullopt,
       "column F: row 0: cannot store the scalar 1 in a Float array column"},
      {5, RecordValue(ArrayValue{{2}, ArrayData(std::vector<double>{1.0, 2.0})}),
       RecordValue(ArrayValue{{2}, ArrayData(std::vector<float>{1.0F, 2.0F})}), ""},
      {5, RecordValue(ArrayValue{{1}, ArrayData(std::vector<std::string>{"a"})}), std::nullopt,
       "column F: row 0: element 0: cannot store the text 'a' in a Float array column"},
  };
  for (const Case& c : cases) {
    auto put = t.putcell(c.col, 0, c.in);
    if (c.stored) {
      ASSERT_TRUE(put) << put.error().message();
      // Every case uses row 0, where a later put replaces an earlier one. Equality also compares
      // the variant, so an std::int64_t 7 stored without conversion would not equal the expected
      // std::int32_t 7.
      EXPECT_EQ(buffered(t, c.col, 0), *c.stored);
    } else {
      ASSERT_FALSE(put);
      EXPECT_EQ(put.error().message(), c.message);
    }
  }
}

// ----------------------------------------------------------------- locks

TEST(WritableLock, CreateHasNoLockAndLockOnlyFollowsThePermanentFlag) {
  // A table made with create has no lock file behind it. lock then succeeds without locking
  // anything, and the permanent flag simply takes the value of the first argument.
  WritableTable t = WritableTable::create("/tmp/x.tab", two_columns());
  EXPECT_EQ(t.lock_handle(), nullptr);
  EXPECT_EQ(t.lock_options().mode, LockMode::NoLock);
  ASSERT_TRUE(t.lock(true, 1));
  EXPECT_TRUE(t.permanent_lock());
  ASSERT_TRUE(t.lock(false, 1));
  EXPECT_FALSE(t.permanent_lock());
}

TEST(WritableLock, ModesAreMappedAndReadLockingFollowsTheGivenMode) {
  struct Case {
    std::uint8_t given, mapped, read_locking;
  };
  // Auto and User each have a variant without read locking, and Default counts as Auto with it.
  // The mapped mode alone no longer tells them apart, so read_locking has to carry the difference.
  const std::vector<Case> cases = {
      {LockMode::AutoNoRead, LockMode::Auto, 0}, {LockMode::Default, LockMode::Auto, 1},
      {LockMode::UserNoRead, LockMode::User, 0}, {LockMode::User, LockMode::User, 1},
      {LockMode::NoLock, LockMode::NoLock, 0},
  };
  for (const Case& c : cases) {
    // Each case gets its own directory, so no lock file from an earlier mode is there.
    TempDir dir;
    // read_locking is passed as 0 every time, yet Default and User come out with 1: the value is
    // worked out from the given mode. The 7 and the 3 pass through unchanged.
    auto t = WritableTable::create_with_lock(dir.path(), two_columns(),
                                             qv::LockOptions{7, 3, c.given, 0});
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->lock_options(), (qv::LockOptions{7, 3, c.mapped, c.read_locking}));
    // NoLock is the one mode here that leaves the table without a lock handle.
    EXPECT_EQ(t->lock_handle() == nullptr, c.given == LockMode::NoLock);
    EXPECT_FALSE(t->permanent_lock());
  }
}

TEST(WritableLock, FinishWritesAFreshRecordAndThenRaisesTheModifyCounter) {
  TempDir dir;
  TableDesc d = two_columns();
  // The third column uses another data manager. A and B share StandardStMan, so the table has two
  // managers, and the record below has two entries in its last list.
  d.columns.push_back(scalar_column("I", DataType::Int, RecordValue(std::int32_t{0}),
                                    "IncrementalStMan", "ISM"));
  auto t = WritableTable::create_with_lock(dir.path(), d,
                                           qv::LockOptions{5, 0, LockMode::Auto, 1});
  ASSERT_TRUE(t) << t.error().message();
  t->set_nrow(12);
  ASSERT_TRUE(t->lock(true, 1));
  EXPECT_TRUE(t->permanent_lock());
  ASSERT_TRUE(t->finish_write_lock());
  {
    // This access to the lock file ends with the block, before the next finish_write_lock uses the
    // same handle.
    auto file = t->lock_handle()->lock();
    ASSERT_TRUE(file);
    auto info = (*file)->get_info();
    ASSERT_TRUE(info && info->has_value());
    // A fresh record holds 12 rows, 3 columns and counters that start at 1, with one more counter
    // for each of the two data managers.
    EXPECT_EQ(**info, (TableSyncData{12, 3, 1, 1, {1, 1}}));
    EXPECT_EQ((*file)->state(), qv::LockState::Write);  // permanent: kept
  }
  // With a record already present, finishing again raises its modify counter from 1 to 2. Others
  // can tell from the counter that the table was written.
  ASSERT_TRUE(t->finish_write_lock());
  auto file = t->lock_handle()->lock();
  auto info = (*file)->get_info();
  EXPECT_EQ((**info).modify_counter, 2u);
}

// A writer whose record is not the one on disk is told so under the lock;
// its row count stays until it is resynced (raising it alone would write
// defaults over the rows another process appended).
TEST(WritableLock, LockReportsAChangedRecordAndResyncTakesItsRows) {
  TempDir dir;
  auto t = WritableTable::create_with_lock(dir.path(), two_columns(),
                                           qv::LockOptions{5, 0, LockMode::Auto, 1});
  ASSERT_TRUE(t) << t.error().message();
  // disk_changed can itself fail. The lambda reports that as a test failure of its own and then
  // answers false, so an error is not mistaken for a changed record.
  const auto changed = [&] {
    auto answer = t->disk_changed();
    EXPECT_TRUE(answer);
    return answer && *answer;
  };
  ASSERT_TRUE(t->lock(false, 1));
  EXPECT_TRUE(changed());  // no record yet: nothing says the table is unchanged
  t->unlock();
  ASSERT_TRUE(t->lock(true, 1));
  t->set_nrow(10);
  ASSERT_TRUE(t->finish_write_lock());  // writes the record: 10 rows, counter 1
  t->unlock();
  // The record on disk is the one this writer wrote itself, so letting go of the lock and taking
  // it again reports no change.
  ASSERT_TRUE(t->lock(false, 1));
  EXPECT_FALSE(changed());
  {
    auto file = t->lock_handle()->lock();
    // Plays the part of another writer by putting a different record, with 40 rows and a higher
    // counter, directly into the lock file, past the table object.
    ASSERT_TRUE((*file)->put_info(TableSyncData{40, 2, 7, 1, {1}}));
  }
  ASSERT_TRUE(t->lock(false, 1));
  EXPECT_EQ(t->nrow(), 10u);
  EXPECT_FALSE(t->permanent_lock());  // a read lock leaves the flag alone
  EXPECT_TRUE(changed());
  // resync takes over the description, the row count and the identity of the directory together.
  // After that the record on disk counts as known, and disk_changed answers false.
  t->resync(two_columns(), 40, WritableTable::dir_identity(dir.path()));
  EXPECT_EQ(t->nrow(), 40u);
  EXPECT_FALSE(changed());
}

TEST(WritableLock, DroppingReleasesAPermanentWriteLock) {
  TempDir dir;
  auto t = WritableTable::create_with_lock(dir.path(), two_columns(),
                                           qv::LockOptions{5, 0, LockMode::Permanent, 1});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_TRUE(t->permanent_lock());
  // This copy of the handle outlives the table, so the lock state can still be read after the
  // table is gone.
  qv::lockfile::LockFileHandle handle = t->lock_handle();
  {
    auto file = handle->lock();
    EXPECT_EQ((*file)->state(), qv::LockState::Write);
  }
  { WritableTable gone = std::move(*t); }
  // The table was moved into a block that ended at once, which destroyed it. The handle is still
  // held here, so the state None shows that the table released the lock itself and did not leave
  // that to the closing of the last handle.
  auto file = handle->lock();
  EXPECT_EQ((*file)->state(), qv::LockState::None);
}

TEST(WritableLock, PermanentLockHeldElsewhereFailsAtOnceAndPermanentWaitWaits) {
  TempDir dir;
  const fs::path table = dir.path();
  {
    // The first table is destroyed at the end of this block, so its own lock cannot get in the way
    // of the holder below.
    auto made = WritableTable::create_with_lock(table, two_columns(), qv::LockOptions{5, 0, LockMode::Auto, 1});
    ASSERT_TRUE(made) << made.error().message();  // creates table.lock
  }
  qv::testing::LockHolder other(table / "table.lock", 1200000);
  // Without this check the next attempt might run before the holder has the lock, and then it
  // would wrongly succeed.
  ASSERT_TRUE(other.locked());
  // The order matters: Permanent has to be tried while the holder still has the lock.
  // PermanentWait comes afterwards and returns only once the holder has let go.
  auto refused = WritableTable::create_with_lock(table, two_columns(),
                                                 qv::LockOptions{5, 0, LockMode::Permanent, 1});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Permanent lock on table " + table.string() + " could not be acquired");
  auto waited = WritableTable::create_with_lock(table, two_columns(),
                                                qv::LockOptions{5, 0, LockMode::PermanentWait, 1});
  ASSERT_TRUE(waited) << waited.error().message();
  EXPECT_TRUE(waited->permanent_lock());
}

TEST(WritableLock, RefusedPermanentLockIsTheLockFileKindPassedOnUnchanged) {
  TempDir dir;
  const fs::path table = dir.path();
  {
    auto made = WritableTable::create_with_lock(table, two_columns(), qv::LockOptions{5, 0, LockMode::Auto, 1});
    ASSERT_TRUE(made) << made.error().message();
  }
  qv::testing::LockHolder other(table / "table.lock", 1200000);
  ASSERT_TRUE(other.locked());
  auto refused = WritableTable::create_with_lock(table, two_columns(),
                                                 qv::LockOptions{5, 0, LockMode::Permanent, 1});
  ASSERT_FALSE(refused);
  // The error from the lock file is not turned into text. It is kept as the cause behind the kind
  // Lower, so a caller can look for PermanentLock there without comparing messages.
  EXPECT_EQ(refused.error().kind, WriteTableError::Kind::Lower);
  ASSERT_NE(refused.error().cause, nullptr);
  const auto* lock_error = std::get_if<qv::LockFileError>(refused.error().cause.get());
  ASSERT_NE(lock_error, nullptr);
  EXPECT_EQ(lock_error->kind, qv::LockFileErrorKind::PermanentLock);
}

// ------------------------------------------------- row count in table.lock

// A sync blob of `version` (u32 or u64 row count) without counters.
std::vector<std::uint8_t> sync_blob(std::uint32_t version, std::uint64_t nrow) {
  qv::aipsio::Writer w(false);
  w.put_u32(0xBEBEBEBE);
  w.put_object_start("sync", version);
  // Version 1 stores the row count in 4 bytes and version 2 in 8. The cast drops the upper half,
  // so a version 1 blob needs a count below 2^32. The words after the count are fixed, so two
  // blobs of one version differ only in their rows.
  if (version == 1) {
    w.put_u32(static_cast<std::uint32_t>(nrow));
  } else {
    w.put_u64(nrow);
  }
  w.put_i32(-1);
  w.put_u32(4);
  w.put_object_end();
  return w.take();
}

// A table.lock: the request list, then the blobs one after the other; the
// length word gives the first blob's length.
std::vector<std::uint8_t> lock_with(const std::vector<std::vector<std::uint8_t>>& blobs) {
  // There must be at least one blob, because blobs[0] is read below. All bytes in front of the
  // blobs stay zero except the length word.
  std::uint64_t total = qv::lockfile::kSyncBlobAt;
  for (const auto& blob : blobs) total += blob.size();
  std::vector<std::uint8_t> file(total, 0);
  // The length covers the first blob only. Anything after it can be found only by looking beyond
  // the stated length.
  qv::store_be<std::uint32_t>(file.data() + qv::lockfile::kSyncLengthAt,
                              static_cast<std::uint32_t>(blobs[0].size()));
  std::uint64_t at = qv::lockfile::kSyncBlobAt;
  for (const auto& blob : blobs) {
    std::copy(blob.begin(), blob.end(), file.begin() + static_cast<std::ptrdiff_t>(at));
    at += blob.size();
  }
  return file;
}

TEST(PatchLockNrrow, EverySyncObjectOfAnUnattachedFileIsPatchedInPlace) {
  TempDir dir;
  // One blob of each version, with the second outside the length word. Both must be patched, each
  // in its own width of 8 or 4 bytes.
  const std::vector<std::uint8_t> bytes = lock_with({sync_blob(2, 5), sync_blob(1, 5)});
  write_file(dir.path() / "table.lock", bytes);
  ASSERT_TRUE(qv::lockfile::patch_lock_nrrow(dir.path(), 77));
  std::vector<std::uint8_t> after = file_bytes(dir.path() / "table.lock");
  ASSERT_EQ(after.size(), bytes.size());
  // Parsing starts at offset 264, where the first blob begins, and reads that one alone. The count
  // of changed bytes below covers the second.
  auto parsed = TableSyncData::parse(std::span(after).subspan(264));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->nrrow, 77u);
  std::vector<std::uint8_t> want = bytes;
  // Only the two row-count fields changed.
  std::size_t diffs = 0;
  // 5 and 77 both fit in one byte, so each patched count differs from the old one in a single
  // byte. Two counts make two differences, and a stray write anywhere else would raise the sum.
  for (std::size_t i = 0; i < after.size(); ++i) diffs += after[i] != want[i];
  EXPECT_EQ(diffs, 2u);
}

TEST(PatchLockNrrow, VersionOneCannotHoldFourGigaRowsAndNothingIsWritten) {
  TempDir dir;
  const std::vector<std::uint8_t> bytes = lock_with({sync_blob(1, 5)});
  write_file(dir.path() / "table.lock", bytes);
  // 4294967296 is 2^32, one more than the 4-byte count of version 1 can hold. The file is compared
  // afterwards to show that the refusal comes before any byte is written.
  auto r = qv::lockfile::patch_lock_nrrow(dir.path(), 4294967296ULL);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), (dir.path() / "table.lock").string() + ": 4294967296 rows do not fit");
  EXPECT_EQ(file_bytes(dir.path() / "table.lock"), bytes);
}

TEST(PatchLockNrrow, ARowCountTooWideIsItsOwnKind) {
  TempDir dir;
  write_file(dir.path() / "table.lock", lock_with({sync_blob(1, 5)}));
  auto r = qv::lockfile::patch_lock_nrrow(dir.path(), 4294967296ULL);
  ASSERT_FALSE(r);
  // The error has its own kind and carries the row count, so a caller can recognise this case
  // without reading the message.
  EXPECT_EQ(r.error().kind, qv::LockFileErrorKind::RowsDoNotFit);
  EXPECT_EQ(r.error().nrow, 4294967296ULL);
}

TEST(PatchLockNrrow, NoLockFileSucceedsAndCreatesNothing) {
  TempDir dir;
  // A table without table.lock has no count to patch. That is a success, and the file must not
  // appear as a side effect.
  ASSERT_TRUE(qv::lockfile::patch_lock_nrrow(dir.path(), 3));
  EXPECT_FALSE(fs::exists(dir.path() / "table.lock"));
}

// --------------------------------------------------------------- array file

TEST(ArrayFile, MissingFileIsCreatedOnFinishWithTheEndWord) {
  TempDir dir;
  qv::journal::FlushWriter writer(dir.path(), /*journaled=*/false);
  // Opening a missing file is not an error: the object just reports that it does not exist yet.
  // The 3 becomes part of the file name, table.f3i.
  auto f = qv::ssm::ArrayFile::open(dir.path(), 3, false, writer);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_FALSE(f->exists());
  // finish is called on a moved object, so f must not be used afterwards.
  ASSERT_TRUE(std::move(*f).finish());
  std::vector<std::uint8_t> bytes = file_bytes(dir.path() / "table.f3i");
  ASSERT_EQ(bytes.size(), 16u);
  // The 8 bytes at offset 4 hold the end of the file in little-endian order. With only the 16-byte
  // head present, the end is 16.
  EXPECT_EQ(qv::load<std::uint64_t>(bytes.data() + 4, true), 16u);
}

TEST(ArrayFile, PrefixedFilesGetAWordBeforeEachRecordAndRewritesSkipIt) {
  TempDir dir;
  std::vector<std::uint8_t> head(16, 0);
  head[0] = 1;  // little-endian head word 1: prefixed records
  write_file(dir.path() / "table.f0i", head);
  qv::journal::FlushWriter writer(dir.path(), /*journaled=*/false);
  auto f = qv::ssm::ArrayFile::open(dir.path(), 0, false, writer);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_TRUE(f->prefixed());
  auto ref = f->push(std::vector<std::uint8_t>{0xAA, 0xBB});
  ASSERT_TRUE(ref);
  // The reference is the offset of the word in front of the record, not of its data. The record
  // starts at 16, right after the head, and its bytes start at 20.
  EXPECT_EQ(*ref, 16u);
  // The record made when it is written, from the cell given.
  struct Copy final : qv::ssm::RecordMaker {
    // The length of out says how many bytes are wanted, and from is where they start in the cell.
    void make(const std::uint8_t* cell, std::uint64_t from, std::span<std::uint8_t> out) const override {
      std::copy(cell + from, cell + from + out.size(), out.begin());
    }
  };
  // The run holds a plain pointer to this array, and the record is made from it only when it is
  // written. The array therefore has to live until finish is done.
  const std::uint8_t cell[] = {0xCC};
  // Rewrites one byte of the record. The run is given the reference 16, and the 4-byte word there
  // has to be skipped: 0xAA at offset 20 becomes 0xCC, while 0xBB at 21 and the word itself stay.
  f->rewrite(qv::ssm::RecordRun{*ref, 1, 1, cell, 0, std::make_shared<Copy>()});
  ASSERT_TRUE(std::move(*f).finish());
  std::vector<std::uint8_t> bytes = file_bytes(dir.path() / "table.f0i");
  // 16 bytes of head, 4 for the word and 2 of data make 22, which is also the end stored at offset
  // 4. The rewrite adds nothing to the length.
  ASSERT_EQ(bytes.size(), 22u);
  EXPECT_EQ(qv::load<std::uint32_t>(bytes.data() + 16, true), 1u);
  EXPECT_EQ(bytes[20], 0xCC);
  EXPECT_EQ(bytes[21], 0xBB);
  EXPECT_EQ(qv::load<std::uint64_t>(bytes.data() + 4, true), 22u);
}

TEST(ArrayFile, PositionedReadPastTheEndFails) {
  TempDir dir;
  write_file(dir.path() / "f", {1, 2, 3});
  auto fd = qv::datafile::open_rw(dir.path() / "f");
  ASSERT_TRUE(fd);
  // Offset 1 and length 2 reach exactly to the end of the 3 bytes, which is still allowed.
  auto got = qv::datafile::read_at(fd->get(), dir.path() / "f", 1, 2);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::uint8_t>{2, 3}));
  // Only one byte is left at offset 2. A short read is an error and does not return the part that
  // was there.
  auto past = qv::datafile::read_at(fd->get(), dir.path() / "f", 2, 2);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), (dir.path() / "f").string() + ": unexpected end of file");
  // open_rw does not create a missing file. It passes on the system's own error text after the
  // path.
  auto missing = qv::datafile::open_rw(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), (dir.path() / "none").string() + ": No such file or directory");
}

}  // namespace
