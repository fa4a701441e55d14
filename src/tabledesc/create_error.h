// TableCreateError: the failure of table creation, of the table.dat writer
// and of the storage-manager file builders.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>

namespace qv {

struct TableCreateError {
  enum class Kind {
    Io,                // a system error (io) or a complete failure text (text)
    MissingValues,     // "no rows supplied for column {}"
    NotScalar,         // "column {} is not a scalar column ..."
    RowCountMismatch,  // "value count {} does not match row count {} for column {}"
  };

  Kind kind = Kind::Io;
  std::error_code io;   // Io from a system error
  std::string text;     // Io from a text; the column name for the other kinds
  std::uint64_t got = 0;
  std::uint64_t want = 0;

  /// An I/O-kind error whose message is exactly `message`.
  static TableCreateError from_text(std::string message) {
    TableCreateError e;
    e.text = std::move(message);
    return e;
  }
  static TableCreateError from_io(std::error_code ec) {
    TableCreateError e;
    e.io = ec;
    return e;
  }
  static TableCreateError with_column(Kind kind, std::string column) {
    TableCreateError e;
    e.kind = kind;
    e.text = std::move(column);
    return e;
  }
  static TableCreateError row_count_mismatch(std::uint64_t got, std::uint64_t want, std::string column) {
    TableCreateError e;
    e.kind = Kind::RowCountMismatch;
    e.got = got;
    e.want = want;
    e.text = std::move(column);
    return e;
  }

  std::string message() const;
};

}  // namespace qv
