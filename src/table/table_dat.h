// table.dat, the master file of a table directory: its reader and its writer
// (the error of reading it, which is also the error of opening a table, is
// storage/table_dat_error.h's).
//
// Layout (big-endian AipsIO stream, whatever the byte-order flag inside says):
//
//   OFFSET  FIELD
//        0  magic 0xBEBEBEBE
//        4  u32 length of the "Table" object
//        8  "Table" (u32 5 + 5 bytes), u32 version 2 or 3
//       21  row count: u32 (version 2) or u64 (version 3)
//           u32 byte-order flag of the storage-manager files (0 big, 1 little)
//           string table type ("PlainTable")
//           "TableDesc" object, version 2 (tabledesc/)
//           column set, without object header:
//             i32 marker (>= 0: old form, the marker is the row count;
//                         -1/-2: version 1/2 with u32 rows; <= -3: u64 rows
//                         and two i32), u32 sequence count, u32 M,
//             M x (string type name, u32 sequence number),
//             per column: u32 2, name, u32 data version, u32 sequence number,
//                         array columns: u8 shape flag [+ IPosition]
//           M x (u32 length, blob bytes)
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <system_error>
#include <vector>

#include "aipsio/aipsio.h"
#include "storage/table_dat_error.h"
#include "table/column_set.h"
#include "tabledesc/column_set_error.h"
#include "tabledesc/tabledesc.h"
#include "util/result.h"

namespace qv {

struct TableCreateError;

/// The parsed table.dat.
struct TableDat {
  std::string table_type;
  std::uint64_t nrow = 0;   // from the "Table" object; a snapshot may replace it
  bool big_endian = false;  // byte order of the storage-manager files (flag 0)
  TableDesc desc;
  table::ColumnSet column_set;

  bool operator==(const TableDat&) const = default;
};

namespace table {

/// Parses the whole content of a table.dat.  Pure; the result owns copies of
/// everything it keeps.  Bytes after the last blob are ignored.
Result<TableDat, TableDatError> parse_table_dat(std::span<const std::uint8_t> bytes);

/// Builds the complete bytes of a table.dat.  `managers` appear in the given
/// order; `column_seqs` holds, per column of `desc`, the sequence number of
/// the manager that stores it.  Fails (as TableCreateError::Io text) when a
/// keyword record cannot be encoded or when nrow does not fit the column
/// set's u32 row count.
Result<std::vector<std::uint8_t>, TableCreateError> build_table_dat_with_seq_count(
    bool big_endian, std::uint64_t nrow, const TableDesc& desc,
    const std::vector<table::DmBlob>& managers,
    const std::vector<std::uint32_t>& column_seqs, std::uint32_t seq_count);

/// The bytes of `dat` written again with `nrow` rows and the description
/// `desc` (the same columns, keywords as edited): its data managers, their
/// blobs and the columns' managers kept.
Result<std::vector<std::uint8_t>, TableCreateError> rebuild_table_dat(const TableDat& dat, std::uint64_t nrow,
                                                                      const TableDesc& desc);

/// The class name a column description is written under: "ScalarColumnDesc<"
/// or "ArrayColumnDesc<" and the 8-character padded type name, or
/// "ScalarRecordColumnDesc".
std::string column_class_name(const ColumnDesc& col);

}  // namespace table
}  // namespace qv
