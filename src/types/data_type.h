// DataType, the 31 table data types with their in-memory order and on-disk
// codes, and ValueType, the value-type names of column descriptions.
//
// Both are small classes around an unscoped enumeration, so that the
// enumerators read DataType::Int, switch statements work on them directly, and
// the conversions hang off the type (DataType::from_i32,
// ValueType::from_type_name).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "types/record_error.h"
#include "util/format.h"
#include "util/result.h"

namespace qv {

class DataType {
 public:
  /// In-memory order (the index).  On disk `Record` is code 25, after the
  /// array types; see `record::data_type_code`.
  enum Value : std::uint8_t {
    Bool, Char, UChar, Short, UShort, Int, UInt, Float, Double, Complex, DComplex, String,
    Table, Record,
    ArrayBool, ArrayChar, ArrayUChar, ArrayShort, ArrayUShort, ArrayInt, ArrayUInt, ArrayFloat,
    ArrayDouble, ArrayComplex, ArrayDComplex, ArrayString,
    Other, Quantity, ArrayQuantity, Int64, ArrayInt64,
  };
  static constexpr std::uint8_t kCount = 31;

  constexpr DataType() = default;
  constexpr DataType(Value v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }  // NOLINT(google-explicit-constructor)

  /// The in-memory index, 0..30.
  constexpr std::uint8_t index() const { return v_; }
  /// The type at an in-memory index; only for indexes below kCount.
  static constexpr DataType from_index(std::uint8_t index) { return DataType(static_cast<Value>(index)); }

  /// The type of an on-disk code (0..30); any other code fails with
  /// RecordError::UnknownDataType carrying it.
  static Result<DataType, RecordError> from_i32(std::int32_t code);

  /// The printed name, e.g. "ArrayDouble".
  std::string_view name() const;
  /// True for ArrayBool..ArrayString, ArrayQuantity and ArrayInt64.
  bool is_array() const;
  /// The element type of an array type (ArrayChar -> Char, ArrayInt64 ->
  /// Int64); the type itself for non-array types and ArrayQuantity.
  DataType element_type() const;
  /// The array type of an element type (Bool..String, Int64); the type itself
  /// for the others.
  DataType array_type() const;
  /// Bytes of one value of a fixed-width numeric type: 1 for Char and UChar,
  /// 2 for Short and UShort, 4 for Int, UInt and Float, 8 for Double, Complex
  /// and Int64, 16 for DComplex.  Nothing for Bool (its width depends on the
  /// storage format), String, array types and the rest.
  std::optional<std::uint64_t> fixed_bytes() const;

 private:
  Value v_ = Bool;
};

namespace record {
/// The on-disk code of a data type (Record -> 25, ArrayBool -> 13, ...).
std::uint8_t data_type_code(DataType type);
}  // namespace record

/// The value type named in a column description.
class ValueType {
 public:
  enum Value : std::uint8_t {
    Bool, UChar, Short, UShort, Int, UInt, Int64, Float, Double, Complex, DComplex, String, Record,
  };

  constexpr ValueType() = default;
  constexpr ValueType(Value v) : v_(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator Value() const { return v_; }  // NOLINT(google-explicit-constructor)

  /// Upper-cases ASCII letters and compares exactly with the accepted names
  /// ("BOOL"/"BOOLEAN", "BYTE"/"UCHAR", "SHORT"/"SMALLINT", "USHORT"/"USMALLINT",
  /// "INT"/"INTEGER", "UINT"/"UINTEGER", "INT64", "FLOAT", "DOUBLE",
  /// "COMPLEX"/"FCOMPLEX", "DCOMPLEX", "STRING", "RECORD").  Error:
  /// UnknownTypeName carrying the rejected name unchanged.
  static Result<ValueType, RecordError> from_type_name(std::string_view name);

 private:
  Value v_ = Bool;
};

}  // namespace qv

template <>
struct fmt::formatter<qv::DataType> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(qv::DataType t, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(t.name(), ctx);
  }
};
