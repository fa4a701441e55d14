// WritableTable::flush: the choice between patching and the full rewrite, the
// locality of patches (byte diffs of the data files), the rebuild of one
// manager, the synchronisation record, and the write lock against another
// process.
#include <gtest/gtest.h>

#include <chrono>
#include <complex>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "table/column_set.h"
#include "lock_holder.h"
#include "lockfile/layout.h"
#include "ssm/cells.h"
#include "ssm/encode.h"
#include "table/create.h"
#include "ssm/builder.h"
#include "ism/builder.h"
#include "ism/encode.h"
#include "ism/file.h"
#include "table/table.h"
#include "table/table_dat.h"
#include "tsm/builder.h"
#include "table/writable.h"
#include "temp_dir.h"
#include "tsm/tsm_file.h"
#include "util/bytes.h"
#include "util/format.h"

namespace {

namespace fs = std::filesystem;
using qv::ArrayData;
using qv::ArrayValue;
using qv::BoolElem;
using qv::ColumnDesc;
using qv::ColumnKind;
using qv::DataType;
using qv::LockMode;
using qv::LockOptions;
using qv::RecordValue;
using qv::TableDesc;
using qv::TableSyncData;
using qv::WritableTable;
using qv::testing::TempDir;
using qv::testing::file_bytes;
using qv::testing::write_file;
using Bytes = std::vector<std::uint8_t>;

// The default passed here is the value that rows without a written cell read back after a rewrite
// or an append, which several tests below rely on.
ColumnDesc scalar_column(std::string name, DataType type, RecordValue def) {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = type;
  c.data_manager_type = "StandardStMan";
  c.kind = ColumnKind::scalar(std::move(def));
  return c;
}

// Only the number of axes is fixed, not the shape, so cells may differ in length. A StandardStMan
// column then keeps its arrays in table.f0i. Tests that need cells of a fixed shape set it on the
// result.
ColumnDesc array_column(std::string name, DataType type, std::string dm = "StandardStMan") {
  ColumnDesc c;
  c.name = std::move(name);
  c.data_type = type;
  c.data_manager_type = std::move(dm);
  c.ndim = 1;
  c.kind = ColumnKind::array();
  return c;
}

RecordValue int_array(std::vector<std::int32_t> v) {
  // The length has to be taken before the vector is moved into the array data on the next line.
  const auto n = static_cast<std::uint32_t>(v.size());
  return RecordValue(ArrayValue{{n}, ArrayData(std::move(v))});
}

// Every regular file of a directory with its bytes.
std::map<std::string, Bytes> snapshot(const fs::path& dir) {
  std::map<std::string, Bytes> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) out[entry.path().filename().string()] = file_bytes(entry.path());
  }
  return out;
}

// Byte offsets at which two files of equal length differ.
std::vector<std::size_t> diff_offsets(const Bytes& a, const Bytes& b) {
  std::vector<std::size_t> out;
  // A difference in length is only recorded, because a function that returns a value cannot use
  // ASSERT. The loop therefore stops at the shorter file and does not read past its end.
  EXPECT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i] != b[i]) out.push_back(i);
  }
  return out;
}

// A StandardStMan table of `nrow` rows: Int "A" = 10*row, Bool "B" = false,
// Double "C" = row / 2.
TableDesc abc_desc() {
  TableDesc d;
  d.name = "t";
  // The default -1 is no multiple of 10, so a row of A that fell back to its default cannot be
  // mistaken for a stored one.
  d.columns.push_back(scalar_column("A", DataType::Int, RecordValue(std::int32_t{-1})));
  d.columns.push_back(scalar_column("B", DataType::Bool, RecordValue(false)));
  d.columns.push_back(scalar_column("C", DataType::Double, RecordValue(0.0)));
  return d;
}

// Fills the three columns of abc_desc in their order. A failed ASSERT leaves only this helper; the
// calling test carries on.
void create_abc(const fs::path& dir, std::uint64_t nrow) {
  std::vector<std::vector<RecordValue>> values(3);
  for (std::uint64_t row = 0; row < nrow; ++row) {
    values[0].emplace_back(static_cast<std::int32_t>(10 * row));
    values[1].emplace_back(false);
    values[2].emplace_back(static_cast<double>(row) / 2);
  }
  auto created = qv::table::create_table(dir, abc_desc(), values);
  ASSERT_TRUE(created) << created.error().message();
}

// Sets up a writer on an existing table. A snapshot supplies the description and the row count,
// and load_nrow registers that count as the one already on disk, which flush later compares with
// the table it finds. Tests that add rows call set_nrow or add_rows afterwards. No locking is the
// default, so only the lock tests pass options.
WritableTable writer_of(const fs::path& dir, const LockOptions& options = LockOptions::no_lock()) {
  auto snap = qv::table::Table::open(dir);
  EXPECT_TRUE(snap) << snap.error().message();
  auto t = WritableTable::create_with_lock(dir, snap->desc(), options);
  EXPECT_TRUE(t) << t.error().message();
  t->load_nrow(snap->nrow());
  return std::move(*t);
}

// Opens the table afresh on each call, so it reads what is on disk and never a cell still pending
// in a writer.
RecordValue cell(const fs::path& dir, std::uint64_t col, std::uint64_t row) {
  auto snap = qv::table::Table::open(dir);
  EXPECT_TRUE(snap) << snap.error().message();
  auto got = snap->getcell(col, row);
  EXPECT_TRUE(got) << got.error().message();
  return got ? *got : RecordValue();
}

// Returns nothing both when the lock file has no synchronisation record and when the record cannot
// be parsed.
std::optional<TableSyncData> sync_record(const fs::path& dir) {
  Bytes lock = file_bytes(dir / "table.lock");
  // A file that ends exactly at the record's offset holds no byte of it, hence <= and not <.
  if (lock.size() <= qv::lockfile::kSyncBlobAt) return std::nullopt;
  auto parsed = TableSyncData::parse(std::span(lock).subspan(qv::lockfile::kSyncBlobAt));
  if (!parsed) return std::nullopt;
  return *parsed;
}

// --------------------------------------------------------------- the lock

TEST(Flush, EmptyFlushTakesAndReleasesTheLockAndChangesOnlyTheSyncRecord) {
  TempDir dir;
  create_abc(dir.path(), 10);
  WritableTable t = writer_of(dir.path(), LockOptions{5, 0, LockMode::Auto, 1});
  // The first flush puts the lock file into its synced form, so that the second one differs from
  // it in the counter alone.
  auto first = t.flush();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(*first, dir.path());
  auto before = snapshot(dir.path());
  ASSERT_TRUE(t.flush());
  auto after = snapshot(dir.path());
  ASSERT_EQ(before.size(), after.size());
  // The lock file is left out here because a flush updates its synchronisation record even when no
  // cell is pending; it is compared separately below.
  for (const auto& [name, bytes] : before) {
    if (name != "table.lock") {
      EXPECT_EQ(after[name], bytes) << name;
    }
  }
  auto sync = sync_record(dir.path());
  ASSERT_TRUE(sync);
  // A flush counts even with nothing to write, so two flushes give 2. Stepping from 1 to 2 alters
  // a single byte of the stored integer, which is why one differing byte is expected below.
  EXPECT_EQ(sync->modify_counter, 2u);
  EXPECT_EQ(sync->nrrow, 10u);
  EXPECT_EQ(sync->ncolumn, 3);
  // Only the modify counter's bytes changed.
  EXPECT_EQ(diff_offsets(before["table.lock"], after["table.lock"]).size(), 1u);
  // The lock must be free again after flush returns, or other processes would stay shut out while
  // this writer lives.
  auto file = t.lock_handle()->lock();
  EXPECT_EQ((*file)->state(), qv::LockState::None);
  EXPECT_EQ(t.rewrite_count(), 0u);
}

// A failure below the writer stays typed inside WriteTableError, so a caller
// can tell a lost data file (a system error on a path) from other failures.
TEST(Flush, StorageFailureKeepsTheErrorOfTheLayerBelow) {
  TempDir dir;
  create_abc(dir.path(), 10);
  WritableTable t = writer_of(dir.path());
  // A pending cell in this manager means that flush has to reach table.f0, whose removal then
  // makes it fail.
  ASSERT_TRUE(t.putcell(0, 1, RecordValue(std::int32_t{5})));
  fs::remove(dir.path() / "table.f0");
  auto failed = t.flush();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, qv::WriteTableError::Kind::Storage);
  ASSERT_NE(failed.error().cause, nullptr);
  // The cause is a variant, and its string alternative carries text only. A system error must
  // arrive as one of the typed alternatives.
  EXPECT_FALSE(std::holds_alternative<std::string>(*failed.error().cause)) << failed.error().message();
  // A search that may match only at position 0 tests for a prefix. The rest of the text depends on
  // the path and the system.
  EXPECT_EQ(failed.error().message().rfind("storage error: ", 0), 0u) << failed.error().message();
}

TEST(Flush, FailedFlushReleasesTheLockAndLeavesTheSyncRecord) {
  TempDir dir;
  create_abc(dir.path(), 10);
  WritableTable t = writer_of(dir.path(), LockOptions{5, 0, LockMode::Auto, 1});
  // This flush leaves a complete synchronisation record behind, so the bytes saved next are a
  // meaningful reference for the failed flush.
  ASSERT_TRUE(t.flush());
  const Bytes lock_before = file_bytes(dir.path() / "table.lock");
  ASSERT_TRUE(t.putcell(0, 1, RecordValue(std::int32_t{5})));
  fs::remove(dir.path() / "table.f0");
  auto failed = t.flush();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message().rfind("storage error: ", 0), 0u) << failed.error().message();
  // Equal bytes mean the modify counter did not advance. Other processes must not be told of a
  // change that never reached the disk.
  EXPECT_EQ(file_bytes(dir.path() / "table.lock"), lock_before);
  auto file = t.lock_handle()->lock();
  // The failure path has to release the lock just as success does.
  EXPECT_EQ((*file)->state(), qv::LockState::None);
  EXPECT_EQ(t.dirty(0), 1);  // nothing was written: the cell stays pending
}

// A flush waits while another process holds the write lock, then succeeds.
TEST(Flush, WaitsForAnotherProcessHoldingTheWriteLock) {
  TempDir dir;
  create_abc(dir.path(), 4);
  qv::testing::LockHolder other(dir.path() / "table.lock", 1500000);
  // The other process must hold the lock before the writer starts; otherwise the flush would have
  // nothing to wait for.
  ASSERT_TRUE(other.locked());

  // The writer is set up while the lock is still held elsewhere. The wait has to fall in flush,
  // which is the only call between the two clock readings.
  WritableTable t = writer_of(dir.path(), LockOptions{5, 0, LockMode::Auto, 1});
  ASSERT_TRUE(t.putcell(0, 2, RecordValue(std::int32_t{99})));
  const auto start = std::chrono::steady_clock::now();
  auto flushed = t.flush();
  const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(flushed) << flushed.error().message();
  // The clock starts only after the holder has its lock and the writer is ready, so the measured
  // wait is shorter than the full hold. The bound leaves room for that.
  EXPECT_GE(waited, 0.9);
  EXPECT_EQ(cell(dir.path(), 0, 2), RecordValue(std::int32_t{99}));
}

// ------------------------------------------------- patching StandardStMan

TEST(Flush, BoolRowsOfOneBucketChangeOnlyTheirTwoBits) {
  TempDir dir;
  create_abc(dir.path(), 10);
  const Bytes before = file_bytes(dir.path() / "table.f0");
  WritableTable t = writer_of(dir.path());
  // Rows 3 and 5 share one byte of the bucket, because a Bool takes one bit. The patch has to
  // merge its bits into the stored byte instead of replacing it.
  ASSERT_TRUE(t.putcell(1, 3, RecordValue(true)));
  ASSERT_TRUE(t.putcell(1, 5, RecordValue(true)));
  ASSERT_TRUE(t.flush());
  const Bytes after = file_bytes(dir.path() / "table.f0");
  const std::vector<std::size_t> diffs = diff_offsets(before, after);
  ASSERT_EQ(diffs.size(), 1u);
  // Row r is bit r % 8, counted from the lowest, so the two rows give the mask 8 + 32 = 40. An
  // exclusive or equal to that mask shows that the other six bits kept their values.
  EXPECT_EQ(before[diffs[0]] ^ after[diffs[0]], (1 << 3) | (1 << 5));
  for (std::uint64_t row = 0; row < 10; ++row) {
    EXPECT_EQ(cell(dir.path(), 1, row), RecordValue(row == 3 || row == 5)) << row;
  }
  // Once the cells are on disk they are neither pending nor dirty, so a later flush does not write
  // them again.
  EXPECT_TRUE(t.pending_cells(1).empty());
  EXPECT_EQ(t.dirty(1), 0);
}

TEST(Flush, DoubleCellsInTwoBucketsChangeExactlyTheirBytes) {
  TempDir dir;
  create_abc(dir.path(), 40);  // 32 rows per bucket: rows 31 and 32 lie in two buckets
  const Bytes before = file_bytes(dir.path() / "table.f0");
  WritableTable t = writer_of(dir.path());
  ASSERT_TRUE(t.putcell(2, 31, RecordValue(-7.25)));
  // An Int is accepted for a Double column. The conversion has to happen before the cell is
  // encoded, since the stored slot is 8 bytes wide.
  ASSERT_TRUE(t.putcell(2, 32, RecordValue(std::int32_t{3})));  // converted to Double
  ASSERT_TRUE(t.flush());
  const Bytes after = file_bytes(dir.path() / "table.f0");
  const std::vector<std::size_t> diffs = diff_offsets(before, after);
  ASSERT_FALSE(diffs.empty());
  // Two Doubles span 16 bytes, but bytes that happen to stay equal do not show up. Going from 15.5
  // to -7.25 alters only two bytes and from 16.0 to 3.0 only one, so the test gives an upper bound
  // and no exact count.
  EXPECT_LE(diffs.size(), 16u);
  EXPECT_EQ(cell(dir.path(), 2, 31), RecordValue(-7.25));
  EXPECT_EQ(cell(dir.path(), 2, 32), RecordValue(3.0));
  // Rows 30 and 33 are the neighbours on the outer sides of the two patched cells. They would
  // change if a patch were one slot off or wrote too much.
  EXPECT_EQ(cell(dir.path(), 2, 30), RecordValue(15.0));
  EXPECT_EQ(cell(dir.path(), 2, 33), RecordValue(16.5));
}

TEST(Flush, IndirectArraySameShapeKeepsItsRecordAndANewShapeIsAppended) {
  TempDir dir;
  TableDesc d;
  // The column has no fixed shape, so table.f0 keeps an 8-byte reference per cell and the arrays
  // themselves are records in table.f0i.
  d.columns.push_back(array_column("V", DataType::Int));
  std::vector<std::vector<RecordValue>> values(1);
  for (std::int32_t row = 0; row < 4; ++row) values[0].push_back(int_array({row, row, row}));
  ASSERT_TRUE(qv::table::create_table(dir.path(), d, values));
  const Bytes data_before = file_bytes(dir.path() / "table.f0");
  const Bytes array_before = file_bytes(dir.path() / "table.f0i");

  {
    // Each writer lives in its own block, so the second one starts from the files that the first
    // left behind.
    WritableTable t = writer_of(dir.path());
    ASSERT_TRUE(t.putcell(0, 1, int_array({7, 8, 9})));
    ASSERT_TRUE(t.flush());
  }
  EXPECT_EQ(file_bytes(dir.path() / "table.f0"), data_before);  // the reference stays
  const Bytes array_same = file_bytes(dir.path() / "table.f0i");
  const std::vector<std::size_t> changed = diff_offsets(array_before, array_same);
  // Each of the three elements goes from 1 to 7, 8 or 9 and so alters at least one byte. Together
  // they cannot alter more than their 12 bytes.
  EXPECT_GE(changed.size(), 3u);
  EXPECT_LE(changed.size(), 12u);  // within the three elements of one record
  EXPECT_EQ(cell(dir.path(), 0, 1), int_array({7, 8, 9}));

  {
    WritableTable t = writer_of(dir.path());
    ASSERT_TRUE(t.putcell(0, 2, int_array({1, 2, 3, 4})));
    ASSERT_TRUE(t.flush());
  }
  // The old record of row 2 holds three elements and has no room for four. The new record goes to
  // the end, while the old one stays in the file with nothing referring to it.
  const Bytes array_grown = file_bytes(dir.path() / "table.f0i");
  // A record of one axis and four Int elements at the old end of the file.
  ASSERT_EQ(array_grown.size(), array_same.size() + 4 + 4 + 16);
  // The first 12 bytes are skipped because they contain the stored file length, which has to
  // change. The old records behind them must stay byte for byte, since the other rows still refer
  // to them.
  EXPECT_TRUE(std::equal(array_same.begin() + 12, array_same.end(), array_grown.begin() + 12));
  // The length stored at byte 4 must include the new record.
  EXPECT_EQ(qv::load<std::uint64_t>(array_grown.data() + 4, true), array_grown.size());
  const std::vector<std::size_t> ref_diffs = diff_offsets(data_before, file_bytes(dir.path() / "table.f0"));
  EXPECT_FALSE(ref_diffs.empty());
  // Offsets at most 7 apart lie within 8 consecutive bytes, so the reference of row 2 is the only
  // one that changed.
  EXPECT_LE(ref_diffs.back() - ref_diffs.front(), 7u);  // one 8-byte reference
  EXPECT_EQ(cell(dir.path(), 0, 2), int_array({1, 2, 3, 4}));
  EXPECT_EQ(cell(dir.path(), 0, 3), int_array({3, 3, 3}));
}

TEST(Flush, AWrittenStringRebuildsTheManagerAndTableDatDescribesTheNewFile) {
  TempDir dir;
  // The manager on disk has a layout this system would not choose: an extra
  // Int column first in every bucket, which table.dat does not list.
  TableDesc wide;
  wide.columns.push_back(scalar_column("X", DataType::Int, RecordValue(std::int32_t{0})));
  wide.columns.push_back(scalar_column("A", DataType::Int, RecordValue(std::int32_t{0})));
  wide.columns.push_back(scalar_column("S", DataType::String, RecordValue(std::string())));
  std::vector<std::vector<RecordValue>> values(3);
  for (std::int32_t row = 0; row < 5; ++row) {
    values[0].emplace_back(std::int32_t{-1});
    values[1].emplace_back(row);
    values[2].emplace_back(std::string(1, static_cast<char>('a' + row)));
  }
  // The data file is built with all three columns; X is taken out of the description only
  // afterwards.
  auto built = qv::ssm::build_ssm_data(5, "StandardStMan", wide, values, {0, 1, 2});
  ASSERT_TRUE(built) << built.error().message();
  TableDesc narrow;
  narrow.columns = {wide.columns[1], wide.columns[2]};
  qv::ssm::StandardStMan blob = built->blob;
  // The offsets and the index map run in step with the columns, one entry each, so both lose the
  // entry of X. A keeps the offset it has behind X, which is what makes this layout differ from
  // one built for A and S alone.
  blob.offsets.erase(blob.offsets.begin());
  blob.index_map.erase(blob.index_map.begin());
  // The list {0, 0} assigns both remaining columns to the manager with sequence number 0.
  auto dat = qv::table::build_table_dat_with_seq_count(
      false, 5, narrow, {{"StandardStMan", qv::ssm::write_standard_stman(blob), 0}}, {0, 0}, 1);
  ASSERT_TRUE(dat);
  fs::create_directories(dir.path());
  write_file(dir.path() / "table.dat", *dat);
  write_file(dir.path() / "table.f0", built->data_file.bytes());
  // Confirms that the hand-edited table can be read before the writer touches it, so a later
  // mismatch comes from the flush.
  ASSERT_EQ(cell(dir.path(), 0, 3), RecordValue(std::int32_t{3}));

  WritableTable t = writer_of(dir.path());
  // A String cell is not patched in place here; it makes flush build the manager's data file anew
  // from the columns that table.dat lists.
  ASSERT_TRUE(t.putcell(1, 2, RecordValue(std::string("changed"))));
  auto flushed = t.flush();
  ASSERT_TRUE(flushed) << flushed.error().message();
  EXPECT_EQ(t.rewrite_count(), 0u);  // one manager rebuilt, no full rewrite
  for (std::int32_t row = 0; row < 5; ++row) {
    // The rebuilt file has no X in front, so A moves. If table.dat kept the old offsets, these
    // reads would land in the wrong place.
    EXPECT_EQ(cell(dir.path(), 0, static_cast<std::uint64_t>(row)), RecordValue(row));
  }
  EXPECT_EQ(cell(dir.path(), 1, 2), RecordValue(std::string("changed")));
  EXPECT_EQ(cell(dir.path(), 1, 4), RecordValue(std::string("e")));
}

TEST(Flush, ARowPastTheIndexFailsAndWritesNothing) {
  TempDir dir;
  create_abc(dir.path(), 10);
  // table.dat claims 40 rows; the data file's index covers 10.
  auto parsed = qv::table::parse_table_dat(file_bytes(dir.path() / "table.dat"));
  ASSERT_TRUE(parsed);
  // The manager's own blob is written back unchanged, so the row count is the only claim that no
  // longer agrees with the data file.
  const qv::table::DataManager& dm = parsed->column_set.data_managers[0];
  auto dat = qv::table::build_table_dat_with_seq_count(
      false, 40, parsed->desc,
      {{dm.type_name, qv::ssm::write_standard_stman(*dm.standard_stman()), dm.seq}}, {0, 0, 0}, 1);
  ASSERT_TRUE(dat);
  write_file(dir.path() / "table.dat", *dat);
  const Bytes before = file_bytes(dir.path() / "table.f0");
  // No snapshot opens on it; a writer that was told 40 rows still must not
  // write past the index.
  auto snap = qv::table::Table::open(dir.path());
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().message(), fmt::format("storage error: {}: row count 40 exceeds the 10 rows held by table.f0",
                                                dir.path().string()));
  // The helper writer_of cannot be used here, because it starts by opening a snapshot and that has
  // just been shown to fail. The description comes from the parsed table.dat instead.
  auto made = WritableTable::create_with_lock(dir.path(), parsed->desc, LockOptions::no_lock());
  ASSERT_TRUE(made) << made.error().message();
  WritableTable t = std::move(*made);
  t.load_nrow(40);
  ASSERT_EQ(t.nrow(), 40u);
  // Row 2 could be patched by itself. Paired with row 35 it shows that the row numbers are checked
  // before the first byte is written: the file must stay the same even for the valid row.
  ASSERT_TRUE(t.putcell(0, 2, RecordValue(std::int32_t{1})));
  ASSERT_TRUE(t.putcell(0, 35, RecordValue(std::int32_t{1})));
  auto flushed = t.flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().message(), "storage error: SSM row 35 out of range");
  EXPECT_EQ(file_bytes(dir.path() / "table.f0"), before);
}

TEST(Flush, DirectArrayCellsArePatchedInsideTheirBucket) {
  TempDir dir;
  TableDesc d;
  ColumnDesc direct = array_column("D", DataType::Int);
  // With this option and a fixed shape the array lies in the bucket itself, like a scalar, and not
  // as a record in table.f0i.
  direct.option = 1;  // Direct
  direct.shape = std::vector<std::int64_t>{3};
  d.columns.push_back(direct);
  // A second column in the same bucket gives a patch that runs past its cell something to damage.
  d.columns.push_back(scalar_column("A", DataType::Int, RecordValue(std::int32_t{0})));
  std::vector<std::vector<RecordValue>> values(2);
  for (std::int32_t row = 0; row < 6; ++row) {
    values[0].push_back(int_array({row, row, row}));
    values[1].emplace_back(row);
  }
  ASSERT_TRUE(qv::table::create_table(dir.path(), d, values));
  const Bytes before = file_bytes(dir.path() / "table.f0");
  WritableTable t = writer_of(dir.path());
  ASSERT_TRUE(t.putcell(0, 4, int_array({-1, -2, -3})));
  ASSERT_TRUE(t.flush());
  EXPECT_EQ(t.rewrite_count(), 0u);
  const std::vector<std::size_t> diffs = diff_offsets(before, file_bytes(dir.path() / "table.f0"));
  ASSERT_FALSE(diffs.empty());
  // The cell goes from 4, 4, 4 to -1, -2, -3, which alters each of its 12 bytes. The first and the
  // last of them are 11 apart.
  EXPECT_LE(diffs.back() - diffs.front(), 11u);  // one cell of three Ints
  EXPECT_EQ(cell(dir.path(), 0, 4), int_array({-1, -2, -3}));
  // Rows 3 and 5 lie directly before and after the patched cell.
  EXPECT_EQ(cell(dir.path(), 0, 3), int_array({3, 3, 3}));
  EXPECT_EQ(cell(dir.path(), 0, 5), int_array({5, 5, 5}));
}

TEST(Flush, IncrementalStManCellsChangeOnlyTheirFile) {
  TempDir dir;
  TableDesc d = abc_desc();
  ColumnDesc ism = scalar_column("I", DataType::Int, RecordValue(std::int32_t{0}));
  // The other manager type puts this column into a second manager with its own file, so table.f0
  // has no reason to change.
  ism.data_manager_type = "IncrementalStMan";
  d.columns.push_back(ism);
  std::vector<std::vector<RecordValue>> values(4);
  for (std::int32_t row = 0; row < 8; ++row) {
    values[0].emplace_back(row);
    values[1].emplace_back(false);
    values[2].emplace_back(0.5);
    values[3].emplace_back(std::int32_t{7});
  }
  ASSERT_TRUE(qv::table::create_table(dir.path(), d, values));
  const Bytes ssm_before = file_bytes(dir.path() / "table.f0");
  WritableTable t = writer_of(dir.path());
  // This manager stores a value once for a run of equal rows. The single run of 7 must split into
  // rows 0 to 4, row 5 and rows 6 to 7; without the split, the last two rows would take over -5.
  ASSERT_TRUE(t.putcell(3, 5, RecordValue(std::int32_t{-5})));
  auto flushed = t.flush();
  ASSERT_TRUE(flushed) << flushed.error().message();
  EXPECT_EQ(t.rewrite_count(), 0u);
  EXPECT_EQ(file_bytes(dir.path() / "table.f0"), ssm_before);
  for (std::uint64_t row = 0; row < 8; ++row) {
    EXPECT_EQ(cell(dir.path(), 3, row), RecordValue(std::int32_t{row == 5 ? -5 : 7})) << row;
  }
}

TEST(Flush, LoadedCellsAloneTouchNoFile) {
  TempDir dir;
  create_abc(dir.path(), 4);
  const Bytes before = file_bytes(dir.path() / "table.f0");
  WritableTable t = writer_of(dir.path());
  // A loaded cell counts as a copy of what is on disk and does not become dirty. The value 123
  // differs from the stored 10 on purpose, so that a write would show.
  ASSERT_TRUE(t.load_cell(0, 1, RecordValue(std::int32_t{123})));
  ASSERT_TRUE(t.flush());
  EXPECT_EQ(file_bytes(dir.path() / "table.f0"), before);
  EXPECT_EQ(cell(dir.path(), 0, 1), RecordValue(std::int32_t{10}));
  EXPECT_EQ(t.pending(0)->size(), 1u);  // a skipped manager keeps its cells
}

TEST(Flush, ManagersThatCannotBePatchedFailWithTheirMessage) {
  struct Case {
    std::string dm_type;
    std::uint32_t column_seq;  // the manager's own sequence number is 0
    std::string message;
  };
  // The first case names a type for which flush has no way to write. In the second the type is
  // supported, but the column points to sequence number 3 while the only manager has 0.
  const std::vector<Case> cases = {
      {"VirtualStMan", 0, "storage error: cannot preserve-rewrite data-manager type VirtualStMan"},
      {"IncrementalStMan", 3, "storage error: table.dat lost DM sequence 3"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    TableDesc d;
    d.columns.push_back(scalar_column("A", DataType::Int, RecordValue(std::int32_t{0})));
    d.columns[0].data_manager_type = c.dm_type;
    // Only table.dat is written, with an empty blob and without a data file. The expected messages
    // therefore also show that the failure comes before a data file is opened.
    auto dat = qv::table::build_table_dat_with_seq_count(false, 2, d, {{c.dm_type, {}, 0}},
                                                         {c.column_seq}, 4);
    ASSERT_TRUE(dat);
    write_file(dir.path() / "table.dat", *dat);
    // The writer gets the description directly, since there is no data file from which a snapshot
    // could read.
    WritableTable t = WritableTable::create(dir.path(), d);
    t.load_nrow(2);
    ASSERT_TRUE(t.putcell(0, 1, RecordValue(std::int32_t{1})));
    auto flushed = t.flush();
    ASSERT_FALSE(flushed) << c.dm_type;
    EXPECT_EQ(flushed.error().message(), c.message);
  }
}

// A big-endian table of three rows: Int column A (100, 101, 102) and String
// column S ("aa", "bb", "cc") in one StandardStMan bucket.
void write_big_endian_table(const fs::path& dir) {
  TableDesc d;
  d.columns.push_back(scalar_column("A", DataType::Int, RecordValue(std::int32_t{0})));
  d.columns.push_back(scalar_column("S", DataType::String, RecordValue(std::string())));
  // One data bucket of 256 bytes for 4 rows (A at 0, 12-byte S slots at 16),
  // then one index bucket.
  constexpr std::uint32_t kBucket = 256;
  Bytes bucket(kBucket, 0);
  // Only three of the four slots are filled. A takes 4 slots of 4 bytes, so S starts at byte 16;
  // row 2 has its Int at byte 8 and its string slot at 16 + 24 = 40.
  for (std::int32_t row = 0; row < 3; ++row) {
    qv::store_be<std::int32_t>(bucket.data() + 4 * row, 100 + row);
    // The file gets no bucket for string data, so the strings must be short enough to lie in the
    // 12-byte slot itself.
    auto slot = qv::ssm::encode_scalar_cell(true, 0, DataType::String,
                                            RecordValue(std::string(2, static_cast<char>('a' + row))));
    ASSERT_TRUE(slot);
    std::copy(slot->begin(), slot->end(), bucket.begin() + 16 + 12 * row);
  }
  // One index entry says that the rows up to 2 are in bucket 0. The bucket has room for a row 3,
  // but the index does not claim it.
  const std::vector<std::uint64_t> last_rows = {2};
  const std::vector<std::uint32_t> buckets = {0};
  const Bytes index = qv::ssm::encode_ssm_index(true, 4, 2, last_rows, buckets);
  // The index is placed 8 bytes into its bucket, so it has 248 bytes available. A longer one would
  // be copied past the end of the buffer.
  ASSERT_LE(index.size(), kBucket - 8);
  Bytes index_bucket(kBucket, 0);
  qv::store_be<std::uint32_t>(index_bucket.data(), 0xFFFFFFFF);
  qv::store_be<std::uint32_t>(index_bucket.data() + 4, 0xFFFFFFFF);
  std::copy(index.begin(), index.end(), index_bucket.begin() + 8);
  // The header has to match the bytes laid out here: two buckets, of which number 1 holds the
  // index, starting at byte 8 of that bucket with the length just encoded.
  qv::SsmHeader header;
  header.bucket_size = kBucket;
  header.bucket_count = 2;
  header.index_bucket_count = 1;
  header.first_index_bucket = 1;
  header.index_bucket_offset = 8;
  header.index_length = static_cast<std::uint32_t>(index.size());
  header.index_count = 1;
  header.big_endian = true;
  Bytes file = qv::ssm::encode_ssm_header(header);
  // Buckets start at byte 512, after the padded header. Bucket n is at 512 + 256 * n, so the index
  // bucket begins at 768.
  file.resize(512, 0);
  file.insert(file.end(), bucket.begin(), bucket.end());
  file.insert(file.end(), index_bucket.begin(), index_bucket.end());
  write_file(dir / "table.f0", file);
  // A starts at byte 0 and S at byte 16 of a bucket, and both use index 0. These offsets must
  // agree with the ones used to fill the bucket above.
  const qv::ssm::StandardStMan blob{"StandardStMan", {0, 16}, {0, 0}};
  auto dat = qv::table::build_table_dat_with_seq_count(
      true, 3, d, {{"StandardStMan", qv::ssm::write_standard_stman(blob), 0}}, {0, 0}, 1);
  ASSERT_TRUE(dat);
  write_file(dir / "table.dat", *dat);
  // Reads one cell back, so that a mistake in the hand-made layout shows here and not as a failed
  // flush.
  ASSERT_EQ(cell(dir, 0, 2), RecordValue(std::int32_t{102}));
}

// A big-endian table: its StandardStMan manager cannot be rebuilt in its own
// byte order, so a written String cell rewrites the whole table.
TEST(Flush, BigEndianManagerIsNeverRebuiltLittleEndian) {
  TempDir dir;
  write_big_endian_table(dir.path());
  WritableTable t = writer_of(dir.path());
  ASSERT_TRUE(t.putcell(1, 1, RecordValue(std::string("zz"))));
  auto flushed = t.flush();
  ASSERT_TRUE(flushed) << flushed.error().message();
  EXPECT_EQ(t.rewrite_count(), 1u);
  auto parsed = qv::table::parse_table_dat(file_bytes(dir.path() / "table.dat"));
  ASSERT_TRUE(parsed);
  // The rewritten table is little-endian throughout, and table.dat has to say so, because readers
  // take the byte order from it.
  EXPECT_FALSE(parsed->big_endian);
  // The Int column was not written by the test, yet it has to be converted along with the rest.
  // The stored bytes of 100 would read as 1677721600 in the other order.
  for (std::int32_t row = 0; row < 3; ++row) {
    const auto r = static_cast<std::uint64_t>(row);
    EXPECT_EQ(cell(dir.path(), 0, r), RecordValue(100 + row));
    EXPECT_EQ(cell(dir.path(), 1, r),
              RecordValue(row == 1 ? std::string("zz") : std::string(2, static_cast<char>('a' + row))));
  }
}

// Int cells of a big-endian table are patched in its own byte order.
TEST(Flush, BigEndianCellsArePatchedInTheirByteOrder) {
  TempDir dir;
  write_big_endian_table(dir.path());
  WritableTable t = writer_of(dir.path());
  ASSERT_TRUE(t.putcell(0, 0, RecordValue(std::int32_t{-5})));
  // The hexadecimal form of 70000 is 00 01 11 70, which gives another number when its bytes are
  // reversed, so a patch in the wrong order cannot pass.
  ASSERT_TRUE(t.putcell(0, 2, RecordValue(std::int32_t{70000})));
  auto flushed = t.flush();
  ASSERT_TRUE(flushed) << flushed.error().message();
  EXPECT_EQ(t.rewrite_count(), 0u);
  auto parsed = qv::table::parse_table_dat(file_bytes(dir.path() / "table.dat"));
  ASSERT_TRUE(parsed);
  // A patch must leave the declared byte order alone, since the cells that were not written are
  // still stored in it.
  EXPECT_TRUE(parsed->big_endian);
  EXPECT_EQ(cell(dir.path(), 0, 0), RecordValue(std::int32_t{-5}));
  // Row 1 lies between the two patched cells, and the String column shares their bucket; both must
  // read as before.
  EXPECT_EQ(cell(dir.path(), 0, 1), RecordValue(std::int32_t{101}));
  EXPECT_EQ(cell(dir.path(), 0, 2), RecordValue(std::int32_t{70000}));
  EXPECT_EQ(cell(dir.path(), 1, 2), RecordValue(std::string("cc")));
}

// A big-endian table of kBigIsmRows rows in one IncrementalStMan manager
// (buckets of 512 bytes, 11 rows each): Double D (the row), Complex C (row,
// -row) and Int I (7 in every row).
constexpr std::uint64_t kBigIsmRows = 40;

// Builds the file by hand as header, buckets and index, in that order, and then a table.dat that
// describes it. With 11 rows per bucket the 40 rows take four buckets of 11, 11, 11 and 7 rows.
void write_big_endian_ism_table(const fs::path& dir) {
  TableDesc d;
  for (ColumnDesc c : {scalar_column("D", DataType::Double, RecordValue(0.0)),
                       scalar_column("C", DataType::Complex, RecordValue(std::complex<float>(0, 0))),
                       scalar_column("I", DataType::Int, RecordValue(std::int32_t{0}))}) {
    c.data_manager_type = "IncrementalStMan";
    d.columns.push_back(c);
  }
  constexpr std::uint32_t kBucket = 512;
  const std::uint64_t per_bucket = qv::ism::rows_per_bucket(kBucket, std::vector<std::uint32_t>{8, 8, 4});
  // The first 512 bytes are kept free for the header. It is encoded after the loop, when the
  // number of buckets is known, and then copied in.
  Bytes file(512, 0);
  // The row starts have one entry more than the bucket numbers, because the last one marks the
  // end. Here they become 0, 11, 22, 33, 40 for the buckets 0, 1, 2, 3.
  std::vector<std::uint64_t> starts{0};
  std::vector<std::uint32_t> numbers;
  for (std::uint64_t first = 0; first < kBigIsmRows; first += per_bucket) {
    // The last bucket takes only the rows that are left, 7 in this case.
    const std::uint64_t n = std::min(per_bucket, kBigIsmRows - first);
    Bytes doubles(n * 8), complexes(n * 8), ints(n * 4);
    for (std::uint64_t r = 0; r < n; ++r) {
      const auto value = static_cast<float>(first + r);
      qv::store_be<double>(doubles.data() + 8 * r, static_cast<double>(first + r));
      // A Complex is two separate floats, each in big-endian order with the real part first.
      // Swapping its 8 bytes as one unit would exchange the parts.
      qv::store_be<float>(complexes.data() + 8 * r, value);
      qv::store_be<float>(complexes.data() + 8 * r + 4, -value);
      qv::store_be<std::int32_t>(ints.data() + 4 * r, 7);
    }
    const std::vector<qv::ism::WriteIsmColumn> columns{{doubles, 8}, {complexes, 8}, {ints, 4}};
    auto bucket = qv::ism::encode_ism_bucket(true, kBucket, n, columns);
    ASSERT_TRUE(bucket);
    file.insert(file.end(), bucket->begin(), bucket->end());
    // The size is read before the new entry is added, so buckets are numbered 0, 1, 2 and so on in
    // file order.
    numbers.push_back(static_cast<std::uint32_t>(numbers.size()));
    starts.push_back(first + n);
  }
  qv::IsmHeader header;
  header.bucket_size = kBucket;
  header.num_buckets = static_cast<std::uint32_t>(numbers.size());
  header.big_endian = true;
  const Bytes head = qv::ism::encode_ism_header(header);
  std::copy(head.begin(), head.end(), file.begin());
  const Bytes index = qv::ism::encode_ism_index(true, starts, numbers);
  // The index follows the last bucket directly, at 512 + 4 * 512 = 2560 bytes.
  file.insert(file.end(), index.begin(), index.end());
  write_file(dir / "table.f0", file);
  auto dat = qv::table::build_table_dat_with_seq_count(
      true, kBigIsmRows, d, {{"IncrementalStMan", qv::ism::write_ism_blob("ISM"), 0}}, {0, 0, 0}, 1);
  ASSERT_TRUE(dat);
  write_file(dir / "table.dat", *dat);
  // A Complex cell with two different parts checks the byte order and the order of the parts at
  // once.
  ASSERT_EQ(cell(dir, 1, 3), RecordValue(std::complex<float>(3, -3)));
}

// The written cells of a big-endian IncrementalStMan table are laid into its
// buckets in its own byte order, over stored rows and in appended ones.
TEST(Flush, BigEndianIncrementalStManCellsAreWrittenInTheirByteOrder) {
  TempDir dir;
  write_big_endian_ism_table(dir.path());
  // Holds only the cells written by this test, by column and row. The final loop compares the
  // other cells with the stored or default value.
  std::map<std::pair<std::uint64_t, std::uint64_t>, RecordValue> want;
  WritableTable t = writer_of(dir.path());
  const auto put = [&](std::uint64_t col, std::uint64_t row, RecordValue value) {
    ASSERT_TRUE(t.putcell(col, row, value));
    want[{col, row}] = std::move(value);
  };
  put(0, 5, RecordValue(-2.5));
  put(1, 5, RecordValue(std::complex<float>(1.5F, -7.25F)));
  // Rows 9 to 29 lie in three buckets: the last two rows of the first, the whole second, and eight
  // rows of the third. The column held one value throughout and now changes from row to row.
  for (std::uint64_t row = 9; row < 30; ++row) put(2, row, RecordValue(static_cast<std::int32_t>(row * 1000)));
  auto flushed = t.flush();
  ASSERT_TRUE(flushed) << flushed.error().message();
  EXPECT_EQ(t.rewrite_count(), 0u);
  // The appended rows are 40 to 54. The last stored bucket holds 7 rows, so the addition starts
  // behind a bucket that is not full.
  ASSERT_TRUE(t.add_rows(15));
  // Only the even rows get values. The odd ones between them must read as the column defaults and
  // not repeat the value of the row before.
  for (std::uint64_t row = kBigIsmRows; row < kBigIsmRows + 15; row += 2) {
    put(0, row, RecordValue(static_cast<double>(row) / 4));
    put(1, row, RecordValue(std::complex<float>(static_cast<float>(row), 0.5F)));
  }
  flushed = t.flush();
  ASSERT_TRUE(flushed) << flushed.error().message();
  // Neither the cells over stored rows nor the appended rows needed a full rewrite, which would
  // have turned the table little-endian.
  EXPECT_EQ(t.rewrite_count(), 0u);
  auto parsed = qv::table::parse_table_dat(file_bytes(dir.path() / "table.dat"));
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->big_endian);
  for (std::uint64_t row = 0; row < kBigIsmRows + 15; ++row) {
    const bool stored = row < kBigIsmRows;
    const auto value = static_cast<float>(row);
    // The expected value of an unwritten cell, by column: stored rows keep what the table was
    // built with, appended rows take the column default. In row 51 column D reads 0.0, while row
    // 50 was written as 12.5.
    const RecordValue defaults[] = {RecordValue(stored ? static_cast<double>(row) : 0.0),
                                    RecordValue(stored ? std::complex<float>(value, -value) : std::complex<float>()),
                                    RecordValue(std::int32_t{stored ? 7 : 0})};
    for (std::uint64_t col = 0; col < 3; ++col) {
      auto it = want.find({col, row});
      EXPECT_EQ(cell(dir.path(), col, row), it != want.end() ? it->second : defaults[col]) << col << " " << row;
    }
  }
}

// ------------------------------------------------------------ tiled patch

TEST(Flush, AdjacentFloatCellsInOneTileChangeExactlyTheirBytes) {
  TempDir dir;
  TableDesc d;
  d.name = "tiled";
  ColumnDesc col = array_column("F", DataType::Float, "TiledColumnStMan");
  col.data_manager_group = "TiledColumnStMan";
  col.shape = std::vector<std::int64_t>{4};
  d.columns.push_back(col);
  std::vector<std::vector<RecordValue>> values(1);
  for (std::uint32_t row = 0; row < 6; ++row) {
    values[0].emplace_back(ArrayValue{{4}, ArrayData(std::vector<float>(4, static_cast<float>(row)))});
  }
  // Building the manager directly gives the test the exact tile bytes, from which the expected
  // file is derived below.
  auto built = qv::tsm::build_tsm_data("TiledColumnStMan", 0, "TiledColumnStMan", d, values, {0}, false);
  ASSERT_TRUE(built) << built.error().message();
  auto dat = qv::table::build_table_dat_with_seq_count(false, 6, d, {{"TiledColumnStMan", {}, 0}}, {0}, 1);
  ASSERT_TRUE(dat);
  write_file(dir.path() / "table.dat", *dat);
  write_file(dir.path() / "table.f0", built->header);
  const fs::path tile_path = dir.path() / "table.f0_TSM0";
  write_file(tile_path, built->tile_data.bytes());
  const Bytes header_before = file_bytes(dir.path() / "table.f0");

  // The description and the row count are known here, so no snapshot has to be opened first.
  WritableTable t = WritableTable::create(dir.path(), d);
  t.load_nrow(6);
  const RecordValue two(ArrayValue{{4}, ArrayData(std::vector<float>{1.5F, 2.5F, 3.5F, 4.5F})});
  const RecordValue three(ArrayValue{{4}, ArrayData(std::vector<float>{-1.0F, -2.0F, -3.0F, -4.0F})});
  ASSERT_TRUE(t.putcell(0, 2, two));
  ASSERT_TRUE(t.putcell(0, 3, three));
  auto flushed = t.flush();
  ASSERT_TRUE(flushed) << flushed.error().message();
  EXPECT_EQ(t.rewrite_count(), 0u);

  // Rows 2 and 3 are the 32 bytes from byte 32 on (16 bytes per cell, one
  // tile); nothing else of the tile file changes.
  Bytes want = built->tile_data.bytes();
  const std::vector<float> new_elems = {1.5F, 2.5F, 3.5F, 4.5F, -1.0F, -2.0F, -3.0F, -4.0F};
  for (std::size_t elem_idx = 0; elem_idx < new_elems.size(); ++elem_idx) {
    // Element i lies at byte 32 + 4 * i, so the first element of row 3, with i = 4, is at byte 48.
    qv::store<float>(want.data() + 32 + 4 * elem_idx, new_elems[elem_idx], true);
  }
  EXPECT_EQ(file_bytes(tile_path), want);
  EXPECT_EQ(file_bytes(dir.path() / "table.f0"), header_before);
  // Reads the tiles through the file class itself, so the check does not depend on the table layer
  // above it.
  auto tsm = qv::tsm::TsmFile::open(dir.path(), 0, false);
  ASSERT_TRUE(tsm) << tsm.error().message();
  for (std::uint64_t row = 0; row < 6; ++row) {
    auto got = tsm->read_cell(DataType::Float, row);
    // The result has two layers: the read may fail, or it may succeed without a value for that
    // row. Both must be ruled out before the cell is used.
    ASSERT_TRUE(got && got->has_value());
    const RecordValue want = row == 2 ? two : row == 3 ? three : values[0][row];
    EXPECT_EQ(RecordValue(**got), want) << row;
  }
}

TEST(Flush, TiledBoolCellKeepsTheBitsOfItsNeighbours) {
  TempDir dir;
  TableDesc d;
  // With 10 bits per cell, rows do not start on byte boundaries. Row 1 shares byte 1 with row 0
  // and byte 2 with row 2.
  ColumnDesc col = array_column("M", DataType::Bool, "TiledColumnStMan");
  col.data_manager_group = "M";
  col.shape = std::vector<std::int64_t>{10};
  d.columns.push_back(col);
  std::vector<std::vector<RecordValue>> values(1);
  for (int row = 0; row < 3; ++row) {
    std::vector<BoolElem> bits(10);
    // The alternating pattern leaves both set and clear bits next to row 1, so a patch that sets
    // or clears a neighbour's bit is caught in either case.
    for (std::size_t bit = 0; bit < 10; ++bit) bits[bit] = (bit + static_cast<std::size_t>(row)) % 2 == 0;
    values[0].emplace_back(ArrayValue{{10}, ArrayData(std::move(bits))});
  }
  auto created = qv::table::create_table(dir.path(), d, values);
  ASSERT_TRUE(created) << created.error().message();
  fs::path tile_path;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    // The tile file is found by the marker in its name, so the test does not fix the full name.
    if (entry.path().filename().string().find("_TSM") != std::string::npos) tile_path = entry.path();
  }
  ASSERT_FALSE(tile_path.empty());
  const Bytes before = file_bytes(tile_path);

  WritableTable t = writer_of(dir.path());
  const RecordValue ones(ArrayValue{{10}, ArrayData(std::vector<BoolElem>(10, true))});
  ASSERT_TRUE(t.putcell(0, 1, ones));
  auto flushed = t.flush();
  ASSERT_TRUE(flushed) << flushed.error().message();
  EXPECT_EQ(t.rewrite_count(), 0u);
  // Row 1 is bits 10..19 of the first tile.
  Bytes want = before;
  // Bit 10 is bit 2 of byte 1 and bit 19 is bit 3 of byte 2. Only these bits are set in the
  // expected bytes; the rest stays as read before the flush.
  for (std::size_t bit = 10; bit < 20; ++bit) want[bit / 8] = static_cast<std::uint8_t>(want[bit / 8] | (1U << (bit % 8)));
  EXPECT_EQ(file_bytes(tile_path), want);
}

// ---------------------------------------------------------- full rewrite

TEST(Flush, ANewDirectoryIsWrittenWithDefaultsAndPendingCells) {
  TempDir dir;
  const fs::path table = dir.path() / "new.tab";
  WritableTable t = WritableTable::create(table, abc_desc());
  // There is nothing on disk yet, so the rows are announced as new ones and not registered with
  // load_nrow.
  t.set_nrow(3);
  ASSERT_TRUE(t.putcell(2, 1, RecordValue(4.5)));
  auto flushed = t.flush();
  ASSERT_TRUE(flushed) << flushed.error().message();
  // Without existing files there is nothing to patch, and flush takes the path that writes the
  // whole table.
  EXPECT_EQ(t.rewrite_count(), 1u);
  // Cells that were never written take the default of their column, which for A is -1.
  EXPECT_EQ(cell(table, 0, 0), RecordValue(std::int32_t{-1}));
  EXPECT_EQ(cell(table, 2, 1), RecordValue(4.5));
  EXPECT_EQ(cell(table, 2, 2), RecordValue(0.0));
  EXPECT_TRUE(fs::exists(table / "table.lock"));
}

TEST(Flush, AddedColumnReadsItsDefaultInOldRows) {
  TempDir dir;
  create_abc(dir.path(), 5);
  WritableTable t = writer_of(dir.path());
  // The new column has no storage in the existing files, so flush cannot patch and rewrites the
  // table. The column gets index 3, behind A, B and C.
  t.addcol(scalar_column("D", DataType::Float, RecordValue(2.5F)));
  ASSERT_TRUE(t.putcell(3, 1, RecordValue(9.0F)));
  auto flushed = t.flush();
  ASSERT_TRUE(flushed) << flushed.error().message();
  EXPECT_EQ(t.rewrite_count(), 1u);
  for (std::uint64_t row = 0; row < 5; ++row) {
    // The old columns are not pending in the writer, so a rewrite has to fetch their values from
    // the files it replaces.
    EXPECT_EQ(cell(dir.path(), 0, row), RecordValue(static_cast<std::int32_t>(10 * row)));
    EXPECT_EQ(cell(dir.path(), 2, row), RecordValue(static_cast<double>(row) / 2));
    EXPECT_EQ(cell(dir.path(), 3, row), RecordValue(row == 1 ? 9.0F : 2.5F));
  }
}

TEST(Flush, DroppedRowsRewriteTheTableWithTheValuesShifted) {
  TempDir dir;
  create_abc(dir.path(), 10);
  WritableTable t = writer_of(dir.path());
  // Every cell pending before the removal: written ones in column A, cells
  // loaded from disk in the others.
  for (std::uint64_t row = 0; row < 10; ++row) {
    ASSERT_TRUE(t.putcell(0, row, cell(dir.path(), 0, row)));
    for (std::uint64_t col = 1; col < 3; ++col) ASSERT_TRUE(t.load_cell(col, row, cell(dir.path(), col, row)));
  }
  // The numbers refer to the rows before the removal. Old rows 1, 2, 3, 5, 6, 7 and 8 become rows
  // 0 to 6, and the pending cells must move with them.
  t.drop_rows({0, 4, 9});
  ASSERT_TRUE(t.flush());
  EXPECT_EQ(t.rewrite_count(), 1u);
  auto snap = qv::table::Table::open(dir.path());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->nrow(), 7u);
  const std::vector<std::int32_t> kept = {10, 20, 30, 50, 60, 70, 80};
  for (std::uint64_t row = 0; row < 7; ++row) {
    EXPECT_EQ(cell(dir.path(), 0, row), RecordValue(kept[row]));
    // Column C held half the old row number and A ten times that number, so C is A / 20. New row 3
    // was row 5 and reads 50 and 2.5.
    EXPECT_EQ(cell(dir.path(), 2, row), RecordValue(kept[row] / 20.0));
  }
}

TEST(Flush, AppendedRowsGetDefaultsAndTheirPendingCells) {
  TempDir dir;
  create_abc(dir.path(), 3);
  WritableTable t = writer_of(dir.path());
  // Raises the count from the 3 rows on disk to 5. Row 4 gets a value below, while row 3 is left
  // to its default.
  t.set_nrow(5);
  ASSERT_TRUE(t.putcell(0, 4, RecordValue(std::int32_t{44})));
  ASSERT_TRUE(t.flush());
  EXPECT_EQ(cell(dir.path(), 0, 2), RecordValue(std::int32_t{20}));
  EXPECT_EQ(cell(dir.path(), 0, 3), RecordValue(std::int32_t{-1}));
  EXPECT_EQ(cell(dir.path(), 0, 4), RecordValue(std::int32_t{44}));
}

TEST(Flush, RowsAppendedByAnotherWriterAreNeverCutOff) {
  TempDir dir;
  create_abc(dir.path(), 4);
  // This writer registers 4 rows as the state on disk and keeps that number while the other writer
  // adds two more.
  WritableTable stale = writer_of(dir.path());
  {
    WritableTable other = writer_of(dir.path());
    other.set_nrow(6);
    ASSERT_TRUE(other.flush());
  }
  // Row 0 exists in both views of the table, so the cell itself is no problem. The flush is
  // refused because of the row count alone, as writing on the basis of 4 rows could lose rows 4
  // and 5.
  ASSERT_TRUE(stale.putcell(0, 0, RecordValue(std::int32_t{1})));
  auto refused = stale.flush();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "table changed on disk: " + dir.path().string() +
                " has 6 rows, but this writer last synced with 4; reopen it before writing");
  auto snap = qv::table::Table::open(dir.path());
  // The refusal must also leave the table as the other writer stored it.
  EXPECT_EQ(snap->nrow(), 6u);
}

}  // namespace
