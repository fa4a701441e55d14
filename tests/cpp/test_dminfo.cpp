// Data-manager information: tables written by create_table, hand-built tiled
// headers and column sets held only in memory (for managers whose files are
// never opened).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "datafile/datafile.h"
#include "ism/file.h"
#include "ssm/file.h"
#include "table/create.h"
#include "table/dminfo.h"
#include "table/table.h"
#include "table_columns.h"
#include "temp_dir.h"
#include "tsm_fixture.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using Values = std::vector<std::vector<RecordValue>>;
using Shape = std::vector<std::int64_t>;
using testing_columns::array_column;
using testing_columns::scalar_column;

// Keeps the map's own iteration order, so comparing the result with a literal list checks the
// order of the keys as well as which keys exist.
std::vector<std::string> keys_of(const DmInfoMap& map) {
  std::vector<std::string> keys;
  for (const auto& [key, info] : map) keys.push_back(key);
  return keys;
}

// Opens the table to get its parsed table.dat and hands that to get_dminfo. A failure is recorded
// and an empty map returned, so the caller's key comparison fails before an entry is looked up.
// EXPECT is used because ASSERT needs a function that returns void.
DmInfoMap dminfo_of(const fs::path& dir) {
  auto t = table::Table::open(dir);
  EXPECT_TRUE(t) << t.error().message();
  if (!t) return {};
  auto info = table::get_dminfo(dir, t->dat());
  EXPECT_TRUE(info) << info.error().message();
  return info ? *info : DmInfoMap{};
}

// Builds an array column and then sets its manager type and group. The group is the name under
// which the manager is expected in the report.
ColumnDesc tiled(std::string name, DataType type, Shape shape, std::string dm, std::string group) {
  ColumnDesc c = array_column(std::move(name), type, std::move(shape));
  c.data_manager_type = std::move(dm);
  c.data_manager_group = std::move(group);
  return c;
}

TEST(DmInfo, EveryWrittenManagerKindIsReported) {
  testing::TempDir root;
  const fs::path dir = root.path() / "t";
  TableDesc desc;
  // The names are given out of order on purpose. The report sorts them by character code, so the
  // expected list is A, a, b with the capital first.
  for (const char* name : {"b", "A", "a"}) {
    desc.columns.push_back(scalar_column(name, DataType::Int, RecordValue(0), "StandardStMan", "SSM"));
  }
  // No group is passed here, and the manager is expected under its type name below.
  desc.columns.push_back(scalar_column("TIME", DataType::Double, RecordValue(0.0), "IncrementalStMan"));
  desc.columns.push_back(tiled("DATA", DataType::Complex, {4, 3}, "TiledShapeStMan", "TiledData"));
  desc.columns.push_back(tiled("FLAG", DataType::Bool, {4, 3}, "TiledColumnStMan", "TiledFlag"));
  const std::uint32_t rows = 10;
  Values values(desc.columns.size());
  for (std::uint32_t r = 0; r < rows; ++r) {
    // Columns 0 to 2 are the three Int columns of the loop above; TIME, DATA and FLAG follow as 3,
    // 4 and 5.
    for (std::size_t c = 0; c < 3; ++c) values[c].emplace_back(static_cast<std::int32_t>(r));
    values[3].emplace_back(r * 1.5);
    // Values list their axes in the reverse order of the column shape: a cell of a {4, 3} column
    // is given as {3, 4}, with 12 elements either way.
    values[4].emplace_back(ArrayValue{{3, 4}, std::vector<std::complex<float>>(12)});
    values[5].emplace_back(ArrayValue{{3, 4}, std::vector<BoolElem>(12)});
  }
  auto made = table::create_table(dir, desc, values);
  ASSERT_TRUE(made) << made.error().message();

  const DmInfoMap info = dminfo_of(dir);
  // Six columns give four managers, because the three Int columns share the group SSM. Keys count
  // from 1 while sequence numbers count from 0, so "*1" has seq 0.
  ASSERT_EQ(keys_of(info), (std::vector<std::string>{"*1", "*2", "*3", "*4"}));

  const DmInfo& standard = info.at("*1");
  EXPECT_EQ(standard.type, "StandardStMan");
  EXPECT_EQ(standard.name, "SSM");
  EXPECT_EQ(standard.seq, 0u);
  EXPECT_EQ(standard.columns, (std::vector<std::string>{"A", "a", "b"}));
  // Reading the header from the manager's own file, under the sequence number just reported, makes
  // the expected numbers come from disk and not from constants in this test.
  auto ssm_file = ssm::StandardStManFile::open(dir, 0, false);
  ASSERT_TRUE(ssm_file);
  const SsmHeader& sh = ssm_file->header();
  // The header's cache size fills two fields of the spec, the first and the third.
  EXPECT_EQ(std::get<DmSpec::StandardStMan>(standard.spec.value),
            (DmSpec::StandardStMan{sh.cache_size, sh.bucket_size, sh.cache_size, sh.index_length}));
  // The comparison above would also hold if both sides were zero, so the two sizes are checked on
  // their own.
  EXPECT_GT(sh.bucket_size, 0u);
  EXPECT_GT(sh.index_length, 0u);

  const DmInfo& incremental = info.at("*2");
  EXPECT_EQ(incremental.name, "IncrementalStMan");
  EXPECT_EQ(incremental.seq, 1u);
  EXPECT_EQ(incremental.columns, (std::vector<std::string>{"TIME"}));
  auto ism_file = ism::IsmFile::open(dir, 1, false);
  ASSERT_TRUE(ism_file);
  const std::uint32_t cache = ism_file->header().persistent_cache_size;
  // As with the StandardStMan, one cache value from the header fills the first and the last field.
  // The bucket size is compared with a literal.
  EXPECT_EQ(std::get<DmSpec::IncrementalStMan>(incremental.spec.value),
            (DmSpec::IncrementalStMan{cache, 32768, cache}));

  // The written tiled managers hold whole cells of consecutive rows per tile.
  const DmInfo& shape = info.at("*3");
  EXPECT_EQ(shape.type, "TiledShapeStMan");
  EXPECT_EQ(shape.name, "TiledData");
  EXPECT_EQ(shape.columns, (std::vector<std::string>{"DATA"}));
  const auto& shape_spec = std::get<DmSpec::TiledShapeStMan>(shape.spec.value);
  EXPECT_EQ(shape_spec.seq, 2u);
  ASSERT_FALSE(shape_spec.hypercubes.empty());
  // Taking the last hypercube keeps the test independent of how many cubes come before the one
  // that holds the data.
  const TsmHypercube& data_cube = shape_spec.hypercubes.back();
  EXPECT_EQ(data_cube.cube_shape, (Shape{4, 3, rows}));
  EXPECT_EQ(data_cube.cell_shape, (Shape{4, 3}));
  ASSERT_EQ(data_cube.tile_shape.size(), 3u);
  // Bytes of one tile: 12 elements per cell, times the rows per tile in the last axis, times 8
  // bytes for a Complex. A tile of 10 rows would take 960 bytes.
  EXPECT_EQ(data_cube.bucket_size, 4 * 3 * data_cube.tile_shape[2] * 8);

  const DmInfo& column = info.at("*4");
  EXPECT_EQ(column.type, "TiledColumnStMan");
  EXPECT_EQ(column.name, "TiledFlag");
  EXPECT_EQ(column.seq, 3u);
  const auto& column_spec = std::get<DmSpec::TiledColumnStMan>(column.spec.value);
  // One cube holds the 10 rows. Only the number of tile axes is checked, since the rows per tile
  // are the writer's choice.
  EXPECT_EQ(column_spec.cube_shapes, (std::vector<Shape>{{4, 3, rows}}));
  ASSERT_EQ(column_spec.tile_shapes.size(), 1u);
  EXPECT_EQ(column_spec.tile_shapes[0].size(), 3u);
}

TEST(DmInfo, KeysFollowTextOrderAcrossElevenManagers) {
  testing::TempDir root;
  const fs::path dir = root.path() / "t";
  TableDesc desc;
  Values values;
  // A group of its own for each column forces eleven managers. Column Cg goes to group Gg, gets
  // sequence number g and is reported under key g + 1.
  for (int g = 0; g < 11; ++g) {
    const std::string name = "C" + std::to_string(g);
    desc.columns.push_back(scalar_column(name, DataType::Int, RecordValue(0), "StandardStMan", "G" + std::to_string(g)));
    values.push_back({RecordValue(g)});
  }
  ASSERT_TRUE(table::create_table(dir, desc, values));
  const DmInfoMap info = dminfo_of(dir);
  // Keys compare as text, not as numbers: "*10" comes before "*2" because '1' sorts before '2'.
  EXPECT_EQ(keys_of(info), (std::vector<std::string>{"*1", "*10", "*11", "*2", "*3", "*4", "*5", "*6",
                                                     "*7", "*8", "*9"}));
  // The number after the star is the manager's place counted from 1, so "*10" is group G9 with
  // sequence number 9.
  EXPECT_EQ(info.at("*10").name, "G9");
  EXPECT_EQ(info.at("*10").seq, 9u);
  EXPECT_EQ(info.at("*11").columns, (std::vector<std::string>{"C10"}));
  EXPECT_EQ(info.at("*2").name, "G1");
}

// A column set held in memory: managers of types whose files are not opened.
TableDat dat_with(std::vector<table::DataManager> managers, std::vector<table::ColumnInfo> columns) {
  TableDat dat;
  dat.column_set.data_managers = std::move(managers);
  dat.column_set.columns = std::move(columns);
  return dat;
}

TEST(DmInfo, ManagersWithoutColumnsUseNoNumber) {
  testing::TempDir root;  // empty: no file of these managers exists
  // Manager 1 has no column, since X belongs to 2 and Y to 0. It must be left out without opening
  // its file, which does not exist, and it must not use up a number: MyStMan becomes "*2" but
  // keeps seq 2.
  const TableDat dat = dat_with({{"TiledCellStMan", 0, std::vector<std::uint8_t>{}},
                                 {"StandardStMan", 1, std::vector<std::uint8_t>{}},
                                 {"MyStMan", 2, std::vector<std::uint8_t>{}}},
                                {{"X", 2, std::nullopt}, {"Y", 0, std::nullopt}});
  auto info = table::get_dminfo(root.path(), dat);
  ASSERT_TRUE(info) << info.error().message();
  ASSERT_EQ(keys_of(*info), (std::vector<std::string>{"*1", "*2"}));
  // A type without a spec of its own is reported as Other, which carries the type name. With no
  // file to read a name from, the type also serves as the name.
  EXPECT_EQ(info->at("*1"), (DmInfo{"TiledCellStMan", "TiledCellStMan", 0, {"Y"}, {DmSpec::Other{"TiledCellStMan"}}}));
  EXPECT_EQ(info->at("*2"), (DmInfo{"MyStMan", "MyStMan", 2, {"X"}, {DmSpec::Other{"MyStMan"}}}));

  // A column set without managers is a valid input and gives an empty map, not an error.
  auto empty = table::get_dminfo(root.path(), TableDat{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(DmInfo, MissingFilesFailWithTheOpenersText) {
  testing::TempDir root;
  for (const char* type : {"StandardStMan", "IncrementalStMan", "TiledShapeStMan", "TiledColumnStMan"}) {
    // Sequence number 4 makes the manager's file table.f4, which the empty directory lacks. The
    // column X is needed because a manager without columns is skipped.
    const TableDat dat = dat_with({{type, 4, std::vector<std::uint8_t>{}}}, {{"X", 4, std::nullopt}});
    auto info = table::get_dminfo(root.path(), dat);
    ASSERT_FALSE(info) << type;
    EXPECT_EQ(info.error().kind, TableDatError::Kind::Storage);
    EXPECT_EQ(info.error().message(),
              "storage error: " + (root.path() / "table.f4").string() + ": No such file or directory")
        << type;
  }
}

// A TiledShapeStMan header built by hand, with one tile file of the size its
// hypercube needs.
class HandBuiltShapeManager : public ::testing::Test {
 protected:
  // The suffix f3 must agree with the sequence number 3 in complex_spec and in info. The tile file
  // holds only zeros; these tests look at geometry, not at cell values.
  void write(const tsm_test::HeaderSpec& spec, std::uint64_t tile_bytes) {
    qv::testing::write_file(root_.path() / "table.f3", tsm_test::build_header(spec));
    qv::testing::write_file(root_.path() / "table.f3_TSM0", std::vector<std::uint8_t>(tile_bytes, 0));
  }
  tsm_test::HeaderSpec complex_spec() const {
    tsm_test::HeaderSpec h;
    h.type_name = "TiledShapeStMan";
    h.seq = 3;
    h.rows = 100;
    h.type_codes = {9};  // Complex
    h.hypercolumn = "TiledData";
    h.default_tile = {4, 5, 32};
    // The cube has 100 rows in tiles of 32, which rounds up to 4 tiles. One tile takes 4 * 5 * 32
    // elements of 8 bytes, or 5120 bytes.
    h.files = {{true, 0, 4 * 5120, 1}};
    h.cubes = {{{4, 5, 100}, {4, 5, 32}}};
    // One row-map entry covers the whole cube: rows up to 99 lie in cube 0, with row 99 at
    // position 99.
    h.used = 1;
    h.last_rows = {99};
    h.cube_numbers = {0};
    h.positions = {99};
    return h;
  }
  Result<DmInfoMap, TableDatError> info() const {
    // DATA is listed before CORRECTED, so the sorted list expected in the report cannot come from
    // the input order.
    const TableDat dat = dat_with({{"TiledShapeStMan", 3, std::vector<std::uint8_t>{}}},
                                  {{"DATA", 3, std::nullopt}, {"CORRECTED", 3, std::nullopt}});
    return table::get_dminfo(root_.path(), dat);
  }
  testing::TempDir root_;
};

TEST_F(HandBuiltShapeManager, ComplexTilesGiveBucketSizeAndCellShape) {
  tsm_test::HeaderSpec h = complex_spec();
  h.cubes.push_back({{}, {}, -1, -1});  // an empty cube: no cell shape, one element per tile
  write(h, 4 * 5120);
  auto got = info();
  ASSERT_TRUE(got) << got.error().message();
  const DmInfo& dm = got->at("*1");
  EXPECT_EQ(dm.name, "TiledData");
  EXPECT_EQ(dm.columns, (std::vector<std::string>{"CORRECTED", "DATA"}));
  const auto& spec = std::get<DmSpec::TiledShapeStMan>(dm.spec.value);
  EXPECT_EQ(spec.default_tile_shape, (Shape{4, 5, 32}));
  EXPECT_EQ(spec.seq, 3u);
  // The cell shape is the cube shape without its row axis. The empty cube has no axes, so its tile
  // counts as one element, the 8 bytes of a Complex.
  EXPECT_EQ(spec.hypercubes, (std::vector<TsmHypercube>{{{4, 5, 100}, {4, 5, 32}, {4, 5}, 5120}, {{}, {}, {}, 8}}));
}

TEST_F(HandBuiltShapeManager, UnusableHeadersAreStorageErrors) {
  struct Case {
    std::vector<std::int32_t> type_codes;
    Shape tile;
    std::string message;
  };
  // Each case spoils one thing: the type code, the type list, or the tile shape. In the last case
  // each extent is positive, but their product is 2 to the power 90, which does not fit in 64 bits
  // and has to be refused instead of wrapping round.
  const std::vector<Case> cases = {
      {{11}, {4, 5, 32}, "storage error: unsupported tiled element type String"},
      {{}, {4, 5, 32}, "storage error: tiled header table.f3 lists no data types"},
      {{9}, {4, -5, 32}, "storage error: invalid hypercube geometry (cube [4, 5, 100], tile [4, -5, 32])"},
      {{9}, {1 << 30, 1 << 30, 1 << 30},
       "storage error: invalid hypercube geometry (cube [4, 5, 100], tile [1073741824, 1073741824, 1073741824])"},
  };
  for (const Case& c : cases) {
    tsm_test::HeaderSpec h = complex_spec();
    h.type_codes = c.type_codes;
    // Only the first cube's tile shape changes. The tile file keeps the size that suits the
    // unchanged header.
    h.cubes[0].tile = c.tile;
    write(h, 4 * 5120);
    auto got = info();
    ASSERT_FALSE(got) << c.message;
    EXPECT_EQ(got.error().kind, TableDatError::Kind::Storage);
    EXPECT_EQ(got.error().message(), c.message);
  }
}

}  // namespace
}  // namespace qv
