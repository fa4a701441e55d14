// Table and column descriptions: which columns a table has and how each is
// stored.  Two sources give the same TableDesc:
//   - the "TableDesc" object inside table.dat (tabledesc::parse_table_desc;
//     layout in tabledesc/layout.h);
//   - a description dictionary in the customary Python layout, as JSON text
//     (TableDesc::from_desc_json) or one column at a time as a record value
//     (tabledesc::column_from_desc_dict).
//
// All functions are pure: the reader and the values belong to the calling
// thread.  A failed parse returns no partial description.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aipsio/reader.h"
#include "tabledesc/error.h"
#include "types/data_type.h"
#include "types/value.h"
#include "util/result.h"

namespace qv {

/// What kind of column a description holds.
struct ColumnKind {
  enum Tag : std::uint8_t {
    Scalar,        // one value per row; carries the column's default value
    Array,         // an array per row
    ScalarRecord,  // a sub-record per row
  };
  Tag tag = Scalar;
  RecordValue default_value;  // Scalar: a value of the column's type; unused otherwise

  static ColumnKind scalar(RecordValue default_value) { return {Scalar, std::move(default_value)}; }
  static ColumnKind array() { return {Array, RecordValue()}; }
  static ColumnKind scalar_record() { return {ScalarRecord, RecordValue()}; }

  bool is_scalar() const { return tag == Scalar; }
  bool is_array() const { return tag == Array; }
  bool is_scalar_record() const { return tag == ScalarRecord; }

  /// The same variant; for Scalar also equal default values.
  friend bool operator==(const ColumnKind& a, const ColumnKind& b) {
    return a.tag == b.tag && (a.tag != Scalar || a.default_value == b.default_value);
  }
};

/// One column's description.  Equal when every field is equal (keywords by
/// record equality, kind as above).
struct ColumnDesc {
  std::string name;
  std::string comment;
  std::string data_manager_type;   // e.g. "StandardStMan", "TiledShapeStMan"
  std::string data_manager_group;
  DataType data_type;              // array columns: the element type, never an array type
  std::int32_t option = 0;         // the format's column option bits, kept as given
  std::int32_t ndim = -1;          // axes of an array column as stored; -1 when not given
  std::optional<std::vector<std::int64_t>> shape;  // fixed cell shape, stored (Fortran) order
  std::int32_t maxlen = 0;         // maximum string length as stored; 0 when not given
  TableRecord keywords;
  ColumnKind kind;

  /// The fixed cell shape in stored order, or null when the cells may have
  /// any shape.  An absent shape and a stored shape of no axes (what
  /// table.dat holds for such a column) mean the same: nothing may take the
  /// empty list for a cell shape of no axes.
  const std::vector<std::int64_t>* fixed_shape() const {
    return shape && !shape->empty() ? &*shape : nullptr;
  }

  bool operator==(const ColumnDesc&) const = default;
};

/// A table's description.
struct TableDesc {
  std::string name;
  std::string version;
  std::string comment;
  TableRecord keywords;
  TableRecord private_keywords;
  std::vector<ColumnDesc> columns;  // in file or dictionary order

  /// Builds a description from a description dictionary given as JSON text:
  /// every member is a column (tabledesc::column_from_desc_dict) except
  /// "_keywords_" and "_private_keywords_" (records: the table's keywords;
  /// other kinds are ignored) and "_define_hypercolumn_" (ignored).  Name,
  /// version and comment are empty.  Fails with Record for text that does
  /// not parse, or with the first failing column's error.
  static Result<TableDesc, TableDescError> from_desc_json(std::string_view text);
  /// The same from the description dictionary as a record, without the
  /// detour through JSON text (in which array values come back as records
  /// of "shape" and "array").  Fails with the first failing column's error.
  static Result<TableDesc, TableDescError> from_desc_record(const TableRecord& dict);

  bool operator==(const TableDesc&) const = default;
};

namespace tabledesc {

/// Reads the "TableDesc" object (no magic) at the cursor and leaves the
/// cursor after its last column description.  Errors: UnexpectedType for
/// another object, AipsIo for short Strings and integers, Record for keyword
/// records, data types and default values, UnknownColumnClass for a class
/// name that is none of the three known kinds.
Result<TableDesc, TableDescError> parse_table_desc(aipsio::Reader& in);

/// Reads one column description at the cursor.
Result<ColumnDesc, TableDescError> parse_column_desc(aipsio::Reader& in);

/// Builds one column description from one dictionary entry (a Record value
/// with the keys "valueType", "comment", "dataManagerType",
/// "dataManagerGroup", "option", "maxlen", "ndim", "shape", "keywords").  The
/// shape is given in C order and stored reversed.  Fails with a Message:
/// "column {name}: expected a desc dict, got {value}", "column {name}:
/// missing string valueType (None|Some({value}))" or "column {name}: bad
/// valueType {text}", or a description integer refused by desc_int32 or
/// desc_axis.
Result<ColumnDesc, TableDescError> column_from_desc_dict(std::string_view name,
                                                         const RecordValue& value);

/// Whether a description integer (option, maxlen, ndim) fits the signed
/// 32 bits it is stored in.
inline bool fits_desc_int(std::int64_t value) { return std::in_range<std::int32_t>(value); }

/// Whether an axis length of a fixed shape fits the signed 32 bits it is
/// stored in (the "IPosition" of table.dat).
inline bool fits_desc_axis(std::int64_t value) { return std::in_range<std::int32_t>(value); }

/// The description integer `key` ("maxlen", "ndim", "option") of `column`
/// as stored, or "column {column}: {key} {value} does not fit 32 bits":
/// a value past the stored width is refused, never wrapped.
Result<std::int32_t, TableDescError> desc_int32(std::string_view column, std::string_view key, std::int64_t value);

/// An axis length of `column`'s fixed shape, or "column {column}: shape axis
/// {value} does not fit 32 bits".
Result<std::int64_t, TableDescError> desc_axis(std::string_view column, std::int64_t value);


/// Axes of the array a cell without data holds in a column without a fixed
/// shape: ndim, and 1 when ndim is not given.  A stored ndim past what any
/// array can have (NumPy's limit of 64) counts as not given.
std::size_t unwritten_axes(const ColumnDesc& column);

/// The array of a cell that holds no array (never written, or a zero array
/// reference in the file): unwritten_axes(column) axes of length 0 (the
/// fixed shape's axis count when the column has one), no elements, of the
/// column's element type (UChar for Char, Double for types without array
/// data of their own).
ArrayValue unwritten_array(const ColumnDesc& column);

/// The value of a cell that was never written: the column's default for a
/// scalar column, an empty record for a record column, zeros of the fixed
/// shape (C order) for an array column with one, unwritten_array otherwise.
/// The fixed shape's element count must have been checked by the caller
/// (fixed_cell_elements); a count that does not fit in memory gives the
/// empty array rather than an allocation that cannot succeed.
RecordValue default_cell_value(const ColumnDesc& column);

/// Elements of one cell of the column's fixed shape (axes below 1 count as
/// 0): nothing when the column has no fixed shape; an error naming the
/// column when the product overflows or exceeds what one cell may hold
/// (2^40 bytes of the widest element).
Result<std::optional<std::uint64_t>, TableDescError> fixed_cell_elements(const ColumnDesc& column);

}  // namespace tabledesc
}  // namespace qv
