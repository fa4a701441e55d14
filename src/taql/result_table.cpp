// A query result made a table on disk (see result_table.h).
#include "taql/result_table.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "table/create.h"
#include "table/writable.h"
#include "tabledesc/type_name.h"
#include "taql/write_frame.h"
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

ColumnDesc describe_column(const std::string& name, const std::vector<RecordValue>& values,
                           const ResultTableRules& rules) {
  ColumnDesc col;
  col.name = name;
  col.data_manager_type = "StandardStMan";
  col.data_manager_group = "StandardStMan";
  if (values.empty()) {
    col.data_type = rules.empty_column;
    col.kind = ColumnKind::scalar(tabledesc::zero_value(col.data_type));
    return col;
  }
  const RecordValue& first = values.front();
  if (const ArrayValue* array = first.as_array()) {
    col.data_type = array->data.element_type();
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
  // A subtable reference is kept as its path text.  Integers that an
  // expression gives beside reals (IIF(c, 1, 2.5)) make a Double column, as
  // the reals could not be stored as integers.
  col.data_type = first.is<qv::TableRef>() ? DataType(DataType::String) : first.data_type();
  if (first.is<std::int64_t>() && std::any_of(values.begin(), values.end(), [](const RecordValue& v) {
        return v.is<double>();
      })) {
    col.data_type = DataType::Double;
  }
  col.kind = ColumnKind::scalar(tabledesc::zero_value(col.data_type));
  return col;
}

// The values of one column as its cells: subtable references as their path
// texts, a value of another type than the column's converted as a cell
// write converts it, the column filled up to `nrow` with default cells.
Result<void, TaqlError> conform(const ColumnDesc& col, std::vector<RecordValue>& values, std::uint64_t nrow) {
  if (values.size() > nrow) return TaqlError(WriteTableError::row_out_of_range(nrow, nrow));
  for (RecordValue& v : values) {
    if (const auto* ref = v.get_if<qv::TableRef>()) v = RecordValue(ref->path);
    if (!col.kind.is_array() && !v.is<ArrayValue>() && v.data_type() == col.data_type) continue;
    auto cell = table::cell_for_column(col, std::move(v));
    if (!cell) return TaqlError(std::move(cell).error());
    v = std::move(*cell);
  }
  values.resize(static_cast<std::size_t>(nrow), table::default_cell_value(col));
  return {};
}

}  // namespace

Result<TableDesc, TaqlError> describe_result(const TaqlTable& result, const ResultTableRules& rules) {
  TableDesc desc;
  if (rules.keep_keywords) desc.keywords = result.source_keywords;
  for (std::size_t col_idx = 0; col_idx < result.colnames.size(); ++col_idx) {
    const std::string& name = result.colnames[col_idx];
    for (const ColumnDesc& earlier : desc.columns) {
      if (earlier.name == name) return TaqlError::eval(fmt::format("column {} is given twice", name));
    }
    static const std::vector<RecordValue> kNone;
    const std::vector<RecordValue>& values = col_idx < result.columns.size() ? result.columns[col_idx] : kNone;
    desc.columns.push_back(describe_column(name, values, rules));
  }
  return desc;
}

Result<void, TaqlError> write_result_table(const fs::path& dir, TaqlTable result, const ResultTableRules& rules) {
  QV_ASSIGN_OR_RETURN(TableDesc desc, describe_result(result, rules));
  const std::uint64_t nrow = result.nrows();
  result.columns.resize(desc.columns.size());
  for (std::size_t col_idx = 0; col_idx < desc.columns.size(); ++col_idx) {
    QV_TRY(conform(desc.columns[col_idx], result.columns[col_idx], nrow));
  }
  if (rules.scratch) {
    auto created = table::create_table(dir, desc, result.columns, datafile::Durability::Unsynced);
    if (!created) return TaqlError(WriteTableError(std::move(created).error()));
    return {};
  }
  const fs::path abs = table::absolute_dir(dir);
  std::error_code ec;
  fs::create_directories(abs, ec);
  if (ec) return TaqlError::eval(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
  QV_ASSIGN_OR_RETURN(std::unique_ptr<WriteHold> hold, WriteHold::take(abs, false));
  return hold->replace(std::move(desc), result.columns, nrow);
}

}  // namespace qv::taql
