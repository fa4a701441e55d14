// StandardStMan growth in place: tables written by create_table, grown by
// appended rows, the row count of table.dat patched, and read back through a
// read snapshot.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "datafile/datafile.h"
#include "ssm/grow.h"
#include "table/table_dat_nrow.h"
#include "ssm/file.h"
#include "table/create.h"
#include "table/table.h"
#include "table/table_dat.h"
#include "table_columns.h"
#include "temp_dir.h"
#include "util/bytes.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Values = std::vector<std::vector<RecordValue>>;
using testing_columns::array_column;
using testing_columns::scalar_column;

Bytes read_bytes(const fs::path& path) {
  auto bytes = datafile::read_file(path);
  EXPECT_TRUE(bytes) << path;
  return bytes ? *bytes : Bytes{};
}

class SsmGrow : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "t"; }

  void create(const TableDesc& desc, const Values& values) {
    desc_ = desc;
    auto made = table::create_table(dir(), desc, values);
    ASSERT_TRUE(made) << made.error().message();
    auto dat = table::parse_table_dat(read_bytes(dir() / "table.dat"));
    ASSERT_TRUE(dat);
    ASSERT_EQ(dat->column_set.data_managers.size(), 1u);
    blob_ = *dat->column_set.data_managers[0].standard_stman();
  }

  Result<bool, SsmError> grow(std::uint64_t from, std::uint64_t to, bool check_only) {
    return ssm::ssm_grow(dir(), 0, false, blob_, desc_.columns, from, to, check_only);
  }

  // Grows for real after a check that must leave the file as it was.
  void grow_checked(std::uint64_t from, std::uint64_t to) {
    const Bytes before = read_bytes(dir() / "table.f0");
    auto checked = grow(from, to, true);
    ASSERT_TRUE(checked) << checked.error().message();
    ASSERT_TRUE(*checked);
    EXPECT_EQ(read_bytes(dir() / "table.f0"), before);
    auto grown = grow(from, to, false);
    ASSERT_TRUE(grown) << grown.error().message();
    ASSERT_TRUE(*grown);
    auto patched = table::patch_table_dat_nrow(dir(), to);
    ASSERT_TRUE(patched) << patched.error().message();
  }

  std::vector<RecordValue> column(std::uint64_t col, std::uint64_t start, std::uint64_t n) {
    auto t = table::Table::open(dir());
    EXPECT_TRUE(t) << t.error().message();
    if (!t) return {};
    auto values = t->getcol(col, start, n);
    EXPECT_TRUE(values) << values.error().message();
    return values ? *values : std::vector<RecordValue>{};
  }

  SsmHeader header() {
    auto file = ssm::StandardStManFile::open(dir(), 0, false);
    EXPECT_TRUE(file);
    return file ? file->header() : SsmHeader{};
  }

  testing::TempDir tmp_;
  TableDesc desc_;
  ssm::StandardStMan blob_;
};

TableDesc int_double() {
  TableDesc desc;
  desc.name = "t";
  desc.columns.push_back(scalar_column("A", DataType::Int, RecordValue(std::int32_t{7})));
  desc.columns.push_back(scalar_column("B", DataType::Double, RecordValue(0.5)));
  return desc;
}

Values int_double_values(std::int32_t rows) {
  Values values(2);
  for (std::int32_t r = 0; r < rows; ++r) {
    values[0].emplace_back(r);
    values[1].emplace_back(r * 2.0);
  }
  return values;
}

TEST_F(SsmGrow, ThousandToTwelveHundredRows) {
  create(int_double(), int_double_values(1000));
  const Bytes dat_before = read_bytes(dir() / "table.dat");
  const Bytes data_before = read_bytes(dir() / "table.f0");
  const SsmHeader old_header = header();
  grow_checked(1000, 1200);

  // Only the two row-count fields of table.dat changed.
  const Bytes dat_after = read_bytes(dir() / "table.dat");
  ASSERT_EQ(dat_after.size(), dat_before.size());
  auto fields = table::table_dat_nrow_fields(dat_after);
  ASSERT_TRUE(fields);
  std::uint64_t differing = 0;
  for (std::size_t i = 0; i < dat_after.size(); ++i) {
    if (dat_after[i] == dat_before[i]) continue;
    ++differing;
    const auto in = [i](const table::NrowField& f) { return i >= f.offset && i < f.offset + f.width; };
    EXPECT_TRUE(in(fields->first) || in(fields->second)) << "byte " << i;
  }
  EXPECT_GT(differing, 0u);

  // 1000 rows in buckets of 32: the 31 full buckets are byte-identical.
  const Bytes data_after = read_bytes(dir() / "table.f0");
  const std::uint64_t s = old_header.bucket_size;
  for (std::uint64_t b = 0; b < 31; ++b) {
    const auto at = static_cast<std::ptrdiff_t>(512 + b * s);
    EXPECT_TRUE(std::equal(data_before.begin() + at, data_before.begin() + at + static_cast<std::ptrdiff_t>(s),
                           data_after.begin() + at))
        << "bucket " << b;
  }
  // The index stays in its chain, which grows by new buckets only when the
  // index needs more of them.
  EXPECT_EQ(header().first_index_bucket, old_header.first_index_bucket);
  EXPECT_EQ(header().bucket_count,
            old_header.bucket_count + 6 + header().index_bucket_count - old_header.index_bucket_count);

  const auto a = column(0, 0, 1200);
  const auto b = column(1, 0, 1200);
  ASSERT_EQ(a.size(), 1200u);
  for (std::uint64_t r = 0; r < 1200; ++r) {
    if (r < 1000) {
      ASSERT_EQ(a[r], RecordValue(static_cast<std::int32_t>(r))) << r;
      ASSERT_EQ(b[r], RecordValue(static_cast<double>(r) * 2.0)) << r;
    } else {
      ASSERT_EQ(a[r], RecordValue(std::int32_t{7})) << r;
      ASSERT_EQ(b[r], RecordValue(0.5)) << r;
    }
  }
}

TEST_F(SsmGrow, FullLastBucketAndEmptyFileGoToNewBuckets) {
  for (std::int32_t rows : {0, 64}) {
    SCOPED_TRACE(rows);
    fs::remove_all(dir());  // a new table, not a rewrite under new file numbers
    create(int_double(), int_double_values(rows));
    const SsmHeader old_header = header();
    grow_checked(static_cast<std::uint64_t>(rows), static_cast<std::uint64_t>(rows) + 40);
    auto file = ssm::StandardStManFile::open(dir(), 0, false);
    ASSERT_TRUE(file);
    auto index = file->indices().front();
    index.expand();
    // Two new data buckets numbered from the old bucket count.
    const std::size_t n = index.bucket_numbers.size();
    ASSERT_GE(n, 2u);
    EXPECT_EQ(index.bucket_numbers[n - 2], old_header.bucket_count);
    EXPECT_EQ(index.bucket_numbers[n - 1], old_header.bucket_count + 1);
    EXPECT_EQ(index.last_rows[n - 2], static_cast<std::uint64_t>(rows) + 31);
    EXPECT_EQ(index.last_rows[n - 1], static_cast<std::uint64_t>(rows) + 39);
    const auto a = column(0, static_cast<std::uint64_t>(rows), 40);
    EXPECT_EQ(a, std::vector<RecordValue>(40, RecordValue(std::int32_t{7})));
  }
}

TEST_F(SsmGrow, DefaultCellsOfEveryKind) {
  TableDesc desc;
  desc.name = "t";
  desc.columns.push_back(scalar_column("FLAG", DataType::Bool, RecordValue(true)));
  desc.columns.push_back(array_column("DBOOL", DataType::Bool, std::vector<std::int64_t>{5}, 1));
  desc.columns.push_back(array_column("DINT", DataType::Int, std::vector<std::int64_t>{3}, 1));
  desc.columns.push_back(array_column("FIXED", DataType::Float, std::vector<std::int64_t>{2, 2}));
  desc.columns.push_back(array_column("VAR", DataType::Double, std::nullopt));
  Values values(5);
  for (std::uint32_t r = 0; r < 10; ++r) {
    values[0].emplace_back(false);
    values[1].emplace_back(ArrayValue{{5}, ArrayData(std::vector<BoolElem>(5, BoolElem{true}))});
    values[2].emplace_back(ArrayValue{{3}, ArrayData(std::vector<std::int32_t>{1, 2, 3})});
    values[3].emplace_back(ArrayValue{{2, 2}, ArrayData(std::vector<float>{1, 2, 3, 4})});
    values[4].emplace_back(ArrayValue{{1}, ArrayData(std::vector<double>{9})});
  }
  create(desc, values);
  const std::uint64_t array_file_before = fs::file_size(dir() / "table.f0i");
  grow_checked(10, 50);

  // One array-file record per new row of the fixed-shape column: 4 axis
  // words and 16 bytes of elements each.
  const Bytes array_file = read_bytes(dir() / "table.f0i");
  EXPECT_EQ(array_file.size(), array_file_before + 40 * (4 + 2 * 4 + 16));
  EXPECT_EQ(load<std::uint64_t>(array_file.data() + 4, true), array_file.size());

  auto t = table::Table::open(dir());
  ASSERT_TRUE(t) << t.error().message();
  for (std::uint64_t r : {9u, 10u, 31u, 32u, 49u}) {
    SCOPED_TRACE(r);
    const bool is_new = r >= 10;
    EXPECT_EQ(*t->getcell(0, r), RecordValue(is_new));
    EXPECT_EQ(*t->getcell(1, r),
              RecordValue(ArrayValue{{5}, ArrayData(std::vector<BoolElem>(5, BoolElem{!is_new}))}));
    EXPECT_EQ(*t->getcell(2, r),
              RecordValue(ArrayValue{{3}, ArrayData(is_new ? std::vector<std::int32_t>(3, 0)
                                                           : std::vector<std::int32_t>{1, 2, 3})}));
    EXPECT_EQ(*t->getcell(3, r),
              RecordValue(ArrayValue{{2, 2}, ArrayData(is_new ? std::vector<float>(4, 0)
                                                              : std::vector<float>{1, 2, 3, 4})}));
  }
  // The variable-shape column's new cells hold reference 0: no array.
  auto file = ssm::StandardStManFile::open(dir(), 0, false);
  ASSERT_TRUE(file);
  auto ref = file->cell_bytes(0, blob_.offsets[4], 40, 8);
  ASSERT_TRUE(ref);
  EXPECT_EQ(load<std::uint64_t>(ref->bytes.data(), true), 0u);
}

TEST_F(SsmGrow, IndexMovesToAChainThatStartsInTheOldIndexBucket) {
  create(int_double(), int_double_values(40));
  ASSERT_EQ(header().index_bucket_count, 1u);
  const std::int32_t first_index = header().first_index_bucket;
  // An index of hundreds of entries spans many buckets.
  grow_checked(40, 19990);
  const SsmHeader chained = header();
  EXPECT_GT(chained.index_bucket_count, 1u);
  EXPECT_EQ(chained.index_bucket_offset, 0);
  EXPECT_EQ(chained.first_index_bucket, first_index);

  // Rows that fit the last bucket: the index is rewritten along its chain,
  // only where its bytes change, and the file gains no bucket.
  for (std::uint64_t rows : {19991u, 19992u, 19993u}) {
    const Bytes before = read_bytes(dir() / "table.f0");
    grow_checked(rows - 1, rows);
    EXPECT_EQ(header().bucket_count, chained.bucket_count);
    EXPECT_EQ(header().first_index_bucket, first_index);
    const Bytes after = read_bytes(dir() / "table.f0");
    ASSERT_EQ(after.size(), before.size());
    // The first index bucket (the row count of the last entry sits in the
    // last piece, the counts in the first) and the last data bucket change;
    // most index buckets do not.
    std::uint64_t changed_buckets = 0;
    const std::uint64_t s = chained.bucket_size;
    for (std::uint64_t b = 0; b < chained.bucket_count; ++b) {
      const auto at = static_cast<std::ptrdiff_t>(512 + b * s);
      changed_buckets += !std::equal(before.begin() + at, before.begin() + at + static_cast<std::ptrdiff_t>(s),
                                     after.begin() + at);
    }
    EXPECT_LE(changed_buckets, 4u);
  }
  const auto all = column(0, 0, 19993);
  ASSERT_EQ(all.size(), 19993u);
  EXPECT_EQ(all[39], RecordValue(std::int32_t{39}));
  EXPECT_EQ(all[40], RecordValue(std::int32_t{7}));
  EXPECT_EQ(all[19992], RecordValue(std::int32_t{7}));
}

// A write that fails part-way (the file may not hold all the new data
// buckets, so nothing in place is written) leaves the old header, and with
// it the old rows, readable; growing again afterwards succeeds.  (Within a
// flush, the journal also rolls back what was overwritten in place.)
TEST_F(SsmGrow, FailureBeforeTheSwitchLeavesTheOldTable) {
  create(int_double(), int_double_values(1000));
  const SsmHeader old_header = header();
  const std::uint64_t data_end = 512 + (old_header.bucket_count + 5) * std::uint64_t{old_header.bucket_size};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{data_end, data_end};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(2);
    auto grown = ssm::ssm_grow(dir(), 0, false, blob_, desc_.columns, 1000, 1200, false);
    ::_exit(!grown && grown.error().message().find("table.f0: File too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(fs::file_size(dir() / "table.f0"), data_end);
  EXPECT_EQ(header(), old_header);
  const auto a = column(0, 0, 1000);
  ASSERT_EQ(a.size(), 1000u);
  EXPECT_EQ(a[999], RecordValue(std::int32_t{999}));

  grow_checked(1000, 1200);
  EXPECT_EQ(column(0, 1199, 1), std::vector<RecordValue>{RecordValue(std::int32_t{7})});
}

TEST_F(SsmGrow, RefusalsWriteNothing) {
  create(int_double(), int_double_values(100));
  const Bytes before = read_bytes(dir() / "table.f0");
  struct Case {
    const char* what;
    std::uint64_t from;
    std::vector<std::uint32_t> index_map;
    std::vector<std::uint32_t> offsets;
  };
  const std::vector<Case> cases = {
      {"two SSMIndex groups", 100, {0, 1}, blob_.offsets},
      {"row count not at the end of the index", 99, {0, 0}, blob_.offsets},
      {"blob of another column count", 100, {0, 0}, {blob_.offsets[0]}},
  };
  const ssm::StandardStMan original = blob_;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    blob_ = original;
    blob_.index_map = c.index_map;
    blob_.offsets = c.offsets;
    for (bool check_only : {true, false}) {
      auto answer = grow(c.from, 200, check_only);
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_FALSE(*answer);
    }
  }
  blob_ = original;
  // A record column has no default cell growth can write.
  desc_.columns[1] = testing_columns::record_column("B");
  auto answer = grow(100, 200, true);
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
  EXPECT_EQ(read_bytes(dir() / "table.f0"), before);
  EXPECT_FALSE(fs::exists(dir() / "table.f0i"));
}

TEST(SsmDefaultCell, BitsAndBoundsOfOneCell) {
  Bytes bucket(8, 0xFF);
  // BoolBits of 5 cells: row 1 clears bits 5..9 of the area at byte 1.
  ASSERT_TRUE(ssm::put_ssm_default(bucket, 1, 1, {ssm::SsmDefault::BoolBits{5}}, nullptr, false));
  EXPECT_EQ(bucket[1], 0x1F);
  EXPECT_EQ(bucket[2], 0xFC);
  EXPECT_EQ(bucket[3], 0xFF);
  auto missing = ssm::put_ssm_default(bucket, 0, 0, {ssm::SsmDefault::IndirectArray{{1}}}, nullptr, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "an array column without an array file");
  auto outside = ssm::put_ssm_default(bucket, 4, 0, {ssm::SsmDefault::NullArray{}}, nullptr, false);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message(), "default cell of row 0 reaches past a bucket of 8 bytes");
}

}  // namespace
}  // namespace qv
