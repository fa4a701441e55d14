// TableCreateError: the failure of table creation, of the table.dat writer
// and of the storage-manager file builders.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

struct TableCreateError {
  enum class Kind {
    Io,                // a complete failure text (text), the file it was on named in it
    MissingValues,     // "no rows supplied for column {}"
    NotScalar,         // "column {} is not a scalar column ..."
    RowCountMismatch,  // "value count {} does not match row count {} for column {}"
  };

  Kind kind = Kind::Io;
  std::string text;     // Io: the failure's text; the column name for the other kinds
  std::uint64_t got = 0;
  std::uint64_t want = 0;

  /// An I/O-kind error whose message is exactly `message`.
  static TableCreateError from_text(std::string message) {
    TableCreateError e;
    e.text = std::move(message);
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
