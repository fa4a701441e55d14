// Texts of RecordError.
#include "types/record_error.h"

#include "util/format.h"

namespace qv {

RecordError RecordError::unknown_data_type(std::int32_t code) {
  RecordError e;
  e.kind = RecordErrorKind::UnknownDataType;
  e.code = code;
  return e;
}

RecordError RecordError::legacy_keyword_set(std::string type_name) {
  RecordError e;
  e.kind = RecordErrorKind::LegacyKeywordSet;
  e.text = std::move(type_name);
  return e;
}

RecordError RecordError::msg(std::string text) {
  RecordError e;
  e.kind = RecordErrorKind::Message;
  e.text = std::move(text);
  return e;
}

RecordError RecordError::unknown_type_name(std::string name) {
  RecordError e;
  e.kind = RecordErrorKind::UnknownTypeName;
  e.text = std::move(name);
  return e;
}

std::string RecordError::message() const {
  switch (kind) {
    case RecordErrorKind::AipsIo:
      return aipsio.message();
    case RecordErrorKind::UnknownDataType:
      return fmt::format("unknown DataType value {}", code);
    case RecordErrorKind::LegacyKeywordSet:
      return fmt::format("unsupported legacy keyword set object {:?}", text);
    case RecordErrorKind::Message:
      return text;
    case RecordErrorKind::UnknownTypeName:
      return fmt::format("unknown table value type name: {:?}", text);
  }
  return text;
}

}  // namespace qv
