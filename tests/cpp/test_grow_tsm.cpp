// Tiled growth: managers written by the tiled file builder (or hand-built
// headers for layouts this system does not write), grown and read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "datafile/datafile.h"
#include "tsm/grow.h"
#include "tsm/builder.h"
#include "temp_dir.h"
#include "tsm/tsm_file.h"
#include "tsm_fixture.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;
using Shape = std::optional<std::vector<std::int64_t>>;

// Grows the row count of tiled storage managers on disk and reads the cells back to check the
// result. The helpers build a one-column manager as a header file plus a tile file in a temporary
// directory, then call the grow function, which answers true for a growth it can do, false for one
// it refuses, and an error for a failure. With check_only set it answers without writing. Tests
// reopen the manager afterwards, so the header and the tiles have to agree. Column shapes are in
// the reverse axis order of the cell arrays: {4, 64} describes cells of [64, 4].
ColumnDesc float_column(Shape shape, const std::string& manager) {
  ColumnDesc col;
  col.name = "DATA";
  col.data_manager_type = manager;
  col.data_type = DataType::Float;
  col.shape = std::move(shape);
  col.ndim = col.shape ? static_cast<std::int32_t>(col.shape->size()) : -1;
  col.kind = ColumnKind::array();
  return col;
}

// Writes a manager of `rows` Float cells of C shape [64, 4] (row r holding r).
void build(const fs::path& dir, const ColumnDesc& column, std::uint64_t rows, bool big_endian = false) {
  TableDesc desc;
  desc.columns.push_back(column);
  std::vector<std::vector<RecordValue>> values(1);
  for (std::uint64_t r = 0; r < rows; ++r) {
    // Each cell holds 256 floats, or 1024 bytes, and its own row number as value, so a cell read
    // from the wrong place shows up as a wrong number.
    values[0].emplace_back(ArrayValue{{64, 4}, ArrayData(std::vector<float>(256, static_cast<float>(r)))});
  }
  auto built = tsm::build_tsm_data(column.data_manager_type, 0, "HC", desc, values, {0}, big_endian);
  // ASSERT_TRUE returns from the function it stands in, which is why this helper returns void.
  ASSERT_TRUE(built) << built.error().message();
  write_file(dir / "table.f0", built->header);
  // The file suffix follows the manager type: the tests find the tiles of a TiledColumnStMan in
  // table.f0_TSM0 and those of a TiledShapeStMan in table.f0_TSM1.
  write_file(dir / ("table.f0_TSM" + std::to_string(built->tiled_shape)), built->tile_data.bytes());
}

Result<bool, TsmError> grow_to(const fs::path& dir, const ColumnDesc& column, std::uint64_t from,
                                  std::uint64_t to, bool check_only, const Shape& first = std::nullopt) {
  // The false is the byte order flag, here little-endian; the big-endian test has to call tsm_grow
  // itself.
  return tsm::tsm_grow(dir, 0, false, column.data_manager_type, column, from, to, first, check_only);
}

TEST(TsmGrow, ThousandToFifteenHundredFloatRows) {
  TempDir tmp;
  const ColumnDesc column = float_column(std::vector<std::int64_t>{4, 64}, "TiledColumnStMan");
  build(tmp.path(), column, 1000);
  const fs::path tile = tmp.path() / "table.f0_TSM0";
  // A tile of 524288 bytes holds 512 rows of 1024 bytes, so 1000 rows take two tiles, with room
  // left for 24 more rows.
  ASSERT_EQ(fs::file_size(tile), 1048576u);
  auto checked = grow_to(tmp.path(), column, 1000, 1500, true);
  ASSERT_TRUE(checked) << checked.error().message();
  EXPECT_TRUE(*checked);
  EXPECT_EQ(fs::file_size(tile), 1048576u);

  auto grown = grow_to(tmp.path(), column, 1000, 1500, false);
  ASSERT_TRUE(grown) << grown.error().message();
  EXPECT_TRUE(*grown);
  // 1500 rows need three tiles: 3 * 524288 = 1572864.
  EXPECT_EQ(fs::file_size(tile), 1572864u);
  auto file = tsm::TsmFile::open(tmp.path(), 0, false);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->header().row_count, 1500u);
  EXPECT_EQ(file->header().cubes.at(0).cube_shape, (std::vector<std::int64_t>{4, 64, 1500}));
  // These are the first and last rows on both sides of the old end. Row 1000 falls in the spare
  // part of the second tile and row 1499 in the added third one, so both kinds of new space must
  // read as zero.
  for (std::uint64_t r : {0u, 999u, 1000u, 1499u}) {
    auto cell = file->read_cell(DataType::Float, r);
    ASSERT_TRUE(cell && *cell) << r;
    const float want = r < 1000 ? static_cast<float>(r) : 0.0f;
    EXPECT_EQ((*cell)->data, ArrayData(std::vector<float>(256, want))) << r;
  }
}

TEST(TsmGrow, BigEndianTableGetsAVersionOneHeader) {
  TempDir tmp;
  const ColumnDesc column = float_column(std::vector<std::int64_t>{4, 64}, "TiledShapeStMan");
  build(tmp.path(), column, 3, true);
  auto grown = tsm::tsm_grow(tmp.path(), 0, true, column.data_manager_type, column, 3, 600, std::nullopt, false);
  ASSERT_TRUE(grown) << grown.error().message();
  EXPECT_TRUE(*grown);
  auto file = tsm::TsmFile::open(tmp.path(), 0, true);
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->header().version, 1u);
  EXPECT_EQ(file->header().row_count, 600u);
  // Three rows fit in one tile, while 600 rows pass the 512 of the first and need a second.
  EXPECT_EQ(fs::file_size(tmp.path() / "table.f0_TSM1"), 2 * 524288u);
  auto cell = file->read_cell(DataType::Float, 2);
  ASSERT_TRUE(cell && *cell);
  EXPECT_EQ((*cell)->data, ArrayData(std::vector<float>(256, 2.0f)));
}

TEST(TsmGrow, FromNoRowsTheTileFileIsReplaced) {
  TempDir tmp;
  const ColumnDesc fixed = float_column(std::vector<std::int64_t>{4, 64}, "TiledShapeStMan");
  build(tmp.path(), fixed, 0);
  const fs::path tile = tmp.path() / "table.f0_TSM1";
  // Stale bytes in the tile file, and a map of it held as a snapshot would.
  write_file(tile, std::vector<std::uint8_t>(3000000, 0xAB));
  auto mapped = datafile::map_file(tile);
  ASSERT_TRUE(mapped);
  auto grown = grow_to(tmp.path(), fixed, 0, 10, false);
  ASSERT_TRUE(grown) << grown.error().message();
  EXPECT_TRUE(*grown);
  // Ten rows need one tile, so the new file is shorter than the 3000000 stale bytes.
  EXPECT_EQ(fs::file_size(tile), 524288u);
  // Had the file been shortened in place, touching a mapped page past its new end would raise
  // SIGBUS on POSIX systems. The map stays readable because it still refers to the replaced file.
  EXPECT_EQ(mapped->bytes()[2999999], 0xAB);  // the old file is intact, not cut
  auto file = tsm::TsmFile::open(tmp.path(), 0, false);
  ASSERT_TRUE(file) << file.error().message();
  auto cell = file->read_cell(DataType::Float, 9);
  ASSERT_TRUE(cell && *cell);
  // Zeros here also show that none of the 0xAB bytes came through into the new tiles.
  EXPECT_EQ((*cell)->data, ArrayData(std::vector<float>(256, 0.0f)));
}

TEST(TsmGrow, VariableShapeFromNoRowsNeedsAShape) {
  TempDir tmp;
  const ColumnDesc variable = float_column(std::nullopt, "TiledShapeStMan");
  build(tmp.path(), variable, 0);
  auto refused = grow_to(tmp.path(), variable, 0, 10, true);
  ASSERT_TRUE(refused) << refused.error().message();
  // Without rows or a column shape there is nothing to lay tiles out by; that is a refusal, not an
  // error.
  EXPECT_FALSE(*refused);
  const Shape first = std::vector<std::int64_t>{3, 2};
  auto grown = grow_to(tmp.path(), variable, 0, 10, false, first);
  ASSERT_TRUE(grown) << grown.error().message();
  EXPECT_TRUE(*grown);
  auto file = tsm::TsmFile::open(tmp.path(), 0, false);
  ASSERT_TRUE(file);
  // The rows go into cube 1, whose last axis is the row count: {3, 2} cells by 10 rows.
  EXPECT_EQ(file->header().cubes.at(1).cube_shape, (std::vector<std::int64_t>{3, 2, 10}));
}

TEST(TsmGrow, RefusalsWriteNothing) {
  const ColumnDesc column = float_column(std::vector<std::int64_t>{4, 64}, "TiledColumnStMan");
  // A TiledShapeStMan whose row map has two ranges, hand-built.
  tsm_test::HeaderSpec two_ranges;
  two_ranges.type_name = "TiledShapeStMan";
  two_ranges.rows = 4;
  two_ranges.files = {{true, 1, 4096, 1}};
  two_ranges.cubes = {{{}, {}, 0, -1, 0}, {{2, 4}, {2, 4}, -1, 1, 0}};
  two_ranges.used = 2;
  // The ranges end at rows 1 and 3, so they cover rows 0 to 1 and 2 to 3, both in cube 1.
  two_ranges.last_rows = {1, 3};
  two_ranges.cube_numbers = {1, 1};
  two_ranges.positions = {1, 3};
  // Shape and type match the hand-built header, which leaves the split row map as the reason to
  // refuse.
  const ColumnDesc shaped = float_column(std::vector<std::int64_t>{2}, "TiledShapeStMan");

  struct Case {
    const char* what;
    ColumnDesc column;
    std::uint64_t from;
    bool hand_built;
  };
  // Each entry departs from a growable setup in one respect, so a refusal points at that one
  // condition.
  const std::vector<Case> cases = {
      {"header row count differs from the disk row count", column, 999, false},
      {"another manager type", float_column(column.shape, "TiledShapeStMan"), 1000, false},
      {"another data type", [&] { ColumnDesc c = column; c.data_type = DataType::Double; return c; }(), 1000, false},
      {"row map of two ranges", shaped, 4, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir tmp;
    if (c.hand_built) {
      write_file(tmp.path() / "table.f0", tsm_test::build_header(two_ranges));
      write_file(tmp.path() / "table.f0_TSM1", std::vector<std::uint8_t>(4096, 0));
    } else {
      build(tmp.path(), column, 1000);
    }
    const auto header = *datafile::read_file(tmp.path() / "table.f0");
    // The check and the real call must give the same answer, and the header bytes are compared
    // after both.
    for (bool check_only : {true, false}) {
      auto answer = grow_to(tmp.path(), c.column, c.from, 2000, check_only);
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_FALSE(*answer);
    }
    EXPECT_EQ(*datafile::read_file(tmp.path() / "table.f0"), header);
  }
}

}  // namespace
}  // namespace qv
