// Tiled storage managers: header parsing, opening, cell placement and
// decoding, over hand-built headers and tile files.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "temp_dir.h"
#include "tsm/layout.h"
#include "tsm/tsm_file.h"
#include "tsm/writer.h"
#include "tsm_fixture.h"

namespace {

using qv::ArrayData;
using qv::BoolElem;
using qv::DataType;
using qv::tsm::TiledCell;
using qv::tsm::TsmFile;
using tsm_test::CubeSpec;
using tsm_test::HeaderSpec;
using qv::testing::TempDir;
using tsm_test::build_header;
using qv::testing::write_file;

std::string error_text(const qv::TsmError& e) { return e.message(); }

// The true passed to store selects little-endian. The offset counts bytes, and the caller must
// have sized the buffer to hold at + 4 of them.
void put_le_i32(std::vector<std::uint8_t>& buf, std::uint64_t at, std::int32_t v) {
  qv::store<std::int32_t>(buf.data() + at, v, true);
}

// Bit 0 is the lowest bit of byte 0, so bit 10 is mask 0x04 in byte 1. Bits are only ever switched
// on, which is why callers start from a zeroed buffer or from the bits they want kept.
void set_bit(std::vector<std::uint8_t>& buf, std::uint64_t bit) {
  buf[bit / 8] = static_cast<std::uint8_t>(buf[bit / 8] | (1u << (bit % 8)));
}

// ---------------------------------------------------------------------------
// Header

TEST(TsmHeader, ReadsEveryFieldOfAShapeManager) {
  HeaderSpec h;
  h.type_name = "TiledShapeStMan";
  h.seq = 3;
  h.rows = 10;
  h.type_codes = {9};
  h.hypercolumn = "TiledData";
  h.default_tile = {4, 5, 32};
  h.files = {{false, 0, 0, 1}, {true, 1, 5120, 1}};
  h.cubes = {CubeSpec{{}, {}, 0, -1}, CubeSpec{{4, 5, 10}, {4, 5, 32}, -1, 1, 0}};
  h.used = 2;
  // Each entry closes a range of rows: rows 0 to 3 and 4 to 9 both lie in hypercube 1. A position
  // belongs to the last row of its range, so here every row's position equals its row number.
  h.last_rows = {3, 9};
  h.cube_numbers = {1, 1};
  h.positions = {3, 9};
  auto parsed = TsmFile::parse_header(build_header(h));
  ASSERT_TRUE(parsed) << error_text(parsed.error());
  const qv::tsm::TsmHeader& got = *parsed;
  EXPECT_EQ(got.type_name, "TiledShapeStMan");
  EXPECT_EQ(got.default_tile_shape, (std::vector<std::int64_t>{4, 5, 32}));
  EXPECT_EQ(got.data_types, std::vector<DataType>{DataType::Complex});
  EXPECT_EQ(got.hypercolumn, "TiledData");
  // The count is asserted before indexing, so a wrong parse ends the test here instead of reading
  // past the vector.
  ASSERT_EQ(got.data_files.size(), 1u);  // the absent entry leaves no trace
  EXPECT_EQ(got.data_files[0].seq, 1);
  EXPECT_EQ(got.data_files[0].length, 5120u);
  ASSERT_EQ(got.cubes.size(), 2u);
  EXPECT_TRUE(got.cubes[0].cube_shape.empty());
  EXPECT_EQ(got.cubes[0].file_seq, -1);
  EXPECT_EQ(got.cubes[1].cube_shape, (std::vector<std::int64_t>{4, 5, 10}));
  EXPECT_EQ(got.cubes[1].tile_shape, (std::vector<std::int64_t>{4, 5, 32}));
  EXPECT_EQ(got.cubes[1].ndim, 3);
  EXPECT_TRUE(got.cubes[1].extensible);
  EXPECT_EQ(got.last_rows, (std::vector<std::uint32_t>{3, 9}));
  EXPECT_EQ(got.cube_numbers, (std::vector<std::uint32_t>{1, 1}));
  EXPECT_EQ(got.positions, (std::vector<std::uint32_t>{3, 9}));
  EXPECT_EQ(got.row_count, 10u);
  EXPECT_EQ(got.version, 2u);
  EXPECT_EQ(got.seq, 3u);
}

TEST(TsmHeader, VersionsDecideFlagByteAndCountWidths) {
  // Version 1 has no flag byte, version 3 stores row, file and cube counts
  // as u64; hypercube entries of version 2 carry a u64 offset.
  struct Case { std::uint32_t version; std::uint64_t rows; std::uint32_t entry_version; std::uint64_t offset; };
  // The values sit at the width limits: 5000000000 rows do not fit in 32 bits, 0xFFFFFFFF is the
  // largest offset that does, and 0x200000000 needs the 64-bit offset.
  const Case cases[] = {
      {1, 7, 1, 4096},
      {2, 7, 1, 0xFFFFFFFF},
      {3, 5000000000ull, 2, 0x200000000ull},
  };
  for (const Case& c : cases) {
    HeaderSpec h;
    h.version = c.version;
    h.rows = c.rows;
    h.default_tile = {4, 8};
    // The file length is 2^32, one more than 32 bits can hold, and has to come back whole under
    // all three header versions.
    h.files = {{true, 0, 0x100000000ull, 2}};
    h.cubes = {CubeSpec{{4, 7}, {4, 8}, -1, 0, c.offset, c.entry_version}};
    auto parsed = TsmFile::parse_header(build_header(h));
    ASSERT_TRUE(parsed) << "version " << c.version << ": " << error_text(parsed.error());
    EXPECT_EQ(parsed->version, c.version);
    EXPECT_EQ(parsed->row_count, c.rows);
    EXPECT_EQ(parsed->default_tile_shape, (std::vector<std::int64_t>{4, 8}));
    EXPECT_EQ(parsed->data_files.at(0).length, 0x100000000ull);
    EXPECT_EQ(parsed->cubes.at(0).offset, c.offset);
  }
}

TEST(TsmHeader, SkipsTheValueRecordWhateverItsName) {
  HeaderSpec h;
  h.rows = 2;
  // Only the record name is unusual here, and the header must still parse. Contrast the Block
  // reader in the next test, which refuses an object of another name.
  h.cubes = {CubeSpec{{3, 2}, {3, 2}, -1, 0, 0, 1, "SomethingElse"}};
  auto parsed = TsmFile::parse_header(build_header(h));
  ASSERT_TRUE(parsed) << error_text(parsed.error());
  EXPECT_EQ(parsed->cubes.at(0).cube_shape, (std::vector<std::int64_t>{3, 2}));
}

TEST(TsmHeader, BlockKeepsAtMostCapValues) {
  qv::aipsio::Writer w(false);
  tsm_test::put_block(w, {10, 20, 30});
  const auto bytes = w.take();
  qv::aipsio::Reader in(bytes, false);
  // The cap limits what is kept, not what is accepted: a block of three values read with cap 1
  // succeeds and yields {10}. A caller that reads on must allow for the reader still standing
  // inside the block.
  auto block = qv::tsm::read_block(in, 1);
  ASSERT_TRUE(block);
  EXPECT_EQ(*block, std::vector<std::uint32_t>{10});
  EXPECT_EQ(in.pos(), bytes.size() - 8);  // two values left unread, inside the block

  qv::aipsio::Writer other(false);
  // Apart from its name this object is well formed, so the refusal can only come from the type
  // check.
  other.put_object_start("Blick", 1);
  other.put_u32(0);
  other.put_object_end();
  const auto wrong = other.take();
  qv::aipsio::Reader in2(wrong, false);
  auto refused = qv::tsm::read_block(in2, 5);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error()), "unexpected object type \"Blick\", expected \"Block\"");
}

TEST(TsmHeader, MalformedHeadersFailWithTheirMessage) {
  HeaderSpec good;
  good.rows = 2;
  good.cubes = {CubeSpec{{3, 2}, {3, 2}}};
  const auto bytes = build_header(good);

  HeaderSpec foreign = good;
  foreign.type_name = "TiledDataStMan";
  HeaderSpec bad_code = good;
  bad_code.type_codes = {99};

  // Written by hand so that a StMan object stands where TiledStMan is expected. The outer object
  // is valid, which shows that the nested name is checked as well.
  qv::aipsio::Writer no_base(false);
  no_base.put_u32(0xBEBEBEBE);
  no_base.put_object_start("TiledCellStMan", 1);
  tsm_test::put_ipos(no_base, {});
  no_base.put_object_start("StMan", 1);
  no_base.put_object_end();
  no_base.put_object_end();

  std::vector<std::uint8_t> bad_magic = bytes;
  // Clearing the first byte makes the message show 0x00bebebe, so the magic is read with its most
  // significant byte first.
  bad_magic[0] = 0;

  // The header ends in a four-byte read that starts at n - 4. With the last byte gone only n - 1
  // bytes remain, and these are the two numbers the last message must carry.
  const std::uint64_t n = bytes.size();
  struct Case { std::string name; std::vector<std::uint8_t> bytes; std::string message; };
  const Case cases[] = {
      {"foreign manager", build_header(foreign),
       "unexpected object type \"TiledDataStMan\", expected \"TiledColumnStMan\""},
      {"no TiledStMan", no_base.take(), "unexpected object type \"StMan\", expected \"TiledStMan\""},
      {"unknown type code", build_header(bad_code), "unknown DataType value 99"},
      {"bad magic", bad_magic,
       "bad AipsIO magic at offset 0: expected 0xbebebebe, found 0x00bebebe"},
      {"three bytes", std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 3),
       "buffer too short: need 4 bytes at offset 0, have 3"},
      {"last byte gone", std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1),
       fmt::format("buffer too short: need 4 bytes at offset {}, have {}", n - 4, n - 1)},
  };
  for (const Case& c : cases) {
    auto parsed = TsmFile::parse_header(c.bytes);
    // Asserted rather than expected, because the next line reads the error, which exists only when
    // parsing failed.
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(error_text(parsed.error()), c.message) << c.name;
  }
  // Every cut inside the header fails as a truncation, never as a crash.
  for (std::uint64_t cut = 0; cut < n; ++cut) {
    // The span views a prefix of the intact header. The cuts run from 0 to n - 1, so the empty
    // buffer is tested too and the complete header is not.
    auto parsed = TsmFile::parse_header(std::span(bytes.data(), cut));
    ASSERT_FALSE(parsed) << "cut " << cut;
    EXPECT_EQ(parsed.error().kind, qv::TsmErrorKind::AipsIo) << "cut " << cut;
  }
}

// ---------------------------------------------------------------------------
// Opening

TEST(TsmOpen, ReportsMissingFilesWithTheirPath) {
  TempDir dir;
  auto missing = TsmFile::open(dir.path(), 0, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(error_text(missing.error()),
            (dir.path() / "table.f0").string() + ": No such file or directory");

  HeaderSpec h;
  h.rows = 2;
  h.cubes = {CubeSpec{{3, 2}, {3, 2}}};
  // Now the header is present and only its tile file is absent. The cube has two rows, so the data
  // is needed and opening fails on the second path.
  write_file(dir.path() / "table.f0", build_header(h));
  auto no_tiles = TsmFile::open(dir.path(), 0, false);
  ASSERT_FALSE(no_tiles);
  EXPECT_EQ(error_text(no_tiles.error()),
            (dir.path() / "table.f0_TSM0").string() + ": No such file or directory");
}

TEST(TsmOpen, ToleratesAMissingTileFileOfCubesWithoutRows) {
  TempDir dir;
  HeaderSpec h;
  h.type_name = "TiledShapeStMan";
  h.seq = 4;
  h.files = {{false, 0, 0, 1}, {true, 1, 0, 1}};
  // The second cube has a last axis of 0 and so no rows to read. That is why its absent file is
  // accepted: no tile file is listed and the cube's geometry keeps an empty reference to it.
  h.cubes = {CubeSpec{{}, {}, 0, -1}, CubeSpec{{3, 0}, {3, 16}, -1, 1}};
  // The sequence number 4 is part of the file name, and the same number is passed to open below.
  write_file(dir.path() / "table.f4", build_header(h));
  auto opened = TsmFile::open(dir.path(), 4, false);
  ASSERT_TRUE(opened) << error_text(opened.error());
  EXPECT_TRUE(opened->tile_files().empty());
  ASSERT_EQ(opened->geometries().size(), 2u);
  EXPECT_FALSE(opened->geometries()[1].tile_file.has_value());
}

// ---------------------------------------------------------------------------
// Cells of the layout this system writes

struct Written {
  TempDir dir;
  std::optional<TsmFile> file;
};

// Writes a manager of the written layout with `tile_data` and opens it.
void write_manager(const std::filesystem::path& dir, const std::string& type_name, DataType type,
                   const std::vector<std::int64_t>& cell, std::uint64_t rows,
                   const std::vector<std::uint8_t>& tile_data, bool big_endian = false) {
  // A failed ASSERT leaves only this helper, not the calling test, so each caller checks for
  // itself that the manager opens afterwards.
  auto layout = qv::tsm::tsm_layout(cell, type, rows);
  ASSERT_TRUE(layout);
  qv::tsm::TsmHeaderInput in;
  in.type_name = type_name;
  in.hypercolumn = "HC";
  in.cell_shape = cell;
  in.rows = rows;
  // The length comes from the bytes really written, so the header agrees with its file even when a
  // test passes fewer bytes than the layout needs.
  in.file_length = tile_data.size();
  in.rows_per_tile = layout->rows_per_tile;
  in.type = type;
  in.version1 = big_endian;
  auto header = qv::tsm::tsm_header(in);
  ASSERT_TRUE(header);
  write_file(dir / "table.f0", *header);
  // A TiledShapeStMan keeps its data in file number 1, the other managers written here in number
  // 0. The name must match the number in the header or open will not find the tiles.
  const int k = type_name == "TiledShapeStMan" ? 1 : 0;
  write_file(dir / ("table.f0_TSM" + std::to_string(k)), tile_data);
}

TEST(TsmCells, FloatCellsOfAThousandRowsLieInTwoTiles) {
  TempDir dir;
  // One cell is 4 x 64 = 256 floats or 1024 bytes, and 512 of them fill a tile of 524288 bytes.
  // The 1000 rows take two tiles, with the last 24 row slots of the second left unused.
  const std::vector<std::int64_t> cell = {4, 64};
  auto layout = qv::tsm::tsm_layout(cell, DataType::Float, 1000);
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->rows_per_tile, 512u);
  EXPECT_EQ(layout->tile_bytes, 524288u);
  EXPECT_EQ(layout->tile_count, 2u);
  std::vector<std::uint8_t> tiles(layout->tile_count * layout->tile_bytes);
  ASSERT_EQ(tiles.size(), 1048576u);
  for (std::uint64_t row = 0; row < 1000; ++row) {
    for (std::uint64_t j = 0; j < 256; ++j) {
      // Row 513, element 2 lands at 524288 + 1024 + 8 = 525320. The stored values reach 999255 at
      // most, which a float holds exactly, so they can be compared with plain equality.
      const std::uint64_t at = (row / 512) * 524288 + (row % 512) * 1024 + j * 4;
      qv::store<float>(tiles.data() + at, static_cast<float>(row * 1000 + j), true);
    }
  }
  write_manager(dir.path(), "TiledShapeStMan", DataType::Float, cell, 1000, tiles);
  auto file = TsmFile::open(dir.path(), 0, false);
  ASSERT_TRUE(file) << error_text(file.error());

  // These are the first and last rows and the two on either side of the tile boundary, where a
  // wrong tile or row slot would show.
  for (std::uint64_t row : {0ull, 511ull, 512ull, 999ull}) {
    auto placed = file->cell_place(DataType::Float, row);
    ASSERT_TRUE(placed && placed->has_value()) << row;
    // No cell axis is cut by a tile, so each cell must come back as one contiguous stretch and not
    // as a run list.
    const auto* c = std::get_if<TiledCell::Contiguous>(&(*placed)->cell.form);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->offset, (row / 512) * 524288 + (row % 512) * 1024);
    EXPECT_EQ(c->length, 1024u);
    EXPECT_EQ(c->file_seq, 1);
    auto cell_value = file->read_cell(DataType::Float, row);
    ASSERT_TRUE(cell_value && cell_value->has_value());
    EXPECT_EQ((*cell_value)->shape, (std::vector<std::uint32_t>{64, 4}));  // C order
    const auto* data = (*cell_value)->data.get_if<float>();
    ASSERT_NE(data, nullptr);
    ASSERT_EQ(data->size(), 256u);
    for (std::uint64_t j = 0; j < 256; ++j) {
      ASSERT_EQ((*data)[j], static_cast<float>(row * 1000 + j)) << row << " " << j;
    }
  }
  // The limit is the row count, not the space: the second tile has slots up to row 1023, yet row
  // 1000 is refused.
  auto past = file->cell_place(DataType::Float, 1000);
  ASSERT_FALSE(past);
  EXPECT_EQ(error_text(past.error()), "row 1000 outside the 1000 rows of the tiled data");
  auto text = file->cell_place(DataType::String, 0);
  ASSERT_FALSE(text);
  EXPECT_EQ(error_text(text.error()), "unsupported tiled element type String");
}

TEST(TsmCells, BoolCellsArePackedAcrossRows) {
  TempDir dir;
  const std::vector<std::int64_t> cell = {10};
  auto layout = qv::tsm::tsm_layout(cell, DataType::Bool, 4);
  ASSERT_TRUE(layout);
  std::vector<std::uint8_t> tiles(layout->tile_bytes);
  // Row r, element j is true when (r + j) is odd; bit r * 10 + j of the tile.
  for (std::uint64_t row = 0; row < 4; ++row) {
    for (std::uint64_t j = 0; j < 10; ++j) {
      // Rows are not padded to whole bytes. Row 1 starts at bit 10, in the middle of byte 1, so
      // neighbouring cells share bytes.
      if ((row + j) % 2 == 1) set_bit(tiles, row * 10 + j);
    }
  }
  write_manager(dir.path(), "TiledColumnStMan", DataType::Bool, cell, 4, tiles);
  auto file = TsmFile::open(dir.path(), 0, false);
  ASSERT_TRUE(file) << error_text(file.error());

  // Row 3 starts at bit 30, which is byte 3, bit 6. Its ten bits run to bit 39, touching bytes 3
  // and 4, hence a length of two bytes.
  auto placed = file->cell_place(DataType::Bool, 3);
  ASSERT_TRUE(placed && placed->has_value());
  const auto& c = std::get<TiledCell::Contiguous>((*placed)->cell.form);
  EXPECT_EQ(c.offset, 3u);
  EXPECT_EQ(c.bit_offset, 6u);
  EXPECT_EQ(c.length, 2u);
  EXPECT_EQ(c.element_count, 10u);
  for (std::uint64_t row = 0; row < 4; ++row) {
    auto value = file->read_cell(DataType::Bool, row);
    ASSERT_TRUE(value && value->has_value());
    const auto* bools = (*value)->data.get_if<BoolElem>();
    ASSERT_NE(bools, nullptr);
    ASSERT_EQ(bools->size(), 10u);
    for (std::uint64_t j = 0; j < 10; ++j) EXPECT_EQ(bool((*bools)[j]), (row + j) % 2 == 1);
  }
}

TEST(TsmCells, ShortTileFileIsNamedCutShort) {
  TempDir dir;
  const std::vector<std::int64_t> cell = {4, 64};
  // The file holds 1000 bytes while a single cell needs 1024, so not even row 0 fits. Opening
  // still succeeds, and the shortage is reported when the cell is placed.
  write_manager(dir.path(), "TiledColumnStMan", DataType::Float, cell, 1000,
                std::vector<std::uint8_t>(1000));
  auto file = TsmFile::open(dir.path(), 0, false);
  ASSERT_TRUE(file) << error_text(file.error());
  auto placed = file->cell_place(DataType::Float, 0);
  ASSERT_FALSE(placed);
  ASSERT_EQ(file->tile_files().size(), 1u);
  EXPECT_EQ(error_text(placed.error()),
            file->tile_files()[0].path.string() + ": the file is cut short: the cell of row 0 lies past its end (1000 "
                                                   "bytes)");
}

// ---------------------------------------------------------------------------
// Cells cut over several tiles

// Writes element j of the cell at position p at bit `bit` of the file.
using PutElement =
    std::function<void(std::vector<std::uint8_t>&, std::uint64_t bit, std::uint64_t p, std::uint64_t j)>;

// The tile file of a cube with these shapes, filled element by element from
// the tile layout itself (independently of the run lists): element j of the
// cell at position p along the last axis (of the one cell of a TiledCellStMan
// when `row_axis` is false) goes through `put`.
std::vector<std::uint8_t> fill_cube(const std::vector<std::int64_t>& L,
                                    const std::vector<std::int64_t>& T, std::uint64_t elem_bits,
                                    bool row_axis, std::uint64_t offset, const PutElement& put) {
  const std::size_t n = L.size();
  std::vector<std::uint64_t> N(n);
  std::uint64_t tiles = 1, tile_elems = 1;
  for (std::size_t i = 0; i < n; ++i) {
    // Rounds up, so an axis of 5 in tiles of 2 gives 3 tiles. A tile that sticks out over the edge
    // of the cube still takes its full size in the file.
    N[i] = static_cast<std::uint64_t>((L[i] + T[i] - 1) / T[i]);
    tiles *= N[i];
    tile_elems *= static_cast<std::uint64_t>(T[i]);
  }
  // Each tile is rounded up to whole bytes. A Bool tile of 2 x 2 x 1 elements needs four bits and
  // takes one byte, so the next tile starts on a byte boundary.
  const std::uint64_t tile_bytes = (tile_elems * elem_bits + 7) / 8;
  std::vector<std::uint8_t> out(offset + tiles * tile_bytes);
  std::uint64_t total = 1;
  for (auto len : L) total *= static_cast<std::uint64_t>(len);
  // With a row axis the last axis counts cells and is left out of the cell. Without one, all axes
  // belong to the single cell.
  const std::size_t m = row_axis ? n - 1 : n;
  std::uint64_t cell_elems = 1;
  for (std::size_t i = 0; i < m; ++i) cell_elems *= static_cast<std::uint64_t>(L[i]);
  for (std::uint64_t e = 0; e < total; ++e) {
    std::vector<std::uint64_t> x(n);
    std::uint64_t rest = e;
    for (std::size_t i = 0; i < n; ++i) {
      // Splits the element number into coordinates with axis 0 running fastest. In a cube [5, 3,
      // 4], element 7 becomes {2, 1, 0}.
      x[i] = rest % static_cast<std::uint64_t>(L[i]);
      rest /= static_cast<std::uint64_t>(L[i]);
    }
    std::uint64_t tile = 0, in_tile = 0, tile_mul = 1, in_mul = 1;
    for (std::size_t i = 0; i < n; ++i) {
      const auto t = static_cast<std::uint64_t>(T[i]);
      // The quotient names the tile and the remainder the place inside it. With tiles [2, 2, 3],
      // the coordinates {2, 1, 0} give tile 1 and place 2. The tile number steps by the tile
      // counts N, the place by the tile lengths T.
      tile += (x[i] / t) * tile_mul;
      in_tile += (x[i] % t) * in_mul;
      tile_mul *= N[i];
      in_mul *= t;
    }
    const std::uint64_t p = row_axis ? x[n - 1] : 0;
    // The row axis is the last and slowest, so the remainder by the cell size is the index within
    // the cell. With 15 elements per cell, element 22 is element 7 of row 1.
    const std::uint64_t cell_elem = e % cell_elems;
    put(out, offset * 8 + tile * tile_bytes * 8 + in_tile * elem_bits, p, cell_elem);
  }
  return out;
}

TEST(TsmCells, CellsLargerThanATileAreGathered) {
  // Cube [5, 3, 4] in tiles [2, 2, 3]: each cell is cut into 3 x 2 tiles,
  // rows along the last axis in tiles of 3, the cube 16 bytes into its file.
  // The second cube cuts three cell axes, the middle one not at all.
  struct Case {
    std::vector<std::int64_t> L, T;
    std::uint64_t offset, tiles_per_cell, tile_cell_elements;
    std::vector<std::uint32_t> shape;
  };
  const Case cases[] = {
      {{5, 3, 4}, {2, 2, 3}, 16, 6, 4, {3, 5}},
      {{3, 2, 5, 3}, {2, 2, 2, 2}, 0, 6, 8, {5, 2, 3}},
  };
  for (const Case& c : cases) {
    // No cell here has more than 30 elements, so the factor 100 keeps every value distinct and an
    // element taken from a wrong row or place cannot pass unnoticed.
    auto value = [](std::uint64_t p, std::uint64_t j) { return static_cast<std::int32_t>(p * 100 + j); };
    const auto tiles = fill_cube(c.L, c.T, 32, true, c.offset,
                                 [&](std::vector<std::uint8_t>& buf, std::uint64_t bit,
                                     std::uint64_t p, std::uint64_t j) {
                                   // big-endian table
                                   qv::store<std::int32_t>(buf.data() + bit / 8, value(p, j), false);
                                 });
    const std::uint64_t rows = static_cast<std::uint64_t>(c.L.back());
    TempDir dir;
    HeaderSpec h;
    h.rows = rows;
    h.type_codes = {5};
    h.cubes = {CubeSpec{c.L, c.T, -1, 0, c.offset}};
    write_file(dir.path() / "table.f0", build_header(h));
    write_file(dir.path() / "table.f0_TSM0", tiles);
    auto file = TsmFile::open(dir.path(), 0, /*big_endian=*/true);
    ASSERT_TRUE(file) << error_text(file.error());
    const auto& geom = file->geometries().at(0);
    EXPECT_TRUE(geom.multi_tile);
    // For the first cube, 5 in tiles of 2 and 3 in tiles of 2 make 3 x 2 = 6 tiles, each holding 2
    // x 2 = 4 elements of one cell. The second gives 2 x 1 x 3 = 6 tiles of 8 elements.
    EXPECT_EQ(geom.tiles_per_cell, c.tiles_per_cell);
    EXPECT_EQ(geom.tile_cell_elements, c.tile_cell_elements);
    const std::uint64_t row_tile = static_cast<std::uint64_t>(c.T.back());
    const std::uint64_t tile_bytes = c.tile_cell_elements * row_tile * 4;
    std::uint64_t elements = 1;
    for (std::uint32_t len : c.shape) elements *= len;

    for (std::uint64_t row = 0; row < rows; ++row) {
      auto placed = file->cell_place(DataType::Int, row);
      ASSERT_TRUE(placed && placed->has_value());
      const auto& runs = std::get<TiledCell::Runs>((*placed)->cell.form);
      EXPECT_EQ(runs.tile_bytes, tile_bytes);
      // Tiles of one row group lie together, so the base moves by all tiles of a cell at once. In
      // the first case a tile is 48 bytes: row 2 has base 16 and start 8, and row 3 has base 16 +
      // 48 x 6 = 304 and start 0.
      EXPECT_EQ(runs.base, c.offset + (row / row_tile) * tile_bytes * c.tiles_per_cell);
      EXPECT_EQ(runs.start, (row % row_tile) * c.tile_cell_elements);
      auto cell = file->read_cell(DataType::Int, row);
      ASSERT_TRUE(cell && cell->has_value()) << error_text(cell.error());
      EXPECT_EQ((*cell)->shape, c.shape);
      const auto* ints = (*cell)->data.get_if<std::int32_t>();
      ASSERT_NE(ints, nullptr);
      ASSERT_EQ(ints->size(), elements);
      for (std::uint64_t j = 0; j < elements; ++j) {
        ASSERT_EQ((*ints)[j], value(row, j)) << row << " " << j;
      }
    }
  }
}

TEST(TsmCells, BoolCellsOverSeveralTilesKeepTheirBits) {
  const std::vector<std::int64_t> L = {5, 3, 2}, T = {2, 2, 1};
  // The period of 3 matches neither the tile lengths nor the byte width, so misplaced bits are
  // likely to change the pattern.
  auto value = [](std::uint64_t p, std::uint64_t j) { return (p + j) % 3 == 0; };
  const auto tiles = fill_cube(L, T, 1, true, 0,
                               [&](std::vector<std::uint8_t>& buf, std::uint64_t bit,
                                   std::uint64_t p, std::uint64_t j) {
                                 // The buffer begins zeroed, so false elements need no write.
                                 if (value(p, j)) set_bit(buf, bit);
                               });

  TempDir dir;
  HeaderSpec h;
  h.rows = 2;
  h.type_codes = {0};
  h.cubes = {CubeSpec{L, T}};
  write_file(dir.path() / "table.f0", build_header(h));
  write_file(dir.path() / "table.f0_TSM0", tiles);
  auto file = TsmFile::open(dir.path(), 0, false);
  ASSERT_TRUE(file) << error_text(file.error());
  for (std::uint64_t row = 0; row < 2; ++row) {
    auto cell = file->read_cell(DataType::Bool, row);
    ASSERT_TRUE(cell && cell->has_value()) << error_text(cell.error());
    const auto* bools = (*cell)->data.get_if<BoolElem>();
    ASSERT_NE(bools, nullptr);
    ASSERT_EQ(bools->size(), 15u);
    for (std::uint64_t j = 0; j < 15; ++j) EXPECT_EQ(bool((*bools)[j]), value(row, j)) << row << " " << j;
  }
  // gather_bytes leaves each run's bytes unshifted at its destination index.
  auto placed = file->cell_place(DataType::Bool, 1);
  ASSERT_TRUE(placed && placed->has_value());
  const auto& runs = std::get<TiledCell::Runs>((*placed)->cell.form);
  std::vector<std::uint8_t> gathered;
  ASSERT_TRUE(runs.gather_bytes(gathered));
  // The buffer has one byte for each of the 15 elements, not 15 packed bits, since destinations
  // are counted in elements.
  ASSERT_EQ(gathered.size(), 15u);
  for (const auto& run : runs.runs) {
    // Adding the start of the row to that of the run gives the element's place in its tile. For
    // Bool data this is a bit number, so its byte is q / 8 and the bit stays where it was in the
    // file.
    const std::uint64_t q = run.start + runs.start;
    EXPECT_EQ(gathered[run.destination], tiles[runs.base + runs.tile_bytes * run.tile + q / 8]);
  }
}

TEST(TsmCells, CellManagerHoldsOneHypercubePerRow) {
  // TiledCellStMan: every axis is a cell axis; row 1's hypercube is empty.
  const std::vector<std::int64_t> L = {5, 3}, T = {2, 2};
  auto value = [](std::uint64_t, std::uint64_t j) { return static_cast<std::int32_t>(7 * j + 1); };
  // With no row axis the position passed to the lambda is 0 throughout, and the whole cube is the
  // cell of row 0.
  const auto tiles = fill_cube(L, T, 32, false, 0,
                               [&](std::vector<std::uint8_t>& buf, std::uint64_t bit,
                                   std::uint64_t p, std::uint64_t j) {
                                 put_le_i32(buf, bit / 8, value(p, j));
                               });
  TempDir dir;
  HeaderSpec h;
  h.type_name = "TiledCellStMan";
  h.rows = 3;
  h.type_codes = {5};
  // Two hypercubes serve three rows: row 0 has data, row 1 an empty cube and row 2 none at all.
  h.cubes = {CubeSpec{L, T}, CubeSpec{{}, {}, 0}};
  write_file(dir.path() / "table.f0", build_header(h));
  write_file(dir.path() / "table.f0_TSM0", tiles);
  auto file = TsmFile::open(dir.path(), 0, false);
  ASSERT_TRUE(file) << error_text(file.error());
  auto cell = file->read_cell(DataType::Int, 0);
  ASSERT_TRUE(cell && cell->has_value()) << error_text(cell.error());
  EXPECT_EQ((*cell)->shape, (std::vector<std::uint32_t>{3, 5}));
  const auto* ints = (*cell)->data.get_if<std::int32_t>();
  ASSERT_NE(ints, nullptr);
  for (std::uint64_t j = 0; j < 15; ++j) EXPECT_EQ((*ints)[j], value(0, j));
  for (std::uint64_t row : {1ull, 2ull}) {  // empty hypercube, no hypercube
    auto none = file->cell_place(DataType::Int, row);
    // Having no cell is not an error. The outer result succeeds and the optional inside it is
    // empty, so callers must test both.
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value()) << row;
  }
}

// ---------------------------------------------------------------------------
// Finding the hypercube of a row

TEST(TsmCells, ShapeManagerRowMapPlacesRowsInRanges) {
  // Rows 0-1 in hypercube 1 at 0-1, rows 2-3 in hypercube 2 at 0-1, rows 4-5
  // in hypercube 1 at 2-3.  Both data cubes share file 1.
  HeaderSpec h;
  h.type_name = "TiledShapeStMan";
  h.rows = 6;
  h.type_codes = {5};
  // The 48 bytes are two tiles of 16 for hypercube 1, followed at offset 32 by the single tile of
  // hypercube 2.
  h.files = {{false, 0, 0, 1}, {true, 1, 48, 1}};
  h.cubes = {CubeSpec{{}, {}, 0, -1}, CubeSpec{{2, 4}, {2, 2}, -1, 1, 0},
             CubeSpec{{2, 2}, {2, 2}, -1, 1, 32}};
  h.used = 3;
  h.last_rows = {1, 3, 5};
  h.cube_numbers = {1, 2, 1};
  // Positions are counted back from the last row of a range. Row 4 lies one before row 5, which is
  // at position 3, so it is at position 2, right after the two rows already held by hypercube 1.
  h.positions = {1, 1, 3};
  std::vector<std::uint8_t> tiles(48);
  auto place = [&](std::uint64_t row, std::uint64_t cube_offset, std::uint64_t p) {
    for (std::uint64_t j = 0; j < 2; ++j) {
      // A tile holds two rows of two 4-byte integers. Position 3 is therefore 16 bytes for the
      // first tile plus 8 for the row before it, 24 bytes into the cube.
      put_le_i32(tiles, cube_offset + (p / 2) * 16 + (p % 2) * 8 + j * 4,
                 static_cast<std::int32_t>(row * 10 + j));
    }
  };
  place(0, 0, 0);
  place(1, 0, 1);
  place(2, 32, 0);
  place(3, 32, 1);
  place(4, 0, 2);
  place(5, 0, 3);
  TempDir dir;
  write_file(dir.path() / "table.f0", build_header(h));
  write_file(dir.path() / "table.f0_TSM1", tiles);
  auto file = TsmFile::open(dir.path(), 0, false);
  ASSERT_TRUE(file) << error_text(file.error());
  for (std::uint64_t row = 0; row < 6; ++row) {
    auto cell = file->read_cell(DataType::Int, row);
    ASSERT_TRUE(cell && cell->has_value()) << row << ": " << error_text(cell.error());
    EXPECT_EQ((*cell)->data, ArrayData(std::vector<std::int32_t>{
                                 static_cast<std::int32_t>(row * 10),
                                 static_cast<std::int32_t>(row * 10 + 1)}))
        << row;
  }

  // Lists that disagree in length fail the read instead of reading past one.
  HeaderSpec short_positions = h;
  short_positions.used = 3;
  short_positions.positions = {1};
  write_file(dir.path() / "table.f0", build_header(short_positions));
  auto bad = TsmFile::open(dir.path(), 0, false);
  // The mismatch does not stop the manager from opening. It shows only when a row needs an entry
  // that is not there.
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->cell_place(DataType::Int, 0));
  // Row 3 falls in the second range, whose entry 1 is missing from the shortened list of
  // positions. Row 0 uses entry 0 and so is still found.
  auto beyond = bad->cell_place(DataType::Int, 3);
  ASSERT_FALSE(beyond);
  EXPECT_EQ(error_text(beyond.error()), "tiled data index out of range: need 1 at 1, have 1");
}

TEST(TsmCells, ColumnManagerSkipsEmptyHypercubes) {
  HeaderSpec h;
  h.rows = 3;
  h.type_codes = {5};
  // The cubes hold 0, 1, 0 and 2 rows in turn. Counting through them puts row 0 in cube 1 and rows
  // 1 and 2 in cube 3, whose data starts 8 bytes in, after the single row of cube 1.
  h.cubes = {CubeSpec{{}, {}, 0, 0}, CubeSpec{{2, 1}, {2, 1}}, CubeSpec{{2, 0}, {2, 1}},
             CubeSpec{{2, 2}, {2, 2}, -1, 0, 8}};
  std::vector<std::uint8_t> tiles(24);
  for (std::uint64_t row = 0; row < 3; ++row) {
    for (std::uint64_t j = 0; j < 2; ++j) {
      put_le_i32(tiles, row * 8 + j * 4, static_cast<std::int32_t>(row * 10 + j));
    }
  }
  TempDir dir;
  write_file(dir.path() / "table.f0", build_header(h));
  write_file(dir.path() / "table.f0_TSM0", tiles);
  auto file = TsmFile::open(dir.path(), 0, false);
  ASSERT_TRUE(file) << error_text(file.error());
  for (std::uint64_t row = 0; row < 3; ++row) {
    auto placed = file->cell_place(DataType::Int, row);
    ASSERT_TRUE(placed && placed->has_value()) << row;
    EXPECT_EQ((*placed)->cube_index, row == 0 ? 1u : 3u);
    auto cell = file->read_cell(DataType::Int, row);
    ASSERT_TRUE(cell && cell->has_value());
    EXPECT_EQ((*cell)->data.get_if<std::int32_t>()->at(1), static_cast<std::int32_t>(row * 10 + 1));
  }
}

TEST(TsmCells, InconsistentOrHugeGeometryIsAnError) {
  TempDir dir;
  HeaderSpec h;
  h.rows = 2;
  h.cubes = {CubeSpec{{4, 10}, {4}, 2}};
  write_file(dir.path() / "table.f0", build_header(h));
  write_file(dir.path() / "table.f0_TSM0", std::vector<std::uint8_t>(16));
  auto file = TsmFile::open(dir.path(), 0, false);
  // A cube of two axes with a tile of one still opens, and the contradiction is reported once a
  // cell is asked for.
  ASSERT_TRUE(file);
  auto placed = file->cell_place(DataType::Float, 0);
  ASSERT_FALSE(placed);
  EXPECT_EQ(error_text(placed.error()), "invalid hypercube geometry (cube [4, 10], tile [4])");

  // A cell of 4e18 elements cut into single-element tiles, over a 16-byte
  // file: opening must not build its run list, and reading refuses the row.
  h.cubes = {CubeSpec{{2000000000, 2000000000, 2}, {1, 1, 1}}};
  write_file(dir.path() / "table.f0", build_header(h));
  auto huge = TsmFile::open(dir.path(), 0, false);
  ASSERT_TRUE(huge) << error_text(huge.error());
  // The flag takes the place of the run list for such a cube, so the empty list must not be read
  // as a cell that lies in one tile.
  EXPECT_TRUE(huge->geometries()[0].cells_exceed_file);
  EXPECT_TRUE(huge->geometries()[0].runs.empty());
  auto refused = huge->cell_place(DataType::Float, 1);
  ASSERT_FALSE(refused);
  const std::string said = error_text(refused.error());
  // Only the part that names the row is compared, which leaves the rest of the wording free to
  // change.
  EXPECT_NE(said.find("the cell of row 1 lies"), std::string::npos) << said;
}

TEST(TsmGeometry, EqualCellAxesNeedNoRuns) {
  qv::tsm::TsmCube cube;
  cube.cube_shape = {4, 6, 1000};
  cube.tile_shape = {4, 6, 7};
  cube.ndim = 3;
  auto geom = qv::tsm::cube_geometry(cube, 1, 1 << 20);
  // The tile cuts the 1000 rows into groups of 7, but that is the row axis. Only a cut through a
  // cell axis makes a cell span several tiles.
  EXPECT_FALSE(geom.multi_tile);
  EXPECT_TRUE(geom.runs.empty());
  // Axis 0 cut in two: one run per tile column, merged along axis 1.
  cube.tile_shape = {2, 6, 7};
  geom = qv::tsm::cube_geometry(cube, 1, 1 << 20);
  ASSERT_TRUE(geom.multi_tile);
  EXPECT_EQ(geom.tiles_per_cell, 2u);
  // Each of the 6 columns of 4 elements is split into two halves, giving 12 runs, ordered by tile.
  // The second run is still in tile 0: it starts at element 2 there and goes to element 4 of the
  // cell, the start of the next column.
  ASSERT_EQ(geom.runs.size(), 12u);
  EXPECT_EQ(geom.runs[1].tile, 0u);
  EXPECT_EQ(geom.runs[1].start, 2u);
  EXPECT_EQ(geom.runs[1].destination, 4u);
  EXPECT_EQ(geom.runs[1].count, 2u);
  // Axis 1 cut: runs of a tile join up when both sides are consecutive.
  cube.tile_shape = {4, 3, 7};
  geom = qv::tsm::cube_geometry(cube, 1, 1 << 20);
  // Each tile now holds three whole columns, 12 elements that are consecutive in the tile and in
  // the cell alike, so they join into one run per tile.
  ASSERT_EQ(geom.runs.size(), 2u);
  EXPECT_EQ(geom.runs[1].tile, 1u);
  EXPECT_EQ(geom.runs[1].destination, 12u);
  EXPECT_EQ(geom.runs[1].count, 12u);
}

TEST(TsmGeometry, PiecesOfAStretchAreThoseOfTheRunList) {
  // Every element of a cell placed by the run list (tile, element in the
  // tile) is placed the same by the pieces of random stretches, for random
  // cell and tile shapes of one to four cell axes and both row layouts.
  std::mt19937 rng(58);
  for (int round = 0; round < 300; ++round) {
    // The small ranges make uneven cuts frequent: cell axes are 1 to 7 long and tile axes 1 to 5,
    // so a tile may also be longer than its axis.
    const std::size_t axes = 1 + rng() % 4;
    const std::uint64_t row_axes = rng() % 2;
    qv::tsm::TsmCube cube;
    for (std::size_t i = 0; i < axes; ++i) {
      cube.cube_shape.push_back(1 + static_cast<std::int64_t>(rng() % 7));
      cube.tile_shape.push_back(1 + static_cast<std::int64_t>(rng() % 5));
    }
    if (row_axes == 1) {
      cube.cube_shape.push_back(3);
      cube.tile_shape.push_back(2);
    }
    cube.ndim = static_cast<std::int32_t>(cube.cube_shape.size());
    const qv::tsm::CubeGeom geom = qv::tsm::cube_geometry(cube, row_axes, 1 << 30);
    std::uint64_t elements = 1;
    for (std::size_t i = 0; i < axes; ++i) elements *= static_cast<std::uint64_t>(cube.cube_shape[i]);
    // Where the run list puts each element of the cell.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> placed(elements, {0, 0});
    if (geom.multi_tile) {
      // Spreads the run list into one entry per element, the reference against which the pieces
      // are checked.
      for (const qv::tsm::TileRun& run : geom.runs) {
        for (std::uint64_t k = 0; k < run.count; ++k) placed[run.destination + k] = {run.tile, run.start + k};
      }
    } else {
      // A cell that is not cut has no run list. All its elements are in tile 0 in their own order.
      for (std::uint64_t e = 0; e < elements; ++e) placed[e] = {0, e};
    }
    qv::tsm::TilePieces pieces;
    ASSERT_TRUE(pieces.reset(cube, row_axes));
    for (int stretch = 0; stretch < 8; ++stretch) {
      const std::uint64_t from = rng() % elements;
      // The length is at least 1 and from + n never exceeds the cell size. Starting at the last
      // element, n can only be 1.
      const std::uint64_t n = 1 + rng() % (elements - from);
      std::uint64_t next = 0;
      pieces.each(from, n, [&](std::uint64_t tile, std::uint64_t at, std::uint64_t pos, std::uint64_t count) {
        // Pieces must arrive in order without gap or overlap. A failed assertion leaves only the
        // lambda, so later pieces are still delivered to it.
        ASSERT_EQ(pos, next);
        ASSERT_GE(count, 1u);
        for (std::uint64_t k = 0; k < count; ++k) {
          ASSERT_EQ(placed[from + pos + k].first, tile) << round << " " << from + pos + k;
          ASSERT_EQ(placed[from + pos + k].second, at + k) << round << " " << from + pos + k;
        }
        next = pos + count;
      });
      // Reaching n shows that the pieces cover the whole stretch and do not stop early.
      EXPECT_EQ(next, n) << round;
    }
  }
}

TEST(TsmCells, CorruptHeadersNeverReadPastTheirFiles) {
  // Every byte of two headers (the written layout, and cells cut over
  // tiles) replaced in turn: opening and reading every row either works or
  // fails with an error, never reads outside the maps or allocates without
  // bound.
  HeaderSpec cut;
  cut.rows = 4;
  cut.type_codes = {5};
  cut.cubes = {CubeSpec{{5, 3, 4}, {2, 2, 3}}};
  auto written = qv::tsm::tsm_grown_header("TiledShapeStMan", 0, false, "HC", DataType::Float,
                                           std::vector<std::int64_t>{2, 3}, 10);
  ASSERT_TRUE(written);
  // The number beside each header is that of its tile file: 0 for the cut cube and 1 for the
  // TiledShapeStMan. The mapped file is registered under it below.
  const std::pair<std::vector<std::uint8_t>, int> headers[] = {{build_header(cut), 0},
                                                               {written->header, 1}};
  TempDir dir;
  write_file(dir.path() / "tiles", std::vector<std::uint8_t>(600, 0x5A));
  auto tiles = qv::datafile::map_file(dir.path() / "tiles");
  ASSERT_TRUE(tiles);
  for (const auto& [header, k] : headers) {
    for (std::size_t at = 0; at < header.size(); ++at) {
      // Three replacements are tried at each position: all bits clear, all bits set, and the
      // lowest bit flipped, which shifts a count or length by just one.
      for (std::uint8_t replacement : {std::uint8_t{0x00}, std::uint8_t{0xFF},
                                       static_cast<std::uint8_t>(header[at] ^ 0x01)}) {
        std::vector<std::uint8_t> bytes = header;
        bytes[at] = replacement;
        auto parsed = TsmFile::parse_header(bytes);
        // A refused header is a valid outcome, so the loop moves on. Only headers that still parse
        // are worth reading from.
        if (!parsed) continue;
        // As TsmFile::open would: the tile file the header names, mapped.
        TsmFile file(std::move(*parsed), {qv::tsm::TsmTileFile{k, *tiles}}, false);
        // A damaged header may claim billions of rows. Twelve are enough to pass the real ends of
        // 4 and 10 rows while the test stays quick.
        const std::uint64_t rows = std::min<std::uint64_t>(file.header().row_count, 12);
        for (std::uint64_t row = 0; row < rows; ++row) {
          // The types are asked for whatever the header declares, so one geometry is tried with
          // elements of 4 bytes, 1 bit and 16 bytes.
          for (DataType type : {DataType::Float, DataType::Bool, DataType::DComplex}) {
            auto cell = file.read_cell(type, row);
            if (cell && cell->has_value()) {
              // The 600-byte file holds at most 4800 elements, reached with Bool at one bit each.
              // A larger result could not have come from the file.
              EXPECT_LE((*cell)->data.size(), 600u * 8) << at << " " << row;
            }
          }
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Decoding and bit moves

TEST(TsmDecode, BigEndianValuesAreSwappedPerElementOrPart) {
  std::vector<std::uint8_t> dbl(8);
  qv::store_be<double>(dbl.data(), 1.5);
  auto d = qv::tsm::decode_tile_data(dbl, DataType::Double, 1, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, ArrayData(std::vector<double>{1.5}));

  std::vector<std::uint8_t> cplx(16);
  qv::store_be<float>(cplx.data(), 1.5f);
  qv::store_be<float>(cplx.data() + 4, -2.25f);
  qv::store_be<float>(cplx.data() + 8, 3.0f);
  qv::store_be<float>(cplx.data() + 12, 0.5f);
  // The swap works on each 4-byte part. Reversing the 8 bytes of a whole element would exchange
  // its real and imaginary parts.
  auto c = qv::tsm::decode_tile_data(cplx, DataType::Complex, 2, true);
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, ArrayData(std::vector<std::complex<float>>{{1.5f, -2.25f}, {3.0f, 0.5f}}));

  std::vector<std::uint8_t> little(16);
  qv::store<double>(little.data(), 0.25, true);
  qv::store<double>(little.data() + 8, -8.0, true);
  auto dc = qv::tsm::decode_tile_data(little, DataType::DComplex, 1, false);
  ASSERT_TRUE(dc);
  EXPECT_EQ(*dc, ArrayData(std::vector<std::complex<double>>{{0.25, -8.0}}));

  const std::vector<std::uint8_t> chars = {1, 2, 3, 9};
  auto ch = qv::tsm::decode_tile_data(chars, DataType::Char, 3, true);
  ASSERT_TRUE(ch);
  EXPECT_EQ(*ch, ArrayData(std::vector<std::uint8_t>{1, 2, 3}));  // extra bytes ignored
}

TEST(TsmDecode, ShortOrUnsupportedDataFails) {
  // Eight bytes are exactly enough for two Ints or 64 Bools, so the cases sit at the limit and
  // just past it: a third Int needs 12 bytes and a 65th Bool a ninth.
  const std::vector<std::uint8_t> eight(8);
  struct Case { DataType type; std::uint64_t n; std::string message; };
  const Case cases[] = {
      {DataType::Int, 3, "buffer too short: need 12 bytes at offset 0, have 8"},
      {DataType::Int, 2, ""},
      {DataType::Bool, 65, "tiled data index out of range: need 9 at 0, have 8"},
      {DataType::Bool, 64, ""},
      {DataType::String, 1, "unsupported tiled element type String"},
      {DataType::ArrayInt, 1, "unsupported tiled element type ArrayInt"},
  };
  for (const Case& c : cases) {
    auto r = qv::tsm::decode_tile_data(eight, c.type, c.n, false);
    if (c.message.empty()) {
      EXPECT_TRUE(r) << c.type.name() << " " << c.n;
      if (r) {
        EXPECT_EQ(r->size(), c.n);
      }
    } else {
      ASSERT_FALSE(r) << c.type.name();
      EXPECT_EQ(error_text(r.error()), c.message);
    }
  }
}

TEST(TsmBits, DecodeBitsMatchesBitByBitReading) {
  std::mt19937 gen(7);
  std::vector<std::uint8_t> bytes(9);
  for (auto& b : bytes) b = static_cast<std::uint8_t>(gen());
  for (std::uint64_t start = 0; start < 16; ++start) {
    // Bounded so that start + n stays within the 72 bits of the buffer. The first length is 0, so
    // reading no bits is checked at each start too.
    for (std::uint64_t n = 0; start + n <= 72; n += 3) {
      std::vector<BoolElem> out(n);
      ASSERT_TRUE(qv::tsm::decode_bits_into(bytes, start, out)) << start << " " << n;
      for (std::uint64_t i = 0; i < n; ++i) {
        const std::uint64_t bit = start + i;
        ASSERT_EQ(bool(out[i]), ((bytes[bit / 8] >> (bit % 8)) & 1) != 0) << start << " " << n;
      }
    }
  }
  std::vector<BoolElem> past(2);
  // Bit 71 is the last one in the buffer. Two bits from there touch bytes 8 and 9, hence the need
  // for 2 bytes at 8 when there are 9 in all.
  auto r = qv::tsm::decode_bits_into(bytes, 71, past);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "tiled data index out of range: need 2 at 8, have 9");
}

TEST(TsmBits, OrBitsFromMovesBitsAcrossByteBoundaries) {
  std::mt19937 gen(11);
  std::vector<std::uint8_t> src(6);
  for (auto& b : src) b = static_cast<std::uint8_t>(gen());
  // Byte 1 starts with its lowest and highest bits set. Moving bits must add to the destination,
  // so these have to survive when zeros are moved onto them.
  const std::vector<std::uint8_t> base = {0x00, 0x81, 0x00, 0x00, 0x00, 0x00};
  // The farthest read ends at bit 13 + 27 = 40 and the farthest write at 9 + 27 = 36, both inside
  // the 48 bits of the buffers.
  for (std::uint64_t src_bit : {0ull, 5ull, 8ull, 13ull}) {
    for (std::uint64_t dst_bit : {0ull, 3ull, 7ull, 9ull}) {
      for (std::uint64_t count : {0ull, 1ull, 8ull, 13ull, 27ull}) {
        std::vector<std::uint8_t> dst = base;
        ASSERT_TRUE(qv::tsm::or_bits_from(dst, dst_bit, src, src_bit, count));
        std::vector<std::uint8_t> want = base;
        for (std::uint64_t i = 0; i < count; ++i) {
          const std::uint64_t sb = src_bit + i;
          if ((src[sb / 8] >> (sb % 8)) & 1) set_bit(want, dst_bit + i);
        }
        ASSERT_EQ(dst, want) << src_bit << " " << dst_bit << " " << count;
      }
    }
  }
  std::vector<std::uint8_t> dst(2);
  // Writing 14 bits from bit 3 ends at bit 17 and needs 3 bytes, but the destination has 2. The
  // source is long enough, so the error concerns the destination.
  auto r = qv::tsm::or_bits_from(dst, 3, src, 5, 14);
  ASSERT_FALSE(r);
  EXPECT_EQ(error_text(r.error()), "tiled data index out of range: need 3 at 0, have 2");
}

}  // namespace
