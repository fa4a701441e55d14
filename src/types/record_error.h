// RecordError: the failure of the record layer (data-type codes, binary and
// JSON keyword records).  It wraps AipsIoError and prints it unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "aipsio/error.h"
#include "util/bytes.h"

namespace qv {

enum class RecordErrorKind : std::uint8_t {
  AipsIo,            // the stream underneath failed
  UnknownDataType,   // a data-type code outside 0..30, or one that has no value
  LegacyKeywordSet,  // a keyword record that is not a "TableRecord" object
  Message,           // a complete message text (writers, JSON parser)
  UnknownTypeName,   // a value-type name that names no type
};

/// The fields of a RecordError, an aggregate apart from it so that each factory
/// names just the fields its kind sets.
struct RecordErrorFields {
  RecordErrorKind kind = RecordErrorKind::Message;
  AipsIoError aipsio;   // AipsIo
  std::int32_t code = 0;  // UnknownDataType: the code met
  std::string text;     // LegacyKeywordSet, UnknownTypeName: the name met; Message: the text

  bool operator==(const RecordErrorFields&) const = default;
};

struct RecordError : RecordErrorFields {
  RecordError() = default;
  RecordError(RecordErrorFields fields) : RecordErrorFields(std::move(fields)) {}  // NOLINT(google-explicit-constructor)
  RecordError(AipsIoError e)  // NOLINT(google-explicit-constructor): wraps the layer below
      : RecordErrorFields{.kind = RecordErrorKind::AipsIo, .aipsio = std::move(e)} {}
  RecordError(const ShortRead& s)  // NOLINT(google-explicit-constructor)
      : RecordError(AipsIoError(s)) {}

  static RecordError unknown_data_type(std::int32_t code);
  static RecordError legacy_keyword_set(std::string type_name);
  static RecordError msg(std::string text);
  static RecordError unknown_type_name(std::string name);

  /// AipsIo: the AipsIO error's message; UnknownDataType: "unknown DataType
  /// value {code}"; LegacyKeywordSet: "unsupported legacy keyword set object
  /// \"{name}\""; Message: the text unchanged; UnknownTypeName: "unknown
  /// table value type name: \"{name}\"".
  std::string message() const;

  bool operator==(const RecordError&) const = default;
};

}  // namespace qv
