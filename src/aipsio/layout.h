// AipsIO object framing, all integers in the stream's byte order (big-endian
// unless the caller says otherwise; the stream does not record it):
//
//   FIELD        WIDTH   MEANING
//   magic        u32     0xBEBEBEBE, only before the outermost object of a stream
//   length       u32     bytes from this field's first byte to the object's last
//   type name    String  u32 byte count n, then n bytes of UTF-8, no terminator
//   version      u32     version of the body layout
//   body         ...     defined by the type and version
//
// "IPosition" bodies: version 1 is u32 count then count x i32; version 2 is
// u32 count then count x i64.
//
// "Block" bodies (version 1): u32 count, then count values of one width (u32
// for counters and bucket numbers; u32 or u64 for row numbers, as the
// enclosing object's version says).
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::aipsio {

inline constexpr std::uint32_t kMagic = 0xBEBEBEBEu;
inline constexpr std::string_view kIPositionType = "IPosition";
inline constexpr std::uint32_t kIPositionWriteVersion = 1;
inline constexpr std::string_view kBlockType = "Block";
inline constexpr std::uint32_t kBlockVersion = 1;

}  // namespace qv::aipsio
