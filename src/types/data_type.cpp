// The two numberings of DataType and the value-type names.
#include "types/data_type.h"

#include <array>

#include "util/ascii.h"

namespace qv {
namespace {

// On-disk code by in-memory index; the only difference is where Record stands.
constexpr std::array<std::uint8_t, DataType::kCount> kCodeOfIndex = {
    0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 25, 13, 14,
    15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 26, 27, 28, 29, 30};

// Inverts kCodeOfIndex at compile time. This relies on each code 0..30 appearing there exactly
// once: a duplicate would leave another slot at 0, and that code would then read as Bool. For
// example, Record has index 13 and code 25, so slot 25 holds 13, while slot 13 holds 14,
// ArrayBool.
constexpr std::array<std::uint8_t, DataType::kCount> make_index_of_code() {
  std::array<std::uint8_t, DataType::kCount> out{};
  for (std::uint8_t idx = 0; idx < DataType::kCount; ++idx) out[kCodeOfIndex[idx]] = idx;
  return out;
}
constexpr auto kIndexOfCode = make_index_of_code();

// Indexed by the in-memory index, not the on-disk code, so the order must follow DataType::Value.
constexpr std::array<std::string_view, DataType::kCount> kNames = {
    "Bool",         "Char",        "UChar",        "Short",       "UShort",
    "Int",          "UInt",        "Float",        "Double",      "Complex",
    "DComplex",     "String",      "Table",        "Record",      "ArrayBool",
    "ArrayChar",    "ArrayUChar",  "ArrayShort",   "ArrayUShort", "ArrayInt",
    "ArrayUInt",    "ArrayFloat",  "ArrayDouble",  "ArrayComplex", "ArrayDComplex",
    "ArrayString",  "Other",       "Quantity",     "ArrayQuantity", "Int64",
    "ArrayInt64"};

}  // namespace

Result<DataType, RecordError> DataType::from_i32(std::int32_t code) {
  // The bounds test comes before the cast, since a negative code would turn into a huge table
  // index.
  if (code < 0 || code >= kCount) return RecordError::unknown_data_type(code);
  return DataType::from_index(kIndexOfCode[static_cast<std::size_t>(code)]);
}

std::string_view DataType::name() const { return kNames[v_]; }

bool DataType::is_array() const {
  // Other and Quantity sit between ArrayString and ArrayQuantity, so one range test cannot cover
  // all the array types.
  return (v_ >= ArrayBool && v_ <= ArrayString) || v_ == ArrayQuantity || v_ == ArrayInt64;
}

DataType DataType::element_type() const {
  if (v_ >= ArrayBool && v_ <= ArrayString) {
    // Bool..String and ArrayBool..ArrayString list their types in the same order, so a constant
    // distance links them: ArrayInt is 19, and 19 - 14 + 0 gives 5, Int. Reordering either run
    // breaks this and array_type.
    return from_index(static_cast<std::uint8_t>(v_ - ArrayBool + Bool));
  }
  if (v_ == ArrayInt64) return Int64;
  return *this;
}

std::optional<std::uint64_t> DataType::fixed_bytes() const {
  switch (v_) {
    case Char: case UChar: return 1;
    case Short: case UShort: return 2;
    case Int: case UInt: case Float: return 4;
    case Double: case Complex: case Int64: return 8;
    case DComplex: return 16;
    default: return std::nullopt;
  }
}

DataType DataType::array_type() const {
  // The bound stops at String because Table and Record follow it and have no array type. Double,
  // 8, becomes 22, ArrayDouble.
  if (v_ <= String) return from_index(static_cast<std::uint8_t>(v_ - Bool + ArrayBool));
  if (v_ == Int64) return ArrayInt64;
  return *this;
}

std::uint8_t record::data_type_code(DataType type) { return kCodeOfIndex[type.index()]; }

Result<ValueType, RecordError> ValueType::from_type_name(std::string_view name) {
  const std::string upper = ascii_upper(name);
  struct Entry {
    std::string_view name;
    ValueType::Value type;
  };
  static constexpr Entry kNames[] = {
      {"BOOL", Bool},       {"BOOLEAN", Bool},     {"BYTE", UChar},      {"UCHAR", UChar},
      {"SHORT", Short},     {"SMALLINT", Short},   {"USHORT", UShort},   {"USMALLINT", UShort},
      {"INT", Int},         {"INTEGER", Int},      {"UINT", UInt},       {"UINTEGER", UInt},
      {"INT64", Int64},     {"FLOAT", Float},      {"DOUBLE", Double},   {"COMPLEX", Complex},
      {"FCOMPLEX", Complex}, {"DCOMPLEX", DComplex}, {"STRING", String}, {"RECORD", Record},
  };
  for (const Entry& e : kNames) {
    if (e.name == upper) return ValueType(e.type);
  }
  // Reports the caller's spelling, not the upper-cased copy used for the comparison.
  return RecordError::unknown_type_name(std::string(name));
}

}  // namespace qv
