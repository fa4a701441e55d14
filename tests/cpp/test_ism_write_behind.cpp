// Buckets written behind their encoding: every bucket laid reaches the put
// once, in order, whatever the number of stretches; a failed put stops the
// writes; an object dropped unfinished puts nothing more.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "ism/write_behind.h"

namespace {

constexpr std::uint32_t kBucket = 64;

// Lays `buckets` buckets, bucket k filled with bytes of k, through a writer
// of stretches of `per_stretch` buckets whose put appends to `out` (failing
// at the put numbered `fail_at`, counted from 0); finish()'s answer.
bool lay(std::uint64_t buckets, std::uint64_t per_stretch, std::vector<std::uint8_t>& out, int fail_at,
         std::vector<std::size_t>& put_sizes) {
  int puts = 0;
  qv::ism::WriteBehind laid(kBucket, per_stretch * kBucket, [&](std::span<const std::uint8_t> stretch) {
    put_sizes.push_back(stretch.size());
    if (puts++ == fail_at) return false;
    out.insert(out.end(), stretch.begin(), stretch.end());
    return true;
  });
  for (std::uint64_t k = 0; k < buckets && !laid.failed(); ++k) {
    std::span<std::uint8_t> at = laid.next();
    EXPECT_EQ(at.size(), kBucket);
    std::memset(at.data(), static_cast<int>(k % 251), at.size());
  }
  return laid.finish();
}

std::vector<std::uint8_t> model(std::uint64_t buckets) {
  std::vector<std::uint8_t> want;
  for (std::uint64_t k = 0; k < buckets; ++k) want.insert(want.end(), kBucket, static_cast<std::uint8_t>(k % 251));
  return want;
}

TEST(IsmWriteBehind, EveryBucketIsPutOnceInOrder) {
  // None, part of one stretch, exactly one, one and a bit, many.
  for (const std::uint64_t buckets : {0u, 3u, 4u, 5u, 4u * 97u + 1u}) {
    std::vector<std::uint8_t> out;
    std::vector<std::size_t> sizes;
    ASSERT_TRUE(lay(buckets, 4, out, -1, sizes)) << buckets;
    EXPECT_EQ(out, model(buckets)) << buckets;
    for (std::size_t k = 0; k + 1 < sizes.size(); ++k) EXPECT_EQ(sizes[k], 4 * kBucket) << buckets;
  }
}

TEST(IsmWriteBehind, AFailedPutStopsTheWrites) {
  std::mt19937 gen(7);
  for (int round = 0; round < 20; ++round) {
    const int fail_at = static_cast<int>(gen() % 6);
    std::vector<std::uint8_t> out;
    std::vector<std::size_t> sizes;
    EXPECT_FALSE(lay(200, 3, out, fail_at, sizes)) << fail_at;
    // The puts before the failed one went out whole, none after it.
    EXPECT_EQ(sizes.size(), static_cast<std::size_t>(fail_at + 1)) << fail_at;
    EXPECT_EQ(out, model(3 * static_cast<std::uint64_t>(fail_at))) << fail_at;
  }
}

TEST(IsmWriteBehind, MemoryAPutCouldNotGetIsThrownByFinish) {
  for (const int throw_at : {0, 1, 4}) {
    int puts = 0;
    qv::ism::WriteBehind laid(kBucket, 2 * kBucket, [&](std::span<const std::uint8_t>) -> bool {
      if (puts++ == throw_at) throw std::bad_alloc();
      return true;
    });
    for (int k = 0; k < 40 && !laid.failed(); ++k) std::memset(laid.next().data(), k, kBucket);
    EXPECT_THROW(laid.finish(), std::bad_alloc) << throw_at;
    EXPECT_EQ(puts, throw_at + 1) << throw_at;
  }
}

TEST(IsmWriteBehind, DroppedUnfinishedPutsNothingMore) {
  std::vector<std::uint8_t> out;
  {
    qv::ism::WriteBehind laid(kBucket, 2 * kBucket, [&](std::span<const std::uint8_t> stretch) {
      out.insert(out.end(), stretch.begin(), stretch.end());
      return true;
    });
    // Two full stretches handed on (the second on laying the fifth), the fifth laid only.
    for (int k = 0; k < 5; ++k) std::memset(laid.next().data(), k, kBucket);
  }
  // What was handed on may be written; the bucket laid last never is.
  EXPECT_LE(out.size(), 4 * kBucket);
  EXPECT_EQ(out.size() % (2 * kBucket), 0u);
}

}  // namespace
