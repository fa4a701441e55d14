// The index of a new StandardStMan file made a piece at a time
// (ssm::RegularIndex) against the whole object build_index_stream encodes.
#include <gtest/gtest.h>

#include <cstdint>
#include <tuple>
#include <vector>

#include "ssm/encode.h"

namespace qv::testing {
namespace {

// (rows, rows per bucket, columns); the last needs 64-bit last rows.
const std::vector<std::tuple<std::uint64_t, std::uint32_t, std::int32_t>> kCases = {
    {0, 32, 1}, {1, 32, 3}, {32, 32, 2}, {70, 32, 3}, {100000, 32, 5}, {(std::uint64_t{1} << 33) + 5, 1u << 31, 2}};

TEST(SsmRegularIndex, PiecesMakeTheEncodedObject) {
  for (const auto& [rows, per_bucket, columns] : kCases) {
    const auto whole = ssm::build_index_stream(rows, per_bucket, columns);
    const auto index = ssm::RegularIndex::make(rows, per_bucket, columns);
    ASSERT_TRUE(whole && index);
    ASSERT_EQ(index->size(), whole->size()) << rows;
    // Pieces of several lengths, each starting where the last ended, as the
    // index buckets cut the object.
    for (const std::uint64_t piece : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{56}, index->size()}) {
      std::vector<std::uint8_t> made(static_cast<std::size_t>(index->size()), 0xEE);
      for (std::uint64_t from = 0; from < index->size(); from += piece) {
        const std::uint64_t n = std::min(piece, index->size() - from);
        index->copy(from, n, made.data() + from);
      }
      EXPECT_EQ(made, *whole) << rows << " by " << piece;
    }
  }
  EXPECT_FALSE(ssm::RegularIndex::make(10, 0, 1));
}

}  // namespace
}  // namespace qv::testing
