// Table and column descriptions from description dictionaries (JSON text or
// record values in the customary Python layout).
#include "tabledesc/layout.h"
#include "tabledesc/new_column.h"
#include "tabledesc/tabledesc.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "record/json.h"
#include "tabledesc/type_name.h"
#include "tabledesc/value_fit.h"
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

std::optional<std::int64_t> integer_of(const RecordValue& v);

// A description value as the user wrote it, for messages: numbers and
// texts as Python shows them.
std::string shown(const RecordValue& v) {
  if (std::optional<std::int64_t> i = integer_of(v)) return std::to_string(*i);
  if (const bool* b = v.get_if<bool>()) return *b ? "True" : "False";
  if (const double* d = v.get_if<double>()) return tabledesc::fit_detail::value_text(*d);
  if (const float* f = v.get_if<float>()) return tabledesc::fit_detail::value_text(*f);
  if (const std::string* text = v.as_string()) return fmt::format("'{}'", *text);
  if (v.as_record() != nullptr) return "a dict";
  if (const ArrayValue* a = v.as_array()) return fmt::format("a list of {} values", a->data.element_type().name());
  return record::debug_form(v);
}

// An integer of any integer kind, as a signed 64-bit value (an unsigned one
// past its range stays too large, never wraps); nothing for any other kind.
std::optional<std::int64_t> integer_of(const RecordValue& v) {
  return std::visit(
      [](const auto& x) -> std::optional<std::int64_t> {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_integral_v<X> && !std::is_same_v<X, bool>) {
          return std::in_range<std::int64_t>(x) ? static_cast<std::int64_t>(x)
                                                : std::numeric_limits<std::int64_t>::max();
        } else {
          return std::nullopt;
        }
      },
      static_cast<const RecordValueVariant&>(v));
}

// A description integer that fits the 32 bits it is stored in (a wider one
// is refused, never cut to its low bits); `fallback` for a missing value.
// Any other kind (a float, even 2.0, a text, a bool) is refused: the value
// would otherwise be lost without a word.
Result<std::int32_t, TableDescError> int_of(std::string_view column, std::string_view key, const RecordValue* v,
                                            std::int32_t fallback) {
  if (v == nullptr) return fallback;
  if (std::optional<std::int64_t> i = integer_of(*v)) return tabledesc::desc_int32(column, key, *i);
  return TableDescError::msg(fmt::format("column {}: {} {} is not an integer", column, key, shown(*v)));
}

// A String that is not empty; nothing otherwise.
std::optional<std::string> nonempty_string_of(const RecordValue* v) {
  if (v == nullptr) return std::nullopt;
  const std::string* s = v->as_string();
  if (s == nullptr || s->empty()) return std::nullopt;
  return *s;
}

// The shape of an entry, given in C order: an Array of integers, or a record
// whose "array" field is one (the form the JSON writer gives arrays); None
// (an empty text once converted) is no shape.  Elements of another kind,
// and a shape of another form, are refused.
Result<std::optional<std::vector<std::int64_t>>, TableDescError> shape_of(std::string_view column,
                                                                         const RecordValue* v) {
  if (v == nullptr) return std::nullopt;
  if (const std::string* text = v->as_string(); text != nullptr && text->empty()) return std::nullopt;
  const ArrayValue* array = v->as_array();
  if (array == nullptr) {
    if (const TableRecord* rec = v->as_record()) {
      if (const RecordValue* inner = rec->get("array")) array = inner->as_array();
    }
  }
  if (array == nullptr) {
    return TableDescError::msg(fmt::format("column {}: shape {} is not a list of integers", column, shown(*v)));
  }
  std::vector<std::int64_t> shape;
  shape.reserve(static_cast<std::size_t>(array->size()));
  for (const RecordValue& element : array->elements()) {
    std::optional<std::int64_t> axis = integer_of(element);
    if (!axis) {
      return TableDescError::msg(
          fmt::format("column {}: shape axis {} is not an integer", column, shown(element)));
    }
    QV_TRY(tabledesc::desc_axis(column, *axis));
    shape.push_back(*axis);
  }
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
  QV_TRY(tabledesc::check_new_column(column));
  return column;
}

Result<void, TableDescError> tabledesc::check_new_column(const ColumnDesc& column) {
  if (column.ndim < -1 || column.ndim > kMaxColumnAxes) {
    return TableDescError::msg(
        fmt::format("column {}: ndim {} is outside -1 to {}", column.name, column.ndim, kMaxColumnAxes));
  }
  if (const std::vector<std::int64_t>* fixed = column.fixed_shape()) {
    // Shown in C order, as the user wrote it.
    const std::vector<std::int64_t> c_order(fixed->rbegin(), fixed->rend());
    // An array column's cells may hold no element (an axis of 0: the tiled
    // managers and images keep such columns); a scalar column holds one
    // value, which a shape of an empty axis does not describe.
    const std::int64_t least = column.kind.is_array() ? 0 : 1;
    for (const std::int64_t axis : c_order) {
      if (axis < least) {
        return TableDescError::msg(fmt::format("column {}: shape [{}] has an axis of {}: the axes of a{} column's "
                                               "shape are {} or more",
                                               column.name, fmt::join(c_order, ", "), axis,
                                               column.kind.is_array() ? "n array" : " scalar", least));
      }
    }
    if (column.ndim > 0 && static_cast<std::size_t>(column.ndim) != fixed->size()) {
      return TableDescError::msg(fmt::format("column {}: ndim {} does not match the {} ax{} of shape [{}]",
                                             column.name, column.ndim, fixed->size(),
                                             fixed->size() == 1 ? "is" : "es", fmt::join(c_order, ", ")));
    }
  }
  if (column.maxlen < 0) {
    return TableDescError::msg(fmt::format("column {}: maxlen {} is negative", column.name, column.maxlen));
  }
  if ((column.option & ~kColumnOptionBits) != 0) {
    return TableDescError::msg(fmt::format(
        "column {}: option {} is not made of the option bits 1 (Direct), 2 (Undefined) and 4 (FixedShape)",
        column.name, column.option));
  }
  return {};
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
