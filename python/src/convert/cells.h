// Python values as the cells of a column, in the steps every way in takes
// in this order: classify (what the value is, found once by
// classify_value and kept with it: a NumPy array of numbers, an object
// array, a list or tuple, a dict, a NumPy or Python scalar of a known kind),
// prepare (an array cast once to the column's dtype, each element the cast
// changes checked by the value rule first), then the cells made from it
// (cells_of: arrays cut along their first axis, lists and object arrays item
// by item as Python values, each fitted to the column's type).
//
// The column writes of quorvel.tables and the image writer's putdata (a
// raster is one array cell of its element type) both convert through here,
// so that a value one takes the other takes too.  Every function runs with
// the interpreter lock held; an empty optional or false means an exception
// is set.
#pragma once

#include "core/numpy_api.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "convert/from_py.h"
#include "core/binding.h"
#include "tabledesc/value_fit.h"
#include "types/data_type.h"
#include "types/value.h"

namespace qv::python::convert {

// NumPy buffers truncate fractions into integer columns, as their casts do;
// Python scalars and lists refuse them.
inline constexpr tabledesc::FitFrom kFromNumpy{true, false};
inline constexpr tabledesc::FitFrom kFromPython{false, false};

/// What the conversion needs to know of a column before converting values.
struct ColumnFacts {
  std::optional<DataType> type;  // none: a column outside the description
  bool array = false;
  std::string name;
  std::string label;  // set: what a refusal begins with in place of "column {name}: row {row}"
};

/// Where the cells made from one value go: `nrow` cells from `first_row`, or
/// in single-cell mode the whole value as the one cell of `first_row`.  A
/// refusal names the row of the element it refuses.
struct CellPlace {
  std::uint64_t first_row = 0;
  std::uint64_t nrow = 0;
  bool single_cell = false;
  bool python_list = false;  // a list given to putcell: its items are Python values, fractions refused
};

/// A Python value as the put path sees it.  Every later step dispatches on
/// the kind; none looks at the object's type again.
struct Input {
  enum class Kind : std::uint8_t {
    Array,        // a NumPy array, not of objects or texts (numbers of either byte order, date-times, bytes)
    ObjectArray,  // a NumPy object array: its elements are Python values
    Sequence,     // a list or tuple (a NumPy text array as its tolist())
    Dict,         // a string-array dict or a row dict
    Foreign,      // another object with a dtype: cast by its own astype
    Plain,        // any other Python object, NumPy scalars too (fitted as Python values are, never cast)
  };
  Kind kind = Kind::Plain;
  PyRef value;
  tabledesc::FitFrom from = kFromNumpy;  // how an Array's elements are fitted
  ValueKind as_value{};                  // what `value` is as a table value, when taken as one
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

/// What a refusal of the value for `row` begins with: "column {name}: row
/// {row}", or the facts' label.
std::string refusal_place(const ColumnFacts& facts, std::uint64_t row);

/// With a TypeError or ValueError set whose text does not name `column`
/// yet: the same error with "column {column}: " in front, so that every
/// refusal of a write says which column refused.  Returns false.
bool name_column_in_error(std::string_view column);

/// Raises the value rule's refusal of the value of `row` (TypeError for a
/// wrong kind, ValueError for a value out of range); for an array column
/// the element `element` of the cell.
void raise_unfit(const ColumnFacts& facts, std::uint64_t row, tabledesc::FitError error,
                 std::optional<std::uint64_t> element = std::nullopt);

/// `obj`, of the kind `kind` classify_value found, converted; a number
/// known by its exact value is fitted to the column's own type.
std::optional<RecordValue> table_value(PyObject* obj, ValueKind kind, const ColumnFacts& facts, std::uint64_t row,
                                       std::optional<std::uint64_t> element = std::nullopt);
/// The same for a value not classified yet.
std::optional<RecordValue> table_value(PyObject* obj, const ColumnFacts& facts, std::uint64_t row,
                                       std::optional<std::uint64_t> element = std::nullopt);

/// Step 1: the Input of `given`, of the kind classify_value found.  A
/// masked array (or a value holding one) is refused, naming `column`; NumPy
/// texts become Python texts (tolist), as a table holds them.
std::optional<Input> input_of(PyObject* given, ValueKind as_value, std::string_view column);
/// Step 1 for a value not classified yet.
std::optional<Input> classify(PyObject* given, std::string_view column);

/// Step 2: an Array cast to the column's dtype (every element the cast
/// would change checked by the value rule first; a column without a dtype
/// only checks), another object with a dtype cast by its own astype and
/// classified again.  The other kinds are taken as they are.
bool prepare(Input& in, const ColumnFacts& facts, const CellPlace& place);

/// Steps 2 and 3: the cells of a classified value for the column of `facts`.
std::optional<std::vector<RecordValue>> cells_of(Input& in, const ColumnFacts& facts, const CellPlace& place);
/// Steps 1 to 3.
std::optional<std::vector<RecordValue>> cells_for(const ColumnFacts& facts, PyObject* value, const CellPlace& place);

/// `value` converted as one whole cell for `row` by the casts and cutting
/// of the column writes in single-cell mode.  A list or an array of one or
/// more axes for a scalar column becomes an array value, which the column
/// then refuses.
std::optional<RecordValue> whole_cell(const ColumnFacts& facts, PyObject* value, ValueKind kind, std::uint64_t row,
                                      bool python_list = false);

/// `value` as one array cell of element type `type`, converted and fitted
/// as putcell converts a cell of an array column of that type (NumPy
/// arrays checked, then cast as NumPy casts; lists made arrays; exact
/// numbers by their value).  Refusals begin with `label` and ": ".
std::optional<RecordValue> array_cell_of(PyObject* value, DataType type, std::string label);

/// The elements [from, to) of `data` as data of the same element type.
ArrayData data_range(const ArrayData& data, std::uint64_t from, std::uint64_t to);

/// Cuts a whole array into cells along its first axis: cell i holds elements
/// [i * size, (i + 1) * size) with the shape of the other axes (one element,
/// no axes, for a one-axis array), for at most `nrow` cells; in single-cell
/// mode the first cell is the whole array.  A zero-axis array gives no cells.
/// One cell of all the elements takes them over without a copy.
std::vector<RecordValue> ndarray_cells_typed(ArrayValue&& whole, std::uint64_t nrow, bool single_cell);

}  // namespace qv::python::convert
