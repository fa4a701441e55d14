// The IncrementalStMan update in place: files made by the builder (or
// assembled from the encoders), grown and patched, read back through the
// IncrementalStMan reader.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "datafile/datafile.h"
#include "ism/update.h"
#include "ism/encode.h"
#include "ism/file.h"
#include "ism/layout.h"
#include "ism/builder.h"
#include "table_columns.h"
#include "temp_dir.h"
#include "util/bytes.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using testing_columns::scalar_column;

// Uses the same byte-order flag as the load in values(), so a cell made here compares equal once
// read back.
Bytes int_cell(std::int32_t v) {
  Bytes b(4);
  store<std::int32_t>(b.data(), v, true);
  return b;
}

// Works on a bare table.f0 without a table around it. Tests build the file, run ism_update on it
// and read it back through a newly opened IsmFile; the column's default of 5 marks the rows that
// growth appended.
class IsmUpdate : public ::testing::Test {
 protected:
  IsmUpdate() { columns_.push_back(scalar_column("A", DataType::Int, RecordValue(std::int32_t{5}), "IncrementalStMan")); }

  fs::path path() const { return tmp_.path() / "table.f0"; }

  // A builder-made file of one Int column holding value(row).
  template <class F>
  void build(std::uint64_t rows, F value) {
    TableDesc desc;
    desc.columns = columns_;
    std::vector<std::vector<RecordValue>> values(1);
    for (std::uint64_t r = 0; r < rows; ++r) values[0].emplace_back(value(r));
    // The row count is passed beside the values, so a file of 0 rows can be built too, with an
    // empty value list.
    auto bytes = ism::build_ism_data(rows, desc, values, {0});
    ASSERT_TRUE(bytes) << bytes.error().message();
    ASSERT_TRUE(datafile::write_atomic(path(), *bytes));
  }

  // There are three outcomes: an error for bad input such as a cell of the wrong width, false for
  // a file or column the update refuses, and true when the update was made or, with check_only,
  // could be made.
  Result<bool, ism::IsmError> update(std::uint64_t from, std::uint64_t to, const ism::PendingCells& pending,
                                   bool check_only) {
    return ism::ism_update(tmp_.path(), 0, false, columns_, from, to, pending, check_only);
  }

  // Runs the check pass before the apply pass, as a flush does. The check must answer true and
  // leave the bytes as they were; without that comparison an early write would be hidden by the
  // second pass.
  void update_ok(std::uint64_t from, std::uint64_t to, const ism::PendingCells& pending = {}) {
    const Bytes before = *datafile::read_file(path());
    auto checked = update(from, to, pending, true);
    ASSERT_TRUE(checked) << checked.error().message();
    ASSERT_TRUE(*checked);
    EXPECT_EQ(*datafile::read_file(path()), before);
    auto applied = update(from, to, pending, false);
    ASSERT_TRUE(applied) << applied.error().message();
    ASSERT_TRUE(*applied);
  }

  // The last start row is the end of the final bucket and thus the row count: {0, 105} means one
  // bucket and 105 rows. On a failed read the rows gathered so far are returned, so a size check
  // exposes it.
  std::vector<std::int32_t> values() {
    auto file = ism::IsmFile::open(tmp_.path(), 0, false);
    EXPECT_TRUE(file) << file.error().message();
    std::vector<std::int32_t> out;
    if (!file) return out;
    ism::CellCursor cursor(*file, 0, 4);
    for (std::uint64_t r = 0; r < file->index().start_rows.back(); ++r) {
      auto cell = cursor.at(r);
      EXPECT_TRUE(cell) << cell.error().message();
      if (!cell) return out;
      out.push_back(load<std::int32_t>(cell->data(), true));
    }
    return out;
  }

  ism::IsmFile open() {
    auto file = ism::IsmFile::open(tmp_.path(), 0, false);
    EXPECT_TRUE(file) << file.error().message();
    return std::move(*file);
  }

  testing::TempDir tmp_;
  // Passed to both build and update; a test may replace it to offer another column type over the
  // same file bytes.
  std::vector<ColumnDesc> columns_;
};

std::int32_t row_value(std::uint64_t r) { return static_cast<std::int32_t>(r); }

TEST_F(IsmUpdate, HundredToHundredFiveRowsExtendsTheOneBucket) {
  build(100, row_value);
  // 105 rows are far below the 2730 that fit in a bucket, so the end of the bucket moves in the
  // index and no bucket is added.
  update_ok(100, 105);
  const auto file = open();
  EXPECT_EQ(file.index().start_rows, (std::vector<std::uint64_t>{0, 105}));
  EXPECT_EQ(file.index().bucket_numbers, (std::vector<std::uint32_t>{0}));
  EXPECT_EQ(file.header().num_buckets, 1u);
  std::vector<std::int32_t> want;
  for (std::int32_t r = 0; r < 100; ++r) want.push_back(r);
  want.insert(want.end(), 5, 5);
  EXPECT_EQ(values(), want);
  // The same growth again no longer matches the index: refused.
  auto again = update(100, 105, {}, false);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
}

TEST_F(IsmUpdate, FullLastBucketAndEmptyFileGetNewBuckets) {
  // One Int column: 2730 rows per bucket of 32768 bytes.
  for (std::uint64_t rows : {std::uint64_t{0}, std::uint64_t{2730}}) {
    SCOPED_TRACE(rows);
    build(rows, row_value);
    // Pending cells are one list per column of row and bytes. This one lies in the last appended
    // row, so the same update has to grow the file and patch a row it has just added.
    update_ok(rows, rows + 3000, {{{rows + 2999, int_cell(-1)}}});
    const auto file = open();
    // The 3000 new rows split into 2730 and 270. From 0 rows the starts are 0, 2730, 3000; from
    // 2730 they are 0, 2730, 5460, 5730. The last is the row count, so there is one bucket fewer
    // than entries.
    std::vector<std::uint64_t> starts{0};
    if (rows > 0) starts.push_back(2730);
    starts.push_back(rows + 2730);
    starts.push_back(rows + 3000);
    EXPECT_EQ(file.index().start_rows, starts);
    EXPECT_EQ(file.header().num_buckets, starts.size() - 1);
    const auto got = values();
    ASSERT_EQ(got.size(), rows + 3000);
    if (rows > 0) {
      EXPECT_EQ(got[2729], 2729);
    }
    EXPECT_EQ(got[rows], 5);
    EXPECT_EQ(got[rows + 2998], 5);
    EXPECT_EQ(got[rows + 2999], -1);
  }
}

TEST_F(IsmUpdate, ChangedCellRewritesItsBucketOnly) {
  build(3 * 2730, [](std::uint64_t) { return RecordValue(std::int32_t{1}); });
  const Bytes before = *datafile::read_file(path());
  // Equal from and to mean no growth, just a patch. Row 2737 is row 7 of bucket 1, because each
  // bucket holds 2730 rows.
  update_ok(3 * 2730, 3 * 2730, {{{2730 + 7, int_cell(9)}}});
  const Bytes after = *datafile::read_file(path());
  const std::uint64_t s = ism::kIsmBucketSize;
  for (std::uint64_t b : {0u, 2u}) {
    const auto at = static_cast<std::ptrdiff_t>(ism::bucket_offset(static_cast<std::uint32_t>(b), s));
    EXPECT_TRUE(std::equal(before.begin() + at, before.begin() + at + static_cast<std::ptrdiff_t>(s), after.begin() + at))
        << b;
  }
  // Two new entries in bucket 1: the changed row and the row after it.
  const auto file = open();
  auto entries = file.column_index(1, 0);
  ASSERT_TRUE(entries);
  // Entry rows count from the start of the bucket, and a value holds until the next entry. Row 7
  // starts the 9, and row 8 is needed to bring back the 1; without it the 9 would run on to the
  // bucket's end.
  EXPECT_EQ(entries->rows, (std::vector<std::uint64_t>{0, 7, 8}));
  const auto got = values();
  EXPECT_EQ(got[2730 + 6], 1);
  EXPECT_EQ(got[2730 + 7], 9);
  EXPECT_EQ(got[2730 + 8], 1);
}

TEST_F(IsmUpdate, CellOfTheWrongWidthFails) {
  build(100, row_value);
  const Bytes before = *datafile::read_file(path());
  for (bool check_only : {true, false}) {
    // The width is an error in the check pass too, so a caller learns of it before anything is
    // written. The comparison after the loop covers both passes.
    auto result = update(100, 100, {{{3, Bytes(8, 0)}}}, check_only);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "ISM cell of 8 bytes, want 4");
  }
  EXPECT_EQ(*datafile::read_file(path()), before);
}

// A file assembled from the encoders: one bucket holding `rows` rows of the
// value 1 under a header of `version`.
Bytes assembled(std::uint32_t version, std::uint64_t rows) {
  const IsmHeader header{.version = version, .bucket_size = 32768, .num_buckets = 1,
                         .persistent_cache_size = 0, .unique_number = 0, .num_free_buckets = 0,
                         .first_free_bucket = -1, .big_endian = false};
  Bytes file = ism::encode_ism_header(header);
  // Bucket 0 begins at kHeaderBytes, so the encoded header is padded up to there before the bucket
  // is appended.
  file.resize(ism::kHeaderBytes, 0);
  Bytes cells;
  for (std::uint64_t r = 0; r < rows; ++r) {
    const Bytes one = int_cell(1);
    cells.insert(cells.end(), one.begin(), one.end());
  }
  const ism::WriteIsmColumn column{cells, 4};
  const auto bucket = ism::encode_ism_bucket(false, 32768, rows, {&column, 1});
  EXPECT_TRUE(bucket);
  file.insert(file.end(), bucket->begin(), bucket->end());
  // One bucket needs two start rows, its first row and the end. The index goes after the last
  // bucket.
  const std::vector<std::uint64_t> starts{0, rows};
  const std::vector<std::uint32_t> numbers{0};
  const Bytes index = ism::encode_ism_index(false, starts, numbers);
  file.insert(file.end(), index.begin(), index.end());
  return file;
}

TEST_F(IsmUpdate, RefusalsWriteNothing) {
  // Each case breaks one condition and keeps the rest valid, so a refusal can be traced to what it
  // names.
  struct Case {
    const char* what;
    Bytes file;
    std::uint64_t from, to;
    ism::PendingCells pending;
    ColumnDesc column;
  };
  const ColumnDesc int_column = columns_[0];
  ColumnDesc text = scalar_column("S", DataType::String, RecordValue(std::string()), "IncrementalStMan");
  ColumnDesc array = testing_columns::array_column("V", DataType::Int, std::vector<std::int64_t>{2});
  // 5000 equal rows fit one bucket; changing every other one does not.
  ism::PendingCells alternate(1);
  // Rows 0, 2, up to 4998 become 2 while the odd ones stay 1, so no two neighbours are equal and
  // 5000 entries are needed where 2730 fit.
  for (std::uint64_t r = 0; r < 5000; r += 2) alternate[0].push_back({r, int_cell(2)});
  const std::vector<Case> cases = {
      {"header version 3", assembled(3, 10), 10, 20, {}, int_column},
      {"last start row is not the row count", assembled(5, 10), 9, 20, {}, int_column},
      {"String column", assembled(5, 10), 10, 20, {}, text},
      {"array column", assembled(5, 10), 10, 20, {}, array},
      {"bucket overflows", assembled(5, 5000), 5000, 5000, alternate, int_column},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(datafile::write_atomic(path(), c.file));
    columns_ = {c.column};
    // Both passes must refuse alike, since a caller that gets true from the check goes on to
    // apply.
    for (bool check_only : {true, false}) {
      auto result = update(c.from, c.to, c.pending, check_only);
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_FALSE(*result);
    }
    EXPECT_EQ(*datafile::read_file(path()), c.file);
  }
  // A version-4 header is updated and keeps its version.
  ASSERT_TRUE(datafile::write_atomic(path(), assembled(4, 10)));
  columns_ = {int_column};
  update_ok(10, 12);
  EXPECT_EQ(open().header().version, 4u);
  EXPECT_EQ(values(), (std::vector<std::int32_t>{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 5, 5}));
}

TEST_F(IsmUpdate, SnapshotMappingTheOldFileKeepsReadingIt) {
  build(100, row_value);
  auto old = ism::IsmFile::open(tmp_.path(), 0, false);
  ASSERT_TRUE(old);
  // The old file is opened before the update and read after it. Row 99 lies in the bucket that
  // growth extends, so it would show a change made under the open file, while values() opens the
  // new one and sees 3000 rows.
  update_ok(100, 3000);
  ism::CellCursor cursor(*old, 0, 4);
  auto cell = cursor.at(99);
  ASSERT_TRUE(cell);
  EXPECT_EQ(load<std::int32_t>(cell->data(), true), 99);
  EXPECT_EQ(values().size(), 3000u);
}

}  // namespace
}  // namespace qv
