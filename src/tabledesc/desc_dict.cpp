// Table and column descriptions from description dictionaries (JSON text or
// record values in the customary Python layout).
#include "tabledesc/layout.h"
#include "tabledesc/tabledesc.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "record/json.h"
#include "tabledesc/type_name.h"
#include "util/format.h"

namespace qv {

namespace {

DataType data_type_of(ValueType type) {
  switch (type) {
    case ValueType::Bool: return DataType::Bool;
    case ValueType::UChar: return DataType::UChar;
    case ValueType::Short: return DataType::Short;
    case ValueType::UShort: return DataType::UShort;
    case ValueType::Int: return DataType::Int;
    case ValueType::UInt: return DataType::UInt;
    case ValueType::Int64: return DataType::Int64;
    case ValueType::Float: return DataType::Float;
    case ValueType::Double: return DataType::Double;
    case ValueType::Complex: return DataType::Complex;
    case ValueType::DComplex: return DataType::DComplex;
    case ValueType::String: return DataType::String;
    case ValueType::Record: return DataType::Record;
  }
  return DataType::Record;
}

// An Int, or an Int64 that fits the 32 bits the value is stored in (a
// wider one is refused, never cut to its low bits); `fallback` for a
// missing value or one of any other kind.
Result<std::int32_t, TableDescError> int_of(std::string_view column, std::string_view key, const RecordValue* v,
                                            std::int32_t fallback) {
  if (v == nullptr) return fallback;
  if (const auto* i = v->get_if<std::int32_t>()) return *i;
  if (const auto* i = v->get_if<std::int64_t>()) return tabledesc::desc_int32(column, key, *i);
  return fallback;
}

// A String that is not empty; nothing otherwise.
std::optional<std::string> nonempty_string_of(const RecordValue* v) {
  if (v == nullptr) return std::nullopt;
  const std::string* s = v->as_string();
  if (s == nullptr || s->empty()) return std::nullopt;
  return *s;
}

// The shape of an entry, given in C order: an Array of integers, or a record
// whose "array" field is one (the form the JSON writer gives arrays).  Any
// integer element type counts by its value; other elements count as 0.
Result<std::optional<std::vector<std::int64_t>>, TableDescError> shape_of(std::string_view column,
                                                                         const RecordValue* v) {
  if (v == nullptr) return std::nullopt;
  const ArrayValue* array = v->as_array();
  if (array == nullptr) {
    if (const TableRecord* rec = v->as_record()) {
      if (const RecordValue* inner = rec->get("array")) array = inner->as_array();
    }
  }
  if (array == nullptr) return std::nullopt;
  std::vector<std::int64_t> shape;
  shape.reserve(static_cast<std::size_t>(array->size()));
  std::visit(
      [&shape](const auto& elements) {
        for (const auto& e : elements) {
          using E = std::remove_cvref_t<decltype(e)>;
          if constexpr (std::is_integral_v<E>) {
            // An unsigned length past Int64 stays too large, never wraps.
            shape.push_back(std::in_range<std::int64_t>(e) ? static_cast<std::int64_t>(e)
                                                            : std::numeric_limits<std::int64_t>::max());
          } else {
            shape.push_back(0);
          }
        }
      },
      static_cast<const ArrayDataVariant&>(array->data));
  for (const std::int64_t axis : shape) QV_TRY(tabledesc::desc_axis(column, axis));
  // Stored order is Fortran order: the first axis varies fastest.
  std::reverse(shape.begin(), shape.end());
  return std::optional<std::vector<std::int64_t>>(std::move(shape));
}

// The data-manager type a description asks for, kept as asked: a type
// that new tables cannot be written with is refused by name where the
// column is stored (table creation, addcols), not quietly replaced by
// another.  A TiledShapeStMan column described without a shape entry has no
// cell shape to tile by and is kept in the default manager.
std::string asked_data_manager(std::string type, bool has_shape) {
  if (type == tabledesc::kTiledShapeStMan && !has_shape) return std::string(tabledesc::kStandardStMan);
  return type;
}

}  // namespace

Result<std::int32_t, TableDescError> tabledesc::desc_int32(std::string_view column, std::string_view key,
                                                           std::int64_t value) {
  if (!fits_desc_int(value)) {
    return TableDescError::msg(fmt::format("column {}: {} {} does not fit 32 bits", column, key, value));
  }
  return static_cast<std::int32_t>(value);
}

Result<std::int64_t, TableDescError> tabledesc::desc_axis(std::string_view column, std::int64_t value) {
  if (!fits_desc_axis(value)) {
    return TableDescError::msg(fmt::format("column {}: shape axis {} does not fit 32 bits", column, value));
  }
  return value;
}

Result<ColumnDesc, TableDescError> tabledesc::column_from_desc_dict(std::string_view name,
                                                                    const RecordValue& value) {
  const TableRecord* entry = value.as_record();
  if (entry == nullptr) {
    return TableDescError::msg(
        fmt::format("column {}: expected a desc dict, got {}", name, record::debug_form(value)));
  }
  const RecordValue* value_type = entry->get("valueType");
  const std::string* type_name = value_type ? value_type->as_string() : nullptr;
  if (type_name == nullptr) {
    const std::string shown =
        value_type ? fmt::format("Some({})", record::debug_form(*value_type)) : "None";
    return TableDescError::msg(fmt::format("column {}: missing string valueType ({})", name, shown));
  }
  auto parsed_type = ValueType::from_type_name(*type_name);
  if (!parsed_type) {
    return TableDescError::msg(fmt::format("column {}: bad valueType {}", name, *type_name));
  }

  ColumnDesc column;
  column.name = std::string(name);
  column.data_type = data_type_of(*parsed_type);
  if (const RecordValue* comment = entry->get("comment")) {
    if (const std::string* text = comment->as_string()) column.comment = *text;
  }
  QV_ASSIGN_OR_RETURN(column.shape, shape_of(name, entry->get("shape")));
  column.data_manager_type = asked_data_manager(
      nonempty_string_of(entry->get("dataManagerType")).value_or(std::string(kStandardStMan)),
      column.shape.has_value());
  column.data_manager_group =
      nonempty_string_of(entry->get("dataManagerGroup")).value_or(std::string(kStandardStMan));
  QV_ASSIGN_OR_RETURN(column.option, int_of(name, "option", entry->get("option"), 0));
  QV_ASSIGN_OR_RETURN(column.maxlen, int_of(name, "maxlen", entry->get("maxlen"), 0));
  const RecordValue* ndim = entry->get("ndim");
  QV_ASSIGN_OR_RETURN(column.ndim, int_of(name, "ndim", ndim, -1));
  if (const RecordValue* keywords = entry->get("keywords")) {
    if (const TableRecord* rec = keywords->as_record()) column.keywords = *rec;
  }
  if (column.data_type == DataType::Record) {
    column.kind = ColumnKind::scalar_record();
  } else if (ndim != nullptr) {
    column.kind = ColumnKind::array();
  } else {
    column.kind = ColumnKind::scalar(tabledesc::zero_value(column.data_type));
  }
  return column;
}

Result<TableDesc, TableDescError> TableDesc::from_desc_json(std::string_view text) {
  QV_ASSIGN_OR_RETURN(TableRecord dict, record::parse_json_record(text));
  return from_desc_record(dict);
}

Result<TableDesc, TableDescError> TableDesc::from_desc_record(const TableRecord& dict) {
  TableDesc desc;
  for (std::size_t field_idx = 0; field_idx < dict.desc.fields.size(); ++field_idx) {
    const std::string& name = dict.desc.fields[field_idx].name;
    const RecordValue& value = dict.values[field_idx];
    if (name == "_define_hypercolumn_") continue;
    if (name == "_keywords_" || name == "_private_keywords_") {
      if (const TableRecord* rec = value.as_record()) {
        (name == "_keywords_" ? desc.keywords : desc.private_keywords) = *rec;
      }
      continue;
    }
    QV_ASSIGN_OR_RETURN(ColumnDesc column, tabledesc::column_from_desc_dict(name, value));
    desc.columns.push_back(std::move(column));
  }
  return desc;
}

}  // namespace qv
