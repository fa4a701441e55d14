// Cells larger than a builder's stretch, made a part at a time: the bits a
// BitPacker hands out as parts come are the cell packed whole, and a
// StandardStMan file whose Direct cells make buckets too large to put
// together whole is written, cell by part, as the values would lay it out.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "datafile/datafile.h"
#include "ssm/builder.h"
#include "tabledesc/cell_edits.h"
#include "table_columns.h"
#include "temp_dir.h"
#include "util/bits.h"
#include "util/bytes.h"

namespace qv::testing {
namespace {

TEST(BitPacker, RunsOfAnyLengthPackAsOneStream) {
  const unsigned seed = std::random_device{}();
  std::printf("BitPacker seed %u\n", seed);
  std::mt19937_64 rng(seed);
  for (int trial = 0; trial < 200; ++trial) {
    const std::uint64_t max_run = 1 + rng() % 40;
    std::vector<std::uint8_t> values(rng() % 400);
    for (std::uint8_t& v : values) v = static_cast<std::uint8_t>(rng() % 2);
    // The stream cut into runs, one finish in the middle starting a new byte.
    const std::size_t restart = values.empty() ? 0 : rng() % values.size();
    std::vector<std::uint8_t> expected((restart + 7) / 8 + (values.size() - restart + 7) / 8, 0);
    pack_bits(values.data(), restart, expected.data(), 0);
    pack_bits(values.data() + restart, values.size() - restart, expected.data() + (restart + 7) / 8, 0);
    BitPacker bits(max_run);
    std::vector<std::uint8_t> got;
    auto append = [&](std::span<const std::uint8_t> done) { got.insert(got.end(), done.begin(), done.end()); };
    for (std::size_t at = 0; at < values.size();) {
      const std::size_t end = at < restart ? restart : values.size();
      const std::size_t n = std::min<std::size_t>(end - at, 1 + rng() % max_run);
      append(bits.add(values.data() + at, n));
      at += n;
      if (at == restart) append(bits.finish());
    }
    append(bits.finish());
    ASSERT_EQ(got, expected) << "seed " << seed << " trial " << trial;
  }
}

// Packing a word at a time sets each bit as (value != 0) whatever the
// byte, at any starting bit, and keeps the other bits of the bytes touched.
TEST(PackBits, EveryByteValueAtAnyOffsetMatchesABitAtATimeModel) {
  const unsigned seed = std::random_device{}();
  std::printf("PackBits seed %u\n", seed);
  std::mt19937_64 rng(seed);
  for (int trial = 0; trial < 300; ++trial) {
    std::vector<std::uint8_t> values(rng() % 200);
    // Mostly 0 and 1, but also bytes with only the top bit, or the low seven, set.
    constexpr std::uint8_t kBytes[] = {0, 1, 0x80, 0x7f, 0xff, 0x02, 0x40};
    for (std::uint8_t& v : values) v = rng() % 4 == 0 ? static_cast<std::uint8_t>(rng()) : kBytes[rng() % 7];
    const std::uint64_t start = rng() % 20;
    std::vector<std::uint8_t> got((start + values.size() + 7) / 8 + 1);
    for (std::uint8_t& b : got) b = static_cast<std::uint8_t>(rng());
    std::vector<std::uint8_t> expected = got;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const std::uint64_t bit = start + i;
      const auto mask = static_cast<std::uint8_t>(1U << (bit % 8));
      expected[bit / 8] = values[i] != 0 ? static_cast<std::uint8_t>(expected[bit / 8] | mask)
                                         : static_cast<std::uint8_t>(expected[bit / 8] & ~mask);
    }
    pack_bits(values.data(), values.size(), got.data(), start);
    ASSERT_EQ(got, expected) << "seed " << seed << " trial " << trial;
  }
}

// Element e of row r's cell, as a double and as a Bool.
double double_at(std::uint64_t r, std::uint64_t e) { return static_cast<double>(r * 1'000'003 + e) / 7; }
bool bool_at(std::uint64_t r, std::uint64_t e) { return (r * 5 + e * e) % 3 == 0; }

TEST(SsmBuildStreamed, LargeDirectCellsMadeInPartsAreTheFileTheirValuesMake) {
  constexpr std::uint64_t kRows = 34;                 // two data buckets, the second of two rows
  constexpr std::uint64_t kDoubles = 140'001;         // 1.1 MB cells: a bucket of 36 MB
  constexpr std::uint64_t kBools = 1'200'007;         // bit cells made a byte per element, in parts
  TableDesc desc;
  desc.name = "t";
  desc.columns.push_back(testing_columns::scalar_column("K", DataType::Int, RecordValue(std::int32_t{0})));
  desc.columns.push_back(testing_columns::array_column("D", DataType::Double, std::vector<std::int64_t>{kDoubles}, 1));
  desc.columns.push_back(testing_columns::array_column("B", DataType::Bool, std::vector<std::int64_t>{kBools}, 1));
  std::vector<std::vector<RecordValue>> values(3);
  for (std::uint64_t r = 0; r < kRows; ++r) {
    values[0].emplace_back(static_cast<std::int32_t>(r * 3));
    std::vector<double> d(kDoubles);
    std::vector<BoolElem> b(kBools);
    for (std::uint64_t e = 0; e < kDoubles; ++e) d[e] = double_at(r, e);
    for (std::uint64_t e = 0; e < kBools; ++e) b[e] = bool_at(r, e);
    values[1].emplace_back(ArrayValue{{static_cast<std::uint32_t>(kDoubles)}, std::move(d)});
    values[2].emplace_back(ArrayValue{{static_cast<std::uint32_t>(kBools)}, std::move(b)});
  }
  auto from_values = ssm::build_ssm_data(kRows, "StandardStMan", desc, values, {0, 1, 2});
  ASSERT_TRUE(from_values) << from_values.error().message();
  const std::vector<std::uint8_t> whole = from_values->data_file.bytes();

  // The same cells made on request, whole stretches or parts of one cell;
  // the parts asked must lie inside a cell, on element boundaries.
  std::uint64_t parts_asked = 0;
  auto doubles = [&](std::uint64_t row, std::uint64_t from, std::uint64_t length, std::uint8_t* out) {
    if (row >= kRows || from % 8 != 0 || length % 8 != 0 || from + length > kDoubles * 8) {
      return std::make_error_code(std::errc::invalid_argument);
    }
    ++parts_asked;
    for (std::uint64_t i = 0; i < length / 8; ++i) store<double>(out + 8 * i, double_at(row, from / 8 + i), true);
    return std::error_code{};
  };
  auto bools = [&](std::uint64_t row, std::uint64_t from, std::uint64_t length, std::uint8_t* out) {
    if (row >= kRows || from + length > kBools) return std::make_error_code(std::errc::invalid_argument);
    ++parts_asked;
    for (std::uint64_t i = 0; i < length; ++i) out[i] = bool_at(row, from + i) ? 1 : 0;
    return std::error_code{};
  };
  auto whole_cells = [](auto part, std::uint64_t cell) {
    return [part, cell](std::uint64_t first, std::uint64_t count, std::uint8_t* out) {
      for (std::uint64_t k = 0; k < count; ++k) {
        if (std::error_code e = part(first + k, 0, cell, out + k * cell)) return e;
      }
      return std::error_code{};
    };
  };
  StreamedColumns streamed(3);
  streamed[1] = PartedFill{whole_cells(doubles, kDoubles * 8), doubles};
  streamed[2] = PartedFill{whole_cells(bools, kBools), bools};
  std::vector<std::vector<RecordValue>> listed(3);
  listed[0] = values[0];
  auto made = ssm::build_ssm_data(kRows, "StandardStMan", desc, listed, {0, 1, 2}, nullptr, &streamed);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_GT(made->data_file.size(), std::uint64_t{64} << 20);

  TempDir dir;
  const auto path = dir.path() / "table.f0";
  auto written = datafile::write_atomic_with(
      path, [&](const datafile::FileOut& out) { return made->data_file.write_to(out); }, datafile::Durability::Unsynced);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(file_bytes(path), whole);
  EXPECT_GT(parts_asked, kRows * 2);

  // Rows past a Direct column's list are its default, zeros, laid without
  // a value each: the file of lists cut short is the file of full lists of
  // zero cells past them.
  std::vector<std::vector<RecordValue>> short_lists = values;
  short_lists[1].resize(3);
  short_lists[2].resize(33);
  std::vector<std::vector<RecordValue>> zero_lists = short_lists;
  zero_lists[1].resize(kRows, RecordValue(ArrayValue{{static_cast<std::uint32_t>(kDoubles)}, std::vector<double>(kDoubles)}));
  zero_lists[2].resize(kRows, RecordValue(ArrayValue{{static_cast<std::uint32_t>(kBools)}, std::vector<BoolElem>(kBools)}));
  auto from_zeros = ssm::build_ssm_data(kRows, "StandardStMan", desc, zero_lists, {0, 1, 2});
  auto from_short = ssm::build_ssm_data(kRows, "StandardStMan", desc, short_lists, {0, 1, 2});
  ASSERT_TRUE(from_zeros && from_short);
  written = datafile::write_atomic_with(
      path, [&](const datafile::FileOut& out) { return from_short->data_file.write_to(out); },
      datafile::Durability::Unsynced);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(file_bytes(path), from_zeros->data_file.bytes());
}

}  // namespace
}  // namespace qv::testing
