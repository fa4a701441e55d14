// The Python results of column reads (see column.h).
#include "convert/column.h"

#include <complex>
#include <string>
#include <type_traits>
#include <utility>

#include "convert/borrow.h"
#include "convert/ndarray.h"
#include "convert/to_py.h"
#include "core/errors.h"
#include "record/json.h"
#include "util/format.h"

namespace qv::python::convert {

namespace {

// Converts element `src` of a cell's data into the element type T of a
// column result; false when that source type has no conversion into T.
template <class T, class S>
constexpr bool kArrayConverts =
    std::is_same_v<T, S> ||
    (std::is_same_v<T, BoolElem> && std::is_same_v<S, std::uint8_t>) ||
    (std::is_same_v<T, std::int16_t> && std::is_same_v<S, std::int32_t>) ||
    (std::is_same_v<T, std::uint16_t> && std::is_same_v<S, std::uint8_t>) ||
    (std::is_same_v<T, std::int32_t> &&
     (std::is_same_v<S, BoolElem> || std::is_same_v<S, std::uint8_t> ||
      std::is_same_v<S, std::int16_t> || std::is_same_v<S, std::int64_t>)) ||
    (std::is_same_v<T, std::uint32_t> && std::is_same_v<S, std::int32_t>) ||
    (std::is_same_v<T, std::int64_t> &&
     (std::is_same_v<S, std::uint8_t> || std::is_same_v<S, std::int16_t> ||
      std::is_same_v<S, std::int32_t>)) ||
    (std::is_same_v<T, float> && std::is_same_v<S, double>) ||
    (std::is_same_v<T, double> && (std::is_same_v<S, float> || std::is_same_v<S, std::int32_t>)) ||
    (std::is_same_v<T, std::complex<float>> && std::is_same_v<S, std::complex<double>>) ||
    (std::is_same_v<T, std::complex<double>> && std::is_same_v<S, std::complex<float>>);

// The branches are tested in order: same type, into BoolElem, out of BoolElem, into complex, and
// last a plain cast. A Bool scalar arrives as `bool`, not BoolElem, so going to a number it takes
// the last branch and gives 1 or 0. Which pairs of T and S may come here is decided by the
// callers' rule tables, not here.
template <class T, class S>
T convert_element(const S& v) {
  if constexpr (std::is_same_v<T, S>) {
    return v;
  } else if constexpr (std::is_same_v<T, BoolElem>) {
    // Compares with zero instead of casting, so a stored byte of 2 becomes true, not its low bit.
    return BoolElem(v != 0);
  } else if constexpr (std::is_same_v<S, BoolElem>) {
    return static_cast<T>(v.value ? 1 : 0);
  } else if constexpr (std::is_same_v<T, std::complex<float>> || std::is_same_v<T, std::complex<double>>) {
    using Part = typename T::value_type;
    return T(static_cast<Part>(v.real()), static_cast<Part>(v.imag()));
  } else {
    // An int32 of 70000 put into an int16 gives 70000 - 65536 = 4464, with no error raised.
    return static_cast<T>(v);  // integers keep their low bits; floats round to nearest
  }
}

// The array form of a column result for element type T: cell i's elements
// fill slot i (cut or zero-padded to `per_cell`), converted where a rule
// exists; every other cell leaves its slot zero.
template <class T>
PyObject* array_column(std::span<const RecordValue> cells, std::span<const std::uint32_t> cell_shape,
                       std::uint64_t per_cell) {
  // The row axis goes in front of the cell's own axes: 5 cells of shape (3, 4) give (5, 3, 4),
  // with a `per_cell` of 12 and a total of 60.
  std::vector<std::uint64_t> shape{cells.size()};
  shape.insert(shape.end(), cell_shape.begin(), cell_shape.end());
  std::uint64_t total = 0;
  // The product is tested for overflow first, since a wrapped total could pass the second test.
  // Dividing the limit by sizeof(T) keeps the size in bytes, not just the element count, within
  // what NumPy can index.
  if (__builtin_mul_overflow(per_cell, std::uint64_t{cells.size()}, &total) ||
      total > static_cast<std::uint64_t>(NPY_MAX_INTP) / sizeof(T)) {
    return value_error(fmt::format("column result of shape {} is too large", shape));
  }
  // The vector starts zeroed, and the loop below relies on it: cells that are skipped, cells too
  // short for their slot and element types without a rule are simply not written.
  std::vector<T> out(static_cast<std::size_t>(total));
  for (std::size_t cell_idx = 0; cell_idx < cells.size(); ++cell_idx) {
    const ArrayValue* cell = cells[cell_idx].as_array();
    if (cell == nullptr) continue;
    T* slot = out.data() + cell_idx * per_cell;
    std::visit(
        [slot, per_cell](const auto& stored) {
          using S = typename std::remove_cvref_t<decltype(stored)>::value_type;
          // Being a compile-time test, this also keeps convert_element from being instantiated for
          // pairs it could not compile, such as a string into a number.
          if constexpr (kArrayConverts<T, S>) {
            // Elements are copied in storage order and only their number is compared with the
            // slot: with a `per_cell` of 4, a cell of 6 elements loses its last 2 and a cell of 3
            // leaves one zero. The cell's shape is not looked at here.
            const std::size_t count = std::min<std::size_t>(stored.size(), per_cell);
            for (std::size_t elem_idx = 0; elem_idx < count; ++elem_idx) {
              slot[elem_idx] = convert_element<T>(stored[elem_idx]);
            }
          }
        },
        static_cast<const ArrayDataVariant&>(cell->data));
  }
  return reshape_from(std::move(out), shape);
}

// The string-array dict of String array cells: each cell gives its first
// `per_cell` strings, padded with empty ones; other cells only empty ones.
PyObject* string_array_column(std::span<const RecordValue> cells,
                              std::span<const std::uint32_t> cell_shape, std::uint64_t per_cell) {
  std::vector<std::uint64_t> shape{cells.size()};
  shape.insert(shape.end(), cell_shape.begin(), cell_shape.end());
  std::uint64_t total = 0;
  // The strings become one flat list, so the limit is the longest list Python can index, not a
  // size in bytes.
  if (__builtin_mul_overflow(per_cell, std::uint64_t{cells.size()}, &total) ||
      total > static_cast<std::uint64_t>(PY_SSIZE_T_MAX)) {
    return value_error(fmt::format("column result of shape {} is too large", shape));
  }
  // PyList_New leaves the slots null, so the list must not reach other Python code before the loop
  // has filled each one. Leaving early on a failed string is allowed, because freeing a list skips
  // its null slots.
  PyRef texts(PyList_New(static_cast<Py_ssize_t>(total)));
  if (!texts) return nullptr;
  Py_ssize_t at = 0;
  for (const RecordValue& cell : cells) {
    const ArrayValue* array = cell.as_array();
    const std::vector<std::string>* stored =
        array != nullptr ? array->data.get_if<std::string>() : nullptr;
    // Runs to `per_cell` even for a cell without strings, so that each cell takes up the same
    // number of list items and the flat order agrees with `shape`.
    for (std::uint64_t elem_idx = 0; elem_idx < per_cell; ++elem_idx) {
      PyObject* text = stored != nullptr && elem_idx < stored->size()
                           ? text_to_py((*stored)[static_cast<std::size_t>(elem_idx)])
                           : PyUnicode_FromStringAndSize("", 0);
      if (text == nullptr) return nullptr;
      PyList_SET_ITEM(texts.get(), at++, text);  // steals text
    }
  }
  return string_array_dict(shape, texts.get());
}

// Scalar cells into a one-axis array of T: conv(cell) gives the element, or
// nothing for a cell that has no conversion (it stays zero).
template <class T, class Conv>
PyObject* scalar_column(std::span<const RecordValue> cells, Conv conv) {
  // T is BoolElem and not bool for Bool columns, since std::vector<bool> packs its elements into
  // bits and has no plain buffer to hand on.
  std::vector<T> out(cells.size());
  for (std::size_t cell_idx = 0; cell_idx < cells.size(); ++cell_idx) {
    if (std::optional<T> v = conv(cells[cell_idx])) out[cell_idx] = *v;
  }
  const std::uint64_t count = cells.size();
  return reshape_from(std::move(out), std::span<const std::uint64_t>(&count, 1));
}

// Scalar conversion rules: T from the listed value alternatives, in order.
template <class T, class... S>
std::optional<T> scalar_from(const RecordValue& cell) {
  // The fold tries each S in turn and stops converting once `out` is set. A cell holds one
  // alternative, so at most one S matches; a cell of a kind not listed leaves `out` empty, which
  // scalar_column turns into zero.
  std::optional<T> out;
  ((out || !cell.is<S>() ? void() : void(out = convert_element<T>(*cell.get_if<S>()))), ...);
  return out;
}

// The text a cell has in a list-of-str column result.
PyObject* cell_text(const RecordValue& cell) {
  if (const std::string* text = cell.as_string()) return text_to_py(*text);
  if (const TableRef* ref = cell.as_table()) return text_to_py(ref->path);
  // Reached by a cell that is neither text nor a table reference, such as a number in a column
  // whose first cell is a string; it appears as its JSON text, so the list still holds one str per
  // row.
  return text_to_py(cell.to_json_string_ctx(std::nullopt));
}

PyObject* text_column(std::span<const RecordValue> cells) { return list_of(cells, cell_text); }

}  // namespace

// The first cell alone picks the element type of the result, and later cells are converted to it
// or become zero. With a Double first, a Float cell of 1.5 is widened to 1.5, while a String cell
// gives 0.0.
PyObject* scalars_cells_to_array(std::span<const RecordValue> cells) {
  using std::complex;
  // With no cells there is no kind to go by, and the result is an empty int32 array.
  const RecordValue::Kind first = cells.empty() ? RecordValue::Int : cells.front().kind();
  switch (first) {
    case RecordValue::Bool: return scalar_column<BoolElem>(cells, scalar_from<BoolElem, bool>);
    case RecordValue::UChar:
      return scalar_column<std::uint8_t>(cells, scalar_from<std::uint8_t, std::uint8_t>);
    case RecordValue::Short:
      return scalar_column<std::int16_t>(cells, scalar_from<std::int16_t, std::int16_t, std::int32_t>);
    case RecordValue::UShort:
      return scalar_column<std::uint16_t>(cells, scalar_from<std::uint16_t, std::uint16_t>);
    case RecordValue::UInt:
      // An Int cell is taken too and wraps modulo 2^32: -1 becomes 4294967295.
      return scalar_column<std::uint32_t>(cells,
                                          scalar_from<std::uint32_t, std::int32_t, std::uint32_t>);
    case RecordValue::Int64:
      return scalar_column<std::int64_t>(
          cells, scalar_from<std::int64_t, std::uint8_t, std::int32_t, std::int64_t>);
    case RecordValue::Float: return scalar_column<float>(cells, scalar_from<float, float>);
    case RecordValue::Double: return scalar_column<double>(cells, scalar_from<double, float, double>);
    case RecordValue::Complex:
      return scalar_column<complex<float>>(cells, scalar_from<complex<float>, complex<float>>);
    case RecordValue::DComplex:
      return scalar_column<complex<double>>(
          cells, scalar_from<complex<double>, complex<float>, complex<double>>);
    case RecordValue::String:
    // column_to_python handles a leading string or table reference before it calls this function,
    // so from there this case is not reached.
    case RecordValue::Table: return text_column(cells);
    case RecordValue::Int:
    case RecordValue::Record:
    case RecordValue::Array: break;
  }
  // Int64 cells after a leading Int keep their low 32 bits: 5000000000 becomes 5000000000 -
  // 4294967296 = 705032704. Record and Array cells have no conversion here and give zeros.
  return scalar_column<std::int32_t>(cells, scalar_from<std::int32_t, std::int32_t, std::int64_t>);
}

namespace {

// A cell shape as Python writes a tuple: (2,), (3, 4), ().
std::string tuple_text(const std::vector<std::uint32_t>& shape) {
  if (shape.size() == 1) return fmt::format("({},)", shape[0]);
  return fmt::format("({})", fmt::join(shape, ", "));
}

}  // namespace

// Compares each array cell with the first one by shape, not by element count, so (2, 3) and (3, 2)
// are refused although both hold 6 elements. Cells that are not arrays are passed over, and a
// column without arrays is accepted. On false a ValueError is set.
bool cells_share_shape(std::string_view column, std::span<const RecordValue> cells) {
  const ArrayValue* first = nullptr;
  for (const RecordValue& cell : cells) {
    const ArrayValue* array = cell.as_array();
    if (array == nullptr) continue;
    if (first == nullptr) {
      first = array;
    } else if (array->shape != first->shape) {
      value_error(fmt::format("column {} has cells of differing shapes {} and {}; read it with getvarcol",
                              column, tuple_text(first->shape), tuple_text(array->shape)));
      return false;
    }
  }
  return true;
}

// Picks the form of the result from the leading cells, in this order: dicts for a leading record,
// an array or string-array dict when the first cell that is not a string is an array, a list of
// str for a leading string or table reference, and otherwise a one-axis array. Array cells are not
// checked for a common shape here; those that differ from the first are cut or padded to its size,
// which is what cells_share_shape can rule out beforehand.
PyObject* column_to_python(std::span<const RecordValue> cells) {
  if (!cells.empty() && cells.front().as_record() != nullptr) {
    // One dict per row, as a String column gives one str per row.
    return list_of(cells, [](const RecordValue& cell) { return cell_to_py(cell); });
  }
  // Leading strings are passed over so that an array further down still decides the form. A string
  // followed by a float array of shape (2,) gives a (2, 2) result whose first row is zeros.
  const auto first_other = std::find_if(cells.begin(), cells.end(),
                                        [](const RecordValue& c) { return !c.is<std::string>(); });
  if (first_other != cells.end()) {
    if (const ArrayValue* first = first_other->as_array()) {
      const std::span<const std::uint32_t> cell_shape(first->shape);
      const std::optional<std::uint64_t> per_cell = shape_product(cell_shape);
      // Tests whether the product could be formed, not whether it is zero: a cell shape with a
      // zero axis goes on and gives a result without elements.
      if (!per_cell) return value_error(fmt::format("cell shape {} is too large", first->shape));
      // The visit serves only to name the element type of the first array; its elements are read
      // later, along with those of the other cells. Arrays of another element type are converted
      // to this one where kArrayConverts has a rule.
      return std::visit(
          [&](const auto& stored) -> PyObject* {
            using T = typename std::remove_cvref_t<decltype(stored)>::value_type;
            if constexpr (std::is_same_v<T, std::string>) {
              return string_array_column(cells, cell_shape, *per_cell);
            } else {
              return array_column<T>(cells, cell_shape, *per_cell);
            }
          },
          static_cast<const ArrayDataVariant&>(first->data));
    }
  }
  if (!cells.empty() && (cells.front().is<std::string>() || cells.front().is<TableRef>())) {
    return text_column(cells);
  }
  return scalars_cells_to_array(cells);
}

namespace {

// Has two kinds of empty result that callers must tell apart: nullopt means the column type has no
// NumPy type number, while a null PyRef inside the optional means that the dimensions or the
// allocation failed.
std::optional<PyRef> new_column_array(DataType type, std::span<const std::uint64_t> shape, bool zeroed) {
  const std::optional<int> type_num = column_type_num(type);
  if (!type_num) return std::nullopt;
  std::optional<std::vector<npy_intp>> dims = npy_dims(shape);
  if (!dims) return PyRef();
  // Both steal the descriptor.
  const int nd = static_cast<int>(dims->size());
  // Made only after the dimensions are known to be usable, since returning between here and the
  // call that steals it would leak the reference. The final 0 in both calls asks for C order.
  PyArray_Descr* descr = PyArray_DescrFromType(*type_num);
  return PyRef(zeroed ? PyArray_Zeros(nd, dims->data(), descr, 0) : PyArray_Empty(nd, dims->data(), descr, 0));
}

}  // namespace

std::optional<PyRef> zeros_for_column(DataType type, std::span<const std::uint64_t> shape) {
  return new_column_array(type, shape, true);
}

// The elements start with arbitrary contents, so the caller must write each one before the array
// is read. fill_cells does not do this for short array cells or for scalars among larger cells.
std::optional<PyRef> empty_for_column(DataType type, std::span<const std::uint64_t> shape) {
  return new_column_array(type, shape, false);
}

namespace {

// Which element types of an Array cell, and which scalar variants, a buffer
// of element type T takes; everything else is written as zero.
template <class T, class S>
constexpr bool kFillsFromArray =
    (std::is_same_v<T, double> &&
     (std::is_same_v<S, std::int32_t> || std::is_same_v<S, float> || std::is_same_v<S, double>)) ||
    (std::is_same_v<T, float> && (std::is_same_v<S, float> || std::is_same_v<S, double>)) ||
    (std::is_same_v<T, std::int64_t> &&
     (std::is_same_v<S, std::uint8_t> || std::is_same_v<S, std::int16_t> ||
      std::is_same_v<S, std::int32_t> || std::is_same_v<S, std::int64_t>)) ||
    (std::is_same_v<T, std::int32_t> &&
     (std::is_same_v<S, BoolElem> || std::is_same_v<S, std::uint8_t> ||
      std::is_same_v<S, std::int16_t> || std::is_same_v<S, std::int32_t> ||
      std::is_same_v<S, std::int64_t>)) ||
    (std::is_same_v<T, std::int16_t> && (std::is_same_v<S, std::int16_t> || std::is_same_v<S, std::int32_t>)) ||
    ((std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t>) &&
     (std::is_same_v<S, std::int32_t> || std::is_same_v<S, std::uint32_t>)) ||
    (std::is_same_v<T, std::uint16_t> && (std::is_same_v<S, std::uint8_t> || std::is_same_v<S, std::uint16_t>)) ||
    (std::is_same_v<T, std::uint8_t> && std::is_same_v<S, std::uint8_t>) ||
    (std::is_same_v<T, BoolElem> && (std::is_same_v<S, BoolElem> || std::is_same_v<S, std::uint8_t>)) ||
    ((std::is_same_v<T, std::complex<double>> || std::is_same_v<T, std::complex<float>>) &&
     (std::is_same_v<S, std::complex<float>> || std::is_same_v<S, std::complex<double>>));

// Scalars: a Bool value is the alternative `bool`, not BoolElem.
template <class T, class S>
constexpr bool kFillsFromScalar =
    (std::is_same_v<T, double> &&
     (std::is_same_v<S, bool> || std::is_same_v<S, std::int32_t> || std::is_same_v<S, float> ||
      std::is_same_v<S, double>)) ||
    (std::is_same_v<T, float> &&
     (std::is_same_v<S, std::int32_t> || std::is_same_v<S, float> || std::is_same_v<S, double>)) ||
    (std::is_same_v<T, std::int64_t> &&
     (std::is_same_v<S, bool> || std::is_same_v<S, std::uint8_t> || std::is_same_v<S, std::int32_t> ||
      std::is_same_v<S, std::int64_t>)) ||
    (std::is_same_v<T, std::int32_t> &&
     (std::is_same_v<S, bool> || std::is_same_v<S, std::uint8_t> || std::is_same_v<S, std::int16_t> ||
      std::is_same_v<S, std::int32_t> || std::is_same_v<S, std::int64_t>)) ||
    (std::is_same_v<T, std::int16_t> &&
     (std::is_same_v<S, std::uint8_t> || std::is_same_v<S, std::int16_t> || std::is_same_v<S, std::int32_t>)) ||
    ((std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::uint32_t>) &&
     (std::is_same_v<S, std::int32_t> || std::is_same_v<S, std::uint32_t>)) ||
    (std::is_same_v<T, std::uint16_t> &&
     (std::is_same_v<S, std::uint8_t> || std::is_same_v<S, std::uint16_t> || std::is_same_v<S, std::int32_t>)) ||
    (std::is_same_v<T, std::uint8_t> && (std::is_same_v<S, bool> || std::is_same_v<S, std::uint8_t>)) ||
    (std::is_same_v<T, BoolElem> &&
     (std::is_same_v<S, bool> || std::is_same_v<S, std::uint8_t> || std::is_same_v<S, std::int32_t>)) ||
    ((std::is_same_v<T, std::complex<double>> || std::is_same_v<T, std::complex<float>>) &&
     (std::is_same_v<S, std::complex<float>> || std::is_same_v<S, std::complex<double>>));

// `idx` counts elements, not bytes, so sizeof(T) must equal the item size of the buffer; the
// pairing in kFillKinds provides for that.
template <class T>
void store_element(char* base, std::uint64_t idx, T v) {
  std::memcpy(base + idx * sizeof(T), &v, sizeof(T));  // the buffer may be unaligned
}

// Step 7 of the fill for a buffer of T: touches no Python object, so it
// runs with the interpreter lock released.
template <class T>
void fill_cells(char* base, std::uint64_t total, std::span<const RecordValue> cells,
                std::uint64_t per_cell) {
  for (std::uint64_t cell_idx = 0; cell_idx < cells.size(); ++cell_idx) {
    const RecordValue& cell = cells[static_cast<std::size_t>(cell_idx)];
    if (const ArrayValue* array = cell.as_array()) {
      if (per_cell == 0) continue;  // an all-scalar fill skips arrays
      const std::uint64_t start = cell_idx * per_cell;
      std::visit(
          [&](const auto& stored) {
            using S = typename std::remove_cvref_t<decltype(stored)>::value_type;
            const std::uint64_t count = std::min<std::uint64_t>(per_cell, stored.size());
            // Three limits apply: the slot, the stored data and the buffer. With a `per_cell` of
            // 4, cell 2 starts at 8; if it stores 3 elements, 8 to 10 are written and 11 keeps
            // what the buffer held. With a total of 10 the loop stops after 9.
            for (std::uint64_t elem_idx = 0; elem_idx < count && start + elem_idx < total; ++elem_idx) {
              // Without a rule for the pair of types, the zero is still stored over the old
              // contents, unlike the elements past the end of a short cell, which are left alone.
              T v{};
              if constexpr (kFillsFromArray<T, S>) {
                v = convert_element<T>(stored[static_cast<std::size_t>(elem_idx)]);
              }
              store_element(base, start + elem_idx, v);
            }
          },
          static_cast<const ArrayDataVariant&>(array->data));
      continue;
    }
    // A scalar owns one element, at its own index, when cells are one element
    // each; with larger cells it goes nowhere (only array cells set them).
    if (per_cell > 1 || cell_idx >= total) continue;
    // Stays zero when the alternative has no rule for T, as with a string in a numeric buffer, so
    // the row is overwritten with zero and not skipped.
    T v{};
    std::visit(
        [&v](const auto& scalar) {
          using S = std::remove_cvref_t<decltype(scalar)>;
          if constexpr (kFillsFromScalar<T, S>) v = convert_element<T>(scalar);
        },
        static_cast<const RecordValueVariant&>(cell));
    store_element(base, cell_idx, v);
  }
}

// The buffer element types in the order they are tested, with their fills.
struct FillKind {
  int type_num;
  // Takes the buffer start, its element count, the cells and the elements per cell. T appears only
  // in the body of fill_cells, so all its instantiations fit this one pointer type.
  void (*fill)(char*, std::uint64_t, std::span<const RecordValue>, std::uint64_t);
};

// A new entry needs a T of exactly the NumPy type's item size, and rules for T in kFillsFromArray
// and kFillsFromScalar; without rules its fill would compile and write only zeros.
constexpr FillKind kFillKinds[] = {
    {NPY_FLOAT64, fill_cells<double>},
    {NPY_FLOAT32, fill_cells<float>},
    {NPY_INT64, fill_cells<std::int64_t>},
    {NPY_INT32, fill_cells<std::int32_t>},
    {NPY_INT16, fill_cells<std::int16_t>},
    {NPY_ULONG, fill_cells<std::uint64_t>},
    {NPY_UINT32, fill_cells<std::uint32_t>},
    {NPY_UINT16, fill_cells<std::uint16_t>},
    {NPY_UINT8, fill_cells<std::uint8_t>},
    {NPY_BOOL, fill_cells<BoolElem>},
    {NPY_COMPLEX128, fill_cells<std::complex<double>>},
    {NPY_COMPLEX64, fill_cells<std::complex<float>>},
};
// The NPY_ULONG entry is filled as 64-bit values, which would overrun the buffer where unsigned
// long has 4 bytes, as on 64-bit Windows; the build stops there instead.
static_assert(sizeof(unsigned long) == sizeof(std::uint64_t));

}  // namespace

// Finds the fill for the buffer's dtype, then makes all checks that can raise, and only then
// writes, so a refused buffer is left unchanged. False means that an exception is set.
bool fill_buffer_by_dtype(PyObject* buffer, std::span<const RecordValue> cells,
                          std::uint64_t per_cell) {
  const FillKind* kind = nullptr;
  for (const FillKind& candidate : kFillKinds) {
    if (is_array_of(buffer, candidate.type_num)) {
      kind = &candidate;
      break;
    }
  }
  if (kind == nullptr) {
    // The dtype's own text goes into the message; if fetching it fails, that error is the one the
    // caller sees.
    PyRef dtype(PyObject_GetAttrString(buffer, "dtype"));
    if (!dtype) return false;
    PyRef text(PyObject_Str(dtype.get()));
    if (!text) return false;
    std::optional<std::string_view> name = to_str(text.get());
    if (!name) return false;
    type_error(fmt::format("getcolnp: unsupported buffer dtype {}", *name));
    return false;
  }
  PyArrayObject* arr = as_array(buffer);
  // Taken before the interpreter lock is released, because other Python threads can run during the
  // fill. As a local of the whole function it outlasts the inner block, so it is given up only
  // after the lock is held again.
  std::optional<ArrayBorrow> borrow = ArrayBorrow::take(arr, ArrayBorrow::Mode::Exclusive);
  if (!borrow) return false;
  char* base = PyArray_BYTES(arr);
  // The fill addresses elements by their offset from the start, so the memory must have no gaps.
  // Either axis order will do: cell i takes the elements from i * per_cell on in memory order,
  // whatever the axes are.
  if (base == nullptr || !(PyArray_IS_C_CONTIGUOUS(arr) || PyArray_IS_F_CONTIGUOUS(arr))) {
    value_error("getcolnp: non-contiguous buffer");
    return false;
  }
  if (!PyArray_ISWRITEABLE(arr)) {
    value_error("getcolnp: buffer is not writeable");
    return false;
  }
  // The element count over all axes; fill_cells checks its index against it, so more cells than
  // the buffer can hold do not write past its end.
  const auto total = static_cast<std::uint64_t>(PyArray_SIZE(arr));
  {
    ReleaseGil unlocked;  // no Python object below: the cells are ours, the buffer raw memory
    kind->fill(base, total, cells, per_cell);
  }
  return true;
}

}  // namespace qv::python::convert
