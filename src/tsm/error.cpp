// Texts of TsmError.
#include "tsm/tsm_file.h"
#include "util/error_text.h"
#include "util/format.h"

namespace qv {

// Builds tiled storage errors and turns them into text. Most factories set a kind and just the
// fields that kind needs, and message() later switches on the kind and reads those same fields
// back. A factory and its case must therefore change together, since a field left unset would
// still be printed.
TsmError TsmError::unexpected_type(std::string found, std::string expected) {
  return TsmErrorFields{.kind = TsmErrorKind::UnexpectedType, .found = std::move(found),
                        .expected = std::move(expected)};
}

TsmError TsmError::row_out_of_range(std::uint64_t row, std::uint64_t rows) {
  return TsmErrorFields{.kind = TsmErrorKind::RowOutOfRange, .row = row, .rows = rows};
}

// An empty path is a valid argument: message() then reports that no open tile file holds the row,
// and len goes unprinted.
TsmError TsmError::cut_short(std::string path, std::uint64_t row, std::uint64_t len) {
  return TsmErrorFields{.kind = TsmErrorKind::CutShort, .path = std::move(path), .row = row, .len = len};
}

TsmError TsmError::invalid_geometry(std::vector<std::int64_t> cube, std::vector<std::int64_t> tile) {
  return TsmErrorFields{.kind = TsmErrorKind::InvalidGeometry, .cube = std::move(cube),
                        .tile = std::move(tile)};
}

TsmError TsmError::unsupported_type(DataType type) {
  return TsmErrorFields{.kind = TsmErrorKind::UnsupportedType, .type = type};
}

TsmError TsmError::index_out_of_range(std::uint64_t at, std::uint64_t count, std::uint64_t len) {
  return TsmErrorFields{.kind = TsmErrorKind::IndexOutOfRange, .at = at, .count = count, .len = len};
}

// The refused row count travels in the row field, not in rows, and message() reads it from there.
TsmError TsmError::too_many_rows(std::uint64_t rows) {
  return TsmErrorFields{.kind = TsmErrorKind::TooManyRows, .row = rows};
}

// Wraps an AipsIoError instead of filling TsmErrorFields.
TsmError TsmError::truncated(std::uint64_t needed, std::uint64_t offset, std::uint64_t len) {
  return TsmError(AipsIoError::truncated(needed, offset, len));
}

std::string TsmError::message() const {
  switch (kind) {
    // These kinds take their text from the wrapped error in inner.
    case TsmErrorKind::AipsIo:
    case TsmErrorKind::File:
    case TsmErrorKind::Record:
    case TsmErrorKind::Gate:
    case TsmErrorKind::CellShape:
      return message_of(inner, "tiled storage error");
    case TsmErrorKind::UnexpectedType:
      // The debug format quotes and escapes both names, so an empty or unprintable type stays
      // visible.
      return fmt::format("unexpected object type {:?}, expected {:?}", found, expected);
    case TsmErrorKind::RowOutOfRange:
      return fmt::format("row {} outside the {} rows of the tiled data", row, rows);
    case TsmErrorKind::CutShort:
      if (path.empty()) return fmt::format("the cell of row {} lies in no tile file that is open", row);
      return fmt::format("{}: the file is cut short: the cell of row {} lies past its end ({} bytes)", path, row,
                         len);
    case TsmErrorKind::InvalidGeometry:
      return fmt::format("invalid hypercube geometry (cube [{}], tile [{}])",
                         fmt::join(cube, ", "), fmt::join(tile, ", "));
    case TsmErrorKind::UnsupportedType:
      return fmt::format("unsupported tiled element type {}", type.name());
    // With at 8, count 4 and len 10 this reads "need 4 at 8, have 10".
    case TsmErrorKind::IndexOutOfRange:
      return fmt::format("tiled data index out of range: need {} at {}, have {}", count, at,
                         len);
    case TsmErrorKind::TooManyRows:
      // The limit prints in decimal, as 2147483647.
      return fmt::format("a tiled data manager holds at most {} rows, not {}", 0x7FFFFFFF, row);
  }
  // Reached when kind matches no case above.
  return "unknown tiled storage error";
}

}  // namespace qv
