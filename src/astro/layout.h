// layout.h: the built-in Earth-orientation table once its zstd frame is
// decompressed; scripts/gen_eop.py writes it.  All integers little-endian.
//
//   OFFSET   SIZE   FIELD
//        0      4   magic "QEOP"
//        4      4   u32 layout version, 1
//        8      4   u32 MJD of the first row
//       12      4   u32 row count n (one row per day from the first MJD)
//       16     4n   i32 polar motion x, 1e-6 arcsec, delta-coded
//     16+4n    4n   i32 polar motion y, 1e-6 arcsec, delta-coded
//     16+8n    4n   i32 UT1-UTC, 1e-7 s, delta-coded
//
// Delta-coded: a column's first entry is the value itself, every later one
// the difference from the value before it.
#pragma once

#include <cstdint>

namespace qv::astro::layout {

inline constexpr std::uint8_t kMagic[4] = {'Q', 'E', 'O', 'P'};
inline constexpr std::uint32_t kVersion = 1;
inline constexpr std::uint64_t kHeaderBytes = 16;
inline constexpr std::uint64_t kColumns = 3;
inline constexpr double kPolarMotionPerArcsec = 1e6;  // stored units per arcsec
inline constexpr double kUt1UtcPerSecond = 1e7;       // stored units per second
/// More than a century of days; a frame claiming more is not ours.
inline constexpr std::uint64_t kMaxBytes = kHeaderBytes + kColumns * 4 * 100000;

}  // namespace qv::astro::layout
