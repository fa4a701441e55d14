// The "TableDesc" object of table.dat (no magic: it is nested in the table.dat
// stream).  Integers follow the stream's byte order; String is the AipsIO
// string.
//
// "TableDesc" (written version 2, any version read)
//   name String | version String | comment String |
//   keywords TableRecord | private keywords TableRecord (absent in version 1) |
//   u32 column count | that many column descriptions
//
// Column description (not an object: its fields follow one another)
//   FIELD                 ENCODING
//   description version   u32 (written 1, not checked)
//   class name            String: "ScalarColumnDesc<T>", "ArrayColumnDesc<T>" or
//                         "ScalarRecordColumnDesc"; only the prefix is read
//   base version          u32 (written 1, not checked)
//   name, comment         String, String
//   data-manager type     String
//   data-manager group    String
//   data type             i32, on-disk code of the (element) type
//   option, ndim          i32, i32
//   shape                 "IPosition" object, array columns only
//   maxlen                i32
//   keywords              TableRecord
//   class version         u32 (written 1, not checked)
//   class part            scalar: the default value as a scalar of the column's
//                         type; array: one byte (written 0, ignored);
//                         scalar record: nothing
#pragma once

#include <cstdint>
#include <string_view>

namespace qv::tabledesc {

inline constexpr std::string_view kTableDescType = "TableDesc";
inline constexpr std::uint32_t kTableDescVersion = 2;
/// Version 1 objects have no private keywords.
inline constexpr std::uint32_t kVersionWithoutPrivateKeywords = 1;
inline constexpr std::uint32_t kColumnDescVersion = 1;  // description, base and class versions

inline constexpr std::string_view kScalarClassPrefix = "ScalarColumnDesc<";
inline constexpr std::string_view kScalarRecordClassPrefix = "ScalarRecordColumnDesc";
inline constexpr std::string_view kArrayClassPrefix = "ArrayColumnDesc<";

/// Data-manager defaults and fix-ups of description dictionaries.
inline constexpr std::string_view kStandardStMan = "StandardStMan";
inline constexpr std::string_view kTiledShapeStMan = "TiledShapeStMan";
inline constexpr std::string_view kTiledColumnStMan = "TiledColumnStMan";

}  // namespace qv::tabledesc
