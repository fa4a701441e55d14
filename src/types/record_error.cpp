// Texts of RecordError.
#include "types/record_error.h"

#include "util/format.h"

namespace qv {

// Builds the record layer's failures and turns them into text. A factory sets the kind and the one
// field that kind uses, leaving the others at their defaults, and message() later chooses by kind
// which field to print.
RecordError RecordError::unknown_data_type(std::int32_t code) {
  return RecordErrorFields{.kind = RecordErrorKind::UnknownDataType, .code = code};
}

RecordError RecordError::legacy_keyword_set(std::string type_name) {
  return RecordErrorFields{.kind = RecordErrorKind::LegacyKeywordSet, .text = std::move(type_name)};
}

RecordError RecordError::msg(std::string text) {
  return RecordErrorFields{.kind = RecordErrorKind::Message, .text = std::move(text)};
}

RecordError RecordError::unknown_type_name(std::string name) {
  return RecordErrorFields{.kind = RecordErrorKind::UnknownTypeName, .text = std::move(name)};
}

std::string RecordError::message() const {
  switch (kind) {
    case RecordErrorKind::AipsIo:
      return aipsio.message();
    case RecordErrorKind::UnknownDataType:
      return fmt::format("unknown DataType value {}", code);
    case RecordErrorKind::LegacyKeywordSet:
      // The debug format puts the name in quotes, so an empty name still shows as "".
      return fmt::format("unsupported legacy keyword set object {:?}", text);
    case RecordErrorKind::Message:
      return text;
    case RecordErrorKind::UnknownTypeName:
      return fmt::format("unknown table value type name: {:?}", text);
  }
  // Reached only if kind holds a value outside the enumerators, since every case above returns.
  return text;
}

}  // namespace qv
