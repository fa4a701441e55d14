// The value a Python object is stored as in a keyword or a cell (see
// stored_value.h).
#include "tables/stored_value.h"

#include <string>
#include <string_view>

#include "convert/from_py.h"
#include "core/binding.h"
#include "core/errors.h"
#include "tables/handle.h"

namespace qv::python::tables {

namespace {

constexpr std::string_view kTableRefPrefix = "Table:";

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string trim_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Whether an array value (also one inside a record) holds exactly the
// elements its shape describes.  Such an array must never be stored: its
// shape would no longer describe its elements on disk.
bool arrays_consistent(const RecordValue& value) {
  if (const ArrayValue* array = value.as_array()) {
    const std::optional<std::uint64_t> needed = shape_product(array->shape);
    return needed && *needed == array->size();
  }
  if (const TableRecord* record = value.as_record()) {
    for (const RecordValue& field : record->values) {
      if (!arrays_consistent(field)) return false;
    }
  }
  return true;
}

}  // namespace

std::optional<RecordValue> converted_keyword(PyObject* obj) {
  std::optional<RecordValue> value = convert::pyobject_to_record(obj);
  if (value && !arrays_consistent(*value)) {
    value_error("an array's element count does not match its shape");
    return std::nullopt;
  }
  return value;
}

std::optional<RecordValue> keyword_value(PyObject* obj) {
  PyObject* table_type = table_class();
  if (table_type == nullptr) return std::nullopt;
  const int is_table = PyObject_IsInstance(obj, table_type);
  if (is_table < 0) return std::nullopt;
  if (is_table == 1) {
    PyRef name(PyObject_CallMethod(obj, "name", nullptr));
    if (!name) return std::nullopt;
    std::optional<std::string_view> text = to_str(name.get());
    if (!text) return std::nullopt;
    return RecordValue(TableRef{std::string(*text)});
  }
  std::optional<RecordValue> value = converted_keyword(obj);
  if (!value) return std::nullopt;
  if (const std::string* text = value->as_string()) {
    if (text->starts_with(kTableRefPrefix)) {
      return RecordValue(TableRef{trim_blanks(std::string_view(*text).substr(kTableRefPrefix.size()))});
    }
  }
  return value;
}

}  // namespace qv::python::tables
