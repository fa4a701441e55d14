// Tiled writers: tile layout, header bytes (read back through the header
// parser), bit-offset OR and the test for the layout this system writes.
#include <gtest/gtest.h>

#include "tsm/layout.h"
#include "tsm/tsm_file.h"
#include "tsm/writer.h"

namespace {

using qv::DataType;
using qv::tsm::TsmFile;
using qv::tsm::TsmHeaderInput;

// Each row gives a cell shape, element type and row count with the rows per tile, tile count and
// tile bytes expected. A {4, 64} Float cell is 256 * 4 = 1024 bytes, so 524288 / 1024 = 512 rows
// fill a tile, and 1000 rows need two tiles.
TEST(TsmLayout, AimsAtHalfMegabyteTiles) {
  struct Case {
    std::vector<std::int64_t> cell;
    DataType type;
    std::uint64_t rows, rows_per_tile, tile_count, tile_bytes;
  };
  // The tile count rounds up, and the last tile is counted at full size. The 10-bit Bool cell gets
  // 262144 rows, which is 524288 over the 2 whole bytes it would take alone, yet the tile packs
  // the bits: 262144 * 10 / 8 = 327680 bytes. A DComplex {3} cell is 48 bytes, 48 does not divide
  // 524288, and the tile ends at 10922 * 48 = 524256. A cell larger than the target still gets one
  // row per tile.
  const Case cases[] = {
      {{4, 64}, DataType::Float, 1000, 512, 2, 524288},
      {{4, 64}, DataType::Float, 1024, 512, 2, 524288},  // exactly full
      {{4, 64}, DataType::Float, 1025, 512, 3, 524288},  // one past
      {{4, 64}, DataType::Float, 0, 512, 1, 524288},     // no rows: still one tile
      {{10}, DataType::Bool, 3, 262144, 1, 327680},
      {{1024, 129}, DataType::Float, 5, 1, 5, 528384},   // cell above 524288 bytes
      {{3}, DataType::DComplex, 1, 10922, 1, 524256},
      {{}, DataType::Int64, 70000, 65536, 2, 524288},    // scalar-shaped cell
  };
  for (const Case& c : cases) {
    auto layout = qv::tsm::tsm_layout(c.cell, c.type, c.rows);
    ASSERT_TRUE(layout) << layout.error().message();
    EXPECT_EQ(layout->rows_per_tile, c.rows_per_tile) << c.type.name() << " " << c.rows;
    EXPECT_EQ(layout->tile_count, c.tile_count) << c.type.name() << " " << c.rows;
    EXPECT_EQ(layout->tile_bytes, c.tile_bytes) << c.type.name() << " " << c.rows;
  }
}

// Refusals come back as errors with an exact text. The geometry messages show the row axis
// appended to the cell shape: one row of {-1} is reported as cube [-1, 1].
TEST(TsmLayout, RefusesWhatAHeaderCannotHold) {
  struct Case { std::vector<std::int64_t> cell; DataType type; std::uint64_t rows; std::string message; };
  const Case cases[] = {
      {{4}, DataType::String, 1, "unsupported tiled element type String"},
      {{4}, DataType::ArrayFloat, 1, "unsupported tiled element type ArrayFloat"},
      {{4}, DataType::Float, 2147483648ull,
       "a tiled data manager holds at most 2147483647 rows, not 2147483648"},
      {{4, 2147483648ll}, DataType::Float, 1,
       "invalid hypercube geometry (cube [4, 2147483648, 1], tile [4, 2147483648, 1])"},
      {{-1}, DataType::Float, 1, "invalid hypercube geometry (cube [-1, 1], tile [-1, 1])"},
  };
  for (const Case& c : cases) {
    auto layout = qv::tsm::tsm_layout(c.cell, c.type, c.rows);
    ASSERT_FALSE(layout) << c.message;
    EXPECT_EQ(layout.error().message(), c.message);
  }
  // The largest accepted row count, one below the refused 2147483648, pins the limit from both
  // sides.
  EXPECT_TRUE(qv::tsm::tsm_layout(std::vector<std::int64_t>{1}, DataType::Bool, 2147483647ull));
}

// Common input for the header tests, which change single fields. The numbers describe one tile: 4
// * 5 * 32 elements of 8-byte Complex are 5120 bytes. The writer stores file_length as given and
// does not derive it from the rows, so tests may vary rows alone.
TsmHeaderInput shape_input(std::uint64_t rows) {
  TsmHeaderInput in;
  in.type_name = "TiledShapeStMan";
  in.hypercolumn = "TiledDATA";
  in.cell_shape = {4, 5};
  in.rows = rows;
  in.file_length = 5120;
  in.rows_per_tile = 32;
  in.seq = 6;
  in.type = DataType::Complex;
  return in;
}

// Writes a header and reads it back field by field. Since version1 is left unset, version 2 is
// expected. The default tile shape is the cell shape with rows_per_tile appended, as the input
// gives no tile shape of its own.
TEST(TsmHeaderWriter, ShapeManagerHeaderReadsBack) {
  auto bytes = qv::tsm::tsm_header(shape_input(100));
  ASSERT_TRUE(bytes);
  auto h = TsmFile::parse_header(*bytes);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->type_name, "TiledShapeStMan");
  EXPECT_EQ(h->version, 2u);
  EXPECT_EQ(h->seq, 6u);
  EXPECT_EQ(h->row_count, 100u);
  EXPECT_EQ(h->data_types, std::vector<DataType>{DataType::Complex});
  EXPECT_EQ(h->hypercolumn, "TiledDATA");
  EXPECT_EQ(h->ndim, 3);
  EXPECT_EQ(h->default_tile_shape, (std::vector<std::int64_t>{4, 5, 32}));
  ASSERT_EQ(h->data_files.size(), 1u);  // file 0 written absent
  EXPECT_EQ(h->data_files[0].seq, 1);
  EXPECT_EQ(h->data_files[0].length, 5120u);
  // The shape manager keeps an empty cube 0 in front, so the data sits in cube 1 and in file 1. A
  // caller that indexes cubes[0] here gets no shape and file_seq -1.
  ASSERT_EQ(h->cubes.size(), 2u);
  EXPECT_TRUE(h->cubes[0].cube_shape.empty());  // empty hypercube 0
  EXPECT_TRUE(h->cubes[0].tile_shape.empty());
  EXPECT_EQ(h->cubes[0].file_seq, -1);
  EXPECT_FALSE(h->cubes[0].extensible);
  EXPECT_EQ(h->cubes[1].cube_shape, (std::vector<std::int64_t>{4, 5, 100}));
  EXPECT_EQ(h->cubes[1].tile_shape, (std::vector<std::int64_t>{4, 5, 32}));
  EXPECT_EQ(h->cubes[1].file_seq, 1);
  EXPECT_EQ(h->cubes[1].offset, 0u);
  EXPECT_TRUE(h->cubes[1].extensible);
  // The row map has a single entry: rows up to and including 99 lie in cube 1, the last of them at
  // position 99. For a non-empty table the entry is rows - 1, which is why zero rows need the
  // separate case below.
  EXPECT_EQ(h->last_rows, std::vector<std::uint32_t>{99});
  EXPECT_EQ(h->cube_numbers, std::vector<std::uint32_t>{1});
  EXPECT_EQ(h->positions, std::vector<std::uint32_t>{99});

  // The outer length word covers everything after the magic.
  ASSERT_GE(bytes->size(), 8u);
  // The length word counts itself but not the 4 magic bytes before it, hence size - 4. The size
  // check above keeps the 4-byte load inside the buffer.
  EXPECT_EQ(qv::load_be<std::uint32_t>(bytes->data() + 4), bytes->size() - 4);
}

TEST(TsmHeaderWriter, EmptyShapeManagerWritesEmptyBlocks) {
  auto bytes = qv::tsm::tsm_header(shape_input(0));
  ASSERT_TRUE(bytes);
  // Tail: used count 0, then three "Block" objects of count 0, each
  // length 4 + (4 + 5) + 4 + 4 = 21 bytes.
  const std::size_t n = bytes->size();
  // Must hold before the offsets below are formed: n is unsigned, and n - 3 * 21 - 4 would wrap on
  // a header shorter than 67 bytes.
  ASSERT_GT(n, 4 + 3 * 21u);
  EXPECT_EQ(qv::load_be<std::uint32_t>(bytes->data() + n - 3 * 21 - 4), 0u);
  for (int block = 0; block < 3; ++block) {
    // Within a block the length word is at 0, the name length at 4, the name at 8 to 12 and the
    // count at 17, the last word of the 21 bytes.
    const std::uint8_t* p = bytes->data() + n - 3 * 21 + block * 21;
    EXPECT_EQ(qv::load_be<std::uint32_t>(p), 21u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 8), 5), "Block");
    EXPECT_EQ(qv::load_be<std::uint32_t>(p + 17), 0u);
  }
  auto h = TsmFile::parse_header(*bytes);
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->last_rows.empty());
  // With no rows the data cube still exists as cube 1 and has 0 on its row axis; only the row map
  // is empty.
  EXPECT_EQ(h->cubes.at(1).cube_shape, (std::vector<std::int64_t>{4, 5, 0}));
}

// Contrasts with the shape manager: data is in cube 0 and file 0, and no row map is written. The
// given tile shape {2, 5} replaces the cell shape {4, 5} in the cube's tile, which reads back as
// {2, 5, 32}. The header is version 1 although the file length 2^32 does not fit in 32 bits, so
// the length must survive independently of the header version.
TEST(TsmHeaderWriter, ColumnManagerCarriesAnEmptyTileShapeFirst) {
  TsmHeaderInput in = shape_input(10);
  in.type_name = "TiledColumnStMan";
  in.version1 = true;
  in.tile_shape = std::vector<std::int64_t>{2, 5};
  in.file_length = 0x100000000ull;  // needs a version 2 file entry
  auto bytes = qv::tsm::tsm_header(in);
  ASSERT_TRUE(bytes);
  // magic, outer length, name "TiledColumnStMan" (4 + 16), version: the
  // IPosition follows at byte 32 with count 0.
  const std::uint8_t* p = bytes->data() + 32;
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 8), 9), "IPosition");
  EXPECT_EQ(qv::load_be<std::uint32_t>(p + 17), 1u);  // version
  EXPECT_EQ(qv::load_be<std::uint32_t>(p + 21), 0u);  // count
  auto h = TsmFile::parse_header(*bytes);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(h->version, 1u);
  EXPECT_TRUE(h->default_tile_shape.empty());
  ASSERT_EQ(h->data_files.size(), 1u);
  EXPECT_EQ(h->data_files[0].seq, 0);
  EXPECT_EQ(h->data_files[0].length, 0x100000000ull);
  ASSERT_EQ(h->cubes.size(), 1u);
  EXPECT_EQ(h->cubes[0].tile_shape, (std::vector<std::int64_t>{2, 5, 32}));
  EXPECT_TRUE(h->last_rows.empty());
}

// Both ways to a header check the row count first. 2^31 is one past the limit, and 2^32 cut to 32
// bits would read as 0 rows, so a header written without the check would describe an empty table.
TEST(TsmHeaderWriter, RefusesRowCountsThatWouldWrap) {
  auto bytes = qv::tsm::tsm_header(shape_input(1ull << 31));
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().message(),
            "a tiled data manager holds at most 2147483647 rows, not 2147483648");
  auto grown = qv::tsm::tsm_grown_header("TiledColumnStMan", 0, false, "HC", DataType::Float,
                                         std::vector<std::int64_t>{4}, 1ull << 32);
  ASSERT_FALSE(grown);
  EXPECT_EQ(grown.error().kind, qv::TsmErrorKind::TooManyRows);
}

// The file length follows from the layout: 1500 rows at 512 per tile take 3 tiles, and 3 * 524288
// = 1572864. The result also says whether the manager is the tiled shape one, where the data cube
// is cube 1.
TEST(TsmHeaderWriter, GrownHeaderDescribesTheNewRowCount) {
  auto grown = qv::tsm::tsm_grown_header("TiledShapeStMan", 2, true, "HC", DataType::Float,
                                         std::vector<std::int64_t>{4, 64}, 1500);
  ASSERT_TRUE(grown);
  EXPECT_EQ(grown->file_length, 1572864u);
  EXPECT_TRUE(grown->tiled_shape);
  auto h = TsmFile::parse_header(grown->header);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->version, 1u);
  EXPECT_EQ(h->cubes.at(1).cube_shape, (std::vector<std::int64_t>{4, 64, 1500}));
  EXPECT_EQ(h->data_files.at(0).length, 1572864u);
  EXPECT_TRUE(qv::tsm::is_quorvel_layout(*h, DataType::Float, std::vector<std::int64_t>{4, 64}));
}

TEST(TsmOrBytes, ShiftsIntoPlaceAndStopsAtTheBuffer) {
  // A 10-bit Bool cell (all true) at bit 6 of a 2-byte buffer: bits 6-15.
  const std::vector<std::uint8_t> cell = {0xFF, 0x03};
  std::vector<std::uint8_t> buf = {0x01, 0x00};
  // Bits count from the low end of each byte. 0xFF shifted by 6 puts 0xC0 into byte 0, which joins
  // the 0x01 there to give 0xC1, and 0x3F into byte 1; 0x03 adds 0xC0 to byte 1 and gives 0xFF.
  // What is left of 0x03 is 0, and the buffer has no byte for it.
  ASSERT_TRUE(qv::tsm::or_bytes_at(buf, cell, 6));
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{0xC1, 0xFF}));
  // With room after it, the shifted-out zero padding changes nothing.
  std::vector<std::uint8_t> wide = {0x00, 0x00, 0x5A};
  ASSERT_TRUE(qv::tsm::or_bytes_at(wide, cell, 6));
  EXPECT_EQ(wide, (std::vector<std::uint8_t>{0xC0, 0xFF, 0x5A}));
  // Aligned.
  std::vector<std::uint8_t> aligned = {0x10, 0x00, 0x00};
  ASSERT_TRUE(qv::tsm::or_bytes_at(aligned, cell, 8));
  EXPECT_EQ(aligned, (std::vector<std::uint8_t>{0x10, 0xFF, 0x03}));
  // Too short: the buffer must hold bit_offset / 8 + 2 bytes.
  std::vector<std::uint8_t> small = {0x00, 0x00};
  // Bit 8 is byte 1, so two cell bytes would end at byte 3 of a 2-byte buffer. The check comes
  // before any write, and the buffer stays as it was.
  auto r = qv::tsm::or_bytes_at(small, cell, 8);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "tiled data index out of range: need 2 at 1, have 2");
  EXPECT_EQ(small, (std::vector<std::uint8_t>{0x00, 0x00}));  // untouched
}

// Starts from a header the writer made, confirms it is accepted, then changes one property per
// copy. Each refusal can therefore be put down to that one property.
TEST(TsmQuorvelLayout, AcceptsOnlyTheWrittenLayout) {
  const std::vector<std::int64_t> cell = {4, 64};
  auto grown = qv::tsm::tsm_grown_header("TiledColumnStMan", 0, false, "HC", DataType::Float, cell, 1000);
  ASSERT_TRUE(grown);
  auto header = TsmFile::parse_header(grown->header);
  ASSERT_TRUE(header);
  EXPECT_TRUE(qv::tsm::is_quorvel_layout(*header, DataType::Float, cell));

  auto moved = *header;
  moved.cubes[0].offset = 8;
  auto two_files = *header;
  two_files.data_files.push_back({0, 1});
  auto other_tiles = *header;
  // The written tile has 512 rows; 256 is a valid shape but not the one tsm_layout picks for this
  // cell.
  other_tiles.cubes[0].tile_shape = {4, 64, 256};
  auto other_rows = *header;
  // The cube still says 1000 rows, so the header now disagrees with itself.
  other_rows.row_count = 999;
  auto shape_map = qv::tsm::tsm_grown_header("TiledShapeStMan", 0, false, "HC", DataType::Float, cell, 10);
  ASSERT_TRUE(shape_map);
  auto shape_header = TsmFile::parse_header(shape_map->header);
  ASSERT_TRUE(shape_header);
  EXPECT_TRUE(qv::tsm::is_quorvel_layout(*shape_header, DataType::Float, cell));
  // Rows 0 to 4 and 5 to 9 both map to cube 1 at their own positions, which means the same as the
  // single entry the writer makes. It is still refused: the test is for the written form, not for
  // an equivalent one.
  auto two_ranges = *shape_header;
  two_ranges.last_rows = {4, 9};
  two_ranges.cube_numbers = {1, 1};
  two_ranges.positions = {4, 9};

  const std::pair<const char*, const qv::tsm::TsmHeader*> refused[] = {
      {"offset 8", &moved},        {"two files", &two_files},   {"other tiles", &other_tiles},
      {"other rows", &other_rows}, {"two ranges", &two_ranges},
  };
  for (const auto& [name, h] : refused) {
    EXPECT_FALSE(qv::tsm::is_quorvel_layout(*h, DataType::Float, cell)) << name;
  }
  // The element type is compared as well: 1024 bytes per row become 2048 for Double. String has no
  // tiled layout and must give a plain false here.
  EXPECT_FALSE(qv::tsm::is_quorvel_layout(*header, DataType::Double, cell));
  EXPECT_FALSE(qv::tsm::is_quorvel_layout(*header, DataType::String, cell));
}

}  // namespace

namespace {

TEST(TsmEncodeCell, PacksBoolsAndWritesElementsInTheTableOrder) {
  using qv::ArrayData;
  using qv::ArrayValue;
  using qv::BoolElem;
  // Nine values are one more than a byte holds. The first goes to the lowest bit, so true values
  // at 0, 2 and 3 give 1 + 4 + 8 = 0x0D, and the ninth is bit 0 of the second byte.
  ArrayValue bools{{9}, ArrayData(std::vector<BoolElem>{true, false, true, true, false, false,
                                                         false, false, true})};
  auto packed = qv::tsm::tsm_encode_cell(false, DataType::Bool, bools);
  ASSERT_TRUE(packed);
  EXPECT_EQ(*packed, (std::vector<std::uint8_t>{0x0D, 0x01}));

  ArrayValue ints{{2}, ArrayData(std::vector<std::int32_t>{1, -2})};
  // The first argument selects big-endian output. -2 is 0xFFFFFFFE, so its distinct byte 0xFE
  // comes last here and first in the little-endian form below.
  auto big = qv::tsm::tsm_encode_cell(true, DataType::Int, ints);
  ASSERT_TRUE(big);
  EXPECT_EQ(*big, (std::vector<std::uint8_t>{0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE}));
  auto little = qv::tsm::tsm_encode_cell(false, DataType::Int, ints);
  ASSERT_TRUE(little);
  EXPECT_EQ(*little, (std::vector<std::uint8_t>{1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}));

  ArrayValue texts{{1}, ArrayData(std::vector<std::string>{"a"})};
  struct Case { DataType column; const ArrayValue* value; std::string message; };
  // A value whose elements do not match the column is refused, and the message names the column's
  // type: texts into Float report Float, and ints are not turned into Bool.
  const Case refused[] = {
      {DataType::Bool, &ints, "unsupported tiled element type Bool"},
      {DataType::String, &texts, "unsupported tiled element type String"},
      {DataType::Float, &texts, "unsupported tiled element type Float"},
  };
  for (const Case& c : refused) {
    auto r = qv::tsm::tsm_encode_cell(false, c.column, *c.value);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
