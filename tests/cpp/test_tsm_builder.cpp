// The tiled file builder: files built from column values, written to a
// directory and read back through the tiled reader.
#include <gtest/gtest.h>

#include <cstring>

#include "tsm/builder.h"
#include "temp_dir.h"
#include "tsm/tsm_file.h"
#include "tsm_fixture.h"
#include "util/bytes.h"

namespace {

using qv::ArrayData;
using qv::ArrayValue;
using qv::BoolElem;
using qv::DataType;
using qv::RecordValue;
using qv::TableDesc;
using qv::tsm::TsmFile;
using qv::testing::TempDir;
using qv::testing::write_file;

// The shape is given in stored order, first axis varying fastest, so a column of {4, 64} takes
// cells whose C-order shape is {64, 4}. Without a shape the column is free: ndim becomes -1 and
// the builder has to take the cell shape from the values.
TableDesc one_column(DataType type, std::optional<std::vector<std::int64_t>> shape,
                     const std::string& manager = "TiledShapeStMan") {
  TableDesc desc;
  desc.name = "ms";
  qv::ColumnDesc col;
  col.name = "DATA";
  col.data_manager_type = manager;
  col.data_type = type;
  col.shape = std::move(shape);
  col.ndim = col.shape ? static_cast<std::int32_t>(col.shape->size()) : -1;
  col.kind = qv::ColumnKind::array();
  desc.columns.push_back(std::move(col));
  return desc;
}

// The shape here is in C order, the reverse of the column's stored shape. The elements need no
// reordering, since the last C axis and the first stored axis are the same one and both vary
// fastest.
RecordValue array_of(std::vector<std::uint32_t> c_shape, ArrayData data) {
  return RecordValue(ArrayValue{std::move(c_shape), std::move(data)});
}

// Writes the built files as a table creation would and opens them.
qv::Result<TsmFile, qv::TsmError> write_and_open(const std::filesystem::path& dir,
                                                 const qv::tsm::TsmData& data, bool big_endian) {
  // The 0 in the name must match the number handed to TsmFile::open below, and big_endian must be
  // the order the data was built in. The tile file's suffix comes from the builder: 1 for the
  // TiledShapeStMan and 0 for the TiledColumnStMan in these tests.
  write_file(dir / "table.f0", data.header);
  write_file(dir / ("table.f0_TSM" + std::to_string(data.tiled_shape)), data.tile_data.bytes());
  return TsmFile::open(dir, 0, big_endian);
}

TEST(TsmBuilder, ComplexCellsRoundTripInEitherByteOrder) {
  // DATA Complex [4, 64] as in a MeasurementSet, 1000 rows: 2048-byte cells,
  // 256 rows per tile, 4 tiles of 524288 bytes.
  const std::uint64_t rows = 1000;
  // The outer vector has one list per column and the inner one a value per row. The {0} passed to
  // the builder is the position of the column in desc.
  std::vector<std::vector<RecordValue>> values(1);
  for (std::uint64_t row = 0; row < rows; ++row) {
    std::vector<std::complex<float>> cell(256);
    for (std::uint64_t j = 0; j < 256; ++j) {
      // The real part carries the row and the imaginary part the element, so a cell read from the
      // wrong row or a shifted element cannot compare equal. All these values are exact in a
      // float.
      cell[j] = {static_cast<float>(row), static_cast<float>(j) - 0.5f};
    }
    values[0].push_back(array_of({64, 4}, ArrayData(std::move(cell))));
  }
  const TableDesc desc = one_column(DataType::Complex, std::vector<std::int64_t>{4, 64});
  for (bool big_endian : {false, true}) {
    auto built = qv::tsm::build_tsm_data("TiledShapeStMan", 0, "TiledDATA", desc, values, {0},
                                           big_endian);
    ASSERT_TRUE(built) << built.error().message();
    EXPECT_EQ(built->tiled_shape, 1u);
    // The last tile holds only rows 768 to 999, yet the file is made of whole tiles: 4 * 256 rows
    // * 2048 bytes.
    EXPECT_EQ(built->tile_data.size(), 4u * 524288);
    // Row 1, element 0: real 1.0f, each 4-byte part in the table's order.
    const std::vector<std::uint8_t> tiles = built->tile_data.bytes();
    const std::uint8_t* first = tiles.data() + 2048;
    // Real and imaginary parts are swapped separately. Reversing all 8 bytes of an element as one
    // unit would also exchange the two parts, and the pair 1.0 and -0.5 would show it.
    EXPECT_EQ(qv::load<float>(first, !big_endian), 1.0f);
    EXPECT_EQ(qv::load<float>(first + 4, !big_endian), -0.5f);

    TempDir dir;
    auto file = write_and_open(dir.path(), *built, big_endian);
    ASSERT_TRUE(file) << file.error().message();
    // The header's version follows the byte order: 1 for a big-endian table, 2 for a little-endian
    // one.
    EXPECT_EQ(file->header().version, big_endian ? 1u : 2u);
    EXPECT_EQ(file->header().row_count, rows);
    EXPECT_EQ(file->header().hypercolumn, "TiledDATA");
    for (std::uint64_t row = 0; row < rows; ++row) {
      auto cell = file->read_cell(DataType::Complex, row);
      // Two things are checked: the outer result says whether the read worked, the inner optional
      // whether the row has a cell. Both must hold before the double dereference below.
      ASSERT_TRUE(cell && cell->has_value()) << row;
      ASSERT_EQ(RecordValue(**cell), values[0][row]) << row;
    }
  }
}

// A cell is 256 floats, or 1024 bytes, so a tile of 524288 bytes takes 512 rows and 1000 rows need
// two tiles, 1048576 bytes.
TEST(TsmBuilder, FloatCellsOfAThousandRowsMakeTwoTiles) {
  std::vector<std::vector<RecordValue>> values(1);
  for (std::uint64_t row = 0; row < 1000; ++row) {
    values[0].push_back(array_of({64, 4}, ArrayData(std::vector<float>(256, static_cast<float>(row)))));
  }
  // The description still names one_column's default, TiledShapeStMan, while the argument asks for
  // TiledColumnStMan. The argument decides, as the tiled_shape of 0 below shows.
  auto built = qv::tsm::build_tsm_data("TiledColumnStMan", 0, "HC",
                                         one_column(DataType::Float, std::nullopt), values, {0}, false);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->tiled_shape, 0u);
  EXPECT_EQ(built->tile_data.size(), 1048576u);
  auto h = TsmFile::parse_header(built->header);
  ASSERT_TRUE(h);
  // Shape from the first value, reversed into stored order.
  EXPECT_EQ(h->cubes.at(0).cube_shape, (std::vector<std::int64_t>{4, 64, 1000}));
  // A tile spans the whole cell and cuts only the row axis. The second tile reaches past the cube,
  // with 488 of its 512 rows in use.
  EXPECT_EQ(h->cubes.at(0).tile_shape, (std::vector<std::int64_t>{4, 64, 512}));
}

// Each element takes one bit and a cell is not padded to a byte: with 10 elements, row 1 starts at
// bit 10, which is bit 2 of byte 1.
TEST(TsmBuilder, BoolCellsArePackedAcrossRows) {
  std::vector<std::vector<RecordValue>> values(1);
  for (std::uint64_t row = 0; row < 3; ++row) {
    std::vector<BoolElem> cell(10);
    // The pattern shifts by one with each row, so neighbouring rows differ: row 0 starts true,
    // false, true and row 1 starts false, true, true.
    for (std::uint64_t j = 0; j < 10; ++j) cell[j] = (row + j) % 3 != 1;
    values[0].push_back(array_of({10}, ArrayData(std::move(cell))));
  }
  const TableDesc desc = one_column(DataType::Bool, std::vector<std::int64_t>{10});
  auto built = qv::tsm::build_tsm_data("TiledShapeStMan", 0, "HC", desc, values, {0}, false);
  ASSERT_TRUE(built) << built.error().message();
  // One tile is 2621440 bits, room for 262144 rows of 10 bits, so three rows leave nearly all of
  // it as padding.
  ASSERT_EQ(built->tile_data.size(), 327680u);
  const std::vector<std::uint8_t> tiles = built->tile_data.bytes();
  ASSERT_EQ(tiles.size(), 327680u);
  // The whole tile is checked, not just the 30 bits in use, because the padding must be zero. Bits
  // count from the least significant end of each byte. Bit 13 is row 1, element 3: (1 + 3) % 3 is
  // 1, so it must be clear.
  for (std::uint64_t bit = 0; bit < 327680 * 8; ++bit) {
    const bool set = (tiles[bit / 8] >> (bit % 8)) & 1;
    const bool want = bit < 30 && ((bit / 10) + (bit % 10)) % 3 != 1;
    ASSERT_EQ(set, want) << bit;
  }
  TempDir dir;
  auto file = write_and_open(dir.path(), *built, false);
  ASSERT_TRUE(file) << file.error().message();
  for (std::uint64_t row = 0; row < 3; ++row) {
    auto cell = file->read_cell(DataType::Bool, row);
    ASSERT_TRUE(cell && cell->has_value());
    EXPECT_EQ(RecordValue(**cell), values[0][row]) << row;
  }
}

// With no values to look at, the cell shape can only come from the column, which is why this
// column has a fixed one.
TEST(TsmBuilder, NoRowsGiveOneZeroTile) {
  std::vector<std::vector<RecordValue>> values(1);
  auto built = qv::tsm::build_tsm_data("TiledShapeStMan", 0, "HC",
                                         one_column(DataType::Float, std::vector<std::int64_t>{4, 64}),
                                         values, {0}, false);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ(built->tile_data.bytes(), std::vector<std::uint8_t>(524288, 0));
  auto h = TsmFile::parse_header(built->header);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->row_count, 0u);
  // With no rows there is no range for the row map to describe.
  EXPECT_TRUE(h->last_rows.empty());
}

TEST(TsmBuilder, RefusalsCarryTheirMessages) {
  const auto floats = [](std::vector<std::uint32_t> shape, std::size_t n) {
    return array_of(std::move(shape), ArrayData(std::vector<float>(n, 1.0f)));
  };
  const auto bools = [](std::size_t n) {
    return array_of({static_cast<std::uint32_t>(n)}, ArrayData(std::vector<BoolElem>(n, true)));
  };
  // Each case is one call to the builder: values holds the rows of a single column, and positions
  // the columns of the group.
  struct Case {
    std::string name;
    std::string manager;
    TableDesc desc;
    std::vector<RecordValue> values;
    std::vector<std::size_t> positions;
    std::string message;
  };
  const auto fixed_float = one_column(DataType::Float, std::vector<std::int64_t>{2, 3});
  const auto free_float = one_column(DataType::Float, std::nullopt);
  const auto bool10 = one_column(DataType::Bool, std::vector<std::int64_t>{10});
  // Shapes passed to floats are in C order, so {3, 2} fits the fixed column {2, 3}, and messages
  // about differing values quote that C order too. The free column takes its shape from row 0, so
  // only row 1 can disagree. The group of two columns names position 0 twice, which is enough to
  // make the count 2.
  const Case cases[] = {
      {"two columns", "TiledShapeStMan", fixed_float, {floats({3, 2}, 6)}, {0, 0},
       "TiledShapeStMan with 2 columns is not supported (one array column per group)"},
      {"cell manager", "TiledCellStMan", fixed_float, {floats({3, 2}, 6)}, {0},
       "encode ms.DATA: unexpected object type \"TiledCellStMan\", expected \"TiledColumnStMan\""},
      {"cell manager, bool", "TiledCellStMan", bool10, {bools(10)}, {0},
       "encode ms.DATA: unexpected object type \"TiledCellStMan\", expected \"TiledColumnStMan\""},
      {"scalar value", "TiledShapeStMan", fixed_float, {RecordValue(1.0f)}, {0},
       "ms.DATA: expected an array value"},
      {"scalar in a bool column", "TiledShapeStMan", bool10, {RecordValue(true)}, {0},
       "ms.DATA: expected an array value"},
      {"ints in a bool column", "TiledShapeStMan", bool10,
       {array_of({10}, ArrayData(std::vector<std::int32_t>(10)))}, {0},
       "ms.DATA: expected a bool array value"},
      {"short bool cell", "TiledShapeStMan", bool10, {bools(10), bools(9)}, {0},
       "ms.DATA: bool cell length 9 does not match shape [10]"},
      {"later shape differs", "TiledColumnStMan", free_float,
       {floats({3, 2}, 6), floats({4, 2}, 8)}, {0},
       "column DATA: a tiled column stores cells of one shape; row 0 has shape [3, 2], row 1 has shape [4, 2]"},
      {"string column", "TiledShapeStMan", one_column(DataType::String, std::vector<std::int64_t>{2}),
       {array_of({2}, ArrayData(std::vector<std::string>{"a", "b"}))}, {0},
       "encode ms.DATA: unsupported tiled element type String"},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<RecordValue>> values{c.values};
    auto built = qv::tsm::build_tsm_data(c.manager, 0, "HC", c.desc, values, c.positions, false);
    // ASSERT rather than EXPECT, because the next line takes the error, which exists only when the
    // build failed.
    ASSERT_FALSE(built) << c.name;
    EXPECT_EQ(built.error().message(), c.message) << c.name;
  }
}

}  // namespace

// Rows past the value list hold the default (zero) cell without a value
// each: the files equal those built from the list filled up with zero cells,
// for numeric cells and for Bool cells packed across tiles.
TEST(TsmBuilder, RowsPastTheListEqualZeroCells) {
  struct Case {
    DataType type;
    std::vector<std::int64_t> shape;
    // The first given rows have a value in the list, and the rest, up to rows, are left to the
    // builder.
    std::uint64_t given, rows;
  };
  // The Bool cell has 63 bits, so its cells straddle bytes: row 1 starts at bit 63, the top bit of
  // byte 7. A Float cell is 131072 elements, 524288 bytes by itself. The Int case gives no value
  // at all, so every row is a default one.
  for (const Case& c : {Case{DataType::Double, {3, 1000}, 70, 500}, Case{DataType::Bool, {7, 9}, 9000, 20000},
                        Case{DataType::Float, {64, 2048}, 1, 3}, Case{DataType::Int, {5}, 0, 1000}}) {
    const TableDesc desc = one_column(c.type, c.shape);
    // Reversed into the C order that array_of takes: {3, 1000} becomes {1000, 3}.
    const std::vector<std::uint32_t> c_shape(c.shape.rbegin(), c.shape.rend());
    std::uint32_t n = 1;
    for (std::int64_t len : c.shape) n *= static_cast<std::uint32_t>(len);
    // Builds one cell of the case's type, either with values that depend on row and element or,
    // when zero is set, with the default the builder must supply by itself.
    auto cell = [&](std::uint64_t row, bool zero) {
      switch (c.type) {
        case DataType::Bool: {
          std::vector<BoolElem> v(n);
          for (std::uint32_t i = 0; i < n; ++i) v[i] = !zero && (row + i) % 3 == 0;
          return array_of(c_shape, ArrayData(std::move(v)));
        }
        case DataType::Double: {
          std::vector<double> v(n);
          for (std::uint32_t i = 0; i < n; ++i) v[i] = zero ? 0.0 : static_cast<double>(row) + 0.25 * i;
          return array_of(c_shape, ArrayData(std::move(v)));
        }
        case DataType::Float: {
          std::vector<float> v(n);
          for (std::uint32_t i = 0; i < n; ++i) v[i] = zero ? 0.0f : static_cast<float>(row + i);
          return array_of(c_shape, ArrayData(std::move(v)));
        }
        // Serves the Int case. A further type added to the list above needs its own branch, or it
        // would be handed int values here.
        default: {
          std::vector<std::int32_t> v(n);
          for (std::uint32_t i = 0; i < n; ++i) v[i] = zero ? 0 : static_cast<std::int32_t>(row * 7 + i);
          return array_of(c_shape, ArrayData(std::move(v)));
        }
      }
    };
    std::vector<std::vector<RecordValue>> short_list(1), full(1);
    for (std::uint64_t row = 0; row < c.rows; ++row) {
      if (row < c.given) short_list[0].push_back(cell(row, false));
      // The full list has a value for every row: the same cells as the short list up to given,
      // then explicit zero cells.
      full[0].push_back(cell(row, row >= c.given));
    }
    // The last argument gives the row count when it exceeds the list. The second call omits it,
    // and its count is then the length of the list.
    auto from_short = qv::tsm::build_tsm_data("TiledShapeStMan", 0, "HC", desc, short_list, {0}, false, c.rows);
    auto from_full = qv::tsm::build_tsm_data("TiledShapeStMan", 0, "HC", desc, full, {0}, false);
    ASSERT_TRUE(from_short) << from_short.error().message();
    ASSERT_TRUE(from_full) << from_full.error().message();
    // Equal headers mean the row count and cube shape also come out the same, not just the tile
    // bytes.
    EXPECT_EQ(from_short->header, from_full->header);
    EXPECT_EQ(from_short->tile_data.size(), from_full->tile_data.size());
    EXPECT_EQ(from_short->tile_data.bytes(), from_full->tile_data.bytes()) << c.type.name();
    // Written through the file stream, the same bytes.
    TempDir dir;
    const auto path = dir.path() / "tiles";
    auto written = qv::datafile::write_atomic_with(
        path, [&](const qv::datafile::FileOut& out) { return from_short->tile_data.write_to(out); },
        qv::datafile::Durability::Unsynced);
    ASSERT_TRUE(written);
    auto read = qv::datafile::read_file(path);
    ASSERT_TRUE(read);
    // Compared with the bytes of the full list, so the streaming path too must write out the zeros
    // of rows that have no value.
    EXPECT_EQ(*read, from_full->tile_data.bytes());
  }
}

// In a column without a fixed shape, a value without elements (a cell never
// written) leaves its row without a cell: the data hypercube holds only the
// cells, and the reader finds no cell for the other rows, through a
// TiledShapeStMan's row map or past the end of a TiledColumnStMan's cube.
TEST(TsmBuilder, RowsWithoutACellAreLeftOutOfTheCube) {
  using Range = qv::tsm::RowRange;
  struct Case {
    std::string manager;
    DataType type;
    std::string pattern;  // one character per row: 'x' a cell, '.' none
    // Each entry is the last row of a range, its cube number (0 for no cell) and the position of
    // that last row in the cube.
    std::vector<Range> map;
  };
  // In ".xx..x.", {2, 1, 1} covers rows 1 and 2: row 2 is cell 1, so row 1 is cell 0. Row 5
  // follows as cell 2, since the cube skips the gap. Trailing rows without a cell get no entry, so
  // "..." has an empty map. A TiledColumnStMan has no map at all, and its row number is the
  // position in the cube.
  const Case cases[] = {
      {"TiledShapeStMan", DataType::Double, ".xx..x.", {{0, 0, 0}, {2, 1, 1}, {4, 0, 0}, {5, 1, 2}}},
      {"TiledShapeStMan", DataType::Bool, "x.x", {{0, 1, 0}, {1, 0, 0}, {2, 1, 1}}},
      {"TiledShapeStMan", DataType::Complex, "...", {}},
      {"TiledColumnStMan", DataType::Bool, "xx..", {}},
      {"TiledColumnStMan", DataType::Double, "..", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manager + " " + c.pattern);
    TableDesc desc = one_column(c.type, std::nullopt, c.manager);
    desc.columns[0].ndim = 2;  // a cube without cells keeps two empty cell axes
    std::vector<std::vector<RecordValue>> values(1);
    std::uint64_t cells = 0;
    for (std::size_t row = 0; row < c.pattern.size(); ++row) {
      const bool cell = c.pattern[row] == 'x';
      cells += cell;
      if (c.type == DataType::Bool) {
        std::vector<BoolElem> v(cell ? 6 : 0);
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = (row + i) % 2 == 0;
        values[0].push_back(array_of(cell ? std::vector<std::uint32_t>{2, 3} : std::vector<std::uint32_t>{0, 0},
                                     ArrayData(std::move(v))));
      } else if (c.type == DataType::Double) {
        std::vector<double> v(cell ? 6 : 0);
        // Row 1 holds 10 to 15 and row 2 holds 20 to 25, so a cell fetched through a wrong
        // position is noticed.
        for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<double>(row * 10 + i);
        values[0].push_back(array_of(cell ? std::vector<std::uint32_t>{2, 3} : std::vector<std::uint32_t>{0, 0},
                                     ArrayData(std::move(v))));
      } else {
        // The one Complex case has no 'x', so this branch makes only empty values. A Complex
        // pattern with cells would need a filled branch like those above.
        values[0].push_back(array_of({0, 0}, ArrayData(std::vector<std::complex<float>>{})));
      }
    }
    // Rows past the list hold no cell either.
    const std::uint64_t rows = c.pattern.size() + 2;
    auto built = qv::tsm::build_tsm_data(c.manager, 0, "HC", desc, values, {0}, false, rows);
    ASSERT_TRUE(built) << built.error().message();
    TempDir dir;
    auto file = write_and_open(dir.path(), *built, false);
    ASSERT_TRUE(file) << file.error().message();
    const qv::tsm::TsmHeader& h = file->header();
    EXPECT_EQ(h.row_count, rows);
    // The C shape {2, 3} is stored as {3, 2}, and the row axis counts cells rather than rows:
    // ".xx..x." gives {3, 2, 3} although the table has 9 rows. Without cells all three axes are 0.
    EXPECT_EQ(h.cubes.back().cube_shape, (std::vector<std::int64_t>{cells ? 3 : 0, cells ? 2 : 0,
                                                                      static_cast<std::int64_t>(cells)}));
    std::vector<Range> map;
    // The header keeps the map as three parallel lists, joined here by index into the triples of
    // the case table.
    for (std::size_t i = 0; i < h.last_rows.size(); ++i) map.push_back({h.last_rows[i], h.cube_numbers[i], h.positions[i]});
    EXPECT_EQ(map, c.map);
    for (std::uint64_t row = 0; row < rows; ++row) {
      auto cell = file->read_cell(c.type, row);
      // A row without a cell is a successful read with an empty optional, not an error.
      ASSERT_TRUE(cell) << cell.error().message();
      const bool want = row < c.pattern.size() && c.pattern[row] == 'x';
      ASSERT_EQ(cell->has_value(), want) << row;
      if (want) {
        EXPECT_EQ(RecordValue(**cell), values[0][row]) << row;
      }
    }
  }
}

// Without a row map there is no way to record a gap ahead of a cell, so the builder has to refuse
// instead of moving later cells to other rows.
TEST(TsmBuilder, TiledColumnRefusesRowsWithoutACellBeforeCells) {
  const TableDesc desc = one_column(DataType::Float, std::nullopt, "TiledColumnStMan");
  const RecordValue none = array_of({0}, ArrayData(std::vector<float>{}));
  const RecordValue cell = array_of({2}, ArrayData(std::vector<float>{1.0f, 2.0f}));
  // Row 7 has no cell either but comes after the last one, row 6, so the message leaves it out.
  // Neighbouring rows are joined into one stretch, 2-4.
  std::vector<std::vector<RecordValue>> values{{none, cell, none, none, none, cell, cell, none}};
  auto built = qv::tsm::build_tsm_data("TiledColumnStMan", 0, "HC", desc, values, {0}, false);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(),
            "ms.DATA: rows without a cell (0, 2-4) come before rows with one, which a TiledColumnStMan cannot store");
  // Many stretches: the first eight.
  values[0].clear();
  // Every even row is a stretch of its own, and row 39 holds a cell, so all 20 stretches come
  // before one. The message lists eight and ends with dots.
  for (int row = 0; row < 40; ++row) values[0].push_back(row % 2 == 0 ? none : cell);
  built = qv::tsm::build_tsm_data("TiledColumnStMan", 0, "HC", desc, values, {0}, false);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(),
            "ms.DATA: rows without a cell (0, 2, 4, 6, 8, 10, 12, 14, ...) come before rows with one, "
            "which a TiledColumnStMan cannot store");
}

// The reader finds no cell for a row whose position inside its range falls
// below 0, nor for one past the last range: rows 0 and 1 lead to position
// -2 and -1 of the range whose last row, 2, is cell 0; rows 3 and 4 lie past it.
TEST(TsmBuilder, RowMapPositionsBelowZeroAndPastTheLastRangeHoldNoCell) {
  // The header is made directly from its parts, so the row map can hold a range that starts with
  // rows the cube has no cells for.
  qv::tsm::TsmHeaderInput in;
  in.type_name = "TiledShapeStMan";
  in.hypercolumn = "HC";
  in.cell_shape = {3};
  in.rows = 5;
  in.cube_rows = 1;
  // Last row 2, cube 1, position 0. A row's position is 0 - (2 - row), which gives -2 for row 0
  // and -1 for row 1.
  in.row_map = std::vector<qv::tsm::RowRange>{{2, 1, 0}};
  in.rows_per_tile = 4;
  // One tile: 4 rows of three 4-byte floats.
  in.file_length = 48;
  in.type = DataType::Float;
  auto header = qv::tsm::tsm_header(in);
  ASSERT_TRUE(header) << header.error().message();
  // The tile has room for cells 1 to 3, all zero, so a reader that wrongly went on to rows 3 and 4
  // could return zeros instead of no cell.
  std::vector<std::uint8_t> tiles(48, 0);
  const float cell[3] = {1.5f, -2.0f, 4.25f};
  std::memcpy(tiles.data(), cell, sizeof cell);  // in the host's order, the table's below
  TempDir dir;
  write_file(dir.path() / "table.f0", *header);
  write_file(dir.path() / "table.f0_TSM1", tiles);
  // The argument asks for big-endian, so it is the negation of kHostLittle, matching the bytes
  // copied in host order above.
  auto file = TsmFile::open(dir.path(), 0, !qv::kHostLittle);
  ASSERT_TRUE(file) << file.error().message();
  for (std::uint64_t row = 0; row < 5; ++row) {
    auto read = file->read_cell(DataType::Float, row);
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->has_value(), row == 2) << row;
  }
  EXPECT_EQ(RecordValue(**file->read_cell(DataType::Float, 2)),
            array_of({3}, ArrayData(std::vector<float>{1.5f, -2.0f, 4.25f})));
}
