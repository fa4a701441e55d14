// RecordError: the failure of the record layer (data-type codes, binary and
// JSON keyword records).  It wraps AipsIoError and prints it unchanged.
#pragma once

#include <cstdint>
#include <string>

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

struct RecordError {
  RecordErrorKind kind = RecordErrorKind::Message;
  AipsIoError aipsio;   // AipsIo
  std::int32_t code = 0;  // UnknownDataType: the code met
  std::string text;     // LegacyKeywordSet, UnknownTypeName: the name met; Message: the text

  RecordError() = default;
  RecordError(AipsIoError e)  // NOLINT(google-explicit-constructor): wraps the layer below
      : kind(RecordErrorKind::AipsIo), aipsio(std::move(e)) {}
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
