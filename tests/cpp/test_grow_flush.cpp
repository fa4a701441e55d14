// Appended rows through WritableTable::flush: the files are grown in place
// (check pass, apply pass, row counts patched) and the pending cells patched
// afterwards; what a grower refuses is written by the full rewrite instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "datafile/datafile.h"
#include "table/table_dat_nrow.h"
#include "ism/encode.h"
#include "ism/layout.h"
#include "ssm/file.h"
#include "table/create.h"
#include "table/table.h"
#include "table/writable.h"
#include "table_columns.h"
#include "temp_dir.h"
#include "tsm_fixture.h"
#include "util/bytes.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Values = std::vector<std::vector<RecordValue>>;
using testing_columns::scalar_column;

Bytes read_bytes(const fs::path& path) { return datafile::read_file(path).value(); }

// Each test creates a table on disk, changes it through a writer, flushes, and reads the cells
// back from the files. Growth in place and a full rewrite give the same cells, so rewrite_count()
// is what tells which of the two paths a flush took.
class GrowFlush : public ::testing::Test {
 protected:
  fs::path dir() const { return tmp_.path() / "t"; }

  void create(const TableDesc& desc, const Values& values) {
    auto made = table::create_table(dir(), desc, values);
    ASSERT_TRUE(made) << made.error().message();
  }

  // The descriptor passed to create_with_lock is separate from the row count, so load_nrow hands
  // over the count of the snapshot. That has to happen before a test calls set_nrow, or the flush
  // would have no old row count to grow from.
  WritableTable writer() {
    auto snap = table::Table::open(dir());
    EXPECT_TRUE(snap) << snap.error().message();
    auto t = WritableTable::create_with_lock(dir(), snap->desc(), LockOptions::no_lock());
    EXPECT_TRUE(t) << t.error().message();
    t->load_nrow(snap->nrow());
    return std::move(*t);
  }

  // Opens the table anew on each call, so the values come from the flushed files and not from a
  // writer's memory. A failed read gives an empty vector, which is why callers compare sizes
  // before they index.
  std::vector<RecordValue> column(std::uint64_t col) {
    auto snap = table::Table::open(dir());
    EXPECT_TRUE(snap) << snap.error().message();
    auto values = snap->getcol(col, 0, snap->nrow());
    EXPECT_TRUE(values) << values.error().message();
    return values ? *values : std::vector<RecordValue>{};
  }

  testing::TempDir tmp_;
};

TEST_F(GrowFlush, StandardStManThousandToTwelveHundredRows) {
  TableDesc desc;
  desc.name = "t";
  desc.columns.push_back(scalar_column("A", DataType::Int, RecordValue(std::int32_t{-1})));
  desc.columns.push_back(scalar_column("C", DataType::Double, RecordValue(0.25)));
  Values values(2);
  for (std::int32_t r = 0; r < 1000; ++r) {
    values[0].emplace_back(r);
    values[1].emplace_back(r / 2.0);
  }
  create(desc, values);
  const Bytes dat_before = read_bytes(dir() / "table.dat");
  const Bytes data_before = read_bytes(dir() / "table.f0");

  WritableTable t = writer();
  // The rows must exist before cells are put into them. Row 1000 shares the partly filled bucket
  // of rows 992 to 1023 with old rows, while row 1199 lies in a bucket that growth adds.
  t.set_nrow(1200);
  ASSERT_TRUE(t.putcell(0, 1000, RecordValue(std::int32_t{1000})));
  ASSERT_TRUE(t.putcell(1, 1199, RecordValue(9.5)));
  auto flushed = t.flush();
  ASSERT_TRUE(flushed) << flushed.error().message();
  // Without this check a fallback to the full rewrite would go unnoticed, as the values read back
  // would be the same.
  EXPECT_EQ(t.rewrite_count(), 0u);

  // table.dat: the two row-count fields only.
  const Bytes dat_after = read_bytes(dir() / "table.dat");
  ASSERT_EQ(dat_after.size(), dat_before.size());
  const auto fields = table::table_dat_nrow_fields(dat_after);
  ASSERT_TRUE(fields);
  // The sizes were found equal above, so one index serves both buffers. A byte that differs must
  // lie in one of the two half-open ranges from offset to offset + width.
  for (std::size_t i = 0; i < dat_after.size(); ++i) {
    if (dat_after[i] == dat_before[i]) continue;
    const auto in = [i](const table::NrowField& f) { return i >= f.offset && i < f.offset + f.width; };
    EXPECT_TRUE(in(fields->first) || in(fields->second)) << "byte " << i;
  }
  // The 31 full buckets of the old rows are untouched.
  const Bytes data_after = read_bytes(dir() / "table.f0");
  auto file = ssm::StandardStManFile::open(dir(), 0, false);
  ASSERT_TRUE(file);
  // Buckets start at byte 512 and hold 32 rows here, so 1000 / 32 gives 31 full ones for rows 0 to
  // 991. Rows 992 to 999 sit in a bucket that also takes new rows, so it is left out of the
  // comparison.
  const auto full = static_cast<std::ptrdiff_t>(512 + 31 * std::uint64_t{file->header().bucket_size});
  ASSERT_GE(data_after.size(), static_cast<std::size_t>(full));
  EXPECT_TRUE(std::equal(data_before.begin() + 512, data_before.begin() + full, data_after.begin() + 512));

  const auto a = column(0);
  const auto c = column(1);
  ASSERT_EQ(a.size(), 1200u);
  // Row 1000 was put in column 0 but not in column 1, and row 1199 the other way round. Each must
  // keep its default in the column that was not written, which shows that pending cells are
  // patched per column.
  EXPECT_EQ(a[999], RecordValue(std::int32_t{999}));
  EXPECT_EQ(a[1000], RecordValue(std::int32_t{1000}));
  EXPECT_EQ(a[1001], RecordValue(std::int32_t{-1}));
  EXPECT_EQ(a[1199], RecordValue(std::int32_t{-1}));
  EXPECT_EQ(c[1000], RecordValue(0.25));
  EXPECT_EQ(c[1199], RecordValue(9.5));
}

TEST_F(GrowFlush, IncrementalStManGrowsInPlaceAndAVersionThreeFileIsRewritten) {
  TableDesc desc;
  desc.name = "t";
  desc.columns.push_back(scalar_column("I", DataType::Int, RecordValue(std::int32_t{5}), "IncrementalStMan"));
  Values values(1);
  for (std::int32_t r = 0; r < 100; ++r) values[0].emplace_back(r);

  // Version 5 is grown in place. Version 3 is refused by the grower, and the flush then has to
  // reach the same values by a rewrite.
  for (const std::uint32_t version : {5u, 3u}) {
    SCOPED_TRACE(version);
    fs::remove_all(dir());  // a new table, not a rewrite under new file numbers
    create(desc, values);
    if (version != 5) {
      // The same buckets under a header without the endian byte.
      Bytes file = read_bytes(dir() / "table.f0");
      // The bucket bytes are kept, so the header must still describe them: 100 Int rows fit in one
      // bucket of 32768 bytes, and none is free.
      IsmHeader header{.version = version, .bucket_size = 32768, .num_buckets = 1,
                       .persistent_cache_size = 0, .unique_number = 0, .num_free_buckets = 0,
                       .first_free_bucket = -1, .big_endian = false};
      const Bytes head = ism::encode_ism_header(header);
      // Clearing the whole header area first keeps leftovers of the version 5 header from staying
      // behind the new one.
      std::fill(file.begin(), file.begin() + ism::kHeaderBytes, 0);
      std::copy(head.begin(), head.end(), file.begin());
      ASSERT_TRUE(datafile::write_atomic(dir() / "table.f0", file));
    }
    WritableTable t = writer();
    t.set_nrow(105);
    ASSERT_TRUE(t.putcell(0, 104, RecordValue(std::int32_t{-4})));
    auto flushed = t.flush();
    ASSERT_TRUE(flushed) << flushed.error().message();
    EXPECT_EQ(t.rewrite_count(), version == 5 ? 0u : 1u);
    // Rows 0 to 99 keep their values, rows 100 to 103 take the default 5, and row 104 holds the
    // pending -4, which makes 105 in all.
    std::vector<RecordValue> want(values[0]);
    want.insert(want.end(), 4, RecordValue(std::int32_t{5}));
    want.emplace_back(std::int32_t{-4});
    EXPECT_EQ(column(0), want);
  }
}

// The shape is given in the descriptor's axis order, the reverse of a cell's: {4, 64} here goes
// with cells of shape {64, 4}.
ColumnDesc float_array(std::vector<std::int64_t> shape, std::string dm) {
  ColumnDesc c = testing_columns::array_column("D", DataType::Float, std::move(shape));
  c.data_manager_type = std::move(dm);
  return c;
}

TEST_F(GrowFlush, TiledColumnGrowsItsTileFile) {
  TableDesc desc;
  desc.name = "t";
  desc.columns.push_back(float_array({4, 64}, "TiledColumnStMan"));
  Values values(1);
  for (std::uint32_t r = 0; r < 1000; ++r) {
    values[0].emplace_back(ArrayValue{{64, 4}, ArrayData(std::vector<float>(256, static_cast<float>(r)))});
  }
  create(desc, values);
  // A cell is 256 floats, or 1024 bytes, so the file has room for 1024 rows although 1000 are in
  // use. After growth to 1500 rows it has room for 1536, which is 1572864 bytes.
  ASSERT_EQ(fs::file_size(dir() / "table.f0_TSM0"), 1048576u);
  WritableTable t = writer();
  t.set_nrow(1500);
  const RecordValue last(ArrayValue{{64, 4}, ArrayData(std::vector<float>(256, -1.0f))});
  ASSERT_TRUE(t.putcell(0, 1499, last));
  auto flushed = t.flush();
  ASSERT_TRUE(flushed) << flushed.error().message();
  EXPECT_EQ(t.rewrite_count(), 0u);
  EXPECT_EQ(fs::file_size(dir() / "table.f0_TSM0"), 1572864u);
  const auto got = column(0);
  ASSERT_EQ(got.size(), 1500u);
  EXPECT_EQ(got[999], values[0][999]);
  // Row 1000 falls in room the file already had before growth, and it must read as zeros just like
  // a row in newly added space.
  EXPECT_EQ(got[1000], RecordValue(ArrayValue{{64, 4}, ArrayData(std::vector<float>(256, 0.0f))}));
  EXPECT_EQ(got[1499], last);
}

TEST_F(GrowFlush, TiledRowMapOfTwoRangesIsRewritten) {
  TableDesc desc;
  desc.name = "t";
  desc.columns.push_back(float_array({2}, "TiledShapeStMan"));
  Values values(1);
  for (std::uint32_t r = 0; r < 4; ++r) {
    values[0].emplace_back(ArrayValue{{2}, ArrayData(std::vector<float>{static_cast<float>(r), 0.5f})});
  }
  create(desc, values);
  // The same four cells under a row map of two ranges in one hypercube.
  tsm_test::HeaderSpec two_ranges;
  two_ranges.type_name = "TiledShapeStMan";
  two_ranges.rows = 4;
  // Rows 0 to 1 and 2 to 3 are separate ranges of the same cube 1, ending at positions 1 and 3.
  // The tile built below has 4 rows of 2 floats, 32 bytes.
  two_ranges.files = {{true, 1, 32, 1}};
  two_ranges.cubes = {{{}, {}, 0, -1, 0}, {{2, 4}, {2, 4}, -1, 1, 0}};
  two_ranges.used = 2;
  two_ranges.last_rows = {1, 3};
  two_ranges.cube_numbers = {1, 1};
  two_ranges.positions = {1, 3};
  qv::testing::write_file(dir() / "table.f0", tsm_test::build_header(two_ranges));
  Bytes tile;
  for (std::uint32_t r = 0; r < 4; ++r) {
    for (float v : {static_cast<float>(r), 0.5f}) {
      Bytes b(4);
      store<float>(b.data(), v, true);
      tile.insert(tile.end(), b.begin(), b.end());
    }
  }
  qv::testing::write_file(dir() / "table.f0_TSM1", tile);
  // Proves that the hand-made files hold the same cells, so that the rewrite expected below comes
  // from the split row map and not from unreadable input.
  ASSERT_EQ(column(0), values[0]);

  WritableTable t = writer();
  t.set_nrow(6);
  const RecordValue last(ArrayValue{{2}, ArrayData(std::vector<float>{9, 9})});
  ASSERT_TRUE(t.putcell(0, 5, last));
  auto flushed = t.flush();
  ASSERT_TRUE(flushed) << flushed.error().message();
  EXPECT_EQ(t.rewrite_count(), 1u);
  // Row 4 was appended without a put and reads as zeros; row 5 is the pending cell, which the
  // rewrite must carry over as well.
  std::vector<RecordValue> want(values[0]);
  want.emplace_back(ArrayValue{{2}, ArrayData(std::vector<float>{0, 0})});
  want.push_back(last);
  EXPECT_EQ(column(0), want);
}

}  // namespace
}  // namespace qv
