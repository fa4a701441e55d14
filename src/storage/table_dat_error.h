// TableDatError: the failure of reading table.dat or of opening a table
// directory, including opening and checking a data manager's files.  It lives
// below the storage formats so that their entries for opening, checking and
// describing files can return it.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

#include "aipsio/error.h"
#include "storage/error.h"
#include "tabledesc/column_set_error.h"
#include "tabledesc/tabledesc.h"

namespace qv {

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
  bool memory = false;     // Storage: the format's failure was a memory refusal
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
  /// Storage, carrying a storage format's failure by its text.
  TableDatError(storage::StorageError e)  // NOLINT(google-explicit-constructor): wraps the layer below
      : TableDatErrorFields{.kind = Kind::Storage, .text = std::move(e.text), .memory = e.memory} {}
  static TableDatError internal(std::string what);
  static TableDatError file_io(std::string path, std::error_code ec);
  static TableDatError nrow_not_found(std::string path);
  static TableDatError nrow_too_wide(std::string path, std::uint64_t nrow);

  std::string message() const;
  /// Whether opening or reading was refused for want of memory or address
  /// space (a data file that could not be mapped).
  bool memory_refused() const { return kind == Kind::Storage && memory; }
};

}  // namespace qv
