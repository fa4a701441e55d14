// The value model every layer speaks: typed arrays (ArrayData, ArrayValue), one
// keyword or cell value (RecordValue), keyword records (TableRecord with its
// description RecordDesc) and their field descriptions (RecordDescField).
//
// Values are owned outright: copying copies sub-records, strings and arrays.
// Equality is structural; floats (and complex parts) compare numerically, so
// NaN differs from everything, itself included, and 0.0 equals -0.0.
//
// Element representations (contiguous, for zero-copy hand-off to NumPy):
//   Bool     BoolElem, one byte holding 0 or 1 (std::vector<bool> is packed)
//   UChar    std::uint8_t (also carries Char data)
//   Short .. Double   the fixed-width C++ type of that width
//   Complex  std::complex<float>, DComplex std::complex<double>
//   String   std::string, UTF-8
#pragma once

#include <complex>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/record_error.h"
#include "types/data_type.h"
#include "util/result.h"

namespace qv {

namespace aipsio {
class Reader;
}

/// One Bool array element: a byte holding 0 or 1, so that a vector of them is
/// contiguous and can be viewed as NumPy bool data.
struct BoolElem {
  bool value = false;
  constexpr BoolElem() = default;
  constexpr BoolElem(bool v) : value(v) {}  // NOLINT(google-explicit-constructor)
  constexpr operator bool() const { return value; }  // NOLINT(google-explicit-constructor)
  friend constexpr bool operator==(BoolElem a, BoolElem b) { return a.value == b.value; }
};
static_assert(sizeof(BoolElem) == 1);

/// The payload of a `Table` value: the subtable path as stored (see
/// record::resolve_subtable).  A type of its own so that it differs from String.
struct TableRef {
  std::string path;
  bool operator==(const TableRef&) const = default;
};

/// Number of elements of a shape: the product of its axis lengths (1 for the
/// empty shape), or nothing when the product does not fit in 64 bits.
std::optional<std::uint64_t> shape_product(std::span<const std::uint32_t> shape);
/// The same for a stored shape; a negative axis length also gives nothing.
std::optional<std::uint64_t> shape_product(std::span<const std::int64_t> shape);

using ArrayDataVariant =
    std::variant<std::vector<BoolElem>, std::vector<std::uint8_t>, std::vector<std::int16_t>,
                 std::vector<std::uint16_t>, std::vector<std::int32_t>,
                 std::vector<std::uint32_t>, std::vector<std::int64_t>, std::vector<float>,
                 std::vector<double>, std::vector<std::complex<float>>,
                 std::vector<std::complex<double>>, std::vector<std::string>>;

/// The elements of an array: one contiguous typed list.  Alternatives in this
/// order: Bool, UChar, Short, UShort, Int, UInt, Int64, Float, Double, Complex,
/// DComplex, String (see `Kind`).
struct ArrayData : ArrayDataVariant {
  using ArrayDataVariant::ArrayDataVariant;
  ArrayData() = default;
  // Copies make the element list first and move it in after.  The variant's
  // own copy would construct the list in place, and when that allocation
  // fails, libstdc++ (12) cleans up a variant of these twelve never-valueless
  // alternatives by visiting an index it never set, which crashes instead of
  // passing std::bad_alloc on.
  ArrayData(const ArrayData& other) : ArrayDataVariant(copied(other)) {}
  ArrayData(ArrayData&&) noexcept = default;
  ArrayData& operator=(const ArrayData& other) {
    if (this != &other) *this = ArrayData(other);
    return *this;
  }
  ArrayData& operator=(ArrayData&&) noexcept = default;

  enum Kind : std::uint8_t {
    Bool, UChar, Short, UShort, Int, UInt, Int64, Float, Double, Complex, DComplex, String,
  };
  Kind kind() const { return static_cast<Kind>(index()); }

  /// Empty data of the element type of `type` (an element or array DataType;
  /// Char maps to UChar).  Nothing for types without elements of their own.
  static std::optional<ArrayData> empty_of(DataType type);

  std::uint64_t size() const;
  /// The scalar DataType of the elements (Bool .. String, Int64).
  DataType element_type() const;
  /// The array DataType used when the array is given a field type.
  DataType array_type() const;

  template <class T>
  std::vector<T>* get_if() { return std::get_if<std::vector<T>>(this); }
  template <class T>
  const std::vector<T>* get_if() const { return std::get_if<std::vector<T>>(this); }

  friend bool operator==(const ArrayData& a, const ArrayData& b) {
    return static_cast<const ArrayDataVariant&>(a) == static_cast<const ArrayDataVariant&>(b);
  }

 private:
  static ArrayDataVariant copied(const ArrayDataVariant& other) {
    return std::visit(
        [](const auto& list) {
          auto copy = list;  // a failed allocation throws here, before any variant is made
          return ArrayDataVariant(std::move(copy));
        },
        other);
  }
};

struct RecordValue;

/// An n-dimensional array.  Arrays this system builds hold shape_product(shape)
/// elements; readers of stored arrays check that before returning one.  Axis
/// order: cell values from the storage managers carry `shape` in C order (last
/// axis fastest); keyword arrays keep the shape exactly as the stream holds it.
struct ArrayValue {
  std::vector<std::uint32_t> shape;
  ArrayData data;

  std::uint64_t size() const { return data.size(); }
  /// The elements as scalar values, in `data` order; the shape is dropped.
  std::vector<RecordValue> elements() const;

  bool operator==(const ArrayValue&) const = default;
};

struct RecordDescField;

/// The description of a record: its fields, in record order.
struct RecordDesc {
  std::vector<RecordDescField> fields;

  /// Reads one "RecordDesc" object (no magic) at the cursor.
  static Result<RecordDesc, RecordError> read(aipsio::Reader& in);

  bool operator==(const RecordDesc&) const;
};

/// The description of one field.
struct RecordDescField {
  std::string name;
  DataType data_type;
  std::optional<RecordDesc> sub_desc;             // Record fields: the sub-record's description
  std::optional<std::vector<std::int64_t>> shape;  // array fields read from a binary record
  std::optional<std::string> table_desc_name;     // Table fields read from a binary record
  std::string comment;

  bool operator==(const RecordDescField&) const = default;
};

inline bool RecordDesc::operator==(const RecordDesc& o) const { return fields == o.fields; }

/// A keyword record (also a record-typed cell and every sub-record).
/// Invariant: values[i] is the value of desc.fields[i]; both lists have the
/// same length and order (the order fields were added or read).  Names compare
/// byte for byte, case-sensitively; the first field of a name wins.
struct TableRecord {
  RecordDesc desc;
  std::int32_t record_type = 0;  // stored and written back unchanged
  std::vector<RecordValue> values;

  std::uint64_t size() const { return desc.fields.size(); }
  bool empty() const { return desc.fields.empty(); }

  /// Index of the first field named `name`.
  std::optional<std::size_t> index_of(std::string_view name) const;
  /// The value of the first field named `name`; null when there is none (or
  /// the record has no value at that index).
  const RecordValue* get(std::string_view name) const;
  RecordValue* get(std::string_view name);

  /// Adds or replaces a field; its data type follows the value's variant.  An
  /// existing field keeps its position, shape, table-description name and
  /// comment; a Record value replaces its sub_desc with a copy of the value's
  /// desc.  Fails (RecordError::Message) only when the record breaks its
  /// invariant and has no value at the field's index.
  Result<void, RecordError> set(std::string_view name, RecordValue value);
  /// Adds a field the caller knows the record does not hold yet (the keys of
  /// one dict, say), without looking the name up: building a record of n
  /// fields this way costs n steps, not n squared.  Fails as `set` does.
  Result<void, RecordError> append(std::string_view name, RecordValue value);
  /// Removes the first field of that name with its value; an absent name
  /// leaves the record unchanged.  Fails as `set` does.
  Result<void, RecordError> remove(std::string_view name);

  /// Reads one "TableRecord" object (no magic) at the cursor.
  static Result<TableRecord, RecordError> read(aipsio::Reader& in);

  /// JSON object text of the record; `dir` (the owning table's directory)
  /// resolves Table values.  Defined in record/json.cpp.
  std::string to_json_string_ctx(std::optional<std::string_view> dir) const;

  bool operator==(const TableRecord& o) const;
};

using RecordValueVariant =
    std::variant<bool, std::uint8_t, std::int16_t, std::uint16_t, std::int32_t, std::uint32_t,
                 std::int64_t, float, double, std::complex<float>, std::complex<double>,
                 std::string, TableRecord, TableRef, ArrayValue>;

/// One keyword or cell value.  Alternatives in this order: Bool, UChar (also
/// Char data), Short, UShort, Int, UInt, Int64, Float, Double, Complex,
/// DComplex, String, Record (a TableRecord), Table (a TableRef), Array (an
/// ArrayValue) (see `Kind`).  Use std::get_if / std::visit, or the helpers.
struct RecordValue : RecordValueVariant {
  using RecordValueVariant::RecordValueVariant;
  RecordValue() = default;

  enum Kind : std::uint8_t {
    Bool, UChar, Short, UShort, Int, UInt, Int64, Float, Double, Complex, DComplex, String,
    Record, Table, Array,
  };
  Kind kind() const { return static_cast<Kind>(index()); }

  /// The field data type of this value (Array: the array type of its data).
  DataType data_type() const;

  /// JSON text of the value; `dir` (the owning table's directory) resolves
  /// Table values.  Defined in record/json.cpp.
  std::string to_json_string_ctx(std::optional<std::string_view> dir) const;

  template <class T>
  bool is() const { return std::holds_alternative<T>(*this); }
  template <class T>
  T* get_if() { return std::get_if<T>(this); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(this); }

  const TableRecord* as_record() const { return get_if<TableRecord>(); }
  TableRecord* as_record() { return get_if<TableRecord>(); }
  const ArrayValue* as_array() const { return get_if<ArrayValue>(); }
  ArrayValue* as_array() { return get_if<ArrayValue>(); }
  const std::string* as_string() const { return get_if<std::string>(); }
  const TableRef* as_table() const { return get_if<TableRef>(); }

  friend bool operator==(const RecordValue& a, const RecordValue& b) {
    return static_cast<const RecordValueVariant&>(a) == static_cast<const RecordValueVariant&>(b);
  }
};

inline bool TableRecord::operator==(const TableRecord& o) const {
  return record_type == o.record_type && desc == o.desc && values == o.values;
}

}  // namespace qv
