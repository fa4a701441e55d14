// Byte layout of the tiled storage managers (TiledCellStMan, TiledShapeStMan,
// TiledColumnStMan), written down once for the reader and the writers.
//
// Header file table.f<N>: one AipsIO stream, always big-endian.
//
//   FIELD                                   WIDTH
//   magic 0xBEBEBEBE                        u32
//   object <manager type>, version          AipsIO object header
//   [IPosition default tile shape]          TiledCellStMan / TiledColumnStMan only
//   object "TiledStMan", version v          AipsIO object header (no magic)
//   [endian flag]                           u8, v >= 2 only
//   sequence number                         u32
//   row count                               u32 (v <= 2) or u64 (v >= 3)
//   column count c                          u32
//   data types                              c x i32 (on-disk codes)
//   hypercolumn name                        u32 length + bytes
//   maximum cache size                      u32
//   number of dimensions                    i32
//   file count f                            u32 (v <= 2) or u64 (v >= 3)
//   f file entries:
//     present flag                          u8 (lowest bit)
//     [entry version fv                     u32
//      file sequence number                 u32
//      length                               u32 (fv <= 1) or u64]
//   hypercube count h                       u32 (v <= 2) or u64 (v >= 3)
//   h hypercube entries:
//     entry version cv                      u32
//     value record                          AipsIO object, skipped by its length
//     extensible flag                       u8
//     number of dimensions                  i32
//     cube shape                            IPosition
//     tile shape                            IPosition
//     data file sequence number             i32 (negative: no file)
//     offset                                u32 (cv == 1) or u64
//   end of "TiledStMan"
//   [IPosition default tile shape,          TiledShapeStMan only
//    used row-map entries u                 u32
//    3 x "Block" of u32: last rows, hypercube numbers, positions]
//   end of the outer object
//
// Tile data files table.f<N>_TSM<k>: raw tiles, no header, in the table's byte
// order.  Tile t of a hypercube starts at cube offset + t x tile bytes; tiles
// are numbered with axis 0 fastest, and inside a tile the elements follow the
// full tile shape with axis 0 fastest.  Bool elements are single bits, 8 per
// byte, lowest bit first, counted across the whole tile.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "types/data_type.h"

namespace qv::tsm {


inline constexpr std::string_view kTiledCell = "TiledCellStMan";
inline constexpr std::string_view kTiledShape = "TiledShapeStMan";
inline constexpr std::string_view kTiledColumn = "TiledColumnStMan";
inline constexpr std::string_view kTiledStMan = "TiledStMan";
inline constexpr std::string_view kRecord = "Record";
inline constexpr std::string_view kRecordDesc = "RecordDesc";

/// The object name given as "expected" when a manager type is not one of the
/// three tiled types.
inline constexpr std::string_view kExpectedManager = kTiledColumn;

/// Bytes of an AipsIO object header besides its type name's characters:
/// length word, name length word and version word.
inline constexpr std::uint64_t kObjectHeaderFixedBytes = 12;

/// Versions the writers use.
inline constexpr std::uint32_t kOuterVersion = 1;
inline constexpr std::uint32_t kRecordVersion = 1;
inline constexpr std::uint32_t kRecordDescVersion = 2;
inline constexpr std::uint32_t kHypercubeEntryVersion = 1;
inline constexpr std::int32_t kValueRecordType = 1;
inline constexpr std::int32_t kNoFile = -1;

/// Tile size the writers aim at.
inline constexpr std::uint64_t kTargetTileBytes = 0x80000;

/// Largest row count a written header can carry: the row axis of the cube
/// shape is stored as a signed 32-bit IPosition value.
inline constexpr std::uint64_t kMaxWrittenRows = 0x7FFFFFFF;

/// Bits per element of a tiled column of this element type; none for the
/// types the tiled code does not store (String, Table, Record, arrays, ...).
std::optional<std::uint64_t> element_bits(DataType type);

}  // namespace qv::tsm
