// Record cells: the JSON text a record column keeps in string buckets, parsed
// back into a record.  The text writes arrays as {"shape":[…],"array":[…]},
// which the JSON parser reads as a sub-record; such sub-records are turned
// back into arrays, so that reading a record cell and writing it again gives
// the same text.
#include "record/json.h"
#include "ssm/cells.h"

namespace qv::ssm {

namespace {

// A sub-record of a record cell that is the JSON form of an array,
// {"shape":[…],"array":[…]}, as its array; nothing when it is not one.
std::optional<ArrayValue> array_from_json_form(const TableRecord& rec) {
  if (rec.desc.fields.size() != 2 || rec.values.size() != 2) return std::nullopt;
  if (rec.desc.fields[0].name != "shape" || rec.desc.fields[1].name != "array") return std::nullopt;
  const ArrayValue* shape = rec.values[0].as_array();
  const ArrayValue* elements = rec.values[1].as_array();
  if (!shape || !elements) return std::nullopt;
  ArrayValue out;
  if (const auto* axes = shape->data.get_if<std::int32_t>()) {
    for (std::int32_t axis : *axes) {
      if (axis < 0) return std::nullopt;
      out.shape.push_back(static_cast<std::uint32_t>(axis));
    }
  } else if (shape->size() != 0) {
    return std::nullopt;  // "[]" parses as an empty String array: no axes
  }
  const auto product = shape_product(out.shape);
  const bool matches = (product && *product == elements->size()) ||
                       (out.shape.empty() && elements->size() == 0);
  if (!matches) return std::nullopt;
  out.data = elements->data;
  return out;
}

// Turns every array written in its JSON form back into an array, recursively.
void restore_arrays(TableRecord& rec) {
  for (std::size_t i = 0; i < rec.values.size() && i < rec.desc.fields.size(); ++i) {
    TableRecord* sub = rec.values[i].as_record();
    if (!sub) continue;
    if (auto array = array_from_json_form(*sub)) {
      rec.desc.fields[i].data_type = array->data.array_type();
      rec.desc.fields[i].sub_desc.reset();
      rec.values[i] = RecordValue(std::move(*array));
      continue;
    }
    restore_arrays(*sub);
    rec.desc.fields[i].sub_desc = sub->desc;
  }
}

}  // namespace

Result<TableRecord, SsmError> record_from_cell_text(std::string_view text) {
  auto parsed = record::parse_json_record(text);
  if (!parsed) return SsmError::record_text(std::move(parsed).error());
  TableRecord rec = std::move(parsed).value();
  restore_arrays(rec);
  return rec;
}

}  // namespace qv::ssm
