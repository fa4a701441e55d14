// Arrays, values and the keyword-record operations get, set and remove.
#include "types/value.h"

#include "util/format.h"

namespace qv {

// Counts the elements of shapes, maps variant alternatives to data types, and looks up and edits
// keyword records. The type lookups index constant tables with the variant's index, so those
// tables must keep the order of the alternatives. Record operations find a position through
// index_of and then use it in both desc.fields and values; set passes a name it cannot find on to
// append. The editing operations report mismatched lists before they change either one.
std::optional<std::uint64_t> shape_product(std::span<const std::uint32_t> shape) {
  std::uint64_t n = 1;
  for (std::uint32_t axis : shape) {
    // Overflow ends the product at once, so the position of a zero axis matters: {0, 4294967295,
    // 4294967295, 4294967295} gives 0, but with the zero last the third factor already overflows
    // and the result is empty.
    if (__builtin_mul_overflow(n, std::uint64_t{axis}, &n)) return std::nullopt;
  }
  return n;
}

std::optional<std::uint64_t> shape_product(std::span<const std::int64_t> shape) {
  std::uint64_t n = 1;
  for (std::int64_t axis : shape) {
    // Must come before the cast, which would turn -1 into 2^64 - 1, a factor that passes the
    // overflow check when n is 1.
    if (axis < 0) return std::nullopt;
    if (__builtin_mul_overflow(n, static_cast<std::uint64_t>(axis), &n)) return std::nullopt;
  }
  return n;
}

std::optional<ArrayData> ArrayData::empty_of(DataType type) {
  switch (type.element_type()) {
    case DataType::Bool: return ArrayData(std::vector<BoolElem>{});
    case DataType::Char:
    case DataType::UChar: return ArrayData(std::vector<std::uint8_t>{});
    case DataType::Short: return ArrayData(std::vector<std::int16_t>{});
    case DataType::UShort: return ArrayData(std::vector<std::uint16_t>{});
    case DataType::Int: return ArrayData(std::vector<std::int32_t>{});
    case DataType::UInt: return ArrayData(std::vector<std::uint32_t>{});
    case DataType::Int64: return ArrayData(std::vector<std::int64_t>{});
    case DataType::Float: return ArrayData(std::vector<float>{});
    case DataType::Double: return ArrayData(std::vector<double>{});
    case DataType::Complex: return ArrayData(std::vector<std::complex<float>>{});
    case DataType::DComplex: return ArrayData(std::vector<std::complex<double>>{});
    case DataType::String: return ArrayData(std::vector<std::string>{});
    default: return std::nullopt;
  }
}

std::uint64_t ArrayData::size() const {
  return std::visit([](const auto& v) -> std::uint64_t { return v.size(); },
                    static_cast<const ArrayDataVariant&>(*this));
}

DataType ArrayData::element_type() const {
  // Entry i belongs to alternative i of ArrayDataVariant. Char data shares the byte list with
  // UChar, so it is reported as UChar.
  static constexpr DataType::Value kTypes[] = {
      DataType::Bool,  DataType::UChar,  DataType::Short,   DataType::UShort,
      DataType::Int,   DataType::UInt,   DataType::Int64,   DataType::Float,
      DataType::Double, DataType::Complex, DataType::DComplex, DataType::String};
  return kTypes[index()];
}

DataType ArrayData::array_type() const { return element_type().array_type(); }

std::vector<RecordValue> ArrayValue::elements() const {
  std::vector<RecordValue> out;
  out.reserve(static_cast<std::size_t>(data.size()));
  std::visit(
      [&out](const auto& v) {
        for (const auto& e : v) {
          using E = std::remove_cvref_t<decltype(e)>;
          // BoolElem is not an alternative of RecordValue, so its plain bool is stored. Naming the
          // alternative in both branches keeps each element's exact type, with no numeric
          // conversion choosing another.
          if constexpr (std::is_same_v<E, BoolElem>) {
            out.emplace_back(std::in_place_type<bool>, e.value);
          } else {
            out.emplace_back(std::in_place_type<E>, e);
          }
        }
      },
      static_cast<const ArrayDataVariant&>(data));
  return out;
}

DataType RecordValue::data_type() const {
  static constexpr DataType::Value kTypes[] = {
      DataType::Bool,   DataType::UChar,   DataType::Short,    DataType::UShort,
      DataType::Int,    DataType::UInt,    DataType::Int64,    DataType::Float,
      DataType::Double, DataType::Complex, DataType::DComplex, DataType::String,
      DataType::Record, DataType::Table};
  // Arrays are handled first because their type depends on the element list, and because kTypes
  // ends at Table (index 13) while an array has index 14.
  if (const ArrayValue* a = as_array()) return a->data.array_type();
  return kTypes[index()];
}

std::optional<std::size_t> TableRecord::index_of(std::string_view name) const {
  for (std::size_t idx = 0; idx < desc.fields.size(); ++idx) {
    if (desc.fields[idx].name == name) return idx;
  }
  return std::nullopt;
}

const RecordValue* TableRecord::get(std::string_view name) const {
  auto idx = index_of(name);
  // A description longer than the value list can yield an index with no value behind it; that
  // reads as an absent field.
  if (!idx || *idx >= values.size()) return nullptr;
  return &values[*idx];
}

RecordValue* TableRecord::get(std::string_view name) {
  auto idx = index_of(name);
  if (!idx || *idx >= values.size()) return nullptr;
  return &values[*idx];
}

namespace {
RecordError misaligned(std::size_t idx, std::size_t count) {
  return RecordError::msg(
      fmt::format("field index {} out of range: record holds {} values", idx, count));
}
}  // namespace

Result<void, RecordError> TableRecord::set(std::string_view name, RecordValue value) {
  // Taken before the value is moved from below.
  const DataType type = value.data_type();
  if (auto idx = index_of(name)) {
    if (*idx >= values.size()) return misaligned(*idx, values.size());
    RecordDescField& field = desc.fields[*idx];
    field.data_type = type;
    // The description is copied while the value still owns it; the move on the next line would
    // leave nothing dependable to copy.
    if (const TableRecord* sub = value.as_record()) field.sub_desc = sub->desc;
    values[*idx] = std::move(value);
    return {};
  }
  // This path needs both lists to be equally long, whereas replacing above needs only a value at
  // the field's own index.
  return append(name, std::move(value));
}

// On failure the index reported is the one the new field would have taken. A duplicate name is not
// detected here, and index_of would keep finding the earlier field.
Result<void, RecordError> TableRecord::append(std::string_view name, RecordValue value) {
  const DataType type = value.data_type();
  // Appending to a record whose lists differ in length would pair the new
  // value with another field's description.
  if (values.size() != desc.fields.size()) return misaligned(desc.fields.size(), values.size());
  RecordDescField field;
  field.name = std::string(name);
  field.data_type = type;
  if (const TableRecord* sub = value.as_record()) field.sub_desc = sub->desc;
  desc.fields.push_back(std::move(field));
  values.push_back(std::move(value));
  return {};
}

Result<void, RecordError> TableRecord::remove(std::string_view name) {
  auto idx = index_of(name);
  if (!idx) return {};
  // Checked before either erase, so a failure leaves the record as it was.
  if (*idx >= values.size()) return misaligned(*idx, values.size());
  const auto at = static_cast<std::ptrdiff_t>(*idx);
  // Erasing the same index from both lists keeps later pairs together: removing b from a, b, c
  // moves c from 2 to 1 in each.
  desc.fields.erase(desc.fields.begin() + at);
  values.erase(values.begin() + at);
  return {};
}

}  // namespace qv
