// table.dat, the master file of a table directory: its reader, its writer and
// the error type of reading it (which is also the error of opening a table).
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
#include "table/column_set.h"
#include "tabledesc/column_set_error.h"
#include "tabledesc/tabledesc.h"
#include "util/result.h"

namespace qv {

struct TableCreateError;

/// The fields of a TableDatError, an aggregate apart from it so that each factory
/// names just the fields its kind sets.
struct TableDatErrorFields {
  enum class Kind {
    HeaderAipsIo,  // the "Table" header could not be read (aipsio)
    RootType,      // the root object is not "Table" (text = the name found)
    Version,       // "Table" version other than 2 or 3 (number)
    Endian,        // byte-order flag other than 0 or 1 (number)
    TableDesc,     // the table description (table_desc)
    ColumnSet,     // the column set or a StandardStMan blob (column_set)
    Io,            // reading a file (io)
    Storage,       // opening a data manager or the lock file (text)
    AipsIo,        // a bare AipsIO failure (aipsio)
    Internal,      // a flush gate or lock-file mutex that cannot be taken (text)
    // Patching the row count in place (text = the table.dat path).
    FileIo,        // reading or writing table.dat (io)
    NrowNotFound,  // the row-count fields cannot be located
    NrowTooWide,   // a 32-bit field cannot hold the row count (nrow)
  };

  Kind kind = Kind::Storage;
  AipsIoError aipsio{};
  TableDescError table_desc{};
  ColumnSetError column_set{};
  std::error_code io;
  std::string text;
  std::uint32_t number = 0;
  std::uint64_t nrow = 0;  // NrowTooWide
};

/// The failure of reading table.dat or of opening a table directory.
struct TableDatError : TableDatErrorFields {
  TableDatError() = default;
  TableDatError(TableDatErrorFields fields) : TableDatErrorFields(std::move(fields)) {}  // NOLINT(google-explicit-constructor)
  TableDatError(TableDescError e) : TableDatErrorFields{.kind = Kind::TableDesc, .table_desc = std::move(e)} {}
  TableDatError(ColumnSetError e) : TableDatErrorFields{.kind = Kind::ColumnSet, .column_set = std::move(e)} {}

  static TableDatError header(AipsIoError e);
  static TableDatError root_type(std::string found);
  static TableDatError version(std::uint32_t v);
  static TableDatError endian(std::uint32_t flag);
  static TableDatError io_error(std::error_code ec);
  static TableDatError storage(std::string what);
  static TableDatError internal(std::string what);
  static TableDatError file_io(std::string path, std::error_code ec);
  static TableDatError nrow_not_found(std::string path);
  static TableDatError nrow_too_wide(std::string path, std::uint64_t nrow);

  std::string message() const;
};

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

/// The class name a column description is written under: "ScalarColumnDesc<"
/// or "ArrayColumnDesc<" and the 8-character padded type name, or
/// "ScalarRecordColumnDesc".
std::string column_class_name(const ColumnDesc& col);

}  // namespace table
}  // namespace qv
