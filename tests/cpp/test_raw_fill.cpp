// The raw column fill against the cell readers: tables written with values
// in every kind of storage manager, filled raw and compared byte for byte
// with the host-order bytes of the values getcol decodes; big-endian tables;
// cells too short for the column.
#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <filesystem>
#include <string>
#include <type_traits>
#include <vector>

#include "table/create.h"
#include "table/raw_fill.h"
#include "table/table.h"
#include "table/table_dat.h"
#include "tsm/builder.h"
#include "table_columns.h"
#include "temp_dir.h"
#include "tsm_fixture.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing_columns::array_column;
using testing_columns::scalar_column;
using Bytes = std::vector<std::uint8_t>;

// The host-order bytes of a cell as the raw fill lays it out: a scalar's
// value, an array's elements in stored order; Bool as one byte per value.
void append_bytes(const RecordValue& value, Bytes& out) {
  // Copies the object representation of a value, so the appended bytes are in host order. A table
  // stored in the other byte order must therefore come out of the raw fill already swapped to
  // compare equal.
  auto put = [&](const auto& v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    out.insert(out.end(), p, p + sizeof(v));
  };
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // A bool goes through uint8_t first, which gives exactly one byte of 0 or 1 whatever
        // sizeof(bool) is. The other arithmetic types keep their own width.
        if constexpr (std::is_arithmetic_v<T>) {
          put(static_cast<std::conditional_t<std::is_same_v<T, bool>, std::uint8_t, T>>(v));
        } else if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>) {
          put(v);
        } else if constexpr (std::is_same_v<T, ArrayValue>) {
          // An ArrayValue holds a second variant, one vector per element type, so a nested visit
          // is needed. The elements are appended in vector order and the shape plays no part in
          // the bytes.
          std::visit(
              [&](const auto& elems) {
                using E = typename std::decay_t<decltype(elems)>::value_type;
                // A std::string element has no fixed-size byte image, and copying the object would
                // copy its pointers. String arrays therefore add nothing, just as scalar strings
                // and records match no branch above.
                if constexpr (!std::is_same_v<E, std::string>) {
                  for (const E& e : elems) put(e);
                }
              },
              static_cast<const ArrayDataVariant&>(v.data));
        }
      },
      static_cast<const RecordValueVariant&>(value));
}

// What one raw fill leaves behind: the destination buffer, the number of cells reported done and
// the result. They are kept together because a failed fill still has a meaningful buffer and
// count.
struct Filled {
  Bytes bytes;
  std::uint64_t cells_done = 0;
  Result<void, TableReadError> outcome;
};

// Runs one raw_copy_column over rows first to first + count - 1. The column needs a fixed cell
// shape and a fixed-size element type, since both value() calls below rely on a result being
// there. The outcome is returned unchecked, so that tests can also look at failures.
Filled fill(const table::Table& t, std::uint64_t col, std::uint64_t first, std::uint64_t count) {
  const ColumnDesc& desc = t.desc().columns[col];
  const std::uint64_t per_cell = table::raw_cell_elements(desc).value();
  const std::uint64_t size = table::raw_element_size(desc.data_type).value();
  Filled out;
  // The 0xEE filler shows which bytes the fill never wrote. For column T a cell takes 12 elements
  // of 8 bytes, so four rows give a buffer of 384 bytes.
  out.bytes.assign(count * per_cell * size, 0xEE);
  table::RawCopyRequest req;
  req.snapshot = &t;
  req.column = col;
  req.first_row = first;
  req.row_count = count;
  // The request refers to this buffer and to the counter in out instead of owning either. The
  // vector must not be resized until raw_copy_column has returned.
  req.destination = out.bytes;
  req.cells_done = &out.cells_done;
  req.per_cell = per_cell;
  req.element_size = size;
  req.column_desc = &desc;
  // The byte order comes from the table itself, so the same helper serves little-endian and
  // big-endian tables and yields host-order bytes for both.
  req.big_endian = t.dat().big_endian;
  out.outcome = table::raw_copy_column(req);
  return out;
}

// The reference result: getcol decodes the same rows and append_bytes lays the values out again.
// If getcol fails, the failure is recorded and the bytes stay empty, so the test goes on without
// touching a missing value.
Bytes expected(const table::Table& t, std::uint64_t col, std::uint64_t first, std::uint64_t count) {
  auto cells = t.getcol(col, first, count);
  EXPECT_TRUE(cells) << cells.error().message();
  Bytes out;
  if (cells) {
    for (const RecordValue& v : *cells) append_bytes(v, out);
  }
  return out;
}

constexpr std::uint64_t kRows = 5000;  // past one page release of 4096 cells

ColumnDesc in_manager(ColumnDesc c, const std::string& dm, const std::string& group) {
  c.data_manager_type = dm;
  c.data_manager_group = group;
  return c;
}

// Row and element number are both encoded in the value: row 2, element 3 gives (2.25, -3.5). A
// cell or element put in the wrong place, or swapped real and imaginary parts, changes the bytes.
// The fractions are exact in a float for all rows used here.
std::complex<float> cf(std::uint64_t r, std::uint64_t k) {
  return {static_cast<float>(r) + 0.25f, -static_cast<float>(k) - 0.5f};
}

// Writes an eleven-column table to disk for each test and opens it again, so the fills and the
// cell readers both work from the stored files.
class RawFill : public ::testing::Test {
 protected:
  void SetUp() override {
    TableDesc desc;
    // The position in this list is the column index. The values below are filled in by the same
    // index, and tests name columns 0, 4, 6 and 8 directly, so a column inserted in the middle
    // shifts them all.
    desc.columns = {
        scalar_column("D", DataType::Double, RecordValue(0.0)),
        scalar_column("C", DataType::Complex, RecordValue(std::complex<float>{})),
        scalar_column("L", DataType::Int64, RecordValue(std::int64_t{0})),
        scalar_column("S", DataType::Short, RecordValue(std::int16_t{0})),
        scalar_column("I", DataType::Int, RecordValue(std::int32_t{0}), "IncrementalStMan", "ISM"),
        scalar_column("Z", DataType::DComplex, RecordValue(std::complex<double>{}), "IncrementalStMan", "ISM"),
        scalar_column("B", DataType::Bool, RecordValue(false), "IncrementalStMan", "ISM"),
        array_column("A", DataType::Complex, std::vector<std::int64_t>{3, 4}, 1),
        in_manager(array_column("T", DataType::Complex, std::vector<std::int64_t>{3, 4}), "TiledShapeStMan", "TSM"),
        in_manager(array_column("F", DataType::Bool, std::vector<std::int64_t>{5, 3}), "TiledShapeStMan", "TSMB"),
        in_manager(array_column("U", DataType::UChar, std::vector<std::int64_t>{7}), "TiledColumnStMan", "TCM"),
    };
    std::vector<std::vector<RecordValue>> values(desc.columns.size());
    for (std::uint64_t r = 0; r < kRows; ++r) {
      const double x = static_cast<double>(r);
      values[0].emplace_back(x * 1.5 - 7.0);
      values[1].emplace_back(cf(r, 1));
      // Passes the 32-bit range from row 5 on, where the value is 5000000032, so a fill that
      // handled only the low half of an Int64 would not match.
      values[2].emplace_back(static_cast<std::int64_t>(r) * 1'000'000'007 - 3);
      // The row is made signed before the subtraction, as an unsigned r below 2500 would wrap. The
      // results run from -2500 to 2499 and fit a Short.
      values[3].emplace_back(static_cast<std::int16_t>(static_cast<std::int64_t>(r) - 2500));
      // IncrementalStMan stores a value where it changes: runs of 100 rows.
      values[4].emplace_back(static_cast<std::int32_t>(r / 100) - 20);
      values[5].emplace_back(std::complex<double>(static_cast<double>(r / 333), 2.0));
      values[6].emplace_back((r / 100) % 2 == 1);
      std::vector<std::complex<float>> cells(12);
      for (std::uint64_t k = 0; k < 12; ++k) cells[k] = cf(r, k);
      // The shape is given with its axes reversed against the column description: {4, 3} here for
      // {3, 4} there. F does the same with {3, 5} for {5, 3}.
      values[7].emplace_back(ArrayValue{{4, 3}, ArrayData(cells)});
      values[8].emplace_back(ArrayValue{{4, 3}, ArrayData(cells)});
      std::vector<BoolElem> bits(15);
      // Fifteen bits do not fill whole bytes, so in a packed bit stream without gaps cell 1 would
      // begin at bit 15, inside a byte. The pattern moves by one with each row: row 0 sets
      // elements 0, 3, 6, 9 and 12, row 1 sets 2, 5, 8, 11 and 14.
      for (std::uint64_t k = 0; k < 15; ++k) bits[k] = ((r + k) % 3) == 0;
      values[9].emplace_back(ArrayValue{{3, 5}, ArrayData(bits)});
      std::vector<std::uint8_t> bytes(7);
      // The bytes count on from one cell to the next and wrap at 256: row 40 starts at 280, stored
      // as 24.
      for (std::uint64_t k = 0; k < 7; ++k) bytes[k] = static_cast<std::uint8_t>(r * 7 + k);
      values[10].emplace_back(ArrayValue{{7}, ArrayData(bytes)});
    }
    auto made = table::create_table(dir_.path(), desc, values);
    // A fatal failure in SetUp keeps the test body from running, so the tests can dereference
    // table_ without checking it.
    ASSERT_TRUE(made) << made.error().message();
    auto opened = table::Table::open(dir_.path());
    ASSERT_TRUE(opened) << opened.error().message();
    table_.emplace(std::move(*opened));
  }

  // Declared before table_ and so destroyed after it: the directory object outlives the open
  // table.
  TempDir dir_;
  std::optional<table::Table> table_;
};

TEST_F(RawFill, EveryManagerAndTypeMatchesTheCellReaders) {
  const table::Table& t = *table_;
  struct Range {
    std::uint64_t first, count;
  };
  for (std::uint64_t col = 0; col < t.desc().columns.size(); ++col) {
    const std::string& name = t.desc().columns[col].name;
    ASSERT_TRUE(t.raw_column_supported(col)) << name;
    for (Range range : {Range{0, kRows}, Range{1234, 3000}, Range{99, 2}, Range{4999, 1}, Range{17, 0}}) {
      Filled got = fill(t, col, range.first, range.count);
      ASSERT_TRUE(got.outcome) << name << ": " << got.outcome.error().message();
      EXPECT_EQ(got.cells_done, range.count) << name;
      EXPECT_EQ(got.bytes, expected(t, col, range.first, range.count)) << name << " from " << range.first;
    }
  }
}

TEST_F(RawFill, IncrementalValuesChangeWhereStored) {
  const table::Table& t = *table_;
  Filled got = fill(t, 4, 95, 10);  // I: -20 up to row 99, -19 from row 100
  ASSERT_TRUE(got.outcome);
  std::vector<std::int32_t> ints(10);
  // Copied out with memcpy because the buffer is a plain byte vector. The ten Int cells give 40
  // bytes, exactly the size of ints.
  std::memcpy(ints.data(), got.bytes.data(), got.bytes.size());
  EXPECT_EQ(ints, (std::vector<std::int32_t>{-20, -20, -20, -20, -20, -19, -19, -19, -19, -19}));
  Filled bools = fill(t, 6, 98, 4);  // B: false below row 100, true from it
  ASSERT_TRUE(bools.outcome);
  EXPECT_EQ(bools.bytes, (Bytes{0, 0, 1, 1}));
}

TEST_F(RawFill, RowsPastTheEndFailInTheStorageManagerAndKeepEarlierCells) {
  const table::Table& t = *table_;
  for (std::uint64_t col : {0u, 4u, 8u}) {
    // Asks for rows 4998 to 5001, of which only the first two exist. The fill has to report
    // failure, count two cells and leave their bytes in place.
    Filled got = fill(t, col, kRows - 2, 4);
    ASSERT_FALSE(got.outcome) << col;
    EXPECT_EQ(got.cells_done, 2u) << col;
    const Bytes want = expected(t, col, kRows - 2, 2);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got.bytes.begin())) << col;
    // The two missing cells must still hold the 0xEE that fill() put there, which shows that
    // nothing was written for them.
    EXPECT_TRUE(std::all_of(got.bytes.begin() + static_cast<std::ptrdiff_t>(want.size()), got.bytes.end(),
                            [](std::uint8_t b) { return b == 0xEE; }))
        << col;
  }
  EXPECT_EQ(fill(t, 4, kRows, 1).outcome.error().message(), "row 5000 not covered by any bucket");
  EXPECT_EQ(fill(t, 8, kRows, 1).outcome.error().message(), "row 5000 outside the 5000 rows of the tiled data");
}

TEST_F(RawFill, StoredCellsShorterThanTheColumnAreRefused) {
  const table::Table& t = *table_;
  const ColumnDesc& desc = t.desc().columns[8];
  std::uint64_t done = 0;
  // Room for two full T cells, far more than any call below writes. The cell steps are called
  // directly with hand-made stored bytes, so the refusals come from the length checks and not from
  // a short destination.
  Bytes buffer(2 * 12 * 8);
  table::RawCopyRequest req;
  req.snapshot = &t;
  req.column = 8;
  req.row_count = 2;
  req.destination = buffer;
  req.cells_done = &done;
  req.per_cell = 2;  // the column's cells hold 12 elements; ask for 2 x 8 = 16 bytes
  req.element_size = 8;
  req.column_desc = &desc;
  const Bytes eight(8, 1);
  auto refused = table::raw_copy_cell(req, eight);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "column T cannot be served by the raw (borrowed-buffer) read path: stored cell has 8 bytes, expected 16");
  EXPECT_EQ(done, 0u);
  // The same request is used again, now for cells of 15 Bool values. The refused copy left the
  // counter at 0, so the next accepted cell lands at the start of the buffer.
  req.per_cell = 15;
  const Bytes packed(2, 0xFF);
  // The arguments after the bytes are the first bit and the number of bits. 3 + 15 = 18 bits round
  // up to the 3 bytes named in the message.
  auto bits = table::raw_copy_bool_cell(req, packed, 3, 15);  // 18 bits do not fit 2 bytes
  ASSERT_FALSE(bits);
  EXPECT_EQ(bits.error().message(),
            "column T cannot be served by the raw (borrowed-buffer) read path: stored cell has 2 bytes, expected 3");
  // These 14 bits would fit into the 2 bytes, so here the refusal comes from the count differing
  // from the 15 elements of a cell.
  auto fewer = table::raw_copy_bool_cell(req, packed, 0, 14);
  ASSERT_FALSE(fewer);
  EXPECT_EQ(done, 0u);
  // 1 + 15 = 16 bits fill the two bytes exactly, the largest case that passes. Each bit becomes a
  // whole byte of value 1, as the comparison below shows.
  ASSERT_TRUE(table::raw_copy_bool_cell(req, packed, 1, 15));
  EXPECT_EQ(done, 1u);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 15), Bytes(15, 1));
}

// The cell step of a big-endian table: each element, or each part of a
// complex element, byte-reversed into place; UChar bytes unchanged.
TEST(RawFillCell, BigEndianElementsAreReversedPartByPart) {
  struct Case {
    DataType type;
    Bytes stored;  // two elements as a big-endian table holds them
    Bytes host;    // the same two elements in host (little-endian) order
  };
  // In the Complex case each 4-byte part is reversed separately. Reversing all 8 bytes at once
  // would also swap the real and the imaginary part. The host column assumes a little-endian
  // machine.
  const std::vector<Case> cases = {
      {DataType::UChar, {1, 2}, {1, 2}},
      {DataType::Short, {0x12, 0x34, 0xFF, 0xFE}, {0x34, 0x12, 0xFE, 0xFF}},
      {DataType::Double, {0x3F, 0xF0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0},
       {0, 0, 0, 0, 0, 0, 0xF0, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0xC0}},  // 1.0, -2.0
      {DataType::Complex, {0x3F, 0x80, 0, 0, 0x40, 0, 0, 0, 0xC0, 0x40, 0, 0, 0, 0, 0, 0},
       {0, 0, 0x80, 0x3F, 0, 0, 0, 0x40, 0, 0, 0x40, 0xC0, 0, 0, 0, 0}},  // 1+2j, -3+0j
  };
  for (const Case& c : cases) {
    ColumnDesc desc = array_column("X", c.type, std::vector<std::int64_t>{2});
    const std::uint64_t size = table::raw_element_size(c.type).value();
    Bytes buffer(2 * size, 0);
    std::uint64_t done = 0;
    // No snapshot or column number is set: the cell step is handed the stored bytes and needs only
    // the geometry, the destination and the description.
    table::RawCopyRequest req;
    req.row_count = 1;
    req.destination = buffer;
    req.cells_done = &done;
    req.per_cell = 2;
    req.element_size = size;
    req.column_desc = &desc;
    req.big_endian = true;
    ASSERT_TRUE(table::raw_copy_cell(req, c.stored)) << static_cast<int>(c.type);
    EXPECT_EQ(buffer, c.host) << static_cast<int>(c.type);
    EXPECT_EQ(done, 1u);
  }
  // Ties the byte table to real values: index 3 is the Complex case, and its first eight host
  // bytes must read as 1+2j. Reordering the cases would break this index.
  std::complex<float> first{};
  const Bytes complex_host = cases[3].host;
  std::memcpy(&first, complex_host.data(), 8);
  EXPECT_EQ(first, std::complex<float>(1.0f, 2.0f));
}

TEST(RawFillGeometry, CellElementsAndElementSizes) {
  EXPECT_EQ(table::raw_cell_elements(scalar_column("s", DataType::Int, RecordValue(0))), 1u);
  EXPECT_EQ(table::raw_cell_elements(array_column("a", DataType::Int, std::vector<std::int64_t>{3, 4})), 12u);
  // A negative axis gives a count of zero, while a missing or empty shape, as in the next two
  // lines, gives no count at all. Callers have to tell the two apart.
  EXPECT_EQ(table::raw_cell_elements(array_column("a", DataType::Int, std::vector<std::int64_t>{3, -1})), 0u);
  EXPECT_FALSE(table::raw_cell_elements(array_column("a", DataType::Int, std::nullopt)));
  EXPECT_FALSE(table::raw_cell_elements(array_column("a", DataType::Int, std::vector<std::int64_t>{})));
  EXPECT_EQ(table::raw_element_size(DataType::DComplex), 16u);
  EXPECT_EQ(table::raw_element_size(DataType::Bool), 1u);
  EXPECT_FALSE(table::raw_element_size(DataType::String));
}

// A tiled table written in either byte order: the same host values.
void write_tiled(const fs::path& dir, bool big_endian, std::uint64_t rows) {
  // The table is put together file by file because the byte order must be chosen. The same flag
  // and row count have to reach both the tiled data and table.dat, or the reader would decode with
  // the wrong order.
  TableDesc desc;
  desc.columns.push_back(
      in_manager(array_column("T", DataType::Complex, std::vector<std::int64_t>{3, 2}), "TiledShapeStMan", "TSM"));
  std::vector<std::vector<RecordValue>> values(1);
  for (std::uint64_t r = 0; r < rows; ++r) {
    std::vector<std::complex<float>> cells(6);
    for (std::uint64_t k = 0; k < 6; ++k) cells[k] = cf(r, k);
    values[0].emplace_back(ArrayValue{{2, 3}, ArrayData(cells)});
  }
  auto built = tsm::build_tsm_data("TiledShapeStMan", 0, "TSM", desc, values, {0}, big_endian);
  // A fatal failure here leaves only this function, not the test that called it. The caller
  // notices when it opens the table.
  ASSERT_TRUE(built) << built.error().message();
  qv::testing::write_file(dir / "table.f0", built->header);
  qv::testing::write_file(dir / ("table.f0_TSM" + std::to_string(built->tiled_shape)), built->tile_data.bytes());
  auto dat = table::build_table_dat_with_seq_count(big_endian, rows, desc, {{"TiledShapeStMan", {}, 0}}, {0}, 1);
  ASSERT_TRUE(dat) << dat.error().message();
  qv::testing::write_file(dir / "table.dat", *dat);
}

TEST(RawFillEndian, BigEndianTiledComplexReadsAsLittleEndian) {
  TempDir little_dir, big_dir;
  write_tiled(little_dir.path(), false, 300);
  write_tiled(big_dir.path(), true, 300);
  auto little = table::Table::open(little_dir.path());
  auto big = table::Table::open(big_dir.path());
  ASSERT_TRUE(little && big);
  ASSERT_TRUE(big->dat().big_endian);
  Filled from_little = fill(*little, 0, 0, 300);
  Filled from_big = fill(*big, 0, 0, 300);
  ASSERT_TRUE(from_little.outcome && from_big.outcome);
  EXPECT_EQ(from_big.bytes, from_little.bytes);
  // Two raw fills could agree and share a mistake, so the big-endian one is also compared with the
  // values getcol decodes.
  EXPECT_EQ(from_big.bytes, expected(*big, 0, 0, 300));
  std::complex<float> first{};
  // A cell has 6 elements, so row 1, element 1 is element 7 of the buffer, at byte 56. Its value
  // is (1.25, -1.5).
  std::memcpy(&first, from_big.bytes.data() + 8 * 7, 8);  // row 1, element 1
  EXPECT_EQ(first, cf(1, 1));
}

}  // namespace
}  // namespace qv
