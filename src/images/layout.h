// FITS primary HDU layout, as the reader walks it.
//
//   A header is a run of 2880-byte blocks of 36 cards of 80 bytes; the data
//   region starts at the end of the block that holds the END card.
//
//   Card (bytes counted from 0):
//     OFFSET  SIZE  FIELD
//          0     8  keyword, blank-padded on the right
//          8     1  value indicator '=' (a card without it has no value)
//          9    71  value field: a quoted string, T/F, an integer or a float,
//                   optionally followed by "/ comment"
//
//   The file must begin with "SIMPLE  =".  Data values are big-endian:
//   BITPIX 8 unsigned bytes, 16/32/64 two's-complement integers, -32/-64
//   IEEE floats.  Data length = GCOUNT * |BITPIX|/8 * (NAXIS1*...*NAXISn +
//   PCOUNT).
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::images::fits_layout {

inline constexpr std::uint64_t kBlockBytes = 2880;
inline constexpr std::uint64_t kCardBytes = 80;
inline constexpr std::uint64_t kCardsPerBlock = kBlockBytes / kCardBytes;
inline constexpr std::uint64_t kKeywordBytes = 8;
inline constexpr std::uint64_t kIndicatorAt = 8;
inline constexpr std::uint64_t kValueAt = 9;
inline constexpr std::string_view kSimplePrefix = "SIMPLE  =";
inline constexpr std::int64_t kMaxNaxis = 20;

}  // namespace qv::images::fits_layout
