// Table creation, read snapshots and cell, column and slice reads: tables
// written by create_table, reopened and read back; table.lock row counts and
// locks held by other processes; slices; the errors of each step.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "datafile/datafile.h"
#include "table/table_dat_nrow.h"
#include "lock_holder.h"
#include "lockfile/lock_file.h"
#include "lockfile/sync_data.h"
#include "record/subtable.h"
#include "table/create.h"
#include "table/table.h"
#include "table/table_dat.h"
#include "ssm/standard_stman.h"
#include "table_columns.h"
#include "temp_dir.h"
#include "tsm_fixture.h"
#include "util/bytes.h"
#include "util/format.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Values = std::vector<std::vector<RecordValue>>;

using testing_columns::array_column;
using testing_columns::record_column;
using testing_columns::scalar_column;

// The shape is in C order, last axis fastest, the reverse of the axis order in a column
// description.
ArrayValue array_of(std::vector<std::uint32_t> shape, ArrayData data) { return ArrayValue{std::move(shape), std::move(data)}; }

// Each test gets its own temporary directory and works on the table path "t" inside it, which does
// not exist until something creates it. The usual path is create, then perhaps replacing
// table.lock or table.dat by hand, then open and read; tests of refused creation rely on "t" being
// absent at the start.
class TableDir : public ::testing::Test {
 protected:
  // For opens that are meant to succeed. Tests that expect a refusal call table::Table::open
  // themselves so that they can look at the error.
  table::Table open(const fs::path& dir) {
    auto t = table::Table::open(dir);
    EXPECT_TRUE(t) << (t ? "" : t.error().message());
    return std::move(*t);
  }
  // ASSERT_TRUE makes this a void helper, and on failure it returns from the helper alone: the
  // calling test continues with its next statement.
  void create(const TableDesc& desc, const Values& values) {
    auto made = table::create_table(dir_, desc, values);
    ASSERT_TRUE(made) << made.error().message();
  }
  // Replaces table.lock with a file whose sync record says `nrow` rows, leaving table.dat and the
  // data files as they are. This is how a test makes the two row counts disagree.
  void write_sync(std::uint64_t nrow) {
    TableSyncData sync;
    sync.nrrow = nrow;
    sync.ncolumn = -1;
    const Bytes blob = sync.encode();
    // 260 zero bytes and a 4-byte big-endian length, 264 in all, with the encoded record straight
    // after. The length at offset 260 must match the record that is appended.
    Bytes file(264, 0);
    store_be<std::uint32_t>(file.data() + 260, static_cast<std::uint32_t>(blob.size()));
    file.insert(file.end(), blob.begin(), blob.end());
    ASSERT_TRUE(datafile::write_atomic(dir_ / "table.lock", file));
  }

  testing::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it: members are built in declaration
  // order.
  fs::path dir_ = tmp_.path() / "t";
};

// Two fixed-width columns of 4 and 8 bytes, so a row takes 12 bytes. The bucket numbers in the
// 70-row test follow from that; another column here would change them.
TableDesc int_double_desc() {
  TableDesc desc;
  desc.name = "t";
  desc.columns.push_back(scalar_column("A", DataType::Int, RecordValue(std::int32_t{0})));
  desc.columns.push_back(scalar_column("B", DataType::Double, RecordValue(0.0)));
  return desc;
}

// One list per column, in column order, as create_table takes them. Multiples of 0.5 are exact in
// binary, so doubles can be compared for equality after reading back.
Values int_double_values(std::int32_t rows) {
  Values values(2);
  for (std::int32_t r = 0; r < rows; ++r) {
    values[0].emplace_back(r);
    values[1].emplace_back(r * 0.5);
  }
  return values;
}

// ---------------------------------------------------------------------------
// Creation and reading back

using CreateTable = TableDir;

TEST_F(CreateTable, IntAndDoubleSeventyRows) {
  create(int_double_desc(), int_double_values(70));
  auto f0 = datafile::read_file(dir_ / "table.f0");
  ASSERT_TRUE(f0);
  // 512 bytes ahead of the buckets and then four buckets of 384 bytes, 2048 in all.
  EXPECT_EQ(f0->size(), 512u + 4 * 384);
  auto header = ssm::read_header(*f0, false);
  ASSERT_TRUE(header) << header.error().message();
  EXPECT_EQ(header->bucket_size, 384u);
  EXPECT_EQ(header->bucket_count, 4u);
  // At 12 bytes a row, a 384-byte bucket holds 32 rows, so 70 rows fill buckets 0 to 2 with 32, 32
  // and 6 rows. The index follows in bucket 3, the fourth and last.
  EXPECT_EQ(header->first_index_bucket, 3);
  EXPECT_EQ(header->index_bucket_offset, 8);
  // No column here holds strings, so there is no string bucket to point at.
  EXPECT_EQ(header->last_string_bucket, -1);
  auto dat = datafile::read_file(dir_ / "table.dat");
  ASSERT_TRUE(dat);
  // The row count is taken straight from the bytes, 32 bits big-endian at offset 21, so this check
  // does not depend on the parser that open uses.
  EXPECT_EQ(load_be<std::uint32_t>(dat->data() + 21), 70u);
  EXPECT_GE(fs::file_size(dir_ / "table.lock"), 260u);
  EXPECT_FALSE(fs::exists(dir_ / "table.f0i"));

  table::Table t = open(dir_);
  EXPECT_EQ(t.nrow(), 70u);
  EXPECT_EQ(t.colnames(), (std::vector<std::string>{"A", "B"}));
  auto a = t.getcol(0, 0, 70);
  ASSERT_TRUE(a) << a.error().message();
  const Values want = int_double_values(70);
  EXPECT_EQ(*a, want[0]);
  auto b = t.getcol(1, 0, 70);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*b, want[1]);
  auto cell = t.getcell(0, 69);
  ASSERT_TRUE(cell);
  EXPECT_EQ(*cell, RecordValue(std::int32_t{69}));
  // Asking for no rows succeeds with an empty list.
  auto none = t.getcol(0, 5, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Rows count from 0, so 69 is the last one and 70 the first that must fail.
  auto past = t.getcell(0, 70);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "row 70 not covered by any indexed bucket");
  // A range across a bucket boundary, and one running past the last row.
  auto across = t.getcol(0, 30, 4);
  // Rows 30 and 31 come from the first bucket, 32 and 33 from the second.
  ASSERT_TRUE(across);
  EXPECT_EQ(*across, std::vector<RecordValue>(want[0].begin() + 30, want[0].begin() + 34));
  // Rows 65 to 69 exist, but the read fails as a whole and names the first missing row; it does
  // not return a shortened list.
  auto beyond = t.getcol(1, 65, 10);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "row 70 not covered by any indexed bucket");
}

// Three lengths of text in one column, 5, 200 and 1000 characters, must come back whole, while the
// column with a maximum length comes back cut to it.
TEST_F(CreateTable, StringsInlineAndInStringBuckets) {
  TableDesc desc;
  desc.name = "s";
  desc.columns.push_back(scalar_column("S", DataType::String, RecordValue(std::string())));
  desc.columns.push_back(scalar_column("F", DataType::String, RecordValue(std::string())));
  // With a limit of 4, "abcdef" reads back as "abcd", while "xy" and the empty string are
  // unchanged.
  desc.columns[1].maxlen = 4;
  const std::string mid(200, 'm');
  std::string long_text;
  // The repeating alphabet makes each position differ from its neighbours, so a piece joined at
  // the wrong place shows up in the comparison, which a run of one letter would hide.
  for (int i = 0; i < 1000; ++i) long_text.push_back(static_cast<char>('a' + i % 26));
  Values values(2);
  for (const std::string& s : {std::string("short"), mid, long_text}) values[0].emplace_back(s);
  for (const char* s : {"abcdef", "xy", ""}) values[1].emplace_back(std::string(s));
  create(desc, values);
  table::Table t = open(dir_);
  auto s = t.getcol(0, 0, 3);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, values[0]);
  auto f = t.getcol(1, 0, 3);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(*f, (std::vector<RecordValue>{RecordValue(std::string("abcd")), RecordValue(std::string("xy")),
                                          RecordValue(std::string())}));
}

// One column for each way of holding a cell: bits, fixed-width numbers, arrays with a fixed shape,
// arrays whose shape varies by row, string arrays and records. The values are built by column
// position, so the numbers used below to index `values` must stay in step with the order of these
// push_back calls.
TEST_F(CreateTable, EveryCellKindReadsBack) {
  TableDesc desc;
  desc.name = "k";
  desc.columns.push_back(scalar_column("BOOL", DataType::Bool, RecordValue(false)));
  desc.columns.push_back(scalar_column("CPLX", DataType::Complex, RecordValue(std::complex<float>())));
  desc.columns.push_back(scalar_column("I64", DataType::Int64, RecordValue(std::int64_t{0})));
  // The description's {3, 2} matches cells of shape {2, 3} below: the description lists the
  // fastest axis first, ArrayValue lists it last.
  desc.columns.push_back(array_column("DIRECT", DataType::Float, std::vector<std::int64_t>{3, 2}, 1));
  desc.columns.push_back(array_column("DBOOL", DataType::Bool, std::vector<std::int64_t>{5}, 1));
  desc.columns.push_back(array_column("INDIRECT", DataType::Int, std::nullopt));
  desc.columns.push_back(array_column("STRARR", DataType::String, std::nullopt));
  desc.columns.push_back(record_column("REC"));
  const std::uint32_t rows = 40;
  Values values(desc.columns.size());
  for (std::uint32_t r = 0; r < rows; ++r) {
    const auto fr = static_cast<float>(r);
    values[0].emplace_back(r % 3 == 0);
    values[1].emplace_back(std::complex<float>(fr, -fr));
    // The shift binds tighter than the bar, so this is 2^40 with r in its low bits. The value
    // needs more than 32 bits, so a narrowed read would lose the high part.
    values[2].emplace_back(std::int64_t{1} << 40 | r);
    values[3].emplace_back(array_of({2, 3}, std::vector<float>{fr, 1, 2, 3, 4, 5}));
    values[4].emplace_back(array_of({5}, std::vector<BoolElem>{r % 2 == 0, true, false, r % 5 == 0, true}));
    // The length changes with the row: row 4 holds an empty array, row 5 one element and row 7
    // three. Each cell's shape therefore has to be stored with the cell.
    values[5].emplace_back(array_of({r % 4}, std::vector<std::int32_t>(r % 4, static_cast<std::int32_t>(r))));
    // Rows 0, 7, 14, 21, 28 and 35 get an array without axes or elements. The comparison loop
    // below repeats this condition, and the two must change together.
    if (r % 7 == 0) {
      values[6].emplace_back(array_of({}, std::vector<std::string>{}));
    } else {
      // The second string grows with the row, from 20 characters at row 1 to 780 at row 39, so
      // lengths differ from cell to cell.
      values[6].emplace_back(array_of({2}, std::vector<std::string>{"row" + std::to_string(r), std::string(r * 20, 'q')}));
    }
    TableRecord rec;
    EXPECT_TRUE(rec.set("n", RecordValue(static_cast<std::int32_t>(r))));
    EXPECT_TRUE(rec.set("name", RecordValue(std::string("x") + std::to_string(r))));
    values[7].emplace_back(std::move(rec));
  }
  create(desc, values);
  table::Table t = open(dir_);
  // Counted from row 0, 29 is 3 x 8 + 5, so the five packed Bools start inside one byte and run on
  // into the next.
  auto bools = t.getcol(0, 29, 5);
  ASSERT_TRUE(bools);
  EXPECT_EQ(*bools, std::vector<RecordValue>(values[0].begin() + 29, values[0].begin() + 34));
  for (std::size_t col = 0; col < desc.columns.size(); ++col) {
    auto got = t.getcol(col, 0, rows);
    ASSERT_TRUE(got) << desc.columns[col].name << ": " << got.error().message();
    for (std::uint32_t r = 0; r < rows; ++r) {
      const RecordValue& want = values[col][r];
      // An empty String array (no axes) is stored as an empty slot.
      if (col == 6 && r % 7 == 0) {
        ASSERT_NE((*got)[r].as_array(), nullptr);
        EXPECT_EQ((*got)[r].as_array()->size(), 0u);
        continue;
      }
      EXPECT_EQ((*got)[r], want) << desc.columns[col].name << " row " << r;
    }
  }
  // Unlike the table of plain numbers in the first test, this one has cells that are kept outside
  // the buckets, in table.f0i.
  EXPECT_TRUE(fs::exists(dir_ / "table.f0i"));
  EXPECT_TRUE(t.raw_column_supported(0));  // StandardStMan Bool scalars, unpacked from their bits
  EXPECT_TRUE(t.raw_column_supported(2));
  EXPECT_TRUE(t.raw_column_supported(3));
  EXPECT_FALSE(t.raw_column_supported(5));  // no fixed shape
  EXPECT_FALSE(t.raw_column_supported(6));  // String
  // A column number past the last is answered with false, not with an error.
  EXPECT_FALSE(t.raw_column_supported(99));
}

// Three faults are tried on the same path one after another. Each must be found before anything is
// written, which the missing directory proves.
TEST_F(CreateTable, ValueListsOfTheWrongLengthWriteNothing) {
  TableDesc desc = int_double_desc();
  desc.columns.push_back(scalar_column("C", DataType::Int, RecordValue(std::int32_t{0})));
  Values values = int_double_values(3);
  values.push_back({RecordValue(std::int32_t{1}), RecordValue(std::int32_t{2})});
  auto made = table::create_table(dir_, desc, values);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(), "value count 2 does not match row count 3 for column C");
  EXPECT_FALSE(fs::exists(dir_));

  // With C's list gone there are three columns and two lists, so the count of lists fails before
  // their lengths matter.
  values.pop_back();
  auto fewer = table::create_table(dir_, desc, values);
  ASSERT_FALSE(fewer);
  EXPECT_EQ(fewer.error().message(), "3 columns, 2 value lists");

  // The third column gets a full list again, so the counts agree and the repeated name is the one
  // fault left.
  desc.columns[2].name = "A";
  values.push_back(values[0]);
  auto twice = table::create_table(dir_, desc, values);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "duplicate column name A");
  EXPECT_FALSE(fs::exists(dir_));
}

// Columns a and b share one manager. Columns c and d ask for another manager type under a group
// name that is already taken, so each gets its own manager, with the name made unique by a suffix.
TEST(CreatePlan, ManagersAreGroupedAndSuffixed) {
  TableDesc desc;
  desc.columns.push_back(scalar_column("a", DataType::Int, RecordValue(0), "StandardStMan"));
  desc.columns.push_back(scalar_column("b", DataType::Int, RecordValue(0), "StandardStMan"));
  desc.columns.push_back(scalar_column("c", DataType::Int, RecordValue(0), "IncrementalStMan", "StandardStMan"));
  desc.columns.push_back(scalar_column("d", DataType::Int, RecordValue(0), "IncrementalStMan", "StandardStMan"));
  table::DataManagerPlan plan = table::plan_data_managers(desc);
  ASSERT_EQ(plan.managers.size(), 3u);
  EXPECT_EQ(plan.managers[0], (table::PlannedManager{"StandardStMan", "StandardStMan", {0, 1}}));
  EXPECT_EQ(plan.managers[1], (table::PlannedManager{"IncrementalStMan", "StandardStMan_1", {2}}));
  EXPECT_EQ(plan.managers[2], (table::PlannedManager{"IncrementalStMan", "StandardStMan_2", {3}}));
  // For each column, the position of its manager in the plan: a and b use 0, c uses 1 and d uses
  // 2.
  EXPECT_EQ(plan.column_seqs, (std::vector<std::uint32_t>{0, 0, 1, 2}));

  // Columns of one group need not be adjacent: the third column goes back to the manager made for
  // the first.
  TableDesc groups;
  for (const char* g : {"A", "B", "A"}) {
    groups.columns.push_back(scalar_column(g, DataType::Int, RecordValue(0), "StandardStMan", g));
  }
  EXPECT_EQ(table::plan_data_managers(groups).column_seqs, (std::vector<std::uint32_t>{0, 1, 0}));
}

// RUN repeats each value for 100 rows while D changes on every row, so one manager has to serve
// both long runs and none. S goes to a second manager of another type in the same table.
TEST_F(CreateTable, IncrementalStManColumnsReadBucketByBucket) {
  TableDesc desc;
  desc.name = "i";
  desc.columns.push_back(scalar_column("RUN", DataType::Int, RecordValue(0), "IncrementalStMan"));
  desc.columns.push_back(scalar_column("D", DataType::Double, RecordValue(0.0), "IncrementalStMan"));
  desc.columns.push_back(scalar_column("S", DataType::Int, RecordValue(0)));
  Values values(3);
  const std::int32_t rows = 5000;
  for (std::int32_t r = 0; r < rows; ++r) {
    values[0].emplace_back(r / 100);
    values[1].emplace_back(r * 0.25);
    values[2].emplace_back(r);
  }
  create(desc, values);
  table::Table t = open(dir_);
  // RUN and D share one IncrementalStMan file, and S has the StandardStMan file to itself.
  ASSERT_EQ(t.ism_files().size(), 1u);
  ASSERT_EQ(t.ssm_files().size(), 1u);
  for (std::uint64_t col : {0u, 1u, 2u}) {
    auto got = t.getcol(col, 0, rows);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, values[col]);
  }
  // A read that starts inside the column: 1234 x 0.25 is 308.5, and the next two rows add 0.25
  // each.
  auto part = t.getcol(1, 1234, 3);
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, (std::vector<RecordValue>{RecordValue(308.5), RecordValue(308.75), RecordValue(309.0)}));
  EXPECT_TRUE(t.raw_column_supported(0));

  // Rows 4999 and 5000 are asked for, and 5000 is the first bad one. The column read names the
  // column in its error; the single-cell read below words the same fault by buckets.
  auto past = t.getcol(0, rows - 1, 2);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "row 5000 is out of range for column RUN");
  auto cell = t.getcell(0, rows);
  ASSERT_FALSE(cell);
  EXPECT_EQ(cell.error().message(), "row 5000 not covered by any bucket");

  // The same file described as a String column cannot be read.
  auto dat = datafile::read_file(dir_ / "table.dat");
  auto parsed = table::parse_table_dat(*dat);
  ASSERT_TRUE(parsed);
  // The description alone is changed. The data files stay untouched, so the refusal below comes
  // from the declared type and not from damaged data.
  TableDesc as_string = parsed->desc;
  as_string.columns[0].data_type = DataType::String;
  as_string.columns[0].kind = ColumnKind::scalar(RecordValue(std::string()));
  // A StandardStMan blob is held in parsed form and has to be encoded again; the IncrementalStMan
  // blob is still raw bytes and is copied. std::get would throw for a blob held in another form,
  // so the test on standard_stman() must come first.
  std::vector<table::DmBlob> blobs;
  for (const table::DataManager& dm : parsed->column_set.data_managers) {
    blobs.push_back({dm.type_name,
                     dm.standard_stman() ? ssm::write_standard_stman(*dm.standard_stman())
                                         : std::get<Bytes>(dm.blob),
                     dm.seq});
  }
  // The sequence numbers {0, 0, 1} keep RUN and D on the first manager and S on the second, as in
  // the table just created.
  auto rebuilt = table::build_table_dat_with_seq_count(false, rows, as_string, blobs, {0, 0, 1}, 2);
  ASSERT_TRUE(rebuilt);
  ASSERT_TRUE(datafile::write_atomic(dir_ / "table.dat", *rebuilt));
  // The table still opens; the unsupported type is reported when a cell or a column is read.
  table::Table strings = open(dir_);
  auto s_cell = strings.getcell(0, 0);
  ASSERT_FALSE(s_cell);
  EXPECT_EQ(s_cell.error().message(), "IncrementalStMan strings are not supported yet");
  auto s_col = strings.getcol(0, 0, 2);
  ASSERT_FALSE(s_col);
  EXPECT_EQ(s_col.error().message(), "IncrementalStMan strings are not supported yet");
}

// Two tiled managers side by side, one with Complex cells and one with Bool cells. Both must give
// back whole columns and also offer them for raw reading.
TEST_F(CreateTable, TiledColumnsReadBackAndDefaultToZeros) {
  TableDesc desc;
  desc.name = "tiled";
  // {4, 3} here is the {3, 4} of the cells below, with the axes in the opposite order.
  desc.columns.push_back(array_column("DATA", DataType::Complex, std::vector<std::int64_t>{4, 3}));
  desc.columns[0].data_manager_type = "TiledShapeStMan";
  desc.columns[0].data_manager_group = "TiledData";
  desc.columns.push_back(array_column("FLAG", DataType::Bool, std::vector<std::int64_t>{4, 3}));
  desc.columns[1].data_manager_type = "TiledColumnStMan";
  desc.columns[1].data_manager_group = "TiledFlag";
  Values values(2);
  const std::uint32_t rows = 10;
  for (std::uint32_t r = 0; r < rows; ++r) {
    std::vector<std::complex<float>> c(12);
    std::vector<BoolElem> b(12);
    for (std::size_t i = 0; i < 12; ++i) {
      // Row and element number are both in the value, so a cell read from the wrong place is
      // recognisable.
      c[i] = {static_cast<float>(r), static_cast<float>(i)};
      b[i] = (r + i) % 3 == 0;
    }
    values[0].emplace_back(array_of({3, 4}, c));
    values[1].emplace_back(array_of({3, 4}, b));
  }
  create(desc, values);
  // The data files carry their manager's number: f0 for DATA and f1 for FLAG, each with its own
  // _TSM suffix.
  EXPECT_TRUE(fs::exists(dir_ / "table.f0_TSM1"));
  EXPECT_TRUE(fs::exists(dir_ / "table.f1_TSM0"));
  table::Table t = open(dir_);
  ASSERT_EQ(t.tsm_files().size(), 2u);
  for (std::uint64_t col : {0u, 1u}) {
    auto got = t.getcol(col, 0, rows);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, values[col]);
    EXPECT_TRUE(t.raw_column_supported(col));
  }
  // A row count past the tiled data is refused when the table is opened.
  write_sync(rows + 2);
  // The sync record now says 12 rows while the tiles hold 10. Opening must fail, since reads sized
  // by that count would run past the data.
  auto longer = table::Table::open(dir_);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(),
            fmt::format("storage error: {}: row count 12 exceeds the 10 rows held by table.f0", dir_.string()));
}

// The table is created in the normal way for its table.dat, and then its header and tile file are
// replaced by hand-built ones that cover four of the six rows.
TEST_F(CreateTable, TiledRowsWithoutDataOfAVariableShapeReadAsUnwrittenArrays) {
  // Issue 40: a TiledShapeStMan whose row map leaves rows 4 and 5 without a
  // hypercube (as another writer leaves cells never put) in a column without
  // a fixed shape: those rows hold no array, like any cell never written.
  TableDesc desc;
  desc.name = "tiled";
  desc.columns.push_back(array_column("V", DataType::Int, std::nullopt));
  desc.columns[0].ndim = 1;
  desc.columns[0].data_manager_type = "TiledShapeStMan";
  desc.columns[0].data_manager_group = "TiledData";
  Values values(1);
  for (std::int32_t r = 0; r < 6; ++r) values[0].emplace_back(array_of({2}, std::vector<std::int32_t>{r, r}));
  create(desc, values);
  // Rows 0-1 in hypercube 1, rows 2-3 in hypercube 2, both cells of [2].
  tsm_test::HeaderSpec h;
  h.type_name = "TiledShapeStMan";
  h.rows = 6;
  h.type_codes = {5};
  // The second file is the tile file, 32 bytes long: 4 rows of 2 Ints of 4 bytes.
  h.files = {{false, 0, 0, 1}, {true, 1, 32, 1}};
  // The first hypercube is empty. The other two hold 2 elements by 2 rows each, 16 bytes, so the
  // second of them starts at offset 16 of the shared tile file.
  h.cubes = {tsm_test::CubeSpec{{}, {}, 0, -1}, tsm_test::CubeSpec{{2, 2}, {2, 2}, -1, 1, 0},
             tsm_test::CubeSpec{{2, 2}, {2, 2}, -1, 1, 16}};
  h.used = 2;
  // Each entry gives the last row of a run: rows 0 and 1 belong to hypercube 1, rows 2 and 3 to
  // hypercube 2. Rows 4 and 5 lie past the last run and so have no hypercube.
  h.last_rows = {1, 3};
  h.cube_numbers = {1, 2};
  h.positions = {1, 1};
  Bytes tiles(32);
  for (std::int32_t r = 0; r < 4; ++r) {
    // Row r starts at byte r x 8 and holds its own number twice, the same values the table was
    // created with; row 3 fills bytes 24 to 31.
    for (std::size_t j = 0; j < 2; ++j) std::memcpy(tiles.data() + r * 8 + j * 4, &r, 4);  // little-endian host
  }
  ASSERT_TRUE(datafile::write_atomic(dir_ / "table.f0", tsm_test::build_header(h)));
  ASSERT_TRUE(datafile::write_atomic(dir_ / "table.f0_TSM1", tiles));
  table::Table t = open(dir_);
  auto got = t.getcol(0, 0, 6);
  ASSERT_TRUE(got) << got.error().message();
  // One axis of length 0, from the column's ndim of 1. The element type is still Int, so the cell
  // compares equal only to an empty Int array.
  const ArrayValue unwritten = array_of({0}, std::vector<std::int32_t>{});
  Values expected{{values[0][0], values[0][1], values[0][2], values[0][3], RecordValue(unwritten),
                   RecordValue(unwritten)}};
  EXPECT_EQ(*got, expected[0]);
  auto cell = t.getcell(0, 5);
  ASSERT_TRUE(cell);
  EXPECT_EQ(*cell, RecordValue(unwritten));
  // Nor has such a column zero bytes of a default cell for the raw fill.
  EXPECT_EQ(table::Table::tsm_default_bytes(desc.columns[0]).value(), Bytes{});
}

TEST(TsmDefaultBytes, ZeroBytesOfTheFixedShape) {
  // Bools are packed eight to a byte: 3 x 5 = 15 bits need 2 bytes. The Float column below needs 2
  // x 3 x 4 = 24.
  ColumnDesc bools = array_column("B", DataType::Bool, std::vector<std::int64_t>{3, 5});
  EXPECT_EQ(table::Table::tsm_default_bytes(bools).value(), Bytes(2, 0));
  ColumnDesc floats = array_column("F", DataType::Float, std::vector<std::int64_t>{2, 3});
  EXPECT_EQ(table::Table::tsm_default_bytes(floats).value(), Bytes(24, 0));
  // A stored shape of no axes is no fixed shape: a cell without data has no
  // elements, not one.
  floats.shape = std::vector<std::int64_t>{};
  EXPECT_EQ(table::Table::tsm_default_bytes(floats).value(), Bytes{});
  // A missing shape and a shape without axes must give the same answer.
  floats.shape.reset();
  EXPECT_EQ(table::Table::tsm_default_bytes(floats).value(), Bytes{});
  // Strings have no fixed width to fill with zeros, so the answer is an error, which callers can
  // tell apart from the empty result above.
  ColumnDesc strings = array_column("S", DataType::String, std::vector<std::int64_t>{2});
  auto refused = table::Table::tsm_default_bytes(strings);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported tiled element type String");
}

// The manager type is checked before the directory is made, so a refused table leaves nothing
// behind.
TEST_F(CreateTable, UnsupportedManagersFailBeforeWriting) {
  TableDesc desc;
  desc.columns.push_back(scalar_column("T", DataType::Int, RecordValue(0), "TiledCellStMan"));
  auto made = table::create_table(dir_, desc, Values{{RecordValue(1)}});
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message(),
            "column T: data-manager type TiledCellStMan cannot be written to a new table; new tables are written "
            "with StandardStMan, IncrementalStMan, TiledColumnStMan, TiledShapeStMan");
  EXPECT_FALSE(fs::exists(dir_));
}

// Writes a table over an existing one that used more files. The old manager files must go, while
// the lock file, the subdirectory and a file whose name is not valid UTF-8 must stay.
TEST_F(CreateTable, RewriteRemovesStaleFilesAndKeepsTheLock) {
  TableDesc three;
  three.name = "r";
  for (const char* g : {"A", "B", "C"}) {
    three.columns.push_back(array_column(g, DataType::Int, std::nullopt));
    // A group of its own gives each column its own manager, and so the numbers f0, f1 and f2.
    three.columns.back().data_manager_group = g;
  }
  Values values(3, std::vector<RecordValue>{RecordValue(array_of({1}, std::vector<std::int32_t>{1}))});
  create(three, values);
  ASSERT_TRUE(fs::exists(dir_ / "table.f2i"));
  // Puts a count of 1 in the lock file. It survives the rewrite below, which is why the new table
  // of 5 rows opens with 1.
  write_sync(1);
  const auto lock_before = datafile::read_file(dir_ / "table.lock");
  fs::create_directory(dir_ / "SUB");
  const std::string not_utf8 = "table.f9\xff";
  ASSERT_TRUE(datafile::write_atomic(dir_ / not_utf8, Bytes{1}));

  create(int_double_desc(), int_double_values(5));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  // The new data file takes the first number no old file used (f0 to f2 and
  // f9), so that it never replaced an old file before table.dat did.
  EXPECT_EQ(names, (std::vector<std::string>{"SUB", "table.dat", "table.f3", not_utf8, "table.lock"}));
  EXPECT_EQ(datafile::read_file(dir_ / "table.lock").value(), lock_before.value());
  table::Table t = open(dir_);
  EXPECT_EQ(t.nrow(), 1u);  // the sync record of the kept table.lock wins
  // dat().nrow follows the sync record too. The count stored in table.dat itself is seen through
  // column_set.nrow, as the sync record test below shows.
  EXPECT_EQ(t.dat().nrow, 1u);
}

TEST(DefaultCell, ZerosOfTheFixedShapeInCOrder) {
  // The axes are reversed on the way to a cell: {2, 3} in the description gives a {3, 2} array of
  // 6 zeros.
  ColumnDesc c = array_column("F", DataType::Float, std::vector<std::int64_t>{2, 3});
  EXPECT_EQ(table::default_cell_value(c), RecordValue(array_of({3, 2}, std::vector<float>(6, 0.0f))));
  // An axis of length 0 is a valid fixed shape: the axes are kept and there are no elements.
  c.shape = std::vector<std::int64_t>{0, 4};
  EXPECT_EQ(table::default_cell_value(c), RecordValue(array_of({4, 0}, std::vector<float>{})));
  // Without a fixed shape: ndim axes of length 0 (one axis when ndim is not
  // given), never an array of no axes, which would hold one element.
  c.shape.reset();
  c.ndim = -1;
  EXPECT_EQ(table::default_cell_value(c), RecordValue(array_of({0}, std::vector<float>{})));
  // A stored shape without axes counts as no fixed shape, so ndim decides: 3 gives {0, 0, 0}.
  c.shape = std::vector<std::int64_t>{};
  c.ndim = 3;
  EXPECT_EQ(table::default_cell_value(c), RecordValue(array_of({0, 0, 0}, std::vector<float>{})));
  // A scalar column's default is the value in its description, here 7, not zero.
  EXPECT_EQ(table::default_cell_value(scalar_column("I", DataType::Int, RecordValue(std::int32_t{7}))),
            RecordValue(std::int32_t{7}));
  EXPECT_EQ(table::default_cell_value(record_column("R")), RecordValue(TableRecord{}));
}

// ---------------------------------------------------------------------------
// Slices

TEST(Slice, StridedBoxOfAnIntCell) {
  std::vector<std::int32_t> data(40);
  for (std::int32_t i = 0; i < 40; ++i) data[static_cast<std::size_t>(i)] = i;
  // Element [i, j] holds 10 x i + j, so each number in a result tells which element was taken.
  const ArrayValue cell = array_of({4, 10}, data);
  // Both corners are included and the axes are in C order. Rows 0 to 3 by 2 give 0 and 2, columns
  // 2 to 9 by 3 give 2, 5 and 8, hence 2, 5, 8 and 22, 25, 28.
  auto s = table::slice_array_value_inc(cell, {0, 2}, {3, 9}, {2, 3});
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, array_of({2, 3}, std::vector<std::int32_t>{2, 5, 8, 22, 25, 28}));
  // Increments that are zero, negative or absent all act as 1: rows 1 and 2 with columns 8 and 9.
  for (std::vector<std::int64_t> inc : {std::vector<std::int64_t>{0, 0}, std::vector<std::int64_t>{-3, -3},
                                        std::vector<std::int64_t>{}}) {
    auto unit = table::slice_array_value_inc(cell, {1, 8}, {2, 9}, inc);
    ASSERT_TRUE(unit);
    EXPECT_EQ(*unit, array_of({2, 2}, std::vector<std::int32_t>{18, 19, 28, 29}));
  }
  struct Bad {
    std::vector<std::int64_t> blc, trc;
    std::string message;
  };
  // An end past the axis, a negative start, an end before its start and too few axes. The end is
  // inclusive, so 4 is already one too far on an axis of length 4.
  for (const Bad& bad : std::vector<Bad>{
           {{0, 2}, {4, 9}, "slice [0, 2]..[4, 9] does not fit the cell shape [4, 10]"},
           {{-1, 0}, {3, 9}, "slice [-1, 0]..[3, 9] does not fit the cell shape [4, 10]"},
           {{2, 0}, {1, 9}, "slice [2, 0]..[1, 9] does not fit the cell shape [4, 10]"},
           {{0}, {3}, "slice [0]..[3] does not fit the cell shape [4, 10]"},
       }) {
    auto r = table::slice_array_value_inc(cell, bad.blc, bad.trc, {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), bad.message);
  }
  // An array without axes has exactly one element, which empty corners select.
  auto whole = table::slice_array_value_inc(array_of({}, std::vector<double>{4.5}), {}, {}, {});
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, array_of({}, std::vector<double>{4.5}));
  // A stored array holding fewer elements than its shape is refused, not read past.
  auto short_data = table::slice_array_value_inc(array_of({}, std::vector<double>{}), {}, {}, {});
  EXPECT_FALSE(short_data);
}

TEST_F(CreateTable, CellSlicesThroughTheSnapshot) {
  TableDesc desc;
  desc.columns.push_back(array_column("M", DataType::Int, std::vector<std::int64_t>{10, 4}, 1));
  desc.columns.push_back(scalar_column("S", DataType::Int, RecordValue(0)));
  std::vector<std::int32_t> data(40);
  for (std::int32_t i = 0; i < 40; ++i) data[static_cast<std::size_t>(i)] = i;
  create(desc, Values{{RecordValue(array_of({4, 10}, data))}, {RecordValue(std::int32_t{3})}});
  table::Table t = open(dir_);
  // The same box as in the test above, now from a stored cell. The corners use the cell's axis
  // order, although the column was described as {10, 4}.
  auto s = t.getcellslice_inc(0, 0, {0, 2}, {3, 9}, {2, 3});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(*s, RecordValue(array_of({2, 3}, std::vector<std::int32_t>{2, 5, 8, 22, 25, 28})));
  // Empty corners ask for the whole cell, even though the cell has two axes.
  auto whole = t.getcellslice_inc(0, 0, {}, {}, {});
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, RecordValue(array_of({4, 10}, data)));
  // A scalar cell comes back as the scalar itself, not as an array of one element.
  auto scalar = t.getcellslice_inc(1, 0, {0}, {0}, {});
  ASSERT_TRUE(scalar);
  EXPECT_EQ(*scalar, RecordValue(std::int32_t{3}));
  // The two corners must have the same number of axes; the message prints both as they were given.
  auto bad = t.getcellslice_inc(0, 0, {0, 0}, {1, 1, 1}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "slice [0, 0]..[1, 1, 1] does not fit the cell shape [4, 10]");
}

// ---------------------------------------------------------------------------
// Opening

using OpenTable = TableDir;

// The path is resolved as text, so the directories named here need not exist. A relative path is
// taken from the current directory, and an empty one means that directory itself.
TEST(AbsoluteDir, LexicalNormalisation) {
  EXPECT_EQ(table::absolute_dir("/a/b/../c/."), fs::path("/a/c"));
  const fs::path cwd = fs::current_path();
  EXPECT_EQ(table::absolute_dir("x/../y"), fs::path(record::lexical_normalize((cwd / "y").native())));
  EXPECT_EQ(table::absolute_dir(""), fs::path(record::lexical_normalize(cwd.native())));
}

TEST_F(OpenTable, MissingTableDatOrDirectoryNamesItsPath) {
  // Issue 40: the error names what is missing.
  auto t = table::Table::open(tmp_.path());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, TableDatError::Kind::FileIo);
  EXPECT_EQ(t.error().message(), (tmp_.path() / "table.dat").string() + ": No such file or directory");
  // Here the directory is missing too, and the error names the directory instead of the table.dat
  // inside it.
  auto gone = table::Table::open(tmp_.path() / "SUB");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), (tmp_.path() / "SUB").string() + ": No such file or directory");
}

// The type of the manager listed in table.dat decides how it is opened. The column's description
// says FooStMan throughout, yet the two known types get as far as looking for their data file.
TEST_F(OpenTable, UnknownManagerTypesAndColumnsWithoutReadableManager) {
  TableDesc desc;
  desc.columns.push_back(scalar_column("X", DataType::Int, RecordValue(0), "FooStMan"));
  // Known types are opened (and fail here for the missing data file);
  // unknown ones are refused by name.
  const std::string missing = (table::absolute_dir(dir_) / "table.f0").string() + ": No such file or directory";
  for (auto [type, message] : std::vector<std::pair<std::string, std::string>>{
           {"FooStMan", "storage error: unsupported data-manager type FooStMan"},
           {"TiledCellStMan", "storage error: " + missing},
           {"IncrementalStMan", "storage error: " + missing},
       }) {
    auto bytes = table::build_table_dat_with_seq_count(false, 1, desc, {{type, {}, 0}}, {0}, 1);
    ASSERT_TRUE(bytes);
    fs::create_directories(dir_);
    ASSERT_TRUE(datafile::write_atomic(dir_ / "table.dat", *bytes));
    auto t = table::Table::open(dir_);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), message) << type;
  }
  // A column whose sequence number names no manager falls back on its
  // description's data-manager type.
  auto bytes = table::build_table_dat_with_seq_count(false, 1, desc, {}, {5}, 0);
  ASSERT_TRUE(bytes);
  ASSERT_TRUE(datafile::write_atomic(dir_ / "table.dat", *bytes));
  // With no managers listed there is nothing to open, so the table opens and the fault appears
  // when a cell is read.
  table::Table t = open(dir_);
  EXPECT_TRUE(t.ssm_files().empty());
  auto cell = t.getcell(0, 0);
  ASSERT_FALSE(cell);
  EXPECT_EQ(cell.error().message(), "column X is not backed by a readable data manager (FooStMan)");
  // The column number is checked first: the table has one column, so 3 does not exist.
  auto col = t.getcol(3, 0, 1);
  ASSERT_FALSE(col);
  EXPECT_EQ(col.error().message(), "column 3 does not exist");
}

TEST_F(OpenTable, RowCountFromTheSyncRecord) {
  // Rows another writer appended: the data files hold 5, table.dat still says 3.
  create(int_double_desc(), int_double_values(5));
  // Lowers the count in table.dat and leaves the data files with their 5 rows.
  ASSERT_TRUE(table::patch_table_dat_nrow(dir_, 3));
  write_sync(5);
  // The sync record wins over table.dat, whose own count stays visible as column_set.nrow on the
  // next line.
  EXPECT_EQ(open(dir_).nrow(), 5u);
  EXPECT_EQ(open(dir_).dat().column_set.nrow, 3u);
  // A count no data file holds is refused, not used to size reads.
  write_sync(6);
  auto refused = table::Table::open(dir_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            fmt::format("storage error: {}: row count 6 exceeds the 5 rows held by table.f0", dir_.string()));
  // A sync count of 0 does not override table.dat, and neither does a missing lock file: both give
  // the 3 rows stored there.
  write_sync(0);
  EXPECT_EQ(open(dir_).nrow(), 3u);
  fs::remove(dir_ / "table.lock");
  EXPECT_EQ(open(dir_).nrow(), 3u);
}

TEST(SyncScan, LastValidRecordWins) {
  auto record = [](std::uint32_t version, std::uint64_t nrow) {
    // A tag of length 4, "sync", and then room at offset 8 for the version, with the count
    // following. Version 2 has a 64-bit count; the other versions built here have a 32-bit one.
    Bytes b = {0, 0, 0, 4, 's', 'y', 'n', 'c', 0, 0, 0, 0};
    store_be<std::uint32_t>(b.data() + 8, version);
    Bytes count(version == 2 ? 8 : 4);
    if (version == 2) {
      store_be<std::uint64_t>(count.data(), nrow);
    } else {
      store_be<std::uint32_t>(count.data(), static_cast<std::uint32_t>(nrow));
    }
    b.insert(b.end(), count.begin(), count.end());
    return b;
  };
  // Two records back to back, and the later one must win. Its count is 2^32, which would become 0
  // if read as 32 bits.
  Bytes two = record(1, 3);
  for (std::uint8_t x : record(2, 4294967296u)) two.push_back(x);
  EXPECT_EQ(table::scan_sync_nrrow(two), 4294967296u);
  // Version 3 is not accepted, so the valid record before it still counts.
  Bytes skipped = record(1, 3);
  for (std::uint8_t x : record(3, 9)) skipped.push_back(x);
  EXPECT_EQ(table::scan_sync_nrrow(skipped), 3u);
  // With its last byte missing the record is incomplete. It yields no value at all, not a count
  // made from the bytes that are left.
  Bytes cut = record(2, 7);
  cut.resize(cut.size() - 1);
  EXPECT_EQ(table::scan_sync_nrrow(cut), std::nullopt);
  EXPECT_EQ(table::scan_sync_nrrow(Bytes{}), std::nullopt);
}

TEST_F(OpenTable, NameAndColumnNames) {
  // A table without columns and rows is valid, and opening it opens no data file.
  TableDesc empty;
  create(empty, {});
  table::Table t = open(dir_);
  EXPECT_EQ(t.name(), table::absolute_dir(dir_).string());
  EXPECT_TRUE(t.colnames().empty());
  EXPECT_EQ(t.nrow(), 0u);
  EXPECT_TRUE(t.ssm_files().empty());
  EXPECT_EQ(t.lock_options(), LockOptions::no_lock());
  EXPECT_EQ(t.lock_state(), table::kLockStateNone);

  // A path that is not valid UTF-8 can still be created and opened; only name() is affected and
  // gives an empty string.
  const fs::path odd = tmp_.path() / std::string("bad\xff");
  ASSERT_TRUE(table::create_table(odd, empty, {}));
  auto bad = table::Table::open(odd);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->name(), "");
}

// ---------------------------------------------------------------------------
// Locks held by another process

// Whether another process could take the write lock now.
bool other_can_write_lock(const fs::path& dir) {
  // The question is put to another process because POSIX record locks do not conflict with locks
  // held by the process that asks.
  return testing::other_process_gets(dir / "table.lock", F_WRLCK);
}

// The last field starts as 0, so the 1 found after opening in Default mode was set by the open
// itself.
LockOptions options(std::uint8_t mode) { return LockOptions{5, 0, mode, 0}; }

using LockedOpen = TableDir;

TEST_F(LockedOpen, PermanentFailsAndPermanentWaitWaits) {
  create(int_double_desc(), int_double_values(3));
  testing::LockHolder holder(dir_ / "table.lock", 1500000);
  ASSERT_TRUE(holder.locked());
  // This has to run while the holder still has the lock, so it comes before the waiting open,
  // which returns after the lock is released.
  auto refused = table::Table::open_with_lock(dir_, false, options(LockMode::Permanent));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "storage error: Permanent lock on table " +
                                           table::absolute_dir(dir_).string() + " could not be acquired");
  const auto start = std::chrono::steady_clock::now();
  auto waited = table::Table::open_with_lock(dir_, true, options(LockMode::PermanentWait));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(waited) << waited.error().message();
  // The bound shows that the open really waited. It is kept loose because part of the holder's
  // time has already passed when the clock starts.
  EXPECT_GE(elapsed, std::chrono::milliseconds(500));
  EXPECT_EQ(waited->lock_state(), table::kLockStateRead);
  EXPECT_EQ(waited->lock_options().mode, LockMode::PermanentWait);
}

TEST_F(LockedOpen, DefaultHoldsAReadLockUntilDropped) {
  create(int_double_desc(), int_double_values(3));
  {
    auto t = table::Table::open_with_lock(dir_, true, options(LockMode::Default));
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(t->lock_state(), table::kLockStateRead);
    // Default is reported as Auto with the last field set, the setting under which the read lock
    // is held from the start.
    EXPECT_EQ(t->lock_options(), (LockOptions{5, 0, LockMode::Auto, 1}));
    EXPECT_FALSE(other_can_write_lock(dir_));
    // Moving the table must carry the lock along without letting go of it; the lock ends when the
    // block does.
    table::Table moved = std::move(*t);
    EXPECT_FALSE(other_can_write_lock(dir_));
  }
  EXPECT_TRUE(other_can_write_lock(dir_));

  auto noread = table::Table::open_with_lock(dir_, true, options(LockMode::AutoNoRead));
  ASSERT_TRUE(noread);
  EXPECT_EQ(noread->lock_state(), table::kLockStateNone);
  // AutoNoRead also becomes Auto, but with the last field 0, and it holds no lock after opening.
  EXPECT_EQ(noread->lock_options(), (LockOptions{5, 0, LockMode::Auto, 0}));
  EXPECT_TRUE(other_can_write_lock(dir_));

  auto nolock = table::Table::open_with_lock(dir_, true, options(LockMode::NoLock));
  ASSERT_TRUE(nolock);
  EXPECT_EQ(nolock->lock_file(), nullptr);
}

// Opening in User mode needs the lock for a moment, so it waits for the other process, but it
// gives the lock back before it returns. Afterwards the table holds nothing and another process
// can write.
TEST_F(LockedOpen, UserModeWaitsForTheWriterThenHoldsNothing) {
  create(int_double_desc(), int_double_values(3));
  testing::LockHolder holder(dir_ / "table.lock", 800000);
  ASSERT_TRUE(holder.locked());
  const auto start = std::chrono::steady_clock::now();
  auto t = table::Table::open_with_lock(dir_, true, options(LockMode::User));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  EXPECT_EQ(t->lock_state(), table::kLockStateNone);
  EXPECT_TRUE(other_can_write_lock(dir_));
}

}  // namespace
}  // namespace qv
