// A query result made a table on disk (see result_table.h).
#include "taql/statements/result_table.h"

#include <algorithm>
#include <bit>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "datafile/datafile.h"
#include "table/create.h"
#include "table/writable.h"
#include "tabledesc/type_name.h"
#include "tabledesc/value_fit.h"
#include "taql/eval/column_rows.h"
#include "taql/statements/write_frame.h"
#include "util/format.h"

namespace qv::taql {

namespace fs = std::filesystem;

namespace {

// Whether every value is an array of the shape `shape`.
bool one_shape(const std::vector<RecordValue>& values, const std::vector<std::uint32_t>& shape) {
  for (const RecordValue& v : values) {
    const ArrayValue* array = v.as_array();
    if (array == nullptr || array->shape != shape) return false;
  }
  return true;
}

enum class TypeFamily : std::uint8_t { Bool, Integer, Real, Complex, Text, Other };

TypeFamily family_of(DataType t) {
  switch (t) {
    case DataType::Bool: return TypeFamily::Bool;
    case DataType::UChar: case DataType::Short: case DataType::UShort: case DataType::Int: case DataType::UInt:
    case DataType::Int64: return TypeFamily::Integer;
    case DataType::Float: case DataType::Double: return TypeFamily::Real;
    case DataType::Complex: case DataType::DComplex: return TypeFamily::Complex;
    case DataType::String: return TypeFamily::Text;
    default: return TypeFamily::Other;
  }
}

// The one scalar type that holds the values of both `a` and `b`, as NumPy
// promotes: a Bool goes into any number, integers of two widths into
// Int64, an integer beside a real into Double, a real beside a complex into
// DComplex.  None for a text beside a number, a record beside anything
// else: no type holds both, and one of them would be stored as something
// it is not.
std::optional<DataType> common_type(DataType a, DataType b) {
  if (a == b) return a;
  const TypeFamily fa = family_of(a);
  const TypeFamily fb = family_of(b);
  if (fa == TypeFamily::Text || fb == TypeFamily::Text || fa == TypeFamily::Other || fb == TypeFamily::Other) {
    return std::nullopt;
  }
  if (fa == TypeFamily::Bool) return b;
  if (fb == TypeFamily::Bool) return a;
  if (fa == TypeFamily::Complex || fb == TypeFamily::Complex) return DataType(DataType::DComplex);
  if (fa == TypeFamily::Real || fb == TypeFamily::Real) return DataType(DataType::Double);
  return DataType(DataType::Int64);
}

// The type a value asks of its column: its own (an array's element type),
// a subtable reference's path a String.
DataType cell_type(const RecordValue& v) {
  if (const ArrayValue* array = v.as_array()) return array->data.element_type();
  if (v.is<qv::TableRef>()) return DataType::String;
  return v.data_type();
}

// The column of `values`: of the one type that holds every value
// (common_type), an array column when the values are arrays.  Values that
// no one type holds, or arrays beside scalars, fail naming the column and
// the two rows.
Result<ColumnDesc, TaqlError> describe_column(const std::string& name, const std::vector<RecordValue>& values,
                                              const std::optional<EmptyColumnType>& empty_type,
                                              const ResultTableRules& rules) {
  ColumnDesc col;
  col.name = name;
  col.data_manager_type = "StandardStMan";
  col.data_manager_group = "StandardStMan";
  if (values.empty() && empty_type) {
    // No value: the type of the column or expression the values come from.
    col.data_type = empty_type->type;
    if (empty_type->array) {
      col.kind = ColumnKind::array();
      col.ndim = empty_type->ndim;
      if (rules.fixed_shape && !empty_type->shape.empty()) {
        col.shape = std::vector<std::int64_t>(empty_type->shape.rbegin(), empty_type->shape.rend());
      }
    } else if (col.data_type == DataType::Record) {
      col.kind = ColumnKind::scalar_record();
    } else {
      col.kind = ColumnKind::scalar(tabledesc::zero_value(col.data_type));
    }
    return col;
  }
  if (values.empty()) {
    col.data_type = rules.empty_column;
    col.kind = ColumnKind::scalar(tabledesc::zero_value(col.data_type));
    return col;
  }
  const RecordValue& first = values.front();
  const bool arrays = first.as_array() != nullptr;
  DataType type = cell_type(first);
  for (std::size_t row = 1; row < values.size(); ++row) {
    const RecordValue& v = values[row];
    const DataType here = cell_type(v);
    const bool array_here = v.as_array() != nullptr;
    std::optional<DataType> both = array_here == arrays ? common_type(type, here) : std::nullopt;
    if (type == DataType::Record && here == DataType::Record) both = type;
    if (!both) {
      const auto what = [](bool array, DataType t) {
        static constexpr std::string_view kOne[] = {"a boolean", "an integer", "a real", "a complex number", "a text"};
        static constexpr std::string_view kMany[] = {"booleans", "integers", "reals", "complex numbers", "texts"};
        const auto f = static_cast<std::size_t>(family_of(t));
        if (f >= std::size(kOne)) return fmt::format("{}{} value", array ? "an array of " : "a ", t.name());
        return array ? fmt::format("an array of {}", kMany[f]) : std::string(kOne[f]);
      };
      return TaqlError::eval(fmt::format("column {}: no one column type holds {} (row 0) and {} (row {})", name,
                                         what(arrays, cell_type(first)), what(array_here, here), row));
    }
    type = *both;
  }
  if (const ArrayValue* array = first.as_array()) {
    col.data_type = type;
    col.kind = ColumnKind::array();
    col.ndim = static_cast<std::int32_t>(array->shape.size());
    if (rules.fixed_shape && one_shape(values, array->shape)) {
      col.shape = std::vector<std::int64_t>(array->shape.rbegin(), array->shape.rend());  // stored order
    }
    return col;
  }
  if (first.is<TableRecord>()) {
    col.data_type = DataType::Record;
    col.kind = ColumnKind::scalar_record();
    return col;
  }
  col.data_type = type;
  col.kind = ColumnKind::scalar(tabledesc::zero_value(col.data_type));
  return col;
}

// The column of typed cells: their element type, and for arrays their
// shape, as the first of the same cells given as values would make it.
ColumnDesc describe_typed_column(const std::string& name, const TypedCells& cells, const ResultTableRules& rules) {
  ColumnDesc col;
  col.name = name;
  col.data_manager_type = "StandardStMan";
  col.data_manager_group = "StandardStMan";
  col.data_type = cells.type;
  if (cells.shape.empty()) {
    col.kind = ColumnKind::scalar(tabledesc::zero_value(col.data_type));
    return col;
  }
  col.kind = ColumnKind::array();
  col.ndim = static_cast<std::int32_t>(cells.shape.size());
  if (rules.fixed_shape) col.shape = std::vector<std::int64_t>(cells.shape.rbegin(), cells.shape.rend());
  return col;
}

// The typed cells of a result column that go to the builder as the bytes
// it stores (scalars and arrays of the types it takes encoded, on a host of
// their byte order; an array column without a fixed shape, as SELECT ...
// INTO makes it, with the one shape of its cells); the others become values
// again.
std::optional<EncodedCells> encoded_for_builder(const ColumnDesc& col, TypedCells& cells) {
  if constexpr (std::endian::native != std::endian::little) return std::nullopt;
  if (!table::takes_encoded_cells(col)) return std::nullopt;
  std::vector<std::uint32_t> shape;
  if (col.kind.is_array() && col.fixed_shape() == nullptr) shape = cells.shape;
  return EncodedCells(std::move(cells.bytes), std::move(shape));
}

// The fill of a result column of texts (see ValueFill): the values of the
// rows asked for, made from the held texts.
CellFill text_fill(std::shared_ptr<const TypedCells> cells) {
  ValueFill fill;
  fill.make = [cells](std::uint64_t first, std::uint64_t count, std::vector<RecordValue>& out) -> std::error_code {
    if (first > cells->count || count > cells->count - first) return std::make_error_code(std::errc::invalid_argument);
    out.reserve(out.size() + static_cast<std::size_t>(count));
    for (std::uint64_t k = first; k < first + count; ++k) out.emplace_back(std::string(cells->texts.at(k)));
    return {};
  };
  // The texts where they are held: a view touches only where its text
  // lies, so that the builder reads a text's bytes only where it copies them.
  fill.texts = [cells](std::uint64_t first, std::uint64_t count, std::vector<std::string_view>& out) -> std::error_code {
    if (first > cells->count || count > cells->count - first) return std::make_error_code(std::errc::invalid_argument);
    out.reserve(out.size() + static_cast<std::size_t>(count));
    for (std::uint64_t k = first; k < first + count; ++k) out.push_back(cells->texts.at(k));
    return {};
  };
  return fill;
}

// The fill a builder takes of cells made on request for `col`, of the kind
// `cells` tells: an array column without a fixed shape (as SELECT ... INTO
// makes it) with the one shape of its cells in every row.
CellFill fill_of_column(const ColumnDesc& col, const CellFill& fill, const TypedCells& cells) {
  if (!col.kind.is_array() || col.fixed_shape() != nullptr || value_fill(fill) != nullptr) return fill;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rows;
  if (cells.count != 0) rows.emplace_back(0, cells.count);
  return ShapedFill{fill, std::vector<std::int64_t>(cells.shape.rbegin(), cells.shape.rend()), std::move(rows)};
}

// The values of one column as its cells: subtable references as their path
// texts, a value of another type than the column's converted as a cell
// write converts it, the column filled up to `nrow` with default cells.
Result<void, TaqlError> conform(const ColumnDesc& col, std::vector<RecordValue>& values, std::uint64_t nrow) {
  if (values.size() > nrow) return TaqlError(WriteTableError::row_out_of_range(nrow, nrow));
  for (std::size_t row = 0; row < values.size(); ++row) {
    RecordValue& v = values[row];
    if (const auto* ref = v.get_if<qv::TableRef>()) v = RecordValue(ref->path);
    if (!col.kind.is_array() && !v.is<ArrayValue>() && v.data_type() == col.data_type) continue;
    auto cell = tabledesc::fit_cell(col, std::move(v), kTaqlFit);
    if (!cell) return TaqlError::eval(fmt::format("column {}: row {}: {}", col.name, row, cell.error().message()));
    v = std::move(*cell);
  }
  values.resize(static_cast<std::size_t>(nrow), table::default_cell_value(col));
  return {};
}

// What a table write made that was not there before: the directories it
// created and the lock file.  Unless kept, they are removed again when the
// write fails, by an error or by an exception such as a failed allocation,
// so that a refused write leaves the path as it found it.
class MadeForWrite {
 public:
  explicit MadeForWrite(const fs::path& dir) {
    std::error_code ec;
    for (fs::path at = dir; !at.empty() && !fs::exists(at, ec); at = at.parent_path()) {
      first_made_ = at;
      if (at == at.parent_path()) break;
    }
    lock_was_there_ = fs::exists(dir / "table.lock", ec) || fs::is_symlink(dir / "table.lock", ec);
    lock_ = dir / "table.lock";
  }
  MadeForWrite(const MadeForWrite&) = delete;
  MadeForWrite& operator=(const MadeForWrite&) = delete;
  ~MadeForWrite() {
    if (kept_) return;
    std::error_code ec;
    if (!first_made_.empty()) {
      fs::remove_all(first_made_, ec);
    } else if (!lock_was_there_) {
      fs::remove(lock_, ec);
    }
  }
  void keep() { kept_ = true; }

 private:
  fs::path first_made_;  // the outermost directory the write creates; empty when it exists
  fs::path lock_;
  bool lock_was_there_ = false;
  bool kept_ = false;
};

// A result that stands for the table it was selected from keeps that
// table's table.info (its kind, a MeasurementSet's say) beside its keywords,
// so that a copy of it is of that kind too.  A source without one gives none.
Result<void, TaqlError> keep_source_info(const fs::path& dir, const std::string& source_dir) {
  if (source_dir.empty()) return {};
  auto info = datafile::read_file(fs::path(source_dir) / "table.info");
  if (!info) return {};
  if (auto written = datafile::write_atomic(dir / "table.info", *info, datafile::Durability::Unsynced); !written) {
    return TaqlError::eval(datafile::io_text(dir / "table.info", written.error()));
  }
  return {};
}

}  // namespace

Result<void, TaqlError> write_whole_table(const table::StoresHeld& held, const std::string& path, TableDesc desc,
                                          const std::vector<std::vector<RecordValue>>& values,
                                          std::uint64_t nrow, const table::EncodedColumns* encoded,
                                          const StreamedColumns* streamed) {
  // A new table: one at the path is replaced whole once this one is
  // complete (table::NewTableSite), written aside until then.
  auto site = table::NewTableSite::at(table::absolute_dir(path));
  if (!site) return TaqlError(WriteTableError(std::move(site).error()));
  const fs::path& dir = site->build_dir();
  MadeForWrite made(dir);  // outlives the hold, whose lock file it may remove
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return TaqlError::eval(fmt::format("cannot create {}: {}", path, ec.message()));
  {
    QV_ASSIGN_OR_RETURN(std::unique_ptr<WriteHold> hold, WriteHold::take(held, dir, false));
    QV_TRY(hold->replace(std::move(desc), values, nrow, encoded, streamed, site->recorder()));
  }
  if (auto finished = site->finish(""); !finished) return TaqlError(WriteTableError(std::move(finished).error()));
  made.keep();
  return {};
}

Result<TableDesc, TaqlError> describe_result(const TaqlTable& result, const ResultTableRules& rules) {
  TableDesc desc;
  if (rules.keep_keywords) desc.keywords = result.source_keywords;
  std::unordered_set<std::string_view> names;  // a result of many columns is checked in linear time
  for (std::size_t col_idx = 0; col_idx < result.colnames.size(); ++col_idx) {
    const std::string& name = result.colnames[col_idx];
    if (!names.insert(name).second) return TaqlError::eval(fmt::format("column {} is given twice", name));
    if (col_idx < result.typed.size() && result.typed[col_idx] && result.typed[col_idx]->count != 0) {
      desc.columns.push_back(describe_typed_column(name, *result.typed[col_idx], rules));
      continue;
    }
    static const std::vector<RecordValue> kNone;
    const std::vector<RecordValue>& values = col_idx < result.columns.size() ? result.columns[col_idx] : kNone;
    static const std::optional<EmptyColumnType> kUntold;
    const std::optional<EmptyColumnType>& empty_type =
        col_idx < result.empty_types.size() ? result.empty_types[col_idx] : kUntold;
    QV_ASSIGN_OR_RETURN(ColumnDesc col, describe_column(name, values, empty_type, rules));
    desc.columns.push_back(std::move(col));
  }
  return desc;
}

Result<void, TaqlError> write_result_table(const table::StoresHeld& held, const fs::path& dir, TaqlTable result,
                                           const ResultTableRules& rules, const StreamedColumns* fills) {
  QV_ASSIGN_OR_RETURN(TableDesc desc, describe_result(result, rules));
  const std::uint64_t nrow = result.nrows();
  result.columns.resize(desc.columns.size());
  result.typed.resize(desc.columns.size());
  table::EncodedColumns encoded(desc.columns.size());
  StreamedColumns streamed(desc.columns.size());
  bool any_streamed = false;
  for (std::size_t col_idx = 0; col_idx < desc.columns.size(); ++col_idx) {
    if (fills != nullptr && col_idx < fills->size() && (*fills)[col_idx] && result.typed[col_idx]) {
      streamed[col_idx] = fill_of_column(desc.columns[col_idx], (*fills)[col_idx], *result.typed[col_idx]);
      result.typed[col_idx].reset();
      any_streamed = true;
      continue;
    }
    if (std::optional<TypedCells>& typed = result.typed[col_idx]; typed && typed->type == DataType::String &&
                                                                  typed->shape.empty()) {
      // Texts held once: the builder asks for them a stretch at a time.
      streamed[col_idx] = text_fill(std::make_shared<const TypedCells>(std::move(*typed)));
      typed.reset();
      any_streamed = true;
      continue;
    }
    if (std::optional<TypedCells>& typed = result.typed[col_idx]) {
      // Of the column's own type already: either the builder's bytes, or
      // values that need no conversion.
      encoded[col_idx] = encoded_for_builder(desc.columns[col_idx], *typed);
      if (!encoded[col_idx]) result.columns[col_idx] = boxed_cells(*typed);
      typed.reset();
      continue;
    }
    QV_TRY(conform(desc.columns[col_idx], result.columns[col_idx], nrow));
  }
  if (rules.scratch) {
    auto created = table::create_table_encoded(dir, desc, result.columns, encoded, nrow,
                                               datafile::Durability::Unsynced, any_streamed ? &streamed : nullptr);
    if (!created) return TaqlError(WriteTableError(std::move(created).error()));
    if (rules.keep_keywords) QV_TRY(keep_source_info(dir, result.source_dir));
    return {};
  }
  return write_whole_table(held, dir.string(), std::move(desc), result.columns, nrow, &encoded,
                           any_streamed ? &streamed : nullptr);
}

}  // namespace qv::taql
